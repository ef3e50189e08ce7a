#include "ambrel/mesh/packer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace ambrel;

namespace ambrel {
void PrintTo(const Vector2& v, std::ostream* os) { *os << "(" << v.x << ", " << v.y << ")"; }
}  // namespace ambrel

namespace {

// Gap between two placed rectangles: the larger of the x and y separations of their edges
// (negative when they overlap).
double gap(const Rect& a, const Rect& b) {
  const Vector2 d = a.center().sub(b.center());
  return std::max(std::abs(d.x) - (a.width + b.width) / 2, std::abs(d.y) - (a.height + b.height) / 2);
}

// Every pair at least `padding` apart, and every rectangle after the first touching one
// placed before it at exactly `padding`.
void expect_packed(const std::vector<Rect>& placed, double padding) {
  for (std::size_t i = 0; i < placed.size(); ++i) {
    ASSERT_TRUE(std::isfinite(placed[i].position.x) && std::isfinite(placed[i].position.y)) << i;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < placed.size(); ++j) {
      if (j == i) continue;
      const double g = gap(placed[i], placed[j]);
      EXPECT_GE(g, padding - 1e-5) << i << " and " << j;
      if (j < i) nearest = std::min(nearest, g);
    }
    if (i > 0) {
      EXPECT_NEAR(nearest, padding, 1e-5) << i;
    }
  }
}

}  // namespace

TEST(PackerGeometry, VectorsRectsAndSegments) {
  Vector2 a(3, 4), b(1, -2);
  EXPECT_EQ(a.add(b), Vector2(4, 2));
  EXPECT_EQ(a.sub(b), Vector2(2, 6));
  EXPECT_EQ(a.scale(0.5), Vector2(1.5, 2));
  EXPECT_EQ(a.dot_product(b), -5);
  EXPECT_EQ(a.magnitude(), 5);
  EXPECT_DOUBLE_EQ(a.unit().x, 0.6);
  EXPECT_DOUBLE_EQ(a.unit().y, 0.8);
  EXPECT_EQ(Vector2().unit(), Vector2());  // no direction, no NaN
  EXPECT_EQ(a.distance(Vector2(0, 0)), 5);

  Rect r(4, 2, "model.stl");
  r.set_center({10, 20});
  EXPECT_EQ(r.position, Vector2(8, 19));
  EXPECT_EQ(r.area(), 8);
  Rect grown = r.expand(6, 2);
  EXPECT_EQ(grown.center(), r.center());
  EXPECT_EQ(grown.width, 10);
  EXPECT_EQ(grown.data, "");
  const std::vector<Vector2> corners{{8, 19}, {12, 19}, {12, 21}, {8, 21}};  // (left, top) first
  EXPECT_EQ(r.point_list().points(), corners);
  auto segs = r.point_list().segments();
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[3].start, Vector2(8, 21));
  EXPECT_EQ(segs[3].end, Vector2(8, 19));  // closing segment
  EXPECT_EQ(r.point_list().polygon().front(), ClipperLib::IntPoint(8000000, 19000000));

  struct Case {
    LineSegment seg;
    Vector2 p, closest;
  };
  const Case cases[] = {
      {{{0, 0}, {10, 0}}, {5, 5}, {5, 0}},    {{{0, 0}, {10, 0}}, {-3, 2}, {0, 0}},  // clamped at the start
      {{{0, 0}, {10, 0}}, {13, -1}, {10, 0}},                                        // clamped at the end
      {{{0, 0}, {4, 4}}, {4, 0}, {2, 2}},     {{{2, 2}, {2, 2}}, {5, 5}, {2, 2}},    // zero length: its only point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.seg.closest_point_to_point(c.p), c.closest) << c.p.x << "," << c.p.y;
    EXPECT_DOUBLE_EQ(c.seg.closest_distance_to_point(c.p), c.p.distance(c.closest));
  }
  EXPECT_EQ((LineSegment{{0, 0}, {3, 4}}).length(), 5);
}

