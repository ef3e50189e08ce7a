// The duration of a program and the time left of a print: the kinematic estimate the program's
// loading runs over its moves, the remaining-time estimator used while printing, and the two
// time text forms.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "ambrel/model/gcode_line.hpp"

namespace ambrel {

class GCode;

// The duration estimate of one load, in seconds: each G0/G1 move takes its travel at its feed,
// with one fixed acceleration between two feeds (reset when the direction turns back), and a
// G4 waits its P milliseconds. Inline: it runs once per move of a load.
struct DurationEstimate {
  static constexpr double ACCELERATION = 2000.0;  // mm/s²

  double last_x = 0, last_y = 0, last_z = 0, last_e = 0;
  bool have_last_x = false, have_last_y = false, have_last_z = false;
  double last_f = 0, last_dx = 0, last_dy = 0;
  double total = 0, layer_start = 0;

  // A G0 or G1 move.
  void move(const Line& l) {
    auto wx = l.x(), wy = l.y(), wz = l.z(), we = l.e(), wf = l.f();
    double x = wx ? *wx : last_x, y = wy ? *wy : last_y, z = wz ? *wz : last_z;
    double e = we ? *we : last_e;
    // a zero or negative feed cannot be moved at: treated as absent
    double f = (wf && *wf > 0) ? *wf / 60.0 : last_f;
    double dx = x - last_x, dy = y - last_y;
    if (dx * last_dx + dy * last_dy <= 0) last_f = 0;
    double travel = std::sqrt(dx * dx + dy * dy);
    if (travel == 0) {
      if (wz)
        travel = l.relative() ? std::fabs(*wz) : std::fabs(*wz - last_z);
      else if (we)
        travel = l.relative_e() ? std::fabs(*we) : std::fabs(*we - last_e);
    }
    double t;
    if (f == last_f) {
      t = f != 0 ? travel / f : 0;
    } else {
      double d = std::fabs((last_f + f) * (f - last_f)) / ACCELERATION;
      if (d <= travel && last_f + f != 0 && f != 0)
        t = 2 * d / (last_f + f) + (travel - d) / f;
      else
        t = 2 * travel / (last_f + f);
    }
    total += t;
    last_dx = dx;
    last_dy = dy;
    last_x = x;
    last_y = y;
    last_z = z;
    last_e = e;
    last_f = f;
    have_last_x = have_last_y = have_last_z = true;
  }
  // A G4 dwell.
  void dwell(const Line& l) {
    if (auto p = P(l); p && *p != 0) total += *p / 1000.0;
  }
  // Seconds since the last call (the layer that ends now).
  double layer_seconds() {
    double s = total - layer_start;
    layer_start = total;
    return s;
  }
};

// Local wall-clock time of a Unix timestamp as HH:MM:SS.
std::string format_time(double timestamp);
// Time span of whole seconds: "0:05:03", "1 day, 2:03:04", "-1 day, 23:59:55".
std::string format_duration(double seconds);

// Remaining-time estimate during a print, corrected by the drift of real time against the
// estimate over the finished layers.
class RemainingTimeEstimator {
 public:
  explicit RemainingTimeEstimator(const GCode& program);
  void update_layer(size_t layer, double printtime);
  // (remaining seconds, total seconds) at flat index idx of the next line to send.
  std::pair<double, double> operator()(size_t idx, double printtime);

  double drift = 1;
  double previous_layers_estimate = 0;
  double current_layer_estimate = 0;
  size_t current_layer_lines = 0;
  double remaining_layers_estimate = 0;
  long long last_idx = -1;
  std::optional<std::pair<double, double>> last_estimate;

 private:
  const GCode& program_;
};

}  // namespace ambrel
