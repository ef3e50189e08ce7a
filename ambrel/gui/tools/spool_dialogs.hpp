// The spool manager's two modal dialogs over its main window: adding a spool, with its length
// worked out from weight, diameter and density (or typed, and the weight worked out from it),
// and editing a spool's name and remaining length. Both report in the main window's status line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>

class wxButton;
class wxTextCtrl;

namespace ambrel::gui {

class SpoolManagerMainWindow;

// A number typed in a field: a decimal number with a point. A comma, or text that is not a
// number (nor a finite one), is reported through `status` and gives nothing.
std::optional<double> read_spool_number(const std::string& text, const std::function<void(const std::string&)>& status);

class SpoolManagerAddWindow : public wxDialog {
 public:
  explicit SpoolManagerAddWindow(SpoolManagerMainWindow& main);

  // Adds the spool as the Add button does; the window closes when it was added.
  void add();
  void cancel();

  wxTextCtrl *name = nullptr, *diameter = nullptr, *weight = nullptr, *density = nullptr, *length = nullptr;
  wxButton *add_button = nullptr, *cancel_button = nullptr;

 private:
  void weight_changed();  // diameter, weight or density typed: the length follows
  void length_changed();  // the length typed: the weight follows
  std::optional<double> read(wxTextCtrl* field);

  SpoolManagerMainWindow& main_;
};

class SpoolManagerEditWindow : public wxDialog {
 public:
  // The step buttons' amounts, in mm.
  static constexpr double kSteps[] = {-100, -50, -10, 10, 50, 100};

  // Edits the spool `name` whose length shows as `length_text`.
  SpoolManagerEditWindow(SpoolManagerMainWindow& main, const std::string& name, const std::string& length_text);

  // Adds a step's amount to the length field.
  void step(double amount);
  // Saves as the Save button does; the window closes when it was saved.
  void save();
  void cancel();

  wxTextCtrl *name = nullptr, *length = nullptr;
  std::vector<wxButton*> step_buttons;
  wxButton *save_button = nullptr, *cancel_button = nullptr;

 private:
  std::optional<double> read(wxTextCtrl* field);

  SpoolManagerMainWindow& main_;
  std::string old_name_;
};

// The label of a step button: the amount's shortest decimal text, with "+" before a positive
// one ("-100.0", "+10.0").
std::string spool_step_label(double amount);

// Places a dialog over its main window clear of the main window's status line, where the
// dialog's messages appear, when the screen leaves room for that.
void place_clear_of(wxWindow* dialog, wxWindow* main, wxWindow* status_line);

}  // namespace ambrel::gui
