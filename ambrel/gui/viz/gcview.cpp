/*
 * Draws a print job's toolpaths in 3D over the bed, for a viewer embedded in the main window and
 * one in its own window. A load puts an empty model into a locked slot and fills it slice by
 * slice, each slice asking for a repaint through the GUI event queue. The frame then colours the
 * model, uploads it to the GPU in steps and renders it, with further steps run between frames. A
 * generation counter ends a load whose model has been replaced, and a model that leaves the slot
 * has its GPU buffers released on the GUI thread.
 */
#include "ambrel/gui/viz/gcview.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>
#include <wx/artprov.h>
#include <wx/display.h>
#include <wx/slider.h>
#include <wx/statusbr.h>
#include <wx/toolbar.h>

#include "ambrel/base/paths.hpp"
#include "ambrel/base/utils.hpp"
#include "ambrel/gl/vectors.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

constexpr double kKeyZoom = 1.1;
constexpr double kWheelZoom = 1.05, kWheelZoomFine = 1.02;
constexpr double kToolZoom = 1.2;
constexpr int kRefreshMs = 100;  // progress repaints at most this often
constexpr int kWrapperMinSide = 150;

std::shared_ptr<gl::Platform> make_platform(const Bed& d, bool light, bool circular, BaseViz::Grid grid) {
  return std::make_shared<gl::Platform>(d, light, circular, std::array<double, 2>{grid.first, grid.second});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Models

std::shared_ptr<GModel> create_model(bool light, gl::PathSize size) {
  // Light models are built without a path size, so `size` has no effect on them.
  if (light) return std::make_shared<gl::GcodeModelLight>();
  auto model = std::make_shared<gl::GcodeModel>();
  model->set_path_size(size);
  return model;
}

// Copies by name through a table of member pointers. A name missing from `colours` leaves that
// field as it was, so a partial map is fine. Only the fields change here; a model already on the
// GPU also needs update_colors(), which prepare_model calls.
void set_model_colors(GModel& model, const ViewColours& colours) {
  const std::pair<const char*, gl::Color GModel::*> fields[] = {
      {"gcview_color_travel", &GModel::color_travel},   {"gcview_color_tool0", &GModel::color_tool0},
      {"gcview_color_tool1", &GModel::color_tool1},     {"gcview_color_tool2", &GModel::color_tool2},
      {"gcview_color_tool3", &GModel::color_tool3},     {"gcview_color_tool4", &GModel::color_tool4},
      {"gcview_color_printed", &GModel::color_printed}, {"gcview_color_current", &GModel::color_current},
      {"gcview_color_current_printed", &GModel::color_current_printed},
  };
  for (const auto& [name, field] : fields)
    if (auto it = colours.find(name); it != colours.end()) model.*field = it->second;
}

// ---------------------------------------------------------------------------------------------
// GcodeViewPanel

GcodeViewPanel::GcodeViewPanel(wxWindow* parent, const Bed& dims, GcodeViewOwner* owner, int antialias_samples,
                               bool perspective, const wxGLPanel* share_with)
    : wxGLPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, antialias_samples, share_with),
      build_dimensions(dims),
      owner_(owner) {
  // The owner is only stored in this constructor, never called: when GcodeViewMainWrapper passes
  // itself, its GcodeViewOwner base is constructed after this one, so a virtual call on it here
  // would reach an object that does not exist yet.
  orthographic = !perspective;
  // The longer bed side sets the distance: a 200 by 180 bed gives 200. fit() divides by the
  // print's size to get its scale, so this has to follow the bed when it changes (see
  // recreate_platform).
  camera.dist = std::max(dims.width, dims.depth);
  for (const wxEventTypeTag<wxMouseEvent>& type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_RIGHT_DOWN,
                                                    wxEVT_RIGHT_UP, wxEVT_MOTION, wxEVT_ENTER_WINDOW})
    canvas->Bind(type, &GcodeViewPanel::on_mouse, this);
  canvas->Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& event) { run_handler([&] { handle_wheel(event); }); });
  canvas->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) { run_handler([&] { keypress(event); }); });
  // SetOwner comes before Bind because it gives the timer its id. The id matters: the embedded
  // viewer runs a second timer on this same window, and only the ids keep the two handlers apart.
  still_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { run_handler([this] { stilled(); }); }, still_timer_.GetId());
}

// Restarts the one-shot timer on each movement, so stilled() runs STILL_MS after the last one and
// not after the first. The caller asks for the redraw itself.
void GcodeViewPanel::moved() {
  moving_ = true;
  still_timer_.StartOnce(STILL_MS);
}

// Reached both from the timer and from a button release. Whichever comes first clears `moving_`;
// the other finds it false and costs no extra full-quality frame.
void GcodeViewPanel::stilled() {
  still_timer_.Stop();
  if (!moving_) return;
  moving_ = false;
  post_redraw();
}

