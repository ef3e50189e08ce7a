// The spool manager's windows over a store of their own: the length and weight arithmetic and
// the number reading as tables; then the main window, the add and the edit window driven with
// their buttons' and fields' events, checked against what they show and what the store saved;
// and the windows on an 800x500 and a 1366x768 screen under openbox, typed into and clicked with
// the X server's own keyboard and pointer, with their pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <fmt/format.h>

#include "ambrel/console/settings.hpp"
#include "ambrel/console/spoolmanager.hpp"
#include "ambrel/gui/tools/spool_dialogs.hpp"
#include "ambrel/gui/tools/spool_manager.hpp"
#include "ambrel/gui/widgets.hpp"
#include "tests/gui_fixture.hpp"
#include "tests/screen_test.hpp"

namespace {
using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;
using gui_test::on_dialog;
using gui_test::settle;
namespace fs = std::filesystem;

// The window checks compare UTF-8 std::string values, so wx labels and field values pass through
// here first.
std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

// ---- the arithmetic and the number reading ----

TEST(SpoolArithmetic, LengthAndWeightBothWays) {
  struct Case {
    double weight, diameter, density;
    std::string length;  // with two decimals, as the add window writes it
  };
  // The first row by hand: 1 kg at 1.25 g/cm^3 is 800 cm^3, or 800000 mm^3. The cross-section of
  // 1.75 mm filament is pi * 0.875^2, about 2.40528 mm^2, and the quotient is 332601.35 mm.
  for (const Case& k : std::vector<Case>{{1.0, 1.75, 1.25, "332601.35"},
                                         {1.0, 2.85, 1.24, "126415.03"},
                                         {0.75, 1.75, 1.08, "288716.45"}}) {
    EXPECT_EQ(fmt::format("{:.2f}", filament_length_from_weight(k.weight, k.diameter, k.density)), k.length)
        << k.weight << " kg " << k.diameter << " mm " << k.density;
    double length = filament_length_from_weight(k.weight, k.diameter, k.density);
    // The way back starts from the unrounded length, so the two functions must be inverses to
    // 1e-12 kg, not just to the two decimals shown.
    EXPECT_NEAR(filament_weight_from_length(length, k.diameter, k.density), k.weight, 1e-12);
  }
  // 1000 mm of 2.85 mm filament is about 6.379 cm^3, which at 1.24 g/cm^3 weighs 7.91 g. That is
  // 0.00791 kg, shown as 0.01.
  EXPECT_EQ(fmt::format("{:.2f}", filament_weight_from_length(1000, 2.85, 1.24)), "0.01");
  // Compared exactly: the constant is pi cut to eleven decimals, and replacing it with a longer
  // value fails here even where the two-decimal lengths would still agree.
  EXPECT_EQ(SPOOL_PI, 3.14159265359);
  // nothing to work with: no answer (the windows show "---")
  EXPECT_TRUE(std::isnan(filament_length_from_weight(0, 1.75, 1.25)));
  // A zero diameter must give NaN, not the infinity that a plain division by a zero cross-section
  // would produce.
  EXPECT_TRUE(std::isnan(filament_length_from_weight(1, 0, 1.25)));
  // The bare formula would give a weight of 0 for a zero density, so this needs a check of its own
  // in the function.
  EXPECT_TRUE(std::isnan(filament_weight_from_length(1000, 1.75, 0)));
  EXPECT_TRUE(std::isnan(filament_weight_from_length(NAN, 1.75, 1.25)));
}

TEST(SpoolNumbers, ReadOrSayWhyNot) {
  struct Case {
    std::string text;
    std::optional<double> value;
    std::string status;
  };
  // The rows fix the rules of the reader. Blanks around the number are ignored, but text after it
  // is not. A comma anywhere gets its own message, even as a thousands separator, and "nan" and
  // "inf" are refused although common C parsers accept them.
  for (const Case& k : std::vector<Case>{
           {"1.75", 1.75, ""},
           {"2", 2.0, ""},
           {" 2.5 ", 2.5, ""},
           {"1e3", 1000.0, ""},
           {"-50", -50.0, ""},
           {"1,75", std::nullopt, "Value contains a comma, please use a point for decimal values: 1,75"},
           {"1,000.5", std::nullopt, "Value contains a comma, please use a point for decimal values: 1,000.5"},
           {"abc", std::nullopt, "Unrecognized number: abc"},
           {"", std::nullopt, "Unrecognized number: "},
           {"---", std::nullopt, "Unrecognized number: ---"},
           {"nan", std::nullopt, "Unrecognized number: nan"},
           {"inf", std::nullopt, "Unrecognized number: inf"},
           {"1.5 mm", std::nullopt, "Unrecognized number: 1.5 mm"},
       }) {
    // Declared anew for each row, so the empty status expected for a good number shows that no
    // message was reported for it.
    std::string status;
    std::optional<double> v = read_spool_number(k.text, [&](const std::string& s) { status = s; });
    EXPECT_EQ(v, k.value) << k.text;
    EXPECT_EQ(status, k.status) << k.text;
  }
}

TEST(SpoolNumbers, StepLabels) {
  std::vector<std::string> labels;
  // kSteps has the same order as the edit window's step_buttons, which later tests address by
  // index: 0 is -100, 3 is +10, 5 is +100. A change of order here breaks those tests too.
  for (double amount : SpoolManagerEditWindow::kSteps) labels.push_back(spool_step_label(amount));
  EXPECT_EQ(labels, (std::vector<std::string>{"-100.0", "-50.0", "-10.0", "+10.0", "+50.0", "+100.0"}));
}

// ---- the windows ----

// The store's host: its two settings and a count of the saves.
struct Host : SpoolHost {
  Settings settings;
  // Counts calls of set(), so a test can tell "nothing was saved" from "the same text was saved
  // again".
  int saves = 0;
  // Both settings are registered before the list is filled in. The list goes straight into the
  // settings and not through set(), so the starting content does not count as a save.
  explicit Host(long long extruders, const std::string& list = "") {
    settings.add<HiddenSetting>("spool_list", std::string());
    settings.add<HiddenSetting>("extruders", extruders);
    settings._set("spool_list", list);
  }
  Settings& host_settings() override { return settings; }
  void set(const std::string& name, const std::string& text) override {
    settings._set(name, text);
    ++saves;
  }
  std::string stored() const { return settings.get_string("spool_list"); }
};


// A button pressed, as the toolkit reports a click.
void click(wxWindow* button) {
  // ASSERT_NE returns from this helper alone. After a null button the calling test goes on, with
  // the failure recorded.
  ASSERT_NE(button, nullptr);
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  // The event goes straight to the handler, so a disabled button reacts as well, and some tests
  // use this to reach the "No spool selected" messages. The call returns when the handler does: if
  // that opens a modal dialog, not before the dialog has closed.
  button->GetEventHandler()->ProcessEvent(event);
}

// Answers the next question titled `title` (Yes or No) and keeps what it asked.
void answer(const wxString& title, bool yes, std::string* asked = nullptr) {
  // Must be called before the click that raises the question, because that click blocks until the
  // question is answered. `asked` is kept as a bare pointer, so the string has to live until then.
  on_dialog(title, [yes, asked](wxDialog& d) {
    if (auto* m = dynamic_cast<wxGenericMessageDialog*>(&d)) {
      if (asked) *asked = text_of(m->GetMessage());
    }
    // If the dialog has no button with this id, FindWindow gives null and click() records the
    // failure.
    click(d.FindWindow(yes ? wxID_YES : wxID_NO));
  });
}

// A field typed into: the text changes and the field reports it.
void type_into(wxTextCtrl* field, const std::string& text) { field->SetValue(wxString::FromUTF8(text)); }

// Ends a dialog that should have closed by itself but did not; otherwise its modal loop would keep
// the test waiting. After a successful Add or Save it does nothing.
void close_if_open(wxDialog& d) {
  if (d.IsModal()) d.EndModal(wxID_CANCEL);
}

// Holds a host, a store on that host and the main window on that store. Each refers to the one
// before, so they are built in this order and must go in the reverse one: TearDown removes the
// window, then the members are destroyed from the last to the first.
struct SpoolWindow : ::testing::Test {
  std::unique_ptr<Host> host;
  std::unique_ptr<SpoolManager> store;
  SpoolManagerMainWindow* w = nullptr;
  // Turns null when the frame is really deleted, which `w`, a plain pointer, cannot show.
  wxWeakRef<wxFrame> alive;

