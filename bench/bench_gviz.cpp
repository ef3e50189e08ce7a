// Drawing speed and memory of the 2D layer view on a real slicer file of over a million lines (the
// PrusaSlicer cube repeated 280 times with its heights shifted, generated once into the bench data
// folder), against a baseline measured in the same run: the same picture drawn bare, as the fewest
// calls that make it (one DrawLines per run of connected segments of one colour, already in
// pixels, over the same grid and layer bar), onto a wxMemoryDC of the same size with the same pens
// and the same plain (not antialiased) drawing. Two cases:
//  - layer: a full redraw of the densest layer with the six layers below it faded (what stepping
//    through layers costs);
//  - all: a full redraw of every layer at once (the embedded view after a load or a zoom).
// It prints each ratio (view / baseline) with the median and range of both over the rounds, and
// the memory the view holds per move beyond the program, measured as the heap growth of loading
// the program into a view.
//
// Needs an X display (run it under xvfb-run):
//   AMBREL_BENCH_DATA=/tmp/bench-data xvfb-run -a -s "-screen 0 1600x1000x24" build/bin/bench_gviz
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/wx.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "bench_data.hpp"
#include "bench_report.hpp"

using namespace ambrel;
using namespace ambrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr int VIEW_SIDE = 800;
constexpr Bed BED = default_build_dimensions;
const BaseViz::Grid GRID{10, 50};  // fine and coarse step, mm

using bench_data::big_program_path;

struct Setup {
  std::shared_ptr<GCode> program;
  wxFrame* frame = nullptr;
  Gviz* view = nullptr;
  size_t moves = 0;
  size_t view_bytes = 0;   // heap growth of loading the program into the view
  size_t slice_bytes = 0;  // the program's published slices (shared with every viewer)
  int densest = 0;         // viz layer with the most moves
  std::vector<std::shared_ptr<const LayerSlice>> viz;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.program = load_program_for_view(big_program_path().string());
    s.frame = new wxFrame(nullptr, wxID_ANY, "bench");
    s.view = new Gviz(s.frame, wxSize(VIEW_SIDE, VIEW_SIDE), BED, GRID);
    size_t before = mallinfo2().uordblks;
    s.view->addfile(s.program);
    s.view_bytes = mallinfo2().uordblks - before;
    for (auto& slice : s.program->view()->slices()) {
      s.slice_bytes += sizeof(LayerSlice) + sizeof(LayerPath) + slice->path->moves.capacity() * sizeof(SliceMove) +
                       slice->path->arcs.capacity() * sizeof(SliceArc);
      if (slice->moves().empty()) continue;
      s.moves += slice->moves().size();
      s.viz.push_back(slice);
    }
    int best = 0;
    for (size_t i = 0; i < s.viz.size(); ++i)
      if (s.viz[i]->moves().size() > s.viz[size_t(best)]->moves().size()) best = int(i);
    s.densest = best;
    return s;
  }();
  return s;
}

// The picture a full redraw makes, in bitmap pixels, as the fewest draw calls that make it: each
// run of connected segments drawn with one pen is one polyline (one DrawLines call, one cairo
// path), a run that shrank to one pixel a dot; the pen changes only where the colour does (an
// extruding move after a travel, or back) and a run ends at an arc, which is drawn by its own
// call after the layer's runs. Consecutive moves that land on the same pixel are one point. Under
// the moves, the bed's grid (one line call per grid line) and, in layer mode, the layer bar (two
// rectangles), as the view draws them.
enum PenIndex { MAIN, TRAVEL, ARC, GRID_FINE, GRID_COARSE, FADE0 };  // FADE0 + i: the (i + 1)-th layer below

struct Polyline {
  int pen = MAIN;
  std::vector<wxPoint> points;
};

struct ArcCall {
  wxPoint first, second, centre;
};

struct LayerPicture {
  std::vector<Polyline> runs;
  std::vector<ArcCall> arcs;
  int arc_pen = ARC;
};

struct Picture {
  std::vector<std::pair<wxPoint, wxPoint>> grid[2];  // fine, coarse
  bool bar = false;
  wxRect bar_rect, marker_rect;
  std::vector<LayerPicture> layers;
  size_t segments = 0, polylines = 0, arcs = 0;
};

