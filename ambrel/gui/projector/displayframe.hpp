// The projector's display window: it shows one layer at a time, black everywhere but the exposed
// area, and runs the exposure cycle of a resin print (show a layer for the exposure time, blank
// the screen, move Z by one layer through the printer link, wait the blank time, show the next).
// It also draws the calibration grid by which the projected width is measured.
//
// Every step runs on the GUI thread, chained by one-shot timers. Each cycle carries a generation
// number; Stop, Pause and a new Start bump it and cancel every armed timer, so a step left over
// from an earlier cycle never runs and two cycles never overlap. Pause freezes the cycle where it
// stands (the rest of an exposure, the blank, the lift or the wait) and Continue picks it up
// there, so a layer is never lifted twice and never left without its lift.
//
// A layer is decoded or rendered ahead of its exposure: the first one when the cycle starts, every
// other one while the screen is dark after the layer before it. Starting an exposure then only
// puts a finished image on the screen.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "ambrel/projector/sources.hpp"

class wxGraphicsContext;
class wxPanel;

namespace ambrel::gui::projector {

using ambrel::projector::JobKind;

// Named one-shot timers; starting a name again replaces its pending run.
class TimerRegistry {
 public:
  TimerRegistry() = default;
  TimerRegistry(const TimerRegistry&) = delete;
  TimerRegistry& operator=(const TimerRegistry&) = delete;
  ~TimerRegistry();

  // Runs `work` once after `ms` milliseconds (errors escaping it are logged).
  void start(const std::string& name, int ms, std::function<void()> work);
  void stop(const std::string& name);
  void stop_all();
  bool running(const std::string& name) const;

 private:
  struct Entry {
    wxTimer timer;
    std::function<void()> work;
  };
  std::map<std::string, std::unique_ptr<Entry>> timers_;
};

// The two Z moves of one lift and the lines around them, in the order they are sent: "G91", the
// pre-lift lines, the moves, the post-lift lines, "G90". Empty lines of the extra G-code are left
// out. Direction 0 is Top Down (the platform goes down into the resin), 1 Bottom Up.
std::vector<std::string> lift_commands(int direction, double overshoot, double thickness, long long z_axis_rate,
                                       const std::string& prelift_gcode, const std::string& postlift_gcode);

// Why a piece of extra G-code cannot be sent (a control character in a line); empty when fine.
std::string gcode_problem(const std::string& gcode);

// Where the calibration grid's lines are drawn, in pixels: every 10 mm of the projected width.
struct GridLines {
  std::vector<int> x;  // vertical lines
  std::vector<int> y;  // horizontal lines
};
GridLines grid_lines(int x_resolution, int y_resolution, double projected_width);

// What one exposure cycle runs with.
struct CycleSettings {
  std::vector<std::string> layers;
  double interval = 0.5;  // exposure of a layer, s
  double pause = 0.2;     // blank time after the lift, s
  double overshoot = 0.0;
  long long z_axis_rate = 200;  // mm/min
  std::string prelift_gcode;
  std::string postlift_gcode;
  int direction = 0;
  double thickness = 0.4;  // mm
  double scale = 1.0;
  wxSize size{1024, 768};  // projector pixels
  wxRealPoint offset{0, 0};
  bool layer_red = false;
};

// What the display tells its control window.
struct DisplayHooks {
  std::function<void(const std::string&)> status;
  std::function<void(int)> set_current_layer;
  // The cycle ended after its last layer.
  std::function<void()> stop_present;
  // The cycle paused by itself (the printer went offline).
  std::function<void()> paused;
  // The user closed the display window.
  std::function<void()> on_close;
};

class DisplayFrame : public wxFrame {
 public:
  // `send` queues one line for the printer and answers whether it was taken; `online` answers
  // whether a printer is connected and ready. Either may be empty (no printer).
  DisplayFrame(wxWindow* parent, std::function<bool(const std::string&)> send, std::function<bool()> online,
               DisplayHooks hooks, wxSize resolution);
  ~DisplayFrame() override;

  // ---- drawing ----
  JobKind slicer = JobKind::Bitmap;
  double dpi = 96;
  double scale = 1.0;
  wxRealPoint offset{0, 0};
  bool layer_red = false;
  double projected_width = 150.0;  // mm, for millimetres into pixels and the grid

