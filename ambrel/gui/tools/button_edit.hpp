// The custom button dialog ("Custom Button"): the title, an optional colour from a picker, and the
// command, typed or chosen among the macros, with "..." to write a new macro or edit the one
// named. The dialog holds the texts; the window stores the button.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/clrpicker.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace ambrel::gui {

struct ButtonEditOptions {
  // The macros the command drop-down lists (after an empty entry).
  std::vector<std::string> macro_names;
  // Whether a name is a built-in console command (no new macro may take it).
  std::function<bool(const std::string& name)> is_builtin;
  // "...": open the macro editor for `name` (empty: ask for a new macro's name first); `done`
  // gets the macro's name once the editor has it (on the GUI thread), never when refused.
  std::function<void(const std::string& name, std::function<void(const std::string&)> done)> edit_macro;
};

class ButtonEdit : public wxDialog {
 public:
  ButtonEdit(wxWindow* parent, ButtonEditOptions options);

  // An existing button's texts; a colour ticks the box and shows it in the picker.
  void set_button(const std::string& title, const std::string& command, const std::optional<wxColour>& colour);
  std::string title() const;    // trimmed
  std::string command() const;  // trimmed
  // The picked colour in CSS form ("rgb(255, 0, 0)") when the box is ticked.
  std::optional<std::string> colour() const;
  // Why the texts cannot be saved (a message for the user), or nothing when they can.
  std::optional<std::string> problem() const;
  // "..." is offered for an empty command, an existing macro's name, or a name a new macro may take.
  bool macro_button_allowed(const std::string& command) const;
  // The macro editor has the macro `name`: the command names it, an empty title too.
  void macro_chosen(const std::string& name);

  wxTextCtrl* name = nullptr;
  wxCheckBox* use_colour = nullptr;
  wxColourPickerCtrl* color = nullptr;
  wxComboBox* command_box = nullptr;
  wxButton* macro_button = nullptr;

 private:
  void update_macro_button();
  void on_ok();
  ButtonEditOptions options_;
};

}  // namespace ambrel::gui
