// Who holds the console's controls. Questions are asked only for the user's own commands, at the
// front end's own prompt; a printed file can neither flood the command thread nor hold back what
// the user types; macros and scripts cannot nest without end; and nothing a printed file runs
// changes what is saved. In-process consoles show the rules, the real program on a
// pseudo-terminal and on a pipe shows what the user sees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "console_fixture.hpp"
#include "link_peers.hpp"
#include "pty_terminal.hpp"

using namespace console_test;
using link_test::eventually;
using Lines = std::vector<std::string>;
using std::chrono::seconds;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A console whose core takes commands as if a printer were there (the test reads them from the
// queue; nothing is written).
struct Controls : Console {
  void SetUp() override {
    Console::SetUp();
    c->p->online = true;
  }
  void TearDown() override {
    c->p->online = false;
    c->p->printing = false;
    Console::TearDown();
  }
  Lines drain() {
    Lines out;
    while (auto line = c->p->priqueue.try_get()) out.push_back(*line);
    return out;
  }
  // A ";@" line as the print thread hands it over, then the wait for the command thread.
  void host(const std::string& line) {
    c->process_host_command(line);
    ASSERT_TRUE(c->wait_for_commands(seconds(10))) << line;
  }
  size_t logged_count(const std::string& part) const {
    std::lock_guard lock(records_mutex);
    return size_t(std::count_if(records.begin(), records.end(), [&](const std::string& r) { return contains(r, part); }));
  }
};

// A program of `lines` short moves.
std::string moves(int lines) {
  std::string text = "G28\nG90\n";
  for (int i = 0; i < lines; ++i) text += "G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i % 50) + " F3000\n";
  return text;
}

// The real larrick program in `home`, reading `input` on its standard input (a file, not a
// terminal); its exit status (-1 when a signal ended it) and everything it wrote.
struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run_larrick(const fs::path& home, const std::string& input, const std::vector<std::string>& args) {
  const fs::path in = home / "stdin.txt", out = home / "stdout.txt";
  write_text(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0) _exit(126);
    dup2(i, 0), dup2(o, 1), dup2(o, 2);
    exec_larrick(home, args);
  }
  ProgramRun run;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) run.status = WEXITSTATUS(st);
  run.output = read_text(out);
  return run;
}

const char* const kFileRefusal =
    "A command from a print file cannot be confirmed, so it is not done. Type it yourself to be asked.";
const char* const kRemoteRefusal =
    "A remote command cannot be confirmed, so it is not done. Give it at the console to be asked.";
const char* const kNobodyToAnswer = "No terminal can answer the question here, so the answer is no.";

}  // namespace

// ---- questions ----

// A question is put to the user for what they typed themselves, a macro of theirs included. For
// a printed file (directly or through a macro it calls) and for a remote call nobody could
// answer: the question is refused with a message and the command is not done.
TEST_F(Controls, OnlyTheUsersOwnCommandsAreAsked) {
  c->onecmd("macro hot settemp 260");
  struct Case {
    const char* what;
    std::function<void()> run;
    int asked;
    Lines sent;
    const char* refusal;
  };
  auto remote = [this](const char* line) {
    return [this, line] { ASSERT_TRUE(c->submit_command(line, seconds(10), larrick::CommandOrigin::remote)); };
  };
  const std::vector<Case> cases{
      {"typed", [this] { c->submit_command("settemp 260"); }, 1, {"M104 S260"}, nullptr},
      {"a macro typed", [this] { c->submit_command("hot"); }, 1, {"M104 S260"}, nullptr},
      {"a print file", [this] { host(";@settemp 260"); }, 0, {}, kFileRefusal},
      {"a macro a print file calls", [this] { host(";@hot"); }, 0, {}, kFileRefusal},
      {"a remote call", remote("settemp 260"), 0, {}, kRemoteRefusal},
      {"a macro a remote call runs", remote("hot"), 0, {}, kRemoteRefusal},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    clear_records();
    c->asked = 0;
    k.run();
    EXPECT_EQ(c->asked, k.asked);
    EXPECT_EQ(drain(), k.sent);
    EXPECT_TRUE(logged("260.0 is a high temperature to set your extruder to. Are you sure you want to do that?"));
    if (k.refusal) {
      EXPECT_TRUE(logged(std::string("[ERROR] ") + k.refusal));
    }
  }
  // the bed above its limit (max_bed_temp, 150 by default) asks the same way
  clear_records();
  c->asked = 0;
  c->submit_command("bedtemp 200");
  EXPECT_EQ(c->asked, 1);
  EXPECT_EQ(drain(), (Lines{"M140 S200"}));
  EXPECT_TRUE(logged("200.0 is a high temperature to set your bed to. Are you sure you want to do that?"));
  clear_records();
  host(";@bedtemp 200");
  EXPECT_EQ(drain(), Lines{});
  EXPECT_TRUE(logged(std::string("[ERROR] ") + kFileRefusal));
  // exit during a print asks first: a remote exit is refused and the console goes on
  c->p->printing = true;
  clear_records();
  c->asked = 0;
  remote("exit")();
  EXPECT_EQ(c->asked, 0);
  EXPECT_FALSE(c->stop_requested());
  EXPECT_TRUE(logged(std::string("[ERROR] ") + kRemoteRefusal));
  c->p->printing = false;
}

