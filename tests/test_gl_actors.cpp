// The 3D actors' CPU side, fed real programs through the parser's published view: the geometry
// each move makes (sections, joints, caps, arcs, travels), layer ranges and what is drawn in which
// colour, sharing with a copy, a load on other threads, and the bed grid. When an X display is
// there, a small scene is drawn with GLX and its pixels read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "ambrel/base/log.hpp"
#include "ambrel/gl/actors.hpp"
#include "ambrel/gl/camera.hpp"
#include "ambrel/gl/glstate.hpp"
#include "ambrel/model/gcoder.hpp"

#include <glm/gtc/type_ptr.hpp>

// after everything else: Xlib defines macros (None, Status, ...) that clash with other headers
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

using namespace ambrel;
using namespace ambrel::gl;

namespace {

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }

struct Program {
  std::shared_ptr<GCode> g;
  std::vector<std::shared_ptr<const LayerSlice>> slices;
  size_t moves() const {
    size_t n = 0;
    for (auto& s : slices) n += s->moves().size();
    return n;
  }
};

Program parse(std::string text) {
  Program p;
  p.g = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
  p.g->prepare_text(std::move(text));
  p.slices = p.g->view()->slices();
  return p;
}

Program load(const char* name) {
  Program p;
  p.g = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
  p.g->load_file(fixture(name));
  p.slices = p.g->view()->slices();
  return p;
}

template <class Model>
void feed(Model& m, const Program& p) {
  for (auto& s : p.slices) m.load_layer(s);
  m.finish();
}

// What each move adds to the solid model: path vertices, indices, travel vertices.
struct Adds {
  uint32_t vertices, indices, travels;
  bool operator==(const Adds&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Adds& a) {
  return os << "{" << a.vertices << ", " << a.indices << ", " << a.travels << "}";
}

std::vector<Adds> adds_per_move(const GcodeModel& m, uint32_t from) {
  std::vector<Adds> out;
  uint32_t total = m.layers().empty() ? 0 : m.layers().back()->last_move();
  for (uint32_t k = from; k <= total; ++k)
    out.push_back({m.count_print_vertices(k) - m.count_print_vertices(k - 1),
                   m.count_print_indices(k) - m.count_print_indices(k - 1),
                   m.count_travel_indices(k) - m.count_travel_indices(k - 1)});
  return out;
}

const PathLayer& path_layer(const GcodeModel& m, size_t i) { return static_cast<const PathLayer&>(*m.layers()[i]); }

// Two moves to the first layer's height and the start point (both travels), before the moves
// under test.
constexpr const char* START = "G21\nG90\nM82\nG92 E0\nG1 Z0.2 F600\nG0 X0 Y0\n";

}  // namespace

