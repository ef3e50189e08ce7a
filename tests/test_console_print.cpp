// The console's replies, manual control and print jobs: tables of reply lines and commands on
// an offline core, then whole prints, pauses and the SD card against the virtual printer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "console_fixture.hpp"

using namespace console_test;
using link_test::eventually;

namespace {

// Commands queued on a core that has no sender running (the test marks it online).
std::vector<std::string> drain(haspen& p) {
  // Takes commands in queue order until the queue is empty. This also leaves nothing behind, so
  // the next row of a table sees just its own commands.
  std::vector<std::string> out;
  while (auto c = p.priqueue.try_get()) out.push_back(*c);
  return out;
}

// Tests the console without a port: the core is marked online by hand, so commands pass the online
// checks and stay in the queue, where a test can read them with drain().
struct Offline : Console {
  void SetUp() override {
    Console::SetUp();
    c->processing_args = true;  // keep the rc file out of these
    c->p->online = true;        // commands queue, nothing is written
  }
  void TearDown() override {
    // These flags were set by hand, so they are cleared by hand. TearDown also runs when a test
    // left early through a failed ASSERT.
    c->p->online = false;
    c->p->printing = false;
    Console::TearDown();
  }
};

}  // namespace

TEST_F(Offline, RepliesAreClassifiedEchoedAndActedOn) {
  struct Case {
    const char* line;
    const char* echoed;  // nullptr: not echoed
  };
  for (auto k :
       {Case{"ok", nullptr}, Case{"ok 12", nullptr}, Case{"echo:Unknown command", "Unknown command"},
        Case{"echo:busy: processing", nullptr}, Case{"Active Extruder: 0", nullptr}, Case{"wait", nullptr},
        Case{"ok T:200.0 /200.0 B:60.0 /60.0", nullptr},
        Case{"X:10.00 Y:20.00 Z:0.30 E:0.00 Count X:800 Y:1600 Z:120", nullptr}, Case{"Hello", "Hello          "}}) {
    records.clear();
    c->recvcb(k.line);
    bool shown = !records.empty();
    EXPECT_EQ(shown, k.echoed != nullptr) << k.line;
    if (k.echoed && shown) {
      EXPECT_EQ(records[0].substr(0, std::strlen(k.echoed)), k.echoed) << k.line;
    }
  }
  EXPECT_EQ(c->last_position_report(), "X:10.00 Y:20.00 Z:0.30 E:0.00 Count X:800 Y:1600 Z:120");
  EXPECT_EQ(c->status.bed_temp, 60.0);

  // a report the user asked for is shown once
  c->precmd("M105");
  records.clear();
  c->recvcb("ok T:210.0 /215.0");
  c->recvcb("ok T:211.0 /215.0");
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(c->status.extruder_temp, 211.0);
  EXPECT_EQ(c->status.extruder_temp_target, 215.0);

  c->recvcb("T0:200.0 /210.0 T:195.0 /205.0");
  EXPECT_EQ(c->status.extruder_temp, 200.0);
  EXPECT_EQ(c->status.extruder_temp_target, 210.0);
  c->recvcb("ok T:nan /inf");  // readings that are no numbers leave the status alone
  EXPECT_EQ(c->status.extruder_temp, 200.0);
  c->recvcb("ok T:49.99/ 50.00 B:20.5 / 60.0");  // blanks after the slash only, or on both sides
  EXPECT_EQ(c->status.extruder_temp, 49.99);
  EXPECT_EQ(c->status.extruder_temp_target, 50.0);
  EXPECT_EQ(c->status.bed_temp, 20.5);
  EXPECT_EQ(c->status.bed_temp_target, 60.0);

  c->m105_waitcycles = 7;
  c->recvcb("ok T:20.0 /0.0");
  EXPECT_EQ(c->m105_waitcycles, 0);

  // firmware actions
  records.clear();
  c->recvcb("!! Printer halted: kill() called!");
  EXPECT_TRUE(logged("[ERROR] Printer halted: kill() called!"));
  records.clear();
  c->recvcb("// action:resume");
  EXPECT_TRUE(logged("Received command action:resume"));
  EXPECT_TRUE(logged("[ERROR] Not paused, unable to resume. Start a print first."));

  // a listener may remove itself while lines are handed out, without disturbing the others
  std::vector<std::string> seen;
  int self = 0;
  self = c->add_recvlistener([&](const std::string& l) {
    seen.push_back("a:" + l);
    c->remove_recvlistener(self);
  });
  c->add_recvlistener([&](const std::string& l) { seen.push_back("b:" + l); });
  c->recvcb("one");
  c->recvcb("two");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:one", "b:one", "b:two"}));
}

