// Loading the three projector job fixtures (the 20 mm cube as a Slic3r SVG, a 3DLP archive and
// an SL1 archive) next to a baseline of the bare work in the same run: for the SVG, parsing the
// file with pugixml; for an archive, unpacking every member with libzip into a fresh folder and
// removing it again, with no checks at all. Prints the time of each load and the ratio.
// A 1,000-layer SL1 archive, built here from the fixture's config.ini and one of its layer
// images repeated, measures unpacking and indexing a long job against the same bare extraction.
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

void unzip_path_baseline(benchmark::State& state, const std::string& path) {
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

void unzip_baseline(benchmark::State& state, const char* name) { unzip_path_baseline(state, fixture(name)); }

// The fixture's config.ini and one layer image, read once.
std::string member_of(const std::string& archive, const char* name) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  std::string data;
  if (!za) return data;
  zip_stat_t st;
  if (zip_stat(za, name, 0, &st) == 0) {
    zip_file_t* zf = zip_fopen(za, name, 0);
    data.resize(st.size);
    if (zf && zip_fread(zf, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) data.clear();
    if (zf) zip_fclose(zf);
  }
  zip_discard(za);
  return data;
}

constexpr int kLongJobLayers = 1000;

// An SL1 archive of 1,000 layers in the temporary folder, written once per run.
const std::string& long_sl1() {
  static const std::string path = [] {
    const std::string source = fixture("cube20.sl1");
    static std::string config = member_of(source, "config.ini");
    static std::string image = member_of(source, "cube2000010.png");
    std::string out = (fs::temp_directory_path() / fmt::format("bench-long-{}.sl1", getpid())).string();
    int err = 0;
    zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za || config.empty() || image.empty()) return std::string();
    auto add = [&](const std::string& name, const std::string& data) {
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      if (zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) zip_source_free(src);
    };
    add("config.ini", config);
    for (int i = 0; i < kLongJobLayers; ++i) add(fmt::format("long{:05}.png", i), image);
    if (zip_close(za) != 0) {
      zip_discard(za);
      return std::string();
    }
    return out;
  }();
  return path;
}

void BM_Sl1Long_Ambrel(benchmark::State& state) {
  const std::string& path = long_sl1();
  if (path.empty()) return state.SkipWithError("cannot build the archive");
  for (auto _ : state) {
    auto job = load_job(path);
    if (!job || job->layers.size() != kLongJobLayers) state.SkipWithError("wrong layer count");
    benchmark::DoNotOptimize(job);
  }
}

void BM_Sl1Long_Unzip(benchmark::State& state) {
  const std::string& path = long_sl1();
  if (path.empty()) return state.SkipWithError("cannot build the archive");
  unzip_path_baseline(state, path);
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
BENCHMARK(BM_Sl1Long_Ambrel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sl1Long_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  for (auto [label, ours, base] : {std::tuple{"SVG (40 layers)", "BM_Svg_Ambrel", "BM_Svg_Pugixml"},
                                   std::tuple{"3DLP (90 images)", "BM_3dlp_Ambrel", "BM_3dlp_Unzip"},
                                   std::tuple{"SL1 (90 images)", "BM_Sl1_Ambrel", "BM_Sl1_Unzip"},
                                   std::tuple{"SL1 (1000 images)", "BM_Sl1Long_Ambrel", "BM_Sl1Long_Unzip"}}) {
    auto a = reporter.ms.find(ours), b = reporter.ms.find(base);
    if (a == reporter.ms.end() || b == reporter.ms.end()) continue;
    fmt::print("  {:<17} ambrel {:9.3f}   baseline {:9.3f}   ratio {:.2f}\n", label, a->second, b->second,
               a->second / b->second);
  }
  benchmark::Shutdown();
  if (!long_sl1().empty()) fs::remove(long_sl1());
  return 0;
}
