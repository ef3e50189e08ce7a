// The main window's menu bar (every item with its help text, accelerator and enabled state,
// offline and online against the virtual printer), the about box, and the key hook driven by
// real key presses on a screen with a window manager: the focus keys, the toolbar's Alt keys,
// and a macro written from Settings > Macros > <New...> by keyboard alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/uiaction.h>

#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/projector/settingsframe.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/widgets.hpp"
#include "link_peers.hpp"
#include "screen_test.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;

const std::string kFixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
const fs::path screenshots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One item of the menu bar as the user sees it.
struct Item {
  std::string menu;   // the menu's title, with its mnemonic
  std::string label;  // with its mnemonic, without the accelerator
  std::string help;
  std::string accel;
  bool enabled = false;
  bool submenu = false;
  bool check = false;
};

std::vector<Item> menu_items(wxMenuBar* bar) {
  std::vector<Item> items;
  for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
    wxMenu* menu = bar->GetMenu(m);
    for (wxMenuItem* item : menu->GetMenuItems()) {
      if (item->IsSeparator()) continue;
      Item i;
      i.menu = gui::from_wx(bar->GetMenuLabel(m));
      std::string label = gui::from_wx(item->GetItemLabel());
      i.label = label.substr(0, label.find('\t'));
      i.help = gui::from_wx(item->GetHelp());
      if (std::unique_ptr<wxAcceleratorEntry> accel{item->GetAccel()}) i.accel = gui::from_wx(accel->ToString());
      i.enabled = item->IsEnabled();
      i.submenu = item->IsSubMenu();
      i.check = item->IsCheckable();
      items.push_back(i);
    }
  }
  return items;
}

// The menu bar in its order: the items tools add in files of their own (`slot`) are checked
// where they are present. `offline`/`online`: enabled then (none: the tool's own rule).
struct Want {
  const char* menu;
  const char* label;
  const char* help;
  const char* accel;
  std::optional<bool> offline, online;
  bool slot = false;
  bool submenu = false;
  bool check = false;
};

const std::vector<Want> kMenuBar = {
    {"&File", "&Open...", " Open file", "Ctrl+O", true, true},
    {"&File", "&Save...", " Save file", "", false, false},  // until a file has loaded
    {"&File", "&Recent Files", "", "", true, true, false, true},
    {"&File", "Clear console", " Clear output console", "Ctrl+L", true, true},
    {"&File", "&Stop command", " Stop the command that is running", "Esc", true, true},
    {"&File", "E&xit", " Closes the Window", "Ctrl+Q", true, true},
    {"&Tools", "&Edit...", " Edit open file", "", std::nullopt, std::nullopt, true},
    {"&Tools", "Plater", " Compose 3D models into a single plate", "", true, true},
    {"&Tools", "G-Code Plater", " Compose G-Codes into a single plate", "", true, true},
    {"&Tools", "Excluder", " Exclude parts of the bed from being printed", "", true, true, true},
    {"&Tools", "Projector", " Project slices", "", true, true},
    {"&Tools", "Spool Manager", " Manage different spools of filament", "", true, true, true},
    {"&Advanced", "Recover", " Recover previous print after a disconnect (homes X, Y, restores Z and E status)", "",
     false, false},  // no print was cut off
    {"&Settings", "&Macros", "", "", true, true, false, true},
    {"&Settings", "&Options", " Options dialog", "", true, true},
    {"&Settings", "Slicing settings", " Adjust slicing settings", "", true, true, true},
    {"&Settings", "Debug communications", "Print all G-code sent to and received from the printer.", "", true, true,
     false, false, true},
    {"&Settings", "Don't autoscroll", "Disables automatic scrolling of the console when new text is added", "", true,
     true, false, false, true},
    {"&Help", "&About Ambrel", "Show about dialog", "", true, true},
};

