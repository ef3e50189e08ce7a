/*
 * Turns a pointer height on the pad picture into a band and a direction, and those into a signed Z
 * step for the move callback. Hovering and clicking share getRangeDir, so a click acts on the band
 * the highlight shows. Motion only stores the band and direction and asks for a repaint; draw()
 * reads them back to place the highlight. The last step sent is kept for repeatLast() until
 * clearRepeat() drops it.
 */
#include "ambrel/gui/controls/zbuttons.hpp"

#include <cmath>

#include <wx/dc.h>
#include <wx/graphics.h>

#include "ambrel/gui/controls/padpaint.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

using namespace pads;

// Edges are tested from the centre line outwards, and a distance equal to an edge falls in the
// band beyond it. With edges 10, 30 and 50, a distance of 30 first passes at i = 2 and gives band
// 1. The edge table therefore holds band_count + 1 entries.
ZButtons::RangeDir ZButtons::getRangeDir(const ZLayout& layout, double y) {
  const double d = layout.center.y - y;
  const double distance = std::abs(d);
  const int direction = d > 0 ? 1 : (d < 0 ? -1 : 0);
  for (int i = 0; i <= layout.band_count; ++i)
    if (distance < layout.button_ydistances[i]) return {i - 1, direction};
  return {std::nullopt, direction};
}

ZButtons::ZButtons(wxWindow* parent, MoveCallback moveCallback, const wxColour& bgcolor, wxWindowID id)
    : ZButtons(parent, kZPad, std::move(moveCallback), bgcolor, id) {}

// Both pads are built here. The layout is kept by reference, so it must outlive the pad.
ZButtons::ZButtons(wxWindow* parent, const ZLayout& layout, MoveCallback moveCallback, const wxColour& bgcolor,
                   wxWindowID id)
    : FocusCanvas(parent, id), layout_(layout), moveCallback(std::move(moveCallback)) {
  // A plain panel: the Z pad takes no keys of its own.
  SetWindowStyleFlag(GetWindowStyleFlag() & ~wxWANTS_CHARS);
  bgcolor_ = bgcolor;
  bgcolormask_ = wxColour(bgcolor.Red(), bgcolor.Green(), bgcolor.Blue(), kMaskAlpha);
  bgBitmap = load_pad_image(this, layout_.imagename);
  const wxSize size = bgBitmap.IsOk() ? bgBitmap.GetLogicalSize() : wxSize(layout_.image.w, layout_.image.h);
  SetSize(size);
  SetMinSize(size);
  SetMaxSize(size);
  Enable(false);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) { run_handler([&] { OnMotion(e); }); });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) { run_handler([&] { OnLeftDown(e); }); });
  // The second press of a quick pair arrives as a double click instead of a left-down; without
  // this binding, rapid clicking would lose steps.
  Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent& e) { run_handler([&] { OnLeftDown(e); }); });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& e) { run_handler([&] { OnLeaveWindow(e); }); });
}

void ZButtons::enable() {
  enabled = true;
  Enable(true);
  Refresh();
}

void ZButtons::disable() {
  enabled = false;
  Enable(false);
  Refresh();
}

void ZButtons::repeatLast() {
  if (lastValue && moveCallback) moveCallback(*lastValue);
}

void ZButtons::clearRepeat() { lastValue.reset(); }

void ZButtons::OnMotion(wxMouseEvent& event) {
  if (!enabled) return;
  const auto old_range = range, old_direction = direction;
  const RangeDir rd = getRangeDir(layout_, event.GetY());
  range = rd.range;
  direction = rd.direction;
  if (range != old_range || direction != old_direction) Refresh();
}

void ZButtons::OnLeaveWindow(wxMouseEvent& event) {
  range.reset();
  direction.reset();
  Refresh();
  event.Skip();
}

void ZButtons::OnLeftDown(wxMouseEvent& event) {
  if (!enabled) return;
  const RangeDir rd = getRangeDir(layout_, event.GetY());
  // The dead zone's -1 must be stopped here, as the band indexes move_values below.
  if (!rd.range || *rd.range < 0 || rd.direction == 0) return;
  const double step = rd.direction * layout_.move_values[*rd.range];
  if (moveCallback) {
    // Stored before the call, so a callback that clears the repeat has the last word.
    lastValue = step;
    moveCallback(step);
  }
}

void ZButtons::draw(wxDC& dc, int w, int h) {
  dc.SetBackground(wxBrush(bgcolor_));
  dc.Clear();
  if (bgBitmap.IsOk()) dc.DrawBitmap(bgBitmap, 0, 0, true);
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  const wxSize image = bgBitmap.IsOk() ? bgBitmap.GetLogicalSize() : wxSize(layout_.image.w, layout_.image.h);
  if (!gc) {
    drawFocusRect(dc);
    return;
  }
  // IsEnabled() is also false while a parent window is disabled, so the pad is then drawn masked
  // too.
  if (enabled && IsEnabled()) {
    // Fade every step label except the hovered band's.
    gc->SetPen(wxPen(wxColour(255, 255, 255, kLabelDiscPenAlpha), 1));
    gc->SetBrush(wxBrush(wxColour(255, 255, 255, kLabelDiscBrushAlpha)));
    for (int band = 0; band < layout_.band_count; ++band) {
      // With no band hovered the empty optional equals no index, so all labels are faded.
      if (range == band) continue;
      const Disc d = layout_.label_overlay_positions[band];
      gc->DrawEllipse(layout_.center.x - d.x - d.r, layout_.center.y - d.y - d.r, 2 * d.r, 2 * d.r);
    }
    if (range && *range >= 0 && direction && *direction != 0) {
      const int near = layout_.button_ydistances[*range], far = layout_.button_ydistances[*range + 1];
      // This is the rectangle's top edge: the far edge above the centre, the near one below. With
      // centre 100 and edges 10 and 30 it spans 70 to 90 or 110 to 130.
      const double y = *direction > 0 ? layout_.center.y - far : layout_.center.y + near;
      gc->SetPen(wxPen(to_colour(kHoverPen, kHoverPenAlpha), kHoverPenWidth));
      gc->SetBrush(wxBrush(to_colour(kHoverBrush, kHoverBrushAlpha)));
      gc->DrawRoundedRectangle(kZBandX, y, kZBandWidth, far - near, kZHighlightCornerRadius);
    }
  } else {
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(bgcolormask_));
    gc->DrawRectangle(0, 0, image.x, image.y);
  }
  drawFocusRect(dc);
}

ZButtonsMini::ZButtonsMini(wxWindow* parent, MoveCallback moveCallback, const wxColour& bgcolor, wxWindowID id)
    : ZButtons(parent, kZMini, std::move(moveCallback), bgcolor, id) {}

}  // namespace ambrel::gui
