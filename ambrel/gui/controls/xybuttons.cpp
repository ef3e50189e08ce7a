/*
 * Turns pointer and key events on a jog pad into move, Z and corner callbacks, and draws the
 * hover, focus and disabled states over the pad's background picture. Hit tests are plain geometry
 * on a layout table, so one set of functions serves both the full pad and the small one. Motion
 * handlers store what lies under the pointer and request a repaint; the draw step reads that state
 * back to pick a highlight, while a click works out its ring afresh but takes its corner from the
 * last motion. The keypad index, where -1 means off, switches the full pad into keyboard mode and
 * selects the ring used by the arrow keys.
 */
#include "ambrel/gui/controls/xybuttons.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <wx/dc.h>
#include <wx/graphics.h>

#include "ambrel/gui/controls/padpaint.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

using namespace pads;

namespace {

constexpr double kPi = std::numbers::pi;
// Samples per quarter circle when an arc becomes part of an outline.
constexpr int kArcSteps = 16;

// First angle of the quarter of each direction (right, top, left, bottom), measured from +x
// turning clockwise on screen.
constexpr double kWedgeStart[4] = {-kPi / 4, 5 * kPi / 4, 3 * kPi / 4, kPi / 4};

wxColour hover_pen_colour() { return to_colour(kHoverPen, kHoverPenAlpha); }
wxColour hover_brush_colour() { return to_colour(kHoverBrush, kHoverBrushAlpha); }

// The pen and brush stay set in the context until replaced, so callers set them right before their
// shape, and draw sets another pair for the label discs.
void use_hover(wxGraphicsContext& gc) {
  gc.SetPen(wxPen(hover_pen_colour(), kHoverPenWidth));
  gc.SetBrush(wxBrush(hover_brush_colour()));
}

void circle(wxGraphicsContext& gc, double x, double y, double r) { gc.DrawEllipse(x - r, y - r, 2 * r, 2 * r); }

// Points of an arc around (cx, cy) from angle a to angle b (either way), both ends included.
void add_arc(std::vector<wxPoint2DDouble>& out, double cx, double cy, double r, double a, double b) {
  // The step count grows with the swept angle: a wedge's quarter turn plus 0.04 rad gives 16.4,
  // rounded up to 17 steps and 18 points. The minimum of 2 keeps a very short arc from having too
  // few points, and abs() allows b < a.
  const int steps = std::max(2, int(std::ceil(std::abs(b - a) / (kPi / 2) * kArcSteps)));
  for (int i = 0; i <= steps; ++i) {
    const double t = a + (b - a) * i / steps;
    out.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
  }
}

// The corner shape of the full pad around its own centre: a square with its inner corner cut
// off diagonally.
std::vector<wxPoint2DDouble> full_corner_outline(double w, double h) {
  // Drawn as the top-left corner, so the cut lies at the lower right, towards the pad's centre;
  // highlight_corner turns it for the others. For 49 × 49 the cut passes (24.5, −12.25), (4.08,
  // 4.08) and (−12.25, 24.5).
  return {{-w / 2, -h / 2},
          {w / 2, -h / 2},
          {w / 2, -h * kCornerCutEdge},
          {w * kCornerCutTip, h * kCornerCutTip},
          {-w * kCornerCutEdge, h / 2},
          {-w / 2, h / 2}};
}

// The mini's corner shape: a square with a quarter circle cut out of its inner corner.
std::vector<wxPoint2DDouble> mini_corner_outline(double w, double h) {
  std::vector<wxPoint2DDouble> points{{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, -h * kCornerCutEdge}};
  // The arc is centred on the square's inner corner, which lies within two pixels of the pad's
  // centre, so it follows the disc. For 50 × 50 it runs from (25, −6) to (−6, 25), joining the
  // right edge to the bottom edge.
  add_arc(points, w / 2, h / 2, kMiniOuterRadius, 3 * kPi / 2, kPi);
  points.emplace_back(-w / 2, h / 2);
  return points;
}

}  // namespace

// ---- hit testing ----

int XYButtons::lookupConcentric(const XYLayout& layout, double distance) {
  // Returns the first ring whose outer boundary exceeds the distance; a point exactly on a
  // boundary belongs to the next ring out. On the full pad a distance of 50 fails 17 and 45 but is
  // below 69, giving ring 2.
  for (int ring = 0; ring <= layout.ring_count; ++ring)
    if (distance < layout.radii[ring + 1]) return ring;
  // This is 6 on the full pad and 2 on the small one, which has no move rings. The value
  // ring_count + 1 is not returned, so callers can test for <= ring_count or >= outside().
  return layout.outside();
}

