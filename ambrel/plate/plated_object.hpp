// The plated object: what a plater places on the bed, with its placement (where its box centre
// goes, its turn about Z, the shift that centres its box), and the two kinds of content the
// platers place: a mesh (STL plater) and a parsed G-code program (G-code plater).
//
// An object point p lands at offsets + Rz(rot)·(p + centeroffset); `scale` is for the views only.
// Contents are shared and immutable: copies of an object share its mesh or program, and an
// operation that changes a mesh (cut, rebase) puts a new mesh in its place.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ambrel/base/bed.hpp"
#include "ambrel/mesh/stltool.hpp"

namespace ambrel {

class GCode;

// A plate operation that failed on bad input or a file that could not be read or written: the
// message is a whole sentence naming what and where. Mesh files that cannot be read raise the
// mesh's own StlError, G-code files the program's errors.
class PlateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PlatedObject {
  Vec3 offsets = Vec3::Zero();       // where the box centre goes (x, y) and a lift (z), mm
  double rot = 0;                    // degrees about Z, counter-clockwise seen from above
  Vec3 centeroffset = Vec3::Zero();  // brings the centre of the X/Y box to the origin; z is 0
  Vec3 scale = Vec3::Ones();         // applied by the 3D views only
  std::string filename;              // the file the object came from, as it was named
  stl::Box dims{};                   // [xmin, xmax, ymin, ymax, zmin, zmax], own coordinates

  // T(offsets)·Rz(rot)·T(centeroffset); a factor whose vector is zero or angle 0 is left out.
  Mat4 transformation_matrix() const;
  // The placement as the 3D views draw it: transformation_matrix()·S(scale), so what is picked
  // under the mouse is what is shown there.
  Mat4 drawn_matrix() const;
  // Sets dims and the centre offset that goes with them.
  void set_dims(const stl::Box& box);
};

// (−(xmin + xmax)/2, −(ymin + ymax)/2, 0) of a box.
Vec3 centeroffset_of(const stl::Box& box);

struct MeshObject : PlatedObject {
  std::shared_ptr<const stl> mesh;

  // The mesh in bed coordinates (moved by the placement matrix).
  stl placed_mesh() const;
};

struct GcodeObject : PlatedObject {
  std::shared_ptr<const GCode> gcode;
};

// An object around a mesh: its box as dims, the centre offset from it, `offsets` the given one.
MeshObject make_mesh_object(std::shared_ptr<const stl> mesh, std::string filename, const Vec3& offsets, double rot = 0,
                            const Vec3& scale = Vec3::Ones());
// Reads the STL file at `path` (StlError when it cannot be read) into an object named
// `filename`, placed at `offsets`, or without them at the bed's origin corner (X/Y offset).
MeshObject load_mesh_object(const std::string& path, const std::string& filename, const Bed& bed,
                            const std::optional<Vec3>& offsets = std::nullopt, double rot = 0,
                            const Vec3& scale = Vec3::Ones());

// An object around a parsed program: dims from its extents, at the bed's origin corner.
GcodeObject make_gcode_object(std::shared_ptr<const GCode> gcode, std::string filename, const Bed& bed);
// Reads and parses the G-code file at `path` with the bed's home position (the program's
// FileReadError or GCodeError when it cannot).
GcodeObject load_gcode_object(const std::string& path, const Bed& bed);

}  // namespace ambrel
