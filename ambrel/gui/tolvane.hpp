// The graphical host: the main window `TolvaneWindow` is at once a frame (through the layout
// base MainWindow) and a console host (`larrick`). It inherits the command interpreter, the
// settings registry, the rc file handling and the link, and overrides what it shows: log
// records and standard output go to the log pane, questions become dialogs, the layout is
// rebuilt when a UI setting changes, and the window geometry is remembered.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <wx/wx.h>
#include <wx/aboutdlg.h>
#include <wx/gbsizer.h>
#include <wx/spinctrl.h>
#include <wx/weakref.h>

#include "ambrel/gui/mainwindow.hpp"
#include "ambrel/gui/tools/tool_host.hpp"
#include "ambrel/gui/viz/baseviz.hpp"
#include "ambrel/console/larrick.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/console/slicing.hpp"

namespace ambrel {

namespace gui {
struct SpecialButton;
class XYButtons;
class ZButtons;
class Graph;
class SpoolManagerMainWindow;
class Excluder;
}

// ---- the GUI settings ----

// Change operations of the window the GUI settings call (empty ones leave no hook).
struct GuiSettingHooks {
  Settings::Hook update_monitor;
  Settings::Hook update_bed_viz;
  Settings::Hook reload_ui;
  Settings::Hook update_gcview_params;
  Settings::Hook update_gviz_params;
  Settings::Hook update_gcview_colors;
  Settings::Hook update_recent_files;
};

// Adds the graphical program's settings after the console's, in the options dialog's order.
// `default_bgcolor` is the system's background colour as "#RRGGBB".
void add_gui_settings(Settings& settings, const GuiSettingHooks& hooks, int default_width, int default_height,
                      const std::string& default_bgcolor);

// Names of the `gcview_color_` settings, in the order they were added.
std::vector<std::string> gcview_color_settings(const Settings& settings);

// Set by the window when it is killed; the loader and feeder threads poll it and stop.
extern std::atomic<bool> tolvane_quitting;

// ---- output capture ----

// Puts itself in place of the process's standard output and standard error (a pipe read by a
// thread of its own) and of the log sink, so every text the program prints or logs reaches
// `target` (called on the capture thread; the window posts it to its GUI thread). With a log
// path, records also go to the log file and nothing is copied to the real standard output;
// without one, everything is copied there too. The destructor puts the old outputs back.
class ConsoleOutputHandler {
 public:
  using Target = std::function<void(const std::string& text)>;
  ConsoleOutputHandler(Target target, const std::string& log_path);
  ~ConsoleOutputHandler();
  ConsoleOutputHandler(const ConsoleOutputHandler&) = delete;
  ConsoleOutputHandler& operator=(const ConsoleOutputHandler&) = delete;

  void write(std::string_view text);
  void flush();
  // The log file records go to, or empty.
  const std::string& log_file() const { return log_file_; }
  // A line for the log file alone, stamped like a record (the toolkit's own messages): never
  // in the pane; without a log file it goes to the real standard error. Any thread.
  void write_outside_pane(std::string_view line);

 private:
  void reader();
  void deliver(std::string_view text);
  Target target_;
  std::atomic<bool> copy_{true};
  std::string log_file_;
  int saved_out_ = -1, saved_err_ = -1;
  int pipe_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread reader_;
  std::string partial_;  // an incomplete UTF-8 sequence held back until its end arrives
};

// ---- the main window ----

class TolvaneApp;

// A length for the load report: mm up to 10 mm, cm below 1 m, m above ("5.00mm", "1.50m").
std::string format_length(double mm, int decimals = 2);

// The window is the tool windows' host (gui/tools/tool_host.hpp): they reach it only through
// that interface.
class TolvaneWindow : public gui::MainWindow, public larrick, public gui::ToolHost, public gui::PrintStopHost {
 public:
  // Builds the whole window (see the construction order in the source). `args` are the
  // command-line arguments without the program name. A bad command line leaves
  // exit_status() set and the frame not created.
  TolvaneWindow(wxApp* app, std::vector<std::string> args);
  ~TolvaneWindow() override;

  // Shows the frame at its remembered normal size, then maximises it when it was left maximised.
  void show_window();
  // Nothing when construction went through; else the status the program should end with.
  std::optional<int> exit_status() const { return exit_status_; }