  void open(long long extruders, const std::string& list) {
    host = std::make_unique<Host>(extruders, list);
    store = std::make_unique<SpoolManager>(*host);
    w = new SpoolManagerMainWindow(nullptr, *store);
    alive = w;
    w->Show();
    pump(100);
  }
  void TearDown() override {
    if (alive) {
      // Destroy() on a frame only schedules the deletion, which happens while events are handled.
      // Waiting for it here keeps the window from outliving the store it uses. If open() was not
      // reached, `alive` is null and there is nothing to do.
      alive->Destroy();
      pump_until([&] { return !alive; });
    }
  }
  std::string status() const { return w->status_text(); }
  // One line per row, as "name | length", so that a single comparison covers the content and the
  // order of the list.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (long r = 0; r < w->list->GetItemCount(); ++r)
      out.push_back(text_of(w->list->GetItemText(r, 0)) + " | " + text_of(w->list->GetItemText(r, 1)));
    return out;
  }
  // The label has two lines, the name and the length, hence the "\n" in the expected texts.
  std::string shown(int extruder) const { return text_of(w->current->group(extruder).spool->GetLabel()); }
  // Finds the row by name, since edits move spools to other rows. A name that is not in the list
  // selects nothing and reports nothing. The pump lets the selection event reach the window, which
  // enables its buttons from it.
  void select(const std::string& name) {
    for (long r = 0; r < w->list->GetItemCount(); ++r)
      if (w->list->name_at(r) == name) w->list->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    pump(20);
  }
};

using Lines = std::vector<std::string>;

