// The main window's custom buttons, driven as a user drives them: the strip the rc file's button
// lines make, the button dialog, the context menus, moving, a real pointer drag of one button
// onto another, removal, the command reaching the virtual printer, a restart, and the legacy
// custombtn.txt. After every change the rc file holds exactly the buttons the strip shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <wx/clrpicker.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include "ambrel/gui/tools/button_edit.hpp"
#include "ambrel/gui/tools/custom_buttons.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "link_peers.hpp"
#include "screen_test.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

const char* kExample =
    "button 0 \"Home\" G28\n"
    "button 2 \"Cool\" /c \"blue\" M104 S0\n";

// Runs `action` once a modal message box is up over a dialog (from inside the box's own loop).
void when_message_box(std::function<void(wxDialog&)> action) {
  when_modal_of<wxGenericMessageDialog>(std::move(action));
}

struct Buttons : Window {
  wxUIActionSimulator user;

  void open_with(const std::string& lines) {
    write_text(rc, "set rpc_server False\n" + lines);
    open();
    ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen(); }));
    w->Raise();
    pump(200);
  }
  // The rc file's button lines, sorted (a new number's line goes to the end of the file).
  Lines rc_buttons() const {
    Lines out;
    std::istringstream in(rctext());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("button ", 0) == 0) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The strip as it shows: a button's label, "" for an empty slot.
  Lines strip() const {
    Lines out;
    for (wxWindow* widget : w->custombuttons_widgets) out.push_back(text_of(widget->GetLabel()));
    return out;
  }
  wxWindow* slot(size_t i) const { return w->custombuttons_widgets.at(i); }
  wxPoint centre(wxWindow* widget) const {
    const wxRect r = widget->GetScreenRect();
    return r.GetPosition() + wxPoint(r.width / 2, r.height / 2);
  }
  void click(wxWindow* widget) {
    user.MouseMove(centre(widget));
    pump(60);
    user.MouseClick();
    pump(150);
  }
  // A real right click on a widget; the window's menu comes to `menu_items` instead of popping up.
  struct MenuItem {
    std::string label;
    bool enabled;
    int id;
  };
  std::vector<MenuItem> menu_items;
  wxMenu* last_menu = nullptr;
  void right_click(wxWindow* widget, const std::string& choose = "") {
    menu_items.clear();
    w->show_button_menu = [this, choose](wxMenu& menu) {
      for (wxMenuItem* item : menu.GetMenuItems())
        menu_items.push_back({text_of(item->GetItemLabelText()), item->IsEnabled(), item->GetId()});
      for (const MenuItem& item : menu_items)
        if (item.label == choose) {
          wxCommandEvent event(wxEVT_MENU, item.id);
          menu.ProcessEvent(event);
        }
    };
    user.MouseMove(centre(widget));
    pump(60);
    user.MouseClick(wxMOUSE_BTN_RIGHT);
    pump(200);
  }
  bool enabled(const std::string& label) const {
    for (const MenuItem& item : menu_items)
      if (item.label == label) return item.enabled;
    ADD_FAILURE() << "no menu item " << label;
    return false;
  }
  // Fills the next button dialog and presses OK (or Cancel).
  void answer_dialog(const std::string& title, const std::string& command,
                     std::optional<wxColour> colour = std::nullopt, bool ok = true) {
    when_modal([=](wxDialog& d) {
      auto* dialog = dynamic_cast<gui::ButtonEdit*>(&d);
      ASSERT_NE(dialog, nullptr);
      dialog->name->SetValue(wxString::FromUTF8(title));
      dialog->command_box->SetValue(wxString::FromUTF8(command));
      dialog->use_colour->SetValue(bool(colour));
      if (colour) dialog->color->SetColour(*colour);
      wxCommandEvent press(wxEVT_BUTTON, ok ? wxID_OK : wxID_CANCEL);
      press.SetEventObject(dialog->FindWindow(ok ? wxID_OK : wxID_CANCEL));
      dialog->ProcessWindowEvent(press);
    });
  }
  void settle_strip(size_t widgets) {
    EXPECT_TRUE(pump_until([&] { return w->custombuttons_widgets.size() == widgets; })) << strip().size();
    pump(150);
  }
};