GcodeViewPanel::~GcodeViewPanel() { still_timer_.Stop(); }

// Asks the owner for its objects through a virtual call, so it has to run in the owner's
// destructor body, while the slot and the override still exist. That is why ~GcodeViewPanel does
// not call it.
void GcodeViewPanel::release_models() {
  for (auto& object : owner_->view_objects())
    if (object.model) release_model(*object.model);
}

void GcodeViewPanel::release_model(GModel& model) {
  // The model's GPU buffers belong to this context: released while it is current. A hidden
  // window still has its X window and can be made current; a canvas whose page has left the
  // screen for good (no X window any more) cannot, and its buffers go with the context.
  if (!model.holds_gl()) return;
  // The tests run left to right and SetCurrent comes last, so release_gl() is reached only with
  // the panel's own context current. If one of them fails, the model keeps its handles and nothing
  // is freed here.
  if (!gl_broken && canvas && context && canvas->GetXWindow() && canvas->SetCurrent(*context)) model.release_gl();
}

// Without `local_transform` this is the bare camera matrix. With it, the orbit rotation and the
// bed's position and size are worked in as well, which is the matrix the bed and the objects are
// drawn with.
glm::dmat4 GcodeViewPanel::get_modelview_mat(bool local_transform) {
  if (!local_transform) return camera.modelview();
  gl::Quat rotation;
  {
    // The quaternion is copied under the lock and the matrix is built outside it, so the lock is
    // held only for the copy.
    std::lock_guard lock(rot_lock);
    rotation = basequat;
  }
  // The platform's own measurements win over `build_dimensions`, which serve only when the owner
  // has no platform.
  auto platform = owner_->view_platform();
  const double x = platform ? platform->xoffset : build_dimensions.offset_x;
  const double y = platform ? platform->yoffset : build_dimensions.offset_y;
  const double w = platform ? platform->width : build_dimensions.width;
  const double d = platform ? platform->depth : build_dimensions.depth;
  return gl::scene_matrix(camera.modelview(), rotation, x, y, w, d);
}

void GcodeViewPanel::draw_objects() {
  const glm::dmat4 view = get_modelview_mat(true);
  const glm::dmat4& projection = camera.projection();
  if (auto platform = owner_->view_platform()) {
    // Platforms are created without GL calls from this code and initialized at their first frame,
    // which is why recreate_platform can simply swap in a new one.
    if (!platform->initialized()) platform->init();
    platform->render(view, projection);
  }
  bool completed = false;
  // The owner returns its objects by value, and each holds a shared pointer. A model replaced by
  // the feeder thread during this loop therefore stays alive until the frame is done.
  for (const GCObject& object : owner_->view_objects()) {
    if (!object.model || !object.model->loaded()) continue;
    // Colours go in before init(), so a model's first upload already carries them.
    owner_->prepare_model(object.model);
    object.model->moving = moving_;
    if (!object.model->initialized()) {
      object.model->init();
      // Only a model that has all its layers and is wholly on the GPU counts as completed. One
      // that is up to date but still being loaded does not, as more layers will follow.
      completed = completed || (object.model->fully_loaded() && object.model->initialized());
      // a big model goes up in steps, the further ones between frames (upload_between_frames)
      if (!object.model->initialized()) schedule_upload();
    }
    // Matrices multiply on the right, so a vertex goes through these steps in reverse: scale,
    // centre offset, turn about Z, then placement. With scale 2, centre offset -1 in X, rot 90 and
    // offset 10 in X, the point (1, 0) becomes (2, 0), (1, 0), (0, 1) and finally (10, 1).
    glm::dmat4 m = glm::translate(view, gl::to_glm(object.offsets));
    m = glm::rotate(m, glm::radians(object.rot), glm::dvec3(0, 0, 1));
    m = glm::translate(m, gl::to_glm(object.centeroffset));
    m = glm::scale(m, gl::to_glm(object.scale));
    // Rendered even when init() has not finished, so a big model appears piece by piece.
    object.model->render(m, projection);
  }
  last_progress_frame_ = std::chrono::steady_clock::now();
  // A model's last upload let go of the buffers it outgrew, and the GL frees them once no
  // drawing uses them any more: the pages go back once the view has been still for a moment.
  if (completed || memory_return_.IsRunning()) memory_return_.request();
}

// Queues one upload slice behind the events already waiting. The flag keeps it to one queued
// slice, however many models or frames ask.
void GcodeViewPanel::schedule_upload() {
  if (upload_scheduled_) return;
  upload_scheduled_ = true;
  // The queued call may come up after the panel is destroyed. The weak reference is null by then,
  // and the call returns before touching a member.
  wxWeakRef<wxWindow> self(this);
  CallAfter([this, self] {
    if (!self) return;
    // Cleared before the slice runs, because upload_between_frames() may need to schedule the next
    // one itself.
    upload_scheduled_ = false;
    run_handler([this] { upload_between_frames(); });
  });
}

