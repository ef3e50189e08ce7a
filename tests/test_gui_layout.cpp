// The main window's layout base in real windows: the one-page layouts (standard, compact, mini)
// and the notebook layouts, the toolbar and its actions, the create-once buttons across a
// rebuild, folding the side panes, the lock check box, the connected states and the command
// entry's history keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <wx/display.h>
#include <wx/spinctrl.h>
#include <wx/uiaction.h>
#include <wx/settings.h>
#include <wx/weakref.h>

#include "ambrel/base/process.hpp"
#include "ambrel/gui/mainwindow.hpp"
#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/console/settings.hpp"
#include "tests/console_fixture.hpp"
#include "tests/gui_fixture.hpp"
#include "tests/screen_test.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;

namespace {

// The first three kinds are one-page layouts made by createGui() and differ only in its two flags.
// The last two come from createTabbedGui(), whose single flag adds the plater pages.
enum class LayoutKind { standard, compact, mini, tabbed, tabbed_platers };

// The names label failure traces and also become part of the screenshot file names, so each must
// be distinct and usable in a path. The "?" is reached only by a value outside the enum.
const char* layout_name(LayoutKind layout) {
  switch (layout) {
    case LayoutKind::standard:
      return "standard";
    case LayoutKind::compact:
      return "compact";
    case LayoutKind::mini:
      return "mini";
    case LayoutKind::tabbed:
      return "tabbed";
    case LayoutKind::tabbed_platers:
      return "tabbed_platers";
  }
  return "?";
}

// A main window with the actions counted, built and rebuilt the way the real window does it.
class TestWindow : public MainWindow {
 public:
  // settings_ is a member of this class and so is built after the MainWindow base. The window is
  // therefore made in two stages: the settings are added first, and only then do Create() and the
  // layout calls run, which can ask for them through the virtual window_settings().
  explicit TestWindow(bool lockbox = false) {
    settings_.add<BooleanSetting>("lockbox", lockbox);
    settings_.add<ComboSetting>("baudrate", 250000LL, std::vector<std::string>{"115200", "250000"});
    settings_.add<HiddenSetting>("last_sash_position", SettingValue(0LL));
    Create(nullptr, wxID_ANY, "Ambrel", wxDefaultPosition, wxSize(1000, 640));
    panel = new wxPanel(this);
    panel->SetBackgroundColour(bgcolor());
    reset_ui();
    // The first build has to start with no buttons to take over. rebuild() has no such clear,
    // because there the four buttons must come back as the same objects.
    statefulControls.clear();
  }

  // Builds into the current panel without removing what is there, so a second layout must go
  // through rebuild(). The flags of createGui() are compact, then mini; both false gives the
  // standard layout.
  void build(LayoutKind layout) {
    switch (layout) {
      case LayoutKind::standard:
        createGui(false, false);
        break;
      case LayoutKind::compact:
        createGui(true, false);
        break;
      case LayoutKind::mini:
        createGui(false, true);
        break;
      case LayoutKind::tabbed:
        createTabbedGui(false);
        break;
      case LayoutKind::tabbed_platers:
        createTabbedGui(true);
        break;
    }
    // Sizes the new children at once instead of waiting for the next size event.
    panel->Layout();
  }

  // What the window's rebuild does: park the four stateful buttons, drop everything else.
  void rebuild(LayoutKind layout) {
    // Freezing hides the half-built states between dropping the old layout and finishing the new
    // one. Each Freeze() needs the matching Thaw() below.
    Freeze();
    wxPanel* parking = clear_layout();
    build(layout);
    // Destroying a window destroys its children, so the parking panel may go only after build()
    // has moved the four buttons into the new toolbar. Any earlier and they would be deleted with
    // it.
    parking->Destroy();
    Thaw();
    SendSizeEvent();
  }

  // Counts calls by action name. Looking up a name that was never counted inserts 0, so tests can
  // read a count before the first call.
  std::map<std::string, int> calls;
  bool last_lock = false;

  Settings& window_settings() override { return settings_; }
  wxColour bgcolor() const override { return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE); }
  // Fixed names keep the port list the same on every machine, whatever devices it has; the toolbar
  // check relies on there being exactly two.
  std::vector<std::string> scan_ports() override { return {"/dev/ttyUSB0", "/dev/ttyACM0"}; }
  void connectbtn_cb() override { ++calls["connect"]; }
  void reset() override { ++calls["reset"]; }
  // Building a layout already calls this once. The guards cover a port list that does not exist
  // yet or has no entry to select.
  void rescanports() override {
    ++calls["rescanports"];
    if (serialport && !serialport->IsListEmpty()) serialport->SetSelection(0);
  }
  void loadfile() override { ++calls["loadfile"]; }
  void sdmenu() override { ++calls["sdmenu"]; }
  void printfile() override { ++calls["printfile"]; }
  void pause() override { ++calls["pause"]; }
  void off() override { ++calls["off"]; }
  // Disabling a registered panel also disables everything inside it, so the buttons need no
  // handling of their own. Whatever must stay usable while locked has to sit outside all the
  // registered panels.
  void lock(bool locked) override {
    ++calls["lock"];
    last_lock = locked;
    for (wxPanel* p : panels) p->Enable(!locked);
  }
  // The order matters: the line is filed while the entry still holds it, then the index is set one
  // past the newest line so that the next Up shows that line, and only then is the entry cleared.
  void sendline() override {
    ++calls["sendline"];
    appendCommandHistory();
    commandbox_histindex = commandbox_history.size();
    commandbox->Clear();
  }

 private:
  Settings settings_;
};

// Walks up the parent chain. A window counts as inside itself, and a null window is inside
// nothing.
bool inside(wxWindow* window, wxWindow* ancestor) {
  for (wxWindow* w = window; w; w = w->GetParent())
    if (w == ancestor) return true;
  return false;
}

// Tells whether lock() reaches this panel directly; a panel nested in a registered one is not
// counted.
bool registered(TestWindow& w, wxWindow* p) { return std::find(w.panels.begin(), w.panels.end(), p) != w.panels.end(); }

// Hands the control a made-up event, whose handlers run before this returns, so callers can check
// the result on the next line. Setting a check box from code sends no event, so its value is
// flipped by hand first and the new state is put into the event, as a real click would do.
void click(wxWindow* control) {
  wxEventType type = dynamic_cast<wxCheckBox*>(control) ? wxEVT_CHECKBOX : wxEVT_BUTTON;
  wxCommandEvent event(type, control->GetId());
  event.SetEventObject(control);
  if (auto* box = dynamic_cast<wxCheckBox*>(control)) {
    box->SetValue(!box->GetValue());
    event.SetInt(box->GetValue());
  }
  control->ProcessWindowEvent(event);
}

