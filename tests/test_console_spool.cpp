// The console's `spool` command: good and bad command lines against a known store, the list,
// what survives a restart through the rc file, and Tab completion of names with blanks; and a
// print that would run a loaded spool dry, asked about first, against the virtual printer.
#include <gtest/gtest.h>

#include "console_fixture.hpp"

using namespace console_test;
using link_test::eventually;

namespace {

// "PLA red" loaded for tool 0, "PETG" not loaded.
const std::string TWO_SPOOLS = "PLA red, 250.5, 0, PETG, 1000.0, -1";

// Fixture for the `spool` tests. A test puts a list in place with start_with, runs a command on
// the console `c`, then compares the log from logged_lines and the saved text from stored.
struct Spools : Console {
  void SetUp() override {
    Console::SetUp();
    c->processing_args = true;  // keep the rc file out of these
  }
  // Puts the stored list in place as `set` would, and forgets what was logged.
  void start_with(const std::string& list) {
    // Writing the setting alone is not enough here: refresh then makes the spool manager take up
    // the new list, so a table row does not start from what the row before it left in memory.
    c->set("spool_list", list);
    c->spool_manager->refresh();
    // Table rows may select another tool, and `spool load` and `spool unload` fall back on the
    // current one, so it goes back to 0 for each start.
    c->current_tool = 0;
    // This comes last so that anything logged while the list was put in place does not count. The
    // tests compare the whole log, not a part of it.
    clear_records();
  }
  std::string stored() const { return c->settings.get_string("spool_list"); }
  // Copies the records while holding their mutex, so the caller compares a snapshot that another
  // thread cannot change halfway through.
  std::vector<std::string> logged_lines() const {
    std::lock_guard lock(records_mutex);
    return records;
  }
  // What Tab offers with the cursor at the end of the line (the terminal cuts words at blanks).
  std::vector<std::string> tab(const std::string& line) {
    // The word to complete starts after the last blank, even inside quotes. For `spool delete "PLA
    // r` the line has 19 characters and the last blank is at 17, so begidx is 18 and the word is
    // just `r`. A line that ends in a blank gives an empty word, and a line with no blank is one
    // word from 0.
    size_t begidx = line.find_last_of(" \t");
    begidx = begidx == std::string::npos ? 0 : begidx + 1;
    return c->complete(line.substr(begidx), line, begidx, line.size());
  }
};

using Lines = std::vector<std::string>;

// Runs each good command on a fresh TWO_SPOOLS list and checks three things: the lines logged, the
// saved setting and the manager's own list. The rows are independent of each other, so one can be
// added or moved freely.
TEST_F(Spools, CommandsChangeTheStoreAsTheyReport) {
  struct Case {
    const char* command;
    Lines log;
    // The whole list afterwards, as name, length and tool for each spool, with -1 for a spool that
    // is not loaded. Order counts: an edited or unloaded spool moves to the end, so editing "PLA
    // red" puts PETG first.
    std::string after;
    int tool = 0;  // the console's current tool
  };
  // A weight becomes a length by mass / density / cross-section. With no other figures, 1kg gives
  // the result for 1.75 mm and 1.25 g/cm^3: 1000 / 1.25 = 800 cm^3, or 800000 mm^3, over 2.40528
  // mm^2 is 332601.35 mm. In `spool edit` a sign makes the number a change: -50 takes 250.5 to
  // 200.5, and -250.5 may go down to exactly 0.
  for (const Case& k : std::vector<Case>{
           {"spool add ABS 500",
            {"Added new spool 'ABS' with 500.00 mm of remaining filament."},
            TWO_SPOOLS + ", ABS, 500.0, -1"},
           {"spool add \"Silk gold\" 1e3",
            {"Added new spool 'Silk gold' with 1000.00 mm of remaining filament."},
            TWO_SPOOLS + ", Silk gold, 1000.0, -1"},
           {"spool add PLA\\ blue 12.25",
            {"Added new spool 'PLA blue' with 12.25 mm of remaining filament."},
            TWO_SPOOLS + ", PLA blue, 12.25, -1"},
           {R"(spool add 'say "hi",x' 0)",
            {R"(Added new spool 'say "hi",x' with 0.00 mm of remaining filament.)"},
            TWO_SPOOLS + R"(, say "hi",x, 0.0, -1)"},
           // by weight: the length as the add window works it out
           {"spool add Spool 1kg",
            {"Added new spool 'Spool' with 332601.35 mm of remaining filament."},
            TWO_SPOOLS + ", Spool, 332601.35, -1"},
           {"spool add Thick 750g 2.85 1.24",
            {"Added new spool 'Thick' with 94811.27 mm of remaining filament."},
            TWO_SPOOLS + ", Thick, 94811.27, -1"},
           {"spool add ABS 0.5kg 1.75 1.08",
            {"Added new spool 'ABS' with 192477.63 mm of remaining filament."},
            TWO_SPOOLS + ", ABS, 192477.63, -1"},
           {"spool add \"PLA red \u00e9\" 7",
            {"Added new spool 'PLA red \u00e9' with 7.00 mm of remaining filament."},
            TWO_SPOOLS + ", PLA red \u00e9, 7.0, -1"},
           // a plain number sets the length; the spool stays on its tool and moves to the end
           {"spool edit \"PLA red\" 0.3",
            {"Edited spool 'PLA red' with 0.30 mm of remaining filament."},
            "PETG, 1000.0, -1, PLA red, 0.3, 0"},
           {"spool edit PETG 900",
            {"Edited spool 'PETG' with 900.00 mm of remaining filament."},
            "PLA red, 250.5, 0, PETG, 900.0, -1"},
           {"spool edit 'PLA red' -50",
            {"Edited spool 'PLA red' with 200.50 mm of remaining filament."},
            "PETG, 1000.0, -1, PLA red, 200.5, 0"},
           {"spool edit 'PLA red' +49.5",
            {"Edited spool 'PLA red' with 300.00 mm of remaining filament."},
            "PETG, 1000.0, -1, PLA red, 300.0, 0"},
           {"spool edit 'PLA red' -250.5",
            {"Edited spool 'PLA red' with 0.00 mm of remaining filament."},
            "PETG, 1000.0, -1, PLA red, 0.0, 0"},
           // loading takes the current tool by default and unloads what was there
           {"spool load PETG",
            {"Unloaded spool 'PLA red' from Extruder 0.", "Loaded spool 'PETG' for Extruder 0."},
            "PLA red, 250.5, -1, PETG, 1000.0, 0"},
           {"spool load PETG 1", {"Loaded spool 'PETG' for Extruder 1."}, "PLA red, 250.5, 0, PETG, 1000.0, 1"},
           {"spool load PETG", {"Loaded spool 'PETG' for Extruder 2."}, "PLA red, 250.5, 0, PETG, 1000.0, 2", 2},
           {"spool unload", {"Unloaded spool 'PLA red' from Extruder 0."}, "PETG, 1000.0, -1, PLA red, 250.5, -1"},
           {"spool unload 0", {"Unloaded spool 'PLA red' from Extruder 0."}, "PETG, 1000.0, -1, PLA red, 250.5, -1"},
           {"spool delete \"PLA red\"", {"Deleted spool 'PLA red'."}, "PETG, 1000.0, -1"},
           {"spool   delete   PETG  ", {"Deleted spool 'PETG'."}, "PLA red, 250.5, 0"},
       }) {
    start_with(TWO_SPOOLS);
    // Set after start_with, which puts the tool back to 0. The row with tool 2 shows that `spool
    // load PETG` without a number goes to the current tool.
    c->current_tool = k.tool;
    c->onecmd(k.command);
    EXPECT_EQ(logged_lines(), k.log) << k.command;
    EXPECT_EQ(stored(), k.after) << k.command;
    // the store in memory is what was saved
    EXPECT_EQ(SpoolManager::to_text(c->spool_manager->spools()), k.after) << k.command;
  }
}

// Each bad command must log exactly one error line and leave both the saved list and the one in
// memory as they were. A command that changed something before it noticed the error would fail
// here.
TEST_F(Spools, RefusalsAreOneErrorLineAndChangeNothing) {
  struct Case {
    std::string command;
    std::string error;
  };
  const std::string bad_length = "Invalid length '{}': give the filament left in mm, a number of 0 or more.";
  // The pattern is a run-time string, which fmt accepts as a format only through fmt::runtime. The
  // same holds for tool_error below.
  auto length_error = [&](const std::string& text) { return fmt::format(fmt::runtime(bad_length), text); };
  const std::string bad_tool = "Invalid tool number '{}': give a whole number of 0 or more.";
  auto tool_error = [&](const std::string& text) { return fmt::format(fmt::runtime(bad_tool), text); };
  auto weight_error = [&](const std::string& text) {
    return "Invalid weight '" + text + "': give the spool's filament in kg or g, a number above 0, as in 1kg or 750g.";
  };
  // The saved list separates its fields with a comma and a blank, so a name holding that pair
  // would be split when the list is read back. A comma on its own is fine: `a,b` is a valid name
  // in the restart test.
  const std::string comma = "A spool name cannot hold a comma followed by a blank, or a line break.";
  const std::string blank = "A spool name cannot be empty or begin or end with a blank.";
  // The ending of the amount decides how it is read: `0kg` and `1e-300g` are refused as weights,
  // `5mm` as a length. Numbers that are not finite or do not fit are refused too, such as 1e999
  // for a length and 99999999999 for a tool. Taking 1000.5 mm off the 1000 mm of PETG is refused
  // because the result would be below 0. A loaded spool is not moved to another tool by `spool
  // load`; it has to be unloaded first.
  for (const Case& k : std::vector<Case>{
           {"spool frob", "Unknown spool command 'frob': use list, add, edit, load, unload or delete."},
           {"spool list all", "Usage: spool list"},
           {"spool add ABS", "Usage: spool add NAME LENGTH"},
           {"spool add PLA red 100", "Usage: spool add NAME LENGTH"},  // blanks need quotes
           {"spool add \"ABS 10", "Could not read the spool command: No closing quotation"},
           {"spool add ABS 10\\", "Could not read the spool command: No escaped character"},
           {"spool add \"PLA red\" 100",
            "A spool named 'PLA red' already exists: change it with spool edit, or delete it first."},
           {"spool add \"a, b\" 10", comma},
           {"spool add \"a\nb\" 10", comma},
           {"spool add \" ABS\" 10", blank},
           {"spool add \"ABS\t\" 10", blank},
           {"spool add '' 10", blank},
           {"spool add caf\xe9 10", "A spool name must be valid UTF-8 text."},
           {"spool add ABS -5", length_error("-5")},
           {"spool add ABS +5", length_error("+5")},
           {"spool add ABS 5mm", length_error("5mm")},
           {"spool add ABS 5,5", length_error("5,5")},
           {"spool add ABS nan", length_error("nan")},
           {"spool add ABS inf", length_error("inf")},
           {"spool add ABS 1e999", length_error("1e999")},
           {"spool add ABS 0kg", weight_error("0kg")},
           {"spool add ABS -1kg", weight_error("-1kg")},
           {"spool add ABS kg", weight_error("kg")},
           {"spool add ABS 1,5kg", weight_error("1,5kg")},
           {"spool add ABS 1e-300g", weight_error("1e-300g")},
           {"spool add ABS 1kg 0", "Invalid diameter '0': give the filament's diameter in mm, a number above 0, as in "
                                   "1.75."},
           {"spool add ABS 1kg 1.75 x",
            "Invalid density 'x': give the filament's density in g/cm^3, a number above 0, as in 1.25."},
           {"spool add ABS 1kg 1.75 1.25 9", "Usage: spool add NAME LENGTH"},
           {"spool add \"PLA red\" 1kg",
            "A spool named 'PLA red' already exists: change it with spool edit, or delete it first."},
           {"spool add \"a, b\" 1kg", comma},
           {"spool edit Nylon 10", "There is no spool named 'Nylon'."},
           {"spool edit pla\\ red 10", "There is no spool named 'pla red'."},  // names keep their case
           {"spool edit PETG", "Usage: spool edit NAME LENGTH|+MM|-MM"},
           {"spool edit PETG -x", "Invalid length change '-x': give +MM or -MM with a number of mm."},
           {"spool edit PETG +-5", "Invalid length change '+-5': give +MM or -MM with a number of mm."},
           {"spool edit PETG -inf", "Invalid length change '-inf': give +MM or -MM with a number of mm."},
           {"spool edit PETG +", "Invalid length change '+': give +MM or -MM with a number of mm."},
           {"spool edit PETG -1000.5",
            "Spool 'PETG' has 1000.00 mm left: taking off 1000.5 mm would leave less than nothing."},
           {"spool load Nylon", "There is no spool named 'Nylon'."},
           {"spool load \"PLA red\" 1", "Spool 'PLA red' is already loaded for Extruder 0."},
           {"spool load PETG -1", tool_error("-1")},
           {"spool load PETG 1.5", tool_error("1.5")},
           {"spool load PETG x", tool_error("x")},
           {"spool load PETG +1", tool_error("+1")},
           {"spool load PETG 99999999999", tool_error("99999999999")},
           {"spool load PETG 0 now", "Usage: spool load NAME [TOOL]"},
           {"spool load", "Usage: spool load NAME [TOOL]"},
           {"spool unload 1", "There is no spool loaded for Extruder 1."},
           {"spool unload one", tool_error("one")},
           {"spool unload 0 1", "Usage: spool unload [TOOL]"},
           {"spool delete Nylon", "There is no spool named 'Nylon'."},
           {"spool delete", "Usage: spool delete NAME"},
       }) {
    start_with(TWO_SPOOLS);
    c->onecmd(k.command);
    // Comparing with a one-element list also catches a second line, for example a success message
    // logged after the error.
    EXPECT_EQ(logged_lines(), Lines{"[ERROR] " + k.error}) << k.command;
    EXPECT_EQ(stored(), TWO_SPOOLS) << k.command;
    EXPECT_EQ(SpoolManager::to_text(c->spool_manager->spools()), TWO_SPOOLS) << k.command;
  }
}

// Where the host knows the printer's extruder count, tools beyond it are refused.
TEST_F(Spools, ToolsBeyondTheExtruderCountAreRefused) {
  // With a count of 2 the valid tools are 0 and 1, so tool 2 is the first one refused. In the
  // command table above, where this setting is not added, the same spool goes onto tool 2.
  c->settings._add(std::make_unique<HiddenSetting>("extruders", SettingValue(2LL)));
  start_with(TWO_SPOOLS);
  c->onecmd("spool load PETG 2");
  EXPECT_EQ(logged_lines(), Lines{"[ERROR] There is no tool 2: the printer has 2 extruder(s), tools 0 to 1."});
  EXPECT_EQ(stored(), TWO_SPOOLS);
  // The highest valid tool still works, which pins the limit from both sides: 2 is refused and 1
  // is accepted.
  c->onecmd("spool load PETG 1");
  EXPECT_EQ(stored(), "PLA red, 250.5, 0, PETG, 1000.0, 1");
}

TEST_F(Spools, ListShowsTheStoredListInMillimetresAndMetres) {
  start_with("");
  c->onecmd("spool list");
  EXPECT_EQ(logged_lines(), Lines{"There are no spools. Add one with: spool add NAME LENGTH"});

  // the list is read again from the setting, which `set` (or the spool windows) may change
  c->onecmd("set spool_list PLA red, 250.5, 0, PETG, 1000.0, -1, Old, -12.345, 3");
  clear_records();
  // A bare `spool` lists the spools, just as `spool list` does.
  c->onecmd("spool");
  EXPECT_EQ(logged_lines(), (Lines{
                                "'PLA red': 250.50 mm (0.25 m) left, loaded for Extruder 0",
                                "'PETG': 1000.00 mm (1.00 m) left, not loaded",
                                "'Old': -12.35 mm (-0.01 m) left, loaded for Extruder 3",
                            }));
}

// Makes changes with saving switched on, then builds a second console that reads the same rc file
// and must come up with the same list, order, tools and exact lengths.
TEST_F(Spools, ChangesSurviveARestart) {
  // SetUp sets this flag to keep commands from writing the rc file. Here the writing is what is
  // tested, so it has to be off before the first command.
  c->processing_args = false;
  c->load_default_rc();
  // The sum is 0.30000000000000004 as a double. A save that rounded it to 0.3 would give a
  // different number after the restart.
  const double length = 0.1 + 0.2;  // a length with no short decimal form
  for (const std::string& line :
       {std::string("spool add \"PLA red\" 330000"), std::string("spool add 'x $y \"z\"' 5"),
        fmt::format("spool add a,b {}", format_number(length)), std::string("spool load \"PLA red\" 1"),
        std::string("spool load a,b"), std::string("spool edit 'x $y \"z\"' -2.5"), std::string("spool add gone 1"),
        std::string("spool delete gone")})
    c->onecmd(line);
  // Follows from the commands above: "PLA red" goes to tool 1 by number, `a,b` to the current tool
  // 0, and the edited spool ends up last with 5 - 2.5 = 2.5 mm. The spool named `gone` was added
  // and deleted, so it leaves no trace.
  const std::string expected = "PLA red, 330000.0, 1, a,b, 0.30000000000000004, 0, x $y \"z\", 2.5, -1";
  EXPECT_EQ(stored(), expected);
  const std::string rc_text = read_text(rc());
  EXPECT_EQ(rc_text.find("set spool_list"), rc_text.rfind("set spool_list")) << rc_text;  // one line, replaced

  // The old console is destroyed before the new one is built. Assigning straight over `c` would
  // construct the new one first, and two consoles would exist at once on the same home folder.
  c.reset();
  c = std::make_unique<TestConsole>();
  c->load_default_rc();
  EXPECT_EQ(stored(), expected);
  clear_records();
  c->onecmd("spool list");
  EXPECT_EQ(logged_lines(), (Lines{"'PLA red': 330000.00 mm (330.00 m) left, loaded for Extruder 1",
                                   "'a,b': 0.30 mm (0.00 m) left, loaded for Extruder 0",
                                   "'x $y \"z\"': 2.50 mm (0.00 m) left, not loaded"}));
  // Checked as a number because the list rounds this length to 0.30, which would hide lost digits.
  // Exact equality is intended: the saved text has to give back the same double.
  EXPECT_EQ(c->spool_manager->getRemainingFilament(0), length);

  // deleting the last spool leaves an empty list after the next start as well
  for (const char* line : {"spool delete 'x $y \"z\"'", "spool delete 'PLA red'", "spool delete a,b"}) c->onecmd(line);
  // A second restart, to show that the emptied list replaced the old one in the rc file and the
  // deleted spools do not come back.
  c.reset();
  c = std::make_unique<TestConsole>();
  c->load_default_rc();
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(c->spool_manager->getSpoolCount(), 0u);
}

// Checks what is offered for each line, in order. An offer replaces only the word at the cursor,
// so its form depends on where that word starts and on any quote already open before it.
TEST_F(Spools, TabCompletesSubcommandsAndNamesAsTheyMustBeTyped) {
  // The names cover the cases that differ: two that share a beginning, one with a blank, which
  // needs quotes, and one that holds double quotes itself. Tools 0 and 2 are in use, so those are
  // the numbers `spool unload` offers.
  start_with("PLA red, 250.5, 0, PLA, 1.0, -1, PETG, 1000.0, 2, say \"hi\", 3.0, -1");
  struct Case {
    std::string line;
    Lines offered;
  };
  // Inside double quotes a name's own double quotes get a backslash; inside single quotes they
  // stay as they are. Once a quote has been opened before the blank, as in `"PLA r`, the offer is
  // the rest of the name with the closing quote, `red"`. After `"PLA` the plain name PLA is not
  // offered.
  for (const Case& k : std::vector<Case>{
           {"spool ", {"list", "add", "edit", "load", "unload", "delete"}},
           {"spool l", {"list", "load"}},
           {"spool un", {"unload"}},
           {"spool load ", {"\"PLA red\"", "PLA", "PETG", R"("say \"hi\"")"}},
           {"spool load P", {"\"PLA red\"", "PLA", "PETG"}},
           {"spool edit PL", {"\"PLA red\"", "PLA"}},
           {"spool delete \"PLA", {"\"PLA red\""}},
           {"spool delete \"PLA r", {"red\""}},  // the terminal's word starts after the blank
           {"spool edit 'PLA r", {"red'"}},
           {"spool load \"say", {R"("say \"hi\"")"}},
           {"spool load 'say", {R"('say "hi"')"}},  // begun in single quotes, ended in them
           {"spool load \"PLA red\" ", {}},
           {"spool add P", {}},  // a new name
           {"spool unload ", {"0", "2"}},
           {"spool frob ", {}},
       }) {
    EXPECT_EQ(tab(k.line), k.offered) << k.line;
  }
}

// ---- a print that needs more than a spool holds ----

struct ShortSpool : Spools {
  // Has to outlive the console's connection to it, so TearDown disconnects before it resets this
  // pointer.
  std::unique_ptr<link_test::VirtualPrinter> printer;
  // Path of the file in which the virtual printer records the lines it receives. The tests read it
  // to see what was really sent.
  std::string record;
  fs::path program;
  // Starts a printer, connects to it and loads a small program, so that a test needs only a spool
  // list and `print`. If an ASSERT fails here, googletest skips the test body but still runs
  // TearDown.
  void SetUp() override {
    Spools::SetUp();
    record = link_test::temp_path("record");
    printer = std::make_unique<link_test::VirtualPrinter>(
        std::vector<std::string>{"--record", record, "--idle-exit", "120", "--speed", "1000"});
    c->onecmd("connect " + printer->address + " 115200");
    // Going online depends on the printer's reply, so the test waits for the flag instead of
    // reading it once after `connect`.
    ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
    // 12.5 mm of filament from extruder 0
    program = home / "short.gcode";
    // M82 makes the E values absolute: E5 and then E12.5 use 12.5 mm in total, not 17.5.
    write_text(program, "G28\nG90\nM82\nG92 E0\nG1 X10 Y10 E5 F3000\nG1 X20 Y20 E12.5\n");
    c->onecmd("load " + program.string());
    // The figures in the tests below all rest on this length: 8.50 mm more than a 4 mm spool
    // holds, and 987.5 mm left of 1000. With value_or, a length that was not worked out fails the
    // comparison instead of reading an empty optional.
    ASSERT_EQ(c->fgcode->filament_length.value_or(0), 12.5);
  }
  // The order matters: the connection is closed and the console stopped while the printer still
  // runs, then the printer goes, and then its record file. The base class comes last because `c`
  // is still used here.
  void TearDown() override {
    c->p->disconnect();
    c->kill();
    printer.reset();
    std::remove(record.c_str());
    Spools::TearDown();
  }
  // Waits until the printing flag is off and the queue index is back at 0. Both also hold before a
  // print has begun, so call this after `print` has started one.
  bool printed() {
    return eventually([&] { return !c->p->printing && c->p->queueindex == 0; }, 30000);
  }
  // The tests expect 0 here even though the console has connected, so a count above 0 means that
  // lines of a print went out.
  size_t lines_received() { return link_test::read_lines(record).size(); }
};

// The question for the 12.5 mm program and a 4 mm spool on tool 0: 12.5 - 4 = 8.5 mm short.
const std::string kAsked =
    "Spool 'tail end' on Extruder 0 has 4.00 mm of filament left, but the print needs 12.50 mm (8.50 mm more).\n"
    "Print anyway?";
const std::string kNotStarted =
    "The print was not started: load a spool with more filament, or change the spool's length if it holds more.";

// The second spool has plenty of filament but is not loaded, so it does not stop the question.
// After "no", nothing is sent and no filament is taken off.
TEST_F(ShortSpool, AsksFirstAndNoPrintsNothing) {
  start_with("tail end, 4.0, 0, full, 1000.0, -1");
  // The test console answers its questions with this value and counts them in `asked`.
  c->answer = false;
  c->onecmd("print");
  EXPECT_EQ(c->asked, 1);
  EXPECT_EQ(logged_lines(), (Lines{kAsked, kNotStarted}));
  EXPECT_FALSE(c->p->printing);
  EXPECT_EQ(stored(), "tail end, 4.0, 0, full, 1000.0, -1");
  // nobody can answer a remote call: refused, so nothing printed either
  clear_records();
  // A posted command is queued, so the test has to wait for it to run before it looks at the log.
  c->post_command("print", larrick::CommandOrigin::remote);
  ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(10)));
  // Still 1 from the first `print`: the remote command logs the question text but does not put the
  // question to anyone.
  EXPECT_EQ(c->asked, 1);
  EXPECT_EQ(logged_lines(),
            (Lines{kAsked, "[ERROR] A remote command cannot be confirmed, so it is not done. Give it at the console to "
                           "be asked.",
                   kNotStarted}));
  EXPECT_FALSE(c->p->printing);
  EXPECT_EQ(lines_received(), 0u);
}

// Three prints in a row on one console: a short spool that is accepted, a spool with enough, and
// no spool loaded. `asked` adds up over all three, so it has to stay at 1 after the first.
TEST_F(ShortSpool, PrintingAnywayBooksTheFilament) {
  start_with("tail end, 4.0, 0");
  c->answer = true;
  c->onecmd("print");
  EXPECT_EQ(c->asked, 1);
  ASSERT_TRUE(printed());
  // Compared before the second print starts, because the record then still holds just this one
  // program.
  EXPECT_EQ(link_test::read_lines(record), expected_lines(program.string()));
  // the spool goes below nothing, still loaded, and is saved so
  EXPECT_TRUE(eventually([&] { return stored() == "tail end, -8.5, 0"; })) << stored();
  // a spool that holds enough is not asked about
  start_with("full, 1000.0, 0");
  c->onecmd("print");
  EXPECT_EQ(c->asked, 1);
  ASSERT_TRUE(printed());
  // 1000 - 12.5 = 987.5: filament is booked whether or not a question was asked.
  EXPECT_TRUE(eventually([&] { return stored() == "full, 987.5, 0"; })) << stored();
  // nor is a print with no spool loaded
  start_with("full, 1000.0, -1");
  c->onecmd("print");
  EXPECT_EQ(c->asked, 1);
  ASSERT_TRUE(printed());
}

// Each extruder is compared with its own spool; only the short ones are named.
TEST_F(ShortSpool, EachExtruderAgainstItsOwnSpool) {
  const fs::path two = home / "two tools.gcode";
  // G92 E0 after each tool change restarts the absolute E count, so each tool's last E value is
  // its own total: 50, 500 and 7 mm.
  write_text(two, "G90\nM82\nT0\nG92 E0\nG1 X10 E50 F3000\nT1\nG92 E0\nG1 X20 E500\nT2\nG92 E0\nG1 X30 E7\n");
  c->onecmd("load " + two.string());
  ASSERT_EQ(c->fgcode->filament_length_multi, (std::vector<double>{50, 500, 7}));
  start_with("A, 60.0, 0, B, 100.0, 1, C, 1.5, 2");
  c->answer = false;
  // Calls the check directly, without `print`, so nothing is sent to the printer whatever the
  // answer.
  EXPECT_FALSE(c->spools_hold_enough());
  // A holds 60 mm for 50 and is not named. B lacks 500 - 100 = 400 mm and C lacks 7 - 1.5 = 5.5
  // mm. Both go into a single question, one line each, in extruder order.
  EXPECT_EQ(logged_lines(),
            (Lines{"Spool 'B' on Extruder 1 has 100.00 mm of filament left, but the print needs 500.00 mm (400.00 mm "
                   "more).\nSpool 'C' on Extruder 2 has 1.50 mm of filament left, but the print needs 7.00 mm (5.50 mm "
                   "more).\nPrint anyway?",
                   kNotStarted}));
  start_with("A, 60.0, 0, B, 500.0, 1");
  // B now holds exactly the 500 mm needed, which counts as enough. Extruder 2 needs 7 mm but has
  // no spool loaded, so there is nothing to compare and no question.
  EXPECT_TRUE(c->spools_hold_enough());
  EXPECT_EQ(c->asked, 1);
}

}  // namespace
