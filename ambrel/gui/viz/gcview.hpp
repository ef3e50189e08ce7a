// The 3D G-code viewer: GcodeViewPanel (the GL panel that draws the bed and the placed objects,
// with the keys and mouse of the viewer), GcodeViewLoader (the model slot and the layer-by-layer
// load both viewers share), GcodeViewMainWrapper (the viewer embedded in the main window) and
// GcodeViewFrame (the separate viewer window with toolbar, layer slider and status bar).
//
// Threads. The feeder thread runs `addfile_perlayer`'s loader: it builds the model's layers off
// the GUI thread (ambrel/gl/actors.hpp) and replaces the model in the slot under the slot's lock,
// so drawing always sees either the old model or the new one. Drawing, GL calls, colours, layer
// choice and progress are GUI-thread only; other threads post through the viewer's GuiPoster.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/timer.h>
#include <wx/weakref.h>

#include "ambrel/gl/actors.hpp"
#include "ambrel/gui/viz/baseviz.hpp"
#include "ambrel/gui/viz/glpanel.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"

namespace ambrel::gui {

using GModel = gl::detail::ModelBase;
// The main window's viewer colours by setting name ("gcview_color_tool0" ...).
using ViewColours = std::map<std::string, std::array<float, 4>>;

// A placed object: a model with its placement on the bed.
struct GCObject {
  std::shared_ptr<GModel> model;
  std::array<double, 3> offsets{0, 0, 0};
  double rot = 0;  // degrees about Z
  std::array<double, 3> centeroffset{0, 0, 0};
  std::array<double, 3> scale{1, 1, 1};
};

// A new model: lines when `light`, else solid paths of `size`.
std::shared_ptr<GModel> create_model(bool light, gl::PathSize size = {});
// The model's colour fields from the window's colours (names "gcview_" + the field's name).
void set_model_colors(GModel& model, const ViewColours& colours);

// What a GcodeViewPanel asks of the viewer that owns it.
class GcodeViewOwner {
 public:
  virtual ~GcodeViewOwner() = default;
  virtual std::shared_ptr<gl::Platform> view_platform() const = 0;
  // The objects drawn after the bed (GUI thread; a snapshot).
  virtual std::vector<GCObject> view_objects() const = 0;
  // The G-code model, when the owner has a model slot, and the program it shows.
  virtual std::shared_ptr<GModel> view_model() const { return nullptr; }
  virtual std::shared_ptr<const GCode> view_program() const { return nullptr; }
  virtual bool has_model_slot() const { return true; }
  // The program's X and Y extents (xmin, xmax, ymin, ymax), for fitting.
  virtual std::optional<std::array<double, 4>> view_extents() const { return std::nullopt; }
  // The drawn layer changed by a key, the wheel or a tool.
  virtual void setlayercb(uint32_t layer) {}
  // A left double click.
  virtual void clickcb(wxMouseEvent& event) {}
  // Before a model is drawn for the first time after it changed (colours).
  virtual void prepare_model(const std::shared_ptr<GModel>& model) {}
};

class GcodeViewPanel : public wxGLPanel {
 public:
  // With `share_with`, the panel's context shares its GL objects with that panel's (shares_gl()).
  GcodeViewPanel(wxWindow* parent, const Bed& build_dimensions, GcodeViewOwner* owner, int antialias_samples = 0,
                 bool perspective = false, const wxGLPanel* share_with = nullptr);
  ~GcodeViewPanel() override;

  Bed build_dimensions;
  long wheelTimestamp = -1;

  void draw_objects() override;
  glm::dmat4 get_modelview_mat(bool local_transform) override;

  // Layer steps (all layers shown is max_layers + 1).
  void layerup();
  void layerdown();
  // Fits the program to the view (keeps the rotation).
  void fit();
  void resetview();
  // The layer dialogs' entry points (the Inject and Edit tools): the hook gets the program, the
  // drawn layer selected and its program layer, which is also answered; with no layer selected
  // an error is logged.
  std::optional<uint32_t> inject();
  std::optional<uint32_t> editlayer();
  LayerHook inject_hook, editlayer_hook;
  // The program layer drawn as drawn layer n, if any.
  std::optional<uint32_t> program_layer_of(uint32_t n) const;

