// The main window's memory over repeated loads: the million-line program (the PrusaSlicer cube
// 280 times over, the file bench_tolvane loads) opened ten times in one window, each load waited
// for until every viewer has taken it in (the embedded 3D view built and uploaded its model, the
// separate 3D window, shown, copied and uploaded it), then the process's resident set size read
// from /proc/self/status. The baseline is the size after the first load, measured in the same
// run: every later load replaces the program and must give back what the one before held, so the
// tenth should stand within 10 % of the first. A small file loaded last shows what the big one
// leaves behind once it is gone, against the window before any load. The first load's growth over
// the empty window is also given per program line, split into the program's share (the same file
// loaded alone beforehand, as the window loads it) and the viewers'.
//
// The window runs under a wx application of its own in a fresh home folder (rc file: no RPC
// server, the embedded view and the separate window in 3D, or both 2D with --viz 2D).
//
// Needs an X display (run it under xvfb-run):
//   AMBREL_BENCH_DATA=build/bench-data xvfb-run -a build/bin/bench_tolvane_memory [--loads N] [--viz 2D|3D]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/wx.h>

#include <malloc.h>

#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "bench_data.hpp"
#include "bench_window.hpp"
#include "bench_wx.hpp"

using namespace ambrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double LOAD_TIMEOUT = 180;
// the event loop runs this long after a load before the reading (the viewers give freed pages back
// a second after their last upload)
constexpr double SETTLE_SECONDS = 2.0;
constexpr double GOAL_RATIO = 1.10;

using bench_window::say;

// The resident set size in MiB (VmRSS of /proc/self/status).
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return double(kib) / 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// The window's event loop runs until a condition holds, checked every 5 ms.
constexpr int CHECK_MS = 5;

bool run_until(const std::function<bool()>& done, double timeout) { return bench_wx::run_until(done, timeout, CHECK_MS); }
void run_for(double s) { bench_wx::run_for(s, CHECK_MS); }

// Whether a 3D viewer has the whole of `program` built and on the GPU.
bool model_uploaded(const gui::GcodeViewLoader& view, const std::shared_ptr<const GCode>& program) {
  auto model = view.current_model();
  return view.current_program() == program && model && model->fully_loaded() &&
         model->layers_loaded() == model->max_layers();
}

// The window's load of `file`, until the load has ended and every viewer shows it.
bool load(TolvaneWindow* w, const fs::path& file) {
  // only a weak hold on the program loaded so far: the load must be able to free it
  const std::weak_ptr<GCode> before = w->fgcode.get();
  w->load_gcode_async(file.string());
  if (!run_until([&] { return !w->loading_gcode && w->fgcode.get() && w->fgcode.get() != before.lock(); }, LOAD_TIMEOUT))
    return false;
  auto program = w->fgcode.get();
  auto shown = [&] {
    bool ok = true;
    if (auto* view = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz)) ok = ok && model_uploaded(*view, program);
    if (auto* window = w->viz_window())
      if (auto* frame = dynamic_cast<gui::GcodeViewFrame*>(&window->p()))
        ok = ok && (frame->IsShown() ? model_uploaded(*frame, program) : frame->current_program() == program);
    return ok;
  };
  if (!run_until(shown, LOAD_TIMEOUT)) return false;
  run_for(SETTLE_SECONDS);
  return true;
}

