/*
 * Draws the plate's meshes and turns mouse and key input into view changes or calls on the owner,
 * in an OpenGL panel and a plain 2D one. Both ask the owner for the objects when they draw, and
 * cache what they build for a mesh under its address with a weak pointer, so that entries of
 * dropped meshes can be cleared. In the 3D panel the mouse handler stores the pointer position,
 * from which the bed marker and a moving cutting plane are worked out. GL buffers are uploaded and
 * freed only with the context current.
 */
#include "ambrel/gui/platers/stl_view.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <wx/dcbuffer.h>

#include "ambrel/gl/mesh_actor.hpp"
#include "ambrel/gl/vectors.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

constexpr double kWheelZoom = 1.05;
constexpr double kMarkerHalf = 2;  // mm
constexpr GLfloat kPlaneOutlineWidth = 4;
constexpr int kTurnGatherMs = 10;
// 2D view: key steps (mm, degrees), plain and with Ctrl; wheel step (degrees)
constexpr double kKeyMove = 5, kKeyMoveFine = 1, kKeyTurn = 90, kKeyTurnFine = 5, kWheelTurn = 5;

// Sets the material and the plain colour together, so the shape has the same base colour with
// lighting on or off.
void material(const GLfloat (&rgba)[4]) {
  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, rgba);
  glColor4fv(rgba);
}

}  // namespace

// One mesh's flat-shaded actor, kept while an object shows the mesh.
struct StlViewPanel::MeshData {
  std::weak_ptr<const stl> mesh;
  gl::MeshActor actor;
};

StlViewPanel::StlViewPanel(wxWindow* parent, StlViewOwner& owner, const Bed& dims, bool circular,
                           int antialias_samples, bool perspective)
    : wxGLPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, antialias_samples),
      build_dimensions(dims),
      platform(std::make_shared<gl::Platform>(dims, false, circular)),
      owner_(owner) {
  orthographic = !perspective;
  color_background = {0, 0, 0, 1};
  // the grid bright enough on the black background
  platform->color_minor = {0.45f, 0.6f, 0.3f, 0.16f};
  platform->color_intermediate = {0.55f, 0.75f, 0.35f, 0.45f};
  platform->color_major = {0.65f, 0.87f, 0.37f, 0.8f};
  camera.dist = std::max(dims.width, dims.depth);
  // Mouse events go to the canvas, the child under the pointer, and do not travel up to this
  // panel, so they are bound there.
  for (const wxEventTypeTag<wxMouseEvent>& type :
       {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_MOTION,
        wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW})
    canvas->Bind(type, &StlViewPanel::on_mouse, this);
  canvas->Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& event) { run_handler([&] { handle_wheel(event); }); });
  CallAfter([this] { forceresize(); });
}

StlViewPanel::~StlViewPanel() { release_all(); }

// The context can be made current to free buffers only while the canvas is on the screen; a
// view that goes while hidden (a notebook page of a layout being rebuilt) leaves its buffers to
// its context, which frees them as it goes.
bool StlViewPanel::current_for_release() {
  return !gl_broken && canvas && context && canvas->IsShownOnScreen() && canvas->SetCurrent(*context);
}

// The context is asked for only if some actor has buffers; the entries go even when it cannot be
// had.
void StlViewPanel::release_all() {
  const bool any =
      std::any_of(meshes_.begin(), meshes_.end(), [](const auto& entry) { return entry.second->actor.uploaded(); });
  if (any && current_for_release())
    for (auto& entry : meshes_) entry.second->actor.release_gl();
  meshes_.clear();
}

void StlViewPanel::release_unused() {
  bool current = false;
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    if (!it->second->mesh.expired()) {
      ++it;
      continue;
    }
    if (it->second->actor.uploaded()) {
      // Made current at most once per sweep when it succeeds; the entry is erased in either case.
      if (!current) current = current_for_release();
      if (current) it->second->actor.release_gl();
    }
    it = meshes_.erase(it);
  }
}

// One pixel taller and back gives a real change of size, where setting the present size again
// could be passed over.
void StlViewPanel::forceresize() {
  const wxSize size = GetClientSize();
  SetClientSize(size + wxSize(0, 1));
  SetClientSize(size);
}

