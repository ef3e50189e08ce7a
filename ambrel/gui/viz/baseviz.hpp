// The viewer interface through which the main window drives any G-code viewer (BaseViz), the
// layer-by-layer loader it hands out (VizLoader), the do-nothing placeholders used when no viewer
// is wanted (NoViz, NoVizWindow), the interface of a separate viewer window (VizWindow), and the
// handle through which worker threads post work to a viewer's GUI thread (GuiPoster).
//
// Viewers never read a program's line records. They read only the program's published view
// (ProgramView, ambrel/model/program_view.hpp): one immutable LayerSlice per finished layer, with
// its height, its flat index range and its moves. A program that publishes no view
// (GCodeOptions::publish_view off) shows nothing: its loader ends at once.
//
// Threads. `addfile_perlayer`'s loader is pulled by the main window's feeder thread while the GUI
// thread paints; `clear` and `addfile` may be called from the feeder thread too. Everything else
// is called on the GUI thread. A viewer touches its widgets only on the GUI thread: other threads
// post through its GuiPoster, which drops the work once the viewer is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <wx/event.h>
#include <wx/timer.h>
#include <wx/window.h>

#include "ambrel/console/settings.hpp"
#include "ambrel/gl/path_size.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/model/program_view.hpp"

namespace ambrel::gui {

// Posts work from any thread to the GUI thread of one event handler, for as long as that handler
// lives: the handler detaches it (on the GUI thread) before it goes away, and posts made after
// that are dropped. Work that was queued before is discarded with the handler's pending events.
// Whatever escapes the work is logged.
class GuiPoster {
 public:
  explicit GuiPoster(wxEvtHandler* target) : target_(target) {}
  GuiPoster(const GuiPoster&) = delete;
  GuiPoster& operator=(const GuiPoster&) = delete;

  void post(std::function<void()> work);
  void detach();
  bool attached() const;

 private:
  mutable std::mutex mutex_;
  wxEvtHandler* target_;
};

// Hands pages the allocator holds free back to the system (glibc keeps what a big program
// freed mapped, spread over the arenas of the threads that built it). Called once a replaced
// program and its viewers' models are gone and the new ones are complete. Any thread.
void return_freed_memory();

// return_freed_memory() a short while after the last request (GUI thread): what a load lets go
// last (the viewers' scratch, GL buffers that drawing has stopped using) goes after the load
// itself has ended.
class FreedMemoryReturn : public wxTimer {
 public:
  static constexpr int DELAY_MS = 1000;
  void request() { StartOnce(DELAY_MS); }
  void Notify() override { return_freed_memory(); }
};

// A layer-by-layer load of one program into one viewer. Each `next()` takes in the next slice
// the program's view publishes (waiting for it when the parser has not finished it yet) and
// answers that slice's layer index (its index in the program's layer list: 0, 1, 2, ... in
// order); once the view has ended and every published slice is in, it answers the end mark
// (std::nullopt), and keeps answering it.
//
// The end mark comes early when the program publishes no view, when `stop` is requested, or when
// the viewer has been cleared or given another program since this loader was made (so a feeder
// still running for an earlier file never adds to the later one).
class VizLoader {
 public:
  explicit VizLoader(std::shared_ptr<const GCode> gcode);
  virtual ~VizLoader() = default;
  VizLoader(const VizLoader&) = delete;
  VizLoader& operator=(const VizLoader&) = delete;

  std::optional<size_t> next(std::stop_token stop = {});
  // Number of slices taken in so far.
  size_t taken() const { return have_; }
  bool ended() const { return ended_; }

 protected:
  // Takes in one slice; false ends the load at once (the viewer has moved on).
  virtual bool take(const std::shared_ptr<const LayerSlice>& slice) { return true; }
  // Called once when the end mark is reached by a load that was not ended by `take`.
  virtual void finish() {}

