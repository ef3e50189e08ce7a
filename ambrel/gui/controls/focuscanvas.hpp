// A buffered drawing panel that shows when it has the keyboard focus: the jog pads build on it.
#pragma once

#include "ambrel/gui/viz/bufferedcanvas.hpp"

namespace ambrel::gui {

class FocusCanvas : public BufferedCanvas {
 public:
  FocusCanvas(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0);

  // When the panel has the focus: a black, 1-pixel dashed rectangle (4 on, 7 off, no fill)
  // around the client area. Nothing otherwise.
  void drawFocusRect(wxDC& dc);

 private:
  void on_focus(wxFocusEvent& event);
};

}  // namespace ambrel::gui