// The two diagonals through the centre split the pad into right 0, top 1, left 2 and bottom 3; y
// grows downwards, so a negative dy is the top. On the full pad (200, 121) gives dx = 76, dy = 0:
// quadrant 0, ring 3.
XYButtons::QuadrantConcentric XYButtons::getQuadrantConcentricFromPosition(const XYLayout& layout, double x, double y) {
  const double dx = x - layout.center.x, dy = y - layout.center.y;
  int q;
  if (dx > dy && dx > -dy) {
    q = 0;
  } else if (dx <= dy && dx > -dy) {
    q = 3;
  } else if (dx > dy && dx < -dy) {
    q = 1;
  } else {
    q = 2;
  }
  return {q, lookupConcentric(layout, std::sqrt(dx * dx + dy * dy))};
}

// Distance to the endless line through both points, not to the segment between them: the cross
// product divided by the line's length. Two equal points would divide by zero, so that case falls
// back to the distance to the point.
double XYButtons::distanceToLine(double px, double py, double x1, double y1, double x2, double y2) {
  const double length = std::hypot(x2 - x1, y2 - y1);
  if (length == 0) return std::hypot(px - x1, py - y1);
  return std::abs((x2 - x1) * (y1 - py) - (y2 - y1) * (x1 - px)) / length;
}

// Gives the quarter of the pad, not a hit on the painted square; callers check the ring first.
// Points exactly on a centre line count as right or bottom.
int XYButtons::cornerFromPosition(const XYLayout& layout, double x, double y) {
  const bool left = x < layout.center.x, top = y < layout.center.y;
  if (left && top) return 0;
  if (!left && top) return 1;
  if (!left && !top) return 2;
  return 3;
}

// The ring sets the step in millimetres as a power of ten: ring 1 gives 0.1 and ring 4 gives 100.
// Shift doubles it and wins over Ctrl, which halves it.
XYButtons::Movement XYButtons::getMovement(int quadrant_index, int ring, bool shift, bool ctrl) {
  double magnitude = std::pow(10.0, ring - 2);
  if (shift) {
    magnitude *= 2;
  } else if (ctrl) {
    magnitude *= 0.5;
  }
  // Indices 0 … 3 are the quadrants and 4 and 5 are Z up and down, used by the Page keys. The top
  // quadrant is +Y although screen y grows downwards.
  static constexpr double xdir[6] = {1, 0, -1, 0, 0, 0};
  static constexpr double ydir[6] = {0, 1, 0, -1, 0, 0};
  static constexpr double zdir[6] = {0, 0, 0, 0, 1, -1};
  if (quadrant_index < 0 || quadrant_index > 5) return {};
  // The cap applies after the modifiers and to Z only: ring 3 with Shift is 20 mm in X or Y but 10
  // mm in Z.
  const double zmag = std::min(magnitude, kMaxZStep);
  return {magnitude * xdir[quadrant_index], magnitude * ydir[quadrant_index], zmag * zdir[quadrant_index]};
}

bool XYButtons::inDeadBand(const XYLayout& layout, double x, double y) {
  const double cx = layout.center.x, cy = layout.center.y;
  // The two short segments only give the directions of the diagonals, which distanceToLine extends
  // across the whole pad. Straight to the right of the centre, a point 9 px away is 6.4 px from
  // both lines and inside the band; one 10 px away is 7.07 px from them and outside.
  return distanceToLine(x, y, cx - 1, cy - 1, cx + 1, cy + 1) <= kSpacer ||
         distanceToLine(x, y, cx - 1, cy + 1, cx + 1, cy - 1) <= kSpacer;
}

// The spots are more than 18 px apart, so their 9 px discs do not overlap and the search order
// does not matter. Index i stands for ring i + 1.
std::optional<int> XYButtons::keypadAt(double x, double y) {
  for (int i = 0; i < int(kKeypadPositions.size()); ++i)
    if (std::hypot(x - kKeypadPositions[i].x, y - kKeypadPositions[i].y) < kKeypadRadius) return i;
  return std::nullopt;
}

// ---- construction and state ----

XYButtons::XYButtons(wxWindow* parent, MoveCallback move_callback, CornerCallback corner_callback,
                     SpacebarCallback spacebar_callback, const wxColour& bgcolor, wxWindowID id, ZCallback z_callback)
    : XYButtons(parent, kXYPad, std::move(move_callback), std::move(corner_callback), std::move(spacebar_callback),
                bgcolor, id, std::move(z_callback)) {
  // Loaded here and not in the shared constructor, since the small pad has no keyboard mode and
  // draws no marker.
  keypad_bitmap = load_pad_image(this, kArrowKeysImage);
}

