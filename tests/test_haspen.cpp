// The print core against a scripted board on a pseudo-terminal (and a loopback socket): the
// wire it writes, line by line, and what it makes of each reply form.
#include "ambrel/link/haspen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>

#include "ambrel/base/utils.hpp"
#include "link_peers.hpp"

using namespace ambrel;
using link_test::eventually;
using link_test::PtyBoard;

namespace {

// A core whose callbacks record what they see.
struct Core {
  mutable std::mutex m;
  std::vector<std::string> errors, recvd, temps, ends;
  int onlines = 0;
  haspen p;  // last: its threads end before what its callbacks write to goes away
  Core() {
    p.errorcb = [this](const std::string& e) {
      std::lock_guard l(m);
      errors.push_back(e);
    };
    p.recvcb = [this](const std::string& s) {
      std::lock_guard l(m);
      recvd.push_back(s);
    };
    p.tempcb = [this](const std::string& s) {
      std::lock_guard l(m);
      temps.push_back(s);
    };
    p.onlinecb = [this] {
      std::lock_guard l(m);
      ++onlines;
    };
    p.endcb = [this] {
      std::lock_guard l(m);
      ends.push_back(std::to_string(p.queueindex.load()));
    };
  }
  bool saw(const std::vector<std::string> Core::*list, const std::string& text) const {
    std::lock_guard l(m);
    for (auto& s : this->*list)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  // A copy taken under the lock: the reader thread may still be adding lines.
  std::vector<std::string> copy(const std::vector<std::string> Core::*list) const {
    std::lock_guard l(m);
    return this->*list;
  }
  size_t count(const std::vector<std::string> Core::*list) const {
    std::lock_guard l(m);
    return (this->*list).size();
  }
};

std::string numbered(long n, const std::string& cmd) {
  std::string t = "N" + std::to_string(n) + " " + cmd;
  int sum = 0;
  for (char c : t) sum ^= c;
  return t + "*" + std::to_string(sum);
}

std::shared_ptr<GCode> program(std::vector<std::string> lines) { return std::make_shared<GCode>(lines); }

// Connects the core to the board and answers its first probe: true once it is online.
bool bring_online(PtyBoard& b, Core& c) {
  c.p.connect(b.path, 115200);
  b.come_online();
  return eventually([&] { return c.p.online.load(); });
}

}  // namespace

TEST(ResendNumber, ReplyForms) {
  struct Case {
    const char* reply;
    std::optional<long> n;
  };
  for (auto c : {Case{"Resend: 6", 6}, Case{"Resend:6", 6}, Case{"rs N6", 6}, Case{"RESEND N:6", 6},
                 Case{"Resend: 6\r\n", 6}, Case{"rs N:12 extra 3", 12}, Case{"Resend", std::nullopt},
                 Case{"Resend: x", std::nullopt}, Case{"rs -1", -1}}) {
    EXPECT_EQ(parse_resend_number(c.reply), c.n) << c.reply;
  }
}

TEST(Online, EachFirstReplyFormBringsThePrinterOnline) {
  for (std::string reply : {"start\n", "ok\n", "T:20.0 /0.0\n", "Grbl 1.1f ['$' for help]\n"}) {
    PtyBoard b;
    Core c;
    c.p.connect(b.path, 250000);
    EXPECT_EQ(b.line(), "M105");
    b.put("echo:hello\n");  // not an online reply
    b.put(reply);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(c.m);
      return c.onlines == 1;
    })) << reply;
    EXPECT_TRUE(c.p.online);
    // The workers carry their names, as a debugger or top shows them (each names itself as it
    // starts, so give a just-started one a moment).
    auto names = [] {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        out.push_back(n);
      }
      return out;
    };
    for (const char* want : {"read thread", "send thread"})
      EXPECT_TRUE(eventually([&] {
        auto n = names();
        return std::find(n.begin(), n.end(), want) != n.end();
      })) << want;
    c.p.disconnect();
    EXPECT_FALSE(c.p.online);
    EXPECT_FALSE(c.p.has_read_thread() || c.p.has_send_thread());
  }
}

TEST(Online, SilentPrinterIsAskedAgainAndFailedWritesEndTheWait) {
  PtyBoard b;
  std::mutex m;
  std::vector<std::string> logged;
  set_log_sink([&](LogLevel, std::string_view s) {
    std::lock_guard l(m);
    logged.emplace_back(s);
  });
  Core c;
  c.p.connect(b.path, 115200);
  EXPECT_EQ(b.line(), "M105");
  EXPECT_EQ(b.line(6000), "M105");  // after 15 empty reads
  b.close_master();                 // the board vanishes: reads and writes fail from now on
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return std::find(logged.begin(), logged.end(), "Aborting connection attempt after 4 failed writes.") !=
           logged.end();
  }));
  EXPECT_TRUE(c.saw(&Core::errors, "Can't write to printer (disconnected?)Unable to write to serial port '"));
  EXPECT_FALSE(c.p.online);
  c.p.disconnect();
  set_log_sink({});
}