 private:
  std::shared_ptr<const GCode> gcode_;
  std::shared_ptr<const ProgramView> view_;
  ProgramView::Status seen_{};
  std::vector<std::shared_ptr<const LayerSlice>> pending_;  // published, not yet taken
  size_t pending_at_ = 0;
  size_t have_ = 0;
  bool ended_ = false;
};

// What a viewer's Inject and Edit tools hand on (to the layer dialogs): the program, the layer
// number the viewer shows (the 2D view counts from 0, the 3D view's drawn layers from 1) and the
// index of that layer in the program's layer list. A viewer keeps the hooks it is given and calls
// them when the tool is used on a layer.
using LayerHook = std::function<void(std::shared_ptr<const GCode> gcode, int viz_layer, size_t gcode_layer)>;

// Operations only some viewers (the 3D ones) really offer; BaseViz gives them no-op defaults and
// `offers` tells whether a viewer's are real.
enum class VizOptional {
  set_current_gline,
  recreate_platform,
  set_gcview_params,
};

// The viewer interface. It has no state of its own.
class BaseViz {
 public:
  using Grid = std::pair<double, double>;  // fine and coarse grid step (mm)

  virtual ~BaseViz() = default;

  // Forget the program shown and redraw empty. Any thread.
  virtual void clear() {}
  // A layer-by-layer loader for `gcode` (see VizLoader). The default takes every slice in and
  // draws nothing. Any thread.
  virtual std::unique_ptr<VizLoader> addfile_perlayer(std::shared_ptr<const GCode> gcode, bool showall = false);
  // The same load done at once: runs the loader to its end mark, waiting for the view to end.
  // Any thread (the main window's feeder calls it for the separate window's viewer).
  virtual void addfile(std::shared_ptr<const GCode> gcode, bool showall = false);
  // A move line has just been sent to the printer; `flat_index` is its index in the program's
  // flat index (the print core knows it). The viewer finds the move in its slices by a binary
  // search over the slices' [first, end) ranges and then over the slice's move lines; a line that
  // is not a move with a position draws nothing.
  virtual void addgcodehighlight(size_t flat_index) {}
  // The lines [from, to) were sent, in one batch (one repaint).
  virtual void addgcodehighlights(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) addgcodehighlight(i);
  }
  // Show the layer whose index in the program's layer list is `layer` (the printer reached it).
  virtual void setlayer(size_t layer) {}
  // Some settings changed (their names).
  virtual void on_settings_change(const std::vector<std::string>& changed) {}
  // Asks for a repaint from any thread.
  virtual void post_refresh() {}

  // The window put into a layout (none for the placeholders).
  virtual wxWindow* widget() { return nullptr; }
  // Whether all layers are drawn at once.
  virtual bool showall() const { return false; }

  // ---- optional operations (3D viewers) ----
  virtual bool offers(VizOptional op) const { return false; }
  virtual void set_current_gline(size_t flat_index) {}
  virtual void recreate_platform(const Bed& build_dimensions, bool circular, Grid grid) {}
  // The 3D models' path size; true when a loaded model must be loaded again.
  virtual bool set_gcview_params(gl::PathSize size) { return false; }
  // The same from a path's whole width and height.
  bool set_gcview_params(double path_width, double path_height) {
    return set_gcview_params(gl::PathSize::of_path(path_width, path_height));
  }
};

// A viewer that does nothing; its loader still walks the view (so a feeder sees the indices it
// expects), `addfile` returns at once.
class NoViz : public BaseViz {
 public:
  void addfile(std::shared_ptr<const GCode> gcode, bool showall = false) override {}
};

// A separate viewer window: a top-level frame (or a placeholder) carrying its viewer `p`.
class VizWindow {
 public:
  virtual ~VizWindow() = default;
  virtual BaseViz& p() = 0;
  // Destroys the window (the placeholder does nothing).
  virtual bool Destroy() = 0;
  // The frame, or nullptr for the placeholder.
  virtual wxFrame* frame() { return nullptr; }
};

// The placeholder window when no viewer is wanted.
class NoVizWindow : public VizWindow {
 public:
  NoViz& p() override { return p_; }
  bool Destroy() override { return true; }

 private:
  NoViz p_;
};

}  // namespace ambrel::gui
