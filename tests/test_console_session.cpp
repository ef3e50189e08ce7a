// The console program as a user drives it: larrick on a pseudo-terminal against the strict
// virtual printer, with the keys a user presses (Ctrl-C included) and the answers they give.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "console_fixture.hpp"
#include "link_peers.hpp"
#include "pty_terminal.hpp"

using namespace console_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A home folder whose rc file holds `rc`, removed at the end.
struct Home {
  fs::path path;
  explicit Home(const std::string& rc) : path(link_test::temp_path("session")) {
    fs::create_directories(path);
    write_text(path / ".larrickrc", rc);
  }
  ~Home() { fs::remove_all(path); }
};

// A program of `lines` short moves.
std::string moves(int lines) {
  std::string text = "G28\nG90\n";
  for (int i = 0; i < lines; ++i) text += "G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i % 50) + " F3000\n";
  return text;
}

// Presses Ctrl-C and gives the time until `text` appears.
std::chrono::milliseconds interrupt_until(PtyTerminal& t, const std::string& text) {
  size_t from = t.mark();
  auto pressed = Clock::now();
  t.type("\x03");
  if (!t.expect(text, from, 5000)) return std::chrono::milliseconds(99999);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
}

}  // namespace

// A script line that never ends and a monitor with a long period both give way to Ctrl-C at
// once; an upload under an upper-case name prints from the card; card listings and the
// console's own status queries stay off the screen; exit during the card print asks first.
TEST(ConsoleSession, CardPrintInterruptsAndExit) {
  link_test::VirtualPrinter printer({});
  Home home("set port " + printer.address + "\n");
  write_text(home.path / "tiny.gcode", moves(2000));  // about 20 kB: ten seconds from the card

  PtyTerminal t(home.path);
  ASSERT_TRUE(t.expect("offline>")) << t.screen;
  // a warning about sleep inhibition (no desktop session here) comes once, before the welcome
  size_t warning = t.screen.find("sleep inhibition");
  if (warning != std::string::npos) {
    EXPECT_LT(warning, t.screen.find("Welcome to the printer console!"));
  }
  t.type("connect\r");
  ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;

  t.type("!while true do end\r");
  t.settle(300);
  EXPECT_LT(interrupt_until(t, "Script interrupted."), std::chrono::milliseconds(500)) << t.screen;
  size_t mark = t.mark();
  t.type("!print('still here')\r");
  ASSERT_TRUE(t.expect("still here", mark)) << t.screen;

  mark = t.mark();
  t.type("upload " + (home.path / "tiny.gcode").string() + " TINY.G\r");
  ASSERT_TRUE(t.expect("Upload completed. TINY.G should now be on the card.", mark, 30000)) << t.screen;
  EXPECT_TRUE(contains(t.since(mark), "Progress: 100%.")) << t.since(mark);
  EXPECT_FALSE(contains(t.since(mark), "Print started at")) << t.since(mark);

  mark = t.mark();
  t.type("sdprint TINY.G\r");
  ASSERT_TRUE(t.expect("Starting print", mark)) << t.screen;
  t.type("ls\r");
  ASSERT_TRUE(t.expect("Files on SD card:", mark)) << t.screen;
  ASSERT_TRUE(t.expect("tiny.g", t.screen.find("Files on SD card:", mark))) << t.screen;

  t.type("monitor 60\r");
  ASSERT_TRUE(t.expect("Updating values every 60", mark)) << t.screen;
  t.settle(300);
  EXPECT_LT(interrupt_until(t, "Done monitoring."), std::chrono::milliseconds(500)) << t.screen;
  t.settle(300);
  // the prompt comes back once ("...>" then the end of its bold text)
  std::string after = t.since(t.screen.find("Done monitoring.", mark));
  size_t prompts = 0;
  for (size_t at = 0; (at = after.find(">\x1b[00m ", at)) != std::string::npos; ++at) ++prompts;
  EXPECT_EQ(prompts, 1u) << after;
  EXPECT_FALSE(contains(t.since(mark), "End file list")) << t.since(mark);
  EXPECT_FALSE(contains(t.since(mark), "SD printing byte")) << t.since(mark);

  // the card print goes on with cold heaters if the console just leaves: it asks
  mark = t.mark();
  t.type("exit\r");
  ASSERT_TRUE(t.expect("Are you sure you want to exit while printing?", mark)) << t.screen;
  ASSERT_TRUE(t.expect("y/n: ", mark)) << t.screen;
  t.type("n\r");
  t.settle(500);
  EXPECT_FALSE(contains(t.since(mark), "Exiting program")) << t.since(mark);
  EXPECT_EQ(t.wait_exit(100), -2);
  mark = t.mark();
  t.type("exit\r");
  ASSERT_TRUE(t.expect("y/n: ", mark)) << t.screen;
  t.type("y\r");
  EXPECT_TRUE(t.expect("Exiting program. Goodbye!", mark)) << t.screen;
  EXPECT_EQ(t.wait_exit(), 0) << t.screen;
  if (warning != std::string::npos) {
    EXPECT_EQ(t.screen.find("sleep inhibition", warning + 1), std::string::npos);
  }
}

