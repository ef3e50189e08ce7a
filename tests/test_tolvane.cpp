// The graphical host in a real window under X: start, layouts, rebuilds, the log pane and the
// command entry, remembered geometry, closing; and the start program's options.
#include <gtest/gtest.h>
#include <signal.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <thread>

#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/weakref.h>

#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/base/utils.hpp"
#include "console_fixture.hpp"
#include "gui_fixture.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using console_test::read_text;
using console_test::write_text;
namespace fs = std::filesystem;

// The folder sits beside the binary directory: with AMBREL_BIN_DIR at /build/bin the pictures go
// to /build/screenshots. Nothing creates it here, so a test calls create_directories before its
// first save_screenshot; that call does no harm when the folder already exists.
const fs::path screenshots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";

// The match is exact and case-sensitive, and it may fall anywhere in the text. Checks that must
// hit a whole rc line therefore put the newline into the part they look for.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Window, OpensAtTheDefaultSizeWithToolbarLogAndMenus) {
  open();
  EXPECT_EQ(w->GetTitle(), "Tolvane");
  // the default size, unless the content needs more width (the controls column scrolls, so
  // never more height); and it stays close to the default
  wxSize min = w->GetMinSize();
  EXPECT_EQ(w->GetSize(), wxSize(std::max(800, min.x), 500));
  // The width check above accepts whatever minimum the content asks for, so this bound is what
  // catches a toolbar or column that has grown: at most 60 pixels beyond the default 800.
  EXPECT_LE(min.x, 860);
  ASSERT_NE(w->GetStatusBar(), nullptr);
  EXPECT_EQ(w->GetStatusBar()->GetStatusText(), "Not connected to printer.");
  wxMenuBar* bar = w->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  std::vector<wxString> menus;
  // GetMenuLabelText gives the title without its mnemonic mark, so the names compare as plain
  // words. GetLabel on a button keeps the mark, which is why the connect button is compared with
  // "&Connect".
  for (size_t i = 0; i < bar->GetMenuCount(); ++i) menus.push_back(bar->GetMenuLabelText(i));
  EXPECT_EQ(menus, (std::vector<wxString>{"File", "Tools", "Advanced", "Settings", "Help"}));

  ASSERT_NE(w->logbox, nullptr);
  ASSERT_NE(w->commandbox, nullptr);
  ASSERT_EQ(w->statefulControls.size(), 4u);
  EXPECT_EQ(w->connectbtn->GetLabel(), "&Connect");
  // disconnected: printing and the printer's controls wait for a printer
  EXPECT_FALSE(w->printbtn->IsEnabled());
  EXPECT_FALSE(w->pausebtn->IsEnabled());
  EXPECT_FALSE(w->sdbtn->IsEnabled());
  EXPECT_FALSE(w->offbtn->IsEnabled());
  EXPECT_TRUE(w->connectbtn->IsEnabled());
  EXPECT_TRUE(w->commandbox->IsEnabled());
  fs::create_directories(screenshots);
  EXPECT_TRUE(save_screenshot(w, (screenshots / "tolvane-default.png").string()));
}

// A status text is painted with the rest of the window: setting one never paints the window
// inside the call (the toolkit's bar did, so a loader's progress message waited behind a paint
// of the viewer).
TEST_F(Window, StatusTextsArePaintedWithTheWindowNotInsideTheCall) {
  open();
  wxStatusBar* bar = w->GetStatusBar();
  ASSERT_NE(bar, nullptr);
  int paints = 0;
  // A handler bound at run time is asked before the bar's own painting. Skip passes the event on;
  // without it the counter would swallow the paint and the bar would stay undrawn.
  bar->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
    ++paints;
    event.Skip();
  });
  // Paints still due from opening the window are let through first, so that the count taken next
  // is a steady baseline.
  pump(150);
  const int before = paints;
  w->SetStatusText("Loading cube.gcode: 3 layers loaded (120 lines)");
  // No events have been pumped since the text was set, so a higher count here could only come from
  // a paint made inside SetStatusText. The pump that follows then has to deliver the paint.
  EXPECT_EQ(paints, before);
  EXPECT_TRUE(pump_until([&] { return paints > before; }));
  EXPECT_EQ(bar->GetStatusText(), "Loading cube.gcode: 3 layers loaded (120 lines)");
}

// One row of the layout test: the rc lines that select a layout and what the window must then
// contain. An empty pages list means that there must be no notebook at all, not a notebook without
// pages. The name is also part of the screenshot's file name, and its ending decides whether a
// lock box is expected.
struct LayoutCase {
  const char* name;
  const char* rc_lines;
  bool splitter;                   // viewer and log share a splitter
  bool log_beside_controls;        // compact: the log sits under the controls
  std::vector<const char*> pages;  // tabbed layouts
};

