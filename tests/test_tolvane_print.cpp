// Printing from the main window: the toolbar's state table, and a whole print against the
// virtual printer on a pseudo-terminal, with pause and resume, driven through the buttons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/textdlg.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/model/gcoder.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using console_test::expected_lines;

const std::string kFixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The record without the moves a resume puts in (position, extruder and modes restored).
std::vector<std::string> without_restores(const std::vector<std::string>& record,
                                          const std::vector<std::string>& want) {
  static const std::regex restore(
      R"(G90|G91|M82|M83|G1 X\S+ Y\S+( F\S+)?|G1 Z\S+( F\S+)?|G92 E\S+|G1 F\S+|G92 Z\S+|G28 X Y|M117 .*|)"
      R"(M10[49]( T\d)? S\S+|M1[49]0 S\S+|M106 S\S+|T\d)");
  std::vector<std::string> out;
  for (const std::string& line : record) {
    if (out.size() < want.size() && line == want[out.size()]) {
      out.push_back(line);
      continue;
    }
    if (!std::regex_match(line, restore)) out.push_back(line);  // a stray line shows in the comparison
  }
  return out;
}

struct Labels {
  const char* print;
  bool print_enabled;
  const char* pause;
  bool pause_enabled;
};

Labels shown(TolvaneWindow* w) {
  static std::string print, pause;
  print = gui::from_wx(w->printbtn->GetLabel());
  pause = gui::from_wx(w->pausebtn->GetLabel());
  return {print.c_str(), w->printbtn->IsEnabled(), pause.c_str(), w->pausebtn->IsEnabled()};
}

std::string describe(const Labels& l) {
  return fmt::format("Print '{}' {}, Pause '{}' {}", l.print, l.print_enabled ? "enabled" : "disabled", l.pause,
                     l.pause_enabled ? "enabled" : "disabled");
}

}  // namespace

// The toolbar in each state: what the buttons say and whether they can be pressed.
TEST_F(Window, ToolbarFollowsTheStateTable) {
  open();
  struct Case {
    const char* state;
    bool online, loaded, printing, sd, paused;
    Labels want;
  };
  w->do_load(kFixture);  // loads on a thread of its own
  ASSERT_TRUE(pump_until([&] { return bool(w->print_source.get()); }, 10000));
  auto loaded = w->print_source.get();
  for (const Case& k : std::vector<Case>{
           {"offline", false, true, false, false, false, {"&Print", false, "&Pause", false}},
           {"online, no file", true, false, false, false, false, {"&Print", false, "&Pause", false}},
           {"online, file loaded", true, true, false, false, false, {"&Print", true, "&Pause", false}},
           {"printing", true, true, true, false, false, {"Restart", false, "&Pause", true}},
           {"printing from the card", true, false, false, true, false, {"Restart", false, "&Pause", true}},
           {"paused", true, true, false, false, true, {"Restart", true, "Resume", true}},
           {"card print paused", true, false, false, true, true, {"Restart", true, "Resume", true}},
           {"print finished", true, true, false, false, false, {"&Print", true, "&Pause", false}},
       }) {
    w->p->online = k.online;
    w->print_source = k.loaded ? loaded : nullptr;
    w->p->printing = k.printing;
    w->sdprinting = k.sd;
    w->paused = k.paused;
    w->update_print_controls();
    pump(20);
    Labels got = shown(w);
    EXPECT_EQ(describe(got), describe(k.want)) << k.state;
    EXPECT_EQ(gui::from_wx(w->connectbtn->GetLabel()), "&Connect") << k.state;
    // no label is clipped: every button is at least as wide as its text needs
    for (wxButton* b : {w->printbtn, w->pausebtn, w->connectbtn})
      EXPECT_GE(b->GetSize().GetWidth(), b->GetBestSize().GetWidth()) << k.state << ": " << b->GetLabel();
  }
  w->p->online = false;
  w->p->printing = false;
  w->sdprinting = 0;
  w->paused = false;
}

// Connect, load, print, pause, resume, to the end, from the window against the virtual printer:
// the printer received the program, nothing lost or repeated, and the toolbar followed.
TEST_F(Window, PrintsAFileAgainstTheVirtualPrinter) {
  const std::string record = link_test::temp_path("window-record");
  link_test::VirtualPrinter printer({"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
  open();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "Dis&connect"; })) << logtext();
  EXPECT_EQ(describe(shown(w)), describe({"&Print", false, "&Pause", false}));
  EXPECT_EQ(w->settings.get_string("port"), printer.address);

  // a real slicer's file four times over: long enough to pause in the middle
  const std::string file = (home / "four cubes.gcode").string();
  std::string text;
  for (int i = 0; i < 4; ++i) text += read_text(kFixture);
  write_text(file, text);
  type("load " + file);  // typed: Print follows as it does for File > Open
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000))
      << logtext() << gui::from_wx(w->GetStatusBar()->GetStatusText());

  pump(300);  // the feeder hands the layers to the viewer
  fs::create_directories(fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots");
  EXPECT_TRUE(save_screenshot(w, (fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots" / "tolvane-loaded.png").string()));
  w->monitor_interval = 0.25;  // the status line comes every quarter second
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); }));
  // the status line tells where the print stands
  std::string status = w->status_line();
  EXPECT_TRUE(std::regex_search(status, std::regex(R"(^Printing: \d+\.\d\d% \| Line# \d+ of \d+ lines \|)"))) << status;
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->IsEnabled(); }));
  EXPECT_EQ(describe(shown(w)), describe({"Restart", false, "&Pause", true}));

  ASSERT_TRUE(pump_until([&] { return w->p->queueindex > 2000; }, 20000));
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; })) << logtext();
  EXPECT_TRUE(w->paused);
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Print paused at: "); })) << logtext();
  EXPECT_EQ(describe(shown(w)), describe({"Restart", true, "Resume", true}));
  if (auto* view3d = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz)) {
    // the 3D preview has the printed part marked up to the last line sent
    auto model = view3d->current_model();
    ASSERT_TRUE(model);
    const uint32_t last_sent = uint32_t(w->p->queueindex - 1);
    EXPECT_TRUE(pump_until([&] { return model->printed_until == model->moves_through_line(last_sent); }))
        << model->printed_until;
    EXPECT_GT(model->printed_until, 0u);
  }
  {
    // how a paused print looks (the README's picture): the printed part of the layer highlighted
    wxSize size = w->GetSize();
    const fs::path shots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
    w->SetSize(1100, 700);
    pump(400);
    EXPECT_TRUE(save_screenshot(w, (shots / "tolvane-paused.png").string()));
    w->SetSize(1366, 768);  // a laptop's whole screen
    pump(400);
    EXPECT_TRUE(save_screenshot(w, (shots / "tolvane-paused-1366.png").string()));
    w->SetSize(size);
  }
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Resuming."); })) << logtext();

  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 120000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return !w->pausebtn->IsEnabled(); }));
  EXPECT_EQ(describe(shown(w)), describe({"&Print", true, "&Pause", false}));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Print ended at: "); })) << logtext();

  w->connectbtn_cb();
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }));
  EXPECT_FALSE(w->printbtn->IsEnabled());
  EXPECT_FALSE(w->sdbtn->IsEnabled());

  auto want = expected_lines(file);
  auto got = without_restores(link_test::read_lines(record), want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  std::remove(record.c_str());
}

