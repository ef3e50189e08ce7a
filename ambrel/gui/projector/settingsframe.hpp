// The projector's control window "Layer Projector Control": loading a job, the projector's
// settings (kept as the host's hidden project_ settings and saved in its rc file), the
// calibration and first-layer previews, and Start, Pause and Stop for the exposure cycle that the
// display window (displayframe.hpp) runs. It reaches the main window only through its tool host
// (the settings, the printer's lines and state, the rc file).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <wx/frame.h>
#include <wx/timer.h>

#include "ambrel/gui/projector/displayframe.hpp"
#include "ambrel/gui/tools/tool_host.hpp"
#include "ambrel/projector/sources.hpp"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxSpinCtrl;
class wxSpinCtrlDouble;
class wxStaticText;
class wxTextCtrl;

namespace ambrel::gui::projector {

// Extra G-code as kept in a setting: each line feed written as a backslash and "n".
std::string escape_gcode(const std::string& text);
std::string unescape_gcode(const std::string& text);
// The remaining time of a print as hours, minutes and seconds ("01:02:03", hours modulo 24).
std::string format_estimate(double seconds);

class SettingsFrame : public wxFrame {
 public:
  // The window's name, by which the main window finds an open one.
  static constexpr const char* kName = "projector_control";

  // `host` outlives the window (it is the window's parent, or a test's host).
  SettingsFrame(wxWindow* parent, ToolHost& host);
  ~SettingsFrame() override;

  // ---- operations of the window ----
  // Asks for a file (a dialog) and loads it.
  void load_file();
  // Loads the file at `path` without asking.
  void load_path(const std::string& path);
  void reset_loaded_file();
  void start_present();
  void pause_present();
  void stop_present();
  // Asks, then sets every control back to its default.
  void reset_all();
  // Sets every control to its default without asking.
  void reset_defaults();
  void on_close();

  void status(const std::string& text);
  void set_total_layers(int n);
  void set_current_layer(int i);
  void display_filename(const std::string& name);
  void set_estimated_time();
  void present_calibrate();
  void present_first_layer();
  // Writes the settings changed since the last save into the rc file.
  void save_pending();

  DisplayFrame* display() const { return display_; }
  const ambrel::projector::LoadedJob* job() const { return job_.get(); }
  double layer_height() const;
  double projected_width() const;
  wxSize resolution() const;
  double get_dpi() const;

  // ---- the controls (for the window's tests) ----
  wxButton *load_button = nullptr, *start_button = nullptr, *pause_button = nullptr, *stop_button = nullptr;
  wxSpinCtrlDouble *thickness = nullptr, *interval = nullptr, *pause = nullptr, *scale = nullptr;
  wxChoice* direction = nullptr;
  wxSpinCtrlDouble* overshoot = nullptr;
  wxTextCtrl *prelift_gcode = nullptr, *postlift_gcode = nullptr;
  wxSpinCtrl *x_resolution = nullptr, *y_resolution = nullptr;
  wxSpinCtrlDouble *offset_x = nullptr, *offset_y = nullptr, *projected_x = nullptr;
  wxSpinCtrl* z_axis_rate = nullptr;
  wxCheckBox *fullscreen = nullptr, *calibrate = nullptr, *first_layer = nullptr, *red = nullptr;
  wxSpinCtrlDouble* first_layer_time = nullptr;
  wxChoice* screen = nullptr;
  wxStaticText *filename = nullptr, *total_layers = nullptr, *current_layer = nullptr, *estimated_time = nullptr,
               *status_text = nullptr;

 private:
  void build();
  void read_settings();
  // Stores a setting and queues it for the rc file.
  void store(const std::string& name, const std::string& value);
  void bind_updates();
  void refresh_previews();
  void show_calibrate();
  void show_first_layer();
  void restore_display();
  void update_fullscreen();
  void update_resolution();
  void update_offset();
  void apply_job(ambrel::projector::LoadedJob job, const std::string& name);
  void raise_control();
  // Sets a number control and runs its update, when the value differs.
  void set_number(wxWindow* control, double value);
  void run_update(wxWindow* control);
  double first_layer_seconds() const;

  ToolHost& host_;
  DisplayFrame* display_ = nullptr;
  std::unique_ptr<ambrel::projector::LoadedJob> job_;
  TimerRegistry timers_;
  std::map<std::string, std::string> pending_;  // settings not yet in the rc file
  wxTimer save_timer_;
  std::function<void(wxCloseEvent&)> parent_close_;
  std::map<wxWindow*, std::function<void()>> updates_;  // each control's update
  int total_layers_ = 0;
  int current_layer_ = 0;
  bool presenting_ = false;
  bool paused_ = false;
  bool closing_ = false;
};

}  // namespace ambrel::gui::projector
