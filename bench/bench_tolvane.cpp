// The graphical host's main window under load, each figure against a baseline measured in the
// same run:
//  - streaming: the window prints about 100,000 lines of real slicer output (the fixture G-code
//    files in turn) to the bundled virtual printer on a loopback TCP port, which answers at once;
//    the baseline is the console program `larrick`, run as a child process, printing the same
//    file to a fresh virtual printer. Both are timed from their "Print started at" record to
//    their "Print ended at" record (the link's start and end callbacks) and both count the
//    program lines the printer accepted. The rounds take turns (larrick, window, larrick, ...),
//    so a machine getting busier or quieter moves both;
//  - event-loop latency: while the window prints, a one-shot 10 ms timer on the GUI thread,
//    started again each time it fires, records how late it came;
//  - loading: a file of about a million lines (the PrusaSlicer cube 280 times over, its heights
//    shifted; the same file bench_gviz draws) loaded through the window's own load, against
//    GCode::load_file of the same file with the same options (deferred, publishing its view),
//    which is printed in turn against the tight parse loop of bench_gcoder (the limit of the
//    chain), taking turns; the time from starting the window's load to the embedded 2D view having
//    its first layer drawn and every layer drawn (with --viz 3D: the embedded 3D view, its first
//    layer uploaded and its whole model built and uploaded), and the event loop's lateness;
//  - turning (with --viz 3D): frames of the embedded 3D view turning about the loaded model, in the
//    default window and maximised: while a drag turns it (real mouse events; the view draws its
//    quick form) against a bare loop drawing the same line list from the same vertex arrays in the
//    same context, and still (the full model) against the bare loop drawing the same triangle list;
//    and the time from letting the button go to the full model drawn. Each frame counts as a round.
//
// The window runs under a wx application of its own in a fresh home folder, configured by an rc
// file (no RPC server, the 2D view embedded). While it lives it captures the standard output, so
// the figures go to a copy of the real one.
//
// Needs an X display (run it under xvfb-run):
//   AMBREL_BENCH_DATA=build/bench-data xvfb-run -a build/bin/bench_tolvane [--rounds N] [--only stream|load]
// The load figures print their median and range over N rounds (default 2), the ratios those of
// the medians with the range the rounds allow (bench_report.hpp).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glm/gtc/type_ptr.hpp>
#include <wx/display.h>
#include <wx/wx.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gl/glstate.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/model/gcoder.hpp"
#include "bench_data.hpp"
#include "bench_report.hpp"
#include "bench_tight.hpp"
#include "bench_window.hpp"
#include "bench_wx.hpp"

using namespace ambrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench_window::say;
using bench_wx::run_for;
using bench_wx::run_until;

constexpr size_t PRINT_FILE_LINES = 100000;  // file lines (comments included) of the printed file
constexpr int LATENCY_PERIOD_MS = 10;
constexpr double ONLINE_TIMEOUT = 10, PRINT_TIMEOUT = 300, LOAD_TIMEOUT = 120;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

using bench_data::data_dir;
using bench_data::read_file;

fs::path bin_dir() {
  if (const char* d = std::getenv("AMBREL_BIN_DIR"); d && *d) return d;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return AMBREL_BIN_DIR;
}

// Real slicer output: the fixture G-code files, in turn, until the file holds about
// PRINT_FILE_LINES lines.
fs::path print_program() {
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(AMBREL_FIXTURES))
    if (e.path().extension() == ".gcode") {
      std::string text = read_file(e.path());
      if (!text.empty() && text.back() != '\n') text += '\n';
      parts.push_back(std::move(text));
    }
  if (parts.empty()) throw std::runtime_error(fmt::format("no G-code fixtures in {}", AMBREL_FIXTURES));
  std::sort(parts.begin(), parts.end());
  fs::path file = data_dir() / "tolvane-print.gcode";
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  for (size_t i = 0, lines = 0; lines < PRINT_FILE_LINES; i = (i + 1) % parts.size()) {
    stream << parts[i];
    lines += size_t(std::count(parts[i].begin(), parts[i].end(), '\n'));
  }
  if (!stream.flush()) throw std::runtime_error("could not write " + file.string());
  return file;
}

