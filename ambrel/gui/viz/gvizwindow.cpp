/*
 * Builds the toolbar, status bar and layer slider of the layer viewer window and turns tool
 * clicks, keys, mouse and slider events into calls on the 2D view. The base frame supplies the
 * parts that do not depend on the view; the derived window puts the view beside the slider and
 * binds the input handlers. Control also runs the other way: the view gets the frame as its real
 * parent, so its status texts and slider updates land here. Create the base UI before the view,
 * since the view needs its panel and the window sizing needs its toolbar and slider.
 */
#include "ambrel/gui/viz/gvizwindow.hpp"

#include <algorithm>

#include <wx/display.h>
#include <wx/statusbr.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

constexpr double ZOOM_STEP = 1.2;

}  // namespace

// ---- GvizBaseFrame ----

wxBitmap GvizBaseFrame::tool_image(const char* name) {
  // A missing or unreadable image ends as a fully transparent 24 x 24 bitmap, so the caller gets a
  // valid bitmap for the tool in either case.
  wxBitmap bitmap;
  wxString path = to_wx(imagefile(name));
  if (wxFileExists(path)) bitmap.LoadFile(path, wxBITMAP_TYPE_PNG);
  if (!bitmap.IsOk()) {
    wxImage blank(24, 24);
    blank.InitAlpha();
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) blank.SetAlpha(x, y, 0);
    bitmap = wxBitmap(blank);
  }
  return bitmap;
}

GvizBaseFrame::GvizBaseFrame(wxWindow* parent, const wxString& title, const wxSize& size, long style)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, size, style) {}

// Fits the window to its display and centres it, on the first show only; later hide and show
// cycles keep the place and size the user chose.
bool GvizBaseFrame::Show(bool show) {
  if (show && !placed_) {
    placed_ = true;
    // the window manager's frame comes on top of the size set here (it is known only once
    // mapped): room is left for it
    const wxSize frame_allowance(4, 28);
    // The parent decides the display, because this window has not been placed yet. When no display
    // is found, display 0 is used.
    const int index = wxDisplay::GetFromWindow(GetParent() ? GetParent() : this);
    const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
    const wxSize bars = GetSize() - GetClientSize();
    // The largest client size that still fits. For a 1366 x 768 area and a 24 pixel high status
    // bar, the room is 1362 x 716.
    const wxSize room = area.GetSize() - frame_allowance - bars;
    const wxSize least = GetMinClientSize();
    // The minimum is lowered before the size, since a minimum larger than the room would keep the
    // window from shrinking into it.
    if (least.IsFullySpecified())
      SetMinClientSize(wxSize(std::min(least.x, room.x), std::min(least.y, room.y)));
    const wxSize client = GetClientSize();
    SetClientSize(wxSize(std::min(client.x, room.x), std::min(client.y, room.y)));
#ifdef __WXGTK__
    m_deferShow = false;  // mapped at once where it is put, not at a token size first
#endif
    const wxSize outer = GetSize() + frame_allowance;
    // The clamp to 0 keeps the top left corner, and with it the title bar, inside the area even
    // when the window is larger than the area.
    Move(area.x + std::max(0, (area.width - outer.x) / 2), area.y + std::max(0, (area.height - outer.y) / 2));
  }
  return wxFrame::Show(show);
}

// Returns the panel and the row that takes the view. The slider is created here but not added to
// the row: the caller adds the view first and the slider after it, which puts the slider on the
// right.
std::pair<wxPanel*, wxBoxSizer*> GvizBaseFrame::create_base_ui() {
  SetStatusBar(new StatusBar(this));
  SetStatusText(to_wx(TR("Layer number and Z position show here when you scroll")), 0);

  auto* panel = new wxPanel(this);
  auto* vbox = new wxBoxSizer(wxVERTICAL);
  toolbar_ =
      new wxToolBar(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTB_HORIZONTAL | wxNO_BORDER | wxTB_HORZ_TEXT);
  build_toolbar();
  toolbar_->Realize();
  vbox->Add(toolbar_, 0, wxEXPAND);

  auto* hbox = new wxBoxSizer(wxHORIZONTAL);
  vbox->Add(hbox, 1, wxEXPAND);
  panel->SetSizer(vbox);

  // The inverse style puts the highest layer at the top. The range 0 to 1 holds until the layer
  // count is known.
  layerslider_ = new wxSlider(panel, wxID_ANY, 0, 0, 1, wxDefaultPosition, wxDefaultSize,
                              wxSL_VERTICAL | wxSL_AUTOTICKS | wxSL_LEFT | wxSL_INVERSE);
  layerslider_->Bind(wxEVT_SLIDER, [this](wxCommandEvent& e) { run_handler([&] { process_slider(e); }); });
  return {panel, hbox};
}