TEST_F(Offline, ManualCommandsQueueTheirGcode) {
  struct Case {
    const char* command;
    std::vector<std::string> queued;
    const char* message;  // a record that must appear, or nullptr
  };
  for (const auto& k : std::vector<Case>{
           {"move x 10", {"G91", "G0 X10 F3000", "G90"}, nullptr},
           {"move Y -1.5 4000", {"G91", "G0 Y-1.5 F4000", "G90"}, nullptr},
           {"move z 2 fast", {"G91", "G0 Z2 F100", "G90"}, nullptr},
           {"move q 1", {}, "[ERROR] Unknown axis."},
           {"move x", {}, "[ERROR] No move specified."},
           {"move x nan", {}, "[ERROR] Invalid distance"},
           {"extrude", {"G91", "G1 E5.0 F100", "G90"}, "Extruding 5.000000 mm of filament."},
           {"extrude 2.5 300", {"G91", "G1 E2.5 F300", "G90"}, nullptr},
           // an argument that is not a number is reported, and its default (5 mm, 100 mm/min) used
           {"extrude inf",
            {"G91", "G1 E5.0 F100", "G90"},
            "[ERROR] Invalid length given: \"inf\" is not a number. Using the default length of 5.0 mm."},
           {"extrude abc",
            {"G91", "G1 E5.0 F100", "G90"},
            "[ERROR] Invalid length given: \"abc\" is not a number. Using the default length of 5.0 mm."},
           {"extrude abc 300", {"G91", "G1 E5.0 F300", "G90"}, nullptr},
           {"reverse abc",
            {"G91", "G1 E-5.0 F100", "G90"},
            "[ERROR] Invalid length given: \"abc\" is not a number. Using the default length of 5.0 mm."},
           {"extrude 5 fast",
            {"G91", "G1 E5.0 F100", "G90"},
            "[ERROR] Invalid speed given: \"fast\" is not a feed rate in mm/min above 0. Using the default speed of "
            "100 mm/min."},
           {"reverse 2 0",
            {"G91", "G1 E-2.0 F100", "G90"},
            "[ERROR] Invalid speed given: \"0\" is not a feed rate in mm/min above 0. Using the default speed of 100 "
            "mm/min."},
           {"extrude x y", {"G91", "G1 E5.0 F100", "G90"}, "Extruding 5.000000 mm of filament."},
           {"extrude 0", {}, "Length is 0, not doing anything."},
           {"reverse 3", {"G91", "G1 E-3.0 F100", "G90"}, "Reversing 3.000000 mm of filament."},
           {"home", {"G28", "G92 E0"}, nullptr},
           {"home zYx", {"G28 X0", "G28 Y0", "G28 Z0"}, nullptr},
           {"home e", {"G92 E0"}, nullptr},
           {"settemp pla", {"M104 S185"}, "Setting hotend temperature to 185.0 degrees Celsius."},
           {"settemp 200, 5", {"M104 S200.5"}, nullptr},
           {"settemp abc", {}, "[ERROR] You must enter a temperature."},
           {"settemp nan", {}, "[ERROR] You must enter a temperature."},
           {"settemp 1e999", {}, "[ERROR] You must enter a temperature."},
           {"settemp -5",
            {},
            "[ERROR] You cannot set negative temperatures. To turn the hotend off entirely, set its temperature to 0."},
           {"bedtemp ABS", {"M140 S110"}, "Setting bed temperature to 110.0 degrees Celsius."},
           {"bedtemp abc", {}, "[ERROR] You must enter a temperature."},
           {"tool x", {}, "[ERROR] You must specify the tool index as an integer."},
           {"tool -1", {}, "[ERROR] You cannot set negative tool numbers."},
           {"tool 1", {"T1"}, "Using tool 1."},
           {"off", {"M84", "M104 S0", "M140 S0", "M107", "M81"}, "; Power supply off"},
       }) {
    records.clear();
    c->onecmd(k.command);
    EXPECT_EQ(drain(*c->p), k.queued) << k.command;
    if (k.message) {
      EXPECT_TRUE(logged(k.message)) << k.command << " -> " << (records.empty() ? "" : records.back());
    }
  }
  EXPECT_EQ(c->current_tool, 1);

  // a high temperature asks first
  c->answer = false;
  c->onecmd("settemp 255");
  EXPECT_EQ(c->asked, 1);
  EXPECT_TRUE(drain(*c->p).empty());
  // presets follow their settings
  c->onecmd("set temperature_pla 200");
  EXPECT_TRUE(logged("Hotend temperature presets updated, PLA:200, ABS:230"));
  c->onecmd("settemp PLA");
  EXPECT_EQ(drain(*c->p), (std::vector<std::string>{"M104 S200"}));

  // extrusion is booked on the spool of the current tool
  c->spool_manager->add("red", 100);
  c->spool_manager->load("red", 1);
  c->onecmd("extrude 10");
  drain(*c->p);
  EXPECT_EQ(c->spool_manager->getRemainingFilament(1), 90.0);

  c->p->printing = true;
  records.clear();
  c->onecmd("move x 1");
  EXPECT_TRUE(
      logged("[ERROR] Printer is currently printing. Please pause the print before you issue manual commands."));
  c->p->printing = false;
  c->p->online = false;
  c->onecmd("move x 1");
  EXPECT_TRUE(logged("[ERROR] Printer is not online. Unable to move."));
  c->onecmd("extrude");
  EXPECT_TRUE(logged("[ERROR] Printer is not online. Unable to extrude."));
}

