// The virtual printer as the host sees it: its answers to each command and line form, talked to
// through Device over both of its channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "ambrel/link/device.hpp"
#include "link_peers.hpp"

using namespace ambrel;
using link_test::VirtualPrinter;

namespace {

std::string numbered(long n, const std::string& cmd, int tweak = 0) {
  std::string t = "N" + std::to_string(n) + " " + cmd;
  int sum = 0;
  for (char c : t) sum ^= c;
  return t + "*" + std::to_string(sum + tweak);
}

// Sends one line and collects the replies up to and including its "ok".
struct Host {
  Device d;
  explicit Host(const std::string& address) : d(address, 115200) { d.connect(); }
  std::vector<std::string> ask(const std::string& line) {
    d.write(line + "\n");
    return replies(1);
  }
  // The replies up to and including the `oks`-th line starting with "ok" (or `until`).
  std::vector<std::string> replies(int oks, const std::string& until = "ok") {
    std::vector<std::string> got;
    for (int empty = 0; empty < 40 && oks > 0;) {
      auto l = d.readline();
      if (!l) break;
      if (l->empty()) {
        ++empty;
        continue;
      }
      std::string t = l->substr(0, l->find_last_not_of("\r\n") + 1);
      if (t == "start" || t.rfind("echo:virtual", 0) == 0) continue;  // the greeting
      got.push_back(t);
      if (t.rfind(until, 0) == 0) --oks;
    }
    return got;
  }
};

// The --stats file of a printer that has ended, as name -> value.
std::map<std::string, long> read_stats(const std::string& path) {
  std::map<std::string, long> m;
  for (auto& l : link_test::read_lines(path)) {
    size_t sp = l.find(' ');
    m[l.substr(0, sp)] = std::stol(l.substr(sp + 1));
  }
  return m;
}

std::map<std::string, long> stats(long program, long errors, long resends, long corrupted, long discarded,
                                  long in_flight, long overflow) {
  return {{"program_lines", program},     {"line_errors", errors},        {"resend_requests", resends},
          {"corrupted", corrupted},       {"discarded_lines", discarded}, {"second_in_flight", in_flight},
          {"rx_overflow_bytes", overflow}};
}

// Runs the printer with its standard error going to `path` (the child inherits it while it starts).
struct StderrTo {
  int saved;
  explicit StderrTo(const std::string& path) {
    std::fflush(stderr);
    saved = dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrTo() {
    dup2(saved, 2);
    ::close(saved);
  }
};

const std::string PROBE_ANSWER = "ok T:20.0 /0.0 B:20.0 /0.0 @:0 B@:0";

using Lines = std::vector<std::string>;

}  // namespace

TEST(VirtualPrinter, LineChecksAndCommandAnswers) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    VirtualPrinter vp(tcp ? std::vector<std::string>{"--tcp", "0", "--heat-rate", "100"}
                          : std::vector<std::string>{"--heat-rate", "100"});
    Host h(vp.address);
    struct Case {
      std::string send;
      Lines want;
    };
    std::vector<Case> cases{
        {"M105", {"ok T:20.0 /0.0 B:20.0 /0.0 @:0 B@:0"}},
        {"N-1 M110 N-1*125", {"ok"}},
        {numbered(0, "G1 X10 Y5 E1"), {"ok"}},
        {numbered(1, "G1 X11", 1), {"Error:checksum mismatch, Last Line: 0", "Resend: 1", "ok"}},
        {numbered(2, "G1 X11"), {"Error:Line Number is not Last Line Number+1, Last Line: 0", "Resend: 1", "ok"}},
        {"N1 G1 X11", {"Error:No Checksum with line number, Last Line: 0", "Resend: 1", "ok"}},
        {numbered(1, "G91"), {"ok"}},
        {numbered(2, "G1 X1 Z0.5"), {"ok"}},
        {"M114", {"X:11.00 Y:5.00 Z:0.50 E:1.00 Count X:0 Y:0 Z:0", "ok"}},
        {"M115",
         {"FIRMWARE_NAME:Ambrel virtual printer 2.2.0 PROTOCOL_VERSION:1.0 MACHINE_TYPE:Virtual EXTRUDER_COUNT:1",
          "Cap:AUTOREPORT_TEMP:0", "Cap:SDCARD:1", "ok"}},
        {"M20", {"Begin file list", "test.gco 32", "End file list", "ok"}},
        {"M23 nothere.gco", {"open failed, File: nothere.gco.", "ok"}},
        {"M28 up.gco", {"Writing to file: up.gco", "ok"}},
        {"G1 X5", {"ok"}},
        {"M29", {"Done saving file.", "ok"}},
        {"M23 up.gco", {"File opened: up.gco Size: 6", "File selected", "ok"}},
        {"M27", {"Not SD printing", "ok"}},
        // the card's names match whatever their case, and the listing keeps the case written
        {"M23 UP.GCO", {"File opened: UP.GCO Size: 6", "File selected", "ok"}},
        {"M28 Up.Gco", {"Writing to file: Up.Gco", "ok"}},
        {"G1 X70", {"ok"}},
        {"M29", {"Done saving file.", "ok"}},
        {"M20", {"Begin file list", "test.gco 32", "up.gco 7", "End file list", "ok"}},
        {"M23 up.gc", {"open failed, File: up.gc.", "ok"}},  // whole names only
        {"M23 up.gco.", {"open failed, File: up.gco..", "ok"}},
        {"M30 TEST.GCO", {"File deleted:TEST.GCO", "ok"}},
        {"M30 test.gco", {"Deletion failed, File: test.gco.", "ok"}},
        {"M20", {"Begin file list", "up.gco 7", "End file list", "ok"}},
        {"M999 ; comment", {"ok"}},
        {"FOO", {"echo:Unknown command: \"FOO\"", "ok"}},
    };
    for (auto& c : cases) EXPECT_EQ(h.ask(c.send), c.want) << c.send;

