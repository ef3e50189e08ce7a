// Drawing speed and memory of the 2D layer view on a real slicer file of over a million lines (the
// PrusaSlicer cube repeated 280 times with its heights shifted, generated once into the bench data
// folder), against a baseline measured in the same run: the very same line segments, already in
// pixels, drawn one DrawLine call each onto a wxMemoryDC of the same size with the same pen and the
// same (plain, not antialiased) drawing, in a bare loop. Two cases:
//  - layer: a full redraw of the densest layer with the six layers below it faded (what stepping
//    through layers costs);
//  - all: a full redraw of every layer at once (the embedded view after a load or a zoom).
// It prints each ratio (view / baseline) and the memory the view holds per move beyond the
// program, measured as the heap growth of loading the program into a view.
//
// Needs an X display (run it under xvfb-run):
//   AMBREL_BENCH_DATA=/tmp/bench-data xvfb-run -a build/bin/bench_gviz
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/wx.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "bench_data.hpp"

using namespace ambrel;
using namespace ambrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr int VIEW_SIDE = 800;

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
    s.view = new Gviz(s.frame, wxSize(VIEW_SIDE, VIEW_SIDE));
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

// The segments a full redraw draws, in bitmap pixels: layers [from, to] of the view.
std::vector<std::pair<wxPoint, wxPoint>> segments(int from, int to) {
  Setup& s = setup();
  std::vector<std::pair<wxPoint, wxPoint>> out;
  for (int v = from; v <= to; ++v) {
    const LayerSlice& slice = *s.viz[size_t(v)];
    auto start = slice.start;
    wxPoint last = s.view->bitmap_point(start[0], start[1]);
    for (const SliceMove& m : slice.moves()) {
      wxPoint p = s.view->bitmap_point(m.x, m.y);
      out.emplace_back(last, p);
      last = p;
    }
  }
  return out;
}

void baseline(benchmark::State& state, const std::vector<std::pair<wxPoint, wxPoint>>& segs) {
  Setup& s = setup();
  wxBitmap bitmap(s.view->bitmap().GetWidth(), s.view->bitmap().GetHeight(), 24);
  wxPen pen(*wxBLACK, s.view->pen_width());
  for (auto _ : state) {
    wxMemoryDC dc(bitmap);
    if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetPen(pen);
    for (const auto& [a, b] : segs) dc.DrawLine(a, b);
  }
  state.counters["segments"] = double(segs.size());
}

void layer_view(benchmark::State& state) {
  Setup& s = setup();
  s.view->set_showall(false);
  s.view->show_viz_layer(s.densest);
  for (auto _ : state) s.view->render_full();
  state.counters["segments"] = double(segments(std::max(0, s.densest - 6), s.densest).size());
}

void layer_baseline(benchmark::State& state) {
  Setup& s = setup();
  s.view->render_full();  // the bitmap size
  baseline(state, segments(std::max(0, s.densest - 6), s.densest));
}

void all_view(benchmark::State& state) {
  Setup& s = setup();
  s.view->set_showall(true);
  for (auto _ : state) s.view->render_full();
  state.counters["segments"] = double(s.moves);
}

void all_baseline(benchmark::State& state) {
  Setup& s = setup();
  s.view->render_full();
  baseline(state, segments(0, int(s.viz.size()) - 1));
}

// Keeps each run's time per iteration for the ratios.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration)
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(layer_baseline)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(layer_view)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(all_baseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(all_view)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "bench_gviz: cannot open the display (run it under xvfb-run)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& s = setup();
  std::printf("program: %zu lines, %zu viz layers, %zu moves; densest layer %d with %zu moves; view %dx%d\n",
              s.program->size(), s.viz.size(), s.moves, s.densest, s.viz[size_t(s.densest)]->moves().size(), VIEW_SIDE,
              VIEW_SIDE);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* view, const char* base) {
    auto v = reporter.seconds.find(view), b = reporter.seconds.find(base);
    if (v == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
    std::printf("%-12s view %.2f ms, baseline %.2f ms: ratio %.3f\n", view, v->second * 1e3, b->second * 1e3,
                v->second / b->second);
  };
  ratio("layer_view", "layer_baseline");
  ratio("all_view", "all_baseline");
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