  // ---- layout ----
  void reload_ui();
  // Rebuilds the layout after the current event (the change hook of the layout settings).
  void request_reload_ui();
  void reset_ui() override;
  Settings& window_settings() override { return settings; }
  wxColour bgcolor() const override;
  bool display_graph() const;
  bool display_gauges() const;
  std::vector<std::string> scan_ports() override { return scanserial(); }
  // The viewer's region, in the viewer's background colour until a viewer fills it.
  wxSizer* VizPane(wxWindow* parent) override;
  // The "Plater" and "G-Code Plater" pages of the tabbed layout: platers over the window as
  // their tool host, handing their plate to the window's plate callback.
  wxWindow* make_plater_page(wxWindow* parent, bool gcode) override;
  void gui_set_disconnected() override;

  // ---- toolbar and command entry ----
  void connectbtn_cb() override;
  void connect();
  void disconnect();
  void reset() override;
  void rescanports() override;
  void loadfile() override;
  void sdmenu() override;
  void printfile() override;
  void pause() override;
  void host_pause() override;
  void off() override;
  void lock(bool locked) override;
  // Locks or unlocks the registered panels; with `force` the lock box is set first.
  void lock(bool locked, bool force);
  void sendline() override;

  // ---- print flow ----
  // What the toolbar shows in the current state (see the table in tolvane_print.cpp).
  struct PrintControls {
    bool connected = false;
    std::string connect_label, connect_tooltip, print_label, pause_label;
    std::string print_tooltip, pause_tooltip;
    bool print_enabled = false, pause_enabled = false, stop_enabled = false;
  };
  PrintControls print_controls() const;
  // Sets Connect, Print, Pause and Recover from the state; from any thread (posted).
  void update_print_controls();
  void relayout_toolbar();
  void toggle_pause();
  // The typed `pause` and `resume` in the window: its own pause steps (GUI state, messages).
  void do_window_pause(const std::string& arg);
  void do_window_resume(const std::string& arg);
  // The typed `upload FILE NAME` in the window: the loaded file to the card, cancelled with the SD
  // button (the window has no Ctrl-C to offer).
  void do_window_upload(const std::string& arg);
  // Stop (the toolbar's button, GUI thread): asks, then stops the print on the command thread.
  void stopprint() override;
  // Cancels the running or paused print (host or card) and runs the end of a print: the end
  // script, the printer's display, heaters and motors off as chosen. Command thread.
  void stop_print_job(bool heaters_off, bool motors_off);
  bool stop_heaters_off = true, stop_motors_off = true;  // the Stop dialog's last choices (GUI thread)
  // The link's real state: when a link that was online has gone by itself (the printer's
  // program ended, its cable, four failed writes), the window closes what is left of it.
  // Any thread: the check runs on the command thread.
  void watch_link();
  void check_link();
  // Closes the link (`lost`: it went by itself) and shows where a cut-off print stopped. Command
  // thread.
  void close_link(bool lost);
  // Where a print cut off by a disconnect stood, for the status bar.
  std::string stopped_print_text(bool lost, const PredisconnectState& state);
  void log_print_cut(bool lost, const PredisconnectState& state);
  bool firmware_action(const std::string& what) override;
  void recover();
  void upload();
  void sdprintfile();
  void choose_sd_file(const std::vector<std::string>& names);
  void sd_status_reply(const std::string& line);
  // The status bar's text for the current print, upload or load.
  std::string status_line();
  void send_progress_to_printer(double remaining);
  std::optional<std::string> start_virtual_printer();
  void stop_virtual_printer();
  // The running virtual printer's process id, or 0.
  int virtual_printer_pid();
  void startcb(bool resuming) override;
  void endcb() override;
  void statuschecker_inner(bool do_monitoring = true) override;
  // While a print runs: the lines sent since the last call go to the viewer as sent, in one
  // batch (GUI thread, on a timer).
  void show_print_progress();
  void layer_change_cb(size_t layer) override;
  void do_monitor(const std::string& arg) override;
  // `load` typed in the window or given on the command line: the window's own load.
  void do_load(const std::string& arg) override;

