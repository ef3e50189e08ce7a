// The settings' editing widgets, the options dialog with a real console host and its rc file,
// the temperature gauge and the small helpers, in real windows under X.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <wx/clrpicker.h>
#include <wx/combobox.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/statline.h>

#include "ambrel/base/paths.hpp"
#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/gui/widgets.hpp"
#include "console_fixture.hpp"
#include "gui_fixture.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::find_all;
using gui_test::pump;
using gui_test::pump_until;

namespace {

const std::string kShots = std::string(AMBREL_BIN_DIR) + "/..";

// A frame to hold widgets for one test; destroyed (and its widgets with it) at the end.
struct Frame {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "widgets");
  Frame() { frame->Show(); }
  ~Frame() {
    frame->Destroy();
    pump(10);
  }
  wxWindow* operator->() const { return frame; }
};

template <class T>
T* first(wxWindow* root) {
  std::vector<T*> all;
  find_all(root, all);
  return all.empty() ? nullptr : all.front();
}

void ctrl_double_click(wxWindow* w, bool ctrl = true) {
  wxMouseEvent e(wxEVT_LEFT_DCLICK);
  e.SetEventObject(w);
  e.SetControlDown(ctrl);
  w->GetEventHandler()->ProcessEvent(e);
}

}  // namespace

