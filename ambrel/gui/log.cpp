#include "ambrel/gui/log.hpp"

#include "ambrel/gui/mainwindow.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

namespace {

constexpr int kLogMinWidth = 100;
constexpr int kCommandMinWidth = 60;

}  // namespace

wxSizer* LogPane(MainWindow* root, wxWindow* parent) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  root->logbox = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kLogInitialWidth, -1),
                                wxTE_MULTILINE | wxTE_READONLY);
  root->logbox->SetMinSize(wxSize(kLogMinWidth, -1));
  sizer->Add(root->logbox, 1, wxEXPAND);

  wxPanel* entry_panel = root->newPanel(parent);
  auto* entry_sizer = new wxBoxSizer(wxHORIZONTAL);
  wxTextCtrl* box = root->commandbox =
      new wxTextCtrl(entry_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  box->SetToolTip(to_wx(TR("Send commands to printer\n(Type 'help' for simple\nhelp function)")));
  box->SetHint(to_wx(TR("Command to send")));
  box->SetMinSize(wxSize(kCommandMinWidth, -1));  // the log pane may be narrow; the entry scrolls
  box->Bind(wxEVT_TEXT_ENTER, [root](wxCommandEvent&) { run_handler([root] { root->sendline(); }); });
  // Up and Down arrive as key presses on every toolkit (not every one makes characters of them)
  box->Bind(wxEVT_KEY_DOWN, [root](wxKeyEvent& event) { run_handler([root, &event] { root->cbkey(event); }); });
  // The caret goes to the end once the toolkit has finished its own focus handling (which may
  // select the whole text); the posted call dies with the entry if the entry goes first.
  box->Bind(wxEVT_SET_FOCUS, [box](wxFocusEvent& event) {
    event.Skip();
    box->CallAfter([box] {
      box->SetInsertionPointEnd();
      long end = box->GetLastPosition();
      box->SetSelection(end, end);
    });
  });
  entry_sizer->Add(box, 1, wxALIGN_CENTER_VERTICAL);

  root->sendbtn = make_autosize_button(
      entry_panel, to_wx(TR("Send")), [root] { root->sendline(); }, to_wx(TR("Send Command to Printer")));
  entry_sizer->Add(root->sendbtn, 0, wxALIGN_CENTER_VERTICAL);
  entry_panel->SetSizer(entry_sizer);
  sizer->Add(entry_panel, 0, wxEXPAND);
  return sizer;
}

std::string log_pane_text(std::string_view text, bool at_line_start) {
  std::string shown;
  if (needs_escaping(text, "\t\n\r")) {
    shown = escape_controls(text, "\t\n\r");
    text = shown;
  }
  if (text.find('\r') == std::string_view::npos) return shown.empty() ? std::string(text) : shown;
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      if (!(clean.empty() ? at_line_start : clean.back() == '\n')) clean += '\n';
      continue;
    }
    clean += c;
  }
  return clean;
}

}  // namespace ambrel::gui
