/*
 * Builds projection and scene matrices and keeps a camera's zoom, panning and mouse picking
 * consistent with them. Camera::reshape sets the window size and projection_; zooming and panning
 * then multiply onto modelview_. Picking runs the other way, from window points back through both
 * matrices, so reshape has to come before it.
 */
#include "ambrel/gl/camera.hpp"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "ambrel/gl/vectors.hpp"

namespace ambrel::gl {

glm::dmat4 ortho_projection(double width, double height, double dist) {
  // One unit is one pixel, with the origin at the window's centre.
  return glm::ortho(-width / 2, width / 2, -height / 2, height / 2, -5 * dist, 5 * dist);
}

glm::dmat4 perspective_projection(double width, double height, double dist) {
  glm::dmat4 p = glm::perspective(glm::radians(60.0), width / height, 10.0, 3 * dist);
  // The scene is pushed dist away from the eye, between the near plane at 10 and the far one at 3
  // * dist.
  return glm::translate(p, glm::dvec3(0, 0, -dist));
}

glm::dmat4 scene_matrix(const glm::dmat4& camera, const Quat& rotation, double bed_x, double bed_y, double bed_width,
                        double bed_depth) {
  // The rightmost step acts first: the bed's centre goes to the origin, so the rotation turns
  // about it.
  return glm::translate(camera * to_glm(build_rotmatrix(rotation)),
                        glm::dvec3(-bed_x - bed_width / 2, -bed_y - bed_depth / 2, 0));
}

bool Camera::reshape(double width, double height) {
  if (width < 1 || height < 1) return false;
  int old_w = width_, old_h = height_;
  width_ = std::max(1, int(width));
  height_ = std::max(1, int(height));
  projection_ = orthographic ? ortho_projection(width_, height_, dist) : perspective_projection(width_, height_, dist);
  if (!mview_initialized_) {
    reset_mview(0.9);
    mview_initialized_ = true;
  } else if (old_w > 0 && old_h > 0) {
    // The smaller of zoomed_width_ and zoomed_height_ stays 1, so the tighter side decides the
    // fit. From 800x400 (2 and 1 at dist 400) to 800x800, hr is 2, the factor is min(2, 2) = 2 and
    // both become 1.
    double wr = double(width_) / old_w, hr = double(height_) / old_h;
    double factor = std::min(wr * zoomed_width_, hr * zoomed_height_);
    glm::dvec3 c = mouse_to_3d(width_ / 2.0, height_ / 2.0);
    zoom(factor, glm::dvec2(c.x, c.y));
    zoomed_width_ *= wr / factor;
    zoomed_height_ *= hr / factor;
  }
  return true;
}

void Camera::reset_mview(double factor) {
  modelview_ = glm::dmat4(1.0);
  double wr = width_ / dist, hr = height_ / dist;
  double m = std::min(wr, hr);
  // Written as a negation so that NaN is caught too.
  if (!(m > 0)) m = 1;
  zoom_factor_ = 1;
  zoomed_width_ = wr / m;
  zoomed_height_ = hr / m;
  // At 800x600 and dist 1000, m is 0.6; a factor of 0.9 scales by 0.54.
  modelview_ = glm::scale(modelview_, glm::dvec3(factor * m, factor * m, 1));
}

void Camera::zoom(double factor, std::optional<glm::dvec2> to) {
  // Scaling between the two translations keeps the point `to` fixed on screen.
  if (to) modelview_ = glm::translate(modelview_, glm::dvec3(to->x, to->y, 0));
  modelview_ = glm::scale(modelview_, glm::dvec3(factor, factor, 1));
  if (to) modelview_ = glm::translate(modelview_, glm::dvec3(-to->x, -to->y, 0));
  zoom_factor_ *= factor;
}

void Camera::zoom_to_center(double factor) {
  glm::dvec3 c = mouse_to_3d(width_ / 2.0, height_ / 2.0);
  zoom(factor, glm::dvec2(c.x, c.y));
}

void Camera::pan(double x1, double y1, double x2, double y2) {
  if (orthographic) {
    glm::dvec3 a = mouse_to_3d(x1, y1), b = mouse_to_3d(x2, y2);
    translate({b.x - a.x, b.y - a.y, 0});
  } else {
    // Window y grows downwards, hence the sign.
    translate({x2 - x1, -(y2 - y1), 0});
  }
}

void Camera::translate(const glm::dvec3& by) { modelview_ = glm::translate(modelview_, by); }

glm::dvec3 Camera::unproject(double x, double y, double z, const glm::dmat4& modelview) const {
  // z is window depth: 0 on the near plane, 1 on the far one.
  glm::dvec4 viewport(0, 0, width_, height_);
  return glm::unProject(glm::dvec3(x, height_ - y, z), modelview, projection_, viewport);
}

glm::dvec3 Camera::mouse_to_3d(double x, double y, double z) const { return unproject(x, y, z, modelview_); }

std::pair<glm::dvec3, glm::dvec3> Camera::mouse_to_ray(double x, double y, const glm::dmat4& modelview) const {
  return {unproject(x, y, 0, modelview), unproject(x, y, 1, modelview)};
}

std::optional<glm::dvec3> Camera::mouse_to_plane(double x, double y, const glm::dvec3& normal, double offset,
                                                 const glm::dmat4& modelview) const {
  auto [near, far] = mouse_to_ray(x, y, modelview);
  glm::dvec3 dir = far - near;
  double len = glm::length(dir);
  if (!(len > 0)) return std::nullopt;
  dir /= len;
  double q = glm::dot(dir, normal);
  if (q == 0) return std::nullopt;
  // The plane is dot(p, normal) + offset = 0. With normal (0,0,1), offset -5, near at z = 10 and
  // dir (0,0,-1), t is 5 and the hit is at z = 5. A negative t lies behind the near plane.
  double t = -(glm::dot(near, normal) + offset) / q;
  if (t < 0) return std::nullopt;
  return near + t * dir;
}

}  // namespace ambrel::gl