// Each row goes through a full cycle of writing the rc, opening, checking and closing, so a layout
// is built from the start here and not by a rebuild. The rebuild path has its own tests further
// down.
TEST_F(Window, EachInterfaceModeBuildsItsLayout) {
  const std::vector<LayoutCase> cases = {
      {"standard", "", true, false, {}},
      {"compact", "set uimode Compact\n", false, true, {}},
      {"mini", "set controlsmode Mini\n", true, false, {}},
      {"tabbed", "set uimode Tabbed\n", true, false, {"Commands", "Status"}},
      {"tabbed-platers",
       "set uimode Tabbed with platers\n",
       true,
       false,
       {"Commands", "Status", "Plater", "G-Code Plater"}},
      {"lockbox", "set lockbox True\n", true, false, {}},
      {"tabbed-lockbox", "set uimode Tabbed\nset lockbox True\n", true, false, {"Commands", "Status"}},
  };
  fs::create_directories(screenshots);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rc has to be written before open(), because the mode is to be in force when the window
    // first builds its layout.
    write_text(rc, std::string("set rpc_server False\n") + c.rc_lines);
    open();
    // A set exit_status means that the constructor gave up before it made a frame, and none of the
    // widgets checked below could then be used.
    ASSERT_FALSE(w->exit_status());
    EXPECT_EQ(w->splitterwindow != nullptr, c.splitter);
    if (c.pages.empty()) {
      EXPECT_EQ(w->notebook, nullptr);
    } else {
      ASSERT_NE(w->notebook, nullptr);
      std::vector<std::string> pages;
      for (size_t i = 0; i < w->notebook->GetPageCount(); ++i)
        pages.push_back(std::string(w->notebook->GetPageText(i).utf8_str()));
      EXPECT_EQ(pages, std::vector<std::string>(c.pages.begin(), c.pages.end()));
    }
    if (c.log_beside_controls) {
      ASSERT_NE(w->leftpane, nullptr);
      // IsDescendant asks whether its argument lies somewhere below the window it is called on, so
      // this says that the log is inside the pane, at whatever depth.
      EXPECT_TRUE(w->leftpane->panepanel->IsDescendant(w->logbox));
    }
    // The expectation comes from the case's name: "lockbox" and "tabbed-lockbox" end this way, and
    // they are the two rows that set lockbox True. A new row with that setting needs the same
    // ending, or the locker check fails.
    const bool lockbox = std::string(c.name).ends_with("lockbox");
    EXPECT_EQ(w->locker != nullptr, lockbox);
    if (lockbox) {
      // on the toolbar's row, at its end
      const wxRect box = w->locker->GetScreenRect(), connect = w->connectbtn->GetScreenRect();
      // Two ranges overlap when each begins before the other ends. The pair of checks thus accepts
      // controls of different heights on one row and rejects a box that has wrapped to a row below
      // or above.
      EXPECT_LT(box.GetTop(), connect.GetBottom());
      EXPECT_GT(box.GetBottom(), connect.GetTop());
      EXPECT_GT(box.GetLeft(), w->offbtn->GetScreenRect().GetRight());
    }
    // The casts give the braced list a single element type; with the different widget classes the
    // loop's list could not be deduced.
    for (wxWindow* control : {(wxWindow*)w->logbox, (wxWindow*)w->commandbox, (wxWindow*)w->connectbtn,
                              (wxWindow*)w->printbtn, (wxWindow*)w->vizpanel, (wxWindow*)w->controlspanel}) {
      ASSERT_NE(control, nullptr);
      EXPECT_TRUE(w->panel->IsDescendant(control));
    }
    // controls that do not fit (a screen smaller than they are) are laid out whole and can be
    // scrolled to, never squeezed or cut off at the window's edge
    for (wxWindow* control : {(wxWindow*)w->controlspanel, (wxWindow*)w->extracontrolspanel}) {
      // A panel that this layout does not have, or one without a sizer, has no minimum to be
      // measured against and is passed over.
      if (!control || !control->GetSizer()) continue;
      // The client area is moved to screen coordinates because the control may be nested several
      // windows deep, and GetScreenRect reports its place on the screen whatever its parent is.
      const wxRect client(w->ClientToScreen(wxPoint(0, 0)), w->GetClientSize());
      const wxRect r = control->GetScreenRect();
      const wxSize need = control->GetSizer()->GetMinSize();
      // Either direction is enough: a panel 300 wide whose sizer needs 340 counts as squeezed even
      // if its height fits.
      const bool squeezed = r.width < need.x || r.height < need.y;
      const bool past_edge = r.GetRight() > client.GetRight() || r.GetBottom() > client.GetBottom();
      if (!squeezed && !past_edge) continue;
      wxScrolledWindow* scroller = nullptr;
      // The walk starts at the control itself and stops at the nearest scrolled window. The cast
      // gives null for other windows, which keeps the loop climbing; running out of parents leaves
      // scroller null, and the assertion then reports the sizes.
      for (wxWindow* a = control; a && !scroller; a = a->GetParent()) scroller = dynamic_cast<wxScrolledWindow*>(a);
      ASSERT_NE(scroller, nullptr) << "cut off: " << r.width << "x" << r.height << " for " << need.x << "x" << need.y;
      // Having a scrolled ancestor is not enough. Its virtual size must exceed the visible part in
      // at least one direction, or there would be nothing to scroll to.
      const wxSize virt = scroller->GetVirtualSize(), seen = scroller->GetClientSize();
      EXPECT_TRUE(virt.x > seen.x || virt.y > seen.y) << virt.x << "x" << virt.y << " in " << seen.x << "x" << seen.y;
    }
    EXPECT_TRUE(save_screenshot(w, (screenshots / (std::string("tolvane-") + c.name + ".png")).string()));
    close();
  }
}