// The rc example: Home, an empty slot, a blue Cool button with white text, and "+"; a typed
// button line extends the strip at once, one out of range changes nothing.
TEST_F(Buttons, TheRcLinesMakeTheStrip) {
  open_with(kExample);
  ASSERT_EQ(strip(), (Lines{"Home", "", "Cool", "+"}));
  auto* home = dynamic_cast<wxButton*>(slot(0));
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(text_of(home->GetToolTipText()), "Execute command: G28");
  EXPECT_NE(dynamic_cast<wxStaticText*>(slot(1)), nullptr);
  auto* cool = dynamic_cast<wxButton*>(slot(2));
  ASSERT_NE(cool, nullptr);
  EXPECT_EQ(cool->GetBackgroundColour(), wxColour(0, 0, 255));
  EXPECT_EQ(cool->GetForegroundColour(), wxColour(255, 255, 255));
  EXPECT_EQ(text_of(cool->GetToolTipText()), "Execute command: M104 S0");
  EXPECT_EQ(text_of(slot(3)->GetToolTipText()), "Click to add new custom button");
  EXPECT_TRUE(w->cbuttonspanel->IsShownOnScreen());
  // a light colour keeps black text; custom buttons stay usable offline
  type("button 1 \"Mid\" /c \"#FFFFC0\" M105");
  settle_strip(4);
  EXPECT_EQ(strip(), (Lines{"Home", "Mid", "Cool", "+"}));
  EXPECT_NE(slot(1)->GetForegroundColour(), wxColour(255, 255, 255));
  EXPECT_TRUE(slot(1)->IsEnabled());
  type("button 64 \"Far\" G1");
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Custom button number should be between 0 and 63"); }));
  EXPECT_EQ(strip().size(), 4u);
  // typed lines are not saved: the file still has the two it had
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"Home\" G28", "button 2 \"Cool\" /c \"blue\" M104 S0"}));
}

// A bad button line is reported and skipped, the rest of the rc file is still read; the tabbed
// layout has the strip too.
TEST_F(Buttons, ABadLineIsSkippedAndTheTabbedLayoutHasTheStrip) {
  std::vector<std::string> records;
  std::mutex m;
  set_log_sink([&](LogLevel level, std::string_view text) {
    std::lock_guard lock(m);
    records.push_back(format_log_record(level, text));
  });
  open_with("button 0 \"Home\" G28\nbutton one \"Bad\" G1\nbutton 1 \"Fan\" M106\nset uimode Tabbed\n");
  {
    std::lock_guard lock(m);
    bool found = false;
    for (const std::string& r : records)
      found = found || contains(r, "skipped: the button number 'one' is not a whole number (button one \"Bad\" G1)");
    EXPECT_TRUE(found);
  }
  ASSERT_NE(w->notebook, nullptr);
  EXPECT_EQ(strip(), (Lines{"Home", "Fan", "+"}));
  EXPECT_TRUE(w->notebook->GetPage(0)->IsDescendant(w->cbuttonspanel));
}

