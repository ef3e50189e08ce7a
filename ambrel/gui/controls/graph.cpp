/*
 * Draws a scrolling chart of recent printer readings and manages the larger window that shows the
 * same history. Setters overwrite the newest value of a shared GraphSeries; the owning graph's
 * timer tick turns those values into a sample, adjusts the vertical range and asks for a repaint,
 * and draw() then lays out grid, curves and labels. The window's graph holds the same series
 * through a shared pointer but keeps its own range, timer and label layout. Graph and window refer
 * to each other by weak references, which both destructors clear so that neither reaches into the
 * other afterwards.
 */
#include "ambrel/gui/controls/graph.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <wx/sizer.h>
#include <wx/thread.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// "#" and 6 (or, with alpha, 8) hex digits; 3 or 4 digits are read as one digit a channel.
std::optional<wxColour> read_colour(const std::string& text, bool rgba) {
  std::string t = text;
  // Blank text survives both trims: the first erase empties it, and the second, with npos + 1
  // wrapping to 0, erases nothing more.
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  // A bare "#" must stop here. With no digits the width below would be 0 and std::stoul would
  // throw on an empty string.
  if (t.size() < 2 || t[0] != '#') return std::nullopt;
  std::string digits = t.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  const std::size_t n = digits.size();
  // Four channels need both rgba and a digit count divisible by 4. So "#FF780080" gives 4 parts of
  // 2 digits with rgba, but without it 8 is not divisible by 3 and the text is refused.
  const std::size_t parts = rgba && n % 4 == 0 ? 4 : 3;
  if (n % parts != 0 || n / parts > 4) return std::nullopt;
  const std::size_t width = n / parts;
  // The largest value a channel of this width can hold, so that any width scales to 0 ... 255:
  // with one digit, "8" becomes 8 / 15 * 255 = 136; with two, "80" becomes 128.
  const double top = std::pow(16.0, double(width)) - 1;
  std::array<int, 4> c = {0, 0, 0, 255};
  for (std::size_t i = 0; i < parts; ++i)
    c[i] = int(std::lround(double(std::stoul(digits.substr(i * width, width), nullptr, 16)) / top * 255.0));
  return wxColour(c[0], c[1], c[2], c[3]);
}

// A grid label: whole numbers without decimals ("150"), others in their shortest form.
wxString grid_label(double v) {
  // The magnitude limit keeps the cast within long long. Going through an integer also turns a
  // negative zero into a plain "0".
  if (v == std::floor(v) && std::fabs(v) < 1e15) return to_wx(fmt::format("{}", static_cast<long long>(v)));
  return to_wx(fmt::format("{}", v));
}

wxFont bold_font(int points) { return wxFont(wxFontInfo(points).Bold().Family(wxFONTFAMILY_SWISS)); }

}  // namespace

GraphColours GraphColours::from(const Settings& settings) {
  GraphColours c;
  // The order matters: the loop below accepts an alpha channel from index 3 on, so background,
  // text and grid must stay the first three entries.
  const std::array<std::pair<const char*, wxColour*>, 10> fields = {{
      {"graph_color_background", &c.background},
      {"graph_color_text", &c.text},
      {"graph_color_grid", &c.grid},
      {"graph_color_bedtarget", &c.bedtarget},
      {"graph_color_bedtemp", &c.bedtemp},
      {"graph_color_fan", &c.fan},
      {"graph_color_ex0target", &c.ex0target},
      {"graph_color_ex0temp", &c.ex0temp},
      {"graph_color_ex1target", &c.ex1target},
      {"graph_color_ex1temp", &c.ex1temp},
  }};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, colour] = fields[i];
    if (!settings.find(name)) continue;
    if (auto parsed = read_colour(settings.get_string(name), i >= 3)) *colour = *parsed;
  }
  return c;
}

// ---- Graph ----

