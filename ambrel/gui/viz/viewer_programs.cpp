#include "ambrel/gui/viz/viewer_programs.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <wx/app.h>
#include <wx/image.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/toolkit_checks.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"

// The two calls of libX11 made here (its header's macros would clash with the toolkit's names).
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace ambrel::gui {

namespace {

template <typename... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

void say(const char* name, const std::string& text) { fmt::print(stderr, "{}: {}\n", name, text); }

bool is_move_at(const GCode& program, size_t i) {
  auto [layer, line] = program.idxs(i);
  const Line* record = program.record(layer, line).as_line();
  return record && record->is_move();
}

// The application of a standalone viewer: the window is made in OnInit, so that a window that
// cannot be made (no OpenGL for the 3D view) ends the program with its reason.
class ViewerApp : public wxApp {
 public:
  ViewerApp(const char* name, std::shared_ptr<GCode> program, const ViewerWindowMaker& make_window,
            std::optional<int>* status)
      : name_(name), program_(std::move(program)), make_window_(make_window), status_(status) {}

  bool OnInit() override {
    SetAppName(name_);
    route_toolkit_checks();
    wxInitAllImageHandlers();
    wxFrame* window = nullptr;
    try {
      window = make_window_(std::move(program_));
    } catch (const std::exception& e) {
      say(name_, e.what());
    }
    if (!window) {
      *status_ = VIEWER_EXIT_ERROR;
      return false;
    }
    window->Show();
    SetTopWindow(window);
    return true;
  }
  bool OnExceptionInMainLoop() override {
    try {
      throw;
    } catch (const std::exception& e) {
      log_error(message(TR("Unhandled error: {}"), e.what()));
    } catch (...) {
      log_error(TR("Unhandled error"));
    }
    return true;  // the window stays up
  }

 private:
  const char* name_;
  std::shared_ptr<GCode> program_;
  const ViewerWindowMaker& make_window_;
  std::optional<int>* status_;
};

}  // namespace

wxFrame* make_gviz_window(std::shared_ptr<GCode> program) { return new GvizWindow(std::move(program)); }

std::vector<size_t> progress_sample_lines(const GCode& program) {
  const size_t n = program.size();
  std::optional<size_t> first, last;
  for (size_t i = 0; i < n && !first; ++i)
    if (is_move_at(program, i)) first = i;
  for (size_t i = n; i > 0 && !last; --i)
    if (is_move_at(program, i - 1)) last = i - 1;
  if (!first) return {};
  std::vector<size_t> lines{*first};
  for (size_t i = 1; i <= 19; ++i) lines.push_back(i * (n - 1) / 20);
  lines.push_back(*last);
  return lines;
}

std::shared_ptr<GCode> open_viewer_file(const std::string& path, std::string& error) {
  std::shared_ptr<GCode> program;
  try {
    program = load_program_for_view(path);
  } catch (const FileReadError& e) {
    // what() says why in a sentence (a named pipe, a device, too large, or the system's reason)
    error = message(TR("Could not read {}: {}"), path, e.what());
    return nullptr;
  } catch (const std::bad_alloc&) {
    error = message(TR("Could not load {}: not enough memory"), path);
    return nullptr;
  } catch (const std::exception& e) {
    error = message(TR("Could not load {}: {}"), path, e.what());
    return nullptr;
  }
  for (size_t i = 0; i < program->size(); ++i)
    if (is_move_at(*program, i)) return program;
  error = message(TR("{} is not a G-code file: it holds no moves"), path);
  return nullptr;
}

void ProgressSweep::Notify() {
  if (lines_.empty()) return;
  viewer_.set_current_gline(lines_[next_]);
  next_ = (next_ + 1) % lines_.size();
}

int run_viewer_program(const char* name, int argc, char** argv, const ViewerWindowMaker& make_window) {
  set_utf8_locale();
  install_locale("tolvane");
  // the viewers' own messages (a GL failure, a slider used while loading) go to standard error,
  // without the debugging figures
  set_log_level(LogLevel::info);
  set_log_sink([](LogLevel level, std::string_view text) {
    std::string line = format_log_record(level, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  });

  const std::string usage = message(TR("usage: {} FILE.gcode"), name);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}\n", usage);
    return 0;
  }
  if (argc != 2) {
    fmt::print(stderr, "{}\n", usage);
    return VIEWER_EXIT_USAGE;
  }

  std::string error;
  std::shared_ptr<GCode> program = open_viewer_file(argv[1], error);
  if (!program) {
    say(name, error);
    return VIEWER_EXIT_ERROR;
  }

  // the environment is set here, before any thread of the toolkit starts
  ::setenv("GDK_BACKEND", "x11", 1);
  // Without a display the toolkit would fail on assertions: one clear line instead. The
  // connection stays open until the toolkit is done: a server that resets when its last client
  // leaves (xvfb-run's) would otherwise be resetting just as the toolkit connects.
  _XDisplay* probe = XOpenDisplay(nullptr);
  if (!probe) {
    const char* display_name = std::getenv("DISPLAY");
    say(name, message(TR("cannot open display \"{}\""), display_name ? display_name : ""));
    return VIEWER_EXIT_ERROR;
  }

  // Set when the window could not be made; the toolkit's own status then only says that the
  // application did not start.
  std::optional<int> stopped;
  wxApp::SetInstance(new ViewerApp(name, std::move(program), make_window, &stopped));
  int wx_argc = 1;
  char* wx_argv[] = {argv[0], nullptr};
  const int status = wxEntry(wx_argc, wx_argv);
  XCloseDisplay(probe);
  return stopped ? *stopped : status;
}

}  // namespace ambrel::gui