// Walks the whole menu bar against the table: every item of it in its place, nothing else.
void expect_menu_bar(TolvaneWindow* w, bool online, bool loaded, const std::string& when) {
  SCOPED_TRACE(when);
  wxMenuBar* bar = w->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> titles;
  for (size_t m = 0; m < bar->GetMenuCount(); ++m) titles.push_back(gui::from_wx(bar->GetMenuLabel(m)));
  // without slic3rintegration there is no slicer menu
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Tools", "&Advanced", "&Settings", "&Help"}));

  const std::vector<Item> got = menu_items(bar);
  size_t at = 0;
  for (const Want& want : kMenuBar) {
    const bool here = at < got.size() && got[at].menu == want.menu && got[at].label == want.label;
    if (want.slot && !here) continue;
    ASSERT_LT(at, got.size()) << "missing: " << want.label;
    const Item& item = got[at++];
    EXPECT_EQ(item.menu + " > " + item.label, std::string(want.menu) + " > " + want.label);
    EXPECT_EQ(item.help, want.help) << want.label;
    EXPECT_EQ(item.accel, want.accel) << want.label;
    EXPECT_EQ(item.submenu, want.submenu) << want.label;
    EXPECT_EQ(item.check, want.check) << want.label;
    std::optional<bool> enabled = online ? want.online : want.offline;
    if (loaded && item.label == "&Save...") enabled = true;
    if (enabled) {
      EXPECT_EQ(item.enabled, *enabled) << want.label;
    }
  }
  for (; at < got.size(); ++at) ADD_FAILURE() << "an item not in the menu bar's table: " << got[at].label;
}

TEST_F(Window, TheMenuBarHasEveryItemInItsOrderOfflineOnlineAndAfterARebuild) {
  link_test::VirtualPrinter printer({"--heat-rate", "1000000"});
  write_text(rc, "set rpc_server False\nset slic3rintegration False\n");
  open();
  expect_menu_bar(w, false, false, "offline");
  // check items show their states
  EXPECT_EQ(w->debug_item->IsChecked(), w->p->loud.load());
  EXPECT_FALSE(w->autoscroll_item->IsChecked());
  // the Macros submenu starts with "<&New...>", the recent files are empty
  EXPECT_EQ(gui::from_wx(w->macros_menu->FindItemByPosition(0)->GetItemLabel()), "<&New...>");
  EXPECT_EQ(w->recent_menu_->GetMenuItemCount(), 0u);

  ASSERT_TRUE(connect_to(printer.address, "250000"));
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "Dis&connect"; })) << logtext();
  expect_menu_bar(w, true, false, "online");

  // a loaded file: Save can be chosen, and the file is the first recent one
  type("load " + kFixture);
  ASSERT_TRUE(pump_until([&] { return w->save_item && w->save_item->IsEnabled(); }, 10000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return w->recent_menu_->GetMenuItemCount() == 1; }));
  EXPECT_TRUE(contains(gui::from_wx(w->recent_menu_->FindItemByPosition(0)->GetItemLabel()), "cube20_prusaslicer"));

  // the check items set what they show
  auto choose = [&](wxMenuItem* item, bool checked) {
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    event.SetInt(checked);
    item->Check(checked);
    w->GetEventHandler()->ProcessEvent(event);
    pump(50);
  };
  const bool loud = w->p->loud;
  choose(w->debug_item, !loud);
  EXPECT_EQ(w->p->loud.load(), !loud);
  choose(w->debug_item, loud);
  choose(w->autoscroll_item, true);
  EXPECT_TRUE(w->autoscrolldisable);

  // a rebuilt layout builds the same menu bar, keeping the states; its items act once
  w->settings.set("uimode", std::string("Compact"));
  w->request_reload_ui();
  pump(500);
  expect_menu_bar(w, true, true, "after a rebuild");
  EXPECT_TRUE(w->autoscroll_item->IsChecked());
  EXPECT_TRUE(w->save_item->IsEnabled());
  EXPECT_EQ(w->recent_menu_->GetMenuItemCount(), 1u);
  w->log("something to clear");
  pump(300);
  for (wxMenuItem* item : w->GetMenuBar()->GetMenu(0)->GetMenuItems())
    if (item->GetItemLabelText() == "Clear console") {
      wxCommandEvent event(wxEVT_MENU, item->GetId());
      w->GetEventHandler()->ProcessEvent(event);
    }
  pump(50);
  EXPECT_EQ(w->logbox->GetValue(), "");
}