  void handle_wheel(wxMouseEvent& event);
  void keypress(wxKeyEvent& event);
  // Frees the GPU side of the owner's models; the owner calls it while it is still whole.
  void release_models();
  // Frees the GPU side of a model this panel drew (GUI thread). The panel's context is made
  // current for it even while the panel is hidden: a model that holds buffers was drawn, so the
  // canvas has its window.
  void release_model(GModel& model);
  // Whether the view is moving (a drag or wheel zoom not yet STILL_MS old): its models then draw
  // their quick form, and the full one again once it is still.
  bool moving() const { return moving_; }
  static constexpr int STILL_MS = 150;

 protected:
  // When the last frame was drawn.
  std::chrono::steady_clock::time_point last_frame() const { return last_progress_frame_; }

 private:
  void on_mouse(wxMouseEvent& event);
  // The view moved: quick drawing until it has been still for STILL_MS (or the button is let go).
  void moved();
  void stilled();
  // Between frames: further upload steps of the models not yet on the GPU, for about
  // UPLOAD_SLICE_MS at a time, so that the event loop's other work (a load's end, input) waits
  // for no more than one slice; a frame shows the progress at most every kRefreshMs.
  void upload_between_frames();
  void schedule_upload();
  static constexpr double UPLOAD_SLICE_MS = 4.0;
  void step_layers(int delta);
  std::optional<uint32_t> call_layer_hook(const LayerHook& hook, const char* invalid);
  GcodeViewOwner* owner_;
  FreedMemoryReturn memory_return_;
  bool moving_ = false;
  bool upload_scheduled_ = false;
  std::chrono::steady_clock::time_point last_progress_frame_{};
  wxTimer still_timer_;
};

// The model slot and the load both viewers share.
class GcodeViewLoader {
 public:
  virtual ~GcodeViewLoader() = default;

  // Whether new models are line models (the main window's `light3d`).
  bool light = false;
  // The path size of solid models (set_gcview_params).
  gl::PathSize path_size() const;

  std::shared_ptr<GModel> current_model() const;
  std::shared_ptr<const GCode> current_program() const;
  // A new empty model takes the slot at once; the loader fills it layer by layer.
  std::unique_ptr<VizLoader> load_perlayer(std::shared_ptr<const GCode> gcode);
  // Empties the slot (any thread).
  void clear_model();
  // A new path size; true when a solid model is loaded (it must be loaded again to show it).
  bool set_path_params(gl::PathSize size);
  // Marks the model printed up to the line at `flat_index` (GUI thread); true when that changed
  // what is drawn.
  bool mark_printed(size_t flat_index);
  // The objects drawn after the bed: the model in its place.
  std::vector<GCObject> model_objects() const;
  // The program's X and Y extents (xmin, xmax, ymin, ymax) once its load has ended.
  std::optional<std::array<double, 4>> program_extents() const;

 protected:
  // The slot changed or a layer came in (any thread): the viewer posts a repaint.
  virtual void model_changed() = 0;
  // `model` has left the slot (any thread): the viewer frees its GL buffers on the GUI thread
  // and lets it go.
  virtual void retire_model(std::shared_ptr<GModel> model) = 0;
  // Puts `model` into the slot (under the lock) with a new generation.
  void put_model(std::shared_ptr<GModel> model, std::shared_ptr<const GCode> program);

 private:
  class Loader;
  mutable std::mutex mutex_;
  std::shared_ptr<GModel> model_;
  std::shared_ptr<const GCode> program_;
  uint64_t generation_ = 0;
  gl::PathSize size_{0.2, 0.15};
};

// The 3D viewer of the main window: a GL panel that is its own BaseViz.
class GcodeViewMainWrapper : public GcodeViewPanel, public BaseViz, public GcodeViewLoader, public GcodeViewOwner {
 public:
  GcodeViewMainWrapper(wxWindow* parent, const Bed& build_dimensions, const ViewColours* colours, bool circular,
                       int antialias_samples, Grid grid, bool perspective = false, bool light = false);
  ~GcodeViewMainWrapper() override;

  // A left double click on the view (the main window shows its separate viewer).
  std::function<void()> on_click;

