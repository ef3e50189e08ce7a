/*
 * Lets the user mark rectangles and labelled objects to be left out of a print, and publishes the
 * choice as rules. Excluder holds the selection; the window turns mouse and list input into calls
 * on it. Changes to the selection end in changed(), which publishes a new set of rules and asks
 * for a repaint, and paint_overlay() then draws from the excluder's state. The two objects point
 * at each other and either may go first, so the excluder calls detach() and the window calls
 * window_closed() to cut the link.
 */
#include "ambrel/gui/tools/excluder.hpp"

#include <algorithm>
#include <cmath>

#include <wx/checklst.h>
#include <wx/dcgraph.h>
#include <wx/graphics.h>
#include <wx/stattext.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// The rectangles' fill: light grey, partly transparent.
const wxColour RECTANGLE_FILL(200, 200, 200, 150);
// The objects' outlines: printed ones in blue, skipped ones in red over a red veil.
const wxColour OBJECT_LINE(30, 90, 200);
const wxColour SKIPPED_LINE(200, 40, 40);
const wxColour SKIPPED_FILL(220, 60, 60, 90);
constexpr int OBJECT_LIST_WIDTH = 210;

}  // namespace

// ---- Excluder ----

Excluder::Excluder(Publish publish) : publish_(std::move(publish)) {}

Excluder::~Excluder() { close_window(); }

// Builds a new rules object each time instead of altering the last one, so whoever still holds an
// earlier pointer keeps a consistent set. The publish callback may be empty.
void Excluder::changed() {
  auto rules = std::make_shared<ExclusionRules>();
  rules->rectangles = rectangles_;
  rules->objects = skipped_;
  rules_ = rules;
  if (publish_) publish_(rules_);
  if (window_) window_->p().request_repaint();
}

void Excluder::add_rectangle(const ExclusionRect& r) {
  rectangles_.push_back(r);
  changed();
}

// A drag calls this on each move, so one drag leaves one rectangle. If the selection was reset in
// the middle of a drag, the list is empty and the rectangle is added anew.
void Excluder::replace_last_rectangle(const ExclusionRect& r) {
  if (rectangles_.empty())
    rectangles_.push_back(r);
  else
    rectangles_.back() = r;
  changed();
}

void Excluder::reset_selection() {
  rectangles_.clear();
  skipped_.clear();
  changed();
  if (window_) window_->sync_objects();
}

void Excluder::show_rules(const ExclusionRules& rules) {
  // Equal rules stop here without publishing. Should the receiver of a publish hand the same rules
  // back, the exchange ends instead of going round.
  if (rules.rectangles == rectangles_ && rules.objects == skipped_) return;
  rectangles_ = rules.rectangles;
  skipped_ = rules.objects;
  changed();
  if (window_) window_->sync_objects();
}

void Excluder::set_objects(std::vector<LabelledObject> objects) {
  objects_ = std::move(objects);
  // a skipped name the program does not have any more is forgotten
  std::set<std::string> kept;
  for (auto& o : objects_)
    if (skipped_.count(o.name)) kept.insert(o.name);
  // The kept names are a subset of the skipped ones, so a difference means that at least one was
  // dropped. Rectangles are not touched by a change of objects.
  if (kept != skipped_) {
    skipped_ = std::move(kept);
    changed();
  }
}

void Excluder::set_object_skipped(const std::string& name, bool skipped) {
  if (skipped == object_skipped(name)) return;
  if (skipped)
    skipped_.insert(name);
  else
    skipped_.erase(name);
  changed();
  if (window_) window_->sync_objects();
}

std::optional<size_t> Excluder::object_at(double x, double y) const {
  // Counts down from the last index to 0 without the unsigned index wrapping inside the loop.
  // Where outlines overlap, the later object wins, which is also the one painted on top.
  for (size_t i = objects_.size(); i-- > 0;)
    if (outline_contains(objects_[i].outline, x, y)) return i;
  return std::nullopt;
}

void Excluder::pop_window(std::shared_ptr<const GCode> gcode, const wxColour& bgcolor, const Bed& build_dimensions,
                          wxWindow* parent) {
  // An open window is only brought forward; the program, colour and bed passed in this call are
  // not used.
  if (window_) {
    window_->Show();
    window_->Raise();
    return;
  }
  // Must come before the window is made: the window's constructor looks at the objects to decide
  // whether to show a list, and the program pointer is moved away below. Without a program there
  // are no objects, so skipped names are forgotten too.
  set_objects(gcode ? find_labelled_objects(*gcode) : std::vector<LabelledObject>{});
  window_ =
      new ExcluderWindow(*this, std::move(gcode), wxSize(550, 550), build_dimensions, {10, 50}, 0.5, bgcolor, parent);
  window_->Show();
}

void Excluder::close_window() {
  if (!window_) return;
  ExcluderWindow* w = window_;
  // Cleared before the window is told, so that nothing reaches it through this excluder while it
  // waits to be deleted.
  window_ = nullptr;
  w->detach();  // the window may outlive this excluder until the toolkit deletes it
  w->Destroy();
}

// ---- ExcluderWindow ----