// Answers whether the key went on to the entry.
bool press(wxTextCtrl* entry, int key) {
  // A handler that lets a key pass calls Skip(), which leaves a flag on this event object. Reading
  // the flag afterwards separates a consumed key from one passed on.
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = key;
  event.SetEventObject(entry);
  event.SetId(entry->GetId());
  entry->ProcessWindowEvent(event);
  return event.GetSkipped();
}

std::string screenshot_path(const std::string& name) {
  return std::string(AMBREL_BIN_DIR) + "/../layout_" + name + ".png";
}

// Holds at most one window at a time. Tests that go through several layouts destroy each window
// themselves and set window_ back to null, so that TearDown() does not destroy it a second time.
class LayoutTest : public testing::Test {
 protected:
  // Overwrites window_ without destroying an earlier window, so the caller must have done that.
  // The pump lets the size events settle before a test measures anything.
  TestWindow* make(LayoutKind layout, bool lockbox = false) {
    window_ = new TestWindow(lockbox);
    window_->build(layout);
    window_->Show();
    pump(100);
    return window_;
  }
  // Destroy() on a top-level window only schedules the deletion; the pump gives it time to happen
  // before the next test opens its own window.
  void TearDown() override {
    if (window_) window_->Destroy();
    pump(30);
  }
  TestWindow* window_ = nullptr;
};

// ---- every layout: the widgets it holds, their parents, pages and splitter ----

struct LayoutCase {
  LayoutKind layout;
  std::vector<const char*> pages;  // notebook pages; none for the one-page layouts
  int min_pane = 0;                // the splitter's minimum pane size; 0: no splitter
  // The share of a width change that goes to the left pane. With 0.8, widening the window by 100
  // pixels gives 80 to the viewer and 20 to the log.
  double gravity = 0;
};

// The values choose the branches of the test below: an empty page list means a one-page layout,
// and a minimum pane of 0 means there must be no splitter, as in compact.
const LayoutCase kLayouts[] = {
    {LayoutKind::standard, {}, 150, 0.8},
    {LayoutKind::compact, {}, 0, 0},
    {LayoutKind::mini, {}, 150, 0.8},
    {LayoutKind::tabbed, {"Commands", "Status"}, 1, 0.5},
    {LayoutKind::tabbed_platers, {"Commands", "Status", "Plater", "G-Code Plater"}, 1, 0.5},
};

// Expects a freshly built window without the lock box: the locker must be null and the ports
// scanned exactly once. A failed ASSERT here leaves only this helper, and the calling test goes
// on.
void check_toolbar_and_log(TestWindow& w, bool tabbed) {
  struct Expect {
    wxButton* button;
    const char* label;
    const char* tooltip;
  };
  for (const Expect& e : std::vector<Expect>{
           {w.rescanbtn, "Port", "Communication Settings\nClick to rescan ports"},
           {w.connectbtn, "&Connect", "Connect to the printer"},
           {w.resetbtn, "Reset", "Reset the printer"},
           {w.loadbtn, "Load file", "Load a 3D model file"},
           {w.sdbtn, "SD", "SD Card Printing"},
           {w.printbtn, "Print", "Start Printing Loaded File"},
           {w.pausebtn, "Pause", "Pause Current Print"},
           {w.offbtn, "Off", "Turn printer off"},
           {w.sendbtn, "Send", "Send Command to Printer"},
       }) {
    ASSERT_NE(e.button, nullptr) << e.label;
    EXPECT_EQ(e.button->GetLabel(), e.label);
    EXPECT_EQ(e.button->GetToolTipText(), e.tooltip);
    EXPECT_TRUE(e.button->HasFlag(wxBU_EXACTFIT)) << e.label;
    EXPECT_TRUE(inside(e.button, w.panel)) << e.label;
  }
  // The order is part of the check: the rebuild test takes entry 0 as Connect and entry 3 as
  // Pause.
  EXPECT_EQ(w.statefulControls, (std::vector<wxWindow*>{w.connectbtn, w.resetbtn, w.printbtn, w.pausebtn}));
  EXPECT_EQ(w.printerControls, (std::vector<wxWindow*>{w.sdbtn, w.offbtn}));
  EXPECT_EQ(w.locker, nullptr);
  ASSERT_EQ(w.serialport->GetCount(), 2u);
  EXPECT_EQ(w.serialport->GetString(1), "/dev/ttyACM0");
  EXPECT_EQ(w.serialport->GetToolTipText(), "Select Port Printer is connected to");
  EXPECT_EQ(w.calls["rescanports"], 1);
  // The nine rates are more than the two choices given to the setting in TestWindow, so the list
  // does not come from there. The preselected 250000 matches the setting's default.
  ASSERT_EQ(w.baud->GetCount(), 9u);
  EXPECT_EQ(w.baud->GetString(0), "2400");
  EXPECT_EQ(w.baud->GetString(8), "1000000");
  EXPECT_EQ(w.baud->GetValue(), "250000");
  EXPECT_EQ(w.baud->GetToolTipText(), "Select Baud rate for printer communication");
  EXPECT_EQ(w.baud->GetSize().x, 110);
  EXPECT_NE(gui_test::find_labelled<wxStaticText>(w.panel, "@"), nullptr);
  // the toolbar's own panel stays out of the lock; a wrapping sizer only on the notebook page
  EXPECT_FALSE(registered(w, w.connectbtn->GetParent()));
  EXPECT_EQ(dynamic_cast<wxWrapSizer*>(w.connectbtn->GetContainingSizer()) != nullptr, tabbed);
  // the whole toolbar is on screen
  EXPECT_LE(w.offbtn->GetScreenRect().GetRight(), w.GetScreenRect().GetRight());

  ASSERT_NE(w.logbox, nullptr);
  EXPECT_TRUE(w.logbox->IsMultiLine());
  EXPECT_FALSE(w.logbox->IsEditable());
  EXPECT_EQ(w.logbox->GetMinSize().x, 100);
  ASSERT_NE(w.commandbox, nullptr);
  EXPECT_TRUE(w.commandbox->IsSingleLine());
  EXPECT_TRUE(w.commandbox->HasFlag(wxTE_PROCESS_ENTER));
  EXPECT_EQ(w.commandbox->GetHint(), "Command to send");
  EXPECT_EQ(w.commandbox->GetToolTipText(), "Send commands to printer\n(Type 'help' for simple\nhelp function)");
  EXPECT_TRUE(registered(w, w.commandbox->GetParent()));
  EXPECT_GT(w.commandbox->GetSize().x, w.sendbtn->GetSize().x);
}