TEST(Packer, FirstOnTheCentreSecondOnTheNearestSide) {
  struct Case {
    const char* what;
    double big_w, big_h, small_w, small_h, padding;
    Vector2 center, small_center;
  };
  const Case cases[] = {
      // Expanded outline 54 x 34: top and bottom tie, the top (smaller y) comes first.
      {"wide", 40, 20, 10, 10, 2, {0, 0}, {0, -17}},
      // 34 x 54: left and right tie, the right side comes first along the contour.
      {"tall", 20, 40, 10, 10, 2, {0, 0}, {17, 0}},
      // All four sides tie: the top.
      {"square", 30, 30, 10, 10, 2, {0, 0}, {0, -22}},
      {"touching without padding", 40, 20, 10, 10, 0, {0, 0}, {0, -15}},
      {"around the bed centre", 40, 20, 10, 6, 2, {100, 50}, {100, 50 - 15}},
      {"small wider than big", 10, 30, 30, 4, 1, {0, 0}, {0, -18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packer p;
    p.add_rect(c.small_w, c.small_h, "small");  // added first, placed second
    p.add_rect(c.big_w, c.big_h, "big");
    auto placed = p.pack(c.padding, c.center);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].data, "big");
    EXPECT_EQ(placed[0].center(), c.center);
    EXPECT_EQ(placed[1].center(), c.small_center);
    EXPECT_DOUBLE_EQ(gap(placed[0], placed[1]), c.padding);
    EXPECT_EQ(p.rects()[0].center(), c.small_center);  // the packer's own list is placed too
  }
  Packer one;
  one.add_rect(7, 3);
  EXPECT_EQ(one.pack(5, {110, 90})[0].center(), Vector2(110, 90));
  EXPECT_TRUE(Packer().pack(2).empty());
}

TEST(Packer, EqualAreasKeepTheOrderAdded) {
  Packer p;
  for (auto [w, h, name] : {std::tuple{10.0, 10.0, "a"},
                            {5.0, 20.0, "b"},
                            {1.0, 1.0, "tiny"},
                            {20.0, 5.0, "c"},
                            {4.0, 25.0, "d"},
                            {30.0, 30.0, "huge"}}) {
    p.add_rect(w, h, name);
  }
  std::vector<std::string> order;
  for (const Rect& r : p.pack(2)) order.push_back(r.data);
  EXPECT_EQ(order, (std::vector<std::string>{"huge", "a", "b", "c", "d", "tiny"}));
}

TEST(Packer, ManyRectanglesKeepTheGapAndTouch) {
  // Unions of many rectangles, with holes and notches, from Clipper.
  for (double padding : {0.0, 2.0, 0.35}) {
    SCOPED_TRACE(padding);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> size(1, 60);
    Packer p;
    for (int i = 0; i < 40; ++i) p.add_rect(size(rng), size(rng), std::to_string(i));
    for (int i = 0; i < 5; ++i) p.add_rect(25, 25, "same" + std::to_string(i));
    auto placed = p.pack(padding, {100, 100});
    ASSERT_EQ(placed.size(), 45u);
    expect_packed(placed, padding);
  }
}

TEST(Packer, DegenerateSizesPlaceWithoutNaN) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> sizes;
    double padding;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"all zero, no padding", {{0, 0}, {0, 0}, {0, 0}}, 0},
      {"all zero, padding", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2},
      {"zero width lines", {{0, 10}, {0, 5}, {0, 7}}, 0},
      {"zero among real ones", {{10, 10}, {0, 0}, {5, 0}, {8, 3}}, 1},
      {"not finite or negative", {{inf, 5}, {std::nan(""), 2}, {-4, 3}, {6, 6}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packer p;
    for (auto [w, h] : c.sizes) p.add_rect(w, h);
    auto placed = p.pack(c.padding, {50, 50});
    ASSERT_EQ(placed.size(), c.sizes.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_TRUE(std::isfinite(placed[i].center().x) && std::isfinite(placed[i].center().y)) << i;
      for (std::size_t j = 0; j < i; ++j) {
        // With a gap every pair keeps it; without one, shapes of no area may share a line
        // but never cover each other.
        if (c.padding > 0) {
          EXPECT_GE(gap(placed[i], placed[j]), c.padding - 1e-9) << i << "," << j;
        } else {
          const Vector2 d = placed[i].center().sub(placed[j].center());
          const double ox = (placed[i].width + placed[j].width) / 2 - std::abs(d.x);
          const double oy = (placed[i].height + placed[j].height) / 2 - std::abs(d.y);
          EXPECT_FALSE(ox > 0 && oy > 0) << i << "," << j;
        }
      }
    }
  }
  Packer p;
  p.add_rect(10, 10);
  p.add_rect(4, 4);
  auto placed = p.pack(-3);  // a negative gap counts as none
  EXPECT_DOUBLE_EQ(gap(placed[0], placed[1]), 0);
}
