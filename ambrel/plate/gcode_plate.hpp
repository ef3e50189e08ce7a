// The G-code plate's merge: several sliced programs printed together, layer by layer, each
// shifted (and, when turned, rotated) to its place on the bed.
//
// The layers of all objects are interleaved by height. Before each layer the printer's
// coordinate frame is shifted with G92 so that the object's own coordinates land at its place
// (G92 sets the logical position without moving: after "G92 X Y Z" with W = P − (offsets +
// centeroffset), an object coordinate p prints at machine position p + offsets + centeroffset),
// and the object's own extrusion, tool and positioning mode are restored. An analyzer program
// follows every line written, so each object's next layer continues from where its previous one
// left the printer. The merged file assumes the machine stands homed at (0, 0, 0) when it starts;
// the objects' own homing is left out, and so is every object's end code (the lines after its
// last extruding move) but that of the layer printed last, which ends the file.
#pragma once

#include <string>
#include <vector>

#include "ambrel/base/bed.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel {

struct Line;

// Whether a line sets E and none of X, Y and Z (a "G92 E0" that only resets the extruder).
bool extrusion_only(const Line& line);

// A move line of an object turned by the angle whose cosine and sine are given, about the
// object's box centre (−centeroffset): absolute moves are turned about that centre from the
// position the object's own program computed for them, relative moves only have their direction
// turned. The new X and Y words (4 decimals) replace the old ones or are appended, arc centre
// offsets I and J are turned with the direction, the comment goes, other words stay as written.
// Lines that are not moves, and moves without X and Y, come back unchanged.
std::string rewrite_gline(const Vec3& centeroffset, const Line& line, double cos_r, double sin_r);

// The merged program's text (every line ended by a line feed), for the objects in plate order.
// Logs nothing and writes nothing.
std::string combine_gcode(const std::vector<const GcodeObject*>& objects, const Bed& bed);
// Writes the merged program to `path` through an atomic save and logs "Exported merged G-Codes
// to PATH". PlateError when it cannot be written.
void export_combined(const std::vector<const GcodeObject*>& objects, const Bed& bed, const std::string& path);
// Writes the merged program to a new work file in `folder` (see work_file_path) and returns its
// name.
std::string write_gcode_work_file(const std::vector<const GcodeObject*>& objects, const Bed& bed,
                                  const std::string& folder = "tempgcode");

}  // namespace ambrel