void StlViewPanel::OnInitGL(bool call_reshape) {
  if (GLinitialized) return;
  wxGLPanel::OnInitGL(false);  // the state every 3D view starts from; the lights come with each frame
  if (gl_broken || !make_current()) return;
  // the objects' shine (their colour is set for each object as it is drawn)
  static const GLfloat specular[4] = {0.3f, 0.3f, 0.3f, 1}, emission[4] = {0, 0.1f, 0, 0.9f};
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50);
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
  check_gl("while setting up the plate view");
  if (call_reshape) OnReshape();
}

glm::dmat4 StlViewPanel::get_modelview_mat(bool local_transform) {
  if (!local_transform) return camera.modelview();
  gl::Quat rotation;
  {
    // Copied under the lock, so the matrix is built from one whole rotation and the lock is held
    // only briefly.
    std::lock_guard lock(rot_lock);
    rotation = basequat;
  }
  const Bed& b = build_dimensions;
  return gl::scene_matrix(camera.modelview(), rotation, b.offset_x, b.offset_y, b.width, b.depth);
}

// Objects that share a mesh share one actor; an object without a mesh gets none.
void StlViewPanel::prepare_model(const MeshObject& object) {
  if (!object.mesh || meshes_.count(object.mesh.get())) return;
  meshes_[object.mesh.get()].reset(new MeshData{object.mesh, gl::MeshActor(object.mesh->facets())});
}

// Needs the context current. It runs for each frame, so meshes added since the last one get their
// buffers here.
void StlViewPanel::create_objects() {
  if (!platform->initialized()) platform->init();
  for (auto& entry : meshes_) entry.second->actor.upload();
}

void StlViewPanel::draw_objects() {
  const auto shown = owner_.view_objects();
  for (const auto& s : shown) prepare_model(*s.object);
  release_unused();
  if (!make_current()) return;
  create_objects();

  // the lights, fixed to the viewer, are the panel's (set before this under the identity)
  glDisable(GL_COLOR_MATERIAL);

  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(glm::value_ptr(camera.projection()));
  glMatrixMode(GL_MODELVIEW);
  const glm::dmat4 bed = get_modelview_mat(true);

  // the bed, unlit
  glDisable(GL_LIGHTING);
  glEnable(GL_COLOR_MATERIAL);
  platform->display(bed);
  glDisable(GL_COLOR_MATERIAL);

  // the marker where the pointer meets the bed
  glLoadMatrixd(glm::value_ptr(bed));
  // No marker if the pointer's ray misses the bed plane. A hit at (50, 30) gives two triangles
  // covering x 48 to 52 and y 28 to 32.
  if (auto hit = mouse_to_plane(mousepos.x, mousepos.y, glm::dvec3(0, 0, 1), 0, true)) {
    glColor4f(1, 0, 0, 1);
    glNormal3f(0, 0, 1);
    const double x = hit->x, y = hit->y;
    glBegin(GL_TRIANGLES);
    glVertex3d(x - kMarkerHalf, y - kMarkerHalf, 0);
    glVertex3d(x + kMarkerHalf, y - kMarkerHalf, 0);
    glVertex3d(x + kMarkerHalf, y + kMarkerHalf, 0);
    glVertex3d(x - kMarkerHalf, y - kMarkerHalf, 0);
    glVertex3d(x + kMarkerHalf, y + kMarkerHalf, 0);
    glVertex3d(x - kMarkerHalf, y + kMarkerHalf, 0);
    glEnd();
  }

  // the objects, lit, both faces
  glEnable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  static const GLfloat plain[4] = {0.22f, 0.55f, 0.38f, 1}, chosen[4] = {0.34f, 0.66f, 0.46f, 1};
  for (const auto& s : shown) {
    const MeshObject& o = *s.object;
    auto it = meshes_.find(o.mesh.get());
    if (it == meshes_.end() || !it->second->actor.uploaded()) continue;
    material(s.selected && shown.size() > 1 ? chosen : plain);
    // The last matrix acts first: scale, centre, turn, then place. With scale 1, centeroffset
    // (-20, -20), rot 90 and offsets (100, 100), the mesh point (30, 20) becomes (10, 0), then (0,
    // 10), then (100, 110).
    glm::dmat4 m = glm::translate(bed, gl::to_glm(o.offsets));
    m = glm::rotate(m, glm::radians(o.rot), glm::dvec3(0, 0, 1));
    m = glm::translate(m, gl::to_glm(o.centeroffset));
    m = glm::scale(m, gl::to_glm(o.scale));
    glLoadMatrixd(glm::value_ptr(m));
    it->second->actor.draw();
  }
  glEnable(GL_CULL_FACE);

  // Drawn last, since the translucent fill has to blend over the objects already there.
  if (auto cutting = owner_.view_cutting()) {
    glLoadMatrixd(glm::value_ptr(bed));
    draw_cutting_plane(*cutting);
  }
}