// Each kind shows the stored value, and update() stores the edited widget's content in the
// setting's type and format; an untouched widget gives back exactly the value it was given.
TEST(SettingWidgets, EachKindRoundTrips) {
  struct Case {
    std::function<std::unique_ptr<Setting>()> make;
    std::function<void(wxWindow*)> check_shown;  // the widget shows the value
    std::function<void(wxWindow*)> edit;
    SettingValue expected;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<StringSetting>("port", "/dev/ttyUSB0"); },
       [](wxWindow* w) { EXPECT_EQ(static_cast<wxTextCtrl*>(w)->GetValue(), "/dev/ttyUSB0"); },
       [](wxWindow* w) { static_cast<wxTextCtrl*>(w)->ChangeValue("/dev/ttyACM1"); }, SettingValue("/dev/ttyACM1")},
      {[] { return std::make_unique<DirSetting>("log_path", "/tmp"); },
       [](wxWindow* w) { EXPECT_EQ(first<wxTextCtrl>(w)->GetValue(), "/tmp"); },
       [](wxWindow* w) { first<wxTextCtrl>(w)->ChangeValue("/var/tmp"); }, SettingValue("/var/tmp")},
      {[] {
         return std::make_unique<ComboSetting>("baudrate", 115200LL, std::vector<std::string>{"9600", "115200"});
       },
       [](wxWindow* w) { EXPECT_EQ(static_cast<wxComboBox*>(w)->GetValue(), "115200"); },
       [](wxWindow* w) { static_cast<wxComboBox*>(w)->ChangeValue("250000"); }, SettingValue(250000LL)},
      {[] {
         return std::make_unique<ComboSetting>("mainviz", "3D", std::vector<std::string>{"2D", "3D", "None"},
                                               SettingText{}, true);
       },
       [](wxWindow* w) { EXPECT_EQ(static_cast<wxChoice*>(w)->GetStringSelection(), "3D"); },
       [](wxWindow* w) { static_cast<wxChoice*>(w)->SetStringSelection("None"); }, SettingValue("None")},
      {[] { return std::make_unique<SpinSetting>("xy_feedrate", 3000, 0, 50000); },
       [](wxWindow* w) { EXPECT_EQ(static_cast<wxSpinCtrl*>(w)->GetValue(), 3000); },
       [](wxWindow* w) { static_cast<wxSpinCtrl*>(w)->SetValue(4500); }, SettingValue(4500LL)},
      {[] { return std::make_unique<FloatSpinSetting>("gcview_path_width", 0.4, 0.01, 2, SettingText{}, 0.05); },
       [](wxWindow* w) {
         auto* spin = static_cast<wxSpinCtrlDouble*>(w);
         EXPECT_DOUBLE_EQ(spin->GetValue(), 0.4);
         EXPECT_EQ(spin->GetDigits(), 2u);
         EXPECT_DOUBLE_EQ(spin->GetIncrement(), 0.05);
       },
       [](wxWindow* w) { static_cast<wxSpinCtrlDouble*>(w)->SetValue(0.45); }, SettingValue(0.45)},
      {[] { return std::make_unique<BooleanSetting>("dtr", true); },
       [](wxWindow* w) { EXPECT_TRUE(static_cast<wxCheckBox*>(w)->GetValue()); },
       [](wxWindow* w) { static_cast<wxCheckBox*>(w)->SetValue(false); }, SettingValue(false)},
      // colours: the picker's colour is stored upper-case, with alpha only for RGBA settings
      {[] { return std::make_unique<ColorSetting>("graph_color_text", "#172c2c", SettingText{}, false); },
       [](wxWindow* w) {
         EXPECT_EQ(first<wxTextCtrl>(w)->GetValue(), "#172c2c");
         EXPECT_EQ(first<wxColourPickerCtrl>(w)->GetColour(), wxColour(0x17, 0x2C, 0x2C));
       },
       [](wxWindow* w) { first<wxColourPickerCtrl>(w)->SetColour(wxColour(0x12, 0x34, 0xAB, 0x40)); },
       SettingValue("#1234AB")},
      {[] { return std::make_unique<ColorSetting>("gcview_color_tool0", "#FF000099"); },
       [](wxWindow* w) { EXPECT_EQ(first<wxColourPickerCtrl>(w)->GetColour().Alpha(), 0x99); },
       [](wxWindow* w) { first<wxTextCtrl>(w)->SetValue("#0a0b0c80"); },  // typing moves the picker
       SettingValue("#0A0B0C80")},
      // build dimensions: parsed into the nine boxes, written back in the fixed format
      {[] { return std::make_unique<BuildDimensionsSetting>("build_dimensions", "300x300"); },
       [](wxWindow* w) {
         std::vector<wxSpinCtrlDouble*> boxes;
         find_all(w, boxes);
         ASSERT_EQ(boxes.size(), 9u);
         const double expected[9] = {300, 300, 100, 0, 0, 0, 0, 0, 0};
         for (size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(boxes[i]->GetValue(), expected[i]) << i;
         EXPECT_EQ(boxes[0]->GetMin(), 0);
         EXPECT_EQ(boxes[3]->GetMin(), -2000);
         EXPECT_EQ(boxes[8]->GetMax(), 2000);
       },
       [](wxWindow* w) {
         std::vector<wxSpinCtrlDouble*> boxes;
         find_all(w, boxes);
         boxes[2]->SetValue(150.5);
         boxes[3]->SetValue(-10);
         boxes[8]->SetValue(2.25);
       },
       SettingValue("300.00x300.00x150.50-10.00+0.00+0.00+0.00+0.00+2.25")},
  };
  for (const auto& c : cases) {
    Frame f;
    auto setting = c.make();
    SCOPED_TRACE(setting->name());
    const SettingValue before = setting->value();
    wxWindow* w = get_widget(*setting, f.frame);
    ASSERT_NE(w, nullptr);
    c.check_shown(w);
    setting->update();  // untouched: the very same value, not a reformatted one
    EXPECT_EQ(setting->value(), before);
    c.edit(w);
    setting->update();
    EXPECT_EQ(setting->value(), c.expected);
    // writing the value shows it again
    setting->set_value(before);
    setting->update();
    EXPECT_EQ(setting->value(), before);
    setting->detach_editor();
  }
}

// A value the widget cannot hold as is (below the spin range, a choice not offered) is kept
// by an untouched widget, so opening and closing the dialog changes nothing.
TEST(SettingWidgets, UntouchedWidgetKeepsValuesItCannotShow) {
  Frame f;
  SpinSetting extruders("extruders", 0, 1, 5);
  ComboSetting viz("mainviz", "4D", {"2D", "3D"}, SettingText{}, false);
  auto* spin = static_cast<wxSpinCtrl*>(get_widget(extruders, f.frame));
  get_widget(viz, f.frame);
  EXPECT_EQ(spin->GetValue(), 1);
  extruders.update();
  EXPECT_EQ(extruders.value(), SettingValue(0LL));
  spin->SetValue(3);
  extruders.update();
  EXPECT_EQ(extruders.value(), SettingValue(3LL));
  extruders.detach_editor();
  viz.detach_editor();
}

