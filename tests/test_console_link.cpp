// Whole prints of real slicer output through the console, against the strict virtual printer
// (it throws away what it had received after every refused line, as common firmware does), over
// a pseudo-terminal and over TCP: clean, under corruption, with busy replies and temperature
// reports, through a board reset, a lost connection and repeated pauses. Each time the printer
// must have received the program exactly: nothing lost, doubled or reordered, never a second
// line in flight, and one resend request per damaged line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>

#include "console_fixture.hpp"

using namespace console_test;
using link_test::eventually;
using link_test::read_lines;
using link_test::temp_path;
using link_test::VirtualPrinter;

namespace {

// About 30,000 lines of real slicer output: the fixtures one after the other.
std::string long_program_file() {
  static std::string path = [] {
    std::string p = temp_path("long.gcode");
    std::string text;
    for (int round = 0; round < 5; ++round)
      for (const char* name : {"/cube20_slic3r.gcode", "/cube20_prusaslicer.gcode"})
        text += read_text(std::string(AMBREL_FIXTURES) + name);
    write_text(p, text);
    return p;
  }();
  return path;
}

std::map<std::string, long> read_stats(const std::string& path) {
  std::map<std::string, long> out;
  for (const auto& l : read_lines(path)) {
    size_t sp = l.find(' ');
    if (sp != std::string::npos) out[l.substr(0, sp)] = std::stol(l.substr(sp + 1));
  }
  return out;
}

// Checks that `got` is `want` with only restore blocks put in between (the moves a resume or a
// recovery sends before the program goes on), and returns how many such blocks there were.
// A block is a run of lines of the restore forms, inserted where the two stop agreeing.
int inserted_blocks(const std::vector<std::string>& got, const std::vector<std::string>& want, std::string& mismatch) {
  static const std::regex restore(
      R"(G90|G91|M82|M83|G1 X\S+ Y\S+( F\S+)?|G1 Z\S+( F\S+)?|G92 E\S+|G1 F\S+|G92 Z\S+|G28 X Y)");
  size_t i = 0, j = 0;
  int blocks = 0;
  while (i < got.size() && j < want.size()) {
    if (got[i] == want[j]) {
      ++i;
      ++j;
      continue;
    }
    size_t start = i;
    while (i < got.size() && i - start < 8 && std::regex_match(got[i], restore) && got[i] != want[j]) ++i;
    if (i == start || i - start >= 8) {
      mismatch = fmt::format("line {} of the record: '{}', expected line {}: '{}'", i + 1, got[i], j + 1, want[j]);
      return -1;
    }
    ++blocks;
  }
  if (i != got.size() || j != want.size()) {
    mismatch = fmt::format("record has {} lines, {} matched of {} expected", got.size(), j, want.size());
    return -1;
  }
  return blocks;
}

enum class Fault { none, corruption, busy, reset, disconnect, pauses };

struct Case {
  const char* name;
  bool tcp;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

struct LinkMatrix : Console, ::testing::WithParamInterface<Case> {
  std::string record = temp_path("record"), stats = temp_path("stats");
  std::unique_ptr<VirtualPrinter> vp;
  std::vector<std::string> fault_args;

