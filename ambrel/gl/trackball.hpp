// Rotation of a 3D view by pointer drags: the virtual trackball (a drag rolls a sphere under the
// pointer) and the orbit (a drag turns the scene about the vertical axis and tilts it), both as
// unit quaternions (x, y, z, w), plus the rotation matrix GL multiplies by.
//
// Pointer positions are in the unit square of the view: x and y from -1 to 1, y upwards (see
// to_unit()).
#pragma once

#include <array>

namespace ambrel::gl {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;   // x, y, z, w
using Mat4 = std::array<double, 16>;  // column-major, as glMultMatrixd takes it

constexpr Quat IDENTITY_QUAT{0, 0, 0, 1};

Vec3 cross(const Vec3& a, const Vec3& b);
// The rotation by phi radians about axis a (any length but 0).
Quat axis_to_quat(Vec3 a, double phi);
// The product q1 q2 (q2 applied first).
Quat mulquat(const Quat& q1, const Quat& q2);
// q scaled to unit length (the identity when q is 0 or not finite).
Quat normalize_quat(const Quat& q);
Mat4 build_rotmatrix(const Quat& q);
// Height of the point (x, y) above the plane on a sphere of radius r, which turns into a
// hyperbolic sheet away from the centre so that far drags still rotate smoothly.
double project_to_sphere(double r, double x, double y);
// The rotation that rolls a trackball of radius r from p1 to p2.
Quat trackball(double p1x, double p1y, double p2x, double p2y, double r);

// A pointer position in pixels (y downwards) in a view of w x h pixels, mapped to -1 ... 1 with y
// upwards.
std::array<double, 2> to_unit(double x, double y, double w, double h);

// The trackball drag applied to the current rotation, kept at unit length so that thousands of
// drags do not let rounding grow into a scale.
Quat trackball_drag(const Quat& base, double p1x, double p1y, double p2x, double p2y, double r);

// Rotation by two accumulated angles: angle_z about the vertical axis, then angle_x as a tilt. A
// drag across the whole view (2 units) turns the scene by 2 radians.
struct Orbit {
  double angle_z = 0, angle_x = 0;
  Quat drag(double p1x, double p1y, double p2x, double p2y);
  Quat rotation() const;
};

}  // namespace ambrel::gl