// ---------------------------------------------------------------- the virtual printer

// build/bin/virtualprinter on a free loopback port, heating and homing at once; it keeps its
// counters in `stats`.
class Printer {
 public:
  explicit Printer(const fs::path& stats) : stats_(stats) {
    std::error_code ec;
    fs::remove(stats_, ec);
    child_ = spawn_words({(bin_dir() / "virtualprinter").string(), "--tcp", "0", "--heat-rate", "1000000", "--speed",
                          "1000", "--stats", stats_.string()},
                         Redirect::pipe, Redirect::null);
    auto line = child_.read_line();
    if (!line || line->empty()) throw std::runtime_error("virtualprinter did not start");
    address = *line;
  }
  ~Printer() { stop(); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Stops the printer; the program lines it accepted (its "program_lines" counter).
  std::optional<long> stop() {
    if (child_.running()) {
      child_.terminate();
      if (!child_.wait_for(std::chrono::seconds(3))) {
        child_.kill();
        child_.wait();
      }
    }
    std::ifstream in(stats_);
    std::string name;
    long value;
    while (in >> name >> value)
      if (name == "program_lines") return value;
    return std::nullopt;
  }

  std::string address;

 private:
  fs::path stats_;
  ChildProcess child_;
};

// ---------------------------------------------------------------- figures

struct StreamRun {
  bool ok = false;
  std::string problem;
  double seconds = 0;
  long lines = 0;  // program lines the printer accepted
  double lines_per_s() const { return seconds > 0 ? double(lines) / seconds : 0; }
};

constexpr const char* STARTED = "Print started at";
constexpr const char* ENDED = "Print ended at";

// larrick loads the file, connects, prints, follows the print with `monitor` (which returns once
// it has ended) and exits; its records are read from its output as they come, each stamped on
// arrival. It has a home of its own and an empty rc file, so nothing of the user's applies.
StreamRun larrick_print(const fs::path& program) {
  StreamRun run;
  Printer printer(data_dir() / "tolvane-bench-larrick.stats");
  fs::path home = data_dir() / "tolvane-bench-larrick-home";
  fs::remove_all(home);
  fs::create_directories(home);
  fs::path rc = home / "larrickrc";
  std::ofstream(rc).close();
  std::vector<std::string> words{"env",
                                 "HOME=" + home.string(),
                                 "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                 "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                 "LANGUAGE=C",
                                 (bin_dir() / "larrick").string(),
                                 "-c",
                                 rc.string(),
                                 "-e",
                                 "set rpc_server False",
                                 "-e",
                                 "load " + program.string(),
                                 "-e",
                                 fmt::format("connect {} 250000", printer.address),
                                 "-e",
                                 "block_until_online",
                                 "-e",
                                 "print",
                                 "-e",
                                 "monitor 0.5",
                                 "-e",
                                 "exit"};
  ChildProcess child = spawn_words(words, Redirect::pipe, Redirect::to_stdout);
  std::optional<Clock::time_point> started, ended;
  std::string pending, tail;
  const auto deadline = Clock::now() + std::chrono::seconds(int(PRINT_TIMEOUT));
  for (bool eof = false; !eof;) {
    if (Clock::now() > deadline) {
      run.problem = "larrick did not finish in time";
      break;
    }
    pollfd p{child.output_fd(), POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(child.output_fd(), buffer, sizeof buffer);
    const auto now = Clock::now();
    if (got <= 0) {
      eof = true;
      continue;
    }
    pending.append(buffer, size_t(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      if (!started && line.find(STARTED) != std::string_view::npos) started = now;
      if (!ended && line.find(ENDED) != std::string_view::npos) ended = now;
      tail = std::string(line);
    }
  }
  if (child.running() && !child.wait_for(std::chrono::seconds(10))) {
    child.kill();
    child.wait();
  }
  auto lines = printer.stop();
  if (!started || !ended) {
    if (run.problem.empty())
      run.problem = fmt::format("larrick's print did not {} (last line: {})", started ? "end" : "start", tail);
    return run;
  }
  run.ok = true;
  run.seconds = seconds(*ended - *started);
  run.lines = lines.value_or(0);
  return run;
}

// The window, with its print's start and end records stamped as they are logged (on the link's
// threads, where larrick's are printed).
class BenchWindow : public TolvaneWindow {
 public:
  using TolvaneWindow::TolvaneWindow;
  std::atomic<int64_t> started{0}, ended{0};  // steady clock ticks; 0: not yet
  void log_message(const std::string& message) override {
    const int64_t now = Clock::now().time_since_epoch().count();
    if (message.rfind(STARTED, 0) == 0) started = now;
    if (message.rfind(ENDED, 0) == 0) ended = now;
    TolvaneWindow::log_message(message);
  }
};

Clock::time_point at(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// A one-shot timer on the GUI thread, started again each time it fires: how late each tick came.
class LatencySampler {
 public:
  LatencySampler() {
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      const auto now = Clock::now();
      samples.emplace_back(now, std::chrono::duration<double, std::milli>(now - due_).count());
      arm();
    });
  }
  ~LatencySampler() { timer_.Stop(); }
  void start() {
    samples.clear();
    arm();
  }
  void stop() { timer_.Stop(); }
  // The lateness (ms) of the ticks that came between `from` and `to`.
  std::vector<double> between(Clock::time_point from, Clock::time_point to) const {
    std::vector<double> v;
    for (const auto& [t, late] : samples)
      if (t >= from && t <= to) v.push_back(std::max(0.0, late));
    return v;
  }
  std::vector<std::pair<Clock::time_point, double>> samples;

 private:
  void arm() {
    due_ = Clock::now() + std::chrono::milliseconds(LATENCY_PERIOD_MS);
    timer_.StartOnce(LATENCY_PERIOD_MS);
  }
  wxTimer timer_;
  Clock::time_point due_;
};

// The window (its program already loaded) connects to a fresh printer, prints, disconnects.
StreamRun window_print(BenchWindow* w, std::vector<double>& latencies) {
  StreamRun run;
  Printer printer(data_dir() / "tolvane-bench-window.stats");
  w->started = 0;
  w->ended = 0;
  w->serialport->SetValue(wxString::FromUTF8(printer.address));
  w->baud->SetValue("250000");
  w->connectbtn_cb();
  if (!run_until([&] { return w->p->online.load(); }, ONLINE_TIMEOUT)) {
    run.problem = "the window did not come online";
    return run;
  }
  run_for(0.3);  // the connection's own traffic settles
  LatencySampler sampler;
  sampler.start();
  w->printfile();
  bool done = run_until([&] { return w->ended != 0 && !w->p->printing; }, PRINT_TIMEOUT);
  sampler.stop();
  if (!done) run.problem = w->started != 0 ? "the window's print did not end" : "the window's print did not start";
  w->connectbtn_cb();
  run_until([&] { return !w->p->printer(); }, ONLINE_TIMEOUT);
  auto lines = printer.stop();
  if (!done) return run;
  auto from = at(w->started), to = at(w->ended);
  auto late = sampler.between(from, to);
  latencies.insert(latencies.end(), late.begin(), late.end());
  run.ok = true;
  run.seconds = seconds(to - from);
  run.lines = lines.value_or(0);
  return run;
}

// GCode::load_file alone, with the window's options: deferred, publishing its view.
double baseline_load(const fs::path& file) {
  GCodeOptions options;
  options.deferred = true;
  options.publish_view = true;
  auto program = std::make_shared<GCode>(options);
  const auto home = get_home_pos(default_build_dimensions);
  const auto t0 = Clock::now();
  program->load_file(file.string(), home);
  return seconds(Clock::now() - t0);
}

// The tight parse loop of bench_gcoder over the same file: the limit of the whole chain.
double tight_load(const fs::path& file) {
  const auto t0 = Clock::now();
  auto [buf, size] = tight::read(file.c_str());
  tight::Result r = tight::load(buf.get(), size);
  benchmark::DoNotOptimize(r.lines);
  return seconds(Clock::now() - t0);
}

struct LoadRun {
  bool ok = false;
  std::string problem;
  double seconds = 0;      // until the load has ended (print_source set, the load report logged)
  double first_layer = 0;  // until the embedded view has drawn a layer
  double all_layers = 0;   // until every layer is drawn (2D) or built and uploaded (3D)
  size_t lines = 0;
  size_t model_bytes = 0;  // the 3D model's CPU-side arrays
};

// Starts the window's load of `file` at `t0` and runs the event loop until the load has ended
// and `view_done` (asked at each check) holds, sampling the loop's lateness meanwhile. Fills in
// what both viewers' runs report; false (with `run.problem`) when the load did not end or failed.
bool timed_load(BenchWindow* w, const fs::path& file, std::vector<double>& stalls,
                const std::function<bool(Clock::time_point)>& view_done, LoadRun& run, Clock::time_point& t0) {
  const auto before = w->print_source.get();
  std::optional<Clock::time_point> end;
  LatencySampler sampler;
  t0 = Clock::now();
  sampler.start();
  w->load_gcode_async(file.string());
  bool done = run_until(
      [&] {
        const auto now = Clock::now();
        const bool shown = view_done(now);
        if (!end && !w->loading_gcode) end = now;
        return shown && end;
      },
      LOAD_TIMEOUT);
  sampler.stop();
  const auto program = w->print_source.get();
  if (!done || !end) {
    run.problem = "the load did not end";
    return false;
  }
  if (!program || program == before) {
    run.problem = "the load failed";
    return false;
  }
  auto late = sampler.between(t0, *end);
  stalls.insert(stalls.end(), late.begin(), late.end());
  run.ok = true;
  run.seconds = seconds(*end - t0);
  run.lines = program->size();
  return true;
}

LoadRun window_load(BenchWindow* w, const fs::path& file, std::vector<double>& stalls) {
  LoadRun run;
  auto* view = dynamic_cast<gui::Gviz*>(w->gviz);
  if (!view) {
    run.problem = "the window has no embedded 2D view";
    return run;
  }
  // an empty view first, so the first layer it draws is this load's
  view->clear();
  view->post_refresh();
  if (!run_until([&] { return view->painted_layers() == 0; }, 5)) {
    run.problem = "the cleared view was not repainted";
    return run;
  }
  run_for(0.2);
  std::optional<Clock::time_point> first;
  Clock::time_point t0;
  const bool ok = timed_load(
      w, file, stalls,
      [&](Clock::time_point now) {
        if (!first && view->painted_layers() > 0) first = now;
        return first.has_value();
      },
      run, t0);
  if (!ok) return run;
  run.first_layer = seconds(*first - t0);
  // every layer with moves on the view's bitmap (the fill-in may go on after the load's end)
  size_t layers = 0;
  if (auto program_view = w->fgcode.get()->view())
    for (auto& slice : program_view->slices()) layers += !slice->moves().empty();
  if (!run_until([&] { return view->painted_layers() >= layers; }, LOAD_TIMEOUT)) {
    run.ok = false;
    run.problem = "the view did not draw every layer";
    return run;
  }
  run.all_layers = seconds(Clock::now() - t0);
  return run;
}

// The same load into the embedded 3D view: its first layer is on screen once the GUI thread has
// uploaded it (drawn at the next paint), every layer once the model is complete and uploaded.
LoadRun window_load_3d(BenchWindow* w, const fs::path& file, std::vector<double>& stalls) {
  LoadRun run;
  auto* view = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz);
  if (!view) {
    run.problem = "the window has no embedded 3D view (no usable OpenGL?)";
    return run;
  }
  view->clear();
  run_for(0.2);
  std::optional<Clock::time_point> first, all;
  Clock::time_point t0;
  const bool ok = timed_load(
      w, file, stalls,
      [&](Clock::time_point now) {
        auto model = view->current_model();
        if (model && model->layers_loaded() > 0) {
          if (!first) first = now;
          if (!all && model->fully_loaded() && model->layers_loaded() == model->max_layers() && model->initialized())
            all = now;
        }
        return first && all;
      },
      run, t0);
  if (!ok) return run;
  run.first_layer = seconds(*first - t0);
  run.all_layers = seconds(*all - t0);
  if (auto model = view->current_model()) run.model_bytes = model->cpu_bytes();
  return run;
}

// ---------------------------------------------------------------- turning the 3D view

void mouse(wxWindow* canvas, wxEventType type, wxPoint at, bool left_down) {
  wxMouseEvent event(type);
  event.m_leftDown = left_down;
  event.SetPosition(at);
  event.SetEventObject(canvas);
  canvas->GetEventHandler()->ProcessEvent(event);
}

// The true limit of drawing the model: the same vertex arrays (positions, normals, colours) and
// triangle and line lists the view draws, in buffer objects of the view's own context, each drawn
// by one call under the same lights, matrices and material, and nothing else (no bed, no draw plan,
// no focus frame).
class BareModel {
 public:
  BareModel(gui::GcodeViewPanel& view, const ProgramView& program) : view_(view) {
    gl::GcodeModel model;  // built again here, so the arrays are the ones the view's model made
    for (auto& slice : program.slices()) model.load_layer(slice);
    model.finish();
    std::vector<gl::PathVertex> vertices;
    std::vector<uint32_t> triangles, lines;
    for (auto& layer : model.layers()) {
      auto& l = static_cast<const gl::PathLayer&>(*layer);
      vertices.insert(vertices.end(), l.vertices.begin(), l.vertices.end());
      gl::draw_indices(l, triangles);
      gl::line_indices(l, lines);
    }
    std::vector<std::array<uint8_t, 4>> colours(vertices.size(), {255, 0, 0, 255});
    vertex_count_ = GLuint(vertices.size());
    triangle_indices_ = GLsizei(triangles.size());
    line_indices_ = GLsizei(lines.size());
    view_.canvas->SetCurrent(*view_.context);
    glGenBuffers(4, buffers_);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(gl::PathVertex)), vertices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(colours.size() * 4), colours.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[2]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(triangles.size() * 4), triangles.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[3]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(lines.size() * 4), lines.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  }
  ~BareModel() {
    view_.canvas->SetCurrent(*view_.context);
    glDeleteBuffers(4, buffers_);
  }
  size_t triangles() const { return size_t(triangle_indices_) / 3; }

