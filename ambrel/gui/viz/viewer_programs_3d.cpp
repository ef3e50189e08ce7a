// The standalone 3D viewer's window, in a file of its own so that the 2D viewer's program,
// which shares the rest of viewer_programs.cpp, links no OpenGL.
#include <stdexcept>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/viewer_programs.hpp"

namespace ambrel::gui {

namespace {

// The 3D viewer's window with the sweep that marks progress in it.
class SweptView : public GcodeViewFrame {
 public:
  explicit SweptView(const std::shared_ptr<GCode>& program)
      : GcodeViewFrame(nullptr, TR("G-Code Viewer"), default_build_dimensions, nullptr, nullptr, wxSize(400, 400)),
        sweep_(*this, progress_sample_lines(*program)) {
    addfile(program);
    sweep_.start();
  }
  ~SweptView() override { sweep_.Stop(); }

 private:
  ProgressSweep sweep_;
};

}  // namespace

wxFrame* make_gcview_window(std::shared_ptr<GCode> program) {
  try {
    return new SweptView(program);
  } catch (const std::exception& e) {
    // no OpenGL on this display (an X server without GLX, say)
    throw std::runtime_error(fmt::format(fmt::runtime(TR("cannot show the 3D view: {}")), e.what()));
  }
}

}  // namespace ambrel::gui