XYButtons::XYButtons(wxWindow* parent, const XYLayout& layout, MoveCallback move_callback,
                     CornerCallback corner_callback, SpacebarCallback spacebar_callback, const wxColour& bgcolor,
                     wxWindowID id, ZCallback z_callback)
    : FocusCanvas(parent, id),
      layout_(layout),
      move_callback(std::move(move_callback)),
      corner_callback(std::move(corner_callback)),
      spacebar_callback(std::move(spacebar_callback)),
      z_callback(std::move(z_callback)) {
  init(bgcolor);
}

void XYButtons::init(const wxColour& bgcolor) {
  bgcolor_ = bgcolor;
  bgcolormask_ = wxColour(bgcolor.Red(), bgcolor.Green(), bgcolor.Blue(), kMaskAlpha);
  bg_bitmap = load_pad_image(this, layout_.imagename);
  // The pad takes exactly its picture's size (the drawn size when the picture is missing).
  const wxSize size = bg_bitmap.IsOk() ? bg_bitmap.GetLogicalSize() : wxSize(layout_.image.w, layout_.image.h);
  // Equal size, minimum and maximum keep sizers from stretching the pad; hit tests use the
  // layout's pixel positions unscaled and would miss the picture otherwise.
  SetSize(size);
  SetMinSize(size);
  SetMaxSize(size);
  Enable(false);

  auto guarded_mouse = [this](void (XYButtons::*handler)(wxMouseEvent&)) {
    return [this, handler](wxMouseEvent& event) { run_handler([&] { (this->*handler)(event); }); };
  };
  Bind(wxEVT_MOTION, guarded_mouse(&XYButtons::on_motion));
  Bind(wxEVT_LEFT_DOWN, guarded_mouse(&XYButtons::on_left_down));
  // A quick second click arrives as a double click instead of another button press; without this
  // binding every other click of a fast series would be lost.
  Bind(wxEVT_LEFT_DCLICK, guarded_mouse(&XYButtons::on_left_down));
  Bind(wxEVT_LEAVE_WINDOW, guarded_mouse(&XYButtons::on_leave_window));
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) { run_handler([&] { on_key(event); }); });
  Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
    run_handler([&] { on_kill_focus(event); });
    // Skipped here for every pad, because wxWidgets needs focus events to reach its default
    // handling; the handlers themselves need not do it.
    event.Skip();
  });
}

// The flag gates the handlers and wxWidgets' own state gates the input. Drawing needs both, so a
// disabled parent also fades the pad while the flag stays true.
void XYButtons::enable() {
  enabled = true;
  Enable(true);
  Refresh();
}

void XYButtons::disable() {
  enabled = false;
  Enable(false);
  Refresh();
}

// At most one of the two is set: a clicked move clears the corner and corner_action clears the
// move. Keyboard moves are not recorded, so the last click is what gets repeated.
void XYButtons::repeatLast() {
  if (lastMove && move_callback) move_callback(lastMove->first, lastMove->second);
  if (lastCorner && corner_callback) corner_callback(std::string(layout_.corner_to_axis[*lastCorner + 1]));
}

void XYButtons::clearRepeat() {
  lastMove.reset();
  lastCorner.reset();
}

void XYButtons::corner_action(int corner_index) {
  lastMove.reset();
  // An index of -1 stands for the centre disc, and the + 1 below maps it to word 0. On the full
  // pad -1 gives "center" and 3 gives "all". It is stored before the callback, which may itself
  // read or clear it.
  lastCorner = corner_index;
  if (corner_callback) corner_callback(std::string(layout_.corner_to_axis[corner_index + 1]));
}

// ---- pointer ----

void XYButtons::on_motion(wxMouseEvent& event) {
  if (!enabled) return;
  const double x = event.GetX(), y = event.GetY();
  const auto old_quadrant = quadrant, old_concentric = concentric, old_corner = corner;
  const auto old_keypad = hovered_keypad;
  // A keypad spot lies on top of the rings, so it takes precedence and leaves quadrant and ring
  // empty; no wedge lights up beneath it.
  hovered_keypad = keypadAt(x, y);
  quadrant.reset();
  concentric.reset();
  if (!hovered_keypad) {
    const auto [q, c] = getQuadrantConcentricFromPosition(layout_, x, y);
    // The ring is kept even inside the dead band, where the quadrant stays empty: the centre disc
    // and the hovered ring's label still need it.
    concentric = c;
    // No wedge lights up along the diagonals, where the click could go either way.
    if (!inDeadBand(layout_, x, y)) quadrant = q;
  }
  corner = cornerFromPosition(layout_, x, y);
  if (quadrant != old_quadrant || concentric != old_concentric || corner != old_corner || hovered_keypad != old_keypad)
    Refresh();
}

