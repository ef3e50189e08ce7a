/*
 * Builds plated objects from meshes and G-code programs, and the matrices that put them on the
 * bed. The loaders read a file and pass it to the makers, which set the box through set_dims so
 * that dims and centeroffset agree; the matrices rely on that.
 */
#include "ambrel/plate/plated_object.hpp"

#include <utility>

#include "ambrel/model/gcoder.hpp"

namespace ambrel {

// Applied right to left: centre, turn about Z, then move. With a box of x 10 to 30 and y 0 to 20,
// rot 180 and offsets (100, 100, 0), corner (30, 0) goes to (10, -10), (-10, 10) and (90, 110).
Mat4 PlatedObject::transformation_matrix() const {
  Mat4 m = Mat4::Identity();
  if (!offsets.isZero(0)) m = m * stl::translation_matrix(offsets);
  if (rot != 0) m = m * stl::rotation_matrix(Vec3(0, 0, rot));
  if (!centeroffset.isZero(0)) m = m * stl::translation_matrix(centeroffset);
  return m;
}

// Scale is the rightmost factor, so it acts on the mesh's own coordinates before centring.
Mat4 PlatedObject::drawn_matrix() const {
  if (scale == Vec3::Ones()) return transformation_matrix();
  return transformation_matrix() * stl::scale_matrix(scale);
}

// Z stays 0, so heights are left to the offsets.
Vec3 centeroffset_of(const stl::Box& box) { return Vec3(-(box[0] + box[1]) / 2, -(box[2] + box[3]) / 2, 0); }

void PlatedObject::set_dims(const stl::Box& box) {
  dims = box;
  centeroffset = centeroffset_of(box);
}

stl MeshObject::placed_mesh() const { return mesh ? mesh->transform(transformation_matrix()) : stl(); }

MeshObject make_mesh_object(std::shared_ptr<const stl> mesh, std::string filename, const Vec3& offsets, double rot,
                            const Vec3& scale) {
  MeshObject object;
  // Must come before the move below, which empties the pointer.
  object.set_dims(mesh->dims());
  object.mesh = std::move(mesh);
  object.filename = std::move(filename);
  object.offsets = offsets;
  object.rot = rot;
  object.scale = scale;
  return object;
}

MeshObject load_mesh_object(const std::string& path, const std::string& filename, const Bed& bed,
                            const std::optional<Vec3>& offsets, double rot, const Vec3& scale) {
  auto mesh = std::make_shared<const stl>(path);
  return make_mesh_object(std::move(mesh), filename, offsets.value_or(Vec3(bed.offset_x, bed.offset_y, 0)), rot, scale);
}

GcodeObject make_gcode_object(std::shared_ptr<const GCode> gcode, std::string filename, const Bed& bed) {
  GcodeObject object;
  // Extents the program lacks count as 0.
  object.set_dims({gcode->xmin.value_or(0), gcode->xmax.value_or(0), gcode->ymin.value_or(0), gcode->ymax.value_or(0),
                   gcode->zmin.value_or(0), gcode->zmax.value_or(0)});
  object.gcode = std::move(gcode);
  object.filename = std::move(filename);
  object.offsets = Vec3(bed.offset_x, bed.offset_y, 0);
  return object;
}

GcodeObject load_gcode_object(const std::string& path, const Bed& bed) {
  auto gcode = std::make_shared<GCode>();
  gcode->load_file(path, get_home_pos(bed));
  return make_gcode_object(std::move(gcode), path, bed);
}

}  // namespace ambrel