// A new user without a printer picks "Virtual printer": Connect starts the bundled printer on a
// private terminal and connects to it; Disconnect stops it.
TEST_F(Window, VirtualPrinterFromThePortBox) {
  write_text(rc, "set rpc_server False\nset virtual_printer_speed 2.5\n");
  open();
  EXPECT_NE(w->serialport->FindString("Virtual printer"), wxNOT_FOUND);
  w->serialport->SetValue("Virtual printer");
  w->connectbtn_cb();
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }, 10000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Started the virtual printer on /dev/pts/"); })) << logtext();
  EXPECT_EQ(w->settings.get_string("port"), "Virtual printer");
  int pid = w->virtual_printer_pid();
  ASSERT_GT(pid, 0);
  // its moves at the pace the setting asks for
  std::vector<std::string> words;
  std::istringstream cmdline(read_text("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string word; std::getline(cmdline, word, '\0');) words.push_back(word);
  EXPECT_EQ(std::vector<std::string>(words.begin() + std::min<size_t>(1, words.size()), words.end()),
            (std::vector<std::string>{"--pace", "2.5"}));
  type("M114");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Count X:"); })) << logtext();
  w->connectbtn_cb();
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }));
  // the printer program is gone with the connection
  EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0; }));
}

// The link drops in the middle of a print (the printer's cable, say); after reconnecting,
// Advanced > Recover sets the heaters again, lifts the nozzle, homes X and Y, goes back over the
// print and down to the tracked height, puts back extruder and modes, and goes on from the line
// the board never acknowledged: the printer receives the whole program once. The progress text on the printer's
// display goes with ":" turned into ".".
TEST_F(Window, RecoverAfterALostLinkAndTheProgressOnThePrintersDisplay) {
  const std::string record = link_test::temp_path("window-recover");
  link_test::VirtualPrinter printer(
      {"--tcp", "0", "--record", record, "--drop-after", "2500", "--heat-rate", "1000000", "--speed", "1000"});
  write_text(rc, "set rpc_server False\nset display_progress_on_printer True\nset printer_progress_update_interval 0\n");
  open();
  w->monitor_interval = 0.25;
  ASSERT_TRUE(connect_to(printer.address));
  // long enough for a few status passes while it prints (the rest after the recovery too)
  const std::string file = (home / "cubes.gcode").string();
  std::string text;
  for (int i = 0; i < 12; ++i) text += read_text(kFixture);
  write_text(file, text);
  w->do_load(file);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000));
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return contains(logtext(), "the connection to the printer was lost at line"); }, 60000))
      << logtext();
  EXPECT_FALSE(w->recover_item->IsEnabled());  // not before a new connection
  // the window closes the lost link itself: Connect is offered at once
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }));
  w->connectbtn_cb();  // Connect again
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }, 10000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return w->recover_item->IsEnabled(); }));
  wxCommandEvent recover(wxEVT_MENU, w->recover_item->GetId());
  w->GetEventHandler()->ProcessEvent(recover);
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); }));
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 60000)) << logtext();

  auto lines = link_test::read_lines(record);
  auto homing = std::find(lines.begin(), lines.end(), "G28 X Y");
  ASSERT_NE(homing, lines.end());
  ASSERT_GE(std::distance(homing, lines.end()), 6);
  ASSERT_GE(std::distance(lines.begin(), homing), 6);
  EXPECT_TRUE(std::regex_match(*(homing - 1), std::regex(R"(M109 S200(\.0)?)"))) << *(homing - 1);
  auto height = std::find_if(homing - 8, homing, [](const std::string& l) { return l.rfind("G92 Z", 0) == 0; });
  ASSERT_NE(height, homing);
  EXPECT_EQ(height[1], "G91");
  EXPECT_EQ(height[2].rfind("G1 Z2.0", 0), 0u) << height[2];
  EXPECT_TRUE(std::regex_match(homing[1], std::regex(R"(G1 X\S+ Y\S+( F\S+)?)"))) << homing[1];
  EXPECT_EQ(homing[2].substr(0, homing[2].find(" F")), "G1 Z" + height->substr(5)) << "down to the tracked Z";
  EXPECT_TRUE(std::regex_match(homing[3], std::regex(R"(G92 E[1-9][\d.]*)"))) << homing[3];
  EXPECT_EQ(homing[4], "G90");
  EXPECT_EQ(homing[5], "M82");
  // the progress on the printer's display, without colons
  bool progress = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(M117 \d+\.\d{1,2}% Est \d+\.\d\d\.\d\d)"));
  });
  EXPECT_TRUE(progress);
  auto want = expected_lines(file);
  auto got = without_restores(lines, want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  std::remove(record.c_str());
}

