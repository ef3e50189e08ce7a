// The published program view: slices agree with the program's own layers and records, a reader
// on another thread sees only complete slices while the loader runs, failed and stopped loads
// are told apart, and edits republish exactly the slices they move.
#include "ambrel/model/program_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"

using namespace ambrel;
using namespace std::chrono_literals;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }

GCodeOptions publishing(bool deferred = true) { return GCodeOptions{.deferred = deferred, .publish_view = true}; }

constexpr uint8_t POSITION_WORDS =
    (1u << Line::X) | (1u << Line::Y) | (1u << Line::Z) | (1u << Line::I) | (1u << Line::J);

// Checks every slice of the view against the (full) program: its layer, height, duration and
// flat range, and its moves against the move records of the layer, one by one.
void expect_view_matches(const GCode& g, const ProgramView& view) {
  auto slices = view.slices();
  ASSERT_EQ(slices.size(), g.all_layers.size() - 1);  // every layer but the append layer
  std::array<float, 3> last{0, 0, 0};
  for (size_t i = 0; i < slices.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const LayerSlice& s = *slices[i];
    const Layer& layer = g.all_layers[i];
    EXPECT_EQ(s.layer, i);
    EXPECT_EQ(s.z, layer.z);
    EXPECT_EQ(s.duration, layer.duration);
    ASSERT_EQ(s.line_count(), layer.size());
    for (uint32_t k = s.first; k < s.end; ++k) ASSERT_EQ(g.idxs(k), (std::pair<uint32_t, uint32_t>(i, k - s.first)));
    EXPECT_EQ(s.start, last);
    auto moves = s.moves();
    size_t m = 0;
    for (size_t n = 0; n < layer.size(); ++n) {
      const Line& l = layer.line(n);
      if (!l.is_move() || !(l.word_mask & POSITION_WORDS)) continue;
      ASSERT_LT(m, moves.size());
      const SliceMove& mv = moves[m];
      EXPECT_EQ(mv.line, n);
      EXPECT_EQ(mv.x, float(l.current_x));
      EXPECT_EQ(mv.y, float(l.current_y));
      EXPECT_EQ(mv.z, float(l.current_z));
      EXPECT_EQ(mv.extruding(), l.extruding().value_or(false));
      EXPECT_EQ(mv.tool, l.current_tool);
      EXPECT_EQ(bool(mv.flags & SliceMove::ARC_CW), l.code == CommandCode::G2);
      EXPECT_EQ(bool(mv.flags & SliceMove::ARC_CCW), l.code == CommandCode::G3);
      EXPECT_EQ(bool(mv.flags & SliceMove::RAPID), l.code == CommandCode::G0);
      EXPECT_EQ(bool(mv.flags & SliceMove::RELATIVE), l.relative());
      if (mv.arc()) {
        auto arc = s.arc_of(m);
        ASSERT_TRUE(arc);
        EXPECT_EQ(arc->i, float(l.i().value_or(0)));
        EXPECT_EQ(arc->j, float(l.j().value_or(0)));
      } else {
        EXPECT_FALSE(s.arc_of(m));
      }
      ++m;
    }
    EXPECT_EQ(m, moves.size());
    if (!moves.empty()) last = {moves.back().x, moves.back().y, moves.back().z};
  }
}

// What a reader remembers of a slice, to tell later that it never changed.
struct Fingerprint {
  const LayerSlice* slice;
  uint32_t first, end;
  size_t moves;
  uint64_t sum;
};

Fingerprint fingerprint(const LayerSlice& s) {
  uint64_t sum = 1469598103934665603ull;
  for (const SliceMove& m : s.moves()) {
    unsigned char bytes[sizeof m];
    std::memcpy(bytes, &m, sizeof m);
    for (unsigned char b : bytes) sum = (sum ^ b) * 1099511628211ull;
  }
  return {&s, s.first, s.end, s.moves().size(), sum};
}

