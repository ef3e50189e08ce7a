// Slicing from the main window with the real Debian slicers: the slicer's output in the log
// pane, "Slicing..." and the Load button as Cancel while it runs, the G-code loaded and its
// report; a cancelled, failing or missing slicer loads nothing and says so; the slicer's profile
// menu, a chosen profile on the slicer's command line, and its write-back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <wx/uiaction.h>

#include "ambrel/console/slicing.hpp"
#include "screen_test.hpp"
#include "tolvane_fixture.hpp"

namespace {

using namespace gui_test;
using ambrel::find_program;
namespace fs = std::filesystem;

const fs::path screenshots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
const std::string fixture_stl = std::string(AMBREL_FIXTURES) + "/cube20_binary.stl";
const std::string fixture_gcode = std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode";

std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

// An executable stand-in for a slicer: a shell script (the test's own, run as a program).
fs::path write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Slicing : Window {
  fs::path model;
  void SetUp() override {
    Window::SetUp();
    model = home / "Cube.stl";
    fs::copy_file(fixture_stl, model);
    fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write);
  }
  void rc_lines(const std::string& lines) { write_text(rc, "set rpc_server False\n" + lines); }
  std::string status() const { return text_of(w->GetStatusBar()->GetStatusText()); }
  std::string load_label() const { return text_of(w->loadbtn->GetLabel()); }
  bool in_log(const std::string& part) const { return logtext().find(part) != std::string::npos; }
  // The log pane is written a moment after the text is logged: waits for it.
  bool log_has(const std::string& part, int ms = 5000) {
    return pump_until([&] { return in_log(part); }, ms);
  }
  // Waits until the slice has ended (the Load button is itself again) and no load runs.
  bool slice_ended(int ms = 120000) {
    return pump_until([&] { return !w->slicing && !w->loading_gcode; }, ms);
  }
  void click_load() {
    wxCommandEvent click(wxEVT_BUTTON, w->loadbtn->GetId());
    click.SetEventObject(w->loadbtn);
    w->loadbtn->GetEventHandler()->ProcessEvent(click);
  }
  // Loads the fixture G-code as the program that must stay when a slice fails.
  void load_previous() {
    w->open_file(fixture_gcode);
    ASSERT_TRUE(pump_until([&] { return w->fgcode.get() && !w->loading_gcode; }, 30000)) << logtext();
  }
};

// Both Debian slicers, each from its own command line: the slicer's own lines reach the log pane
// while it runs, the result is loaded and reported.
TEST_F(Slicing, TheFixtureIsSlicedBySlic3rAndByPrusaSlicerAndLoaded) {
  struct Case {
    const char* program;
    const char* command;  // empty: the default command
    const char* own_line;  // a line the slicer itself prints
  };
  int sliced = 0;
  for (const Case& c : {Case{"slic3r", "", "=> Exporting G-code to "},
                        Case{"prusa-slicer", "prusa-slicer --export-gcode $s --output $o", "Slicing result exported to "}}) {
    if (!find_program(c.program)) continue;
    SCOPED_TRACE(c.program);
    rc_lines(*c.command ? std::string("set slicecommand ") + c.command + "\n" : "");
    open();
    EXPECT_EQ(w->settings.get_string("slicecommand"), *c.command ? c.command : "slic3r $s --output $o");
    w->open_file(model.string());
    // while it runs: Cancel, "Slicing...", the command line in the log
    EXPECT_TRUE(w->slicing);
    EXPECT_EQ(load_label(), "Cancel");
    EXPECT_EQ(status(), "Slicing...");
    const fs::path output = home / "Cube_export.gcode";
    EXPECT_TRUE(log_has("Slicing " + model.string()));
    EXPECT_TRUE(log_has("Running " + std::string(c.program) + (*c.command ? " --export-gcode " : " ") + model.string() +
                        " --output " + output.string()))
        << logtext();
    ASSERT_TRUE(slice_ended()) << logtext();
    ASSERT_TRUE(pump_until([&] { return log_has("Estimated duration: "); }, 30000)) << logtext();
    EXPECT_TRUE(log_has(c.own_line + output.string())) << logtext();
    EXPECT_TRUE(log_has("Loaded " + output.string() + ", ")) << logtext();
    EXPECT_TRUE(log_has("of filament used in this print")) << logtext();
    EXPECT_TRUE(log_has("- from ")) << logtext();
    ASSERT_TRUE(w->fgcode.get());
    EXPECT_EQ(w->filename.get(), output.string());
    EXPECT_NEAR(*w->fgcode.get()->width, 20.0, 15.0);
    EXPECT_GT(*w->fgcode.get()->filament_length, 100.0);
    EXPECT_EQ(read_text(model), read_text(fixture_stl));  // the model itself untouched
    EXPECT_EQ(load_label(), "Load File");
    EXPECT_NE(status(), "Slicing...");
    close();
    fs::remove(output);
    ++sliced;
  }
  if (!sliced) GTEST_SKIP() << "needs Debian's slic3r or prusa-slicer";
}

