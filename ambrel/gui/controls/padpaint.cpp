/*
 * Loads the jog pads' bitmaps and draws their polygon highlights; a failed load yields an invalid
 * bitmap, so callers test IsOk() and use the layout's size instead.
 */
#include "ambrel/gui/controls/padpaint.hpp"

#include <string>

#include <fmt/format.h>

#include <wx/bmpbndl.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui::pads {

wxBitmap load_pad_image(const wxWindow* window, std::string_view name) {
  const wxString path = to_wx(imagefile(name));
  if (!wxFileName::FileExists(path)) {
    log_warning(fmt::format(fmt::runtime(TR("The image {} was not found.")), imagefile(name)));
    return {};
  }
  wxLogNull quiet;  // a broken file is reported below, once
  const wxBitmapBundle bundle = wxBitmapBundle::FromFiles(path);
  // GetBitmapFor() picks the resolution for the window's display scale, so layout code must
  // measure the result with GetLogicalSize().
  wxBitmap bitmap = bundle.IsOk() ? bundle.GetBitmapFor(window) : wxBitmap();
  if (!bitmap.IsOk()) log_warning(fmt::format(fmt::runtime(TR("The image {} cannot be read.")), imagefile(name)));
  return bitmap;
}

void fill_outline(wxGraphicsContext& gc, const std::vector<wxPoint2DDouble>& points) {
  // Fewer than three points enclose no area; the check also keeps points[0] valid.
  if (points.size() < 3) return;
  wxGraphicsPath path = gc.CreatePath();
  path.MoveToPoint(points[0]);
  for (size_t i = 1; i < points.size(); ++i) path.AddLineToPoint(points[i]);
  path.CloseSubpath();
  gc.DrawPath(path);
}

}  // namespace ambrel::gui::pads
