// Word splitting, command preparation and running programs without a shell; text helpers.
#include "ambrel/base/utils.hpp"
#include "ambrel/link/replies.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace ambrel;
using Words = std::vector<std::string>;

TEST(SplitWords, PosixRules) {
  struct Case {
    const char* in;
    Words out;
  };
  for (auto& c : std::vector<Case>{
           {"a b\tc\n d", {"a", "b", "c", "d"}},
           {"  ", {}},
           {"\"a b\" c", {"a b", "c"}},
           {"'a\\b c'", {"a\\b c"}},
           {"a\\ b", {"a b"}},
           {"\"x\\\"y\" \"p\\q\"", {"x\"y", "p\\q"}},
           {"'' \"\"", {"", ""}},
           {"a\"b c\"'d'e", {"ab cde"}},
           {"it'\"'s", {"it\"s"}},
           {"$HOME; ls | cat", {"$HOME;", "ls", "|", "cat"}},
       }) {
    EXPECT_EQ(split_words(c.in), c.out) << c.in;
  }
  for (const char* bad : {"\"open", "'open", "trailing\\"}) EXPECT_THROW(split_words(bad), CommandError) << bad;
}

TEST(PrepareCommand, BackslashesStayAndTokensReplaceInsideWords) {
  Replacements r{{"$s", "/tmp/my model.stl"}, {"$o", "/tmp/out.gcode"}};
  EXPECT_EQ(prepare_command("C:\\Tools\\slic3r.exe $s --output $o", r),
            (Words{"C:\\Tools\\slic3r.exe", "/tmp/my model.stl", "--output", "/tmp/out.gcode"}));
  // Quoted paths keep their backslashes too (also in single quotes), and "$s" inside a quoted
  // word stays one word after replacement.
  EXPECT_EQ(prepare_command("'C:\\Program Files\\s.exe' \"--in=$s\" x$o", r),
            (Words{"C:\\Program Files\\s.exe", "--in=/tmp/my model.stl", "x/tmp/out.gcode"}));
  // A replacement is never scanned again: a message holding a token stays as it was.
  EXPECT_EQ(prepare_command("notify-send $m", {{"$m", "failed on $s"}, {"$s", "x"}}),
            (Words{"notify-send", "failed on $s"}));
  // The program's own executable.
  EXPECT_EQ(prepare_command("$ambrel --help"), (Words{program_path(), "--help"}));
  EXPECT_THROW(prepare_command("slic3r \"$s"), CommandError);
}

TEST(RunCommand, NoShellIsInvolved) {
  // Shell syntax reaches the program as plain words.
  EXPECT_EQ(get_command_output("echo $HOME; ls `id` > x"), "$HOME; ls `id` > x\n");
  // A replaced path with blanks is one argument.
  EXPECT_EQ(get_command_output("printf %s| $s", {{"$s", "a b  c"}}), "a b  c|");
  EXPECT_EQ(run_command("true"), 0);
  EXPECT_EQ(run_command("sh -c 'exit 3'"), 3);
  EXPECT_EQ(capture_command("sh -c 'kill -9 $$'").status, -9);
  EXPECT_THROW(run_command("/no/such/program"), CommandError);
  EXPECT_THROW(get_command_output(""), CommandError);
  EXPECT_THROW(get_command_output("echo 'unclosed"), CommandError);
}