  // ---- BaseViz ----
  void clear() override;
  std::unique_ptr<VizLoader> addfile_perlayer(std::shared_ptr<const GCode> gcode, bool showall = false) override;
  void addgcodehighlights(size_t from, size_t to) override;
  void setlayer(size_t layer) override;
  void on_settings_change(const std::vector<std::string>& changed) override;
  void post_refresh() override;
  wxWindow* widget() override { return this; }
  bool showall() const override { return true; }
  bool offers(VizOptional op) const override { return true; }
  void set_current_gline(size_t flat_index) override;
  void recreate_platform(const Bed& build_dimensions, bool circular, Grid grid) override;
  using BaseViz::set_gcview_params;
  bool set_gcview_params(gl::PathSize size) override;

  // ---- GcodeViewOwner ----
  std::shared_ptr<gl::Platform> view_platform() const override { return platform_; }
  std::vector<GCObject> view_objects() const override;
  std::shared_ptr<GModel> view_model() const override { return current_model(); }
  std::shared_ptr<const GCode> view_program() const override { return current_program(); }
  std::optional<std::array<double, 4>> view_extents() const override;
  void clickcb(wxMouseEvent& event) override;
  void prepare_model(const std::shared_ptr<GModel>& model) override;

 protected:
  void model_changed() override { post_refresh(); }
  void retire_model(std::shared_ptr<GModel> model) override;

 private:
  void take_background();
  const ViewColours* colours_;
  std::shared_ptr<gl::Platform> platform_;
  std::weak_ptr<GModel> coloured_;  // the model the colours were last applied to (GUI thread)
  bool recolour_ = false;
  wxTimer refresh_timer_;
  std::atomic<bool> refresh_posted_{false};  // a repaint is posted and has not run yet
  GuiPoster poster_{this};
};

// The separate 3D viewer window.
class GcodeViewFrame : public GvizBaseFrame, public BaseViz, public GcodeViewLoader, public GcodeViewOwner {
 public:
  // With `clonefrom`, a load copies that viewer's finished model instead of building its own.
  GcodeViewFrame(wxWindow* parent, const wxString& title, const Bed& build_dimensions, GcodeViewMainWrapper* clonefrom,
                 const ViewColours* colours, const wxSize& size = wxSize(600, 600), bool circular = false,
                 int antialias_samples = 0, Grid grid = {1, 10}, bool perspective = false, bool light = false,
                 const wxColour& background = wxNullColour);
  ~GcodeViewFrame() override;

  GcodeViewPanel* glpanel = nullptr;

  GcodeViewFrame& p() override { return *this; }
  // ---- BaseViz ----
  void clear() override;
  void addfile(std::shared_ptr<const GCode> gcode, bool showall = false) override;
  void post_refresh() override;
  bool offers(VizOptional op) const override { return true; }
  void set_current_gline(size_t flat_index) override;
  void addgcodehighlights(size_t from, size_t to) override;
  // The window's 3D colours changed: the model and the background take them at the next draw.
  void on_settings_change(const std::vector<std::string>& changed) override;
  void recreate_platform(const Bed& build_dimensions, bool circular, Grid grid) override;
  using BaseViz::set_gcview_params;
  bool set_gcview_params(gl::PathSize size) override;

  // ---- GvizBaseFrame ----
  void setlayercb(int layer) override;
  void process_slider(wxCommandEvent& event) override;
  void update_status(const std::string& extra = "");

  // ---- GcodeViewOwner ----
  std::shared_ptr<gl::Platform> view_platform() const override { return platform_; }
  std::vector<GCObject> view_objects() const override;
  std::shared_ptr<GModel> view_model() const override { return current_model(); }
  std::shared_ptr<const GCode> view_program() const override { return current_program(); }
  std::optional<std::array<double, 4>> view_extents() const override;
  void setlayercb(uint32_t layer) override { setlayercb(int(layer)); }
  void prepare_model(const std::shared_ptr<GModel>& model) override;

 protected:
  void model_changed() override { post_refresh(); }
  void retire_model(std::shared_ptr<GModel> model) override;

 private:
  void on_tool(wxCommandEvent& event);
  // After a load: the slider covers every drawn layer and shows them all.
  void loaded();

  wxWeakRef<GcodeViewMainWrapper> clonefrom_;
  const ViewColours* colours_;
  std::shared_ptr<gl::Platform> platform_;
  std::weak_ptr<GModel> coloured_;
  bool recolour_ = false;
  wxTimer refresh_timer_;
  std::atomic<bool> refresh_posted_{false};  // a repaint is posted and has not run yet
  GuiPoster poster_{this};
};

}  // namespace ambrel::gui
