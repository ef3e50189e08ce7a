/*
 * Filters a running print line by line, holding back excluded moves and queueing the commands that
 * later bring the head back. Two sets of state run side by side: where the program believes it is,
 * and what the printer was really sent. `filter` judges a line and hands it to `track`, which
 * advances only the program's side for a skipped move. Before a sent move that follows skipped
 * ones, `way_back` writes out the difference. `restart` has to come before a new stream, because
 * the state is built from the lines already seen.
 */
#include "ambrel/link/print_excluder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ambrel {

namespace {

constexpr double EPS = 1e-6;                // millimetres: positions and E closer than this are the same
constexpr double DEFAULT_RETRACT_F = 2100;  // mm/min, when the program never retracted on its own
constexpr double MM_PER_INCH = 25.4;

}  // namespace

ExclusionRect ExclusionRect::normalised(double xa, double ya, double xb, double yb) {
  return {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
}

bool ExclusionRules::in_rectangle(double x, double y) const {
  return std::any_of(rectangles.begin(), rectangles.end(), [&](const ExclusionRect& r) { return r.contains(x, y); });
}

PrintExcluder::PrintExcluder(Sender send) : send_(std::move(send)) {}

// Null rules are allowed: `filter` then skips nothing.
void PrintExcluder::set_rules(std::shared_ptr<const ExclusionRules> rules) { rules_ = std::move(rules); }

// Rules and home position outlive a restart; everything learned from program lines is cleared.
void PrintExcluder::restart(const ProgramSource* program, size_t start) {
  labels_ = ObjectLabelReader();
  block_skipped_ = pending_ = xy_pending_ = false;
  program_ = printer_ = Position{};
  offset_x_ = offset_y_ = offset_z_ = 0;
  program_e_ = printer_e_ = program_depth_ = printer_depth_ = 0;
  program_f_.reset();
  printer_f_.reset();
  travel_f_.reset();
  retract_f_.reset();
  imperial_ = false;
  parsed_.reset();
  light_relative_ = light_relative_e_ = false;
  light_ = Position{};
  skipped_ = 0;
  sent_ = 0;
  if (!program) return;
  // the lines before `start` were all printed: the state they leave is the printer's too
  for (size_t i = 0; i < start && program->has_index(i); ++i) {
    auto [layer, k] = program->idxs(i);
    const LineRecord& record = program->record(layer, k);
    if (labels_.follow(record.raw())) continue;
    if (const Line* line = full_record(&record)) track(*line, true);
  }
}

// A retraction adds its length; an extrusion first uses up the depth, which stops at zero. From 0,
// E changes of -2, +0.5 and +3 give 2, 1.5 and 0.
void PrintExcluder::retract_by(double& depth, double de) {
  if (de < 0)
    depth -= de;
  else
    depth = std::max(0.0, depth - de);
}

std::string PrintExcluder::number(double machine_value, double offset) const {
  double v = machine_value - offset;
  if (imperial_) v /= MM_PER_INCH;
  if (std::abs(v) < 5e-6) v = 0;  // no "-0.00000"
  return fmt::format("{:.5f}", v);
}

std::string PrintExcluder::feed(double mm_per_minute) const {
  return fmt::format("{}", imperial_ ? mm_per_minute / MM_PER_INCH : mm_per_minute);
}

void PrintExcluder::queue(const std::string& line) {
  ++sent_;
  if (send_) send_(line);
}

// For a light record the result points into `parsed_`, so it holds only until the next light
// record is read. Light records must come through in program order, since each one builds on the
// modes and position left before it.
const Line* PrintExcluder::full_record(const LineRecord* record) {
  if (!record) return nullptr;
  if (const Line* line = record->as_line()) return line;
  try {
    parsed_.emplace(std::string(record->raw()), imperial_);
  } catch (const std::exception&) {
    return nullptr;  // a coordinate that cannot be read: the line goes as it is
  }
  Line& l = parsed_->line;
  switch (l.code) {
    case CommandCode::G90:
      light_relative_ = light_relative_e_ = false;
      break;
    // G91 switches E along with the axes, so a program that wants absolute E must send M82 after
    // it.
    case CommandCode::G91:
      light_relative_ = light_relative_e_ = true;
      break;
    case CommandCode::M82:
      light_relative_e_ = false;
      break;
    case CommandCode::M83:
      light_relative_e_ = true;
      break;
    case CommandCode::G28: {
      const bool all = !l.has(Line::X) && !l.has(Line::Y) && !l.has(Line::Z);
      if (all || l.has(Line::X)) light_.x = home_[0];
      if (all || l.has(Line::Y)) light_.y = home_[1];
      if (all || l.has(Line::Z)) light_.z = home_[2];
      break;
    }
    default:
      break;
  }
  if (l.is_move()) {
    // A line read on its own cannot know the modes in force, so they are stamped on it here.
    l.flags = uint8_t((l.flags & ~(Line::RELATIVE | Line::RELATIVE_E)) | (light_relative_ ? Line::RELATIVE : 0) |
                      (light_relative_e_ ? Line::RELATIVE_E : 0));
    auto axis = [&](Line::Word w, double& pos, double offset) {
      if (auto v = l.word(w)) pos = light_relative_ ? pos + *v : *v + offset;
    };
    axis(Line::X, light_.x, offset_x_);
    axis(Line::Y, light_.y, offset_y_);
    axis(Line::Z, light_.z, offset_z_);
  }
  // Lines that are not moves get the position too: `track` reads it for G92 and G28.
  l.current_x = light_.x;
  l.current_y = light_.y;
  l.current_z = light_.z;
  return &l;
}

const LineRecord* PrintExcluder::filter(const LineRecord* record) {
  if (!record) return record;
  const auto rules = rules_.get();
  auto skips_object = [&](const std::string& name) { return rules && rules->objects.count(name) > 0; };
  if (auto label = labels_.follow(record->raw())) {
    if (label->kind == ObjectLabel::Kind::start)
      block_skipped_ = skips_object(label->name);
    else if (label->kind == ObjectLabel::Kind::stop)
      block_skipped_ = false;
    return record;
  }
  const Line* line = full_record(record);
  if (!line) return record;
  // ticked while its lines stream: skipped from this move on
  if (!block_skipped_ && labels_.current() && skips_object(*labels_.current())) block_skipped_ = true;
  // The rectangle test uses the position after the move, so a move that merely crosses a rectangle
  // is still sent.
  const bool skip = line->is_move() && ((block_skipped_ && labels_.current()) ||
                                        (rules && rules->in_rectangle(line->current_x, line->current_y)));
  if (skip) {
    track(*line, false);
    ++skipped_;
    return nullptr;
  }
  // Must run before `track`: `program_` and `program_e_` still describe the start of this move.
  // With program E at 12, an absolute E12.5 gives a `de` of 0.5.
  if (pending_ && line->is_move()) {
    double de = 0;
    if (auto we = line->e()) de = line->relative_e() ? *we : *we - program_e_;
    way_back(*line, de);
  }
  track(*line, true);
  return record;
}

void PrintExcluder::track(const Line& line, bool sent) {
  switch (line.code) {
    case CommandCode::G20:
      imperial_ = true;
      return;
    case CommandCode::G21:
      imperial_ = false;
      return;
    case CommandCode::G92:
      // what the line sets holds for the printer too: it is never skipped
      if (auto x = line.x()) offset_x_ = line.current_x - *x;
      if (auto y = line.y()) offset_y_ = line.current_y - *y;
      if (auto z = line.z()) offset_z_ = line.current_z - *z;
      // Retraction depths stay as they are, so a retraction the printer missed is still known
      // after E is reset.
      if (auto e = line.e()) program_e_ = printer_e_ = *e;
      return;
    case CommandCode::G28: {
      const bool all = !line.has(Line::X) && !line.has(Line::Y) && !line.has(Line::Z);
      if (all || line.has(Line::X)) offset_x_ = 0, program_.x = printer_.x = line.current_x;
      if (all || line.has(Line::Y)) offset_y_ = 0, program_.y = printer_.y = line.current_y;
      if (all || line.has(Line::Z)) offset_z_ = 0, program_.z = printer_.z = line.current_z;
      // Homing X alone can leave Y apart, so both axes are compared before the debt is dropped.
      if (std::abs(program_.x - printer_.x) < EPS && std::abs(program_.y - printer_.y) < EPS) xy_pending_ = false;
      pending_ = pending_ && (xy_pending_ || std::abs(program_.z - printer_.z) >= EPS);
      return;
    }
    default:
      break;
  }
  if (!line.is_move()) return;
  const bool has_x = line.has(Line::X), has_y = line.has(Line::Y);
  double de = 0;
  if (auto we = line.e()) {
    de = line.relative_e() ? *we : *we - program_e_;
    program_e_ += de;
    retract_by(program_depth_, de);
    if (sent) {
      printer_e_ = line.relative_e() ? printer_e_ + *we : *we;
      retract_by(printer_depth_, de);
    }
  }
  if (auto f = line.f()) {
    program_f_ = *f;
    if (sent) printer_f_ = *f;
    // Feed rates are learned from skipped moves as well, so the way back can use the program's own
    // travel and retraction speeds.
    if ((has_x || has_y) && de <= 0) travel_f_ = *f;
    if (!has_x && !has_y && line.has(Line::E)) retract_f_ = *f;
  }
  program_ = {line.current_x, line.current_y, line.current_z};
  if (!sent) {
    pending_ = xy_pending_ = true;
    return;
  }
  printer_.z = program_.z;  // the way back restored Z before this line, or the line sets it
  // Only an absolute move naming both X and Y lands in the right place from anywhere. After a sent
  // Z-only move, say, the head may still be away from the program's X and Y, and the flag stays
  // set.
  if (!xy_pending_ || (has_x && has_y && !line.relative())) {
    printer_.x = program_.x;
    printer_.y = program_.y;
    xy_pending_ = false;
  }
  pending_ = xy_pending_;
}

void PrintExcluder::way_back(const Line& next, double de) {
  const bool relative = next.relative(), relative_e = next.relative_e();
  // X, Y and Z of the way back go in absolute mode, the program's mode after them
  auto position_move = [&](const std::string& words) {
    if (relative) queue("G90");
    queue("G1 " + words);
    if (relative) {
      queue("G91");
      if (!relative_e) queue("M82");  // G91 made extrusion relative too
    }
  };
  // Writes E in the mode the next move uses: with printer E at 10, a delta of -2 is E8 in absolute
  // mode and E-2 in relative mode.
  auto extrude = [&](double delta) {
    double f = retract_f_.value_or(DEFAULT_RETRACT_F);
    double target = relative_e ? delta : printer_e_ + delta;
    queue(fmt::format("G1 E{} F{}", number(target, 0), feed(f)));
    printer_e_ += delta;
    retract_by(printer_depth_, delta);
    printer_f_ = f;
  };

  // Positive when the program is more retracted. The value is taken once, so only one of the two
  // `extrude` calls below can run: printer 2 and program 0 give -2, which primes 2 after the
  // travel.
  const double depth = program_depth_ - printer_depth_;
  if (depth > EPS) extrude(-depth);
  const bool z_differs = std::abs(program_.z - printer_.z) >= EPS;
  if (z_differs && program_.z > printer_.z) position_move("Z" + number(program_.z, offset_z_));
  const bool has_x = next.has(Line::X), has_y = next.has(Line::Y);
  const bool arc = next.code == CommandCode::G2 || next.code == CommandCode::G3;
  // A relative move counts from where the head is, and a move naming one axis keeps the other, so
  // both would end in the wrong place without the start point.
  const bool needs_start = de > EPS || arc || (relative && (has_x || has_y)) || has_x != has_y;
  if (xy_pending_ && needs_start) {
    if (std::abs(program_.x - printer_.x) >= EPS || std::abs(program_.y - printer_.y) >= EPS) {
      std::optional<double> f = travel_f_ ? travel_f_ : program_f_;
      position_move(fmt::format("X{} Y{}{}", number(program_.x, offset_x_), number(program_.y, offset_y_),
                                f ? " F" + feed(*f) : std::string()));
      if (f) printer_f_ = f;
    }
    printer_.x = program_.x;
    printer_.y = program_.y;
    xy_pending_ = false;
  }
  if (z_differs && program_.z < printer_.z) position_move("Z" + number(program_.z, offset_z_));
  printer_.z = program_.z;
  if (depth < -EPS) extrude(-depth);
  // If skipped moves took E from 10 to 15, an absolute E15.5 would push out 5.5; after G92 E15 it
  // pushes out 0.5.
  if (std::abs(printer_e_ - program_e_) >= EPS) {
    queue("G92 E" + number(program_e_, 0));
    printer_e_ = program_e_;
  }
  // Feed rate is modal, and the retraction or travel above may have changed it, so a move without
  // F would otherwise run at their speed.
  if (!next.has(Line::F) && program_f_ && (!printer_f_ || std::abs(*printer_f_ - *program_f_) >= EPS)) {
    queue("G1 F" + feed(*program_f_));
    printer_f_ = program_f_;
  }
  // Stays set when the travel was put off, so this runs again before the next sent move.
  pending_ = xy_pending_;
}

}  // namespace ambrel
