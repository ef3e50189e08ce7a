// The size of a drawn G-code path, the one value the 3D models, the viewers and the window pass
// around for it (no GL here: the viewer interface names it too).
#pragma once

namespace ambrel::gl {

// Half the width and half the height of a drawn path, in millimetres (the solid model's tube is
// 1.2 times that).
struct PathSize {
  double halfwidth = 0.2, halfheight = 0.2;

  // From a path's whole width and height (the window's gcview_path_width and _height).
  static PathSize of_path(double width, double height) { return {width / 2, height / 2}; }
  bool operator==(const PathSize&) const = default;
};

}  // namespace ambrel::gl
