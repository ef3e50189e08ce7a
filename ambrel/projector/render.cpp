/*
 * Turns an SVG layer into pixels through librsvg and cairo. Both public functions go through
 * draw(), which checks the resolution and the document before librsvg parses it, then checks the
 * size in pixels before the surface is allocated. render_svg copies the finished surface into a
 * Raster, while render_svg_png streams it through append_png into a string. Library errors and
 * standard exceptions come back as a Failure.
 */
#include "ambrel/projector/render.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "ambrel/base/i18n.hpp"
#include "ambrel/projector/images.hpp"

namespace ambrel::projector {

namespace {

struct HandleFree {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

// Draws the document onto a new black surface of its own size at `dpi`.
Expected<Surface> draw(std::string_view svg, double dpi) {
  // Written as !(dpi > 0) so that NaN is refused along with zero and negative values.
  if (!(dpi > 0) || !std::isfinite(dpi)) return Failure{message(TR("Cannot draw a layer at {} dots per inch."), dpi)};
  // Embedded images are decoded by the renderer as it reads them: their sizes are checked first.
  if (std::string problem = svg_document_problem(svg); !problem.empty())
    return Failure{message(TR("Cannot draw the layer: {}."), problem)};
  GError* error = nullptr;
  // From memory and without a base file, so the document can reach no other file.
  std::unique_ptr<RsvgHandle, HandleFree> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  // The GError belongs to the caller, so its text is copied before it is freed.
  if (!handle) {
    std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    return Failure{message(TR("Cannot draw the layer: {}"), why)};
  }
  // Must come before the size is asked for, because mm lengths become pixels through it: 25.4 mm
  // at 100 dpi is 100 pixels.
  rsvg_handle_set_dpi(handle.get(), dpi);
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h))
    return Failure{TR("Cannot draw the layer: it has no size of its own.")};
  double width = std::ceil(w), height = std::ceil(h);
  // Compared as doubles, before the casts to int below, which would be undefined for huge values;
  // NaN fails the first test. Both limits matter: 16384 x 16384 passes each side but has four
  // times the pixels allowed, while 8192 x 8192 just fits.
  if (!(width >= 1 && height >= 1) || width > static_cast<double>(kMaxImageSide) ||
      height > static_cast<double>(kMaxImageSide) || width * height > static_cast<double>(kMaxImagePixels))
    return Failure{message(TR("Cannot draw the layer: {} x {} pixels is more than a projector shows (at most {} "
                              "pixels a side and {} pixels in all)."),
                           width, height, kMaxImageSide, kMaxImagePixels)};
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return Failure{
        message(TR("Cannot draw the layer: {}"), cairo_status_to_string(cairo_surface_status(surface.get())))};
  std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
  // Everything outside the layer's shapes stays black (unexposed).
  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  cairo_paint(cr.get());
  // The viewport keeps the unrounded size, so shapes are not stretched to whole pixels: a width of
  // 100.4 is drawn at 100.4 on a 101 pixel surface.
  RsvgRectangle viewport{0, 0, w, h};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
    std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    return Failure{message(TR("Cannot draw the layer: {}"), why)};
  }
  // Finishes pending drawing, since render_svg reads the surface's memory directly.
  cairo_surface_flush(surface.get());
  return surface;
}

// Called by cairo for each piece of the PNG; an error status returned here ends the write and
// becomes render_svg_png's failure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  try {  // nothing may unwind through cairo
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// No bounds check: x and y must lie inside the raster. With a stride of 40, pixel (2, 3) starts at
// byte 3 * 40 + 2 * 4 = 128.
std::uint32_t Raster::at(int x, int y) const {
  std::uint32_t v;
  std::memcpy(&v, pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
  return v;
}

Expected<Raster> render_svg(std::string_view svg, double dpi) try {
  auto surface = draw(svg, dpi);
  if (!surface) return Failure{surface.error()};
  cairo_surface_t* s = surface.value().get();
  Raster r;
  r.width = cairo_image_surface_get_width(s);
  r.height = cairo_image_surface_get_height(s);
  r.stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Copies whole rows, padding included, because the surface and its memory are released on
  // return.
  r.pixels.assign(data, data + static_cast<std::size_t>(r.stride) * r.height);
  return r;
} catch (const std::exception& e) {
  return Failure{message(TR("Cannot draw the layer: {}"), e.what())};
}

Expected<std::string> render_svg_png(std::string_view svg, double dpi) try {
  auto surface = draw(svg, dpi);
  if (!surface) return Failure{surface.error()};
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface.value().get(), append_png, &png);
  if (status != CAIRO_STATUS_SUCCESS)
    return Failure{message(TR("Cannot draw the layer: {}"), cairo_status_to_string(status))};
  return png;
} catch (const std::exception& e) {
  return Failure{message(TR("Cannot draw the layer: {}"), e.what())};
}

}  // namespace ambrel::projector