  // One frame under the view's camera with the scene turned by `rotation`, finished.
  void frame(const gl::Quat& rotation, bool as_lines) {
    view_.canvas->SetCurrent(*view_.context);
    gl::clear_view(view_.color_background);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(glm::value_ptr(view_.camera.projection()));
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gl::setup_lights();
    const Bed& bed = view_.build_dimensions;
    glLoadMatrixd(glm::value_ptr(
        gl::scene_matrix(view_.camera.modelview(), rotation, bed.offset_x, bed.offset_y, bed.width, bed.depth)));
    static const GLfloat specular[4] = {1, 1, 1, 1};
    glEnable(GL_LIGHTING);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    glVertexPointer(3, GL_FLOAT, sizeof(gl::PathVertex), nullptr);
    glNormalPointer(GL_BYTE, sizeof(gl::PathVertex), reinterpret_cast<const void*>(offsetof(gl::PathVertex, nx)));
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[as_lines ? 3 : 2]);
    glDrawRangeElements(as_lines ? GL_LINES : GL_TRIANGLES, 0, vertex_count_ - 1,
                        as_lines ? line_indices_ : triangle_indices_, GL_UNSIGNED_INT, nullptr);
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_LIGHTING);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    view_.canvas->SwapBuffers();
    glFinish();
  }

 private:
  gui::GcodeViewPanel& view_;
  GLuint buffers_[4] = {};
  GLuint vertex_count_ = 0;
  GLsizei triangle_indices_ = 0, line_indices_ = 0;
};