// On a terminal, a file's question is refused with a message while the print goes on, and the
// pause the user types takes effect at once.
TEST(ConsoleTerminal, AFilesQuestionIsRefusedAndATypedPauseGetsThrough) {
  const std::string record = link_test::temp_path("question-record");
  link_test::VirtualPrinter printer({"--record", record, "--ack-delay", "20", "--idle-exit", "120"});
  const fs::path home = link_test::temp_path("question-home");
  fs::create_directories(home);
  write_text(home / ".larrickrc", "set port " + printer.address + "\n");
  const int program_lines = 2 + 600;  // about twelve seconds at 20 ms a line
  write_text(home / "hot.gcode", ";@settemp 260\n" + moves(600));
  {
    PtyTerminal t(home);
    ASSERT_TRUE(t.expect("offline>")) << t.screen;
    t.type("connect\r");
    ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;
    size_t mark = t.mark();
    t.type("load " + (home / "hot.gcode").string() + "\r");
    t.type("print\r");
    ASSERT_TRUE(t.expect("Print started at", mark)) << t.screen;
    ASSERT_TRUE(t.expect(kFileRefusal, mark)) << t.screen;
    ASSERT_TRUE(eventually([&] { return link_test::read_lines(record).size() > 20; })) << t.screen;
    mark = t.mark();
    t.type("pause\r");
    t.type("eta\r");
    ASSERT_TRUE(t.expect("Printer is not currently printing. No ETA available.", mark, 5000)) << t.since(mark);
    t.settle(500);
    const Lines got = link_test::read_lines(record);
    EXPECT_LT(got.size(), size_t(program_lines) - 100);
    EXPECT_EQ(std::count(got.begin(), got.end(), "M104 S260"), 0);
    t.type("exit\r");
    EXPECT_EQ(t.wait_exit(), 0) << t.screen;
  }
  fs::remove_all(home);
  std::remove(record.c_str());
}

// The user's own questions are asked at the Readline prompt, for a macro too: Ctrl-C and Ctrl-D
// answer no, an answer that is neither is asked again, and the prompt comes back after each.
TEST(ConsoleTerminal, TheUsersQuestionsAreAskedAtThePrompt) {
  const fs::path home = link_test::temp_path("prompt-home");
  fs::create_directories(home);
  write_text(home / ".larrickrc", "macro hot settemp 260\n");
  struct Case {
    const char* command;
    const char* keys;
    bool yes;
  };
  {
    PtyTerminal t(home);
    ASSERT_TRUE(t.expect("offline>")) << t.screen;
    for (const Case& k : std::vector<Case>{{"settemp 260", "\x03", false},
                                           {"settemp 260", "\x04", false},
                                           {"settemp 260", "n\r", false},
                                           {"settemp 260", "maybe\ry\r", true},
                                           {"hot", "y\r", true},
                                           {"settemp 260", "\x03", false}}) {
      SCOPED_TRACE(std::string(k.command) + " " + k.keys);
      const size_t mark = t.mark();
      t.type(std::string(k.command) + "\r");
      ASSERT_TRUE(t.expect("Are you sure you want to do that?", mark)) << t.since(mark);
      ASSERT_TRUE(t.expect("y/n: ", mark)) << t.since(mark);
      t.type(k.keys);
      ASSERT_TRUE(t.expect("offline>", t.screen.find("y/n: ", mark))) << t.since(mark);
      // the offline console goes on to its next check after a yes
      t.settle(200);
      EXPECT_EQ(contains(t.since(mark), "Printer is not online."), k.yes) << t.since(mark);
    }
    t.type("exit\r");
    EXPECT_EQ(t.wait_exit(), 0) << t.screen;
  }
  fs::remove_all(home);
}