TEST_F(Window, TheAboutBoxNamesTheProgramAndTheFilamentExtruded) {
  write_text(rc, "set rpc_server False\nset total_filament_used 12345.678\n");
  open();
  wxAboutDialogInfo info = w->about_info();
  EXPECT_EQ(info.GetName(), "Ambrel");
  EXPECT_EQ(info.GetVersion(), HASPEN_VERSION);
  EXPECT_EQ(gui::from_wx(info.GetDescription()),
            "Ambrel is a host for 3D printers and other CNC machines driven by G-code.\n\n"
            "12345.68mm of filament have been extruded during prints");
  EXPECT_TRUE(info.GetIcon().IsOk());
  EXPECT_FALSE(info.GetLicence().empty());
  EXPECT_FALSE(info.GetDevelopers().empty());
}

}  // namespace

// ---- real keys, on a screen with a window manager ----

namespace keys_test {
using namespace ambrel;
using namespace gui_test;
using screen_test::child_screen;
using screen_test::run_on_screen;

const screen_test::ScreenSize kScreen{1366, 768};

// A key press as the keyboard makes it, then the window's events.
void press(int key, int modifiers = wxMOD_NONE) {
  wxUIActionSimulator keyboard;
  keyboard.Char(key, modifiers);
  pump(150);
}

std::string focus_name(TolvaneWindow* w) {
  wxWindow* focus = wxWindow::FindFocus();
  if (!focus) return "nothing";
  if (focus == w->commandbox) return "command entry";
  if (focus == w->btemp) return "bed temperature";
  if (focus == w->htemp) return "hotend temperature";
  if (focus == w->xyb) return "XY pad";
  if (w->gviz && w->gviz->widget())
    for (wxWindow* at = focus; at; at = at->GetParent())
      if (at == w->gviz->widget()) return "viewer";
  if (focus == w->connectbtn) return "Connect";
  if (focus == w->resetbtn) return "Reset";
  if (focus == w->logbox) return "log";
  return "another control (" + gui::from_wx(focus->GetClassInfo()->GetClassName()) + ")";
}

// Starts the main window on the screen, in front, with the pointer over its log (so no tooltip
// or hover changes what a key does).
struct ShownWindow : Window {
  void show() {
    w = new TolvaneWindow(wxTheApp, {"-c", rc.string()});
    alive = w;
    w->show_window();
    pump_until([&] { return w->IsShownOnScreen(); });
    w->Raise();
    pump(800);
    wxUIActionSimulator pointer;
    wxRect log = w->logbox->GetScreenRect();
    pointer.MouseMove(log.GetPosition() + wxPoint(log.width / 2, log.height / 2));
    pump(300);
  }
  // Puts the focus on `target` and waits until the toolkit has it there.
  bool focus(wxWindow* target) {
    target->SetFocus();
    return pump_until([&] { return wxWindow::FindFocus() == target; }, 2000);
  }
};

using KeyHook = ShownWindow;

TEST_F(KeyHook, FocusKeysMoveTheFocusExceptInFieldsAndDropDowns) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(kScreen));
    return;
  }
  show();
  ASSERT_TRUE(w->btemp && w->htemp && w->xyb && w->commandbox && w->gviz && w->gviz->widget());
  // from a button, each focus key takes the focus to its control and is not typed there
  struct Case {
    int key, modifiers;
    const char* to;
  };
  for (const Case& c : std::vector<Case>{{'b', wxMOD_NONE, "bed temperature"},
                                         {'h', wxMOD_NONE, "hotend temperature"},
                                         {'s', wxMOD_NONE, "command entry"},
                                         {'v', wxMOD_NONE, "viewer"},
                                         {'v', wxMOD_CONTROL, "viewer"},
                                         {'b', wxMOD_ALT, "bed temperature"}}) {
    SCOPED_TRACE(std::string(1, char(c.key)) + (c.modifiers ? " with a modifier" : ""));
    ASSERT_TRUE(focus(w->resetbtn));
    press(c.key, c.modifiers);
    EXPECT_EQ(focus_name(w), c.to);
  }
  EXPECT_EQ(w->commandbox->GetValue(), "");

  // in the command entry letters are typed, capitals too; Ctrl+V pastes there
  ASSERT_TRUE(focus(w->commandbox));
  press('s');
  press('s', wxMOD_SHIFT);
  press('b');
  press('v');
  EXPECT_EQ(focus_name(w), "command entry");
  EXPECT_EQ(w->commandbox->GetValue(), "sSbv");
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTheClipboard->SetData(new wxTextDataObject(" M105"));
  wxTheClipboard->Close();
  w->commandbox->SetInsertionPointEnd();
  press('v', wxMOD_CONTROL);
  EXPECT_EQ(focus_name(w), "command entry");
  EXPECT_EQ(w->commandbox->GetValue(), "sSbv M105");
  // with Ctrl a focus key leaves the entry
  press('b', wxMOD_CONTROL);
  EXPECT_EQ(focus_name(w), "bed temperature");

  // in a drop-down too: the temperature is typed
  ASSERT_TRUE(focus(w->htemp));
  w->htemp->SetValue("");
  press('2');
  press('s');
  EXPECT_EQ(focus_name(w), "hotend temperature");

  // in a spin field as well
  ASSERT_TRUE(focus(w->xyfeedc));
  press('s');
  press('v');
  EXPECT_EQ(focus_name(w), "another control (wxSpinCtrl)");

  // a tool window over the main window keeps its keys
  w->project();
  pump(500);
  auto* tool = dynamic_cast<wxFrame*>(wxWindow::FindWindowByName(gui::projector::SettingsFrame::kName, w));
  ASSERT_NE(tool, nullptr);
  std::vector<wxButton*> tool_buttons;
  find_all(tool, tool_buttons);
  ASSERT_FALSE(tool_buttons.empty());
  tool->Raise();
  pump(300);
  ASSERT_TRUE(focus(tool_buttons.front()));
  press('s');
  EXPECT_EQ(wxWindow::FindFocus(), tool_buttons.front());
  tool->Close(true);
  pump(300);
  w->Raise();
  pump(300);

  // the tabbed layout: a focus key shows the page its control is on
  w->settings.set("uimode", std::string("Tabbed"));
  w->request_reload_ui();
  pump(800);
  ASSERT_TRUE(w->notebook && w->btemp && w->commandbox);
  w->notebook->SetSelection(1);  // "Status", with the log and the entry
  pump(300);
  ASSERT_TRUE(focus(w->logbox));
  press('b', wxMOD_CONTROL);
  EXPECT_EQ(w->notebook->GetSelection(), 0);
  EXPECT_EQ(focus_name(w), "bed temperature");
  ASSERT_TRUE(focus(w->connectbtn));
  press('s');
  EXPECT_EQ(w->notebook->GetSelection(), 1);
  EXPECT_EQ(focus_name(w), "command entry");

  // Alt+S and Alt+H are the toolkit's (the Settings and Help menus), not focus keys
  std::vector<wxMenu*> opened;
  w->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& e) {
    opened.push_back(e.GetMenu());
    e.Skip();
  });
  wxMenuBar* bar = w->GetMenuBar();
  for (int key : {'s', 'h'}) {
    ASSERT_TRUE(focus(w->resetbtn));
    opened.clear();
    press(key, wxMOD_ALT);
    pump(300);
    EXPECT_NE(focus_name(w), key == 's' ? "command entry" : "hotend temperature");
    ASSERT_GE(opened.size(), 1u);
    EXPECT_EQ(opened[0], bar->GetMenu(bar->FindMenu(key == 's' ? "Settings" : "Help")));
    press(WXK_ESCAPE);
    pump(300);
  }
}

