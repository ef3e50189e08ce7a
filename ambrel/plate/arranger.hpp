// The outside arranger (simarrange): its command line, the grammar of the output it is read for,
// and the placements that output gives the plate's objects.
//
// The program is run from a word list, never through a shell:
//   PROGRAM --dryrun -m -x WIDTH -y DEPTH FILE...
// with the bed's size in whole millimetres (cut towards zero) and every object's file name in
// plate order. Of its output, two kinds of line are read (each stripped of trailing blanks):
//   ... Generating plate ... N       N (the line's last word, an integer) above 0: the plate is full
//   File: NAME minx: X, miny: Y, minrot: R     (X, Y, R decimal digits; from the line's start)
// Other lines are chatter and ignored; a "Generating plate" or "File:" line that does not read
// so is an error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/base/bed.hpp"
#include "ambrel/plate/plate.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel {

// How long the arranger may take before it is stopped and counted as failed.
inline constexpr std::chrono::seconds kSimarrangeTimeout{120};

// The program and its arguments.
std::vector<std::string> simarrange_arguments(const std::string& program, const Bed& bed,
                                              const std::vector<std::string>& filenames);

// One "File:" line: where the arranger put the object loaded from `name`.
struct ArrangedFile {
  std::string name;
  long long minx = 0, miny = 0, minrot = 0;
  bool operator==(const ArrangedFile&) const = default;
};

struct ArrangerOutput {
  std::vector<ArrangedFile> files;  // in output order, up to a full plate
  bool plate_full = false;          // a plate after the first was begun: the rest was not read
};

// Reads the arranger's output; PlateError naming the line for one that does not fit.
ArrangerOutput parse_simarrange_output(std::string_view output);

// Gives each file line's position to the first object not yet placed whose file name is that
// name: offsets x, y := minx, miny plus the bed's X/Y offset, rot := −minrot. Objects not named
// keep their places. Logs the error "Plate full, please remove some objects" for a full plate.
void apply_simarrange(const ArrangerOutput& output, const std::vector<PlatedObject*>& objects, const Bed& bed);

// Runs the arranger on the objects (logging "Autoplating using simarrange") and places them.
// PlateError when it cannot be started, runs past the timeout, ends with a non-zero status or
// writes a line that does not fit; the caller then arranges with the packer.
void arrange_with_simarrange(const std::string& program, const std::vector<PlatedObject*>& objects, const Bed& bed,
                             std::chrono::milliseconds timeout = kSimarrangeTimeout);

// Arranges with the arranger; on any failure logs the warning "Failed to use simarrange for
// plating, falling back to the standard method. The error was: ..." and returns false.
bool try_simarrange(const std::string& program, const std::vector<PlatedObject*>& objects, const Bed& bed,
                    std::chrono::milliseconds timeout = kSimarrangeTimeout);

// "Auto Arrange" of the STL plater: with the arranger when a program is named, falling back to
// the packer when it fails in any way; the packer alone without one. Says whether the arranged
// plate lies on the bed.
template <class T>
PlateFit autoplate(Plate<T>& plate, const std::string& simarrange_path,
                   std::chrono::milliseconds timeout = kSimarrangeTimeout) {
  if (!simarrange_path.empty()) {
    std::vector<PlatedObject*> objects;
    for (const auto& entry : plate.models()) objects.push_back(plate.find(entry.first));
    if (try_simarrange(simarrange_path, objects, plate.bed(), timeout)) return plate.fit();
  }
  return plate.autoplate();
}

}  // namespace ambrel