void GvizBaseFrame::build_toolbar() {
  wxToolBar* tb = toolbar_;
  tb->SetMargins(get_space("minor"), get_space("mini"));
  tb->SetToolPacking(get_space("minor"));
  auto add = [tb](int id, const char* label, const char* image, const char* short_help, const char* long_help) {
    tb->AddTool(id, label[0] ? to_wx(TR(label)) : wxString(), tool_image(image), wxNullBitmap, wxITEM_NORMAL,
                to_wx(TR(short_help)), long_help[0] ? to_wx(TR(long_help)) : wxString());
  };
  add(TOOL_ZOOM_OUT, "", "zoom_out.png", "Zoom Out [-]", "");
  add(TOOL_ZOOM_IN, "", "zoom_in.png", "Zoom In [+]", "");
  add(TOOL_RESET_VIEW, "Reset View", "fit.png", "Reset View [R]", "");
  tb->AddSeparator();
  add(TOOL_LAYER_DOWN, "", "arrow_down.png", "Move Down a Layer [D]", "");
  add(TOOL_LAYER_UP, "", "arrow_up.png", "Move Up a Layer [U]", "");
  tb->AddSeparator();
  add(TOOL_INJECT, "Inject", "inject.png", "Inject G-Code", "Insert code at the beginning of this layer");
  add(TOOL_EDIT, "Edit", "edit.png", "Edit Layer", "Edit the G-Code of this layer");
  tb->AddStretchableSpace();
  tb->AddSeparator();
  add(TOOL_CLOSE, "Close", "fit.png", "Close Window", "");
}

// Setting the value from code sends no slider event, so an update coming from the view does not
// loop back through process_slider.
void GvizBaseFrame::setlayercb(int layer) {
  if (layerslider_) layerslider_->SetValue(layer);
}

// Layers count from 0, so 5 layers give the range 0 to 4. The position also returns to 0, so call
// this before setting the current layer.
void GvizBaseFrame::set_layer_count(size_t count) {
  if (!layerslider_) return;
  // A slider needs a range of at least one step; with one layer or none only 0 is ever shown.
  layerslider_->SetRange(0, std::max<int>(int(count) - 1, 1));
  layerslider_->SetValue(0);
}

// ---- GvizWindow ----

GvizWindow::GvizWindow(std::shared_ptr<const GCode> program, wxSize size, const Bed& build_dimensions,
                       BaseViz::Grid grid, double extrusion_width, const wxColour& bgcolor, wxWindow* parent)
    : GvizBaseFrame(parent, to_wx(TR("G-Code Viewer"))) {
  auto [panel, hbox] = create_base_ui();
  p_ = new Gviz(panel, size, build_dimensions, grid, extrusion_width, bgcolor, this);
  p_->SetToolTip(to_wx(
      TR("Click [Mouse-Right] to move the view, click [Mouse-Left]to pan the view, scroll with [Mouse Wheel] to zoom, "
         "and scroll with [Shift]+[Mouse Wheel] to change the layer.")));
  hbox->Add(p_, 1, wxEXPAND);
  hbox->Add(layerslider_, 0, wxALL | wxEXPAND, 8);

  // Room for the view at its size beside the slider and below the toolbar; never narrower than
  // the toolbar.
  SetClientSize(size.GetWidth() + layerslider_->GetEffectiveMinSize().GetWidth(),
                size.GetHeight() + toolbar_->GetEffectiveMinSize().GetHeight());
  // Wide enough for every tool; high enough for the toolbar over the view's own minimum (a square
  // as wide as the toolbar would not fit a laptop screen).
  const wxSize bar = toolbar_->GetEffectiveMinSize();
  SetMinClientSize(wxSize(bar.GetWidth(), bar.GetHeight() + p_->GetMinSize().GetHeight()));
  panel->Layout();

  view_sizer_ = hbox;
  // through the virtual functions, so that a window built on this one gets them
  Bind(wxEVT_TOOL, [this](wxCommandEvent& e) { on_tool(e); });
  // Key and mouse button or motion events do not travel up to the parent window, so the frame and
  // the view each need their own bindings; either may have the focus.
  for (wxWindow* w : {static_cast<wxWindow*>(this), static_cast<wxWindow*>(p_)}) {
    w->Bind(wxEVT_KEY_DOWN, &GvizWindow::on_key, this);
    w->Bind(wxEVT_MOUSEWHEEL, &GvizWindow::on_wheel, this);
    for (auto type : {wxEVT_MOTION, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_RIGHT_UP})
      w->Bind(type, [this](wxMouseEvent& e) { on_mouse(e); });
  }
  // Without a program the window opens with an empty view.
  if (program) p_->addfile(std::move(program));
  CentreOnParent();
}