// Token texts come from printer replies, G-code files, remote calls and file names. A hook that
// needs a shell reads them from the environment, quoted, and the shell runs none of them; the
// variables are there for every way a hook is run, and a stale one of ours never leaks in.
TEST(RunCommand, TokensAreOfferedAsEnvironmentVariables) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ambrel-hook-env-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string marker = (dir / "ran").string();
  const std::string hostile = "Error: x'; touch " + marker + "; rm -rf \"$HOME/none\" `touch " + marker + "` $(touch " +
                              marker + ") \"; touch " + marker + " #\n\\ $s";
  const std::string hook = "sh -c 'printf %s \"$AMBREL_MESSAGE\"'";
  EXPECT_EQ(get_command_output(hook, {{"$m", hostile}}), hostile);
  EXPECT_EQ(capture_command(hook, {{"$m", hostile}}, std::chrono::seconds(20)).output, hostile);
  ChildProcess child = start_command(hook, {{"$m", hostile}});
  EXPECT_EQ(child.read_all(), hostile);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(run_command("sh -c 'test \"$AMBREL_MESSAGE\" = \"$0\"' $m", {{"$m", hostile}}), 0);
  {
    CommandRunner runner;  // the error hook's way
    std::string got;
    ASSERT_TRUE(runner.submit(hook, {{"$m", hostile}}, [&](const CommandOutput& out) { got = out.output; }));
    runner.wait_idle();
    EXPECT_EQ(got, hostile);
  }
  EXPECT_FALSE(fs::exists(marker));

  // each token has its variable; those a hook does not have are empty, never inherited
  ::setenv("AMBREL_MESSAGE", "stale", 1);
  EXPECT_EQ(get_command_output("sh -c 'printf \"%s|%s|%s|%s\" \"$AMBREL_FILE\" \"$AMBREL_OUTPUT\" \"$AMBREL_TIME\" "
                               "\"$AMBREL_MESSAGE\"'",
                               {{"$s", "/tmp/a b;c.gcode"}, {"$o", "/tmp/o.gcode"}, {"$t", "0:01:02"}}),
            "/tmp/a b;c.gcode|/tmp/o.gcode|0:01:02|");
  // the rest of our environment is kept
  ::setenv("AMBREL_TEST_KEPT", "kept", 1);
  EXPECT_EQ(get_command_output("sh -c 'printf %s \"$AMBREL_MESSAGE$AMBREL_TEST_KEPT\"'"), "kept");
  ::unsetenv("AMBREL_MESSAGE");
  ::unsetenv("AMBREL_TEST_KEPT");
  fs::remove_all(dir);
}

TEST(RunCommand, OutputStreamsAndChildIsolation) {
  // Standard error joins standard output.
  auto both = capture_command("sh -c 'echo out; echo err >&2; exit 2'");
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_EQ(both.status, 2);

  // Lines as they come, an empty one included, the last one without a line break.
  ChildProcess child = start_command("printf 'a\\nb\\n\\nc'");
  std::vector<std::string> lines;
  while (auto l = child.read_line()) lines.push_back(*l);
  EXPECT_EQ(lines, (Words{"a", "b", "", "c"}));
  EXPECT_EQ(child.wait(), 0);

  // No input is inherited (cat ends at once) and no descriptor of ours leaks into the child.
  EXPECT_EQ(capture_command("cat", {}, std::chrono::seconds(20)).output, "");
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  std::string probe = "sh -c 'test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed'";
  EXPECT_EQ(get_command_output(probe), "closed\n");
  close(fd);

  // Invalid UTF-8 in the output does not survive into the text.
  EXPECT_EQ(get_command_output("printf 'ok\\377\\n'"), "ok\xEF\xBF\xBD\n");
}

TEST(RunCommand, TimeoutKillsTheWholeTree) {
  // The child starts a grandchild that holds the output open; both must go.
  auto r = capture_command("sh -c 'echo started; sleep 30 & sleep 30'", {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.status, -9);

  auto quick = capture_command("echo fine", {}, std::chrono::seconds(20));
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.output, "fine\n");

  ChildProcess slow = start_command("sleep 30");
  EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(50)));
  slow.terminate();
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(20)), -15);
}

TEST(TextHelpers, Dosify) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c :
       {Case{"/home/u/My.Model.gcode", "My.g"}, Case{"averylongname.gcode", "averylon.g"}, Case{"short", "short.g"},
        Case{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
             "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.g"},
        Case{"/a.b/c", "c.g"},
        Case{"\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9.gcode",
             "\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9t.g"}}) {
    EXPECT_EQ(dosify(c.in), c.out) << c.in;
  }
}

TEST(TextHelpers, DecodeUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC2\xB0"
            "C \xE2\x82\xAC \xF0\x9F\x98\x80",
            "\xC2\xB0"
            "C \xE2\x82\xAC \xF0\x9F\x98\x80"},
           {"a\xFF"
            "b",
            "a" + R + "b"},
           {"\xC0\xAF", R + R},          // overlong
           {"\xED\xA0\x80", R + R + R},  // surrogate
           {"\xE2\x82", R},              // cut short at the end
           {"\xE2\x82"
            "A",
            R + "A"},
           {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
       }) {
    EXPECT_EQ(decode_utf8(c.in), c.out);
  }
}

TEST(TextHelpers, HexcolorToFloat) {
  using V = std::vector<double>;
  EXPECT_EQ(hexcolor_to_float("#FF8000", 3), (V{1.0, 0.5, 0.0}));
  EXPECT_EQ(hexcolor_to_float("#F80", 3), (V{1.0, 0.53, 0.0}));
  EXPECT_EQ(hexcolor_to_float("#00000080", 4), (V{0.0, 0.0, 0.0, 0.5}));
  EXPECT_EQ(hexcolor_to_float("#FF000080", 3), (V{1.0, 0.0, 0.0}));  // two digits each, the rest unused
  EXPECT_FALSE(hexcolor_to_float("#GG0000", 3));
  EXPECT_FALSE(hexcolor_to_float("#", 3));
  EXPECT_FALSE(hexcolor_to_float("#FF", 3));
  EXPECT_FALSE(hexcolor_to_float("#FFFFFF", 0));
}