// Cancel (the Load button during a slice) ends a slow slicer at once; nothing is loaded, the
// program loaded before stays, and the log says so. A failing and a missing slicer say why,
// with the slicer's last lines, and load nothing either.
TEST_F(Slicing, CancelledFailingAndMissingSlicersLoadNothingAndSaySo) {
  const fs::path slow = write_script(home / "slow-slicer", "echo 'slow slicer started'\nsleep 60\necho G1 > \"$2\"\n");
  const fs::path failing =
      write_script(home / "failing-slicer", "echo 'reading the model'\necho 'Error: the mesh has holes' >&2\nexit 1\n");
  const fs::path lazy = write_script(home / "lazy-slicer", "echo 'nothing to do'\n");
  open();
  load_previous();
  auto previous = w->fgcode.get();
  const fs::path output = home / "Cube_export.gcode";

  w->set("slicecommand", slow.string() + " $s $o");
  const auto begin = std::chrono::steady_clock::now();
  w->open_file(model.string());
  ASSERT_TRUE(pump_until([&] { return log_has("slow slicer started"); }, 10000)) << logtext();
  EXPECT_EQ(load_label(), "Cancel");
  EXPECT_EQ(status(), "Slicing...");
  click_load();  // Cancel
  ASSERT_TRUE(slice_ended(10000)) << logtext();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  EXPECT_TRUE(log_has("Slicing cancelled: nothing was loaded.")) << logtext();
  EXPECT_EQ(status(), "Slicing cancelled: nothing was loaded.");
  EXPECT_EQ(load_label(), "Load file");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(w->fgcode.get(), previous);
  EXPECT_EQ(w->filename.get(), fixture_gcode);

  struct Case {
    std::string command;
    std::vector<std::string> said;
  };
  for (const Case& c : std::vector<Case>{
           {failing.string() + " $s $o",
            {"Slicing failed: the slicer ended with status 1\nThe slicer's last output:\n  reading the model\n  Error: "
             "the mesh has holes"}},
           {lazy.string() + " $s $o", {"Slicing failed: the slicer ended without writing " + output.string()}},
           {"slic3r-not-installed $s --output $o",
            {"Failed to execute slicing software: \nthe slicer \"slic3r-not-installed\" is not installed or not found. "
             "Install it, or change the setting slicecommand"}},
           // a path without its final slash runs into the command
           {"", {"the slicer \"/opt/slicerslic3r\" is not installed"}},
       }) {
    SCOPED_TRACE(c.command);
    if (c.command.empty()) {
      w->set("slicecommandpath", "/opt/slicer");
      w->set("slicecommand", "slic3r $s --output $o");
    } else {
      w->set("slicecommand", c.command);
    }
    pump(100);
    w->clear_log();
    w->open_file(model.string());
    ASSERT_TRUE(slice_ended(20000)) << logtext();
    pump(100);
    for (const auto& part : c.said) EXPECT_TRUE(log_has(part)) << logtext();
    EXPECT_TRUE(log_has("Nothing was loaded; the previous file stays loaded.")) << logtext();
    EXPECT_FALSE(in_log("Loading file: ")) << logtext();
    EXPECT_EQ(status(), "Slicing failed: nothing was loaded.");
    EXPECT_EQ(w->fgcode.get(), previous);
    EXPECT_EQ(load_label(), "Load file");
  }
  w->set("slicecommandpath", "");

  // a file opened while a slice runs takes its place: the slicer is ended, the file loaded
  w->set("slicecommand", slow.string() + " $s $o");
  w->open_file(model.string());
  ASSERT_TRUE(pump_until([&] { return log_has("slow slicer started"); }, 10000));
  w->open_file((home / "Cube.stl").string() + ".missing");  // not there: nothing changes
  EXPECT_TRUE(w->slicing);
  const std::string other = (home / "other.gcode").string();
  fs::copy_file(fixture_gcode, other);
  w->open_file(other);
  EXPECT_FALSE(w->slicing);
  ASSERT_TRUE(pump_until([&] { return w->filename.get() == other && !w->loading_gcode; }, 30000)) << logtext();
  EXPECT_EQ(load_label(), "Load File");
}