// Runs outside a paint, so it has to make the context current itself. It ends by choosing between
// a repaint and another slice; a repaint keeps the upload going too, since draw_objects() takes a
// step and schedules again.
void GcodeViewPanel::upload_between_frames() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (gl_broken || !make_current()) {
    post_redraw();  // the next frame takes the step, or finds GL gone
    return;
  }
  bool pending = false, completed = false;
  try {
    // Each pass gives every unfinished model one init() step, and the clock is read only after a
    // full pass. At least one pass always runs, and the slice can overrun: with passes of 1.5 ms
    // the checks see 1.5, 3.0 and 4.5 ms, so it stops after the third.
    do {
      pending = false;
      for (const GCObject& object : owner_->view_objects()) {
        if (!object.model || !object.model->loaded() || object.model->initialized()) continue;
        owner_->prepare_model(object.model);
        object.model->init();
        if (object.model->initialized()) {
          completed = completed || object.model->fully_loaded();
        } else {
          pending = true;
        }
      }
    } while (pending && std::chrono::duration<double, std::milli>(Clock::now() - start).count() < UPLOAD_SLICE_MS);
    // GL reports errors through its own state and not by exceptions, so both ways of failing are
    // handled: this check and the catch below. Either one ends the uploading without asking for
    // another step.
    if (check_gl("while uploading")) return;
  } catch (const std::exception& e) {
    disable_gl(e.what());
    return;
  }
  const auto since_frame = Clock::now() - last_progress_frame_;
  // A finished model is shown at once, even if another is still pending; the frame rate limit
  // below applies only to partial progress.
  if (!pending || completed) {
    post_redraw();  // the whole model (or a finished one) is drawn
  } else if (since_frame >= std::chrono::milliseconds(kRefreshMs)) {
    post_redraw();  // the frame shows the progress and schedules the next step
  } else {
    schedule_upload();
  }
  if (completed || memory_return_.IsRunning()) memory_return_.request();
}

// Left drag rotates, right drag moves the view; with both buttons down the left one wins because
// it is tested first. Letting go of either button ends the quick drawing at once, without waiting
// for the timer. The event is skipped in every case so that other handlers see it too.
void GcodeViewPanel::on_mouse(wxMouseEvent& event) {
  run_handler([&] {
    if (event.Entering()) {
      // Key events go to the focused window, so the viewer's keys work as soon as the pointer
      // enters the canvas.
      canvas->SetFocus();
    } else if (event.Dragging() && event.LeftIsDown()) {
      handle_rotation(event);
      moved();
      post_redraw();
    } else if (event.Dragging() && event.RightIsDown()) {
      handle_translation(event);
      moved();
      post_redraw();
    } else if (event.LeftUp() || event.RightUp()) {
      initpos.reset();
      stilled();
    } else if (event.LeftDClick()) {
      owner_->clickcb(event);
    }
  });
  event.Skip();
}

// The count runs from 1 to max_layers + 1, the top value showing everything. The sum is done in
// signed 64 bits so that a step below zero clamps instead of wrapping: 5 with a delta of -10 gives
// -5, which becomes 1.
void GcodeViewPanel::step_layers(int delta) {
  auto model = owner_->view_model();
  if (!model) return;
  const int64_t top = int64_t(model->max_layers()) + 1;
  const int64_t n = std::clamp(int64_t(model->num_layers_to_draw()) + delta, int64_t(1), top);
  model->set_num_layers_to_draw(uint32_t(n));
  // Tells the owner the new count, from which the separate window moves its slider and status
  // text.
  owner_->setlayercb(uint32_t(n));
  post_redraw();
}

void GcodeViewPanel::layerup() { step_layers(1); }
void GcodeViewPanel::layerdown() { step_layers(-1); }

void GcodeViewPanel::handle_wheel(wxMouseEvent& event) {
  if (event.GetTimestamp() == wheelTimestamp) return;  // the same turn delivered twice
  wheelTimestamp = event.GetTimestamp();
  const double factor = event.ControlDown() ? kWheelZoomFine : kWheelZoom;
  const bool up = event.GetWheelRotation() > 0;
  // With Shift the wheel steps layers, ten at a time if Ctrl is held too. If the slot is empty,
  // nothing happens; an owner without a model slot falls through and zooms.
  if (owner_->has_model_slot() && event.ShiftDown()) {
    if (!owner_->view_model()) return;
    step_layers((event.ControlDown() ? 10 : 1) * (up ? 1 : -1));
    return;
  }
  // Mouse positions are multiplied by the scale factor before they are mapped into the scene, and
  // the zoom is then centred on that point, not on the middle of the view.
  const double scale = scale_factor();
  glm::dvec3 at = mouse_to_3d(event.GetX() * scale, event.GetY() * scale);
  moved();
  // Turning back divides by the same factor, so one notch up and one down cancel out: 1.05 times
  // 1/1.05 is 1.
  zoom(up ? factor : 1 / factor, glm::dvec2(at.x, at.y));
}

