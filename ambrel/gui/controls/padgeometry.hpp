// Geometry and colours of the jog pads: the XY pad (rings, wedges, keypad spots, corner
// buttons), its small variant, and the two Z pads. The widgets hit-test and highlight with these
// numbers and the artwork generator (padart) paints the background images from them, so the
// pictures and the clickable zones can never drift apart. No toolkit header: plain data only.
//
// All positions are pixels of a pad's background image at 100 % (origin top-left, y down).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ambrel::gui::pads {

struct Point {
  double x, y;
};
struct Size {
  int w, h;
};
// A disc: centre and radius.
struct Disc {
  double x, y, r;
};
struct Rgb {
  std::uint8_t r, g, b;
  constexpr bool operator==(const Rgb&) const = default;
};

// ---- shared by the pads' overlays ----

// Hover highlight: a grey pen over a half-dark brush.
inline constexpr Rgb kHoverPen{100, 100, 100};
inline constexpr std::uint8_t kHoverPenAlpha = 172;
inline constexpr int kHoverPenWidth = 4;
inline constexpr Rgb kHoverBrush{0, 0, 0};
inline constexpr std::uint8_t kHoverBrushAlpha = 128;
// The discs that fade the step labels that are not hovered.
inline constexpr std::uint8_t kLabelDiscPenAlpha = 128;
inline constexpr std::uint8_t kLabelDiscBrushAlpha = 192;
// Alpha of the background colour laid over a disabled pad.
inline constexpr std::uint8_t kMaskAlpha = 128;
// Focus rectangle dashes (on, off).
inline constexpr int kFocusDashOn = 4;
inline constexpr int kFocusDashOff = 7;

// ---- colours of the artwork (one distinct fill per clickable element) ----

inline constexpr Rgb kInk{0x22, 0x31, 0x3F};         // text and icons on light fills
inline constexpr Rgb kInkOnDark{0xFF, 0xFF, 0xFF};   // text and icons on dark fills
inline constexpr Rgb kLabelDisc{0xFF, 0xFF, 0xFF};   // the discs under the step labels
inline constexpr Rgb kKeypadSpot{0xFF, 0xFF, 0xFF};  // keypad spots (outlined in kKeypadRim)
inline constexpr Rgb kKeypadRim{0x5B, 0x6B, 0x7C};
inline constexpr Rgb kKeypadMarker{0xE0, 0x6C, 0x3C};  // the marker of the spot in use

// Rings of the XY pad, from the centre disc (index 0) to the outer ring (4): darker outwards so
// the bigger step looks heavier.
inline constexpr std::array<Rgb, 5> kRingColours{{
    {0x3F, 0x6E, 0xA8},  // centre disc: go to the bed centre
    {0xDD, 0xEB, 0xF7},  // 0.1 mm
    {0xC2, 0xDA, 0xF0},  // 1 mm
    {0xA3, 0xC6, 0xE8},  // 10 mm
    {0x82, 0xB0, 0xDE},  // 100 mm
}};

// The corner buttons, by what they do.
inline constexpr Rgb kHomeXColour{0xF6, 0xCB, 0xA8};
inline constexpr Rgb kHomeYColour{0xBF, 0xE4, 0xC6};
inline constexpr Rgb kHomeZColour{0xD8, 0xC9, 0xEF};
inline constexpr Rgb kHomeAllColour{0xF4, 0xE0, 0xA1};
inline constexpr Rgb kCentreColour = kRingColours[0];

// The Z pads' bands, by step (0.1, 1 and 10 mm).
inline constexpr Rgb kZStep01Colour{0xD6, 0xEF, 0xEA};
inline constexpr Rgb kZStep1Colour{0xB3, 0xE0, 0xD7};
inline constexpr Rgb kZStep10Colour{0x8B, 0xCF, 0xC2};
inline constexpr Rgb kZCentreLine{0x8A, 0x99, 0xA8};

// ---- XY pads ----

// The layout of an XY pad (the full pad and the small one share the same shape of data).
struct XYLayout {
  std::string_view imagename;
  Size image;  // the widget takes this size when the image cannot be read
  Point center;
  std::array<double, 6> radii;  // ring boundaries; only the first `ring_count + 1` are used
  int ring_count;               // rings beyond the centre disc (4 on the full pad, 0 on the mini)
  Size corner_size;
  Size corner_inset;
  // Words for the centre disc (index 0) and the corners 0 … 3 (index 1 … 4): top-left,
  // top-right, bottom-right, bottom-left.
  std::array<std::string_view, 5> corner_to_axis;
  // Fills of the corners 0 … 3 in the artwork.
  std::array<Rgb, 4> corner_colours;
  // The number of radii: a ring value at least this large marks a point outside every ring.
  constexpr int outside() const { return ring_count + 2; }
};

inline constexpr XYLayout kXYPad{
    "control_xy.png",
    {248, 242},
    {124, 121},
    {0, 17, 45, 69, 94, 115},
    4,
    {49, 49},
    {7, 13},
    {"center", "x", "z", "y", "all"},
    {kHomeXColour, kHomeZColour, kHomeYColour, kHomeAllColour},
};