void XYButtons::on_leave_window(wxMouseEvent& event) {
  // The corner keeps its last value; drawing ignores it as long as the ring is empty.
  quadrant.reset();
  concentric.reset();
  hovered_keypad.reset();
  Refresh();
  event.Skip();
}

void XYButtons::on_left_down(wxMouseEvent& event) {
  if (!enabled) return;
  SetFocus();
  const double x = event.GetX(), y = event.GetY();
  // Checked before the rings, so that choosing a spot does not also move the machine. Clicking the
  // spot in use turns keyboard mode off again.
  if (const auto spot = keypadAt(x, y)) {
    keypad_idx = keypad_idx == *spot ? -1 : *spot;
    Refresh();
    return;
  }
  const auto [q, ring] = getQuadrantConcentricFromPosition(layout_, x, y);
  if (ring == 0) {
    corner_action(-1);
  } else if (ring <= layout_.ring_count) {
    // The dead band affects hovering only, so a click near a diagonal still moves. Ring 3 at the
    // top with Ctrl gives (0, 5).
    const Movement m = getMovement(q, ring, event.ShiftDown(), event.ControlDown());
    if (move_callback) {
      lastCorner.reset();
      lastMove = std::make_pair(m.x, m.y);
      move_callback(m.x, m.y);
    }
  } else if (corner && corner_callback) {
    // Everything beyond the rings in that quarter counts, not just the painted square. The corner
    // is the one stored by the last motion event.
    corner_action(*corner);
  }
}

// ---- keyboard ----

void XYButtons::keyboard_move(int direction, bool shift, bool ctrl) {
  quadrant = direction;
  // Spot 0 selects ring 1 (0.1 mm) and spot 3 ring 4 (100 mm). Storing both values lights the
  // matching wedge as if hovered; directions 4 and 5 have no wedge, and draw passes over them.
  concentric = keypad_idx + 1;
  const Movement m = getMovement(direction, *concentric, shift, ctrl);
  if ((m.x != 0 || m.y != 0) && move_callback) move_callback(m.x, m.y);
  if (m.z != 0 && z_callback) z_callback(m.z);
  Refresh();
}

void XYButtons::on_key(wxKeyEvent& event) {
  if (!enabled) {
    event.Skip();
    return;
  }
  const int code = event.GetKeyCode();
  const bool shift = event.ShiftDown();
  const int last_spot = int(kKeypadPositions.size()) - 1;
  if (keypad_idx == -1) {
    if (code == WXK_SPACE) {
      if (spacebar_callback) spacebar_callback();
    } else if (code == WXK_TAB) {
      // Tab enters keyboard mode at the smallest step, Shift+Tab at the largest, so tabbing walks
      // through the spots in either direction.
      keypad_idx = shift ? last_spot : 0;
      Refresh();
    } else {
      event.Skip();
    }
    return;
  }
  // Keyboard mode: Tab and Escape only choose the ring (or leave the mode); the arrows and the
  // Page keys move.
  switch (code) {
    case WXK_TAB: {
      const int next = keypad_idx + (shift ? -1 : 1);
      if (next < 0 || next > last_spot) {
        // Stepping past either end leaves the mode and must move the focus by hand, as the Tab
        // event is not skipped. From spot 3, Tab gives 4, beyond the last index. The index is
        // cleared first, so on_kill_focus has nothing left to do.
        keypad_idx = -1;
        Refresh();
        Navigate(shift ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
      } else {
        keypad_idx = next;
        Refresh();
      }
      return;
    }
    case WXK_ESCAPE:
      keypad_idx = -1;
      quadrant.reset();
      concentric.reset();
      Refresh();
      return;
    case WXK_UP:
      keyboard_move(1, shift, event.ControlDown());
      return;
    case WXK_DOWN:
      keyboard_move(3, shift, event.ControlDown());
      return;
    case WXK_LEFT:
      keyboard_move(2, shift, event.ControlDown());
      return;
    case WXK_RIGHT:
      keyboard_move(0, shift, event.ControlDown());
      return;
    case WXK_PAGEUP:
      keyboard_move(4, shift, event.ControlDown());
      return;
    case WXK_PAGEDOWN:
      keyboard_move(5, shift, event.ControlDown());
      return;
    default:
      event.Skip();
  }
}

void XYButtons::on_kill_focus(wxFocusEvent&) {
  // Keyboard mode ends with the focus; the early return saves a repaint when it was already off.
  if (keypad_idx == -1) return;
  keypad_idx = -1;
  Refresh();
}

// ---- drawing ----

void XYButtons::draw_image(wxDC& dc, int w, int h) {
  // The picture is transparent between its buttons, so this colour shows through the gaps, and it
  // is all that appears when the picture is missing.
  dc.SetBackground(wxBrush(bgcolor_));
  dc.Clear();
  if (bg_bitmap.IsOk()) dc.DrawBitmap(bg_bitmap, 0, 0, true);
}

void XYButtons::draw_mask(wxDC& dc) {
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  const wxSize size = bg_bitmap.IsOk() ? bg_bitmap.GetLogicalSize() : wxSize(layout_.image.w, layout_.image.h);
  if (gc) {
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(bgcolormask_));
    gc->DrawRectangle(0, 0, size.x, size.y);
  } else {
    dc.SetPen(wxPen(bgcolor_, 0));
    dc.SetBrush(wxBrush(bgcolormask_));
    dc.DrawRectangle(0, 0, size.x, size.y);
  }
}