// A second file opened while the first still loads replaces it: the window ends up with the
// second file in its title, its program and its viewer; closing during a load ends the threads.
TEST_F(Window, ASecondLoadReplacesTheFirstAndClosingDuringALoadIsClean) {
  const std::string big = (home / "big.gcode").string();
  std::string text;
  for (int i = 0; i < 30; ++i) text += read_text(kFixture);
  write_text(big, text);
  write_text(rc, "set rpc_server False\nset mainviz 2D\n");
  open();
  w->open_file(big);
  w->open_file(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  ASSERT_TRUE(pump_until([&] { return bool(w->print_source.get()); }, 20000));
  pump(300);
  EXPECT_EQ(gui::from_wx(w->GetTitle()), "Tolvane - cube20_slic3r.gcode");
  EXPECT_EQ(w->filename.value_or(""), std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  EXPECT_FALSE(contains(logtext(), "Loaded " + big)) << logtext();
  // the recent files: newest first, each once
  w->open_file(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  pump_until([&] { return !w->loading_gcode; }, 20000);
  EXPECT_EQ(w->recent_files(),
            (std::vector<std::string>{std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode", big}));

  w->open_file(big);
  pump(50);
  close();  // while the big file loads
  EXPECT_FALSE(alive);
}

// The SD button's menu: upload the loaded file under a name asked for (8.3, from the file's
// name), then print it from the card, picked from the card's list; the status bar tells each
// step.
TEST_F(Window, UploadToTheCardThenPrintFromIt) {
  // the card prints at its own pace (2 kB/s): the fixture lasts long enough to pause it
  link_test::VirtualPrinter printer({"--heat-rate", "1000000"});
  open();
  ASSERT_TRUE(connect_to(printer.address));
  w->do_load(kFixture);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000));

  std::string proposed;
  when_modal([&](wxDialog& dialog) {
    auto* entry = dynamic_cast<wxTextEntryDialog*>(&dialog);
    ASSERT_NE(entry, nullptr);
    proposed = gui::from_wx(entry->GetValue());
    entry->SetValue("CUBE.G");
    dialog.EndModal(wxID_OK);
  });
  w->upload();
  EXPECT_EQ(proposed, "cube20_p.g");  // the name up to its first dot, 8 characters, ".g"
  ASSERT_TRUE(
      pump_until([&] { return gui::from_wx(w->GetStatusBar()->GetStatusText()) == "File upload complete"; }, 30000))
      << logtext();

  std::vector<std::string> offered;
  when_modal([&](wxDialog& dialog) {
    auto* choice = dynamic_cast<gui::ChoiceDialog*>(&dialog);
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(dialog.GetTitle(), "Pick SD file");
    int index = -1;
    std::vector<wxListBox*> lists;
    find_all(&dialog, lists);
    if (!lists.empty()) {
      for (unsigned i = 0; i < lists[0]->GetCount(); ++i) offered.push_back(gui::from_wx(lists[0]->GetString(i)));
      index = lists[0]->FindString("cube.g");
    }
    choice->SetSelection(index < 0 ? 0 : index);
    dialog.EndModal(wxID_OK);
  });
  w->sdprintfile();
  ASSERT_TRUE(pump_until([&] { return w->sdprinting.load() != 0; }, 10000))
      << logtext() << "offered: " << offered.size() << " " << (offered.empty() ? "" : offered[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "cube.g"), offered.end());
  EXPECT_TRUE(pump_until([&] { return w->pausebtn->IsEnabled(); }));
  EXPECT_EQ(describe(shown(w)), describe({"Restart", false, "&Pause", true}));
  EXPECT_TRUE(std::regex_search(w->status_line(), std::regex(R"(^SD printing: \d+\.\d\d% \|)"))) << w->status_line();
  // a card print reports no height, so none is shown
  EXPECT_FALSE(contains(w->status_line(), "Z:")) << w->status_line();
  // pause and go on from the card
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; }));
  // held: where it stands, no estimate that would grow while it waits
  EXPECT_TRUE(std::regex_match(w->status_line(), std::regex(R"(^Paused at \d+\.\d\d% of the SD print$)")))
      << w->status_line();
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; }));
}

