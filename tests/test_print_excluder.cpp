// The print-area excluder's move filter and the object labels it reads, run over small programs
// with the production parser as the oracle: what the filter lets through (with the lines of its
// way back in front of the line they precede) is parsed again as the program the printer gets.
#include "ambrel/link/print_excluder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/model/object_labels.hpp"

using namespace ambrel;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Streamed {
  std::vector<std::string> out;     // what the printer gets
  std::vector<std::string> kept;    // the program's own lines among them
  std::vector<std::string> queued;  // the way back's lines
  size_t skipped = 0;
};

// Streams `text` through a filter with `rules`; `before(i, filter)` runs before line i.
Streamed stream(const std::string& text, ExclusionRules rules,
                const std::function<void(size_t, PrintExcluder&)>& before = {}, bool light = false) {
  std::unique_ptr<GCode> loaded =
      light ? std::make_unique<LightGCode>(lines_of(text)) : std::make_unique<GCode>(lines_of(text));
  GCode& program = *loaded;
  Streamed run;
  std::vector<std::string> queued;
  PrintExcluder filter([&](const std::string& line) { queued.push_back(line); });
  filter.set_rules(std::make_shared<ExclusionRules>(std::move(rules)));
  filter.restart(&program, 0);
  for (size_t i = 0; program.has_index(i); ++i) {
    auto [layer, k] = program.idxs(i);
    if (before) before(i, filter);
    const LineRecord* sent = filter.filter(&program.record(layer, k));
    for (auto& q : queued) {
      run.out.push_back(q);
      run.queued.push_back(q);
    }
    queued.clear();
    if (sent) {
      run.out.emplace_back(sent->raw());
      run.kept.emplace_back(sent->raw());
    }
  }
  run.skipped = filter.skipped_moves();
  return run;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// The printer's view of a run: every extruding move with where it starts and ends.
struct Extrusion {
  double x0, y0, x1, y1;
};
struct Printed {
  std::vector<Extrusion> extrusions;
  double filament = 0;  // the parser's filament length
  double net_e = 0;     // E pushed minus E pulled back, in the firmware's frame
  double depth = 0;     // retraction at the end
};
Printed replay(const std::vector<std::string>& out) {
  GCode g(out);
  Printed p;
  p.filament = g.filament_length.value_or(0);
  double x = 0, y = 0, e = 0, peak = 0;
  for (size_t k = 0; k < g.lines_count(); ++k) {
    const Line* l = g.lines(k).as_line();
    if (!l) continue;
    if (l->code == CommandCode::G92 && l->e()) {
      peak += *l->e() - e;
      e = *l->e();
    }
    if (!l->is_move()) continue;
    if (auto we = l->e()) {
      double de = l->relative_e() ? *we : *we - e;
      e += de;
      p.net_e += de;
      if (de > 1e-9 && e > peak + 1e-9 && (l->has(Line::X) || l->has(Line::Y)))
        p.extrusions.push_back({x, y, l->current_x, l->current_y});
      peak = std::max(peak, e);
    }
    x = l->current_x;
    y = l->current_y;
  }
  p.depth = peak - e;
  return p;
}

ExclusionRules rect(double x0, double y0, double x1, double y1) {
  ExclusionRules r;
  r.rectangles.push_back(ExclusionRect::normalised(x0, y0, x1, y1));
  return r;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(PrintExcluder, RestoresZAndEBeforeTheFirstLineOutside) {
  // inside the rectangle Z goes from 0.2 to 0.4 and E from 10 to 12 (absolute)
  const std::string text =
      "G90\nM82\nG1 Z0.2 F600\nG92 E10\nG1 X0 Y0 F3000\nG1 X50 Y50 E10\nG1 X55 Y55 E11\nG1 Z0.4\n"
      "G1 X56 Y56 E12\nG1 X100 Y100 E13\n";
  Streamed r = stream(text, rect(40, 40, 60, 60));
  EXPECT_EQ(r.skipped, 4u);
  EXPECT_TRUE(contains(r.queued, "G92 E12.00000")) << joined(r.out);
  EXPECT_TRUE(contains(r.queued, "G1 Z0.40000")) << joined(r.out);
  // the kept extrusion starts where the program has it start: the head travelled there first
  EXPECT_TRUE(contains(r.queued, "G1 X56.00000 Y56.00000 F3000")) << joined(r.out);
  for (auto& line : {"G1 X50 Y50 E10", "G1 X55 Y55 E11", "G1 Z0.4", "G1 X56 Y56 E12"})
    EXPECT_FALSE(contains(r.out, line)) << line;
  EXPECT_EQ(r.out.back(), "G1 X100 Y100 E13");
  // the one extrusion printed runs from the last skipped point, outside the area only at its end
  Printed p = replay(r.out);
  ASSERT_EQ(p.extrusions.size(), 1u);
  EXPECT_DOUBLE_EQ(p.extrusions[0].x0, 56);
  EXPECT_NEAR(p.net_e, 1, 1e-9);  // only the last move's own millimetre
}

TEST(PrintExcluder, NothingSkippedWithoutRulesOrOutsideThem) {
  const std::string text = "G1 X10 Y10 E1\nG1 X20 Y20 E2\n; a comment\nM106 S255\n";
  for (const ExclusionRules& rules : {ExclusionRules{}, rect(100, 100, 120, 120)}) {
    Streamed r = stream(text, rules);
    EXPECT_EQ(r.out, lines_of(text));
    EXPECT_TRUE(r.queued.empty());
  }
  // borders included: a move ending exactly on the edge, even of a rectangle of zero size, is skipped
  Streamed edge = stream(text, rect(20, 20, 20, 20));
  EXPECT_EQ(edge.skipped, 1u);
}

// Retractions inside the area: whatever the program does there, the printer leaves it as retracted
// as the program (never primed twice, never left retracted), every extrusion it prints is one of
// the program's with the program's start and end, and the filament printed is the program's minus
// what the area extruded.
TEST(PrintExcluder, RetractionsInsideTheAreaKeepTheFilamentConsistent) {
  struct Case {
    const char* name;
    std::string program;
    double area_extrusion;  // millimetres of filament the moves inside the area push
    size_t skipped;
  };
  const std::string start_abs = "M82\nG1 X10 Y10 F1800\nG1 X20 Y10 E5\n";
  const std::string start_rel = "M83\nG1 X10 Y10 F1800\nG1 X20 Y10 E5\n";
  const std::vector<Case> cases = {
      {"enters extruding, retracts inside",
       start_abs + "G1 X50 Y50 E6\nG1 X55 Y50 E7\nG1 E5 F2400\nG1 X58 Y58 F7800\nG1 X80 Y58 F7800\nG1 E7 F2400\n"
                   "G1 X90 Y58 E8\n",
       2, 4},
      {"enters retracted, primes inside, leaves extruding",
       start_abs + "G1 E3 F2400\nG1 X50 Y50 F7800\nG1 E5 F2400\nG1 X55 Y50 E6\nG1 X58 Y58 E7\nG1 X80 Y58 E8\n", 2, 4},
      {"retracts and primes inside",
       start_abs + "G1 X50 Y50 E6\nG1 E4 F2400\nG1 X55 Y55 F7800\nG1 E6 F2400\nG1 X58 Y58 E7\nG1 X80 Y58 E8\n", 2, 5},
      {"the slicer's G92 E0 inside",
       start_abs + "G1 X50 Y50 E6\nG1 E4 F2400\nG92 E0\nG1 X55 Y55 F7800\nG1 E2 F2400\nG1 X58 Y58 E3\n"
                   "G1 E1 F2400\nG1 X80 Y58 F7800\nG1 E3 F2400\nG1 X90 Y58 E4\n",
       2, 6},
      {"relative, retracts inside",
       start_rel + "G1 X50 Y50 E1\nG1 X55 Y50 E1\nG1 E-2 F2400\nG1 X58 Y58 F7800\nG1 X80 Y58 F7800\nG1 E2 F2400\n"
                   "G1 X90 Y58 E1\n",
       2, 4},
      {"relative, primes inside",
       start_rel + "G1 E-2 F2400\nG1 X50 Y50 F7800\nG1 E2 F2400\nG1 X55 Y50 E1\nG1 X58 Y58 E1\nG1 X80 Y58 E1\n", 2, 4},
      {"ends inside, retracted", start_abs + "G1 X50 Y50 E6\nG1 E4 F2400\nM104 S0\n", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed full = stream(c.program, {});
    Streamed cut = stream(c.program, rect(40, 40, 60, 60));
    EXPECT_EQ(cut.skipped, c.skipped);
    Printed all = replay(full.out), printed = replay(cut.out);
    for (const auto& x : printed.extrusions) {
      EXPECT_FALSE(x.x1 >= 40 && x.x1 <= 60 && x.y1 >= 40 && x.y1 <= 60) << joined(cut.out);
      bool programs_own = std::any_of(all.extrusions.begin(), all.extrusions.end(), [&](const Extrusion& y) {
        return x.x0 == y.x0 && x.y0 == y.y0 && x.x1 == y.x1 && x.y1 == y.y1;
      });
      EXPECT_TRUE(programs_own) << "(" << x.x0 << "," << x.y0 << ")-(" << x.x1 << "," << x.y1 << ")\n"
                                << joined(cut.out);
    }
    if (std::string(c.name) == "ends inside, retracted") {
      EXPECT_TRUE(cut.queued.empty()) << joined(cut.out);  // no move follows that needs the way back
    } else {
      EXPECT_NEAR(printed.depth, all.depth, 1e-6) << joined(cut.out);
      EXPECT_NEAR(printed.net_e, all.net_e - c.area_extrusion, 1e-6) << joined(cut.out);
    }
    // the program's lines outside the area all arrive, in order
    EXPECT_EQ(cut.kept.size() + cut.skipped, full.kept.size());
  }
}

TEST(PrintExcluder, RelativeMovesInchesAndOffsetsAreWrittenInTheProgramsFrame) {
  // relative positioning: the way back goes in absolute mode and the mode is restored
  Streamed rel = stream("G91\nG1 X10 Y10 F3000\nG1 X40 Y40 E1\nG1 X5 Y0 E1\nG1 X40 Y0 E1\n", rect(40, 40, 60, 60));
  EXPECT_EQ(rel.queued, (std::vector<std::string>{"G90", "G1 X55.00000 Y50.00000 F3000", "G91", "G92 E2.00000"}));
  // G92 offsets: the way back is written in the shifted frame
  Streamed off =
      stream("G1 X100 Y100 F3000\nG92 X0 Y0\nG1 X-50 Y-50 E1\nG1 X-45 Y-45 E2\nG1 X10 Y10 E3\n", rect(40, 40, 60, 60));
  EXPECT_TRUE(contains(off.queued, "G1 X-45.00000 Y-45.00000 F3000")) << joined(off.out);
  // inches
  Streamed inch = stream("G20\nG1 X1 Y1 F100\nG1 X2 Y2 E0.1\nG1 X3 Y3 E0.2\n", rect(40, 40, 60, 60));
  EXPECT_TRUE(contains(inch.queued, "G1 X2.00000 Y2.00000 F100")) << joined(inch.out);
}

// Labelled objects: the three labellings are read, and a skipped object is skipped like an area.
TEST(PrintExcluder, ObjectLabelsOfTheThreeKinds) {
  struct Case {
    std::string line;
    std::optional<ObjectLabel::Kind> kind;
    std::string name;
  };
  ObjectLabelReader reader;
  const std::vector<Case> cases = {
      {"; printing object cube.stl id:0 copy 1", ObjectLabel::Kind::start, "cube.stl id:0 copy 1"},
      {"; stop printing object cube.stl id:0 copy 1", ObjectLabel::Kind::stop, "cube.stl id:0 copy 1"},
      {"EXCLUDE_OBJECT_DEFINE NAME=part_1 CENTER=10,10 POLYGON=[[0,0],[20,0],[20,20]]", ObjectLabel::Kind::define,
       "part_1"},
      {"EXCLUDE_OBJECT_START NAME=part_1", ObjectLabel::Kind::start, "part_1"},
      {"EXCLUDE_OBJECT_END NAME=part_1", ObjectLabel::Kind::stop, "part_1"},
      {"M486 T3", std::nullopt, ""},
      {"M486 S1 A\"left gear\"", ObjectLabel::Kind::start, "left gear"},
      {"M486 S-1", ObjectLabel::Kind::stop, ""},
      {"M486 S1", ObjectLabel::Kind::start, "left gear"},  // the name its number got before
      {"M486 S2", ObjectLabel::Kind::start, "2"},
      {"; printing objects", std::nullopt, ""},
      {"G1 X1 Y1 ; printing object no", std::nullopt, ""},
      {"M4860 S1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto label = reader.read(c.line);
    ASSERT_EQ(label.has_value(), c.kind.has_value()) << c.line;
    if (!label) continue;
    EXPECT_EQ(label->kind, *c.kind) << c.line;
    EXPECT_EQ(label->name, c.name) << c.line;
  }
}

TEST(PrintExcluder, SkipsAnObjectFromTheNextMoveAndBringsItBackAtItsNextStart) {
  // two objects over two layers
  std::string text = "M83\nG1 Z0.2 F600\n";
  for (int layer = 0; layer < 2; ++layer) {
    if (layer) text += "G1 Z0.4 F600\n";
    text += "; printing object A\nG1 X10 Y10 F3000\nG1 X20 Y10 E1\nG1 X20 Y20 E1\n; stop printing object A\n";
    text += "; printing object B\nG1 X50 Y10 F3000\nG1 X60 Y10 E1\nG1 X60 Y20 E1\n; stop printing object B\n";
  }
  GCode program(lines_of(text));
  auto objects = find_labelled_objects(program);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].name, "A");
  EXPECT_EQ(objects[1].name, "B");
  EXPECT_EQ(objects[0].moves, 6u);
  EXPECT_NEAR(objects[0].filament, 4, 1e-9);
  EXPECT_TRUE(outline_contains(objects[0].outline, 15, 12));
  EXPECT_FALSE(outline_contains(objects[0].outline, 55, 12));
  EXPECT_TRUE(outline_contains(objects[1].outline, 60, 20));

  ExclusionRules skip_a;
  skip_a.objects = {"A"};
  Streamed whole = stream(text, skip_a);
  EXPECT_EQ(whole.skipped, 6u);
  for (auto& l : whole.kept) EXPECT_EQ(l.find("X20"), std::string::npos) << l;

  // ticked in the middle of A's first layer: skipped from the next move on; unticked in the middle
  // of its second layer's block... it stays skipped there and would come back at its next start
  auto rules_at = [&](size_t tick, size_t untick) {
    return [=](size_t i, PrintExcluder& f) {
      if (i == tick) {
        auto r = std::make_shared<ExclusionRules>();
        r->objects = {"A"};
        f.set_rules(r);
      }
      if (i == untick) f.set_rules(std::make_shared<ExclusionRules>());
    };
  };
  const auto lines = lines_of(text);
  auto index_of = [&](const std::string& l, int nth) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == l && nth-- == 0) return i;
    return size_t(-1);
  };
  size_t second_move = index_of("G1 X20 Y10 E1", 0);
  size_t untick_in_b = index_of("G1 X60 Y10 E1", 0);   // unticked while B prints: A is back on layer 2
  size_t untick_in_a2 = index_of("G1 X20 Y10 E1", 1);  // unticked inside A's second block
  Streamed mid = stream(text, {}, rules_at(second_move, untick_in_b));
  EXPECT_EQ(mid.skipped, 2u);  // the two moves of A's first layer from the tick on
  Streamed late = stream(text, {}, rules_at(second_move, untick_in_a2));
  EXPECT_EQ(late.skipped, 2u + 3u);  // A's second block stays skipped to its end
}

