// gviz FILE: a G-code file in the 2D layer view's own window ("G-Code Viewer"), on the default
// 200 x 200 mm bed, one layer at a time with the layers below fading out.
#include "ambrel/gui/viz/viewer_programs.hpp"

int main(int argc, char** argv) {
  return ambrel::gui::run_viewer_program("gviz", argc, argv, ambrel::gui::make_gviz_window);
}
