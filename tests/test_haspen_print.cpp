// Whole prints through the virtual printer: what arrives (its --record) must be the program,
// every line once and in order, through corruption, pauses, resets and lost links.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ambrel/link/haspen.hpp"
#include "ambrel/base/utils.hpp"
#include "link_peers.hpp"

using namespace ambrel;
using link_test::eventually;
using link_test::read_lines;
using link_test::temp_path;
using link_test::VirtualPrinter;

namespace {

const std::vector<std::string> FAST = {"--heat-rate", "1000000", "--speed", "1000"};

struct PrintRun {
  std::string record = temp_path("record.txt");
  std::unique_ptr<VirtualPrinter> vp;
  std::mutex m;
  std::vector<std::string> errors;
  std::atomic<int> ends{0};
  haspen p;  // after what its callbacks touch

  PrintRun(bool tcp, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = FAST;
    if (tcp) args.insert(args.end(), {"--tcp", "0"});
    args.insert(args.end(), {"--record", record});
    args.insert(args.end(), extra.begin(), extra.end());
    vp = std::make_unique<VirtualPrinter>(args);
    p.errorcb = [this](const std::string& e) {
      std::lock_guard l(m);
      errors.push_back(e);
    };
    p.endcb = [this] { ++ends; };
    p.connect(vp->address, 250000);
  }
  ~PrintRun() {
    p.disconnect();
    vp.reset();
    std::remove(record.c_str());
  }
  bool online() {
    return eventually([&] { return p.online.load(); });
  }
  bool saw(const std::string& text) {
    std::lock_guard l(m);
    for (auto& e : errors)
      if (e.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> arrived() { return read_lines(record); }
};

// What the printer must receive for a program: each line without comments, blanks left out
// (the record leaves out M105 and M110, the host's own probes and renumbering).
std::vector<std::string> expected_lines(const ProgramSource& g) {
  std::vector<std::string> out;
  for (size_t i = 0; g.has_index(i); ++i) {
    auto [l, k] = g.idxs(i);
    std::string t = strip_comments(g.record(l, k).raw());
    size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    t = t.substr(a, b - a + 1);
    if (t.rfind("M105", 0) == 0 || t.rfind("M110", 0) == 0) continue;
    out.push_back(t);
  }
  return out;
}

std::shared_ptr<GCode> generated(size_t n) {
  std::vector<std::string> lines{"G28", "G90", "M82", "G1 Z0.3 F3000"};
  for (size_t i = 0; i < n; ++i)
    lines.push_back(fmt::format("G1 X{} Y{} E{} F{}", format_number(double(i % 97) + 0.5),
                                format_number(double(i % 89) + 0.25), format_number(double(i) * 0.5),
                                1200 + 100 * (i % 7)));
  return std::make_shared<GCode>(lines);
}

std::vector<std::string> slice(const std::vector<std::string>& v, size_t a, size_t b) {
  return {v.begin() + long(std::min(a, v.size())), v.begin() + long(std::min(b, v.size()))};
}

}  // namespace

TEST(Print, FixtureArrivesWholeOverEveryChannel) {
  struct Case {
    bool tcp;
    bool streaming;
  };
  for (auto c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("tcp {} streaming {}", c.tcp, c.streaming));
    PrintRun r(c.tcp);
    r.p.tcp_streaming_mode = c.streaming;
    ASSERT_TRUE(r.online());
    auto g = std::make_shared<GCode>();
    g->load_file(AMBREL_FIXTURES "/cube20_slic3r.gcode");
    auto want = expected_lines(*g);
    ASSERT_GT(want.size(), 1000u);
    ASSERT_TRUE(r.p.startprint(g));
    r.p.send("M117 appended while printing");  // goes after every program line
    want.push_back("M117 appended while printing");
    ASSERT_TRUE(eventually([&] { return r.ends == 1; }, 60000));
    EXPECT_EQ(r.p.queueindex, 0);
    EXPECT_EQ(r.p.writefailures, 0);
    ASSERT_TRUE(eventually([&] { return r.arrived().size() >= want.size(); }));
    EXPECT_EQ(r.arrived(), want);
  }
}

TEST(Print, EveryLineOnceInOrderThroughFivePercentCorruption) {
  PrintRun r(false, {"--corrupt", "0.05", "--seed", "7"});
  ASSERT_TRUE(r.online());
  auto g = generated(20000);
  auto want = expected_lines(*g);
  ASSERT_TRUE(r.p.startprint(g));
  ASSERT_TRUE(eventually([&] { return r.ends == 1; }, 120000));
  EXPECT_EQ(r.arrived(), want);
  EXPECT_GT(r.p.stats.resends, 500u);
  EXPECT_TRUE(r.saw("Error:checksum mismatch, Last Line: "));
}

TEST(Print, PauseInTheMiddleRestoresThenContinuesWhereItStopped) {
  PrintRun r(false);
  r.p.xy_feedrate = 6000;
  r.p.z_feedrate = 300;
  ASSERT_TRUE(r.online());
  auto g = generated(3000);
  auto want = expected_lines(*g);
  ASSERT_TRUE(r.p.startprint(g));
  ASSERT_TRUE(eventually([&] { return r.p.queueindex > 1000; }));
  ASSERT_TRUE(r.p.pause());
  EXPECT_FALSE(r.p.pause());
  EXPECT_FALSE(r.p.has_print_thread());
  size_t qi = size_t(r.p.queueindex.load());
  // Everything written before the pause arrived, and nothing after it.
  ASSERT_TRUE(eventually([&] { return r.arrived().size() == qi; }));
  EXPECT_EQ(r.arrived(), slice(want, 0, qi));
  // The position saved is the one of the last line sent (the program is absolute).
  size_t i = qi - 5;  // index in the generated moves
  EXPECT_EQ(r.p.pauseX, double(i % 97) + 0.5);
  EXPECT_EQ(r.p.pauseY, double(i % 89) + 0.25);
  EXPECT_EQ(r.p.pauseE, double(i) * 0.5);
  EXPECT_EQ(r.p.pauseZ, 0.3);

  ASSERT_TRUE(r.p.resume());
  ASSERT_TRUE(eventually([&] { return r.ends == 2; }, 60000));
  std::vector<std::string> restore{
      "G90", "G1 X" + format_number(r.p.pauseX) + " Y" + format_number(r.p.pauseY) + " F6000.0", "G1 Z0.3 F300.0",
      "G92 E" + format_number(r.p.pauseE), "G1 F" + format_number(double(1200 + 100 * (i % 7)))};
  auto all = slice(want, 0, qi);
  all.insert(all.end(), restore.begin(), restore.end());
  auto rest = slice(want, qi, want.size());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(r.arrived(), all);
}

TEST(Print, LostLinkEndsTheThreadsAndKeepsThePlaceForARestart) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    PrintRun r(tcp, {"--drop-after", "300"});
    ASSERT_TRUE(r.online());
    auto g = generated(1000);
    auto want = expected_lines(*g);
    ASSERT_TRUE(r.p.startprint(g));
    ASSERT_TRUE(eventually([&] { return r.saw("Can't read from printer (disconnected?)"); }));
    r.p.disconnect();
    EXPECT_FALSE(r.p.has_read_thread() || r.p.has_send_thread() || r.p.has_print_thread());
    EXPECT_FALSE(r.p.printing);
    EXPECT_EQ(r.p.queueindex, 300);  // nothing was sent into the void after the link was lost
    EXPECT_EQ(r.p.mainqueue(), g);
    EXPECT_EQ(r.arrived(), slice(want, 0, 300));
    if (tcp) {  // the network printer takes connections again: go on from where it stopped
      r.p.connect();
      ASSERT_TRUE(r.online());
      ASSERT_TRUE(r.p.startprint(g, size_t(r.p.queueindex.load())));
      ASSERT_TRUE(eventually([&] { return r.ends == 2; }, 60000));
      EXPECT_EQ(r.arrived(), want);
    } else {
      EXPECT_TRUE(eventually([&] { return r.vp->exited(); }));  // unplugged
    }
  }
}