TEST(Replies, TokensReachTheRightCallbacksAndState) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  c.p.clear = false;
  b.put(
      "ok T:200.0 /200.0 B:60.0 /60.0\nT:20.0 /0.0\necho:busy: processing\nDEBUG_INFO\n\nError:Printer halted\n"
      "rs N6\necho:mark\n");
  ASSERT_TRUE(eventually([&] { return c.saw(&Core::recvd, "echo:mark"); }));
  EXPECT_TRUE(c.p.clear);
  EXPECT_EQ(c.copy(&Core::temps), std::vector<std::string>{"ok T:200.0 /200.0 B:60.0 /60.0\n"});
  EXPECT_TRUE(c.saw(&Core::recvd, "echo:busy: processing"));
  EXPECT_TRUE(c.saw(&Core::recvd, "DEBUG_INFO"));
  for (auto& r : c.copy(&Core::recvd)) EXPECT_GT(r.size(), 1u);  // the bare newline is not passed on
  EXPECT_EQ(c.copy(&Core::errors), std::vector<std::string>{"Error:Printer halted"});
  EXPECT_EQ(c.p.resendfrom, 6);

  c.p.clear = false;
  b.put("Resend\necho:mark2\n");  // no number: left as it was, but clear is set
  ASSERT_TRUE(eventually([&] { return c.saw(&Core::recvd, "echo:mark2"); }));
  EXPECT_EQ(c.p.resendfrom, 6);
  EXPECT_TRUE(c.p.clear);
  EXPECT_EQ(c.p.log().back(), "echo:mark2\n");
}

TEST(Commands, RefusedTextsAndOfflineUse) {
  Core c;
  c.p.send_now("M105");
  EXPECT_EQ(c.copy(&Core::errors), std::vector<std::string>{"Not connected to printer."});
  EXPECT_FALSE(c.p.startprint(program({"G28"})));

  PtyBoard b;
  ASSERT_TRUE(bring_online(b, c));
  for (const std::string& bad :
       std::vector<std::string>{"G1 X1\nG28", "M117 caf\xc3\xa9", std::string("M117 a\0b", 8), "G28\r"})
    c.p.send_now(bad);
  EXPECT_EQ(c.count(&Core::errors), 5u);
  EXPECT_TRUE(c.saw(&Core::errors,
                    "Refused to send a command holding a line break, NUL or non-ASCII character: G1 X1\\nG28"));
  EXPECT_TRUE(c.p._send("M117 \xff") == false);
  c.p.send_now("M114");  // the threads went on
  EXPECT_EQ(b.line(), "M114");

  EXPECT_FALSE(c.p.startprint(program({})));
  EXPECT_TRUE(c.saw(&Core::errors, "Cannot print an empty program."));
  EXPECT_FALSE(c.p.printing);

  // A small script: each line cut at its first ";", blank and comment-only lines included.
  std::string script = link_test::temp_path("script.gcode");
  {
    std::ofstream out(script);
    out << "G28 ; home\r\n\n; only a comment\nM105\n";
  }
  c.p.runSmallScript(script);
  c.p.runSmallScript("/nonexistent/script.gcode");  // ignored without a message
  c.p.runSmallScript("");
  for (const char* want : {"G28 ", "", "", "M105"}) EXPECT_EQ(b.line(), want);
  std::remove(script.c_str());
  EXPECT_FALSE(c.saw(&Core::errors, "nonexistent"));
  // a named pipe or a device given as the script is refused at once with the reason (it may
  // run on the print thread, which nothing must hold), and nothing is sent
  const std::string pipe = link_test::temp_path("script-pipe.gcode");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {pipe, "it is a named pipe (FIFO), not a regular file"}, {"/dev/zero", "it is a device, not a regular file"}}) {
    auto ran = std::async(std::launch::async, [&, path = path] { c.p.runSmallScript(path); });
    if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the script " << path << " was still being read after 10 s";
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a stuck read end
      if (fd >= 0) ::close(fd);
    }
    ran.wait();
    EXPECT_TRUE(c.saw(&Core::errors, "Could not run the script " + path + ": " + reason)) << path;
  }
  std::remove(pipe.c_str());
  EXPECT_EQ(b.line(200), "<none>");
}