TEST_F(LayoutTest, EachLayoutHoldsItsRegionsToolbarAndLogPane) {
  // The same system colour that TestWindow::bgcolor() returns, so every registered panel must have
  // been given the window's background.
  const wxColour bg = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(layout_name(c.layout));
    TestWindow& w = *make(c.layout);
    bool tabbed = !c.pages.empty();
    check_toolbar_and_log(w, tabbed);

    // the regions later modules fill: real, registered panels of a usable size
    for (wxPanel* region : {w.vizpanel, w.controlspanel, w.cbuttonspanel}) {
      ASSERT_NE(region, nullptr);
      EXPECT_TRUE(registered(w, region));
    }
    for (wxPanel* p : w.panels) EXPECT_EQ(p->GetBackgroundColour(), bg);
    EXPECT_GE(w.controlspanel->GetSize().x, 250);
    EXPECT_GE(w.controlspanel->GetSize().y, 250);
    EXPECT_GE(w.vizpanel->GetSize().x, 200);
    EXPECT_GE(w.GetSize().x, w.GetMinSize().x);
    EXPECT_GE(w.GetSize().y, w.GetMinSize().y);
    // Even at its minimum width the window must have room for more than the controls region alone.
    EXPECT_GT(w.GetMinSize().x, w.controlspanel->GetBestSize().x);
    ASSERT_NE(w.cbuttonssizer, nullptr);
    EXPECT_EQ(w.cbuttonspanel->GetSizer(), w.cbuttonssizer);

    if (c.min_pane) {
      ASSERT_NE(w.splitterwindow, nullptr);
      EXPECT_TRUE(w.splitterwindow->IsSplit());
      EXPECT_EQ(w.splitterwindow->GetSplitMode(), wxSPLIT_VERTICAL);
      // The viewer is always the first pane and the log the second; the folding test relies on
      // this when it measures the log through GetWindow2().
      EXPECT_EQ(w.splitterwindow->GetWindow1(), w.vizpanel);
      EXPECT_TRUE(inside(w.logbox, w.splitterwindow->GetWindow2()));
      EXPECT_EQ(w.splitterwindow->GetMinimumPaneSize(), c.min_pane);
      EXPECT_DOUBLE_EQ(w.splitterwindow->GetSashGravity(), c.gravity);
      EXPECT_TRUE(w.splitterwindow->HasFlag(wxSP_LIVE_UPDATE));
      EXPECT_FALSE(w.splitterwindow->shrunk);
    } else {
      EXPECT_EQ(w.splitterwindow, nullptr);
    }

    if (tabbed) {
      ASSERT_NE(w.notebook, nullptr);
      // Checked with ASSERT because the lines below index the pages by number.
      ASSERT_EQ(w.notebook->GetPageCount(), c.pages.size());
      for (size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(w.notebook->GetPageText(i), c.pages[i]);
      wxWindow* commands = w.notebook->GetPage(0);
      wxWindow* status = w.notebook->GetPage(1);
      // These two pages hold regions that are registered themselves. Registering the page as well
      // would disable everything on it during a lock, while the plater pages are registered as a
      // whole.
      EXPECT_FALSE(registered(w, commands));
      EXPECT_FALSE(registered(w, status));
      for (wxWindow* on_commands : {(wxWindow*)w.connectbtn, (wxWindow*)w.controlspanel,
                                    (wxWindow*)w.extracontrolspanel, (wxWindow*)w.cbuttonspanel})
        EXPECT_TRUE(inside(on_commands, commands));
      EXPECT_TRUE(inside(w.vizpanel, status));
      EXPECT_TRUE(inside(w.logbox, status));
      for (size_t i = 2; i < c.pages.size(); ++i) EXPECT_TRUE(registered(w, w.notebook->GetPage(i)));
      // jog side left of the extra controls
      EXPECT_LT(w.controlspanel->GetScreenPosition().x, w.extracontrolspanel->GetScreenPosition().x);
      EXPECT_EQ(w.leftpane, nullptr);
      EXPECT_EQ(w.logpane, nullptr);
    } else {
      EXPECT_EQ(w.notebook, nullptr);
      ASSERT_NE(w.leftpane, nullptr);
      EXPECT_TRUE(inside(w.controlspanel, w.leftpane->panepanel));
      EXPECT_TRUE(inside(w.cbuttonspanel, w.vizpanel));
      // Screen coordinates, because the three windows have different parents and their own
      // positions could not be compared.
      int controls_x = w.controlspanel->GetScreenPosition().x;
      int viz_x = w.vizpanel->GetScreenPosition().x;
      int log_x = w.logbox->GetScreenPosition().x;
      EXPECT_LT(controls_x, viz_x);
      if (c.layout == LayoutKind::compact) {
        // two columns: controls over log | viewer
        EXPECT_EQ(w.logpane, nullptr);
        EXPECT_TRUE(inside(w.logbox, w.leftpane->panepanel));
        EXPECT_GT(w.logbox->GetScreenPosition().y, w.controlspanel->GetScreenPosition().y);
        EXPECT_LT(log_x, viz_x);
      } else {
        // three columns: controls | viewer | log, the log foldable beside the splitter
        ASSERT_NE(w.logpane, nullptr);
        EXPECT_EQ(w.logpane->splitter, w.splitterwindow);
        EXPECT_TRUE(inside(w.logbox, w.logpane->panepanel));
        EXPECT_LT(viz_x, log_x);
        auto& parents = w.leftpane->parent_sizers;
        EXPECT_NE(std::find(parents.begin(), parents.end(), w.splitterwindow), parents.end());
      }
    }
    if (c.layout == LayoutKind::mini) {
      // An upper bound on what the mini controls ask for; the size they really get must still
      // reach the 250 checked above.
      EXPECT_LT(w.controlspanel->GetBestSize().x, 300);
    }

    EXPECT_TRUE(gui_test::save_screenshot(&w, screenshot_path(layout_name(c.layout))));
    w.Destroy();
    window_ = nullptr;
    pump(30);
  }
}

// ---- the toolbar and the command entry call the window's actions ----

TEST_F(LayoutTest, ToolbarAndEntryCallTheActions) {
  // One layout from createGui() and one from createTabbedGui() cover both ways of building the
  // toolbar. The lock box is switched on so that its handler is tested too.
  for (LayoutKind layout : {LayoutKind::standard, LayoutKind::tabbed}) {
    SCOPED_TRACE(layout_name(layout));
    TestWindow& w = *make(layout, true);
    struct Case {
      wxWindow* control;
      const char* action;
    };
    // The lock comes last because it disables the registered panels. Counts are compared before
    // and after, since some do not start at zero: building has already called rescanports once, so
    // its click takes it from 1 to 2.
    for (const Case& c : std::vector<Case>{{w.rescanbtn, "rescanports"},
                                           {w.connectbtn, "connect"},
                                           {w.resetbtn, "reset"},
                                           {w.loadbtn, "loadfile"},
                                           {w.sdbtn, "sdmenu"},
                                           {w.printbtn, "printfile"},
                                           {w.pausebtn, "pause"},
                                           {w.offbtn, "off"},
                                           {w.sendbtn, "sendline"},
                                           {w.locker, "lock"}}) {
      int before = w.calls[c.action];
      click(c.control);
      EXPECT_EQ(w.calls[c.action], before + 1) << c.action;
    }
    EXPECT_TRUE(w.last_lock);
    wxCommandEvent enter(wxEVT_TEXT_ENTER, w.commandbox->GetId());
    enter.SetEventObject(w.commandbox);
    w.commandbox->ProcessWindowEvent(enter);
    // One call from the click on Send and one from Enter. The panels are still locked here, but an
    // event handed straight to the entry reaches its handler all the same.
    EXPECT_EQ(w.calls["sendline"], 2);
    w.Destroy();
    window_ = nullptr;
    pump(30);
  }
}

