// The virtual printer's motion: the position its moves are planned to, the modes and the feed
// rate they are read with, and (when paced) the planner queue that gives every move the time it
// would take on a machine.
//
// Timing, as a firmware planner does it without acceleration: a move lasts its length over its
// feed rate (F in mm/min, modal, Marlin's 1500 mm/min before the first F, scaled by M220),
// divided by the pace. Its length is the XYZ distance, or the E distance for a move of the
// extruder alone; an arc (G2/G3, by I/J or by R) is measured along the arc, with its Z rise.
// The planner holds PLANNER_MOVES moves, the one running included: a move is acknowledged at
// once while there is room, else when the oldest planned move ends, as Marlin does with a full
// buffer. A quick stop throws the planned moves away and leaves the head where it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace ambrel::virtual_printer {

using Clock = std::chrono::steady_clock;

// A point of the four axes.
struct Axes {
  double x = 0, y = 0, z = 0, e = 0;
};

// The words of a motion command (G0-G3, G92); an absent word stays absent.
struct MoveWords {
  std::optional<double> x, y, z, e, f, i, j, r;
};

enum class MoveKind { line, clockwise_arc, counterclockwise_arc };

class Motion {
 public:
  static constexpr size_t PLANNER_MOVES = 16;  // Marlin's planner buffer on most boards
  static constexpr double START_FEED = 1500;   // mm/min until the first F

  // `pace`: how many times faster than the machine the moves run; 0: they take no time.
  explicit Motion(double pace) : pace_(pace) {}

  // The board restarts: at the origin, absolute, the feed rate forgotten, nothing planned.
  void reset();
  void set_relative(bool on) { relative_ = on; }      // G91 / G90 (E included)
  void set_relative_e(bool on) { relative_e_ = on; }  // M83 / M82
  void set_feed_percent(double percent);              // M220 S
  void set_position(const MoveWords& w);              // G92
  void home();                                        // G28 (which waits for the planned moves first): X, Y and Z at 0

  // Plans a move arriving at `now`; returns when it may be acknowledged (`now` while the planner
  // has room for it).
  Clock::time_point move(MoveKind kind, const MoveWords& w, Clock::time_point now);
  // When the last planned move ends (`now` when none is left): M400, G4 and G28 wait for it.
  Clock::time_point idle_at(Clock::time_point now) const;
  // M410 and M112: the planned moves are gone, the position is where the head is at `now`.
  void quick_stop(Clock::time_point now);

  const Axes& position() const { return position_; }

 private:
  struct Planned {
    Clock::time_point start, end;
    Axes from, to;
  };

  const double pace_;
  Axes position_;  // where the last planned move ends
  bool relative_ = false, relative_e_ = false;
  double feed_ = START_FEED, feed_percent_ = 100;
  std::deque<Planned> planned_;  // the running move first
};

}  // namespace ambrel::virtual_printer