// The PrusaSlicer cube stacked `copies` times (heights shifted), as one program text.
std::string stacked_cube(int copies) {
  std::string src = read_file(fixture("cube20_prusaslicer.gcode"));
  std::string out;
  for (int c = 0; c < copies; ++c) {
    std::istringstream in(src);
    std::string line;
    while (std::getline(in, line)) {
      size_t z = line.find(" Z");
      if ((line.starts_with("G1 ") || line.starts_with("G0 ")) && z != std::string::npos) {
        size_t e = z + 2;
        while (e < line.size() && (isdigit((unsigned char)line[e]) || line[e] == '.')) ++e;
        double v = std::stod(line.substr(z + 2, e - z - 2)) + 20.0 * c;
        line = line.substr(0, z + 2) + std::to_string(v) + line.substr(e);
      }
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace

TEST(ProgramView, SlicesAgreeWithTheSlicerFilesLayers) {
  for (const char* name : {"cube20_slic3r.gcode", "cube20_prusaslicer.gcode"}) {
    SCOPED_TRACE(name);
    GCode g(publishing());
    g.load_file(fixture(name));
    auto view = g.view();
    ASSERT_TRUE(view);
    ProgramView::Status st = view->status();
    EXPECT_EQ(st.state, ViewState::finished);
    EXPECT_EQ(st.count, g.layers_count());  // one slice per height of these files
    expect_view_matches(g, *view);
    // the slices cover the whole program, one after the other
    auto slices = view->slices();
    EXPECT_EQ(slices.front()->first, 0u);
    EXPECT_EQ(slices.back()->end, g.size());
    for (size_t i = 1; i < slices.size(); ++i) EXPECT_EQ(slices[i]->first, slices[i - 1]->end);
    // heights rise with the layers, to the top of the cube
    for (size_t i = 1; i < slices.size(); ++i) EXPECT_GT(*slices[i]->z, *slices[i - 1]->z);
    EXPECT_EQ(*slices.back()->z, *g.zmax);
    size_t extruding = 0;
    for (const auto& s : slices)
      for (const SliceMove& m : s->moves()) extruding += m.extruding();
    EXPECT_GT(extruding, 1000u);

    // a light program publishes the same slices, though its records keep their text alone
    LightGCode light(publishing());
    light.load_file(fixture(name));
    auto lv = light.view()->slices();
    ASSERT_EQ(lv.size(), slices.size());
    for (size_t i = 0; i < lv.size(); ++i) {
      EXPECT_EQ(lv[i]->first, slices[i]->first);
      EXPECT_EQ(lv[i]->end, slices[i]->end);
      EXPECT_EQ(lv[i]->z, slices[i]->z);
      ASSERT_EQ(lv[i]->moves().size(), slices[i]->moves().size());
      EXPECT_EQ(std::memcmp(lv[i]->moves().data(), slices[i]->moves().data(), lv[i]->moves().size_bytes()), 0);
    }
  }
  // without the option there is no view
  GCode plain;
  plain.load_file(fixture("cube20_slic3r.gcode"));
  EXPECT_EQ(plain.view(), nullptr);
}

TEST(ProgramView, ArcsRapidsAndStartPoints) {
  std::vector<std::string> program{
      "G1 Z0.2", "G1 X10 Y0 E1", "G2 X20 Y0 I5 J0 E2", "G3 X10 Y0 I-5 E3", "G0 X0 Y5", "G1 E2.5",
      "G1 Z0.4", "G91",          "G1 X1 Y1 E0.5",      "G1 X1 F600",       "M400"};
  GCode g(program, publishing(false));
  auto view = g.view();
  ASSERT_EQ(view->size(), 2u);
  expect_view_matches(g, *view);
  auto first = view->slice(0), second = view->slice(1);
  auto moves = first->moves();
  ASSERT_EQ(moves.size(), 5u);  // G1 Z0.2, the three drawn moves and the rapid; not the retraction
  EXPECT_TRUE(moves[2].flags & SliceMove::ARC_CW);
  EXPECT_TRUE(moves[3].flags & SliceMove::ARC_CCW);
  EXPECT_EQ(first->arc_of(2)->i, 5.0f);
  EXPECT_EQ(first->arc_of(3)->i, -5.0f);
  EXPECT_TRUE(moves[4].flags & SliceMove::RAPID);
  EXPECT_TRUE(moves[4].travel());
  EXPECT_EQ(first->start_of(3), (std::array<float, 3>{20, 0, 0.2f}));
  EXPECT_TRUE(moves[1].flags & SliceMove::E_MOVES);
  // the second layer starts where the first one's last move ended, in relative moves
  EXPECT_EQ(second->start, (std::array<float, 3>{0, 5, 0.2f}));
  auto up = second->moves();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_TRUE(up[1].flags & SliceMove::RELATIVE);
  EXPECT_EQ(up[1].x, 1.0f);
  EXPECT_EQ(up[2].x, 2.0f);
  EXPECT_EQ(second->line_count(), 5u);  // the layer's lines, moves or not
}

TEST(ProgramView, ReaderOnAnotherThreadSeesOnlyCompleteSlices) {
  std::string text = stacked_cube(12);
  auto g = std::make_shared<GCode>(publishing());
  // the view is there before the load starts, as a viewer takes it from a program just made
  std::shared_ptr<const ProgramView> view = g->view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status().state, ViewState::pending);

  std::vector<std::shared_ptr<const LayerSlice>> seen;
  std::vector<Fingerprint> prints;
  ViewState final_state = ViewState::pending;
  // Every 50 layers the loader waits until the reader has taken the layer, so the two surely
  // overlap: the reader then sees a view that is still loading.
  std::mutex taken_mutex;
  std::condition_variable taken_changed;
  size_t taken = 0;
  bool saw_partial = false;
  std::thread reader([&] {
    ProgramView::Status st = view->status();
    for (;;) {
      for (auto& s : view->slices(seen.size())) {
        // each slice arrives whole, in order, right after the one before
        ASSERT_EQ(s->layer, seen.size());
        ASSERT_EQ(s->first, seen.empty() ? 0u : seen.back()->end);
        ASSERT_GE(s->end, s->first);
        ASSERT_TRUE(s->path);
        for (const SliceMove& m : s->moves()) ASSERT_LT(m.line, s->line_count());
        for (const SliceArc& a : s->arcs()) ASSERT_LT(a.move, s->moves().size());
        prints.push_back(fingerprint(*s));
        seen.push_back(s);
      }
      {
        std::lock_guard lock(taken_mutex);
        taken = seen.size();
      }
      taken_changed.notify_all();
      if (st.state == ViewState::loading && st.count > 0) saw_partial = true;
      if (st.ended() && seen.size() >= st.count) break;
      st = view->wait(st);
    }
    final_state = st.state;
  });

  std::thread loader([&] {
    g->prepare_text(text, std::nullopt, [&](GCode&, size_t layer) {
      // a layer is published before its callback runs
      EXPECT_GT(view->size(), layer);
      if (layer % 50 == 0) {
        std::unique_lock lock(taken_mutex);
        EXPECT_TRUE(taken_changed.wait_for(lock, 20s, [&] { return taken > layer; })) << layer;
      }
    });
  });
  loader.join();
  reader.join();

  EXPECT_EQ(final_state, ViewState::finished);
  EXPECT_TRUE(saw_partial);
  ASSERT_EQ(seen.size(), g->all_layers.size() - 1);
  EXPECT_EQ(seen.size(), 12u * 66u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // what the reader took while the load ran is what the view holds now, unchanged
    EXPECT_EQ(seen[i], view->slice(i));
    Fingerprint now = fingerprint(*seen[i]);
    EXPECT_EQ(now.slice, prints[i].slice);
    EXPECT_EQ(now.sum, prints[i].sum);
    EXPECT_EQ(now.moves, prints[i].moves);
  }
  expect_view_matches(*g, *view);
}

TEST(ProgramView, FailedStoppedAndReplacedLoadsAreToldApart) {
  // a coordinate that cannot be read fails the load; the layers before it stay readable
  {
    GCode g(publishing());
    std::string text = stacked_cube(1) + "G1 X-\n";
    std::atomic<bool> woke{false};
    auto view = g.view();
    std::thread reader([&] {
      ProgramView::Status st = view->status();
      while (!st.ended()) st = view->wait(st);
      woke = true;
    });
    EXPECT_THROW(g.prepare_text(text), GCodeError);
    reader.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(view->status().state, ViewState::failed);
    EXPECT_NE(view->message().find("G1 X-"), std::string::npos) << view->message();
    EXPECT_GT(view->size(), 60u);
  }
  // a layer callback that throws stops the load: cancelled, with the layers up to that one
  {
    GCode g(publishing());
    struct Quit : std::runtime_error {
      using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(g.prepare_text(stacked_cube(1), std::nullopt,
                                [](GCode&, size_t layer) {
                                  if (layer == 3) throw Quit("window closing");
                                }),
                 Quit);
    auto view = g.view();
    EXPECT_EQ(view->status().state, ViewState::cancelled);
    EXPECT_EQ(view->message(), "window closing");
    EXPECT_EQ(view->size(), 4u);
  }
  // a file that cannot be read
  {
    GCode g(publishing());
    EXPECT_THROW(g.load_file("/nonexistent/ambrel/program.gcode"), std::system_error);
    EXPECT_EQ(g.view()->status().state, ViewState::failed);
  }
  // a second load leaves the first view replaced and fills a new one
  {
    GCode g(publishing());
    g.load_file(fixture("cube20_slic3r.gcode"));
    auto first = g.view();
    g.load_file(fixture("cube20_prusaslicer.gcode"));
    auto second = g.view();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->status().state, ViewState::replaced);
    EXPECT_EQ(first->size(), 67u);  // what it held stays
    EXPECT_EQ(second->status().state, ViewState::finished);
    EXPECT_EQ(second->size(), 66u);
  }
  // a load given up before it reached the program, and a program discarded before its load: a
  // waiting reader wakes either way
  for (bool discard : {false, true}) {
    auto g = std::make_unique<GCode>(publishing());
    auto view = g->view();
    std::thread reader([&] {
      ProgramView::Status st = view->status();
      while (!st.ended()) st = view->wait(st);
      EXPECT_EQ(st.state, ViewState::cancelled);
    });
    if (discard)
      g.reset();
    else
      g->cancel_view("not UTF-8 text");
    reader.join();
    EXPECT_EQ(view->message(), discard ? "the program was discarded" : "not UTF-8 text");
  }
  // a waiting reader can be stopped without anything happening to the view
  {
    GCode g(publishing());
    auto view = g.view();
    std::jthread waiter([&](std::stop_token stop) {
      ProgramView::Status st = view->wait(view->status(), stop);
      EXPECT_EQ(st.state, ViewState::pending);
    });
    waiter.request_stop();
    waiter.join();
    // and a timed wait times out
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(view->wait(view->status(), {}, 20ms).state, ViewState::pending);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  }
}

TEST(ProgramView, EditsRepublishTheSlicesTheyMove) {
  GCode g(publishing());
  g.load_file(fixture("cube20_prusaslicer.gcode"));
  auto view = g.view();
  auto before = view->slices();
  ProgramView::Status st = view->status();

  // prepending: the layer grows, its moves move down, later slices move on in the flat index
  g.prepend_to_layer(std::vector<std::string>{"M106 S255", "G1 X1 Y1", "  "}, 5);
  ProgramView::Status after = view->status();
  EXPECT_EQ(after.revision, st.revision + 1);
  EXPECT_EQ(after.count, st.count);
  auto now = view->slices();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(now[i], before[i]);  // untouched
  EXPECT_EQ(now[5]->end, before[5]->end + 2);
  ASSERT_EQ(now[5]->moves().size(), before[5]->moves().size());  // inserted lines are never moves
  EXPECT_EQ(now[5]->moves()[0].line, before[5]->moves()[0].line + 2);
  for (size_t i = 6; i < now.size(); ++i) {
    EXPECT_EQ(now[i]->first, before[i]->first + 2);
    EXPECT_EQ(now[i]->path, before[i]->path);  // the moves are shared, not copied
  }
  expect_view_matches(g, *view);

  // rewriting to lines without moves: the layer has none, and the next layer now starts where
  // layer 4 ended
  auto prepended = view->slices();
  g.rewrite_layer(std::vector<std::string>{"G4 P100", "M400"}, 5);
  EXPECT_EQ(view->status().revision, st.revision + 2);
  auto rewritten = view->slices();
  EXPECT_TRUE(rewritten[5]->moves().empty());
  EXPECT_EQ(rewritten[5]->line_count(), 2u);
  auto end4 = prepended[4]->moves().back();
  EXPECT_EQ(rewritten[6]->start, (std::array<float, 3>{end4.x, end4.y, end4.z}));
  expect_view_matches(g, *view);
  // slices a reader held from before are as they were
  EXPECT_EQ(prepended[5]->line_count(), before[5]->line_count() + 2);
  EXPECT_EQ(before[6]->first, prepended[6]->first - 2);

  // moves in the new lines are drawn: a move written into the layer shows, from where layer 4 ended
  g.rewrite_layer(std::vector<std::string>{"G1 X30 Y40 F600", "M400"}, 5);
  auto moved = view->slices()[5];
  ASSERT_EQ(moved->moves().size(), 1u);
  EXPECT_EQ(moved->moves()[0].x, 30.0f);
  EXPECT_EQ(moved->moves()[0].y, 40.0f);
  EXPECT_EQ(moved->moves()[0].line, 0u);
  EXPECT_EQ(view->slices()[6]->start, (std::array<float, 3>{30.0f, 40.0f, end4.z}));

  // appended commands go to the append layer, which the view does not hold
  g.append("G1 X5 Y5");
  EXPECT_EQ(view->status().revision, st.revision + 3);
  EXPECT_EQ(view->size(), st.count);
}

// A layer rewritten with its own lines draws the moves it had: the first, a middle and the last
// layer of two slicers' files (relative and absolute extrusion, G92 E0 at each layer).
TEST(ProgramView, ALayerRewrittenWithItsOwnLinesKeepsItsMoves) {
  for (const char* name : {"cube20_prusaslicer.gcode", "cube20_slic3r.gcode"}) {
    SCOPED_TRACE(name);
    GCode g(publishing());
    g.load_file(fixture(name));
    auto view = g.view();
    const auto before = view->slices();
    for (size_t layer : {size_t(0), before.size() / 2, before.size() - 1}) {
      SCOPED_TRACE(layer);
      std::vector<std::string> lines;
      for (size_t i = 0; i < g.all_layers[layer].size(); ++i) lines.emplace_back(g.all_layers[layer][i].raw());
      g.rewrite_layer(lines, layer);
      auto now = view->slices()[layer];
      const auto was = before[layer]->moves(), is = now->moves();
      ASSERT_EQ(is.size(), was.size());
      for (size_t m = 0; m < was.size(); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(is[m].line, was[m].line);
        EXPECT_FLOAT_EQ(is[m].x, was[m].x);
        EXPECT_FLOAT_EQ(is[m].y, was[m].y);
        EXPECT_FLOAT_EQ(is[m].z, was[m].z);
        EXPECT_EQ(is[m].flags, was[m].flags);
        EXPECT_EQ(is[m].tool, was[m].tool);
      }
      EXPECT_EQ(now->arcs().size(), before[layer]->arcs().size());
      if (layer + 1 < before.size()) {
        EXPECT_EQ(view->slices()[layer + 1]->start, before[layer + 1]->start);
      }
    }
  }
}
