// The spools in the main window: Tools > Spool Manager opens the spool manager beside the
// window; the load report names a spool too short for the program and by how much; and Print
// asks first when a loaded spool holds less than the program needs, printing to the virtual
// printer and booking the filament when told to go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/stattext.h>

#include "ambrel/gui/tools/spool_manager.hpp"
#include "ambrel/gui/widgets.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


// Answers the window's next question, keeping what it asked.
void answer(bool yes, std::string* asked) {
  on_dialog("Confirm", [yes, asked](wxDialog& d) {
    if (auto* m = dynamic_cast<wxGenericMessageDialog*>(&d)) *asked = gui::from_wx(m->GetMessage());
    wxWindow* button = d.FindWindow(yes ? wxID_YES : wxID_NO);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
  });
}

// 12.5 mm of filament from extruder 0.
const std::string kProgram = "G28\nG90\nM82\nG92 E0\nG1 X10 Y10 E5 F3000\nG1 X20 Y20 E12.5\n";
const std::string kShortfall =
    "Spool 'tail end' on Extruder 0 has 4.00 mm of filament left, but the print needs 12.50 mm (8.50 mm more).";

struct SpoolsWindow : Window {
  fs::path program;
  void SetUp() override {
    Window::SetUp();
    program = home / "short.gcode";
    write_text(program, kProgram);
  }
  void load_program() {
    type("load " + program.string());
    ASSERT_TRUE(pump_until([&] { return contains(logtext(), "Estimated duration: "); }, 10000)) << logtext();
  }
  std::string stored() const { return w->settings.get_string("spool_list"); }
};

}  // namespace

TEST_F(SpoolsWindow, ToolsSpoolManagerOpensBesideTheWindow) {
  write_text(rc, "set rpc_server False\nset spool_list tail end, 4.0, 0\n");
  open();
  wxMenuBar* bar = w->GetMenuBar();
  wxMenu* tools = bar->GetMenu(bar->FindMenu("Tools"));
  ASSERT_NE(tools, nullptr);
  wxMenuItem* item = tools->FindItemByPosition(tools->GetMenuItemCount() - 1);
  EXPECT_EQ(gui::from_wx(item->GetItemLabelText()), "Spool Manager");
  EXPECT_EQ(gui::from_wx(item->GetHelp()), " Manage different spools of filament");
  auto choose = [&] {
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    w->GetEventHandler()->ProcessEvent(event);
    pump(100);
  };
  choose();
  auto* manager = dynamic_cast<gui::SpoolManagerMainWindow*>(
      wxWindow::FindWindowByName(gui::SpoolManagerMainWindow::kName, w));
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->IsShown());
  EXPECT_EQ(manager->GetParent(), w);
  EXPECT_EQ(gui::from_wx(manager->current->group(0).spool->GetLabel()), "tail end\n4.00 mm");
  // not modal: the window goes on taking commands, and a change made there shows here
  type("spool add PETG 1000");
  EXPECT_TRUE(pump_until([&] { return manager->list->GetItemCount() == 2; }, 15000)) << logtext();
  // a second choice brings the same window up
  choose();
  std::vector<wxWindow*> open_managers;
  for (wxWindow* top : wxTopLevelWindows)
    if (dynamic_cast<gui::SpoolManagerMainWindow*>(top) && !top->IsBeingDeleted()) open_managers.push_back(top);
  EXPECT_EQ(open_managers.size(), 1u);
  // what it changes goes into the rc file
  wxButton* unload = manager->current->group(0).unload;
  wxCommandEvent click(wxEVT_BUTTON, unload->GetId());
  click.SetEventObject(unload);
  unload->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(manager->status_text(), "Unloaded spool from Extruder 0.");
  EXPECT_TRUE(contains(rctext(), "set spool_list PETG, 1000.0, -1, tail end, 4.0, -1")) << rctext();
}

TEST_F(SpoolsWindow, TheLoadReportShowsTheShortfall) {
  write_text(rc, "set rpc_server False\nset spool_list tail end, 4.0, 0\n");
  open();
  load_program();
  const std::string log = logtext();
  EXPECT_TRUE(contains(log, "Using spool 'tail end' (-8.50mm of filament will remain)")) << log;
  EXPECT_TRUE(contains(log, "WARNING: Currently loaded spool for extruder 0 will likely run out of filament")) << log;
  EXPECT_TRUE(contains(log, kShortfall + "\n")) << log;
  // enough filament: no shortfall line
  type("spool edit 'tail end' 20");
  type("load " + program.string());
  ASSERT_TRUE(pump_until([&] { return contains(logtext(), "Using spool 'tail end' (7.50mm"); }, 10000)) << logtext();
  const std::string after = logtext().substr(log.size());
  EXPECT_FALSE(contains(after, "but the print needs")) << after;
}

TEST_F(SpoolsWindow, PrintAsksFirstAndBooksWhenToldToGoOn) {
  const std::string record = link_test::temp_path("spool-record");
  link_test::VirtualPrinter printer({"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
  write_text(rc, "set rpc_server False\nset spool_list tail end, 4.0, 0\n");
  open();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  load_program();
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000));
  gui::SpoolManagerMainWindow* manager = w->show_spool_manager();

  // No: nothing printed, the spool as it was
  std::string asked;
  answer(false, &asked);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return contains(logtext(), "The print was not started"); }, 10000)) << logtext();
  EXPECT_EQ(asked, kShortfall + "\nPrint anyway?");
  EXPECT_FALSE(w->p->printing);
  EXPECT_TRUE(w->printbtn->IsEnabled());
  EXPECT_EQ(stored(), "tail end, 4.0, 0");
  EXPECT_TRUE(link_test::read_lines(record).empty());

  // Restart over a paused print, answered No: the paused print stays paused
  auto refusals = [&] {
    size_t n = 0;
    const std::string text = logtext();
    for (size_t at = text.find("The print was not started"); at != std::string::npos;
         at = text.find("The print was not started", at + 1))
      ++n;
    return n;
  };
  w->paused = true;
  w->p->paused = true;
  answer(false, &asked);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return refusals() == 2; }, 10000)) << logtext();
  EXPECT_TRUE(w->paused);
  EXPECT_TRUE(w->p->paused);
  w->paused = false;
  w->p->paused = false;

  // Yes: printed whole, and the filament booked on the spool, which the spool manager shows
  asked.clear();
  answer(true, &asked);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return contains(logtext(), "Print ended at: "); }, 30000)) << logtext();
  EXPECT_EQ(asked, kShortfall + "\nPrint anyway?");
  EXPECT_TRUE(pump_until([&] { return stored() == "tail end, -8.5, 0"; })) << stored();
  EXPECT_TRUE(contains(rctext(), "set spool_list tail end, -8.5, 0")) << rctext();
  EXPECT_TRUE(pump_until([&] { return manager->current->group(0).spool->GetLabel() == "tail end\n-8.50 mm"; }, 15000))
      << gui::from_wx(manager->current->group(0).spool->GetLabel());
  EXPECT_EQ(link_test::read_lines(record), console_test::expected_lines(program.string()));
  std::remove(record.c_str());
}