// Milliseconds a frame of the embedded 3D view turning about the loaded model: while a drag turns
// it (real mouse events, the view drawing its quick form), still (the full model at each angle),
// and the bare loop drawing the same arrays both ways; the time from letting the button go to the
// full model being drawn.
struct OrbitRun {
  wxSize size;
  std::vector<double> dragging, still, bare_lines, bare_triangles, back;
  size_t triangles = 0;
};

// The view seen from the side a little above, turned a little at each frame.
constexpr double START_ANGLE_Z = 0.5, START_ANGLE_X = -0.9, STEP = 0.02;

OrbitRun orbit_frames(BenchWindow* w, int frames, int rounds) {
  OrbitRun run;
  auto* view = dynamic_cast<gui::GcodeViewMainWrapper*>(w->gviz);
  auto program = w->fgcode.get();
  if (!view || !program || !program->view()) return run;
  run.size = view->canvas->GetClientSize();
  auto time_frame = [](const std::function<void()>& draw) {
    const auto t0 = Clock::now();
    draw();
    glFinish();
    return seconds(Clock::now() - t0);
  };
  const wxPoint centre(run.size.x / 2, run.size.y / 2);
  // a step of the pointer that turns the view by STEP about the vertical axis
  const int step_px = std::max(1, int(std::lround(STEP * run.size.x / 2)));
  auto start = [&] {
    gl::Orbit orbit;
    orbit.angle_z = START_ANGLE_Z;
    orbit.angle_x = START_ANGLE_X;
    return orbit;
  };
  BareModel bare(*view, *program->view());
  run.triangles = bare.triangles();
  for (int r = 0; r < rounds; ++r) {
    // a drag: the button goes down, the pointer moves, a frame is drawn for each move
    {
      std::lock_guard lock(view->rot_lock);
      view->orbit_angles = start();
      view->basequat = view->orbit_angles.rotation();
    }
    view->initpos.reset();
    mouse(view->canvas, wxEVT_LEFT_DOWN, centre, true);
    mouse(view->canvas, wxEVT_MOTION, centre, true);
    for (int i = 0; i < frames; ++i) {
      const wxPoint at(centre.x + ((i / 10) % 2 ? 10 - i % 10 : i % 10 + 1) * step_px, centre.y);
      mouse(view->canvas, wxEVT_MOTION, at, true);
      run.dragging.push_back(time_frame([&] { view->DrawCanvas(); }));
    }
    const auto let_go = Clock::now();
    mouse(view->canvas, wxEVT_LEFT_UP, centre, false);
    view->DrawCanvas();
    glFinish();
    run.back.push_back(seconds(Clock::now() - let_go));
    // still frames at the same kind of angles
    gl::Orbit orbit = start();
    for (int i = 0; i < frames; ++i) {
      {
        std::lock_guard lock(view->rot_lock);
        view->basequat = orbit.drag(0, 0, STEP, 0);
      }
      run.still.push_back(time_frame([&] { view->DrawCanvas(); }));
    }
    // the bare loop, both ways
    orbit = start();
    for (int i = 0; i < frames; ++i) {
      const gl::Quat q = orbit.drag(0, 0, STEP, 0);
      run.bare_lines.push_back(time_frame([&] { bare.frame(q, true); }));
    }
    orbit = start();
    for (int i = 0; i < frames; ++i) {
      const gl::Quat q = orbit.drag(0, 0, STEP, 0);
      run.bare_triangles.push_back(time_frame([&] { bare.frame(q, false); }));
    }
  }
  return run;
}