TEST(Stream, TwoLinesOnASerialPortOneAckAtATime) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G28 ; home", "G1 X10 (to the side) Y5"})));
  EXPECT_FALSE(c.p.startprint(program({"G28"})));  // already printing
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  EXPECT_EQ(b.line(200), "<none>");  // nothing more before the "ok"
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G28"));
  EXPECT_EQ(b.line(200), "<none>");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(1, "G1 X10  Y5"));
  b.put("ok\n");
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  ASSERT_TRUE(eventually([&] { return c.count(&Core::ends) == 1; }));
  EXPECT_EQ(c.copy(&Core::ends).at(0), "0");
  EXPECT_EQ(c.p.queueindex, 0);
  EXPECT_EQ(c.p.lineno, 0);
  EXPECT_FALSE(c.p.printing);
  EXPECT_TRUE(c.p.sentlines().empty());
  // Back outside the print, priority commands flow through the restarted sender.
  c.p.send_now("M105");
  EXPECT_EQ(b.line(), "M105");
  auto wire = c.p.wire_history();
  EXPECT_NE(std::find(wire.begin(), wire.end(), "> " + numbered(1, "G1 X10  Y5")), wire.end());
  EXPECT_NE(std::find(wire.begin(), wire.end(), "< ok"), wire.end());
  // M105, M110, two lines, M110, M105 (the counter moves just after the write the board saw)
  EXPECT_TRUE(eventually([&] { return c.p.stats.lines_sent == 6u; })) << c.p.stats.lines_sent;
}

TEST(Stream, ResendRepeatsStoredLinesExactlyThenGoesOn) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3", "G1 X4"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) {
    b.put("ok\n");
    first.push_back(b.line());
  }
  EXPECT_EQ(first[2], numbered(2, "G1 X3"));
  b.put("Resend: 0\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.line(), first[i]);
    b.put("ok\n");
  }
  EXPECT_EQ(b.line(), numbered(3, "G1 X4"));
  EXPECT_EQ(c.p.stats.resends, 3u);
  b.put("ok\n");
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
}

// Exactly one numbered line is unacknowledged at any time, whatever the order and timing of the
// replies: firmware that refused a line sends "Error", "Resend" and "ok" and then throws away
// whatever it had already received, so a line written early would be lost.
TEST(Stream, OneLineInFlightThroughEveryReplyOrder) {
  struct Case {
    const char* name;
    int ok_delay_ms;      // how long the board waits before each "ok" (the next line armed or not)
    std::string refusal;  // the board's answer to the damaged line N1
    int resend_wait_ms;   // expected: how long the resend waits for the "ok" behind it at most
  };
  const std::string error = "Error:checksum mismatch, Last Line: 0\n";
  for (const auto& k : std::vector<Case>{{"ok at once, resend and ok together", 0, error + "Resend: 1\nok\n", 0},
                                         {"ok after the next line is armed", 30, error + "Resend: 1\nok\n", 0},
                                         {"resend and its ok apart", 0, error + "Resend: 1\n", 0},
                                         {"firmware that sends no ok behind a resend", 0, "rs N1\n", 1000}}) {
    SCOPED_TRACE(k.name);
    PtyBoard b;
    Core c;
    c.p.connect(b.path, 115200);
    b.come_online();
    ASSERT_TRUE(eventually([&] { return c.p.online.load(); }));
    ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3", "G1 X4"})));
    auto ok = [&] {
      if (k.ok_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(k.ok_delay_ms));
      b.put("ok\n");
    };
    EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
    ok();
    EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
    ok();
    EXPECT_EQ(b.line(), numbered(1, "G1 X2"));
    b.put(k.refusal);
    if (k.refusal.find("ok") == std::string::npos && k.resend_wait_ms == 0) {
      EXPECT_EQ(b.line(150), "<none>");  // the request alone sends nothing: its "ok" follows
      b.put("ok\n");
    }
    EXPECT_EQ(b.line(k.resend_wait_ms + 3000), numbered(1, "G1 X2"));  // the same line, never N2
    EXPECT_EQ(b.line(100), "<none>");
    ok();
    EXPECT_EQ(b.line(), numbered(2, "G1 X3"));
    EXPECT_EQ(b.line(100), "<none>");
    ok();
    EXPECT_EQ(b.line(), numbered(3, "G1 X4"));
    ok();
    EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
    EXPECT_EQ(c.p.stats.resend_requests, 1u);
  }
}

// A pause while a line waits for its "ok": that "ok" sends nothing more, and the resumed
// stream goes on after the restore moves with the next line.
TEST(Stream, PauseWhileALineIsInFlight) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"M83", "G1 X1 E0.1", "G1 X2 E0.1", "G1 X3 E0.1", "G1 X4"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  for (int n = 0; n < 4; ++n) {
    b.put("ok\n");
    b.line();
  }
  ASSERT_TRUE(c.p.pause());  // N3 is on the wire, unacknowledged
  b.put("ok\n");
  EXPECT_EQ(b.line(300), "<none>");
  ASSERT_TRUE(c.p.resume());
  // the tracked E (0.1 three times) is written without its rounding noise
  for (const char* want : {"G90", "G1 X3.0 Y0.0", "G1 Z0.0", "G92 E0.3", "M83"}) {
    EXPECT_EQ(b.line(), want);
    b.put("ok\n");
  }
  EXPECT_EQ(b.line(), numbered(4, "G1 X4"));
}