// Layer and zoom keys return early and are consumed here. F, C, R and all other keys reach the
// Skip() at the end and go on to further handlers. Keys held with Ctrl, Alt or Meta are left
// alone, so menu shortcuts still work.
void GcodeViewPanel::keypress(wxKeyEvent& event) {
  if (event.ControlDown() || event.AltDown() || event.MetaDown()) {
    event.Skip();
    return;
  }
  const int key = event.GetKeyCode();
  const wxChar ch = event.GetUnicodeKey();
  auto is = [&](std::initializer_list<int> keys) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  if (is({'U', 'E', WXK_UP})) return layerup();
  if (is({'D', WXK_DOWN})) return layerdown();
  // The character is tested as well as the key code, since on some keyboard layouts plus is typed
  // with a key whose code is not '+'.
  if (is({WXK_PAGEDOWN, WXK_NUMPAD_ADD, WXK_RIGHT, '+'}) || ch == '+') return zoom_to_center(kKeyZoom);
  if (is({WXK_PAGEUP, WXK_NUMPAD_SUBTRACT, WXK_LEFT, '-'}) || ch == '-') return zoom_to_center(1 / kKeyZoom);
  if (key == 'F') {
    fit();
  } else if (key == 'C') {
    if (auto model = owner_->view_model(); model && model->loaded()) {
      model->only_current = !model->only_current;
      post_redraw();
    }
  } else if (key == 'R') {
    resetview();
  }
  event.Skip();
}

// Starts from an unscaled view, scales, then shifts the print's centre onto the bed's centre. It
// needs a loaded model and known extents, and does nothing without them.
void GcodeViewPanel::fit() {
  auto model = owner_->view_model();
  auto extents = owner_->view_extents();
  if (!model || !model->loaded() || !extents) return;
  auto [xmin, xmax, ymin, ymax] = *extents;
  reset_mview(1.0);
  const double cx = (xmin + xmax) / 2, cy = (ymin + ymax) / 2;
  auto platform = owner_->view_platform();
  const double w = platform ? platform->width : build_dimensions.width;
  const double d = platform ? platform->depth : build_dimensions.depth;
  const double x0 = platform ? platform->xoffset : build_dimensions.offset_x;
  const double y0 = platform ? platform->yoffset : build_dimensions.offset_y;
  if (orthographic) {
    // The longer side of the print decides the scale: with a camera distance of 200 and a print of
    // 50 by 30 it is 200 / 50 = 4. A print with no extent in X and Y is only centred, which avoids
    // dividing by zero. In perspective the scale step is left out.
    const double size = std::max(xmax - xmin, ymax - ymin);
    if (size > 0) camera.set_modelview(glm::scale(camera.modelview(), glm::dvec3(camera.dist / size, camera.dist / size, 1)));
  }
  camera.translate(glm::dvec3(x0 + w / 2 - cx, y0 + d / 2 - cy, 0));
  post_redraw();
}

void GcodeViewPanel::resetview() {
  reset_mview(0.9);
  {
    // The rotation is changed under the lock that get_modelview_mat() reads it with.
    std::lock_guard lock(rot_lock);
    basequat = gl::IDENTITY_QUAT;
    orbit_angles = {};  // the next drag starts from the reset view, not the old angles
  }
  post_redraw();
}

// `n` counts from 1 while the list counts from 0. Zero and numbers past the end of the list have
// no program layer.
std::optional<uint32_t> GcodeViewPanel::program_layer_of(uint32_t n) const {
  auto model = owner_->view_model();
  if (!model || n == 0) return std::nullopt;
  auto layers = model->layers();
  if (n > layers.size()) return std::nullopt;
  return layers[n - 1]->slice->layer;
}

std::optional<uint32_t> GcodeViewPanel::inject() {
  return call_layer_hook(inject_hook, TR("Invalid layer for injection"));
}

std::optional<uint32_t> GcodeViewPanel::editlayer() {
  return call_layer_hook(editlayer_hook, TR("Invalid layer for edition"));
}

// Hands the drawn layer selected (numbered from 1) and its program layer to `hook`, as the 2D
// view does with the layer it shows.
std::optional<uint32_t> GcodeViewPanel::call_layer_hook(const LayerHook& hook, const char* invalid) {
  auto model = owner_->view_model();
  const uint32_t n = model ? model->num_layers_to_draw() : 0;
  auto layer = model ? program_layer_of(n) : std::nullopt;
  auto program = owner_->view_program();
  if (!layer || !program) {
    log_record(LogLevel::error, invalid);
    return std::nullopt;
  }
  // The hook is optional. Without one the layer is still returned, so a caller can't tell from the
  // result whether a hook ran.
  if (hook) hook(program, int(n), *layer);
  return layer;
}

// ---------------------------------------------------------------------------------------------
// GcodeViewLoader