// ---- a rebuild keeps Connect, Reset, Print and Pause: same objects, labels and states ----

TEST_F(LayoutTest, RebuildKeepsTheStatefulButtons) {
  TestWindow& w = *make(LayoutKind::standard);
  // None of these is the state of a fresh button, so a button that was made anew instead of kept
  // would show up in the checks below.
  w.connectbtn->SetLabel("&Disconnect");
  w.printbtn->Disable();
  w.pausebtn->SetLabel("Resume");
  // A copy, so that it still holds the original pointers and their order after the window's own
  // list has been through the rebuilds.
  const std::vector<wxWindow*> kept = w.statefulControls;

  // Goes from one page to the notebook, back to one page, and then to the starting layout, so the
  // buttons cross between both builders in each direction.
  for (LayoutKind layout : {LayoutKind::tabbed_platers, LayoutKind::compact, LayoutKind::standard}) {
    SCOPED_TRACE(layout_name(layout));
    w.rebuild(layout);
    pump(50);
    EXPECT_EQ(w.statefulControls, kept);
    EXPECT_EQ(w.connectbtn, kept[0]);
    EXPECT_EQ(w.pausebtn, kept[3]);
    EXPECT_EQ(w.connectbtn->GetLabel(), "&Disconnect");
    EXPECT_EQ(w.pausebtn->GetLabel(), "Resume");
    // IsThisEnabled() reads the button's own state and ignores disabled parents, which is the
    // state that has to survive the move.
    EXPECT_FALSE(w.printbtn->IsThisEnabled());
    EXPECT_TRUE(w.resetbtn->IsThisEnabled());
    for (wxWindow* control : kept) {
      EXPECT_TRUE(inside(control, w.panel));
      EXPECT_TRUE(control->IsShown());
      // in the new toolbar, beside the freshly made buttons
      EXPECT_EQ(control->GetParent(), w.loadbtn->GetParent());
      EXPECT_EQ(control->GetContainingSizer(), w.loadbtn->GetContainingSizer());
    }
    EXPECT_EQ(w.printerControls, (std::vector<wxWindow*>{w.sdbtn, w.offbtn}));
  }
  // still bound exactly once
  click(w.connectbtn);
  // One click must give one call. If each of the three rebuilds bound the handler again, the same
  // click would count 4.
  EXPECT_EQ(w.calls["connect"], 1);
}

// ---- folding the log pane and the controls pane ----

TEST_F(LayoutTest, FoldedLogPaneStaysAtItsButtonWidth) {
  TestWindow& w = *make(LayoutKind::standard);
  PaneSplitter* splitter = w.splitterwindow;
  auto log_width = [&] { return splitter->GetWindow2()->GetSize().x; };
  const int fold = w.logpane->button->GetSize().x;
  const int open_width = log_width();
  // The pane must start wider than the splitter's 150 minimum, or the later widths would say
  // little about folding and opening.
  ASSERT_GT(open_width, 150);

  click(w.logpane->button);
  pump(50);
  EXPECT_FALSE(w.logpane->visible);
  EXPECT_FALSE(w.logpane->panepanel->IsShown());
  EXPECT_EQ(w.logpane->button->GetLabel(), "<");
  EXPECT_TRUE(splitter->shrunk);
  EXPECT_TRUE(splitter->IsSashInvisible());
  // The folded pane has to be exactly as wide as its button, not held at the 150 minimum; the end
  // of the test checks that the minimum and the gravity are back after opening.
  EXPECT_EQ(log_width(), fold);

  // the controls column folds and opens again; the log stays folded, the viewer takes the room
  const int viz_width = w.vizpanel->GetSize().x;
  click(w.leftpane->button);
  pump(50);
  EXPECT_FALSE(w.controlspanel->IsShownOnScreen());
  EXPECT_EQ(w.leftpane->button->GetLabel(), ">");
  EXPECT_EQ(log_width(), fold);
  // The controls region is at least 250 wide, so folding it must hand most of that to the viewer.
  // The margin below 250 leaves room for the fold button, which stays visible.
  EXPECT_GT(w.vizpanel->GetSize().x, viz_width + 200);
  click(w.leftpane->button);
  pump(50);
  EXPECT_TRUE(w.controlspanel->IsShownOnScreen());
  EXPECT_EQ(log_width(), fold);
  EXPECT_EQ(w.vizpanel->GetSize().x, viz_width);

  click(w.logpane->button);
  pump(50);
  EXPECT_TRUE(w.logpane->visible);
  EXPECT_EQ(w.logpane->button->GetLabel(), ">");
  EXPECT_FALSE(splitter->shrunk);
  EXPECT_FALSE(splitter->IsSashInvisible());
  EXPECT_EQ(splitter->GetMinimumPaneSize(), 150);
  EXPECT_DOUBLE_EQ(splitter->GetSashGravity(), 0.8);
  EXPECT_NEAR(log_width(), open_width, 2);
}

// ---- the lock check box: only with `lockbox`, and never locked itself ----

TEST_F(LayoutTest, LockBoxOnlyWithTheSettingAndUsableWhileLocked) {
  for (LayoutKind layout : {LayoutKind::standard, LayoutKind::tabbed}) {
    SCOPED_TRACE(layout_name(layout));
    TestWindow& w = *make(layout, true);
    ASSERT_NE(w.locker, nullptr);
    EXPECT_EQ(w.locker->GetLabel(), "Lock  ");
    EXPECT_EQ(w.locker->GetToolTipText(), "Lock graphical interface");
    // The reverse of the case without a lock box, where the toolbar's panel is left out of the
    // lock.
    EXPECT_TRUE(registered(w, w.connectbtn->GetParent()));
    EXPECT_GT(w.locker->GetScreenPosition().x, w.offbtn->GetScreenPosition().x);
    click(w.locker);
    EXPECT_TRUE(w.last_lock);
    EXPECT_FALSE(w.connectbtn->IsEnabled());
    EXPECT_FALSE(w.commandbox->IsEnabled());
    // The box must sit outside every registered panel; otherwise the first click would disable it
    // and nothing in the window could unlock it again.
    EXPECT_TRUE(w.locker->IsEnabled());
    click(w.locker);
    EXPECT_FALSE(w.last_lock);
    EXPECT_TRUE(w.connectbtn->IsEnabled());
    // The suffix keeps these pictures from overwriting those of the plain layouts.
    EXPECT_TRUE(gui_test::save_screenshot(&w, screenshot_path(std::string(layout_name(layout)) + "_lockbox")));
    w.Destroy();
    window_ = nullptr;
    pump(30);
  }
}

