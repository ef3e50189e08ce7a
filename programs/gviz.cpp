// gviz FILE: a G-code file in the 2D layer view's own window ("G-Code Viewer"), on the default
// 200 x 200 mm bed, one layer at a time with the layers below fading out.
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "ambrel/gui/viz/viewer_programs.hpp"

int main(int argc, char** argv) {
  using namespace ambrel::gui;
  return run_viewer_program("gviz", argc, argv,
                            [](std::shared_ptr<ambrel::GCode> program) { return new GvizWindow(std::move(program)); });
}