ExcluderWindow::ExcluderWindow(Excluder& excluder, std::shared_ptr<const GCode> gcode, wxSize size,
                               const Bed& build_dimensions, BaseViz::Grid grid, double extrusion_width,
                               const wxColour& bgcolor, wxWindow* parent)
    : GvizWindow(nullptr, size, build_dimensions, grid, extrusion_width, bgcolor, parent), excluder_(&excluder) {
  SetTitle(to_wx(TR("Print Excluder")));
  // Reset Selection where Inject was; no Inject, no Edit
  int at = toolbar_->GetToolPos(TOOL_INJECT);
  // The position was looked up before this deletion, since afterwards the tool is no longer there
  // to find. A tool that is not found gives a negative position, and Reset Selection then goes
  // first.
  toolbar_->DeleteTool(TOOL_INJECT);
  toolbar_->DeleteTool(TOOL_EDIT);
  toolbar_->InsertTool(at < 0 ? 0 : at, TOOL_RESET_SELECTION, to_wx(TR("Reset Selection")), tool_image("reset.png"), wxNullBitmap,
                       wxITEM_NORMAL, to_wx(TR("Reset Selection")));
  // Changes to a toolbar's tools take effect on screen only once it is realized again.
  toolbar_->Realize();

  wxString tip = to_wx(TR("Draw rectangles where print instructions should be ignored."));
  tip += to_wx(TR("\nExcluder always affects all layers, layer setting is disregarded."));
  if (!excluder_->objects().empty())
    tip += to_wx(TR("\nClick inside an object's outline, or tick it in the list, to leave it out of the print."));
  p_->SetToolTip(tip);
  // The callback captures this window, so detach() and the destructor both clear it.
  p_->paint_overlay = [this](wxDC& dc) { paint_overlay(dc); };

  if (!excluder_->objects().empty()) {
    wxWindow* panel = p_->GetParent();
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(panel, wxID_ANY, to_wx(TR("Objects (ticked: left out)")));
    object_list_ = new wxCheckListBox(panel, wxID_ANY, wxDefaultPosition, wxSize(OBJECT_LIST_WIDTH, -1));
    object_list_->SetToolTip(
        to_wx(TR("Tick an object to leave it out of the print from its next move on; untick it "
                 "to print it again from its next layer.")));
    box->Add(label, 0, wxBOTTOM, 4);
    box->Add(object_list_, 1, wxEXPAND);
    view_sizer()->Add(box, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, 8);  // right of the slider
    object_list_->Bind(wxEVT_CHECKLISTBOX, &ExcluderWindow::on_object_ticked, this);
    sync_objects();
    // The window grows by the list and its 8 pixel border, which leaves the view its former width.
    // The least width grows by only half the list, 105 pixels.
    SetClientSize(GetClientSize() + wxSize(OBJECT_LIST_WIDTH + 8, 0));
    const wxSize least = GetMinClientSize();
    SetMinClientSize(wxSize(least.GetWidth() + OBJECT_LIST_WIDTH / 2, least.GetHeight()));
    panel->Layout();
  }

  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    // The excluder is told only while it still counts this window as its own. The destructor
    // repeats the test, as a window destroyed along with its parent may get no close event.
    if (excluder_ && excluder_->window() == this) excluder_->window_closed();
    e.Skip();  // the frame is destroyed
  });
  if (gcode) p_->addfile(std::move(gcode), true);
  CentreOnParent();
}

ExcluderWindow::~ExcluderWindow() {
  p_->paint_overlay = nullptr;
  if (excluder_ && excluder_->window() == this) excluder_->window_closed();
}

void ExcluderWindow::detach() {
  excluder_ = nullptr;
  p_->paint_overlay = nullptr;
}

void ExcluderWindow::sync_objects() {
  if (!object_list_ || !excluder_) return;
  const auto& objects = excluder_->objects();
  // The names are refilled only when the count differs; otherwise just the ticks are set. Check()
  // sends no event, so this does not come back through on_object_ticked().
  if (object_list_->GetCount() != objects.size()) {
    object_list_->Clear();
    for (auto& o : objects) object_list_->Append(to_wx(o.name));
  }
  for (size_t i = 0; i < objects.size(); ++i)
    object_list_->Check(unsigned(i), excluder_->object_skipped(objects[i].name));
  p_->request_repaint();
}

void ExcluderWindow::on_object_ticked(wxCommandEvent& event) {
  run_handler([&] {
    if (!excluder_) return;
    int i = event.GetInt();
    const auto& objects = excluder_->objects();
    if (i < 0 || size_t(i) >= objects.size()) return;
    excluder_->set_object_skipped(objects[size_t(i)].name, object_list_->IsChecked(unsigned(i)));
  });
}

// Turns a panel position into bed coordinates: remove the translation, divide by the scale, then
// flip y, which grows downwards on the panel. With scale 2, translation (10, 20), no bed offset
// and depth 200, the point (110, 120) gives u = 50 and v = 50, thus (50, 150).
std::array<double, 2> ExcluderWindow::gcode_point(wxPoint pos, std::array<double, 2> trans) const {
  const auto scale = p_->scale();
  const Bed& bed = p_->build_dimensions();
  double u = (pos.x - trans[0]) / scale[0];
  double v = (pos.y - trans[1]) / scale[1];
  return {u + bed.offset_x, bed.offset_y + bed.depth - v};
}

