// Load throughput and memory of the G-code model on a real slicer file of over a million lines
// (the PrusaSlicer cube repeated with its heights shifted, generated once into the bench data
// folder), against two baselines measured in the same run:
//  - bare_scan: a bare word-scanning loop over the text (the floor of any parser);
//  - tight_load: a tight, self-contained loop doing the same job as the model (read the file in
//    one piece, split lines, read the words, track position, extrusion and layers, estimate the
//    duration, and keep one compact record per line with its word values and the two index
//    arrays). It shares no code with the project.
// Besides the in-process figures, it runs the `gcoder` program and the tight loop as child
// processes on the big file, alternately, several rounds each, and prints the whole-process ratio
// (CPU time, user + system) and the peak memory per line of both, gross and net of what each
// process holds on an empty file.
// Every time figure prints its median and range over the rounds and the ratio of the medians.
//
//   AMBREL_BENCH_DATA=/tmp/bench-data build/bin/bench_gcoder
//   AMBREL_BENCH_ROUNDS=9 (child rounds, default 7)
//   AMBREL_GCODER=/path/to/gcoder (another build of the program to measure)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"
#include "bench_data.hpp"
#include "bench_report.hpp"
#include "bench_tight.hpp"

extern char** environ;

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

using bench_data::big_program_path;
using bench_data::read_file;

const std::string& big_program() {
  static std::string text = read_file(big_program_path());
  return text;
}

size_t count_lines(const std::string& t) { return size_t(std::count(t.begin(), t.end(), '\n')); }


// ---------------------------------------------------------------------------------------------
// In-process figures

// Baseline floor: the word scanning alone (letters, numbers read with from_chars), nothing kept.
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