// The interface lock greys out every control of the registered panels (the lock box itself
// stays usable), and unlocking gives them back.
TEST_F(Window, LockGreysOutTheControls) {
  write_text(rc, "set rpc_server False\nset lockbox True\n");
  open();
  ASSERT_NE(w->locker, nullptr);
  w->lock(true, true);
  pump(100);
  EXPECT_TRUE(w->locker->GetValue());
  EXPECT_TRUE(w->locker->IsEnabled());
  for (wxWindow* control : std::vector<wxWindow*>{w->connectbtn, w->loadbtn, w->commandbox, w->serialport})
    EXPECT_FALSE(control->IsEnabled()) << control->GetName();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Locking interface."); }));
  fs::create_directories(fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots");
  EXPECT_TRUE(save_screenshot(w, (fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots" / "tolvane-locked.png").string()));
  w->lock(false, true);
  pump(50);
  for (wxWindow* control : std::vector<wxWindow*>{w->connectbtn, w->loadbtn, w->commandbox})
    EXPECT_TRUE(control->IsEnabled()) << control->GetName();
}

// What the instruments are told: a temperature report (its text without "ok", T counted as T0),
// a position report (the jog clamps' position), and set points, fan and tool from lines sent.
TEST_F(Window, RepliesAndSentLinesReachTheInstruments) {
  link_test::PtyBoard board;
  open();
  std::vector<std::string> told;
  w->instruments.temperature = [&](const std::string& sensor, double current, std::optional<double> target) {
    told.push_back(fmt::format("{} {} {}", sensor, current, target ? format_number(*target) : "-"));
  };
  w->instruments.temperature_text = [&](const std::string& text) { told.push_back("text " + text); };
  w->instruments.target_sent = [&](const std::string& sensor, double t) { told.push_back(fmt::format("set {} {}", sensor, t)); };
  w->instruments.fan = [&](double power) { told.push_back(fmt::format("fan {}", power)); };
  w->instruments.tool = [&](int tool) { told.push_back(fmt::format("tool {}", tool)); };
  w->serialport->SetValue(wxString::FromUTF8(board.path));
  w->connectbtn_cb();
  ASSERT_TRUE(link_test::eventually([&] { return board.line(50) == "M105"; }, 10000));
  board.put("ok T:205.3 /210.0 B:60.1 /60.0\n");
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }));
  ASSERT_TRUE(pump_until([&] { return told.size() >= 3; })) << told.size();
  EXPECT_EQ(told, (std::vector<std::string>{"text T:205.3 /210.0 B:60.1 /60.0", "T0 205.3 210.0", "B 60.1 60.0"}));
  // the report is not logged: nobody typed M105
  pump(100);
  EXPECT_FALSE(contains(logtext(), "T:205.3")) << logtext();

  told.clear();
  board.put("X:10.00 Y:20.50 Z:0.30 E:0.00 Count X:0 Y:0 Z:0\n");
  ASSERT_TRUE(pump_until([&] { return w->current_pos[1] == 20.5; }))
      << logtext() << " / " << w->last_position_report() << " / " << told.size();
  EXPECT_EQ(w->current_pos, (std::array<double, 3>{10, 20.5, 0.3}));

  // what the console sent, the status poller's temperature requests answered and left out
  auto sent = [&board] {
    std::string l;
    while ((l = board.line()) == "M105") board.put("ok\n");
    return l;
  };
  w->instruments.temperature = nullptr;
  w->instruments.temperature_text = nullptr;
  for (const char* typed : {"M104 S200", "M140 S55", "M106 S128", "M106", "M107", "T1"}) {
    type(typed);
    EXPECT_EQ(sent(), typed);
    board.put("ok\n");
  }
  ASSERT_TRUE(pump_until([&] { return told.size() >= 6; })) << told.size();
  EXPECT_EQ(told, (std::vector<std::string>{"set T0 200", "set B 55", "fan 128", "fan 255", "fan 0", "tool 1"}));
}

// A file that cannot be loaded leaves the loaded one in place: still printable, same title.
TEST_F(Window, AFailedLoadKeepsThePreviousProgram) {
  write_text(rc, "set rpc_server False\nset mainviz 2D\n");
  open();
  w->open_file(kFixture);
  ASSERT_TRUE(pump_until([&] { return bool(w->print_source.get()); }, 10000));
  auto before = w->print_source.get();
  wxString title = w->GetTitle();
  const std::string broken = (home / "broken.gcode").string();
  write_text(broken, std::string("G1 X1\n\xff\xfe G1 Y2\n"));  // not UTF-8 text
  w->open_file(broken);
  ASSERT_TRUE(pump_until([&] { return !w->loading_gcode; }, 10000));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Could not load " + broken); })) << logtext();
  EXPECT_EQ(w->print_source.get(), before);
  EXPECT_EQ(w->GetTitle(), title);
  w->open_file((home / "missing.gcode").string());
  EXPECT_EQ(gui::from_wx(w->GetStatusBar()->GetStatusText()), "File not found!");
  EXPECT_EQ(w->print_source.get(), before);
}

// A named pipe or a device is refused with the reason, whether File > Open is given it or the
// loader thread meets it (the name may point elsewhere by the time the loader opens it); the
// program loaded before stays, and the name is not kept among the recent files.
TEST_F(Window, PipesAndDevicesAreRefusedByTheWindowAndItsLoader) {
  write_text(rc, "set rpc_server False\nset mainviz 2D\n");
  open();
  w->open_file(kFixture);
  ASSERT_TRUE(pump_until([&] { return bool(w->print_source.get()); }, 10000));
  auto before = w->print_source.get();
  const fs::path pipe = home / "pipe.gcode";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {pipe.string(), "it is a named pipe (FIFO), not a regular file"},
           {"/dev/zero", "it is a device, not a regular file"},
       }) {
    const std::string said = "Could not load " + path + ": " + reason;
    w->open_file(path);
    EXPECT_TRUE(pump_until([&] { return count(logtext(), said) == 1; })) << logtext();
    EXPECT_EQ(gui::from_wx(w->GetStatusBar()->GetStatusText()),
              "The file could not be loaded; the previous one stays loaded.");
    w->load_gcode_async(path);  // straight to the loader thread
    if (!pump_until([&] { return !w->loading_gcode; }, 10000)) {
      ADD_FAILURE() << "the loader still reads " << path;
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a stuck read end
      if (fd >= 0) ::close(fd);
      pump_until([&] { return !w->loading_gcode; }, 10000);
    }
    EXPECT_TRUE(pump_until([&] { return count(logtext(), said) == 2; })) << logtext();
    EXPECT_EQ(w->print_source.get(), before);
  }
  const auto recent = w->recent_files();
  EXPECT_EQ(std::find(recent.begin(), recent.end(), pipe.string()), recent.end());
}