TEST(GcodeModel, GeometryOfEachMove) {
  struct Case {
    const char* what;
    const char* moves;
    std::vector<Adds> expected;
  };
  const Adds travel{0, 0, 2};
  // a segment's first section and cap: 4 vertices, 6 indices; a mitred joint: 4 and 24 (a box to
  // the section before); an end: a section, its cap and the box, 4 and 30; a sharp turn: two
  // sections and two boxes, 8 and 48
  Case cases[] = {
      {"a straight run: start cap, a section per joint, end cap",
       "G1 X10 E1\nG1 X20 E2\nG1 X30 E3\nG0 X40\n",
       {{4, 6, 0}, {4, 24, 0}, {8, 54, 0}, travel}},
      {"a reversal makes the two-section joint", "G1 X10 E1\nG1 X0 E2\nG0 X5\n", {{4, 6, 0}, {12, 78, 0}, travel}},
      {"a right angle is mitred", "G1 X10 E1\nG1 X10 Y10 E2\nG0 X0\n", {{4, 6, 0}, {8, 54, 0}, travel}},
      {"the last move of the program ends the path", "G1 X10 E1\n", {{8, 36, 0}}},
      {"a retraction and a travel end the path", "G1 X10 E1\nG1 E0.5\nG0 X20\n", {{8, 36, 0}, travel}},
      {"an extrusion that only rises draws nothing and the path goes on",
       "G1 X10 E1\nG1 Z0.4 E1.5\nG1 X20 E2\nG0 X30\n",
       {{4, 6, 0}, {0, 0, 0}, {8, 54, 0}, travel}},
      {"an arc with no centre back to its start draws nothing, so the path ends before it",
       "G1 X10 E1\nG2 X10 Y0 E1.5\nG0 X20\n",
       {{8, 36, 0}, {0, 0, 0}, travel}},
      {"a half circle of radius 10 is cut to 100 segments",
       "G0 X10 Y0\nG3 X-10 Y0 I-10 J0 E5\nG0 X0\n",
       {travel, {404, 2412, 0}, travel}},
      {"a travel arc is one line per segment", "G0 X10 Y0\nG2 X11 Y1 I1 J0\n", {travel, {0, 0, 2 * 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p = parse(std::string(START) + c.moves);
    GcodeModel m;
    feed(m, p);
    std::vector<Adds> got = adds_per_move(m, 3);
    EXPECT_EQ(got, c.expected);
    // the two start moves are travels
    EXPECT_EQ(m.count_travel_indices(2), 4u);
  }
}

TEST(GcodeModel, SectionsHaveThePathsSizeAndTheMitreWidens) {
  Program p = parse(std::string(START) + "G1 X10 E1\nG1 X10 Y10 E2\nG0 X0\n");
  GcodeModel m;
  m.set_path_size({0.25, 0.1});
  feed(m, p);
  const PathLayer& l = path_layer(m, 0);
  ASSERT_EQ(l.vertices.size(), 12u);
  auto width = [&](size_t section) {
    const PathVertex &a = l.vertices[section * 4 + 1], &b = l.vertices[section * 4 + 3];
    return std::hypot(a.x - b.x, a.y - b.y);
  };
  const double hw = 0.25 * 1.2, hh = 0.1 * 1.2;
  EXPECT_NEAR(width(0), 2 * hw, 1e-6);
  EXPECT_NEAR(width(1), std::sqrt(2.0) * 2 * hw, 1e-6);  // the corner's joint
  EXPECT_NEAR(width(2), 2 * hw, 1e-6);
  // top and bottom vertices, and the normals pointing out of the diamond
  EXPECT_NEAR(l.vertices[0].z - l.vertices[2].z, 2 * hh, 1e-6);
  EXPECT_EQ(l.vertices[0].nz, 127);
  EXPECT_EQ(l.vertices[2].nz, -127);
  // first segment runs along +x: its left side (-normal) lies at -y
  EXPECT_LT(l.vertices[1].y, 0);
  EXPECT_EQ(l.vertices[1].ny, -127);
  // the start cap, wound so that its front faces backwards along the path
  std::vector<uint32_t> indices;
  path_indices(l, indices);
  ASSERT_EQ(indices.size(), 6u + 24 + 30);
  std::vector<uint32_t> cap(indices.begin(), indices.begin() + 6);
  EXPECT_EQ(cap, (std::vector<uint32_t>{0, 3, 2, 2, 1, 0}));
  // the box from the corner's section to the end section, then the end cap wound backwards
  std::vector<uint32_t> last(indices.end() - 30, indices.end());
  EXPECT_EQ(last, (std::vector<uint32_t>{11, 8, 9, 9, 10, 11, 4,  5,  9, 9, 8, 4, 5, 6,  10,
                                         10, 9, 5, 6, 7,  11, 11, 10, 6, 7, 4, 8, 8, 11, 7}));
  for (const PathVertex& v : l.vertices) EXPECT_EQ(v.tool(), 0);
}

// What the GPU draws: the triangle list without its triangles of no area (half of the box at a
// sharp turn, whose two sections share their top and bottom), the rest in the same order; and,
// while the view moves, one line along the top of each box.
TEST(GcodeModel, DrawnTrianglesLeaveOutThoseWithoutAreaAndLinesFollowTheTops) {
  Program p = parse(std::string(START) + "G1 X10 E1\nG1 X0 E2\nG1 X0 Y10 E3\nG1 X10 Y10 E4\nG0 X20\n");
  GcodeModel m;
  feed(m, p);
  const PathLayer& l = path_layer(m, 0);
  std::vector<uint32_t> all, drawn, lines;
  path_indices(l, all);
  draw_indices(l, drawn);
  line_indices(l, lines);
  auto corner = [&](uint32_t i) {
    const PathVertex& v = l.vertices[i - l.vertex_base];
    return std::array<float, 3>{v.x, v.y, v.z};
  };
  auto flat = [&](const std::vector<uint32_t>& list, size_t t) {
    auto a = corner(list[t]), b = corner(list[t + 1]), c = corner(list[t + 2]);
    return a == b || b == c || a == c;
  };
  std::vector<uint32_t> kept;
  for (size_t t = 0; t < all.size(); t += 3)
    if (!flat(all, t)) kept.insert(kept.end(), all.begin() + long(t), all.begin() + long(t) + 3);
  EXPECT_EQ(drawn, kept);
  EXPECT_LT(drawn.size(), all.size()) << "the reversal's box has flat triangles";
  EXPECT_EQ(l.count_draw_indices.back() - l.draw_base, drawn.size());
  EXPECT_EQ(l.count_print_indices.back() - l.index_base, all.size()) << "the logical list is unchanged";
  // a line per box, from one section's top vertex to the next one's, none at the reversal
  ASSERT_EQ(lines.size() % 2, 0u);
  EXPECT_EQ(l.count_line_indices.back() - l.line_base, lines.size());
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i + 1], lines[i] + 4);
    EXPECT_EQ(l.vertices[lines[i] - l.vertex_base].nz, 127) << "a top vertex";
    EXPECT_NE(corner(lines[i]), corner(lines[i + 1]));
  }
  EXPECT_EQ(lines.size(), 2u * 4) << "four segments, four lines";
}

TEST(GcodeModel, ArcPoints) {
  struct Case {
    const char* what;
    const char* moves;
    size_t points;
    double radius;
    std::array<double, 2> centre;
  };
  Case cases[] = {
      {"half circle, 126 segments wanted", "G0 X10 Y0\nG3 X-10 Y0 I-10 J0 E5\n", 101, 10, {0, 0}},
      {"quarter circle of radius 1: one segment per 0.25 mm", "G0 X10 Y0\nG2 X11 Y1 I1 J0 E1\n", 8, 1, {11, 0}},
      {"full circle given by I alone", "G0 X10 Y0\nG3 I5 E5\n", 101, 5, {15, 0}},
      {"no radius: only the end", "G0 X10 Y0\nG2 X12 Y0 E1\n", 1, 0, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p = parse(std::string(START) + c.moves);
    const LayerSlice& s = *p.slices.back();
    size_t k = s.moves().size() - 1;
    ASSERT_TRUE(s.moves()[k].arc() || c.radius == 0);
    std::vector<TargetPoint> pts;
    target_points(s, k, pts);
    ASSERT_EQ(pts.size(), c.points);
    // the first point is the start itself, the last the move's end
    if (pts.size() > 1) {
      EXPECT_EQ(pts.front().x, s.start_of(k)[0]);
      EXPECT_EQ(pts.front().y, s.start_of(k)[1]);
    }
    EXPECT_FALSE(pts.back().interpolated);
    EXPECT_EQ(pts.back().x, s.moves()[k].x);
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      EXPECT_TRUE(pts[i].interpolated);
      EXPECT_NEAR(std::hypot(pts[i].x - c.centre[0], pts[i].y - c.centre[1]), c.radius, 1e-5);
    }
  }
}

