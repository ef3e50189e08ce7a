// The G-code plate's merge: several sliced programs printed together, layer by layer, each
// shifted (and, when turned, rotated) to its place on the bed.
//
// The layers of all objects are interleaved by height. Before each layer the printer's
// coordinate frame is shifted with G92 so that the object's own coordinates land at its place
// (G92 sets the logical position without moving: after "G92 X Y Z" with W = P − (offsets +
// centeroffset), an object coordinate p prints at machine position p + offsets + centeroffset),
// and the object's own extrusion, tool and positioning mode are restored. An analyzer program
// follows every line written, so each object's next layer continues from where its previous one
// left the printer.
//
// Start and end: each object's start code (the lines before its first move with X or Y, less
// the move to its first layer's height) is left out but for the first printed object's, which
// is written once before the first layer, in machine coordinates and unturned, with its homing,
// and with every heater it sets raised to the highest temperature any object's start code sets
// (a wait for each is added when it has none). Every other object begins from the extruder, mode
// and tool its own start code left. The end code (the lines after the last extruding move) of
// the object printed last ends the file, after the line kEndMarker and a G92 that undoes the
// last layer's shift; the other objects' end codes are left out. Between the two, the objects'
// homing and frame shifts are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ambrel/base/bed.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel {

struct Line;

// The comment line before the end block.
inline constexpr std::string_view kEndMarker = "; end code of the plate";

// Whether a line sets E and none of X, Y and Z (a "G92 E0" that only resets the extruder).
bool extrusion_only(const Line& line);

// A move line of an object turned by the angle whose cosine and sine are given, about the
// object's box centre (−centeroffset): absolute moves are turned about that centre from the
// position the object's own program computed for them, relative moves only have their direction
// turned. The new X and Y words (4 decimals) replace the old ones or are appended, arc centre
// offsets I and J are turned with the direction, the comment goes, other words stay as written;
// words are found in either letter case. Lines that are not moves, and moves without X, Y, I
// and J, come back unchanged (a full circle, I and J without an end, gets its end written).
std::string rewrite_gline(const Vec3& centeroffset, const Line& line, double cos_r, double sin_r);

// The merged program's text (every line ended by a line feed), for the objects in plate order.
// Logs nothing and writes nothing.
std::string combine_gcode(const std::vector<const GcodeObject*>& objects, const Bed& bed);
// Writes the merged program to `path` through an atomic save and logs "Exported merged G-Codes
// to PATH". PlateError when it cannot be written.
void export_combined(const std::vector<const GcodeObject*>& objects, const Bed& bed, const std::string& path);
// Writes the merged program to a new work file (see make_work_file; an empty folder is the
// private work folder) and returns its name; the caller removes it with remove_work_file once it
// has loaded it (what is left is removed at exit). Nothing is made when the plate cannot be
// merged. PlateError when it cannot be written.
std::string write_gcode_work_file(const std::vector<const GcodeObject*>& objects, const Bed& bed,
                                  const std::string& folder = {});

}  // namespace ambrel