namespace {

// The window as it looks at a laptop's 1366 x 768 and at 800 x 600, saved under /tmp/shots.
void save_shots(TolvaneWindow* w, const std::string& name) {
  fs::create_directories("/tmp/shots");
  const wxSize size = w->GetSize();
  for (const wxSize& shot : {wxSize(800, 600), wxSize(1366, 768)}) {
    w->SetSize(shot);
    pump(400);
    EXPECT_TRUE(save_screenshot(w, fmt::format("/tmp/shots/{}-{}x{}.png", name, shot.x, shot.y)));
  }
  w->SetSize(size);
  pump(100);
}

std::string status_bar(TolvaneWindow* w) { return gui::from_wx(w->GetStatusBar()->GetStatusText()); }

void click(wxWindow* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

// A copy of the fixture `times` over in the test's home: long enough to do things mid-print.
std::string long_file(const fs::path& home, int times) {
  const std::string file = (home / fmt::format("cubes{}.gcode", times)).string();
  std::string text;
  for (int i = 0; i < times; ++i) text += read_text(kFixture);
  write_text(file, text);
  return file;
}

// A pseudo-terminal board that acknowledges every line and, once `after` program lines have
// come, sends a firmware action (by default it asks the host to disconnect).
struct DisconnectingBoard {
  link_test::PtyBoard board;
  std::atomic<bool> stop{false};
  std::atomic<int> program_lines{0};
  std::thread answerer;
  explicit DisconnectingBoard(int after, std::string action = "// action:disconnect\n") {
    answerer = std::thread([this, after, action] {
      bool asked = false;
      while (!stop) {
        std::string line = board.line(100);
        if (line == "<none>") continue;
        if (line.rfind("N", 0) == 0 && line.rfind("N-1 ", 0) != 0) ++program_lines;
        try {
          board.put("ok\n");
          if (!asked && program_lines >= after) {
            asked = true;
            board.put(action);
          }
        } catch (...) {
          return;  // the host has closed its side
        }
      }
    });
  }
  ~DisconnectingBoard() {
    stop = true;
    answerer.join();
  }
};

}  // namespace

// The printer goes away in the middle of a print: its program ends (killed), or its firmware
// asks the host to disconnect. The controls follow at once (Connect offered, the printer's
// controls off), the status bar says where the print stopped, the log says how to go on in the
// window's words, and after connecting again Advanced > Recover is offered, also after a file
// is loaded meanwhile.
TEST_F(Window, ALostConnectionShowsAtOnceAndOffersRecover) {
  struct Case {
    const char* how;
    bool kill;
    const char* status;
  };
  for (const Case& k : {Case{"virtualprinter killed", true, "Connection lost"},
                        Case{"firmware's action:disconnect", false, "Disconnected"}}) {
    SCOPED_TRACE(k.how);
    open();
    w->monitor_interval = 0.25;
    std::unique_ptr<link_test::VirtualPrinter> printer;
    std::unique_ptr<DisconnectingBoard> board;
    if (k.kill) {
      printer = std::make_unique<link_test::VirtualPrinter>(
          std::vector<std::string>{"--heat-rate", "1000000", "--speed", "1000"});
      ASSERT_TRUE(connect_to(printer->address, "250000"));
    } else {
      board = std::make_unique<DisconnectingBoard>(1500);
      ASSERT_TRUE(connect_to(board->board.path));
    }
    EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Printer is now online.\n"); })) << logtext();
    w->do_load(long_file(home, 4));
    ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
    w->printfile();
    ASSERT_TRUE(pump_until([&] { return w->p->queueindex > 1000; }, 20000)) << logtext();
    if (k.kill) {
      ::kill(printer->pid, SIGKILL);
      EXPECT_TRUE(link_test::eventually([&] { return printer->exited(); }));
    }
    ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }, 10000)) << logtext();
    EXPECT_FALSE(w->p->printer());
    EXPECT_EQ(gui::from_wx(w->connectbtn->GetToolTipText()), "Connect to the printer");
    for (wxWindow* control : std::vector<wxWindow*>{w->printbtn, w->pausebtn, w->stopbtn, w->sdbtn, w->offbtn,
                                                    w->settbtn, w->setbbtn, w->xyb, w->zb})
      EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    const std::regex stopped(
        std::string("^") + k.status +
        R"( at \d+\.\d\d% \(line (\d+) of \d+\): connect again, then choose Advanced > Recover\.$)");
    EXPECT_TRUE(pump_until([&] { return std::regex_match(status_bar(w), stopped); })) << status_bar(w);
    pump(1000);  // the status bar keeps saying so
    EXPECT_TRUE(std::regex_match(status_bar(w), stopped)) << status_bar(w);
    EXPECT_TRUE(contains(logtext(), "Connect again, then choose Advanced > Recover to go on from there.")) << logtext();
    EXPECT_FALSE(contains(logtext(), "type recover")) << logtext();
    // said once, with the line the status bar names
    std::smatch said;
    const std::string shown_now = status_bar(w);
    ASSERT_TRUE(std::regex_match(shown_now, said, stopped));
    const std::string lost_at =
        k.kill ? "the connection to the printer was lost at line " : "the printer was disconnected at line ";
    EXPECT_TRUE(contains(logtext(), lost_at + said[1].str() + " (height ")) << logtext();
    const std::string log_now = logtext();
    size_t times = 0;
    for (size_t at = log_now.find("The print stopped: "); at != std::string::npos;
         at = log_now.find("The print stopped: ", at + 1))
      ++times;
    EXPECT_EQ(times, 1u) << log_now;
    if (k.kill) save_shots(w, "lost-connection");
    ASSERT_TRUE(w->predisconnect.get().has_value());
    EXPECT_GT(w->predisconnect.get()->predisconnect_queueindex, 1000u);

    // connected again: Recover is offered, and loading a file leaves it offered
    link_test::VirtualPrinter again({"--heat-rate", "1000000", "--speed", "1000"});
    ASSERT_TRUE(connect_to(again.address, "250000"));
    ASSERT_TRUE(pump_until([&] { return w->recover_item->IsEnabled(); })) << logtext();
    EXPECT_TRUE(w->sdbtn->IsEnabled());
    w->do_load(kFixture);
    ASSERT_TRUE(pump_until([&] { return contains(logtext(), "Loaded " + kFixture); }, 10000)) << logtext();
    pump(200);
    EXPECT_TRUE(w->recover_item->IsEnabled());
    close();
  }
}