// `print` typed while a print is paused asks before throwing the part on the bed away; "no"
// keeps it, resume goes on, and the time printed before the pause counts in the total.
TEST(ConsoleSession, PrintWhilePausedAsksAndThePausedTimeCounts) {
  link_test::VirtualPrinter printer({"--ack-delay", "40"});
  Home home("set port " + printer.address + "\n");
  write_text(home.path / "slow.gcode", moves(70));  // about three seconds at 40 ms a line

  PtyTerminal t(home.path);
  ASSERT_TRUE(t.expect("offline>")) << t.screen;
  t.type("connect\r");
  ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;
  size_t mark = t.mark();
  t.type("load " + (home.path / "slow.gcode").string() + "\r");
  t.type("print\r");
  ASSERT_TRUE(t.expect("Print started at", mark)) << t.screen;
  t.settle(1800);
  mark = t.mark();
  t.type("pause\r");
  t.settle(600);  // paused for a while: that time is not printing time
  t.type("print\r");
  ASSERT_TRUE(t.expect("Start it again from the beginning?", mark)) << t.screen;
  ASSERT_TRUE(t.expect("y/n: ", mark)) << t.screen;
  t.type("n\r");
  ASSERT_TRUE(t.expect("The paused print was kept", mark)) << t.screen;
  EXPECT_EQ(t.since(mark).find("Print started at"), std::string::npos) << t.since(mark);
  t.type("resume\r");
  ASSERT_TRUE(t.expect("Print resumed at", mark)) << t.screen;
  ASSERT_TRUE(t.expect("Print ended at", mark, 20000)) << t.screen;
  ASSERT_TRUE(t.expect("\n", t.screen.find("Print ended at", mark))) << t.screen;
  std::smatch took;
  std::string tail = t.since(t.screen.find("Print ended at", mark));
  ASSERT_TRUE(std::regex_search(tail, took, std::regex(R"(took\s+(\d+):(\d\d):(\d\d))"))) << tail;
  int seconds = std::stoi(took[1]) * 3600 + std::stoi(took[2]) * 60 + std::stoi(took[3]);
  // about 1.8 s before the pause and more than one after it; never the pause itself
  EXPECT_GE(seconds, 2) << tail;
  EXPECT_LE(seconds, 6) << tail;
  t.type("exit\r");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen;
}

// With a printer saved by its network address and a USB device plugged in, `connect` goes to
// the saved printer; a saved device that is missing is not swapped for another one. A printer
// without a card says so when the card is listed or printed from.
TEST(ConsoleSession, ConnectUsesTheSavedPortAndACardlessPrinterSaysSo) {
  link_test::VirtualPrinter printer({"--tcp", "0", "--no-card"});
  link_test::PtyBoard board;  // a device the port scan finds
  Home home("");
  fs::create_symlink(board.path, home.path / "ttyFAKE0");
  write_text(home.path / ".larrickrc",
             "set devicepath " + (home.path / "tty*").string() + "\nset port " + printer.address + "\n");

  PtyTerminal t(home.path);
  ASSERT_TRUE(t.expect("offline>")) << t.screen;
  t.type("connect\r");
  ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;
  EXPECT_EQ(board.line(300), "<none>");
  EXPECT_TRUE(contains(read_text(home.path / ".larrickrc"), "set port " + printer.address + "\n"));

  size_t mark = t.mark();
  t.type("ls\r");
  ASSERT_TRUE(t.expect("The printer has no SD card, or cannot read it.", mark)) << t.screen;
  mark = t.mark();
  t.type("sdprint part.g\r");
  ASSERT_TRUE(t.expect("The printer has no SD card, or cannot read it.", mark)) << t.screen;
  EXPECT_FALSE(contains(t.since(mark), "did not answer")) << t.since(mark);
  EXPECT_FALSE(contains(t.screen, "No media")) << t.screen;

  mark = t.mark();
  const std::string gone = (home.path / "ttyGONE").string();
  t.type("disconnect\r");
  t.type("set port " + gone + "\r");
  t.type("connect\r");
  ASSERT_TRUE(t.expect("Serial device " + gone + " not found", mark)) << t.screen;
  t.settle(300);
  EXPECT_FALSE(contains(t.since(mark), "Printer is now online")) << t.since(mark);
  EXPECT_EQ(board.line(100), "<none>");
  t.type("exit\r");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen;
}

// A printer that never answers the card listing: Ctrl-C ends the wait of `sdprint` and of its
// Tab completion at once, instead of after the ten-second limit.
TEST(ConsoleSession, CtrlCEndsTheWaitForACardListing) {
  link_test::PtyBoard board;
  Home home("");
  write_text(home.path / ".larrickrc", "set port " + board.path + "\n");
  PtyTerminal t(home.path);
  ASSERT_TRUE(t.expect("offline>")) << t.screen;
  t.type("connect\r");
  // the board hears nothing until the console has opened the port
  ASSERT_TRUE(link_test::eventually([&] { return board.line(50) == "M105"; }, 10000)) << t.screen;
  board.put("ok\n");
  ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;
  ASSERT_TRUE(t.expect("PC>", t.screen.find("Printer is now online"))) << t.screen;

  t.type("sdprint part.g\r");
  ASSERT_TRUE(link_test::eventually([&] { return board.line(50) == "M20"; }, 5000));
  EXPECT_LT(interrupt_until(t, "PC>"), std::chrono::milliseconds(500)) << t.screen;

  size_t mark = t.mark();
  t.type("sdprint \t");
  t.settle(300);
  EXPECT_LT(interrupt_until(t, "PC>"), std::chrono::milliseconds(500)) << t.screen;
  EXPECT_FALSE(contains(t.since(mark), "did not answer")) << t.since(mark);
  t.type("exit\r");
  EXPECT_EQ(t.wait_exit(), 0) << t.screen;
}