  // ---- viewers and loading ----
  gui::BaseViz* gviz = nullptr;  // the embedded viewer (the placeholder with mainviz None)
  gui::VizWindow* viz_window() { return gwindow_.get(); }
  void show_viz_window();
  void destroy_viz_window();
  // Feeds `program` (or, with none, the current one again) to the viewers on the feeder thread.
  // `then` runs on the GUI thread once the separate window has the program too.
  void start_viz_thread(std::shared_ptr<const GCode> program, std::function<void()> then = {});
  void stop_viz_thread();
  // Opens a file as File > Open does: recent files, then a G-code load (models are for the
  // slicer).
  void open_file(const std::string& path);
  std::vector<std::string> recent_files();
  void add_recent_file(const std::string& path);
  void load_gcode_async(const std::string& file);
  void stop_load();
  std::string loading_message();
  void post_gcode_load(const std::string& file, std::shared_ptr<GCode> program, bool ok, uint64_t generation);
  void output_gcode_stats(const GCode& program);
  double calculate_remaining_filament(double length, int extruder);
  void savefile();
  bool save_program(const GCode& program, const std::string& path, size_t count);
  wxMenuItem* save_item = nullptr;
  wxMenu* recent_menu_ = nullptr;
  std::map<int, std::string> recent_ids_;
  void fill_recent_menu();
  double printer_progress_time = now_seconds();

  // ---- slicing (tolvane_slice.cpp) ----
  // Slices a model on the slicer thread: the Load button becomes Cancel, the slicer's output
  // goes to the log pane, "Slicing..." to the status bar, and the G-code is loaded only when the
  // slicer ended well and wrote it. A slice already running is cancelled first. GUI thread.
  void slice(const std::string& model);
  // Ends the running slicer (the Load button's Cancel); its end is reported as usual.
  void cancel_slice();
  // Ends the running slicer and waits for its thread; nothing of it is loaded.
  void stop_slice();
  // The "--load" paths of the chosen profiles, in the order print, filament, printer.
  std::vector<std::string> slice_profiles() const;
  // The slicer's profile menu ("Print &settings", "&Filament", "&Printer"), or nullptr when the
  // slicer's configuration is not found (the integration is then off until the next start) or
  // cannot be read.
  wxMenu* load_slic3r_configs();
  // The slicer's data folder and main file: "Slic3r", then "Slic3rPE" as the toolkit names a
  // user's data folder, then PrusaSlicer's configuration folder.
  static std::optional<std::pair<std::string, std::string>> find_slicer_config();
  // A profile chosen in the menu: used by the next slice, and with slic3rupdate written back as
  // the slicer's default preset.
  void set_slic3r_config(const std::string& main_file, const std::string& category, const std::string& profile_file);
  // Settings > Slicing settings: starts the slicer's settings program, which runs on its own.
  void slicing_settings();
  std::string slic3r_configpath, slic3r_mainfile;
  // category → the chosen profile: a file name in the category's folder, or a full path
  std::map<std::string, std::string> slic3r_configs;

  // ---- layer injection and editing (the viewers' Inject and Edit tools, Tools > Edit...) ----
  // Gives every viewer of the layout (embedded and separate, 2D and 3D) the layer hooks below.
  void set_layer_hooks();
  // The viewers' tools on a layer (GUI thread): the dialogs for G-code to put at its beginning
  // and for its own G-code; what they save goes to inject and rewritelayer.
  void injector(std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer_idx);
  void injector_edit(std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer_idx);
  // Changes the loaded program as the dialogs saved it, then shows it in both viewers; refused
  // (false, with the reason in the log) while the program is printed. GUI thread.
  bool inject(const std::shared_ptr<GCode>& gcode, int viz_layer, size_t layer_idx,
              const std::vector<std::string>& toadd);
  bool rewritelayer(const std::shared_ptr<GCode>& gcode, int viz_layer, size_t layer_idx,
                    const std::vector<std::string>& toadd);
  // Tools > Edit...: the loaded program's lines in the G-code editor, titled with the file's
  // name; its Save writes the file and loads it again.
  void edit_file();
  // Why `program` cannot be changed now (it is printed, its print is paused, or Recover can still
  // resume a print of it cut off), or none.
  std::optional<std::string> program_edit_refusal(const GCode& program) const;
  // The layer editor last opened, while it is open.
  wxWeakRef<wxDialog> layer_editor;