// The window as large as the screen lets it be: maximised (with no window manager to do it, given
// the screen's work area).
void maximise(wxFrame* w) {
  const wxSize before = w->GetSize();
  w->Maximize(true);
  run_for(0.5);
  if (w->GetSize() == before) {
    w->SetSize(wxDisplay(0u).GetClientArea());
    run_for(0.5);
  }
}

std::string ms_text(const std::vector<double>& v) {
  const auto s = bench_report::spread(v);
  return fmt::format("{:.1f} ms ({:.1f}–{:.1f})", s.median * 1000, s.min * 1000, s.max * 1000);
}

void say_orbit(const OrbitRun& o, const char* where, size_t lines) {
  say("  3D view turning about the {}-line model ({} triangles) in the {} window, view {}x{}:", lines, o.triangles,
      where, o.size.x, o.size.y);
  say("    {}", bench_report::ratio_line("while dragging", "view", o.dragging, "bare lines", o.bare_lines));
  say("    {}", bench_report::ratio_line("still", "view", o.still, "bare triangles", o.bare_triangles));
  say("    dragging {} a frame (goal <= 33 ms maximised); still {}; the full model back {} after the button is let "
      "go (goal <= 300 ms)",
      ms_text(o.dragging), ms_text(o.still), ms_text(o.back));
}

