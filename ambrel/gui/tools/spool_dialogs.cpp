/*
 * Lets the user add a spool or change one, and writes the result to the spool store. Typed numbers
 * pass through read_spool_number, which reports a bad one in the main window's status line. Saving
 * runs in a fixed order: check the length, check the name, ask about overwriting, hold the store,
 * replace the entry, redraw the main window and close. A failed check returns early and leaves the
 * dialog open with its entries. Both dialogs end with EndModal, so they have to be shown with
 * ShowModal.
 */
#include "ambrel/gui/tools/spool_dialogs.hpp"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cmath>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/console/spoolmanager.hpp"
#include "ambrel/gui/tools/spool_manager.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// The message is translated before the arguments go in, so the lookup sees the text with its
// braces. fmt::runtime is needed because the translated format is not known at compile time.
template <class... A>
std::string say(const char* message, const A&... args) {
  return fmt::format(fmt::runtime(TR(message)), args...);
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// A text field at least as wide as `sample`.
wxTextCtrl* field(wxWindow* parent, const wxString& text, const wxString& sample, long style = 0) {
  auto* t = new wxTextCtrl(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style);
  int width = t->GetTextExtent(sample).GetWidth() + t->GetTextExtent("MM").GetWidth();
  t->SetMinSize(wxSize(std::max(width, t->GetBestSize().GetWidth()), -1));
  return t;
}

// The Add/Save and Cancel row: the platform's button order, the first the default button.
wxSizer* button_row(wxDialog* dialog, wxButton* ok, wxButton* cancel) {
  // The buttons are assigned outright because AddButton sorts by id and has no place for wxID_ADD.
  // Realize lays out what was assigned, so it comes after both.
  auto* row = new wxStdDialogButtonSizer();
  row->SetAffirmativeButton(ok);
  row->SetCancelButton(cancel);
  row->Realize();
  ok->SetDefault();
  return row;
}

}  // namespace

std::optional<double> read_spool_number(const std::string& text,
                                        const std::function<void(const std::string&)>& status) {
  // The comma is looked for before parsing, so 1,75 gets the message about the decimal point
  // rather than the general one. On failure status is called once, on success not at all.
  if (text.find(',') != std::string::npos) {
    status(say("Value contains a comma, please use a point for decimal values: {}", text));
    return std::nullopt;
  }
  std::optional<double> v = parse_double(strip(text));
  if (v && std::isfinite(*v)) return v;
  status(say("Unrecognized number: {}", text));
  return std::nullopt;
}

// The remaining length a dialog's field holds, greater than zero; otherwise nothing, with the
// reason in the manager's status line.
static std::optional<double> checked_length(SpoolManagerMainWindow& main, wxTextCtrl* field) {
  const std::string text = from_wx(field->GetValue());
  std::optional<double> l = read_spool_number(text, [&main](const std::string& s) { main.set_status(s); });
  if (!l) {
    main.set_status(say("ERROR: Unrecognized length: {}.", text));
    return std::nullopt;
  }
  if (*l <= 0) {
    main.set_status(say("ERROR: Length is zero or negative: {:.2f}.", *l));
    return std::nullopt;
  }
  return l;
}

std::string spool_step_label(double amount) { return (amount > 0 ? "+" : "") + format_number(amount); }

// The dialog must already have its final size, because its rectangle decides the move. With the
// status line's top at 900 and the dialog from 700 to 950, the lift is 950 - 900 + 8 = 58 and the
// new top 642. The dialog stays centred when it already ends above the line, or when the lift
// would leave less than 32 pixels to the top of the usable screen.
void place_clear_of(wxWindow* dialog, wxWindow* main, wxWindow* status_line) {
  dialog->CentreOnParent();
  if (!main || !status_line || !main->IsShown()) return;
  const wxRect line = status_line->GetScreenRect();
  const wxRect area = wxDisplay(main).GetClientArea();
  wxRect box = dialog->GetScreenRect();
  if (box.GetBottom() < line.GetTop()) return;
  // the frame's decorations stand above the dialog's own rectangle: leave them room
  const int lift = box.GetBottom() - line.GetTop() + 8;
  if (box.GetTop() - lift < area.GetTop() + 32) return;
  dialog->Move(box.GetLeft(), box.GetTop() - lift);
}

// ---------------------------------------------------------------------------------------------
// Adding