// Lines starting with ";@" in a print file call console commands. The test runs forbidden ones,
// then permitted ones, then a forbidden one typed by the user, for whom the limit does not hold.
TEST_F(Offline, HostCommandsComeFromAnAllowList) {
  c->onecmd("macro hop set xy_feedrate 1234");  // a macro a file may call, holding a line it may not run
  c->onecmd("macro lua !console:log('from lua')");
  c->onecmd("macro moves move x 1");
  // Starts from an empty queue, so the check after the refusals sees only what they might have
  // queued.
  drain(*c->p);
  // host commands run on the command thread: each is waited for here
  auto host = [&](const char* line) {
    c->process_host_command(line);
    // ASSERT_TRUE returns from this lambda and not from the test: after a timeout the failure is
    // noted and the test goes on.
    ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(10))) << line;
  };
  // The last two rows are macros. Their names are harmless; they must be refused for the lines
  // they hold.
  for (const char* refused :
       {";@set port /dev/evil", ";@!console:cmd('x')", ";@shell os.exit()", ";@macro m g28", ";@run_script rm -rf /",
        ";@exit", "  ;@slice x.stl", ";@monitor", ";@connect /dev/null", ";@disconnect", ";@upload /etc/passwd x.gco",
        ";@load x.gcode", ";@sdprint x.gco", ";@block_until_online", ";@?", ";@hop", ";@lua"}) {
    records.clear();
    host(refused);
    // Two records are expected: the notice that a host command was called, and its refusal. A
    // third would mean that the command had done something.
    EXPECT_EQ(records.size(), 2u) << refused;
    if (records.size() == 2) {
      EXPECT_EQ(records[1].rfind("[ERROR] Host command", 0), 0u) << records[1];
    }
  }
  // The refusal quotes the line inside the macro and not "hop", so the check is made on the
  // expanded command.
  host(";@hop");
  EXPECT_TRUE(
      logged("[ERROR] Host command \"set xy_feedrate 1234\" refused: a print file may only pause the print, "
             "queue G-code or print a message"));
  // ";@lua" was the last row and the records were not cleared since, so output of its script would
  // still be found here.
  EXPECT_FALSE(logged("from lua"));
  EXPECT_NE(c->settings.get_double("xy_feedrate"), 1234.0);
  EXPECT_TRUE(drain(*c->p).empty());
  // what only queues G-code goes through, from a macro too; typed, the same lines still work
  host(";@moves");
  host(";@g1 x5");
  // "F3000" also shows that the refused "set xy_feedrate 1234" had no effect on the move.
  EXPECT_EQ(drain(*c->p), (std::vector<std::string>{"G91", "G0 X1 F3000", "G90", "G1 X5"}));
  // Typed by the user, the same macro may change the setting that it could not change from a file.
  c->onecmd("hop");
  EXPECT_EQ(c->settings.get_double("xy_feedrate"), 1234.0);
  EXPECT_EQ(c->settings.get_string("port"), "");
  host(";@rec from the program");
  EXPECT_EQ(ran, (std::vector<std::string>{"from the program"}));
  EXPECT_TRUE(logged("G-Code calling host command \"rec from the program\""));
}

TEST_F(Offline, LoadSliceAndScripts) {
  c->onecmd("load");
  EXPECT_TRUE(logged("[ERROR] No file name given."));
  c->onecmd("load " + (home / "none.gcode").string());
  EXPECT_TRUE(logged("Loading file: " + (home / "none.gcode").string()));
  EXPECT_TRUE(logged("[ERROR] File not found!"));

  write_text(home / "bad.gcode", "G1 X1\n\xff\xfe G1 X2\n");
  c->onecmd("load " + (home / "bad.gcode").string());
  EXPECT_TRUE(
      logged("[ERROR] Could not load " + (home / "bad.gcode").string() + ": not UTF-8 text (bad byte at offset 6)"))
      << records.back();
  EXPECT_FALSE(c->fgcode);

  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
  c->onecmd("load " + fixture);
  ASSERT_TRUE(c->fgcode);
  EXPECT_TRUE(logged("Loaded " + fixture + ", 3592 lines.")) << records.back();
  EXPECT_TRUE(logged("Estimated duration: 66 layers, 0:09:39"));

  // a folder, and a file whose reading fails (this process's memory file, which has no data at
  // its start), are refused; the program loaded before stays, name and lines
  auto loaded = c->fgcode.get();
  for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
           {home.string(), home.string() + " is a folder, not a G-code file: give the name of a file in it."},
           {std::string(AMBREL_FIXTURES), std::string(AMBREL_FIXTURES) +
                                              " is a folder, not a G-code file: give the name of a file in it."},
           {"/proc/self/mem", "Could not load /proc/self/mem: Input/output error"},
       }) {
    clear_records();
    c->onecmd("load " + path);
    EXPECT_TRUE(logged("[ERROR] " + error)) << path << " -> " << last_record();
    EXPECT_FALSE(logged_prefix("Loaded ")) << path;
    EXPECT_EQ(c->fgcode.get(), loaded) << path;
    EXPECT_EQ(c->print_source.get(), loaded) << path;
    EXPECT_EQ(c->filename.get(), fixture) << path;
    EXPECT_EQ(loaded->size(), 3592u);
  }

  // the slicer command is a setting: here a copy stands in for the slicer
  fs::copy_file(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode", home / "MODEL.STL");
  c->onecmd("set slicecommand cp $s $o");
  c->onecmd("slice " + (home / "MODEL.STL").string());
  EXPECT_TRUE(fs::exists(home / "MODEL_export.gcode"));
  EXPECT_EQ(c->filename.get(), (home / "MODEL_export.gcode").string());
  c->onecmd("set slicecommand false $s");
  c->onecmd("slice " + (home / "MODEL.STL").string());
  EXPECT_TRUE(logged("[ERROR] Slicing failed: the slicer ended with status 1"));

  c->onecmd("run_script printf 'one\\n  two  \\n'");
  EXPECT_TRUE(logged("<< one"));
  EXPECT_TRUE(logged("<< two"));

  // SD progress lines
  c->recvcb("SD printing byte 2000/8000");  // no listener: nothing
  EXPECT_EQ(c->percentdone, 0.0);
}