// The printer asks for a line the stream has not sent when the renumbering line itself was
// damaged: the stream renumbers it again rather than sending lines it must refuse.
TEST(Stream, DamagedRenumberingIsSentAgain) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("Error:checksum mismatch, Last Line: 7\nResend: 8\nok\n");
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
}

// A line the firmware can never take (longer than its buffer) is not resent for ever: after a
// few refusals in a row the print pauses and says why.
TEST(Stream, ALineRefusedAgainAndAgainPausesThePrint) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  std::string huge = "M117 " + std::string(100000, 'x');
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", huge, "G1 X3"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
  b.put("ok\n");
  int sent = 0;
  for (std::string l; (l = b.line(1000)) != "<none>";) {
    EXPECT_EQ(l, numbered(1, huge));
    ++sent;
    b.put("Error:checksum mismatch, Last Line: 0\nResend: 1\nok\n");
  }
  EXPECT_EQ(sent, haspen::MAX_SAME_LINE_RESENDS + 1);
  EXPECT_TRUE(c.p.paused);
  EXPECT_TRUE(c.saw(&Core::errors, "The printer refused line 1 6 times in a row; the print is paused."));
}

// While a print owns the line numbers, a command that changes them is refused (typed, or sent
// by a remote client), printing and paused alike; outside a print it goes out.
TEST(Stream, RenumberingIsRefusedWhileAPrintOwnsTheNumbers) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  auto g = program({"G1 X1", "G1 X2"});
  ASSERT_TRUE(c.p.startprint(g));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  for (const char* cmd : {"M110 N500", "m110", "N7 M110 N0"}) c.p.send(cmd);
  c.p.send_now("M110 N3");
  EXPECT_EQ(c.count(&Core::errors), 4u);
  EXPECT_TRUE(
      c.saw(&Core::errors, "\"M110 N500\" was not sent: the print owns the line numbers while it runs or is paused."));
  EXPECT_EQ(g->size(), 2u);  // nothing appended to the program
  c.p.send("M1100");         // another code
  EXPECT_EQ(g->size(), 3u);
  c.p.cancelprint();
  c.p.send_now("M110 N0");
  std::string l;
  while ((l = b.line()) != "<none>" && l != "M110 N0") {
  }
  EXPECT_EQ(l, "M110 N0");
}

// Two starts at once: exactly one wins.
TEST(Stream, ConcurrentStartsStartOnePrint) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    std::thread t1([&] { started += c.p.startprint(program({"G1 X1"})); });
    std::thread t2([&] { started += c.p.startprint(program({"G1 X2"})); });
    t1.join();
    t2.join();
    EXPECT_EQ(started, 1);
    c.p.cancelprint();
  }
}

// Commands that must not be lost (heaters off) wait until the line already on the wire was
// answered, and count only their own "ok".
TEST(Stream, AcknowledgedSendCountsOnlyItsOwnOk) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  c.p.send_now("M105");
  EXPECT_EQ(b.line(), "M105");  // unanswered for now
  auto acked =
      std::async(std::launch::async, [&] { return c.p.send_acknowledged("M104 S0.0", std::chrono::seconds(4)); });
  EXPECT_EQ(b.line(300), "<none>");  // waits for the status query's answer first
  b.put("ok T:20.0 /0.0\n");
  EXPECT_EQ(b.line(), "M104 S0.0");
  EXPECT_EQ(acked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  b.put("ok\n");
  EXPECT_TRUE(acked.get());
  // no answer at all: false once the time is up
  EXPECT_FALSE(c.p.send_acknowledged("M140 S0.0", std::chrono::milliseconds(400)));
  EXPECT_EQ(b.line(), "M140 S0.0");
}

// A link lost in the middle of a print ends the stream at the first line the board had not
// acknowledged (it never executed it), so that a front end can tell the user and continue from
// that line after reconnecting.
TEST(Stream, LostLinkEndsTheStreamAtItsPlace) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3", "G1 X4"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(1, "G1 X2"));
  b.close_master();
  ASSERT_TRUE(eventually([&] { return c.count(&Core::ends) == 1; }));
  EXPECT_FALSE(c.p.printing);
  EXPECT_FALSE(c.p.paused);
  EXPECT_TRUE(c.p.link_lost());
  EXPECT_EQ(c.copy(&Core::ends).at(0), "1");  // "G1 X2" was never acknowledged
  c.p.disconnect();
  EXPECT_FALSE(c.p.link_lost());
}

