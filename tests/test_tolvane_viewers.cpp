// Small behaviours of the main window around its controls and viewers, driven for real against
// the virtual printer: the heater messages' number form, the quiet position request after a jog
// or a home, the separate 3D window taking up colours from the options dialog, and the tool
// selector of the tabbed layouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <wx/clrpicker.h>
#include <wx/notebook.h>
#include <wx/wx.h>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/widgets.hpp"
#include "link_peers.hpp"
#include "tolvane_printer_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using Lines = std::vector<std::string>;

const fs::path kShots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void click(wxWindow* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

template <class T>
T* first_child(wxWindow* root) {
  if (auto* found = dynamic_cast<T*>(root)) return found;
  for (wxWindow* child : root->GetChildren())
    if (T* found = first_child<T>(child)) return found;
  return nullptr;
}

// A main window connected to the virtual printer, which records every line it receives.
struct Connected : ConnectedWindow {};

}  // namespace

// The window says the temperature it set the way printf's %g writes it: whole numbers without a
// decimal point, fractions as they are.
TEST_F(Connected, HeaterMessagesWriteTheTemperatureInItsShortForm) {
  connect();
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* sent;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"hotend preset from the drop-down",
       [&] {
         w->htemp->SetValue("185.0 (PLA)");
         click(w->settbtn);
       },
       "M104 S185.0", "Setting hotend temperature to 185 degrees Celsius."},
      {"typed fraction", [&] { type("settemp 192.5"); }, "M104 S192.5", "Setting hotend temperature to 192.5 degrees Celsius."},
      {"hotend off", [&] { click(w->settoff); }, "M104 S0.0", "Setting hotend temperature to 0 degrees Celsius."},
      {"bed preset",
       [&] {
         w->btemp->SetValue("60.0 (PLA)");
         click(w->setbbtn);
       },
       "M140 S60.0", "Setting bed temperature to 60 degrees Celsius."},
      {"typed bed", [&] { type("bedtemp 110"); }, "M140 S110", "Setting bed temperature to 110 degrees Celsius."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(received(1), Lines{c.sent});
    EXPECT_TRUE(pump_until([&] { return contains(logtext(), c.message); })) << logtext();
  }
  EXPECT_FALSE(contains(logtext(), ".0 degrees Celsius")) << logtext();
}

// A jog or a home is followed by a position request that the log does not show: neither the
// line sent nor the printer's report. The report still moves the window's idea of the head. A
// position request the user types shows both.
TEST_F(Connected, JogsAndHomesAskForThePositionQuietly) {
  connect();
  w->moveXY(10, 0);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 X10.0 F3000", "G90", "M114"}));
  EXPECT_TRUE(pump_until([&] { return w->current_pos[0] == 10; })) << logtext();
  w->moveZ(2);
  EXPECT_EQ(received(4), (Lines{"G91", "G0 Z2.0 F100", "G90", "M114"}));
  EXPECT_TRUE(pump_until([&] { return w->current_pos[2] == 2; })) << logtext();
  w->homeButtonClicked("x");
  EXPECT_EQ(received(2), (Lines{"G28 X0", "M114"}));
  EXPECT_TRUE(pump_until([&] { return w->current_pos[0] == 0; })) << logtext();
  w->homeButtonClicked("center");
  EXPECT_EQ(received(2), (Lines{"G0 X100.0 Y100.0 F3000", "M114"}));
  EXPECT_TRUE(pump_until([&] { return w->current_pos[0] == 100 && w->current_pos[1] == 100; })) << logtext();
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(5)));
  pump(300);
  std::string log = logtext();
  EXPECT_FALSE(contains(log, "SENDING: M114")) << log;
  EXPECT_FALSE(contains(log, "Count")) << log;  // the position report
  EXPECT_TRUE(contains(log, "SENDING: G0 X100.0 Y100.0 F3000")) << log;  // the centre move is a typed line

  type("M114");
  EXPECT_EQ(received(1), Lines{"M114"});
  EXPECT_TRUE(pump_until([&] { return contains(logtext(), "SENDING: M114") && contains(logtext(), "Count"); }))
      << logtext();
}

// Offline, a jog sends nothing and asks for no position (the move says the printer is offline).
TEST_F(Window, AJogOfflineAsksForNoPosition) {
  open();
  w->moveXY(10, 0);
  ASSERT_TRUE(w->wait_for_commands(std::chrono::seconds(5)));
  pump(200);
  EXPECT_FALSE(contains(logtext(), "M114")) << logtext();
}

