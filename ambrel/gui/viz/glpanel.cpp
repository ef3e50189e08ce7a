/*
 * Draws an OpenGL scene on a child canvas and turns mouse input into camera and rotation changes.
 * Painting goes through render_scene, which sets up GL and the camera on first use, clears the
 * buffers and calls the subclass's draw_objects; DrawCanvas then swaps the buffers, while snapshot
 * reads the back buffer instead. Input handlers only change state such as camera, basequat and
 * initpos, and a later paint shows it. GL work depends on make_current succeeding, which it cannot
 * while gl_broken is set.
 */
#include "ambrel/gui/viz/glpanel.hpp"

#include <GL/gl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/dcclient.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gl/glstate.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// The canvas attributes: RGBA, double buffered, 24-bit depth, and samples when asked for and
// offered. Falls back to no multisampling.
wxGLAttributes canvas_attributes(int samples) {
  wxGLAttributes attributes;
  if (samples > 0) {
    attributes.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).SampleBuffers(1).Samplers(samples).EndList();
    if (wxGLCanvas::IsDisplaySupported(attributes)) return attributes;
  }
  // Built afresh, since the list above is already ended and holds the sample settings.
  wxGLAttributes plain;
  plain.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
  return plain;
}

}  // namespace

wxGLPanel::wxGLPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                     int antialias_samples, const wxGLPanel* share_with)
    : wxPanel(parent, id, pos, size, style | wxFULL_REPAINT_ON_RESIZE) {
  wxGLAttributes attributes = canvas_attributes(antialias_samples);
  // Covers the plain fallback, which canvas_attributes returns without testing.
  if (!wxGLCanvas::IsDisplaySupported(attributes)) throw std::runtime_error(TR("no usable OpenGL display"));
  canvas = new wxGLCanvas(this, attributes, wxID_ANY, wxDefaultPosition, GetClientSize());
  // Keeps the number asked for, even if the canvas fell back to no multisampling; the sharing test
  // below compares requests.
  samples_ = antialias_samples;
  if (share_with && share_with->context && share_with->context->IsOK() && share_with->samples_ == samples_) {
    context = share_with->context;
    shares_gl_ = true;
  } else {
    context = std::make_shared<wxGLContext>(canvas);
  }
  if (!context->IsOK()) throw std::runtime_error(TR("no OpenGL context could be made"));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(canvas, 1, wxEXPAND);
  SetSizer(sizer);

  canvas->Bind(wxEVT_PAINT, &wxGLPanel::on_paint, this);
  canvas->Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
  canvas->Bind(wxEVT_SIZE, &wxGLPanel::on_canvas_size, this);
  // DrawCanvas draws a frame only while the canvas has the focus, so gaining or losing it needs a
  // repaint.
  canvas->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
    event.Skip();
    post_redraw();
  });
  canvas->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
    event.Skip();
    post_redraw();
  });
  hooks_handler_ = std::make_unique<wxEvtHandler>();
  hooks_handler_->Bind(wxEVT_MOTION, &wxGLPanel::on_hooked_drag, this);
  hooks_handler_->Bind(wxEVT_MOUSEWHEEL, &wxGLPanel::on_hooked_wheel, this);
  // A pushed handler gets events before the canvas's own; those it skips travel on to the canvas.
  canvas->PushEventHandler(hooks_handler_.get());
}

// hooks_handler_ is destroyed with the members, before the wxPanel base destroys the child canvas.
// Removing it does not delete it; the unique_ptr still does that.
wxGLPanel::~wxGLPanel() {
  // the canvas (a child) goes after this: it must not keep a handler that is gone
  if (canvas && hooks_handler_) canvas->RemoveEventHandler(hooks_handler_.get());
}

double wxGLPanel::scale_factor() const { return canvas ? canvas->GetContentScaleFactor() : 1.0; }