TEST(GcodeModel, LayerEndingInAnExtrusionWaitsForTheNext) {
  // the rise to the next layer extrudes, so the path goes on into it: no end cap in the first
  Program p = parse(std::string(START) + "G1 X10 E1\nG1 Z0.4 E1.5\nG1 X20 E2\nG0 X30\n");
  ASSERT_EQ(p.slices.size(), 2u);
  GcodeModel m;
  m.load_layer(p.slices[0]);
  EXPECT_EQ(m.max_layers(), 0u);
  EXPECT_FALSE(m.loaded());
  m.load_layer(p.slices[1]);
  EXPECT_EQ(m.max_layers(), 2u);  // the second ends in a travel: ready at once
  EXPECT_FALSE(m.fully_loaded());
  m.finish();
  EXPECT_TRUE(m.fully_loaded());
  EXPECT_EQ(path_layer(m, 0).vertices.size(), 4u);

  // a layer that ends in a travel is drawable as soon as it is taken in
  Program q = parse(std::string(START) + "G1 X10 E1\nG0 X12\nG1 Z0.4\nG1 X20 E2\n");
  GcodeModel n;
  n.load_layer(q.slices[0]);
  EXPECT_EQ(n.max_layers(), 1u);
  EXPECT_TRUE(n.loaded());
}

TEST(GcodeModelLight, OneLinePerTargetPoint) {
  Program p = parse(std::string(START) + "G1 X10 E1\nG1 X0 E2\nG0 X10 Y0\nG3 X-10 Y0 I-10 J0 E5\nG1 Z0.4\n");
  GcodeModelLight m;
  feed(m, p);
  std::vector<uint32_t> adds;
  for (uint32_t k = 1; k <= p.moves(); ++k) adds.push_back(m.count_vertices(k) - m.count_vertices(k - 1));
  EXPECT_EQ(adds, (std::vector<uint32_t>{2, 2, 2, 2, 2, 202, 2}));
  const auto& l = static_cast<const LineLayer&>(*m.layers()[0]);
  EXPECT_EQ(l.classes[0], LineLayer::TRAVEL);
  EXPECT_EQ(l.classes[2], 0);
  // each segment starts where the one before ended
  for (size_t i = 6; i < l.vertices.size(); i += 6)
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(l.vertices[i + c], l.vertices[i - 3 + c]);
}