// The status bar while printing tells the layer and the time so far besides the line and the
// estimate; while paused it says where the print is held (no clock running); a ";@pause" line of
// the file and a typed pause take the window's own pause steps, as the button does.
TEST_F(Window, TheStatusBarFollowsThePrintAndEveryPauseIsTheWindows) {
  const std::string record = link_test::temp_path("window-status");
  // every answer held a millisecond: a few status passes come while it prints
  link_test::VirtualPrinter printer(
      {"--record", record, "--heat-rate", "1000000", "--speed", "1000", "--ack-delay", "1"});
  write_text(rc, "set rpc_server False\nset display_progress_on_printer True\n");
  open();
  w->monitor_interval = 0.25;
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  // the fixture twice over, with a ";@pause" in the first copy
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i)
    for (const std::string& line : link_test::read_lines(kFixture)) lines.push_back(line);
  lines.insert(lines.begin() + 2000, ";@pause");
  const std::string file = (home / "paused.gcode").string();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_text(file, text);
  w->do_load(file);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->queueindex > 600; }, 20000)) << logtext();
  const std::regex printing(R"(^Printing: \d+\.\d\d% \| Line# \d+ of \d+ lines \| Layer \d+ of \d+ \| Elapsed: )"
                            R"(\d+:\d\d:\d\d \| Est: .* remaining \|  Z: \d+\.\d{3} mm$)");
  EXPECT_TRUE(pump_until([&] { return std::regex_match(status_bar(w), printing); })) << status_bar(w);

  // the file's ";@pause": the window's messages, the printer's display, Resume
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; }, 20000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Print paused at: "); })) << logtext();
  const std::regex held(
      R"(^Paused at \d+\.\d\d% \| Line# (\d+) of \d+ lines \| Layer \d+ of \d+ \| Z: \d+\.\d{3} mm$)");
  EXPECT_TRUE(pump_until([&] { return std::regex_match(status_bar(w), held); })) << status_bar(w);
  const std::string first_held = status_bar(w);
  EXPECT_TRUE(contains(first_held, fmt::format("Line# {} of ", w->p->queueindex.load()))) << first_held;
  save_shots(w, "paused-status");
  EXPECT_EQ(status_bar(w), first_held);  // held: nothing in it grows

  // typed resume and pause: the same steps as the button
  type("resume");
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Resuming."); })) << logtext();
  ASSERT_TRUE(pump_until([&] { return w->p->queueindex > 2500; }, 20000)) << logtext();
  type("pause");
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return std::regex_match(status_bar(w), held); })) << status_bar(w);
  type("pause");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "The print is paused already: type resume to go on."); }))
      << logtext();
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; })) << logtext();
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 120000)) << logtext();
  auto got = link_test::read_lines(record);
  EXPECT_EQ(std::count(got.begin(), got.end(), "M117 PausedInTolvane"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "M117 Resuming"), 2);
  std::remove(record.c_str());
}

// Stop, mid-print, after its question: the stream ends (the printer gets no further line of the
// program), the heaters and motors go off as chosen, and the toolbar is back to a loaded file.
TEST_F(Window, StopEndsThePrintAfterAsking) {
  const std::string record = link_test::temp_path("window-stop");
  // every answer held a millisecond, so the print is still running when the question is answered
  link_test::VirtualPrinter printer(
      {"--record", record, "--heat-rate", "1000000", "--speed", "100", "--ack-delay", "1"});
  write_text(rc, "set rpc_server False\nset display_progress_on_printer True\n");
  open();
  w->monitor_interval = 0.25;
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  const std::string file = long_file(home, 4);
  w->do_load(file);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  ASSERT_NE(w->stopbtn, nullptr);
  EXPECT_FALSE(w->stopbtn->IsEnabled());
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->stopbtn->IsEnabled() && w->p->queueindex > 1500; }, 20000)) << logtext();

  // first the question is turned down: the print goes on
  when_modal([&](wxDialog& dialog) {
    EXPECT_EQ(dialog.GetTitle(), "Stop the print?");
    dialog.EndModal(wxID_CANCEL);
  });
  click(w->stopbtn);
  pump(300);
  EXPECT_TRUE(w->p->printing);
  // then answered: heaters and motors off
  bool shot = false;
  when_modal([&](wxDialog& dialog) {
    std::vector<wxCheckBox*> boxes;
    find_all(&dialog, boxes);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]->GetLabel(), "Switch the heaters off");
    EXPECT_EQ(boxes[1]->GetLabel(), "Switch the motors off");
    for (wxCheckBox* box : boxes) box->SetValue(true);
    fs::create_directories("/tmp/shots");
    shot = save_screenshot(&dialog, "/tmp/shots/stop-question.png");
    dialog.EndModal(wxID_OK);
  });
  click(w->stopbtn);
  EXPECT_TRUE(shot);
  ASSERT_TRUE(pump_until([&] { return !w->p->printing; }, 10000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "The print was stopped at line "); })) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(status_bar(w), "The print was stopped at line "); })) << status_bar(w);
  ASSERT_TRUE(pump_until([&] { return !w->stopbtn->IsEnabled() && w->printbtn->IsEnabled(); })) << logtext();
  EXPECT_EQ(describe(shown(w)), describe({"&Print", true, "&Pause", false}));
  EXPECT_EQ(w->hsetpoint, 0.0);
  save_shots(w, "stopped");

  // what the printer received: a beginning of the program, then only the end of a print
  ASSERT_TRUE(pump_until([&] {
    auto l = link_test::read_lines(record);
    return std::find(l.begin(), l.end(), "M84") != l.end();
  }));
  pump(1000);  // nothing more of the program comes later
  auto want = expected_lines(file);
  auto got = link_test::read_lines(record);
  std::vector<std::string> program;
  size_t at = 0;
  for (; at < got.size() && program.size() < want.size(); ++at) {
    if (got[at] == "M105" || got[at].rfind("M117 ", 0) == 0) continue;
    if (got[at] != want[program.size()]) break;
    program.push_back(got[at]);
  }
  EXPECT_GT(program.size(), 1500u);
  EXPECT_LT(program.size(), want.size());
  std::vector<std::string> after;
  for (; at < got.size(); ++at)
    if (got[at] != "M105") after.push_back(got[at]);
  // the display's message, the heaters (M108 first ends a heating wait, the bed only when it has
  // reported a temperature) and the motors
  const std::set<std::string> ending{"M117 Print stopped", "M108", "M104 S0.0", "M140 S0.0", "M84"};
  for (const std::string& line : after) EXPECT_TRUE(ending.count(line)) << line;
  ASSERT_FALSE(after.empty());
  EXPECT_NE(std::find(after.begin(), after.end(), "M117 Print stopped"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "M104 S0.0"), after.end());
  EXPECT_EQ(after.back(), "M84");
  std::remove(record.c_str());
}