void ExcluderWindow::on_tool(wxCommandEvent& event) {
  if (event.GetId() == TOOL_RESET_SELECTION) {
    run_handler([&] {
      if (excluder_) excluder_->reset_selection();
    });
    return;
  }
  GvizWindow::on_tool(event);
}

void ExcluderWindow::on_mouse(wxMouseEvent& event) {
  run_handler([&] {
    if (!excluder_) {
      event.Skip();
      return;
    }
    auto* source = static_cast<wxWindow*>(event.GetEventObject());
    // Mouse positions are relative to the control that got the event, so they are converted
    // through screen coordinates to those of the panel.
    const wxPoint pos = source ? p_->ScreenToClient(source->ClientToScreen(event.GetPosition())) : event.GetPosition();
    if (event.LeftDown()) {
      left_dragged_ = false;
      event.Skip();
      return;
    }
    if (event.LeftUp() || event.RightUp()) {
      // a click without a drag: on an object's outline it ticks or unticks the object
      if (event.LeftUp() && !left_dragged_ && !initpos_) {
        auto at = gcode_point(pos, p_->translate());
        if (auto hit = excluder_->object_at(at[0], at[1])) {
          // The reference stays valid through the call below, which changes the skipped names but
          // not the list of objects.
          const std::string& name = excluder_->objects()[*hit].name;
          excluder_->set_object_skipped(name, !excluder_->object_skipped(name));
        }
      }
      // Releasing either button ends both kinds of drag, so the next one starts from fresh
      // anchors.
      initpos_.reset();
      basetrans_.reset();
      drawstart_.reset();
      left_dragged_ = false;
      event.Skip();
      return;
    }
    if (event.Dragging() && event.RightIsDown()) {
      if (!initpos_ || !basetrans_) {
        initpos_ = pos;
        basetrans_ = p_->translate();
      }
      // The shift is measured from the start of the drag, not from the last event, so no error
      // builds up: from translation (0, 0), a drag from (100, 100) to (130, 90) gives (30, -10).
      p_->set_translate({(*basetrans_)[0] + pos.x - initpos_->x, (*basetrans_)[1] + pos.y - initpos_->y});
      p_->request_repaint();
      return;
    }
    if (event.Dragging() && event.LeftIsDown()) {
      left_dragged_ = true;
      // The translation is taken once, at the start of a rectangle, and used for all its points.
      // One left over from a right drag is replaced, because drawstart_ is still empty then.
      if (!basetrans_ || !drawstart_) basetrans_ = p_->translate();
      const auto point = gcode_point(pos, *basetrans_);
      if (!drawstart_) {
        drawstart_ = point;
        // The first move adds a rectangle of no size, which gives the following moves a last
        // rectangle to replace; drawstart_ remains its fixed corner.
        excluder_->add_rectangle({point[0], point[1], point[0], point[1]});
      } else {
        excluder_->replace_last_rectangle(
            ExclusionRect::normalised((*drawstart_)[0], (*drawstart_)[1], point[0], point[1]));
      }
      return;
    }
    event.Skip();
  });
}

void ExcluderWindow::paint_overlay(wxDC& dc) {
  if (!excluder_) return;
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
  // Not every kind of device context can be wrapped; without a graphics context the overlay is
  // left out.
  if (!gc) return;
  gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
  // the objects' outlines, skipped ones veiled
  for (const auto& o : excluder_->objects()) {
    if (o.outline.empty()) continue;
    const bool skipped = excluder_->object_skipped(o.name);
    wxGraphicsPath path = gc->CreatePath();
    for (size_t i = 0; i < o.outline.size(); ++i) {
      wxPoint q = p_->panel_point(o.outline[i][0], o.outline[i][1]);
      if (i == 0)
        path.MoveToPoint(q.x, q.y);
      else
        path.AddLineToPoint(q.x, q.y);
    }
    path.CloseSubpath();
    gc->SetPen(wxPen(skipped ? SKIPPED_LINE : OBJECT_LINE, 2));
    gc->SetBrush(skipped ? wxBrush(SKIPPED_FILL) : *wxTRANSPARENT_BRUSH);
    gc->DrawPath(path);
  }
  // the rectangles: corners to the panel, left and top the smaller, one pixel more each way
  gc->SetPen(*wxTRANSPARENT_PEN);
  gc->SetBrush(wxBrush(RECTANGLE_FILL));
  for (const auto& r : excluder_->rectangles()) {
    wxPoint a = p_->panel_point(r.x0, r.y0), b = p_->panel_point(r.x1, r.y1);
    int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    // The y axis is flipped on the panel, so the corners are sorted again: (10, 80) and (30, 40)
    // give left 10, top 40, width 21 and height 41. The extra pixel keeps a rectangle of no size
    // visible.
    gc->DrawRectangle(left, top, std::abs(a.x - b.x) + 1, std::abs(a.y - b.y) + 1);
  }
}

}  // namespace ambrel::gui
