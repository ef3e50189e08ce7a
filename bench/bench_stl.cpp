// STL reading throughput on a sphere of about a million facets (OpenSCAD's
// sphere(r = 40, $fn = 1000), converted to binary by admesh; both made once into the bench
// data folder), next to `admesh -c` reading the same files in the same run as the baseline.
// Prints facets/s for both readers and the ratio per format.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ambrel/mesh/stltool.hpp"
#include "ambrel/base/utils.hpp"

// Times reading one large sphere in binary and ASCII STL with the project's own reader and with an
// admesh child process. The first call to data() finds or builds the two files and counts their
// facets, and each benchmark takes its paths and expected count from that shared result. The
// benchmarks turn iterations times facets into a rate, which the reporter stores by function name.
// main then pairs those names to print the ratios, so it has to run the benchmarks first.
extern char** environ;

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// Runs a program from a word list (no shell) with its output discarded; true on exit 0.
bool run_quietly(const std::vector<std::string>& words) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers borrow from words, which must outlive the spawn; the null added after them ends
  // the list as posix_spawnp requires.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child has been reaped and status
  // is filled in.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal counts as a failure, just like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Data {
  fs::path ascii, binary;
  std::size_t facets = 0;
  bool have_admesh = false;
};

// A UV sphere written by our own writer, for machines without openscad or admesh.
void write_own_sphere(const fs::path& ascii, const fs::path& binary) {
  // 500 rings of 1000 segments, with two triangles per cell, give 1,000,000 facets.
  constexpr int kRings = 500, kSegments = 1000;
  constexpr double r = 40, pi = 3.14159265358979323846;
  auto point = [&](int ring, int seg) {
    double th = pi * ring / kRings, ph = 2 * pi * seg / kSegments;
    return Vec3(r * std::sin(th) * std::cos(ph), r * std::sin(th) * std::sin(ph), r * std::cos(th));
  };
  std::vector<Facet> facets;
  for (int i = 0; i < kRings; ++i)
    for (int j = 0; j < kSegments; ++j) {
      // The four corners of one cell; the diagonal from a to c splits it into two triangles with
      // the same winding. At j = 999 the next segment is at 2 pi, which closes the seam.
      Vec3 a = point(i, j), b = point(i + 1, j), c = point(i + 1, j + 1), d = point(i, j + 1);
      facets.push_back(genfacet(a, b, c));
      facets.push_back(genfacet(a, c, d));
    }
  emitstl(ascii.string(), facets, "sphere", false);
  emitstl(binary.string(), facets);
}

// Built on the first call and kept for the whole process, so later calls inside timed loops only
// return a reference.
const Data& data() {
  static Data d = [] {
    const char* env = std::getenv("AMBREL_BENCH_DATA");
    fs::path folder = env ? env : "build/bench-data";
    fs::create_directories(folder);
    Data out;
    out.ascii = folder / "sphere40_fn1000_ascii.stl";
    out.binary = folder / "sphere40_fn1000_binary.stl";
    // Probed on every run, because the sphere files may be left from an earlier run while admesh
    // is no longer there.
    out.have_admesh = run_quietly({"admesh", "--version"});
    if (!fs::exists(out.ascii) || !fs::exists(out.binary)) {
      std::fprintf(stderr, "bench_stl: making the sphere files in %s (once)\n", folder.c_str());
      fs::path scad = folder / "sphere40_fn1000.scad", tmp_a = folder / "tmp_ascii.stl",
               tmp_b = folder / "tmp_binary.stl";
      std::FILE* f = std::fopen(scad.c_str(), "w");
      if (f) {
        std::fputs("sphere(r = 40, $fn = 1000);\n", f);
        std::fclose(f);
      }
      // If either step fails, both temporary files are rewritten from one facet list, so the two
      // formats still describe the same mesh.
      if (!(run_quietly({"openscad", "-o", tmp_a.string(), scad.string()}) &&
            run_quietly({"admesh", "-c", "-b", tmp_b.string(), tmp_a.string()}))) {
        std::fprintf(stderr, "bench_stl: openscad or admesh missing, writing our own sphere\n");
        write_own_sphere(tmp_a, tmp_b);
      }
      // The final names appear only after writing has ended, so an interrupted build is not taken
      // for a finished one. A stop between the two renames leaves the ASCII file missing, and the
      // next run makes both again.
      fs::rename(tmp_b, out.binary);
      fs::rename(tmp_a, out.ascii);
    }
    // The project's reader supplies this count from the binary file, and it serves as the expected
    // count for both formats.
    out.facets = stl(out.binary.string()).facets().size();
    return out;
  }();
  return d;
}

