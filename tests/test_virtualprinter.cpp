// The virtual printer as the host sees it: its answers to each command and line form, talked to
// through Device over both of its channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "ambrel/base/text.hpp"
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
                                  long in_flight, long overflow, long lost_on_open = 0, long junk = 0,
                                  long dropped_oks = 0) {
  return {{"program_lines", program},
          {"line_errors", errors},
          {"resend_requests", resends},
          {"corrupted", corrupted},
          {"discarded_lines", discarded},
          {"second_in_flight", in_flight},
          {"rx_overflow_bytes", overflow},
          {"lost_on_open_bytes", lost_on_open},
          {"junk_lines", junk},
          {"dropped_oks", dropped_oks}};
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

// A host end that takes the bytes as they come, NULs, long lines and all: the pseudo-terminal
// opened raw, or a TCP connection.
struct RawLink {
  int fd = -1;
  std::string pending;
  explicit RawLink(const std::string& address) {
    std::string host;
    int port = 0;
    if (Device::parse_socket_address(address, &host, &port)) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) throw std::runtime_error("connect");
    } else {
      fd = ::open(address.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open " + address);
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~RawLink() { ::close(fd); }
  void write(const std::string& s) {
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
  }
  // The next line without its newline, "<none>" after `ms` of silence.
  std::string line(int ms = 3000) { return link_test::read_line_from(fd, pending, ms); }
  // The greeting ("start" and the banner).
  void greeted(int ms = 3000) {
    EXPECT_EQ(line(ms), "start");
    EXPECT_EQ(line(), "echo:virtual printer ready");
  }
};

// A reply line as the tests spell it: NUL bytes as "\0", a line that is not UTF-8 as "<not UTF-8>",
// and a line of more than 1,000 printable bytes ending in "ok" as "<N printable bytes>ok".
std::string describe(const std::string& l) {
  if (invalid_utf8(l)) return "<not UTF-8>";
  if (l.size() > 1000 && l.ends_with("ok") &&
      std::all_of(l.begin(), l.end() - 2, [](char c) { return c >= 0x20 && c < 0x7f; }))
    return "<" + std::to_string(l.size() - 2) + " printable bytes>ok";
  std::string out;
  for (char c : l) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// The next `n` lines, described.
Lines next_lines(RawLink& link, size_t n, int ms = 3000) {
  Lines got;
  while (got.size() < n) got.push_back(describe(link.line(ms)));
  return got;
}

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
    // S0 switches the heaters off: both targets read 0 again
    EXPECT_EQ(h.ask("M140 S60"), Lines{"ok"});
    EXPECT_EQ(h.ask("M104 S0"), Lines{"ok"});
    EXPECT_EQ(h.ask("M140 S0"), Lines{"ok"});
    auto off = h.ask("M105");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_NE(off[0].find(" /0.0 B:"), std::string::npos) << off[0];
    EXPECT_NE(off[0].find(" /0.0 @:0 B@:0"), std::string::npos) << off[0];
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

// Faults on the answer of chosen numbered lines. The program is played twice (renumbered in
// between): the one-shot faults hit only the first answer of their line, NULs every answer.
TEST(VirtualPrinter, AnswerFaultsOfChosenLines) {
  const Lines program{"G1 X1", "M114", "G1 X3"};
  const std::string position = "X:1.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0";
  const std::vector<Lines> plain{{"ok"}, {position, "ok"}, {"ok"}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<Lines> first, again;  // the answers to the program's lines in each round
    long junk = 0, dropped = 0;
  };
  std::vector<Case> cases{
      {"none", {}, plain, plain},
      {"nul before",
       {"--nul-before", "1,3"},
       {{"\\0\\0\\0ok"}, {position, "ok"}, {"\\0\\0\\0ok"}},
       {{"\\0\\0\\0ok"}, {position, "ok"}, {"\\0\\0\\0ok"}}},
      {"upper", {"--upper-ok-at", "2"}, {{"ok"}, {position, "OK"}, {"ok"}}, plain},
      // the line is still executed: its position reply comes, and the record holds it
      {"dropped", {"--drop-ok-at", "2"}, {{"ok"}, {position}, {"ok"}}, plain, 0, 1},
      {"junk", {"--junk-at", "1,2"}, {{"ok", "<not UTF-8>"}, {position, "ok", "<not UTF-8>"}, {"ok"}}, plain, 2},
      {"long pty", {"--long-reply-at", "2"}, {{"ok"}, {position, "<100000 printable bytes>ok"}, {"ok"}}, plain},
      {"long tcp",
       {"--long-reply-at", "2", "--tcp", "0"},
       {{"ok"}, {position, "<100000 printable bytes>ok"}, {"ok"}},
       plain},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = link_test::temp_path("record"), stats_file = link_test::temp_path("stats");
    std::vector<std::string> args{"--record", record, "--stats", stats_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VirtualPrinter vp(args);
    {
      RawLink link(vp.address);
      link.greeted();
      for (auto* round : {&c.first, &c.again}) {
        for (size_t i = 0; i < program.size(); ++i) {
          link.write(numbered(long(i + 1), program[i]) + "\n");
          EXPECT_EQ(next_lines(link, (*round)[i].size()), (*round)[i]) << program[i];
        }
        link.write("M110 N0\n");
        EXPECT_EQ(link.line(), "ok");
      }
      link.write("M105\n");  // nothing else came between
      EXPECT_EQ(link.line(), PROBE_ANSWER);
    }
    vp.stop();
    Lines twice = program;
    twice.insert(twice.end(), program.begin(), program.end());
    EXPECT_EQ(link_test::read_lines(record), twice);
    EXPECT_EQ(read_stats(stats_file), stats(6, 0, 0, 0, 0, 0, 0, 0, c.junk, c.dropped));
    std::remove(record.c_str());
    std::remove(stats_file.c_str());
  }
}

// Resend requests as some boards send them: without an "ok" behind, or with the number damaged
// by noise while the error line before it keeps the last line intact.
TEST(VirtualPrinter, ResendRequestFaults) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    long last;   // the line the board holds as its last
    Lines want;  // its answer to a damaged line last+1
  };
  const std::string mismatch = "Error:checksum mismatch, Last Line: ";
  std::vector<Case> cases{
      {"plain", {}, 984, {mismatch + "984", "Resend: 985", "ok"}},
      {"without ok", {"--resend-without-ok"}, 984, {mismatch + "984", "Resend: 985"}},
      {"damaged", {"--damage-resend-number"}, 984, {mismatch + "984", "Resend: 85", "ok"}},
      {"damaged, two digits", {"--damage-resend-number"}, 9, {mismatch + "9", "Resend: 0", "ok"}},
      {"one digit kept", {"--damage-resend-number"}, 0, {mismatch + "0", "Resend: 1", "ok"}},
      {"both", {"--damage-resend-number", "--resend-without-ok", "--tcp", "0"}, 984, {mismatch + "984", "Resend: 85"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stats_file = link_test::temp_path("stats");
    std::vector<std::string> args{"--stats", stats_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VirtualPrinter vp(args);
    {
      RawLink link(vp.address);
      link.greeted();
      link.write("M110 N" + std::to_string(c.last) + "\n");
      EXPECT_EQ(link.line(), "ok");
      link.write(numbered(c.last + 1, "G1 X1", 1) + "\n");
      EXPECT_EQ(next_lines(link, c.want.size()), c.want);
      link.write(numbered(c.last + 1, "G1 X1") + "\n");  // the line again, intact
      EXPECT_EQ(link.line(), "ok");
      link.write("M105\n");
      EXPECT_EQ(link.line(), PROBE_ANSWER);
    }
    vp.stop();
    EXPECT_EQ(read_stats(stats_file), stats(1, 1, 1, 0, 0, 0, 0));
    std::remove(stats_file.c_str());
  }
}

// A board that resets when its port opens: its bootloader eats what the host writes during the
// first moments, and "start" comes only when the firmware runs. Every attach is such a reset.
TEST(VirtualPrinter, LoseOnOpenEatsTheInputUntilTheGreeting) {
  constexpr int BOOT_MS = 600;
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    std::string stats_file = link_test::temp_path("stats");
    std::vector<std::string> args{"--stats", stats_file, "--lose-on-open", std::to_string(BOOT_MS)};
    if (tcp) args.insert(args.end(), {"--tcp", "0"});
    VirtualPrinter vp(args);
    const std::string eaten = "M105\n" + numbered(1, "G1 X1") + "\n";
    for (int attach = 0; attach < 2; ++attach) {
      // a pty shows a host leaving only while none is attached: wait until it was seen
      if (attach > 0) {
        ASSERT_TRUE(link_test::eventually([&] { return !link_test::read_lines(stats_file).empty(); }));
      }
      auto opened = std::chrono::steady_clock::now();
      RawLink link(vp.address);
      link.write(eaten);
      EXPECT_EQ(link.line(), "start");  // the first bytes of all
      EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(BOOT_MS));
      EXPECT_EQ(link.line(), "echo:virtual printer ready");
      link.write("M105\n");
      EXPECT_EQ(link.line(), PROBE_ANSWER);  // the only answer: nothing of the eaten lines
      link.write(numbered(1, "G1 X1") + "\n");
      EXPECT_EQ(link.line(), "ok");
    }
    vp.stop();
    EXPECT_EQ(read_stats(stats_file), stats(2, 0, 0, 0, 0, 0, 0, 2 * long(eaten.size())));
    std::remove(stats_file.c_str());
  }
}

// Marlin's temperature auto-report comes unasked at its interval, whatever runs: idle, and while a
// blocking command holds the queue.
TEST(VirtualPrinter, TemperatureAutoReportsAtTheInterval) {
  constexpr double INTERVAL = 0.25;
  const std::regex report(R"( T:\d+\.\d\d /\d+\.\d\d B:\d+\.\d\d /\d+\.\d\d @:0 B@:0)");
  for (std::string blocking : {"M109 S40", "M190 S40", "G4 P1000"}) {  // a second each
    SCOPED_TRACE(blocking);
    VirtualPrinter vp({"--temp-interval", "0.25", "--heat-rate", "20"});
    RawLink link(vp.address);
    link.greeted();
    EXPECT_EQ(link.line(1000), " T:20.00 /0.00 B:20.00 /0.00 @:0 B@:0");
    auto start = std::chrono::steady_clock::now();
    link.write(blocking + "\n");
    int reports = 0;
    Lines others;
    for (std::string l; (l = link.line()) != "ok" && l != "<none>";) {
      if (std::regex_match(l, report))
        ++reports;
      else if (l.rfind("T:", 0) != 0)  // the heating wait's own reports aside
        others.push_back(l);
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_GE(reports, 2);
    EXPECT_LE(reports, int(waited / INTERVAL) + 1);
    EXPECT_EQ(others, Lines{});
    EXPECT_TRUE(std::regex_match(link.line(1000), report));  // and on after the wait
  }
}

// M108, M112 and M410 act the moment they arrive, even while a blocking command holds the
// queue (or the receive buffer is full); M108 and M410 are then answered in their turn.
TEST(VirtualPrinter, EmergencyCommandsActOnArrival) {
  const std::string position = "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0";
  const std::string halted = "Error:Printer halted. kill() called!";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string start, running;  // what is written first, and the line showing it runs
    std::string emergency;
    Lines want;             // what follows the emergency command (progress reports aside)
    std::string probe_has;  // in the answer to M105 then ("<none>": no answer)
    Lines record;
  };
  const std::string filler = "G1 X10 Y10 F600\n";  // 16 bytes
  std::vector<Case> cases{
      // 180 s of heating ended at once; the M114 waiting behind the M109 is answered after it
      {"M108 ends M109",
       {"--heat-rate", "1"},
       "M109 S200\nM114\n",
       "T:",
       "M108\n",
       {"ok", position, "ok", "ok"},
       " /200.0 B:20.0 /0.0 @:0",  // the heater keeps its target
       {"M109 S200", "M114", "M108"}},
      {"M108 ends a numbered M190",
       {"--heat-rate", "1"},
       numbered(1, "M190 S100") + "\n",
       "T:",
       "M108\n",
       {"ok", "ok"},
       " /100.0 @:0",
       {"M190 S100", "M108"}},
      // a paced move of 10 s goes to the planner: the command behind it is answered at once
      {"M108 behind a paced move",
       {"--pace", "1"},
       "G1 X100 F600\n",
       "ok",
       "M108\n",
       {"ok"},
       PROBE_ANSWER,
       {"G1 X100 F600", "M108"}},
      {"M410 ends the planned moves an M400 waits for",
       {"--pace", "1"},
       "G1 X100 F600\nM400\n",
       "ok",
       "M410\n",
       {"ok", "ok"},
       PROBE_ANSWER,
       {"G1 X100 F600", "M400", "M410"}},
      {"M112 during a paced move",
       {"--pace", "1"},
       "G1 X100 F600\nM400\n",
       "ok",
       "M112\n",
       {halted},
       "<none>",
       {"G1 X100 F600", "M400"}},
      {"M410 ends a homing",
       {"--speed", "0.02"},  // 25 s
       "G28\n",
       "echo:busy",
       "M410\n",
       {"ok", "ok"},
       PROBE_ANSWER,
       {"G28", "M410"}},
      {"M112 during a dwell", {}, "G4 S30\nG1 X5\n", "echo:busy", "M112\n", {halted}, "<none>", {"G4 S30"}},
      // the buffer loses the M112's bytes, the emergency parser before it does not
      {"M112 into a full buffer",
       {"--rx-buffer", "16"},
       "G4 S30\n" + filler + filler,
       "echo:busy",
       "M112\n",
       {halted},
       "<none>",
       {"G4 S30"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = link_test::temp_path("record"), stats_file = link_test::temp_path("stats");
    std::vector<std::string> args{"--record", record, "--stats", stats_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VirtualPrinter vp(args);
    {
      RawLink link(vp.address);
      link.greeted();
      link.write(c.start);
      std::string l;
      while ((l = link.line()).rfind(c.running, 0) != 0 && l != "<none>") {
      }
      ASSERT_NE(l, "<none>");
      link.write(c.emergency);
      // Left alone the blocking command would run for 25 s or more (and its progress reports
      // never let the link fall silent): what follows must come well before that.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      Lines got;
      while (got.size() < c.want.size() && std::chrono::steady_clock::now() < deadline &&
             (l = link.line()) != "<none>")
        if (l.rfind("T:", 0) != 0 && l != "echo:busy: processing") got.push_back(l);
      EXPECT_EQ(got, c.want);
      link.write("M105\n");
      l = link.line(c.probe_has == "<none>" ? 300 : 3000);
      EXPECT_NE(l.find(c.probe_has), std::string::npos) << l;
    }
    if (c.probe_has == "<none>") {  // halted until the next attach, which resets the board
      ASSERT_TRUE(link_test::eventually([&] { return !link_test::read_lines(stats_file).empty(); }));  // seen to go
      RawLink link(vp.address);
      link.greeted();
      link.write("M105\n");
      EXPECT_EQ(link.line(), PROBE_ANSWER);
    }
    vp.stop();
    EXPECT_EQ(link_test::read_lines(record), c.record);
    EXPECT_EQ(read_stats(stats_file)["second_in_flight"], 0);  // written out of turn on purpose
    std::remove(record.c_str());
    std::remove(stats_file.c_str());
  }
}

// --pace FACTOR: a move takes its length over its feed rate (F in mm/min, modal), FACTOR times
// faster, with the modes and G92 read as on a machine; a move of the extruder alone takes its E
// length, an arc its length along the arc. Timed by the M400 behind each move, answered when the
// planned moves have ended. Without --pace the moves take no time.
TEST(VirtualPrinter, PacedMovesTakeTheirLengthOverTheirFeed) {
  struct Case {
    Lines before;  // sent first, each answered "ok"
    std::string moves;
  };
  // each case takes 1 s on the machine (from where the one before it ends)
  const std::vector<Case> cases{
      {{}, "G1 X10 F600"},                         // 10 mm at 10 mm/s
      {{}, "G1 X10 Y10"},                          // the feed rate stays; Y alone moves 10 mm
      {{"G91"}, "G1 X-6 Y-8"},                     // relative: 10 mm back to X4 Y2
      {{"G90", "G92 X30"}, "G1 X40"},              // 10 mm from the new X30 (36 mm from X4)
      {{}, "G0 Z2 F120"},                          // 2 mm at 2 mm/s
      {{}, "G1 E5 F300"},                          // the extruder alone: 5 mm at 5 mm/s
      {{"M83"}, "G1 E1 F60"},                      // relative E: 1 mm (4 mm back from E5 otherwise)
      {{"G92 X0 Y0"}, "G3 X10 Y10 I10 J0 F2827"},  // three quarters of a circle of radius 10: 47.1 mm
      {{"M220 S50"}, "G1 X30 F2400"},              // 20 mm at half of 40 mm/s
      {{"M220 S100"}, "G1 X35 F600\nG1 X40"},      // one after the other: 0.5 s each
  };
  auto time = [](RawLink& link, const std::string& moves) {
    auto start = std::chrono::steady_clock::now();
    link.write(moves + "\nM400\n");
    size_t lines = std::count(moves.begin(), moves.end(), '\n') + 2;
    EXPECT_EQ(next_lines(link, lines), Lines(lines, "ok")) << moves;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double pace = 5;
  VirtualPrinter vp({"--pace", "5"});
  RawLink link(vp.address);
  link.greeted();
  for (const Case& c : cases) {
    for (const std::string& l : c.before) {
      link.write(l + "\n");
      EXPECT_EQ(link.line(), "ok") << l;
    }
    EXPECT_NEAR(time(link, c.moves), 1 / pace, 0.4 / pace) << c.moves;
  }
  VirtualPrinter faster({"--pace", "10"}), unpaced({});
  RawLink to_faster(faster.address), to_unpaced(unpaced.address);
  to_faster.greeted();
  to_unpaced.greeted();
  EXPECT_NEAR(time(to_faster, "G1 X10 F600"), 0.1, 0.04);
  EXPECT_LT(time(to_unpaced, "G1 X1000 F60"), 0.1);  // 1,000 s on a machine
}

// The planner holds 16 moves: they are answered at once while the first one runs, the 17th
// only when there is room again. M410 throws the planned moves away, the one waiting for room
// included, and the head stays where it was in the first.
TEST(VirtualPrinter, PacedMovesFillThePlannerUntilItIsFull) {
  VirtualPrinter vp({"--pace", "10"});
  RawLink link(vp.address);
  link.greeted();
  auto start = std::chrono::steady_clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  link.write("G1 X100 F600\n");  // 1 s here
  EXPECT_EQ(link.line(), "ok");
  for (int y = 1; y < 16; ++y) {
    link.write("G1 Y" + std::to_string(y) + "\n");
    EXPECT_EQ(link.line(), "ok") << y;
  }
  EXPECT_LT(since_start(), 0.3);
  link.write("G1 Y16\n");
  EXPECT_EQ(link.line(200), "<none>");  // no room before the first move ends
  link.write("M410\n");
  EXPECT_EQ(next_lines(link, 2), (Lines{"ok", "ok"}));
  link.write("M400\n");  // nothing left to wait for
  EXPECT_EQ(link.line(), "ok");
  EXPECT_LT(since_start(), 0.8);
  link.write("M114\n");
  std::string at = link.line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(at, m, std::regex(R"(X:(\d+\.\d\d) Y:0\.00 Z:0\.00 E:0\.00 Count X:0 Y:0 Z:0)"))) << at;
  double x = std::stod(m[1]);
  EXPECT_GT(x, 10);  // 0.2 s and more into a 1 s move
  EXPECT_LT(x, 80);
  EXPECT_EQ(link.line(), "ok");
}

// --reset-after N restarts the board as the program line after the N-th arrives (that line is
// lost, never executed nor answered; the heaters are off and the line counter starts again);
// --drop-after N hangs up there: a pty goes away with the program, a TCP port takes the next host.
// Each happens once. The record shows the line that went with the board never ran.
TEST(VirtualPrinter, ResetAndDropAfterProgramLines) {
  {
    std::string record = link_test::temp_path("record");
    VirtualPrinter vp({"--reset-after", "2", "--record", record});
    RawLink link(vp.address);
    link.greeted();
    link.write(numbered(1, "M104 S200") + "\n");
    EXPECT_EQ(link.line(), "ok");
    link.write(numbered(2, "M140 S60") + "\n");
    EXPECT_EQ(link.line(), "ok");
    link.write(numbered(3, "G1 X5") + "\n");
    link.greeted();  // instead of its "ok": the line died with the board
    link.write("M105\n");
    EXPECT_EQ(link.line(), PROBE_ANSWER);
    for (long n : {1, 2, 3}) {
      link.write(numbered(n, "G1 X1") + "\n");
      EXPECT_EQ(link.line(), "ok") << n;
    }
    EXPECT_EQ(link_test::read_lines(record), (Lines{"M104 S200", "M140 S60", "G1 X1", "G1 X1", "G1 X1"}));
    std::remove(record.c_str());
  }
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "drop tcp" : "drop pty");
    std::string record = link_test::temp_path("record");
    VirtualPrinter vp(tcp ? std::vector<std::string>{"--drop-after", "2", "--tcp", "0", "--record", record}
                          : std::vector<std::string>{"--drop-after", "2", "--record", record});
    {
      RawLink link(vp.address);
      link.greeted();
      link.write(numbered(1, "G1 X1") + "\n");
      EXPECT_EQ(link.line(), "ok");
      link.write(numbered(2, "G1 X2") + "\n");
      EXPECT_EQ(link.line(), "ok");
      link.write(numbered(3, "G1 X3") + "\n");
      EXPECT_EQ(link.line(), "<none>");  // gone as the line arrived
    }
    if (!tcp) {
      EXPECT_TRUE(link_test::eventually([&] { return vp.exited(); }, 3000));
      EXPECT_EQ(link_test::read_lines(record), (Lines{"G1 X1", "G1 X2"}));
      std::remove(record.c_str());
      continue;
    }
    {
      RawLink link(vp.address);
      link.greeted();
      for (long n : {1, 2, 3}) {
        link.write(numbered(n, "G1 X1") + "\n");
        EXPECT_EQ(link.line(), "ok") << n;
      }
    }
    vp.stop();
    EXPECT_EQ(link_test::read_lines(record), (Lines{"G1 X1", "G1 X2", "G1 X1", "G1 X1", "G1 X1"}));
    std::remove(record.c_str());
  }
}