bool wxGLPanel::make_current() {
  // A window must be on screen for SetCurrent to work, so false can also mean a hidden canvas, not
  // just broken GL.
  if (gl_broken || !canvas || !context || !canvas->IsShownOnScreen()) return false;
  return canvas->SetCurrent(*context);
}

void wxGLPanel::disable_gl(const std::string& why) {
  // Only the first failure is logged; later ones would repeat on each paint.
  if (gl_broken) return;
  gl_broken = true;
  log_record(LogLevel::error, std::string(TR("OpenGL failed, disabling it:")) + "\n" + why);
}

bool wxGLPanel::check_gl(const char* where) {
  unsigned error = gl::gl_error();
  if (error == 0) return false;
  // Error 1282, for example, is logged as "GL error 0x0502 while drawing".
  disable_gl(fmt::format("GL error 0x{:04x} {}", error, where));
  return true;
}

void wxGLPanel::OnInitGL(bool call_reshape) {
  if (GLinitialized) return;
  GLinitialized = true;
  if (!make_current()) return;
  gl::init_gl_state(color_background);
  check_gl("while setting up the view");
  if (call_reshape) OnReshape();
}

void wxGLPanel::OnReshape() {
  // The camera and viewport work in physical pixels: a 400 x 300 canvas at scale 1.5 gives 600 x
  // 450.
  const double scale = scale_factor();
  const wxSize size = canvas->GetClientSize();
  const double w = size.x * scale, h = size.y * scale;
  if (w < 1 || h < 1) return;
  // Passes false because the reshape is already under way here; the default would call back into
  // this method.
  if (!GLinitialized) OnInitGL(false);
  if (gl_broken || !make_current()) return;
  camera.orthographic = orthographic;
  camera.reshape(w, h);
  glViewport(0, 0, camera.width(), camera.height());
  if (check_gl("while resizing the view")) return;
  update_object_resize();
}

void wxGLPanel::reset_mview(double factor) { camera.reset_mview(factor); }

void wxGLPanel::post_redraw() {
  if (canvas) canvas->Refresh(false);
}

bool wxGLPanel::render_scene() {
  if (gl_broken || !canvas) return false;
  if (!GLinitialized) OnInitGL();
  if (gl_broken || !make_current()) return false;
  if (!camera.initialized()) OnReshape();
  // The reshape may itself have hit a GL error and disabled the panel.
  if (gl_broken) return false;
  try {
    // a context shared with another panel has that panel's viewport
    glViewport(0, 0, camera.width(), camera.height());
    gl::clear_view(color_background);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    if (do_lights) gl::setup_lights();  // fixed to the viewer: set under the identity
    draw_objects();
    return !check_gl("while drawing");
  } catch (const std::exception& e) {
    // An exception from a subclass's drawing ends here and disables the panel instead of reaching
    // the paint handler.
    disable_gl(e.what());
    return false;
  }
}

void wxGLPanel::DrawCanvas() {
  if (!render_scene()) return;
  // Drawn here and not in render_scene, so snapshots do not carry the focus frame.
  if (canvas->HasFocus()) gl::draw_focus(camera.width(), camera.height());
  canvas->SwapBuffers();
}

wxImage wxGLPanel::snapshot() {
  if (!render_scene()) return wxImage();
  const int w = camera.width(), h = camera.height();
  wxImage image(w, h);
  std::vector<unsigned char> rows(size_t(w) * size_t(h) * 3);
  // Rows are packed without padding to match the buffer. With the default alignment of 4, a width
  // of 5 would take 16 bytes a row instead of 15 and overrun it.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
  if (check_gl("while reading the view back")) return wxImage();
  // GL rows run bottom up
  for (int y = 0; y < h; ++y)
    std::copy_n(rows.data() + size_t(h - 1 - y) * size_t(w) * 3, size_t(w) * 3, image.GetData() + size_t(y) * size_t(w) * 3);
  return image;
}

void wxGLPanel::on_paint(wxPaintEvent&) {
  wxPaintDC dc(canvas);  // a paint handler must always make one
  run_handler([this] { DrawCanvas(); });
}

