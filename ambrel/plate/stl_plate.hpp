// The STL plate's files: the merged binary STL of every object in bed coordinates, the OpenSCAD
// plate file written beside it that records each object's placement, and the reader of such
// plate files.
//
// The plate file holds one line per object, in plate order:
//   translate([OX, OY, OZ])rotate([0, 0, ROT])translate([CX, CY, CZ])import("FILENAME");
// with the offsets, the turn, the centre offset and the object's file name. Reading it back takes
// only lines that contain "stl" and reads each call's argument as a literal (a bracketed list of
// numbers, or a quoted name): nothing in the file is ever evaluated or handed to a program. A
// line must have a translate, a rotate and an import call and no other; the first translate gives
// the offsets (two or three numbers), the rotate its third number (or its one angle), the import
// the file name. Comment lines ("//") are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/plate/plate.hpp"

namespace ambrel {

// The largest plate file read (a line per object: far beyond any plate).
inline constexpr std::uint64_t kMaxScadFileBytes = 16 << 20;

// The plate file that goes with an STL path: in its folder, its file name with every "."
// turned into "_", then ".scad" (plate.stl gives plate_stl.scad).
std::string scad_path_for(const std::string& stl_path);

// One line of the plate file for an object (without its line feed). The name is written as an
// OpenSCAD string: a backslash or double quote in it is escaped, as are tab, CR and LF.
std::string scad_line(const PlatedObject& object);

// An object as a plate file places it.
struct ScadPlacement {
  Vec3 offsets = Vec3::Zero();  // the first translate call
  double rot = 0;               // the third number of the rotate call
  std::string filename;         // the import call's name, as written
  std::string path;             // that name found from the plate file's folder
  int line = 0;                 // line number in the file, from 1
};

// Reads plate file text; `folder` is where relative names are found from (empty: as they
// stand). Throws PlateError naming the line for one that does not place an object as above.
std::vector<ScadPlacement> parse_scad(std::string_view text, const std::string& folder,
                                      std::string_view file_label = {});
// Reads a plate file (PlateError when it cannot be read or does not parse).
std::vector<ScadPlacement> read_scad(const std::string& path);

// Writes the plate: the plate file beside `path` and the objects' facets, in bed coordinates,
// as one binary STL file at `path`. Both are written in full under names of their own in the
// same folder and only then renamed into place, so a failed export leaves the old files (or
// none) and no part of the new ones. Logs "Wrote plate to PATH". PlateError when a file cannot
// be written.
void export_stl_plate(const std::vector<const MeshObject*>& objects, const std::string& path);
// Writes the plate to a new work file (see make_work_file; an empty folder is the private work
// folder) and returns its name. The caller removes it with remove_work_file once it has loaded
// it; what is left is removed at exit.
std::string write_stl_work_file(const std::vector<const MeshObject*>& objects, const std::string& folder = {});

// ---- picking, rebasing and cutting placed meshes (the 3D view's double-click) ----

// The facet nearest along a ray in bed coordinates, over every object of the plate.
struct PlatePick {
  std::string name;   // the object's display name
  std::size_t facet;  // index into its (untransformed) mesh
  double distance;    // from `near`, mm
};

// The ray near -> far (bed coordinates) is taken into each object's own coordinates by the
// inverse of its placement as drawn (drawn_matrix: offsets, turn, centre offset and scale; the
// mesh is not moved unless a zero scale leaves no inverse); an object whose box the ray misses is
// skipped (logged at debug level "Skipping NAME for rebase search"). The nearest hit wins, the
// earlier object on equal distances.
std::optional<PlatePick> pick_facet(const std::vector<std::pair<std::string, const MeshObject*>>& objects,
                                    const Vec3& near, const Vec3& far);

// The object rebased on one of its facets: the mesh turned so that the facet lies on z = 0 facing
// down, its offsets, scale and file name kept, its turn 0, its centre offset from the new box.
MeshObject rebased_object(const MeshObject& object, std::size_t facet);

// The object cut by the plane coordinate[axis] = dist in bed coordinates (axis 0, 1, 2; direction
// +1 keeps the side at or below, −1 the side at or above): the placed mesh cut, turn 0, placed
// about its own box centre so it stays where it stood; scale and file name kept.
MeshObject cut_object(const MeshObject& object, int axis, int direction, double dist);

// The log lines of the two operations below.
void log_rebasing(const std::string& name);
void log_cutting(const std::string& name, int axis);

template <class T>
std::optional<PlatePick> pick_facet(const Plate<T>& plate, const Vec3& near, const Vec3& far) {
  std::vector<std::pair<std::string, const MeshObject*>> all;
  all.reserve(plate.size());
  for (const auto& entry : plate.models()) all.emplace_back(entry.first, &entry.second);
  return pick_facet(all, near, far);
}

// Double-click rebase: the object under the ray is rebased on the facet hit (logging "Rebasing
// NAME") and replaces itself; returns its name, or nothing when the ray hits no object.
template <class T>
std::optional<std::string> rebase_under_ray(Plate<T>& plate, const Vec3& near, const Vec3& far) {
  std::optional<PlatePick> hit = pick_facet(plate, near, far);
  if (!hit) return std::nullopt;
  log_rebasing(hit->name);
  T& object = *plate.find(hit->name);
  T rebased = object;
  static_cast<MeshObject&>(rebased) = rebased_object(object, hit->facet);
  plate.replace(hit->name, std::move(rebased));
  return hit->name;
}

// "Process Cut" on the selected object (logging "Cutting NAME alongside AXIS axis"); false when
// nothing is selected or the axis is not 0, 1 or 2.
template <class T>
bool cut_selected(Plate<T>& plate, int axis, int direction, double dist) {
  if (!plate.selected() || axis < 0 || axis > 2) return false;
  const std::string name = *plate.selected_name();
  log_cutting(name, axis);
  T cut = *plate.selected();
  static_cast<MeshObject&>(cut) = cut_object(*plate.selected(), axis, direction, dist);
  plate.replace(name, std::move(cut));
  return true;
}

// Whether an STL file is there to load; logs the error "Couldn't load non-existing file PATH"
// when it is not.
bool stl_file_exists(const std::string& path);

// Loads an STL file onto the plate and returns the new display name: an object already loaded
// from the same path is copied (sharing its mesh, with its own placement equal to the
// original's), otherwise the mesh is read and the object put at the bed's origin corner. A
// missing file is only logged (nothing is returned); a mesh that cannot be read raises its
// StlError. Either leaves the plate as it was.
template <class T>
std::optional<std::string> load_stl(Plate<T>& plate, const std::string& path) {
  if (!stl_file_exists(path)) return std::nullopt;
  for (const auto& entry : plate.models())
    if (entry.second.filename == path) {
      T copy = entry.second;
      return plate.add_model(path, std::move(copy));
    }
  return plate.add_model(path, T{load_mesh_object(path, path, plate.bed())});
}

// Loads every object of a plate file and returns their display names. Each object's file name
// is the mesh's path as found from the plate file's folder (the name as written is relative to
// that folder, not to ours), so copies, the outside arranger and a later export find it.
// The whole file is read first, so a malformed line loads nothing; a mesh that cannot be read stops the load with its
// error, and the objects loaded before it stay on the plate. A mesh already on the plate from
// the same path is shared, not read again.
template <class T>
std::vector<std::string> load_scad(Plate<T>& plate, const std::string& path) {
  std::vector<std::string> names;
  for (const ScadPlacement& p : read_scad(path)) {
    std::shared_ptr<const stl> mesh;
    for (const auto& entry : plate.models())
      if (entry.second.filename == p.path && entry.second.mesh) mesh = entry.second.mesh;
    names.push_back(plate.add_model(p.filename, T{mesh ? make_mesh_object(std::move(mesh), p.path, p.offsets, p.rot)
                                                       : load_mesh_object(p.path, p.path, plate.bed(), p.offsets, p.rot)}));
  }
  return names;
}

}  // namespace ambrel