// Feeds one program's slices into one model; ends early once the slot holds another model.
class GcodeViewLoader::Loader : public VizLoader {
 public:
  // The owner is held by reference and has to outlive the loader. The model is shared, so a loader
  // whose model was replaced can still finish its current call on it.
  Loader(GcodeViewLoader& owner, std::shared_ptr<const GCode> gcode, std::shared_ptr<GModel> model,
         uint64_t generation)
      : VizLoader(std::move(gcode)), owner_(owner), model_(std::move(model)), generation_(generation) {}

 protected:
  bool take(const std::shared_ptr<const LayerSlice>& slice) override {
    // Checked before each slice: if the loader started at generation 4 and clear_model() has since
    // made it 5, this returns false and the load ends early.
    if (!current()) return false;
    // Building the layer happens outside the slot's lock, so the GUI thread can go on reading the
    // slot meanwhile.
    model_->load_layer(slice);
    owner_.model_changed();
    return true;
  }
  void finish() override {
    model_->finish();
    owner_.model_changed();
  }

 private:
  bool current() const {
    std::lock_guard lock(owner_.mutex_);
    return owner_.generation_ == generation_;
  }
  GcodeViewLoader& owner_;
  std::shared_ptr<GModel> model_;
  uint64_t generation_;
};

gl::PathSize GcodeViewLoader::path_size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::shared_ptr<GModel> GcodeViewLoader::current_model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::shared_ptr<const GCode> GcodeViewLoader::current_program() const {
  std::lock_guard lock(mutex_);
  return program_;
}

// The swap and the new generation happen under one lock, so a reader never sees a new model with
// an old count. A null model empties the slot, and that raises the generation as well, which stops
// a running load.
void GcodeViewLoader::put_model(std::shared_ptr<GModel> model, std::shared_ptr<const GCode> program) {
  std::shared_ptr<GModel> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(model_, std::move(model));
    program_ = std::move(program);
    ++generation_;
  }
  // Called after the lock is released: the mutex is not recursive, and an override that asked for
  // current_model() here would otherwise block on itself.
  if (old) retire_model(std::move(old));
  model_changed();
}

std::unique_ptr<VizLoader> GcodeViewLoader::load_perlayer(std::shared_ptr<const GCode> gcode) {
  auto model = create_model(light, path_size());
  put_model(model, gcode);
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  return std::make_unique<Loader>(*this, std::move(gcode), std::move(model), generation);
}

void GcodeViewLoader::clear_model() { put_model(nullptr, nullptr); }

bool GcodeViewLoader::mark_printed(size_t flat_index) {
  auto model = current_model();
  if (!model || !model->loaded()) return false;
  // Works on moves, not lines. If the lines since the last call added no move, the count is
  // unchanged and the caller is spared a repaint.
  const uint32_t printed = model->moves_through_line(uint32_t(flat_index));
  if (printed == model->printed_until) return false;
  model->printed_until = printed;
  return true;
}

std::vector<GCObject> GcodeViewLoader::model_objects() const {
  GCObject object;
  object.model = current_model();
  return {object};
}

std::optional<std::array<double, 4>> GcodeViewLoader::program_extents() const {
  auto program = current_program();
  if (!program) return std::nullopt;
  auto view = program->view();
  // The extents are withheld until the program has ended, since they could still grow while lines
  // come in. All four must be present, as they are dereferenced together.
  if (!view || !view->status().ended()) return std::nullopt;
  if (!program->xmin || !program->xmax || !program->ymin || !program->ymax) return std::nullopt;
  return std::array<double, 4>{*program->xmin, *program->xmax, *program->ymin, *program->ymax};
}

bool GcodeViewLoader::set_path_params(gl::PathSize size) {
  std::lock_guard lock(mutex_);
  size_ = size;
  // A model without a path size is not affected by the new one, so the answer is false for it and
  // for an empty slot. The size is stored either way and used by the next load.
  return model_ && model_->path_size().has_value();
}

// ---------------------------------------------------------------------------------------------
// GcodeViewMainWrapper

GcodeViewMainWrapper::GcodeViewMainWrapper(wxWindow* parent, const Bed& dims, const ViewColours* colours, bool circular,
                                           int antialias_samples, Grid grid, bool perspective, bool light_model)
    : GcodeViewPanel(parent, dims, this, antialias_samples, perspective), colours_(colours) {
  light = light_model;
  platform_ = make_platform(dims, light_model, circular, grid);
  take_background();
  SetMinSize(wxSize(kWrapperMinSide, kWrapperMinSide));
  refresh_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { post_redraw(); }, refresh_timer_.GetId());
  refresh_timer_.StartOnce(kRefreshMs);
}

GcodeViewMainWrapper::~GcodeViewMainWrapper() {
  // First in the body, while the slot, the overrides and the canvas are all still there: it asks
  // this object for its models and needs the GL context.
  release_models();
  refresh_timer_.Stop();
  poster_.detach();
}

