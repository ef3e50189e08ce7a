// The manual controls of the main window, driven as a user drives them (pad clicks and keys,
// buttons, drop-downs, spins) against the virtual printer: what the printer receives, what the
// controls show, and what the printer's reports make of the instruments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <wx/wx.h>
#include <wx/generic/msgdlgg.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/controls/graph.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"
#include "link_peers.hpp"
#include "tolvane_printer_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void click(wxWindow* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

void mouse(wxWindow* pad, wxEventType type, int x, int y) {
  wxMouseEvent event(type);
  event.SetPosition(wxPoint(x, y));
  event.SetEventObject(pad);
  pad->GetEventHandler()->ProcessEvent(event);
}

// Moves the pointer to (x, y) and clicks there.
void click_at(wxWindow* pad, int x, int y) {
  mouse(pad, wxEVT_MOTION, x, y);
  mouse(pad, wxEVT_LEFT_DOWN, x, y);
}

void key(wxWindow* pad, int code, bool shift = false) {
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = code;
  event.m_shiftDown = shift;
  event.SetEventObject(pad);
  pad->GetEventHandler()->ProcessEvent(event);
}

// A main window connected to the virtual printer, which records every line it receives.
struct Controls : ConnectedWindow {
  // A temperature report as the console hands it on, parsed once.
  void temperatures(const std::string& line) { w->temperatures_received(parse_temperature_report(line), line); }
};

const Lines kMoveX01 = {"G91", "G0 X0.1 F3000", "G90", "M114"};

}  // namespace

// Each ring and corner of the pads sends what its picture promises.
TEST_F(Controls, PadClicksSendTheirMoves) {
  connect();
  struct Case {
    const char* what;
    bool z_pad;
    int x, y;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"ring 1 right", false, 124 + 30, 121, kMoveX01},
      {"ring 2 top", false, 124, 121 - 55, {"G91", "G0 Y1.0 F3000", "G90", "M114"}},
      {"ring 3 left", false, 124 - 80, 121, {"G91", "G0 X-10.0 F3000", "G90", "M114"}},
      {"ring 4 bottom", false, 124, 121 + 100, {"G91", "G0 Y-100.0 F3000", "G90", "M114"}},
      {"up-right diagonal counts as left", false, 124 + 40, 121 - 40, {"G91", "G0 X-1.0 F3000", "G90", "M114"}},
      {"centre disc", false, 124, 121, {"G0 X100.0 Y100.0 F3000", "M114"}},
      {"top-left corner homes X", false, 20, 20, {"G28 X0", "M114"}},
      {"top-right corner homes Z", false, 228, 20, {"G28 Z0", "M114"}},
      {"bottom-right corner homes Y", false, 228, 222, {"G28 Y0", "M114"}},
      {"bottom-left corner homes all", false, 20, 222, {"G28", "G92 E0", "M114"}},
      {"Z up 0.1", true, 30, 118 - 8, {"G91", "G0 Z0.1 F100", "G90", "M114"}},
      {"Z up 10", true, 30, 118 - 60, {"G91", "G0 Z10.0 F100", "G90", "M114"}},
      {"Z down 1", true, 30, 118 + 40, {"G91", "G0 Z-1.0 F100", "G90", "M114"}},
      {"Z dead zone", true, 30, 118 - 5, {}},
      {"Z beyond the bands", true, 30, 118 + 90, {}},
  };
  for (const Case& c : cases) {
    click_at(c.z_pad ? static_cast<wxWindow*>(w->zb) : static_cast<wxWindow*>(w->xyb), c.x, c.y);
    EXPECT_EQ(received(c.want.size()), c.want) << c.what;
  }

  // keys: Tab only chooses the smallest ring, the arrows and pages move, Escape only leaves
  key(w->xyb, WXK_TAB);
  EXPECT_EQ(received(0), Lines{}) << "Tab";
  key(w->xyb, WXK_RIGHT);
  EXPECT_EQ(received(4), kMoveX01);
  key(w->xyb, WXK_PAGEUP);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 Z0.1 F100", "G90", "M114"}));
  key(w->xyb, WXK_ESCAPE);
  EXPECT_EQ(received(0), Lines{}) << "Escape";

  // Space repeats the pad used last: the top-left corner
  click_at(w->xyb, 20, 20);
  EXPECT_EQ(received(2), (Lines{"G28 X0", "M114"}));
  key(w->xyb, WXK_SPACE);
  EXPECT_EQ(received(2), (Lines{"G28 X0", "M114"}));
}