    // M109 holds its "ok" until the target is reached, reporting meanwhile.
    auto heat = h.ask("M109 S200");
    ASSERT_FALSE(heat.empty());
    EXPECT_EQ(heat.back(), "ok");
    EXPECT_GE(heat.size(), 2u);
    EXPECT_EQ(heat.front().rfind("T:", 0), 0u) << heat.front();
    EXPECT_EQ(h.ask("M105"), Lines{"ok T:200.0 /200.0 B:20.0 /0.0 @:0 B@:0"});
  }
}

TEST(VirtualPrinter, BusyDuringLongCommandsAndIdleExit) {
  VirtualPrinter vp({"--tcp", "0", "--speed", "0.2", "--idle-exit", "4"});
  Host h(vp.address);
  EXPECT_EQ(h.ask("G28"), (Lines{"echo:busy: processing", "ok"}));  // 2.5 s of homing
  h.d.disconnect();
  EXPECT_TRUE(link_test::eventually([&] { return vp.exited(); }, 8000));
}

// A line error flushes the receive buffer: a numbered line written together with the bad one is
// gone and has to be written again after the resend request; --lenient keeps and answers it.
TEST(VirtualPrinter, LineErrorDiscardsTheInputBehindIt) {
  // --corrupt-lines 1 damages the first arrival of the (well formed) first line.
  const std::string first = numbered(1, "G1 X1"), second = numbered(2, "G1 X2");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string batch, probe;
    Lines after_first_ok;  // up to the probe's answer
    std::map<std::string, long> want;
  };
  const Lines lenient_answer{"Error:Line Number is not Last Line Number+1, Last Line: 0", "Resend: 1", "ok",
                             PROBE_ANSWER};
  std::vector<Case> cases{
      {"pty", {}, first + "\n" + second + "\n", "M105\n", {PROBE_ANSWER}, stats(2, 1, 1, 1, 1, 1, 0)},
      {"tcp", {"--tcp", "0"}, first + "\n" + second + "\n", "M105\n", {PROBE_ANSWER}, stats(2, 1, 1, 1, 1, 1, 0)},
      // The partial line goes too: the rest of it then ends an empty line.
      {"partial", {}, first + "\n" + second + "\nG1 X9", "\nM105\n", {PROBE_ANSWER}, stats(2, 1, 1, 1, 2, 1, 0)},
      {"lenient", {"--lenient"}, first + "\n" + second + "\n", "M105\n", lenient_answer, stats(2, 2, 2, 1, 0, 1, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = link_test::temp_path("record"), stats_file = link_test::temp_path("stats");
    std::string err = link_test::temp_path("stderr");
    std::vector<std::string> args{"--corrupt-lines", "1", "--record", record, "--stats", stats_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::optional<VirtualPrinter> vp;
    {
      StderrTo to(err);
      vp.emplace(args);
    }
    {
      Host h(vp->address);
      h.d.write(c.batch);  // one write: both lines arrive together
      EXPECT_EQ(h.replies(1), (Lines{"Error:checksum mismatch, Last Line: 0", "Resend: 1", "ok"}));
      h.d.write(c.probe);
      EXPECT_EQ(h.replies(1, "ok T:"), c.after_first_ok);
      EXPECT_EQ(h.ask(first), Lines{"ok"});
      EXPECT_EQ(h.ask(second), Lines{"ok"});
    }
    vp->stop();
    EXPECT_EQ(link_test::read_lines(record), (Lines{"G1 X1", "G1 X2"}));
    EXPECT_EQ(read_stats(stats_file), c.want);
    EXPECT_EQ(link_test::read_lines(err), Lines{"virtualprinter: second line in flight: " + second});
    for (auto& f : {record, stats_file, err}) std::remove(f.c_str());
  }
}

// A host that writes one line at a time and resends on request meets each damaged line once.
TEST(VirtualPrinter, OneResendPerCorruptedLine) {
  std::string record = link_test::temp_path("record"), stats_file = link_test::temp_path("stats");
  VirtualPrinter vp({"--tcp", "0", "--corrupt-lines", "2,4,5", "--corrupt", "0.2", "--seed", "3", "--record", record,
                     "--stats", stats_file});
  Lines program;
  for (int i = 1; i <= 8; ++i) program.push_back("G1 X" + std::to_string(i));
  std::vector<long> resent;
  {
    Host h(vp.address);
    for (long n = 1, tries = 0; n <= 8 && tries < 40; ++tries) {
      auto r = h.ask(numbered(n, program[size_t(n - 1)]));
      if (r.size() == 3 && r[1].rfind("Resend: ", 0) == 0) {
        EXPECT_EQ(r[0], "Error:checksum mismatch, Last Line: " + std::to_string(n - 1));
        EXPECT_EQ(r[1], "Resend: " + std::to_string(n));
        resent.push_back(n);
      } else {
        ASSERT_EQ(r, Lines{"ok"}) << n;
        ++n;
      }
    }
  }
  vp.stop();
  for (long n : {2, 4, 5}) EXPECT_NE(std::find(resent.begin(), resent.end(), n), resent.end()) << n;
  auto got = read_stats(stats_file);
  EXPECT_EQ(got["corrupted"], long(resent.size()));
  EXPECT_EQ(got["resend_requests"], long(resent.size()));
  EXPECT_EQ(got["line_errors"], long(resent.size()));
  EXPECT_EQ(got["program_lines"], 8);
  EXPECT_EQ(got["discarded_lines"], 0);
  EXPECT_EQ(got["second_in_flight"], 0);
  EXPECT_EQ(link_test::read_lines(record), program);
  std::remove(record.c_str());
  std::remove(stats_file.c_str());
}

// Lines written during a dwell wait in the receive buffer; a small one keeps only what fits.
TEST(VirtualPrinter, SmallReceiveBufferLosesBytesWhileBusy) {
  const std::string line = "G1 X10 Y10 F600";  // 16 bytes with its line end
  struct Case {
    std::vector<std::string> args;
    int kept;
    long lost;
  };
  for (auto& c : std::vector<Case>{{{"--rx-buffer", "64"}, 4, 64}, {{}, 8, 0}}) {
    SCOPED_TRACE(c.kept);
    std::string record = link_test::temp_path("record"), stats_file = link_test::temp_path("stats");
    std::vector<std::string> args{"--record", record, "--stats", stats_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VirtualPrinter vp(args);
    {
      Host h(vp.address);
      h.d.write("M105\nG4 P400\n");  // the dwell starts right after the answer to M105
      EXPECT_EQ(h.replies(1), Lines{PROBE_ANSWER});
      std::string block;
      for (int i = 0; i < 8; ++i) block += line + "\n";
      h.d.write(block);
      EXPECT_EQ(h.replies(1 + c.kept), Lines(size_t(1 + c.kept), "ok"));  // the dwell's, then the kept lines'
      EXPECT_EQ(h.ask("M105"), Lines{PROBE_ANSWER});
    }
    vp.stop();
    Lines want{"G4 P400"};
    want.insert(want.end(), size_t(c.kept), line);
    EXPECT_EQ(link_test::read_lines(record), want);
    EXPECT_EQ(read_stats(stats_file), stats(1 + c.kept, 0, 0, 0, 0, 0, c.lost));
    std::remove(record.c_str());
    std::remove(stats_file.c_str());
  }
}

// Two lines in flight are reported when one of them is numbered; commands typed back to back
// and a host that waits for each "ok" are not.
TEST(VirtualPrinter, SecondLineInFlightNeedsANumberedLine) {
  const std::string n1 = numbered(1, "G1 X1"), n2 = numbered(2, "G1 X2");
  struct Step {
    std::string write;
    int oks;
  };  // what is written, then how many "ok" to wait for
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Lines logged;
  };
  std::vector<Case> cases{
      {"unnumbered together", {{"M105\nM114\nG1 X5\n", 3}}, {}},
      {"unnumbered behind a dwell", {{"G4 P200\n", 0}, {"M105\n", 2}}, {}},
      {"one at a time", {{n1 + "\n", 1}, {n2 + "\n", 1}}, {}},
      {"numbered together", {{n1 + "\n" + n2 + "\n", 2}}, {n2}},
      {"probe behind a numbered line", {{n1 + "\nM105\n", 2}}, {"M105"}},
      {"numbered behind a dwell", {{"G4 P200\n", 0}, {n1 + "\n", 2}}, {n1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stats_file = link_test::temp_path("stats"), err = link_test::temp_path("stderr");
    std::optional<VirtualPrinter> vp;
    {
      StderrTo to(err);
      vp.emplace(std::vector<std::string>{"--stats", stats_file});
    }
    {
      Host h(vp->address);
      for (auto& s : c.steps) {
        h.d.write(s.write);
        auto r = h.replies(s.oks);
        EXPECT_EQ(std::count_if(r.begin(), r.end(), [](auto& l) { return l.rfind("ok", 0) == 0; }), s.oks);
      }
    }
    vp->stop();
    EXPECT_EQ(read_stats(stats_file)["second_in_flight"], long(c.logged.size()));
    Lines logged;
    const std::string prefix = "virtualprinter: second line in flight: ";
    for (auto& l : link_test::read_lines(err)) {
      EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
      logged.push_back(l.substr(std::min(prefix.size(), l.size())));
    }
    EXPECT_EQ(logged, c.logged);
    std::remove(stats_file.c_str());
    std::remove(err.c_str());
  }
}
