// Slicing with an outside slicer: output names, the slicer's words, one run of the slicer
// (status, output file, cancel), the slicer's configuration and the write-back of a default
// preset; the console's `slice` with both Debian slicers.
#include "ambrel/console/slicing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ambrel/base/utils.hpp"
#include "console_fixture.hpp"

using namespace ambrel;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using console_test::read_text;
using console_test::write_text;

namespace {

struct Scratch {
  fs::path dir = link_test::temp_path("slicing");
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Lines of a text, each with its line end, so that a comparison shows every byte.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool have(const char* program) { return find_program(program).has_value(); }

}  // namespace

TEST(SliceNames, TheOutputIsNeverTheModel) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/models/part.STL", "/models/part_export.gcode"},
           {"/models/part.stl", "/models/part_export.gcode"},
           {"cube.OBJ", "cube_export.gcode"},
           {"cube.Obj", "cube_export.gcode"},
           // folders keep their names; only the final ending is the model's
           {"/data/x.stl/parts.obj/part.stl", "/data/x.stl/parts.obj/part_export.gcode"},
           // a name without a model's ending gets the ending added instead of being reused
           {"/models/part", "/models/part_export.gcode"},
           {"/models/part.3mf", "/models/part.3mf_export.gcode"},
           {"/models/.stl", "/models/.stl_export.gcode"},
       })
    EXPECT_EQ(model_to_gcode_filename(in), out) << in;
  for (const char* model : {"a.stl", "A.STL", "b.obj", "/x/B.OBJ"}) EXPECT_TRUE(is_model_file(model)) << model;
  for (const char* other : {"a.gcode", "stl", ".stl", "a.stl.gz", "a.objx"}) EXPECT_FALSE(is_model_file(other)) << other;
}

TEST(SliceCommand, WordsWithoutAShellAndOneLoadPerProfile) {
  // the path goes directly in front of the command: without a final slash the program's name
  // runs into it
  EXPECT_EQ(slice_command_words("/opt/slicer", "slic3r $s --output $o", "/m/a b.stl", "/m/a b_export.gcode"),
            (Words{"/opt/slicerslic3r", "/m/a b.stl", "--output", "/m/a b_export.gcode"}));
  EXPECT_EQ(slice_command_words("/usr/bin/", "prusa-slicer --export-gcode $s --output $o", "/m/$o;rm.stl", "/m/x.gcode",
                                {"/p/print/fine.ini", "/p/filament/pla.ini"}),
            (Words{"/usr/bin/prusa-slicer", "--export-gcode", "/m/$o;rm.stl", "--output", "/m/x.gcode", "--load",
                   "/p/print/fine.ini", "--load", "/p/filament/pla.ini"}));
  EXPECT_THROW(slice_command_words("", "  ", "a.stl", "a.gcode"), CommandError);
  EXPECT_THROW(slice_command_words("", "slic3r \"$s", "a.stl", "a.gcode"), CommandError);
  EXPECT_EQ(slicer_profile_path("/c", "print", "fine.ini"), "/c/print/fine.ini");
  EXPECT_EQ(slicer_profile_path("/c", "print", "/elsewhere/fine.ini"), "/elsewhere/fine.ini");
}

// ---- one run of the slicer ----

namespace {

struct Ran {
  SliceResult result;
  std::string output;
};

Ran run_slicer(const Words& words, const std::string& out, SliceRun* run = nullptr) {
  SliceRun own;
  Ran r;
  r.result = (run ? *run : own).run(words, out, [&](std::string_view chunk) { r.output += chunk; });
  return r;
}

}  // namespace