SpoolManagerAddWindow::SpoolManagerAddWindow(SpoolManagerMainWindow& main)
    : wxDialog(&main, wxID_ANY, TR("Add Spool")), main_(main) {
  const wxString sample = TR("Default Long Spool Name");
  auto* grid = new wxFlexGridSizer(3, 6, 6);
  grid->AddGrowableCol(1);
  // Adds label, field and unit to the grid and returns the field. A null unit still adds an empty
  // text, because the grid fills its three columns in order.
  auto row = [&](const char* label, const wxString& text, const char* unit, const char* tip) {
    auto* l = new wxStaticText(this, wxID_ANY, TR(label));
    wxTextCtrl* t = field(this, text, sample);
    auto* u = new wxStaticText(this, wxID_ANY, unit ? TR(unit) : "");
    if (tip) {
      l->SetToolTip(TR(tip));
      t->SetToolTip(TR(tip));
    }
    grid->Add(l, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
    grid->Add(t, 1, wxEXPAND);
    grid->Add(u, 0, wxALIGN_CENTER_VERTICAL);
    return t;
  };
  name = row("Name:", TR("Default Spool"), nullptr, nullptr);
  diameter = row("Diameter:", "1.75", "mm", "Typically, either 1.75 mm or 2.85 mm");
  weight = row("Weight:", "1.0", "kg", nullptr);
  density = row("Density:", "1.25", "g/cm^3",
                "Typical densities are 1.25 g/cm^3 for PLA,\n1.27 g/cm^3 for PETG or 1.08 g/cm^3 for ABS");
  // the length of the weight, diameter and density above
  length = row("Length:", to_wx(fmt::format("{:.2f}", filament_length_from_weight(1.0, 1.75, 1.25))), "mm", nullptr);

  add_button = new wxButton(this, wxID_ADD);
  cancel_button = new wxButton(this, wxID_CANCEL);
  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(grid, 1, wxEXPAND | wxALL, 10);
  all->Add(button_row(this, add_button, cancel_button), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(all);
  SetMinSize(GetSize());
  place_clear_of(this, &main_, main_.status_line);

  for (wxTextCtrl* t : {diameter, weight, density})
    t->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { run_handler([this] { weight_changed(); }); });
  length->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { run_handler([this] { length_changed(); }); });
  add_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { add(); }); });
  cancel_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { cancel(); }); });
  name->SetFocus();
}

std::optional<double> SpoolManagerAddWindow::read(wxTextCtrl* f) {
  return read_spool_number(from_wx(f->GetValue()), [this](const std::string& s) { main_.set_status(s); });
}

// All three fields are read before the test, so each bad one is reported and the last message
// stands. A zero gives no length, and the dashes put in its place are not a number, so add refuses
// them through checked_length.
void SpoolManagerAddWindow::weight_changed() {
  std::optional<double> d = read(diameter), w = read(weight), r = read(density);
  // a computed value is written without raising a text event of its own
  if (d && w && r && *d != 0 && *w != 0 && *r != 0) {
    length->ChangeValue(to_wx(two_decimals(filament_length_from_weight(*w, *d, *r))));
    main_.set_status("");
  } else {
    length->ChangeValue("---");
  }
}

// The reverse of weight_changed: diameter and density stay as typed and the weight gives way. add
// stores the length alone, so the weight is just a means of working it out.
void SpoolManagerAddWindow::length_changed() {
  std::optional<double> l = read(length), d = read(diameter), r = read(density);
  if (l && d && r && *l != 0 && *d != 0 && *r != 0) {
    weight->ChangeValue(to_wx(two_decimals(filament_weight_from_length(*l, *d, *r))));
    main_.set_status("");
  } else {
    weight->ChangeValue("---");
  }
}

void SpoolManagerAddWindow::add() {
  std::optional<double> l = checked_length(main_, length);
  if (!l) return;
  const std::string spool = from_wx(name->GetValue());
  if (!main_.check_name(spool)) return;
  SpoolManager& store = main_.store();
  // asked before the store is held: a print ending meanwhile books on it without waiting
  if (store.isListed(spool) && !main_.ask_overwrite(this, spool)) return;
  // The lock covers removal, adding and redrawing, so no booking falls between them. refresh_panel
  // takes it again on the same thread, so hold must allow nesting.
  auto lock = store.hold();
  store.remove(spool);
  store.add(spool, *l);
  main_.refill_list();
  main_.refresh_panel();
  main_.set_status(say("Added new spool '{}' with {:.2f} mm of remaining filament.", spool, *l));
  EndModal(wxID_OK);
}

// Escape gets here too, since wxDialog turns it into a click on the wxID_CANCEL button.
void SpoolManagerAddWindow::cancel() {
  main_.set_status("");
  EndModal(wxID_CANCEL);
}

