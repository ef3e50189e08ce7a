// The rectangle packer: arranges axis-aligned rectangles (model footprints) around a centre
// without overlaps and with a fixed gap. Greedy: the largest first, on the centre; each next
// one at the point nearest the centre on the outline of the union of the placed rectangles,
// each grown by the new rectangle's size plus twice the gap.
#pragma once

#include <clipper.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ambrel {

class PointList;

// A 2D point or vector; a value type, every operation returns a new one.
struct Vector2 {
  double x = 0.0;
  double y = 0.0;

  Vector2() = default;
  Vector2(double x_, double y_) : x(x_), y(y_) {}

  Vector2 add(const Vector2& o) const { return {x + o.x, y + o.y}; }
  Vector2 sub(const Vector2& o) const { return {x - o.x, y - o.y}; }
  Vector2 scale(double f) const { return {x * f, y * f}; }
  double dot_product(const Vector2& o) const { return x * o.x + y * o.y; }
  double magnitude() const;
  // The vector scaled to length 1; the zero vector stays zero (it has no direction).
  Vector2 unit() const;
  double distance(const Vector2& o) const { return sub(o).magnitude(); }

  friend bool operator==(const Vector2&, const Vector2&) = default;
};

// An axis-aligned rectangle; `position` is its corner with the smallest x and y.
struct Rect {
  double width = 0.0;
  double height = 0.0;
  std::string data;  // the caller's payload (the plater keeps the model's name here)
  Vector2 position;

  Rect() = default;
  Rect(double w, double h, std::string payload = {}) : width(w), height(h), data(std::move(payload)) {}

  Vector2 half() const { return {width / 2, height / 2}; }
  Vector2 center() const { return position.add(half()); }
  void set_center(const Vector2& c) { position = c.sub(half()); }
  double area() const { return width * height; }
  // A rectangle larger by (w, h) around the same centre, without payload.
  Rect expand(double w, double h) const;
  // The corners (left, top), (right, top), (right, bottom), (left, bottom), where top is the
  // smaller y.
  PointList point_list() const;
};

struct LineSegment {
  Vector2 start;
  Vector2 end;

  double length() const { return start.distance(end); }
  // The point of the segment nearest to p (the start for a segment of zero length).
  Vector2 closest_point_to_point(const Vector2& p) const;
  double closest_distance_to_point(const Vector2& p) const { return p.distance(closest_point_to_point(p)); }
};

// A closed polygon given by its points in order.
class PointList {
 public:
  PointList() = default;
  explicit PointList(std::vector<Vector2> points) : points_(std::move(points)) {}

  const std::vector<Vector2>& points() const { return points_; }
  // The polygon in the integer coordinates of the union facility (Clipper), built once.
  const ClipperLib::Path& polygon() const;
  // One segment from each point to the next, then the closing one back to the first point.
  std::vector<LineSegment> segments() const;

 private:
  std::vector<Vector2> points_;
  mutable std::optional<ClipperLib::Path> polygon_;
};

// Millimetres to Clipper's integer units (nanometres): decimal sizes with up to six decimals
// survive the round trip exactly.
inline constexpr double kClipperScale = 1e6;

class Packer {
 public:
  // Appends a rectangle. A negative size counts by its magnitude; a non-finite one as 0.
  void add_rect(double width, double height, std::string data = {});
  const std::vector<Rect>& rects() const { return rects_; }

  // Places every rectangle (largest area first, equal areas in the order added) with at
  // least `padding` between neighbours, around `center`; returns them in placement order.
  std::vector<Rect> pack(double padding = 0.0, Vector2 center = {});

 private:
  std::vector<Rect> rects_;
};

}  // namespace ambrel