int bench(int loads, const fs::path& home, bool three_d) {
  const fs::path big = bench_data::big_program_path();
  const fs::path small = fs::path(AMBREL_FIXTURES) / "cube20_prusaslicer.gcode";
  const fs::path rc = home / "benchrc";
  std::ofstream(rc) << "set rpc_server False\nset mainviz " << (three_d ? "3D" : "2D") << "\nset viz3d "
                    << (three_d ? "True" : "False") << "\n";

  auto* w = bench_window::open_window<TolvaneWindow>("bench_tolvane_memory", rc);
  if (!w) return 1;
  w->show_viz_window();  // the separate viewer in use: it takes its own copy of every load
  run_for(1.0);
  const double empty = rss_mib();
  say("  window before any load: {:.0f} MiB", empty);
  // the program alone, loaded as the window loads it, to tell its share from the viewers'
  double program_mib = 0;
  {
    auto program = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
    program->load_file(big.string(), get_home_pos(default_build_dimensions));
    program_mib = rss_mib() - empty;
  }
  malloc_trim(0);
  say("  the program alone: {:.0f} MiB", program_mib);

  std::vector<double> after;
  // what each load left: once the next one is in, none of it may still be held
  std::vector<std::weak_ptr<const GCode>> programs;
  std::vector<std::weak_ptr<gui::GModel>> models;
  auto keep_track = [&] {
    programs.push_back(w->fgcode.get());
    if (auto* view = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz)) models.push_back(view->current_model());
    if (auto* window = w->viz_window())
      if (auto* frame = dynamic_cast<gui::GcodeViewFrame*>(&window->p())) models.push_back(frame->current_model());
  };
  auto still_held = [](const auto& list, size_t current) {
    size_t n = 0;
    for (size_t i = 0; i + current < list.size(); ++i) n += !list[i].expired();
    return n;
  };
  int status = 0;
  for (int i = 0; i < loads; ++i) {
    const auto t0 = Clock::now();
    if (!load(w, big)) {
      say("bench_tolvane_memory: load {} of {} did not end in time", i + 1, big.string());
      status = 1;
      break;
    }
    after.push_back(rss_mib());
    keep_track();
    say("  load {:2}: {:.0f} MiB ({:.1f} s)", i + 1, after.back(),
        std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::optional<double> small_after;
  const size_t views = models.size() / std::max<size_t>(programs.size(), 1);
  if (status == 0 && load(w, small)) {
    small_after = rss_mib();
    keep_track();
    say("  earlier programs still held: {} of {}; earlier viewer models still held: {} of {}",
        still_held(programs, 1), programs.size() - 1, still_held(models, views), models.size() - views);
  }

  bench_window::close_window(w);

  if (after.size() < 2) {
    say("memory: no figures (see the loads above)");
    return 1;
  }
  auto line_count = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  const size_t lines = line_count(big);
  const double ratio = after.back() / after.front();
  say("memory over {} loads of {} lines ({}): resident {:.0f} MiB after the first, {:.0f} MiB after the last: "
      "ratio last/first {:.3f} (goal <= {:.2f})",
      after.size(), lines, three_d ? "3D, with the separate 3D window" : "2D", after.front(), after.back(), ratio,
      GOAL_RATIO);
  const double viewers = (after.front() - empty - program_mib) * 1024 * 1024 / double(lines);
  say("  above the empty window: {:.0f} bytes per line in all, of which the program {:.0f} and the viewers {:.0f} "
      "({}; goal for the 3D viewers <= 200)",
      (after.front() - empty) * 1024 * 1024 / double(lines), program_mib * 1024 * 1024 / double(lines), viewers,
      three_d ? "the embedded 3D view and the separate 3D window" : "the embedded 2D view and the separate 2D window");
  if (small_after)
    say("  then a {}-line file: {:.0f} MiB, against {:.0f} MiB before any load: ratio {:.3f}",
        line_count(small), *small_after, empty, *small_after / empty);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int loads = 10;
  bool three_d = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--loads" && i + 1 < argc) {
      loads = std::max(2, std::atoi(argv[++i]));
    } else if (!bench_window::read_viz_option(argc, argv, i, three_d)) {
      std::fprintf(stderr, "usage: bench_tolvane_memory [--loads N] [--viz 2D|3D]\n");
      return 2;
    }
  }
  return bench_window::run_bench("bench_tolvane_memory", argv,
                                 [&](const fs::path& home) { return bench(loads, home, three_d); });
}