inline constexpr XYLayout kXYMini{
    "control_mini.png",
    {114, 113},
    {57, 56.5},
    {0, 30.3, 0, 0, 0, 0},
    0,
    {50, 50},
    {5, 5},
    {"all", "x", "z", "y", "center"},
    {kHomeXColour, kHomeZColour, kHomeYColour, kCentreColour},
};
// The mini's disc (it homes all axes) and the arc cut out of its corners.
inline constexpr Rgb kMiniDiscColour = kHomeAllColour;
inline constexpr double kMiniOuterRadius = 31;

// Centre of the square of corner i (0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left) on
// a pad of W × H pixels: inset from the edges, placed relative to the centre, so a picture of
// twice the centre's size puts the squares at its corners. The artwork paints the corner buttons
// and the widgets lay their corner highlights on the same squares.
constexpr Point corner_centre(const XYLayout& g, double W, double H, int i) {
  const double hw = g.corner_size.w / 2.0, hh = g.corner_size.h / 2.0;
  const double left = g.center.x - W / 2 + g.corner_inset.w + 1 + hw;
  const double right = g.center.x + W / 2 - g.corner_inset.w - hw;
  const double top = g.center.y - H / 2 + g.corner_inset.h + hh;
  const double bottom = g.center.y + H / 2 - g.corner_inset.h - 1 - hh;
  const bool is_right = i == 1 || i == 2, is_bottom = i == 2 || i == 3;
  return {is_right ? right : left, is_bottom ? bottom : top};
}
// The full pad's corner highlight is its square with the inner corner cut off diagonally: the
// cut runs from (w/2, −h·kCornerCutEdge) through (w·kCornerCutTip, h·kCornerCutTip) to
// (−w·kCornerCutEdge, h/2), around the square's centre before it is turned into place.
inline constexpr double kCornerCutEdge = 0.25;
inline constexpr double kCornerCutTip = 1.0 / 12;

// Full pad extras.
inline constexpr int kConcentricInset = 11;  // wedge highlights: centre shift and radius cut
inline constexpr int kSpacer = 7;            // half-width of the hover dead bands on the diagonals
inline constexpr double kWedgeWiden = 0.02;  // radians added on each side of a wedge highlight
inline constexpr std::array<Point, 4> kKeypadPositions{{{104, 99}, {86, 83}, {68, 65}, {53, 50}}};
inline constexpr double kKeypadRadius = 9;
// Label discs over the step labels of rings 1 … 4 (index 0 … 3).
inline constexpr std::array<Disc, 4> kLabelOverlayPositions{{
    {145, 98.5, 9},
    {160.5, 83.5, 10.6},
    {178, 66, 13},
    {197.3, 46.3, 13.3},
}};
inline constexpr std::array<std::string_view, 4> kRingLabels{"0.1", "1", "10", "100"};

// The keyboard-mode marker image: drawn with its top-left corner at (spot − size / 2 − offset),
// so the generator centres its picture at (size / 2 + offset).
inline constexpr std::string_view kArrowKeysImage = "arrow_keys.png";
inline constexpr Size kArrowKeysSize{30, 30};
inline constexpr int kArrowKeysOffset = 3;

// Z moves sent from the XY pad's Page keys are capped at this many millimetres.
inline constexpr double kMaxZStep = 10;

// ---- Z pads ----

struct ZLayout {
  std::string_view imagename;
  Size image;
  Point center;  // the centre line is y = center.y
  std::array<int, 4> button_ydistances;
  std::array<double, 3> move_values;
  // Label discs (dx, dy, radius) centred at (center.x − dx, center.y − dy).
  std::array<Disc, 3> label_overlay_positions;
  std::array<std::string_view, 3> labels;
  std::array<Rgb, 3> band_colours;
  int band_count;  // 3 on the full pad, 2 on the mini
};

inline constexpr ZLayout kZPad{
    "control_z.png",
    {59, 236},
    {30, 118},
    {7, 30, 55, 83},
    {0.1, 1, 10},
    {{{1.1, 18, 9}, {1.1, 41.5, 10.6}, {1.1, 68, 13}}},
    {"0.1", "1", "10"},
    {kZStep01Colour, kZStep1Colour, kZStep10Colour},
    3,
};

inline constexpr ZLayout kZMini{
    "control_z_mini.png",
    {59, 168},
    {30, 84},
    {7, 30, 55, 0},
    {0.1, 10, 0},
    {{{1, 18, 9}, {1, 42.8, 12.9}, {0, 0, 0}}},
    {"0.1", "10", ""},
    {kZStep01Colour, kZStep10Colour, kZStep10Colour},
    2,
};

// The band highlight (and the painted buttons) span x = 11 … 48.
inline constexpr int kZBandX = 11;
inline constexpr int kZBandWidth = 37;
inline constexpr int kZDeadZone = 7;  // no band within this distance of the centre line
inline constexpr double kZHighlightCornerRadius = 4;

}  // namespace ambrel::gui::pads
