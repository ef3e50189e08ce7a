// The Z jog pad of the manual controls and its shorter variant: bands above a centre line move Z
// up by 0.1, 1 and 10 mm (the nearest band the smallest step), the bands below move it down. A
// click reports the signed step through the move callback; the last step can be repeated. The
// Z pad has no keyboard control of its own (the XY pad's Page keys move Z).
//
// Threads: GUI thread only. The pads start disabled; enable() makes them react.
#pragma once

#include <functional>
#include <optional>

#include <wx/bitmap.h>

#include "ambrel/gui/controls/focuscanvas.hpp"
#include "ambrel/gui/controls/padgeometry.hpp"

namespace ambrel::gui {

class ZButtons : public FocusCanvas {
 public:
  using MoveCallback = std::function<void(double)>;

  ZButtons(wxWindow* parent, MoveCallback moveCallback = {}, const wxColour& bgcolor = *wxWHITE,
           wxWindowID id = wxID_ANY);

  void enable();
  void disable();
  // Sends the last step again, if any.
  void repeatLast();
  void clearRepeat();

  void draw(wxDC& dc, int w, int h) override;

  // Band and direction of a point (pure; no window needed).
  struct RangeDir {
    std::optional<int> range;  // −1 in the dead zone by the centre line, 0 … n − 1, none beyond
    int direction;             // +1 above the centre line, −1 below, 0 on it
  };
  static RangeDir getRangeDir(const pads::ZLayout& layout, double y);

  // ---- state ----
  std::optional<int> range;
  std::optional<int> direction;
  bool enabled = false;
  std::optional<double> lastValue;
  const pads::ZLayout& layout() const { return layout_; }
  bool hasImage() const { return bgBitmap.IsOk(); }

 protected:
  ZButtons(wxWindow* parent, const pads::ZLayout& layout, MoveCallback moveCallback, const wxColour& bgcolor,
           wxWindowID id);

 private:
  void OnMotion(wxMouseEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeaveWindow(wxMouseEvent& event);

  const pads::ZLayout& layout_;
  MoveCallback moveCallback;
  wxColour bgcolor_;
  wxColour bgcolormask_;
  wxBitmap bgBitmap;
};

// The shorter Z pad: two bands on each side (0.1 and 10 mm).
class ZButtonsMini : public ZButtons {
 public:
  ZButtonsMini(wxWindow* parent, MoveCallback moveCallback = {}, const wxColour& bgcolor = *wxWHITE,
               wxWindowID id = wxID_ANY);
};

}  // namespace ambrel::gui