// With clamping on, a move that would leave the bed is refused and nothing is sent.
TEST_F(Controls, ClampsKeepMovesOnTheBed) {
  connect("set clamp_jogging True\n");
  w->current_pos = {195, 0, 0};
  w->moveXY(10, 0);
  EXPECT_EQ(received(0), Lines{});
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Manual move outside of the build volume prevented"); }));
  w->moveXY(-10, 0);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 X-10.0 F3000", "G90", "M114"}));
  w->current_pos = {0, 0, 0};
  w->moveZ(-1);
  EXPECT_EQ(received(0), Lines{});
  // the printer's own report moves the clamp's idea of the head
  w->position_received(parse_position_report("X:100.00 Y:5.00 Z:2.00 E:0.00 Count X:8000 Y:400 Z:800"));
  pump(100);
  EXPECT_EQ(w->current_pos, (std::array<double, 3>{100, 5, 2}));
  w->moveZ(-1);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 Z-1.0 F100", "G90", "M114"}));
}

// Heaters from the drop-downs and buttons, and how the buttons show the set point.
TEST_F(Controls, HeatersFromPresetsSetAndOff) {
  connect();
  ASSERT_TRUE(w->htemp && w->settbtn && w->settoff && w->btemp && w->setbbtn);
  std::vector<std::string> choices;
  for (const wxString& c : w->htemp->GetStrings()) choices.push_back(gui::from_wx(c));
  EXPECT_EQ(choices, (Lines{"0.0 (Off)", "185.0 (PLA)", "230.0 (ABS)"}));

  // picking an entry while the hotend is off only changes the drop-down
  w->htemp->SetSelection(2);
  wxCommandEvent pick(wxEVT_COMBOBOX, w->htemp->GetId());
  pick.SetEventObject(w->htemp);
  w->htemp->GetEventHandler()->ProcessEvent(pick);
  EXPECT_EQ(received(0), Lines{});

  w->htemp->SetValue("185.0 (PLA)");
  click(w->settbtn);
  EXPECT_EQ(received(1), Lines{"M104 S185.0"});
  pump(50);
  EXPECT_EQ(w->hsetpoint, 185.0);
  EXPECT_EQ(w->settbtn->GetBackgroundColour(), wxColour(0xFF, 0xAA, 0x66));
  EXPECT_EQ(w->settings.get_double("last_temperature"), 185.0);
  EXPECT_TRUE(contains(rctext(), "set last_temperature 185.0"));

  // while it is on, picking ABS applies it at once
  w->htemp->SetSelection(2);
  w->htemp->GetEventHandler()->ProcessEvent(pick);
  EXPECT_EQ(received(1), Lines{"M104 S230.0"});

  click(w->settoff);
  EXPECT_EQ(received(1), Lines{"M104 S0.0"});
  pump(50);
  EXPECT_EQ(w->settoff->GetBackgroundColour(), wxColour(0x00, 0x44, 0xCC));
  EXPECT_EQ(w->settoff->GetForegroundColour(), *wxWHITE);
  EXPECT_EQ(w->settings.get_double("last_temperature"), 230.0);  // off leaves the last one

  // typed texts: presets by name in any case, commas, and texts that are not temperatures
  struct Typed {
    const char* text;
    Lines want;
    const char* error;
  };
  for (const Typed& t : std::vector<Typed>{{"abc", {}, "You must enter a temperature."},
                                           {"nan", {}, "You must enter a temperature."},
                                           {"1e999", {}, "You must enter a temperature."},
                                           {"-5", {}, "You cannot set negative temperatures."},
                                           {"abs", {"M104 S230"}, nullptr},
                                           {"200", {"M104 S200"}, nullptr}}) {
    w->htemp->SetValue(t.text);
    click(w->settbtn);
    EXPECT_EQ(received(t.want.size()), t.want) << t.text;
    if (t.error) {
      EXPECT_TRUE(pump_until([&] { return contains(logtext(), t.error); })) << t.text;
    }
  }

  w->btemp->SetValue("60.0 (PLA)");
  click(w->setbbtn);
  EXPECT_EQ(received(1), Lines{"M140 S60.0"});
  click(w->setboff);
  EXPECT_EQ(received(1), Lines{"M140 S0.0"});
  // the console's commands typed in the window take the window's way (no question above 250)
  type("settemp 260");
  EXPECT_EQ(received(1), Lines{"M104 S260"});
}