TEST_F(SpoolWindow, OpensOnTheSavedStateWithOneGroupForNoExtruderCount) {
  // The stored text is a run of triples, name, length and extruder, joined by a comma and a blank;
  // -1 means not loaded. An extruder count of 0 still gives one group, so extruder 0 exists and
  // "PLA red" may stay on it.
  open(0, "PLA red, 250.5, 0, PETG, 1000.0, -1");
  EXPECT_EQ(text_of(w->GetTitle()), "Spool Manager");
  ASSERT_EQ(w->current->groups(), 1);
  EXPECT_EQ(rows(), (Lines{"PLA red | 250.5 mm", "PETG | 1000.0 mm"}));
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT);
  ASSERT_TRUE(w->list->GetColumn(1, column));
  EXPECT_EQ(text_of(column.GetText()), "Filament");
  // the spool on extruder 0 stays loaded
  EXPECT_EQ(host->stored(), "PLA red, 250.5, 0, PETG, 1000.0, -1");
  // The group shows two decimals where the list shows the length as stored: 250.50 against 250.5.
  EXPECT_EQ(shown(0), "PLA red\n250.50 mm");
  const auto& g = w->current->group(0);
  EXPECT_TRUE(g.unload->IsEnabled());
  EXPECT_EQ(text_of(g.load->GetLabel()), "Load");
  EXPECT_EQ(text_of(g.load->GetToolTipText()), "Load selected spool for Extruder 0");
  EXPECT_EQ(text_of(g.unload->GetToolTipText()), "Unload the spool for Extruder 0");
  std::vector<wxStaticBox*> boxes;
  gui_test::find_all(w, boxes);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(text_of(boxes[0]->GetLabel()), "Spool for Extruder 0:");
  EXPECT_NE(gui_test::find_labelled<wxStaticText>(w, "Name:\nRemaining filament:"), nullptr);
  EXPECT_EQ(text_of(w->add_button->GetToolTipText()), "Add a new spool");
  EXPECT_EQ(text_of(w->edit_button->GetToolTipText()), "Edit the selected spool");
  EXPECT_EQ(text_of(w->delete_button->GetToolTipText()), "Delete the selected spool");
  EXPECT_FALSE(w->edit_button->IsEnabled());
  EXPECT_FALSE(w->delete_button->IsEnabled());
  // the value text is at least as wide as a long name
  EXPECT_GE(g.spool->GetSize().GetWidth(), g.spool->GetTextExtent("Default Very Long Spool Name").GetWidth());
  // the Spool column takes what the Filament column leaves
  EXPECT_EQ(w->list->GetColumnWidth(0) + w->list->GetColumnWidth(1), w->list->GetClientSize().GetWidth());
  select("PETG");
  EXPECT_TRUE(w->edit_button->IsEnabled());
  EXPECT_TRUE(w->delete_button->IsEnabled());
  // State 0 under the selected mask clears the selection of row 1, which is PETG, and the Edit
  // button must follow.
  w->list->SetItemState(1, 0, wxLIST_STATE_SELECTED);
  pump(20);
  EXPECT_FALSE(w->edit_button->IsEnabled());
}

TEST_F(SpoolWindow, SpoolsOnExtrudersThePrinterLacksAreUnloaded) {
  open(2, "A, 10.0, 3, B, 20.0, 1, C, 30.0, 2");
  EXPECT_EQ(w->current->groups(), 2);
  // With two extruders the valid numbers are 0 and 1, so A on 3 and C on 2 are unloaded. Each one
  // is taken out and put at the end, which leaves B first, then A, then C.
  EXPECT_EQ(host->stored(), "B, 20.0, 1, A, 10.0, -1, C, 30.0, -1");
  EXPECT_EQ(rows(), (Lines{"B | 20.0 mm", "A | 10.0 mm", "C | 30.0 mm"}));
  EXPECT_EQ(shown(1), "B\n20.00 mm");
  EXPECT_EQ(shown(0), "No spool loaded\n---");
  EXPECT_FALSE(w->current->group(0).unload->IsEnabled());
  EXPECT_TRUE(w->current->group(1).unload->IsEnabled());
}

