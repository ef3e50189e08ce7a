// The standalone viewers `gviz` and `gcview` and the standalone `excluder` run as programs: a fixture file keeps them running
// with their window up; a missing argument, a file that cannot be read or is not G-code, no
// display and (for the 3D viewer) a display without OpenGL each end them at once with one clear
// line and a non-zero status. Beside them, the 3D viewer's progress sweep (its 21 sample lines
// and the order it marks them in) and the two windows the programs open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ambrel/base/process.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "gui_fixture.hpp"
#include "ambrel/gui/viz/viewer_programs.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ambrel;
using namespace ambrel::gui;
using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }
std::string program(const char* name) { return std::string(AMBREL_BIN_DIR) + "/" + name; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Outcome {
  std::optional<int> status;  // none: still running when the time was up (then stopped)
  std::string output;         // standard output and error
};

// Runs the words for at most `limit`, with `environment` over ours.
Outcome run(const std::vector<std::string>& words, std::chrono::milliseconds limit, const Environment& environment = {}) {
  ChildProcess child = spawn_words(words, Redirect::pipe, Redirect::to_stdout, true, environment);
  Outcome result;
  result.status = child.wait_for(limit);
  if (!result.status) {
    child.terminate();
    child.wait();
  }
  result.output = child.read_all();
  return result;
}

struct ViewerPrograms : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("ambrel-viewers-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
};

// What a viewer refuses, before any window opens (no display is needed for it).
TEST_F(ViewerPrograms, RefuseWhatTheyCannotShow) {
  const std::string fifo = (dir / "pipe.gcode").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = write("empty.gcode", "").string();
  const std::string comments = write("comments.gcode", "; only a comment\nM104 S200\nM140 S60\n").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no argument", {}, 2, "usage: {} FILE.gcode"},
      {"two arguments", {fixture("cube20_slic3r.gcode"), fixture("cube20_prusaslicer.gcode")}, 2,
       "usage: {} FILE.gcode"},
      {"a file that is not there", {(dir / "missing.gcode").string()}, 1,
       "{}: Could not read " + (dir / "missing.gcode").string() + ": No such file or directory"},
      {"a folder", {dir.string()}, 1, "{}: Could not read " + dir.string() + ": it is a folder, not a file"},
      {"a named pipe", {fifo}, 1, "{}: Could not read " + fifo + ": "},
      {"a binary file", {fixture("cube20_binary.stl")}, 1, "not UTF-8 text"},
      {"text without G-code", {fixture("cube20_ascii.stl")}, 1,
       "{}: " + fixture("cube20_ascii.stl") + " is not a G-code file: it holds no moves"},
      {"G-code without a move", {comments}, 1, "is not a G-code file: it holds no moves"},
      {"an empty file", {empty}, 1, "is not a G-code file: it holds no moves"},
  };
  for (const char* name : {"gviz", "gcview", "excluder"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      std::vector<std::string> words{program(name)};
      words.insert(words.end(), c.args.begin(), c.args.end());
      Outcome r = run(words, 10s);
      ASSERT_TRUE(r.status) << "still running:\n" << r.output;
      EXPECT_EQ(*r.status, c.status) << r.output;
      std::string message = c.message;
      if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, name);
      EXPECT_TRUE(contains(r.output, message)) << r.output;
      EXPECT_LE(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line:\n" << r.output;
    }
    SCOPED_TRACE(name);
    Outcome help = run({program(name), "--help"}, 10s);
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_EQ(help.output, std::string("usage: ") + name + " FILE.gcode\n");
    Outcome no_display = run({program(name), fixture("cube20_slic3r.gcode")}, 10s, {{"DISPLAY", ""}});
    EXPECT_EQ(no_display.status, 1) << no_display.output;
    EXPECT_EQ(no_display.output, std::string(name) + ": cannot open display \"\"\n");
  }
}