// The toolbar's Alt keys against the virtual printer: Alt+C connects and disconnects from
// outside the toolbar and once (by the toolkit's mnemonic) from inside it; Alt+P prints while
// Pause cannot be pressed, pauses, and resumes though "Resume" has no mnemonic. S on the
// focused Disconnect button takes the focus to the entry, so Return then sends the entry's line.
TEST_F(KeyHook, AltKeysPressConnectPauseAndPrint) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(kScreen));
    return;
  }
  link_test::VirtualPrinter printer({"--heat-rate", "1000000"});
  show();
  w->serialport->SetValue(wxString::FromUTF8(printer.address));
  w->baud->SetValue("250000");

  ASSERT_TRUE(focus(w->logbox));
  press('c', wxMOD_ALT);
  ASSERT_TRUE(pump_until([&] { return w->p->online.load(); }, 10000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "Dis&connect"; }));
  EXPECT_EQ(focus_name(w), "log");
  // the XY pad takes keys once it is enabled with the printer
  ASSERT_TRUE(pump_until([&] { return w->xyb->IsEnabled(); }));
  ASSERT_TRUE(focus(w->resetbtn));
  press('j');
  EXPECT_EQ(focus_name(w), "XY pad");

  // S on the focused Disconnect button, then Return: the entry's line goes, the link stays
  ASSERT_TRUE(focus(w->connectbtn));
  press('s');
  EXPECT_EQ(focus_name(w), "command entry");
  w->commandbox->ChangeValue("M115");
  w->commandbox->SetInsertionPointEnd();
  press(WXK_RETURN);
  pump(500);
  EXPECT_TRUE(w->p->online.load());
  EXPECT_EQ(w->commandbox->GetValue(), "");
  EXPECT_TRUE(contains(logtext(), "M115")) << logtext();

  // Alt+P with nothing loaded: Pause and Print cannot be pressed, nothing happens
  ASSERT_TRUE(focus(w->xyb));
  press('p', wxMOD_ALT);
  EXPECT_FALSE(w->p->printing.load());

  type("load " + kFixture);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  EXPECT_FALSE(w->pausebtn->IsEnabled());
  ASSERT_TRUE(focus(w->xyb));
  press('p', wxMOD_ALT);  // Pause disabled: prints
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); }, 5000)) << logtext();
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->IsEnabled(); }));
  press('p', wxMOD_ALT);  // printing: pauses
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "Resume"; }, 5000)) << logtext();
  EXPECT_TRUE(w->paused);
  press('p', wxMOD_ALT);  // paused: resumes
  ASSERT_TRUE(pump_until([&] { return w->pausebtn->GetLabel() == "&Pause"; }, 5000)) << logtext();
  EXPECT_FALSE(w->paused);
  EXPECT_TRUE(w->p->printing.load() || !w->p->online);

  // Alt+C from inside the toolbar: the toolkit presses Connect once (the hook lets it through)
  ASSERT_TRUE(focus(w->resetbtn));
  press('c', wxMOD_ALT);
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }, 10000)) << logtext();
  pump(500);
  EXPECT_EQ(w->connectbtn->GetLabel(), "&Connect");
  EXPECT_FALSE(w->p->online.load());
}