// ---- connected and disconnected ----

TEST_F(LayoutTest, PrinterControlsFollowTheConnection) {
  TestWindow& w = *make(LayoutKind::standard);
  w.gui_set_disconnected();
  for (wxWindow* off : std::vector<wxWindow*>{w.printbtn, w.pausebtn, w.sdbtn, w.offbtn})
    EXPECT_FALSE(off->IsEnabled());
  // Connect and Reset are among the buttons kept across rebuilds, yet they do not depend on a
  // connection, and neither does typing a command.
  for (wxWindow* on : std::vector<wxWindow*>{w.connectbtn, w.resetbtn, w.loadbtn, w.rescanbtn, w.commandbox})
    EXPECT_TRUE(on->IsEnabled());
  w.gui_set_connected();
  EXPECT_TRUE(w.sdbtn->IsEnabled());
  EXPECT_TRUE(w.offbtn->IsEnabled());
  EXPECT_FALSE(w.printbtn->IsEnabled());  // only a loaded file enables Print
}

// ---- command entry: history keys and the caret on focus ----

TEST_F(LayoutTest, HistoryKeysWalkTheHistory) {
  TestWindow& w = *make(LayoutKind::standard);
  struct Step {
    int key;
    const char* shows;
  };
  struct Case {
    std::vector<std::string> history;
    const char* typed;
    std::vector<Step> steps;
    std::vector<std::string> history_after;
  };
  // In the first case the index starts at 2, one past "b". Up moves it to 1 and then 0, where it
  // stays; Down goes back through 1 to 2, the empty line, and stays there. In the second case Up
  // first files "G28", making the history two lines long, so Down finds it at index 1 before
  // reaching the empty line.
  const Case cases[] = {
      {{"a", "b"},
       "",
       {{WXK_UP, "b"}, {WXK_UP, "a"}, {WXK_UP, "a"}, {WXK_DOWN, "b"}, {WXK_DOWN, ""}, {WXK_DOWN, ""}},
       {"a", "b"}},
      // a line being typed is kept: Up files it, Down brings it back
      {{"a"}, "G28", {{WXK_UP, "a"}, {WXK_DOWN, "G28"}, {WXK_DOWN, ""}}, {"a", "G28"}},
      // the same line twice is not filed twice
      {{"a", "G28"}, "G28", {{WXK_UP, "G28"}, {WXK_UP, "a"}}, {"a", "G28"}},
      {{}, "", {{WXK_UP, ""}, {WXK_DOWN, ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // All the cases share one window, so each sets the history, the index and the text afresh. An
    // index equal to the size means that no old line is being shown.
    w.commandbox_history = c.history;
    w.commandbox_histindex = c.history.size();
    w.commandbox->ChangeValue(c.typed);
    for (const Step& step : c.steps) {
      // Up and Down are consumed even when there is nowhere to go, as with an empty history.
      EXPECT_FALSE(press(w.commandbox, step.key));
      EXPECT_EQ(w.commandbox->GetValue(), step.shows);
      EXPECT_EQ(w.commandbox->GetInsertionPoint(), w.commandbox->GetLastPosition());
    }
    EXPECT_EQ(w.commandbox_history, c.history_after);
  }
  // other keys go on to the entry
  EXPECT_TRUE(press(w.commandbox, 'A'));
  EXPECT_TRUE(press(w.commandbox, WXK_LEFT));
}

TEST_F(LayoutTest, SendFilesTheLineAndFocusPutsTheCaretAtTheEnd) {
  TestWindow& w = *make(LayoutKind::compact);
  w.commandbox->ChangeValue("M105");
  click(w.sendbtn);
  EXPECT_EQ(w.commandbox_history.back(), "M105");
  EXPECT_EQ(w.commandbox->GetValue(), "");
  // Works only because sending left the index one past the new line, so a single Up lands on it.
  EXPECT_FALSE(press(w.commandbox, WXK_UP));
  EXPECT_EQ(w.commandbox->GetValue(), "M105");

  // Starts from everything selected and then a caret at 0, both unlike the expected end state, so
  // the focus handler has to do real work.
  w.commandbox->SetSelection(-1, -1);
  w.commandbox->SetInsertionPoint(0);
  wxFocusEvent focus(wxEVT_SET_FOCUS, w.commandbox->GetId());
  focus.SetEventObject(w.commandbox);
  w.commandbox->ProcessWindowEvent(focus);
  // Waits instead of checking at once, which allows for the caret being moved after the focus
  // event has been handled. 4 is the length of "M105".
  ASSERT_TRUE(gui_test::pump_until([&] { return w.commandbox->GetInsertionPoint() == 4; }));
  long from = 0, to = 0;
  w.commandbox->GetSelection(&from, &to);
  // Equal ends mean that nothing is selected, so typing adds to the line instead of replacing it.
  EXPECT_EQ(from, to);
}

}  // namespace

// ---- the real window on real screens: 800 x 600 and 1366 x 768, under a window manager ----
//
// Each case runs its own test again in a child of this program, under an X server of that size
// with openbox managing the windows (placement, decorations), and passes when the child does.
// The child knows its screen from AMBREL_SCREEN.

// GLib's log, as the toolkit's libraries write to it.
extern "C" void g_log(const char* domain, int level, const char* format, ...);
constexpr int kGLibWarning = 1 << 4;

namespace screen_test {

namespace fs = std::filesystem;

const ScreenSize kScreens[] = {{800, 600}, {1366, 768}};

// Where the screen tests leave their pictures.
fs::path shot_path(const std::string& name) {
  fs::path dir = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / (name + ".png");
}

struct UiMode {
  const char* name;
  std::vector<const char*> rc;  // the rc lines that choose it
};

const UiMode kModes[] = {
    {"standard", {"set uimode Standard"}},
    {"compact", {"set uimode Compact"}},
    {"mini", {"set uimode Standard", "set controlsmode Mini"}},
    {"tabbed", {"set uimode Tabbed"}},
    {"tabbed_platers", {"set uimode Tabbed with platers"}},
};

std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

bool is_empty_panel(wxWindow* w) {
  return w->GetChildren().empty() && (dynamic_cast<wxPanel*>(w) || dynamic_cast<wxScrolledWindow*>(w));
}

// Whether `control` can be seen in the frame's client area, directly or by scrolling one of the
// scrolled windows around it: inside each parent (in a scrolled window, inside its whole
// scrolling area), the client area and the screen. Answers what is wrong, or empty.
std::string unreachable(wxWindow* control, wxWindow* client, const wxRect& screen) {
  wxRect rect = control->GetScreenRect();
  for (wxWindow* parent = control->GetParent(); parent; parent = parent->GetParent()) {
    const wxRect area(parent->ClientToScreen(wxPoint(0, 0)), parent->GetClientSize());
    if (auto* scrolled = dynamic_cast<wxScrollHelper*>(parent)) {
      int sx = 0, sy = 0, vx = 0, vy = 0;
      scrolled->GetScrollPixelsPerUnit(&sx, &sy);
      scrolled->GetViewStart(&vx, &vy);
      wxSize virtual_size = parent->GetVirtualSize();
      wxRect in_virtual(rect.x - area.x + vx * sx, rect.y - area.y + vy * sy, rect.width, rect.height);
      if (!wxRect(wxPoint(0, 0), virtual_size).Contains(in_virtual))
        return "outside the scrolling area of its scrolled window";
      // it can be scrolled into view: what must fit from here on is the visible part
      rect = area.Intersect(rect).IsEmpty() ? wxRect(area.GetPosition(), wxSize(1, 1)) : area.Intersect(rect);
      continue;
    }
    if (!wxRect(area).Inflate(1).Contains(rect))
      return "cut off by " + text_of(parent->GetClassInfo()->GetClassName()) + " " + text_of(parent->GetName());
    if (parent == client) break;
  }
  const wxRect in_client(client->ClientToScreen(wxPoint(0, 0)), client->GetClientSize());
  if (!wxRect(in_client).Inflate(1).Contains(rect)) return "outside the window's client area";
  if (!screen.Contains(rect)) return "off the screen";
  return {};
}

// Every control shown in `root` (leaves of the window tree, empty panels aside) is reachable.
// Answers how many there were.
int expect_all_reachable(wxWindow* root, wxWindow* client, const wxRect& screen, const std::string& where) {
  std::vector<wxWindow*> all;
  gui_test::find_all(root, all);
  int checked = 0;
  for (wxWindow* w : all) {
    if (!w->GetChildren().empty() || !w->IsShownOnScreen() || is_empty_panel(w)) continue;
    ++checked;
    std::string label = text_of(w->GetLabel());
    if (auto* text = dynamic_cast<wxTextCtrl*>(w)) label = text_of(text->GetHint());
    std::string why = unreachable(w, client, screen);
    EXPECT_TRUE(why.empty()) << where << ": " << text_of(w->GetClassInfo()->GetClassName()) << " \"" << label << "\" at "
                             << w->GetScreenRect().x << "," << w->GetScreenRect().y << " "
                             << w->GetScreenRect().width << "x" << w->GetScreenRect().height << " " << why;
  }
  return checked;
}

// A main window of the real program, started as the program starts it, on this screen.
struct RealWindow {
  fs::path home, rc;
  TolvaneWindow* w = nullptr;
  wxWeakRef<wxFrame> alive;

  RealWindow(const std::vector<const char*>& rc_lines, std::vector<std::string> args = {}) {
    home = console_test::fresh_console_home("screen");
    rc = home / "testrc";
    std::string text = "set rpc_server False\n";
    for (const char* line : rc_lines) text += std::string(line) + "\n";
    console_test::write_text(rc, text);
    args.insert(args.begin(), {"-c", rc.string()});
    w = new TolvaneWindow(wxTheApp, args);
    alive = w;
    w->show_window();
    gui_test::pump_until([&] { return w->IsShownOnScreen(); });
    settle();
  }
  ~RealWindow() {
    if (alive) {
      alive->Close(true);
      gui_test::pump_until([&] { return !alive; });
    }
    set_log_sink({});
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Lets the window manager and the layout finish: until the frame keeps its place and size.
  void settle() { gui_test::settle(w); }
  // The toolkit's own messages (they go to the log file) and the log pane's text.
  std::string toolkit_messages() const {
    std::string file = console_test::read_text(home / "ambrel.log");
    std::string found;
    std::istringstream lines(file + "\n" + text_of(w->logbox ? w->logbox->GetValue() : wxString()));
    for (std::string line; std::getline(lines, line);)
      for (const char* mark : {"Gtk-", "Gdk-", "GLib-", "GLib-GObject-", "pixman", "dconf-"})
        if (line.find(mark) != std::string::npos) {
          found += line + "\n";
          break;
        }
    return found;
  }
};

// The frame's usable area: the screen without panels and docks.
wxRect usable(wxWindow* w) {
  int index = wxDisplay::GetFromWindow(w);
  return wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
}

// The pointer to the screen's corner, so that no tooltip covers what a screenshot shows.
void pointer_away() {
  wxUIActionSimulator pointer;
  const wxSize screen = wxGetDisplaySize();
  pointer.MouseMove(screen.x - 1, screen.y - 1);
  gui_test::pump(100);
}

class OnScreen : public testing::TestWithParam<ScreenSize> {};

INSTANTIATE_TEST_SUITE_P(Screens, OnScreen, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<ScreenSize>& info) { return screen_name(info.param); });

// First start (no remembered size) in every interface mode: the frame is mapped whole on the
// screen, every control is in the window or in a scrolled panel of it, the log and the command
// entry (with its whole hint and the Send button) are there; nothing of the toolkit's own
// complaints.
TEST_P(OnScreen, EveryModeOpensWholeWithEveryControlReachable) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam()));
    return;
  }
  const ScreenSize screen = GetParam();
  ASSERT_EQ(wxGetDisplaySize(), wxSize(screen.width, screen.height));
  for (const UiMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    RealWindow real(mode.rc);
    TolvaneWindow* w = real.w;
    const wxRect area = usable(w);
    EXPECT_TRUE(area.Contains(w->GetScreenRect())) << "frame at " << w->GetScreenRect().x << ","
                                                    << w->GetScreenRect().y << " " << w->GetSize().x << "x"
                                                    << w->GetSize().y;
    const std::string where = std::string(mode.name) + " on " + screen_name(screen);
    const std::vector<wxWindow*> pages = [&] {
      std::vector<wxWindow*> list;
      if (w->notebook)
        for (size_t i = 0; i < w->notebook->GetPageCount(); ++i) list.push_back(w->notebook->GetPage(i));
      return list;
    }();
    int checked = 0;
    for (size_t page = 0; page < std::max<size_t>(pages.size(), 1); ++page) {
      if (w->notebook) {
        w->notebook->SetSelection(page);
        real.settle();
      }
      checked += expect_all_reachable(w->panel, w->panel, area,
                                      where + (w->notebook ? " page " + text_of(w->notebook->GetPageText(page)) : ""));
      if (page == 0) {
        pointer_away();
        EXPECT_TRUE(gui_test::save_screenshot(w, shot_path("fit-" + std::string(mode.name) + "-" +
                                                           screen_name(screen)).string()));
      }
    }
    EXPECT_GT(checked, 30);  // the toolbar, the controls, the viewer, the log
    if (w->notebook) {
      w->notebook->SetSelection(1);  // "Status": the log
      real.settle();
    }
    // the log and the entry: shown, the entry's hint whole, Send beside it
    ASSERT_TRUE(w->logbox && w->commandbox && w->sendbtn);
    EXPECT_TRUE(w->logbox->IsShownOnScreen());
    EXPECT_GE(w->logbox->GetSize().y, 60);
    EXPECT_TRUE(w->commandbox->IsShownOnScreen());
    EXPECT_GE(w->commandbox->GetSize().x, w->commandbox->GetTextExtent(w->commandbox->GetHint()).x + 16);
    EXPECT_TRUE(w->sendbtn->IsShownOnScreen());
    EXPECT_GE(w->sendbtn->GetSize().x, w->sendbtn->GetBestSize().x);
    EXPECT_EQ(real.toolkit_messages(), "");
  }

  // a size remembered on a larger screen is cut down to this one's, the frame whole on it
  RealWindow remembered({"set last_window_width 2400", "set last_window_height 1600"});
  EXPECT_TRUE(usable(remembered.w).Contains(remembered.w->GetScreenRect()))
      << remembered.w->GetSize().x << "x" << remembered.w->GetSize().y;
  EXPECT_GE(remembered.w->GetSize().x, screen.width * 9 / 10);
}