// A value written on another thread reaches the widget through the event loop; once the
// widget is gone, writes (also those already posted) are harmless and the editor is detached.
TEST(SettingWidgets, ValuesFromOtherThreadsAndDestroyedWidgets) {
  SpinSetting total("total", 0, 0, 100000);
  auto* frame = new wxFrame(nullptr, wxID_ANY, "threads");
  auto* spin = static_cast<wxSpinCtrl*>(get_widget(total, frame));
  frame->Show();

  std::thread([&] { total.set_value(1234LL); }).join();
  EXPECT_EQ(spin->GetValue(), 0);  // not touched from the other thread
  EXPECT_TRUE(pump_until([&] { return spin->GetValue() == 1234; }));

  // posted, then the widget goes before the post is handled
  std::thread([&] { total.set_value(777LL); }).join();
  ASSERT_NE(total.editor(), nullptr);
  spin->Destroy();  // a child goes at once
  EXPECT_EQ(total.editor(), nullptr);
  pump(50);
  std::thread([&] { total.set_value(5LL); }).join();
  pump(50);
  total.update();  // nothing attached: the value stays
  EXPECT_EQ(total.value(), SettingValue(5LL));
  frame->Destroy();
  pump(10);
}

// Caption and widget carry the tooltip (help and default); the compound editors carry it on
// the caption only. Separators have a bold caption.
TEST(SettingWidgets, CaptionsAndTooltips) {
  Frame f;
  SpinSetting spin("baud", 115200, 0, 1000000, {"Baud Rate:", "Communications Speed", "Printer"});
  DirSetting dir("log_path", "/tmp", {"Log Path:", "Where the log goes", "UI"});
  StaticTextSetting sep("separator_3d_viewer", "3D viewer options", "", "Viewer");
  const std::string tip = spin.tooltip();
  ASSERT_NE(tip.find("115200"), std::string::npos);

  wxWindow* label = get_label(spin, f.frame);
  wxWindow* widget = get_widget(spin, f.frame);
  EXPECT_EQ(label->GetLabel(), "Baud Rate:");
  EXPECT_EQ(label->GetToolTipText().utf8_string(), tip);
  EXPECT_EQ(widget->GetToolTipText().utf8_string(), tip);

  wxWindow* dir_label = get_label(dir, f.frame);
  wxWindow* dir_widget = get_widget(dir, f.frame);
  EXPECT_EQ(dir_label->GetToolTipText().utf8_string(), dir.tooltip());
  EXPECT_TRUE(dir_widget->GetToolTipText().empty());
  EXPECT_NE(first<wxButton>(dir_widget), nullptr);
  EXPECT_EQ(first<wxButton>(dir_widget)->GetLabel(), "Browse");

  EXPECT_EQ(get_label(sep, f.frame)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_NE(get_label(spin, f.frame)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);

  HiddenSetting hidden("last_file_path", "");
  EXPECT_EQ(get_widget(hidden, f.frame), nullptr);
  for (Setting* s : std::initializer_list<Setting*>{&spin, &dir, &sep}) s->detach_editor();
}

// Ctrl+double-click on caption or widget puts the default into the widget; a plain
// double-click does nothing, and so does a reset of a setting with an empty default.
TEST(SettingWidgets, ControlDoubleClickResetsToDefault) {
  Frame f;
  SpinSetting feed("xy_feedrate", 3000, 0, 50000);
  StringSetting port("port", "");
  auto* spin = static_cast<wxSpinCtrl*>(get_widget(feed, f.frame));
  wxWindow* label = get_label(feed, f.frame);
  auto* text = static_cast<wxTextCtrl*>(get_widget(port, f.frame));

  feed.set_value(4000LL);
  ctrl_double_click(spin, false);
  EXPECT_EQ(spin->GetValue(), 4000);
  ctrl_double_click(spin);
  EXPECT_EQ(spin->GetValue(), 3000);
  EXPECT_EQ(feed.value(), SettingValue(4000LL));  // the widget only, until read back
  feed.update();
  EXPECT_EQ(feed.value(), SettingValue(3000LL));

  spin->SetValue(10);
  ctrl_double_click(label);
  EXPECT_EQ(spin->GetValue(), 3000);

  text->ChangeValue("/dev/ttyS0");
  ctrl_double_click(text);
  EXPECT_EQ(text->GetValue(), "/dev/ttyS0");
  feed.detach_editor();
  port.detach_editor();
}

// ---- options dialog against a real console host and its rc file ----

namespace {

struct OptionsDialog : ::testing::Test {
  console_test::fs::path home;
  std::unique_ptr<console_test::TestConsole> c;
  std::vector<std::string> hooked;

  void SetUp() override {
    home = console_test::fresh_console_home("options");
    console_test::write_text(home / ".larrickrc", "# my printer\nset rpc_server False\nset xy_feedrate 3000\n");
    c = std::make_unique<console_test::TestConsole>();
    Settings& s = c->settings;
    auto hook = [this](const std::string& key, const SettingValue&) { hooked.push_back(key); };
    // a few of the window's settings, interleaved as the window adds them
    s._add(std::make_unique<BooleanSetting>("monitor", true,
                                            SettingText{"Monitor printer status", "Regularly monitor", "Printer"}));
    s._add(std::make_unique<ComboSetting>("uimode", "Standard", std::vector<std::string>{"Standard", "Compact"},
                                          SettingText{"Interface mode", "Layout", "UI"}),
           hook);
    s._add(std::make_unique<ComboSetting>("mainviz", "3D", std::vector<std::string>{"2D", "3D", "None"},
                                          SettingText{"Main visualization", "Viewer", "Viewer"}, true));
    s._add(std::make_unique<StaticTextSetting>("separator_3d_viewer", "3D viewer options", "", "Viewer"));
    s._add(std::make_unique<FloatSpinSetting>("gcview_path_width", 0.4, 0.01, 2,
                                              SettingText{"Extrusion width for 3D viewer", "Width", "Viewer"}, 0.05));
    s._add(std::make_unique<StaticTextSetting>("separator_colors1", "General", "", "Colors"));
    s._add(std::make_unique<ColorSetting>("bgcolor", "#EDEDED", SettingText{"Background color", "Bg", "Colors"}, false),
           hook);
    s._add(std::make_unique<ColorSetting>("graph_color_fan", "#00000080",
                                          SettingText{"Graph fan line color", "Fan", "Colors"}));
    s._add(std::make_unique<HiddenSetting>("last_window_width", 800LL));
    s._add(std::make_unique<StaticTextSetting>(
        "note1", "Note:", "Changing some of these settings might require a restart to get effect", "UI"));
    s._add(std::make_unique<StringSetting>("plugin_path", "", SettingText{"Plugin path", "", "Plugins"}));
    c->load_default_rc();
  }
  void TearDown() override {
    c.reset();
    console_test::fs::remove_all(home);
  }
  std::string rc_text() const { return console_test::read_text(c->rc_filename.get()); }

  // The widget the open dialog shows for a setting.
  template <class T>
  T* widget_of(const std::string& name) {
    auto editor = widget_editor(c->settings.at(name));
    return editor ? dynamic_cast<T*>(editor->widget()) : nullptr;
  }
};

std::vector<std::string> tab_titles(const wxNotebook* book) {
  std::vector<std::string> titles;
  for (size_t i = 0; i < book->GetPageCount(); ++i) titles.push_back(book->GetPageText(i).utf8_string());
  return titles;
}

std::vector<std::string> row_captions(wxWindow* page) {
  std::vector<wxStaticText*> texts;
  find_all(page, texts);
  std::vector<std::string> out;
  for (auto* t : texts) out.push_back(t->GetLabelText().utf8_string());
  return out;
}

}  // namespace

TEST_F(OptionsDialog, TabsInGroupOrderWithRowsInRegistryOrder) {
  auto* dialog = new TolvaneOptionsDialog(c->settings);
  EXPECT_EQ(dialog->GetTitle(), "Edit Settings");
  EXPECT_EQ(tab_titles(dialog->notebook()), (std::vector<std::string>{"Printer Settings", "User Interface", "Viewer",
                                                                      "Colors", "External Commands", "Plugins"}));
  // hidden settings get no row; the build dimensions, added last by the console, end the first tab
  for (Setting* s : dialog->shown_settings()) EXPECT_FALSE(s->hidden()) << s->name();
  EXPECT_EQ(dialog->shown_settings().back()->name(), "plugin_path");
  auto printer = row_captions(dialog->notebook()->GetPage(0));
  ASSERT_FALSE(printer.empty());
  EXPECT_EQ(printer.front(), "Serial Port:");
  EXPECT_NE(std::find(printer.begin(), printer.end(), "X & Y Manual Feedrate:"), printer.end());
  EXPECT_NE(std::find(printer.begin(), printer.end(), "Monitor printer status"), printer.end());
  EXPECT_EQ(row_captions(dialog->notebook()->GetPage(2)),
            (std::vector<std::string>{"Main visualization", "3D viewer options", "", "Extrusion width for 3D viewer"}));
  auto ui = row_captions(dialog->notebook()->GetPage(1));
  EXPECT_EQ(ui, (std::vector<std::string>{"Log Path:", "Interface mode", "Note:",
                                          "Changing some of these settings might require a restart to get effect"}));
  EXPECT_EQ(widget_of<wxComboBox>("uimode")->GetValue(), "Standard");

  dialog->Show();
  pump(100);
  EXPECT_TRUE(gui_test::save_screenshot(dialog, kShots + "/options_dialog.png"));
  dialog->Destroy();
  pump(20);
  EXPECT_EQ(c->settings.at("xy_feedrate").editor(), nullptr);  // editors leave with the dialog
}

// Groups without shown settings get no tab; separators and fixed-width widgets as in the
// window's Viewer group (the screenshot shows this tab).
TEST(OptionsDialogLayout, ViewerRows) {
  Settings s;
  s.add<HiddenSetting>("last_sash_position", -1LL);
  s.add<ComboSetting>("mainviz", "3D", std::vector<std::string>{"2D", "3D", "None"},
                      SettingText{"Main visualization", "Select visualization for main window.", "Viewer"}, true);
  s.add<BooleanSetting>("viz3d", false, SettingText{"Use 3D in GCode viewer window", "Use 3D mode", "Viewer"});
  s.add<StaticTextSetting>("separator_3d_viewer", "3D viewer options", "", "Viewer");
  s.add<FloatSpinSetting>("gcview_path_width", 0.4, 0.01, 2,
                          SettingText{"Extrusion width for 3D viewer", "Width of printed path in 3D viewer", "Viewer"},
                          0.05);
  s.add<StaticTextSetting>("separator_2d_viewer", "2D viewer options", "", "Viewer");
  s.add<SpinSetting>("preview_grid_step1", 10, 0, 200, SettingText{"Fine grid spacing", "Fine Grid Spacing", "Viewer"});
  s.add<ColorSetting>("gcview_color_tool0", "#FF000099",
                      SettingText{"3D view print moves color", "Color of print moves", "Colors"});
  auto* dialog = new TolvaneOptionsDialog(s);
  EXPECT_EQ(tab_titles(dialog->notebook()), (std::vector<std::string>{"Viewer", "Colors"}));
  std::vector<wxStaticLine*> lines;
  find_all(dialog->notebook()->GetPage(0), lines);
  EXPECT_EQ(lines.size(), 2u);
  // a decimal spin and a choice keep their own width, the rest fill the column
  auto width = [&](const char* name) { return widget_editor(s.at(name))->widget()->GetSize().x; };
  dialog->SetSize(wxSize(900, 500));
  dialog->Show();
  pump(100);
  EXPECT_LT(width("gcview_path_width"), width("preview_grid_step1"));
  EXPECT_LT(width("mainviz"), width("preview_grid_step1"));
  EXPECT_TRUE(gui_test::save_screenshot(dialog, kShots + "/options_dialog_viewer.png"));
  dialog->Destroy();
  pump(20);
}

// OK applies each changed value through the console's set: hook, rc line, changed list. A
// value the console refuses is reported and leaves the setting as it was.
TEST_F(OptionsDialog, OkAppliesChangesThroughTheConsole) {
  std::vector<std::string> changed;
  int calls = 0;
  gui_test::when_modal([&](wxDialog& d) {
    widget_of<wxSpinCtrl>("xy_feedrate")->SetValue(4500);
    widget_of<wxComboBox>("uimode")->ChangeValue("Compact");
    auto picker = widget_editor(c->settings.at("bgcolor"))->widget();
    first<wxColourPickerCtrl>(picker)->SetColour(wxColour(0x10, 0x20, 0xFE));
    widget_of<wxComboBox>("baudrate")->ChangeValue("fast");  // not a number: refused
    d.EndModal(wxID_OK);
  });
  TolvaneOptions(*c, nullptr, [&](const std::vector<std::string>& names) {
    changed = names;
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(changed, (std::vector<std::string>{"xy_feedrate", "uimode", "bgcolor"}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"uimode", "bgcolor"}));
  EXPECT_EQ(c->settings.get("xy_feedrate"), SettingValue(4500LL));
  EXPECT_EQ(c->settings.get("baudrate"), SettingValue(115200LL));
  EXPECT_EQ(rc_text(),
            "# my printer\nset rpc_server False\nset xy_feedrate 4500\nset uimode Compact\nset bgcolor #1020FE\n");
  for (Setting* s : c->settings._all_settings()) EXPECT_EQ(s->editor(), nullptr) << s->name();
}

TEST_F(OptionsDialog, OkWithoutChangesWritesNothing) {
  const std::string before = rc_text();
  std::optional<std::vector<std::string>> changed;
  gui_test::when_modal([](wxDialog& d) { d.EndModal(wxID_OK); });
  TolvaneOptions(*c, nullptr, [&](const std::vector<std::string>& names) { changed = names; });
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(rc_text(), before);
  EXPECT_TRUE(hooked.empty());
}

// The tab last selected is where the dialog opens next, after Cancel too; Cancel applies nothing.
TEST_F(OptionsDialog, CancelRemembersTheTab) {
  int calls = 0;
  gui_test::when_modal([&](wxDialog& d) {
    auto& dialog = dynamic_cast<TolvaneOptionsDialog&>(d);
    dialog.notebook()->SetSelection(3);
    widget_of<wxSpinCtrl>("xy_feedrate")->SetValue(1);
    d.EndModal(wxID_CANCEL);
  });
  TolvaneOptions(*c, nullptr, [&](const std::vector<std::string>&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c->settings.get("xy_feedrate"), SettingValue(3000LL));
  EXPECT_EQ(remembered_options_tab(), 3);

  std::string opened_on;
  gui_test::when_modal([&](wxDialog& d) {
    auto* book = dynamic_cast<TolvaneOptionsDialog&>(d).notebook();
    opened_on = book->GetPageText(book->GetSelection()).utf8_string();
    book->SetSelection(0);
    d.EndModal(wxID_CANCEL);
  });
  TolvaneOptions(*c, nullptr, {});
  EXPECT_EQ(opened_on, "Colors");
  EXPECT_EQ(remembered_options_tab(), 0);
}

// ---- temperature gauge ----

TEST(TempGauge, ScaleAndMarks) {
  struct Case {
    int width;
    double value, setpoint, maximum;
    int offset_min, offset_max, bar_end, mark;
  };
  const std::vector<Case> cases = {
      // set point 0: the cold part is about a sixth of the width (198 / 6 = 33)
      {200, 0, 0, 300, 33, 33, 10, 11},
      // a narrow gauge keeps a cold part of at least 16 pixels
      {50, 0, 0, 300, 16, 16, 10, 11},
      // set point 310 above the maximum rescales: full scale 325, the set point at ~95 %
      {200, 310, 310, 300, 188, 188, 189, 189},
      // a reading beyond the scale stops at the right edge
      {200, 1000, 200, 240, 165, 165, 199, 166},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.value << " " << c.setpoint << " " << c.maximum);
    GaugeScale g = gauge_scale(c.width, c.value, c.setpoint, c.maximum);
    EXPECT_GE(g.setpoint_offset, c.offset_min);
    EXPECT_LE(g.setpoint_offset, c.offset_max);
    EXPECT_EQ(g.bar_end, c.bar_end);
    EXPECT_EQ(g.setpoint_mark, c.mark);
  }
  GaugeScale above = gauge_scale(200, 0, 310, 300);
  EXPECT_DOUBLE_EQ(above.full, 325);
  EXPECT_NEAR(310 * above.scale / 200, 0.95, 0.01);
  EXPECT_DOUBLE_EQ(gauge_scale(200, 0, 0, 0).scale, 198);  // no division by zero
}

TEST(TempGauge, InterpolatedColour) {
  const wxColour cold(0, 167, 223), medium(239, 233, 119), hot(210, 50, 0);
  struct Case {
    double v;
    wxColour expected;
  };
  const std::vector<Case> cases = {
      {-5, wxColour(0, 133, 178)},    // below: cold, dimmed
      {0, wxColour(0, 133, 178)},     // at the first stop
      {50, wxColour(95, 160, 136)},   // halfway to medium: (119.5, 200, 171) * 0.8
      {100, wxColour(191, 186, 95)},  // medium
      {200, wxColour(168, 40, 0)},    // hot
      {250, wxColour(168, 40, 0)},    // above: hot
  };
  for (const auto& c : cases) EXPECT_EQ(interpolatedColour(c.v, 0, 100, 200, cold, medium, hot), c.expected) << c.v;
}

// The gauge paints its band, the reading's bar and the set-point marks.
TEST(TempGauge, Paints) {
  Frame f;
  auto* gauge = new TempGauge(f.frame, wxSize(200, 22), "Heater:", 300);
  gauge->SetValue(185);
  gauge->SetTarget(210);
  gauge->SetTitle("Nozzle:");
  EXPECT_EQ(gauge->title(), "Nozzle:");
  EXPECT_EQ(gauge->value(), 185);
  EXPECT_EQ(gauge->target(), 210);
  ASSERT_EQ(gauge->GetClientSize(), wxSize(200, 22));

  wxBitmap bitmap(200, 22, 24);
  {
    wxMemoryDC dc(bitmap);
    gauge->draw(dc);
  }
  EXPECT_TRUE(bitmap.SaveFile(kShots + "/temp_gauge.png", wxBITMAP_TYPE_PNG));
  wxImage image = bitmap.ConvertToImage();
  const GaugeScale g = gauge->recalc();
  auto pixel = [&](int x, int y) { return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)); };
  EXPECT_EQ(pixel(g.setpoint_mark, 2), *wxBLACK);   // the top mark
  EXPECT_EQ(pixel(g.setpoint_mark, 18), *wxBLACK);  // the bottom mark
  // the band left of the set point is cold (blue), right of it hot (red)
  wxColour cold_side = pixel(8, 18), hot_side = pixel(190, 10);
  EXPECT_GT(cold_side.Blue(), cold_side.Red()) << cold_side.GetAsString().utf8_string();
  EXPECT_GT(hot_side.Red(), hot_side.Blue()) << hot_side.GetAsString().utf8_string();
}