// "+" and the dialog add a button at the first slot after the last one; the context menu edits,
// moves and removes; each time the rc file holds exactly the buttons of the strip.
TEST_F(Buttons, AddEditMoveAndRemoveRewriteTheRcFile) {
  open_with(kExample);
  answer_dialog("Fan", "M106", wxColour(255, 0, 0));
  click(slot(3));  // "+"
  settle_strip(5);
  EXPECT_EQ(strip(), (Lines{"Home", "", "Cool", "Fan", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"Home\" G28", "button 2 \"Cool\" /c \"blue\" M104 S0",
                                 "button 3 \"Fan\" /c \"rgb(255, 0, 0)\" M106"}));
  EXPECT_EQ(slot(3)->GetBackgroundColour(), wxColour(255, 0, 0));

  // the first button offers no move left, the last no move right
  right_click(slot(0));
  EXPECT_EQ(menu_items.size(), 4u);
  EXPECT_FALSE(enabled("Move left <<"));
  EXPECT_TRUE(enabled("Move right >>"));
  EXPECT_TRUE(enabled("Edit custom button 'Home'"));
  EXPECT_TRUE(enabled("Remove custom button 'Home'"));
  right_click(slot(3));
  EXPECT_TRUE(enabled("Move left <<"));
  EXPECT_FALSE(enabled("Move right >>"));
  // elsewhere on the main panel: one item
  w->show_button_menu = [this](wxMenu& menu) {
    menu_items.clear();
    for (wxMenuItem* item : menu.GetMenuItems()) menu_items.push_back({text_of(item->GetItemLabelText()), true, 0});
  };
  wxMouseEvent up(wxEVT_RIGHT_UP);
  up.SetEventObject(w->panel);
  w->panel->ProcessWindowEvent(up);
  ASSERT_EQ(menu_items.size(), 1u);
  EXPECT_EQ(menu_items[0].label, "Add custom button");

  // edit: the dialog shows the button; a new title and no colour
  when_modal([](wxDialog& d) {
    auto* dialog = dynamic_cast<gui::ButtonEdit*>(&d);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text_of(dialog->name->GetValue()), "Cool");
    EXPECT_EQ(text_of(dialog->command_box->GetValue()), "M104 S0");
    EXPECT_TRUE(dialog->use_colour->GetValue());
    EXPECT_TRUE(dialog->color->IsEnabled());
    EXPECT_EQ(dialog->color->GetColour(), wxColour(0, 0, 255));
    dialog->name->SetValue("  Cool down ");
    dialog->use_colour->SetValue(false);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog->ProcessWindowEvent(ok);
  });
  right_click(slot(2), "Edit custom button 'Cool'");
  settle_strip(5);
  pump_until([&] { return strip()[2] == "Cool down"; });
  EXPECT_EQ(strip(), (Lines{"Home", "", "Cool down", "Fan", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"Home\" G28", "button 2 \"Cool down\" M104 S0",
                                 "button 3 \"Fan\" /c \"rgb(255, 0, 0)\" M106"}));

  // move right into the empty slot, then left again
  right_click(slot(0), "Move right >>");
  EXPECT_TRUE(pump_until([&] { return strip()[1] == "Home"; }));
  EXPECT_EQ(strip(), (Lines{"", "Home", "Cool down", "Fan", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 1 \"Home\" G28", "button 2 \"Cool down\" M104 S0",
                                 "button 3 \"Fan\" /c \"rgb(255, 0, 0)\" M106"}));
  right_click(slot(3), "Move left <<");
  EXPECT_TRUE(pump_until([&] { return strip()[2] == "Fan"; }));
  EXPECT_EQ(rc_buttons(), (Lines{"button 1 \"Home\" G28", "button 2 \"Fan\" /c \"rgb(255, 0, 0)\" M106",
                                 "button 3 \"Cool down\" M104 S0"}));

  // remove button 1 of three (numbers 1, 2, 3 after the empty slot 0): the later ones move down
  right_click(slot(1), "Remove custom button 'Home'");
  settle_strip(4);
  EXPECT_EQ(strip(), (Lines{"", "Fan", "Cool down", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 1 \"Fan\" /c \"rgb(255, 0, 0)\" M106", "button 2 \"Cool down\" M104 S0"}));

  // removing the last buttons leaves the empty slot at the end, which a new button takes
  right_click(slot(2), "Remove custom button 'Cool down'");
  settle_strip(3);
  EXPECT_EQ(strip(), (Lines{"", "Fan", "+"}));
  right_click(slot(1), "Remove custom button 'Fan'");
  settle_strip(2);
  EXPECT_EQ(strip(), (Lines{"", "+"}));
  EXPECT_EQ(rc_buttons(), Lines{});
  answer_dialog("New", "M105");
  click(slot(1));
  EXPECT_TRUE(pump_until([&] { return strip() == Lines{"New", "+"}; })) << strip().size();
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"New\" M105"}));
}

