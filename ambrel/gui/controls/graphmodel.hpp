// The data and geometry behind the temperature graph, free of any window: the bounded sample
// rings, the vertical range that follows the data, the nice grid step and the placement of
// labels so that they do not overlap. Everything here is plain data owned by the GUI thread.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <wx/gdicmn.h>

namespace ambrel::gui {

inline constexpr int kGraphXSteps = 60;                         // sample intervals across the width
inline constexpr std::size_t kGraphSamples = kGraphXSteps + 1;  // values kept per series
inline constexpr int kGraphXBars = 7;                           // vertical grid lines
inline constexpr int kGraphYBars = 5;                           // wanted horizontal grid intervals
inline constexpr double kGraphDefaultMin = 0;                   // range of a fresh graph
inline constexpr double kGraphDefaultMax = 260;
// Readings beyond this magnitude are not temperatures (nor fan values): they are ignored, so
// the range arithmetic stays finite.
inline constexpr double kGraphMaxMagnitude = 1e6;

// Whether a reading may enter a series: finite and of plausible magnitude.
bool plausible_reading(double v);

// A fixed-length ring of the newest samples, oldest first. Starts as the single value 0 and
// never holds more than kGraphSamples values, however long the program runs.
class SampleRing {
 public:
  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const { return values_[(start_ + i) % kGraphSamples]; }
  double last() const { return (*this)[size_ - 1]; }
  // Replaces the newest value.
  void set_last(double v) { values_[(start_ + size_ - 1) % kGraphSamples] = v; }
  // Appends a value, dropping the oldest when the ring is full.
  void append(double v);
  double min() const;
  double max() const;

 private:
  std::array<double, kGraphSamples> values_{};
  std::size_t start_ = 0;
  std::size_t size_ = 1;
};

// The seven series of a graph. The main graph owns them; its separate window shares them.
struct GraphSeries {
  SampleRing extruder0temps, extruder0targettemps;
  SampleRing extruder1temps, extruder1targettemps;
  SampleRing bedtemps, bedtargettemps;
  SampleRing fanpowers;  // the M106 value, 0 to 255, drawn on the temperature axis

  // One sample: appends to every series its own newest value.
  void sample();
  // Extruder 1 is drawn and counted only when it has a target or reads above 5 degrees.
  bool extruder1_shown() const { return extruder1targettemps.last() > 0 || extruder1temps.last() > 5; }
};

struct YRange {
  double low = kGraphDefaultMin;
  double high = kGraphDefaultMax;
};

// The vertical range calculator: a full recomputation over the whole histories every
// update_freq ticks (which may shrink the range), and in between a quick one over the newest
// values that can only widen it. The data fill the middle 80 % of a full range, which always
// covers 0 to 260.
class YBounds {
 public:
  static constexpr double min_scale = 5.0;
  static constexpr double buffer = 0.1;
  static constexpr int update_freq = 10;

  // One tick: the new range given the present one.
  YRange update(const GraphSeries& series, YRange present);
  YRange getBounds(const GraphSeries& series) const;
  YRange getBoundsQuick(const GraphSeries& series, YRange present) const;

 private:
  int ticks_ = update_freq;  // so the very first tick recomputes in full
};

// The grid step for a range: 1, 2.5 or 5 times a power of ten, whichever lies nearest (by the
// harmonic mean of neighbouring steps) to a fifth of the range. An empty, inverted or not
// finite range gives 1.
double calculate_spacing(double minyvalue, double maxyvalue);

// The grid values for a range, bottom up: the multiples of the spacing inside the range.
std::vector<double> grid_values(double minyvalue, double maxyvalue);

// The pixel row of temperature t in a graph of `height` rows showing minyvalue..maxyvalue,
// kept inside the graph (a value beyond the range sits on its edge).
int y_pos(double t, double minyvalue, double maxyvalue, int height);

// The text rectangles placed during one paint. A rectangle is placed where it is asked for
// when nothing placed before overlaps it; otherwise just right of a label on its height, or
// just left when there is no room on the right, and above or below the labels in its column as
// the last resort. Every placed rectangle lies inside the graph when it fits at all.
class LabelLayout {
 public:
  // Starts a paint of a graph of width by height pixels.
  void reset(int width, int height);
  // Places rc (its size, and its wanted top-left corner), reserves and answers the place.
  wxRect layoutRect(const wxRect& rc);
  // The vertical placement alone (not reserved).
  wxRect layoutRectY(const wxRect& rc) const;
  // Reserves rc where it is.
  void reserve(const wxRect& rc) { reserved_.push_back(rc); }
  bool overlaps_any(const wxRect& rc) const;

  const std::vector<wxRect>& reserved() const { return reserved_; }
  int gridLabelsRight = 0;  // right edge of the grid labels, 0 until a grid is drawn

 private:
  wxRect inside(wxRect rc) const;  // moved (not resized) to lie inside the graph where it can
  int width_ = 1;
  int height_ = 1;
  std::vector<wxRect> reserved_;
};

}  // namespace ambrel::gui