TEST(GcodeModel, DrawPlans) {
  // ten layers of ten moves
  std::vector<uint32_t> s{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  using R = MoveRange;
  const Shade T = Shade::tools, P = Shade::printed, C = Shade::current, CP = Shade::current_printed;
  struct Case {
    const char* what;
    uint32_t n, l, printed;
    bool only_current;
    std::vector<MoveRange> expected;
  };
  Case cases[] = {
      {"all, nothing printed", 11, 10, 0, false, {R{1, 100, T}}},
      {"all, printed into layer 4", 11, 10, 35, false, {R{1, 35, P}, R{36, 100, T}}},
      {"all printed", 11, 10, 500, false, {R{1, 100, P}}},
      {"layer 3 selected, printed into layer 2", 3, 10, 15, false, {R{1, 15, P}, R{16, 20, T}, R{21, 30, C}}},
      {"layer 3 selected, printed into it", 3, 10, 25, false, {R{1, 20, P}, R{21, 25, CP}, R{26, 30, C}}},
      {"layer 3 selected, printed beyond it", 3, 10, 50, false, {R{1, 20, P}, R{21, 30, CP}}},
      {"layer 3 alone", 3, 10, 15, true, {R{21, 30, C}}},
      {"layer 3 alone, printed into it", 3, 10, 25, true, {R{21, 25, CP}, R{26, 30, C}}},
      {"first layer selected", 1, 10, 0, false, {R{1, 10, C}}},
      {"loading: four layers uploaded", 11, 4, 0, false, {R{1, 40, T}}},
      {"loading: a selection beyond the upload shows what is there", 7, 4, 5, false, {R{1, 5, P}, R{6, 40, T}}},
      {"nothing uploaded", 11, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::span<const uint32_t> stops(s.data(), c.l + 1);
    EXPECT_EQ(plan_paths(stops, c.n, c.l, c.printed, c.only_current), c.expected);
  }

  // while printing with no layer selected, the layers above the one being printed go faint
  const Shade A = Shade::ahead;
  Case faded[] = {
      {"all, printed into layer 4", 11, 10, 35, false, {R{1, 35, P}, R{36, 40, T}, R{41, 100, A}}},
      {"all, printed to the end of layer 4", 11, 10, 40, false, {R{1, 40, P}, R{41, 100, A}}},
      {"all, the first move printed", 11, 10, 1, false, {R{1, 1, P}, R{2, 10, T}, R{11, 100, A}}},
      {"all, printed into the top layer", 11, 10, 95, false, {R{1, 95, P}, R{96, 100, T}}},
      {"all, nothing printed", 11, 10, 0, false, {R{1, 100, T}}},
      {"all printed", 11, 10, 500, false, {R{1, 100, P}}},
      {"a layer selected hides what is above it anyway", 3, 10, 15, false,
       {R{1, 15, P}, R{16, 20, T}, R{21, 30, C}}},
      {"loading: printed beyond the upload", 11, 4, 45, false, {R{1, 40, P}}},
      {"loading: printed into what is uploaded", 11, 4, 15, false, {R{1, 15, P}, R{16, 20, T}, R{21, 40, A}}},
  };
  for (const Case& c : faded) {
    SCOPED_TRACE(c.what);
    std::span<const uint32_t> stops(s.data(), c.l + 1);
    EXPECT_EQ(fade_layers_above(plan_paths(stops, c.n, c.l, c.printed, c.only_current), stops, c.n, c.l, c.printed),
              c.expected);
  }
  using Range = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(plan_travels(s, 11, 10, false), Range({1, 100}));
  EXPECT_EQ(plan_travels(s, 3, 10, false), Range({1, 30}));
  EXPECT_EQ(plan_travels(s, 3, 10, true), Range({21, 30}));
  EXPECT_EQ(plan_travels(s, 10, 10, true), Range({91, 100}));  // the top layer alone too
  EXPECT_EQ(plan_travels(s, 11, 10, true), Range({1, 100}));
  EXPECT_EQ(plan_travels(std::span<const uint32_t>(s.data(), 1), 1, 0, false), std::nullopt);
}

TEST(GcodeModel, RealProgramLayersAndSize) {
  Program p = load("cube20_prusaslicer.gcode");
  GcodeModel m;
  std::vector<std::string> logged;
  set_log_sink([&](LogLevel, std::string_view text) { logged.emplace_back(text); });
  feed(m, p);
  set_log_sink({});
  // the end of the load is logged with the number of vertices (paths and travels)
  uint32_t last = m.layers().back()->last_move();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("Initialized 3D visualization in ")) << logged[0];
  EXPECT_EQ(logged[1], "Vertex count: " + std::to_string(m.count_print_vertices(last) + m.count_travel_indices(last)));
  size_t with_moves = 0, extrusions = 0;
  for (auto& s : p.slices) {
    if (!s->moves().empty()) ++with_moves;
    for (auto& mv : s->moves()) extrusions += mv.extruding();
  }
  ASSERT_GT(with_moves, 60u);
  EXPECT_EQ(m.max_layers(), with_moves);
  EXPECT_EQ(m.num_layers_to_draw(), with_moves + 1);

  auto layers = m.layers();
  uint32_t next_move = 1, vertex_base = 0, index_base = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const auto& l = static_cast<const PathLayer&>(*layers[i]);
    size_t n = l.slice->moves().size();
    EXPECT_EQ(l.number, i + 1);
    EXPECT_EQ(l.first_move, next_move);
    EXPECT_EQ(m.drawn_layer_of(l.slice->layer), i + 1);
    ASSERT_EQ(l.count_print_indices.size(), n);
    ASSERT_EQ(l.vertex_base, vertex_base);
    ASSERT_EQ(l.index_base, index_base);
    ASSERT_EQ(l.count_print_vertices.back(), vertex_base + l.vertices.size());
    std::vector<uint32_t> indices;
    path_indices(l, indices);
    ASSERT_EQ(indices.size(), l.index_count);
    ASSERT_EQ(l.count_print_indices.back(), index_base + indices.size());
    ASSERT_EQ(indices.size() % 3, 0u);
    // indices reach back at most to the last section of the layer before
    for (uint32_t x : indices) {
      ASSERT_LT(x, vertex_base + l.vertices.size());
      ASSERT_GE(x + 4, vertex_base);
    }
    // the program's lines map to move numbers
    for (size_t k = 0; k < n; k += 7)
      ASSERT_EQ(m.moves_through_line(l.slice->first + l.slice->moves()[k].line), l.first_move + k);
    next_move += uint32_t(n);
    vertex_base += uint32_t(l.vertices.size());
    index_base += uint32_t(indices.size());
  }
  EXPECT_EQ(m.moves_through_line(0), 0u);
  EXPECT_EQ(m.moves_through_line(1u << 30), next_move - 1);
  // program layers without a move have no drawn layer
  for (auto& s : p.slices)
    if (s->moves().empty()) {
      EXPECT_EQ(m.drawn_layer_of(s->layer), 0u);
    }

  // compact: well under 250 bytes per extrusion move, and the line model far less
  double per_move = double(m.cpu_bytes()) / double(extrusions);
  EXPECT_LT(per_move, 250) << per_move;
  GcodeModelLight light;
  feed(light, p);
  EXPECT_EQ(light.max_layers(), with_moves);
  EXPECT_LT(double(light.cpu_bytes()) / double(extrusions), 60);
}