// A colour changed in the options dialog reaches the separate 3D window as it reaches the
// embedded one: its model is drawn in the new colour, and its background follows too.
TEST_F(Window, TheSeparate3DWindowTakesUpColoursFromTheOptions) {
  write_text(rc, "set rpc_server False\nset viz3d True\n");
  open();
  auto* embedded = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz);
  auto* separate = dynamic_cast<gui::GcodeViewFrame*>(w->viz_window());
  ASSERT_TRUE(embedded && separate) << logtext();
  w->show_viz_window();
  w->do_load(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  ASSERT_TRUE(pump_until(
      [&] {
        auto model = separate->current_model();
        return model && model->fully_loaded() && model->initialized() && embedded->current_model() &&
               embedded->current_model()->initialized();
      },
      20000))
      << logtext();
  pump(200);

  // the cube's top from straight above is at the middle of the view
  auto middle = [](gui::wxGLPanel* view) {
    wxImage image = view->snapshot();
    EXPECT_TRUE(image.IsOk());
    const int x = image.GetWidth() / 2, y = image.GetHeight() / 2;
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
  };
  auto corner = [](gui::wxGLPanel* view) {
    wxImage image = view->snapshot();
    return wxColour(image.GetRed(2, 2), image.GetGreen(2, 2), image.GetBlue(2, 2));
  };
  const wxColour before = middle(separate->glpanel);
  EXPECT_GT(before.Red(), before.Green() + 60) << before.GetAsString();  // the default tool colour, red

  when_modal([&](wxDialog& dialog) {
    auto picker = [&](const char* name) {
      auto editor = gui::widget_editor(w->settings.at(name));
      return editor ? first_child<wxColourPickerCtrl>(editor->widget()) : nullptr;
    };
    auto* tool = picker("gcview_color_tool0");
    auto* background = picker("gcview_color_background");
    if (tool && background) {
      tool->SetColour(wxColour(0x00, 0xFF, 0x00, 0xFF));
      background->SetColour(wxColour(0x40, 0x40, 0x80, 0xFF));
    }
    dialog.EndModal(wxID_OK);
  });
  w->show_options();
  EXPECT_EQ(w->settings.get_string("gcview_color_tool0"), "#00FF00FF");
  pump(300);
  for (gui::wxGLPanel* view : {static_cast<gui::wxGLPanel*>(separate->glpanel), static_cast<gui::wxGLPanel*>(embedded)}) {
    SCOPED_TRACE(view == static_cast<gui::wxGLPanel*>(embedded) ? "embedded" : "separate");
    const wxColour after = middle(view);
    EXPECT_GT(after.Green(), after.Red() + 60) << after.GetAsString();
    EXPECT_EQ(corner(view), wxColour(0x40, 0x40, 0x80));
  }
  EXPECT_EQ(separate->current_model()->color_tool0, (gl::Color{0, 1, 0, 1}));
  fs::create_directories(kShots);
  EXPECT_TRUE(save_screenshot(separate, (kShots / "gcview-frame-recoloured.png").string()));
}

// Both tabbed layouts give a printer with two or more extruders its tool selector, beside
// Extrude and Reverse on the "Commands" page: a button flipping between 0 and 1 for two, a
// drop-down of the tools for more. It is a printer control, and it selects the tool.
TEST_F(Connected, TabbedLayoutsHaveAToolSelector) {
  struct Case {
    const char* uimode;
    int extruders;
  };
  for (const Case& c : std::vector<Case>{{"Tabbed", 2}, {"Tabbed with platers", 3}, {"Tabbed", 1}}) {
    SCOPED_TRACE(std::string(c.uimode) + ", extruders " + std::to_string(c.extruders));
    connect(fmt::format("set uimode {}\nset extruders {}\n", c.uimode, c.extruders));
    ASSERT_NE(w->notebook, nullptr);
    wxWindow* extrude = w->btndict.at("tolvane_extrude");
    fs::create_directories(kShots);
    for (wxSize size : {wxSize(800, 600), wxSize(1366, 768)}) {
      w->SetSize(size);
      pump(300);
      const std::string name = fmt::format("tolvane-tabbed-tools{}-{}x{}.png", c.extruders, size.x, size.y);
      EXPECT_TRUE(save_screenshot(w, (kShots / name).string()));
    }
    if (c.extruders < 2) {
      EXPECT_EQ(w->extrudersel, nullptr);
    } else {
      ASSERT_NE(w->extrudersel, nullptr);
      w->notebook->SetSelection(0);
      pump(100);
      EXPECT_TRUE(w->notebook->GetPage(0)->IsDescendant(w->extrudersel));
      EXPECT_TRUE(w->extrudersel->IsShownOnScreen());
      EXPECT_TRUE(w->extrudersel->IsEnabled());  // online
      // on Extrude's row, before it
      const wxRect sel = w->extrudersel->GetScreenRect(), ext = extrude->GetScreenRect();
      EXPECT_LT(sel.GetRight(), ext.GetLeft());
      EXPECT_TRUE(sel.GetTop() < ext.GetBottom() && ext.GetTop() < sel.GetBottom()) << sel.y << " " << ext.y;
      if (c.extruders == 2) {
        auto* button = dynamic_cast<wxButton*>(w->extrudersel);
        ASSERT_NE(button, nullptr);
        click(button);
        EXPECT_EQ(gui::from_wx(button->GetLabel()), "1");
        EXPECT_EQ(received(1), Lines{"T1"});
        click(button);
        EXPECT_EQ(received(1), Lines{"T0"});
      } else {
        auto* combo = dynamic_cast<wxComboBox*>(w->extrudersel);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->GetCount(), unsigned(c.extruders));
        combo->SetSelection(2);
        wxCommandEvent pick(wxEVT_COMBOBOX, combo->GetId());
        pick.SetEventObject(combo);
        combo->GetEventHandler()->ProcessEvent(pick);
        EXPECT_EQ(received(1), Lines{"T2"});
      }
      // offline the selector waits for the printer like the other printer controls
      w->disconnect();
      ASSERT_TRUE(pump_until([&] { return !w->extrudersel->IsEnabled(); })) << logtext();
    }
    close();
    printer.reset();
  }
}