// ---- the slicer's profiles ----

// PrusaSlicer's configuration folder as the slicer leaves it: the main file with its presets,
// and profiles the slicer itself wrote (each a whole configuration, --save).
struct Profiles : Slicing {
  fs::path folder, main_file;
  std::string main_text;
  void SetUp() override {
    Slicing::SetUp();
    if (!find_program("prusa-slicer")) GTEST_SKIP() << "needs Debian's prusa-slicer";
    folder = home / ".config" / "PrusaSlicer";
    main_file = folder / "PrusaSlicer.ini";
    // Profiles hold their own category's keys only (as the slicer's own do): the lines the slicer
    // wrote for those keys, kept as they are.
    for (const auto& [category, name, options, keys] :
         std::vector<std::tuple<const char*, const char*, std::string, std::vector<std::string>>>{
             {"print", "0.25mm DRAFT", "--layer-height 0.25 --first-layer-height 0.25",
              {"layer_height", "first_layer_height", "perimeters"}},
             {"print", "0.10mm DETAIL", "--layer-height 0.1 --first-layer-height 0.2",
              {"layer_height", "first_layer_height", "perimeters"}},
             {"filament", "Generic PLA", "--temperature 205", {"temperature", "filament_diameter"}},
             {"filament", "Warm PETG", "--temperature 238 --first-layer-temperature 238",
              {"temperature", "first_layer_temperature", "filament_diameter"}},
             {"printer", "My MK3", "--nozzle-diameter 0.4", {"nozzle_diameter", "bed_shape"}},
         }) {
      fs::create_directories(folder / category);
      const fs::path path = folder / category / (std::string(name) + ".ini");
      auto made = ambrel::capture_command("prusa-slicer " + options + " --save $o", {{"$o", path.string()}},
                                          std::chrono::seconds(120));
      ASSERT_EQ(made.status, 0) << made.output;
      std::istringstream in(read_text(path));
      std::string kept;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) == 0 ||
            std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return line.rfind(k + " = ", 0) == 0; }))
          kept += line + "\n";
      ASSERT_GT(kept.size(), 40u) << kept;
      write_text(path, kept);
    }
    main_text =
        "# generated by PrusaSlicer 2.5.0+linux-x64-GTK3 on 2027-01-02 at 10:00:00 UTC\n"
        "autocenter = 0\n"
        "version = 2.5.0+linux-x64-GTK3\n"
        "\n"
        "[presets]\n"
        "filament = Generic PLA\n"
        "print = 0.10mm DETAIL\n"
        "printer = Original Prusa i3 MK3S\n"  // a preset built into the slicer: no file here
        "\n"
        "[recent]\n"
        "skein_directory = /home/u/models\n";
    write_text(main_file, main_text);
  }
  wxMenu* profile_menu() {
    int index = w->GetMenuBar()->FindMenu("Slic3r");
    return index == wxNOT_FOUND ? nullptr : w->GetMenuBar()->GetMenu(index);
  }
  // The items of one profile submenu: label and checked.
  std::vector<std::pair<std::string, bool>> items(const char* submenu) {
    std::vector<std::pair<std::string, bool>> out;
    for (wxMenuItem* sub : profile_menu()->GetMenuItems())
      if (wxMenuItem::GetLabelText(sub->GetItemLabel()) == submenu)
        for (wxMenuItem* item : sub->GetSubMenu()->GetMenuItems())
          out.emplace_back(text_of(item->GetItemLabelText()), item->IsChecked());
    return out;
  }
  void choose(const char* submenu, const char* label) {
    for (wxMenuItem* sub : profile_menu()->GetMenuItems())
      if (wxMenuItem::GetLabelText(sub->GetItemLabel()) == submenu)
        for (wxMenuItem* item : sub->GetSubMenu()->GetMenuItems())
          if (text_of(item->GetItemLabelText()) == label) {
            ASSERT_TRUE(w->ProcessCommand(item));
            return;
          }
    FAIL() << "no item " << label << " in " << submenu;
  }
};

