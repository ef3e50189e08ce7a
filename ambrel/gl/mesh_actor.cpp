// Flattens facets into interleaved positions and normals, moves them into a static vertex buffer
// and draws them through the fixed-function arrays. A nonzero buffer_ marks the uploaded state,
// without which draw() does nothing. After release_gl() a new upload() has no effect, since the
// CPU copy is gone by then.
#define GL_GLEXT_PROTOTYPES 1
#include "ambrel/gl/mesh_actor.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

namespace ambrel::gl {

MeshActor::MeshActor(std::span<const Facet> facets) : count_(facets.size() * 3) {
  vertices_.reserve(count_ * kFloatsPerVertex);
  for (const Facet& f : facets)
    for (const Vec3& v : f.vertices)
      for (double c : {v.x(), v.y(), v.z(), f.normal.x(), f.normal.y(), f.normal.z()}) vertices_.push_back(float(c));
}

void MeshActor::upload() {
  if (buffer_ || vertices_.empty()) return;
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices_.size() * sizeof(float)), vertices_.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  buffer_ = buffer;
  // Swapping with an empty vector frees the memory, which clear() need not do; count_ keeps the
  // size for draw().
  std::vector<float>().swap(vertices_);
}

void MeshActor::draw() const {
  if (!buffer_) return;
  constexpr GLsizei stride = GLsizei(kFloatsPerVertex * sizeof(float));
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glBindBuffer(GL_ARRAY_BUFFER, buffer_);
  glVertexPointer(3, GL_FLOAT, stride, nullptr);
  glNormalPointer(GL_FLOAT, stride, reinterpret_cast<const void*>(3 * sizeof(float)));
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(count_));
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
}

void MeshActor::release_gl() {
  if (!buffer_) return;
  GLuint buffer = buffer_;
  glDeleteBuffers(1, &buffer);
  buffer_ = 0;
}

}  // namespace ambrel::gl
