// Figures with their spread. Given the per-round timings of a figure and of its baseline (measured
// in the same run), prints the median and range (min–max) of each and the ratio of the medians with
// its range, in one line format for every benchmark:
//
//   stl binary read: 1.23 (1.18–1.30) × bare read; ours 85.0 ms (82.1–90.3), bare read 69.0 ms (68.2–71.0); 7 rounds
//
// The ratio's range is the widest the rounds allow: the fastest round of the figure over the
// slowest of the baseline, up to the slowest over the fastest. A ratio above 1 means the figure
// takes longer than its baseline.
//
// Rounds come from Google Benchmark's repetitions (each repetition's real time per iteration; see
// Rounds and initialize) or from a benchmark's own loop of whole-process runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bench_report {

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t rounds = 0;
};

// Median (the mean of the middle two for an even count), least and greatest of the rounds.
inline Spread spread(std::vector<double> v) {
  Spread s;
  s.rounds = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// A number with three significant digits at the size of `scale` (so a median and its range share
// their decimals): 123, 12.3, 1.23, 0.123.
inline std::string digits(double value, double scale) {
  double a = std::fabs(scale);
  int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  return fmt::format("{:.{}f}", value, decimals);
}

// A duration in seconds with the unit its median calls for: "85.0 ms (82.1–90.3)".
inline std::string time_text(const Spread& s) {
  struct Unit {
    double per_second;
    const char* name;
  };
  static constexpr Unit units[] = {{1, "s"}, {1e3, "ms"}, {1e6, "µs"}, {1e9, "ns"}};
  // the unit of the median, or of the greatest round when the median is nothing (a figure that is
  // 0 in most rounds), and milliseconds when every round is 0
  const double size = s.median > 0 ? s.median : s.max;
  Unit u = size > 0 ? units[3] : units[1];
  for (const Unit& c : units)
    if (size * c.per_second >= 1) {
      u = c;
      break;
    }
  const double scale = size * u.per_second;
  return fmt::format("{} {} ({}–{})", digits(s.median * u.per_second, scale), u.name,
                     digits(s.min * u.per_second, scale), digits(s.max * u.per_second, scale));
}

// The line for a figure against its baseline, from the seconds of each round of both.
inline std::string ratio_line(std::string_view figure, std::string_view ours_name, const std::vector<double>& ours,
                              std::string_view base_name, const std::vector<double>& base) {
  Spread o = spread(ours), b = spread(base);
  if (o.rounds == 0 || b.rounds == 0 || b.min <= 0)
    return fmt::format("{}: not measured ({} rounds of {}, {} of {})", figure, o.rounds, ours_name, b.rounds,
                       base_name);
  double r = o.median / b.median, lo = o.min / b.max, hi = o.max / b.min;
  std::string rounds = o.rounds == b.rounds ? fmt::format("{} rounds", o.rounds)
                                            : fmt::format("{} and {} rounds", o.rounds, b.rounds);
  return fmt::format("{}: {} ({}–{}) × {}; {} {}, {} {}; {}", figure, digits(r, r), digits(lo, r), digits(hi, r),
                     base_name, ours_name, time_text(o), base_name, time_text(b), rounds);
}

inline void print_ratio(std::string_view figure, std::string_view ours_name, const std::vector<double>& ours,
                        std::string_view base_name, const std::vector<double>& base) {
  fmt::print("{}\n", ratio_line(figure, ours_name, ours, base_name, base));
  std::fflush(stdout);
}

// The console table, keeping every repetition's real time per iteration (in seconds) by benchmark
// name (the function name, or the name given with ->Name()). Runs that failed are left out. With
// repetitions the table shows only their aggregates; the rounds are in the lines printed after it.
class Rounds : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> seconds;

  const std::vector<double>& of(const std::string& name) const {
    static const std::vector<double> none;
    auto it = seconds.find(name);
    return it == seconds.end() ? none : it->second;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds[r.run_name.function_name].push_back(r.GetAdjustedRealTime() /
                                                    benchmark::GetTimeUnitMultiplier(r.time_unit));
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1 || r.error_occurred) shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// Google Benchmark's Initialize, with the repetitions of all benchmarks run interleaved in random
// order unless the command line says otherwise, so a slow spell of the machine falls on the
// figures and their baselines alike rather than on one of them.
inline void initialize(int* argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + *argc);
  bool given = false;
  for (char* a : args) given = given || std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  if (!given) args.insert(args.begin() + 1, interleave);
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  // what Initialize left (the program's own arguments) goes back to the caller
  *argc = n;
  for (int i = 0; i < n; ++i) argv[i] = args[size_t(i)];
}

}  // namespace bench_report
