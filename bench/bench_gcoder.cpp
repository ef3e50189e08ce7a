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
// The tight loop: the model's job written plainly, with nothing shared with the project.

namespace tight {

struct Record {  // 40 bytes
  uint32_t text_off = 0, text_len = 0;
  uint32_t words = 0;  // index of the first word value in the pool
  uint8_t code = 0, mask = 0, tool = 0, extruding = 0;
  double x = 0, y = 0, z = 0;  // position after the line
};

enum : uint8_t { NONE, OTHER, G0, G1, G2, G3, G4, G28, G90, G91, G92, M82, M83, T };

struct Result {
  size_t lines = 0, layers = 0;
  double filament = 0, seconds = 0;
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  size_t memory = 0;  // bytes held for the records, word values, index and text
};

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Loads `text` (kept as given) and returns the figures.
Result load(const char* text, size_t size) {
  // count the lines first, so every array is sized once
  size_t expected = 1;
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(text + size - p)))); ++p)
    ++expected;
  std::vector<Record> recs;
  std::vector<double> pool;
  std::vector<uint32_t> layer_of, index_in_layer;
  recs.reserve(expected);
  pool.reserve(expected * 3);
  layer_of.reserve(expected);
  index_in_layer.reserve(expected);

  bool relative = false, relative_e = false;
  double x = 0, y = 0, z = 0, e = 0, ox = 0, oy = 0, oz = 0, oe = 0, total_e = 0, max_e = 0;
  int tool = 0;
  // duration estimate
  double lx = 0, ly = 0, lz = 0, le = 0, lf = 0, ldx = 0, ldy = 0, seconds = 0;
  // layers
  bool have_z = false, prev_have_z = false, chunk_extr = false;
  double layer_z = 0, prev_z = 0, last_layer_z = 0;
  bool last_layer_has_z = false;
  size_t layers = 0, layer_count = 0;
  uint32_t chunk_start = 0;
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
  double txmin = INFINITY, txmax = -INFINITY, tymin = INFINITY, tymax = -INFINITY;
  bool have_last = false;

  auto close_chunk = [&](uint32_t end, bool zset, double zv, bool extrusion) {
    if (end == chunk_start) return;
    bool same = zset == last_layer_has_z && (!zset || zv == last_layer_z);
    if (layers == 0 || (extrusion && !same)) {
      ++layers;
      layer_count = 0;
      last_layer_has_z = zset;
      last_layer_z = zv;
    }
    for (uint32_t k = chunk_start; k < end; ++k) {
      layer_of.push_back(uint32_t(layers - 1));
      index_in_layer.push_back(uint32_t(layer_count++));
    }
    chunk_start = end;
  };

  const char* p = text;
  const char* end = text + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* le_ = nl ? nl : end;
    const char* b = p;
    p = nl ? nl + 1 : end;
    while (b < le_ && space(*b)) ++b;
    const char* q = le_;
    while (q > b && space(q[-1])) --q;
    if (b == q) continue;

    Record r;
    r.text_off = uint32_t(b - text);
    r.text_len = uint32_t(q - b);
    r.words = uint32_t(pool.size());
    // command: the first word (after a line number)
    const char* c = b;
    if ((*c == 'N' || *c == 'n')) {
      ++c;
      while (c < q && (*c == '-' || (*c >= '0' && *c <= '9'))) ++c;
      while (c < q && *c == ' ') ++c;
    }
    uint8_t code = NONE;
    if (c < q && *c != ';' && *c != '(') {
      char letter = char(*c & ~0x20);
      const char* n = c + 1;
      const char* ne = n;
      while (ne < q && *ne >= '0' && *ne <= '9') ++ne;
      std::string_view num(n, size_t(ne - n));
      code = OTHER;
      if (letter == 'G') {
        if (num == "0")
          code = G0;
        else if (num == "1")
          code = G1;
        else if (num == "2")
          code = G2;
        else if (num == "3")
          code = G3;
        else if (num == "4")
          code = G4;
        else if (num == "28")
          code = G28;
        else if (num == "90")
          code = G90;
        else if (num == "91")
          code = G91;
        else if (num == "92")
          code = G92;
      } else if (letter == 'M') {
        if (num == "82")
          code = M82;
        else if (num == "83")
          code = M83;
      } else if (letter == 'T') {
        code = T;
        int t = 0;
        if (std::from_chars(n, ne, t).ec == std::errc() && t >= 0 && t < 256) tool = t;
      }
      c = ne;
    }
    r.code = code;
    // words of G commands, up to a comment
    double w[7];
    uint8_t mask = 0;
    if (code >= G0 && code <= G92) {
      while (c < q && *c != ';') {
        char l = char(*c | 0x20);
        int k = l == 'x'   ? 0
                : l == 'y' ? 1
                : l == 'z' ? 2
                : l == 'e' ? 3
                : l == 'f' ? 4
                : l == 'i' ? 5
                : l == 'j' ? 6
                           : -1;
        if (k >= 0) {
          const char* n = c + 1;
          if (n < q && *n == '+') ++n;
          double v;
          auto res = std::from_chars(n, q, v);
          if (res.ec == std::errc()) {
            w[k] = v;
            mask |= uint8_t(1u << k);
            c = res.ptr;
            continue;
          }
        }
        ++c;
      }
      for (int k = 0; k < 7; ++k)
        if (mask & (1u << k)) pool.push_back(w[k]);
    }
    r.mask = mask;
    r.tool = uint8_t(tool);
    bool has_x = mask & 1, has_y = mask & 2, has_z = mask & 4, has_e = mask & 8, has_f = mask & 16;
    bool move = code >= G0 && code <= G3;
    bool extruding = false, mine = false;
    switch (code) {
      case G90:
        relative = relative_e = false;
        break;
      case G91:
        relative = relative_e = true;
        break;
      case M82:
        relative_e = false;
        break;
      case M83:
        relative_e = true;
        break;
      case G28:
        if (!(has_x || has_y || has_z) || has_x) x = 0, ox = 0;
        if (!(has_x || has_y || has_z) || has_y) y = 0, oy = 0;
        if (!(has_x || has_y || has_z) || has_z) z = 0, oz = 0;
        break;
      case G92:
        if (has_x) ox = x - w[0];
        if (has_y) oy = y - w[1];
        if (has_z) oz = z - w[2];
        if (has_e) oe = e - w[3];
        if (has_z) have_z = true, layer_z = w[2];
        break;
      default:
        break;
    }
    if (move) {
      if (relative) {
        x += has_x ? w[0] : 0;
        y += has_y ? w[1] : 0;
        z += has_z ? w[2] : 0;
      } else {
        if (has_x) x = w[0] + ox;
        if (has_y) y = w[1] + oy;
        if (has_z) z = w[2] + oz;
      }
      if (has_e) {
        double ne = relative_e ? e + w[3] : w[3] + oe;
        extruding = ne > e;
        total_e += ne - e;
        e = ne;
        max_e = std::max(max_e, total_e);
        mine = extruding && (has_x || has_y);
      }
      if (has_z) {
        if (relative && have_z)
          layer_z += w[2];
        else
          layer_z = w[2], have_z = true;
      }
      if (extruding) {
        xmin = std::min(xmin, x), xmax = std::max(xmax, x), ymin = std::min(ymin, y), ymax = std::max(ymax, y);
        if (have_last)
          xmin = std::min(xmin, lx), xmax = std::max(xmax, lx), ymin = std::min(ymin, ly), ymax = std::max(ymax, ly);
      }
      if (max_e <= 0)
        txmin = std::min(txmin, x), txmax = std::max(txmax, x), tymin = std::min(tymin, y), tymax = std::max(tymax, y);
      if (code == G0 || code == G1) {
        double nx = has_x ? w[0] : lx, ny = has_y ? w[1] : ly, nz = has_z ? w[2] : lz, nE = has_e ? w[3] : le;
        double f = (has_f && w[4] > 0) ? w[4] / 60.0 : lf;
        double dx = nx - lx, dy = ny - ly;
        if (dx * ldx + dy * ldy <= 0) lf = 0;
        double dist = std::sqrt(dx * dx + dy * dy);
        if (dist == 0)
          dist = has_z ? std::fabs(relative ? w[2] : w[2] - lz) : has_e ? std::fabs(relative_e ? w[3] : w[3] - le) : 0;
        double t;
        if (f == lf) {
          t = f != 0 ? dist / f : 0;
        } else {
          double d = std::fabs((lf + f) * (f - lf)) / 2000.0;
          t = (d <= dist && lf + f != 0 && f != 0) ? 2 * d / (lf + f) + (dist - d) / f : 2 * dist / (lf + f);
        }
        seconds += t;
        ldx = dx, ldy = dy, lx = nx, ly = ny, lz = nz, le = nE, lf = f;
        have_last = true;
      }
    } else if (code == G4) {
      for (const char* s = c; s < q && *s != ';'; ++s)
        if (*s == 'P') {
          double v = 0;
          std::from_chars(s + 1, q, v);
          seconds += v / 1000.0;
          break;
        }
    }
    r.x = x, r.y = y, r.z = z;
    r.extruding = extruding;
    uint32_t id = uint32_t(recs.size());
    recs.push_back(r);
    bool changed = have_z != prev_have_z || (have_z && layer_z != prev_z);
    if (changed && chunk_extr) {
      close_chunk(id, prev_have_z, prev_z, true);
      chunk_extr = mine;
    } else {
      chunk_extr = chunk_extr || mine;
    }
    prev_have_z = have_z, prev_z = layer_z;
  }
  close_chunk(uint32_t(recs.size()), have_z, layer_z, chunk_extr);

  Result res;
  res.lines = recs.size();
  res.layers = layers;
  res.filament = max_e;
  res.seconds = seconds;
  bool extr = max_e > 0;
  res.xmin = extr ? xmin : txmin, res.xmax = extr ? xmax : txmax;
  res.ymin = extr ? ymin : tymin, res.ymax = extr ? ymax : tymax;
  res.memory = recs.size() * sizeof(Record) + pool.size() * sizeof(double) +
               (layer_of.size() + index_in_layer.size()) * sizeof(uint32_t) + size;
  benchmark::DoNotOptimize(recs.data());
  benchmark::DoNotOptimize(pool.data());
  return res;
}

// Reads a whole file in one piece of its size.
std::pair<std::unique_ptr<char[]>, size_t> read(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return {nullptr, 0};
  struct stat st {};
  ::fstat(fd, &st);
  size_t size = size_t(st.st_size);
  auto buf = std::make_unique_for_overwrite<char[]>(size + 1);
  size_t got = 0;
  ssize_t n;
  while (got < size && (n = ::read(fd, buf.get() + got, size - got)) > 0) got += size_t(n);
  ::close(fd);
  return {std::move(buf), got};
}

// The child process: load the file and print the figures the way the gcoder program does.
int child_main(const char* path) {
  auto [buf, size] = read(path);
  if (!buf) return 1;
  Result r = load(buf.get(), size);
  long s = long(r.seconds);
  std::printf("X: %.2f - %.2f\nY: %.2f - %.2f\nFilament used: %.2fmm\nNumber of layers: %zu\nSeconds: %ld\n", r.xmin,
              r.xmax, r.ymin, r.ymax, r.filament, r.layers, s);
  return 0;
}

}  // namespace tight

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