  // ---- manual controls ----
  // The jog pads, the feed and length spins, the temperature and factor controls, the gauges,
  // graph and temperature text, the tool selector (nullptr when the layout has none).
  gui::XYButtons* xyb = nullptr;
  gui::ZButtons* zb = nullptr;
  wxSpinCtrl* xyfeedc = nullptr;
  wxSpinCtrl* zfeedc = nullptr;
  wxSpinCtrlDouble* efeedc = nullptr;
  wxSpinCtrlDouble* edist = nullptr;
  wxComboBox* htemp = nullptr;
  wxComboBox* btemp = nullptr;
  wxButton* settoff = nullptr;
  wxButton* settbtn = nullptr;
  wxButton* setboff = nullptr;
  wxButton* setbbtn = nullptr;
  wxSlider* speed_slider = nullptr;
  wxSpinCtrl* speed_spin = nullptr;
  wxButton* speed_setbtn = nullptr;
  wxSlider* flow_slider = nullptr;
  wxSpinCtrl* flow_spin = nullptr;
  wxButton* flow_setbtn = nullptr;
  gui::TempGauge* hottgauge = nullptr;
  gui::TempGauge* bedtgauge = nullptr;
  gui::Graph* graph = nullptr;
  wxStaticText* tempdisp = nullptr;
  wxWindow* extrudersel = nullptr;  // a button flipping 0/1 with two extruders, else a drop-down
  bool feedrates_changed = false;
  wxSizer* ControlsSizer(wxWindow* parent, bool mini, bool standalone = false) override;
  wxSizer* ExtraControls(wxWindow* parent) override;
  // The extra controls into `grid` (temperatures, extrusion, speed and flow, gauges, graph,
  // temperature text); standalone when `extra_buttons` (Extrude, Reverse) are given.
  void add_extra_controls(wxGridBagSizer* grid, wxWindow* parent, std::vector<wxButton*> extra_buttons, bool mini);
  void gui_set_connected() override;
  // Jog pad calls (GUI thread): clamped relative moves, homing, the space bar's repeat.
  void moveXY(double dx, double dy);
  void jog(int axis, double delta);
  void request_position();
  void moveZ(double dz);
  void homeButtonClicked(const std::string& axis);
  void spacebarAction();
  // Temperatures: an empty text reads the drop-down (on the GUI thread, then posted as a typed
  // command); a text is used as given, on the command thread. No question about high
  // temperatures in the window. A printed file must give a text, and its set points are shown
  // but not remembered in the rc file.
  void do_settemp(const std::string& arg) override;
  void do_bedtemp(const std::string& arg) override;
  void set_heater(const std::string& text, bool bed);
  void set_heater_from_combo(bool bed);
  void do_setspeed(const std::string& arg);
  void do_setflow(const std::string& arg);
  // A speed (M220) or flow (M221) factor, on the command thread; from the Set button (its
  // slider's value, read at the click) the button then shows it sent.
  void set_factor(const std::string& arg, bool flow, bool from_button);
  void do_tolvane_extrude();
  void do_tolvane_reverse();
  void tool_change();
  void setfeeds();
  // Shows a set point in the controls (any thread; widget changes are posted).
  void sethotendgui(double t);
  void setbedgui(double t);
  // `remember`: a set point the user chose is kept in the rc file; one the printer reports or a
  // printed file sends is only shown.
  void show_setpoint(double t, bool bed, bool remember = true);
  // The printer reports or was sent a target: the set point shown follows it (GUI thread).
  void follow_target(const std::string& sensor, double target);
  void htemp_change();
  void btemp_change();
  // The drop-down entries for presets and the last temperature ("185.0 (PLA)"), sorted.
  static std::vector<std::string> temperature_choices(const std::map<std::string, std::string>& presets,
                                                      double last, int* selected);
  void set_temp_preset(const std::string& key, const SettingValue& value) override;