// Speed and flow factors, extrusion with the panel's length and feed, and the feed rates
// remembered in the rc file at exit.
TEST_F(Controls, FactorsExtrusionAndFeedRates) {
  connect();
  w->speed_spin->SetValue(150);
  wxSpinEvent spin(wxEVT_SPINCTRL, w->speed_spin->GetId());
  spin.SetEventObject(w->speed_spin);
  w->speed_spin->GetEventHandler()->ProcessEvent(spin);
  EXPECT_EQ(w->speed_slider->GetValue(), 150);
  EXPECT_EQ(w->speed_setbtn->GetBackgroundColour(), *wxRED);
  click(w->speed_setbtn);
  EXPECT_EQ(received(1), Lines{"M220 S150"});
  pump(50);
  EXPECT_NE(w->speed_setbtn->GetBackgroundColour(), *wxRED);

  w->flow_slider->SetValue(90);
  wxCommandEvent slide(wxEVT_SLIDER, w->flow_slider->GetId());
  slide.SetEventObject(w->flow_slider);
  w->flow_slider->GetEventHandler()->ProcessEvent(slide);
  EXPECT_EQ(w->flow_spin->GetValue(), 90);
  click(w->flow_setbtn);
  EXPECT_EQ(received(1), Lines{"M221 S90"});

  w->edist->SetValue(2.5);
  w->efeedc->SetValue(300);
  w->xyfeedc->SetValue(4000);
  w->setfeeds();
  click(w->btndict.at("tolvane_extrude"));
  EXPECT_EQ(received(3), (Lines{"G91", "G1 E2.5 F300", "G90"}));
  click(w->btndict.at("tolvane_reverse"));
  EXPECT_EQ(received(3), (Lines{"G91", "G1 E-2.5 F300", "G90"}));
  click_at(w->xyb, 124 + 30, 121);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 X0.1 F4000", "G90", "M114"}));

  close();
  std::string rc_text = rctext();
  EXPECT_TRUE(contains(rc_text, "set xy_feedrate 4000")) << rc_text;
  EXPECT_TRUE(contains(rc_text, "set e_feedrate 300")) << rc_text;
  EXPECT_TRUE(contains(rc_text, "set last_extrusion 2.5")) << rc_text;
}

// A temperature report fills the text, the gauges and the graph; sent set points, fan and tool
// reach them too.
TEST_F(Controls, ReportsFillTheInstruments) {
  connect("set tempgauges True\nset extruders 2\n");
  ASSERT_TRUE(w->hottgauge && w->bedtgauge && w->graph && w->tempdisp && w->extrudersel);
  temperatures("ok T:205.3 /210.0 B:60.1 /60.0 T0:205.3 /210.0 T1:30.0 /0.0");
  pump(100);
  EXPECT_EQ(gui::from_wx(w->tempdisp->GetLabel()), "T:205.3 /210.0 B:60.1 /60.0 T0:205.3 /210.0 T1:30.0 /0.0");
  EXPECT_DOUBLE_EQ(w->hottgauge->value(), 205.3);
  EXPECT_DOUBLE_EQ(w->hottgauge->target(), 210.0);
  EXPECT_EQ(w->hottgauge->title(), "Heater0:");
  EXPECT_DOUBLE_EQ(w->bedtgauge->value(), 60.1);
  EXPECT_DOUBLE_EQ(w->bedtgauge->target(), 60.0);
  const gui::GraphSeries& series = w->graph->series();
  EXPECT_DOUBLE_EQ(series.extruder0temps.last(), 205.3);
  EXPECT_DOUBLE_EQ(series.extruder0targettemps.last(), 210.0);
  EXPECT_DOUBLE_EQ(series.extruder1temps.last(), 30.0);
  EXPECT_DOUBLE_EQ(series.bedtemps.last(), 60.1);

  type("M106 S128");
  EXPECT_TRUE(pump_until([&] { return series.fanpowers.last() == 128; }));
  type("M140 S70");
  EXPECT_TRUE(pump_until([&] { return w->bedtgauge->target() == 70 && series.bedtargettemps.last() == 70; }));

  // two extruders: the tool button flips between 0 and 1 and selects that tool
  auto* tool = dynamic_cast<wxButton*>(w->extrudersel);
  ASSERT_NE(tool, nullptr);
  received(0);
  click(tool);
  EXPECT_EQ(gui::from_wx(tool->GetLabel()), "1");
  EXPECT_EQ(received(1), Lines{"T1"});
  click(tool);
  EXPECT_EQ(received(1), Lines{"T0"});
}