TEST(ResendWindowRing, KeepsTheLastLinesByNumber) {
  ResendWindow w;
  for (long n = 0; n < 3000; ++n) w.put(n, "N" + std::to_string(n));
  EXPECT_EQ(w.size(), ResendWindow::CAPACITY);
  EXPECT_EQ(w.find(0), nullptr);
  EXPECT_EQ(w.find(3000 - long(ResendWindow::CAPACITY) - 1), nullptr);
  ASSERT_NE(w.find(3000 - long(ResendWindow::CAPACITY)), nullptr);
  EXPECT_EQ(*w.find(2999), "N2999");
  EXPECT_EQ(w.snapshot().begin()->first, 3000 - long(ResendWindow::CAPACITY));
  w.clear();
  EXPECT_EQ(w.find(2999), nullptr);
  EXPECT_EQ(w.size(), 0u);
}

// The next line is made ready while the previous one waits for its "ok" (and written by the
// reader the moment it comes): a priority command queued meanwhile still goes first, and the
// pre-send filter sees every line once, a pause between preparing and sending included.
TEST(Stream, PreparedLineYieldsToPriorityCommandsAndIsFilteredOnce) {
  PtyBoard b;
  Core c;
  std::mutex seen_mutex;
  std::map<std::string, int> filtered;
  c.p.preprintsendcb = [&](const LineRecord* g, const LineRecord*) -> const LineRecord* {
    std::lock_guard l(seen_mutex);
    ++filtered[std::string(g->raw())];
    return g;
  };
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3", "G1 X4"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
  // "G1 X2" is ready by now; a priority command queued before the "ok" goes out first
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(seen_mutex);
    return filtered.count("G1 X2") > 0;
  }));
  c.p.send_now("M105");
  b.put("ok\n");
  EXPECT_EQ(b.line(), "M105");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(1, "G1 X2"));
  // paused while "G1 X3" waits, prepared; resumed, it goes out once, filtered once
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(seen_mutex);
    return filtered.count("G1 X3") > 0;
  }));
  ASSERT_TRUE(c.p.pause());
  b.put("ok\n");
  EXPECT_EQ(b.line(200), "<none>");
  ASSERT_TRUE(c.p.resume());
  std::string wire;
  while ((wire = b.line()).rfind("G", 0) == 0) b.put("ok\n");  // the restore commands
  EXPECT_EQ(wire, numbered(2, "G1 X3"));
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(3, "G1 X4"));
  b.put("ok\n");
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  std::lock_guard l(seen_mutex);
  EXPECT_EQ(filtered, (std::map<std::string, int>{{"G1 X1", 1}, {"G1 X2", 1}, {"G1 X3", 1}, {"G1 X4", 1}}));
}

// An "ok" that arrives together with a greeting (the board acknowledged, then restarted) does
// not send the next line to the restarted board: the print pauses where the board stopped.
TEST(Stream, OkFollowedByAGreetingSendsNothingMore) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X1"));
  b.put("ok\nstart\n");
  ASSERT_TRUE(eventually([&] { return c.p.paused.load(); }));
  EXPECT_EQ(b.line(200), "<none>");
  EXPECT_EQ(c.p.queueindex, 1);
  EXPECT_TRUE(c.saw(&Core::errors, "The printer restarted during the print; the print is paused at line 1."));
}

TEST(Stream, CommentsHostPauseSkipsAndResume) {
  PtyBoard b;
  Core c;
  c.p.xy_feedrate = 3000;
  // Skip "G1 X2" through the filter: it must not use a line number.
  c.p.preprintsendcb = [](const LineRecord* g, const LineRecord*) -> const LineRecord* {
    return g->raw() == "G1 X2" ? nullptr : g;
  };
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(
      program({"; comment only", "G1 X10 Y20 Z0.3 E152.4 F1800", "(only a comment)", "  ;@pause", "G1 X2", "G1 X3"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(0, "G1 X10 Y20 Z0.3 E152.4 F1800"));
  b.put("ok\n");
  // ";@pause" pauses from inside the print thread; the end callback sees where it stopped.
  ASSERT_TRUE(eventually([&] { return c.count(&Core::ends) == 1; }));
  EXPECT_EQ(c.copy(&Core::ends).at(0), "4");
  EXPECT_TRUE(c.p.paused);
  EXPECT_FALSE(c.p.printing);
  EXPECT_EQ(c.p.sentlines().size(), 1u);  // kept for resends after the resume
  EXPECT_EQ(b.line(200), "<none>");

  ASSERT_TRUE(c.p.resume());
  for (const char* want : {"G90", "G1 X10.0 Y20.0 F3000.0", "G1 Z0.3", "G92 E152.4", "G1 F1800.0"}) {
    EXPECT_EQ(b.line(), want);
    b.put("ok\n");
  }
  EXPECT_EQ(b.line(), numbered(1, "G1 X3"));
  b.put("ok\n");
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  ASSERT_TRUE(eventually([&] { return c.count(&Core::ends) == 2; }));
  EXPECT_FALSE(c.p.resume());
}

TEST(Stream, RelativeModesAndZeroFeedOnResume) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G91", "M83", "G1 X5 E1", ";@pause", "G1 X1"})));
  for (int i = 0; i < 4; ++i) {
    b.line();
    b.put("ok\n");
  }
  ASSERT_TRUE(eventually([&] { return c.p.paused.load(); }));
  ASSERT_TRUE(c.p.resume());
  for (const char* want : {"G90", "G1 X5.0 Y0.0", "G1 Z0.0", "G92 E1.0", "G91", "M83"}) {
    EXPECT_EQ(b.line(), want);
    b.put("ok\n");
  }
  EXPECT_EQ(b.line(), numbered(3, "G1 X1"));  // no "G1 F0.0" before it
  c.p.cancelprint();
  EXPECT_FALSE(c.p.paused);
  EXPECT_FALSE(c.p.mainqueue());
  EXPECT_TRUE(c.p.sentlines().empty());
}

TEST(Stream, ResendOfALineNotKeptPausesAndSays) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "M110 N5", "G1 X3", "G1 X4"})));
  b.line();
  b.put("ok\n");
  b.line();  // N0
  b.put("ok\n");
  b.line();  // N1 M110 N5: never stored
  b.put("Resend: 1\n");
  ASSERT_TRUE(eventually([&] { return c.p.paused.load(); }));
  EXPECT_TRUE(c.saw(&Core::errors, "The printer asked to resend line 1, which was not kept; the print is paused."));
  EXPECT_EQ(b.line(200), "<none>");
}