TEST_F(SpoolWindow, LoadUnloadAndDeleteReportInTheStatusLine) {
  open(2, "A, 10.0, 1, B, 20.0, -1");
  click(w->current->group(0).load);
  EXPECT_EQ(status(), "Could not load the spool. No spool selected.");
  // already on extruder 1: nothing changes
  select("A");
  // Taken after the window has opened, so that a save made during opening does not disturb the
  // comparison.
  int saves = host->saves;
  // The click is on extruder 0's group, yet A stays on extruder 1: a loaded spool has to be
  // unloaded before it can go elsewhere.
  click(w->current->group(0).load);
  EXPECT_EQ(status(), "Spool 'A' is already loaded for Extruder 1.");
  EXPECT_EQ(host->saves, saves);
  EXPECT_EQ(host->stored(), "A, 10.0, 1, B, 20.0, -1");

  select("B");
  click(w->current->group(1).load);  // B takes A's place: A is unloaded
  EXPECT_EQ(status(), "Loaded spool 'B' for Extruder 1.");
  // Loading changes the extruder numbers in place. The order stays, unlike after an edit, which
  // moves the spool to the end.
  EXPECT_EQ(host->stored(), "A, 10.0, -1, B, 20.0, 1");
  EXPECT_EQ(shown(1), "B\n20.00 mm");
  EXPECT_EQ(rows(), (Lines{"A | 10.0 mm", "B | 20.0 mm"}));
  EXPECT_TRUE(w->edit_button->IsEnabled()) << "loading keeps the list and its selection";

  // The Unload button of an empty extruder is disabled, but click() reaches its handler all the
  // same, and the handler has to cope with having no spool.
  click(w->current->group(0).unload);
  EXPECT_EQ(status(), "There is no spool loaded for Extruder 0.");
  click(w->current->group(1).unload);
  EXPECT_EQ(status(), "Unloaded spool from Extruder 1.");
  EXPECT_EQ(shown(1), "No spool loaded\n---");
  EXPECT_FALSE(w->current->group(1).unload->IsEnabled());

  // Delete asks first; No keeps the spool
  select("A");
  std::string asked;
  answer("Delete Spool", false, &asked);
  click(w->delete_button);
  EXPECT_EQ(asked, "Are you sure you want to delete the 'A' spool?");
  EXPECT_EQ(rows().size(), 2u);
  // Declining the question also clears the earlier "Unloaded spool" message.
  EXPECT_EQ(status(), "");
  select("A");
  answer("Delete Spool", true);
  click(w->delete_button);
  EXPECT_EQ(status(), "Deleted spool 'A'.");
  EXPECT_EQ(rows(), (Lines{"B | 20.0 mm"}));
  EXPECT_EQ(host->stored(), "B, 20.0, -1");
  EXPECT_FALSE(w->delete_button->IsEnabled());
  // The button is disabled at this point. The handler checks the selection for itself and reports
  // instead of deleting.
  click(w->delete_button);
  EXPECT_EQ(status(), "Could not delete the spool. No spool selected.");
  click(w->edit_button);
  EXPECT_EQ(status(), "Could not edit the spool. No spool selected.");
}