  // Fills the frame image black and shows it.
  void clear_layer();
  // A new black frame image of the given size.
  void resize(wxSize resolution);
  double convert_mm_to_px(double mm) const;
  // Draws one layer (or the grid for `Calibrate`) into the frame image and shows it; false (with
  // a status line saying why) when nothing could be drawn.
  bool draw_layer(const std::string& layer);
  void draw_grid(wxGraphicsContext& context) const;

  // Full screen with every decoration hidden, on the screen numbered `screen` (the one the
  // window is on when -1), or back to a window.
  void set_fullscreen(bool on, int screen = -1);

  // ---- the cycle ----
  void present(CycleSettings settings);
  // Ends the cycle: cancels its steps and hides the layer.
  void stop();
  // Freezes the cycle where it stands, with the light off.
  void pause();
  // Continues a paused cycle where it stood.
  void resume();
  // Changes the settings of the cycle that runs (exposure, blank, lift), for the layers to come.
  void update_cycle(const std::function<void(CycleSettings&)>& change) { change(cycle_); }
  bool running() const { return running_; }
  bool paused() const { return paused_; }
  std::size_t index() const { return index_; }

  // What the window shows: the frame image and whether it is shown.
  const wxBitmap& frame_image() const { return frame_; }
  bool image_shown() const { return shown_; }

  // Clock readings of the latest exposure: when its step began, when the window first painted
  // its layer, and when the layer was hidden again (zero when that has not happened yet).
  struct ExposureStamps {
    std::chrono::steady_clock::time_point started, painted, hidden;
  };
  const ExposureStamps& exposure_stamps() const { return stamps_; }
  wxSize resolution() const { return frame_.GetSize(); }
  // Every timer of the cycle (for closing).
  void stop_timers() { timers_.stop_all(); }

 private:
  enum class Phase { Idle, Exposing, Blanking, LiftDue, Waiting };

  void next_img(unsigned generation);
  void show_img_delay(unsigned generation);
  void hide_pic_and_rise(unsigned generation);
  void hide_pic();
  void rise(unsigned generation);
  // Arms the step that follows `phase` after `ms` milliseconds.
  void arm(Phase phase, int ms, unsigned generation);
  void set_status(const std::string& text);
  void show_image(bool shown);
  double runtime() const;
  // Draws one layer into `image` (a fresh black image of the frame's size) and gives the status
  // line it goes with; false (with the reason as the status) when nothing could be drawn.
  bool render_layer(const std::string& layer, wxBitmap& image, std::string& status);
  // Renders the cycle's layer `i` (0-based) ahead of its exposure.
  void prepare_layer(std::size_t i, unsigned generation);
  // Puts the layer rendered ahead on the screen when it is still what layer `i` would draw.
  bool show_prepared(std::size_t i);
  bool draw_svg(wxGraphicsContext& gc, const std::string& layer);
  bool draw_image(wxGraphicsContext& gc, const std::string& path);
  void on_paint();

  std::function<bool(const std::string&)> send_;
  std::function<bool()> online_;
  DisplayHooks hooks_;
  wxPanel* panel_ = nullptr;
  wxBitmap frame_;
  bool shown_ = false;

  CycleSettings cycle_;
  TimerRegistry timers_;
  std::size_t index_ = 0;
  bool running_ = false;
  bool paused_ = false;
  bool online_at_start_ = false;
  unsigned generation_ = 0;
  Phase phase_ = Phase::Idle;
  std::chrono::steady_clock::time_point phase_start_;
  int phase_ms_ = 0;      // how long the current phase lasts
  int remaining_ms_ = 0;  // what was left of it when paused
  std::chrono::steady_clock::time_point start_time_;
  ExposureStamps stamps_;
  bool stamp_paint_ = false;            // the next paint of a shown layer is stamped
  unsigned cycle_number_ = 0;           // counts the cycles started; Pause and Continue keep it
  std::string* status_sink_ = nullptr;  // where status lines go while a layer renders ahead

  // The layer rendered ahead, with everything its drawing depended on.
  struct Prepared {
    bool ok = false;
    unsigned cycle = 0;
    std::size_t index = 0;
    JobKind kind = JobKind::None;
    double dpi = 0, scale = 0, projected_width = 0;
    wxRealPoint offset;
    bool red = false;
    wxBitmap image;
    std::string status;
  };
  Prepared prepared_;
};

}  // namespace ambrel::gui::projector
