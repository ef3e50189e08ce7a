/*
 * Formats clock times and durations, and predicts the time left of a print from per-layer duration
 * estimates. The constructor sums the layer durations and enters layer 0; update_layer then moves
 * one layer out of that sum and refreshes the drift, which operator() applies to the unfinished
 * rest. Layers must therefore be entered in order, once each.
 */
#include "ambrel/model/estimate.hpp"

#include <ctime>
#include <fmt/format.h>

#include "ambrel/model/gcoder.hpp"

namespace ambrel {

std::string format_time(double timestamp) {
  std::time_t t = std::time_t(timestamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds)) return "0:00:00";
  long long n = (long long)std::trunc(seconds);
  // Days round down so that rem stays within 0 to 86399: -5 gives day -1 and rem 86395, shown as
  // 23:59:55.
  long long days = n >= 0 ? n / 86400 : -((-n + 86399) / 86400);
  long long rem = n - days * 86400;
  std::string hms = fmt::format("{}:{:02d}:{:02d}", rem / 3600, (rem % 3600) / 60, rem % 60);
  if (days == 0) return hms;
  return fmt::format("{} {}, {}", days, (days == 1 || days == -1) ? "day" : "days", hms);
}

RemainingTimeEstimator::RemainingTimeEstimator(const GCode& program) : program_(program) {
  for (const Layer& l : program.all_layers) remaining_layers_estimate += l.duration;
  if (program.size() > 0) update_layer(0, 0);
}

void RemainingTimeEstimator::update_layer(size_t layer, double printtime) {
  previous_layers_estimate += current_layer_estimate;
  // Very short spans would give a wild ratio, so drift keeps its value until both exceed one
  // second.
  if (previous_layers_estimate > 1.0 && printtime > 1.0) drift = printtime / previous_layers_estimate;
  const Layer& l = program_.all_layers[layer];
  current_layer_estimate = l.duration;
  current_layer_lines = l.size();
  remaining_layers_estimate -= current_layer_estimate;
  last_idx = -1;
  last_estimate.reset();
}

std::pair<double, double> RemainingTimeEstimator::operator()(size_t idx, double printtime) {
  if (current_layer_lines == 0) return {0, 0};
  if ((long long)idx == last_idx && last_estimate) return *last_estimate;
  if (!program_.has_index(idx)) return last_estimate.value_or(std::pair<double, double>(0, printtime));
  auto [layer, line] = program_.idxs(idx);
  (void)layer;
  double left = 1.0 - double(line + 1) / double(current_layer_lines);
  double remaining = drift * (left * current_layer_estimate + remaining_layers_estimate);
  last_idx = (long long)idx;
  last_estimate = std::pair<double, double>(remaining, remaining + printtime);
  return *last_estimate;
}

}  // namespace ambrel