// The grid lines and the layer bar of the view's bitmap (its size gives the scale).
void background(Picture& out, bool layer_bar, int layer, size_t layers) {
  Setup& s = setup();
  const double width = s.view->bitmap().GetWidth() - 1, height = s.view->bitmap().GetHeight() - 1;
  const double sx = width / BED.width, sy = height / BED.depth;
  const double steps[2] = {GRID.first, GRID.second};
  for (int g = 0; g < 2; ++g) {
    for (int k = 0; k <= int(BED.width / steps[g]); ++k) {
      int x = int(sx * k * steps[g]);
      out.grid[g].emplace_back(wxPoint(x, 0), wxPoint(x, int(height)));
    }
    for (int k = 0; k <= int(BED.depth / steps[g]); ++k) {
      int y = int(sy * (BED.depth - k * steps[g]));
      out.grid[g].emplace_back(wxPoint(0, y), wxPoint(int(width), y));
    }
  }
  out.bar = layer_bar;
  out.bar_rect = wxRect(int(width) - 15, 0, 15, int(height));
  int y = int((1 - (layer + 1) / double(layers)) * height);
  out.marker_rect = wxRect(int(width) - 14, y, 13, int(height) - 1);
}

// Layers [from, to] of the view as drawn in layer mode when `faded` (each layer below `to` in its
// shade, `to` in the colours of its moves), else as drawn in all-layers mode.
Picture picture(int from, int to, bool faded) {
  Setup& s = setup();
  Picture out;
  background(out, faded, to, s.viz.size());
  for (int v = from; v <= to; ++v) {
    const LayerSlice& slice = *s.viz[size_t(v)];
    const int fade = faded && v < to ? FADE0 + (to - v - 1) : -1;
    LayerPicture layer;
    if (fade >= 0) layer.arc_pen = fade;
    wxPoint last = s.view->bitmap_point(slice.start[0], slice.start[1]);
    int current = -1;
    auto flush = [&](Polyline& run) {
      if (run.points.size() == 1) run.points.push_back(run.points[0]);
      if (!run.points.empty()) layer.runs.push_back(std::move(run));
      run = Polyline{};
    };
    Polyline run;
    for (const SliceMove& m : slice.moves()) {
      wxPoint p = s.view->bitmap_point(m.x, m.y);
      ++out.segments;
      if (m.arc()) {
        flush(run);
        current = -1;
      } else {
        int want = fade >= 0 ? fade : (m.flags & (SliceMove::EXTRUDING | SliceMove::E_MOVES)) ? MAIN : TRAVEL;
        if (want != current) {
          flush(run);
          current = want;
          run.pen = want;
          run.points.push_back(last);
        }
        if (p != run.points.back()) run.points.push_back(p);
      }
      last = p;
    }
    flush(run);
    auto moves = slice.moves();
    for (const SliceArc& arc : slice.arcs()) {
      if (arc.move >= moves.size()) continue;
      const SliceMove& m = moves[arc.move];
      auto st = slice.start_of(arc.move);
      ArcCall call{s.view->bitmap_point(st[0], st[1]), s.view->bitmap_point(m.x, m.y),
                   s.view->bitmap_point(st[0] + arc.i, st[1] + arc.j)};
      if (m.flags & SliceMove::ARC_CW) std::swap(call.first, call.second);  // drawn counter-clockwise
      layer.arcs.push_back(call);
    }
    out.polylines += layer.runs.size();
    out.arcs += layer.arcs.size();
    out.layers.push_back(std::move(layer));
  }
  return out;
}

// The two pictures, made once (after the view has its bitmap, so its scale is the drawn one).
const Picture& layer_picture() {
  static Picture p = [] {
    Setup& s = setup();
    s.view->render_full();
    return picture(std::max(0, s.densest - Gviz::FADED_LAYERS), s.densest, true);
  }();
  return p;
}

const Picture& all_picture() {
  static Picture p = [] {
    Setup& s = setup();
    s.view->render_full();
    return picture(0, int(s.viz.size()) - 1, false);
  }();
  return p;
}