TEST(Stream, SocketStreamingModeNeitherNumbersNorWaits) {
  // The test plays the printer behind a loopback listener.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 1);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  Core c;
  c.p.tcp_streaming_mode = true;
  c.p.connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 115200);
  int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string got;
  auto next = [&] {
    while (got.find('\n') == std::string::npos) {
      char buf[256];
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return std::string("<none>");
      ssize_t r = recv(peer, buf, sizeof buf, 0);
      if (r <= 0) return std::string("<none>");
      got.append(buf, size_t(r));
    }
    std::string l = got.substr(0, got.find('\n'));
    got.erase(0, l.size() + 1);
    return l;
  };
  EXPECT_EQ(next(), "M105");
  ::send(peer, "ok\n", 3, MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return c.p.online.load(); }));
  ASSERT_TRUE(c.p.startprint(program({"G28", "G1 X1", "G1 X2"})));
  EXPECT_EQ(next(), "M110 N-1");
  ::send(peer, "ok\n", 3, MSG_NOSIGNAL);
  for (const char* want : {"G28", "G1 X1", "G1 X2", "M110 N-1"}) EXPECT_EQ(next(), want);
  EXPECT_TRUE(c.p.sentlines().empty());
  c.p.disconnect();
  ::close(peer);
  ::close(lfd);
}

namespace {
struct Recorder : PrinterEventHandler {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
  void on_init() override { add("init"); }
  void on_connect() override { add("connect"); }
  void on_online() override { add("online"); }
  void on_send(const std::string& c, const Line* g) override { add("send " + c + (g && g->is_move() ? " move" : "")); }
  void on_start(bool r) override { add(r ? "start resuming" : "start"); }
  void on_end() override { add("end"); }
  void on_layerchange(size_t l) override { add("layer " + std::to_string(l)); }
  void on_error(const std::string& e) override { add("error " + e); }
  void on_disconnect() override { add("disconnect"); }
};
struct Thrower : PrinterEventHandler {
  void on_send(const std::string&, const Line*) override { throw std::runtime_error("plug-in bug"); }
};
}  // namespace

TEST(Handlers, SharedRegistryOrderAndFailuresThatDoNotStopTheCore) {
  auto rec = std::make_shared<Recorder>();
  auto bad = std::make_shared<Thrower>();
  set_log_sink([](LogLevel, std::string_view) {});
  {
    haspen other;
    other.addEventHandler(bad);  // reaches every core, including later ones
    other.addEventHandler(rec);
  }  // its end disconnects: on_disconnect runs even without a transport
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"G1 Z0.3 X1 E1", "G1 Z0.6 X2 E2", "G1 X3 E3"}), 0));
  for (int i = 0; i < 4; ++i) {
    b.line();
    b.put("ok\n");
  }
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  ASSERT_TRUE(eventually([&] { return c.count(&Core::ends) == 1; }));
  c.p.disconnect();
  HASPEN_HANDLER.clear();
  set_log_sink({});
  std::vector<std::string> want{"disconnect",
                                "init",
                                "connect",
                                "send M105",
                                "online",
                                "start",
                                "send N-1 M110 N-1*125",
                                "send " + numbered(0, "G1 Z0.3 X1 E1") + " move",
                                "layer 1",
                                "send " + numbered(1, "G1 Z0.6 X2 E2") + " move",
                                "send " + numbered(2, "G1 X3 E3") + " move",
                                "send N-1 M110 N-1*125",
                                "end",
                                "disconnect"};
  std::lock_guard l(rec->m);
  EXPECT_EQ(rec->events, want);
}

