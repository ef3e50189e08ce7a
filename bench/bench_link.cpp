// Streaming speed of the print core against the virtual printer answering at once, over a
// pseudo-terminal and over TCP loopback, next to a bare ping-pong of the same lines over the
// same kind of channel in the same run (one thread: write a line, read its "ok", repeat).
//
// Figures: lines/s of the core and of the bare loop, their ratio, and the core's delay from
// receiving an "ok" to writing the next line (median and 99th percentile, microseconds).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ambrel/haspen.hpp"
#include "ambrel/utils.hpp"
#include "tests/link_peers.hpp"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t LINES = 100000;

std::vector<std::string> program_lines() {
  std::vector<std::string> lines;
  lines.reserve(LINES);
  for (size_t i = 0; i < LINES; ++i)
    lines.push_back(fmt::format("G1 X{} Y{} E{}", format_number(double(i % 200) * 0.5),
                                format_number(double(i % 150) * 0.25), format_number(double(i) * 0.01)));
  return lines;
}

std::string numbered(long n, const std::string& cmd) {
  std::string t = fmt::format("N{} {}", n, cmd);
  unsigned sum = 0;
  for (unsigned char c : t) sum ^= c;
  return fmt::format("{}*{}\n", t, sum);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// One thread, the same transport, the same numbered lines: the channel's own limit.
double bare_ping_pong(const std::string& address, const std::vector<std::string>& lines) {
  std::vector<std::string> wire;
  wire.reserve(lines.size() + 1);
  wire.push_back("N-1 M110 N-1*125\n");
  for (size_t i = 0; i < lines.size(); ++i) wire.push_back(numbered(long(i), lines[i]));
  Device d(address, 250000);
  d.connect();
  auto await_ok = [&] {
    while (true) {
      auto l = d.readline();
      if (!l) throw std::runtime_error("virtual printer went away");
      if (l->rfind("ok", 0) == 0) return;
    }
  };
  d.write("M105\n");  // wait for the board to answer once
  await_ok();
  auto t0 = Clock::now();
  for (auto& w : wire) {
    d.write(w);
    await_ok();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  d.disconnect();
  return double(wire.size()) / s;
}

struct CoreFigures {
  double lines_per_s = 0, p50_us = 0, p99_us = 0, handed = 0;
};

CoreFigures core_stream(const std::string& address, const std::vector<std::string>& lines) {
  auto g = std::make_shared<GCode>(lines);
  haspen p;
  std::atomic<int64_t> last_ok{0};
  std::vector<double> delays;
  delays.reserve(lines.size() + 16);
  // recvcb runs on the reader right after the read, before the "ok" releases the stream;
  // sendcb runs on the print thread right before the write.
  p.recvcb = [&](const std::string& l) {
    if (l.rfind("ok", 0) == 0) last_ok.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  };
  p.sendcb = [&](const std::string&, const Line*) {
    int64_t ok = last_ok.exchange(0, std::memory_order_acq_rel);
    if (ok) delays.push_back(double(Clock::now().time_since_epoch().count() - ok) / 1000.0);
  };
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  p.endcb = [&] {
    std::lock_guard l(m);
    ended = true;
    cv.notify_all();
  };
  p.connect(address, 250000);
  if (!link_test::eventually([&] { return p.online.load(); })) throw std::runtime_error("printer not online");
  delays.clear();
  auto t0 = Clock::now();
  p.startprint(g);
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return ended; });
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  p.disconnect();
  return {double(lines.size() + 2) / s, percentile(delays, 0.5), percentile(delays, 0.99),
          double(p.stats.lines_handed) / double(lines.size())};
}

void BM_LinkStream(benchmark::State& state, bool tcp) {
  static const auto lines = program_lines();
  std::vector<std::string> args;
  if (tcp) args = {"--tcp", "0"};
  link_test::VirtualPrinter vp(args);
  double bare = 0;
  CoreFigures core;
  for (auto _ : state) {
    bare = bare_ping_pong(vp.address, lines);
    core = core_stream(vp.address, lines);
  }
  state.counters["core_lines_per_s"] = core.lines_per_s;
  state.counters["bare_lines_per_s"] = bare;
  state.counters["core_vs_bare"] = core.lines_per_s / bare;
  state.counters["ok_to_write_p50_us"] = core.p50_us;
  state.counters["ok_to_write_p99_us"] = core.p99_us;
  state.counters["handed_to_reader"] = core.handed;
  std::printf(
      "%s: core %.0f lines/s, bare ping-pong %.0f lines/s (%.0f %%); ok->next write p50 %.1f us, p99 %.1f us; "
      "%.0f %% of lines written by the reader on their ok\n",
      tcp ? "tcp" : "pty", core.lines_per_s, bare, 100 * core.lines_per_s / bare, core.p50_us, core.p99_us,
      100 * core.handed);
}

}  // namespace

BENCHMARK_CAPTURE(BM_LinkStream, pty, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LinkStream, tcp, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