// ---- spacing and buttons ----

TEST(SmallWidgets, SpacingTable) {
  std::vector<std::string> warnings;
  set_log_sink([&](LogLevel level, std::string_view m) {
    if (level == LogLevel::warning) warnings.emplace_back(m);
  });
  const std::vector<std::pair<std::string, int>> cases = {{"major", 12},    {"minor", 8},        {"mini", 4},
                                                          {"stddlg", 4},    {"stddlg-frame", 8}, {"staticbox", 0},
                                                          {"settings", 16}, {"none", 0}};
  for (const auto& [key, value] : cases) EXPECT_EQ(get_space(key), value) << key;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(get_space("huge"), 0);
  set_log_sink({});
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{"get_space() cannot return spacing value, will return 0 instead. No entry: huge"}));
}

TEST(SmallWidgets, Buttons) {
  Frame f;
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  int clicks = 0;
  wxButton* plain = make_button(
      f.frame, "Go", [&] { ++clicks; }, "Start it", sizer, wxSize(80, 30));
  wxButton* fit = make_autosize_button(
      f.frame, "+", [] { throw std::runtime_error("boom"); }, "", sizer);
  f->SetSizer(sizer);
  EXPECT_EQ(sizer->GetItemCount(), 2u);
  EXPECT_EQ(plain->GetToolTipText(), "Start it");
  EXPECT_TRUE(fit->GetToolTipText().empty());
  EXPECT_TRUE(fit->HasFlag(wxBU_EXACTFIT));
  EXPECT_FALSE(plain->HasFlag(wxBU_EXACTFIT));

  wxCommandEvent click(wxEVT_BUTTON, plain->GetId());
  click.SetEventObject(plain);
  plain->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(clicks, 1);
  wxCommandEvent boom(wxEVT_BUTTON, fit->GetId());
  boom.SetEventObject(fit);
  fit->GetEventHandler()->ProcessEvent(boom);  // the error is logged, not thrown

  SpecialButton reset{"Reset", "M999", wxColour(255, 0, 0), std::string("Reset the printer"), false};
  EXPECT_FALSE(reset.custom);
  EXPECT_EQ(reset.background->Red(), 255);
}