void GcodeViewMainWrapper::retire_model(std::shared_ptr<GModel> model) {
  // May be called from the feeder thread, while GL calls belong to the GUI thread. The lambda
  // holds the shared pointer, so the model lives until its buffers have been dealt with.
  poster_.post([this, model] { release_model(*model); });
}

void GcodeViewMainWrapper::take_background() {
  if (!colours_) return;
  if (auto it = colours_->find("gcview_color_background"); it != colours_->end()) color_background = it->second;
}

void GcodeViewMainWrapper::clear() { clear_model(); }

std::unique_ptr<VizLoader> GcodeViewMainWrapper::addfile_perlayer(std::shared_ptr<const GCode> gcode, bool) {
  return load_perlayer(std::move(gcode));
}

// Any thread. A load asks after every layer; one posted repaint at a time is enough (the paint
// takes in whatever has come by then), and the feeder does not flood the event loop meanwhile.
void GcodeViewMainWrapper::post_refresh() {
  if (refresh_posted_.exchange(true)) return;
  poster_.post([this] {
    // Cleared before the work, so that a layer arriving from now on posts a new repaint and is not
    // missed.
    refresh_posted_ = false;
    // a frame draws everything come so far, and takes the GUI thread for a while: at most one
    // every kRefreshMs while the layers come in (the uploads go on between frames)
    const auto since = std::chrono::steady_clock::now() - last_frame();
    const auto period = std::chrono::milliseconds(kRefreshMs);
    if (since >= period) {
      post_redraw();
    } else if (!refresh_timer_.IsRunning()) {
      // Waits for the rest of the period: 40 ms after the last frame that is 60 ms. The cast cuts
      // off fractions, so 0.4 ms left would give 0, and the minimum of 1 keeps the interval valid.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(period - since).count();
      refresh_timer_.StartOnce(int(std::max<decltype(wait)>(1, wait)));
    }
  });
}

std::vector<GCObject> GcodeViewMainWrapper::view_objects() const { return model_objects(); }

std::optional<std::array<double, 4>> GcodeViewMainWrapper::view_extents() const { return program_extents(); }

void GcodeViewMainWrapper::clickcb(wxMouseEvent&) {
  if (on_click) on_click();
}

// Called on every frame for every model and usually returns at the first test. An expired weak
// pointer locks to null and so never matches a new model.
void GcodeViewMainWrapper::prepare_model(const std::shared_ptr<GModel>& model) {
  const bool same = coloured_.lock() == model;
  if (same && !recolour_) return;
  if (colours_) set_model_colors(*model, *colours_);
  // Only a recolouring of a model already on the GPU needs this. A new model gets its colours with
  // its upload, which follows this call in draw_objects().
  if (same && model->initialized()) model->update_colors();
  coloured_ = model;
  recolour_ = false;
}

void GcodeViewMainWrapper::set_current_gline(size_t flat_index) {
  // The progress is already stored in the model; the timer only delays showing it. Lines that come
  // in while it runs share one repaint, so a fast print does not cause a frame per line.
  if (mark_printed(flat_index) && !refresh_timer_.IsRunning()) refresh_timer_.StartOnce(kRefreshMs);
}

void GcodeViewMainWrapper::addgcodehighlights(size_t from, size_t to) {
  if (to > from) set_current_gline(to - 1);
}

void GcodeViewMainWrapper::setlayer(size_t layer) {
  auto model = current_model();
  if (!model) return;
  // Program layers and drawn layers are numbered differently, so the number is translated first.
  // Zero means there is no drawn layer for it, and the view stays as it is.
  if (uint32_t n = model->drawn_layer_of(uint32_t(layer)); n > 0) {
    model->set_num_layers_to_draw(n);
    post_redraw();
  }
}

void GcodeViewMainWrapper::on_settings_change(const std::vector<std::string>& changed) {
  // rfind with position 0 tests only the start of the name. The map is read through a pointer, so
  // it must hold the new colours before this call. The background is taken at once, the model's
  // colours by prepare_model in the next frame.
  if (std::any_of(changed.begin(), changed.end(),
                  [](const std::string& name) { return name.rfind("gcview_color_", 0) == 0; })) {
    recolour_ = true;
    take_background();
    post_redraw();
  }
}

void GcodeViewMainWrapper::recreate_platform(const Bed& dims, bool circular, Grid grid) {
  platform_ = make_platform(dims, light, circular, grid);
  // Kept in step with the platform, together with the camera distance, as both feed the view and
  // fit().
  build_dimensions = dims;
  camera.dist = std::max(dims.width, dims.depth);
  post_redraw();
}

bool GcodeViewMainWrapper::set_gcview_params(gl::PathSize size) { return set_path_params(size); }

// ---------------------------------------------------------------------------------------------
// GcodeViewFrame

