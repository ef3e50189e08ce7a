// gcview FILE: a G-code file in the 3D viewer's own window ("G-Code Viewer", 400 x 400, for a
// 200 x 200 x 100 mm bed), marking progress through the file as a print would: every 500 ms the
// next of 21 sample lines, from the first move to the last, then from the start again.
#include <stdexcept>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/viewer_programs.hpp"

namespace {
using namespace ambrel;
using namespace ambrel::gui;

// the default bed: 200 x 200 x 100 mm
const Bed kBed = default_build_dimensions;

// The 3D viewer's window with the sweep that marks progress in it.
class StandaloneView : public GcodeViewFrame {
 public:
  explicit StandaloneView(std::shared_ptr<GCode> program)
      : GcodeViewFrame(nullptr, TR("G-Code Viewer"), kBed, nullptr, nullptr, wxSize(400, 400)),
        sweep_(*this, progress_sample_lines(*program)) {
    addfile(program);
    sweep_.start();
  }
  ~StandaloneView() override { sweep_.Stop(); }

 private:
  ProgressSweep sweep_;
};

}  // namespace

int main(int argc, char** argv) {
  return run_viewer_program("gcview", argc, argv, [](std::shared_ptr<GCode> program) -> wxFrame* {
    try {
      return new StandaloneView(std::move(program));
    } catch (const std::exception& e) {
      // no OpenGL on this display (an X server without GLX, say)
      throw std::runtime_error(fmt::format(fmt::runtime(TR("cannot show the 3D view: {}")), e.what()));
    }
  });
}
