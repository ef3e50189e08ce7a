// The separate viewer windows: GvizBaseFrame, the frame with the viewer toolbar, the vertical
// layer slider and the status bar (also the base of the 3D viewer's frame), and GvizWindow, that
// frame around a 2D view ("G-Code Viewer").
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/toolbar.h>

#include "ambrel/gui/viz/baseviz.hpp"
#include "ambrel/gui/viz/gviz.hpp"

namespace ambrel::gui {

// Tool ids of the viewer toolbar.
enum GvizTool : int {
  TOOL_ZOOM_OUT = 1,
  TOOL_ZOOM_IN = 2,
  TOOL_RESET_VIEW = 3,
  TOOL_LAYER_DOWN = 4,
  TOOL_LAYER_UP = 5,
  TOOL_INJECT = 6,
  TOOL_EDIT = 7,
  TOOL_RESET_SELECTION = 8,  // the print-area excluder's
  TOOL_CLOSE = 9,
  TOOL_FIT = 10,  // the 3D viewer's
};

class GvizBaseFrame : public wxFrame, public VizWindow {
 public:
  GvizBaseFrame(wxWindow* parent, const wxString& title, const wxSize& size = wxDefaultSize,
                long style = wxDEFAULT_FRAME_STYLE);
  // The first time it is shown, the frame is made to fit the usable area of its screen
  // (decorations included) and centred there.
  bool Show(bool show = true) override;

  // The one-field status bar, the panel with the toolbar (built and realised) above a horizontal
  // sizer, and the vertical layer slider (top = highest layer) whose changes call
  // process_slider. Answers the panel and the horizontal sizer, into which the caller puts its
  // view and then the slider.
  std::pair<wxPanel*, wxBoxSizer*> create_base_ui();
  // Margins, packing and the tools: zoom out, zoom in, reset view | layer down, layer up |
  // inject, edit | stretch | close.
  void build_toolbar();

  // The slider follows the layer shown.
  virtual void setlayercb(int layer);
  // The slider ranges over `count` viz layers and shows the first.
  virtual void set_layer_count(size_t count);
  virtual void process_slider(wxCommandEvent& event) = 0;

  wxToolBar* toolbar() const { return toolbar_; }
  wxSlider* layerslider() const { return layerslider_; }

  bool Destroy() override { return wxFrame::Destroy(); }
  wxFrame* frame() override { return this; }

 protected:
  // A toolbar image from the program's image folder; a blank one when the file is missing or
  // unreadable, so the tool is still usable.
  static wxBitmap tool_image(const char* name);

  wxToolBar* toolbar_ = nullptr;
  wxSlider* layerslider_ = nullptr;

 private:
  bool placed_ = false;
};

class GvizWindow : public GvizBaseFrame {
 public:
  // With `program`, it is shown at once (addfile waits until its view has ended).
  explicit GvizWindow(std::shared_ptr<const GCode> program = nullptr, wxSize size = wxSize(550, 550),
                      const Bed& build_dimensions = default_build_dimensions, BaseViz::Grid grid = {10, 50},
                      double extrusion_width = 0.5, const wxColour& bgcolor = wxColour(0, 0, 0),
                      wxWindow* parent = nullptr);

  Gviz& p() override { return *p_; }
  void process_slider(wxCommandEvent& event) override;

 protected:
  // Tools and mouse events of the view and the frame; a window built on this one (the print-area
  // excluder's) answers them its own way and hands the rest on.
  virtual void on_tool(wxCommandEvent& event);
  virtual void on_mouse(wxMouseEvent& event);
  // The horizontal sizer holding the view and the slider, for a window that adds beside them.
  wxBoxSizer* view_sizer() const { return view_sizer_; }

  Gviz* p_ = nullptr;

 private:
  void on_key(wxKeyEvent& event);
  void on_wheel(wxMouseEvent& event);

  wxBoxSizer* view_sizer_ = nullptr;
  std::optional<wxPoint> initpos_;  // drag start (panel pixels)
  std::array<double, 2> basetrans_{0, 0};
};

// Reads a G-code file into a program that publishes its view, with the home position from the
// build dimensions; for the standalone viewer and tests. Throws what loading throws.
std::shared_ptr<GCode> load_program_for_view(const std::string& path,
                                             const Bed& build_dimensions = default_build_dimensions);

}  // namespace ambrel::gui
