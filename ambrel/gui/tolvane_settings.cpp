// The graphical program's settings: added to the console's registry in the order the options
// dialog shows them, with their groups, defaults and change hooks. No widget code here: the
// registry's kinds carry everything the dialog needs.
#include <memory>
#include <string>
#include <vector>

#include "ambrel/console/settings.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace {

// Puts the label and help through TR, so callers pass plain English literals. The group goes in
// untouched: it works as a key, and entries land together only if they spell it identically, as
// with "Viewer" or "Colors".
SettingText text(const char* label, const char* help, const char* group) {
  return SettingText{std::string(TR(label)), std::string(TR(help)), group};
}

}  // namespace

// Fills the registry through four local lambdas, so the order of the statements is itself data:
// moving an entry moves it in the dialog. The three defaults come from the caller because they
// aren't constants here: width and height seed last_window_width and last_window_height, and
// default_bgcolor seeds bgcolor.
void add_gui_settings(Settings& s, const GuiSettingHooks& hooks, int default_width, int default_height,
                      const std::string& default_bgcolor) {
  // Hands ownership of the setting to the registry and drops what _add returns. Without a second
  // argument the hook is an empty one, so a change to that entry sets off nothing. Entries that
  // need adjusting after registration call s._add directly instead.
  auto add = [&](std::unique_ptr<Setting> setting, const Settings::Hook& hook = {}) {
    s._add(std::move(setting), hook);
  };
  // For colors that carry transparency: the defaults have eight hex digits, the last two being
  // alpha. "#FF000080" is red at 0x80 of 0xFF, or 128/255, about half opaque.
  auto rgba = [&](const char* name, const char* value, const char* label, const char* help,
                  const Settings::Hook& hook) {
    add(std::make_unique<ColorSetting>(name, value, text(label, help, "Colors")), hook);
  };
  // For colors without transparency: the trailing false turns alpha off, and the defaults are
  // written with six digits to match. Moving an entry between rgb and rgba means changing the
  // length of its default too.
  auto rgb = [&](const char* name, const char* value, const char* label, const char* help, const Settings::Hook& hook) {
    add(std::make_unique<ColorSetting>(name, value, text(label, help, "Colors"), false), hook);
  };
  // Registers state that is kept with the settings but has no label, help or group. The type of
  // the value passed in is the type the entry starts with, so the literals at the calls matter:
  // 0LL is an integer, 0.0 a floating-point number.
  auto hidden = [&](const char* name, SettingValue value, const Settings::Hook& hook = {}) {
    add(std::make_unique<HiddenSetting>(name, std::move(value)), hook);
  };

  // The hook lets a change start or stop monitoring at once, without the rebuild that reload_ui
  // stands for in the entries further down.
  add(std::make_unique<BooleanSetting>(
          "monitor", true,
          text("Monitor printer status",
               "Regularly monitor printer temperatures (required to have functional temperature graph or gauges)",
               "Printer")),
      hooks.update_monitor);
  add(std::make_unique<StringSetting>(
      "simarrange_path", "",
      text("Simarrange command", "Path to the simarrange binary to use in the STL plater", "External")));
  add(std::make_unique<BooleanSetting>(
          "circular_bed", false,
          text("Circular build platform", "Draw a circular (or oval) build platform instead of a rectangular one",
               "Printer")),
      hooks.update_bed_viz);
  // the default 0 lies below the range on purpose: below 2 means one extruder
  add(std::make_unique<SpinSetting>("extruders", 0, 1, 5, text("Extruders count", "Number of extruders", "Printer")));
  add(std::make_unique<BooleanSetting>(
      "clamp_jogging", false,
      text("Clamp manual moves", "Prevent manual moves from leaving the specified build dimensions", "Printer")));
  add(std::make_unique<BooleanSetting>(
      "display_progress_on_printer", false,
      text("Display progress on printer",
           "Show progress on printers display (sent via M117, might not be supported by all printers)", "Printer")));
  // The numbers are default, minimum and maximum: 10 seconds to start with, anything from 0 to 120
  // accepted. The interval matters only while display_progress_on_printer is on, but the two are
  // registered independently and nothing here links them.
  add(std::make_unique<SpinSetting>(
      "printer_progress_update_interval", 10, 0, 120,
      text("Printer progress update interval",
           "Interval in which tolvane sends the progress to the printer if enabled, in seconds", "Printer")));
  add(std::make_unique<BooleanSetting>(
      "cutting_as_extrusion", true,
      text("Display cutting moves", "Show moves where spindle is active as printing moves", "Printer")));

  // The default has to be one of the listed choices, spelled the same way. These strings are also
  // the values that get stored, so renaming a choice affects code that compares against it as well
  // as configurations already saved.
  add(std::make_unique<ComboSetting>(
          "uimode", std::string("Standard"),
          std::vector<std::string>{"Standard", "Compact", "Tabbed", "Tabbed with platers"},
          text("Interface mode",
               "Standard interface is a one-page, three columns layout with controls/visualization/log\n"
               "Compact mode is a one-page, two columns layout with controls + log/visualization",
               "UI")),
      hooks.reload_ui);
  add(std::make_unique<ComboSetting>(
          "controlsmode", std::string("Standard"), std::vector<std::string>{"Standard", "Mini"},
          text("Controls mode",
               "Standard controls include all controls needed for printer setup and calibration, while Mini "
               "controls are limited to the ones needed for daily printing",
               "UI"),
          true),
      hooks.reload_ui);
  add(std::make_unique<BooleanSetting>(
          "slic3rintegration", false,
          text("Enable Slic3r integration", "Add a menu to select Slic3r profiles directly from Tolvane", "UI")),
      hooks.reload_ui);
  // Has an effect only through the menu that slic3rintegration adds. It takes no hook, since it
  // alters what choosing a profile does and not how the window is built.
  add(std::make_unique<BooleanSetting>(
      "slic3rupdate", false,
      text("Update Slic3r default presets",
           "When selecting a profile in Slic3r integration menu, also save it as the default Slic3r preset", "UI")));

  // This goes round the add lambda because the reference from _add is needed to set the width. The
  // downcast is unchecked; it holds because the object made in this same statement is a
  // ComboSetting, so the two types must be changed together.
  auto& mainviz = static_cast<ComboSetting&>(s._add(
      std::make_unique<ComboSetting>("mainviz", std::string("3D"), std::vector<std::string>{"2D", "3D", "None"},
                                     text("Main visualization", "Select visualization for main window.", "Viewer"),
                                     true),
      hooks.reload_ui));
  mainviz.set_width(64);
  // Independent of mainviz: that one picks the view inside the main window, this one the mode of
  // the separate G-code window. With the defaults the main view is 3D while the separate window
  // shows 2D layers.
  add(std::make_unique<BooleanSetting>(
          "viz3d", false,
          text("Use 3D in GCode viewer window", "Use 3D mode instead of 2D layered mode in the visualization window",
               "Viewer")),
      hooks.reload_ui);
  // Headings are entries like the others and work by position: what follows in the "Viewer" group
  // reads as belonging to this one, up to separator_2d_viewer. The title is passed to TR by hand
  // because text() isn't used here.
  add(std::make_unique<StaticTextSetting>("separator_3d_viewer", TR("3D viewer options"), "", "Viewer"));
  add(std::make_unique<BooleanSetting>(
          "light3d", false,
          text("Use a lighter 3D visualization",
               "Use a lighter visualization with simple lines instead of extruded paths for 3D viewer", "Viewer")),
      hooks.reload_ui);
  add(std::make_unique<BooleanSetting>(
          "perspective", false,
          text("Use a perspective view instead of orthographic",
               "A perspective view looks more realistic, but is a bit more confusing to navigate", "Viewer")),
      hooks.reload_ui);
  // The sample counts are strings, as the combo's choices are, so a reader has to convert "4" to a
  // number before using it.
  auto& aa = static_cast<ComboSetting&>(s._add(
      std::make_unique<ComboSetting>(
          "antialias3dsamples", std::string("0"), std::vector<std::string>{"0", "2", "4", "8"},
          text("Number of anti-aliasing samples", "Amount of anti-aliasing samples used in the 3D viewer", "Viewer"),
          true),
      hooks.reload_ui));
  aa.set_width(64);
  add(std::make_unique<BooleanSetting>(
      "trackcurrentlayer3d", false,
      text("Track current layer in main 3D view", "Track the currently printing layer in the main 3D visualization",
           "Viewer")));
  // The minimum of 0.01 keeps the extruded path from having zero width, and the height below has
  // the same floor. Both use update_gcview_params, so a new size reaches the 3D view without a
  // full interface reload.
  add(std::make_unique<FloatSpinSetting>(
          "gcview_path_width", 0.4, 0.01, 2,
          text("Extrusion width for 3D viewer", "Width of printed path in 3D viewer", "Viewer"), 0.05),
      hooks.update_gcview_params);
  add(std::make_unique<FloatSpinSetting>(
          "gcview_path_height", 0.3, 0.01, 2,
          text("Layer height for 3D viewer", "Height of printed path in 3D viewer", "Viewer"), 0.05),
      hooks.update_gcview_params);

  add(std::make_unique<BooleanSetting>("tempgraph", true,
                                       text("Display temperature graph", "Display time-lapse temperature graph", "UI")),
      hooks.reload_ui);
  add(std::make_unique<BooleanSetting>(
          "tempgauges", false,
          text("Display temperature gauges", "Display graphical gauges for temperatures visualization", "UI")),
      hooks.reload_ui);
  add(std::make_unique<BooleanSetting>(
          "lockbox", false,
          text("Display interface lock checkbox", "Display a checkbox that, when check, locks most of Tolvane", "UI")),
      hooks.reload_ui);
  // Depends on the checkbox that lockbox adds, as the help says. The two are stored separately, so
  // turning lockbox off leaves this value as it was.
  add(std::make_unique<BooleanSetting>(
      "lockonstart", false,
      text("Lock interface upon print start", "If lock checkbox is enabled, lock the interface when starting a print",
           "UI")));
  add(std::make_unique<BooleanSetting>(
      "refreshwhenloading", true,
      text("Update UI during G-Code load", "Regularly update visualization during the load of a G-Code file", "UI")));

  // The cast makes the int an integer of the same width as the LL literals below, so all the
  // integer entries in this block hold one type.
  hidden("last_window_width", (long long)default_width);
  hidden("last_window_height", (long long)default_height);
  hidden("last_window_maximized", false);
  hidden("last_sash_position", -1LL);
  // the log pane's height where it sits under the controls or the viewer (-1: the layout's own)
  hidden("last_log_height", -1LL);
  hidden("last_bed_temperature", 0.0);
  hidden("last_file_path", std::string());
  hidden("last_file_filter", 0LL);
  hidden("last_temperature", 0.0);

  // Comes after the "UI" and hidden entries, yet belongs to "Viewer". Within that group it follows
  // the 3D options, which ends their section and opens the 2D one.
  add(std::make_unique<StaticTextSetting>("separator_2d_viewer", TR("2D viewer options"), "", "Viewer"));
  add(std::make_unique<FloatSpinSetting>("preview_extrusion_width", 0.5, 0, 10,
                                         text("Preview extrusion width", "Width of Extrusion in Preview", "Viewer"),
                                         0.1),
      hooks.update_gviz_params);
  // With the defaults, 50 / 10 = 5, so every fifth fine line coincides with a coarse one. Nothing
  // enforces such a ratio: each step can be set to any value from 0 to 200 by itself.
  add(std::make_unique<SpinSetting>("preview_grid_step1", 10, 0, 200,
                                    text("Fine grid spacing", "Fine Grid Spacing", "Viewer")),
      hooks.update_gviz_params);
  add(std::make_unique<SpinSetting>("preview_grid_step2", 50, 0, 200,
                                    text("Coarse grid spacing", "Coarse Grid Spacing", "Viewer")),
      hooks.update_gviz_params);

  add(std::make_unique<StaticTextSetting>("separator_colors1", TR("General"), "", "Colors"));
  // The lambda takes a C string, hence c_str(); the pointer stays good for the whole call because
  // the caller's string outlives it.
  rgb("bgcolor", default_bgcolor.c_str(), "Background color", "Tolvane background color", hooks.reload_ui);
  add(std::make_unique<StaticTextSetting>("separator_colors2", TR("Temperature Graph"), "", "Colors"));
  rgb("graph_color_background", "#FAFAC7", "Graph background color", "Color of the temperature graph background",
      hooks.reload_ui);
  rgb("graph_color_text", "#172C2C", "Graph text color", "Color of the temperature graph text", hooks.reload_ui);
  rgb("graph_color_grid", "#5A5A5A", "Graph grid color", "Color of the temperature graph grid", hooks.reload_ui);
  rgba("graph_color_fan", "#00000080", "Graph fan line color", "Color of the temperature graph fan speed line",
       hooks.reload_ui);
  rgba("graph_color_bedtemp", "#FF000080", "Graph bed line color",
       "Color of the temperature graph bed temperature line", hooks.reload_ui);
  rgba("graph_color_bedtarget", "#FF780080", "Graph bed target line color",
       "Color of the temperature graph bed temperature target line", hooks.reload_ui);
  rgba("graph_color_ex0temp", "#009BFF80", "Graph ex0 line color",
       "Color of the temperature graph extruder 0 temperature line", hooks.reload_ui);
  rgba("graph_color_ex0target", "#0005FF80", "Graph ex0 target line color",
       "Color of the temperature graph extruder 0 target temperature line", hooks.reload_ui);
  rgba("graph_color_ex1temp", "#37370080", "Graph ex1 line color color",
       "Color of the temperature graph extruder 1 temperature line", hooks.reload_ui);
  rgba("graph_color_ex1target", "#37370080", "Graph ex1 target line color",
       "Color of the temperature graph extruder 1 temperature target line", hooks.reload_ui);
  add(std::make_unique<StaticTextSetting>("separator_colors3", TR("3D Viewer"), "", "Colors"));
  // The gcview_color_ prefix on this and the following names is a contract:
  // gcview_color_settings() finds the 3D view's colors by it. A new color named otherwise would
  // still show in the dialog but be missing from that list.
  rgba("gcview_color_background", "#FAFAC7FF", "3D view background color", "Color of the 3D view background",
       hooks.update_gcview_colors);
  rgba("gcview_color_travel", "#99999999", "3D view travel moves color", "Color of travel moves in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_tool0", "#FF000099", "3D view print moves color", "Color of print moves with tool 0 in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_tool1", "#AC0DFF99", "3D view tool 1 moves color", "Color of print moves with tool 1 in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_tool2", "#FFCE0099", "3D view tool 2 moves color", "Color of print moves with tool 2 in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_tool3", "#FF009F99", "3D view tool 3 moves color", "Color of print moves with tool 3 in 3D view",
       hooks.update_gcview_colors);
  // Tools 0 to 4 match the maximum of 5 for "extruders". Raising that limit calls for another
  // entry here if the sixth tool is to have a color of its own.
  rgba("gcview_color_tool4", "#00FF8F99", "3D view tool 4 moves color", "Color of print moves with tool 4 in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_printed", "#33BF0099", "3D view printed moves color", "Color of printed moves in 3D view",
       hooks.update_gcview_colors);
  rgba("gcview_color_current", "#00E5FFCC", "3D view current layer moves color",
       "Color of moves in current layer in 3D view", hooks.update_gcview_colors);
  rgba("gcview_color_current_printed", "#196600CC", "3D view printed current layer moves color",
       "Color of already printed moves from current layer in 3D view", hooks.update_gcview_colors);

  add(std::make_unique<StaticTextSetting>(
      "note1", TR("Note:"), TR("Changing some of these settings might require a restart to get effect"), "UI"));
  // The one hidden entry with a hook, so that whatever displays the recent files can follow a
  // change. The value is a string holding a list in text form, and "[]" makes it start as a valid
  // empty list.
  hidden("recentfiles", std::string("[]"), hooks.update_recent_files);
}

// Collects the names by prefix from the registry, so colors added above are picked up without a
// second list to maintain. The result keeps the order names() gives and is empty if nothing
// matches.
std::vector<std::string> gcview_color_settings(const Settings& settings) {
  std::vector<std::string> names;
  // rfind with position 0 can match only at the very start, which makes it a prefix test that
  // doesn't search the rest of the name. "gcview_color_tool0" passes; "gcview_path_width" and
  // "graph_color_grid" don't.
  for (const std::string& name : settings.names())
    if (name.rfind("gcview_color_", 0) == 0) names.push_back(name);
  return names;
}

}  // namespace ambrel