TEST_F(Profiles, TheMenuListsTheSlicersProfilesAndAChoiceReachesTheSlicer) {
  rc_lines("set slic3rintegration True\n");
  open();
  // between Advanced and Settings
  wxMenuBar* bar = w->GetMenuBar();
  std::vector<std::string> menus;
  for (size_t i = 0; i < bar->GetMenuCount(); ++i) menus.push_back(text_of(bar->GetMenuLabelText(i)));
  auto at = std::find(menus.begin(), menus.end(), "Slic3r");
  ASSERT_NE(at, menus.end()) << logtext();
  ASSERT_GT(at - menus.begin(), 0);
  EXPECT_EQ(*(at - 1), "Advanced");
  EXPECT_EQ(*(at + 1), "Settings");
  EXPECT_EQ(w->slic3r_configpath, folder.string());
  std::vector<std::string> subs;
  for (wxMenuItem* sub : profile_menu()->GetMenuItems()) subs.push_back(text_of(sub->GetItemLabel()));
  EXPECT_EQ(subs, (std::vector<std::string>{"Print &settings", "&Filament", "&Printer"}));
  using Items = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(items("Print settings"), (Items{{"0.10mm DETAIL", true}, {"0.25mm DRAFT", false}}));
  EXPECT_EQ(items("Filament"), (Items{{"Generic PLA", true}, {"Warm PETG", false}}));
  // the default is a preset of the slicer's own, not a file: nothing is passed for it
  EXPECT_EQ(items("Printer"), (Items{{"(the slicer's own default)", true}, {"My MK3", false}}));
  EXPECT_EQ(w->slice_profiles(), (std::vector<std::string>{(folder / "print/0.10mm DETAIL.ini").string(),
                                                           (folder / "filament/Generic PLA.ini").string()}));

  // chosen in the menu, with slic3rupdate off: the next slice loads them, the slicer's file stays
  choose("Print settings", "0.25mm DRAFT");
  choose("Filament", "Warm PETG");
  EXPECT_EQ(items("Print settings"), (Items{{"0.10mm DETAIL", false}, {"0.25mm DRAFT", true}}));
  EXPECT_EQ(read_text(main_file), main_text);
  const std::vector<std::string> profiles{(folder / "print/0.25mm DRAFT.ini").string(),
                                          (folder / "filament/Warm PETG.ini").string()};
  EXPECT_EQ(w->slice_profiles(), profiles);
  w->set("slicecommand", "prusa-slicer --export-gcode $s --output $o");
  w->open_file(model.string());
  EXPECT_TRUE(log_has("Running prusa-slicer --export-gcode " + model.string() + " --output " +
                      (home / "Cube_export.gcode").string() + " --load " + profiles[0] + " --load " + profiles[1]))
      << logtext();
  ASSERT_TRUE(slice_ended()) << logtext();
  ASSERT_TRUE(w->fgcode.get()) << logtext();
  // the real slicer used the chosen profiles: 0.25 mm layers, the PETG's temperature
  const std::string gcode = read_text(home / "Cube_export.gcode");
  EXPECT_NE(gcode.find("; layer_height = 0.25\n"), std::string::npos);
  EXPECT_NE(gcode.find("M109 S238"), std::string::npos);
  EXPECT_NEAR(double(w->fgcode.get()->all_layers.size()), 20.0 / 0.25, 3.0);

  // with slic3rupdate on, a choice becomes the slicer's default: one line changes, the file as
  // it was is kept beside it
  w->set("slic3rupdate", "True");
  choose("Printer", "My MK3");
  EXPECT_EQ(w->slice_profiles().back(), (folder / "printer/My MK3.ini").string());
  std::string expected = main_text;
  const std::string line = "printer = Original Prusa i3 MK3S";
  expected.replace(expected.find(line), line.size(), "printer = My MK3");
  EXPECT_EQ(read_text(main_file), expected);
  EXPECT_EQ(read_text(main_file.string() + ".ambrel-backup"), main_text);
  EXPECT_TRUE(log_has("My MK3 is now the slicer's default printer preset")) << logtext();

  // the menu is built anew with the layout, from the slicer's file: its defaults are checked
  w->reload_ui();
  pump(200);
  EXPECT_EQ(items("Printer"), (Items{{"My MK3", true}}));
  EXPECT_EQ(items("Print settings"), (Items{{"0.10mm DETAIL", true}, {"0.25mm DRAFT", false}}));
}