// A printed file's heater lines set the heaters and show in the controls, but the window
// remembers only the user's own set points: the rc file is not rewritten for them. The
// drop-downs are the user's too (a file names its temperature), and the Extrude and Reverse
// buttons' commands are not a file's to call.
TEST_F(Controls, AFilesHeaterLinesAreShownButNotRemembered) {
  connect();
  const fs::path file = home / "heats.gcode";
  std::string text = "G28\n";
  for (int i = 0; i < 10; ++i) text += ";@settemp 200\n;@bedtemp 60\nG1 X" + std::to_string(i) + "\n";
  text += ";@tolvane_extrude\n;@settemp\nG1 X20\n";
  write_text(file, text);
  type("load " + file.string());
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  // a print this short may be over before the first look: one that ended counts as started
  ASSERT_TRUE(pump_until([&] { return w->p->printing || w->p->print_completed(); }, 20000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 60000)) << logtext();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  // the host commands' lines went to the printer before a line sent after them has arrived
  w->p->send_now("M400");
  ASSERT_TRUE(pump_until(
      [&] {
        const Lines all = link_test::read_lines(record);
        return std::find(all.begin() + long(std::min(seen, all.size())), all.end(), "M400") != all.end();
      },
      20000));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Host command \"tolvane_extrude\" refused"); })) << logtext();
  EXPECT_TRUE(contains(logtext(), "You must enter a temperature.")) << logtext();
  const Lines got = received(0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "M104 S200"), 10);
  EXPECT_EQ(std::count(got.begin(), got.end(), "M140 S60"), 10);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("G1 E", 0) == 0; }), 0);
  EXPECT_EQ(w->hsetpoint, 200.0);
  EXPECT_EQ(w->bsetpoint, 60.0);
  EXPECT_EQ(w->settings.get_double("last_temperature"), 0.0);
  EXPECT_EQ(w->settings.get_double("last_bed_temperature"), 0.0);
  const std::string rc_text = rctext();
  EXPECT_FALSE(contains(rc_text, "last_temperature")) << rc_text;
  EXPECT_FALSE(contains(rc_text, "last_bed_temperature")) << rc_text;
}

// A question the command thread asks for the user's own command comes up in a dialog with its
// own text, and the dialog's answer goes back to the command.
TEST_F(Window, TheUsersQuestionsComeUpInADialog) {
  open();
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    std::string shown;
    when_modal([&](wxDialog& dialog) {
      if (auto* box = dynamic_cast<wxGenericMessageDialog*>(&dialog)) shown = gui::from_wx(box->GetMessage());
      dialog.EndModal(yes ? wxID_YES : wxID_NO);
    });
    std::atomic<int> answer{-1};
    ASSERT_TRUE(w->post_task([&] {
      w->log("a line the printer sent meanwhile");
      answer = w->confirm("Start the print again from the beginning?") ? 1 : 0;
    }));
    ASSERT_TRUE(pump_until([&] { return answer >= 0; }));
    EXPECT_EQ(answer, yes ? 1 : 0);
    EXPECT_EQ(shown, "Start the print again from the beginning?");
  }
}