TEST_F(Window, ChangingTheInterfaceModeRebuildsKeepingButtonsLogAndHistory) {
  open();
  // The pointers are copied before the rebuild, so the later comparisons demand the very same
  // button objects in the same order, not new buttons that look alike.
  std::vector<wxWindow*> stateful = w->statefulControls;
  // a paused print: the rebuilt toolbar shows it as the old one did
  w->p->online = true;
  // The state is set by hand, with no printer attached, and update_print_controls brings the
  // buttons in line with it. The rebuild has to carry over or derive again the label and the
  // enabled states.
  w->paused = true;
  w->update_print_controls();
  log_info("a line before the rebuild");
  pump(50);
  type("set uimode Compact");
  // The compact layout is the one without a splitter, so a null splitterwindow shows that the
  // rebuild has happened. It is waited for because it need not be finished when type() returns.
  ASSERT_TRUE(pump_until([&] { return w->splitterwindow == nullptr; }));
  EXPECT_EQ(w->statefulControls, stateful);
  EXPECT_EQ(w->pausebtn->GetLabel(), "Resume");
  EXPECT_TRUE(w->pausebtn->IsEnabled());
  EXPECT_FALSE(w->printbtn->IsEnabled());
  w->paused = false;
  w->p->online = false;
  // Keeping the objects is half of the rule; they must also hang under the new panel, or they
  // would not be part of the layout shown.
  for (wxWindow* button : stateful) EXPECT_TRUE(w->panel->IsDescendant(button));
  EXPECT_TRUE(contains(logtext(), "a line before the rebuild"));
  EXPECT_TRUE(contains(logtext(), ">>> set uimode Compact"));
  EXPECT_TRUE(contains(rctext(), "set uimode Compact\n"));
  EXPECT_EQ(w->commandbox_history.back(), "set uimode Compact");

  type("set uimode Tabbed");
  ASSERT_TRUE(pump_until([&] { return w->notebook != nullptr; }));
  EXPECT_EQ(w->statefulControls, stateful);
  EXPECT_TRUE(contains(logtext(), "a line before the rebuild"));
  EXPECT_EQ(w->commandbox_history.back(), "set uimode Tabbed");
  // Just the last two entries are compared, in the order typed, so whatever the history held
  // before does not matter. Two commands were typed above, so stepping back two from the end is
  // within range.
  std::vector<std::string> history(w->commandbox_history.end() - 2, w->commandbox_history.end());
  EXPECT_EQ(history, (std::vector<std::string>{"set uimode Compact", "set uimode Tabbed"}));
}

// Settings > Options: a changed layout setting is saved and rebuilds the window once the
// dialog is gone; the stateful buttons and the log survive.
TEST_F(Window, OptionsDialogChangesAreSavedAndRebuildTheLayout) {
  open();
  std::vector<wxWindow*> stateful = w->statefulControls;
  log_info("kept across the rebuild");
  pump(50);
  bool shown = false;
  // The answer has to be arranged before show_options, which does not return until the modal
  // dialog has ended. The captured locals are still alive then, because the call is made from this
  // same function.
  when_modal([&](wxDialog& dialog) {
    shown = true;
    EXPECT_EQ(dialog.GetTitle(), "Edit Settings");
    auto editor = gui::widget_editor(w->settings.at("uimode"));
    ASSERT_TRUE(editor);
    auto* combo = dynamic_cast<wxComboBox*>(editor->widget());
    ASSERT_NE(combo, nullptr);
    // ChangeValue sends no text event, unlike SetValue, so the new mode has to be picked up from
    // the widget itself and not from a change notice.
    combo->ChangeValue("Tabbed");
    dialog.EndModal(wxID_OK);
  });
  w->show_options();
  EXPECT_TRUE(shown);
  ASSERT_TRUE(pump_until([&] { return w->notebook != nullptr; }));
  EXPECT_EQ(w->statefulControls, stateful);
  EXPECT_TRUE(contains(logtext(), "kept across the rebuild"));
  EXPECT_TRUE(contains(rctext(), "set uimode Tabbed\n"));
  // The editor belongs to the dialog's lifetime. Once the dialog is gone the setting must not keep
  // hold of it, or it would refer to a destroyed widget.
  EXPECT_EQ(w->settings.at("uimode").editor(), nullptr);
}