// ---------------------------------------------------------------------------------------------
// Editing

SpoolManagerEditWindow::SpoolManagerEditWindow(SpoolManagerMainWindow& main, const std::string& spool_name,
                                               const std::string& length_text)
    : wxDialog(&main, wxID_ANY, TR("Edit Spool")), main_(main), old_name_(spool_name) {
  const wxString sample = TR("Default Very Long Spool Name");
  auto* grid = new wxFlexGridSizer(2, 6, 6);
  grid->AddGrowableCol(1);
  name = field(this, to_wx(spool_name), sample, wxTE_RIGHT);
  length = field(this, to_wx(length_text), sample, wxTE_RIGHT);
  grid->Add(new wxStaticText(this, wxID_ANY, TR("Name:")), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(name, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, TR("Remaining filament:")), 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
  grid->Add(length, 1, wxEXPAND);

  auto* steps = new wxBoxSizer(wxHORIZONTAL);
  const int step_width = GetTextExtent("  +000.0  ").GetWidth();
  for (double amount : kSteps) {
    // step_buttons holds the buttons made so far, so size() - 1 is the index of the previous
    // amount. At 10 it is 2, where -10 stands, and the gap goes in; at 50 it is 3, where 10
    // stands, and none does.
    if (amount > 0 && !step_buttons.empty() && kSteps[step_buttons.size() - 1] < 0)
      steps->AddSpacer(FromDIP(16));  // the negative steps apart from the positive ones
    auto* b = new wxButton(this, wxID_ANY, to_wx(spool_step_label(amount)), wxDefaultPosition, wxDefaultSize,
                           wxBU_EXACTFIT);
    b->SetMinSize(wxSize(std::max(step_width, b->GetBestSize().GetWidth()), -1));
    b->Bind(wxEVT_BUTTON, [this, amount](wxCommandEvent&) { run_handler([this, amount] { step(amount); }); });
    steps->Add(b, 0, wxRIGHT, 2);
    step_buttons.push_back(b);
  }

  save_button = new wxButton(this, wxID_SAVE);
  cancel_button = new wxButton(this, wxID_CANCEL);
  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(grid, 0, wxEXPAND | wxALL, 10);
  all->Add(steps, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  all->Add(button_row(this, save_button, cancel_button), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(all);
  SetMinSize(GetSize());
  place_clear_of(this, &main_, main_.status_line);

  save_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { save(); }); });
  cancel_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { cancel(); }); });
  name->SetFocus();
}

std::optional<double> SpoolManagerEditWindow::read(wxTextCtrl* f) {
  return read_spool_number(from_wx(f->GetValue()), [this](const std::string& s) { main_.set_status(s); });
}

// Changes the field and not the store. An unreadable or zero length is left alone. The sum may go
// below zero: 30 with the -50 step shows -20.00, which save then refuses.
void SpoolManagerEditWindow::step(double amount) {
  std::optional<double> l = read(length);
  if (!l || *l == 0) return;
  length->ChangeValue(to_wx(two_decimals(*l + amount)));
  main_.set_status("");
}

void SpoolManagerEditWindow::save() {
  std::optional<double> l = checked_length(main_, length);
  if (!l) return;
  const std::string new_name = from_wx(name->GetValue());
  if (!main_.check_name(new_name)) return;
  SpoolManager& store = main_.store();
  // asked before the store is held: a print ending meanwhile books on it without waiting
  if (new_name != old_name_ && store.isListed(new_name) && !main_.ask_overwrite(this, new_name)) return;
  auto lock = store.hold();
  // Read before the old entry is removed, so that the new one can be loaded on the same extruder.
  // -1 stands for a spool that is on no extruder or no longer listed.
  const int extruder = store.isLoaded(old_name_).value_or(-1);
  if (new_name != old_name_) store.remove(new_name);  // the other spool of that name, if any
  // The old entry goes by the name the dialog was opened with, whatever the field says now.
  // Renaming A on extruder 0 to B removes any B, removes A, adds B and loads B on 0.
  store.remove(old_name_);
  store.add(new_name, *l);
  if (extruder >= 0) store.load(new_name, extruder);
  main_.refill_list();
  main_.refresh_panel();
  main_.set_status(say("Edited spool '{}' with {:.2f} mm of remaining filament.", new_name, *l));
  EndModal(wxID_OK);
}

void SpoolManagerEditWindow::cancel() {
  main_.set_status("");
  EndModal(wxID_CANCEL);
}

}  // namespace ambrel::gui
