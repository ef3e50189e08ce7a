/*
 * Repaints a panel whenever it gains or loses the keyboard focus and draws a dashed frame while it
 * has it. The focus handler only requests the repaint; the frame appears when the painting code
 * calls drawFocusRect.
 */
#include "ambrel/gui/controls/focuscanvas.hpp"

#include <wx/dc.h>
#include <wx/pen.h>

#include "ambrel/gui/controls/padgeometry.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

FocusCanvas::FocusCanvas(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : BufferedCanvas(parent, id, pos, size, style) {
  // Repaint on gaining the focus (and on losing it, so the rectangle goes away again).
  Bind(wxEVT_SET_FOCUS, &FocusCanvas::on_focus, this);
  Bind(wxEVT_KILL_FOCUS, &FocusCanvas::on_focus, this);
}

void FocusCanvas::on_focus(wxFocusEvent& event) {
  run_handler([this] { Refresh(); });
  event.Skip();
}

void FocusCanvas::drawFocusRect(wxDC& dc) {
  if (!HasFocus()) return;
  // Static because wxPen keeps a pointer to the dash array instead of copying it.
  static const wxDash dashes[] = {pads::kFocusDashOn, pads::kFocusDashOff};
  wxPen pen(*wxBLACK, 1, wxPENSTYLE_USER_DASH);
  pen.SetDashes(2, dashes);
  dc.SetPen(pen);
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  const wxSize size = GetClientSize();
  dc.DrawRectangle(0, 0, size.x, size.y);
}

}  // namespace ambrel::gui
