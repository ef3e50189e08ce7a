// Small drawing helpers shared by the jog pads: colours from the pad geometry, the background
// image, and outlines drawn through the DC's graphics context (sub-pixel positions, alpha).
#pragma once

#include <string_view>
#include <vector>

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/dc.h>
#include <wx/geometry.h>
#include <wx/graphics.h>

#include "ambrel/gui/controls/padgeometry.hpp"

namespace ambrel::gui::pads {

inline wxColour to_colour(Rgb c, unsigned char alpha = wxALPHA_OPAQUE) { return wxColour(c.r, c.g, c.b, alpha); }

// The pad image `name` from the image lookup (with its @2x twin for dense screens); an invalid
// bitmap, and a logged warning, when it cannot be read.
wxBitmap load_pad_image(const wxWindow* window, std::string_view name);

// Fills the closed outline through the points with the context's pen and brush.
void fill_outline(wxGraphicsContext& gc, const std::vector<wxPoint2DDouble>& points);

}  // namespace ambrel::gui::pads