GcodeViewFrame::GcodeViewFrame(wxWindow* parent, const wxString& title, const Bed& dims,
                               GcodeViewMainWrapper* clonefrom, const ViewColours* colours, const wxSize& size,
                               bool circular, int antialias_samples, Grid grid, bool perspective, bool light_model,
                               const wxColour& background)
    : GvizBaseFrame(parent, title, size), clonefrom_(clonefrom), colours_(colours) {
  light = light_model;
  platform_ = make_platform(dims, light_model, circular, grid);
  auto [panel, hbox] = create_base_ui();
  // "Fit to view" after the reset tool
  wxBitmap fit(gui::to_wx(imagefile("fit.png")), wxBITMAP_TYPE_PNG);
  if (!fit.IsOk()) fit = wxArtProvider::GetBitmap(wxART_FULL_SCREEN, wxART_TOOLBAR);
  // Position just after the reset tool: if that is the third tool (index 2), this becomes 3.
  // Without a reset tool it stays 0 and the new one goes first.
  size_t at = 0;
  for (size_t i = 0; i < toolbar_->GetToolsCount(); ++i)
    if (toolbar_->GetToolByPos(int(i))->GetId() == TOOL_RESET_VIEW) at = i + 1;
  toolbar_->InsertTool(at, TOOL_FIT, " " + wxString(TR("Fit to view")), fit, wxNullBitmap, wxITEM_NORMAL,
                       TR("Fit to view [F]"), TR("Fit view to display entire print"));
  // Tools inserted into a toolbar take effect only after another Realize().
  toolbar_->Realize();

  // the embedded viewer's GL objects are this one's too: a copy of its model draws from its buffers
  glpanel = new GcodeViewPanel(panel, dims, this, antialias_samples, perspective, clonefrom);
  if (colours) {
    if (auto it = colours->find("gcview_color_background"); it != colours->end())
      glpanel->color_background = it->second;
  }
  if (background.IsOk()) panel->SetBackgroundColour(background);
  hbox->Add(glpanel, 1, wxEXPAND);
  hbox->Add(layerslider_, 0, wxALL | wxEXPAND, 8);
  glpanel->SetToolTip(TR(
      "Click [Mouse-Right] to move the view, click [Mouse-Left] to pan the view, scroll with [Mouse Wheel] to zoom, "
      "and scroll with [Shift]+[Mouse Wheel] to change the layer."));
  // every tool in view: the frame is at least as wide as the whole toolbar, as far as the
  // screen allows (the frame's borders, title and status bar take their share of it)
  const int index = wxDisplay::GetFromWindow(this);
  // A window on no known display falls back to the first one.
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
  const wxSize room = area.GetSize() - (GetSize() - GetClientSize());
  const int side = toolbar_->GetBestSize().x;
  // The toolbar's width is the minimum for both directions, giving a square view. With a toolbar
  // 700 wide, a 600 by 600 client area and ample screen, the window opens at 700 by 700; on a
  // smaller screen `room` caps it.
  const wxSize least(std::min(side, room.x), std::min(side, room.y));
  SetMinClientSize(least);
  SetClientSize(wxSize(std::min(std::max(least.x, GetClientSize().x), room.x),
                       std::min(std::max(least.y, GetClientSize().y), room.y)));
  Bind(wxEVT_TOOL, &GcodeViewFrame::on_tool, this);
  refresh_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { glpanel->post_redraw(); }, refresh_timer_.GetId());
  refresh_timer_.StartOnce(kRefreshMs);
  Layout();
}

GcodeViewFrame::~GcodeViewFrame() {
  // The panel is a child window and is destroyed later by the base class, when this frame's slot
  // is already gone, so its models are released here.
  if (glpanel) glpanel->release_models();
  refresh_timer_.Stop();
  poster_.detach();
}

void GcodeViewFrame::on_tool(wxCommandEvent& event) {
  run_handler([&] {
    switch (event.GetId()) {
      case TOOL_ZOOM_OUT: glpanel->zoom_to_center(1 / kToolZoom); break;
      case TOOL_ZOOM_IN: glpanel->zoom_to_center(kToolZoom); break;
      case TOOL_RESET_VIEW: glpanel->resetview(); break;
      case TOOL_LAYER_DOWN: glpanel->layerdown(); break;
      case TOOL_LAYER_UP: glpanel->layerup(); break;
      case TOOL_FIT: glpanel->fit(); break;
      case TOOL_INJECT: glpanel->inject(); break;
      case TOOL_EDIT: glpanel->editlayer(); break;
      case TOOL_CLOSE: Close(); break;
      // Unknown tools are passed on to other handlers.
      default: event.Skip();
    }
  });
}

void GcodeViewFrame::retire_model(std::shared_ptr<GModel> model) {
  poster_.post([this, model] { glpanel->release_model(*model); });
}

void GcodeViewFrame::clear() { clear_model(); }

