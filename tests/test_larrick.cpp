// The console host: dispatch, prompt, macros, rc files and the command line in-process, and the
// real program in a pseudo-terminal against a scripted printer.
#include "ambrel/console/larrick.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>

#include "ambrel/console/larrick_script.hpp"
#include "console_fixture.hpp"
#include "pty_terminal.hpp"

using namespace ambrel;
using namespace console_test;
namespace fs = std::filesystem;

TEST_F(Console, DispatchOfTypedLines) {
  // This is refused outright, while a slip such as "disconect" in the next test is passed on with
  // a warning, so both outcomes for an unknown word are covered.
  c->onecmd("hello");
  EXPECT_TRUE(logged("*** Unknown syntax: hello"));
  c->onecmd("g1 x10");  // G-code while offline
  EXPECT_TRUE(logged("[ERROR] Printer is not online."));
  c->onecmd("?gcodes");
  EXPECT_TRUE(logged("Gcodes are passed through to the printer as they are"));
  // Blanks before the name and around the arguments are dropped, inner ones stay: this reaches rec
  // as "some args". The script line and the script file below end in the same command, so `ran`
  // must hold one entry from each route, in this order.
  c->onecmd("  rec   some args  ");
  c->onecmd("!console:cmd('rec from script')");
  write_text(home / "s.lua", "console:cmd('rec from a file')\n");
  EXPECT_TRUE(c->compile_file((home / "s.lua").string()));
  // A script file that is missing gives false and adds nothing to `ran`, which the comparison
  // below relies on.
  EXPECT_FALSE(c->compile_file((home / "none.lua").string()));
  EXPECT_EQ(ran, (std::vector<std::string>{"some args", "from script", "from a file"}));
  c->onecmd("help nosuch");
  EXPECT_TRUE(logged("*** No help on nosuch"));

  // precmd hands the line back unchanged and only counts temperature and position requests typed
  // by the user. Neither lower case nor a trailing blank may hide one from the count.
  EXPECT_EQ(c->precmd("m105"), "m105");
  EXPECT_EQ(c->userm105, 1);
  c->precmd("M114 ");
  EXPECT_EQ(c->userm114, 1);
}