TEST(GcodeModel, CopySharesTheArraysAndOutlivesTheOriginal) {
  Program p = load("cube20_slic3r.gcode");
  auto m = std::make_unique<GcodeModel>();
  m->set_path_size({0.3, 0.15});
  feed(*m, p);
  m->set_num_layers_to_draw(5);
  m->only_current = true;
  m->printed_until = 42;
  m->color_tool0 = {0, 0, 1, 1};
  auto layers = m->layers();

  std::unique_ptr<gl::detail::ModelBase> copied = m->copy();
  auto* c = dynamic_cast<GcodeModel*>(copied.get());
  ASSERT_NE(c, nullptr) << "a copy is a model of the same kind";
  EXPECT_TRUE(c->loaded());
  EXPECT_TRUE(c->fully_loaded());
  EXPECT_FALSE(c->initialized());  // it makes its own GL buffers
  EXPECT_EQ(c->num_layers_to_draw(), 5u);
  EXPECT_TRUE(c->only_current);
  EXPECT_EQ(c->printed_until, 42u);
  EXPECT_EQ(c->path_size(), (PathSize{0.3, 0.15}));
  EXPECT_EQ(c->color_tool0, (Color{1, 0, 0, 1}));  // colours are the viewer's to give
  auto shared = c->layers();
  ASSERT_EQ(shared.size(), layers.size());
  for (size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(shared[i].get(), layers[i].get());

  // the original and the program go; the copy's arrays stay whole
  uint32_t last = m->count_print_indices(layers.back()->last_move());
  m.reset();
  p = Program{};
  layers.clear();
  EXPECT_EQ(c->count_print_indices(shared.back()->last_move()), last);
  EXPECT_GT(c->cpu_bytes(), 0u);
  EXPECT_FALSE(shared.back()->slice->moves().empty());
}

// A viewer copies whichever model it has through their common base: the copy is of the same
// kind, shares the arrays, and only the solid model has a path size to pass on.
TEST(GcodeModel, EitherModelCopiesThroughTheBase) {
  Program p = load("cube20_prusaslicer.gcode");
  struct Case {
    const char* what;
    std::shared_ptr<gl::detail::ModelBase> model;
    std::optional<PathSize> size;
  };
  auto solid = std::make_shared<GcodeModel>();
  solid->set_path_size({0.25, 0.1});
  const Case cases[] = {
      {"solid paths", solid, PathSize{0.25, 0.1}},
      {"lines", std::make_shared<GcodeModelLight>(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(*c.model, p);
    c.model->printed_until = 7;
    std::unique_ptr<gl::detail::ModelBase> copy = c.model->copy();
    const gl::detail::ModelBase &original = *c.model, &made = *copy;
    EXPECT_EQ(typeid(made), typeid(original));
    EXPECT_EQ(copy->path_size(), c.size);
    EXPECT_EQ(copy->printed_until, 7u);
    ASSERT_EQ(copy->max_layers(), c.model->max_layers());
    EXPECT_EQ(copy->layers().back().get(), c.model->layers().back().get());
  }
}

TEST(GcodeModel, LoadOnAFeederThreadPublishesOnlyWholeLayers) {
  std::string text;
  {
    std::ifstream f(fixture("cube20_prusaslicer.gcode"));
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  // a deferred program's view exists before its load starts, as a viewer takes it
  auto g = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
  std::shared_ptr<const ProgramView> view = g->view();
  GcodeModel threaded;
  std::thread loader([&] { g->prepare_text(text); });
  std::thread feeder([&] { threaded.load(*view); });

  size_t checked = 0;
  while (!threaded.fully_loaded()) {
    auto layers = threaded.layers();
    for (size_t i = checked; i < layers.size(); ++i) {
      const auto& l = static_cast<const PathLayer&>(*layers[i]);
      ASSERT_EQ(l.count_print_vertices.size(), l.slice->moves().size());
      ASSERT_EQ(l.count_print_vertices.back(), l.vertex_base + l.vertices.size());
      ASSERT_EQ(l.count_print_indices.back(), l.index_base + l.index_count);
      if (i > 0) {
        ASSERT_EQ(l.first_move, layers[i - 1]->last_move() + 1);
      }
    }
    checked = layers.size();
    std::this_thread::yield();
  }
  loader.join();
  feeder.join();

  // the same arrays as a load in one go
  GcodeModel plain;
  feed(plain, Program{g, view->slices()});
  auto a = threaded.layers(), b = plain.layers();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = static_cast<const PathLayer&>(*a[i]), &y = static_cast<const PathLayer&>(*b[i]);
    ASSERT_EQ(x.index_count, y.index_count);
    ASSERT_EQ(x.vertices.size(), y.vertices.size());
    ASSERT_EQ(0, std::memcmp(x.vertices.data(), y.vertices.data(), x.vertices.size() * sizeof(PathVertex)));
    ASSERT_TRUE(std::ranges::equal(x.travels, y.travels));
  }
}

TEST(Platform, GridLines) {
  struct Case {
    const char* what;
    Bed dims;
    bool light, circular;
    std::array<double, 2> grid;
    size_t minor, intermediate, major;
  };
  Case cases[] = {
      // 0 ... 20 each way: majors at 0, 10, 20, intermediates at 5, 15
      {"grid (1, 10)", {20, 20, 10, 0, 0, 0}, false, false, {1, 10}, 2 * 16, 2 * 2, 2 * 3},
      {"light leaves out the minor lines", {20, 20, 10, 0, 0, 0}, true, false, {1, 10}, 0, 2 * 2, 2 * 3},
      {"the viewers' (10, 50) on a 200 x 100 bed", {200, 100, 100, 0, 0, 0}, false, false, {10, 50}, 16 + 8, 0, 5 + 3},
      // 0, 3, ... 30: majors at 0, 15, 30; intermediate at 21 (a multiple of 15 / 2 = 7)
      {"odd major step: intermediates at multiples of its half, rounded down",
       {30, 30, 10, 0, 0, 0},
       false,
       false,
       {3, 15},
       2 * 7,
       2 * 1,
       2 * 3},
      {"no minor step, no lines", {20, 20, 10, 0, 0, 0}, false, false, {0, 10}, 0, 0, 0},
      {"a bed too big to draw a grid on", {1e12, 1e12, 10, 0, 0, 0}, false, false, {1, 10}, 0, 0, 0},
      // 360 outline segments in the major colour besides the grid
      {"circular", {20, 20, 10, 0, 0, 0}, false, true, {1, 10}, 2 * 16, 2 * 2, 2 * 3 + 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Platform plat(c.dims, c.light, c.circular, c.grid);
    size_t counts[3] = {};
    for (const Platform::Line& l : plat.lines()) {
      ++counts[size_t(l.role)];
      for (float v : {l.x1, l.y1, l.x2, l.y2}) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, -1e-3);
        ASSERT_LE(v, c.dims.width + 1);
      }
      if (c.circular) {
        // every line stays on the round bed
        for (auto [x, y] : {std::pair{l.x1, l.y1}, std::pair{l.x2, l.y2}})
          ASSERT_LE(std::hypot(x - 10, y - 10), 10 + 1e-3);
      }
    }
    EXPECT_EQ(counts[0], c.minor);
    EXPECT_EQ(counts[1], c.intermediate);
    EXPECT_EQ(counts[2], c.major);
  }
}

namespace {

// A small double-buffered GLX window with a current context, or nothing when there is no X
// display (the test then skips).
class GlxWindow {
 public:
  GlxWindow(int width, int height) : width_(width), height_(height) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8,   GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE,
                   8,        GLX_DEPTH_SIZE,   24,           None};
    XVisualInfo* vi = glXChooseVisual(dpy_, DefaultScreen(dpy_), attrs);
    if (!vi) return;
    Window root = RootWindow(dpy_, vi->screen);
    XSetWindowAttributes swa{};
    swa.colormap = colormap_ = XCreateColormap(dpy_, root, vi->visual, AllocNone);
    win_ = XCreateWindow(dpy_, root, 0, 0, unsigned(width), unsigned(height), 0, vi->depth, InputOutput, vi->visual,
                         CWColormap, &swa);
    ctx_ = glXCreateContext(dpy_, vi, nullptr, True);
    XFree(vi);
    if (!ctx_) return;
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    ok_ = glXMakeCurrent(dpy_, win_, ctx_);
  }
  ~GlxWindow() {
    if (!dpy_) return;
    if (ctx_) {
      glXMakeCurrent(dpy_, None, nullptr);
      glXDestroyContext(dpy_, ctx_);
    }
    if (win_) XDestroyWindow(dpy_, win_);
    if (colormap_) XFreeColormap(dpy_, colormap_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

  // The back buffer as RGB rows, bottom row first.
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> px(size_t(width_ * height_ * 3));
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    return px;
  }
  std::array<int, 3> pixel(const std::vector<uint8_t>& px, int x, int y_down) const {
    size_t at = size_t(((height_ - 1 - y_down) * width_ + x) * 3);
    return {px[at], px[at + 1], px[at + 2]};
  }
  // Saved as a binary PPM when AMBREL_SNAPSHOT_DIR names a folder, to look at.
  void snapshot(const std::vector<uint8_t>& px, const std::string& name) const {
    const char* dir = std::getenv("AMBREL_SNAPSHOT_DIR");
    if (!dir || !*dir) return;
    std::ofstream f(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
    f << "P6\n" << width_ << " " << height_ << "\n255\n";
    for (int y = height_ - 1; y >= 0; --y)
      f.write(reinterpret_cast<const char*>(&px[size_t(y * width_ * 3)]), width_ * 3);
  }

 private:
  int width_, height_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Colormap colormap_ = 0;
  GLXContext ctx_ = nullptr;
  bool ok_ = false;
};

bool reddish(std::array<int, 3> c) { return c[0] > 120 && c[1] < c[0] / 2 && c[2] < c[0] / 2; }
bool greenish(std::array<int, 3> c) { return c[1] > 100 && c[0] < c[1] / 2 && c[2] < c[1] / 2; }
bool cyanish(std::array<int, 3> c) { return c[1] > 100 && c[2] > 100 && c[0] < c[1] / 2; }

}  // namespace

TEST(GcodeModelDrawing, TopViewShowsLayersInTheirColours) {
  const int side = 200;
  GlxWindow window(side, side);
  if (!window.ok()) GTEST_SKIP() << "no X display with GLX";
  Program p = load("cube20_prusaslicer.gcode");
  // the printed part's extents, to centre it
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  for (auto& s : p.slices)
    for (auto& mv : s->moves())
      if (mv.extruding())
        x0 = std::min(x0, mv.x), x1 = std::max(x1, mv.x), y0 = std::min(y0, mv.y), y1 = std::max(y1, mv.y);

  Camera cam;
  cam.dist = 40;
  ASSERT_TRUE(cam.reshape(side, side));
  glm::dmat4 view = scene_matrix(cam.modelview(), IDENTITY_QUAT, x0, y0, x1 - x0, y1 - y0);
  const Color background{0.98f, 0.98f, 0.78f, 1};
  init_gl_state(background);
  glViewport(0, 0, side, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  setup_lights();

  // one model uploaded and drawn after every layer, as while a file loads (its buffers are
  // appended to and grow several times), one uploaded once at the end: the same picture
  GcodeModel grown, whole;
  grown.display_travels = whole.display_travels = false;
  for (size_t i = 0; i < p.slices.size(); ++i) {
    grown.load_layer(p.slices[i]);
    grown.init();
    ASSERT_TRUE(grown.initialized());
    clear_view(background);
    grown.render(view, cam.projection());
  }
  grown.finish();
  grown.init();
  feed(whole, p);
  whole.init();
  ASSERT_EQ(gl_error(), 0u);

  clear_view(background);
  grown.render(view, cam.projection());
  auto a = window.read();
  clear_view(background);
  whole.render(view, cam.projection());
  auto b = window.read();
  window.snapshot(b, "gl_model_top");
  EXPECT_TRUE(a == b);
  // the top of the cube in tool 0's red, the corner empty
  EXPECT_TRUE(reddish(window.pixel(b, side / 2, side / 2)));
  EXPECT_EQ(window.pixel(b, 2, 2), (std::array<int, 3>{250, 250, 199}));

  struct Case {
    const char* what;
    uint32_t layer;  // 0: all
    bool only_current;
    bool all_printed;
    bool (*centre)(std::array<int, 3>);
  };
  Case cases[] = {
      {"everything printed", 0, false, true, greenish},
      {"the first layer alone, in the current layer's colour", 1, true, false, cyanish},
      {"the first layer selected, the layers above hidden", 1, false, false, cyanish},
      {"a solid layer selected after printing it", 2, false, true,
       [](std::array<int, 3> c) {
         // the printed current layer: a dark green
         return c[1] > 40 && c[1] < 160 && c[0] < c[1] && c[2] < c[1] / 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    whole.set_num_layers_to_draw(c.layer ? c.layer : whole.max_layers() + 1);
    whole.only_current = c.only_current;
    whole.printed_until = c.all_printed ? 1u << 30 : 0;
    clear_view(background);
    whole.render(view, cam.projection());
    auto px = window.read();
    auto centre = window.pixel(px, side / 2, side / 2);
    EXPECT_TRUE(c.centre(centre)) << centre[0] << " " << centre[1] << " " << centre[2];
  }
  ASSERT_EQ(gl_error(), 0u);

  // seen at a slant the cube's walls are lit from the front: the tube's faces point outwards
  whole.set_num_layers_to_draw(whole.max_layers() + 1);
  whole.only_current = false;
  whole.printed_until = 0;
  glm::dmat4 slant = scene_matrix(cam.modelview(), mulquat(axis_to_quat({1, 0, 0}, -1.0), axis_to_quat({0, 0, 1}, 0.5)),
                                  x0, y0, x1 - x0, y1 - y0);
  clear_view(background);
  whole.render(slant, cam.projection());
  auto slanted = window.read();
  window.snapshot(slanted, "gl_model_slant");
  size_t lit = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) lit += reddish(window.pixel(slanted, x, y));
  EXPECT_GT(lit, size_t(side * side / 10));

  // the line model and the bed grid draw too
  GcodeModelLight light;
  feed(light, p);
  light.init();
  Platform bed({x1 - x0, y1 - y0, 10, x0, y0, 0}, false, false, {1, 10});
  clear_view(background);
  bed.render(view, cam.projection());
  light.render(view, cam.projection());
  auto lines = window.read();
  window.snapshot(lines, "gl_light_top");
  size_t red = 0, changed = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      auto c = window.pixel(lines, x, y);
      red += c[0] > 200 && c[1] < 160;
      changed += c != std::array<int, 3>{250, 250, 199};
    }
  EXPECT_GT(red, size_t(side * side / 20));
  EXPECT_GT(changed, red);
  whole.release_gl();
  grown.release_gl();
  light.release_gl();
  EXPECT_EQ(gl_error(), 0u);
}

// Once a finished model is on the GPU its CPU arrays go (the counts stay); it still draws, a copy
// made after that builds its own arrays again from the slices, and a copy for a view whose context
// shares the GL objects draws from the same buffers, which stay until the last of the two lets go.
TEST(GcodeModelDrawing, ArraysGoOnceUploadedAndCopiesStillDrawTheSame) {
  const int side = 160;
  GlxWindow window(side, side);
  if (!window.ok()) GTEST_SKIP() << "no X display with GLX";
  Program p = load("cube20_prusaslicer.gcode");
  Camera cam;
  cam.dist = 40;
  ASSERT_TRUE(cam.reshape(side, side));
  glm::dmat4 view = scene_matrix(cam.modelview(), mulquat(axis_to_quat({1, 0, 0}, -0.8), axis_to_quat({0, 0, 1}, 0.4)),
                                 90, 90, 20, 20);
  const Color background{0.98f, 0.98f, 0.78f, 1};
  init_gl_state(background);
  glViewport(0, 0, side, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  setup_lights();
  auto picture = [&](gl::detail::ModelBase& m) {
    while (!m.initialized()) m.init();  // the last step cuts the buffers to size
    clear_view(background);
    m.render(view, cam.projection());
    return window.read();
  };

  GcodeModel whole;
  feed(whole, p);
  const size_t before = whole.cpu_bytes();
  const auto a = picture(whole);
  EXPECT_TRUE(whole.arrays_released());
  EXPECT_TRUE(path_layer(whole, 0).vertices.empty());
  EXPECT_LT(whole.cpu_bytes(), before / 2);
  EXPECT_EQ(picture(whole), a) << "drawn from the GPU alone";

  auto rebuilt = whole.copy(false);
  EXPECT_NE(rebuilt->layers().front().get(), whole.layers().front().get());
  EXPECT_FALSE(static_cast<const PathLayer&>(*rebuilt->layers().front()).vertices.empty());
  EXPECT_EQ(picture(*rebuilt), a);

  auto shared = whole.copy(true);
  EXPECT_TRUE(shared->initialized()) << "nothing to upload: the buffers are there";
  EXPECT_TRUE(shared->holds_gl());
  whole.release_gl();
  EXPECT_FALSE(whole.holds_gl());
  EXPECT_EQ(picture(*shared), a) << "the copy keeps the buffers";
  // the model let go of its buffers and its arrays: drawn again, it builds them anew
  EXPECT_EQ(picture(whole), a);
  shared->release_gl();
  rebuilt->release_gl();
  whole.release_gl();
  EXPECT_EQ(gl_error(), 0u);
}

// Two tools, two squares of filled paths: each in its tool's colour (the model keeps a colour per
// vertex), recoloured in place by update_colors(); with one tool the colour is read at each draw.
TEST(GcodeModelDrawing, EachToolInItsColourAndColoursChangeInPlace) {
  const int side = 160;
  GlxWindow window(side, side);
  if (!window.ok()) GTEST_SKIP() << "no X display with GLX";
  // a square of 8 mm filled with lines 0.4 mm apart, from x0
  auto square = [](double x0, double& e) {
    std::string text = fmt::format("G0 X{} Y0\n", x0);
    for (int i = 0; i <= 20; ++i) {
      const double e1 = e + 0.4, e2 = e + 0.8;
      e = e2;
      text += fmt::format("G1 X{} Y{} E{}\nG1 X{} Y{} E{}\n", i % 2 ? x0 + 8 : x0, i * 0.4, e1, i % 2 ? x0 : x0 + 8,
                          i * 0.4, e2);
    }
    return text;
  };
  double e = 0;
  std::string text = std::string(START) + "T0\n" + square(0, e) + "T1\n" + square(12, e);
  Program two = parse(text);
  Program one = parse(std::string(START) + "T0\n" + square(0, e));
  Camera cam;
  cam.dist = 24;
  ASSERT_TRUE(cam.reshape(side, side));
  glm::dmat4 view = scene_matrix(cam.modelview(), IDENTITY_QUAT, -2, -8, 24, 24);
  const Color background{0.98f, 0.98f, 0.78f, 1};
  init_gl_state(background);
  glViewport(0, 0, side, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  setup_lights();
  auto draw = [&](GcodeModel& m) {
    while (!m.initialized()) m.init();  // the last step cuts the buffers to size
    clear_view(background);
    m.render(view, cam.projection());
    return window.read();
  };
  // the squares' middles: 4 mm in, left and right of the bed's middle
  const int left = side / 2 - int(8 * side / 24.0 / 2 + 0.5) - 4, right = side / 2 + int(8 * side / 24.0 / 2 + 0.5) + 4;
  auto bluish = [](std::array<int, 3> c) { return c[2] > 120 && c[0] < c[2] / 2 && c[1] < c[2] / 2; };

  GcodeModel m;
  m.display_travels = false;
  m.color_tool1 = {0, 0, 1, 1};
  feed(m, two);
  auto px = draw(m);
  window.snapshot(px, "gl_two_tools");
  EXPECT_TRUE(reddish(window.pixel(px, left, side / 2)));
  EXPECT_TRUE(bluish(window.pixel(px, right, side / 2)));
  m.color_tool1 = {0, 1, 0, 1};
  m.update_colors();
  px = draw(m);
  EXPECT_TRUE(reddish(window.pixel(px, left, side / 2)));
  EXPECT_TRUE(greenish(window.pixel(px, right, side / 2)));

  GcodeModel single;
  single.display_travels = false;
  feed(single, one);
  px = draw(single);
  EXPECT_TRUE(reddish(window.pixel(px, left, side / 2)));
  single.color_tool0 = {0, 0, 1, 1};
  single.update_colors();
  px = draw(single);
  EXPECT_TRUE(bluish(window.pixel(px, left, side / 2)));
  m.release_gl();
  single.release_gl();
  EXPECT_EQ(gl_error(), 0u);
}

// A model too big for one chunk of the GPU's buffers (65536 vertices) draws exactly what one list
// of all its triangles draws from one array of all its vertices, with the same lights and colour:
// the chunks' 16-bit lists, and the section a chunk repeats from the one before, change nothing.
TEST(GcodeModelDrawing, ChunksDrawWhatOneListDraws) {
  const int side = 200;
  GlxWindow window(side, side);
  if (!window.ok()) GTEST_SKIP() << "no X display with GLX";
  // one layer of 20000 segments back and forth across 20 mm, each a reversal (two sections): the
  // chunks' edges lie in the top layer, in view
  std::string text = START;
  for (int i = 0; i < 20000; ++i)
    text += fmt::format("G1 X{} Y{:.4f} E{}\n", i % 2 ? 0 : 20, i * 0.001, i + 1);
  Program tall = parse(text);
  GcodeModel m;
  m.display_travels = false;
  feed(m, tall);
  std::vector<PathVertex> vertices;
  std::vector<uint32_t> triangles;
  for (auto& layer : m.layers()) {
    auto& l = static_cast<const PathLayer&>(*layer);
    vertices.insert(vertices.end(), l.vertices.begin(), l.vertices.end());
    draw_indices(l, triangles);
  }
  ASSERT_GT(vertices.size(), 2u * 65536) << "three chunks at least";
  ASSERT_EQ(m.max_layers(), 1u);

  Camera cam;
  cam.dist = 40;
  ASSERT_TRUE(cam.reshape(side, side));
  glm::dmat4 view = scene_matrix(cam.modelview(), mulquat(axis_to_quat({1, 0, 0}, -0.6), axis_to_quat({0, 0, 1}, 0.3)),
                                 0, 0, 20, 20);
  const Color background{0.98f, 0.98f, 0.78f, 1};
  init_gl_state(background);
  glViewport(0, 0, side, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  setup_lights();
  while (!m.initialized()) m.init();
  clear_view(background);
  m.render(view, cam.projection());
  auto chunked = window.read();
  window.snapshot(chunked, "gl_model_chunks");

  GLuint buffers[2];
  glGenBuffers(2, buffers);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(PathVertex)), vertices.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(triangles.size() * 4), triangles.data(), GL_STATIC_DRAW);
  clear_view(background);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadMatrixd(glm::value_ptr(cam.projection()));
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadMatrixd(glm::value_ptr(view));
  static const GLfloat specular[4] = {1, 1, 1, 1}, emission[4] = {0, 0, 0, 0};
  glEnable(GL_LIGHTING);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glColor4ub(255, 0, 0, 255);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glVertexPointer(3, GL_FLOAT, sizeof(PathVertex), nullptr);
  glNormalPointer(GL_BYTE, sizeof(PathVertex), reinterpret_cast<const void*>(offsetof(PathVertex, nx)));
  glDrawElements(GL_TRIANGLES, GLsizei(triangles.size()), GL_UNSIGNED_INT, nullptr);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisable(GL_LIGHTING);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  auto one_list = window.read();
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glDeleteBuffers(2, buffers);
  size_t drawn = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) drawn += window.pixel(chunked, x, y) != std::array<int, 3>{250, 250, 199};
  EXPECT_GT(drawn, size_t(side * side / 20));
  EXPECT_TRUE(chunked == one_list);
  m.release_gl();
  EXPECT_EQ(gl_error(), 0u);
}