// The viewers mark the moves sent: the embedded 2D view and the separate viewer window draw them
// in the highlight pen while the print runs (a real slicer's file at its pace, layer after layer),
// and the last lines of a print are marked too. The 2D grid and path width apply at once.
TEST_F(Window, TheViewersMarkTheSentMoves) {
  // Every move takes its machine time, 300 times faster: the sixteen cubes last half a minute
  // (tens of layers a second), long enough for every look below however busy the machine is,
  // and the square further down is over within one refresh of the viewer.
  link_test::VirtualPrinter printer({"--heat-rate", "1000000", "--speed", "20", "--pace", "300"});
  write_text(rc, "set rpc_server False\nset mainviz 2D\nset viz3d False\n");
  open();
  auto* view = dynamic_cast<gui::Gviz*>(w->gviz);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(w->viz_window());
  auto* separate = dynamic_cast<gui::Gviz*>(&w->viz_window()->p());
  ASSERT_NE(separate, nullptr);
  w->show_viz_window();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  // a real slicer's cube sixteen times over
  w->do_load(long_file(home, 16));
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  pump(300);
  const size_t count = w->print_source.get()->size();
  auto highlighted = [](gui::Gviz* v) {
    const wxImage image = v->bitmap().ConvertToImage();
    size_t n = 0;
    const unsigned char* rgb = image.GetData();
    for (long i = 0; i < long(image.GetWidth()) * image.GetHeight(); ++i)
      if (rgb[3 * i] == 200 && rgb[3 * i + 1] == 50 && rgb[3 * i + 2] == 50) ++n;
    return n;
  };
  EXPECT_EQ(highlighted(view), 0u);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->queueindex > long(count / 20); }, 30000)) << logtext();
  // while it prints: the layer being printed, with its moves sent so far, at every look
  int looks = 0, marked = 0;
  for (; looks < 8 && w->p->printing; ++looks) {
    pump(250);
    if (highlighted(view) > 0) ++marked;
  }
  EXPECT_GE(looks, 3);
  EXPECT_GE(marked, looks - 1) << marked << " of " << looks << " looks saw the sent moves";
  EXPECT_TRUE(pump_until([&] { return w->p->printing && highlighted(view) > 20; })) << highlighted(view);
  EXPECT_TRUE(pump_until([&] { return w->p->printing && highlighted(separate) > 20; })) << highlighted(separate);
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return highlighted(view) > 20; })) << highlighted(view);
  EXPECT_GT(separate->highlight_count(), 0u);
  save_shots(w, "highlight-10-percent");
  w->post_task([this] { w->stop_print_job(false, false); });
  ASSERT_TRUE(pump_until([&] { return w->printbtn->GetLabel() == "&Print"; })) << logtext();

  // a print that is over within one refresh of the viewer: its last move is marked all the same
  const std::string square = (home / "square.gcode").string();
  write_text(square,
             "G28\nG1 Z0.2 F3000\nG1 X40 Y40\nG1 X160 Y40 E5 F1200\nG1 X160 Y160 E10\nG1 X40 Y160 E15\n"
             "G1 X40 Y40 E20\n");
  w->do_load(square);
  ASSERT_TRUE(pump_until([&] { return contains(logtext(), "Loaded " + square); }, 10000)) << logtext();
  pump(300);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); }));
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 20000)) << logtext();
  // Pause pressed once it is over pauses nothing and says nothing
  const auto paused_said = [&] {
    const std::string text = logtext();
    size_t n = 0;
    for (size_t at = text.find("Print paused at"); at != std::string::npos; at = text.find("Print paused at", at + 1)) ++n;
    return n;
  };
  const size_t paused_before = paused_said();
  w->pause();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(100);
  EXPECT_EQ(paused_said(), paused_before) << logtext();
  EXPECT_EQ(gui::from_wx(w->pausebtn->GetLabel()), "&Pause");
  auto colour_at = [&](double x, double y) {
    const wxPoint at = view->bitmap_point(x, y);
    const wxImage image = view->bitmap().ConvertToImage();
    return wxColour(image.GetRed(at.x, at.y), image.GetGreen(at.x, at.y), image.GetBlue(at.x, at.y));
  };
  EXPECT_TRUE(pump_until([&] { return colour_at(40, 105) == wxColour(200, 50, 50); }))
      << colour_at(40, 105).GetAsString(wxC2S_HTML_SYNTAX);

  // the grid and the path width follow their options at once
  type("set preview_grid_step1 20");
  EXPECT_TRUE(pump_until([&] { return view->grid() == gui::BaseViz::Grid(20, 50); })) << view->grid().first;
  type("set preview_extrusion_width 2");
  EXPECT_TRUE(pump_until([&] { return view->extrusion_width() == 2.0 && separate->extrusion_width() == 2.0; }));
}

// A file that is no G-code (a picture, an empty file) leaves the program loaded before in place
// and shown: the title, the viewer and Print all still mean the earlier file, and the log says
// why the new one was refused.
TEST_F(Window, AFailedLoadLeavesThePreviousProgramShown) {
  write_text(rc, "set rpc_server False\nset mainviz 2D\n");
  open();
  auto* view = dynamic_cast<gui::Gviz*>(w->gviz);
  ASSERT_NE(view, nullptr);
  w->open_file(kFixture);
  ASSERT_TRUE(pump_until([&] { return bool(w->print_source.get()) && !w->loading_gcode; }, 10000));
  ASSERT_TRUE(pump_until([&] { return view->viz_layer_count() > 60; }, 10000)) << view->viz_layer_count();
  const size_t layers = view->viz_layer_count();
  auto before = w->print_source.get();
  const wxString title = w->GetTitle();
  const std::string picture = (home / "photo.gcode").string();
  fs::copy_file(std::string(AMBREL_SOURCE_DIR) + "/images/tolvane.png", picture);
  const std::string empty = (home / "empty.gcode").string();
  write_text(empty, "");
  for (const std::string& file : {picture, empty}) {
    SCOPED_TRACE(file);
    w->open_file(file);
    ASSERT_TRUE(pump_until([&] { return !w->loading_gcode; }, 10000));
    EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Could not load " + file + ": "); })) << logtext();
    EXPECT_EQ(w->print_source.get(), before);
    EXPECT_EQ(w->fgcode.get(), before);
    EXPECT_EQ(w->filename.value_or(""), kFixture);
    EXPECT_EQ(w->GetTitle(), title);
    EXPECT_EQ(gui::from_wx(w->GetStatusBar()->GetStatusText()),
              "The file could not be loaded; the previous one stays loaded.");
    EXPECT_TRUE(pump_until([&] { return view->viz_layer_count() == layers; }, 10000)) << view->viz_layer_count();
  }
  std::string said = logtext();
  said = said.substr(said.find("Could not load " + empty));
  EXPECT_TRUE(contains(said.substr(0, said.find('\n')), "the file holds no G-code")) << said;
}

