// Whole prints of real slicer output through the console, against the strict virtual printer
// (it throws away what it had received after every refused line, as common firmware does), over
// a pseudo-terminal and over TCP: clean, under corruption, with busy replies and temperature
// reports, through a board reset, a lost connection and repeated pauses, and through the mess of
// real boards and serial lines (a board that loses its input while it resets on open and then
// reports temperatures on its own, resend requests without "ok" or with a damaged number, NULs,
// noise and overlong text around answers, answers lost or written "OK"). Each time the printer
// must have received the program exactly: nothing lost, doubled or reordered, never a second
// line in flight, one resend request per damaged line, and an acknowledgement timeout counted
// for each answer that never came.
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
      R"(G90|G91|M82|M83|G1 X\S+ Y\S+( F\S+)?|G1 Z\S+( F\S+)?|G92 E\S+|G1 F\S+|G92 Z\S+|G28 X Y|)"
      R"(M10[49]( T\d)? S\S+|M1[49]0 S\S+|M106 S\S+|T\d)");
  size_t i = 0, j = 0;
  int blocks = 0;
  while (i < got.size() && j < want.size()) {
    if (got[i] == want[j]) {
      ++i;
      ++j;
      continue;
    }
    size_t start = i;
    while (i < got.size() && i - start < 20 && std::regex_match(got[i], restore) && got[i] != want[j]) ++i;
    if (i == start || i - start >= 20) {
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

enum class Fault {
  none,
  corruption,
  busy,
  reset,
  disconnect,
  pauses,
  lost_probe_auto_reports,  // input lost while the board resets on open, temperatures reported unasked
  resend_without_ok,        // corruption, and no "ok" behind the resend requests
  damaged_resend_numbers,   // corruption, and each resend number loses its leading digit
  damaged_answers,          // NULs, noise and overlong text around answers; answers lost or "OK"
};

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
  if (k.fault == Fault::lost_probe_auto_reports)
    args.insert(args.end(), {"--lose-on-open", "400", "--temp-interval", "0.5"});
  if (k.fault == Fault::resend_without_ok) args.insert(args.end(), {"--resend-without-ok", "--corrupt", "0.05"});
  if (k.fault == Fault::damaged_resend_numbers)
    args.insert(args.end(), {"--damage-resend-number", "--corrupt", "0.03"});
  // three answers never come as "ok" (glued to noise, lost, in capitals): three timeouts
  uint64_t timeouts = 0;
  if (k.fault == Fault::damaged_answers) {
    args.insert(args.end(), {"--nul-before", "100,2000", "--junk-at", "300,4000", "--long-reply-at", "500",
                             "--drop-ok-at", "6000", "--upper-ok-at", "8000"});
    timeouts = 3;
    c->onecmd("set ack_timeout 1");  // short, so the three cost three seconds
  }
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
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(finished()) << "stopped at " << c->p->queueindex;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(c->p->print_completed());
  EXPECT_TRUE(eventually([&] { return logged_prefix("Print ended at: "); }));
  uint64_t fired = c->p->stats.ack_timeouts;
  c->p->disconnect();
  vp->stop();

  auto got = read_lines(record);
  got.insert(got.begin(), before_drop.begin(), before_drop.end());
  std::string mismatch;
  EXPECT_EQ(inserted_blocks(got, want, mismatch), resumes) << mismatch;
  if (k.fault == Fault::disconnect || k.fault == Fault::reset) {
    // a restarted board knows nothing: heaters set before any move and waited for before the
    // nozzle goes down, the head lifted, X and Y homed, back over the print without extruding,
    // down to the tracked height, the extruder and the modes put back
    auto homing = std::find(got.begin(), got.end(), "G28 X Y");
    ASSERT_NE(homing, got.end()) << "no recovery in the record";
    ASSERT_GE(std::distance(homing, got.end()), 6);
    static const std::regex restore_line(R"(M1[049][049]( T\d)? S\S+|G92 Z\S+|G91|G90|G1 Z\S+( F\S+)?)");
    auto block_start = homing;
    while (block_start != got.begin() && std::regex_match(block_start[-1], restore_line)) --block_start;
    std::vector<std::string> block(block_start, homing);
    SCOPED_TRACE(fmt::format("recovery: {}", fmt::join(block, " | ")));
    auto at = [&](const std::string& pattern) {
      return std::find_if(block.begin(), block.end(),
                          [&](const std::string& l) { return std::regex_match(l, std::regex(pattern)); }) -
             block.begin();
    };
    long set_point = at(R"(M104 S[1-9]\S*)"), lift = at(R"(G1 Z2\.0( F\S+)?)"), wait = at(R"(M109 S[1-9]\S*)");
    long height = at(R"(G92 Z\S+)");
    ASSERT_LT(set_point, long(block.size())) << "no hotend set-point";
    ASSERT_LT(height, long(block.size()));
    EXPECT_LT(set_point, height) << "the heaters are set before anything moves";
    EXPECT_EQ(block[size_t(height) + 1], "G91");
    EXPECT_EQ(lift, height + 2) << "the nozzle leaves the print first";
    EXPECT_GT(wait, lift);
    EXPECT_LT(wait, long(block.size())) << "the hotend is waited for before the head goes back";
    auto after = homing + 1;
    EXPECT_TRUE(std::regex_match(after[0], std::regex(R"(G1 X\S+ Y\S+( F\S+)?)"))) << after[0];
    EXPECT_TRUE(std::regex_match(after[1], std::regex(R"(G1 Z\S+( F\S+)?)"))) << after[1];
    EXPECT_EQ(after[1].substr(0, after[1].find(" F")), "G1" + block[size_t(height)].substr(3)) << "down to the tracked Z";
    EXPECT_TRUE(std::regex_match(after[2], std::regex(R"(G92 E\d+(\.\d{1,5})?)"))) << after[2];
    EXPECT_NE(after[2], "G92 E0") << "the extruder position was not kept";
    EXPECT_TRUE(after[3] == "G90" || after[3] == "G91") << after[3];
    EXPECT_TRUE(after[4] == "M82" || after[4] == "M83") << after[4];
  }
  std::printf("[ figures  ] %s: %.1f s, %llu resends, %llu acknowledgement timeouts\n", k.name, seconds,
              (unsigned long long)c->p->stats.resends.load(), (unsigned long long)fired);
  EXPECT_EQ(fired, timeouts);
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
                                           Case{"tcp_three_pauses", true, Fault::pauses},
                                           Case{"pty_lost_probe_auto_reports", false, Fault::lost_probe_auto_reports},
                                           Case{"tcp_lost_probe_auto_reports", true, Fault::lost_probe_auto_reports},
                                           Case{"pty_resend_without_ok", false, Fault::resend_without_ok},
                                           Case{"pty_damaged_resend_numbers", false, Fault::damaged_resend_numbers},
                                           Case{"pty_damaged_answers", false, Fault::damaged_answers}),
                         case_name);