// Runs `action` after `ms` milliseconds, also inside a modal dialog's own event loop.
void later(int ms, std::function<void()> action) {
  auto* timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [timer, action](wxTimerEvent&) {
    action();
    wxTheApp->CallAfter([timer] { delete timer; });
  });
  timer->StartOnce(ms);
}

// Presses a window's button with the pointer.
void click(wxWindow* button) {
  wxUIActionSimulator pointer;
  wxRect rect = button->GetScreenRect();
  pointer.MouseMove(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
  pump(200);
  pointer.MouseClick();
  pump(300);
}

using MacroByKeyboard = ShownWindow;

// Settings > Macros > <New...> by keyboard: the name asked for, the lines typed into the editor
// and saved indented, the macro opened again from its item with its inner indentation, edited,
// and emptied: the question, whose preselected Yes erases it.
TEST_F(MacroByKeyboard, NewEditedAndErasedFromTheMacrosMenu) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(kScreen));
    return;
  }
  show();
  auto editor = [&]() -> gui::MacroEditor* {
    if (!pump_until([&] { return bool(w->macro_editor); }, 5000)) return nullptr;
    auto* e = dynamic_cast<gui::MacroEditor*>(w->macro_editor.get());
    if (e) pump_until([&] { return wxWindow::FindFocus() == e->text_area(); }, 3000);
    return e;
  };
  auto open_from_menu = [&](int downs) {
    w->Raise();
    EXPECT_TRUE(focus(w->resetbtn));
    press('s', wxMOD_ALT);
    press('m');
    for (int i = 0; i < downs; ++i) press(WXK_DOWN);
    press(WXK_RETURN);
  };

  // <New...>: the name dialog takes the typed name and Return
  later(1200, [] {
    wxUIActionSimulator keyboard;
    keyboard.Text("lift");
    keyboard.Char(WXK_RETURN);
  });
  open_from_menu(0);
  gui::MacroEditor* e = editor();
  ASSERT_NE(e, nullptr) << logtext();
  EXPECT_EQ(e->GetTitle(), "Macro lift");
  {
    wxUIActionSimulator keyboard;
    keyboard.Text("G91");
    keyboard.Char(WXK_RETURN);
    keyboard.Text("  G1 Z5");
    keyboard.Char(WXK_RETURN);
    keyboard.Text("G90");
    pump(300);
  }
  EXPECT_EQ(gui::from_wx(e->text_area()->GetValue()), "G91\n  G1 Z5\nG90");
  click(e->FindWindow(wxID_SAVE));
  ASSERT_TRUE(pump_until([&] { return w->macros.count("lift") == 1; })) << logtext();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(200);
  EXPECT_EQ(w->macros.find("lift")->second, "  G91\n    G1 Z5\n  G90\n");
  EXPECT_TRUE(contains(rctext(), "macro lift\n  G91\n    G1 Z5\n  G90\n")) << rctext();
  ASSERT_EQ(w->macros_menu->GetMenuItemCount(), 2u);
  EXPECT_EQ(w->macros_menu->FindItemByPosition(1)->GetItemLabelText(), "lift");

  // its item: shown without the macro's own indentation, the inner kept; a line added
  open_from_menu(1);
  e = editor();
  ASSERT_NE(e, nullptr) << logtext();
  EXPECT_EQ(gui::from_wx(e->text_area()->GetValue()), "G91\n  G1 Z5\nG90\n");
  press(WXK_END, wxMOD_CONTROL);
  {
    wxUIActionSimulator keyboard;
    keyboard.Text("M84");
    pump(300);
  }
  click(e->FindWindow(wxID_SAVE));
  ASSERT_TRUE(pump_until([&] { return w->macros.find("lift")->second.find("M84") != std::string::npos; }))
      << logtext();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(200);
  EXPECT_EQ(w->macros.find("lift")->second, "  G91\n    G1 Z5\n  G90\n  M84\n");

  // emptied: "Do you want to erase the macro?", Return answers its preselected Yes
  open_from_menu(1);
  e = editor();
  ASSERT_NE(e, nullptr) << logtext();
  press('a', wxMOD_CONTROL);
  press(WXK_DELETE);
  EXPECT_EQ(e->text_area()->GetValue(), "");
  later(1500, [] {
    wxUIActionSimulator keyboard;
    keyboard.Char(WXK_RETURN);
  });
  click(e->FindWindow(wxID_SAVE));
  ASSERT_TRUE(pump_until([&] { return w->macros.count("lift") == 0; }, 8000)) << logtext();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(10)));
  pump(200);
  EXPECT_FALSE(contains(rctext(), "macro lift")) << rctext();
  EXPECT_EQ(w->macros_menu->GetMenuItemCount(), 1u);
}

}  // namespace keys_test

