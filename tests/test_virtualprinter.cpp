// The virtual printer as the host sees it: its answers to each command and line form, talked to
// through Device over both of its channels.
#include <gtest/gtest.h>

#include "ambrel/device.hpp"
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
    std::vector<std::string> got;
    for (int empty = 0; empty < 40;) {
      auto l = d.readline();
      if (!l) break;
      if (l->empty()) {
        ++empty;
        continue;
      }
      std::string t = l->substr(0, l->find_last_not_of("\r\n") + 1);
      if (t == "start" || t.rfind("echo:virtual", 0) == 0) continue;  // the greeting
      got.push_back(t);
      if (t.rfind("ok", 0) == 0) break;
    }
    return got;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(VirtualPrinter, LineChecksAndCommandAnswers) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    VirtualPrinter vp(tcp ? std::vector<std::string>{"--tcp", "0", "--heat-rate", "100"}
                          : std::vector<std::string>{"--heat-rate", "100"});
    Host h(vp.address);
    struct Case { std::string send; Lines want; };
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