Graph::Graph(wxWindow* parent, wxWindowID id, GraphColours colours, const wxPoint& pos, const wxSize& size, long style,
             Graph* parent_graph)
    : BufferedCanvas(parent, id, pos, size, style | wxNO_FULL_REPAINT_ON_RESIZE),
      timer(this),
      series_(parent_graph ? parent_graph->series_ : std::make_shared<GraphSeries>()),
      owns_series_(parent_graph == nullptr),
      colours_(std::move(colours)),
      parent_graph_(parent_graph) {
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { run_handler([this] { updateTemperatures(); }); }, timer.GetId());
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
    event.Skip();
    // The window's own graph opens nothing further.
    if (!dynamic_cast<GraphWindow*>(GetParent())) run_handler([this] { show_graph_window(); });
  });
  // The style wxNO_FULL_REPAINT_ON_RESIZE would repaint just the newly exposed strip, but the
  // whole chart scales with the size, so all of it is invalidated here.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    Refresh();
  });
}

Graph::~Graph() {
  timer.Stop();
  // The separate window belongs with this graph: it closes when the graph goes away.
  if (GraphWindow* w = window_.get()) {
    // Both links are cut before Destroy(), so the window's destructor finds no parent and does not
    // touch this graph while it is being torn down.
    window_ = nullptr;
    w->parent_graph_ = nullptr;
    if (!w->IsBeingDeleted()) w->Destroy();
  }
}

bool Graph::data_call_allowed() const {
  if (wxThread::IsMain()) return true;
  log_error(TR("The temperature graph was changed outside the GUI thread; the value is ignored."));
  return false;
}

// Readings that arrive between two ticks replace one another: after 200 and then 203, only 203 is
// left for the next sample. The thread check comes first, so a call from another thread is logged
// whatever its value.
void Graph::set_newest(SampleRing& ring, double value) {
  if (data_call_allowed() && plausible_reading(value)) ring.set_last(value);
}

void Graph::add(SampleRing& ring, double value) {
  if (data_call_allowed() && plausible_reading(value)) ring.append(value);
}

void Graph::SetExtruder0Temperature(double value) { set_newest(series_->extruder0temps, value); }
void Graph::SetExtruder0TargetTemperature(double value) { set_newest(series_->extruder0targettemps, value); }
void Graph::SetExtruder1Temperature(double value) { set_newest(series_->extruder1temps, value); }
void Graph::SetExtruder1TargetTemperature(double value) { set_newest(series_->extruder1targettemps, value); }
void Graph::SetBedTemperature(double value) { set_newest(series_->bedtemps, value); }
void Graph::SetBedTargetTemperature(double value) { set_newest(series_->bedtargettemps, value); }
void Graph::SetFanPower(double value) { set_newest(series_->fanpowers, value); }

void Graph::AddExtruder0Temperature(double value) { add(series_->extruder0temps, value); }
void Graph::AddExtruder0TargetTemperature(double value) { add(series_->extruder0targettemps, value); }
void Graph::AddExtruder1Temperature(double value) { add(series_->extruder1temps, value); }
void Graph::AddExtruder1TargetTemperature(double value) { add(series_->extruder1targettemps, value); }
void Graph::AddBedTemperature(double value) { add(series_->bedtemps, value); }
void Graph::AddBedTargetTemperature(double value) { add(series_->bedtargettemps, value); }
void Graph::AddFanPower(double value) { add(series_->fanpowers, value); }

void Graph::StartPlotting(int interval_ms) {
  // Besides 0, this catches -1, which wxTimer::Start() takes as "keep the previous interval".
  interval_ms = std::max(interval_ms, 1);
  Refresh();
  timer.Start(interval_ms);
  if (GraphWindow* w = window_.get(); w && w->graph_) w->graph_->StartPlotting(interval_ms);
}

// The history is kept, so plotting that starts again continues right after the last sample, with
// no gap for the pause.
void Graph::StopPlotting() {
  timer.Stop();
  Refresh();  // the curves turn grey
  if (GraphWindow* w = window_.get(); w && w->graph_) w->graph_->StopPlotting();
}

// Each call counts as a tick in _ybounds, which decides between the full and the quick
// calculation, so call it once per sample and not from painting code.
void Graph::update_range() { range_ = _ybounds.update(*series_, range_); }