// Draws nothing while the plane has no distance. The direction only sets the normal; the
// rectangle's place does not depend on it.
void StlViewPanel::draw_cutting_plane(const CuttingState& cutting) {
  const CuttingPlane plane = get_cutting_plane(cutting.axis, cutting.dist);
  if (!plane.dist) return;
  const double d = *plane.dist, w = plane.w, h = plane.h;
  const Bed& b = build_dimensions;
  // the rectangle's corners in the plane, round it
  std::array<glm::dvec3, 4> p;
  glm::dvec3 normal(0);
  if (cutting.axis == 'x') {
    p = {glm::dvec3(d, b.offset_y, 0), {d, b.offset_y + w, 0}, {d, b.offset_y + w, h}, {d, b.offset_y, h}};
    normal.x = cutting.direction;
  } else if (cutting.axis == 'y') {
    p = {glm::dvec3(b.offset_x, d, 0), {b.offset_x + w, d, 0}, {b.offset_x + w, d, h}, {b.offset_x, d, h}};
    normal.y = cutting.direction;
  } else {
    p = {glm::dvec3(b.offset_x, b.offset_y, d), {b.offset_x + w, b.offset_y, d}, {b.offset_x + w, b.offset_y + h, d},
         {b.offset_x, b.offset_y + h, d}};
    normal.z = cutting.direction;
  }
  static const GLfloat fill[4] = {0, 0.9f, 0.15f, 0.3f}, outline[4] = {0, 0.8f, 0.15f, 1};
  glDisable(GL_CULL_FACE);
  glDepthMask(GL_FALSE);  // the models behind the plane stay visible through it
  material(fill);
  glNormal3d(normal.x, normal.y, normal.z);
  glBegin(GL_TRIANGLES);
  // The corners run round the rectangle, so 0-1-2 and 0-2-3 fill it and the same order serves the
  // line loop.
  for (int i : {0, 1, 2, 0, 2, 3}) glVertex3d(p[size_t(i)].x, p[size_t(i)].y, p[size_t(i)].z);
  glEnd();
  glDepthMask(GL_TRUE);
  GLfloat old_width = 1;
  glGetFloatv(GL_LINE_WIDTH, &old_width);
  glEnable(GL_LINE_SMOOTH);
  glLineWidth(kPlaneOutlineWidth);
  material(outline);
  glBegin(GL_LINE_LOOP);
  for (const auto& v : p) glVertex3d(v.x, v.y, v.z);
  glEnd();
  glLineWidth(old_width);
  glDisable(GL_LINE_SMOOTH);
  glEnable(GL_CULL_FACE);
}

