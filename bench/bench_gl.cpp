// Build time and memory of the 3D G-code models (solid and line) on a real slicer file of over a
// million lines (the PrusaSlicer cube repeated 280 times with its heights shifted, generated once
// into the bench data folder), parsed once beforehand: only the models' work on the published
// slices is timed. Sizes: the first tenth of the program (about 0.1 M lines), the whole program
// (about 1 M) and the whole program three times over, stacked (about 3 M; its slices are copies of
// the parsed ones, shifted up).
//
// Baseline, measured in the same run: a bare loop that reads every move's 20 bytes once (the
// memory-bandwidth floor of any walk over the moves). Each model's time is printed per move and
// as a ratio to that floor, with the bytes its CPU arrays hold per extrusion move (as the model
// counts them, and as the heap grew), and the time the solid model's upload spends making its
// triangle lists (which it does not keep on the CPU side).
//
//   AMBREL_BENCH_DATA=/tmp/bench-data build/bin/bench_gl
//   AMBREL_BENCH_ROUNDS=5 (rounds per figure, best taken; default 3)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ambrel/base/log.hpp"
#include "ambrel/gl/actors.hpp"
#include "ambrel/model/gcoder.hpp"
#include "bench_data.hpp"

using namespace ambrel;
using namespace ambrel::gl;

namespace {

using Slices = std::vector<std::shared_ptr<const LayerSlice>>;
using Clock = std::chrono::steady_clock;

struct Input {
  const char* name;
  Slices slices;
  size_t lines = 0, moves = 0, extrusions = 0;
};

Input describe(const char* name, Slices slices) {
  Input in{name, std::move(slices)};
  for (auto& s : in.slices) {
    in.lines += s->line_count();
    in.moves += s->moves().size();
    for (auto& m : s->moves()) in.extrusions += m.extruding();
  }
  return in;
}

// The slices again, `copies` times, each copy `dz` above the one before.
Slices stacked(const Slices& base, int copies, float dz) {
  Slices out;
  uint32_t first = 0, layer = 0;
  for (int c = 0; c < copies; ++c)
    for (auto& s : base) {
      auto path = std::make_shared<LayerPath>(*s->path);
      for (auto& m : path->moves) m.z += float(c) * dz;
      auto n = std::make_shared<LayerSlice>(*s);
      n->path = path;
      n->layer = layer++;
      if (n->z) *n->z += double(c) * dz;
      n->start[2] += float(c) * dz;
      n->first = first;
      n->end = first + uint32_t(s->line_count());
      first = n->end;
      out.push_back(std::move(n));
    }
  return out;
}

int rounds() {
  const char* r = std::getenv("AMBREL_BENCH_ROUNDS");
  int n = r ? std::atoi(r) : 3;
  return std::max(1, n);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The floor: every move's 20 bytes read once.
double baseline(const Input& in) {
  double best = 1e30;
  for (int r = 0; r < rounds(); ++r) {
    auto t0 = Clock::now();
    uint64_t acc = 0;
    for (auto& s : in.slices)
      for (const SliceMove& m : s->moves()) {
        uint32_t w[5];
        std::memcpy(w, &m, sizeof w);
        acc += w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4];
      }
    benchmark::DoNotOptimize(acc);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

struct Built {
  double seconds = 1e30;
  double index_seconds = 1e30;  // making the triangle lists as an upload does (solid model)
  size_t model_bytes = 0;       // as the model counts its arrays
  size_t heap_bytes = 0;        // heap growth while building
};

template <class Model>
Built build(const Input& in) {
  Built b;
  for (int r = 0; r < rounds(); ++r) {
    size_t before = mallinfo2().uordblks;
    auto t0 = Clock::now();
    auto m = std::make_unique<Model>();
    for (auto& s : in.slices) m->load_layer(s);
    m->finish();
    b.seconds = std::min(b.seconds, seconds_since(t0));
    b.heap_bytes = mallinfo2().uordblks - before;
    b.model_bytes = m->cpu_bytes();
    if constexpr (std::is_same_v<Model, GcodeModel>) {
      std::vector<uint32_t> scratch;
      auto t1 = Clock::now();
      for (auto& layer : m->layers()) {
        scratch.clear();
        path_indices(static_cast<const PathLayer&>(*layer), scratch);
        benchmark::DoNotOptimize(scratch.data());
      }
      b.index_seconds = std::min(b.index_seconds, seconds_since(t1));
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_log_level(LogLevel::info);  // each build logs its time and vertex count at debug level
  auto path = bench_data::big_program_path();
  std::printf("parsing %s ...\n", path.c_str());
  auto t0 = Clock::now();
  auto program = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
  program->load_file(path.string());
  Slices all = program->view()->slices();
  std::printf("parsed in %.2f s (not counted below)\n\n", seconds_since(t0));

  size_t total_lines = 0;
  for (auto& s : all) total_lines += s->line_count();
  Slices tenth;
  for (auto& s : all) {
    if (s->end > total_lines / 10) break;
    tenth.push_back(s);
  }
  std::vector<Input> inputs;
  inputs.push_back(describe("0.1M", tenth));
  inputs.push_back(describe("1M", all));
  inputs.push_back(describe("3M", stacked(all, 3, float(bench_data::BIG_COPIES * 20))));

  std::printf("%-5s %9s %9s %9s | %8s | %-34s | %-34s\n", "size", "lines", "moves", "extrude", "floor",
              "solid model: time  ns/move  ratio  B/ext", "line model:  time  ns/move  ratio  B/ext");
  for (const Input& in : inputs) {
    double floor = baseline(in);
    Built solid = build<GcodeModel>(in);
    Built light = build<GcodeModelLight>(in);
    double per = 1e9 / double(in.moves);
    std::printf(
        "%-5s %9zu %9zu %9zu | %6.1fms | %8.3fs %7.1f %7.0fx %5.0f (heap %3.0f) | %8.3fs %7.1f %7.0fx %5.0f "
        "(heap %3.0f)\n",
        in.name, in.lines, in.moves, in.extrusions, floor * 1e3, solid.seconds, solid.seconds * per,
        solid.seconds / floor, double(solid.model_bytes) / double(in.extrusions),
        double(solid.heap_bytes) / double(in.extrusions), light.seconds, light.seconds * per, light.seconds / floor,
        double(light.model_bytes) / double(in.extrusions), double(light.heap_bytes) / double(in.extrusions));
    std::printf("      the solid model's triangle lists, made at upload: %.3f s (%.1f ns/move)\n", solid.index_seconds,
                solid.index_seconds * per);
  }
  std::printf(
      "\ngoals: the 1M-line solid model in at most 3 s, at most 250 B per extrusion move, ns/move flat "
      "from 0.1M to 3M (linear growth)\n");
  return 0;
}
