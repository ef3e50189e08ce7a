// Rotation by drags (trackball and orbit quaternions, the rotation matrix) and the camera of the
// 3D views: fitting, keeping the scene's size on resize, zooming about a point, panning, and the
// pointer-to-3D conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

#include "ambrel/gl/camera.hpp"
#include "ambrel/gl/trackball.hpp"
#include "ambrel/gl/vectors.hpp"

using namespace ambrel::gl;

namespace {

constexpr double PI = std::numbers::pi;

void expect_quat_near(const Quat& a, const Quat& b, double eps = 1e-12) {
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], eps) << "component " << i;
}

// The matrix as GL multiplies vectors by it (column-major).
glm::dvec3 turn(const Mat4& m, const glm::dvec3& v) { return glm::dvec3(to_glm(m) * glm::dvec4(v, 0)); }

double norm(const Quat& q) { return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]); }

// Window pixel (y downwards) of a model point under the camera.
glm::dvec2 to_pixel(const Camera& cam, const glm::dvec3& p) {
  glm::dvec3 w = glm::project(p, cam.modelview(), cam.projection(), glm::dvec4(0, 0, cam.width(), cam.height()));
  return {w.x, cam.height() - w.y};
}

}  // namespace

TEST(Trackball, QuaternionsOfKnownRotations) {
  struct Case {
    const char* what;
    Quat q;
    Quat expected;
  };
  const double h = std::sqrt(0.5);
  Case cases[] = {
      {"half turn about z", axis_to_quat({0, 0, 1}, PI), {0, 0, 1, 0}},
      {"quarter turn about x, axis not unit", axis_to_quat({5, 0, 0}, PI / 2), {h, 0, 0, h}},
      {"zero turn", axis_to_quat({0, 1, 0}, 0), IDENTITY_QUAT},
      {"zero axis", axis_to_quat({0, 0, 0}, 1), IDENTITY_QUAT},
      {"equal points", trackball(0.3, -0.2, 0.3, -0.2, 0.8), IDENTITY_QUAT},
      {"two quarter turns make a half",
       mulquat(axis_to_quat({0, 0, 1}, PI / 2), axis_to_quat({0, 0, 1}, PI / 2)),
       {0, 0, 1, 0}},
      {"identity is neutral", mulquat(IDENTITY_QUAT, axis_to_quat({1, 0, 0}, 1)), axis_to_quat({1, 0, 0}, 1)},
      {"orbit drag across the width", Orbit{}.drag(-1, 0, 1, 0), axis_to_quat({0, 0, 1}, -2)},
      {"orbit drag up tilts about x", Orbit{}.drag(0, 0, 0, 0.5), axis_to_quat({1, 0, 0}, 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_quat_near(c.q, c.expected);
  }
}

TEST(Trackball, MatrixTurnsVectorsAsTheQuaternionSays) {
  // The matrix is the one the view multiplies the model by: a rotation q moves the scene by the
  // inverse of q's turn (the scene turns under a fixed camera).
  struct Case {
    Quat q;
    glm::dvec3 in, out;
  };
  Case cases[] = {
      {axis_to_quat({0, 0, 1}, PI / 2), {1, 0, 0}, {0, -1, 0}},
      {axis_to_quat({1, 0, 0}, PI / 2), {0, 1, 0}, {0, 0, -1}},
      {axis_to_quat({0, 1, 0}, PI), {1, 0, 0}, {-1, 0, 0}},
      {IDENTITY_QUAT, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    glm::dvec3 got = turn(build_rotmatrix(c.q), c.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12);
  }
  // composition: the matrix of q1 q2 turns by q1's matrix first, then q2's (the inverse turns)
  Quat q1 = axis_to_quat({1, 2, 3}, 0.7), q2 = axis_to_quat({-1, 0, 2}, 1.9);
  glm::dvec3 v{0.3, -1.2, 2.5};
  glm::dvec3 a = turn(build_rotmatrix(mulquat(q1, q2)), v);
  glm::dvec3 b = turn(build_rotmatrix(q2), turn(build_rotmatrix(q1), v));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12);
  Mat4 m = build_rotmatrix(q1);
  EXPECT_EQ(m[15], 1);
  EXPECT_EQ(m[3], 0);
  EXPECT_EQ(m[12], 0);
}

TEST(Vectors, EigenAndGlmAgreeOnRowsAndColumns) {
  // A translation by (1, 2, 3) with one more entry off the diagonal: the translation sits in the
  // last column, which GLM keeps as m[3] and Eigen as column 3.
  Eigen::Matrix4d e = Eigen::Matrix4d::Identity();
  e.col(3) << 1, 2, 3, 1;
  e(0, 1) = 5;  // x gains 5 y
  const glm::dmat4 g = to_glm(e);
  EXPECT_EQ(g[3], glm::dvec4(1, 2, 3, 1));
  EXPECT_EQ(g[1][0], 5);
  EXPECT_EQ(g[0][1], 0);
  EXPECT_EQ(g * glm::dvec4(1, 1, 0, 1), glm::dvec4(7, 3, 3, 1));
  EXPECT_EQ(to_eigen(g), e);
  const Eigen::Vector3d v(1.5, -2, 7);
  EXPECT_EQ(to_glm(v), glm::dvec3(1.5, -2, 7));
  EXPECT_EQ(to_eigen(to_glm(v)), v);
  EXPECT_EQ(to_glm(std::array<double, 3>{4, 5, 6}), glm::dvec3(4, 5, 6));
}

TEST(Trackball, DragRollsTheBallTheWayThePointerGoes) {
  const double r = 0.8;
  // the sheet meets the sphere without a step at r / sqrt(2)
  double edge = r / std::sqrt(2.0);
  EXPECT_NEAR(project_to_sphere(r, edge - 1e-9, 0), project_to_sphere(r, edge + 1e-9, 0), 1e-6);
  EXPECT_DOUBLE_EQ(project_to_sphere(r, 0, 0), r);
  EXPECT_DOUBLE_EQ(project_to_sphere(r, 0, 2), r * r / 2 / 2);

  // a drag to the right turns about the vertical axis of the view, by 2 asin(|p1 - p2| / 2r)
  Quat q = trackball(0, 0, 0.1, 0, r);
  EXPECT_NEAR(q[0], 0, 1e-15);
  EXPECT_NEAR(q[2], 0, 1e-15);
  EXPECT_LT(q[1], 0);
  double z2 = project_to_sphere(r, 0.1, 0);
  double chord = std::sqrt(0.01 + (r - z2) * (r - z2));
  EXPECT_NEAR(2 * std::acos(q[3]), 2 * std::asin(chord / (2 * r)), 1e-12);
  EXPECT_NEAR(norm(q), 1, 1e-15);
  // a drag far beyond the ball is clamped, never NaN
  Quat far = trackball(-50, -50, 50, 50, r);
  for (double c : far) EXPECT_TRUE(std::isfinite(c));

  // pixels to the unit square, y upwards
  auto [x0, y0] = to_unit(0, 0, 400, 200);
  auto [x1, y1] = to_unit(400, 200, 400, 200);
  EXPECT_EQ(x0, -1);
  EXPECT_EQ(y0, 1);
  EXPECT_EQ(x1, 1);
  EXPECT_EQ(y1, -1);
}

TEST(Trackball, ManyDragsStayARotation) {
  Quat q = IDENTITY_QUAT;
  Orbit orbit;
  Quat o = IDENTITY_QUAT;
  for (int i = 0; i < 100000; ++i) {
    double a = std::sin(i * 0.37) * 0.9, b = std::cos(i * 0.11) * 0.9;
    q = trackball_drag(q, a, b, a + 0.013, b - 0.007, 0.8);
    o = orbit.drag(a, b, a + 0.013, b - 0.007);
  }
  EXPECT_NEAR(norm(q), 1, 1e-14);
  EXPECT_NEAR(norm(o), 1, 1e-12);
  // the matrix is still orthonormal
  Mat4 m = build_rotmatrix(q);
  glm::dvec3 c0{m[0], m[1], m[2]}, c1{m[4], m[5], m[6]}, c2{m[8], m[9], m[10]};
  EXPECT_NEAR(glm::dot(c0, c1), 0, 1e-13);
  EXPECT_NEAR(glm::length(c2), 1, 1e-13);
  EXPECT_NEAR(glm::dot(glm::cross(c0, c1), c2), 1, 1e-13);
}

TEST(Camera, FitsTheSceneAndKeepsItsSizeOnResize) {
  Camera cam;
  cam.dist = 200;
  EXPECT_FALSE(cam.reshape(0, 300));  // a collapsed window changes nothing
  EXPECT_FALSE(cam.initialized());
  ASSERT_TRUE(cam.reshape(400, 400));
  // a scene of size dist spans 0.9 of the smaller side
  auto a = to_pixel(cam, {-100, 0, 0}), b = to_pixel(cam, {100, 0, 0});
  EXPECT_NEAR(b.x - a.x, 0.9 * 400, 1e-9);
  EXPECT_NEAR(a.y, 200, 1e-9);

  ASSERT_TRUE(cam.reshape(800, 400));
  // twice as wide: the vertical size is kept, the spare width is recorded
  EXPECT_DOUBLE_EQ(cam.zoomed_width(), 2);
  EXPECT_DOUBLE_EQ(cam.zoomed_height(), 1);
  auto top = to_pixel(cam, {0, 100, 0}), bottom = to_pixel(cam, {0, -100, 0});
  EXPECT_NEAR(bottom.y - top.y, 0.9 * 400, 1e-9);
  // and back: the same again
  ASSERT_TRUE(cam.reshape(400, 400));
  EXPECT_DOUBLE_EQ(cam.zoomed_width(), 1);
  a = to_pixel(cam, {-100, 0, 0}), b = to_pixel(cam, {100, 0, 0});
  EXPECT_NEAR(b.x - a.x, 0.9 * 400, 1e-9);
  // half the height: the scene shrinks to fit
  ASSERT_TRUE(cam.reshape(400, 200));
  top = to_pixel(cam, {0, 100, 0}), bottom = to_pixel(cam, {0, -100, 0});
  EXPECT_NEAR(bottom.y - top.y, 0.9 * 200, 1e-9);
}

TEST(Camera, ZoomKeepsItsPointAndPanFollowsThePointer) {
  for (bool ortho : {true, false}) {
    SCOPED_TRACE(ortho ? "orthographic" : "perspective");
    Camera cam;
    cam.dist = 250;
    cam.orthographic = ortho;
    ASSERT_TRUE(cam.reshape(640, 480));
    glm::dvec3 p{30, -20, 0};
    glm::dvec2 before = to_pixel(cam, p);
    double side_before = glm::length(to_pixel(cam, {60, -20, 0}) - before);
    cam.zoom(1.6, glm::dvec2(p.x, p.y));
    EXPECT_DOUBLE_EQ(cam.zoom_factor(), 1.6);
    glm::dvec2 after = to_pixel(cam, p);
    EXPECT_NEAR(after.x, before.x, 1e-9);
    EXPECT_NEAR(after.y, before.y, 1e-9);
    // and what lies around it grows by the factor
    EXPECT_NEAR(glm::length(to_pixel(cam, {60, -20, 0}) - after), 1.6 * side_before, 1e-9);

    if (ortho) {
      // what was under the pointer stays under it
      auto grab = cam.mouse_to_3d(100, 100);
      cam.pan(100, 100, 160, 130);
      glm::dvec2 now = to_pixel(cam, {grab.x, grab.y, 0});
      EXPECT_NEAR(now.x, 160, 1e-6);
      EXPECT_NEAR(now.y, 130, 1e-6);
    }
    // unprojecting and projecting again gives the pixel back
    glm::dvec3 q = cam.mouse_to_3d(211, 97, 0.5);
    glm::dvec2 px = to_pixel(cam, q);
    EXPECT_NEAR(px.x, 211, 1e-6);
    EXPECT_NEAR(px.y, 97, 1e-6);
  }
}

TEST(Camera, PointerOnAPlane) {
  for (bool ortho : {true, false}) {
    SCOPED_TRACE(ortho ? "orthographic" : "perspective");
    Camera cam;
    cam.dist = 200;
    cam.orthographic = ortho;
    ASSERT_TRUE(cam.reshape(500, 400));
    // the scene tilted, as a view shows a bed from above at an angle
    glm::dmat4 view = scene_matrix(cam.modelview(), axis_to_quat({1, 0, 0}, -0.6), 0, 0, 200, 200);
    struct Case {
      const char* what;
      glm::dvec3 normal;
      double offset;
      bool hit;
    };
    Case cases[] = {
        {"the bed", {0, 0, 1}, 0, true},
        {"a raised plane", {0, 0, 1}, -5, true},
        {"a plane behind the viewer", {0, 0, 1}, -100000, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto p = cam.mouse_to_plane(260, 170, c.normal, c.offset, view);
      ASSERT_EQ(p.has_value(), c.hit);
      if (!p) continue;
      EXPECT_NEAR(glm::dot(*p, c.normal) + c.offset, 0, 1e-6);
      glm::dvec3 w = glm::project(*p, view, cam.projection(), glm::dvec4(0, 0, 500, 400));
      EXPECT_NEAR(w.x, 260, 1e-6);
      EXPECT_NEAR(400 - w.y, 170, 1e-6);
    }
  }
  // a ray parallel to the plane: straight down the view axis, against a vertical plane
  Camera cam;
  ASSERT_TRUE(cam.reshape(300, 300));
  EXPECT_FALSE(cam.mouse_to_plane(150, 150, {1, 0, 0}, 0, cam.modelview()).has_value());
  // the bed's centre ends up in the middle of the view
  glm::dmat4 centred = scene_matrix(cam.modelview(), IDENTITY_QUAT, 10, 20, 200, 100);
  glm::dvec3 w = glm::project(glm::dvec3(110, 70, 0), centred, cam.projection(), glm::dvec4(0, 0, 300, 300));
  EXPECT_NEAR(w.x, 150, 1e-9);
  EXPECT_NEAR(w.y, 150, 1e-9);
}