// Without a terminal (input from a pipe or file, -e commands) a question is answered no with a
// message, and the next input line stays the command it is.
TEST(ConsoleProgram, WithoutATerminalAQuestionIsAnsweredNo) {
  const fs::path home = link_test::temp_path("pipe-home");
  fs::create_directories(home);
  ProgramRun run = run_larrick(home, "settemp 260\ny\nexit\n", {"-e", "settemp 270"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(occurrences(run.output, kNobodyToAnswer), 2u) << run.output;
  EXPECT_TRUE(contains(run.output, "*** Unknown syntax: y")) << run.output;
  EXPECT_FALSE(contains(run.output, "Printer is not online.")) << run.output;
  fs::remove_all(home);
}

// ---- the command queue ----

// A printed file's host commands wait behind whatever the user types or clicks, and only a few
// of them wait at a time: the rest are dropped, told once with their count, and the print
// thread never waits. Once they have run, the file's commands are taken again.
TEST_F(Controls, HostCommandsWaitBehindTheUsersAndOnlyAFewAtATime) {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false, release = false;
  c->post_task([&] {  // a long command of the user's (a monitor, say)
    std::unique_lock lock(mutex);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return busy; }));
  }
  const int flood = 2000;
  for (int i = 0; i < flood; ++i) c->process_host_command(";@rec file " + std::to_string(i));
  c->post_command("rec typed");
  ASSERT_TRUE(c->post_task([this] { ran.push_back("clicked"); }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(c->wait_for_commands(seconds(10)));
  const size_t waiting = larrick::MAX_WAITING_HOST_COMMANDS;
  ASSERT_EQ(ran.size(), 2 + waiting);
  EXPECT_EQ(ran[0], "typed");
  EXPECT_EQ(ran[1], "clicked");
  EXPECT_EQ(ran[2], "file 0");
  EXPECT_EQ(ran.back(), "file " + std::to_string(waiting - 1));
  EXPECT_EQ(logged_count("Host commands from the print file are dropped"), 1u);
  EXPECT_TRUE(logged("[ERROR] " + std::to_string(flood - waiting) +
                     " host command(s) from the print file were dropped; the print went on."));
  EXPECT_EQ(logged_count("G-Code calling host command"), waiting);  // only those that ran
  host(";@rec file again");
  EXPECT_EQ(ran.back(), "file again");
}

// ---- nesting ----

// A macro that calls itself, two that call each other, a macro whose script lines call it again,
// and a script line that runs itself: each ends with one message naming it, and the console goes
// on. A chain as deep as allowed runs through.
TEST_F(Controls, MacrosAndScriptsNestOnlySoDeep) {
  struct Case {
    Lines define;
    const char* call;
    const char* message;
  };
  const std::vector<Case> cases{
      {{"macro loop loop"}, "loop", "Macro 'loop' was not run"},
      {{"macro twice", "  twice", "  twice", ""}, "twice", "Macro 'twice' was not run"},
      {{"macro ping pong", "macro pong ping"}, "ping", "Macro 'ping' was not run"},
      {{"macro lua !console:cmd('lua')"}, "lua", "Macro 'lua' was not run"},
      {{"!function again() console:cmd('!again()') end"}, "!again()", "Script \"again()\" was not run"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    for (const std::string& line : k.define) c->dispatch_line(line);
    clear_records();
    ran.clear();
    c->submit_command(k.call);
    EXPECT_EQ(logged_count("was not run"), 1u);
    EXPECT_EQ(logged_count(k.message), 1u) << last_record();
    EXPECT_EQ(logged_count("[ERROR]"), 1u) << last_record();
    c->submit_command("rec after");
    EXPECT_EQ(ran, Lines{"after"});
  }
  for (int i = 1; i < larrick::MAX_NESTING; ++i)
    c->onecmd("macro m" + std::to_string(i) + " m" + std::to_string(i + 1));
  c->onecmd("macro m" + std::to_string(larrick::MAX_NESTING) + " rec deep");
  clear_records();
  ran.clear();
  c->submit_command("m1");
  EXPECT_EQ(ran, Lines{"deep"});
  EXPECT_EQ(logged_count("was not run"), 0u);
}

// A printed file calling a macro that calls itself prints to its end.
TEST_F(Console, APrintCallingALoopingMacroGoesOn) {
  const std::string record = link_test::temp_path("loop-record");
  link_test::VirtualPrinter printer({"--record", record, "--idle-exit", "120"});
  c->processing_args = true;
  c->onecmd("macro loop loop");
  c->onecmd("connect " + printer.address + " 115200");
  ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
  const fs::path file = home / "looping.gcode";
  write_text(file, "G28\n;@loop\nG1 X1 Y1\n;@loop\nG1 X2 Y2\n");
  c->onecmd("load " + file.string());
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return link_test::read_lines(record).size() == 3; }, 20000));
  ASSERT_TRUE(c->wait_for_commands(seconds(10)));
  EXPECT_EQ(link_test::read_lines(record), (Lines{"G28", "G1 X1 Y1", "G1 X2 Y2"}));
  EXPECT_TRUE(logged_prefix("[ERROR] Macro 'loop' was not run"));
  c->p->disconnect();
  std::remove(record.c_str());
}

