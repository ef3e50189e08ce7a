/*
 * Builds the dialog's controls, wires their events and reads the entered values back as trimmed
 * UTF-8. The controls are the only store of those values: title(), command() and colour() read
 * them anew at each call, and both problem() and the state of the "..." button are worked out from
 * them. A change in the command box leads to update_macro_button(). The "..." button passes the
 * command to the edit_macro callback, whose answer returns through macro_chosen().
 */
#include "ambrel/gui/tools/button_edit.hpp"

#include <cctype>
#include <exception>

#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/console/button_line.hpp"

namespace ambrel::gui {

namespace {

constexpr int kGridGap = 8;
constexpr int kTitleLeastWidth = 260;

wxString from_utf8(const std::string& s) { return wxString::FromUTF8(s); }
std::string to_utf8(const wxString& s) { return std::string(s.utf8_str()); }

// Runs an event handler's work, reporting what escapes instead of ending the program.
template <class F>
void guarded(F&& work) {
  try {
    // A throw abandons the rest of the work, so an exception inside on_ok() before EndModal leaves
    // the dialog open.
    work();
  } catch (const std::exception& e) {
    log_error(std::string("custom button dialog: ") + e.what());
  }
}

// Accepts ASCII letters, digits and underscores: "warm_2" passes, "G28 X" fails on its space. The
// unsigned char keeps the argument of isalnum in range, and the 0x80 test rejects the bytes of
// multi-byte UTF-8 characters whatever the locale says.
bool macro_name_like(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(c < 0x80 && (std::isalnum(c) || c == '_'))) return false;
  return true;
}

}  // namespace

ButtonEdit::ButtonEdit(wxWindow* parent, ButtonEditOptions options)
    : wxDialog(parent, wxID_ANY, from_utf8(TR("Custom Button"))), options_(std::move(options)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, kGridGap, kGridGap);
  grid->AddGrowableCol(1);

  grid->Add(new wxStaticText(this, wxID_ANY, from_utf8(TR("Button Title:"))), 0, wxALIGN_CENTER_VERTICAL);
  name = new wxTextCtrl(this, wxID_ANY, "");
  name->SetMinSize(wxSize(kTitleLeastWidth, -1));
  grid->Add(name, 1, wxEXPAND);

  grid->Add(new wxStaticText(this, wxID_ANY, from_utf8(TR("Colour:"))), 0, wxALIGN_CENTER_VERTICAL);
  auto* colour_row = new wxBoxSizer(wxHORIZONTAL);
  use_colour = new wxCheckBox(this, wxID_ANY, "");
  color = new wxColourPickerCtrl(this, wxID_ANY, *wxWHITE, wxDefaultPosition, wxDefaultSize, wxCLRP_USE_TEXTCTRL);
  // The picker starts disabled to agree with the unticked box; from here on the two are kept in
  // step by the check box handler and set_button().
  color->Disable();
  colour_row->Add(use_colour, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGridGap);
  colour_row->Add(color, 1, wxEXPAND);
  grid->Add(colour_row, 1, wxEXPAND);

  const wxString command_tip = from_utf8(
      TR("Type short commands directly, enter a name for a new macro or select an existing macro from the list."));
  auto* command_label = new wxStaticText(this, wxID_ANY, from_utf8(TR("Command:")));
  command_label->SetToolTip(command_tip);
  grid->Add(command_label, 0, wxALIGN_CENTER_VERTICAL);
  auto* command_row = new wxBoxSizer(wxHORIZONTAL);
  wxArrayString choices;
  choices.Add("");
  for (const std::string& macro : options_.macro_names) choices.Add(from_utf8(macro));
  command_box = new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, choices, wxCB_DROPDOWN);
  command_box->SetToolTip(command_tip);
  command_row->Add(command_box, 1, wxEXPAND | wxRIGHT, kGridGap / 2);
  macro_button = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  // An exact fit around three dots can be very narrow, so the width is at least that of "AAA" in
  // the dialog's font.
  macro_button->SetMinSize(wxSize(std::max(macro_button->GetBestSize().x, GetTextExtent("AAA").x), -1));
  macro_button->SetToolTip(from_utf8(TR("Create a new macro or edit an existing one.")));
  command_row->Add(macro_button, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(command_row, 1, wxEXPAND);

  top->Add(grid, 1, wxEXPAND | wxALL, kGridGap);
  top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, kGridGap);
  top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, kGridGap);
  SetSizerAndFit(top);

  use_colour->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) { color->Enable(e.IsChecked()); });
  command_box->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { guarded([this] { update_macro_button(); }); });
  // Picking from the list has an event of its own. The update only recomputes the button's state,
  // so running it for both events does no harm.
  command_box->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { guarded([this] { update_macro_button(); }); });
  macro_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    guarded([this] {
      if (!options_.edit_macro) return;
      // The editor may answer after this dialog is destroyed. The weak reference turns null then,
      // and the late answer is dropped instead of reaching a dead window.
      wxWeakRef<ButtonEdit> self(this);
      options_.edit_macro(command(), [self](const std::string& macro) {
        if (self) self->macro_chosen(macro);
      });
    });
  });
  // The event is not skipped, so the default OK handling of wxDialog does not run and on_ok()
  // alone decides whether the dialog closes.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded([this] { on_ok(); }); }, wxID_OK);
  update_macro_button();
  CentreOnParent();
  name->SetFocus();
}

