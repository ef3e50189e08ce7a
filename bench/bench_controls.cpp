// Repaint time of the instrument widgets of the manual controls, against a baseline measured in
// the same run: a bare blit of a bitmap of the widget's size (the pad's own background picture
// for the pads) onto a wxMemoryDC, which is the least any repaint of that area costs.
//  - xy_hover: the XY pad's draw() with a wedge hovered (picture, wedge, label discs);
//  - z_hover: the Z pad's draw() with a band hovered;
//  - graph_full: the temperature graph's draw() with every series full (grid, labels, curves).
// It prints each repaint's time and its ratio to the baseline; the goal is under 5 ms each.
//
// Needs an X display (run it under xvfb-run):
//   xvfb-run -a build/bin/bench_controls
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/wx.h>

#include "ambrel/gui/controls/graph.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"

using namespace ambrel::gui;

namespace {

constexpr int GRAPH_W = 400;
constexpr int GRAPH_H = 200;

struct Setup {
  wxFrame* frame = nullptr;
  XYButtons* xy = nullptr;
  ZButtons* z = nullptr;
  Graph* graph = nullptr;
  wxBitmap xy_picture, z_picture, graph_picture;
};

// A bitmap of the given size with something on it (the graph's baseline has no picture of its
// own).
wxBitmap filled_bitmap(int w, int h) {
  wxBitmap bitmap(w, h, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(wxColour(0xFA, 0xFA, 0xC7)));
  dc.Clear();
  return bitmap;
}

wxBitmap picture_of(const char* name) {
  wxImage image;
  if (!image.LoadFile(wxString(AMBREL_BIN_DIR) + "/images/" + name, wxBITMAP_TYPE_PNG)) {
    std::fprintf(stderr, "bench_controls: cannot read %s (build the pads' images first)\n", name);
    std::exit(1);
  }
  return wxBitmap(image);
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.frame = new wxFrame(nullptr, wxID_ANY, "controls");
    s.xy = new XYButtons(s.frame, [](double, double) {});
    s.z = new ZButtons(s.frame, [](double) {});
    s.graph = new Graph(s.frame, wxID_ANY, GraphColours{}, wxDefaultPosition, wxSize(GRAPH_W, GRAPH_H));
    s.frame->Show();
    s.xy->enable();
    s.z->enable();
    // Hover the 10 mm ring's right wedge and the Z pad's 1 mm band above the line.
    wxMouseEvent motion(wxEVT_MOTION);
    motion.m_x = 124 + 80;
    motion.m_y = 121 + 20;
    s.xy->ProcessWindowEvent(motion);
    motion.m_x = 30;
    motion.m_y = 118 - 40;
    s.z->ProcessWindowEvent(motion);
    // Every series full: a print warming up.
    s.graph->SetBedTargetTemperature(60);
    s.graph->SetExtruder0TargetTemperature(210);
    s.graph->SetExtruder1TargetTemperature(180);
    for (int i = 0; i <= kGraphXSteps; ++i) {
      s.graph->SetBedTemperature(std::min(60.0, 22 + i * 1.2));
      s.graph->SetExtruder0Temperature(std::min(209.5, 24 + i * 5.5 - std::sin(i) * 1.5));
      s.graph->SetExtruder1Temperature(std::min(180.0, 23 + i * 4.0));
      s.graph->SetFanPower(i > 30 ? 178 : 0);
      s.graph->updateTemperatures();
    }
    s.xy_picture = picture_of("control_xy.png");
    s.z_picture = picture_of("control_z.png");
    s.graph_picture = filled_bitmap(GRAPH_W, GRAPH_H);
    return s;
  }();
  return s;
}

// The bare blit of `picture` onto a memory DC of its size.
void blit(benchmark::State& state, const wxBitmap& picture) {
  wxBitmap target(picture.GetWidth(), picture.GetHeight(), 24);
  wxMemoryDC dc(target);
  for (auto _ : state) {
    dc.DrawBitmap(picture, 0, 0, true);
    benchmark::ClobberMemory();
  }
}

// The widget's own repaint onto a memory DC of its size.
void repaint(benchmark::State& state, BufferedCanvas& canvas) {
  const wxSize size = canvas.GetClientSize();
  wxBitmap target(size.x, size.y, 24);
  wxMemoryDC dc(target);
  for (auto _ : state) {
    canvas.draw(dc, size.x, size.y);
    benchmark::ClobberMemory();
  }
  state.counters["w"] = size.x;
  state.counters["h"] = size.y;
}

void xy_baseline(benchmark::State& state) { blit(state, setup().xy_picture); }
void xy_hover(benchmark::State& state) { repaint(state, *setup().xy); }
void z_baseline(benchmark::State& state) { blit(state, setup().z_picture); }
void z_hover(benchmark::State& state) { repaint(state, *setup().z); }
void graph_baseline(benchmark::State& state) { blit(state, setup().graph_picture); }
void graph_full(benchmark::State& state) { repaint(state, *setup().graph); }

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

BENCHMARK(xy_baseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(xy_hover)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(z_baseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(z_hover)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(graph_baseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(graph_full)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

int main(int argc, char** argv) {
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "bench_controls: cannot open the display (run it under xvfb-run)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  wxInitAllImageHandlers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& s = setup();
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* view, const char* base) {
    auto v = reporter.seconds.find(view), b = reporter.seconds.find(base);
    if (v == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
    std::printf("%-11s repaint %.3f ms, bare blit %.3f ms: ratio %.1f (goal: under 5 ms)\n", view, v->second * 1e3,
                b->second * 1e3, v->second / b->second);
  };
  ratio("xy_hover", "xy_baseline");
  ratio("z_hover", "z_baseline");
  ratio("graph_full", "graph_baseline");
  benchmark::Shutdown();
  s.frame->Destroy();
  wxTheApp->ProcessPendingEvents();
  wxEntryCleanup();
  return 0;
}