// Only the graph that owns the series samples them, so the history advances one sample per
// interval whether or not the separate window plots too; it then brings the window's range
// along. A graph showing another graph's series only repaints on its ticks.
void Graph::updateTemperatures() {
  // parent_graph_ turns null when that graph is destroyed; a graph still ticking then falls
  // through and samples the shared series itself.
  if (!owns_series_ && parent_graph_) {
    Refresh();
    return;
  }
  series_->sample();
  update_range();
  Refresh();
  // The window's graph returns early on its own ticks, so its range would stay unchanged if it
  // were not updated here.
  if (GraphWindow* w = window_.get(); w && w->graph_ && w->graph_->plotting()) {
    w->graph_->update_range();
    w->graph_->Refresh();
  }
}

void Graph::show_graph_window() {
  if (GraphWindow* w = window_.get(); w && !w->IsBeingDeleted()) {
    w->Raise();
    return;
  }
  // The frame has no parent window and wxWidgets deletes it after closing; window_ merely observes
  // it. A frame already awaiting deletion is not raised but replaced by a new one.
  auto* w = new GraphWindow(colours_, this);
  window_ = w;
  w->Show();
  if (plotting()) w->graph_->StartPlotting(timer.GetInterval());
}

bool Graph::Destroy() {
  StopPlotting();
  return BufferedCanvas::Destroy();
}

// ---- painting ----

void Graph::draw(wxDC& dc, int w, int h) {
  width = std::max(w, 1);
  height = std::max(h, 1);
  // Cleared before the early return, so that reserved() and curve_labels() do not report places
  // from an earlier paint.
  layout_.reset(width, height);
  curve_labels_.clear();
  if (w <= 0 || h <= 0) return;  // nothing to paint on
  dc.SetClippingRegion(0, 0, width, height);

  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(colours_.background));
  dc.DrawRectangle(0, 0, width, height);

  // The grid goes first: the curves are painted over it, and its labels reserve their places
  // before the curve labels look for room.
  drawgrid(dc);

  const GraphSeries& s = *series_;
  drawtemperature(dc, s.bedtargettemps, to_wx(TR("Bed Target")), colours_.bedtarget, true);
  drawtemperature(dc, s.bedtemps, to_wx(TR("Bed")), colours_.bedtemp);
  drawtemperature(dc, s.fanpowers, to_wx(TR("Fan")), colours_.fan);
  drawtemperature(dc, s.extruder0targettemps, to_wx(TR("Ex0 Target")), colours_.ex0target, true);
  drawtemperature(dc, s.extruder0temps, to_wx(TR("Ex0")), colours_.ex0temp);
  if (s.extruder1_shown()) {
    drawtemperature(dc, s.extruder1targettemps, to_wx(TR("Ex1 Target")), colours_.ex1target, true);
    drawtemperature(dc, s.extruder1temps, to_wx(TR("Ex1")), colours_.ex1temp);
  }
  dc.DestroyClippingRegion();
}

void Graph::drawgrid(wxDC& dc) {
  const wxColour& g = colours_.grid;
  dc.SetPen(wxPen(wxColour(g.Red(), g.Green(), g.Blue(), std::min(g.Alpha(), kGraphGridMaxAlpha)), 1));
  for (int k = 0; k < kGraphXBars; ++k) {
    // Bars share the curves' horizontal scale: at width 301 they stand 50 pixels apart, which is
    // 10 samples, and the last falls on column 300.
    int x = int(double(k) * (width - 1) / (kGraphXBars - 1));
    dc.DrawLine(x, 0, x, height);
  }

  dc.SetFont(bold_font(kGraphGridLabelPoints));
  dc.SetTextForeground(colours_.text);
  for (double v : grid_values(range_.low, range_.high)) {
    const int y = y_pos(v, range_.low, range_.high, height);
    dc.DrawLine(0, y, width, y);
    const wxString label = grid_label(v);
    const wxSize extent = dc.GetTextExtent(label);
    // Centred on its line, inside the graph; a label that would cover the one below it (a
    // short graph) is left out, its line stays.
    wxRect rc(kGraphGridLabelX, y - extent.GetHeight() / 2, extent.GetWidth() + kGraphLabelGap, extent.GetHeight());
    // A label for the top row would start above the graph and is moved down to 0. The outer max
    // wins when the graph is lower than the label.
    rc.y = std::max(0, std::min(rc.y, height - rc.height));
    if (layout_.overlaps_any(rc)) continue;
    layout_.reserve(rc);
    dc.DrawText(label, rc.x, rc.y);
    layout_.gridLabelsRight = std::max(layout_.gridLabelsRight, rc.GetRight());
  }

  if (!plotting()) {
    const wxString offline = to_wx(TR("Graph offline"));
    // the largest size up to the designed one that fits a narrow graph
    int points = kGraphOfflinePoints;
    // Shrinks from 14 points while the text leaves less than 4 pixels spare, but stops at 10 even
    // if it is still too wide.
    dc.SetFont(bold_font(points));
    while (points > kGraphGridLabelPoints && dc.GetTextExtent(offline).GetWidth() > width - 4)
      dc.SetFont(bold_font(--points));
    dc.SetTextForeground(kGraphOfflineText);
    const wxSize extent = dc.GetTextExtent(offline);
    dc.DrawText(offline, (width - extent.GetWidth()) / 2, (height - extent.GetHeight()) / 2);
  }
}