// The console keeps light programs (the text alone): the filter reads their lines itself and
// leaves out exactly what it leaves out of the full program.
TEST(PrintExcluder, LightProgramsAreFilteredAsFullOnes) {
  std::string objects = "M83\nG28\nG1 Z0.2 F600\n";
  for (int layer = 0; layer < 2; ++layer) {
    objects += "; printing object A\nG1 X10 Y10 F3000\nG1 X20 Y10 E1\nG1 E-1 F2400\n; stop printing object A\n";
    objects += "; printing object B\nG1 X50 Y10 F3000\nG1 E1 F2400\nG1 X60 Y10 E1\n; stop printing object B\n";
  }
  ExclusionRules skip_a;
  skip_a.objects = {"A"};
  struct Case {
    std::string program;
    ExclusionRules rules;
  };
  const std::vector<Case> cases = {
      {"G90\nM82\nG1 Z0.2 F600\nG92 E10\nG1 X0 Y0 F3000\nG1 X50 Y50 E10\nG1 X55 Y55 E11\nG1 Z0.4\n"
       "G1 X56 Y56 E12\nG1 X100 Y100 E13\n",
       rect(40, 40, 60, 60)},
      {"G91\nG1 X10 Y10 F3000\nG1 X40 Y40 E1\nG1 X5 Y0 E1\nG1 X40 Y0 E1\n", rect(40, 40, 60, 60)},
      {"G1 X100 Y100 F3000\nG92 X0 Y0\nG1 X-50 Y-50 E1\nG1 X-45 Y-45 E2\nG1 X10 Y10 E3\n", rect(40, 40, 60, 60)},
      {"G20\nG1 X1 Y1 F100\nG1 X2 Y2 E0.1\nG1 X3 Y3 E0.2\n", rect(40, 40, 60, 60)},
      {objects, skip_a},
  };
  for (const auto& c : cases) {
    Streamed full = stream(c.program, c.rules);
    Streamed light = stream(c.program, c.rules, {}, true);
    EXPECT_GT(full.skipped, 0u) << c.program;
    EXPECT_EQ(light.out, full.out) << c.program;
  }
}