TEST_F(SpoolWindow, AddWorksOutLengthAndWeightAndRefusesBadInput) {
  open(1, "PETG, 1000.0, -1");
  // The expectations inside the dialog callback do not run if the dialog fails to open. This flag,
  // set near the callback's end, makes that case fail too.
  bool checked = false;
  // The callback is set up first and runs during the click on add_button further down, which does
  // not return while the dialog is open.
  on_dialog("Add Spool", [&](wxDialog& d) {
    auto& a = dynamic_cast<SpoolManagerAddWindow&>(d);
    EXPECT_EQ(text_of(a.name->GetValue()), "Default Spool");
    EXPECT_EQ(text_of(a.diameter->GetValue()), "1.75");
    EXPECT_EQ(text_of(a.weight->GetValue()), "1.0");
    EXPECT_EQ(text_of(a.density->GetValue()), "1.25");
    EXPECT_EQ(text_of(a.length->GetValue()), "332601.35");
    EXPECT_EQ(text_of(a.diameter->GetToolTipText()), "Typically, either 1.75 mm or 2.85 mm");
    EXPECT_EQ(text_of(a.density->GetToolTipText()),
              "Typical densities are 1.25 g/cm^3 for PLA,\n1.27 g/cm^3 for PETG or 1.08 g/cm^3 for ABS");
    for (const char* label : {"Name:", "Diameter:", "Weight:", "Density:", "Length:", "mm", "kg", "g/cm^3"})
      EXPECT_NE(gui_test::find_labelled<wxStaticText>(&d, label), nullptr) << label;
    EXPECT_GE(a.name->GetSize().GetWidth(), a.name->GetTextExtent("Default Long Spool Name").GetWidth());

    // a decimal comma: said, and no length
    type_into(a.diameter, "1,75");
    EXPECT_EQ(status(), "Value contains a comma, please use a point for decimal values: 1,75");
    EXPECT_EQ(text_of(a.length->GetValue()), "---");
    EXPECT_EQ(text_of(a.weight->GetValue()), "1.0") << "the length shows ---, the weight stays";
    // A corrected field restores the length and also clears the complaint from the status line.
    type_into(a.diameter, "1.75");
    EXPECT_EQ(text_of(a.length->GetValue()), "332601.35");
    EXPECT_EQ(status(), "");
    type_into(a.weight, "0");
    EXPECT_EQ(text_of(a.length->GetValue()), "---");
    // the length typed: the weight follows, and the length stays as typed
    type_into(a.diameter, "2.85");
    type_into(a.density, "1.24");
    type_into(a.length, "1000");
    EXPECT_EQ(text_of(a.weight->GetValue()), "0.01");
    // The length is not worked out again from the rounded weight; 0.01 kg would turn the typed
    // 1000 into 1264.15.
    EXPECT_EQ(text_of(a.length->GetValue()), "1000");
    type_into(a.length, "abc");
    EXPECT_EQ(text_of(a.weight->GetValue()), "---");
    EXPECT_EQ(status(), "Unrecognized number: abc");

    // Add refuses what it cannot store, and the window stays open
    click(a.add_button);
    // Pressing Add replaces the message left by typing with one that names the field it refuses.
    EXPECT_EQ(status(), "ERROR: Unrecognized length: abc.");
    type_into(a.length, "0");
    click(a.add_button);
    EXPECT_EQ(status(), "ERROR: Length is zero or negative: 0.00.");
    type_into(a.length, "-3.456");
    click(a.add_button);
    EXPECT_EQ(status(), "ERROR: Length is zero or negative: -3.46.");
    type_into(a.length, "500");
    // A comma followed by a blank separates the fields of the stored text, so "PLA, red" would be
    // read back as two fields. Such names are refused before they reach the store.
    for (const char* bad : {"PLA, red", "PLA\nred", "two\r\nlines"}) {
      type_into(a.name, bad);
      click(a.add_button);
      EXPECT_EQ(status(), "A spool name cannot hold a comma followed by a blank, or a line break.") << bad;
    }
    type_into(a.name, " PLA");
    click(a.add_button);
    EXPECT_EQ(status(), "A spool name cannot begin or end with a blank.");
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(host->stored(), "PETG, 1000.0, -1");

    // a name in use: No keeps the window open, Yes replaces the spool
    type_into(a.name, "PETG");
    // Filled in through a pointer while the click below runs, so a local string lives long enough.
    std::string asked;
    answer("Overwrite", false, &asked);
    click(a.add_button);
    EXPECT_EQ(asked, "A spool with the name 'PETG'' already exists.Do you wish to overwrite it?");
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(host->stored(), "PETG, 1000.0, -1");
    // This name is free, so no question comes and Add closes the window straight away, with the
    // length of 500 typed earlier.
    type_into(a.name, "PLA red");
    click(a.add_button);
    EXPECT_FALSE(d.IsModal());
    checked = true;
    close_if_open(d);
  });
  click(w->add_button);
  EXPECT_TRUE(checked);
  EXPECT_EQ(status(), "Added new spool 'PLA red' with 500.00 mm of remaining filament.");
  EXPECT_EQ(rows(), (Lines{"PETG | 1000.0 mm", "PLA red | 500.0 mm"}));
  EXPECT_EQ(host->stored(), "PETG, 1000.0, -1, PLA red, 500.0, -1");

  // overwriting: the old spool goes, the new one is last
  on_dialog("Add Spool", [&](wxDialog& d) {
    auto& a = dynamic_cast<SpoolManagerAddWindow&>(d);
    type_into(a.name, "PETG");
    answer("Overwrite", true);
    click(a.add_button);
    close_if_open(d);
  });
  click(w->add_button);
  // The length is the default again: a new add window starts from its default values, not from
  // those entered last.
  EXPECT_EQ(status(), "Added new spool 'PETG' with 332601.35 mm of remaining filament.");
  EXPECT_EQ(host->stored(), "PLA red, 500.0, -1, PETG, 332601.35, -1");

  // Cancel clears the status and adds nothing; an empty name is a name
  on_dialog("Add Spool", [&](wxDialog& d) { click(dynamic_cast<SpoolManagerAddWindow&>(d).cancel_button); });
  click(w->add_button);
  EXPECT_EQ(status(), "");
  on_dialog("Add Spool", [&](wxDialog& d) {
    auto& a = dynamic_cast<SpoolManagerAddWindow&>(d);
    type_into(a.name, "");
    click(a.add_button);
    close_if_open(d);
  });
  click(w->add_button);
  // The empty name shows up as two separators in a row, "-1, , 332601.35". Reading the text back
  // must still give three spools.
  EXPECT_EQ(host->stored(), "PLA red, 500.0, -1, PETG, 332601.35, -1, , 332601.35, -1");
  EXPECT_EQ(SpoolManager::from_text(host->stored()).size(), 3u);
}