// Every arrangement builds its controls; the pads follow the connection.
TEST_F(Window, ControlsInEveryArrangement) {
  struct Case {
    const char* name;
    const char* rc_lines;
    bool feeds, graph, gauges, efeed;
  };
  for (const Case& c : std::vector<Case>{
           {"standard", "", true, true, false, true},
           {"mini", "set controlsmode Mini\nset tempgauges True\n", false, true, true, false},
           {"tabbed", "set uimode Tabbed\nset tempgraph False\n", true, false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    write_text(rc, std::string("set rpc_server False\n") + c.rc_lines);
    open();
    ASSERT_NE(w->xyb, nullptr);
    ASSERT_NE(w->zb, nullptr);
    EXPECT_EQ(dynamic_cast<gui::XYButtonsMini*>(w->xyb) != nullptr, std::string(c.name) == "mini");
    EXPECT_EQ(w->xyfeedc != nullptr, c.feeds);
    EXPECT_EQ(w->graph != nullptr, c.graph);
    EXPECT_TRUE(!w->graph || w->graph->plotting());  // `monitor` is on by default
    EXPECT_EQ(w->hottgauge != nullptr, c.gauges);
    EXPECT_EQ(w->efeedc != nullptr, c.efeed);
    for (wxWindow* control : std::vector<wxWindow*>{w->htemp, w->btemp, w->edist, w->speed_spin, w->flow_spin,
                                                    w->tempdisp, w->btndict.at("tolvane_extrude")}) {
      ASSERT_NE(control, nullptr);
      EXPECT_TRUE(w->panel->IsDescendant(control));
    }
    // offline: the pads are greyed and the heater buttons wait for a printer
    EXPECT_FALSE(w->xyb->IsEnabled());
    EXPECT_FALSE(w->settbtn->IsEnabled());
    close();
  }
}

// The heaters' set points follow the printer: the targets it reports and the targets sent (a
// printed file's M104 and M109 too) show in the drop-downs with the On colours, a report of 0
// shows them off, and Reset shows both off at once.
TEST_F(Controls, SetPointsFollowThePrinter) {
  connect();
  const wxColour set_on(0xFF, 0xAA, 0x66), off_blue(0x00, 0x44, 0xCC);
  auto hotend_on = [&](const char* text) {
    return gui::from_wx(w->htemp->GetValue()) == text && w->settbtn->GetBackgroundColour() == set_on &&
           w->settoff->GetBackgroundColour() != off_blue;
  };
  auto bed_on = [&](const char* text) {
    return gui::from_wx(w->btemp->GetValue()) == text && w->setbbtn->GetBackgroundColour() == set_on &&
           w->setboff->GetBackgroundColour() != off_blue;
  };
  auto both_off = [&] {
    return w->settoff->GetBackgroundColour() == off_blue && w->setboff->GetBackgroundColour() == off_blue &&
           w->settbtn->GetBackgroundColour() != set_on && w->setbbtn->GetBackgroundColour() != set_on;
  };
  EXPECT_TRUE(both_off());
  // a file heats the printer: the lines sent set the targets
  const fs::path file = home / "heat.gcode";
  write_text(file, "M104 S200\nM140 S60\nG28\nM109 S205\nG1 X10 Y10\n");
  type("load " + file.string());
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return hotend_on("205.0") && bed_on("60.0"); }, 20000))
      << gui::from_wx(w->htemp->GetValue()) << " / " << gui::from_wx(w->btemp->GetValue());
  ASSERT_TRUE(pump_until([&] { return !w->p->printing; }, 20000)) << logtext();
  EXPECT_EQ(w->hsetpoint, 205.0);
  EXPECT_EQ(w->bsetpoint, 60.0);
  // what the printer reports wins: targets changed on its own display
  temperatures("ok T:190.0 /215.0 B:59.0 /65.0");
  EXPECT_TRUE(pump_until([&] { return hotend_on("215.0") && bed_on("65.0"); }));
  temperatures("ok T:190.0 /0.0 B:59.0 /0.0");
  EXPECT_TRUE(pump_until(both_off));
  EXPECT_EQ(w->hsetpoint, 0.0);
  // none of these is the user's choice: the rc file keeps none of them
  EXPECT_FALSE(contains(rctext(), "last_temperature")) << rctext();
  EXPECT_FALSE(contains(rctext(), "last_bed_temperature")) << rctext();

  // Reset: the board forgets its targets, the controls show them off at once
  temperatures("ok T:190.0 /200.0 B:59.0 /60.0");
  ASSERT_TRUE(pump_until([&] { return hotend_on("200.0") && bed_on("60.0"); }));
  when_modal([](wxDialog& dialog) { dialog.EndModal(wxID_YES); });
  w->reset();
  EXPECT_TRUE(pump_until(both_off));
  EXPECT_EQ(w->bsetpoint, 0.0);
}