// Reopened at a remembered 800x600, narrower than the "Commands" page's controls side by side
// (whatever the screen), a tabbed layout stacks them: every control is whole within the page's
// width, which scrolls down but never sideways. A wide frame puts them side by side again.
TEST_P(OnScreen, TabbedLayoutsReopenedNarrowCutNothingOff) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam()));
    return;
  }
  const ScreenSize screen = GetParam();
  for (const UiMode& mode : {kModes[3], kModes[4]}) {
    SCOPED_TRACE(mode.name);
    std::vector<const char*> rc_lines = mode.rc;
    rc_lines.insert(rc_lines.end(), {"set last_window_width 800", "set last_window_height 600"});
    RealWindow real(rc_lines);
    TolvaneWindow* w = real.w;
    ASSERT_NE(w->notebook, nullptr);
    w->notebook->SetSelection(0);
    real.settle();
    EXPECT_LE(w->GetClientSize().x, 800);
    const std::string where = std::string(mode.name) + " at 800x600 on " + screen_name(screen);
    wxWindow* page = w->notebook->GetPage(0);
    const wxRect area = usable(w);
    EXPECT_GT(expect_all_reachable(page, w->panel, area, where), 20);
    // the page's width holds every control whole: nothing waits beyond its right edge
    std::vector<wxScrolledWindow*> scrolled;
    gui_test::find_all(page, scrolled);
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_LE(scrolled[0]->GetVirtualSize().x, scrolled[0]->GetClientSize().x) << where;
    const wxRect page_rect = page->GetScreenRect();
    std::vector<wxWindow*> all;
    gui_test::find_all(page, all);
    for (wxWindow* control : all) {
      if (!control->GetChildren().empty() || !control->IsShown() || is_empty_panel(control)) continue;
      const wxRect rect = control->GetScreenRect();
      EXPECT_TRUE(rect.x >= page_rect.x && rect.GetRight() <= page_rect.GetRight())
          << where << ": " << text_of(control->GetClassInfo()->GetClassName()) << " \"" << text_of(control->GetLabel())
          << "\" from x " << rect.x << " to " << rect.GetRight() << ", the page to " << page_rect.GetRight();
    }
    // stacked: the extra controls under the jog controls
    EXPECT_GE(w->extracontrolspanel->GetScreenRect().y, w->controlspanel->GetScreenRect().GetBottom()) << where;
    pointer_away();
    EXPECT_TRUE(gui_test::save_screenshot(w, shot_path("narrow-" + std::string(mode.name) + "-" + screen_name(screen)).string()));
    EXPECT_EQ(real.toolkit_messages(), "");

    // as wide as the screen, on one that has the room: side by side again
    if (screen.width >= 1366) {
      w->SetSize(area.GetSize());
      real.settle();
      gui_test::pump(300);
      const wxRect jog = w->controlspanel->GetScreenRect(), extra = w->extracontrolspanel->GetScreenRect();
      EXPECT_GT(extra.x, jog.GetRight()) << where;
      EXPECT_LT(extra.y, jog.GetBottom()) << where;
      EXPECT_GT(expect_all_reachable(page, w->panel, area, where + ", widened"), 20);
      EXPECT_TRUE(gui_test::save_screenshot(w, shot_path("widened-" + std::string(mode.name) + "-" + screen_name(screen)).string()));
    }
  }
}

}  // namespace screen_test