TEST_F(SpoolWindow, EditRenamesKeepsTheExtruderAndStepsTheLength) {
  // A is loaded on extruder 1 while B and C are free, so the edits below cover a loaded and an
  // unloaded spool.
  open(2, "A, 50.0, 1, B, 20.0, -1, C, 30.0, -1");
  // the step buttons: -100 from 50 shows -50.00, and Save refuses it
  select("A");
  on_dialog("Edit Spool", [&](wxDialog& d) {
    auto& e = dynamic_cast<SpoolManagerEditWindow&>(d);
    EXPECT_EQ(text_of(e.name->GetValue()), "A");
    EXPECT_EQ(text_of(e.length->GetValue()), "50.0");
    EXPECT_TRUE(e.name->HasFlag(wxTE_RIGHT));
    ASSERT_EQ(e.step_buttons.size(), 6u);
    EXPECT_EQ(text_of(e.step_buttons[0]->GetLabel()), "-100.0");
    EXPECT_EQ(text_of(e.step_buttons[3]->GetLabel()), "+10.0");
    for (wxButton* b : e.step_buttons) EXPECT_GE(b->GetSize().GetWidth(), b->GetTextExtent("  +000.0  ").GetWidth());
    // a wider gap between the negative and the positive steps
    int gap_inside = e.step_buttons[1]->GetPosition().x - e.step_buttons[0]->GetRect().GetRight();
    // Button 2 is -10.0 and button 3 is +10.0, so this gap lies where the sign changes.
    int gap_middle = e.step_buttons[3]->GetPosition().x - e.step_buttons[2]->GetRect().GetRight();
    EXPECT_GT(gap_middle, gap_inside);
    // The steps change the field alone, and a result below zero is allowed there: 50 - 100 gives
    // -50.00. Save is where the range is checked.
    click(e.step_buttons[0]);
    EXPECT_EQ(text_of(e.length->GetValue()), "-50.00");
    click(e.save_button);
    EXPECT_EQ(status(), "ERROR: Length is zero or negative: -50.00.");
    EXPECT_TRUE(d.IsModal());
    // Two steps in a row build on each other: -50 + 100 + 50 is 100.00.
    click(e.step_buttons[5]);
    click(e.step_buttons[4]);
    EXPECT_EQ(text_of(e.length->GetValue()), "100.00");
    type_into(e.length, "0");
    click(e.step_buttons[5]);  // nothing to step from
    EXPECT_EQ(text_of(e.length->GetValue()), "0");
    type_into(e.length, "12,5");
    click(e.step_buttons[5]);
    EXPECT_EQ(status(), "Value contains a comma, please use a point for decimal values: 12,5");
    click(e.save_button);
    EXPECT_EQ(status(), "ERROR: Unrecognized length: 12,5.");
    // renamed while loaded: still on its extruder
    type_into(e.length, "75.25");
    type_into(e.name, "A2");
    click(e.save_button);
    EXPECT_FALSE(d.IsModal());
    close_if_open(d);
  });
  click(w->edit_button);
  EXPECT_EQ(status(), "Edited spool 'A2' with 75.25 mm of remaining filament.");
  // An edited spool is taken out and added again at the end. The renamed A2 moves behind C but
  // keeps the extruder number 1 that A had.
  EXPECT_EQ(host->stored(), "B, 20.0, -1, C, 30.0, -1, A2, 75.25, 1");
  EXPECT_EQ(shown(1), "A2\n75.25 mm");
  // The list no longer has a selected row after an edit, so the next edit has to select its spool
  // again.
  EXPECT_FALSE(w->edit_button->IsEnabled());

  // renamed while not loaded: the others keep their order
  select("B");
  on_dialog("Edit Spool", [&](wxDialog& d) {
    auto& e = dynamic_cast<SpoolManagerEditWindow&>(d);
    type_into(e.name, "B, new");
    // A refused name leaves the window open, which is why the callback can go on and type another.
    click(e.save_button);
    EXPECT_EQ(status(), "A spool name cannot hold a comma followed by a blank, or a line break.");
    type_into(e.name, "B2");
    click(e.save_button);
    close_if_open(d);
  });
  click(w->edit_button);
  // B2 goes to the end in its turn, while C and the loaded A2 keep their order.
  EXPECT_EQ(host->stored(), "C, 30.0, -1, A2, 75.25, 1, B2, 20.0, -1");
  EXPECT_EQ(rows(), (Lines{"C | 30.0 mm", "A2 | 75.25 mm", "B2 | 20.0 mm"}));

  // renamed onto another spool's name: asked; Yes replaces that one, and the extruder follows
  select("A2");
  on_dialog("Edit Spool", [&](wxDialog& d) {
    auto& e = dynamic_cast<SpoolManagerEditWindow&>(d);
    type_into(e.name, "C");
    answer("Overwrite", false);
    click(e.save_button);
    EXPECT_TRUE(d.IsModal());
    // Each call of answer() covers one question, so the second Save needs its own.
    answer("Overwrite", true);
    click(e.save_button);
    close_if_open(d);
  });
  click(w->edit_button);
  // Before this the list was C, A2, B2. The old C is dropped and A2 comes back at the end under
  // its name, with the length 75.25 and extruder 1, so one spool fewer is left.
  EXPECT_EQ(host->stored(), "B2, 20.0, -1, C, 75.25, 1");
  EXPECT_EQ(shown(1), "C\n75.25 mm");

  // Cancel changes nothing and clears the status
  select("B2");
  on_dialog("Edit Spool", [&](wxDialog& d) {
    auto& e = dynamic_cast<SpoolManagerEditWindow&>(d);
    type_into(e.name, "X");
    click(e.cancel_button);
  });
  click(w->edit_button);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(host->stored(), "B2, 20.0, -1, C, 75.25, 1");
}