TEST_F(Window, LogPaneShowsRecordsPrintedTextAndCommandOutput) {
  open();
  // The thread is joined at once, so the record has certainly been made before the test goes on;
  // the wait below is for its way into the pane.
  std::thread([] { log_info("record from a worker thread"); }).join();
  std::printf("printed on standard output\n");
  // Standard output may be buffered in blocks when it is not a terminal, and without the flush the
  // line could sit in the C library's buffer past the wait.
  std::fflush(stdout);
  type("help");
  // The three texts take different routes and may arrive in any order, so the condition asks for
  // all of them together and says nothing about which comes first.
  ASSERT_TRUE(pump_until([&] {
    std::string text = logtext();
    return contains(text, "record from a worker thread") && contains(text, "printed on standard output") &&
           contains(text, "Documented commands");
  }));
  EXPECT_TRUE(contains(logtext(), ">>> help"));
  // a typed line that is no command goes to the printer: offline, the console says so
  type("g1 x10");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Printer is not online."); }));
}

TEST_F(Window, SettingsComeInTheDialogsOrderWithTheirDefaults) {
  open();
  std::vector<std::string> shown;
  bool after_console = false;
  for (Setting* setting : w->settings._all_settings()) {
    // The flag is tested before it is set, so build_dimensions itself is left out and the list
    // starts with the setting after it, "monitor". Settings that come earlier are not checked
    // here.
    if (after_console) shown.push_back(setting->name());
    if (setting->name() == "build_dimensions") after_console = true;
  }
  const std::vector<std::string> expected = {"monitor",
                                             "simarrange_path",
                                             "circular_bed",
                                             "extruders",
                                             "clamp_jogging",
                                             "display_progress_on_printer",
                                             "printer_progress_update_interval",
                                             "cutting_as_extrusion",
                                             "uimode",
                                             "controlsmode",
                                             "slic3rintegration",
                                             "slic3rupdate",
                                             "mainviz",
                                             "viz3d",
                                             "separator_3d_viewer",
                                             "light3d",
                                             "perspective",
                                             "antialias3dsamples",
                                             "trackcurrentlayer3d",
                                             "gcview_path_width",
                                             "gcview_path_height",
                                             "tempgraph",
                                             "tempgauges",
                                             "lockbox",
                                             "lockonstart",
                                             "refreshwhenloading",
                                             "separator_2d_viewer",
                                             "preview_extrusion_width",
                                             "preview_grid_step1",
                                             "preview_grid_step2",
                                             "separator_colors1",
                                             "bgcolor",
                                             "separator_colors2",
                                             "graph_color_background",
                                             "graph_color_text",
                                             "graph_color_grid",
                                             "graph_color_fan",
                                             "graph_color_bedtemp",
                                             "graph_color_bedtarget",
                                             "graph_color_ex0temp",
                                             "graph_color_ex0target",
                                             "graph_color_ex1temp",
                                             "graph_color_ex1target",
                                             "separator_colors3",
                                             "gcview_color_background",
                                             "gcview_color_travel",
                                             "gcview_color_tool0",
                                             "gcview_color_tool1",
                                             "gcview_color_tool2",
                                             "gcview_color_tool3",
                                             "gcview_color_tool4",
                                             "gcview_color_printed",
                                             "gcview_color_current",
                                             "gcview_color_current_printed",
                                             "note1"};
  EXPECT_EQ(shown, expected);
  // a fresh configuration: graph, no gauges, 3D viewer, standard layout, monitoring
  const std::vector<std::pair<const char*, SettingValue>> defaults = {{"tempgraph", true},
                                                                      {"tempgauges", false},
                                                                      {"mainviz", std::string("3D")},
                                                                      {"uimode", std::string("Standard")},
                                                                      {"monitor", true},
                                                                      {"extruders", 0LL},
                                                                      {"last_window_width", 800LL},
                                                                      {"last_window_height", 500LL},
                                                                      {"last_window_maximized", false},
                                                                      {"last_sash_position", -1LL},
                                                                      {"recentfiles", std::string("[]")},
                                                                      {"gcview_path_width", 0.4}};
  // (the window's own size may already differ: it grows to what its content needs)
  for (const auto& [name, value] : defaults) EXPECT_EQ(w->settings.at(name).default_value(), value) << name;
  for (const char* hidden : {"last_window_width", "last_file_path", "recentfiles"})
    EXPECT_TRUE(w->settings.at(hidden).hidden()) << hidden;
  EXPECT_EQ(w->settings.at("uimode").group(), "UI");
  // The static_cast is unchecked, so this line relies on mainviz being declared as a ComboSetting.
  EXPECT_EQ(static_cast<ComboSetting&>(w->settings.at("mainviz")).display_width(), 64);
}