// Remove button 1 of three: the rc file holds the lines for 0 and 1 only.
TEST_F(Buttons, RemovingButtonOneOfThreeRenumbersTheLines) {
  open_with("# my buttons\nbutton 0 \"A\" G28\nbutton 1 \"B\" M105\nbutton 2 \"C\" /c \"green\" M84\nset z_feedrate 200\n");
  right_click(slot(1), "Remove custom button 'B'");
  settle_strip(3);
  EXPECT_EQ(strip(), (Lines{"A", "C", "+"}));
  EXPECT_EQ(rctext(), "set rpc_server False\n# my buttons\nbutton 0 \"A\" G28\nbutton 1 \"C\" /c \"green\" M84\n"
                      "set z_feedrate 200\n");
}

// A real pointer drag of one button onto another swaps them, with the swap shown while dragging;
// dropped on an empty slot or on "+" nothing changes; the release runs no command.
TEST_F(Buttons, DraggingAButtonOntoAnotherSwapsThem) {
  open_with("button 0 \"Alpha\" G28\nbutton 1 \"Beta\" /c \"blue\" M105\nbutton 3 \"Gamma\" M84\n");
  // a wide window: the strip on one row, the buttons far enough apart to drag between
  w->SetSize(1500, 900);
  pump_until([&] { return w->cbuttonspanel->GetSize().x > 400; });
  pump(300);
  ASSERT_EQ(slot(0)->GetScreenPosition().y, slot(3)->GetScreenPosition().y);
  ASSERT_EQ(strip(), (Lines{"Alpha", "Beta", "", "Gamma", "+"}));
  auto drag = [&](wxWindow* from, wxWindow* to, const std::function<void()>& midway) {
    const wxPoint a = centre(from), b = centre(to);
    user.MouseMove(a);
    pump(80);
    user.MouseDown();
    pump(80);
    for (int step = 1; step <= 10; ++step) {
      user.MouseMove(a + (b - a) * step / 10);
      pump(40);
    }
    pump(100);
    if (midway) midway();
    user.MouseUp();
    pump(300);
  };
  const wxSize alpha = slot(0)->GetSize();
  drag(slot(0), slot(3), [&] {
    // the preview: the source shows the target, the target the dragged button
    EXPECT_EQ(text_of(slot(0)->GetLabel()), "Gamma");
    EXPECT_EQ(text_of(slot(3)->GetLabel()), "Alpha");
    // the empty slot is a place to drop on, as large as the button
    EXPECT_EQ(slot(2)->GetSize(), alpha);
  });
  settle_strip(5);
  EXPECT_TRUE(pump_until([&] { return strip()[0] == "Gamma"; }));
  EXPECT_EQ(strip(), (Lines{"Gamma", "Beta", "", "Alpha", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"Gamma\" M84", "button 1 \"Beta\" /c \"blue\" M105",
                                 "button 3 \"Alpha\" G28"}));
  // the dragged copy is gone
  std::vector<wxButton*> all;
  find_all(w->panel, all);
  for (wxButton* b : all) EXPECT_FALSE(b->GetLabel() == "Alpha" && !b->IsEnabled());

  const Lines before = rc_buttons();
  // over the empty slot the swap is previewed, but dropped there nothing changes
  drag(slot(1), slot(2), [&] {
    EXPECT_EQ(text_of(slot(1)->GetLabel()), "");
    EXPECT_EQ(text_of(slot(2)->GetLabel()), "Beta");
  });
  settle_strip(5);
  drag(slot(1), slot(4), {});  // "+"
  settle_strip(5);
  EXPECT_EQ(strip(), (Lines{"Gamma", "Beta", "", "Alpha", "+"}));
  EXPECT_EQ(rc_buttons(), before);
  // no button ran (offline, a G-code would have said so), and a short press is still a click
  EXPECT_FALSE(contains(logtext(), "Printer is not online.")) << logtext();
  click(slot(0));
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "Printer is not online."); })) << logtext();
}

