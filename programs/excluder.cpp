// excluder FILE: the print-area excluder's window on a G-code file: rectangles drawn on the bed
// with the left button, the view panned with the right one, and, when the slicer labelled them,
// the file's objects listed and outlined to tick. Command line, file and display are checked as
// for the standalone viewers.
#include "ambrel/base/bed.hpp"
#include "ambrel/gui/tools/excluder.hpp"
#include "ambrel/gui/viz/viewer_programs.hpp"

int main(int argc, char** argv) {
  using namespace ambrel::gui;
  Excluder excluder;  // outlives its window, which the toolkit destroys before wxEntry returns
  return run_viewer_program("excluder", argc, argv, [&excluder](std::shared_ptr<ambrel::GCode> program) -> wxFrame* {
    excluder.pop_window(std::move(program), wxColour(0, 0, 0), ambrel::default_build_dimensions);
    return excluder.window();
  });
}