// The 3D colours are arrays the viewers keep references to: a change rewrites them in place
// and rebuilds nothing.
TEST_F(Window, ViewerColoursChangeInPlaceWithoutRebuilding) {
  open();
  auto& tool1 = w->gcview_colors.at("gcview_color_tool1");
  // The address of the first element is remembered so that a replaced array can be told from one
  // rewritten in place, even if the values are right.
  const float* where = tool1.data();
  EXPECT_EQ(tool1, (std::array<float, 4>{0.67f, 0.05f, 1.0f, 0.6f}));
  wxTextCtrl* log = w->logbox;
  type("set gcview_color_tool1 #00FF0080");
  pump(100);
  EXPECT_EQ(w->gcview_colors.at("gcview_color_tool1").data(), where);
  // The digits are read in pairs: 00, FF, 00 and 80 become 0, 1, 0 and 0.5. The last pair is 128,
  // and 128/255 is about 0.502, yet the comparison is exact and wants 0.5.
  EXPECT_EQ(tool1, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.5f}));
  // A rebuild makes a new log box, so the same pointer shows that the layout was left alone.
  EXPECT_EQ(w->logbox, log);
  type("set gcview_color_tool1 #FF000");  // five digits: refused, colours kept
  EXPECT_EQ(tool1, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.5f}));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Color must be specified as #RGBA"); }));
}

TEST_F(Window, FixedButtonsAreMadeFromTheirRecordsAsPrinterControls) {
  open();
  wxButton* button = make_custom_button(*w, w->panel, w->cpbuttons.at("motorsoff"));
  EXPECT_EQ(button->GetLabel(), "Motors off");
  EXPECT_EQ(button->GetToolTipText(), "Switch all motors off");
  EXPECT_EQ(button->GetBackgroundColour(), wxColour(250, 250, 250));
  // The button is found under the command it sends, M84, while its record is found under the name
  // motorsoff. Being in printerControls as well is what lets gui_set_disconnected switch it off
  // below.
  EXPECT_EQ(w->btndict.at("M84"), button);
  EXPECT_NE(std::find(w->printerControls.begin(), w->printerControls.end(), button), w->printerControls.end());
  w->gui_set_disconnected();
  EXPECT_FALSE(button->IsEnabled());
  // clicked without a printer: the command goes the way a typed one does
  w->process_button(*w->cpbuttons.at("motorsoff"));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Printer is not online."); }));
}

TEST_F(Window, AnErrorInAHandlerIsShownAndTheWindowStays) {
  open();
  wxButton* button = gui::make_autosize_button(
      w->panel, "Fail", [] { throw std::runtime_error("boom"); }, "");
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  // ProcessEvent runs the handler before it returns. An exception that nothing catches on the way
  // would come out in this test body, so reaching the next line already shows that it was caught.
  button->GetEventHandler()->ProcessEvent(click);
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Unexpected error: boom"); }));
  EXPECT_TRUE(alive);
  type("help");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Documented commands"); }));
}

// A command that never ends on its own (a script loop) runs on the command thread, so the
// window stays responsive, and the File menu's stop ends it.
TEST_F(Window, StopCommandEndsARunningScriptLine) {
  open();
  type("!while true do end");
  // The line is started on another thread, so the test waits until it is really running; a stop
  // sent earlier would have nothing to end.
  ASSERT_TRUE(pump_until([&] { return w->command_running(); }));
  pump(100);
  EXPECT_TRUE(w->command_running());
  ASSERT_NE(w->stop_item, nullptr);
  // The event carries the menu item's id and goes to the window, the same route as choosing the
  // item by hand.
  wxCommandEvent stop(wxEVT_MENU, w->stop_item->GetId());
  auto asked = std::chrono::steady_clock::now();
  w->GetEventHandler()->ProcessEvent(stop);
  // The 2000 ms are a generous limit so that a hang ends the test; the real demand is the 500 ms
  // on the next line.
  ASSERT_TRUE(pump_until([&] { return !w->command_running(); }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Script interrupted."); })) << logtext();
  // The command thread has to outlive the interrupted script, which a further command shows.
  type("help");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Documented commands"); }));
}

TEST_F(Window, LogPaneKeepsToAboutTwentyThousandCharacters) {
  open();
  std::string chunk(1000, 'x');
  chunk += '\n';
  // Each chunk is 1001 characters with its newline, so 25 of them make 25025, well over the limit.
  // The pane must have dropped old text, but not so much that less than 18000 is left.
  for (int i = 0; i < 25; ++i) w->addtexttolog(chunk);
  EXPECT_LE(w->logbox->GetLastPosition(), 22000);
  EXPECT_GE(w->logbox->GetLastPosition(), 18000);
}

// A hostile printer's replies and raw output of the program's own (a child's, a library's)
// show in the pane as text: no escape sequence, bell or backspace is kept, and text that is
// not UTF-8 is shown rather than dropped. A carriage return of the program's own still starts
// a new line.
TEST_F(Window, LogPaneShowsControlCharactersEscaped) {
  link_test::PtyBoard board;
  open();
  w->serialport->SetValue(wxString::FromUTF8(board.path));
  w->baud->SetValue("115200");
  w->connectbtn_cb();
  ASSERT_TRUE(pump_until([&] { return bool(w->p->printer()); }));
  board.come_online();
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }));
  struct Attack {
    std::string reply, shown;
  };
  const std::vector<Attack> attacks{
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"\x1b]52;c;cm0gLXJmIH4=\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07"},
      {"echo:busy\rFAKE> x\b", "busy\\rFAKE> x\\x08"},
      {"\xC2\x9B" "2J", "\\u009b2J"},
  };
  for (const Attack& a : attacks) board.put(a.reply + "\n");
  for (const Attack& a : attacks)
    EXPECT_TRUE(pump_until([&] { return contains(logtext(), a.shown); })) << a.shown << "\n" << logtext();

  w->addtexttolog("child \x1b[31mred\x1b[0m \xFF\rProgress: 5%\n");
  EXPECT_TRUE(contains(logtext(), "child \\x1b[31mred\\x1b[0m \\xff\nProgress: 5%\n")) << logtext();
  EXPECT_EQ(logtext().find_first_of(std::string("\x1b\x07\b\r", 4)), std::string::npos) << logtext();
}

