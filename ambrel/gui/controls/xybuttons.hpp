// The XY jog pad of the manual controls and its small variant.
//
// XYButtons paints a picture of four rings around a centre disc, cut into four wedges, with four
// corner buttons, and lays hover highlights over it. A click on a wedge asks for a move along X
// or Y by that ring's step, a click on the centre disc or a corner for a homing or the move to
// the bed centre; the pad only reports through its callbacks. It also has a keyboard mode: Tab
// and Shift+Tab choose a ring (a keypad spot), the arrows move X and Y, Page Up and Page Down
// move Z, Escape leaves the mode; Space calls the space-bar callback.
//
// XYButtonsMini is the small pad: a centre disc (home all axes) and four corners, no keyboard.
//
// Threads: GUI thread only. The pads start disabled; enable() makes them react.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/bitmap.h>
#include <wx/geometry.h>

#include "ambrel/gui/controls/focuscanvas.hpp"
#include "ambrel/gui/controls/padgeometry.hpp"

namespace ambrel::gui {

class XYButtons : public FocusCanvas {
 public:
  using MoveCallback = std::function<void(double, double)>;
  using CornerCallback = std::function<void(const std::string&)>;
  using SpacebarCallback = std::function<void()>;
  using ZCallback = std::function<void(double)>;

  XYButtons(wxWindow* parent, MoveCallback move_callback = {}, CornerCallback corner_callback = {},
            SpacebarCallback spacebar_callback = {}, const wxColour& bgcolor = *wxWHITE, wxWindowID id = wxID_ANY,
            ZCallback z_callback = {});

  void enable();
  void disable();
  // Calls the move or corner callback again with the last action (a click), if any.
  void repeatLast();
  // Forgets the last action.
  void clearRepeat();

  void draw(wxDC& dc, int w, int h) override;

  // ---- hit testing (pure; no window needed) ----

  // Direction and ring of a point.
  struct QuadrantConcentric {
    int quadrant;    // 0 +X (right), 1 +Y (top), 2 −X (left), 3 −Y (bottom)
    int concentric;  // 0 centre disc, 1 … ring_count, or layout.outside() beyond the rings
  };
  // A move in millimetres.
  struct Movement {
    double x = 0, y = 0, z = 0;
  };
  // The ring of a distance from the centre, or the outside marker.
  static int lookupConcentric(const pads::XYLayout& layout, double distance);
  static QuadrantConcentric getQuadrantConcentricFromPosition(const pads::XYLayout& layout, double x, double y);
  // Distance of (px, py) to the line through (x1, y1) and (x2, y2).
  static double distanceToLine(double px, double py, double x1, double y1, double x2, double y2);
  // The corner zone of a point: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
  static int cornerFromPosition(const pads::XYLayout& layout, double x, double y);
  // The move of a direction (0 … 5, 4 and 5 are +Z and −Z) on a ring (1 … 4) with the modifiers:
  // 10^(ring − 2) mm, doubled with Shift, else halved with Ctrl; Z is capped at 10 mm.
  static Movement getMovement(int quadrant, int concentric, bool shift, bool ctrl);
  // Whether a point lies within the hover dead band along either diagonal through the centre.
  static bool inDeadBand(const pads::XYLayout& layout, double x, double y);
  // The keypad spot under a point, or none.
  static std::optional<int> keypadAt(double x, double y);

  // ---- state (read by the tests and the controls panel) ----
  std::optional<int> quadrant;
  std::optional<int> concentric;
  std::optional<int> corner;
  int keypad_idx = -1;
  std::optional<int> hovered_keypad;
  bool enabled = false;
  std::optional<std::pair<double, double>> lastMove;
  std::optional<int> lastCorner;
  const pads::XYLayout& layout() const { return layout_; }
  const wxColour& bgcolor() const { return bgcolor_; }
  const wxColour& bgcolormask() const { return bgcolormask_; }
  // Whether the background image was found and read.
  bool hasImage() const { return bg_bitmap.IsOk(); }

 protected:
  XYButtons(wxWindow* parent, const pads::XYLayout& layout, MoveCallback move_callback, CornerCallback corner_callback,
            SpacebarCallback spacebar_callback, const wxColour& bgcolor, wxWindowID id, ZCallback z_callback);

  virtual void on_motion(wxMouseEvent& event);
  virtual void on_left_down(wxMouseEvent& event);
  virtual void on_key(wxKeyEvent& event);
  virtual void on_kill_focus(wxFocusEvent& event);
  void on_leave_window(wxMouseEvent& event);
  // Remembers the corner (or the centre, −1) and calls the corner callback with its word.
  void corner_action(int corner_index);
  // The corner highlight: the corner shape turned into place over corner `corner_index`.
  void highlight_corner(wxDC& dc, int corner_index);
  // The corner shape around its own centre, before it is turned (top-left corner's way).
  virtual std::vector<wxPoint2DDouble> corner_outline() const;
  void draw_mask(wxDC& dc);
  void draw_image(wxDC& dc, int w, int h);

  const pads::XYLayout& layout_;
  MoveCallback move_callback;
  CornerCallback corner_callback;
  SpacebarCallback spacebar_callback;
  ZCallback z_callback;
  wxColour bgcolor_;
  wxColour bgcolormask_;
  wxBitmap bg_bitmap;

 private:
  void init(const wxColour& bgcolor);
  void highlight_wedge(wxDC& dc, int quadrant_index, int ring);
  // A key in keyboard mode: a move for the arrows and the Page keys.
  void keyboard_move(int direction, bool shift, bool ctrl);
  wxBitmap keypad_bitmap;
};

class XYButtonsMini : public XYButtons {
 public:
  XYButtonsMini(wxWindow* parent, MoveCallback move_callback = {}, CornerCallback corner_callback = {},
                SpacebarCallback spacebar_callback = {}, const wxColour& bgcolor = *wxWHITE, wxWindowID id = wxID_ANY,
                ZCallback z_callback = {});

  void draw(wxDC& dc, int w, int h) override;

 protected:
  void on_motion(wxMouseEvent& event) override;
  void on_left_down(wxMouseEvent& event) override;
  void on_key(wxKeyEvent& event) override;
  void on_kill_focus(wxFocusEvent& event) override;
  std::vector<wxPoint2DDouble> corner_outline() const override;
};

}  // namespace ambrel::gui