// ---- the about box's picture ----

// The program's picture is larger than the system's icon size: the frame, asked for its icon,
// answers none (the about box then shows a broken image); the bundle's largest is the picture.
TEST(SmallWidgets, AboutBoxPictureIsTheProgramsIcon) {
  Frame f;
  wxIcon picture;
  ASSERT_TRUE(picture.LoadFile(wxString::FromUTF8(ambrel::imagefile("tolvane.png")), wxBITMAP_TYPE_PNG));
  ASSERT_GT(picture.GetWidth(), wxSystemSettings::GetMetric(wxSYS_ICON_X));
  f.frame->SetIcon(picture);
  EXPECT_FALSE(f.frame->GetIcon().IsOk());
  wxIcon logo = largest_icon(f.frame->GetIcons());
  ASSERT_TRUE(logo.IsOk());
  EXPECT_EQ(logo.GetWidth(), picture.GetWidth());
  wxIconBundle several;
  wxIcon small;
  small.CopyFromBitmap(wxBitmap(16, 16));
  several.AddIcon(small);
  several.AddIcon(picture);
  EXPECT_EQ(largest_icon(several).GetWidth(), picture.GetWidth());
  EXPECT_FALSE(largest_icon(wxIconBundle()).IsOk());
}

// ---- the status bar before it is laid out ----

// A status text set while the bar has no room yet (a frame not yet given its size) repaints
// nothing: the toolkit would refuse the negative rectangle of its field ("Invalid rectangle").
TEST(SmallWidgets, StatusTextOnABarWithoutRoom) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "status", wxDefaultPosition, wxSize(2, 1));
  auto* bar = new StatusBar(frame);
  frame->SetStatusBar(bar);
  bar->SetSize(wxSize(1, 1));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  frame->Show();
  frame->SetStatusText("Loading file: cube.gcode");
  pump(100);
  frame->SetStatusText("Loaded cube.gcode, 2369 lines");
  pump(100);
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(got));
  ::close(pipe_fds[0]);
  EXPECT_EQ(said.find("pixman"), std::string::npos) << said;
  EXPECT_EQ(said.find("Invalid rectangle"), std::string::npos) << said;
  frame->Destroy();
  pump(10);
}