namespace menus_on_screen {
using namespace ambrel;
using namespace gui_test;
using screen_test::child_screen;
using screen_test::run_on_screen;
using screen_test::screen_name;
using screen_test::ScreenSize;

// The whole screen as the X server shows it (open menus are windows of their own).
bool grab_screen(const fs::path& path) {
  pump(300);
  ChildProcess shot = spawn_words({"import", "-window", "root", path.string()}, Redirect::null, Redirect::null);
  return shot.wait() == 0 && fs::exists(path);
}

class OpenMenus : public keys_test::ShownWindow, public testing::WithParamInterface<ScreenSize> {};

// Each menu opened by its Alt key at the window's default size, and the about box, pictured.
TEST_P(OpenMenus, EachMenuOpensByItsAltKeyOnTheScreen) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam(), true));
    return;
  }
  write_text(rc,
             "set rpc_server False\nset last_window_width 800\nset last_window_height 500\n"
             "macro lift\n  G91\n  G1 Z5\n  G90\n\n");
  show();
  fs::create_directories(screenshots);
  wxMenuBar* bar = w->GetMenuBar();
  std::vector<wxMenu*> opened;
  w->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& e) {
    opened.push_back(e.GetMenu());
    e.Skip();
  });
  const std::string screen = screen_name(GetParam());
  for (const char* title : {"File", "Tools", "Advanced", "Settings", "Help"}) {
    SCOPED_TRACE(title);
    opened.clear();
    keys_test::press(std::tolower(title[0]), wxMOD_ALT);
    pump(300);
    ASSERT_GE(opened.size(), 1u);
    EXPECT_EQ(opened[0], bar->GetMenu(bar->FindMenu(title)));
    if (std::string(title) == "Settings") keys_test::press(WXK_RIGHT);  // the Macros submenu
    EXPECT_TRUE(grab_screen(screenshots / ("menu-" + std::string(title) + "-" + screen + ".png")));
    keys_test::press(WXK_ESCAPE);
    keys_test::press(WXK_ESCAPE);
    pump(200);
  }
  w->about();
  pump(800);
  EXPECT_TRUE(grab_screen(screenshots / ("about-" + screen + ".png")));
  keys_test::press(WXK_ESCAPE);
  pump(300);
}