// A fixed distance is returned unclamped. Otherwise the pointer's ray is met with a reference
// plane, and the hit's coordinate along the axis becomes the distance; without a usable hit the
// distance stays empty.
CuttingPlane StlViewPanel::get_cutting_plane(char axis, std::optional<double> fixed_dist, bool local_transform) {
  const Bed& b = build_dimensions;
  const double W = b.width, D = b.depth, H = b.height, M = std::max({W, D, H});
  CuttingPlane plane;
  const int index = axis == 'x' ? 0 : axis == 'y' ? 1 : 2;
  if (index == 0) {
    plane.w = D;
    plane.h = H;
  } else if (index == 1) {
    plane.w = W;
    plane.h = H;
  } else {
    plane.w = W;
    plane.h = D;
  }
  if (fixed_dist) {
    plane.dist = fixed_dist;
    return plane;
  }
  // the bed's own origin along the axis: the plane's range is measured from it
  const double origin = index == 0 ? b.offset_x : index == 1 ? b.offset_y : 0;
  const double R = index == 0 ? W : index == 1 ? D : H;
  auto along = [&](const glm::dvec3& normal, double offset) -> std::optional<double> {
    auto hit = mouse_to_plane(mousepos.x, mousepos.y, normal, offset, local_transform);
    if (!hit) return std::nullopt;
    const glm::dvec3 rel(hit->x - b.offset_x, hit->y - b.offset_y, hit->z);
    // A ray almost parallel to the reference plane meets it far away. With a largest bed side of
    // 200, a hit 300 or more from the bed origin on any axis is dropped.
    if (std::abs(rel.x) >= 1.5 * M || std::abs(rel.y) >= 1.5 * M || std::abs(rel.z) >= 1.5 * M) return std::nullopt;
    return (*hit)[index] - origin;
  };
  auto outside = [&](const std::optional<double>& d) { return !d || *d < -0.5 * R || *d > 1.5 * R; };
  // first reference plane: the bed for X and Y cuts, the bed's middle upright for Z cuts
  std::optional<double> d =
      index < 2 ? along({0, 0, 1}, 0) : along({0, 1, 0}, -(b.offset_y + D / 2));
  // The second, upright plane helps when the first is seen nearly edge-on. If it gives nothing, a
  // first answer that was out of range is kept and clamped below.
  if (outside(d)) {
    std::optional<double> second = index == 0 ? along({0, 1, 0}, -(b.offset_y + H / 2))
                                              : along({1, 0, 0}, -(b.offset_x + W / 2));
    if (second) d = second;
  }
  // With offset_x -100 and width 200, a hit at x = -350 is -250 from the bed's edge; clamped to
  // -100 and moved back by the origin it gives -200.
  if (d) plane.dist = std::clamp(*d, -0.5 * R, 1.5 * R) + origin;
  return plane;
}

void StlViewPanel::on_mouse(wxMouseEvent& event) {
  run_handler([&] {
    const double scale = scale_factor();
    // Stored before the branches, because the owner's click handler and the next redraw both read
    // it.
    mousepos = wxPoint(int(event.GetX() * scale), int(event.GetY() * scale));
    if (event.Entering()) {
      canvas->SetFocus();
    } else if (event.Dragging() && event.LeftIsDown()) {
      handle_rotation(event);
    } else if (event.Dragging() && event.RightIsDown()) {
      handle_translation(event);
    } else if (event.LeftUp() || event.RightUp()) {
      initpos.reset();
    } else if (event.LeftDClick()) {
      owner_.clickcb(event);
    }
    // Redrawn on plain moves too, since the marker and an unfixed cutting plane follow the
    // pointer.
    post_redraw();
  });
  event.Skip();
}

void StlViewPanel::handle_wheel(wxMouseEvent& event) {
  const double scale = scale_factor();
  const glm::dvec3 at = mouse_to_3d(event.GetX() * scale, event.GetY() * scale);
  zoom(event.GetWheelRotation() > 0 ? kWheelZoom : 1 / kWheelZoom, glm::dvec2(at.x, at.y));
}

// ---------------------------------------------------------------------------------------------
// showstl

showstl::showstl(wxWindow* parent, StlViewOwner& owner, const Bed& dims, const wxSize& size)
    : wxPanel(parent, wxID_ANY, wxPoint(0, 0), size, wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE),
      build_dimensions(dims),
      owner_(owner) {
  // wxAutoBufferedPaintDC requires this style; on_paint clears the whole background itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &showstl::on_paint, this);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) { run_handler([&] { on_key(event); }); });
  for (const wxEventTypeTag<wxMouseEvent>& type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_MOTION, wxEVT_ENTER_WINDOW})
    Bind(type, &showstl::on_mouse, this);
  Bind(wxEVT_MOUSEWHEEL, &showstl::on_wheel, this);
  // The owner is set before GetId is read below, because setting it without an id gives the timer
  // a new one.
  turn_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { run_handler([this] { apply_turns(); }); }, turn_timer_.GetId());
}

showstl::~showstl() { turn_timer_.Stop(); }

namespace {
// Room left round the bed in the 2D view, pixels.
constexpr int kMargin2D = 10;
}  // namespace