TEST(Print, FirmwareResetIsReportedAndDoesNotRestartThePrint) {
  PrintRun r(false, {"--reset-after", "200"});
  ASSERT_TRUE(r.online());
  auto g = generated(600);
  auto want = expected_lines(*g);
  ASSERT_TRUE(r.p.startprint(g));
  ASSERT_TRUE(eventually([&] { return r.p.paused.load(); }));
  EXPECT_TRUE(r.saw("The printer restarted during the print; the print is paused at line 200."));
  EXPECT_FALSE(r.p.printing);
  EXPECT_EQ(r.p.queueindex, 200);
  EXPECT_EQ(r.arrived(), slice(want, 0, 200));

  // Resuming renumbers the restarted board, recovers the position it lost (lift, home X and Y,
  // back over the print, down) and goes on with the line it never executed, repeating none.
  ASSERT_TRUE(r.p.resume());
  ASSERT_TRUE(eventually([&] { return r.ends == 2; }, 60000));
  auto got = r.arrived();
  ASSERT_GT(got.size(), 200u);
  EXPECT_EQ(slice(got, 0, 200), slice(want, 0, 200));
  std::string z = format_number(r.p.pauseZ);
  std::vector<std::string> recovery{"G92 Z" + z, "G91", "G1 Z2.0", "G90", "G28 X Y",
                                    "G1 X" + format_number(r.p.pauseX) + " Y" + format_number(r.p.pauseY),
                                    "G1 Z" + z, "G92 E" + format_number(r.p.pauseE), "G90", "M82",
                                    "G1 F" + format_number(r.p.pauseF)};
  EXPECT_EQ(slice(got, 200, 200 + recovery.size()), recovery);
  EXPECT_EQ(slice(got, 200 + recovery.size(), got.size()), slice(want, 200, want.size()));
}