  // ---- macros ----
  // Asks for a macro's name and posts edit_macro with it (GUI thread); answers the name or empty.
  std::string new_macro();
  // Command thread: checks the name and opens the editor; the name, or none when refused. An
  // empty name asks for one.
  std::optional<std::string> edit_macro(const std::string& name);
  // Opens the macro editor (the console's line-by-line entry while the rc file is read).
  void start_macro(const std::string& name, const std::string& previous_definition = "") override;
  void end_macro() override;
  void delete_macro(const std::string& name) override;
  // Rebuilds Settings > Macros: "<&New...>" then one item per macro (GUI thread).
  void update_macros_menu();
  wxMenu* macros_menu = nullptr;
  // The macro editor last opened, while it is open.
  wxWeakRef<wxDialog> macro_editor;
  // The question for an emptied macro (a dialog; tests answer it themselves).
  std::function<bool(wxWindow*)> ask_erase_macro;

  // ---- buttons ----
  // Runs a button's command as a typed command line (macros, console commands, G-code) on the
  // command thread; for custom button `number`, cur_button names it while the command runs.
  void process_button(const gui::SpecialButton& record, std::optional<int> number = std::nullopt);
  // The button made for each command text by make_custom_button.
  std::map<std::string, wxButton*> btndict;
  // The custom buttons (tolvane_buttons.cpp): `custombuttons` is owned by the GUI thread; a
  // button line read on the command thread is posted to it.
  void define_button(const ButtonLine& button) override;
  void cbuttons_reload() override;
  // Right-button releases (context menus) and left-button drags (swapping two buttons) on the
  // custom buttons and the main panel.
  void editbutton(wxMouseEvent& event) override;
  // The button dialog for button `number`, or (none) for a new one.
  void cbutton_edit(std::optional<int> number);
  void cbutton_remove(int number);
  void cbutton_order(int number, int direction);
  // Writes the rc line of button `number` as the list has it (none: the line goes).
  void cbutton_save(int number);
  // The context menu of custom button `number`, or (none) of the main panel, at `at` in the main
  // panel's coordinates.
  void cbutton_menu(std::optional<int> number, wxPoint at);
  // The number of the custom button whose command is running on the command thread, or -1.
  std::atomic<int> cur_button{-1};
  // Tests take the context menus here instead of seeing them pop up.
  std::function<void(wxMenu&)> show_button_menu;
  // Asks for a new macro's name (GUI thread); empty when cancelled.
  std::string ask_macro_name();

  // ---- output and questions ----
  // Text printed or logged anywhere: posted to the log pane.
  void catchprint(const std::string& text);
  // GUI thread: appends to the log pane, keeping it under about 20000 characters.
  void addtexttolog(const std::string& text);
  void clear_log();
  void set_verbose_communications(bool checked);
  void set_autoscrolldisable(bool checked);
  bool ask_user(const std::string& question) override;
  // A Yes/No question in a dialog of the window's own (No is the default).
  bool ask_yes_no(const wxString& message, const wxString& title, long icon);
  void online() override;
  std::string online_message() const override;
  void kill() override;

  // ---- command line ----
  void add_cmdline_arguments(ArgParser& parser) override;
  std::optional<int> process_cmdline_arguments(const ArgParser::Result& args) override;
  void cmdline_filename_callback(const std::string& file) override;

  // ---- settings hooks ----
  void update_monitor(const std::string& key, const SettingValue& value);
  void update_bed_viz(const std::string& key, const SettingValue& value);
  void update_build_dimensions(const std::string& key, const SettingValue& value) override;
  void update_gcview_params(const std::string& key, const SettingValue& value);
  void update_gviz_params(const std::string& key, const SettingValue& value);
  void update_gcview_colors(const std::string& key, const SettingValue& value);
  void update_recent_files(const std::string& key, const SettingValue& value);
  void on_settings_change(const std::vector<std::string>& changed);