namespace {
// A print of four moves brought to its second line: line 0 was written and waits for its answer.
void start_four_moves(PtyBoard& b, Core& c) {
  ASSERT_TRUE(c.p.startprint(program({"G1 X1", "G1 X2", "G1 X3", "G1 X4"})));
  ASSERT_EQ(b.line(), "N-1 M110 N-1*125");
  b.put("ok\n");
  ASSERT_EQ(b.line(), numbered(0, "G1 X1"));
}
}  // namespace

// What a real serial line and board do to the answer of one line, and how the stream gets past
// it: damaged replies are skipped and counted, and an "ok" that never arrives (lost, written
// "OK", glued to the end of noise) is provoked with an M105 once the acknowledgement timeout
// passes. Either way the next line follows, and only after an answer.
TEST(Stream, DamagedOrLostAnswersNeverStopThePrint) {
  struct Case {
    const char* name;
    std::string reply;
    bool provoked;  // the answer came only after a probe
    uint64_t damaged;
  };
  for (const Case& k : {Case{"NULs before the ok", std::string("\0\0\0ok\n", 6), false, 0},
                        Case{"a line that is not UTF-8, then the ok", "\xff\xfe\x80\x81\nok\n", false, 1},
                        Case{"an overlong line, then the ok", std::string(10000, 'x') + "\nok\n", false, 1},
                        Case{"the ok glued to the end of noise", std::string(10000, 'x') + "ok\n", true, 1},
                        Case{"the ok written in capitals", "OK\n", true, 0},
                        Case{"the ok lost", "", true, 0}}) {
    SCOPED_TRACE(k.name);
    PtyBoard b;
    Core c;
    c.p.ack_timeout = 0.3;
    ASSERT_TRUE(bring_online(b, c));
    start_four_moves(b, c);
    b.put(k.reply);
    if (k.provoked) {
      EXPECT_EQ(b.line(), "M105");  // nothing numbered goes out before the answer
      b.put("ok T:200.0 /200.0 B:60.0 /60.0\n");
    }
    EXPECT_EQ(b.line(), numbered(1, "G1 X2"));
    b.put("ok\n");
    EXPECT_EQ(b.line(), numbered(2, "G1 X3"));
    EXPECT_EQ(c.p.stats.ack_timeouts, k.provoked ? 1u : 0u);
    EXPECT_EQ(c.p.stats.damaged_replies, k.damaged);
    EXPECT_TRUE(c.p.printing);
    EXPECT_TRUE(c.p.online);
    c.p.disconnect();
  }
}

// An answer that was only late, not lost: the board answers the overdue line and then the
// probe. The late "ok" sends the next line; the probe's answer must not send another one while
// that line is still unanswered (a second line in flight is a lost line on strict firmware).
TEST(Stream, LateAnswerAfterTheProbeReleasesOneLineOnly) {
  PtyBoard b;
  Core c;
  c.p.ack_timeout = 0.3;
  ASSERT_TRUE(bring_online(b, c));
  start_four_moves(b, c);
  EXPECT_EQ(b.line(), "M105");
  b.put("ok\n");  // line 0's own answer, late
  EXPECT_EQ(b.line(), numbered(1, "G1 X2"));
  b.put("ok T:20.0 /0.0 B:20.0 /0.0\n");  // the probe's
  EXPECT_EQ(b.line(150), "<none>");
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(2, "G1 X3"));
  EXPECT_EQ(c.p.stats.ack_timeouts, 1u);
}

// A board at work says so; its answer is not overdue meanwhile. Temperature reports it sends on
// its own do not count as work (the answer is provoked after the timeout as usual).
TEST(Stream, BusyReportsHoldTheTimeoutAutoReportsDoNot) {
  for (const char* chatter : {"echo:busy: processing\n", " T:200.00 /200.00 B:60.00 /60.00 @:0 B@:0\n"}) {
    SCOPED_TRACE(chatter);
    PtyBoard b;
    Core c;
    c.p.ack_timeout = 0.4;
    ASSERT_TRUE(bring_online(b, c));
    start_four_moves(b, c);
    bool busy = std::string(chatter).rfind("echo:busy", 0) == 0;
    std::string seen;
    for (int i = 0; i < 8 && seen != "M105"; ++i) {  // 1.2 s of chatter, one line every 150 ms
      b.put(chatter);
      seen = b.line(150);
    }
    EXPECT_EQ(seen, busy ? "<none>" : "M105");
    EXPECT_EQ(c.p.stats.ack_timeouts, busy ? 0u : 1u);
    c.p.disconnect();
  }
}