void GvizWindow::on_tool(wxCommandEvent& event) {
  run_handler([&] {
    switch (event.GetId()) {
      case TOOL_ZOOM_OUT:
        // The pair (-1, -1) asks the view to zoom about its centre. The out factor is the
        // reciprocal of the in factor, so one click each way restores the scale unless a zoom
        // limit cuts in.
        p_->zoom(-1, -1, 1 / ZOOM_STEP);
        break;
      case TOOL_ZOOM_IN:
        p_->zoom(-1, -1, ZOOM_STEP);
        break;
      case TOOL_RESET_VIEW:
        p_->reset_view();
        break;
      case TOOL_LAYER_DOWN:
        p_->layerdown();
        break;
      case TOOL_LAYER_UP:
        p_->layerup();
        break;
      case TOOL_INJECT:
        p_->inject();
        break;
      case TOOL_EDIT:
        p_->editlayer();
        break;
      case TOOL_CLOSE:
        Close();
        break;
      default:
        event.Skip();
    }
  });
}

// With a single layer the slider can still be moved to 1; the view ignores that value as out of
// range.
void GvizWindow::process_slider(wxCommandEvent&) { p_->show_viz_layer(layerslider_->GetValue()); }

// Key-down events report letters as capitals whatever the Shift state, so the cases for U and D
// cover both.
void GvizWindow::on_key(wxKeyEvent& event) {
  run_handler([&] {
    // The pan offset is the panel position of the bitmap's top left corner. Zooming about it keeps
    // that corner in place while the rest grows or shrinks.
    auto t = p_->translate();
    switch (event.GetKeyCode()) {
      case 'U':
      case WXK_UP:
        p_->layerup();
        break;
      case 'D':
      case WXK_DOWN:
        p_->layerdown();
        break;
      case WXK_NUMPAD_ADD:
      case WXK_RIGHT:
      case '=':
        p_->zoom(t[0], t[1], ZOOM_STEP);
        break;
      case WXK_NUMPAD_SUBTRACT:
      case WXK_LEFT:
      case '-':
        p_->zoom(t[0], t[1], 1 / ZOOM_STEP);
        break;
      default:
        event.Skip();
    }
  });
}

void GvizWindow::on_mouse(wxMouseEvent& event) {
  run_handler([&] {
    if (event.Dragging()) {
      // Positions in the viewer's pixels, wherever the event came from.
      auto* source = static_cast<wxWindow*>(event.GetEventObject());
      wxPoint pos = source ? p_->ScreenToClient(source->ClientToScreen(event.GetPosition())) : event.GetPosition();
      // The first drag event fixes the start point and the pan at that moment. Later events add
      // the whole distance from there, so rounding does not build up: start (100, 80) with pan
      // (10, 20), pointer now at (130, 70), gives pan (40, 10).
      if (!initpos_) {
        initpos_ = pos;
        basetrans_ = p_->translate();
      }
      // Panning only moves the bitmap: nothing is redrawn.
      p_->set_translate({basetrans_[0] + pos.x - initpos_->x, basetrans_[1] + pos.y - initpos_->y});
      return;
    }
    // Ends the drag, so that the next one takes a fresh start point instead of jumping by the
    // distance between the two.
    if (event.LeftUp() || event.RightUp()) initpos_.reset();
    event.Skip();
  });
}

// Only the sign of the rotation counts: each event is one zoom step about the pointer, or one
// layer with Shift held, where rolling up goes down a layer.
void GvizWindow::on_wheel(wxMouseEvent& event) {
  run_handler([&] {
    int rotation = event.GetWheelRotation();
    if (rotation == 0) return;
    if (event.ShiftDown()) {
      if (rotation > 0)
        p_->layerdown();
      else
        p_->layerup();
      return;
    }
    auto* source = static_cast<wxWindow*>(event.GetEventObject());
    wxPoint pos = source ? p_->ScreenToClient(source->ClientToScreen(event.GetPosition())) : event.GetPosition();
    p_->zoom(pos.x, pos.y, rotation > 0 ? ZOOM_STEP : 1 / ZOOM_STEP);
  });
}

std::shared_ptr<GCode> load_program_for_view(const std::string& path, const Bed& build_dimensions) {
  GCodeOptions options;
  // Must be set before the program is constructed from the options: the view draws from the slices
  // the program publishes and keeps no moves of its own.
  options.publish_view = true;
  auto program = std::make_shared<GCode>(options);
  program->load_file(path, get_home_pos(build_dimensions));
  return program;
}

}  // namespace ambrel::gui
