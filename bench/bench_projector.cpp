// Loading the three projector job fixtures (the 20 mm cube as a Slic3r SVG, a 3DLP archive and
// an SL1 archive) next to a baseline of the bare work in the same run: for the SVG, parsing the
// file with pugixml; for an archive, unpacking every member with libzip into a fresh folder and
// removing it again, with no checks at all. Prints the time of each load and the ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "ambrel/projector/sources.hpp"

namespace fs = std::filesystem;
using namespace ambrel::projector;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;

std::string fixture(const char* name) { return kFixtures + "/" + name; }

void load_ours(benchmark::State& state, const char* name, std::size_t layers) {
  const std::string path = fixture(name);
  for (auto _ : state) {
    auto job = load_job(path);  // the job's folder is removed when `job` goes out of scope
    if (!job || job->layers.size() != layers) state.SkipWithError("wrong layer count");
    benchmark::DoNotOptimize(job);
  }
}

void parse_xml_baseline(benchmark::State& state, const char* name) {
  const std::string path = fixture(name);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    pugi::xml_document doc;
    if (!doc.load_buffer(data.data(), data.size())) state.SkipWithError("not XML");
    benchmark::DoNotOptimize(doc.first_child());
  }
}

void unzip_baseline(benchmark::State& state, const char* name) {
  const std::string path = fixture(name);
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    std::string dir = (fs::temp_directory_path() / "bench-unzip-XXXXXX").string();
    if (!mkdtemp(dir.data())) state.SkipWithError("mkdtemp");
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    zip_int64_t n = za ? zip_get_num_entries(za, 0) : 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      std::string out = dir + "/" + std::to_string(i);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      for (zip_int64_t got; (got = zip_fread(zf, buf.data(), buf.size())) > 0;)
        if (::write(fd, buf.data(), static_cast<std::size_t>(got)) != got) state.SkipWithError("write");
      zip_fclose(zf);
      ::close(fd);
    }
    if (za) zip_discard(za);
    fs::remove_all(dir);
  }
}

void BM_Svg_Ambrel(benchmark::State& s) { load_ours(s, "cube20_slic3r.svg", 40); }
void BM_Svg_Pugixml(benchmark::State& s) { parse_xml_baseline(s, "cube20_slic3r.svg"); }
void BM_3dlp_Ambrel(benchmark::State& s) { load_ours(s, "cube20.3dlp.zip", 90); }
void BM_3dlp_Unzip(benchmark::State& s) { unzip_baseline(s, "cube20.3dlp.zip"); }
void BM_Sl1_Ambrel(benchmark::State& s) { load_ours(s, "cube20.sl1", 90); }
void BM_Sl1_Unzip(benchmark::State& s) { unzip_baseline(s, "cube20.sl1"); }

BENCHMARK(BM_Svg_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Svg_Pugixml)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_3dlp_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_3dlp_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sl1_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sl1_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's real time per iteration (ms) for the summary after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      if (!r.error_occurred) ms[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("Projector job loading (ms per load, real time; ratio = ambrel / baseline):\n");
  for (auto [label, ours, base] : {std::tuple{"SVG  (40 layers)", "BM_Svg_Ambrel", "BM_Svg_Pugixml"},
                                   std::tuple{"3DLP (90 images)", "BM_3dlp_Ambrel", "BM_3dlp_Unzip"},
                                   std::tuple{"SL1  (90 images)", "BM_Sl1_Ambrel", "BM_Sl1_Unzip"}}) {
    auto a = reporter.ms.find(ours), b = reporter.ms.find(base);
    if (a == reporter.ms.end() || b == reporter.ms.end()) continue;
    fmt::print("  {}  ambrel {:.3f}   baseline {:.3f}   ratio {:.2f}\n", label, a->second, b->second,
               a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
