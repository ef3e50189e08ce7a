/*
 * Turns pointer drags into quaternions and those into a GL matrix. A trackball drag lifts both
 * pointer positions onto a curved surface, derives an axis and angle from them and multiplies the
 * result onto the current rotation. Orbit instead adds up two angles and rebuilds its rotation
 * from them each time, so rounding does not build up in the quaternion.
 */
#include "ambrel/gl/trackball.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::gl {

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Quat axis_to_quat(Vec3 a, double phi) {
  double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  if (!(len > 0)) return IDENTITY_QUAT;
  double s = std::sin(phi / 2) / len;
  return {a[0] * s, a[1] * s, a[2] * s, std::cos(phi / 2)};
}

Quat mulquat(const Quat& q1, const Quat& q2) {
  auto [x1, y1, z1, w1] = q1;
  auto [x2, y2, z2, w2] = q2;
  return {w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 + y1 * w2 + z1 * x2 - x1 * z2,
          w1 * z2 + z1 * w2 + x1 * y2 - y1 * x2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2};
}

Quat normalize_quat(const Quat& q) {
  double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(len > 0) || !std::isfinite(len)) return IDENTITY_QUAT;
  return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Read by columns, this is the inverse of the usual matrix for q. trackball() takes its axis as p2
// x p1, also reversed, so the two cancel and the scene follows the pointer. Changing one alone
// would reverse the drag.
Mat4 build_rotmatrix(const Quat& q) {
  auto [x, y, z, w] = q;
  return {1 - 2 * (y * y + z * z),
          2 * (x * y - z * w),
          2 * (z * x + y * w),
          0,
          2 * (x * y + z * w),
          1 - 2 * (z * z + x * x),
          2 * (y * z - x * w),
          0,
          2 * (z * x - y * w),
          2 * (y * z + x * w),
          1 - 2 * (y * y + x * x),
          0,
          0,
          0,
          0,
          1};
}

double project_to_sphere(double r, double x, double y) {
  double d = std::sqrt(x * x + y * y);
  // Both formulas give r / sqrt(2) at this boundary, so the height has no jump. For r = 1, a point
  // at distance 2 gets height 0.25.
  if (d < r * 0.7071067811865476) return std::sqrt(r * r - d * d);
  double t = r / std::sqrt(2.0);
  return t * t / d;
}

Quat trackball(double p1x, double p1y, double p2x, double p2y, double r) {
  if (p1x == p2x && p1y == p2y) return IDENTITY_QUAT;
  Vec3 p1{p1x, p1y, project_to_sphere(r, p1x, p1y)};
  Vec3 p2{p2x, p2y, project_to_sphere(r, p2x, p2y)};
  Vec3 axis = cross(p2, p1);
  Vec3 d{p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  // Far drags can be longer than the diameter, where asin has no value; the clamp limits them to
  // half a turn.
  double t = std::clamp(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (2 * r), -1.0, 1.0);
  return axis_to_quat(axis, 2 * std::asin(t));
}

std::array<double, 2> to_unit(double x, double y, double w, double h) { return {x / (w / 2) - 1, 1 - y / (h / 2)}; }

Quat trackball_drag(const Quat& base, double p1x, double p1y, double p2x, double p2y, double r) {
  return normalize_quat(mulquat(base, trackball(p1x, p1y, p2x, p2y, r)));
}

Quat Orbit::drag(double p1x, double p1y, double p2x, double p2y) {
  angle_z -= p2x - p1x;
  angle_x += p2y - p1y;
  return rotation();
}

Quat Orbit::rotation() const { return mulquat(axis_to_quat({0, 0, 1}, angle_z), axis_to_quat({1, 0, 0}, angle_x)); }

}  // namespace ambrel::gl
