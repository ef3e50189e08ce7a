// Where the vector types meet. The mesh floor speaks Eigen (column vectors, m(row, col)), GL and
// the viewers speak GLM (m[col][row]), and the trackball keeps plain arrays (a column-major
// 4 x 4 as glMultMatrixd takes it, xyz triples). Every conversion between them is one of these,
// so the row/column order is decided once.
#pragma once

#include <array>
#include <cstddef>

#include <Eigen/Core>
#include <glm/glm.hpp>

namespace ambrel::gl {

inline glm::dvec3 to_glm(const std::array<double, 3>& v) { return {v[0], v[1], v[2]}; }

// A column-major 4 x 4 (the trackball's rotation matrix).
inline glm::dmat4 to_glm(const std::array<double, 16>& column_major) {
  glm::dmat4 m(1.0);
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) m[col][row] = column_major[size_t(col * 4 + row)];
  return m;
}

inline glm::dvec3 to_glm(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
inline Eigen::Vector3d to_eigen(const glm::dvec3& v) { return {v.x, v.y, v.z}; }

inline glm::dmat4 to_glm(const Eigen::Matrix4d& e) {
  glm::dmat4 m(1.0);
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) m[col][row] = e(row, col);
  return m;
}

inline Eigen::Matrix4d to_eigen(const glm::dmat4& m) {
  Eigen::Matrix4d e;
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) e(row, col) = m[col][row];
  return e;
}

}  // namespace ambrel::gl
