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
// as one binary STL file at `path`, each through an atomic save. Logs "Wrote plate to PATH".
// PlateError when a file cannot be written.
void export_stl_plate(const std::vector<const MeshObject*>& objects, const std::string& path);
// Writes the plate to a new work file in `folder` (see work_file_path) and returns its name.
std::string write_stl_work_file(const std::vector<const MeshObject*>& objects, const std::string& folder = "tempstl");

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
// error, and the objects loaded before it stay on the plate.
template <class T>
std::vector<std::string> load_scad(Plate<T>& plate, const std::string& path) {
  std::vector<std::string> names;
  for (const ScadPlacement& p : read_scad(path))
    names.push_back(plate.add_model(p.filename, T{load_mesh_object(p.path, p.path, plate.bed(), p.offsets, p.rot)}));
  return names;
}

}  // namespace ambrel