namespace screen_test {

// Types a command into the window's command entry as a user does: a click into the entry (its
// tooltip comes up), the letters, Enter.
void type_command(TolvaneWindow* w, const std::string& command) {
  if (w->notebook) w->notebook->SetSelection(1);  // the log is on "Status"
  gui_test::pump(200);
  wxUIActionSimulator user;
  wxRect rect = w->commandbox->GetScreenRect();
  user.MouseMove(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
  gui_test::pump(100);
  user.MouseClick();
  gui_test::pump(800);
  user.Text(command.c_str());
  user.Char(WXK_RETURN);
}

// Started with a file, the window loads it and shows it; switching between the interface modes
// by typing `set uimode` into the entry rebuilds everything, and the toolkit complains of
// nothing (its complaints would go to the log file, or to the pane as standard error).
TEST_P(OnScreen, StartWithAFileAndSwitchModesWithoutToolkitComplaints) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam()));
    return;
  }
  const std::string file = std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode";
  RealWindow real({"set uimode Standard"}, {file});
  TolvaneWindow* w = real.w;
  ASSERT_TRUE(gui_test::pump_until([&] { return text_of(w->logbox->GetValue()).find("Estimated duration") !=
                                                std::string::npos; }, 20000));
  real.settle();
  EXPECT_EQ(real.toolkit_messages(), "");
  for (const char* mode : {"Tabbed", "Compact", "Tabbed with platers", "Standard"}) {
    SCOPED_TRACE(mode);
    type_command(w, std::string("set uimode ") + mode);
    ASSERT_TRUE(gui_test::pump_until([&] { return w->settings.get_string("uimode") == mode && w->logbox; }));
    real.settle();
    EXPECT_EQ(real.toolkit_messages(), "");
    // the log came along, and the program is on the new viewers
    EXPECT_NE(text_of(w->logbox->GetValue()).find("Estimated duration"), std::string::npos);
    EXPECT_TRUE(usable(w).Contains(w->GetScreenRect()));
  }

  // The sash between the viewer and the log, dragged by the user, is remembered: the viewer's
  // width beside the log, or the log's height under the viewer (a narrow screen).
  gui::PaneSplitter* splitter = w->splitterwindow ? w->splitterwindow : w->logsplitter;
  ASSERT_NE(splitter, nullptr);
  const bool beside = splitter->GetSplitMode() == wxSPLIT_VERTICAL;
  const char* setting = beside ? "last_sash_position" : "last_log_height";
  const int before = splitter->GetSashPosition();
  wxUIActionSimulator user;
  const wxPoint sash = splitter->ClientToScreen(beside ? wxPoint(before + splitter->GetSashSize() / 2, 100)
                                                       : wxPoint(100, before + splitter->GetSashSize() / 2));
  user.MouseMove(sash);
  gui_test::pump(100);
  user.MouseDown();
  for (int step = 1; step <= 4; ++step) {
    user.MouseMove(sash - (beside ? wxPoint(10 * step, 0) : wxPoint(0, 10 * step)));
    gui_test::pump(50);
  }
  user.MouseUp();
  gui_test::pump(200);
  ASSERT_EQ(splitter->GetSashPosition(), before - 40);
  const long long remembered = beside ? before - 40 : splitter->GetClientSize().y - splitter->GetSashPosition() -
                                                          splitter->GetSashSize();
  EXPECT_EQ(w->settings.get_int(setting), remembered);
  EXPECT_TRUE(gui_test::pump_until(
      [&] { return console_test::read_text(real.rc).find(std::string("set ") + setting + " ") != std::string::npos; },
      4000));

  // The toolkit's own warnings (a desktop setting that cannot be saved, say) go to the log file,
  // not to the user's log pane.
  g_log("dconf", kGLibWarning, "%s", "unable to save the setting: no session bus");
  gui_test::pump(200);
  EXPECT_NE(console_test::read_text(real.home / "ambrel.log").find("dconf-WARNING **: unable to save the setting"),
            std::string::npos);
  EXPECT_EQ(text_of(w->logbox->GetValue()).find("unable to save the setting"), std::string::npos);
}

}  // namespace screen_test

