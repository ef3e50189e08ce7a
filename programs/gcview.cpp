// gcview FILE: a G-code file in the 3D viewer's own window ("G-Code Viewer", for a 200 x 200 x
// 100 mm bed), marking progress through the file as a print would: every 500 ms the next of 21
// sample lines, from the first move to the last, then from the start again.
#include "ambrel/gui/viz/viewer_programs.hpp"

int main(int argc, char** argv) {
  return ambrel::gui::run_viewer_program("gcview", argc, argv, ambrel::gui::make_gcview_window);
}