// A print booked on the store from another thread shows in the open window.
TEST_F(SpoolWindow, FollowsChangesMadeOutside) {
  open(1, "A, 5000.0, 0, B, 20.0, -1");
  select("B");
  // The spool is found by extruder 0, with no name given. The main thread handles no events until
  // join() returns, so editLength() must finish without waiting for the window.
  std::thread booking([&] { store->editLength(-1234.5, std::nullopt, 0); });
  booking.join();
  // 5000 - 1234.5 leaves 3765.5. The window learns of the change through its event loop, hence the
  // wait instead of a direct check.
  EXPECT_TRUE(pump_until([&] { return shown(0) == "A\n3765.50 mm"; }, 3000)) << shown(0);
  EXPECT_EQ(rows(), (Lines{"B | 20.0 mm", "A | 3765.5 mm"}));
  EXPECT_TRUE(w->edit_button->IsEnabled()) << "the selection is kept";
  // The changed spool A moves to the end, so B goes from row 1 to row 0. The selection has to
  // follow the name and not the row number.
  EXPECT_EQ(w->list->name_at(w->list->selected_row()), "B");
}

// ---- on real screens ----

using screen_test::in_child;
using screen_test::screen_name;
using screen_test::ScreenSize;

std::string shots_dir() {
  fs::path dir = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(dir);
  return dir.string();
}

// Every control shown lies whole inside its parents and the screen's usable area, as wide as it needs.
void expect_all_visible(wxWindow* window, const std::string& where) {
  std::vector<wxWindow*> all;
  gui_test::find_all(window, all);
  // The client area leaves out panels and docks, so a window hidden behind one counts as not
  // fitting.
  const wxRect screen = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(screen.Contains(window->GetScreenRect())) << where;
  for (wxWindow* control : all) {
    // Containers are skipped because the controls inside them are checked one by one; controls
    // that are not on show have no place to check.
    if (!control->GetChildren().empty() || !control->IsShownOnScreen()) continue;
    wxRect rect = control->GetScreenRect();
    // Goes up from the direct parent to the window itself, so a control cut off by an outer panel
    // is found even when its own parent holds it whole.
    for (wxWindow* parent = control->GetParent(); parent && parent != window->GetParent(); parent = parent->GetParent()) {
      const wxRect inside(parent->ClientToScreen(wxPoint(0, 0)), parent->GetClientSize());
      if (dynamic_cast<wxScrollHelper*>(parent)) break;  // reachable by scrolling
      // One pixel of overhang is tolerated on each side.
      EXPECT_TRUE(wxRect(inside).Inflate(1).Contains(rect))
          << where << ": \"" << text_of(control->GetLabel()) << "\" cut off by "
          << text_of(parent->GetClassInfo()->GetClassName());
    }
    // A button narrower than its best size would cut its label, which the containment check above
    // cannot notice.
    if (dynamic_cast<wxButton*>(control)) {
      EXPECT_GE(control->GetSize().x, control->GetBestSize().x - 1) << where << ": " << text_of(control->GetLabel());
    }
  }
}


class SpoolWindowsOnScreen : public testing::TestWithParam<ScreenSize> {};
const ScreenSize kScreens[] = {{800, 500}, {1366, 768}};
INSTANTIATE_TEST_SUITE_P(Screens, SpoolWindowsOnScreen, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<ScreenSize>& info) { return screen_name(info.param); });

