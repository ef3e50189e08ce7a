// Load throughput and memory of the G-code model on a real slicer file of over a million lines
// (the PrusaSlicer cube repeated with its heights shifted, generated once into the bench data
// folder), next to a bare word-scanning loop over the same text as the baseline.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Shifts every Z word of a move line by dz.
std::string shift_z(std::string_view line, double dz) {
  if (!(line.starts_with("G1 ") || line.starts_with("G0 "))) return std::string(line);
  size_t z = line.find(" Z");
  if (z == std::string_view::npos) return std::string(line);
  size_t b = z + 2, e = b;
  while (e < line.size() && (isdigit((unsigned char)line[e]) || line[e] == '.' || line[e] == '-')) ++e;
  auto v = parse_double(line.substr(b, e - b));
  if (!v) return std::string(line);
  return std::string(line.substr(0, b)) + fmt::format("{:.3f}", *v + dz) + std::string(line.substr(e));
}

const std::string& big_program() {
  static std::string text = [] {
    const char* dir = std::getenv("AMBREL_BENCH_DATA");
    fs::path folder = dir ? dir : "build/bench-data";
    fs::create_directories(folder);
    fs::path path = folder / "cube20_x280.gcode";
    if (fs::exists(path)) return read_file(path);
    std::string src = read_file(fs::path(AMBREL_FIXTURES) / "cube20_prusaslicer.gcode");
    std::vector<std::string_view> lines;
    for (size_t p = 0; p < src.size();) {
      size_t nl = src.find('\n', p);
      if (nl == std::string::npos) nl = src.size();
      lines.emplace_back(src.data() + p, nl - p);
      p = nl + 1;
    }
    std::string out;
    for (int copy = 0; copy < 280; ++copy)
      for (std::string_view l : lines) {
        out += shift_z(l, copy * 20.0);
        out += '\n';
      }
    std::ofstream(path, std::ios::binary) << out;
    return out;
  }();
  return text;
}

size_t count_lines(const std::string& t) { return size_t(std::count(t.begin(), t.end(), '\n')); }

template <class Program>
void load(benchmark::State& state) {
  const std::string& text = big_program();
  size_t lines = count_lines(text);
  double per_line = 0;
  for (auto _ : state) {
    Program g{GCodeOptions{.home_pos = {}, .layer_callback = {}, .deferred = true}};
    g.prepare_text(text);
    benchmark::DoNotOptimize(g.filament_length);
    per_line = double(g.record_memory()) / double(g.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["lines"] = double(lines);
  state.counters["bytes_per_line"] = per_line;
}

// Baseline: the same word scanning (letters, numbers read with from_chars) with no model built.
void bare_scan(benchmark::State& state) {
  const std::string& text = big_program();
  size_t lines = count_lines(text);
  for (auto _ : state) {
    double sum = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      char c = *p | 0x20;
      if (c == ';') {
        while (p < end && *p != '\n') ++p;
        continue;
      }
      if (c == 'x' || c == 'y' || c == 'z' || c == 'e' || c == 'f' || c == 'g' || c == 'm') {
        double v;
        auto r = std::from_chars(p + 1, end, v);
        if (r.ec == std::errc()) {
          sum += v;
          p = r.ptr;
          continue;
        }
      }
      ++p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(bare_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(load<GCode>)->Name("GCode_load")->Unit(benchmark::kMillisecond);
BENCHMARK(load<LightGCode>)->Name("LightGCode_load")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