// Baseline: the picture drawn bare onto a bitmap of the view's size, with the view's pens and
// brushes and its plain (not antialiased) drawing, after clearing it to the bed's colour.
void baseline(benchmark::State& state, const Picture& pic) {
  Setup& s = setup();
  wxBitmap bitmap(s.view->bitmap().GetWidth(), s.view->bitmap().GetHeight(), 24);
  const int width = s.view->pen_width();
  std::vector<wxPen> pens{wxPen(gviz_colours::extrusion, width), wxPen(gviz_colours::travel, width),
                          wxPen(gviz_colours::arc, width), wxPen(gviz_colours::grid_fine, 1),
                          wxPen(gviz_colours::grid_coarse, 1)};
  for (int i = 0; i < Gviz::FADED_LAYERS; ++i) pens.emplace_back(gviz_colours::fade(i), width);
  const wxBrush bed(gviz_colours::background), bar(gviz_colours::layer_bar), marker(gviz_colours::layer_marker);
  for (auto _ : state) {
    wxMemoryDC dc(bitmap);
    if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
    dc.SetBackground(bed);
    dc.Clear();
    for (int g = 0; g < 2; ++g) {
      dc.SetPen(pens[size_t(GRID_FINE + g)]);
      for (const auto& [a, b] : pic.grid[g]) dc.DrawLine(a, b);
    }
    if (pic.bar) {
      dc.SetPen(*wxBLACK_PEN);
      dc.SetBrush(bar);
      dc.DrawRectangle(pic.bar_rect);
      dc.SetBrush(marker);
      dc.DrawRectangle(pic.marker_rect);
    }
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    int on_dc = -1;
    for (const LayerPicture& layer : pic.layers) {
      for (const Polyline& run : layer.runs) {
        if (run.pen != on_dc) dc.SetPen(pens[size_t(run.pen)]), on_dc = run.pen;
        dc.DrawLines(int(run.points.size()), run.points.data());
      }
      if (layer.arcs.empty()) continue;
      dc.SetPen(pens[size_t(layer.arc_pen)]), on_dc = layer.arc_pen;
      for (const ArcCall& a : layer.arcs) dc.DrawArc(a.first, a.second, a.centre);
    }
  }
  state.counters["segments"] = double(pic.segments);
  state.counters["polylines"] = double(pic.polylines);
}

void layer_view(benchmark::State& state) {
  Setup& s = setup();
  s.view->set_showall(false);
  s.view->show_viz_layer(s.densest);
  for (auto _ : state) s.view->render_full();
  state.counters["segments"] = double(layer_picture().segments);
}

void layer_baseline(benchmark::State& state) { baseline(state, layer_picture()); }

void all_view(benchmark::State& state) {
  Setup& s = setup();
  s.view->set_showall(true);
  for (auto _ : state) s.view->render_full();
  state.counters["segments"] = double(s.moves);
}

void all_baseline(benchmark::State& state) { baseline(state, all_picture()); }

}  // namespace

// Seven rounds of each; the repetitions of all four are interleaved (bench_report::initialize).
BENCHMARK(layer_baseline)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(7);
BENCHMARK(layer_view)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(7);
BENCHMARK(all_baseline)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(7);
BENCHMARK(all_view)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(7);

int main(int argc, char** argv) {
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "bench_gviz: cannot open the display (run it under xvfb-run)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  bench_report::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& s = setup();
  std::printf("program: %zu lines, %zu viz layers, %zu moves; densest layer %d with %zu moves; view %dx%d\n",
              s.program->size(), s.viz.size(), s.moves, s.densest, s.viz[size_t(s.densest)]->moves().size(), VIEW_SIDE,
              VIEW_SIDE);
  const Picture &layer = layer_picture(), &all = all_picture();
  std::printf("bare pictures: layer %zu segments in %zu polylines and %zu arcs; all %zu segments in %zu polylines and "
              "%zu arcs\n",
              layer.segments, layer.polylines, layer.arcs, all.segments, all.polylines, all.arcs);
  bench_report::Rounds rounds;
  benchmark::RunSpecifiedBenchmarks(&rounds);
  std::printf("\n");
  for (auto [figure, view, base] : {std::tuple{"2D view, densest layer over 6 faded", "layer_view", "layer_baseline"},
                                    std::tuple{"2D view, all layers", "all_view", "all_baseline"}})
    if (!rounds.of(view).empty() || !rounds.of(base).empty())
      bench_report::print_ratio(figure, "view", rounds.of(view), "bare draw", rounds.of(base));
  std::printf(
      "memory: the view holds %.3f bytes per move beyond the program (%zu bytes, heap growth of the load); "
      "the program's published slices hold %.1f bytes per move\n",
      double(s.view_bytes) / double(s.moves), s.view_bytes, double(s.slice_bytes) / double(s.moves));
  std::printf("memory: the view's own account (memory_bytes) after drawing: %.3f bytes per move\n",
              double(s.view->memory_bytes()) / double(s.moves));
  benchmark::Shutdown();
  s.frame->Destroy();
  wxTheApp->ProcessPendingEvents();
  wxEntryCleanup();
  return 0;
}
