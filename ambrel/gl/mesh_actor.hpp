// The flat-shaded mesh actor: every facet of a mesh drawn as one triangle with the facet's own
// normal, so each facet is lit evenly (the plate view's meshes).
//
// The arrays are built from the facets when the actor is made (any thread, no context needed).
// With the view's context current, upload() puts them in a buffer on the GPU and lets the CPU
// copy go, draw() draws them under the current model-view matrix with the current material, and
// release_gl() frees the buffer. An actor that goes without release_gl() leaves its buffer to
// the context, which frees it as it goes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ambrel/mesh/stltool.hpp"

namespace ambrel::gl {

class MeshActor {
 public:
  // Floats a vertex: its x, y, z, then its facet's normal.
  static constexpr std::size_t kFloatsPerVertex = 6;

  explicit MeshActor(std::span<const Facet> facets);
  MeshActor(const MeshActor&) = delete;
  MeshActor& operator=(const MeshActor&) = delete;

  // Three a facet.
  std::size_t vertex_count() const { return count_; }
  // The arrays as built, kFloatsPerVertex a vertex (empty once uploaded).
  const std::vector<float>& vertices() const { return vertices_; }
  bool uploaded() const { return buffer_ != 0; }

  // Context current: the buffer made and filled (once; nothing for a mesh without facets).
  void upload();
  // Context current: the triangles, once uploaded.
  void draw() const;
  // Context current: the buffer freed.
  void release_gl();

 private:
  std::vector<float> vertices_;
  std::size_t count_ = 0;
  unsigned buffer_ = 0;
};

}  // namespace ambrel::gl