TEST(SliceRun, StatusAndANewOutputFileDecide) {
  Scratch s;
  const std::string out = (s.dir / "m_export.gcode").string();
  // a slicer that works: its output is handed on as it comes
  Ran ok = run_slicer({"sh", "-c", "echo slicing; echo 'G1 X1' > \"$0\"", out}, out);
  EXPECT_TRUE(ok.result.ok()) << ok.result.failure_text();
  EXPECT_EQ(ok.output, "slicing\n");
  EXPECT_EQ(read_text(out), "G1 X1\n");
  // one that leaves a program running with its output is not waited for
  const auto begin = std::chrono::steady_clock::now();
  Ran lingering = run_slicer({"sh", "-c", "sleep 4 & echo 'G1 X2' > \"$0\"; echo sliced", out}, out);
  EXPECT_TRUE(lingering.result.ok()) << lingering.result.failure_text();
  EXPECT_EQ(lingering.output, "sliced\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));

  struct Case {
    const char* name;
    Words words;
    std::string reason;
    Words last_lines;
  };
  const std::string many = "for i in 1 2 3 4 5 6 7 8 9 10; do echo line $i; done; echo 'Error: bad mesh' >&2; exit 3";
  for (const Case& c : std::vector<Case>{
           {"a failing status, with its last lines (standard error too)",
            {"sh", "-c", many},
            "the slicer ended with status 3",
            {"line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10", "Error: bad mesh"}},
           {"status 0 and the old file untouched", {"sh", "-c", "echo done"}, "the slicer ended without writing a new " + out, {"done"}},
           {"status 0 and an empty file", {"sh", "-c", ": > \"$0\"", out}, "the slicer wrote an empty " + out, {}},
           {"ended by a signal", {"sh", "-c", "kill -9 $$"}, "the slicer was ended by signal 9", {}},
       }) {
    Ran r = run_slicer(c.words, out);
    EXPECT_EQ(r.result.outcome, SliceResult::Outcome::failed) << c.name;
    EXPECT_TRUE(r.result.started) << c.name;
    EXPECT_EQ(r.result.reason, c.reason) << c.name;
    EXPECT_EQ(r.result.last_lines, c.last_lines) << c.name;
  }
  fs::remove(out);
  Ran none = run_slicer({"true"}, out);
  EXPECT_EQ(none.result.reason, "the slicer ended without writing " + out);
  EXPECT_FALSE(fs::exists(out));

  // a slicer that is not there names the settings to change
  Ran missing = run_slicer({"no-such-slicer-here", "a.stl"}, out);
  EXPECT_FALSE(missing.result.started);
  EXPECT_EQ(missing.result.reason,
            "the slicer \"no-such-slicer-here\" is not installed or not found. Install it, or change the setting "
            "slicecommand (and slicecommandpath, which is put directly in front of it) to the slicer you use.");
  Ran folder = run_slicer({"/opt/slicerslic3r"}, out);
  EXPECT_FALSE(folder.result.started);
  EXPECT_EQ(read_text(out), "");  // the empty file of the case above, untouched
}

TEST(SliceRun, CancelEndsTheSlicerAndWhatItStarted) {
  Scratch s;
  const std::string out = (s.dir / "m_export.gcode").string();
  for (const char* script : {
           "echo started; sleep 30; echo 'G1' > \"$0\"",
           // one that ignores SIGTERM is killed a few seconds later
           "trap '' TERM; echo started; sleep 30 & wait; sleep 30; echo 'G1' > \"$0\"",
       }) {
    SCOPED_TRACE(script);
    SliceRun run;
    std::promise<void> started;
    bool told = false;
    auto begin = std::chrono::steady_clock::now();
    auto future = std::async(std::launch::async, [&] {
      return run.run({"sh", "-c", script, out}, out, [&](std::string_view chunk) {
        if (!told && chunk.find("started") != std::string_view::npos) {
          told = true;
          started.set_value();
        }
      });
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    run.cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    SliceResult result = future.get();
    EXPECT_EQ(result.outcome, SliceResult::Outcome::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    EXPECT_FALSE(fs::exists(out));
  }
  // a cancel before the start starts nothing
  SliceRun early;
  early.cancel();
  EXPECT_EQ(early.run({"sh", "-c", "echo G1 > \"$0\"", out}, out, {}).outcome, SliceResult::Outcome::cancelled);
  EXPECT_FALSE(fs::exists(out));
}

// ---- the slicer's configuration ----

TEST(SlicerConfigFile, VersionsComparedNumberByNumber) {
  for (const auto& [a, b, sign] : std::vector<std::tuple<const char*, const char*, int>>{
           {"1.39.1", "1.3.0", 1},
           {"1.2.9", "1.3.0", -1},
           {"1.3.0", "1.3", 0},
           {"1.10", "1.9", 1},
           {"2.5.0+linux-x64-GTK3", "1.3.0", 1},
           {"1.3.0-dev", "1.3.0", 0},
           {"", "1.3.0", -1},
           {"abc", "0", 0},
       }) {
    EXPECT_EQ(compare_versions(a, b), sign) << a << " vs " << b;
    EXPECT_EQ(compare_versions(b, a), -sign) << b << " vs " << a;
  }
}

TEST(SlicerConfigFile, DefaultPresetsByVersionAndKeysWithoutCase) {
  for (const auto& [version, expected] : std::vector<std::pair<const char*, const char*>>{
           {"1.2.9", "fine"}, {"1.39.1", "fine.ini"}, {"2.5.0+linux-x64-GTK3", "fine.ini"}}) {
    SlicerConfig c = SlicerConfig::parse(std::string("Version = ") + version + "\n[presets]\nPrint = fine\n");
    EXPECT_EQ(c.default_profile("print"), expected) << version;
    EXPECT_EQ(c.default_profile("filament"), std::nullopt);
  }
  EXPECT_EQ(SlicerConfig::parse("version = 1.3.0\n").default_profile("print"), std::nullopt);
  EXPECT_EQ(SlicerConfig::parse("version = 1.3.0\n[presets]\nprint =\n").default_profile("print"), std::nullopt);
  SlicerConfig old = SlicerConfig::parse("version = 1.2.9\n[presets]\nprint = fine\n");
  ASSERT_TRUE(old.set_default_profile("print", "/c/print/coarse.ini"));
  EXPECT_EQ(old.text(), "version = 1.2.9\n[presets]\nprint = coarse.ini\n");
}

TEST(SlicerProfiles, OneFilePerProfileSortedByPath) {
  Scratch s;
  fs::create_directories(s.dir / "print" / "sub.ini");
  for (const char* name : {"b.ini", "a.ini", "notes.txt", "C.ini"}) write_text(s.dir / "print" / name, "x = 1\n");
  EXPECT_EQ(list_slicer_profiles(s.dir.string(), "print"),
            (Words{(s.dir / "print/C.ini").string(), (s.dir / "print/a.ini").string(), (s.dir / "print/b.ini").string()}));
  EXPECT_TRUE(list_slicer_profiles(s.dir.string(), "printer").empty());
}

// The write-back changes one line of the slicer's real configuration (as the slicers write it,
// made here by the slicers themselves) and keeps every other byte; the file as it was is kept.
TEST(SlicerWriteBack, OnlyThePresetLineChangesAndTheOriginalIsKept) {
  Scratch s;
  struct Slicer {
    const char* program;
    const char* version;
  };
  int checked = 0;
  for (const Slicer& slicer : {Slicer{"prusa-slicer", "2.5.0+linux-x64-GTK3"}, Slicer{"slic3r", "1.3.0"}}) {
    if (!have(slicer.program)) continue;
    SCOPED_TRACE(slicer.program);
    const fs::path saved = s.dir / (std::string(slicer.program) + ".ini");
    auto made = capture_command(std::string(slicer.program) + " --save $o", {{"$o", saved.string()}},
                                std::chrono::seconds(120));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string generated = read_text(saved);
    ASSERT_GT(lines_of(generated).size(), 100u);
    // the main file: the slicer's keys with its version among them, then its presets
    const std::string original = generated + "version = " + slicer.version +
                                 "\n\n[presets]\nfilament = Generic PLA\nprint = 0.20mm NORMAL\nprinter = My MK3\n"
                                 "\n[recent]\n; a comment the slicer keeps\nskein_directory = /home/u/models\n";
    const fs::path main = s.dir / (std::string(slicer.program) + "-main.ini");
    write_text(main, original);
    ::chmod(main.c_str(), 0600);
    std::string error;
    ASSERT_FALSE(write_default_preset(main.string(), "print", (s.dir / "print" / "0.15mm Fine #2.ini").string(), error))
        << error;
    EXPECT_EQ(error, "");
    const std::string text = read_text(main);
    std::vector<std::string> before = lines_of(original), after = lines_of(text);
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      ++changed;
      EXPECT_EQ(before[i], "print = 0.20mm NORMAL\n");
      EXPECT_EQ(after[i], "print = 0.15mm Fine #2\n");
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(read_text(main.string() + SLICER_CONFIG_BACKUP_SUFFIX), original);
    struct stat st {};
    ASSERT_EQ(::stat(main.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file's permissions stay
    std::string e2;
    auto reread = SlicerConfig::read(main.string(), e2);
    ASSERT_TRUE(reread) << e2;
    EXPECT_EQ(reread->default_profile("print"), "0.15mm Fine #2.ini");
    ++checked;
  }
  if (!checked) GTEST_SKIP() << "needs Debian's prusa-slicer or slic3r";

  // a main file without presets gets the section; a name that would break the file's lines is
  // refused and nothing is written; an unreadable file says so
  const fs::path bare = s.dir / "bare.ini";
  write_text(bare, "# slicer\r\nversion = 1.39.1\r\n");
  std::string error;
  ASSERT_FALSE(write_default_preset(bare.string(), "printer", "/c/printer/MK3.ini", error)) << error;
  EXPECT_EQ(read_text(bare), "# slicer\r\nversion = 1.39.1\r\n[presets]\r\nprinter = MK3\r\n");
  const std::string kept = read_text(bare);
  EXPECT_TRUE(write_default_preset(bare.string(), "print", "/c/print/bad\nname.ini", error));
  EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
  EXPECT_EQ(read_text(bare), kept);
  EXPECT_TRUE(write_default_preset((s.dir / "none.ini").string(), "print", "/c/print/a.ini", error));
  EXPECT_NE(error.find("Could not read"), std::string::npos) << error;
}

// ---- the console's `slice` ----

namespace {
struct ConsoleSlice : console_test::Console {
  bool logged_with(const std::string& part) {
    std::lock_guard lock(records_mutex);
    for (const auto& r : records)
      if (r.find(part) != std::string::npos) return true;
    return false;
  }
};
}  // namespace

TEST_F(ConsoleSlice, PrusaSlicerAndFailuresAndAnInterrupt) {
  const fs::path model = home / "Cube.STL";
  fs::copy_file(std::string(AMBREL_FIXTURES) + "/cube20_binary.stl", model);
  if (have("prusa-slicer")) {
    c->onecmd("set slicecommand prusa-slicer --export-gcode $s --output $o");
    c->onecmd("slice " + model.string());
    ASSERT_TRUE(logged("Loading sliced file.")) << last_record();
    ASSERT_TRUE(c->fgcode);
    EXPECT_EQ(c->filename.get(), (home / "Cube_export.gcode").string());
    EXPECT_NEAR(*c->fgcode->width, 20.0, 15.0);
  }
  auto loaded = c->fgcode.get();
  // a failing slicer: its reason and last lines, nothing loaded
  clear_records();
  c->onecmd("set slicecommand sh -c \"echo 'Error: no mesh in $s'; exit 2\"");
  c->onecmd("slice " + model.string());
  EXPECT_TRUE(logged("[ERROR] Slicing failed: the slicer ended with status 2\nThe slicer's last output:\n  Error: no "
                     "mesh in " +
                     model.string()))
      << last_record();
  EXPECT_FALSE(logged("Loading sliced file."));
  EXPECT_EQ(c->fgcode.get(), loaded);
  // not installed
  c->onecmd("set slicecommand slic3r-not-here $s --output $o");
  c->onecmd("slice " + model.string());
  EXPECT_TRUE(logged_with("is not installed or not found")) << last_record();
  // an interrupt ends a slicer that takes long
  clear_records();
  c->onecmd("set slicecommand sh -c \"echo started; sleep 30\"");
  auto begin = std::chrono::steady_clock::now();
  c->post_command("slice " + model.string());
  // once the slice has begun, an interrupt reaches it (however soon after the start it comes)
  for (int i = 0; i < 1000 && !logged_with("Slicing file: "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c->interrupt_command();
  ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  EXPECT_TRUE(logged("[ERROR] Slicing cancelled: nothing was loaded.")) << last_record();
  EXPECT_EQ(c->fgcode.get(), loaded);
}
