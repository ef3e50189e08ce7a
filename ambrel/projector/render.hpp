// Drawing an SVG layer document into pixels at the projector's resolution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/projector/result.hpp"

namespace ambrel::projector {

// Pixels in cairo's ARGB32 layout: native-endian 32-bit words, premultiplied alpha, rows
// `stride` bytes apart.
struct Raster {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
  // One pixel as 0xAARRGGBB.
  std::uint32_t at(int x, int y) const;
};

// Draws an SVG document at `dpi` dots per inch, so lengths in mm come out at their true size
// on the projector; the image is the document's own size at that resolution. A document is
// checked before the renderer reads it (svg_document_problem: no DTD, no inclusion, embedded
// images only PNG or JPEG and no larger than a projector shows), and its size at `dpi` must
// not be larger than that either (kMaxImageSide, kMaxImagePixels).
Expected<Raster> render_svg(std::string_view svg, double dpi);
// The same drawing as a PNG file's bytes.
Expected<std::string> render_svg_png(std::string_view svg, double dpi);

}  // namespace ambrel::projector
