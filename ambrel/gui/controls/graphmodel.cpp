/*
 * Keeps the bounded histories of readings and works out the value range, grid lines and label
 * places that a paint needs. Setters overwrite the newest value of a ring, and GraphSeries::sample
 * then repeats it into a new slot, so the series advance in step. YBounds turns the rings into a
 * range, and its caller hands the previous range back on every tick. The grid and pixel functions
 * depend only on their arguments. LabelLayout carries state through one paint: reset comes first,
 * and each rectangle placed blocks the later ones, so the order of calls decides which label gets
 * its wanted place.
 */
#include "ambrel/gui/controls/graphmodel.hpp"

#include <algorithm>
#include <cmath>

namespace ambrel::gui {

bool plausible_reading(double v) { return std::isfinite(v) && std::fabs(v) <= kGraphMaxMagnitude; }

// ---- SampleRing, GraphSeries ----

void SampleRing::append(double v) {
  // Until the ring is full start_ stays 0 and the values fill upwards. After that the oldest slot
  // is overwritten and start_ moves on by one, which makes that same slot the newest.
  if (size_ < kGraphSamples) {
    values_[(start_ + size_) % kGraphSamples] = v;
    ++size_;
  } else {
    values_[start_] = v;
    start_ = (start_ + 1) % kGraphSamples;
  }
}

double SampleRing::min() const {
  // Index 0 is valid because a ring starts with one value and never shrinks.
  double m = (*this)[0];
  for (std::size_t i = 1; i < size_; ++i) m = std::min(m, (*this)[i]);
  return m;
}

double SampleRing::max() const {
  double m = (*this)[0];
  for (std::size_t i = 1; i < size_; ++i) m = std::max(m, (*this)[i]);
  return m;
}

void GraphSeries::sample() {
  // A series that gets no new reading before the next tick continues as a flat line.
  for (SampleRing* s : {&bedtemps, &bedtargettemps, &extruder0temps, &extruder0targettemps, &extruder1temps,
                        &extruder1targettemps, &fanpowers})
    s->append(s->last());
}

// ---- YBounds ----

YRange YBounds::update(const GraphSeries& series, YRange present) {
  // ticks_ starts at update_freq, so the first call recomputes in full; nine quick updates then
  // follow before the next full one.
  if (++ticks_ >= update_freq) {
    ticks_ = 0;
    return getBounds(series);
  }
  return getBoundsQuick(series, present);
}

YRange YBounds::getBounds(const GraphSeries& s) const {
  // Temperatures count with their whole history but targets only with their newest value, so a
  // target that was since lowered no longer stretches the range.
  double low = std::min(s.extruder0temps.min(), s.extruder0targettemps.last());
  double high = std::max(s.extruder0temps.max(), s.extruder0targettemps.last());
  auto include = [&](const SampleRing& temps, const SampleRing& targets) {
    // A heater that is off and stayed at or below 5 degrees throughout its history has no say in
    // the range.
    if (targets.last() <= 0 && temps.max() <= 5) return;
    low = std::min({low, temps.min(), targets.last()});
    high = std::max({high, temps.max(), targets.last()});
  };
  include(s.extruder1temps, s.extruder1targettemps);
  include(s.bedtemps, s.bedtargettemps);
  low = std::min(kGraphDefaultMin, low);
  high = std::max(kGraphDefaultMax, high);
  // Pad so that the data fill the middle (1 - 2 * buffer) of the range.
  double padding = (high - low) * buffer / (1 - 2 * buffer);
  // With data from 0 to 260 the padding is 260 * 0.1 / 0.8 = 32.5, giving -32.5 to 292.5.
  low -= padding;
  high += padding;
  if (high - low < min_scale) {
    double widen = (min_scale - (high - low)) / 2;
    low -= widen;
    high += widen;
  }
  return {low, high};
}

YRange YBounds::getBoundsQuick(const GraphSeries& s, YRange present) const {
  double low = std::min(s.extruder0temps.last(), s.extruder0targettemps.last());
  double high = std::max(s.extruder0temps.last(), s.extruder0targettemps.last());
  auto include = [&](const SampleRing& temps, const SampleRing& targets) {
    if (targets.last() <= 0 && temps.last() <= 5) return;
    low = std::min({low, temps.last(), targets.last()});
    high = std::max({high, temps.last(), targets.last()});
  };
  include(s.extruder1temps, s.extruder1targettemps);
  include(s.bedtemps, s.bedtargettemps);
  low = std::min(kGraphDefaultMin, low);
  high = std::max(kGraphDefaultMax, high);
  // Only a value outside the present range adds padding, and it then lands a tenth from the new
  // edge. With -32.5 to 292.5 and a reading of 300, high becomes 300 + 332.5 / 9, about 336.9.
  const double r = buffer / (1 - buffer);
  if (low < present.low) low -= (present.high - low) * r;
  if (high > present.high) high += (high - present.low) * r;
  return {std::min(low, present.low), std::max(high, present.high)};
}

// ---- grid ----

double calculate_spacing(double minyvalue, double maxyvalue) {
  const double span = maxyvalue - minyvalue;
  if (!std::isfinite(span) || span <= 0) return 1;
  // For 0 to 260 a fifth is 52, so e is 1 and f about 0.716. That lies between the second
  // threshold (0.523) and the third (0.824), so the step is 5 * 10 = 50.
  const double q = std::log10(span / kGraphYBars);
  const double e = std::floor(q);
  const double f = q - e;
  const double base = std::pow(10.0, e);
  // Each threshold is the logarithm of the harmonic mean of two neighbouring nice steps.
  if (f < std::log10(2 * 1 * 2.5 / 3.5)) return base;
  if (f < std::log10(2 * 2.5 * 5 / 7.5)) return 2.5 * base;
  if (f < std::log10(2 * 5 * 10 / 15.0)) return 5 * base;
  return 10 * base;
}

std::vector<double> grid_values(double minyvalue, double maxyvalue) {
  std::vector<double> out;
  const double s = calculate_spacing(minyvalue, maxyvalue);
  if (!std::isfinite(minyvalue) || !std::isfinite(maxyvalue) || maxyvalue <= minyvalue) return out;
  const double tolerance = s * 1e-9;
  // The small slack keeps a line whose quotient rounding pushed just above a whole number. The
  // finite check above must come first, as this cast is undefined for NaN or infinity.
  const long long first = static_cast<long long>(std::ceil(minyvalue / s - 1e-9));
  // A fifth of the range rounded to a nice step gives at most about 11 lines; the cap only
  // guards against arithmetic surprises.
  for (long long k = first; out.size() < 64; ++k) {
    // Multiplying afresh, instead of adding s repeatedly, keeps rounding errors from building up.
    double v = double(k) * s;
    if (v > maxyvalue + tolerance) break;
    if (v >= minyvalue - tolerance) out.push_back(v);
  }
  return out;
}

int y_pos(double t, double minyvalue, double maxyvalue, int height) {
  if (height <= 1) return 0;
  double span = maxyvalue - minyvalue;
  if (!std::isfinite(span) || span <= 0) span = 1;
  // Rows count downwards, so high temperatures get small rows. With 101 rows showing 0 to 260, 130
  // degrees falls on row 50.
  double y = (1 - (t - minyvalue) / span) * (height - 1);
  // NaN would pass through clamp, and converting it to int is undefined.
  if (std::isnan(y)) y = height - 1;
  return static_cast<int>(std::clamp(y, 0.0, double(height - 1)));
}

// ---- LabelLayout ----

void LabelLayout::reset(int width, int height) {
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  reserved_.clear();
  gridLabelsRight = 0;
}

wxRect LabelLayout::inside(wxRect rc) const {
  // The outer max wins when the rectangle is wider than the graph, so it starts at the left edge
  // and runs over on the right.
  rc.x = std::max(0, std::min(rc.x, width_ - rc.width));
  rc.y = std::max(0, std::min(rc.y, height_ - rc.height));
  return rc;
}

bool LabelLayout::overlaps_any(const wxRect& rc) const {
  return std::any_of(reserved_.begin(), reserved_.end(), [&](const wxRect& r) { return r.Intersects(rc); });
}

wxRect LabelLayout::layoutRect(const wxRect& rc) {
  wxRect res = inside(rc);
  auto accept = [this](const wxRect& r) {
    reserved_.push_back(r);
    return r;
  };
  if (!overlaps_any(res)) return accept(res);

  // The labels on the same rows, by left edge.
  std::vector<wxRect> band;
  // Sideways moves keep the rows, so only these rectangles can collide with a candidate.
  for (const wxRect& r : reserved_)
    if (!(res.GetBottom() < r.GetTop() || res.GetTop() > r.GetBottom())) band.push_back(r);
  auto free = [&](const wxRect& cand) {
    return std::none_of(band.begin(), band.end(), [&](const wxRect& r) { return r.Intersects(cand); });
  };

  // Just right of a label on this height, nearest first, while it fits in the graph.
  std::vector<int> right, left;
  for (const wxRect& r : band) {
    // GetRight is the last pixel covered: a label at x 3, 20 wide, ends at 22, so the candidate
    // starts at 23.
    if (r.GetRight() + 1 >= res.x) right.push_back(r.GetRight() + 1);
    if (r.GetLeft() - res.width <= res.x) left.push_back(r.GetLeft() - res.width);
  }
  std::sort(right.begin(), right.end());
  for (int x : right) {
    wxRect cand(x, res.y, res.width, res.height);
    // The positions are sorted, so once one does not fit, the farther ones cannot either.
    if (cand.GetRight() >= width_) break;
    if (free(cand)) return accept(cand);
  }
  // Otherwise just left of one, nearest first.
  std::sort(left.rbegin(), left.rend());
  for (int x : left) {
    if (x < 0) break;
    wxRect cand(x, res.y, res.width, res.height);
    if (free(cand)) return accept(cand);
  }
  // Otherwise the nearest free height in its column (a narrow graph stacks its labels).
  const wxRect column = inside(wxRect(std::max(gridLabelsRight + 1, res.x), res.y, res.width, res.height));
  // Tries one pixel further each round, upwards before downwards. The rows change here, so
  // candidates are checked against every reserved rectangle, not just the band.
  for (int d = 1; d < height_; ++d)
    for (int y : {column.y - d, column.y + d}) {
      if (y < 0 || y + column.height > height_) continue;
      const wxRect cand(column.x, y, column.width, column.height);
      if (!overlaps_any(cand)) return accept(cand);
    }
  // Reached when the column has no free height; the label is still placed and reserved, even if it
  // overlaps.
  return accept(layoutRectY(res));
}

wxRect LabelLayout::layoutRectY(const wxRect& rc) const {
  wxRect res = rc;
  res.x = std::max(gridLabelsRight + 1, std::min(rc.x, width_ - rc.width));
  bool any = false;
  int top = 0, bottom = 0;
  for (const wxRect& r : reserved_) {
    // Skips rectangles that share no pixel column with the label; the rest give the top and bottom
    // of the occupied stretch.
    if (r.GetRight() < res.GetLeft() || r.GetLeft() > res.GetRight()) continue;
    top = any ? std::min(top, r.GetTop()) : r.GetTop();
    bottom = any ? std::max(bottom, r.GetBottom()) : r.GetBottom();
    any = true;
  }
  if (any) {
    res.y = top - rc.height;                             // above the column's labels
    if (res.y < 0) res.y = bottom + 1;                   // else below them
    if (res.y + rc.height - 1 >= height_) res.y = rc.y;  // else where it was asked for
  }
  return inside(res);
}

}  // namespace ambrel::gui