void read_ours(benchmark::State& state, const fs::path& file) {
  for (auto _ : state) {
    stl model(file.string());
    benchmark::DoNotOptimize(model.facets().data());
    if (model.facets().size() != data().facets) state.SkipWithError("wrong facet count");
  }
  // Eight iterations over 1,000,000 facets make 8,000,000 items; in 2 s of real time that is
  // 4,000,000 facets/s.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().facets));
}

void read_admesh(benchmark::State& state, const fs::path& file) {
  if (!data().have_admesh) {
    state.SkipWithError("admesh is not installed");
    // Once the state is skipped, this loop makes no passes.
    for (auto _ : state) {
    }
    return;
  }
  // Each iteration includes starting the process and waiting for its exit, as well as the reading.
  for (auto _ : state)
    if (!run_quietly({"admesh", "-c", file.string()})) state.SkipWithError("admesh failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().facets));
}

void BM_StlBinary_Ambrel(benchmark::State& s) { read_ours(s, data().binary); }
void BM_StlBinary_AdmeshC(benchmark::State& s) { read_admesh(s, data().binary); }
void BM_StlAscii_Ambrel(benchmark::State& s) { read_ours(s, data().ascii); }
void BM_StlAscii_AdmeshC(benchmark::State& s) { read_admesh(s, data().ascii); }

// Real time is needed for a fair rate, since admesh works in a child process whose CPU time is not
// the benchmark thread's.
BENCHMARK(BM_StlBinary_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_StlBinary_AdmeshC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_StlAscii_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StlAscii_AdmeshC)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each run's facets/s for the summary after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // Keyed by the function name alone (the run name adds "/iterations:N/real_time").
      const std::string name = r.benchmark_name();
      // "BM_StlAscii_Ambrel/iterations:3/real_time" is stored as "BM_StlAscii_Ambrel". Runs with
      // an error leave no entry, which the summary relies on.
      if (!r.error_occurred && it != r.counters.end()) rate[name.substr(0, name.find('/'))] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Drops log messages, keeping them out of the results table.
  set_log_sink([](LogLevel, std::string_view) {});
  data();  // make the files before any timing
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("STL reading, {} facets (facets/s, real time):\n", data().facets);
  for (auto [label, ours, theirs, target] : {std::tuple{"binary", "BM_StlBinary_Ambrel", "BM_StlBinary_AdmeshC", 1},
                                             std::tuple{"ascii ", "BM_StlAscii_Ambrel", "BM_StlAscii_AdmeshC", 3}}) {
    auto a = reporter.rate.find(ours), b = reporter.rate.find(theirs);
    // A benchmark left out by a command-line filter has no rate, so its row is skipped.
    if (a == reporter.rate.end()) continue;
    if (b == reporter.rate.end()) {
      fmt::print("  {}  ambrel {:.3g}   admesh -c: not run\n", label, a->second);
      continue;
    }
    // Rates of 6e6 and 2e6 print a ratio of 3.00. The target is only printed and does not affect
    // the exit status.
    fmt::print("  {}  ambrel {:.3g}   admesh -c {:.3g}   ratio {:.2f} (target >= {})\n", label, a->second, b->second,
               a->second / b->second, target);
  }
  benchmark::Shutdown();
  return 0;
}