// A click runs the command on the command thread: G-code reaches the printer, and a command
// sees which button ran it; Ctrl+click opens the menu instead.
TEST_F(Buttons, AClickSendsTheCommandToThePrinter) {
  const std::string record = link_test::temp_path("buttons-record");
  link_test::VirtualPrinter printer({"--record", record});
  open_with("set monitor False\nbutton 0 \"Fan\" M106 S128\nbutton 1 \"Who\" whoami\n");
  int ran_for = -2;
  w->add_command("whoami", {[&](const std::string&) { ran_for = w->cur_button; }, {}, {}});
  ASSERT_TRUE(connect_to(printer.address));
  click(slot(0));
  EXPECT_TRUE(pump_until([&] {
    for (const std::string& line : link_test::read_lines(record))
      if (contains(line, "M106 S128")) return true;
    return false;
  })) << logtext();
  click(slot(1));
  EXPECT_TRUE(pump_until([&] { return ran_for != -2; }));
  EXPECT_EQ(ran_for, 1);
  EXPECT_EQ(w->cur_button.load(), -1);
  // Ctrl held: the menu, not the command
  menu_items.clear();
  w->show_button_menu = [this](wxMenu& menu) {
    for (wxMenuItem* item : menu.GetMenuItems()) menu_items.push_back({text_of(item->GetItemLabelText()), true, 0});
  };
  ran_for = -2;
  user.MouseMove(centre(slot(1)));
  pump(50);
  user.KeyDown(WXK_CONTROL);
  pump(50);
  user.MouseClick();
  pump(100);
  user.KeyUp(WXK_CONTROL);
  pump(200);
  EXPECT_EQ(ran_for, -2);
  ASSERT_FALSE(menu_items.empty());
  EXPECT_EQ(menu_items[0].label, "Edit custom button 'Who'");
  close();
  std::remove(record.c_str());
}

// Buttons made in the dialog are there again after a restart.
TEST_F(Buttons, ButtonsSurviveARestart) {
  open_with("");
  ASSERT_EQ(strip(), (Lines{"+"}));
  answer_dialog("Level", "G29", wxColour(0, 128, 0));
  click(slot(0));
  settle_strip(2);
  answer_dialog("Park", "G1 X0 Y200");
  click(slot(1));
  settle_strip(3);
  close();
  open();
  pump(200);
  EXPECT_EQ(strip(), (Lines{"Level", "Park", "+"}));
  EXPECT_EQ(slot(0)->GetBackgroundColour(), wxColour(0, 128, 0));
  EXPECT_EQ(slot(0)->GetForegroundColour(), wxColour(255, 255, 255));
  EXPECT_EQ(text_of(slot(1)->GetToolTipText()), "Execute command: G1 X0 Y200");
}