  void start_printer(std::vector<std::string> args) {
    std::vector<std::string> all{"--record", record, "--stats", stats, "--idle-exit", "300"};
    if (GetParam().tcp) all.insert(all.end(), {"--tcp", "0"});
    all.insert(all.end(), args.begin(), args.end());
    vp = std::make_unique<VirtualPrinter>(all);
  }
  void connect() {
    c->onecmd("connect " + vp->address + " 250000");
    ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
  }
  bool finished(int ms = 240000) {
    return eventually([&] { return !c->p->printing && !c->p->paused && c->p->queueindex == 0; }, ms);
  }
  void TearDown() override {
    c->p->disconnect();
    c->kill();
    vp.reset();
    std::remove(record.c_str());
    std::remove(stats.c_str());
    Console::TearDown();
  }
};

}  // namespace

TEST_P(LinkMatrix, TheRecordIsTheProgram) {
  const Case& k = GetParam();
  c->processing_args = true;  // keep the rc file out of it
  std::vector<std::string> args{"--heat-rate", "1000000", "--speed", "1000", "--seed", "11"};
  if (k.fault == Fault::corruption || k.fault == Fault::pauses) args.insert(args.end(), {"--corrupt", "0.05"});
  if (k.fault == Fault::busy) {
    // real heating times (busy replies and temperature lines while M109/M190 wait) and a status
    // query every quarter second, under corruption
    args = {"--heat-rate", "90", "--speed", "1000", "--seed", "5", "--corrupt", "0.03"};
    c->monitor_interval = 0.25;
  }
  if (k.fault == Fault::reset) args.insert(args.end(), {"--reset-after", "9000"});
  if (k.fault == Fault::disconnect) args.insert(args.end(), {"--drop-after", "7000"});
  start_printer(args);
  connect();

  std::string file = long_program_file();
  auto want = expected_lines(file);
  ASSERT_GT(want.size(), 20000u);
  c->onecmd("load " + file);
  c->onecmd("print");
  int resumes = 0;
  std::vector<std::string> before_drop;

  switch (k.fault) {
    case Fault::reset:
      ASSERT_TRUE(eventually([&] { return c->p->paused.load(); }, 120000));
      EXPECT_TRUE(logged("[ERROR] The printer restarted during the print; the print is paused at line " +
                         std::to_string(c->p->queueindex.load()) + "."));
      c->onecmd("resume");
      ++resumes;
      break;
    case Fault::pauses:
      for (long at : {3000, 9000, 15000}) {
        ASSERT_TRUE(eventually([&] { return c->p->queueindex > at; }, 120000));
        c->onecmd("pause");
        ASSERT_TRUE(c->paused);
        c->onecmd("resume");
        ++resumes;
      }
      break;
    case Fault::disconnect: {
      ASSERT_TRUE(eventually(
          [&] { return logged_prefix("[ERROR] The print stopped: the connection to the printer was lost at line "); },
          120000));
      EXPECT_TRUE(c->predisconnect.get().has_value());
      c->onecmd("disconnect");
      if (!k.tcp) {
        // the board went away with its terminal: a new one stands in, with a record of its own
        ASSERT_TRUE(eventually([&] { return vp->exited(); }));
        before_drop = read_lines(record);
        std::remove(record.c_str());
        start_printer({"--heat-rate", "1000000", "--speed", "1000"});
      }
      connect();
      c->onecmd("recover");
      ++resumes;
      break;
    }
    default:
      break;
  }
  ASSERT_TRUE(finished()) << "stopped at " << c->p->queueindex;
  c->p->disconnect();
  vp->stop();

  auto got = read_lines(record);
  got.insert(got.begin(), before_drop.begin(), before_drop.end());
  std::string mismatch;
  EXPECT_EQ(inserted_blocks(got, want, mismatch), resumes) << mismatch;
  if (k.fault == Fault::disconnect) {
    // a restarted board counts E from 0: the recovery puts the extruder and the modes back
    auto homing = std::find(got.begin(), got.end(), "G28 X Y");
    ASSERT_NE(homing, got.end()) << "no recovery in the record";
    ASSERT_GE(std::distance(homing, got.end()), 4);
    EXPECT_TRUE(std::regex_match(homing[1], std::regex(R"(G92 E\d+(\.\d{1,5})?)"))) << homing[1];
    EXPECT_NE(homing[1], "G92 E0") << "the extruder position was not kept";
    EXPECT_TRUE(homing[2] == "G90" || homing[2] == "G91") << homing[2];
    EXPECT_TRUE(homing[3] == "M82" || homing[3] == "M83") << homing[3];
  }
  auto s = read_stats(stats);
  SCOPED_TRACE(read_text(stats));
  std::string other_errors;  // line errors that no damage explains, for the failure message
  {
    std::lock_guard lock(records_mutex);
    for (const auto& r : records)
      if (r.find("Error:") != std::string::npos && r.find("checksum mismatch") == std::string::npos)
        other_errors += r + "\n";
  }
  SCOPED_TRACE(other_errors);
  EXPECT_EQ(s["second_in_flight"], 0);
  EXPECT_EQ(s["resend_requests"], s["corrupted"]);
  EXPECT_EQ(long(c->p->stats.resend_requests), s["resend_requests"]);
  if (!k.tcp && (k.fault == Fault::corruption || k.fault == Fault::pauses || k.fault == Fault::busy)) {
    EXPECT_GT(s["corrupted"], 100);
  }
}

INSTANTIATE_TEST_SUITE_P(Console, LinkMatrix,
                         ::testing::Values(Case{"pty_clean", false, Fault::none},
                                           Case{"pty_corruption", false, Fault::corruption},
                                           Case{"pty_busy_and_temperatures", false, Fault::busy},
                                           Case{"pty_reset_then_resume", false, Fault::reset},
                                           Case{"pty_lost_link_then_recover", false, Fault::disconnect},
                                           Case{"pty_three_pauses_under_corruption", false, Fault::pauses},
                                           Case{"tcp_clean", true, Fault::none},
                                           Case{"tcp_busy_and_temperatures", true, Fault::busy},
                                           Case{"tcp_reset_then_resume", true, Fault::reset},
                                           Case{"tcp_lost_link_then_recover", true, Fault::disconnect},
                                           Case{"tcp_three_pauses", true, Fault::pauses}),
                         case_name);