// `load` of what is not a regular file (a named pipe no one writes to, the endless devices) or
// of a file past the limit is refused at once on the command thread, with the reason; the
// program loaded before stays, and the next command runs.
TEST_F(Offline, LoadRefusesPipesDevicesAndHugeFilesAtOnce) {
  const std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
  c->onecmd("load " + fixture);
  auto loaded = c->fgcode.get();
  ASSERT_TRUE(loaded);
  const fs::path pipe = home / "pipe.gcode", huge = home / "huge.gcode";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(huge).close();
  fs::resize_file(huge, std::uintmax_t{3} << 30);  // all holes
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {pipe.string(), "it is a named pipe (FIFO), not a regular file"},
           {"/dev/zero", "it is a device, not a regular file"},
           {"/dev/urandom", "it is a device, not a regular file"},
           {huge.string(), "it holds 3221225472 bytes, more than the limit of 2 GiB"},
       }) {
    clear_records();
    if (!c->submit_command("load " + path, std::chrono::seconds(10))) {
      ADD_FAILURE() << "load " << path << " still ran after 10 s";
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a stuck read end
      if (fd >= 0) ::close(fd);
      ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(60)));
    }
    EXPECT_TRUE(logged("[ERROR] Could not load " + path + ": " + reason)) << last_record();
    EXPECT_EQ(c->fgcode.get(), loaded) << path;
    EXPECT_EQ(c->filename.get(), fixture) << path;
    ASSERT_TRUE(c->submit_command("rec after " + path, std::chrono::seconds(10)));
    EXPECT_EQ(ran.back(), "after " + path);
  }
}

// An interrupt (Ctrl-C, the console closing) ends a load between blocks of lines; the program
// loaded before stays.
TEST_F(Offline, AnInterruptEndsALoad) {
  const fs::path file = home / "layers.gcode";
  std::string text = "M83\n";
  for (int layer = 1; layer <= 3; ++layer) {
    text += "G1 Z" + std::to_string(layer) + "\n";
    for (int i = 0; i < 70000; ++i) text += "G1 X" + std::to_string(i % 100) + " E1\n";
  }
  write_text(file, text);
  auto before = c->fgcode.get();
  try {
    c->load_gcode(file.string(), [&](GCode&, size_t) { c->interrupt(); });  // Ctrl-C after a layer
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the load was interrupted");
  }
  c->clear_interrupt();
  EXPECT_EQ(c->fgcode.get(), before);
  c->load_gcode(file.string());
  EXPECT_EQ(c->fgcode.get()->size(), 1u + 3u * 70001u);
}

TEST_F(Offline, SliceWithTheRealSlicer) {
  if (::access("/usr/bin/slic3r", X_OK) != 0) GTEST_SKIP() << "needs Debian's slic3r";
  fs::copy_file(std::string(AMBREL_FIXTURES) + "/cube20_ascii.stl", home / "Cube.STL");
  c->onecmd("slice " + (home / "Cube.STL").string());  // the default slice command
  ASSERT_TRUE(logged("Loading sliced file.")) << last_record();
  ASSERT_TRUE(c->fgcode);
  EXPECT_EQ(c->filename.get(), (home / "Cube_export.gcode").string());
  // Loose bounds on purpose, since the slicer's exact output may differ between installations: any
  // width from 5 to 35 passes.
  EXPECT_GT(*c->fgcode->filament_length, 100.0);
  EXPECT_NEAR(*c->fgcode->width, 20.0, 15.0);
}

// ---- against the virtual printer ----

namespace {

// Runs the console against a virtual printer that records the lines it receives. A test calls
// start() first, with extra printer options if it needs them.
struct Printer : Console {
  std::unique_ptr<link_test::VirtualPrinter> vp;
  std::string record;