  // ---- menus ----
  // Builds the menu bar: File, Tools, Advanced, the slicer's profiles, Settings, Help.
  void create_menu();
  // Appends an item (its label with mnemonic and accelerator, its help text for the status
  // bar) whose choice runs `action` through the handler guard. A rebuilt menu bar drops the
  // actions of the old one.
  wxMenuItem* add_menu_item(wxMenu* menu, const std::string& label, const std::string& help,
                            std::function<void()> action, int id = wxID_ANY);
  // A check item showing `checked`; a choice hands the new state to `action`.
  wxMenuItem* add_check_item(wxMenu* menu, const std::string& label, const std::string& help, bool checked,
                             std::function<void(bool)> action);
  // Places in the menu bar that tools in files of their own fill, each at its place: the
  // tool's file defines the function (tolvane_menu_slots.cpp holds an empty one until then).
  void add_edit_menu_item(wxMenu* tools);                 // Tools, first: "&Edit..."
  void add_excluder_menu_item(wxMenu* tools);             // Tools, after "G-Code Plater": "Excluder"
  void add_spool_menu_item(wxMenu* tools);                // Tools, last: "Spool Manager"
  void add_slicer_menu(wxMenuBar* bar);                   // after Advanced, when the slicer is found
  void add_slicing_settings_menu_item(wxMenu* settings);  // Settings, after "&Options": "Slicing settings"
  // The key hook: focus keys and the toolbar's Alt keys, before the focused control sees the key.
  void on_key(wxKeyEvent& event);
  // The toolbar's Alt+letter (`key` a capital): runs Connect, Pause or Print when its mnemonic
  // or the P rule says so; false to let the key through.
  bool toolbar_key(wxChar key);
  // Stops the command running on the command thread (monitor, upload, a script line, a wait
  // for the printer); the window itself never waits for one.
  void stop_command();
  void show_options();
  // Tools: the STL plater and the G-code plater in windows of their own, the projector's
  // control window (one at a time).
  void plate();
  void plate_gcode();
  void project();
  void about();
  // What the about box shows (the filament total from `total_filament_used`).
  wxAboutDialogInfo about_info();
  // Tools > Spool Manager: opens the spool manager's window (not modal), or raises the open one.
  gui::SpoolManagerMainWindow* show_spool_manager();

  // ---- the tool host ----
  Settings& tool_settings() override { return settings; }
  void save_setting(const std::string& name, const std::string& value) override;
  bool send_line(const std::string& line) override;
  bool printer_online() const override;
  bool printer_printing() const override;
  bool printer_paused() const override;
  void load_file(const std::string& path) override;
  void show_status(const std::string& text) override;
  void report(const std::string& text) override;
  void report_error(const std::string& text) override;

  // ---- closing ----
  void closewin(wxCloseEvent& event);

  // Saves the remembered geometry now if a change is waiting (also done at close).
  void save_geometry();

  // ---- state ----
  wxApp* app = nullptr;
  std::atomic<bool> window_ready{false};
  bool ui_ready = false;
  bool autoconnect = false;
  bool autoscrolldisable = false;
  std::map<std::string, std::shared_ptr<gui::SpecialButton>> cpbuttons;
  std::vector<std::shared_ptr<gui::SpecialButton>> custombuttons;
  std::vector<wxWindow*> custombuttons_widgets;
  // The `gcview_color_` colours as four floats each; viewers keep references to these arrays
  // and see colour changes in place.
  std::map<std::string, std::array<float, 4>> gcview_colors;
  std::array<double, 3> current_pos{0, 0, 0};  // GUI thread: the head's last reported position
  // What the instruments (temperature text, gauges, graph, tool selector, jog clamps) are told,
  // on the GUI thread. Empty until those widgets exist.
  struct InstrumentHooks {
    // a sensor ("T0", "T1", "B") read `current`, with its target when the report gave one
    std::function<void(const std::string& sensor, double current, std::optional<double> target)> temperature;
    // the temperature report as a text ("T:205.3 /210.0 B:60.1 /60.0")
    std::function<void(const std::string&)> temperature_text;
    // a target was sent (M104/M109 "T0", M140/M190 "B"), the fan set (M106/M107), a tool chosen
    std::function<void(const std::string& sensor, double target)> target_sent;
    std::function<void(double power)> fan;
    std::function<void(int tool)> tool;
    std::function<void(const std::array<double, 3>&)> position;
  } instruments;
  void temperatures_received(const TemperatureReport& report, const std::string& line) override;
  void position_received(const PositionReport& report) override;
  // The print-area excluder's filter: it sees each program line before it is sent and answers
  // the record to send, or nullptr to skip it. It replaces the one installed before as one value,
  // from any thread and also while a print runs (the excluder's rectangles change during one);
  // an empty filter removes it, which keeps the link's fast path.
  using PrintFilter = std::function<const LineRecord*(const LineRecord* line, const LineRecord* next)>;
  void set_print_filter(PrintFilter filter);

