// Paints the jog pads' background images from the pads' own geometry (padgeometry.hpp), at 100 %
// and at 200 % for high-density screens. Run by the build:
//   padart <output folder>
// writes control_xy.png, control_mini.png, control_z.png, control_z_mini.png, arrow_keys.png and
// each one's @2x twin. Flat fills, one distinct colour per clickable element, DejaVu Sans text.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "ambrel/gui/controls/padgeometry.hpp"

namespace {

using namespace ambrel::gui::pads;
constexpr double kPi = std::numbers::pi;

void set_colour(cairo_t* cr, Rgb c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

// Text centred on (x, y), both ways, by its ink extents.
void centred_text(cairo_t* cr, double x, double y, const std::string& text, double size, Rgb colour, bool bold = true) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  cairo_move_to(cr, x - ext.width / 2 - ext.x_bearing, y - ext.height / 2 - ext.y_bearing);
  set_colour(cr, colour);
  cairo_show_text(cr, text.c_str());
}

void circle(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
  cairo_close_path(cr);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// A small house (the "home" sign) centred on (x, y), `s` pixels wide, with a letter in its body.
void house(cairo_t* cr, double x, double y, double s, const std::string& letter, Rgb ink, Rgb paper) {
  const double half = s / 2;
  cairo_new_path(cr);
  cairo_move_to(cr, x, y - half);               // roof top
  cairo_line_to(cr, x + half, y - half * 0.1);  // right eave
  cairo_line_to(cr, x + half * 0.72, y - half * 0.1);
  cairo_line_to(cr, x + half * 0.72, y + half);  // right wall foot
  cairo_line_to(cr, x - half * 0.72, y + half);
  cairo_line_to(cr, x - half * 0.72, y - half * 0.1);
  cairo_line_to(cr, x - half, y - half * 0.1);
  cairo_close_path(cr);
  set_colour(cr, ink);
  cairo_fill(cr);
  if (!letter.empty()) centred_text(cr, x, y + half * 0.45, letter, s * 0.5, paper);
}

// A crosshair: a ring with four ticks, centred on (x, y), of radius r.
void crosshair(cairo_t* cr, double x, double y, double r, Rgb ink) {
  set_colour(cr, ink);
  cairo_set_line_width(cr, std::max(1.5, r / 5));
  cairo_new_path(cr);
  circle(cr, x, y, r * 0.55);
  cairo_stroke(cr);
  for (int i = 0; i < 4; ++i) {
    const double a = i * kPi / 2;
    cairo_move_to(cr, x + std::cos(a) * r * 0.25, y + std::sin(a) * r * 0.25);
    cairo_line_to(cr, x + std::cos(a) * r, y + std::sin(a) * r);
  }
  cairo_stroke(cr);
  circle(cr, x, y, r * 0.12);
  cairo_fill(cr);
}

// A filled triangle pointing up (dir −1) or down (+1), centred on (x, y).
void triangle(cairo_t* cr, double x, double y, double w, double h, int dir, Rgb ink) {
  cairo_new_path(cr);
  cairo_move_to(cr, x - w / 2, y - dir * h / 2);
  cairo_line_to(cr, x + w / 2, y - dir * h / 2);
  cairo_line_to(cr, x, y + dir * h / 2);
  cairo_close_path(cr);
  set_colour(cr, ink);
  cairo_fill(cr);
}

// A chevron pointing up (−1) or down (+1), centred on (x, y).
void chevron(cairo_t* cr, double x, double y, double w, int dir, Rgb ink) {
  cairo_new_path(cr);
  cairo_move_to(cr, x - w / 2, y - dir * w / 4);
  cairo_line_to(cr, x, y + dir * w / 4);
  cairo_line_to(cr, x + w / 2, y - dir * w / 4);
  set_colour(cr, ink);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// The square of corner i (0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left), placed the way
// the widgets place their corner highlights: its centre, and the signs pointing inwards.
struct CornerBox {
  double cx, cy;
  int sx, sy;
};
CornerBox corner_box(const XYLayout& g, int i) {
  const Point c = corner_centre(g, g.image.w, g.image.h, i);
  return {c.x, c.y, (i == 0 || i == 3) ? 1 : -1, (i == 0 || i == 1) ? 1 : -1};
}

// Corner buttons: each a rounded square in its colour with the rings' disc (plus a gap) cut out,
// and its sign near the outer corner.
void corners(cairo_t* cr, const XYLayout& g, double cut_radius) {
  for (int i = 0; i < 4; ++i) {
    const CornerBox b = corner_box(g, i);
    const double w = g.corner_size.w, h = g.corner_size.h;
    cairo_save(cr);
    cairo_new_path(cr);
    rounded_rect(cr, b.cx - w / 2, b.cy - h / 2, w, h, 7);
    cairo_clip(cr);
    set_colour(cr, g.corner_colours[i]);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_new_path(cr);
    circle(cr, g.center.x, g.center.y, cut_radius);
    cairo_fill(cr);
    cairo_restore(cr);

    const double ix = b.cx - b.sx * (w / 2 - 14.5), iy = b.cy - b.sy * (h / 2 - 14.5);
    const std::string_view word = g.corner_to_axis[i + 1];
    if (word == "center") {
      crosshair(cr, ix, iy, 9, kInkOnDark);
    } else if (word == "all") {
      house(cr, ix, iy, 19, "", kInk, g.corner_colours[i]);
    } else {
      house(cr, ix, iy, 19, std::string(1, char(word[0] - 'a' + 'A')), kInk, g.corner_colours[i]);
    }
  }
}

// Background of the full XY pad.
void paint_xy(cairo_t* cr) {
  const XYLayout& g = kXYPad;
  const double cx = g.center.x, cy = g.center.y;
  corners(cr, g, g.radii[4 + 1] + 3);

  // Rings 4 … 1 as annuli with a hairline gap between them.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  for (int k = 4; k >= 1; --k) {
    cairo_new_path(cr);
    circle(cr, cx, cy, g.radii[k + 1] - (k == 4 ? 0 : 0.6));
    circle(cr, cx, cy, g.radii[k] + 0.6);
    set_colour(cr, kRingColours[k]);
    cairo_fill(cr);
  }
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // Cut the rings into wedges along the diagonals.
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_set_line_width(cr, 2.5);
  const double reach = g.radii[5] + 2;
  for (int i = 0; i < 4; ++i) {
    const double a = kPi / 4 + i * kPi / 2;
    cairo_move_to(cr, cx, cy);
    cairo_line_to(cr, cx + std::cos(a) * reach, cy + std::sin(a) * reach);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
  // Centre disc: go to the bed centre.
  cairo_new_path(cr);
  circle(cr, cx, cy, g.radii[1] - 0.8);
  set_colour(cr, kRingColours[0]);
  cairo_fill(cr);
  crosshair(cr, cx, cy, 10, kInkOnDark);

  // Axis names on the outer ring.
  const double mid4 = (g.radii[4] + g.radii[5]) / 2;
  centred_text(cr, cx + mid4, cy, "X+", 10, kInk);
  centred_text(cr, cx - mid4, cy, "X\u2212", 10, kInk);
  centred_text(cr, cx, cy - mid4, "Y+", 10, kInk);
  centred_text(cr, cx, cy + mid4, "Y\u2212", 10, kInk);

  // Step labels on white discs along the upper-right diagonal.
  for (int k = 0; k < 4; ++k) {
    const Disc d = kLabelOverlayPositions[k];
    cairo_new_path(cr);
    circle(cr, d.x, d.y, d.r - 0.5);
    set_colour(cr, kLabelDisc);
    cairo_fill_preserve(cr);
    set_colour(cr, kRingColours[k + 1 < 4 ? k + 2 : 4]);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    const double size = k == 0 ? 8 : (k == 1 ? 10 : (k == 2 ? 10 : 8.5));
    centred_text(cr, d.x, d.y, std::string(kRingLabels[k]), size, kInk);
  }
  // Keypad spots along the upper-left diagonal.
  for (const Point& p : kKeypadPositions) {
    cairo_new_path(cr);
    circle(cr, p.x, p.y, 5.5);
    set_colour(cr, kKeypadSpot);
    cairo_fill_preserve(cr);
    set_colour(cr, kKeypadRim);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
  }
}

// Background of the small XY pad: a disc that homes all axes and four corners around it.
void paint_mini(cairo_t* cr) {
  const XYLayout& g = kXYMini;
  corners(cr, g, kMiniOuterRadius + 1.5);
  cairo_new_path(cr);
  circle(cr, g.center.x, g.center.y, g.radii[1] - 0.5);
  set_colour(cr, kMiniDiscColour);
  cairo_fill(cr);
  house(cr, g.center.x, g.center.y - 5, 20, "", kInk, kMiniDiscColour);
  centred_text(cr, g.center.x, g.center.y + 13, "ALL", 8, kInk);
}

// Background of a Z pad: bands above and below the centre line, step labels above, chevrons
// below, and the axis sign at both ends.
void paint_z(cairo_t* cr, const ZLayout& g) {
  const double cx = g.center.x, cy = g.center.y;
  for (int b = 0; b < g.band_count; ++b) {
    const double near = g.button_ydistances[b], far = g.button_ydistances[b + 1];
    for (int dir : {-1, 1}) {
      const double top = dir < 0 ? cy - far + 1 : cy + near + 1;
      cairo_new_path(cr);
      rounded_rect(cr, kZBandX, top, kZBandWidth, far - near - 2, 5);
      set_colour(cr, g.band_colours[b]);
      cairo_fill(cr);
      const double mid = top + (far - near - 2) / 2;
      if (dir < 0) {
        const Disc d = g.label_overlay_positions[b];
        cairo_new_path(cr);
        circle(cr, cx - d.x, cy - d.y, d.r - 0.5);
        set_colour(cr, kLabelDisc);
        cairo_fill(cr);
        const double size = g.labels[b].size() > 2 ? 7.5 : 10;
        centred_text(cr, cx - d.x, cy - d.y, std::string(g.labels[b]), size, kInk);
      } else {
        const int count = g.move_values[b] < 1 ? 1 : (g.move_values[b] < 10 ? 2 : 3);
        for (int i = 0; i < count; ++i) chevron(cr, cx, mid + (i - (count - 1) / 2.0) * 5, 12, 1, kInk);
      }
    }
  }
  // Centre line.
  cairo_new_path(cr);
  cairo_move_to(cr, kZBandX + 4, cy);
  cairo_line_to(cr, kZBandX + kZBandWidth - 4, cy);
  set_colour(cr, kZCentreLine);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  // Axis signs in the free space above and below the bands.
  const double last = g.button_ydistances[g.band_count];
  const double space = cy - last;
  triangle(cr, cx, space / 2 - 6, 10, 6, -1, kInk);
  centred_text(cr, cx, space / 2 + 5, "Z+", 10, kInk);
  triangle(cr, cx, g.image.h - space / 2 + 6, 10, 6, 1, kInk);
  centred_text(cr, cx, g.image.h - space / 2 - 5, "Z\u2212", 10, kInk);
}

// The keyboard-mode marker: a disc with four arrow heads, centred where the widget expects it.
void paint_arrow_keys(cairo_t* cr) {
  const double x = kArrowKeysSize.w / 2.0 + kArrowKeysOffset, y = kArrowKeysSize.h / 2.0 + kArrowKeysOffset;
  cairo_new_path(cr);
  circle(cr, x, y, 8.5);
  set_colour(cr, kKeypadMarker);
  cairo_fill(cr);
  const Rgb w = kInkOnDark;
  triangle(cr, x, y - 4.2, 5, 3, -1, w);
  triangle(cr, x, y + 4.2, 5, 3, 1, w);
  // left and right: the same triangle turned
  for (int dir : {-1, 1}) {
    cairo_new_path(cr);
    cairo_move_to(cr, x + dir * 2.7, y - 2.5);
    cairo_line_to(cr, x + dir * 2.7, y + 2.5);
    cairo_line_to(cr, x + dir * 5.7, y);
    cairo_close_path(cr);
    set_colour(cr, w);
    cairo_fill(cr);
  }
}

bool render(const std::string& folder, const std::string& name, Size size, void (*paint)(cairo_t*)) {
  for (int scale : {1, 2}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.w * scale, size.h * scale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    paint(cr);
    cairo_destroy(cr);
    std::string file = name;
    if (scale == 2) file.insert(file.rfind('.'), "@2x");
    const std::string path = folder + "/" + file;
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "padart: cannot write %s: %s\n", path.c_str(), cairo_status_to_string(status));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: padart <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = render(folder, std::string(kXYPad.imagename), kXYPad.image, paint_xy) &&
            render(folder, std::string(kXYMini.imagename), kXYMini.image, paint_mini) &&
            render(folder, std::string(kZPad.imagename), kZPad.image, [](cairo_t* cr) { paint_z(cr, kZPad); }) &&
            render(folder, std::string(kZMini.imagename), kZMini.image, [](cairo_t* cr) { paint_z(cr, kZMini); }) &&
            render(folder, std::string(kArrowKeysImage), kArrowKeysSize, paint_arrow_keys);
  return ok ? 0 : 1;
}