// Manual commands outside a print (fast clicks on a jog pad, a macro) wait for each "ok": a
// burst queued behind a dwell would otherwise overflow an 8-bit board's receive buffer.
TEST(Manual, BurstIntoASmallReceiveBufferArrivesWhole) {
  std::string stats = temp_path("stats.txt");
  {
    PrintRun r(false, {"--rx-buffer", "64", "--stats", stats});
    ASSERT_TRUE(r.online());
    std::vector<std::string> sent{"G4 S300"};  // 0.3 s at the fast clock
    for (int i = 0; i < 12; ++i) {
      sent.push_back("G91");
      sent.push_back(fmt::format("G1 X{} F3000", i % 2 ? -1 : 1));
      sent.push_back("G90");
    }
    for (auto& c : sent) r.p.send_now(c);
    EXPECT_TRUE(eventually([&] { return r.arrived().size() >= sent.size(); }, 5000));
    EXPECT_EQ(r.arrived(), sent);
  }
  auto counters = read_lines(stats);
  EXPECT_NE(std::find(counters.begin(), counters.end(), "rx_overflow_bytes 0"), counters.end());
  std::remove(stats.c_str());
}

TEST(Lifecycle, ManyConnectDisconnectCyclesLeaveNothingBehind) {
  VirtualPrinter pty(FAST), tcp({"--tcp", "0"});
  {
    haspen warm_up;  // lets the runtime make its own lasting threads before counting
    warm_up.connect(pty.address, 115200);
    ASSERT_TRUE(eventually([&] { return warm_up.online.load(); }));
  }
  int threads = link_test::thread_count(), fds = link_test::fd_count();
  for (int i = 0; i < 200; ++i) {
    haspen p;
    p.connect(i % 2 ? tcp.address : pty.address, 115200);
    ASSERT_TRUE(eventually([&] { return p.online.load(); })) << i;
    if (i % 20 == 0) p.send_now("M105");
    p.disconnect();
  }
  EXPECT_EQ(link_test::thread_count(), threads);
  EXPECT_EQ(link_test::fd_count(), fds);
}
