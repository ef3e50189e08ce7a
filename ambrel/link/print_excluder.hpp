// The print-area excluder's move filter: while a print streams, it drops the moves that end
// inside chosen rectangles of the bed and the moves of labelled objects the user chose to skip
// (object_labels.hpp), and it brings the printer back to where the program stands before the
// next move that is printed, so that skipping leaves no trace outside the skipped area.
//
// Skipping. A move (G0 to G3) is skipped when its end point (the program's X and Y after it, both
// bounds included) lies in a rectangle, or when it belongs to a skipped object. An object ticked
// while its lines stream is skipped from the next move on; one unticked comes back at its next
// start (its next layer), never in the middle of a layer it has left out. Everything that is not a
// move (temperatures, fan, G92, mode changes, labels) goes through.
//
// The way back. Before the first move printed after skipped ones, the filter queues, in this order
// and only what differs:
//  1. a retraction when the program is more retracted than the printer;
//  2. Z, when it rises (the head travels above what is printed);
//  3. a travel (no extrusion) to the last skipped position, when the next move needs that start
//     point: it extrudes (or primes), it is an arc or a relative move, or it names one of X and Y
//     only. A move that only travels or retracts goes from where the head is, so the head does
//     not cross the skipped area for nothing;
//  4. Z, when it falls;
//  5. the priming the program did while the printer stayed retracted;
//  6. "G92 E" to the program's E (absolute extrusion), so the next move extrudes exactly its own
//     amount;
//  7. the program's feed rate, when the next move names none.
// Retraction is tracked as the depth below the highest E reached (retractions deepen it,
// extrusion first primes it back), for the program and for what the printer was really sent, so
// a retraction or priming that happened inside the skipped stretch is neither lost nor done
// twice. Coordinates are written in the program's own frame (G92 offsets, inches), and the
// moves of the way back in absolute mode, with the program's mode restored after them.
//
// Threads. The rules (rectangles, skipped objects) are replaced as one value from any thread,
// also while a print runs: each line is judged by one set of rules. `restart` and `filter` run on
// the print thread alone. The queued lines must reach the printer before the line `filter`
// answers: the print core writes what its pre-send filter queues before that line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrel/base/shared.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/model/object_labels.hpp"

namespace ambrel {

// A rectangle of the bed in the program's X and Y (millimetres), x0 <= x1 and y0 <= y1.
struct ExclusionRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The rectangle of two corners in any order.
  static ExclusionRect normalised(double xa, double ya, double xb, double yb);
  bool contains(double x, double y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
  bool operator==(const ExclusionRect&) const = default;
};

// What the filter skips: the rectangles and the names of the skipped objects.
struct ExclusionRules {
  std::vector<ExclusionRect> rectangles;
  std::set<std::string> objects;
  bool empty() const { return rectangles.empty() && objects.empty(); }
  bool in_rectangle(double x, double y) const;
};

class PrintExcluder {
 public:
  // `send` queues one line for the printer ahead of the program's next line.
  using Sender = std::function<void(const std::string&)>;
  explicit PrintExcluder(Sender send);

  // ---- any thread ----
  void set_rules(std::shared_ptr<const ExclusionRules> rules);
  std::shared_ptr<const ExclusionRules> rules() const { return rules_.get(); }
  // Moves skipped and lines queued for the way back since the last restart.
  size_t skipped_moves() const { return skipped_.load(); }
  size_t sent_lines() const { return sent_.load(); }

  // Where G28 puts the head (the bed's home), for programs whose records carry no position.
  void set_home(std::array<double, 3> home) { home_ = home; }

  // ---- print thread ----
  // A new stream of `program` from line `start`: the state the program has set up before that
  // line is taken from its lines (all of them were printed).
  void restart(const ProgramSource* program = nullptr, size_t start = 0);
  // The line to send (the same record), or nullptr to skip it.
  const LineRecord* filter(const LineRecord* line);

 private:
  struct Position {
    double x = 0, y = 0, z = 0;  // machine coordinates (the parser's current_x ...)
  };
  // Bookkeeping of a line that goes out (`sent`) or is skipped, with the E change it makes.
  void track(const Line& line, bool sent);
  void way_back(const Line& next, double de);
  // The full record of a line: its own, or for a light record (text alone) one read here, with
  // the modes and position the lines before it set. Nullptr when its text cannot be read.
  const Line* full_record(const LineRecord* record);
  void queue(const std::string& line);
  // A coordinate as written in the program's frame and units.
  std::string number(double machine_value, double offset) const;
  // A feed rate as written in the program's units.
  std::string feed(double mm_per_minute) const;
  static void retract_by(double& depth, double de);

  Sender send_;
  SharedSlot<const ExclusionRules> rules_;
  std::atomic<size_t> skipped_{0}, sent_{0};

  // print thread only
  ObjectLabelReader labels_;
  bool block_skipped_ = false;  // the object whose lines stream now is being skipped
  bool pending_ = false;        // moves were skipped since the last move sent
  bool xy_pending_ = false;     // the head is not where the program's X and Y are
  Position program_, printer_;
  double offset_x_ = 0, offset_y_ = 0, offset_z_ = 0;
  double program_e_ = 0, printer_e_ = 0;          // E in the firmware's frame
  double program_depth_ = 0, printer_depth_ = 0;  // retraction depth (see above)
  std::optional<double> program_f_, printer_f_;
  std::optional<double> travel_f_, retract_f_;
  bool imperial_ = false;
  // reading light records
  std::optional<ParsedLine> parsed_;
  bool light_relative_ = false, light_relative_e_ = false;
  Position light_;
  std::array<double, 3> home_{0, 0, 0};
};

}  // namespace ambrel