// Macros calling themselves, from the rc file and the command line, end with a message each
// instead of a crash.
TEST(ConsoleProgram, SelfCallingMacrosEndWithAMessage) {
  const fs::path home = link_test::temp_path("nesting-home");
  fs::create_directories(home);
  write_text(home / "nesting.rc", "macro twice\n  twice\n  twice\n");
  ProgramRun run = run_larrick(home, "",
                               {"-c", (home / "nesting.rc").string(), "-e", "macro loop loop", "-e", "loop", "-e",
                                "twice", "-e", "exit"});
  EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
  EXPECT_EQ(occurrences(run.output, "Macro 'loop' was not run"), 1u) << run.output.substr(0, 2000);
  EXPECT_EQ(occurrences(run.output, "Macro 'twice' was not run"), 1u) << run.output.substr(0, 2000);
  EXPECT_TRUE(contains(run.output, "Exiting program. Goodbye!")) << run.output.substr(0, 2000);
  fs::remove_all(home);
}

// ---- what is saved ----

// Host commands may heat, extrude and change tools, but never write the rc file or take
// filament off a spool: only the user's own extrusion is booked.
TEST_F(Controls, HostCommandsNeverChangeWhatIsSaved) {
  c->load_default_rc();
  c->onecmd("macro warm settemp 190");
  c->spool_manager->add("white", 100000);
  c->spool_manager->load("white", 0);
  drain();
  const fs::path rc_file = c->rc_filename.get();
  const std::string before = read_text(rc_file);
  struct stat st {};
  ASSERT_EQ(::stat(rc_file.c_str(), &st), 0);
  const ino_t inode = st.st_ino;

  for (const char* line : {";@extrude 7", ";@reverse 2", ";@settemp 200", ";@bedtemp 60", ";@warm", ";@tool 0"})
    host(line);
  const std::string feed = " F" + std::to_string(c->settings.get_int("e_feedrate"));
  EXPECT_EQ(drain(), (Lines{"G91", "G1 E" + format_number(7) + feed, "G90", "G91", "G1 E" + format_number(-2) + feed,
                            "G90", "M104 S200", "M140 S60", "M104 S190", "T0"}));
  EXPECT_EQ(c->spool_manager->getRemainingFilament(0), 100000.0);
  EXPECT_EQ(c->settings.get_string("spool_list"), SpoolManager::to_text(c->spool_manager->spools()));
  EXPECT_EQ(read_text(rc_file), before);
  ASSERT_EQ(::stat(rc_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);  // not even rewritten with the same text

  c->onecmd("extrude 7");  // the user's own extrusion is booked and saved
  EXPECT_EQ(c->spool_manager->getRemainingFilament(0), 99993.0);
  EXPECT_NE(read_text(rc_file), before);
}
