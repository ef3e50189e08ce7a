// The base of every 3D view: a panel holding an OpenGL canvas, its context and its camera
// (ambrel/gl/camera.hpp), with mouse-driven rotation (orbit or free trackball), panning and
// zooming about a point, and the conversions from a pointer position to a point, a ray or a
// point on a plane. Subclasses draw their scene through the override points.
//
// Everything runs on the GUI thread. GL calls happen only there, with the context current. A GL
// error, at start or while drawing, disables the panel for good (`gl_broken`): it is logged, the
// panel stays blank, and the window around it goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <glm/glm.hpp>
#include <wx/glcanvas.h>
#include <wx/image.h>
#include <wx/panel.h>

#include "ambrel/gl/actors.hpp"
#include "ambrel/gl/camera.hpp"
#include "ambrel/gl/trackball.hpp"

namespace ambrel::gui {

class wxGLPanel : public wxPanel {
 public:
  // With `antialias_samples` above 0 the canvas asks for a multisampled buffer when the toolkit
  // offers one. Throws std::runtime_error when no OpenGL canvas can be made here at all. With
  // `share_with` (a panel made with the same antialiasing), the panel draws with that panel's
  // context: the GL objects (buffers) are the same, and the driver keeps one context's working
  // memory instead of two. Each panel sets its own viewport whenever it draws.
  wxGLPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
            const wxSize& size = wxDefaultSize, long style = 0, int antialias_samples = 0,
            const wxGLPanel* share_with = nullptr);
  ~wxGLPanel() override;

  // ---- what subclasses may change ----
  bool orbit_control = true;  // orbit angles; false: the free trackball
  bool orthographic = true;   // false: perspective
  gl::Color color_background{0.98f, 0.98f, 0.78f, 1.0f};
  bool do_lights = true;

  // ---- state ----
  wxGLCanvas* canvas = nullptr;
  std::shared_ptr<wxGLContext> context;  // this panel's own, or the one it shares (see shares_gl())
  bool GLinitialized = false;
  bool gl_broken = false;
  gl::Camera camera;            // projection, model-view, zoom; `dist` is the scene's size
  gl::Quat basequat = gl::IDENTITY_QUAT;  // the scene's rotation (under rot_lock while replaced)
  std::mutex rot_lock;
  gl::Orbit orbit_angles;
  std::optional<wxPoint> initpos;  // drag start in physical pixels

  // ---- hooks (a plater moves and turns its selected object with the mouse) ----
  // Each runs before the panel's own handling, whatever the subclass binds; answering true
  // consumes the event (the view is then only redrawn). Empty: the panel's own handling alone.
  // Before the rotation of a left-button drag step, with the step's start (`initpos`) and end in
  // physical pixels; a drag's first event only records its start, and the step's end becomes
  // the next start either way.
  std::function<bool(wxMouseEvent& event, wxPoint from, wxPoint to)> drag_hook;
  // Before the wheel's own action (the zoom).
  std::function<bool(wxMouseEvent& event)> wheel_hook;

  // ---- override points ----
  // Makes GL objects for what was loaded since (called while drawing, context current).
  virtual void create_objects() {}
  // After every reshape once GL is initialised.
  virtual void update_object_resize() {}
  // Draws the scene; the buffers are cleared and the lights set.
  virtual void draw_objects() {}
  // The model-view matrix; subclasses apply their rotation and placement when `local_transform`.
  virtual glm::dmat4 get_modelview_mat(bool local_transform) { return camera.modelview(); }
  // GL state of a fresh context (once); reshapes unless called from the reshape.
  virtual void OnInitGL(bool call_reshape = true);

  // ---- operations ----
  void OnReshape();
  void reset_mview(double factor);
  // Paints now (context current, clear, draw, focus frame, swap).
  void DrawCanvas();
  // Asks for a repaint.
  void post_redraw();
  // The view as it would be painted now, read back from the drawing buffer (not from the screen,
  // where other windows may cover it); an empty image when GL is unusable.
  wxImage snapshot();
  glm::dvec3 mouse_to_3d(double x, double y, double z = 1.0) const { return camera.mouse_to_3d(x, y, z); }
  std::pair<glm::dvec3, glm::dvec3> mouse_to_ray(double x, double y, bool local_transform = false);
  std::optional<glm::dvec3> mouse_to_plane(double x, double y, const glm::dvec3& normal, double offset,
                                           bool local_transform = false);
  void zoom(double factor, std::optional<glm::dvec2> to = std::nullopt);
  void zoom_to_center(double factor);
  // Left drag: orbit or trackball. Right drag: pan. Positions from the event, scaled to pixels.
  void handle_rotation(wxMouseEvent& event);
  void handle_translation(wxMouseEvent& event);
  // The content scale factor (physical pixels per logical one).
  double scale_factor() const;
  bool Destroy() override;
  // Whether this panel draws with another panel's context.
  bool shares_gl() const { return shares_gl_; }

 protected:
  // Makes the context current; false when GL is unusable.
  bool make_current();
  // Clears and draws the scene into the back buffer; false when GL failed.
  bool render_scene();
  // Reports a GL error (if one is pending) and disables the panel; true when one was.
  bool check_gl(const char* where);
  void disable_gl(const std::string& why);

 private:
  void on_paint(wxPaintEvent& event);
  void on_canvas_size(wxSizeEvent& event);
  // The hooks' turn at a drag or wheel event, ahead of the canvas's own handlers.
  void on_hooked_drag(wxMouseEvent& event);
  void on_hooked_wheel(wxMouseEvent& event);
  // Pushed onto the canvas, so that it sees the mouse before any handler bound there.
  std::unique_ptr<wxEvtHandler> hooks_handler_;
  bool shares_gl_ = false;
  int samples_ = 0;  // the antialiasing asked for: a context is shared only between equal canvases
};

}  // namespace ambrel::gui
