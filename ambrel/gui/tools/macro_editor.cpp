/*
 * Runs a modeless text editor and the find and replace dialog over it. Both editor constructors
 * make one string of their input and pass it to build(), which creates and shows the window;
 * save() converts the text back and gives it to the callback. The find dialog searches a code
 * point copy of the editor's text and applies the result to the control by position. On closing it
 * hands its settings back, so the next one opens with them.
 */
#include "ambrel/gui/tools/macro_editor.hpp"

#include <algorithm>
#include <exception>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/gui/tools/macro_text.hpp"
#include "ambrel/gui/tools/text_search.hpp"

namespace ambrel::gui {

namespace {

// The longest selection that becomes the find text when the dialog opens.
constexpr long kMaxSelectionAsFind = 40;
// How far the find dialog overlaps the editor's right edge.
constexpr int kFindOverlap = 16;

wxString from_utf8(const std::string& s) { return wxString::FromUTF8(s); }

// A text area's text as code points: its positions are the control's positions.
std::u32string code_points(const wxString& s) {
  std::u32string out;
  out.reserve(s.length());
  for (wxUniChar c : s) out.push_back(static_cast<char32_t>(c.GetValue()));
  return out;
}

wxString to_wx(const std::u32string& s) { return from_utf8(to_utf8(s)); }

// Runs an event handler's work, reporting what escapes instead of ending the program.
template <class F>
void guarded(const char* what, F&& work) {
  // An exception must not pass from the handler into the wxWidgets event loop, so it ends here as
  // a log line that starts with `what`.
  try {
    work();
  } catch (const std::exception& e) {
    log_error(std::string(what) + ": " + e.what());
  } catch (...) {
    log_error(std::string(what) + ": unknown error");
  }
}

}  // namespace

// ---- FindAndReplace ----

FindAndReplace::FindAndReplace(wxTextCtrl* text, wxStaticText* status, SettingsCallback on_close)
    : text_(text), status_(status), on_close_(std::move(on_close)) {}

// The dialog destroys itself in on_close(), or goes with its parent, the text area, so the caller
// must not delete it.
FindAndReplace* FindAndReplace::open(wxTextCtrl* text, wxStaticText* status, wxWindow* beside,
                                     FindSettings settings, SettingsCallback on_close) {
  if (text->IsEmpty()) {
    if (status) status->SetLabel(from_utf8(TR("No content to search.")));
    return nullptr;
  }
  long from = 0, to = 0;
  text->GetSelection(&from, &to);
  // A short selection replaces the remembered find text. Exactly 40 characters still count; with
  // 41, no selection or a lone line break, `settings.find` stays as passed in.
  if (to > from && to - from <= kMaxSelectionAsFind) {
    wxString selected = text->GetRange(from, to);
    if (selected != "\n" && selected != "\r\n" && selected != "\r") settings.find = selected.ToStdString(wxConvUTF8);
  }
  auto* dialog = new FindAndReplace(text, status, std::move(on_close));
  int flags = (settings.down ? wxFR_DOWN : 0) | (settings.whole_word ? wxFR_WHOLEWORD : 0) |
              (settings.match_case ? wxFR_MATCHCASE : 0);
  // Flags and find text are set before Create() so that the dialog opens showing them. It keeps
  // using `data_` by pointer, which is why that is a member.
  dialog->data_.SetFlags(flags);
  dialog->data_.SetFindString(from_utf8(settings.find));
  dialog->Create(text, &dialog->data_, from_utf8(TR("Find and Replace...")), wxFR_REPLACEDIALOG);
  dialog->Bind(wxEVT_FIND, [dialog](wxFindDialogEvent&) { guarded("find", [dialog] { dialog->find_next(); }); });
  dialog->Bind(wxEVT_FIND_NEXT, [dialog](wxFindDialogEvent&) { guarded("find", [dialog] { dialog->find_next(); }); });
  dialog->Bind(wxEVT_FIND_REPLACE, [dialog](wxFindDialogEvent&) { guarded("replace", [dialog] { dialog->replace(); }); });
  dialog->Bind(wxEVT_FIND_REPLACE_ALL,
               [dialog](wxFindDialogEvent&) { guarded("replace all", [dialog] { dialog->replace_all(); }); });
  dialog->Bind(wxEVT_FIND_CLOSE, [dialog](wxFindDialogEvent&) { guarded("find", [dialog] { dialog->on_close(); }); });
  if (beside) dialog->place_beside(beside);
  dialog->Show();
  return dialog;
}

// To the right of the editor, over its right edge; to its left when the display has no room.
void FindAndReplace::place_beside(wxWindow* editor) {
  wxRect e = editor->GetScreenRect();
  wxSize size = GetSize();
  int d = wxDisplay::GetFromWindow(editor);
  wxRect area = wxDisplay(d == wxNOT_FOUND ? 0u : static_cast<unsigned>(d)).GetClientArea();
  Move(find_dialog_x(e.x, e.width, size.GetWidth(), area.x + area.width), GetPosition().y);
}

int find_dialog_x(int editor_x, int editor_width, int dialog_width, int display_end) {
  // With an editor at 1200, 400 wide, and a display ending at 1920, the room is 320: a dialog 300
  // wide goes to 1200 + 400 - 16 = 1584, one 350 wide to 1200 - 350 = 850.
  if (display_end - (editor_x + editor_width) < dialog_width) return editor_x - dialog_width;
  return editor_x + editor_width - kFindOverlap;
}

FindSettings FindAndReplace::settings() const {
  int flags = data_.GetFlags();
  // The values are matched by position, so they must keep the field order of FindSettings; two
  // swapped flags would still compile.
  return {(flags & wxFR_MATCHCASE) != 0, (flags & wxFR_WHOLEWORD) != 0, (flags & wxFR_DOWN) != 0,
          data_.GetFindString().ToStdString(wxConvUTF8)};
}

void FindAndReplace::set_status(const std::string& text) {
  if (status_) status_->SetLabel(from_utf8(text));
}

void FindAndReplace::find_next() {
  FindSettings s = settings();
  if (s.find.empty()) return set_status("");
  SearchOptions options{s.match_case, s.whole_word, s.down};
  // Built afresh on each call, since the text can be edited while the dialog is open.
  TextSearch search(code_points(text_->GetValue()), to_u32(s.find), options);
  if (search.matches().empty()) return set_status(no_matches_status());
  long from = 0, to = 0;
  text_->GetSelection(&from, &to);
  auto pos = static_cast<std::size_t>(text_->GetInsertionPoint());
  TextRange selection{static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
  // When the selection is already a match, the search goes on from its far edge, so as not to find
  // it again: for a match from 4 to 7, that is 7 when searching down and 4 when searching up.
  if (to > from && search.is_find_text(selection)) {
    pos = s.down ? selection.end : selection.start;
    text_->SetSelection(static_cast<long>(pos), static_cast<long>(pos));
  }
  std::optional<TextRange> next = search.next_from(pos);
  if (!next) return set_status(no_matches_status());
  text_->SetSelection(static_cast<long>(next->start), static_cast<long>(next->end));
  text_->ShowPosition(static_cast<long>(next->start));
  set_status(match_status(search.ordinal(*next), search.matches().size()));
}

void FindAndReplace::replace() {
  FindSettings s = settings();
  if (s.find.empty()) return set_status("");
  std::u32string text = code_points(text_->GetValue());
  long from = 0, to = 0;
  text_->GetSelection(&from, &to);
  std::u32string replacement = code_points(data_.GetReplaceString());
  std::optional<ReplaceResult> r =
      replace_one(text, {static_cast<std::size_t>(from), static_cast<std::size_t>(to)},
                  static_cast<std::size_t>(text_->GetInsertionPoint()), to_u32(s.find), replacement,
                  {s.match_case, s.whole_word, s.down});
  if (!r) return set_status(no_matches_status());
  // The end of the replaced range in the old text, worked out from the change in length. Putting 3
  // characters for 2 at position 5 turns 10 characters into 11: 5 + (10 - 11) + 3 = 7. The
  // unsigned difference wraps below zero and the additions wrap it back.
  std::size_t old_end = r->inserted.start + (text.size() - r->text.size()) + replacement.size();
  text_->Replace(static_cast<long>(r->inserted.start), static_cast<long>(old_end), data_.GetReplaceString());
  if (!r->next) return set_status(no_matches_status());
  text_->SetSelection(static_cast<long>(r->next->start), static_cast<long>(r->next->end));
  text_->ShowPosition(static_cast<long>(r->next->start));
}

void FindAndReplace::replace_all() {
  FindSettings s = settings();
  if (s.find.empty()) return set_status("");
  long caret = text_->GetInsertionPoint();
  // The qualified name is needed because this member function hides the free function of the same
  // name.
  ReplaceAllResult r = ::ambrel::gui::replace_all(code_points(text_->GetValue()), to_u32(s.find),
                                                  code_points(data_.GetReplaceString()),
                                                  {s.match_case, s.whole_word, s.down});
  if (r.count == 0) return set_status(no_matches_status());
  text_->ChangeValue(to_wx(r.text));
  set_status(replaced_status(r.count));
  // The caret keeps its number, not its place in the wording, and is cut to the new end: 90
  // becomes 60 when the text shrinks to 60.
  caret = std::min(caret, text_->GetLastPosition());
  text_->SetInsertionPoint(caret);
  text_->ShowPosition(caret);
}

void FindAndReplace::on_close() {
  set_status("");
  if (on_close_) on_close_(settings());
  Destroy();
}

// ---- MacroEditor ----

MacroEditor::MacroEditor(const std::string& name, const std::string& definition, TextCallback callback)
    : gcode_mode_(false), text_callback_(std::move(callback)) {
  UnindentedMacro shown = unindent_macro(definition);
  // Kept for save(), which needs it to indent the edited text again.
  indent_chars_ = shown.indent_chars;
  build(wxString::Format(from_utf8(TR("Macro %s")), from_utf8(name)), from_utf8(shown.text));
}

MacroEditor::MacroEditor(const std::string& file_name, const std::vector<std::string>& lines,
                         LinesCallback callback)
    : gcode_mode_(true), lines_callback_(std::move(callback)) {
  std::string joined;
  // Line feeds go between the lines and not after the last, so that save() splits {"G28", "G1 X5"}
  // back into the same two lines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  build(from_utf8(file_name), from_utf8(joined));
}

void MacroEditor::build(const wxString& title, const wxString& text) {
  Create(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  status_ = new wxStaticText(this, wxID_ANY, "");
  auto* find = new wxButton(this, wxID_ANY, from_utf8(TR("Find...")));
  row->Add(status_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 4);
  row->Add(find, 0, wxALL, 4);
  top->Add(row, 0, wxEXPAND);
  // wxTE_NOHIDESEL keeps the match visibly selected while the find dialog has the focus.
  text_ = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxSize(400, 400),
                         wxTE_MULTILINE | wxTE_RICH2 | wxHSCROLL | wxTE_NOHIDESEL);
  top->Add(text_, 1, wxEXPAND | wxLEFT | wxRIGHT, 4);
  auto* buttons = new wxStdDialogButtonSizer();
  auto* save_button = new wxButton(this, wxID_SAVE);
  save_button->SetDefault();
  buttons->AddButton(save_button);
  buttons->AddButton(new wxButton(this, wxID_CANCEL));
  buttons->Realize();
  top->Add(buttons, 0, wxEXPAND | wxALL, 4);
  SetSizer(top);
  find->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded("find", [this] { open_find(); }); });
  save_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded("save", [this] { save(); }); });
  // No caller waits to delete a modeless dialog, so Cancel and the close box must destroy it; the
  // default handling would only hide it.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); }, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
  SetMinClientSize(wxSize(230, 150));
  Fit();
  Centre();
  Show();
  text_->SetFocus();
}