namespace screen_test {

// The options dialog opens at the same size every time, whole on the screen with OK and
// Cancel, every row's widget at least its own width (spin buttons whole), each tab scrolling
// where it is taller than the dialog; "Interface mode" offers all four modes. The card's file
// chooser and the separate 3D viewer window are whole on the screen too.
TEST_P(OnScreen, DialogsAndViewerWindowFitTheScreen) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam()));
    return;
  }
  RealWindow real({"set uimode Standard", "set viz3d True"});
  TolvaneWindow* w = real.w;
  std::vector<wxSize> sizes;
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE(opening);
    gui_test::when_modal([&](wxDialog& dialog) {
      gui_test::pump(300);
      sizes.push_back(dialog.GetClientSize());  // what it holds (its frame is the window manager's)
      const wxRect area = usable(&dialog);
      EXPECT_TRUE(area.Contains(dialog.GetScreenRect()))
          << dialog.GetScreenRect().x << "," << dialog.GetScreenRect().y << " " << dialog.GetSize().x << "x"
          << dialog.GetSize().y;
      std::vector<wxNotebook*> books;
      gui_test::find_all(&dialog, books);
      ASSERT_EQ(books.size(), 1u);
      wxNotebook* notebook = books[0];
      for (size_t page = 0; page < notebook->GetPageCount(); ++page) {
        notebook->SetSelection(page);
        gui_test::pump(100);
        expect_all_reachable(&dialog, &dialog, area, "options tab " + text_of(notebook->GetPageText(page)));
        std::vector<wxSpinCtrl*> spins;
        gui_test::find_all(notebook->GetPage(page), spins);
        for (wxSpinCtrl* spin : spins) EXPECT_GE(spin->GetSize().x, spin->GetBestSize().x) << spin->GetName();
        std::vector<wxSpinCtrlDouble*> fspins;
        gui_test::find_all(notebook->GetPage(page), fspins);
        for (wxSpinCtrlDouble* spin : fspins) EXPECT_GE(spin->GetSize().x, spin->GetBestSize().x);
      }
      auto editor = gui::widget_editor(w->settings.at("uimode"));
      auto* modes = editor ? dynamic_cast<wxComboBox*>(editor->widget()) : nullptr;
      ASSERT_NE(modes, nullptr);
      std::vector<std::string> offered;
      for (const wxString& mode : modes->GetStrings()) offered.push_back(text_of(mode));
      EXPECT_EQ(offered, (std::vector<std::string>{"Standard", "Compact", "Tabbed", "Tabbed with platers"}));
      if (opening == 2) {
        EXPECT_TRUE(gui_test::save_screenshot(&dialog, shot_path("fit-options-" + screen_name(GetParam())).string()));
      }
      dialog.EndModal(wxID_CANCEL);
    });
    w->show_options();
    gui_test::pump(100);
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[2], sizes[0]);
  EXPECT_EQ(sizes[1], sizes[0]);

  // the card's file chooser: whole on the screen, its list usable, no complaint of the toolkit
  gui_test::when_modal([&](wxDialog& dialog) {
    gui_test::pump(300);
    EXPECT_TRUE(usable(&dialog).Contains(dialog.GetScreenRect()));
    expect_all_reachable(&dialog, &dialog, usable(&dialog), "card file chooser");
    std::vector<wxListBox*> lists;
    gui_test::find_all(&dialog, lists);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]->GetCount(), 3u);
    EXPECT_GE(lists[0]->GetSize().y, 3 * lists[0]->GetCharHeight());
    dialog.EndModal(wxID_CANCEL);
  });
  w->choose_sd_file({"cube20.gco", "benchy.gco", "calibration_square_with_a_long_name.gco"});
  gui_test::pump(200);
  EXPECT_EQ(real.toolkit_messages(), "");

  w->show_viz_window();
  gui::VizWindow* viewer = w->viz_window();
  ASSERT_TRUE(viewer && viewer->frame());
  real.settle();
  EXPECT_TRUE(usable(w).Contains(viewer->frame()->GetScreenRect()))
      << viewer->frame()->GetSize().x << "x" << viewer->frame()->GetSize().y;
}

}  // namespace screen_test