// Every toolbar button says what it does, in every state; while a file goes to the SD card the
// SD button cancels the upload (the window has no Ctrl-C to offer).
TEST_F(Window, ToolbarTooltipsAndTheUploadsCancel) {
  link_test::VirtualPrinter printer({"--heat-rate", "1000000", "--speed", "100", "--ack-delay", "1"});
  open();
  auto check_tooltips = [&](const char* state) {
    std::vector<wxButton*> buttons;
    find_all(w->connectbtn->GetParent(), buttons);
    EXPECT_GE(buttons.size(), 9u) << state;
    for (wxButton* b : buttons) EXPECT_FALSE(b->GetToolTipText().empty()) << state << ": " << b->GetLabel();
  };
  check_tooltips("offline");
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  w->do_load(long_file(home, 4));
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->IsEnabled(); })) << logtext();
  w->pause();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; })) << logtext();
  check_tooltips("paused");
  EXPECT_EQ(gui::from_wx(w->pausebtn->GetToolTipText()), "Resume the paused print");
  EXPECT_EQ(gui::from_wx(w->printbtn->GetToolTipText()), "Start the print again from its beginning");
  w->post_task([this] { w->stop_print_job(false, false); });
  ASSERT_TRUE(pump_until([&] { return w->printbtn->GetLabel() == "&Print"; })) << logtext();

  // an upload, cancelled from the window
  when_modal([&](wxDialog& dialog) {
    dynamic_cast<wxTextEntryDialog&>(dialog).SetValue("CUBES.G");
    dialog.EndModal(wxID_OK);
  });
  w->upload();
  ASSERT_TRUE(pump_until([&] { return w->sdbtn->GetLabel() == "Cancel upload"; }, 10000)) << logtext();
  EXPECT_EQ(gui::from_wx(w->sdbtn->GetToolTipText()), "Stop writing the file to the SD card");
  EXPECT_TRUE(w->sdbtn->IsEnabled());
  EXPECT_FALSE(w->stopbtn->IsEnabled());
  check_tooltips("uploading");
  click(w->sdbtn);
  ASSERT_TRUE(pump_until([&] { return w->sdbtn->GetLabel() == "SD"; }, 10000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "...interrupted!"); })) << logtext();
  EXPECT_TRUE(contains(logtext(), "A partial file named CUBES.G may have been written to the sd card.")) << logtext();
  EXPECT_FALSE(contains(logtext(), "Ctrl-C")) << logtext();
  EXPECT_TRUE(pump_until([&] { return status_bar(w) == "File upload failed"; })) << status_bar(w);
  EXPECT_FALSE(w->p->printing);

  // typed: the loaded file goes to the card the same way, cancelled the same way
  type("upload " + w->filename.value_or("") + " TYPED.G");
  ASSERT_TRUE(pump_until([&] { return w->sdbtn->GetLabel() == "Cancel upload"; }, 10000)) << logtext();
  click(w->sdbtn);
  ASSERT_TRUE(pump_until([&] { return w->sdbtn->GetLabel() == "SD"; }, 10000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "A partial file named TYPED.G"); })) << logtext();
  EXPECT_FALSE(contains(logtext(), "Ctrl-C")) << logtext();
  type("upload " + kFixture + " OTHER.G");  // not the loaded file
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Open " + kFixture + " first"); })) << logtext();
}

// The printer's program ends while nothing prints: the window closes the link at once all the
// same, and says so; the temperatures of the last report are not shown as if they were current.
TEST_F(Window, AnIdleLinkThatGoesIsShownToo) {
  link_test::VirtualPrinter printer({"--heat-rate", "1000000", "--speed", "1000"});
  write_text(rc, "set rpc_server False\nset monitor False\n");
  open();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  type("M105");
  ASSERT_TRUE(pump_until([&] { return !w->tempdisp->GetLabel().empty(); })) << logtext();
  ::kill(printer.pid, SIGKILL);
  EXPECT_TRUE(link_test::eventually([&] { return printer.exited(); }));
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }, 5000)) << logtext();
  EXPECT_FALSE(w->p->printer());
  EXPECT_TRUE(pump_until([&] { return status_bar(w) == "Connection to the printer lost."; })) << status_bar(w);
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "The connection to the printer was lost."); })) << logtext();
  EXPECT_TRUE(w->tempdisp->GetLabel().empty()) << w->tempdisp->GetLabel();
  EXPECT_FALSE(w->sdbtn->IsEnabled());
  EXPECT_FALSE(w->recover_item->IsEnabled());
}

// The firmware's pause and resume requests take the window's steps (its messages, the Pause
// button); another action is only reported.
TEST_F(Window, TheFirmwaresActionsTakeTheWindowsSteps) {
  DisconnectingBoard board(300, "// action:pause\n");
  open();
  ASSERT_TRUE(connect_to(board.board.path));
  w->do_load(long_file(home, 2));
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; }, 10000)) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Received command action:pause"); })) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Print paused at: "); })) << logtext();
  EXPECT_FALSE(w->p->printing);
  board.board.put("// action:resume\n");
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Resuming."); })) << logtext();
  board.board.put("// action:wiggle\n");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Received command action:wiggle"); })) << logtext();
  EXPECT_EQ(gui::from_wx(w->pausebtn->GetLabel()), "&Pause");
}