TEST(History, RoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("ambrel-history-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "history").string();
  EXPECT_FALSE(read_history_from(file));
  ASSERT_TRUE(write_history_to(file, {"connect /dev/ttyUSB0 115200", "g1 x10  \t", "", "load caf\xC3\xA9.gcode"}));
  EXPECT_EQ(read_history_from(file), (Words{"connect /dev/ttyUSB0 115200", "g1 x10", "", "load caf\xC3\xA9.gcode"}));
  {
    std::ofstream f(file, std::ios::binary);
    f << "a\r\nb  ";  // another system's line ends, no final line break
  }
  EXPECT_EQ(read_history_from(file), (Words{"a", "b"}));
  ASSERT_TRUE(write_history_to(file, {}));
  EXPECT_EQ(read_history_from(file), Words{});
  EXPECT_FALSE(write_history_to((dir / "missing" / "history").string(), {"x"}));
  // a named pipe at the history's place is no history, and is not waited on (the window reads
  // its history as it opens)
  const std::string pipe = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return read_history_from(pipe); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the history was still being read after 10 s";
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(read.get());
  std::filesystem::remove_all(dir);
}

TEST(CommandRunner, RunsInTurnWithoutBlockingTheCaller) {
  std::mutex m;
  std::vector<CommandOutput> results;
  auto keep = [&](const CommandOutput& r) {
    std::lock_guard lock(m);
    results.push_back(r);
  };
  {
    CommandRunner runner(std::chrono::milliseconds(500), 3);
    // The first one outlives its time limit; submitting never waits for it.
    ASSERT_TRUE(runner.submit("sleep 30", {}, keep));
    ASSERT_TRUE(runner.submit("echo $m", {{"$m", "Printer halted"}}, keep));
    ASSERT_TRUE(runner.submit("/no/such/hook", {}, keep));
    // At most three wait: the fourth fits only once the sleeper has left the queue, and the
    // fifth arrives while three wait in any case.
    bool fourth = runner.submit("echo extra", {}, keep);
    EXPECT_FALSE(runner.submit("echo more", {}, keep));
    runner.wait_idle();
    EXPECT_EQ(runner.dropped(), fourth ? 1u : 2u);
  }
  ASSERT_GE(results.size(), 3u);
  EXPECT_TRUE(results[0].timed_out);
  EXPECT_EQ(results[1].output, "Printer halted\n");
  EXPECT_EQ(results[1].status, 0);
  EXPECT_NE(results[2].error.find("/no/such/hook"), std::string::npos) << results[2].error;
}

namespace {
// A report's sensors as (current, target) texts by name.
std::map<std::string, std::pair<std::string, std::string>> sensor_texts(std::string_view line) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [name, reading] : parse_temperature_report(line).sensors)
    out[name] = {reading.current_text, reading.target_text};
  return out;
}
}  // namespace

TEST(TemperatureReport, Grammar) {
  using R = std::map<std::string, std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    R out;
  };
  for (auto& c : std::vector<Case>{
           {"ok T:210.0 /210.0 B:60.0 /60.0 @:0 B@:0", {{"T", {"210.0", "210.0"}}, {"B", {"60.0", "60.0"}}}},
           {"T0:20.5/0.0 T1:-3 B:", {{"T0", {"20.5", "0.0"}}, {"T1", {"-3", ""}}, {"B", {"", ""}}}},
           {"ok T:100 T:150 /200", {{"T", {"150", "200"}}}},
           {"ok B@:0 Bx:12", {}},
           {"wait", {}},
           // a name starts a word
           {"FIRMWARE_NAME:Marlin EXTRUDER_COUNT:1 ABC:2", {}},
           // a slash with no target before the next sensor
           {"ok T:20.0 / B:60.0 /60.0", {{"T", {"20.0", ""}}, {"B", {"60.0", "60.0"}}}},
           // chamber, probe and ambient sensors, as Marlin and Prusa firmware report them
           {"ok T:20.0 /0.0 B:20.0 /0.0 C:35.5 /40.0 T0:20.0 /0.0 @:0 B@:0 P:24.1 A:26.2",
            {{"T", {"20.0", "0.0"}},
             {"B", {"20.0", "0.0"}},
             {"C", {"35.5", "40.0"}},
             {"T0", {"20.0", "0.0"}},
             {"P", {"24.1", ""}},
             {"A", {"26.2", ""}}}},
       }) {
    EXPECT_EQ(sensor_texts(c.in), c.out) << c.in;
  }
  // blanks on either side of the slash, or none, for every sensor and in a report of several
  for (const char* slash : {"/", " /", "/ ", " / ", "  /\t"}) {
    std::string report;
    R expected;
    for (const char* name : {"T", "T0", "T1", "B", "C"}) {
      std::string one = std::string(name) + ":49.99" + slash + "50.00";
      EXPECT_EQ(sensor_texts("ok " + one), (R{{name, {"49.99", "50.00"}}})) << one;
      report += " " + one;
      expected[name] = {"49.99", "50.00"};
    }
    EXPECT_EQ(sensor_texts("ok" + report + " @:0 B@:0"), expected) << report;
  }
}

