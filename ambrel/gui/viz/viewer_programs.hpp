// The standalone viewers: `gviz FILE` shows a G-code file in the 2D viewer's window, `gcview
// FILE` in the 3D viewer's window, marking progress through it as a print would. What both
// programs share lives here: the command line, reading the file, the display check and the
// toolkit's application; each program only builds its window.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "ambrel/gui/viz/baseviz.hpp"
#include "ambrel/model/gcoder.hpp"

namespace ambrel::gui {

// Exit statuses of the standalone viewers: a file that cannot be shown, a command line that
// cannot be used.
constexpr int VIEWER_EXIT_ERROR = 1;
constexpr int VIEWER_EXIT_USAGE = 2;

// The lines of `program` at which the 3D viewer marks progress when it runs on its own, in order:
// the first move, the lines at int(i × (n − 1) / 20) for i = 1 … 19 (n lines in the program's
// flat index), and the last move. Empty for a program without moves.
std::vector<size_t> progress_sample_lines(const GCode& program);

// Reads a G-code file for a standalone viewer, with the home position of the default bed.
// A file that cannot be read, is not text, or holds no move gives nullptr and `error` says why.
std::shared_ptr<GCode> open_viewer_file(const std::string& path, std::string& error);

// Marks progress in `viewer` at the next of `lines` every `interval_ms`, starting over after the
// last (GUI thread; the viewer must outlive the timer).
class ProgressSweep : public wxTimer {
 public:
  static constexpr int INTERVAL_MS = 500;
  ProgressSweep(BaseViz& viewer, std::vector<size_t> lines) : viewer_(viewer), lines_(std::move(lines)) {}
  void start(int interval_ms = INTERVAL_MS) { Start(interval_ms); }
  void Notify() override;
  // The index into `lines` marked next.
  size_t next() const { return next_; }

 private:
  BaseViz& viewer_;
  std::vector<size_t> lines_;
  size_t next_ = 0;
};

// Builds a standalone viewer's window on the program read (GUI thread). It may throw: the
// exception's message ends the program with VIEWER_EXIT_ERROR.
using ViewerWindowMaker = std::function<wxFrame*(std::shared_ptr<GCode> program)>;

// The 2D viewer's window (GvizWindow) on the program.
wxFrame* make_gviz_window(std::shared_ptr<GCode> program);
// The 3D viewer's window (GcodeViewFrame, "G-Code Viewer", 400 x 400 asked for, on the default
// 200 x 200 x 100 mm bed) with the program loaded and a ProgressSweep over its sample lines
// running. Throws std::runtime_error saying that the 3D view cannot be shown when the display
// has no OpenGL.
wxFrame* make_gcview_window(std::shared_ptr<GCode> program);

// Runs the standalone viewer `name` on its command line (a single G-code file path): checks the
// command line, reads the file and checks the display before any window opens, each failure
// with one clear line on standard error and a non-zero status; then runs the toolkit with the
// window `make_window` builds until it is closed. Answers the exit status.
int run_viewer_program(const char* name, int argc, char** argv, const ViewerWindowMaker& make_window);

}  // namespace ambrel::gui
