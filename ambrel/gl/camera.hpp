// The camera of a 3D view without any toolkit: the projection for the drawable's size, the
// model-view matrix the view draws under (fit, zoom about a point, pan), and the conversions from
// a pointer position to a 3D point, a ray or a point on a plane.
//
// The panel that owns the GL context keeps one Camera, calls reshape() on every size change and
// loads projection() and modelview() before drawing; its scene rotation and placement go on top
// of modelview() (see scene_matrix()). Pointer positions are in physical pixels, y downwards.
#pragma once

#include <optional>
#include <utility>

#include <glm/glm.hpp>

#include "ambrel/gl/trackball.hpp"

namespace ambrel::gl {

// glOrtho box of the drawable (one unit is one pixel before the camera's scale) with depth room
// for a scene of size dist.
glm::dmat4 ortho_projection(double width, double height, double dist);
// 60 degrees vertical field of view, then the scene pushed dist away.
glm::dmat4 perspective_projection(double width, double height, double dist);

// The view's rotation and the centring of a bed of size (width, depth) at offset (x, y), applied
// after the camera: what the scene is drawn under.
glm::dmat4 scene_matrix(const glm::dmat4& camera, const Quat& rotation, double bed_x, double bed_y, double bed_width,
                        double bed_depth);

class Camera {
 public:
  double dist = 200;         // the scene's size in mm; set before the first reshape
  bool orthographic = true;  // false: perspective

  // A new drawable size; returns false (and changes nothing) when a side is below 1. The first
  // call fits the scene (reset_mview(0.9)); later ones keep the scene's apparent size.
  bool reshape(double width, double height);
  // Identity, then scaled so that a scene of size dist fills the smaller side times factor.
  void reset_mview(double factor);
  // Scales the view by factor about the point `to` (model coordinates), or the origin.
  void zoom(double factor, std::optional<glm::dvec2> to = {});
  // Zooms about the point under the drawable's centre.
  void zoom_to_center(double factor);
  // Moves the scene by a pointer drag from (x1, y1) to (x2, y2).
  void pan(double x1, double y1, double x2, double y2);
  void translate(const glm::dvec3& by);

  // The window position (x, y) at depth z (0 near, 1 far) in model coordinates, under the
  // camera's own model-view matrix.
  glm::dvec3 mouse_to_3d(double x, double y, double z = 1.0) const;
  // The near and far points under the pointer for the given model-view matrix.
  std::pair<glm::dvec3, glm::dvec3> mouse_to_ray(double x, double y, const glm::dmat4& modelview) const;
  std::pair<glm::dvec3, glm::dvec3> mouse_to_ray(double x, double y) const { return mouse_to_ray(x, y, modelview_); }
  // Where the ray under the pointer meets the plane normal . p + offset = 0; none when the ray is
  // parallel to it or the plane lies behind the viewer.
  std::optional<glm::dvec3> mouse_to_plane(double x, double y, const glm::dvec3& normal, double offset,
                                           const glm::dmat4& modelview) const;

  const glm::dmat4& projection() const { return projection_; }
  const glm::dmat4& modelview() const { return modelview_; }
  void set_modelview(const glm::dmat4& m) { modelview_ = m; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool initialized() const { return mview_initialized_; }
  double zoom_factor() const { return zoom_factor_; }
  double zoomed_width() const { return zoomed_width_; }
  double zoomed_height() const { return zoomed_height_; }

 private:
  glm::dvec3 unproject(double x, double y, double z, const glm::dmat4& modelview) const;

  int width_ = 0, height_ = 0;  // 0 before the first reshape
  bool mview_initialized_ = false;
  glm::dmat4 projection_{1.0}, modelview_{1.0};
  double zoom_factor_ = 1, zoomed_width_ = 1, zoomed_height_ = 1;
};

}  // namespace ambrel::gl