TEST(TemperatureReport, NumbersPowersAndWaits) {
  auto r = parse_temperature_report("ok T:205.3 /210.0 B:60.1 /60.0 T0:205.3 /210.0 T1:30.0 /0.0 @:127 B@:0 @1:0");
  ASSERT_NE(r.tool(1), nullptr);
  EXPECT_EQ(r.tool(1)->current(), 30.0);
  EXPECT_EQ(r.tool(0)->target(), 210.0);
  EXPECT_EQ(r.bed()->current(), 60.1);
  EXPECT_EQ(r.tool(2), nullptr);
  EXPECT_EQ(r.chamber(), nullptr);
  EXPECT_EQ(r.tool_power(0), "127");
  EXPECT_EQ(r.tool_power(1), "0");
  EXPECT_EQ(r.bed_power(), "0");
  EXPECT_FALSE(r.waiting);
  // a bare T is the first hotend; an empty or unreadable text is no number
  auto w = parse_temperature_report("T:180.2 E:0 W:?");
  EXPECT_TRUE(w.waiting);
  EXPECT_EQ(w.tool(0)->current(), 180.2);
  EXPECT_EQ(w.tool(0)->target(), std::nullopt);
  EXPECT_EQ(w.tool_power(0), std::nullopt);
  for (const char* line : {"ok T:210.0 /210.0", " T:20.0 /0.0 B:20.0 /0.0", "T0:20.0", "ok T:"})
    EXPECT_TRUE(is_temperature_report(line)) << line;
  for (const char* line : {"ok", "EXTRUDER_COUNT:1", "echo:busy: processing", "ok B:60.0"})
    EXPECT_FALSE(is_temperature_report(line)) << line;
}

TEST(PositionReport, Grammar) {
  using O = std::optional<double>;
  struct Case {
    const char* in;
    bool is_report;
    O x, y, z, e;
    bool counts;
    O cx, cy, cz;
  };
  for (const auto& c : std::vector<Case>{
           {"X:10.00 Y:20.00 Z:0.30 E:1.00 Count X:800 Y:1600 Z:24", true, 10, 20, 0.3, 1, true, 800, 1600, 24},
           {"X:10.00 Y:-2.5 Z:0.30 E:0.00 Count X: 100", true, 10, -2.5, 0.3, 0, true, O{}, O{}, O{}},
           {"ok C: X:1.00 Y:2.00 Z:3.00 E:4.00", true, 1, 2, 3, 4, false, O{}, O{}, O{}},
           // six axis words without "Count"
           {"X:1 Y:2 Z:3 X:4 Y:5 Z:6", true, 1, 2, 3, O{}, false, O{}, O{}, O{}},
           {"X:1 Y:2 Z:3", false, 1, 2, 3, O{}, false, O{}, O{}, O{}},
           // an unreadable first X leaves the next one to count
           {"X: Y:2 Z:3 E:1 Count X:7 Y:8 Z:9", true, 7, 2, 3, 1, true, 7, 8, 9},
           {"ok", false, O{}, O{}, O{}, O{}, false, O{}, O{}, O{}},
       }) {
    EXPECT_EQ(is_position_report(c.in), c.is_report) << c.in;
    auto r = parse_position_report(c.in);
    EXPECT_EQ(r.x, c.x) << c.in;
    EXPECT_EQ(r.y, c.y) << c.in;
    EXPECT_EQ(r.z, c.z) << c.in;
    EXPECT_EQ(r.e, c.e) << c.in;
    EXPECT_EQ(r.has_counts, c.counts) << c.in;
    EXPECT_EQ(r.count_x, c.cx) << c.in;
    EXPECT_EQ(r.count_y, c.cy) << c.in;
    EXPECT_EQ(r.count_z, c.cz) << c.in;
  }
}