void MacroEditor::save() {
  // Everything the callback needs is copied to locals first, because no member may be used once
  // Destroy() has been called.
  std::string text = text_->GetValue().ToStdString(wxConvUTF8);
  TextCallback text_callback = text_callback_;
  LinesCallback lines_callback = lines_callback_;
  bool gcode = gcode_mode_;
  std::string indent = indent_chars_;
  Destroy();
  if (gcode) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each turn takes the text up to the next line feed, and the rest is added after the loop,
    // even if empty: "a\n" gives "a" and "", and an empty text gives one empty line.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
      lines.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    lines.push_back(text.substr(start));
    if (lines_callback) lines_callback(lines);
  } else if (text_callback) {
    text_callback(reindent_macro(text, indent));
  }
}

void MacroEditor::open_find() {
  // The weak reference turns null when the find dialog is destroyed, so a closed one is replaced
  // by a new one. It also stays null when open() refuses an empty text, and the next click tries
  // again.
  if (find_) {
    find_->Show();
    find_->Raise();
    return;
  }
  // The callback holds the editor weakly, so settings that arrive after the editor has gone are
  // dropped.
  wxWeakRef<MacroEditor> self(this);
  find_ = FindAndReplace::open(text_, status_, this, find_settings_, [self](const FindSettings& s) {
    if (self) self->find_settings_ = s;
  });
}

bool ask_erase_macro(wxWindow* parent) {
  wxMessageDialog dialog(parent, from_utf8(TR("Do you want to erase the macro?")), wxMessageBoxCaptionStr,
                         wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION);
  // Any answer other than Yes counts as a refusal.
  return dialog.ShowModal() == wxID_YES;
}

}  // namespace ambrel::gui