TEST_F(Window, GeometryIsRememberedAfterAQuietMomentAndAcrossRestarts) {
  open();
  w->SetSize(900, 640);
  pump(100);
  // kept at once, written later
  EXPECT_EQ(w->settings.get_int("last_window_width"), 900);
  EXPECT_FALSE(contains(rctext(), "last_window_width"));
  // The window is still open during this wait, so the values must reach the rc by the delayed save
  // and not by the one on closing.
  ASSERT_TRUE(pump_until([&] { return contains(rctext(), "set last_window_width 900\n"); }, 4000));
  EXPECT_TRUE(contains(rctext(), "set last_window_height 640\n"));
  close();
  // The rc is left as the first window wrote it, so the second one can have its size from nowhere
  // else than the saved settings.
  open();
  EXPECT_EQ(w->GetSize(), wxSize(900, 640));
}

TEST_F(Window, ClosingSavesTheCommandHistoryAndTheExitCommandCloses) {
  open();
  // The path is copied while the window exists, because the file is read after the exit command
  // has destroyed it.
  std::string history = w->history_file;
  type("help");
  type("exit");
  ASSERT_TRUE(pump_until([&] { return !alive; }));
  // The window has destroyed itself by now and the pointer is stale, so it is cleared before
  // anything can use it again.
  w = nullptr;
  EXPECT_TRUE(contains(read_text(history), "help\n"));
  EXPECT_TRUE(contains(read_text(history), "exit\n"));
}

TEST_F(Window, BadConfigurationFileOrExitOptionStopsBeforeTheFrame) {
  // The window is constructed directly, not through open(), since no frame is expected. A missing
  // configuration file gives status 1, while an exit command given with -e is a normal end with
  // status 0. Both objects are deleted by hand, as there is no frame to close.
  w = new TolvaneWindow(wxTheApp, {"-c", (home / "missing").string()});
  ASSERT_TRUE(w->exit_status());
  EXPECT_EQ(*w->exit_status(), 1);
  delete w;
  w = new TolvaneWindow(wxTheApp, {"-c", rc.string(), "-e", "exit"});
  ASSERT_TRUE(w->exit_status());
  EXPECT_EQ(*w->exit_status(), 0);
  delete w;
  w = nullptr;
}

// Closing during a print asks first, while the print still runs; No keeps everything going,
// Yes switches the heaters off at the printer before the link closes.
TEST_F(Window, ClosingWhilePrintingAsksThenSwitchesHeatersOff) {
  link_test::PtyBoard board;
  open();
  w->serialport->SetValue(wxString::FromUTF8(board.path));
  w->baud->SetValue("115200");
  w->connectbtn_cb();  // the connect runs on the command thread
  // The board answers once the host has a printer object; its temperature reply then turns online
  // to true. Waiting for the two in turn keeps the reply from being sent before the port is in
  // use.
  ASSERT_TRUE(pump_until([&] { return bool(w->p->printer()); }));
  board.come_online("ok T:20.0 /0.0 B:20.0 /0.0\n");
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }));
  // the buttons follow the state by a posted update
  EXPECT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "Dis&connect"; }));
  EXPECT_TRUE(pump_until([&] { return w->sdbtn->IsEnabled(); }));

  w->do_load(AMBREL_FIXTURES "/cube20_slic3r.gcode");
  // Loading goes on after do_load returns, and the enabled print button is the sign that the file
  // is ready, hence the longer limit of ten seconds.
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000));
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); }));
  // the print has started and waits for the printer (the status poller's M105 may come first)
  std::string first;
  while ((first = board.line()) == "M105") {
  }
  // The number after the star is the XOR of all characters before it. In "N-1 M110 N-1" every
  // character but M and 0 occurs an even number of times and cancels out, and 0x4D XOR 0x30 is
  // 0x7D, which is 125.
  EXPECT_EQ(first, "N-1 M110 N-1*125");

  int asked = 0;
  when_modal([&](wxDialog& dialog) {
    ++asked;
    EXPECT_TRUE(w->p->printing.load());
    dialog.EndModal(wxID_NO);
  });
  w->Close();
  pump(100);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(alive);
  EXPECT_TRUE(w->p->printing);

  // The second close gets its own answer, and the shared counter shows that each attempt asked
  // exactly once.
  when_modal([&](wxDialog& dialog) {
    ++asked;
    dialog.EndModal(wxID_YES);
  });
  w->Close();
  ASSERT_TRUE(pump_until([&] { return !alive; }));
  w = nullptr;
  EXPECT_EQ(asked, 2);
  std::string wire;
  for (std::string l; (l = board.line(500)) != "<none>";) wire += l + "\n";
  EXPECT_TRUE(contains(wire, "M104 S0.0")) << wire;
}