// The dialog refuses texts the rc file cannot hold, with a message, and keeps them to correct;
// "..." is offered for macro names and opens the macro editor, whose name fills the fields.
TEST_F(Buttons, TheDialogRefusesTextsTheRcFileCannotHold) {
  open_with("button 0 \"Home\" G28\nmacro warm M104 S200\n");
  const std::string saved = rctext();
  for (const auto& [title, command] : std::vector<std::pair<std::string, std::string>>{
           {"Say \"hi\"", "M117 hi"}, {"Hi", "M117 \"hi\""}, {"Two\nlines", "M105"}, {"Hi", "M105\rM84"}}) {
    SCOPED_TRACE(title + " / " + command);
    std::string message;
    bool still_open = false;
    when_modal([&](wxDialog& d) {
      auto* dialog = dynamic_cast<gui::ButtonEdit*>(&d);
      ASSERT_NE(dialog, nullptr);
      dialog->name->SetValue(wxString::FromUTF8(title));
      dialog->command_box->SetValue(wxString::FromUTF8(command));
      when_message_box([&](wxDialog& box) {
        std::vector<wxStaticText*> texts;
        find_all(&box, texts);
        for (wxStaticText* t : texts) message += text_of(t->GetLabel());
        box.EndModal(wxID_OK);
      });
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      dialog->ProcessWindowEvent(ok);
      still_open = dialog->IsModal();
      dialog->EndModal(wxID_CANCEL);
    });
    w->cbutton_edit(std::nullopt);
    pump(100);
    EXPECT_TRUE(still_open);
    EXPECT_TRUE(contains(message, "cannot hold a double quote, a line break, a carriage return or a NUL")) << message;
    EXPECT_EQ(rctext(), saved);
    EXPECT_EQ(strip(), (Lines{"Home", "+"}));
  }

  // "..." for an empty command, a macro, or a name a new macro may take; not for G-code or a
  // built-in command
  gui::ButtonEditOptions options;
  options.macro_names = {"warm"};
  options.is_builtin = [this](const std::string& name) { return w->is_builtin(name); };
  gui::ButtonEdit dialog(w, options);
  for (const auto& [command, allowed] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"warm", true}, {"new_macro_1", true}, {"home", false}, {"G1 X10", false}, {"caf\xc3\xa9", false}}) {
    dialog.command_box->SetValue(wxString::FromUTF8(command));
    EXPECT_EQ(dialog.macro_button->IsEnabled(), allowed) << command;
  }
  // the drop-down lists an empty entry and the macros
  ASSERT_EQ(dialog.command_box->GetCount(), 2u);
  EXPECT_EQ(dialog.command_box->GetString(1), "warm");

  // "..." in the window's dialog opens the editor for the macro named, modal over the dialog so
  // that it takes the pointer and the keys; the macro's name fills the command and the title
  std::string typed, title_then;
  when_modal([&](wxDialog& d) {
    auto* dialog = dynamic_cast<gui::ButtonEdit*>(&d);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->command_box->GetCount(), 2u);
    dialog->command_box->SetValue("warm");
    when_modal_of<gui::MacroEditor>([&](wxDialog& e) {
      auto* editor = static_cast<gui::MacroEditor*>(&e);
      pump(300);
      wxUIActionSimulator keys;
      const wxRect area = editor->text_area()->GetScreenRect();
      keys.MouseMove(area.GetPosition() + wxPoint(area.width / 2, area.height / 2));
      pump(60);
      keys.MouseClick();
      pump(100);
      keys.Char(WXK_END, wxMOD_CONTROL);
      keys.Text(" x");
      pump(200);
      typed = text_of(editor->text_area()->GetValue());
      editor->save();
    });
    wxCommandEvent press(wxEVT_BUTTON, dialog->macro_button->GetId());
    press.SetEventObject(dialog->macro_button);
    dialog->macro_button->ProcessWindowEvent(press);
    pump_until([&] { return dialog->name->GetValue() == "warm"; });
    title_then = text_of(dialog->name->GetValue());
    EXPECT_EQ(text_of(dialog->command_box->GetValue()), "warm");
    dialog->EndModal(wxID_CANCEL);
  });
  w->cbutton_edit(std::nullopt);
  pump(100);
  EXPECT_EQ(typed, "M104 S200 x");
  EXPECT_EQ(title_then, "warm");
  EXPECT_TRUE(pump_until([&] { return contains(rctext(), "macro warm M104 S200 x\n"); })) << rctext();
}