void wxGLPanel::on_canvas_size(wxSizeEvent& event) {
  event.Skip();
  run_handler([this] {
    if (IsFrozen() || !canvas->IsShownOnScreen()) return;
    OnReshape();
  });
}

std::pair<glm::dvec3, glm::dvec3> wxGLPanel::mouse_to_ray(double x, double y, bool local_transform) {
  // The matrix comes from the virtual method, so a subclass's own rotation and placement count
  // when local_transform is set.
  return camera.mouse_to_ray(x, y, get_modelview_mat(local_transform));
}

std::optional<glm::dvec3> wxGLPanel::mouse_to_plane(double x, double y, const glm::dvec3& normal, double offset,
                                                    bool local_transform) {
  return camera.mouse_to_plane(x, y, normal, offset, get_modelview_mat(local_transform));
}

void wxGLPanel::zoom(double factor, std::optional<glm::dvec2> to) {
  camera.zoom(factor, to);
  post_redraw();
}

void wxGLPanel::zoom_to_center(double factor) {
  camera.zoom_to_center(factor);
  post_redraw();
}

// Applies one step of a drag, from initpos to the pointer, and leaves the repaint to the caller.
// Nothing here clears initpos: the code that ends a drag must, or the next drag starts from the
// old end point.
void wxGLPanel::handle_rotation(wxMouseEvent& event) {
  const double scale = scale_factor();
  const wxPoint p(int(event.GetX() * scale), int(event.GetY() * scale));
  if (!initpos) {
    initpos = p;
    return;
  }
  const wxSize size = canvas->GetClientSize();
  const double w = size.x * scale, h = size.y * scale;
  if (w < 1 || h < 1) return;
  auto p1 = gl::to_unit(initpos->x, initpos->y, w, h);
  auto p2 = gl::to_unit(p.x, p.y, w, h);
  {
    std::lock_guard lock(rot_lock);
    // Orbit mode replaces basequat from orbit_angles, so a rotation set only in basequat is lost
    // at the next orbit drag; the trackball builds on the current basequat.
    if (orbit_control)
      basequat = orbit_angles.drag(p1[0], p1[1], p2[0], p2[1]);
    else
      basequat = gl::trackball_drag(basequat, p1[0], p1[1], p2[0], p2[1], camera.dist / 250);
  }
  initpos = p;
}

void wxGLPanel::handle_translation(wxMouseEvent& event) {
  const double scale = scale_factor();
  const wxPoint p(int(event.GetX() * scale), int(event.GetY() * scale));
  if (!initpos) {
    initpos = p;
    return;
  }
  camera.pan(initpos->x, initpos->y, p.x, p.y);
  initpos = p;
}

void wxGLPanel::on_hooked_drag(wxMouseEvent& event) {
  if (!drag_hook || !event.Dragging() || !event.LeftIsDown() || !initpos) {
    event.Skip();  // the panel's own handling (a drag's first event records its start there)
    return;
  }
  bool consumed = false;
  const double scale = scale_factor();
  const wxPoint p(int(event.GetX() * scale), int(event.GetY() * scale));
  run_handler([&] { consumed = drag_hook(event, *initpos, p); });
  if (!consumed) {
    // initpos stays as it was, so the panel's own handling still sees the whole step.
    event.Skip();
    return;
  }
  initpos = p;
  post_redraw();
}

void wxGLPanel::on_hooked_wheel(wxMouseEvent& event) {
  bool consumed = false;
  if (wheel_hook) run_handler([&] { consumed = wheel_hook(event); });
  if (!consumed) {
    event.Skip();
    return;
  }
  post_redraw();
}

bool wxGLPanel::Destroy() {
  // Drops only this panel's reference: a panel sharing the context keeps it alive. From here on
  // make_current returns false.
  context.reset();
  return wxPanel::Destroy();
}

}  // namespace ambrel::gui
