// STL reading on a sphere of about a million facets (OpenSCAD's sphere(r = 40, $fn = 1000),
// converted to binary by admesh; both made once into the bench data folder), binary and ASCII,
// each against a baseline measured in the same run:
//  - in process, the reader (`stl(path)`) against a bare read of the same file: the whole file
//    brought into memory, then every facet's 50 bytes loaded (binary) or every byte (ASCII), the
//    limit of any reader's I/O and scan;
//  - whole processes, `stlinfo FILE` (the program next to this one) against `admesh -c FILE`
//    (an outside reader that loads and checks the mesh), wall time from start to exit, the two
//    run alternately, several rounds each.
// Each figure prints its median and range over the rounds and the ratio of the medians.
//
//   AMBREL_BENCH_DATA=/tmp/bench-data build/bin/bench_stl
//   AMBREL_BENCH_ROUNDS=9 (whole-process rounds, default 7)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ambrel/mesh/stltool.hpp"
#include "ambrel/base/utils.hpp"
#include "bench_report.hpp"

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

// The whole file in memory: mapped, with every page brought in at once (MAP_POPULATE). This is
// the cheapest way to hold it here: read() into a fresh buffer of the file's size costs more than
// twice as much (a page fault for every 4 KiB of the buffer), and so would not be the limit.
class WholeFile {
 public:
  explicit WholeFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) data_ = static_cast<const char*>(m), size_ = std::size_t(st.st_size);
    }
    ::close(fd);
  }
  ~WholeFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

constexpr std::size_t kBinaryHeader = 84, kBinaryFacet = 50;  // 80 bytes of title and a count; 12 floats and 2 bytes

// Baseline: the file held whole (WholeFile), then each facet's 50 bytes (normal, corners,
// attribute) loaded and folded into a few independent words (binary), or every byte of the text
// loaded and folded the same way, eight at a time (ASCII; counting the lines byte by byte is
// three times slower here, so not the limit). Returns a value made of all it loaded, so none of
// the loads can be dropped.
std::uint64_t bare_read(const fs::path& file, bool binary) {
  WholeFile whole(file);
  const char* p = whole.data();
  const std::size_t size = whole.size();
  std::uint64_t lanes[6] = {};
  if (!binary) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
      std::uint64_t v[4];
      std::memcpy(v, p + i, sizeof v);
      for (int k = 0; k < 4; ++k) lanes[k] ^= v[k];
    }
    for (; i < size; ++i) lanes[4] ^= std::uint8_t(p[i]);
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ lanes[4];
  }
  if (size < kBinaryHeader) return 0;
  std::uint32_t count;
  std::memcpy(&count, p + 80, sizeof count);
  std::size_t facets = std::min<std::size_t>(count, (size - kBinaryHeader) / kBinaryFacet);
  std::uint16_t attributes = 0;
  for (std::size_t i = 0; i < facets; ++i) {
    const char* f = p + kBinaryHeader + i * kBinaryFacet;
    std::uint64_t v[6];
    std::uint16_t a;
    std::memcpy(v, f, sizeof v);
    std::memcpy(&a, f + sizeof v, sizeof a);
    for (int k = 0; k < 6; ++k) lanes[k] ^= v[k];
    attributes ^= a;
  }
  return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ lanes[4] ^ lanes[5] ^ attributes ^ facets;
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

void read_bare(benchmark::State& state, const fs::path& file, bool binary) {
  for (auto _ : state) {
    std::uint64_t touched = bare_read(file, binary);
    benchmark::DoNotOptimize(touched);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().facets));
}

void BM_StlBinary_Ours(benchmark::State& s) { read_ours(s, data().binary); }
void BM_StlBinary_BareRead(benchmark::State& s) { read_bare(s, data().binary, true); }
void BM_StlAscii_Ours(benchmark::State& s) { read_ours(s, data().ascii); }
void BM_StlAscii_BareRead(benchmark::State& s) { read_bare(s, data().ascii, false); }

// Seven rounds of each; the repetitions of all four are interleaved (bench_report::initialize).
BENCHMARK(BM_StlBinary_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);
BENCHMARK(BM_StlBinary_BareRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7);
BENCHMARK(BM_StlAscii_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
BENCHMARK(BM_StlAscii_BareRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);

// Wall seconds of a whole process from its start to its exit; negative when it failed.
double process_seconds(const std::vector<std::string>& words) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = run_quietly(words);
  std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
  return ok ? t.count() : -1;
}

struct ProcessRounds {
  std::vector<double> ours, admesh;
  bool failed = false;
};

// `stlinfo FILE` and `admesh -c FILE`, alternately (each goes first in every other round).
ProcessRounds whole_processes(const std::string& stlinfo, const fs::path& file, int rounds) {
  ProcessRounds r;
  std::vector<std::string> ours{stlinfo, file.string()}, theirs{"admesh", "-c", file.string()};
  for (int k = 0; k < rounds && !r.failed; ++k) {
    double a, b;
    if (k % 2) {
      b = process_seconds(theirs);
      a = process_seconds(ours);
    } else {
      a = process_seconds(ours);
      b = process_seconds(theirs);
    }
    if (a < 0 || b < 0) r.failed = true;
    r.ours.push_back(a);
    r.admesh.push_back(b);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench_report::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_log_sink([](LogLevel, std::string_view) {});
  data();  // make the files before any timing
  // and have both in the page cache, so no first round reads from the disk
  benchmark::DoNotOptimize(bare_read(data().binary, true) ^ bare_read(data().ascii, false));
  bench_report::Rounds rounds;
  benchmark::RunSpecifiedBenchmarks(&rounds);

  int process_rounds = 7;
  if (const char* r = std::getenv("AMBREL_BENCH_ROUNDS")) process_rounds = std::max(1, std::atoi(r));
  const std::string stlinfo = (fs::read_symlink("/proc/self/exe").parent_path() / "stlinfo").string();
  const bool have_stlinfo = ::access(stlinfo.c_str(), X_OK) == 0;

  fmt::print("\nSTL reading, {} facets ({} binary, {} ASCII bytes):\n", data().facets, fs::file_size(data().binary),
             fs::file_size(data().ascii));
  for (auto [label, file, ours, bare] :
       {std::tuple{"binary", data().binary, "BM_StlBinary_Ours", "BM_StlBinary_BareRead"},
        std::tuple{"ascii", data().ascii, "BM_StlAscii_Ours", "BM_StlAscii_BareRead"}}) {
    // a format the benchmark filter left out is left out here too
    if (rounds.of(ours).empty() && rounds.of(bare).empty()) continue;
    bench_report::print_ratio(fmt::format("stl {} read", label), "ours", rounds.of(ours), "bare read",
                              rounds.of(bare));
    if (!have_stlinfo) {
      fmt::print("stl {} whole process: not run ({} is missing)\n", label, stlinfo);
      continue;
    }
    if (!data().have_admesh) {
      fmt::print("stl {} whole process: not run (admesh is not installed)\n", label);
      continue;
    }
    ProcessRounds p = whole_processes(stlinfo, file, process_rounds);
    if (p.failed) {
      fmt::print("stl {} whole process: a run of stlinfo or admesh failed\n", label);
      continue;
    }
    bench_report::print_ratio(fmt::format("stl {} whole process", label), "stlinfo", p.ours, "admesh -c", p.admesh);
  }
  benchmark::Shutdown();
  return 0;
}