  void start(std::vector<std::string> extra = {}) {
    record = link_test::temp_path("record");
    std::vector<std::string> args{"--record", record, "--idle-exit", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    vp = std::make_unique<link_test::VirtualPrinter>(args);
    c->onecmd("connect " + vp->address + " 115200");
    // A failure here leaves start() alone; the calling test carries on with an offline console.
    ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
  }
  void TearDown() override {
    // The order matters: the console lets go of the port while the printer still exists, and the
    // record file is removed after the printer that writes it is gone.
    c->p->disconnect();
    c->kill();
    vp.reset();
    std::remove(record.c_str());
    Console::TearDown();
  }
  // A paused print also has `printing` false but keeps its place in the program, so the index must
  // be back at 0 as well. Both hold before a print has begun too, so a test should first see it
  // start.
  bool printed() {
    return eventually([&] { return !c->p->printing && c->p->queueindex == 0; }, 60000);
  }
};

}  // namespace

TEST_F(Printer, WholePrintBooksFilamentAndRunsTheHooks) {
  start();
  // Unlike the other tests of this fixture, this one loads the rc file, because it checks below
  // that the filament total is written to it.
  c->load_default_rc();
  c->spool_manager->add("white", 5000);
  c->spool_manager->load("white", 0);
  c->onecmd("set final_command printf done-$s");
  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode";
  c->onecmd("load " + fixture);
  double filament = *c->fgcode->filament_length;
  c->onecmd("print");
  // Without this wait, printed() could succeed before the print had begun.
  ASSERT_TRUE(eventually([&] { return c->p->printing.load(); }));
  EXPECT_TRUE(logged("Printing " + fixture));
  ASSERT_TRUE(printed());
  // The final command runs at the end of the print, so its output may come after printed() has
  // returned true.
  ASSERT_TRUE(eventually([&] { return logged_prefix("Final command output:"); }));
  EXPECT_TRUE(logged_prefix("Print started at: "));
  EXPECT_TRUE(logged_prefix("Print ended at: "));
  EXPECT_TRUE(logged("Final command output:\ndone-" + fixture));
  EXPECT_NEAR(c->settings.get_double("total_filament_used"), filament, 1e-9);
  EXPECT_NE(read_text(c->rc_filename.get()).find("set total_filament_used " + format_number(filament)),
            std::string::npos);
  EXPECT_NEAR(c->spool_manager->getRemainingFilament(0), 5000 - filament, 1e-9);

  // every program line arrived once, in order
  std::vector<std::string> expected;
  // Builds the expected record from a separate parse: comments and trailing blanks go, and lines
  // left empty are skipped, as they are not sent.
  GCode g;
  g.load_file(fixture);
  for (size_t k = 0; k < g.size(); ++k) {
    std::string t = strip_comments(g.lines(k).raw());
    while (!t.empty() && std::isspace((unsigned char)t.back())) t.pop_back();
    if (!t.empty()) expected.push_back(t);
  }
  auto got = link_test::read_lines(record);
  EXPECT_EQ(got, expected);
}

// A load that is refused (a folder) keeps the program loaded before, and `print` prints it.
TEST_F(Printer, RefusedLoadKeepsTheProgramThatPrints) {
  start();
  c->processing_args = true;
  fs::path file = home / "small.gcode";
  write_text(file, "G28\nG1 X10 Y10 F3000\nG1 X20 Y20\n");
  c->onecmd("load " + file.string());
  c->onecmd("load " + home.string());
  EXPECT_TRUE(logged("[ERROR] " + home.string() + " is a folder, not a G-code file: give the name of a file in it."));
  c->onecmd("print");
  EXPECT_TRUE(logged("Printing " + file.string()));
  ASSERT_TRUE(eventually([&] { return link_test::read_lines(record).size() >= 3; }));
  ASSERT_TRUE(printed());
  EXPECT_EQ(link_test::read_lines(record), (std::vector<std::string>{"G28", "G1 X10 Y10 F3000", "G1 X20 Y20"}));
}

TEST_F(Printer, PauseResumeAndTheSdCard) {
  start();
  c->processing_args = true;
  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
  c->onecmd("load " + fixture);
  c->onecmd("print");
  // Lets the print get well into the program, so that the pause falls in the middle of it.
  ASSERT_TRUE(eventually([&] { return c->p->queueindex > 50; }));
  c->onecmd("pause");
  EXPECT_TRUE(c->paused);
  EXPECT_FALSE(c->p->printing);
  // Read after the pause; passing it by more than 10 lines later shows that lines flow again after
  // the resume.
  long stopped = c->p->queueindex;
  EXPECT_GT(stopped, 0);
  c->onecmd("eta");
  EXPECT_TRUE(logged("[ERROR] Printer is not currently printing. No ETA available."));
  c->onecmd("resume");
  EXPECT_FALSE(c->paused);
  ASSERT_TRUE(eventually([&] { return c->p->queueindex > stopped + 10; }));
  clear_records();
  c->onecmd("eta");
  ASSERT_FALSE(last_record().empty());
  EXPECT_EQ(last_record().rfind("Est: ", 0), 0u) << last_record();
  // The upload uses the same connection, so the running print has to end first.
  c->p->cancelprint();

  // upload, list and print from the card
  c->onecmd("upload " + std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode cube.gco");
  ASSERT_TRUE(logged("Upload completed. cube.gco should now be on the card.")) << last_record();
  EXPECT_EQ(c->settings.get_double("total_filament_used"), 0.0);  // an upload is no print
  clear_records();
  c->onecmd("ls");
  ASSERT_TRUE(eventually([&] { return logged("Files on SD card:"); }));
  // Asked for in capitals, the file is found and named in small letters.
  c->onecmd("sdprint CUBE.GCO");
  EXPECT_TRUE(logged("Printing file: cube.gco from SD card."));
  ASSERT_TRUE(eventually([&] { return c->sdprinting.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return c->percentdone.load() > 0; }));
  c->onecmd("pause");
  EXPECT_TRUE(c->paused);
  // The name is looked up in the card's listing, so a file that is not there is reported and not
  // requested.
  c->onecmd("sdprint nothere.gco");
  EXPECT_TRUE(logged("File is not present on card. Please upload it first."));
}

// `print` (or a script's print) while a print runs is refused and changes nothing: the running
// print goes on where it was, with the program it prints.
TEST_F(Printer, PrintWhilePrintingIsRefused) {
  start({"--ack-delay", "5"});
  c->processing_args = true;
  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
  c->onecmd("load " + fixture);
  auto loaded = c->fgcode.get();
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->p->queueindex > 20; }));
  for (const char* again : {"print", "run_gcode_script printf 'G1 X1\\n'"}) {
    SCOPED_TRACE(again);
    clear_records();
    long before = c->p->queueindex;
    c->onecmd(again);
    EXPECT_TRUE(logged("[ERROR] A print is already running: pause it first, or wait until it has ended."))
        << last_record();
    EXPECT_FALSE(logged_prefix("Printing "));
    EXPECT_EQ(c->fgcode.get(), loaded);
    EXPECT_EQ(c->print_source.get(), loaded);
    EXPECT_EQ(c->filename.get(), fixture);
    ASSERT_TRUE(eventually([&] { return c->p->queueindex > before + 10; }));
  }
  // the printer got the program's lines once, in order: nothing started again
  auto got = link_test::read_lines(record);
  ASSERT_FALSE(got.empty());
  got.pop_back();  // the printer may be writing it still
  auto expected = expected_lines(fixture);
  ASSERT_LE(got.size(), expected.size());
  EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.begin() + long(got.size())));
  c->p->cancelprint();
}