// Under a decimal-comma locale the interface speaks the language, but every number the host
// writes (rc lines, G-code, script output) keeps its point.
TEST_F(Window, NumbersStayLocaleFreeUnderADecimalCommaLocale) {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  // The call above was a probe, but it also switched the process to German when it succeeded.
  // Going back to C lets create_app_locale start from a neutral state and take the language from
  // the environment set next.
  std::setlocale(LC_ALL, "C");
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::unique_ptr<wxLocale> locale = create_app_locale();
  EXPECT_EQ(locale->GetCanonicalName().substr(0, 2), "de");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  EXPECT_EQ(wxString::Format("%.2f", 0.5), "0.50");
  open();
  type("set gcview_path_width 0.45");
  type("set default_extrusion 2.5");
  // The script formats numbers in both of its ways, by tostring and by string.format. With a
  // decimal comma the line would read "script 1,5 0,25".
  type("!console:log('script ' .. tostring(1.5) .. ' ' .. string.format('%.2f', 0.25))");
  EXPECT_TRUE(contains(rctext(), "set gcview_path_width 0.45\n"));
  EXPECT_TRUE(contains(rctext(), "set default_extrusion 2.5\n"));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "script 1.5 0.25"); }));
  // The window is closed while the locale object still exists, and the variables and the C locale
  // are restored afterwards. They belong to the whole process, so later tests would otherwise run
  // in German. The checks in this body are EXPECTs, so a failed one still gets to this cleanup.
  close();
  locale.reset();
  unsetenv("LC_ALL");
  unsetenv("LANG");
  std::setlocale(LC_ALL, "C");
}

// ---- the start program ----

struct Outcome {
  int status;
  std::string output;
};

// The arguments are pasted into one command string, so a space in them separates options. The time
// limit of 60 seconds keeps a program that opens a window instead of exiting from holding up the
// run.
Outcome run_tolvane(const std::string& args) {
  CommandOutput out = capture_command(std::string(AMBREL_BIN_DIR) + "/tolvane " + args, {}, std::chrono::seconds(60));
  return {out.status, out.output};
}

TEST(TolvaneProgram, HelpVersionAndBadOptions) {
  Outcome help = run_tolvane("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, tolvane_usage());
  EXPECT_TRUE(contains(help.output, "  -a, --autoconnect\t\tAutomatically try to connect to printer on startup\n"));
  EXPECT_EQ(run_tolvane("-h").output, tolvane_usage());

  for (const char* version : {"--version", "-V"}) {
    Outcome v = run_tolvane(version);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output, std::string("ambrel ") + HASPEN_VERSION + "\n");
  }
  for (const char* bad : {"--bogus", "-x", "-c"}) {
    SCOPED_TRACE(bad);
    Outcome r = run_tolvane(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.output, "tolvane: "));  // the parser's own error text
    EXPECT_TRUE(contains(r.output, tolvane_usage()));
  }
  // no X server: one clear line, not the toolkit's assertions (a display number far above the
  // ones the test servers and screenshot scripts take, and checked to be free)
  const std::string absent = ":6473";
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X6473"));
  CommandOutput none = capture_command("env DISPLAY=" + absent + " " + std::string(AMBREL_BIN_DIR) + "/tolvane", {},
                                       std::chrono::seconds(60));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output, "tolvane: cannot open display \"" + absent + "\"\n");
}

// An "exit" among the start commands ends either program before it opens anything, with the
// status of an orderly exit.
TEST(TolvaneProgram, ExitAmongTheStartCommandsEndsWithStatusZero) {
  fs::path home = console_test::fresh_console_home("tolvane-exit");
  write_text(home / "rc", "set rpc_server False\n");
  for (const char* program : {"tolvane", "larrick"}) {
    SCOPED_TRACE(program);
    CommandOutput out = capture_command(
        std::string(AMBREL_BIN_DIR) + "/" + program + " -c " + (home / "rc").string() + " -e exit", {},
        std::chrono::seconds(60));
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 0) << out.output << out.error;
    EXPECT_TRUE(contains(out.output, "Exiting program. Goodbye!")) << out.output;
  }
  fs::remove_all(home);
}