// The custom buttons of an earlier release's custombtn.txt move into the rc file once; with
// buttons in both, the rc file's win and two warnings say so.
TEST_F(Buttons, TheLegacyButtonFileMovesIntoTheRcFile) {
  const fs::path was = fs::current_path();
  const fs::path work = home / "work";
  fs::create_directories(work);
  fs::current_path(work);
  write_text(work / "custombtn.txt",
             "# my old buttons\n"
             "btns = [\n"
             "  [\"Home\", \"G28\", [300, 0, 0]],\n"
             "  None,\n"
             "  ('Fan', 'M106 S255', 'blue'),\n"
             "  [\"Off\", \"M84\"],\n"
             "]\n");
  open_with("");
  EXPECT_EQ(strip(), (Lines{"Home", "", "Fan", "Off", "+"}));
  EXPECT_EQ(rc_buttons(), (Lines{"button 0 \"Home\" /c \"#2C0000\" G28", "button 2 \"Fan\" /c \"blue\" M106 S255",
                                 "button 3 \"Off\" M84"}));
  EXPECT_TRUE(fs::exists(work / "custombtn.old"));
  EXPECT_EQ(read_text(work / "custombtn.txt"),
            "# I moved all your custom buttons into .larrickrc.\n"
            "# Please don't add them here any more.\n"
            "# Backup of your old buttons is in custombtn.old\n");
  close();
  // the note is read as no buttons; an old file beside buttons in the rc file is ignored
  open();
  EXPECT_EQ(strip(), (Lines{"Home", "", "Fan", "Off", "+"}));
  close();
  fs::rename(work / "custombtn.old", work / "custombtn.txt");
  open();
  EXPECT_EQ(strip(), (Lines{"Home", "", "Fan", "Off", "+"}));
  const std::string log = read_text(home / "ambrel.log");
  EXPECT_TRUE(contains(log, "Note!!! You have specified custom buttons in both custombtn.txt and .larrickrc")) << log;
  EXPECT_TRUE(contains(log, "Ignoring custombtn.txt. Remove all current buttons to revert to custombtn.txt"));
  EXPECT_TRUE(fs::exists(work / "custombtn.txt"));
  close();
  fs::current_path(was);
}

TEST(ButtonList, ChangesAndTheirRcLines) {
  gui::ButtonList list;
  auto make = [](const char* label) {
    auto b = std::make_shared<gui::SpecialButton>();
    b->label = label;
    b->command = "M105";
    return b;
  };
  EXPECT_EQ(gui::new_button_number(list), 0);
  gui::place_button(list, 2, make("C"));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(gui::new_button_number(list), 3);
  EXPECT_EQ(gui::button_rc_definition(list, 1), "");
  EXPECT_EQ(gui::button_rc_definition(list, 2), "button 2 \"C\" M105");
  EXPECT_EQ(gui::swap_buttons(list, 2, 3), (std::vector<int>{2, 3}));  // one past the end appends a slot
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(gui::new_button_number(list), 4);
  EXPECT_TRUE(gui::swap_buttons(list, 3, 5).empty());
  EXPECT_TRUE(gui::swap_buttons(list, 63, 64).empty());
  EXPECT_EQ(gui::swap_buttons(list, 3, 2), (std::vector<int>{3, 2}));
  gui::drop_trailing_empty(list);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(gui::remove_button(list, 0), (std::vector<int>{0, 1, 2}));  // the removed one up to the former last
  EXPECT_EQ(gui::new_button_number(list), 2);
  // colours: the standard name, else #RRGGBB; a triple modulo 256
  EXPECT_EQ(gui::colour_rc_text(wxColour(0, 0, 255)), "blue");
  EXPECT_EQ(gui::colour_rc_text(wxColour(1, 2, 3)), "#010203");
  EXPECT_EQ(gui::colour_rc_text(256 + 1, 2, -253), "#010203");
  EXPECT_TRUE(gui::needs_white_text(wxColour(0, 0, 255)));
  EXPECT_FALSE(gui::needs_white_text(wxColour(255, 255, 192)));
  // a colour the toolkit does not know is kept as written
  ButtonLine line{4, "X", std::string("no-such-colour"), "M105"};
  auto record = gui::button_from_line(line);
  EXPECT_FALSE(record->background);
  EXPECT_EQ(gui::button_colour_text(*record), std::optional<std::string>("no-such-colour"));
  EXPECT_TRUE(gui::parse_legacy_buttons("# nothing here\n").empty());
  EXPECT_TRUE(gui::parse_legacy_buttons("btns = [\n").empty());
}