void XYButtons::highlight_wedge(wxDC& dc, int q, int ring) {
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  if (!gc || q < 0 || q > 3 || ring < 1 || ring > layout_.ring_count) return;
  static constexpr int shift_x[4] = {1, 0, -1, 0};
  static constexpr int shift_y[4] = {0, -1, 0, 1};
  // Moving the centre outwards by 11 px and shortening both radii by 11 px keeps the wedge's
  // middle on the ring but pulls its sides off the diagonals. Quadrant 0, ring 2: centre x 135
  // plus radius 58 is 193, the same as 124 + 69. The inner radius must stay positive; ring 1
  // leaves 17 − 11 = 6.
  const double cx = layout_.center.x + shift_x[q] * kConcentricInset;
  const double cy = layout_.center.y + shift_y[q] * kConcentricInset;
  const double inner = layout_.radii[ring] - kConcentricInset, outer = layout_.radii[ring + 1] - kConcentricInset;
  const double a1 = kWedgeStart[q] - kWedgeWiden, a2 = kWedgeStart[q] + kPi / 2 + kWedgeWiden;
  std::vector<wxPoint2DDouble> outline;
  add_arc(outline, cx, cy, inner, a1, a2);  // inner arc, clockwise on screen
  add_arc(outline, cx, cy, outer, a2, a1);  // outer arc back
  use_hover(*gc);
  fill_outline(*gc, outline);
}

void XYButtons::highlight_corner(wxDC& dc, int corner_index) {
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  if (!gc || corner_index < 0 || corner_index > 3) return;
  const wxSize size = GetClientSize();
  const Point centre = corner_centre(layout_, size.x, size.y, corner_index);
  // The outline is that of the top-left corner, turned a quarter per index: its inner corner (1,
  // 1) becomes (−1, 1) for the top-right one. This relies on square corner sizes, as a quarter
  // turn swaps width and height.
  const double angle = corner_index * kPi / 2;  // clockwise on screen
  const auto shape = corner_outline();
  std::vector<wxPoint2DDouble> outline;
  outline.reserve(shape.size());
  const double c = std::cos(angle), s = std::sin(angle);
  for (const auto& p : shape) outline.emplace_back(centre.x + p.m_x * c - p.m_y * s, centre.y + p.m_x * s + p.m_y * c);
  use_hover(*gc);
  fill_outline(*gc, outline);
}

std::vector<wxPoint2DDouble> XYButtons::corner_outline() const {
  return full_corner_outline(layout_.corner_size.w, layout_.corner_size.h);
}

