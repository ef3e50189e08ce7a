#include "ambrel/gui/viz/bufferedcanvas.hpp"

#include <algorithm>

#include <wx/dcbuffer.h>

#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

BufferedCanvas::BufferedCanvas(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxPanel(parent, id, pos, size, style | wxNO_FULL_REPAINT_ON_RESIZE | wxWANTS_CHARS) {
  // Paint-only background: the toolkit never clears it, the buffered paint covers it all.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &BufferedCanvas::on_paint, this);
  Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
}

wxSize BufferedCanvas::getWidthHeight() const {
  wxSize s = GetClientSize();
  return {std::max(s.GetWidth(), 1), std::max(s.GetHeight(), 1)};
}

void BufferedCanvas::on_paint(wxPaintEvent&) {
  run_handler([this] {
    wxSize s = GetClientSize();
    if (s.GetWidth() <= 0 || s.GetHeight() <= 0) {
      wxPaintDC dc(this);  // the paint must still be acknowledged
      return;
    }
    wxBufferedPaintDC dc(this);
    draw(dc, s.GetWidth(), s.GetHeight());
  });
}

}  // namespace ambrel::gui
