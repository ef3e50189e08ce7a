// The projector's display window during an exposure cycle (no printer: a dry run), on a
// 2560 x 1440 frame, for the SL1 fixture's layer images and the Slic3r SVG's layers:
//  - the delay from the start of an exposure step to the layer painted on the screen, against
//    the bare blit of an already decoded bitmap of the same size into a plain window;
//  - the exposure actually shown (painted to hidden, from the window's clock stamps) against
//    the exposure time set;
//  - for reference, what decoding or rendering one layer costs, the work done in the blank
//    before each exposure.
// Run it under xvfb-run with a screen of at least 2560 x 1440 (scripts/bench does).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>

#include "ambrel/gui/projector/displayframe.hpp"
#include "ambrel/projector/sources.hpp"
#include "bench_wx.hpp"

using namespace ambrel::gui::projector;
using ambrel::projector::JobKind;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;
const wxSize kFrame{2560, 1440};
constexpr double kExposure = 0.15;  // s
constexpr std::size_t kLayers = 12;
constexpr int kBlits = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop for `ms_total` milliseconds, or until `done` holds.
template <class Done>
bool pump_until(Done done, int ms_total) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms_total);
  while (Clock::now() < end) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    loop->ProcessIdle();
    if (done()) return true;
    wxMilliSleep(1);
  }
  return done();
}
void pump(int ms_total) {
  pump_until([] { return false; }, ms_total);
}

struct Stats {
  double median = 0, worst = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.worst = v.back();
  return s;
}

// The baseline: a plain window that paints one decoded bitmap; the time from asking for the
// paint to the paint done.
Stats blit_baseline(const wxBitmap& bitmap) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "blit", wxPoint(0, 0), kFrame);
  auto* panel = new wxPanel(frame);
  panel->SetBackgroundStyle(wxBG_STYLE_PAINT);
  Clock::time_point painted;
  panel->Bind(wxEVT_PAINT, [&](wxPaintEvent&) {
    wxPaintDC dc(panel);
    dc.DrawBitmap(bitmap, 0, 0);
    painted = Clock::now();
  });
  frame->ShowFullScreen(true, wxFULLSCREEN_ALL);
  pump(300);
  std::vector<double> times;
  for (int i = 0; i < kBlits; ++i) {
    const auto start = Clock::now();
    panel->Refresh(false);
    panel->Update();
    pump_until([&] { return painted >= start; }, 1000);
    times.push_back(ms(painted - start));
    pump(5);
  }
  frame->Destroy();
  pump(100);
  return stats(times);
}

struct CycleFigures {
  Stats on_screen;    // exposure step to layer painted, ms
  Stats shown;        // painted to hidden, ms
  Stats shown_error;  // |painted to hidden - exposure set|, ms
  Stats render;       // one layer decoded or rendered into the frame image, ms
  std::size_t measured = 0;
};

CycleFigures run_cycle(JobKind kind, std::vector<std::string> layers, double projected_width) {
  CycleFigures out;
  DisplayFrame* display = nullptr;
  std::vector<double> delays, shown, errors;
  DisplayHooks hooks;
  hooks.status = [&](const std::string& s) {
    // the lift step follows the hiding: this layer's stamps are complete
    if (display && s.rfind("Lowering", 0) == 0) {
      const auto& st = display->exposure_stamps();
      if (st.painted > st.started && st.hidden > st.painted) {
        delays.push_back(ms(st.painted - st.started));
        shown.push_back(ms(st.hidden - st.painted));
        errors.push_back(std::abs(ms(st.hidden - st.painted) - kExposure * 1000));
      }
    }
  };
  display = new DisplayFrame(nullptr, {}, {}, hooks, kFrame);
  display->slicer = kind;
  display->projected_width = projected_width;
  display->dpi = ambrel::projector::get_dpi(kFrame.x, projected_width);
  display->Show();
  display->set_fullscreen(true, 0);
  pump(300);

  // what the blank now absorbs: drawing a layer from its file
  std::vector<double> renders;
  for (std::size_t i = 0; i < std::min<std::size_t>(layers.size(), 6); ++i) {
    const auto start = Clock::now();
    display->draw_layer(layers[i]);
    renders.push_back(ms(Clock::now() - start));
  }
  out.render = stats(renders);

  CycleSettings cycle;
  layers.resize(std::min(layers.size(), kLayers));
  cycle.layers = layers;
  cycle.interval = kExposure;
  cycle.pause = 0.02;
  cycle.size = kFrame;
  display->present(cycle);
  pump_until([&] { return !display->running(); }, 60000);
  out.on_screen = stats(delays);
  out.shown = stats(shown);
  out.shown_error = stats(errors);
  out.measured = delays.size();
  display->stop_timers();
  display->Destroy();
  pump(100);
  return out;
}

int bench() {
  auto sl1 = ambrel::projector::load_job(kFixtures + "/cube20.sl1");
  auto svg = ambrel::projector::parse_svg(kFixtures + "/cube20_slic3r.svg");
  if (!sl1 || !svg) {
    std::fprintf(stderr, "bench_projector_display: cannot load the fixtures\n");
    return 1;
  }
  // the baseline bitmap: an SL1 layer decoded and turned to the frame once
  wxImage decoded(wxString::FromUTF8(sl1->layers[sl1->layers.size() / 2]));
  if (decoded.GetWidth() < decoded.GetHeight()) decoded = decoded.Rotate90(false);
  const wxBitmap bitmap(decoded);
  const Stats blit = blit_baseline(bitmap);

  struct Row {
    const char* label;
    CycleFigures f;
  };
  std::vector<Row> rows;
  rows.push_back({"SL1 layer (PNG)", run_cycle(JobKind::PrusaSlicer, sl1->layers, 120.0)});
  rows.push_back({"SVG layer (Slic3r)", run_cycle(JobKind::Slic3r, svg->layers, 120.0)});

  fmt::print("Projector display, {}x{} frame, {} layers per cycle, exposure {:.0f} ms (median / worst):\n", kFrame.x,
             kFrame.y, kLayers, kExposure * 1000);
  fmt::print("  baseline blit of a decoded bitmap    {:7.2f} / {:7.2f} ms\n", blit.median, blit.worst);
  for (const Row& r : rows) {
    fmt::print("  {:<19} exposure start to on screen {:7.2f} / {:7.2f} ms   ratio {:.2f} (aim under 20 ms)\n", r.label,
               r.f.on_screen.median, r.f.on_screen.worst, r.f.on_screen.median / blit.median);
    fmt::print("  {:<19} exposure shown              {:7.2f} / {:7.2f} ms   ratio {:.3f} to the {:.0f} ms set\n",
               r.label, r.f.shown.median, r.f.shown.worst, r.f.shown.median / (kExposure * 1000), kExposure * 1000);
    fmt::print("  {:<19} exposure shown minus set    {:7.2f} / {:7.2f} ms   ({} layers, aim within 10 ms)\n", r.label,
               r.f.shown_error.median, r.f.shown_error.worst, r.f.measured);
    fmt::print("  {:<19} drawing from the file       {:7.2f} / {:7.2f} ms   (done in the blank before)\n", r.label,
               r.f.render.median, r.f.render.worst);
  }
  return rows[0].f.measured && rows[1].f.measured ? 0 : 1;
}

}  // namespace

int main(int, char** argv) {
  return bench_wx::run_app("bench_projector_display", argv, [] {
    // an active loop of our own, pumped by pump_until: timers, paints and posted calls run
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    return bench();
  });
}