void XYButtons::draw(wxDC& dc, int w, int h) {
  draw_image(dc, w, h);
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  if (enabled && IsEnabled()) {
    if (gc) {
      // An empty ring compares unequal to 0, so nothing lights up when the pointer is away.
      if (concentric == 0) {
        use_hover(*gc);
        circle(*gc, layout_.center.x, layout_.center.y, layout_.radii[1]);
      } else if (concentric && *concentric <= layout_.ring_count && quadrant && *quadrant <= 3) {
        highlight_wedge(dc, *quadrant, *concentric);
      } else if (concentric && *concentric >= layout_.outside() && corner) {
        highlight_corner(dc, *corner);
      }
    }
    if (keypad_idx >= 0 && keypad_bitmap.IsOk()) {
      const Point spot = kKeypadPositions[keypad_idx];
      const wxSize marker = keypad_bitmap.GetLogicalSize();
      // The picture's disc is centred at size / 2 + offset, so both are subtracted. For spot (104,
      // 99) and a 30 × 30 marker the corner is (86, 81), and the disc's centre at 18 lands back on
      // the spot.
      dc.DrawBitmap(keypad_bitmap, int(spot.x) - marker.x / 2 - kArrowKeysOffset,
                    int(spot.y) - marker.y / 2 - kArrowKeysOffset, true);
    }
    if (gc) {
      // The spot in use is left out, as the highlight would cover its marker.
      if (hovered_keypad && *hovered_keypad != keypad_idx) {
        use_hover(*gc);
        const Point spot = kKeypadPositions[*hovered_keypad];
        circle(*gc, spot.x, spot.y, 4.5);
      }
      // Fade every step label except the hovered ring's.
      gc->SetPen(wxPen(wxColour(255, 255, 255, kLabelDiscPenAlpha), 1));
      gc->SetBrush(wxBrush(wxColour(255, 255, 255, kLabelDiscBrushAlpha)));
      for (int ring = 1; ring <= 4; ++ring) {
        // With no ring stored, as when the pointer is away or over a keypad spot, none is passed
        // over and all four labels fade.
        if (concentric == ring) continue;
        const Disc d = kLabelOverlayPositions[ring - 1];
        circle(*gc, d.x, d.y, d.r);
      }
    }
  } else {
    draw_mask(dc);
  }
  drawFocusRect(dc);
}

// ---- the small pad ----

XYButtonsMini::XYButtonsMini(wxWindow* parent, MoveCallback move_callback, CornerCallback corner_callback,
                             SpacebarCallback spacebar_callback, const wxColour& bgcolor, wxWindowID id,
                             ZCallback z_callback)
    : XYButtons(parent, kXYMini, std::move(move_callback), std::move(corner_callback), std::move(spacebar_callback),
                bgcolor, id, std::move(z_callback)) {}

void XYButtonsMini::on_motion(wxMouseEvent& event) {
  if (!enabled) return;
  const double x = event.GetX(), y = event.GetY();
  const auto old_quadrant = quadrant, old_concentric = concentric, old_corner = corner;
  // With no rings beyond the disc, the result is either 0 or outside(); there are no keypad spots
  // or dead bands to check here.
  const auto [q, c] = getQuadrantConcentricFromPosition(layout_, x, y);
  quadrant = q;
  concentric = c;
  corner = cornerFromPosition(layout_, x, y);
  if (quadrant != old_quadrant || concentric != old_concentric || corner != old_corner) Refresh();
}

void XYButtonsMini::on_left_down(wxMouseEvent& event) {
  if (!enabled) return;
  const auto [q, ring] = getQuadrantConcentricFromPosition(layout_, event.GetX(), event.GetY());
  if (ring == 0) {
    // The disc homes every axis; it is not remembered for Space.
    if (corner_callback) corner_callback(std::string(layout_.corner_to_axis[0]));
  } else if (corner && corner_callback) {
    // Unlike the disc, a corner is remembered for repeatLast. Corner 3 sends "center" here,
    // whereas on the full pad it sends "all".
    corner_action(*corner);
  }
}

std::vector<wxPoint2DDouble> XYButtonsMini::corner_outline() const {
  return mini_corner_outline(layout_.corner_size.w, layout_.corner_size.h);
}

// There is no keyboard mode here, so every key is passed on.
void XYButtonsMini::on_key(wxKeyEvent& event) { event.Skip(); }

void XYButtonsMini::on_kill_focus(wxFocusEvent&) {}

void XYButtonsMini::draw(wxDC& dc, int w, int h) {
  draw_image(dc, w, h);
  if (enabled && IsEnabled()) {
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    if (gc && concentric == 0) {
      use_hover(*gc);
      circle(*gc, layout_.center.x, layout_.center.y, layout_.radii[1]);
    } else if (concentric && corner) {
      // Only while the pointer is over the pad (leaving clears the ring).
      highlight_corner(dc, *corner);
    }
  } else {
    draw_mask(dc);
  }
}

}  // namespace ambrel::gui