// The data folder Slic3r itself uses (~/.Slic3r) comes before PrusaSlicer's; a slicer before
// 1.3.0 names its presets with their file's extension, and gets them written back that way.
TEST_F(Slicing, TheSlic3rFolderComesFirstAndOlderVersionsKeepTheExtension) {
  const fs::path slic3r = home / ".Slic3r", prusa = home / ".config" / "PrusaSlicer";
  for (const char* profile : {"print/coarse.ini", "print/fine.ini", "filament/pla.ini"}) {
    fs::create_directories((slic3r / profile).parent_path());
    write_text(slic3r / profile, "layer_height = 0.3\n");
  }
  const std::string original = "# slic3r\nversion = 1.2.9\n\n[presets]\nprint = fine.ini\nfilament = pla.ini\n";
  write_text(slic3r / "slic3r.ini", original);
  fs::create_directories(prusa / "print");
  write_text(prusa / "PrusaSlicer.ini", "version = 2.5.0\n");
  write_text(prusa / "print" / "other.ini", "layer_height = 0.2\n");
  rc_lines("set slic3rintegration True\nset slic3rupdate True\n");
  open();
  ASSERT_NE(w->GetMenuBar()->FindMenu("Slic3r"), wxNOT_FOUND) << logtext();
  EXPECT_EQ(w->slic3r_configpath, slic3r.string());
  EXPECT_EQ(w->slice_profiles(),
            (std::vector<std::string>{(slic3r / "print/fine.ini").string(), (slic3r / "filament/pla.ini").string()}));
  const int id = w->GetMenuBar()->FindMenuItem("Slic3r", "coarse");
  ASSERT_NE(id, wxNOT_FOUND);
  EXPECT_EQ(text_of(w->GetMenuBar()->FindItem(id)->GetHelp()), (slic3r / "print/coarse.ini").string());
  ASSERT_TRUE(w->ProcessCommand(id));
  EXPECT_EQ(read_text(slic3r / "slic3r.ini"), "# slic3r\nversion = 1.2.9\n\n[presets]\nprint = coarse.ini\nfilament = pla.ini\n");
  EXPECT_EQ(read_text(slic3r / "slic3r.ini.ambrel-backup"), original);
}

// Closing the window during a slice ends the slicer and its thread.
TEST_F(Slicing, ClosingTheWindowEndsARunningSlicer) {
  const fs::path pid_file = home / "slicer.pid";
  const fs::path slow = write_script(home / "slow-slicer", "echo $$ > " + pid_file.string() + "\nsleep 60\n");
  rc_lines("set slicecommand " + slow.string() + " $s $o\n");
  open();
  w->open_file(model.string());
  ASSERT_TRUE(pump_until([&] { return fs::exists(pid_file) && !read_text(pid_file).empty(); }, 10000));
  const int pid = std::stoi(read_text(pid_file));
  const auto begin = std::chrono::steady_clock::now();
  close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0; }, 5000)) << "the slicer still runs";
}

TEST_F(Slicing, WithoutTheSlicersFolderTheMenuStaysAwayUntilTheNextStart) {
  rc_lines("set slic3rintegration True\n");
  open();
  EXPECT_EQ(w->GetMenuBar()->FindMenu("Slic3r"), wxNOT_FOUND);
  EXPECT_FALSE(w->settings.get_bool("slic3rintegration"));
  EXPECT_NE(rctext().find("set slic3rintegration True"), std::string::npos);  // saved as it was
  std::vector<std::string> menus;
  for (size_t i = 0; i < w->GetMenuBar()->GetMenuCount(); ++i)
    menus.push_back(text_of(w->GetMenuBar()->GetMenuLabelText(i)));
  EXPECT_EQ(menus, (std::vector<std::string>{"File", "Tools", "Advanced", "Settings", "Help"}));
}

