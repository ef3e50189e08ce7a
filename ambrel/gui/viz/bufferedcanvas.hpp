// A flicker-free drawing panel: every paint goes through a back buffer and the background is
// never erased separately. The temperature graph and the jog pads are built on it.
#pragma once

#include <wx/dc.h>
#include <wx/panel.h>

namespace ambrel::gui {

class BufferedCanvas : public wxPanel {
 public:
  BufferedCanvas(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0);

  // The override point: paints the whole client area (w by h pixels) onto `dc`, a buffered
  // context. Called on every paint of a panel that is at least 1 by 1. The base draws nothing.
  virtual void draw(wxDC& dc, int w, int h) {}
  // Asks for a repaint (same as Refresh).
  void update() { Refresh(); }
  // The client size with a zero width or height replaced by 1.
  wxSize getWidthHeight() const;

 private:
  void on_paint(wxPaintEvent& event);
};

}  // namespace ambrel::gui