  // ---- the print-area excluder (tolvane_excluder.cpp) ----
  // Tools > Excluder: the excluder's window on the loaded program ("No file loaded. Please use
  // load first." in the status bar without one). The excluder is made on first use and kept.
  void exclude();
  std::shared_ptr<gui::Excluder> excluder;
  // A new program was loaded: the excluder and its window go. A print that runs meanwhile keeps
  // leaving out what it was told to (it prints the program it started with).
  void drop_excluder();
  // The console's `exclude` changed the choice: the excluder (and its window) show it.
  void exclusions_changed(const std::shared_ptr<const ExclusionRules>& rules) override;
  // Every line the link writes (any thread): set points, fan and tool go to the instruments.
  void sentcb(const std::string& text);
  std::optional<std::string> pauseScript, endScript;
  std::atomic<bool> slicing{false}, loading_gcode{false};
  std::string loading_gcode_message;  // under loading_message_mutex_ (the loader writes it)
  // the heaters' set points as shown: set on the command thread, read by the gauges' wheel
  std::atomic<double> hsetpoint{0.0}, bsetpoint{0.0};
  wxMenuItem* debug_item = nullptr;
  wxMenuItem* autoscroll_item = nullptr;
  wxMenuItem* stop_item = nullptr;
  wxMenuItem* recover_item = nullptr;

 private:
  void fill_macros_menu(const std::vector<std::pair<std::string, std::string>>& macros);
  // Command thread: the macros and their definitions, in the map's order.
  std::vector<std::pair<std::string, std::string>> macro_list() const;
  std::map<int, std::pair<std::string, std::string>> macro_items_;
  // the menu bar's items' actions by id, and whether the frame's handler for them is bound
  std::map<int, std::function<void(wxCommandEvent&)>> menu_actions_;
  bool menu_dispatch_bound_ = false;
  using SettingHook = std::function<void(const std::string&, const SettingValue&)>;
  // The hook as it must run: at once on the GUI thread, posted there from any other.
  SettingHook on_gui_thread(SettingHook hook);
  // Widget updates after a command: posted to the GUI thread, dropped once the window closes.
  void after_command(std::function<void()> update);
  void on_resize(wxSizeEvent& event);
  void on_resize_real();
  void on_maximize(wxMaximizeEvent& event);
  void remember_geometry(const char* name, const std::string& value);
  void remember_sash(const std::string& name, long long value) override;
  void load_history();
  void save_history();
  void migrate_custom_buttons();
  // A drag of a custom button onto another, while the left button is down.
  struct ButtonDrag;
  std::shared_ptr<ButtonDrag> button_drag_;  // (shared: its type is complete in tolvane_buttons.cpp only)
  void drag_button(wxMouseEvent& event);
  void drop_button();
  // The click that ends a drag on the dragged button itself runs nothing.
  wxWindow* drag_ended_on_ = nullptr;
  // The strip's centring (the spacer's width) and the strip panel whose size is watched.
  void centre_strip();
  int strip_lead_ = 0;
  wxWeakRef<wxWindow> strip_size_bound_;
  // The macro names for the button dialog, as the macros menu last listed them (GUI thread).
  std::vector<std::string> macro_names_;