TEST_F(Printer, MonitorFollowsThePrintUntilInterrupted) {
  // Slows each line down by 5 ms, so that the print outlasts the monitoring.
  start({"--ack-delay", "5"});
  c->processing_args = true;
  c->onecmd("monitor");
  EXPECT_TRUE(logged("[ERROR] Printer is not printing. Please print something before monitoring."));
  c->onecmd("load " + std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->p->printing.load(); }));
  // The monitor command blocks its caller until it is interrupted, so it gets a thread of its own.
  std::thread monitor([&] { c->onecmd("monitor 0.2"); });
  // An interrupt sent before the monitor is running could miss it, and the join below would then
  // wait for the print to end.
  ASSERT_TRUE(eventually([&] { return c->monitoring.load() == 1; }));
  EXPECT_TRUE(logged("Monitoring printer, use ^C to interrupt."));
  EXPECT_TRUE(logged("Updating values every 0.200000 seconds."));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few rounds
  c->interrupt();
  monitor.join();
  EXPECT_TRUE(logged("Done monitoring."));
  EXPECT_EQ(c->monitoring, 0);
  // Interrupting the monitor ends the watching and not the print, so the print is cancelled
  // separately.
  c->p->cancelprint();
}

TEST_F(Printer, ScriptOutputIsPrintedAsItComes) {
  start({"--tcp", "0"});
  c->processing_args = true;
  // The script gives four lines, one of them empty; three must reach the printer.
  c->onecmd("run_gcode_script printf 'G1 X1\\n\\nG1 X2\\nG1 X3\\n'");
  ASSERT_TRUE(printed());
  auto got = link_test::read_lines(record);
  EXPECT_EQ(got, (std::vector<std::string>{"G1 X1", "G1 X2", "G1 X3"}));
  // manual moves over a socket
  c->onecmd("move x 10");
  // Commands are sent in the background, so this waits for the three script lines plus the three
  // of the move. The slice from 3 to 6 then picks out the move.
  ASSERT_TRUE(eventually([&] { return link_test::read_lines(record).size() >= 6; }));
  got = link_test::read_lines(record);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.begin() + 6),
            (std::vector<std::string>{"G91", "G0 X10 F3000", "G90"}));
}

// Host commands a print file may not run are refused and the print goes on to its end.
TEST_F(Printer, RefusedHostCommandsDoNotStopThePrint) {
  start();
  c->processing_args = true;
  c->onecmd("macro hop set xy_feedrate 1234");
  fs::path file = home / "hosted.gcode";
  // Four refused host commands stand between the two moves' neighbours, and a permitted one, m400,
  // between the moves themselves.
  write_text(file,
             "G28\n;@monitor\n;@connect /dev/null\n;@upload /etc/hostname x.gco\n;@hop\nG1 X1 Y1\n"
             ";@m400\nG1 X2\n");
  c->onecmd("load " + file.string());
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->p->printing.load(); }));
  ASSERT_TRUE(printed());
  // The print can end while the command thread still has host commands to work through, and their
  // refusals are checked next.
  ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(10)));
  for (const char* line : {"monitor", "connect /dev/null", "upload /etc/hostname x.gco", "set xy_feedrate 1234"})
    EXPECT_TRUE(logged_prefix(std::string("[ERROR] Host command \"") + line + "\" refused")) << line;
  EXPECT_NE(c->settings.get_double("xy_feedrate"), 1234.0);
  // M400 must arrive between the two moves, in the place its host command has in the file.
  EXPECT_EQ(link_test::read_lines(record), (std::vector<std::string>{"G28", "G1 X1 Y1", "M400", "G1 X2"}));
}

// Two connects at once (a typed one and a remote one) leave one status poller, not a crash.
TEST_F(Printer, ConcurrentConnectsKeepOnePoller) {
  start();
  c->processing_args = true;
  // Repeated because the two calls overlap differently each time; one round could easily miss a
  // clash.
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] { c->onecmd("connect " + vp->address + " 115200"); });
    std::thread b([&] { c->onecmd("connect " + vp->address + " 115200"); });
    a.join();
    b.join();
    ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
  }
}

// A card's names match whatever their case: a file uploaded as TINY.G is listed so, and the
// console, which asks for names in small letters, prints it.
TEST_F(Printer, CardNamesMatchWhateverTheirCase) {
  start();
  c->processing_args = true;
  fs::path file = home / "tiny.gcode";
  write_text(file, "G28\nG1 X10 Y10 F3000\nG1 X20 Y20\nG1 X30 Y30\n");
  c->onecmd("upload " + file.string() + " TINY.G");
  ASSERT_TRUE(logged("Upload completed. TINY.G should now be on the card.")) << last_record();
  clear_records();
  c->onecmd("sdprint tiny.g");
  EXPECT_TRUE(logged("Printing file: tiny.g from SD card."));
  EXPECT_TRUE(eventually([&] { return logged("Starting print"); }));
  // Checked after the wait for the start, by which time a failed opening would have been reported.
  EXPECT_FALSE(logged("[ERROR] Opening file failed."));
}