// Two ways to load: with a viewer to clone from, its model is copied in a posted call and this
// returns at once. Otherwise the layers are built on the calling thread until the loader has no
// more, and only the final slider update is posted.
void GcodeViewFrame::addfile(std::shared_ptr<const GCode> gcode, bool) {
  if (clonefrom_) {
    // the embedded viewer's finished model, shared rather than built again; copied on the GUI
    // thread, where its view state lives
    poster_.post([this, gcode] {
      // Tested again because the embedded viewer may have been destroyed between posting and
      // running; the weak reference is null then.
      if (!clonefrom_) return;
      auto source = clonefrom_->current_model();
      if (!source) return;
      put_model(source->copy(glpanel->shares_gl()), gcode);
      loaded();
    });
    return;
  }
  auto loader = load_perlayer(gcode);
  while (loader->next()) {
  }
  poster_.post([this] { loaded(); });
}

void GcodeViewFrame::loaded() {
  auto model = current_model();
  if (!model) return;
  const int top = int(model->max_layers()) + 1;
  // The range spans at least two values even for a model with a single position. The slider can
  // then stand at 2 while the top is 1, which process_slider clamps back.
  layerslider_->SetRange(1, std::max(top, 2));
  layerslider_->SetValue(top);
  SetStatusText(TR("Last layer: Object complete"), 0);
  glpanel->post_redraw();
}

void GcodeViewFrame::post_refresh() {
  if (refresh_posted_.exchange(true)) return;
  poster_.post([this] {
    refresh_posted_ = false;
    glpanel->post_redraw();
  });
}

void GcodeViewFrame::set_current_gline(size_t flat_index) {
  if (mark_printed(flat_index) && !refresh_timer_.IsRunning()) refresh_timer_.StartOnce(kRefreshMs);
}

void GcodeViewFrame::addgcodehighlights(size_t from, size_t to) {
  if (to > from) set_current_gline(to - 1);
}

void GcodeViewFrame::recreate_platform(const Bed& dims, bool circular, Grid grid) {
  platform_ = make_platform(dims, light, circular, grid);
  glpanel->build_dimensions = dims;
  glpanel->camera.dist = std::max(dims.width, dims.depth);
  glpanel->post_redraw();
}

bool GcodeViewFrame::set_gcview_params(gl::PathSize size) { return set_path_params(size); }

void GcodeViewFrame::setlayercb(int layer) {
  layerslider_->SetValue(layer);
  update_status();
}

void GcodeViewFrame::update_status(const std::string& extra) {
  auto model = current_model();
  if (!model) return;
  const uint32_t n = model->num_layers_to_draw();
  auto layers = model->layers();
  if (n >= 1 && n <= layers.size()) {
    // `n` counts from 1, hence the index n - 1. A layer without a height is shown as 0. The format
    // string is a translation known only at run time, so fmt checks it then: a translation has to
    // keep placeholders that fit these three arguments.
    const double z = layers[n - 1]->slice->z.value_or(0.0);
    SetStatusText(gui::to_wx(fmt::format(fmt::runtime(TR("Layer {}: {} Z = {:.3f} mm")), n, extra, z)), 0);
  } else {
    SetStatusText(TR("Last layer: Object complete"), 0);
  }
}

void GcodeViewFrame::process_slider(wxCommandEvent& event) {
  auto model = current_model();
  if (!model) {
    log_record(LogLevel::info, TR("G-Code Viewer: Can't process slider. Please wait until model is loaded completely."));
    return;
  }
  const int top = int(model->max_layers()) + 1;
  // Clamped to the model and not just to the slider, whose range is set only when a load completes
  // and may not match the model now in the slot.
  model->set_num_layers_to_draw(uint32_t(std::clamp(layerslider_->GetValue(), 1, top)));
  update_status();
  glpanel->post_redraw();
}

std::vector<GCObject> GcodeViewFrame::view_objects() const { return model_objects(); }

std::optional<std::array<double, 4>> GcodeViewFrame::view_extents() const { return program_extents(); }

// Colours are applied once per model and again after a settings change. The GPU copy is refreshed
// only if the model is already uploaded, and since draw_objects() makes this call, the context is
// current for it.
void GcodeViewFrame::prepare_model(const std::shared_ptr<GModel>& model) {
  const bool same = coloured_.lock() == model;
  if (same && !recolour_) return;
  if (colours_) set_model_colors(*model, *colours_);
  if (same && model->initialized()) model->update_colors();
  coloured_ = model;
  recolour_ = false;
}

void GcodeViewFrame::on_settings_change(const std::vector<std::string>& changed) {
  if (std::none_of(changed.begin(), changed.end(),
                   [](const std::string& name) { return name.rfind("gcview_color_", 0) == 0; }))
    return;
  recolour_ = true;
  if (colours_) {
    if (auto it = colours_->find("gcview_color_background"); it != colours_->end())
      glpanel->color_background = it->second;
  }
  glpanel->post_redraw();
}

}  // namespace ambrel::gui