  std::optional<int> exit_status_;
  std::unique_ptr<ConsoleOutputHandler> output_;
  std::map<std::string, std::string> pending_geometry_;
  wxTimer geometry_timer_;
  std::atomic<bool> closing_{false}, killed_{false};
  bool reload_pending_ = false;  // GUI thread only
  std::atomic<bool> closing_done_{false};
  // the log pane's pending text (any thread) and its flush (GUI thread)
  std::mutex pending_log_mutex_;
  std::string pending_log_;
  std::chrono::steady_clock::time_point last_log_flush_{};
  wxTimer log_timer_, progress_timer_;
  long highlighted_to_ = 0;  // the printed lines the viewer shows as sent (GUI thread)
  long shown_layer_ = -1;    // the printed layer the embedded viewer was switched to (GUI thread)
  bool printer_controls_online_ = false;  // the printer's controls are enabled (GUI thread)
  // a second look at the link shortly after an error (see watch_link)
  wxTimer link_timer_;
  std::atomic<bool> connection_up_{false};        // the link came online and the window shows it
  std::atomic<bool> lost_print_reported_{false};  // the print thread reported a print cut off
  std::atomic<bool> closing_link_{false};         // close_link is closing the link
  std::atomic<bool> stream_cut_{false};           // the print thread found its stream cut off
  std::atomic<long> printing_layer_{-1};          // the layer the print stream is in
  std::mutex status_text_mutex_;
  std::string disconnected_status_;  // what the status bar says once the link is closed
  void flush_log();
  // the bundled virtual printer, while "Virtual printer" is connected
  std::mutex virtual_printer_mutex_;
  std::unique_ptr<ChildProcess> virtual_printer_;
  gui::NoViz noviz_;
  std::unique_ptr<gui::VizWindow> gwindow_;
  std::shared_ptr<const GCode> viz_program_;  // what the viewers show (GUI thread)
  std::jthread viz_thread_, load_thread_;
  // the slicer thread and its run (GUI thread), the slice's generation and the status text's timer
  std::jthread slice_thread_;
  std::shared_ptr<SliceRun> slicep_;
  uint64_t slice_generation_ = 0;
  std::unique_ptr<wxTimer> slice_timer_;
  void finish_slice(const std::string& model, const std::string& output, const SliceResult& result,
                    uint64_t generation);
  void end_slice_state();
  std::atomic<uint64_t> load_generation_{0};
  std::mutex loading_message_mutex_;
  std::shared_ptr<GCode> loaded_program_;  // the last program loaded, and its line count then
  size_t loaded_lines_ = 0;
  // Runs `edit` (true when it changed the program) on the loaded `program` unless it is printed;
  // then the viewers show it again and Save writes the lines it added. False, with the reason
  // logged, when it was refused. GUI thread.
  bool edit_program(const std::shared_ptr<GCode>& program, const std::function<bool()>& edit);
  // The loaded program, when the viewers' `shown` is it; else none, with the reason logged.
  std::shared_ptr<GCode> editable_program(const std::shared_ptr<const GCode>& shown);
  // Opens the layer editor (`rewrite`: the edit dialog, else the injection one); its Save applies
  // the lines, and a refusal opens it again with them, so nothing typed is lost.
  void open_layer_dialog(bool rewrite, std::weak_ptr<GCode> program, int viz_layer, size_t layer_idx,
                         const std::string& title, const std::vector<std::string>& lines);
  void open_file_editor(const std::string& file, const std::vector<std::string>& lines);
  void refuse_edit(const std::string& reason);
  struct BlankLines;  // the blank lines of the file last loaded, which Save writes back
  std::shared_ptr<const BlankLines> loaded_blank_lines_;
  // The question the command thread waits for an answer to (in a dialog), if any.
  struct OpenQuestion {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> answer;
    void give(bool yes);  // the first answer counts
    bool wait();
  };
  std::mutex open_question_mutex_;
  std::shared_ptr<OpenQuestion> open_question_;
  // Closing: the question waiting for a dialog is answered no.
  void answer_open_question_no();
};

// The application object: names the application, sets the user's locale for the interface
// (numbers stay locale-free), builds and shows the main window.
class TolvaneApp : public wxApp {
 public:
  // `status` receives the exit status of a start that ends before the window opens (a bad rc
  // file, or an "exit" among the -e commands); the toolkit deletes the application before its
  // caller could ask it.
  TolvaneApp(std::vector<std::string> args, std::optional<int>* status) : args_(std::move(args)), status_(status) {}
  bool OnInit() override;
  int OnExit() override;
  bool OnExceptionInMainLoop() override;
  void OnUnhandledException() override;
  TolvaneWindow* window = nullptr;

 private:
  std::vector<std::string> args_;
  std::optional<int>* status_;
  std::unique_ptr<wxLocale> locale_;
};

// A button for a fixed or custom button record: its label and tooltip, its background with black
// text; a click runs the window's process_button. The record is attached to the button, the
// window's map from command to button gets the entry, and the button is a printer control.
wxButton* make_custom_button(TolvaneWindow& window, wxWindow* parent, std::shared_ptr<gui::SpecialButton> record,
                             long style = 0);

// The locale of the user's language for the interface (US English when the system's is unknown
// or not installed), with numbers kept in the C locale. The message catalogue is bound once, by
// the start program, before it prints anything.
std::unique_ptr<wxLocale> create_app_locale();

// The usage text of the start program.
std::string tolvane_usage();

}  // namespace ambrel
