// How large the images of a projector job are, read from their headers before anything decodes
// them, and the checks that keep images larger than any projector shows away from the decoders.
//
// A small file can declare a huge picture: a PNG of a few hundred kilobytes may say 20000 x 20000
// pixels, and decoding it takes gigabytes each time the layer is drawn. The size an image
// declares is what a decoder allocates, so it is read from the header alone (PNG: IHDR; JPEG: the
// start-of-frame segment; GIF: the screen and every frame; BMP: the info header; TIFF: the first
// directory) and compared with the largest picture a projector shows.
//
// SVG layers are drawn by librsvg, which decodes the raster images embedded in a document (data:
// URLs) and also loads other documents through data: URLs. Before a document reaches it, every
// embedded image is checked the same way, and a document carrying data of another kind, a DTD,
// an inclusion or a pattern (whose tile is drawn at its own size) is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ambrel/projector/result.hpp"

namespace ambrel::projector {

// The largest image drawn: a side, and all of it (an 8K projector is 7680 x 4320, 33 M pixels).
inline constexpr std::uint64_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 64ULL << 20;
// Frames of one image: a decoder reads every frame of a GIF, each with a palette and a record of
// its own, so thousands of one-pixel frames cost gigabytes too. A layer is one picture.
inline constexpr std::uint64_t kMaxImageFrames = 256;

enum class ImageFormat { Png, Jpeg, Gif, Bmp, Tiff };

// What an image's header declares.
struct ImageSize {
  ImageFormat format = ImageFormat::Png;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // Pixels a decoder allocates: width x height, for GIF the sum over its frames.
  std::uint64_t pixels = 0;
  std::uint64_t frames = 1;
};

// The size the image in `bytes` declares. A failure says why it cannot be known (no image of a
// known kind, a damaged or cut header).
Expected<ImageSize> image_size(std::string_view bytes);
// The same for an image file; only its headers are read.
Expected<ImageSize> image_file_size(const std::string& path);

// True when an image of this size is larger than a projector shows (or has more frames than
// kMaxImageFrames).
bool image_too_large(const ImageSize& size);
// "20000 x 20000 pixels" (with the frames when there are several), for messages.
std::string image_size_text(const ImageSize& size);

// Why the layer image file at `path` must not be decoded (its size cannot be read, or it is too
// large); empty when it may. The message names the file.
std::string layer_image_problem(const std::string& path);

// Why an SVG layer document must not be given to the renderer: it does not parse, carries a DTD,
// an inclusion, a pattern or embedded data other than images, or embeds an image that is
// damaged, of another kind than PNG or JPEG, or larger than a projector shows. Empty when it may
// be drawn.
std::string svg_document_problem(std::string_view svg);

}  // namespace ambrel::projector