// Settings > Slicing settings starts the slicer's settings program on its own; one that is not
// installed gets a message naming the setting.
TEST_F(Slicing, SlicingSettingsStartsTheSettingsProgram) {
  const fs::path marker = home / "settings-ran";
  const fs::path program = write_script(home / "slicer-settings", "echo \"$@\" > " + marker.string() + "\n");
  rc_lines("set sliceoptscommand " + program.string() + " --gui\n");
  open();
  const int id = w->GetMenuBar()->FindMenuItem("Settings", "Slicing settings");
  ASSERT_NE(id, wxNOT_FOUND);
  wxMenuItem* item = w->GetMenuBar()->FindItem(id);
  EXPECT_EQ(text_of(item->GetHelp()), " Adjust slicing settings");
  // its place: after Options
  wxMenu* settings_menu = item->GetMenu();
  std::vector<std::string> labels;
  for (wxMenuItem* i : settings_menu->GetMenuItems()) labels.push_back(text_of(i->GetItemLabelText()));
  auto at = std::find(labels.begin(), labels.end(), "Slicing settings");
  ASSERT_NE(at, labels.begin());
  EXPECT_EQ(*(at - 1), "Options");
  ASSERT_TRUE(w->ProcessCommand(id));
  EXPECT_TRUE(log_has("Entering slicer settings: " + program.string() + " --gui"));
  EXPECT_TRUE(pump_until([&] { return fs::exists(marker) && read_text(marker) == "--gui\n"; }, 10000));
  w->set("sliceoptscommand", "slic3r-gui-not-here");
  ASSERT_TRUE(w->ProcessCommand(id));
  EXPECT_TRUE(log_has("The slicer's settings program \"slic3r-gui-not-here\" is not installed or not found. Install "
                      "it, or change the setting sliceoptscommand"))
      << logtext();
}

// ---- the slicing log on real screens ----

class SlicingOnScreen : public testing::TestWithParam<screen_test::ScreenSize> {};

TEST_P(SlicingOnScreen, TheSlicingLogShowsTheSlicersOutput) {
  if (!screen_test::child_screen()) {
    if (!find_program("slic3r")) GTEST_SKIP() << "needs Debian's slic3r";
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  const auto screen = GetParam();
  fs::path home = console_test::fresh_console_home("slicescreen");
  fs::path rc = home / "testrc";
  write_text(rc, "set rpc_server False\n");
  fs::path model = home / "Cube.stl";
  fs::copy_file(fixture_stl, model);
  // first a slicer that keeps running after its work (the real slic3r, then a wait), so the
  // shot shows the slice under way: its output, Cancel, "Slicing..."
  const fs::path slow = write_script(home / "slic3r-then-wait", "slic3r \"$1\" --output \"$2\"\nsleep 60\n");
  write_text(rc, "set rpc_server False\nset slicecommand " + slow.string() + " $s $o\n");
  auto* w = new ambrel::TolvaneWindow(wxTheApp, {"-c", rc.string()});
  wxWeakRef<wxFrame> alive = w;
  w->show_window();
  ASSERT_TRUE(pump_until([&] { return w->IsShownOnScreen(); }));
  pump(500);
  auto log = [&] { return text_of(w->logbox->GetValue()); };
  auto shoot = [&](const std::string& name) {
    w->logbox->ShowPosition(w->logbox->GetLastPosition());
    wxUIActionSimulator().MouseMove(screen.width - 1, screen.height - 1);  // no tooltip in the shot
    pump(500);
    fs::create_directories(screenshots);
    const std::string shot = (screenshots / (name + "-" + screen_test::screen_name(screen) + ".png")).string();
    auto taken = ambrel::capture_command("import -window root $o", {{"$o", shot}}, std::chrono::seconds(60));
    EXPECT_EQ(taken.status, 0) << taken.output;
  };
  w->open_file(model.string());
  ASSERT_TRUE(pump_until([&] { return log().find("Filament required: ") != std::string::npos; }, 120000)) << log();
  EXPECT_EQ(text_of(w->loadbtn->GetLabel()), "Cancel");
  EXPECT_TRUE(w->loadbtn->IsShownOnScreen());
  EXPECT_TRUE(w->GetScreenRect().Contains(w->loadbtn->GetScreenRect()));
  shoot("slicing-log-running");
  w->loadfile();  // Cancel
  ASSERT_TRUE(pump_until([&] { return !w->slicing; }, 20000));

  // then the default command: the result loaded and its report
  w->set("slicecommand", "slic3r $s --output $o");
  w->open_file(model.string());
  ASSERT_TRUE(pump_until([&] { return !w->slicing && !w->loading_gcode; }, 120000));
  ASSERT_TRUE(pump_until([&] { return log().find("Estimated duration") != std::string::npos; }, 30000));
  EXPECT_TRUE(w->GetScreenRect().Intersects(wxRect(0, 0, screen.width, screen.height)));
  shoot("slicing-log-loaded");
  alive->Close(true);
  EXPECT_TRUE(pump_until([&] { return !alive; }));
  ambrel::set_log_sink({});
  fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Screens, SlicingOnScreen,
                         testing::Values(screen_test::ScreenSize{800, 500}, screen_test::ScreenSize{1366, 768}),
                         [](const auto& info) { return screen_test::screen_name(info.param); });

}  // namespace