// Pixels per millimetre at which the whole bed fits. A client area of 580 by 580 leaves 560 each
// way after the margins, so a 200 by 200 bed gets 2.8. With under 10 pixels of room the fixed
// kScale is used instead.
double showstl::scale() const {
  const wxSize size = GetClientSize();
  const double room_x = size.x - 2 * kMargin2D, room_y = size.y - 2 * kMargin2D;
  if (room_x < 10 || room_y < 10) return kScale;
  return std::min(room_x / build_dimensions.width, room_y / build_dimensions.depth);
}

// Centres the bed and turns y over, since pixels count downwards. For a 580 by 580 area and a 200
// by 200 bed, the corner at the bed's offsets lands on (10, 570) and the opposite one on (570,
// 10).
wxPoint showstl::to_pixels(double x, double y) const {
  const double s = scale();
  const wxSize size = GetClientSize();
  const double left = (size.x - s * build_dimensions.width) / 2, top = (size.y - s * build_dimensions.depth) / 2;
  return wxPoint(int(std::lround(left + s * (x - build_dimensions.offset_x))),
                 int(std::lround(top + s * (build_dimensions.depth - (y - build_dimensions.offset_y)))));
}

void showstl::prepare_model(const MeshObject& object) {
  if (!object.mesh || outlines_.count(object.mesh.get())) return;
  wxGraphicsRenderer* renderer = wxGraphicsRenderer::GetDefaultRenderer();
  Outline outline{object.mesh, renderer->CreatePath()};
  // every facet seen from above, wound counter-clockwise: filled by the winding rule, the path
  // covers the union of them all (a closed mesh's top and bottom faces would cancel otherwise)
  for (const Facet& f : object.mesh->facets()) {
    const Vec3 &a = f.vertices[0], &b0 = f.vertices[1], &c0 = f.vertices[2];
    // Twice the signed area seen from above, negative if clockwise. For (0, 0), (0, 10), (10, 0)
    // it is -100, so the last two corners are swapped.
    const double turn = (b0.x() - a.x()) * (c0.y() - a.y()) - (b0.y() - a.y()) * (c0.x() - a.x());
    if (turn == 0) continue;  // seen edge-on: nothing to fill
    const Vec3& b = turn > 0 ? b0 : c0;
    const Vec3& c = turn > 0 ? c0 : b0;
    outline.path.MoveToPoint(a.x(), a.y());
    outline.path.AddLineToPoint(b.x(), b.y());
    outline.path.AddLineToPoint(c.x(), c.y());
    outline.path.CloseSubpath();
  }
  outlines_.emplace(object.mesh.get(), std::move(outline));
}