void Graph::drawtemperature(wxDC& dc, const SampleRing& ring, const wxString& name, const wxColour& colour,
                            bool target) {
  wxPen pen(plotting() ? colour : kGraphOfflineCurve, target ? kGraphTargetPenWidth : kGraphCurvePenWidth,
            target ? wxPENSTYLE_SHORT_DASH : wxPENSTYLE_SOLID);
  pen.SetJoin(wxJOIN_ROUND);
  dc.SetPen(pen);
  const std::size_t n = ring.size();
  // A fixed array is enough because a ring holds at most kGraphSamples values. It also holds at
  // least one, so points[0] and points[n - 1] are valid.
  std::array<wxPoint, kGraphSamples> points;
  // A history that is not yet full grows from the left edge: at width 301, two samples lie at x =
  // 0 and 5, and the 61st at 300.
  for (std::size_t i = 0; i < n; ++i) {
    // Sample kGraphXSteps lands on the last column, so a full history ends at the right edge.
    points[i].x = int(double(i) * (width - 1) / kGraphXSteps);
    points[i].y = y_pos(ring[i], range_.low, range_.high, height);
  }
  if (n >= 2)
    dc.DrawLines(int(n), points.data());
  else
    dc.DrawPoint(points[0]);

  dc.SetFont(bold_font(kGraphCurveLabelPoints));
  // Alpha is dropped so that the label stays opaque beside a translucent curve; it also keeps its
  // colour while the curve is grey.
  dc.SetTextForeground(wxColour(colour.Red(), colour.Green(), colour.Blue()));
  const wxSize extent = dc.GetTextExtent(name);
  // The wanted corner is the newest point; layoutRect() may move it away from labels already
  // placed, so the order of the curves in draw() decides which label gets first choice.
  const wxRect place =
      layout_.layoutRect(wxRect(points[n - 1], wxSize(extent.GetWidth() + kGraphLabelGap, extent.GetHeight())));
  dc.DrawText(name, place.x, place.y);
  curve_labels_.emplace_back(name, place);
}

// ---- GraphWindow ----

GraphWindow::GraphWindow(GraphColours colours, Graph* parent_graph, const wxSize& size)
    : wxFrame(nullptr, wxID_ANY, to_wx(TR("Temperature graph")), wxDefaultPosition, size), parent_graph_(parent_graph) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  graph_ = new Graph(this, wxID_ANY, std::move(colours), wxDefaultPosition, wxDefaultSize, 0, parent_graph);
  sizer->Add(graph_, 1, wxEXPAND);
  SetSizer(sizer);
}

GraphWindow::~GraphWindow() {
  // The child graph still exists at this point, as the base class destroys child windows after
  // this body has run.
  if (graph_) graph_->timer.Stop();
  // The comparison matters when a new window was opened while this one awaited deletion: the
  // parent then points to the newer one, and that link must stay.
  if (Graph* parent = parent_graph_.get(); parent && parent->window_.get() == this) parent->window_ = nullptr;
}

}  // namespace ambrel::gui