// With a fixture on a display that has OpenGL (the tests' own X server), each viewer stays up
// until it is stopped, and writes nothing: no warning of the toolkit, no figures of its own.
TEST_F(ViewerPrograms, ShowAFixtureUntilClosed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  for (const char* name : {"gviz", "gcview", "excluder"}) {
    SCOPED_TRACE(name);
    Outcome r = run({program(name), fixture("cube20_prusaslicer.gcode")}, 3s);
    EXPECT_FALSE(r.status) << "ended with " << r.status.value_or(0) << ":\n" << r.output;
    EXPECT_EQ(r.output, "");  // no warning of the toolkit, no debugging figures
  }
}

// On an X server without its GLX extension the 3D viewer says that it cannot show the 3D view
// and ends with status 1; the 2D viewer needs no OpenGL and stays up.
TEST_F(ViewerPrograms, WithoutOpenGLOnlyThe3DViewerGivesUp) {
  // A private server of the program's own, that picks a free display number itself (one chosen
  // beforehand, as xvfb-run -a does, can be taken meanwhile by a server of a test running beside
  // this one), and resets when its last client leaves, as xvfb-run's does.
  struct Server {
    ChildProcess x = spawn_words(
        {"Xvfb", "-displayfd", "1", "-extension", "GLX", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        Redirect::pipe, Redirect::null);
    ~Server() {
      x.terminate();
      if (!x.wait_for(5s)) {
        x.kill();
        x.wait();
      }
    }
  };
  for (const char* name : {"gcview", "gviz"}) {
    SCOPED_TRACE(name);
    const bool gl = std::string(name) == "gcview";
    Server server;
    const std::optional<std::string> number = server.x.read_line();
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    // the 3D viewer ends by itself, however long a busy machine takes to get there; the 2D one
    // must still be up after a few seconds
    Outcome r = run({program(name), fixture("cube20_slic3r.gcode")}, gl ? 120s : 6s, {{"DISPLAY", ":" + *number}});
    if (gl) {
      ASSERT_TRUE(r.status) << r.output;
      EXPECT_EQ(*r.status, 1) << r.output;
      EXPECT_TRUE(contains(r.output, "gcview: cannot show the 3D view: no usable OpenGL display")) << r.output;
    } else {
      EXPECT_FALSE(r.status) << "ended with " << r.status.value_or(0) << ":\n" << r.output;
    }
  }
}

// The 21 sample lines of a sliced file: its first move, 19 lines spread evenly over the flat
// index (the last of them may fall into the end code, after the last move), its last move.
TEST(ProgressSweep, SamplesTheFileFromFirstToLastMove) {
  auto gcode = load_program_for_view(fixture("cube20_slic3r.gcode"));
  const size_t n = gcode->size();
  auto is_move = [&](size_t i) {
    auto [layer, line] = gcode->idxs(i);
    const Line* record = gcode->record(layer, line).as_line();
    return record && record->is_move();
  };
  const std::vector<size_t> lines = progress_sample_lines(*gcode);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_TRUE(is_move(lines.front()));
  for (size_t i = 0; i < lines.front(); ++i) EXPECT_FALSE(is_move(i)) << i;
  EXPECT_TRUE(is_move(lines.back()));
  for (size_t i = lines.back() + 1; i < n; ++i) EXPECT_FALSE(is_move(i)) << i;
  for (size_t i = 1; i <= 19; ++i) EXPECT_EQ(lines[i], i * (n - 1) / 20) << i;
  EXPECT_LT(lines.front(), lines[1]);

  // a single move: every sample is that line or one of the few lines around it
  auto one = std::make_shared<GCode>(std::vector<std::string>{"G28", "G1 X10 Y10", "M84"});
  const auto few = progress_sample_lines(*one);
  ASSERT_EQ(few.size(), 21u);
  EXPECT_EQ(few.front(), 1u);
  EXPECT_EQ(few.back(), 1u);
  EXPECT_TRUE(progress_sample_lines(GCode(std::vector<std::string>{"M104 S200", "; nothing else"})).empty());
}

// Every tick marks the next sample in the viewer, and after the last the first again.
TEST(ProgressSweep, MarksTheSamplesInTurnAndStartsOver) {
  struct Recorder : BaseViz {
    std::vector<size_t> marked;
    void set_current_gline(size_t flat_index) override { marked.push_back(flat_index); }
  } viewer;
  std::vector<size_t> lines(21);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = 100 + 7 * i;
  ProgressSweep sweep(viewer, lines);
  for (int tick = 0; tick < 23; ++tick) sweep.Notify();
  std::vector<size_t> want = lines;
  want.push_back(lines[0]);
  want.push_back(lines[1]);
  EXPECT_EQ(viewer.marked, want);
  EXPECT_EQ(sweep.next(), 2u);

  ProgressSweep idle(viewer, {});
  idle.Notify();  // a program without moves marks nothing
  EXPECT_EQ(viewer.marked.size(), want.size());
}

// The standalone 3D viewer's window: "G-Code Viewer" on the 200 x 200 x 100 mm bed with the file
// loaded, its printed part moving through the sample lines every 500 ms, so that two pictures a
// second apart differ; the 2D viewer's window shows the file's first layer.
TEST(StandaloneWindows, The3DWindowMarksProgressInTurn) {
  auto program = load_program_for_view(fixture("cube20_prusaslicer.gcode"));
  const std::vector<size_t> lines = progress_sample_lines(*program);
  auto* frame = dynamic_cast<GcodeViewFrame*>(make_gcview_window(program));
  ASSERT_NE(frame, nullptr);
  frame->Show();
  EXPECT_EQ(frame->GetTitle(), "G-Code Viewer");
  EXPECT_EQ(frame->glpanel->build_dimensions, default_build_dimensions);
  ASSERT_TRUE(gui_test::pump_until([&] {
    auto model = frame->current_model();
    return model && model->fully_loaded() && model->initialized();
  })) << "the file is not drawn";
  auto model = frame->current_model();
  // what each sample marks, and the marks seen over three seconds
  std::vector<uint32_t> marks;
  for (size_t line : lines) marks.push_back(model->moves_through_line(uint32_t(line)));
  std::vector<uint32_t> seen;
  std::vector<wxImage> pictures;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    gui_test::pump(20);
    if (seen.empty() || seen.back() != model->printed_until) {
      seen.push_back(model->printed_until);
      if (pictures.size() < 2 && seen.size() >= 2) pictures.push_back(frame->glpanel->snapshot());
    }
  }
  // about six ticks, each the next sample (equal neighbours show as one mark)
  ASSERT_GE(seen.size(), 4u) << "progress does not move";
  auto first = std::find(marks.begin(), marks.end(), seen[1]);
  ASSERT_NE(first, marks.end());
  size_t at = size_t(first - marks.begin());
  for (size_t i = 2; i < seen.size(); ++i) {
    do at = (at + 1) % marks.size();
    while (marks[at] == marks[(at + marks.size() - 1) % marks.size()]);
    EXPECT_EQ(seen[i], marks[at]) << "mark " << i;
  }
  ASSERT_EQ(pictures.size(), 2u);
  ASSERT_TRUE(pictures[0].IsOk() && pictures[1].IsOk());
  ASSERT_EQ(pictures[0].GetSize(), pictures[1].GetSize());
  size_t changed = 0;
  const unsigned char *a = pictures[0].GetData(), *b = pictures[1].GetData();
  for (long i = 0; i < long(pictures[0].GetWidth()) * pictures[0].GetHeight(); ++i)
    if (a[3 * i] != b[3 * i] || a[3 * i + 1] != b[3 * i + 1] || a[3 * i + 2] != b[3 * i + 2]) ++changed;
  EXPECT_GT(changed, 20u) << "the printed part looks the same";
  frame->Destroy();
  gui_test::pump(50);

  wxFrame* flat = make_gviz_window(program);
  auto* window = dynamic_cast<GvizWindow*>(flat);
  ASSERT_NE(window, nullptr);
  flat->Show();
  gui_test::pump(100);
  EXPECT_EQ(flat->GetTitle(), "G-Code Viewer");
  EXPECT_GT(window->p().viz_layer_count(), 10u);
  flat->Destroy();
  gui_test::pump(50);
}

}  // namespace