// Baseline: the tight loop, reading the file itself as the model does. In one process the
// figures of the two are not comparable: the tight loop's big arrays come fresh from the system at
// every iteration (and are faulted in again), while the model's chunks are reused from the heap.
// The whole-process comparison below is the fair one.
void tight_load(benchmark::State& state) {
  size_t lines = count_lines(big_program());
  double per_line = 0;
  for (auto _ : state) {
    auto [buf, size] = tight::read(big_program_path().c_str());
    tight::Result r = tight::load(buf.get(), size);
    per_line = double(r.memory) / double(r.lines);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.counters["bytes_per_line"] = per_line;
}

template <class Program>
void load(benchmark::State& state) {
  size_t lines = count_lines(big_program());
  size_t text = big_program().size();
  double per_line = 0;
  {
    // one load before timing, so every timed one finds the heap as warm as the first finds it cold
    Program warm{GCodeOptions{.deferred = true}};
    warm.load_file(big_program_path().string());
  }
  for (auto _ : state) {
    Program g{GCodeOptions{.deferred = true}};
    g.load_file(big_program_path().string());
    benchmark::DoNotOptimize(g.filament_length);
    // records, word values and index, and the text they point into
    per_line = double(g.record_memory() + text) / double(g.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * lines));
  state.counters["lines"] = double(lines);
  state.counters["bytes_per_line"] = per_line;
}

// ---------------------------------------------------------------------------------------------
// Whole processes

struct Run {
  double cpu = 0;      // user + system seconds
  long peak_kib = 0;   // maximum resident set
  std::string output;  // what it printed
};

// The measuring process: runs the command as its own child and prints that child's CPU time and
// peak memory after its output. Measured from here rather than from the benchmark process, because
// a child's peak memory counts the memory of the process it was forked from, and this one is small
// (a fresh start of this program, a few MiB) where the benchmark process holds the big text.
int measure_main(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  std::fflush(stdout);
  double cpu =
      double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("\n@measured cpu=%.6f peak_kib=%ld status=%d\n", cpu, ru.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}

// Runs the command under the measuring process and returns its figures and output.
Run run_child(std::vector<std::string> args, const char* self) {
  args.insert(args.begin(), {self, "--measure"});
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  Run run;
  if (rc != 0) {
    close(pipefd[0]);
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.output.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = run.output.rfind("\n@measured ");
  int child_status = -1;
  if (at == std::string::npos ||
      std::sscanf(run.output.c_str() + at, "\n@measured cpu=%lf peak_kib=%ld status=%d", &run.cpu, &run.peak_kib,
                  &child_status) != 3 ||
      child_status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    run.cpu = -1;
  if (at != std::string::npos) run.output.resize(at);
  return run;
}

std::string line_with(const std::string& text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "(missing)";
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int whole_process(const char* self) {
  // AMBREL_GCODER names another build of the program to compare (an older one, say)
  const char* other = std::getenv("AMBREL_GCODER");
  std::string gcoder = other ? other : std::string(AMBREL_BIN_DIR) + "/gcoder";
  std::string big = big_program_path().string();
  size_t lines = count_lines(big_program());
  fs::path empty = big_program_path().parent_path() / "empty.gcode";
  std::ofstream(empty).close();
  int rounds = 7;
  if (const char* r = std::getenv("AMBREL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  std::string exe = fs::read_symlink(self).string();
  std::vector<std::string> model_args{gcoder, big}, tight_args{exe, "--tight-child", big};
  std::vector<double> model_cpu, tight_cpu;
  Run model_peak, tight_peak, model_empty, tight_empty;  // greatest peak, and the output of a round
  for (int k = 0; k < rounds; ++k) {
    // alternate which goes first, so neither always runs on a warmer machine
    Run a = run_child((k % 2) ? tight_args : model_args, self);
    Run b = run_child((k % 2) ? model_args : tight_args, self);
    Run& m = (k % 2) ? b : a;
    Run& t = (k % 2) ? a : b;
    if (m.cpu < 0 || t.cpu < 0) {
      std::fprintf(stderr, "a child failed (%s / %s)\n", gcoder.c_str(), self);
      return 1;
    }
    model_cpu.push_back(m.cpu);
    tight_cpu.push_back(t.cpu);
    if (k == 0) model_peak.output = m.output, tight_peak.output = t.output;
    model_peak.peak_kib = std::max(model_peak.peak_kib, m.peak_kib);
    tight_peak.peak_kib = std::max(tight_peak.peak_kib, t.peak_kib);
  }
  model_empty = run_child({gcoder, empty.string()}, self);
  tight_empty = run_child({exe, "--tight-child", empty.string()}, self);

  auto per_line = [&](long kib) { return double(kib) * 1024.0 / double(lines); };
  std::printf("\nWhole process on %s (%zu lines), CPU (user + system) of %d rounds, greatest peak memory:\n",
              big.c_str(), lines, rounds);
  std::printf(
      "  (on an empty file: gcoder %.1f MiB, tight loop %.1f MiB; a measured peak is never below the\n"
      "   measuring process's own few MiB)\n",
      double(model_empty.peak_kib) / 1024.0, double(tight_empty.peak_kib) / 1024.0);
  std::printf("  %-14s %7.1f MiB  %6.1f bytes/line (net of the empty-file process: %5.1f)\n", other ? other : "gcoder",
              double(model_peak.peak_kib) / 1024.0, per_line(model_peak.peak_kib),
              per_line(model_peak.peak_kib - model_empty.peak_kib));
  std::printf("  %-14s %7.1f MiB  %6.1f bytes/line (net of the empty-file process: %5.1f)\n", "tight loop",
              double(tight_peak.peak_kib) / 1024.0, per_line(tight_peak.peak_kib),
              per_line(tight_peak.peak_kib - tight_empty.peak_kib));
  std::printf("  memory of gcoder against the tight loop: %.2fx\n",
              double(model_peak.peak_kib) / double(tight_peak.peak_kib));
  bench_report::print_ratio("gcoder whole process, CPU", other ? other : "gcoder", model_cpu, "tight loop", tight_cpu);
  std::printf("  (goal: at most 1.25, a speed of at least 0.80 of the tight loop's)\n");
  // the two did the same job: the same layers and filament
  std::printf("  gcoder:     %s | %s\n", line_with(model_peak.output, "Number of layers").c_str(),
              line_with(model_peak.output, "Filament used").c_str());
  std::printf("  tight loop: %s | %s\n", line_with(tight_peak.output, "Number of layers").c_str(),
              line_with(tight_peak.output, "Filament used").c_str());
  return 0;
}

}  // namespace

// Seven rounds of each; the repetitions of all four are interleaved (bench_report::initialize).
BENCHMARK(bare_scan)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(7);
BENCHMARK(tight_load)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(load<GCode>)->Name("GCode_load")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(load<LightGCode>)->Name("LightGCode_load")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--tight-child") return tight::child_main(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "--measure") return measure_main(argv + 2);
  bench_report::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_report::Rounds rounds;
  benchmark::RunSpecifiedBenchmarks(&rounds);
  std::printf("\nIn process, %zu lines:\n", count_lines(big_program()));
  for (auto [figure, ours, base, base_name] :
       {std::tuple{"GCode load", "GCode_load", "tight_load", "tight loop"},
        std::tuple{"LightGCode load", "LightGCode_load", "tight_load", "tight loop"},
        std::tuple{"tight loop", "tight_load", "bare_scan", "bare word scan"}})
    if (!rounds.of(ours).empty() || !rounds.of(base).empty())
      bench_report::print_ratio(figure, ours == std::string_view("tight_load") ? "tight loop" : "ours",
                                rounds.of(ours), base_name, rounds.of(base));
  benchmark::Shutdown();
  return whole_process("/proc/self/exe");
}