void ButtonEdit::set_button(const std::string& title, const std::string& command,
                            const std::optional<wxColour>& colour) {
  name->SetValue(from_utf8(title));
  command_box->SetValue(from_utf8(command));
  if (colour && colour->IsOk()) {
    // Setting the check box from code sends no checkbox event, so the picker has to be enabled by
    // hand here.
    use_colour->SetValue(true);
    color->Enable();
    color->SetColour(*colour);
  }
  update_macro_button();
}

std::string ButtonEdit::title() const { return strip(to_utf8(name->GetValue())); }
std::string ButtonEdit::command() const { return strip(to_utf8(command_box->GetValue())); }

std::optional<std::string> ButtonEdit::colour() const {
  if (!use_colour->GetValue()) return std::nullopt;
  return to_utf8(color->GetColour().GetAsString(wxC2S_CSS_SYNTAX));
}

// Checks the title, then the command, then the colour, and answers for the first that fails, so
// the user sees one message at a time. An unticked colour is not checked.
std::optional<std::string> ButtonEdit::problem() const {
  if (!button_text_allowed(title()))
    return std::string(TR("The title cannot hold a double quote, a line break, a carriage return or a NUL character: "
                          "the rc file could not keep it."));
  if (!button_text_allowed(command()))
    return std::string(TR("The command cannot hold a double quote, a line break, a carriage return or a NUL "
                          "character: the rc file could not keep it."));
  if (auto c = colour(); c && !button_text_allowed(*c))
    return std::string(TR("The colour cannot hold a double quote, a line break, a carriage return or a NUL "
                          "character: the rc file could not keep it."));
  return std::nullopt;
}

// Known macros are compared first, so an existing one can be edited even when its name would be
// refused for a new macro. Without an is_builtin callback no name counts as built in.
bool ButtonEdit::macro_button_allowed(const std::string& text) const {
  if (text.empty()) return true;
  for (const std::string& macro : options_.macro_names)
    if (macro == text) return true;
  return macro_name_like(text) && !(options_.is_builtin && options_.is_builtin(text));
}

void ButtonEdit::update_macro_button() { macro_button->Enable(macro_button_allowed(command())); }

void ButtonEdit::macro_chosen(const std::string& macro) {
  command_box->SetValue(from_utf8(macro));
  // A title the user has already typed is kept; one of blanks counts as empty, since title()
  // trims.
  if (title().empty()) name->SetValue(from_utf8(macro));
  update_macro_button();
}

// OK closes the dialog only with texts the rc file can keep; otherwise it says why.
void ButtonEdit::on_ok() {
  if (auto why = problem()) {
    wxGenericMessageDialog message(this, from_utf8(*why), from_utf8(TR("Custom Button")), wxOK | wxICON_ERROR);
    message.ShowModal();
    return;
  }
  EndModal(wxID_OK);
}

}  // namespace ambrel::gui
