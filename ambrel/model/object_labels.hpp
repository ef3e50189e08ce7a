// The objects a slicer labels in its G-code, so that a host can leave one part of a full plate
// out of a print. Three labellings are read:
//  - PrusaSlicer's comments: "; printing object NAME" ... "; stop printing object NAME";
//  - Klipper's commands: "EXCLUDE_OBJECT_DEFINE NAME=..." (optional), "EXCLUDE_OBJECT_START
//    NAME=..." ... "EXCLUDE_OBJECT_END [NAME=...]";
//  - Marlin's and Prusa firmware's M486: "M486 S<id> [A<name>]" starts object <id> (its name
//    when given), "M486 S-1" ends the object being printed; "M486 T<count>" is passed over.
// An object is known by its name; an M486 object that never got one is called by its number.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

class GCode;

// What one line says about the labelled objects.
struct ObjectLabel {
  enum class Kind { define, start, stop };
  Kind kind;
  std::string name;  // empty for a stop that names no object
};

// Reads labels line by line; it remembers the names M486 gave its numbers, so one reader must see
// a program's lines in order.
class ObjectLabelReader {
 public:
  // The label on this line (its raw text), if it carries one.
  std::optional<ObjectLabel> read(std::string_view raw);
  // The object the lines read so far are in (none between objects).
  const std::optional<std::string>& current() const { return current_; }
  // Follows `read` with the object the line leaves the reader in: a start enters its object, a
  // stop leaves it. Answers the label, as `read` does.
  std::optional<ObjectLabel> follow(std::string_view raw);

 private:
  std::map<long, std::string> m486_names_;
  std::optional<std::string> current_;
};

// A labelled object of a program: its name, the outline of what it extrudes seen from above
// (the convex hull of its extruding moves, in the program's X and Y, counter-clockwise), how many
// moves it holds and how much filament it uses.
struct LabelledObject {
  std::string name;
  std::vector<std::array<double, 2>> outline;
  size_t moves = 0;
  double filament = 0;  // millimetres of filament its extruding moves push (retractions left out)
};

// The objects a loaded program labels, in the order they first appear; empty when it labels none
// (or is a light program, whose records carry no positions).
std::vector<LabelledObject> find_labelled_objects(const GCode& program);

// Whether (x, y) lies inside or on a convex outline (counter-clockwise, as above). An outline of
// one or two points holds only the points of that point or segment.
bool outline_contains(const std::vector<std::array<double, 2>>& outline, double x, double y);

// The convex hull of points, counter-clockwise, without repeated or collinear points.
std::vector<std::array<double, 2>> convex_hull(std::vector<std::array<double, 2>> points);

}  // namespace ambrel