// The three windows fit the screen, keep the dialogs' status line in view, open with the focus
// on the name, and take the real keyboard and pointer: a comma typed, buttons clicked.
TEST_P(SpoolWindowsOnScreen, FitAndTakeRealKeysAndClicks) {
  // The test starts itself again on a screen of the wanted size. The outer run only reports how
  // that went; everything below runs in the child.
  if (!in_child()) {
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  const std::string screen = screen_name(GetParam());
  // Stops at once on a screen of another size, since the checks of position and fit would then say
  // nothing about the size named.
  ASSERT_EQ(wxGetDisplaySize(), wxSize(GetParam().width, GetParam().height));
  Host host(2, "PLA red, 250.5, 0, PETG Galaxy Black 2.85, 1000.0, -1, Silk gold, 332601.35, 1, ABS, 90.0, -1");
  SpoolManager store(host);
  auto* w = new SpoolManagerMainWindow(nullptr, store);
  w->Show();
  settle(w);
  expect_all_visible(w, "main window on " + screen);
  wxUIActionSimulator sim;
  // Unlike click(), this goes through the X server, so a control that is covered or off the screen
  // is not hit. The pumps give the move and the click time to arrive as events.
  auto click_on = [&](wxWindow* control) {
    sim.MouseMove(control->GetScreenRect().GetPosition() + control->GetSize() / 2);
    pump(50);
    sim.MouseClick();
    pump(100);
  };
  // a row clicked with the pointer selects it
  wxRect row;
  // Row 2 is "Silk gold". The rectangle is relative to the list, so it is turned into screen
  // coordinates before the pointer moves.
  ASSERT_TRUE(w->list->GetItemRect(2, row));
  sim.MouseMove(w->list->ClientToScreen(row.GetPosition() + wxPoint(20, row.height / 2)));
  pump(50);
  sim.MouseClick();
  EXPECT_TRUE(pump_until([&] { return w->list->selected_row() == 2; }, 2000));
  EXPECT_TRUE(w->edit_button->IsEnabled());
  click_on(w->current->group(1).load);
  // The message names the spool, so it also proves which row the pointer hit, and the spool being
  // on extruder 1 already keeps the store unchanged.
  EXPECT_EQ(w->status_text(), "Spool 'Silk gold' is already loaded for Extruder 1.") << "wrong row clicked?";
  EXPECT_TRUE(pump_until([&] { return w->status_text() != ""; }));
  EXPECT_TRUE(gui_test::save_screenshot(w, shots_dir() + "/spool-manager-" + screen + ".png"));

  bool added = false;
  on_dialog("Add Spool", [&](wxDialog& d) {
    auto& a = dynamic_cast<SpoolManagerAddWindow&>(d);
    settle(&d);
    expect_all_visible(&d, "add window on " + screen);
    EXPECT_EQ(wxWindow::FindFocus(), a.name) << "the name has the focus";
    // the main window's status line, where the dialog reports, stays in view
    EXPECT_FALSE(d.GetScreenRect().Intersects(w->status_line->GetScreenRect())) << screen;
    a.diameter->SetFocus();
    a.diameter->SelectAll();
    pump(50);
    sim.Text("1,75");
    // The keys arrive one after another as events. The result of the wait is not used, because the
    // next line checks the value and shows it on failure.
    pump_until([&] { return a.length->GetValue() == "---"; }, 2000);
    EXPECT_EQ(text_of(a.length->GetValue()), "---");
    EXPECT_EQ(w->status_text(), "Value contains a comma, please use a point for decimal values: 1,75");
    EXPECT_TRUE(gui_test::save_screenshot(&d, shots_dir() + "/spool-add-" + screen + ".png"));
    EXPECT_TRUE(gui_test::save_screenshot(w, shots_dir() + "/spool-manager-status-" + screen + ".png"));
    a.diameter->SelectAll();
    sim.Text("2.85");
    // With 1 kg at 1.25 g/cm^3, 800000 mm^3 over a cross-section of about 6.3794 mm^2 gives
    // 125403.71 mm.
    pump_until([&] { return a.length->GetValue() == "125403.71"; }, 2000);
    EXPECT_EQ(text_of(a.length->GetValue()), "125403.71");
    a.name->SetFocus();
    a.name->SelectAll();
    pump(50);
    sim.Text("PETG");
    pump(100);
    click_on(a.add_button);
    // Read before close_if_open(), which would otherwise hide a window that Add had failed to
    // close.
    added = !d.IsModal();
    close_if_open(d);
  });
  click_on(w->add_button);
  // The real click is delivered through the event queue, so the dialog may still be at work when
  // click_on() returns.
  pump_until([&] { return added; }, 5000);
  EXPECT_TRUE(added);
  EXPECT_EQ(w->status_text(), "Added new spool 'PETG' with 125403.71 mm of remaining filament.");

  ASSERT_TRUE(w->list->select_name("Silk gold"));
  pump(50);
  on_dialog("Edit Spool", [&](wxDialog& d) {
    auto& e = dynamic_cast<SpoolManagerEditWindow&>(d);
    settle(&d);
    expect_all_visible(&d, "edit window on " + screen);
    EXPECT_EQ(wxWindow::FindFocus(), e.name) << "the name has the focus";
    EXPECT_FALSE(d.GetScreenRect().Intersects(w->status_line->GetScreenRect())) << screen;
    click_on(e.step_buttons[0]);
    // One step of -100 from 332601.35.
    EXPECT_EQ(text_of(e.length->GetValue()), "332501.35");
    EXPECT_TRUE(gui_test::save_screenshot(&d, shots_dir() + "/spool-edit-" + screen + ".png"));
    click_on(e.save_button);
    close_if_open(d);
  });
  click_on(w->edit_button);
  pump(200);
  EXPECT_EQ(w->status_text(), "Edited spool 'Silk gold' with 332501.35 mm of remaining filament.");
  // PETG was appended by the add window. Then the edited "Silk gold" went behind it, still on
  // extruder 1.
  EXPECT_EQ(host.stored(), "PLA red, 250.5, 0, PETG Galaxy Black 2.85, 1000.0, -1, ABS, 90.0, -1, PETG, 125403.71, -1, "
                           "Silk gold, 332501.35, 1");
  // The pump after Destroy() lets the frame really go before the next main window opens.
  w->Destroy();
  pump(100);

  // five extruders: the groups scroll where the screen has no room for them all
  Host five(5, "A, 1.0, 0, B, 2.0, 1, C, 3.0, 2, D, 4.0, 3, E, 5.0, 4");
  SpoolManager five_store(five);
  auto* big = new SpoolManagerMainWindow(nullptr, five_store);
  big->Show();
  settle(big);
  // The check stops at a scrolling parent, so groups that have to be scrolled to are accepted,
  // while controls outside the scrolled area must still fit.
  expect_all_visible(big, "five extruders on " + screen);
  EXPECT_EQ(big->current->groups(), 5);
  EXPECT_TRUE(big->close_button->IsShownOnScreen());
  EXPECT_TRUE(gui_test::save_screenshot(big, shots_dir() + "/spool-manager-5-" + screen + ".png"));
  big->Destroy();
  pump(100);
}

}  // namespace