// Card listings asked for in a row (`ls` and `sdprint` typed at once, two `ls`) each get their
// names: the second shares the listing under way, nothing of the card's answer reaches the
// screen as printer news, and the print starts.
TEST_F(Printer, CardListingsAskedForInARowEachGetTheirNames) {
  start({"--ack-delay", "30"});  // the answers come after the next command was typed
  c->processing_args = true;
  fs::path file = home / "tiny.gcode";
  write_text(file, "G28\nG1 X10 Y10 F3000\n");
  c->onecmd("upload " + file.string() + " TINY.G");
  ASSERT_TRUE(logged("Upload completed. TINY.G should now be on the card.")) << last_record();
  auto listing_echoed = [&] {
    std::lock_guard lock(records_mutex);
    return std::any_of(records.begin(), records.end(), [](const std::string& r) {
      return r.rfind("Begin file list", 0) == 0 || r.rfind("End file list", 0) == 0 || r.rfind("TINY.G", 0) == 0;
    });
  };
  auto count = [&](const std::string& text) {
    std::lock_guard lock(records_mutex);
    return std::count(records.begin(), records.end(), text);
  };
  // listings shown with the file (the names come as one record, a line each)
  auto listings_naming_it = [&] {
    std::lock_guard lock(records_mutex);
    return std::count_if(records.begin(), records.end(), [](const std::string& r) {
      return ("\n" + r + "\n").find("\ntiny.g\n") != std::string::npos;
    });
  };
  // every answer to what was sent before has been handed out once the answer to a position
  // request sent after it is in (the printer answers in order)
  auto answered = [&] {
    std::atomic<bool> seen{false};
    int id = c->add_recvlistener([&](const std::string& l) {
      if (l.rfind("X:", 0) == 0) seen = true;
    });
    c->p->send_now("M114");
    bool ok = eventually([&] { return seen.load(); });
    c->remove_recvlistener(id);
    return ok;
  };

  clear_records();
  c->onecmd("ls");
  c->onecmd("ls");
  ASSERT_TRUE(answered());
  EXPECT_EQ(count("Files on SD card:"), 1);
  EXPECT_EQ(listings_naming_it(), 1);
  EXPECT_FALSE(listing_echoed());

  clear_records();
  c->onecmd("ls");
  c->onecmd("sdprint tiny.g");
  EXPECT_FALSE(logged("File is not present on card. Please upload it first.")) << last_record();
  EXPECT_TRUE(logged("Printing file: tiny.g from SD card."));
  EXPECT_TRUE(eventually([&] { return logged("Starting print"); }));
  ASSERT_TRUE(answered());
  EXPECT_EQ(count("Files on SD card:"), 1);
  EXPECT_EQ(listings_naming_it(), 1);
  EXPECT_FALSE(listing_echoed());
}

// A board whose card lists a file it then cannot open, in the wording of an older firmware and
// of a current one: the console ends the request with an error at once and stops listening, so
// a later "File selected" (of a file the user selects by hand, say) starts nothing.
TEST_F(Console, FailedCardSelectEndsTheRequestWithAnError) {
  c->processing_args = true;
  for (std::string failure : {"open failed, File: part.g.", "file.open failed"}) {
    SCOPED_TRACE(failure);
    // A board played by the thread below, which gives scripted answers. It and the state beside it
    // are made anew for each wording.
    link_test::PtyBoard b;
    std::atomic<bool> stop{false};
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    std::thread board([&] {
      while (!stop) {
        std::string l = b.line(20);
        if (l == "<none>") continue;
        {
          std::lock_guard lock(seen_mutex);
          // Noted before the answer goes out: once the console has reacted to a reply, the line
          // that caused it is sure to be in `seen`.
          seen.push_back(l);
        }
        if (l == "M105")
          b.put("ok T:20.0 /0.0\n");
        else if (l == "M20")
          b.put("Begin file list\nPART.G 120\nEnd file list\nok\n");
        else if (l.rfind("M23 ", 0) == 0)
          b.put(failure + "\nok\n");
        else if (l == "M400")
          b.put("File selected\nok\n");  // the stray line
        else
          b.put("ok\n");
      }
    });
    auto was_sent = [&](const std::string& line) {
      std::lock_guard lock(seen_mutex);
      return std::find(seen.begin(), seen.end(), line) != seen.end();
    };
    c->onecmd("connect " + b.path + " 115200");
    // EXPECT and not ASSERT from here on: leaving early would destroy a thread that was not
    // joined, which ends the whole test program.
    EXPECT_TRUE(eventually([&] { return c->p->online.load(); }));
    clear_records();
    c->onecmd("sdprint part.g");
    EXPECT_TRUE(logged("Requesting SD print..."));
    // Three seconds is well under the time the console would wait for a silent printer, so a
    // timeout cannot pass for the reported failure.
    EXPECT_TRUE(eventually([&] { return logged("[ERROR] Opening file failed."); }, 3000));
    EXPECT_TRUE(was_sent("M23 part.g"));
    // M114 goes out only after the "ok" that follows the stray line, so an M24 the stray line
    // set off would have gone out before it
    c->onecmd("M400");
    c->onecmd("M114");
    EXPECT_TRUE(eventually([&] { return was_sent("M114"); }));
    EXPECT_FALSE(was_sent("M24"));
    EXPECT_FALSE(logged("Starting print"));
    EXPECT_EQ(c->sdprinting.load(), 0);
    // The console disconnects while the board still answers. The thread is then stopped and joined
    // before the round ends, because it uses the round's variables by reference.
    c->p->disconnect();
    stop = true;
    board.join();
  }
}