void showstl::on_paint(wxPaintEvent&) {
  // Made outside run_handler, as wx needs a paint DC for each paint event, even if the drawing
  // fails.
  wxAutoBufferedPaintDC dc(this);
  run_handler([&] {
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    const Bed& b = build_dimensions;
    const double s = scale();
    const wxPoint corner = to_pixels(b.offset_x, b.offset_y + b.depth);
    const wxPoint far = to_pixels(b.offset_x + b.width, b.offset_y);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(wxColour(250, 250, 246)));
    dc.DrawRectangle(wxRect(corner, far));
    // the 10 mm grid, then the 50 mm grid over it
    for (auto [step, colour] : {std::pair{10.0, wxColour(200, 200, 200)}, std::pair{50.0, wxColour(100, 100, 100)}}) {
      dc.SetPen(wxPen(colour));
      // The small allowance keeps the line on the far edge when rounding puts the width just under
      // a multiple of the step. A width of 200 gets 21 fine lines and 5 coarse ones.
      for (double x = 0; x <= b.width + 1e-9; x += step) {
        const int px = to_pixels(b.offset_x + x, 0).x;
        dc.DrawLine(px, corner.y, px, far.y);
      }
      for (double y = 0; y <= b.depth + 1e-9; y += step) {
        const int py = to_pixels(0, b.offset_y + y).y;
        dc.DrawLine(corner.x, py, far.x, py);
      }
    }
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (!gc) return;
    const auto shown = owner_.view_objects();
    for (const auto& o : shown) prepare_model(*o.object);
    for (auto it = outlines_.begin(); it != outlines_.end();)
      it = it->second.mesh.expired() ? outlines_.erase(it) : std::next(it);
    // bed millimetres, y upwards
    const wxPoint origin = to_pixels(b.offset_x, b.offset_y);
    // Puts the bed's offset corner on its pixel, scales, then takes off the offsets, so paths can
    // use bed coordinates.
    gc->Translate(origin.x, origin.y);
    gc->Scale(s, -s);
    gc->Translate(-b.offset_x, -b.offset_y);
    // Pen widths are scaled too, so 1 / s millimetres comes out as one pixel.
    const wxGraphicsPen outline = gc->CreatePen(wxGraphicsPenInfo(wxColour(128, 128, 128)).Width(1 / s));
    for (const auto& o : shown) {
      const MeshObject& object = *o.object;
      auto it = outlines_.find(object.mesh.get());
      if (it == outlines_.end()) continue;
      // Saved and restored for each object, or the transforms would add up from one to the next.
      gc->PushState();
      gc->Translate(object.offsets.x(), object.offsets.y());
      gc->Rotate(object.rot * std::numbers::pi / 180);
      gc->Translate(object.centeroffset.x(), object.centeroffset.y());
      gc->SetBrush(wxBrush(o.selected && shown.size() > 1 ? wxColour(80, 210, 80) : wxColour(128, 255, 128)));
      gc->SetPen(outline);
      gc->DrawPath(it->second.path, wxWINDING_RULE);
      gc->PopState();
    }
    // The context goes first, so its drawing is finished before the dc draws the drag line on top.
    gc.reset();
    if (press_ && drag_to_) {
      dc.SetPen(wxPen(wxColour(0, 0, 0), 1));
      dc.DrawLine(*press_, *drag_to_);
    }
  });
}

void showstl::on_key(wxKeyEvent& event) {
  const bool fine = event.ControlDown();
  const double step = fine ? kKeyMoveFine : kKeyMove, turn = fine ? kKeyTurnFine : kKeyTurn;
  const int key = event.GetKeyCode();
  const wxChar ch = event.GetUnicodeKey();
  bool done = true;
  if (key == 'H')
    owner_.move_shape(-step, 0);
  else if (key == 'L')
    owner_.move_shape(step, 0);
  else if (key == 'K')
    owner_.move_shape(0, step);
  else if (key == 'J')
    owner_.move_shape(0, -step);
  else if (ch == '[' || key == '[')
    owner_.rotate_shape(turn);
  else if (ch == ']' || key == ']')
    owner_.rotate_shape(-turn);
  else
    done = false;
  if (done)
    Refresh(false);
  else
    event.Skip();
}

void showstl::on_mouse(wxMouseEvent& event) {
  run_handler([&] {
    if (event.Entering()) {
      SetFocus();
    } else if (event.LeftDown()) {
      press_ = event.GetPosition();
      drag_to_.reset();
      SetFocus();
    } else if (event.Dragging() && event.LeftIsDown() && press_) {
      drag_to_ = event.GetPosition();
      Refresh(false);
    } else if (event.LeftUp() && press_) {
      const wxPoint d = event.GetPosition() - *press_;
      press_.reset();
      drag_to_.reset();
      // Moves once, on release. At 2.8 pixels per millimetre a drag 28 right and 14 up gives (10,
      // 5); y changes sign because pixels count downwards. A click without movement moves nothing.
      if (d != wxPoint(0, 0)) owner_.move_shape(d.x / scale(), -d.y / scale());
      Refresh(false);
    }
  });
  event.Skip();
}

void showstl::on_wheel(wxMouseEvent& event) {
  pending_turns += event.GetWheelRotation() > 0 ? 1 : -1;
  // A running timer is not restarted, so a long spin is still applied every few milliseconds
  // instead of waiting for its end.
  if (!turn_timer_.IsRunning()) turn_timer_.StartOnce(kTurnGatherMs);
}

void showstl::apply_turns() {
  // Taken and zeroed in one go. Three forward steps give one turn of -15 degrees; as many back as
  // forward cancel and leave the plate alone.
  const int steps = std::exchange(pending_turns, 0);
  if (steps == 0) return;
  owner_.rotate_shape(-kWheelTurn * steps);
  Refresh(false);
}

}  // namespace ambrel::gui