// An rc file or a script that is a named pipe no one writes to, or a device, is refused at
// once with the reason: the start and the command thread would wait on it for ever.
TEST_F(Console, RcFilesAndScriptsMustBeRegularFiles) {
  const fs::path pipe = home / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // runs fn, waiting 10 s at most: should it still wait on the pipe, a writer comes and goes
  auto within_deadline = [&](auto fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 10 s";
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return done.get();
  };
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {pipe.string(), "it is a named pipe (FIFO), not a regular file"},
           {"/dev/zero", "it is a device, not a regular file"}}) {
    larrick other;
    testing::internal::CaptureStdout();
    std::optional<int> status = within_deadline([&] { return other.parse_cmdline({"-c", path}); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unable to load configuration file: " + reason + "\n");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(within_deadline([&] { return c->compile_file(path); }));
    EXPECT_TRUE(logged("[ERROR] Could not open script " + path + ": " + reason)) << path;
  }
}

// The small things a new user trips over: each command explains itself.
TEST_F(Console, CommandsExplainThemselves) {
  struct Case {
    const char* command;
    const char* record;  // a record that must appear
    bool is_error;       // whether any [ERROR] may appear
  };
  for (const auto& k : std::vector<Case>{
           {"set xy_feedrate", "xy_feedrate = 3000", false},
           {"help help", "Documented commands (type help <topic>):", false},
           {"gettemp", "[ERROR] Printer is not online. Unable to read the temperatures.", true},
           {"disconect", "[WARNING] \"disconect\" is not a console command; sending it to the printer as G-code", true},
           {"g", "[WARNING] \"g\" is not a console command; sending it to the printer as G-code", true},
           // the defaults shown are the ones the command uses
           {"help extrude", "extrude - extrudes 5.0 mm of filament at 100 mm/min", false},
           {"help reverse", "reverse - reverses 5.0 mm of filament at 100 mm/min", false},
           {"macro hop", "Enter macro using indented lines, end with empty line", false},
       }) {
    clear_records();
    c->onecmd(k.command);
    EXPECT_TRUE(logged(k.record)) << k.command << " -> " << last_record();
    if (!k.is_error) {
      EXPECT_FALSE(logged_prefix("[ERROR]")) << k.command << " -> " << last_record();
    }
  }
  c->dispatch_line("");  // ends the macro being entered
  EXPECT_FALSE(c->in_macro);
  // G-code that reads as G-code goes without a warning
  for (const char* gcode : {"g28", "M105 S1", "t0"}) {
    clear_records();
    c->onecmd(gcode);
    EXPECT_FALSE(logged_prefix("[WARNING]")) << gcode;
  }

  // a pair of quotes is the empty text, saved so that it reads back empty
  c->onecmd("set error_command \"\"");
  EXPECT_EQ(c->settings.get_string("error_command"), "");
  EXPECT_NE(read_text(rc()).find("set error_command \"\"\n"), std::string::npos) << read_text(rc());
  TestConsole again;
  again.parse_cmdline({"-c", rc().string()});
  EXPECT_EQ(again.settings.get_string("error_command"), "");

  // a folder is no configuration file
  TestConsole other;
  EXPECT_EQ(other.parse_cmdline({"-c", home.string()}), std::optional<int>(1));
}

TEST_F(Console, CompletionRules) {
  struct Case {
    const char* line;
    int arg;
  };
  // A trailing blank moves completion on to the next argument: "connect /dev/x" is still argument
  // 1, "connect /dev/x " is 2. The result is 0 while the command name itself is typed and once a
  // third argument is begun, yet "connect a b " still counts as 2.
  for (auto k : {Case{"connect", 0}, Case{"connect ", 1}, Case{"connect /dev/tty", 1}, Case{"connect /dev/x ", 2},
                 Case{"connect /dev/x 11", 2}, Case{"connect a b ", 2}, Case{"connect a b c", 0}}) {
    EXPECT_EQ(larrick::completing_argument(k.line), k.arg) << k.line;
  }
  EXPECT_EQ(c->complete("conn", "conn", 0, 4), (std::vector<std::string>{"connect"}));
  // The two numbers are where the completed text begins and ends in the line: "connect /dev/x " is
  // 15 characters long, so the "2" spans 15 to 16. Just the baud rates starting with that text are
  // offered.
  EXPECT_EQ(c->complete("2", "connect /dev/x 2", 15, 16), (std::vector<std::string>{"2400", "250000"}));
  auto set = c->complete("xy_", "set xy_", 4, 7);
  EXPECT_EQ(set, (std::vector<std::string>{"xy_feedrate"}));
  // Once the variable name is complete the value is being typed, so variable names must no longer
  // be offered.
  EXPECT_EQ(c->complete("", "set dtr ", 8, 8).size(), 0u);
  // script paths start from here or from the root; folders end in "/" to go deeper
  EXPECT_EQ(c->complete("", "run_gcode_script ", 17, 17), (std::vector<std::string>{"./", "/"}));
  fs::create_directories(home / "parts");
  write_text(home / "part.gcode", "G28\n");
  // "par" fits both the file and the folder. The candidates come back as full paths, and 5 is the
  // length of "load ", where the path begins.
  std::string prefix = (home / "par").string();
  std::string line = "load " + prefix;
  EXPECT_EQ(c->complete(prefix, line, 5, line.size()),
            (std::vector<std::string>{(home / "part.gcode").string(), (home / "parts/").string()}));
}

TEST_F(Console, PromptTexts) {
  EXPECT_EQ(c->promptf(), "\033[01moffline>\033[00m ");
  c->settings.set("port", SettingValue(std::string("/dev/ttyUSB0")));
  // The state is set by hand, with no connection behind it, so the prompt is tested as a pure
  // function of these fields. The flag is put back at the end of the test.
  c->p->online = true;
  // The port is shown by its last path component, in red (31) as long as no temperature has been
  // set.
  EXPECT_EQ(c->promptf(), "\033[01m\033[31mttyUSB0\033[37m PC>\033[00m ");
  c->status.extruder_temp = 200.4;
  c->status.extruder_temp_target = 210;
  c->sdprinting = 1;
  c->percentdone = 12.345;
  // The temperature is rounded to whole degrees (200.4 gives 200) and the progress to two decimals
  // (12.345 gives 12.35).
  EXPECT_EQ(c->promptf(), "\033[01m\033[32mttyUSB0\033[37m 200\u00b0/210\u00b0 12.35%>\033[00m ");
  c->sdprinting = 0;
  c->status.extruder_temp_target = 0;
  // percentdone still holds 12.345, so it is sdprinting that decides whether progress is shown.
  // The colour stays green without a target, so it does not hang on the heater being on.
  EXPECT_EQ(c->promptf(), "\033[01m\033[32mttyUSB0\033[37m 200\u00b0>\033[00m ");
  // Entering a macro takes precedence over everything else: port and temperature vanish although
  // the printer still counts as online.
  c->in_macro = true;
  EXPECT_EQ(c->promptf(), "\033[01m..>\033[00m ");
  c->in_macro = false;
  c->p->online = false;
}

TEST_F(Console, SetSavesInPlaceAndKeepsTheRestOfTheFile) {
  // "set portrait 1" begins with the same letters as "set port", which is saved further down. The
  // saver must match the whole variable name, or it would overwrite this line. The unindented
  // lines after the macro check that its body ends with the indentation.
  write_text(home / ".larrickrc",
             "# my printer\n"
             "set portrait 1\n"
             "set xy_feedrate 3000\n"
             "macro up\n"
             "  g1 z10\n"
             "  # body comment\n"
             "# after the macro\n"
             "set z_feedrate 200\n");
  c->load_default_rc();
  EXPECT_EQ(c->settings.get_int("xy_feedrate"), 3000);
  EXPECT_EQ(c->settings.get_int("z_feedrate"), 200);
  ASSERT_TRUE(c->macros.count("up"));
  EXPECT_EQ(c->macros["up"], "  g1 z10\n");  // comment lines of an rc file are never run or kept

  // Saving twice must leave one line, in its old place, holding the last value. The port has no
  // line yet, so it is added at the end.
  c->onecmd("set xy_feedrate 4000");
  c->onecmd("set xy_feedrate 4500");
  c->onecmd("set port /dev/ttyACM0");
  EXPECT_EQ(read_text(rc()),
            "# my printer\n"
            "set portrait 1\n"
            "set xy_feedrate 4500\n"
            "macro up\n"
            "  g1 z10\n"
            "  # body comment\n"
            "# after the macro\n"
            "set z_feedrate 200\n"
            "set port /dev/ttyACM0\n");

  // a multi-line macro redefined on one line loses its body lines
  c->onecmd("macro up g1 z20");
  c->onecmd("macro down /d");
  EXPECT_TRUE(logged("[ERROR] Macro 'down' is not defined"));
  std::string text = read_text(rc());
  // The new one-line form must be followed directly by the unindented comment: both indented
  // lines, the command and the comment in the body, belong to the macro and go with it, while the
  // text after it stays.
  EXPECT_NE(text.find("macro up g1 z20\n# after the macro\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("  g1 z10"), std::string::npos);
  // The delete switch works in either case. Removal has to reach both the rc file and the live
  // command table, as the next checks show.
  c->onecmd("macro up /D");
  EXPECT_TRUE(logged("Macro 'up' removed"));
  EXPECT_EQ(read_text(rc()).find("macro up"), std::string::npos);
  EXPECT_FALSE(c->has_command("up"));

  // bad values are reported and not saved
  c->onecmd("set xy_feedrate 3000.5");
  EXPECT_TRUE(
      logged("[ERROR] Bad value for variable 'xy_feedrate', expecting integer ('3000.5' is not a whole number)"))
      << records.back();
  c->onecmd("set nosuch");
  EXPECT_TRUE(logged("[WARNING] Unknown variable 'nosuch'"));
  EXPECT_EQ(c->settings.get_int("xy_feedrate"), 4500);
}

// Booleans read the same from the rc file and from `set`: the words for no switch off, the
// words for yes switch on, the rc file keeps True and False, and other text changes nothing.
TEST_F(Console, BooleanSettingsReadYesAndNoWordsAndRefuseTheRest) {
  write_text(home / ".larrickrc", "set dtr off\nset tcp_streaming_mode yes\n");
  c->load_default_rc();
  EXPECT_EQ(c->settings.get("dtr"), SettingValue(false));
  EXPECT_EQ(c->settings.get("tcp_streaming_mode"), SettingValue(true));
  EXPECT_TRUE(c->p->tcp_streaming_mode);  // the hook saw the boolean

  c->onecmd("set dtr 1");
  EXPECT_EQ(c->settings.get("dtr"), SettingValue(true));
  c->onecmd("set dtr 0");
  EXPECT_EQ(c->settings.get("dtr"), SettingValue(false));
  c->onecmd("set tcp_streaming_mode FALSE");
  EXPECT_FALSE(c->p->tcp_streaming_mode);
  const std::string saved = "set dtr False\nset tcp_streaming_mode False\n";
  EXPECT_EQ(read_text(rc()), saved);

  c->onecmd("set dtr maybe");
  EXPECT_TRUE(logged("[ERROR] Bad value for variable 'dtr', expecting boolean ('maybe' is neither yes nor no: give "
                     "1, yes, on or true, or 0, no, off or false)"))
      << records.back();
  EXPECT_EQ(c->settings.get("dtr"), SettingValue(false));
  EXPECT_EQ(read_text(rc()), saved);
}

// A value the rc file could not hold as one line of UTF-8 text is refused, and nothing is saved.
TEST_F(Console, SetRefusesValuesTheRcFileCannotHold) {
  write_text(home / ".larrickrc", "# mine\nset port /dev/ttyACM0\n");
  c->load_default_rc();
  const std::string saved = read_text(rc());
  const std::string not_utf8 = "The value must be valid UTF-8 text";
  struct Case {
    std::string value, shown, reason;  // shown: the value as the record shows it
  };
  for (const Case& k : std::vector<Case>{
           {"/dev/tty\xff", "/dev/tty\\xff", not_utf8},                   // never a UTF-8 byte
           {"/dev/tty\xc3(", "/dev/tty\\xc3(", not_utf8},                 // lead byte without its follower
           {"/dev/tty\xe2\x82", "/dev/tty\\xe2\\x82", not_utf8},          // cut short at the end
           {"/dev/tty\xc0\xaf", "/dev/tty\\xc0\\xaf", not_utf8},          // overlong form of '/'
           {"/dev/tty\xed\xa0\x80", "/dev/tty\\xed\\xa0\\x80", not_utf8},  // UTF-16 surrogate
           {"/dev/tty\rX", "/dev/tty\\rX", "The value must be a single line of text"},  // carriage return
       }) {
    c->onecmd("set port " + k.value);
    EXPECT_TRUE(logged("[ERROR] Bad value " + k.shown + " for variable 'port': " + k.reason)) << records.back();
    EXPECT_EQ(c->settings.get_string("port"), "/dev/ttyACM0");
    EXPECT_EQ(read_text(rc()), saved);
  }
  c->onecmd("set port /dev/tty\xc3\xa9\xf0\x9f\x96\xa8");  // text beyond ASCII is fine
  EXPECT_EQ(read_text(rc()), "# mine\nset port /dev/tty\xc3\xa9\xf0\x9f\x96\xa8\n");
}

// Button lines: the grammar the window's strip is made from, read the same by the console.
TEST(ButtonLines, ReadAndWrite) {
  struct Case {
    const char* arg;
    std::optional<ButtonLine> button;
    ButtonLineError::Kind kind = ButtonLineError::syntax;
  };
  using K = ButtonLineError;
  for (const Case& k : std::vector<Case>{
           {"0 \"Home\" G28", ButtonLine{0, "Home", std::nullopt, "G28"}},
           {"  2   \"Cool\"  /c \"blue\"   M104 S0  ", ButtonLine{2, "Cool", "blue", "M104 S0"}},
           {"3 Plain G1 X10 \"quoted\"", ButtonLine{3, "Plain", std::nullopt, "G1 X10 \"quoted\""}},
           {"4 \"Two words\" /c \"rgb(0, 0, 255)\" home", ButtonLine{4, "Two words", "rgb(0, 0, 255)", "home"}},
           {"5 \"x\" /c", ButtonLine{5, "x", std::nullopt, "/c"}},  // no colour after /c: the rest stays
           {"63 \"\" ", ButtonLine{63, "", std::nullopt, ""}},
           {"64 \"Far\" G1", std::nullopt, K::out_of_range},
           {"-1 \"Neg\" G1", std::nullopt, K::out_of_range},
           {"1.5 \"Half\" G1", std::nullopt, K::not_whole},
           {"x \"Bad\" G1", std::nullopt, K::not_whole},
           {"", std::nullopt, K::syntax},
           {"7", std::nullopt, K::syntax},
           {"7 \"open G1", std::nullopt, K::syntax},
           {"7 ti\"tle G1", std::nullopt, K::syntax},
       }) {
    SCOPED_TRACE(k.arg);
    ButtonLineResult r = parse_button_line(k.arg);
    ASSERT_EQ(r.button.has_value(), k.button.has_value()) << r.error.message;
    if (!k.button) {
      EXPECT_EQ(r.error.kind, k.kind);
      continue;
    }
    EXPECT_EQ(r.button->number, k.button->number);
    EXPECT_EQ(r.button->title, k.button->title);
    EXPECT_EQ(r.button->colour, k.button->colour);
    EXPECT_EQ(r.button->command, k.button->command);
  }
  EXPECT_EQ(button_rc_line(2, "Cool", std::string("blue"), "M104 S0"), "button 2 \"Cool\" /c \"blue\" M104 S0");
  EXPECT_EQ(button_rc_line(0, "Home", std::nullopt, "G28"), "button 0 \"Home\" G28");
  // what is written reads back the same
  ButtonLineResult back = parse_button_line(button_rc_line(9, "A b", std::string("#102030"), "M117 done").substr(7));
  ASSERT_TRUE(back.button);
  EXPECT_EQ(back.button->title, "A b");
  EXPECT_EQ(back.button->colour, std::optional<std::string>("#102030"));
  EXPECT_EQ(back.button->command, "M117 done");
  for (const char* bad : {"a\"b", "a\rb", "a\nb"}) EXPECT_FALSE(button_text_allowed(bad)) << bad;
  EXPECT_FALSE(button_text_allowed(std::string("a\0b", 3)));
  EXPECT_TRUE(button_text_allowed("G1 X10 ; fine {0}"));
}

// The console has no buttons, but takes their lines without complaint, reports the ones that do
// not read (with their place) and goes on, and keeps them all in the file it rewrites.
TEST_F(Console, ButtonLinesAreAcceptedReportedAndKept) {
  const std::string lines =
      "button 0 \"Home\" G28\n"
      "button 2 \"Cool\" /c \"blue\" M104 S0\n"
      "button 1.5 \"Half\" G1\n"
      "button 64 \"Far\" G1\n"
      "button 3 \"open G1\n"
      "set xy_feedrate 4000\n";
  write_text(home / ".larrickrc", lines);
  c->load_default_rc();
  const std::string file = (home / ".larrickrc").string();
  EXPECT_TRUE(logged("[ERROR] Line 3 of " + file +
                     " skipped: the button number '1.5' is not a whole number (button 1.5 \"Half\" G1)"));
  EXPECT_TRUE(logged("Custom button number should be between 0 and 63"));
  EXPECT_TRUE(
      logged("[ERROR] Line 5 of " + file + " skipped: the quote of the button's title is not closed (button 3 \"open G1)"));
  EXPECT_EQ(c->settings.get_int("xy_feedrate"), 4000);  // reading went on
  for (const std::string& r : records) EXPECT_EQ(r.find("Unknown syntax"), std::string::npos) << r;
  c->onecmd("set xy_feedrate 4500");
  std::string expected = lines;
  replace_all(expected, "set xy_feedrate 4000", "set xy_feedrate 4500");
  EXPECT_EQ(read_text(rc()), expected);
  c->onecmd("button x \"Typed\" G1");
  EXPECT_TRUE(logged("[ERROR] Custom button not defined: the button number 'x' is not a whole number (button x "
                     "\"Typed\" G1)"));
  c->onecmd("help button");
  EXPECT_TRUE(logged("Defines custom button. Usage: button <num> \"title\" [/c \"colour\"] command"));
}

TEST_F(Console, MacrosWithPlaceholdersAndScriptBlocks) {
  c->processing_args = true;  // keep the rc file out of it
  c->onecmd("macro help rec x");
  EXPECT_TRUE(logged("[ERROR] Name 'help' is being used by built-in command"));

  // Macros are kept in a file read line by line. Written as it is, the second half would become a
  // "set" line of its own and run at the next load.
  c->onecmd("macro evil rec a\nset port /dev/x");
  EXPECT_FALSE(c->macros.count("evil"));
  EXPECT_TRUE(logged("[ERROR] A macro cannot hold a carriage return or a line break within a line"));
  // Placeholders count from zero and doubled braces stand for single ones: with "a b", {1} is "b"
  // and {0} is "a", giving "b then a {literal}".
  c->onecmd("macro two rec {1} then {0} {{literal}}");
  c->onecmd("two a b");
  EXPECT_EQ(ran.back(), "b then a {literal}");
  // A placeholder without its argument stops the macro with an error and is not filled with empty
  // text.
  c->onecmd("two onlyone");
  EXPECT_TRUE(logged("[ERROR] Macro 'two' failed: Macro argument 1 is missing (1 given)")) << records.back();

  // A name without a body opens macro entry; the lines below are collected by dispatch_line until
  // the empty one closes it. None of the blocks has an "end", as the indentation supplies it.
  c->dispatch_line("macro loop");
  for (const char* l : {"  !for i = 1, tonumber(arg[0]) do", "    rec pass", "    !if i == 2 then",
                        "      rec second {1}", "    !else", "      rec other", "  # a comment", "  rec done {1}", ""})
    c->dispatch_line(l);
  ASSERT_TRUE(c->macros.count("loop"));
  ran.clear();
  // arg[0] is "3" and arg[1] is "Z". The loop runs three times: passes 1 and 3 take the else
  // branch, pass 2 gives "second Z". "rec done" is indented less than the loop body, so it runs
  // once, after the loop. The comment line runs nothing.
  c->run_macro("loop", "3 Z");
  EXPECT_EQ(ran, (std::vector<std::string>{"pass", "other", "pass", "second Z", "pass", "other", "done Z"}));

  // A macro typed at the prompt keeps its comment lines in the listing, whereas loading one from
  // an rc file drops them.
  c->onecmd("macro loop /s");
  EXPECT_TRUE(
      logged("Macro 'loop' defined as:\n  !for i = 1, tonumber(arg[0]) do\n    rec pass\n    !if i == 2 then\n"
             "      rec second {1}\n    !else\n      rec other\n  # a comment\n  rec done {1}\n----------------"))
      << records.back();
}

TEST(MacroScript, IndentationClosesBlocks) {
  // Both ways of ending a block are used: the "if" has its own "!end" and must not get a second
  // one, while the "while" is closed by the smaller indentation of g28. Lines with "!" become Lua
  // without the mark, the others become calls that carry arg along for the placeholders.
  std::string lua = macro_to_lua("  !if arg[0] then\n    g1 x1\n  !end\n  !while false do\n    m105\n  g28\n");
  EXPECT_EQ(lua,
            "local arg = ...\n"
            "if arg[0] then\n"
            "__macro_command(\"g1 x1\", arg)\n"
            "end\n"
            "while false do\n"
            "__macro_command(\"m105\", arg)\n"
            "end\n"
            "__macro_command(\"g28\", arg)\n");
  struct Case {
    const char* text;
    std::vector<std::string> args;
    const char* out;
  };
  // Empty braces take the arguments in turn, numbered ones pick by position, and quotes pass
  // through untouched.
  for (auto k : {Case{"g1 x{0} y{1}", {"1", "2"}, "g1 x1 y2"}, Case{"{} {}", {"a", "b"}, "a b"},
                 Case{"{{}} \"q\"", {}, "{} \"q\""}}) {
    EXPECT_EQ(fill_placeholders(k.text, k.args), k.out);
  }
  // With the single argument "a", these are an index past the end, an unclosed brace, a stray
  // closing one, a name instead of a number, and a mix of both styles. In the last, each
  // placeholder alone would be valid; combining them is the error.
  for (const char* bad : {"{1}", "{", "}", "{x}", "{} {0}"})
    EXPECT_THROW(fill_placeholders(bad, {"a"}), std::runtime_error) << bad;
}

TEST_F(Console, CommandLineChainsConfigFiles) {
  write_text(home / "a.rc", "set xy_feedrate 1111\n");
  write_text(home / "b.rc", "set z_feedrate 222\n");
  // Both files are loaded, but the last one named becomes the place where later saves go, as the
  // "set" typed afterwards shows: it lands in b.rc although a.rc is where that variable was set.
  auto status = c->parse_cmdline({"-c", (home / "a.rc").string(), "--config", (home / "b.rc").string(), "-e",
                                  "set e_feedrate 333", "-e", "rec from -e"});
  capture_log();
  EXPECT_FALSE(status);
  EXPECT_EQ(c->settings.get_int("xy_feedrate"), 1111);
  EXPECT_EQ(c->settings.get_int("e_feedrate"), 333);
  EXPECT_EQ(ran, (std::vector<std::string>{"from -e"}));
  EXPECT_EQ(read_text(home / "b.rc"), "set z_feedrate 222\n");  // -e commands are not saved
  c->onecmd("set xy_feedrate 5000");
  EXPECT_EQ(read_text(home / "b.rc"), "set z_feedrate 222\nset xy_feedrate 5000\n");
  EXPECT_EQ(read_text(home / "a.rc"), "set xy_feedrate 1111\n");

  larrick other;
  // GoogleTest allows one capture of a stream at a time, so each is collected before the next
  // begins. A missing file reports on standard output with status 1, an unknown option on standard
  // error with status 2, and help ends with 0.
  testing::internal::CaptureStdout();
  auto missing = other.parse_cmdline({"-c", (home / "none.rc").string()});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(out, "ERROR: Unable to load configuration file: No such file or directory\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(other.parse_cmdline({"--bogus"}), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unrecognized arguments: --bogus"), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(other.parse_cmdline({"--help"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Ambrel 3D printer interface"), std::string::npos);
  capture_log();
}

TEST_F(Console, SpoolStore) {
  c->processing_args = true;
  SpoolManager& s = *c->spool_manager;
  EXPECT_EQ(s.getSpoolCount(), 0u);
  // With no spool on the extruder the remaining length is NaN and not 0, so "unknown" cannot be
  // mistaken for "used up".
  EXPECT_TRUE(std::isnan(s.getRemainingFilament(0)));
  EXPECT_FALSE(s.getSpoolName(0));
  s.add("A", 250.5);
  s.add("B", 1000);
  s.load("A", 0);
  s.load("B", 0);  // A leaves extruder 0
  // The store is one flat text of name, length and extruder per spool, with -1 for a spool that is
  // not loaded. An extruder holds one spool, so loading B set A back to -1.
  EXPECT_EQ(c->settings.get_string("spool_list"), "A, 250.5, -1, B, 1000.0, 0");
  // The change is added to the length, so 1000 - 50 leaves 950. The result is 0 on success, -1
  // when neither name nor extruder is given and -2 for an unknown name.
  EXPECT_EQ(s.editLength(-50, std::nullopt, 0), 0);
  EXPECT_EQ(s.getRemainingFilament(0), 950.0);
  EXPECT_EQ(s.getSpoolName(0), "B");
  EXPECT_EQ(s.editLength(10), -1);
  EXPECT_EQ(s.editLength(10, std::string("nosuch")), -2);
  // ", " separates the fields of the stored text, so a name containing it would shift every field
  // after it when read back. Both names are refused and the count stays at 2.
  s.add("bad, name", 1);
  s.add("bad\nname", 1);
  EXPECT_EQ(s.getSpoolCount(), 2u);
  EXPECT_TRUE(logged("[ERROR] A spool name cannot hold a comma followed by a blank, or a line break."));
  // Seven fields make two whole spools; the leftover "z" has no length or extruder and is dropped.
  EXPECT_EQ(SpoolManager::from_text("x, 1.5, 0, y, 2.0, -1, z").size(), 2u);
  // This sum is not exactly 0.3, so the exact comparison fails if the text form rounds the length
  // to a few digits.
  double odd = 0.1 + 0.2;
  EXPECT_EQ(SpoolManager::from_text(SpoolManager::to_text({{"n", odd, 1}}))[0].length, odd);
}

// ---- the real program in a terminal ----


TEST(ConsoleProgram, SessionAgainstAPrinter) {
  fs::path home = link_test::temp_path("term");
  fs::create_directories(home);
  write_text(home / ".larrickrc", "# kept\nset xy_feedrate 3000\n");
  link_test::PtyBoard board;
  // a device name the port scan finds through the devicepath pattern
  fs::create_symlink(board.path, home / "ttyFAKE0");

  {
    console_test::PtyTerminal t(home);
    ASSERT_TRUE(t.expect("Welcome to the printer console!")) << t.screen;
    ASSERT_TRUE(t.expect("offline>")) << t.screen;
    t.type("set devicepath " + (home / "tty*").string() + "\r");
    size_t mark = t.screen.size();
    t.type("connect \t\t");
    ASSERT_TRUE(t.expect((home / "ttyFAKE0").string(), mark)) << t.screen;
    t.type("\x15");  // Ctrl-U: drop the line
    t.type("connect " + (home / "ttyFAKE0").string() + " 115200\r");
    // the board hears nothing until the console has opened the port
    std::string probe;
    ASSERT_TRUE(link_test::eventually([&] { return (probe = board.line(50)) == "M105"; }, 10000)) << t.screen;
    board.put("ok\n");
    ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;
    // what the console sent, without the status poller's temperature requests
    auto sent = [&board] {
      std::string l;
      while ((l = board.line()) == "M105") {
      }
      return l;
    };
    t.type("g1 x10\r");
    EXPECT_EQ(sent(), "G1 X10");
    t.type("macro hop g1 z{0}\r");
    ASSERT_TRUE(t.expect("Macro 'hop' defined")) << t.screen;
    t.type("hop 3\r");
    EXPECT_EQ(sent(), "G1 Z3");
    t.type("@m105\r");
    EXPECT_EQ(sent(), "m105");
    t.type("set xy_feedrate 4000\r");
    t.type("exit\r");
    EXPECT_EQ(sent(), "M108");  // a board blocked in a heat-up stops waiting first
    EXPECT_EQ(sent(), "M104 S0.0");
    EXPECT_TRUE(t.expect("Exiting program. Goodbye!")) << t.screen;
    EXPECT_EQ(t.wait_exit(), 0) << t.screen;
  }
  std::string rc = read_text(home / ".larrickrc");
  EXPECT_NE(rc.find("# kept\nset xy_feedrate 4000\n"), std::string::npos) << rc;
  EXPECT_NE(rc.find("macro hop g1 z{0}\n"), std::string::npos) << rc;
  EXPECT_NE(rc.find("set port " + (home / "ttyFAKE0").string() + "\n"), std::string::npos) << rc;
  EXPECT_NE(read_text(home / ".cache/Ambrel/history").find("hop 3\n"), std::string::npos);

  {
    // the macro is back after a restart; Ctrl-D leaves
    console_test::PtyTerminal t(home);
    ASSERT_TRUE(t.expect("offline>")) << t.screen;
    size_t mark = t.screen.size();
    t.type("macro\r");
    ASSERT_TRUE(t.expect("User-defined macros")) << t.screen;
    ASSERT_TRUE(t.expect("hop")) << t.screen;
    // Ctrl-D is end of input only at an empty prompt (while a command runs the terminal is in
    // its cooked mode, which takes the key itself)
    ASSERT_TRUE(t.expect("offline>", t.screen.find("hop", mark))) << t.screen;
    t.type("\x04");
    EXPECT_EQ(t.wait_exit(), 0) << t.screen;
  }
  fs::remove_all(home);
}

// Two consoles saving into one rc file at the same time: each save keeps what the other saved,
// every line stays whole and no temporary file is left behind.
TEST(ConsoleProgram, TwoProcessesSavingOneRcFileLoseNothing) {
  fs::path home = link_test::temp_path("rc-shared");
  fs::create_directories(home);
  const fs::path rc = home / "shared.rc";
  write_text(rc, "# shared by two consoles\n");
  const int n = 150;
  std::vector<std::string> expected{"# shared by two consoles"};
  const std::vector<std::string> who{"a", "b"};
  std::vector<std::string> inputs, outputs;
  for (const std::string& w : who) {
    std::string script;
    for (int i = 0; i < n; ++i) {
      // Each name is unique to its console and number, so no save may replace another. The same
      // text serves as input line and as the line expected in the file: 300 macros plus the
      // comment.
      expected.push_back("macro " + w + "_" + std::to_string(i) + " G1 X" + std::to_string(i));
      script += expected.back() + "\n";
    }
    inputs.push_back((home / (w + ".in")).string());
    outputs.push_back((home / (w + ".out")).string());
    write_text(inputs.back(), script);
  }
  const std::string program = AMBREL_BIN_DIR "/larrick";
  std::vector<pid_t> pids;
  // Both programs are started before either is waited for; waiting inside this loop would run them
  // one after the other and test no sharing.
  for (size_t k = 0; k < who.size(); ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      // the macros come from standard input, so each one is saved as it is defined
      setenv("HOME", home.c_str(), 1);
      int in = ::open(inputs[k].c_str(), O_RDONLY);
      int out = ::open(outputs[k].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The child is a copy of the test process, so it leaves through _exit, which skips the
      // parent's exit handlers and buffered output. 126 means the files could not be opened, 127
      // that the program could not be started.
      if (in < 0 || out < 0) _exit(126);
      dup2(in, 0), dup2(out, 1), dup2(out, 2);
      execl(program.c_str(), "larrick", "-c", rc.c_str(), (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (size_t k = 0; k < pids.size(); ++k) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(outputs[k]).find("Saving failed"), std::string::npos) << read_text(outputs[k]);
  }

  std::vector<std::string> lines;
  std::istringstream text(read_text(rc));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The order in which the two consoles' saves land is not fixed, so both lists are sorted before
  // comparing; set_difference needs sorted input as well.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), lines.begin(), lines.end(), std::back_inserter(missing));
  EXPECT_EQ(missing.size(), 0u) << "of " << 2 * n << " entries, missing e.g. " << (missing.empty() ? "" : missing[0]);
  // The difference above names a lost entry for the message; full equality also catches
  // duplicated, torn or foreign lines.
  EXPECT_EQ(lines, expected);
  // only the lock file stays beside the rc file
  std::vector<std::string> names;
  // Names are picked by their prefix, so the .in and .out files are passed over while anything
  // left beside the rc file under its name would show up.
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().rfind("shared.rc", 0) == 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"shared.rc", "shared.rc.lock"}));
  fs::remove_all(home);
}

// A hostile printer: its replies, the file names on its card and a host-command line in a file
// it prints carry escape sequences (clear screen, colours, window title, clipboard write,
// hidden text), a bell, backspaces, C1 controls and a carriage return that fakes a prompt.
// The terminal and ambrel.log show them as text, and the log file is the user's alone.
TEST(ConsoleProgram, AHostilePrinterCannotSteerTheTerminalOrTheLog) {
  fs::path home = link_test::temp_path("hostile");
  fs::create_directories(home);
  write_text(home / ".larrickrc", "set log_path " + home.string() + "\n");
  write_text(home / "part.gcode", "G28\n;@\x1b]0;file title\x07\nG1 X1\n");
  link_test::PtyBoard board;
  struct Attack {
    std::string reply, shown;
  };
  const std::vector<Attack> attacks{
      {"\x1b[2J\x1b[Hcleared", "\\x1b[2J\\x1b[Hcleared"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b]52;c;cm0gLXJmIH4=\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07"},
      {"\x1b[8mhidden\x1b[28m", "\\x1b[8mhidden\\x1b[28m"},
      {"echo:busy\rFAKE> x", "busy\\rFAKE> x"},
      {"abc\b\b\bxyz", "abc\\x08\\x08\\x08xyz"},
      {"\xC2\x9B" "2J", "\\u009b2J"},
      {"\x9B" "2J", "\\x9b2J"},  // not UTF-8: skipped, and quoted in the warning
  };
  const std::string sd_name = "\x1b]0;sd\x07name.g", sd_shown = "\\x1b]0;sd\\x07name.g";
  const std::string host_shown = "G-Code calling host command \"\\x1b]0;file title\\x07\"";
  {
    console_test::PtyTerminal t(home);
    ASSERT_TRUE(t.expect("offline>")) << t.screen;
    t.type("connect " + board.path + " 115200\r");
    ASSERT_TRUE(link_test::eventually([&] { return board.line(50) == "M105"; }, 10000)) << t.screen;
    board.put("ok\n");
    ASSERT_TRUE(t.expect("Printer is now online")) << t.screen;

    size_t mark = t.mark();
    for (const Attack& a : attacks) board.put(a.reply + "\n");
    for (const Attack& a : attacks) EXPECT_TRUE(t.expect(a.shown, mark)) << a.shown << "\n" << t.since(mark);

    t.type("ls\r");
    std::string l;
    while ((l = board.line()) == "M105") {
    }
    ASSERT_EQ(l, "M20");
    board.put("Begin file list\n" + sd_name + " 12\nEnd file list\nok\n");
    EXPECT_TRUE(t.expect(sd_shown, mark)) << t.since(mark);

    t.type("load " + (home / "part.gcode").string() + "\r");
    ASSERT_TRUE(t.expect("Loaded ", mark)) << t.since(mark);
    t.type("print\r");
    // every line is acknowledged until the print has ended
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!t.expect("Print ended at", mark, 10) && std::chrono::steady_clock::now() < deadline)
      if (board.line(20) != "<none>") board.put("ok\n");
    EXPECT_TRUE(t.expect(host_shown, mark)) << t.since(mark);
    t.type("exit\r");
    EXPECT_TRUE(t.expect("Exiting program. Goodbye!")) << t.screen;
    EXPECT_EQ(t.wait_exit(), 0) << t.screen;

    for (const std::string& raw : {std::string("\x1b[2J"), std::string("\x1b[31mred"), std::string("\x1b]"),
                                   std::string("\x1b[8m"), std::string("\x07"), std::string("\rFAKE"),
                                   std::string("\b"), std::string("\xC2\x9B"), std::string("\x9B")})
      EXPECT_EQ(t.screen.find(raw), std::string::npos) << testing::PrintToString(raw) << "\n" << t.screen;
  }

  const fs::path log = home / "ambrel.log";
  std::string text = read_text(log);
  for (const Attack& a : attacks) EXPECT_NE(text.find(a.shown), std::string::npos) << a.shown << "\n" << text;
  EXPECT_NE(text.find(sd_shown), std::string::npos) << text;
  EXPECT_NE(text.find(host_shown), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r\b\x9B", 5)), std::string::npos) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(home);
}