// ";@pause" in the program stops the stream right there: the next move is not sent, and a
// resume goes on with it.
TEST_F(Printer, HostPauseStopsBeforeTheNextLine) {
  start();
  c->processing_args = true;
  fs::path file = home / "pausing.gcode";
  write_text(file, "G28\nG1 X1 Y1\n;@pause\nG1 X2 Y2\nG1 X3 Y3\n");
  c->onecmd("load " + file.string());
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->p->paused.load(); }));
  EXPECT_TRUE(c->paused);
  EXPECT_EQ(c->p->queueindex, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more goes out meanwhile
  EXPECT_EQ(link_test::read_lines(record), (std::vector<std::string>{"G28", "G1 X1 Y1"}));
  c->onecmd("resume");
  ASSERT_TRUE(printed());
  auto got = link_test::read_lines(record);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"G1 X2 Y2", "G1 X3 Y3"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "G1 X2 Y2"), 1);
}

// A print that ends before the board acknowledged any of its lines (disconnected, or the program
// exited) is not a finished print: no end report, no final command, no filament booked.
TEST_F(Printer, PrintCutOffBeforeItsFirstAnswerIsNotFinished) {
  start({"--ack-delay", "3000"});  // the board holds its answers
  c->processing_args = true;
  c->onecmd("set final_command printf done");
  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode";
  c->onecmd("load " + fixture);
  double before = c->settings.get_double("total_filament_used");
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->p->printing.load(); }));
  c->onecmd("disconnect");
  ASSERT_TRUE(eventually([&] { return !c->p->printing && !c->p->has_print_thread(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(c->p->print_completed());
  EXPECT_FALSE(logged_prefix("Print ended at: "));
  EXPECT_FALSE(logged_prefix("Final command output:"));
  EXPECT_EQ(c->settings.get_double("total_filament_used"), before);
  EXPECT_EQ(c->p->queueindex, 0);  // where a recovery would go on
}

// Exit while the board is blocked in a heat-up: M108 makes it stop waiting, the heaters-off lines
// are answered at once, and the user is told so (it used to wait for the heat-up, and the bed
// line was never written).
TEST_F(Printer, ExitDuringAHeatUpSwitchesTheHeatersOffAtOnce) {
  start({"--heat-rate", "0.5"});  // M109 S200 would take six minutes
  c->processing_args = true;
  c->onecmd("set ack_timeout 60");
  c->onecmd("M109 S200");
  ASSERT_TRUE(eventually([&] { return link_test::read_lines(record).size() == 1; }));
  auto started = std::chrono::steady_clock::now();
  c->onecmd("exit force");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(took, 10.0);
  EXPECT_TRUE(logged("The printer acknowledged switching the heaters off."));
  auto got = link_test::read_lines(record);
  EXPECT_EQ(got, (std::vector<std::string>{"M109 S200", "M108", "M104 S0.0", "M140 S0.0"}));
}

// The printer goes away in the middle of a paced print, and `disconnect` comes before the print
// thread noticed (it is held in the middle of a step meanwhile): the message names the line and
// the height the recovery will go on from, the height of the layer that line belongs to.
TEST_F(Printer, LostLinkMessageNamesTheStoredRecoverPoint) {
  start({"--pace", "20"});
  c->processing_args = true;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, held = false, release = false;
  // (with a callback set, every step runs on the print thread)
  c->p->printsendcb = [&](const LineRecord*) {
    std::unique_lock lock(m);
    if (!hold || held) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::string fixture = std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode";
  c->onecmd("load " + fixture);
  c->onecmd("print");
  ASSERT_TRUE(eventually([&] { return c->curlayer.load() > 1.0; }, 60000));
  {
    std::unique_lock lock(m);
    hold = true;
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  vp->stop();
  ASSERT_TRUE(eventually([&] { return c->p->link_lost(); }));
  std::thread disconnecting([&] { c->onecmd("disconnect"); });
  bool stopped = eventually([&] { return !c->p->printing.load(); });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  disconnecting.join();
  ASSERT_TRUE(stopped);
  const std::string prefix = "[ERROR] The print stopped: the connection to the printer was lost at line ";
  auto state = c->predisconnect.get();
  ASSERT_TRUE(state.has_value());
  std::vector<std::string> messages;
  {
    std::lock_guard lock(records_mutex);
    for (const auto& r : records)
      if (r.rfind(prefix, 0) == 0) messages.push_back(r);
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], prefix + std::to_string(state->predisconnect_queueindex) + " (height " +
                             format_position(state->predisconnect_layer) +
                             " mm). Reconnect, then type recover to go on from there.");
  // the machine height before the line the recovery sends first
  GCode g;
  g.load_file(fixture);
  double z = 0;
  for (size_t k = 0; k < state->predisconnect_queueindex && k < g.size(); ++k) {
    ParsedLine parsed{std::string(g.lines(k).raw())};
    const Line& line = parsed.line;
    if ((line.command_text() == "G1" || line.command_text() == "G0") && line.z()) z = *line.z();
  }
  EXPECT_GT(z, 1.0);
  EXPECT_NEAR(state->predisconnect_layer, z, 1e-9);
}