std::string range(const std::vector<double>& v, const char* format_spec) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(std::string("{:") + format_spec + "}-{:" + format_spec + "}"), *lo, *hi);
}

int bench(int rounds, const std::string& only, const fs::path& home, bool three_d) {
  const fs::path printed = print_program();
  const fs::path big = bench_data::big_program_path();

  const fs::path rc = home / "benchrc";
  std::ofstream(rc) << "set rpc_server False\nset mainviz " << (three_d ? "3D" : "2D") << "\n";

  auto* w = bench_window::open_window<BenchWindow>("bench_tolvane", rc);
  if (!w) return 1;
  run_for(0.5);

  int status = 0;
  // ---- streaming
  std::vector<StreamRun> larrick_runs, window_runs;
  std::vector<double> latencies;
  if (only != "load") {
    const auto before = w->print_source.get();
    w->load_gcode_async(printed.string());
    if (!run_until([&] { return !w->loading_gcode && w->print_source.get() != before; }, LOAD_TIMEOUT)) {
      say("bench_tolvane: the window could not load {}", printed.string());
      return 1;
    }
    run_for(0.5);
    for (int r = 0; r < rounds; ++r) {
      StreamRun lk = larrick_print(printed);
      say("  stream round {}: larrick {}", r + 1,
          lk.ok ? fmt::format("{:.0f} lines/s ({} lines in {:.2f} s)", lk.lines_per_s(), lk.lines, lk.seconds)
                : lk.problem);
      if (lk.ok) larrick_runs.push_back(lk);
      StreamRun win = window_print(w, latencies);
      say("  stream round {}: window  {}", r + 1,
          win.ok ? fmt::format("{:.0f} lines/s ({} lines in {:.2f} s)", win.lines_per_s(), win.lines, win.seconds)
                 : win.problem);
      if (win.ok) window_runs.push_back(win);
      run_for(0.3);
    }
  }

  // ---- loading
  std::vector<double> base_times, tight_times, window_times, first_layers, all_layers, stalls;
  size_t big_lines = 0, model_bytes = 0;
  for (int r = 0; r < rounds && only != "stream"; ++r) {
    double t = tight_load(big);
    tight_times.push_back(t);
    double b = baseline_load(big);
    base_times.push_back(b);
    LoadRun win = three_d ? window_load_3d(w, big, stalls) : window_load(w, big, stalls);
    if (win.ok && win.model_bytes) model_bytes = win.model_bytes;
    say("  load round {}: tight loop {:.3f} s, GCode::load_file {:.3f} s, window {}", r + 1, t, b,
        win.ok ? fmt::format("{:.3f} s (first layer drawn at {:.3f} s, every layer at {:.3f} s)",
                             win.seconds, win.first_layer, win.all_layers)
               : win.problem);
    if (!win.ok) continue;
    window_times.push_back(win.seconds);
    first_layers.push_back(win.first_layer);
    all_layers.push_back(win.all_layers);
    big_lines = win.lines;
    run_for(0.5);
  }

  std::optional<OrbitRun> orbit_default, orbit_max;
  if (three_d && !window_times.empty()) {
    orbit_default = orbit_frames(w, 30, rounds);
    maximise(w);
    orbit_max = orbit_frames(w, 30, rounds);
  }

  bench_window::close_window(w);

  // ---- figures
  auto total = [](const std::vector<StreamRun>& runs) {
    StreamRun sum;
    for (const StreamRun& r : runs) {
      sum.seconds += r.seconds;
      sum.lines += r.lines;
    }
    return sum;
  };
  auto per_round = [](const std::vector<StreamRun>& runs) {
    std::vector<double> v;
    for (const StreamRun& r : runs) v.push_back(r.lines_per_s());
    return v;
  };
  if (!larrick_runs.empty() && !window_runs.empty()) {
    StreamRun lk = total(larrick_runs), win = total(window_runs);
    auto w_rates = per_round(window_runs), l_rates = per_round(larrick_runs);
    say("stream: window {:.0f} lines/s (rounds {}), larrick {:.0f} lines/s (rounds {}), {} program lines a print: "
        "ratio window/larrick {:.3f}, best round against best round {:.3f} (goal >= 0.80)",
        win.lines_per_s(), range(w_rates, ".0f"), lk.lines_per_s(), range(l_rates, ".0f"), window_runs.front().lines,
        win.lines_per_s() / lk.lines_per_s(),
        *std::max_element(w_rates.begin(), w_rates.end()) / *std::max_element(l_rates.begin(), l_rates.end()));
    say("event-loop latency while the window streams: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms over {} ticks of a "
        "{} ms timer (goal p99 < 100 ms)",
        percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size(),
        LATENCY_PERIOD_MS);
  } else if (only != "load") {
    say("stream: no figures (see the rounds above)");
    status = 1;
  }
  if (!window_times.empty()) {
    say("load of {} lines ({}):", big_lines, three_d ? "into the 3D view" : "into the 2D view");
    say("  {}", bench_report::ratio_line("window load", "window", window_times, "GCode::load_file", base_times));
    say("  {}", bench_report::ratio_line("  the parse alone", "GCode::load_file", base_times, "tight loop", tight_times));
    say("  (goal: the window's load at most 1.3 times GCode::load_file)");
    say("  first layer drawn by the embedded view: {} after the load started (goal < 0.5 s)",
        bench_report::time_text(bench_report::spread(first_layers)));
    std::vector<double> after_end;
    for (size_t i = 0; i < all_layers.size(); ++i) after_end.push_back(std::max(0.0, all_layers[i] - window_times[i]));
    say("  every layer {} at {} after the load started, {} after its end (goal <= 0.5 s for the 2D view)",
        three_d ? "built and uploaded" : "drawn", bench_report::time_text(bench_report::spread(all_layers)),
        bench_report::time_text(bench_report::spread(after_end)));
    say("  event-loop latency while the window loads: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (goal: no stall "
        "over 50 ms)",
        percentile(stalls, 0.5), percentile(stalls, 0.99), percentile(stalls, 1.0));
    if (three_d)
      say("  3D model: {} bytes on the CPU side, {:.0f} bytes per program line", model_bytes,
          double(model_bytes) / double(std::max<size_t>(big_lines, 1)));
    if (orbit_default) say_orbit(*orbit_default, "default", big_lines);
    if (orbit_max) say_orbit(*orbit_max, "maximised", big_lines);
  } else if (only != "stream") {
    say("load: no figures (see the rounds above)");
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  std::string only;
  bool three_d = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "stream" || std::string(argv[i + 1]) == "load")) {
      only = argv[++i];
    } else if (!bench_window::read_viz_option(argc, argv, i, three_d)) {
      std::fprintf(stderr, "usage: bench_tolvane [--rounds N] [--only stream|load] [--viz 2D|3D]\n");
      return 2;
    }
  }
  return bench_window::run_bench("bench_tolvane", argv,
                                 [&](const fs::path& home) { return bench(rounds, only, home, three_d); });
}