TEST(TolvaneProgram, StartsAndClosesCleanlyOnInterrupt) {
  fs::path home = console_test::fresh_console_home("tolvane-run");
  write_text(home / "rc", "set rpc_server False\n");
  ChildProcess child = spawn_words({std::string(AMBREL_BIN_DIR) + "/tolvane", "-c", (home / "rc").string()},
                                   Redirect::pipe, Redirect::to_stdout, false);
  fs::path logfile = home / "ambrel.log";
  // the log file opens after the application installed its Ctrl-C handler, which acts once
  // the window's event loop runs
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The file is polled every 50 ms for up to 30 seconds. The loop also ends when time runs out, so
  // the assertion after it is what tells a started program from a late one.
  while (!fs::exists(logfile) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(logfile));
  ::kill(child.pid(), SIGINT);
  // The result is empty if the program is still running after 20 seconds. A status of 0 together
  // with the goodbye line in the log shows that it shut down in order and was not simply killed by
  // the signal.
  auto status = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "tolvane did not end after Ctrl-C";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(contains(read_text(logfile), "Exiting program. Goodbye!"));
  fs::remove_all(home);
}

// The macros in Settings > Macros after "<&New...>", in the menu's order.
std::vector<std::string> macros_menu_items(TolvaneWindow* w) {
  std::vector<std::string> items;
  for (size_t i = 0; i < w->macros_menu->GetMenuItemCount(); ++i)
    items.push_back(std::string(w->macros_menu->FindItemByPosition(i)->GetItemLabel().utf8_str()));
  return items;
}

TEST_F(Window, TheMacroCommandOpensTheEditorWhoseSaveDefinesListsAndErasesTheMacro) {
  write_text(rc, "set rpc_server False\nmacro early\n  M105\n\n");
  open();
  // a macro of the rc file is entered line by line, as the console does, and listed
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  EXPECT_EQ(w->macros.count("early"), 1u);
  EXPECT_EQ(macros_menu_items(w), (std::vector<std::string>{"<&New...>", "early"}));
  EXPECT_FALSE(w->macro_editor);

  type("macro hello");
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return bool(w->macro_editor); }));
  EXPECT_FALSE(w->in_macro.load());  // no line-by-line entry
  auto* editor = dynamic_cast<gui::MacroEditor*>(w->macro_editor.get());
  ASSERT_NE(editor, nullptr);
  editor->text_area()->SetValue("G28\nG1 X10\n");
  editor->save();
  ASSERT_TRUE(pump_until([&] { return w->macros.count("hello") == 1; }, 5000));
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(100);
  EXPECT_EQ(w->macros.find("hello")->second, "  G28\n  G1 X10\n");
  EXPECT_TRUE(contains(logtext(), "Macro 'hello' defined"));
  EXPECT_TRUE(contains(rctext(), "macro hello\n  G28\n  G1 X10\n")) << rctext();
  EXPECT_EQ(macros_menu_items(w), (std::vector<std::string>{"<&New...>", "early", "hello"}));
  type("macro");
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(100);
  EXPECT_TRUE(contains(logtext(), "User-defined macros"));

  // a name the console's commands use, or with other characters, is refused
  EXPECT_EQ(w->edit_macro("help"), std::nullopt);
  EXPECT_EQ(w->edit_macro("no-dash"), std::nullopt);
  EXPECT_EQ(w->edit_macro("move"), std::nullopt);
  EXPECT_EQ(w->edit_macro("\u043c\u0430\u043a\u0440\u043e"), std::nullopt);  // Cyrillic letters
  EXPECT_FALSE(w->macro_editor);
  pump(100);
  EXPECT_TRUE(contains(logtext(), "Name 'help' is being used by built-in command"));
  EXPECT_TRUE(contains(logtext(), "Macro name may contain only ASCII alphanumeric symbols and underscores"));

  // the menu's item opens the editor with the macro's definition; emptied: the question, and
  // Yes erases the macro
  w->macros_menu->SendEvent(w->macros_menu->FindItemByPosition(2)->GetId());
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return bool(w->macro_editor); }));
  editor = dynamic_cast<gui::MacroEditor*>(w->macro_editor.get());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(std::string(editor->text_area()->GetValue().utf8_str()), "G28\nG1 X10\n");
  int asked = 0;
  w->ask_erase_macro = [&](wxWindow*) {
    ++asked;
    return true;
  };
  editor->text_area()->SetValue("  \n");
  editor->save();
  ASSERT_TRUE(pump_until([&] { return w->macros.count("hello") == 0; }, 5000));
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(100);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(contains(rctext(), "macro hello"));
  EXPECT_EQ(macros_menu_items(w), (std::vector<std::string>{"<&New...>", "early"}));
}

}  // namespace