// The macro editor with its find dialog beside it (or left of it where the screen ends), on
// the screen, pictured; both whole on the screen.
TEST_P(OpenMenus, TheMacroEditorAndItsFindDialogFitTheScreen) {
  if (!child_screen()) {
    ASSERT_TRUE(run_on_screen(GetParam(), true));
    return;
  }
  write_text(rc, "set rpc_server False\nmacro lift\n  G91\n  G1 Z5 ; Z-hop\n  G90\n\n");
  show();
  keys_test::later(300, [this] { w->macros_menu->SendEvent(w->macros_menu->FindItemByPosition(1)->GetId()); });
  ASSERT_TRUE(pump_until([&] { return bool(w->macro_editor); }, 5000)) << logtext();
  auto* editor = dynamic_cast<gui::MacroEditor*>(w->macro_editor.get());
  ASSERT_NE(editor, nullptr);
  pump(500);
  editor->text_area()->SetSelection(7, 8);  // the Z of "G1 Z5"
  editor->open_find();
  ASSERT_NE(editor->find_dialog(), nullptr);
  pump(800);
  const wxRect screen(wxPoint(0, 0), wxGetDisplaySize());
  EXPECT_TRUE(screen.Contains(editor->GetScreenRect()));
  const wxRect find = editor->find_dialog()->GetScreenRect();
  EXPECT_TRUE(screen.Contains(find)) << find.x << "," << find.y << " " << find.width << "x" << find.height;
  fs::create_directories(screenshots);
  EXPECT_TRUE(grab_screen(screenshots / ("macro-editor-find-" + screen_name(GetParam()) + ".png")));
  editor->Close();
  pump(300);
}

INSTANTIATE_TEST_SUITE_P(Screens, OpenMenus, testing::Values(ScreenSize{800, 500}, ScreenSize{1366, 768}),
                         [](const testing::TestParamInfo<ScreenSize>& info) { return screen_name(info.param); });

}  // namespace menus_on_screen
