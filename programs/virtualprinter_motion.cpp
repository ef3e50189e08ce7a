#include "virtualprinter_motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ambrel::virtual_printer {

namespace {

constexpr double FULL_TURN = 2 * std::numbers::pi;

// The length of an arc from `from` to `to` in XY (with its rise in Z): around the centre at
// I/J from the start, or of radius |R| (the longer way for a negative R), clockwise or not.
// Without a usable centre or radius the arc is its chord.
double arc_length(bool clockwise, const Axes& from, const Axes& to, const MoveWords& w) {
  double radius = 0, angle = 0;
  if (w.r) {
    radius = std::fabs(*w.r);
    double chord = std::hypot(to.x - from.x, to.y - from.y);
    if (radius > 0 && chord > 0) angle = 2 * std::asin(std::min(1.0, chord / (2 * radius)));
    if (*w.r < 0) angle = FULL_TURN - angle;
  } else {
    double cx = from.x + w.i.value_or(0), cy = from.y + w.j.value_or(0);
    radius = std::hypot(from.x - cx, from.y - cy);
    double start = std::atan2(from.y - cy, from.x - cx), end = std::atan2(to.y - cy, to.x - cx);
    angle = clockwise ? start - end : end - start;
    if (angle < 0) angle += FULL_TURN;
    if (angle < 1e-9) angle = FULL_TURN;  // back where it started: a whole circle
  }
  double planar = radius * angle;
  if (!(planar > 0)) planar = std::hypot(to.x - from.x, to.y - from.y);
  return std::hypot(planar, to.z - from.z);
}

Axes between(const Axes& a, const Axes& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.e + (b.e - a.e) * t};
}

}  // namespace

void Motion::reset() {
  position_ = {};
  relative_ = relative_e_ = false;
  feed_ = START_FEED;
  feed_percent_ = 100;
  planned_.clear();
}

void Motion::set_feed_percent(double percent) { feed_percent_ = std::clamp(percent, 10.0, 999.0); }

void Motion::set_position(const MoveWords& w) {
  // The planned moves are shifted with the coordinates, so that a quick stop lands in the new ones.
  auto shift = [&](double Axes::*axis, const std::optional<double>& value) {
    if (!value) return;
    double delta = *value - position_.*axis;
    for (Planned& p : planned_) {
      p.from.*axis += delta;
      p.to.*axis += delta;
    }
    position_.*axis = *value;
  };
  shift(&Axes::x, w.x);
  shift(&Axes::y, w.y);
  shift(&Axes::z, w.z);
  shift(&Axes::e, w.e);
}

void Motion::home() {
  planned_.clear();  // the homing waited for them
  position_.x = position_.y = position_.z = 0;
}

Clock::time_point Motion::move(MoveKind kind, const MoveWords& w, Clock::time_point now) {
  if (w.f && *w.f > 0) feed_ = *w.f;  // a zero or negative feed is not one
  Axes from = position_, to = position_;
  auto apply = [](double& axis, const std::optional<double>& value, bool relative) {
    if (value) axis = relative ? axis + *value : *value;
  };
  apply(to.x, w.x, relative_);
  apply(to.y, w.y, relative_);
  apply(to.z, w.z, relative_);
  apply(to.e, w.e, relative_ || relative_e_);
  position_ = to;
  if (pace_ <= 0) return now;

  double length = kind == MoveKind::line ? std::hypot(to.x - from.x, to.y - from.y, to.z - from.z)
                                         : arc_length(kind == MoveKind::clockwise_arc, from, to, w);
  if (!(length > 0)) length = std::fabs(to.e - from.e);  // the extruder alone
  double seconds = length / (feed_ * feed_percent_ / 100 / 60) / pace_;
  if (!(seconds > 0)) return now;  // nothing to move: no planner entry
  while (!planned_.empty() && planned_.front().end <= now) planned_.pop_front();
  Clock::time_point start = planned_.empty() ? now : std::max(now, planned_.back().end);
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  planned_.push_back({start, end, from, to});
  if (planned_.size() <= PLANNER_MOVES) return now;
  return planned_[planned_.size() - 1 - PLANNER_MOVES].end;  // room comes as that one ends
}

Clock::time_point Motion::idle_at(Clock::time_point now) const {
  return planned_.empty() ? now : std::max(now, planned_.back().end);
}

void Motion::quick_stop(Clock::time_point now) {
  for (const Planned& p : planned_) {
    if (p.end <= now) continue;
    double t = p.start >= now ? 0 : std::chrono::duration<double>(now - p.start) / (p.end - p.start);
    position_ = between(p.from, p.to, t);
    break;
  }
  planned_.clear();
}

}  // namespace ambrel::virtual_printer