// ---- on real screens with openbox ----

class StripOnScreen : public testing::TestWithParam<screen_test::ScreenSize> {};

INSTANTIATE_TEST_SUITE_P(Screens, StripOnScreen,
                         testing::Values(screen_test::ScreenSize{800, 500}, screen_test::ScreenSize{1366, 768}),
                         [](const testing::TestParamInfo<screen_test::ScreenSize>& info) {
                           return screen_test::screen_name(info.param);
                         });

// A strip of several colours, whole in the window, in the standard and the tabbed layout, with a
// picture of each; nothing of the toolkit's complaints.
TEST_P(StripOnScreen, ColouredButtonsAreWholeInTheWindow) {
  if (!screen_test::child_screen()) {
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  const std::string lines =
      "button 0 \"Home\" G28\n"
      "button 1 \"Preheat\" /c \"red\" M104 S200\n"
      "button 2 \"Cool\" /c \"blue\" M104 S0\n"
      "button 4 \"Fan on\" /c \"#FFD700\" M106\n"
      "button 5 \"Fan off\" /c \"rgb(0, 100, 0)\" M107\n"
      "button 6 \"Level bed\" /c \"#E0E0FF\" G29\n"
      "button 7 \"Park\" /c \"black\" G1 X0 Y200\n";
  for (const char* mode : {"", "set uimode Tabbed\n"}) {
    SCOPED_TRACE(mode);
    const fs::path home = console_test::fresh_console_home("strip");
    const fs::path rc = home / "testrc";
    console_test::write_text(rc, std::string("set rpc_server False\n") + mode + lines);
    auto* w = new TolvaneWindow(wxTheApp, {"-c", rc.string()});
    wxWeakRef<wxFrame> alive(w);
    w->show_window();
    pump_until([&] { return w->IsShownOnScreen(); });
    pump(1500);
    wxUIActionSimulator().MouseMove(wxGetDisplaySize().x - 1, wxGetDisplaySize().y - 1);
    pump(200);
    // a page that scrolls (the tabbed layout on a small screen) is scrolled to the strip
    for (wxWindow* up = w->cbuttonspanel->GetParent(); up; up = up->GetParent())
      if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(up)) {
        int unit_x = 1, unit_y = 1;
        scrolled->GetScrollPixelsPerUnit(&unit_x, &unit_y);
        const wxPoint at = scrolled->CalcUnscrolledPosition(scrolled->ScreenToClient(w->cbuttonspanel->GetScreenPosition()));
        const int bottom = at.y + w->cbuttonspanel->GetSize().y - scrolled->GetClientSize().y;
        if (bottom > 0 && unit_y > 0) scrolled->Scroll(-1, (bottom + unit_y - 1) / unit_y);
        pump(300);
        break;
      }
    const wxRect frame = w->GetScreenRect();
    ASSERT_EQ(w->custombuttons_widgets.size(), 9u);
    for (wxWindow* widget : w->custombuttons_widgets) {
      if (!dynamic_cast<wxButton*>(widget)) continue;
      EXPECT_TRUE(widget->IsShownOnScreen()) << text_of(widget->GetLabel());
      EXPECT_TRUE(frame.Contains(widget->GetScreenRect())) << text_of(widget->GetLabel());
      EXPECT_GE(widget->GetSize().x, widget->GetBestSize().x) << text_of(widget->GetLabel());
    }
    const std::string name = std::string(*mode ? "tabbed" : "standard") + "-" +
                             screen_test::screen_name(*screen_test::child_screen());
    const fs::path shots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
    save_screenshot(w, (shots / ("custom-buttons-" + name + ".png")).string());
    alive->Close(true);
    pump_until([&] { return !alive; });
    set_log_sink({});
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

}  // namespace
