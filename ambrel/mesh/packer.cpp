#include "ambrel/mesh/packer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ambrel {

namespace {

// Largest magnitude Clipper accepts for a coordinate.
constexpr double kClipperLimit = static_cast<double>(ClipperLib::hiRange);

ClipperLib::cInt to_clipper(double v) {
  double scaled = v * kClipperScale;
  if (!(scaled > -kClipperLimit)) scaled = -kClipperLimit;  // also NaN; caught before union
  if (scaled > kClipperLimit) scaled = kClipperLimit;
  return static_cast<ClipperLib::cInt>(std::llround(scaled));
}

double from_clipper(ClipperLib::cInt v) { return static_cast<double>(v) / kClipperScale; }

// The one place where the packer's points and Clipper's meet, a point at a time.
ClipperLib::IntPoint to_clipper(const Vector2& v) { return {to_clipper(v.x), to_clipper(v.y)}; }
Vector2 from_clipper(const ClipperLib::IntPoint& p) { return {from_clipper(p.X), from_clipper(p.Y)}; }

bool fits_clipper(const Rect& r) {
  const double lim = kClipperLimit / kClipperScale / 2;
  for (double v : {r.position.x, r.position.y, r.position.x + r.width, r.position.y + r.height})
    if (!std::isfinite(v) || std::abs(v) > lim) return false;
  return true;
}

// The outline of a set of rectangles all of zero area (or too far out for the union): their
// common bounding box, so a centre on it still overlaps none of them.
PointList bounding_outline(const std::vector<Rect>& rects) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Rect& r : rects) {
    x0 = std::min(x0, r.position.x);
    y0 = std::min(y0, r.position.y);
    x1 = std::max(x1, r.position.x + r.width);
    y1 = std::max(y1, r.position.y + r.height);
  }
  Rect box(x1 - x0, y1 - y0);
  box.position = {x0, y0};
  return box.point_list();
}

// The first contour of the union of the rectangles; a single rectangle is its own outline.
PointList union_outline(const std::vector<Rect>& grown) {
  if (grown.size() == 1) return grown.front().point_list();
  if (!std::all_of(grown.begin(), grown.end(), fits_clipper)) return bounding_outline(grown);
  ClipperLib::Clipper clipper;
  for (const Rect& r : grown) {
    if (r.width == 0 || r.height == 0) continue;  // no area: nothing to unite
    clipper.AddPath(r.point_list().polygon(), ClipperLib::ptSubject, true);
  }
  ClipperLib::Paths result;
  clipper.Execute(ClipperLib::ctUnion, result, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  if (result.empty() || result.front().empty()) return bounding_outline(grown);
  // Equal consecutive points (also last = first) would make segments of zero length.
  std::vector<Vector2> points;
  for (const ClipperLib::IntPoint& ip : result.front()) {
    const Vector2 v = from_clipper(ip);
    if (points.empty() || !(points.back() == v)) points.push_back(v);
  }
  while (points.size() > 1 && points.back() == points.front()) points.pop_back();
  return PointList(std::move(points));
}

}  // namespace

double Vector2::magnitude() const { return std::sqrt(dot_product(*this)); }

Vector2 Vector2::unit() const {
  const double m = magnitude();
  if (m == 0) return {};
  return scale(1 / m);
}

Rect Rect::expand(double w, double h) const {
  Rect r(width + w, height + h);
  r.set_center(center());
  return r;
}

PointList Rect::point_list() const {
  const double left = position.x, right = position.x + width;
  const double top = position.y, bottom = position.y + height;
  return PointList({{left, top}, {right, top}, {right, bottom}, {left, bottom}});
}

Vector2 LineSegment::closest_point_to_point(const Vector2& p) const {
  const Vector2 d = end.sub(start);
  const double len2 = d.dot_product(d);
  if (!(len2 > 0)) return start;  // a segment of zero length is its start point
  double s = d.dot_product(p.sub(start)) / len2;
  if (s > 1) s = 1;
  if (s < 0) s = 0;
  return start.add(d.unit().scale(s * d.magnitude()));
}

const ClipperLib::Path& PointList::polygon() const {
  if (!polygon_) {
    ClipperLib::Path path;
    path.reserve(points_.size());
    for (const Vector2& v : points_) path.push_back(to_clipper(v));
    polygon_ = std::move(path);
  }
  return *polygon_;
}

std::vector<LineSegment> PointList::segments() const {
  std::vector<LineSegment> out;
  out.reserve(points_.size());
  for (std::size_t i = 0; i < points_.size(); ++i) out.push_back({points_[i], points_[(i + 1) % points_.size()]});
  return out;
}

void Packer::add_rect(double width, double height, std::string data) {
  auto clean = [](double v) { return std::isfinite(v) ? std::abs(v) : 0.0; };
  rects_.emplace_back(clean(width), clean(height), std::move(data));
}

std::vector<Rect> Packer::pack(double padding, Vector2 center) {
  if (!(padding > 0)) padding = 0;  // a gap is never negative (or NaN)
  const double g = 2 * padding;

  std::vector<std::size_t> order(rects_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rects_[a].area() > rects_[b].area(); });

  std::vector<Rect> placed;
  placed.reserve(order.size());
  std::vector<Rect> grown;
  for (std::size_t idx : order) {
    Rect r = rects_[idx];
    if (placed.empty()) {
      r.set_center(center);
    } else {
      // Where r's centre would bring r within `padding` of a placed rectangle.
      grown.clear();
      for (const Rect& q : placed) grown.push_back(q.expand(r.width + g, r.height + g));
      const std::vector<LineSegment> segments = union_outline(grown).segments();
      std::size_t best = 0;
      double best_distance = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const double d = segments[i].closest_distance_to_point(center);
        if (d < best_distance) {  // strictly nearer: the first along the contour wins ties
          best = i;
          best_distance = d;
        }
      }
      if (!segments.empty()) r.set_center(segments[best].closest_point_to_point(center));
    }
    rects_[idx].position = r.position;
    placed.push_back(std::move(r));
  }
  return placed;
}

}  // namespace ambrel