// A resend number damaged by noise ("Resend: 1" for 11) is checked against the "Last Line:" of
// the error before it: the line after the last one the board took is the one sent again.
TEST(Stream, DamagedResendNumberIsMendedFromTheLastLine) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  std::vector<std::string> moves;
  for (int i = 1; i <= 14; ++i) moves.push_back("G1 X" + std::to_string(i));
  ASSERT_TRUE(c.p.startprint(program(moves)));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  for (int n = 0; n <= 11; ++n) {
    b.put("ok\n");
    EXPECT_EQ(b.line(), numbered(n, moves[size_t(n)]));
  }
  b.put("Error:checksum mismatch, Last Line: 10\nResend: 1\nok\n");
  EXPECT_EQ(b.line(), numbered(11, moves[11]));
  b.put("ok\n");
  EXPECT_EQ(b.line(), numbered(12, moves[12]));
  EXPECT_EQ(c.p.stats.resend_numbers_corrected, 1u);
}

// Restore sequences: a plain resume sets the heaters and moves back; a recovery (the board knows
// nothing) lifts, homes X and Y, goes back without extruding and lowers to the tracked height.
// The heaters are set before any move and waited for before the nozzle goes back down.
TEST(Restore, PlainResumeAndRecovery) {
  MachineState st;
  st.x = 10;
  st.y = 20;
  st.z = 0.35;
  st.e = 152.4;
  st.f = 1800;
  st.relative_e = true;
  st.hotend[0] = 210;
  st.tools_heated = 1;
  st.bed = 60;
  st.fan = 255;
  EXPECT_EQ(restore_commands(st, false, 3000.0, std::nullopt),
            (std::vector<std::string>{"M140 S60.0", "M104 S210.0", "M190 S60.0", "M109 S210.0", "G90",
                                      "G1 X10.0 Y20.0 F3000.0", "G1 Z0.35", "G92 E152.4", "M83", "G1 F1800.0",
                                      "M106 S255.0"}));
  EXPECT_EQ(restore_commands(st, true, 3000.0, 300.0),
            (std::vector<std::string>{"M140 S60.0", "M104 S210.0", "G92 Z0.35", "G91", "G1 Z2.0 F300.0", "G90",
                                      "M190 S60.0", "M109 S210.0", "G28 X Y", "G1 X10.0 Y20.0 F3000.0",
                                      "G1 Z0.35 F300.0", "G92 E152.4", "G90", "M83", "G1 F1800.0", "M106 S255.0"}));
  // cold, fan off, two tools: no heater lines, tool selected again
  MachineState two;
  two.hotend[1] = 200;
  two.tools_heated = 2;
  two.tool = 1;
  auto r = restore_commands(two, false, std::nullopt, std::nullopt);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 3),
            (std::vector<std::string>{"M104 T1 S200.0", "M109 T1 S200.0", "T1"}));
}

// The stream tracks what the program set up (heaters, fan) and, when the board restarts, rewinds
// to the line it had not acknowledged: the resume recovers from the state before that line, with
// the heaters set again before the first move.
TEST(Stream, RestartedBoardResumesFromTheUnacknowledgedLineHot) {
  PtyBoard b;
  Core c;
  ASSERT_TRUE(bring_online(b, c));
  ASSERT_TRUE(c.p.startprint(program({"M104 S205", "M140 S55", "M106 S128", "G1 Z0.3", "G1 X5 Y5 E1", "G1 X6 Y6 E2",
                                      "G1 X7 Y7 E3"})));
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");
  const char* lines[] = {"M104 S205", "M140 S55", "M106 S128", "G1 Z0.3", "G1 X5 Y5 E1", "G1 X6 Y6 E2"};
  for (int n = 0; n < 6; ++n) {
    b.put("ok\n");
    EXPECT_EQ(b.line(), numbered(n, lines[n]));
  }
  b.put("start\n");  // line 5 died with the board
  ASSERT_TRUE(eventually([&] { return c.p.paused.load(); }));
  EXPECT_EQ(c.p.queueindex, 5);
  EXPECT_TRUE(c.saw(&Core::errors, "paused at line 5."));
  EXPECT_TRUE(c.p.paused_by_reset());
  ASSERT_TRUE(c.p.resume());
  EXPECT_EQ(b.line(), "N-1 M110 N-1*125");  // the restarted board is renumbered first
  b.put("ok\n");
  std::vector<std::string> wire;
  std::string l = b.line();
  for (; l.rfind("N", 0) != 0 && l != "<none>"; l = b.line()) {
    wire.push_back(l);
    b.put("ok\n");
  }
  EXPECT_EQ(wire, (std::vector<std::string>{"M140 S55.0", "M104 S205.0", "G92 Z0.3", "G91", "G1 Z2.0", "G90",
                                            "M190 S55.0", "M109 S205.0", "G28 X Y", "G1 X5.0 Y5.0", "G1 Z0.3",
                                            "G92 E1.0", "G90", "M82", "M106 S128.0"}));
  // line 5 goes again, numbered afresh
  EXPECT_EQ(l, numbered(0, "G1 X6 Y6 E2"));
}
