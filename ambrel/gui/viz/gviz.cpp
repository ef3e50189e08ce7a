#include "ambrel/gui/viz/gviz.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/printf.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/slider.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

wxColour gviz_colours::fade(int i) {
  double a = std::pow(0.6, i), b = std::pow(0.4, i);
  auto c = static_cast<unsigned char>(int(250 - a * 100));
  return {c, c, static_cast<unsigned char>(int(200 - b * 50))};
}

namespace {

// The all-layers fill-in while a file loads: at most PARTIAL_BUDGET of drawing every
// PARTIAL_INTERVAL, a tenth of the GUI thread, so the parse keeps the processors (on two cores a
// fill-in twice as eager made a million-line load a tenth slower); once the load has ended the
// rest is drawn a budget at a time, paint after paint, so the window keeps answering.
constexpr auto PARTIAL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto PARTIAL_BUDGET = std::chrono::milliseconds(10);
constexpr int RESIZE_DELAY_MS = 200;
constexpr double MIN_SCALE = 1e-4;   // pixels per mm; keeps zoom factors finite
constexpr int MIN_GRID_SPACING = 2;  // pixels; a finer grid step would only fill the bed

// Drawing on the off-screen bitmap is not antialiased: thin moves keep their exact colours and
// the stroking is several times faster.
void plain_drawing(wxDC& dc) {
  if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
}

}  // namespace

// What the loader (feeder thread), the GUI thread and the other callers share, under `mutex`.
// The loader holds it too, so it outlives a viewer destroyed while a feeder still runs.
struct Gviz::Model {
  explicit Model(wxEvtHandler* target) : poster(target) {}

  GuiPoster poster;
  std::atomic<uint64_t> repaint_requests{0};

  mutable std::mutex mutex;
  uint64_t generation = 0;  // grows with every clear and load: stale loaders end
  std::shared_ptr<const GCode> gcode;
  std::vector<std::shared_ptr<const LayerSlice>> viz;  // viz layers, in file order
  std::vector<int32_t> layers;                         // program layer -> viz layer, -1: none
  int layerindex = 0;
  bool showall = false;
  bool dirty = true;
  bool partial = false;
  bool loading = false;  // a loader is still adding layers (and asks for the fill-in itself)
  std::vector<Highlight> hilight;       // every highlight of the current layer
  std::vector<Highlight> hilightqueue;  // highlights not yet on the bitmap
  std::chrono::steady_clock::time_point last_partial{};

  void clear_locked() {
    ++generation;
    gcode.reset();
    viz.clear();
    viz.shrink_to_fit();
    layers.clear();
    layers.shrink_to_fit();
    layerindex = 0;
    showall = false;
    dirty = true;
    partial = false;
    loading = false;
    hilight.clear();
    hilightqueue.clear();
  }

  // The viewer's Refresh, posted. Work posted once the viewer is gone is dropped.
  void request_repaint(Gviz* viewer) {
    ++repaint_requests;
    poster.post([viewer] { viewer->Refresh(); });
  }
};

// Takes the published slices of one program into the model, for as long as the model still
// shows that program (its generation).
class Gviz::Loader : public VizLoader {
 public:
  Loader(std::shared_ptr<Model> model, uint64_t generation, std::shared_ptr<const GCode> gcode, Gviz* viewer)
      : VizLoader(std::move(gcode)), model_(std::move(model)), generation_(generation), viewer_(viewer) {}

 protected:
  bool take(const std::shared_ptr<const LayerSlice>& slice) override {
    bool repaint = false;
    {
      std::lock_guard lock(model_->mutex);
      if (model_->generation != generation_) return false;
      if (slice->moves().empty()) return true;  // a layer without moves gets no viz layer
      auto v = int32_t(model_->viz.size());
      model_->viz.push_back(slice);
      if (model_->layers.size() <= slice->layer) model_->layers.resize(size_t(slice->layer) + 1, -1);
      model_->layers[slice->layer] = v;
      auto now = std::chrono::steady_clock::now();
      if (now - model_->last_partial > PARTIAL_INTERVAL) {
        model_->last_partial = now;
        model_->partial = true;
        repaint = true;
      }
    }
    if (repaint) model_->request_repaint(viewer_);
    return true;
  }

  void finish() override {
    size_t count;
    {
      std::lock_guard lock(model_->mutex);
      if (model_->generation != generation_) return;
      model_->loading = false;
      // all layers: the bitmap already holds what arrived, only the rest is drawn; one layer:
      // its fades and the layer bar are drawn anew
      if (model_->showall)
        model_->partial = true;
      else
        model_->dirty = true;
      count = model_->viz.size();
    }
    model_->request_repaint(viewer_);
    // The frame's slider covers the viz layers, unless another load has started since.
    model_->poster.post([viewer = viewer_, model = model_, generation = generation_, count] {
      {
        std::lock_guard lock(model->mutex);
        if (model->generation != generation) return;
      }
      if (auto* frame = dynamic_cast<GvizBaseFrame*>(viewer->parent_)) frame->set_layer_count(count);
    });
  }

 private:
  std::shared_ptr<Model> model_;
  uint64_t generation_;
  Gviz* viewer_;  // only captured in posted work, never used on the loader's thread
};

// ---- construction ----

Gviz::Gviz(wxWindow* parent, wxSize size, const Bed& build_dimensions, Grid grid, double extrusion_width,
           const wxColour& bgcolor, wxWindow* realparent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, size, wxWANTS_CHARS | wxNO_FULL_REPAINT_ON_RESIZE),
      model_(std::make_shared<Model>(this)),
      build_dimensions_(build_dimensions),
      size_(std::max(size.GetWidth(), 1), std::max(size.GetHeight(), 1)),
      grid_(grid),
      filament_width_(extrusion_width),
      bgcolor_(bgcolor),
      parent_(realparent ? realparent : parent),
      resize_timer_(this),
      fill_timer_(this) {
  // A bed without a width or depth would make every scale infinite.
  if (!(build_dimensions_.width > 0)) build_dimensions_.width = default_build_dimensions.width;
  if (!(build_dimensions_.depth > 0)) build_dimensions_.depth = default_build_dimensions.depth;
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetMinSize(wxSize(150, int(150.0 * size_.GetHeight() / size_.GetWidth())));
  basescale_ = std::max(
      std::min((size_.GetWidth() - 1) / build_dimensions_.width, (size_.GetHeight() - 1) / build_dimensions_.depth),
      MIN_SCALE);
  synced_basescale_ = basescale_;
  scale_ = {clamp_scale(basescale_), clamp_scale(basescale_)};
  update_pens();
  hlpen_ = wxPen(gviz_colours::highlight, pen_width_);

  Bind(wxEVT_PAINT, &Gviz::on_paint, this);
  Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
  Bind(wxEVT_SIZE, &Gviz::on_size, this);
  Bind(wxEVT_TIMER, &Gviz::on_resize_timer, this, resize_timer_.GetId());
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Refresh(); }, fill_timer_.GetId());
}

Gviz::~Gviz() {
  resize_timer_.Stop();
  fill_timer_.Stop();
  model_->poster.detach();
  std::lock_guard lock(model_->mutex);
  ++model_->generation;  // a feeder still running ends at its next step
}

// ---- viewer interface ----

void Gviz::clear() {
  {
    std::lock_guard lock(model_->mutex);
    model_->clear_locked();
  }
  request_repaint();
}

std::unique_ptr<VizLoader> Gviz::addfile_perlayer(std::shared_ptr<const GCode> gcode, bool showall) {
  uint64_t generation;
  {
    // One step: a load started at the same time on another thread cannot take this generation.
    std::lock_guard lock(model_->mutex);
    model_->clear_locked();
    model_->gcode = gcode;
    model_->showall = showall;
    model_->last_partial = {};  // the first layer shows at once; later ones every PARTIAL_INTERVAL
    model_->loading = true;
    generation = model_->generation;
  }
  request_repaint();
  return std::make_unique<Loader>(model_, generation, std::move(gcode), this);
}

std::array<float, 2> Gviz::view_point(float x, float y) const {
  return {float(x - build_dimensions_.offset_x), float(build_dimensions_.depth - (y - build_dimensions_.offset_y))};
}

std::optional<Gviz::Highlight> Gviz::find_highlight(const std::vector<std::shared_ptr<const LayerSlice>>& viz,
                                                    size_t flat, int* viz_layer) const {
  // The viz layers are in file order, so their flat ranges are sorted.
  auto it = std::upper_bound(viz.begin(), viz.end(), flat,
                             [](size_t f, const std::shared_ptr<const LayerSlice>& s) { return f < s->first; });
  if (it == viz.begin()) return std::nullopt;
  const LayerSlice& slice = **std::prev(it);
  if (viz_layer) *viz_layer = int(std::prev(it) - viz.begin());
  if (flat >= slice.end) return std::nullopt;
  auto line = uint32_t(flat - slice.first);
  auto moves = slice.moves();
  auto m =
      std::lower_bound(moves.begin(), moves.end(), line, [](const SliceMove& mv, uint32_t l) { return mv.line < l; });
  if (m == moves.end() || m->line != line) return std::nullopt;  // not a move with a position
  size_t k = size_t(m - moves.begin());
  auto start = slice.start_of(k);
  auto a = view_point(start[0], start[1]);
  auto b = view_point(m->x, m->y);
  Highlight h{a[0], a[1], b[0], b[1], 0, 0, false};
  if (m->arc()) {
    auto arc = slice.arc_of(k).value_or(SliceArc{});
    auto c = view_point(start[0] + arc.i, start[1] + arc.j);
    h.xc = c[0];
    h.yc = c[1];
    h.arc = true;
    if (m->flags & SliceMove::ARC_CW) {
      std::swap(h.x1, h.x2);
      std::swap(h.y1, h.y2);
    }
  }
  return h;
}

void Gviz::addgcodehighlight(size_t flat_index) { addgcodehighlights(flat_index, flat_index + 1); }

void Gviz::addgcodehighlights(size_t from, size_t to) {
  bool added = false;
  {
    std::lock_guard lock(model_->mutex);
    // One layer shown: only its own sent moves are marked on it (and kept for its repaints). All
    // layers: every one is drawn onto the bitmap once, none kept (a full repaint does not redraw
    // them), so a whole print's moves never pile up here.
    const bool all = model_->showall;
    for (size_t i = from; i < to; ++i) {
      int v = -1;
      auto h = find_highlight(model_->viz, i, &v);
      if (!h || (!all && v != model_->layerindex)) continue;
      if (!all) model_->hilight.push_back(*h);
      model_->hilightqueue.push_back(*h);
      added = true;
    }
  }
  if (added) request_repaint();
}

void Gviz::setlayer(size_t layer) {
  {
    std::lock_guard lock(model_->mutex);
    if (layer >= model_->layers.size() || model_->layers[layer] < 0) return;
    model_->hilight.clear();
    model_->hilightqueue.clear();
    model_->layerindex = model_->layers[layer];
    model_->showall = false;
    model_->dirty = true;
  }
  request_repaint();
}

void Gviz::post_refresh() { request_repaint(); }

bool Gviz::showall() const {
  std::lock_guard lock(model_->mutex);
  return model_->showall;
}

// ---- other operations ----

void Gviz::set_showall(bool showall) {
  {
    std::lock_guard lock(model_->mutex);
    if (model_->showall == showall) return;
    model_->showall = showall;
    model_->dirty = true;
  }
  request_repaint();
}

void Gviz::report_layer(int v, std::optional<double> z) {
  std::string text = fmt::sprintf(TR("Layer %d: Z = %.03f mm"), v + 1, z.value_or(0.0));
  model_->poster.post([this, text] {
    if (auto* frame = dynamic_cast<wxFrame*>(parent_); frame && frame->GetStatusBar())
      frame->SetStatusText(to_wx(text), 0);
  });
}

void Gviz::step_layer(int delta) {
  int v;
  std::optional<double> z;
  {
    std::lock_guard lock(model_->mutex);
    v = model_->layerindex + delta;
    if (v < 0 || v >= int(model_->viz.size())) return;
    model_->layerindex = v;
    model_->dirty = true;
    z = model_->viz[size_t(v)]->z;
  }
  report_layer(v, z);
  model_->poster.post([this, v] {
    if (auto* frame = dynamic_cast<GvizBaseFrame*>(parent_)) frame->setlayercb(v);
  });
  request_repaint();
}

void Gviz::layerup() { step_layer(+1); }
void Gviz::layerdown() { step_layer(-1); }

void Gviz::show_viz_layer(int v) {
  std::optional<double> z;
  {
    std::lock_guard lock(model_->mutex);
    if (v < 0 || v >= int(model_->viz.size())) return;
    model_->layerindex = v;
    model_->dirty = true;
    z = model_->viz[size_t(v)]->z;
  }
  report_layer(v, z);
  request_repaint();
}

double Gviz::clamp_scale(double s) const {
  // The bitmap is int(scale * size) + 1 pixels a side.
  double most =
      std::min((MAX_BITMAP_SIDE - 1) / build_dimensions_.width, (MAX_BITMAP_SIDE - 1) / build_dimensions_.depth);
  if (!std::isfinite(s)) return most;
  return std::clamp(s, MIN_SCALE, most);
}

void Gviz::zoom(double x, double y, double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  if (x == -1 && y == -1) x = y = std::min(size_.GetWidth(), size_.GetHeight()) / 2.0;
  // The factor actually applied once the scale is held inside its bounds.
  double s0 = clamp_scale(scale_[0] * factor);
  double applied = s0 / scale_[0];
  scale_ = {s0, clamp_scale(scale_[1] * applied)};
  translate_ = {x - (x - translate_[0]) * applied, y - (y - translate_[1]) * applied};
  update_pens();
  mark_dirty();
  request_repaint();
}

void Gviz::reset_view() {
  translate_ = {0, 0};
  scale_ = {clamp_scale(basescale_), clamp_scale(basescale_)};
  synced_basescale_ = basescale_;
  zoom(0, 0, 1.0);
}

void Gviz::set_translate(std::array<double, 2> t) {
  translate_ = t;
  request_repaint();  // the bitmap only moves
}

void Gviz::update_pens() {
  pen_width_ = std::max(1, int(filament_width_ * (scale_[0] + scale_[1]) / 2));
  mainpen_ = wxPen(gviz_colours::extrusion, pen_width_);
  travelpen_ = wxPen(gviz_colours::travel, pen_width_);
  arcpen_ = wxPen(gviz_colours::arc, pen_width_);
  hlpen_ = wxPen(gviz_colours::highlight, pen_width_);
  for (int i = 0; i < FADED_LAYERS; ++i) fades_[size_t(i)] = wxPen(gviz_colours::fade(i), pen_width_);
}

double Gviz::get_currentz() const {
  std::lock_guard lock(model_->mutex);
  auto li = size_t(model_->layerindex);
  if (li >= model_->viz.size()) return 0.0;
  return model_->viz[li]->z.value_or(0.0);
}

void Gviz::inject() { call_layer_hook(inject_hook); }

void Gviz::editlayer() { call_layer_hook(editlayer_hook); }

// Calls `hook` with the program, the viz layer shown and its program layer, when one is shown.
void Gviz::call_layer_hook(const LayerHook& hook) {
  std::shared_ptr<const GCode> gcode;
  int v;
  size_t layer;
  {
    std::lock_guard lock(model_->mutex);
    v = model_->layerindex;
    if (!model_->gcode || size_t(v) >= model_->viz.size()) return;
    gcode = model_->gcode;
    layer = model_->viz[size_t(v)]->layer;
  }
  if (hook) hook(gcode, v, layer);
}

void Gviz::set_grid(Grid grid) {
  grid_ = grid;
  mark_dirty();
  request_repaint();
}

void Gviz::set_extrusion_width(double width) {
  filament_width_ = width;
  update_pens();
  mark_dirty();
  request_repaint();
}

void Gviz::mark_dirty() {
  std::lock_guard lock(model_->mutex);
  model_->dirty = true;
}

void Gviz::request_repaint() { model_->request_repaint(this); }

// ---- state ----

wxPoint Gviz::bitmap_point(double x, double y) const {
  auto p = view_point(float(x), float(y));
  return to_pixel(p[0], p[1]);
}

wxPoint Gviz::panel_point(double x, double y) const {
  return bitmap_point(x, y) + wxPoint(int(translate_[0]), int(translate_[1]));
}

int Gviz::layerindex() const {
  std::lock_guard lock(model_->mutex);
  return model_->layerindex;
}

size_t Gviz::viz_layer_count() const {
  std::lock_guard lock(model_->mutex);
  return model_->viz.size();
}

std::optional<int> Gviz::viz_layer_of(size_t gcode_layer) const {
  std::lock_guard lock(model_->mutex);
  if (gcode_layer >= model_->layers.size() || model_->layers[gcode_layer] < 0) return std::nullopt;
  return model_->layers[gcode_layer];
}

std::optional<double> Gviz::layer_z(int viz_layer) const {
  std::lock_guard lock(model_->mutex);
  if (viz_layer < 0 || size_t(viz_layer) >= model_->viz.size()) return std::nullopt;
  return model_->viz[size_t(viz_layer)]->z;
}

size_t Gviz::highlight_count() const {
  std::lock_guard lock(model_->mutex);
  return model_->hilight.size();
}

size_t Gviz::memory_bytes() const {
  std::lock_guard lock(model_->mutex);
  return model_->viz.capacity() * sizeof(model_->viz[0]) + model_->layers.capacity() * sizeof(int32_t) +
         (model_->hilight.capacity() + model_->hilightqueue.capacity()) * sizeof(Highlight) +
         points_.capacity() * sizeof(wxPoint) + sizeof(Model);
}

// ---- painting ----

void Gviz::on_size(wxSizeEvent& event) {
  event.Skip();
  run_handler([this] {
    wxSize s = GetClientSize();
    if (s.GetWidth() < 1 || s.GetHeight() < 1) return;  // keeps the last size and scale
    size_ = s;
    basescale_ =
        std::max(std::min((s.GetWidth() - 1) / build_dimensions_.width, (s.GetHeight() - 1) / build_dimensions_.depth),
                 MIN_SCALE);
    resize_timer_.StartOnce(RESIZE_DELAY_MS);
  });
}

void Gviz::on_resize_timer(wxTimerEvent&) {
  run_handler([this] {
    // The drawing keeps its relation to the panel size, however many resizes came in between.
    double factor = basescale_ / synced_basescale_;
    synced_basescale_ = basescale_;
    zoom(0, 0, factor);
  });
}

void Gviz::on_paint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  run_handler([this, &dc] {
    paint_bitmap();
    dc.SetBackground(wxBrush(bgcolor_));
    dc.Clear();
    if (blitmap_.IsOk()) dc.DrawBitmap(blitmap_, int(translate_[0]), int(translate_[1]));
    if (paint_overlay) paint_overlay(dc);
  });
}

void Gviz::render_full() {
  mark_dirty();
  paint_bitmap();
}

void Gviz::paint_bitmap() {
  bool dirty, partial, showall;
  int layerindex;
  std::vector<std::shared_ptr<const LayerSlice>> layers;  // the layers to draw now
  std::vector<Highlight> hilight, queued;
  size_t count;
  {
    std::lock_guard lock(model_->mutex);
    dirty = model_->dirty;
    partial = model_->partial;
    showall = model_->showall;
    layerindex = model_->layerindex;
    count = model_->viz.size();
    model_->dirty = model_->partial = false;
    auto& viz = model_->viz;
    if (dirty && showall) {
      layers = viz;
    } else if (dirty) {
      if (size_t(layerindex) < count)
        layers.assign(viz.begin() + std::max(0, layerindex - FADED_LAYERS), viz.begin() + layerindex + 1);
      hilight = model_->hilight;
    } else if (partial && showall && painted_layers_ < count) {
      layers.assign(viz.begin() + std::ptrdiff_t(painted_layers_), viz.end());
    }
    queued.swap(model_->hilightqueue);
  }
  if (dirty || !blitmap_.IsOk()) {
    full_repaint(layers, layerindex, count, showall, hilight);
    painted_layers_ = showall ? count : 0;
  } else if (partial && showall && !layers.empty()) {
    wxMemoryDC dc(blitmap_);
    plain_drawing(dc);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    const auto deadline = std::chrono::steady_clock::now() + PARTIAL_BUDGET;
    size_t drawn = 0;
    while (drawn < layers.size()) {
      draw_slice(dc, *layers[drawn++], nullptr);
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    painted_layers_ += drawn;
    if (drawn < layers.size()) {
      bool loading;
      {
        std::lock_guard lock(model_->mutex);
        model_->partial = true;
        loading = model_->loading;
      }
      // the rest at the next paint: at once when the load has finished, a little later while it
      // runs (the parse keeps the processor meanwhile)
      if (!loading)
        request_repaint();
      else if (!fill_timer_.IsRunning())
        fill_timer_.StartOnce(int(PARTIAL_INTERVAL.count()));
    }
  }
  if (!queued.empty() && blitmap_.IsOk()) {
    wxMemoryDC dc(blitmap_);
    plain_drawing(dc);
    draw_highlights(dc, queued);
  }
}

void Gviz::full_repaint(const std::vector<std::shared_ptr<const LayerSlice>>& layers, int layerindex, size_t count,
                        bool showall, const std::vector<Highlight>& hilight) {
  ++full_repaints_;
  double width = scale_[0] * build_dimensions_.width, height = scale_[1] * build_dimensions_.depth;
  int w = int(width) + 1, h = int(height) + 1;
  if (!blitmap_.IsOk() || blitmap_.GetWidth() != w || blitmap_.GetHeight() != h) {
    blitmap_ = wxBitmap();  // the old one goes before the new one is made
    blitmap_.Create(w, h, 24);
    if (!blitmap_.IsOk()) return;
  }
  wxMemoryDC dc(blitmap_);
  plain_drawing(dc);
  dc.SetBackground(wxBrush(gviz_colours::background));
  dc.Clear();
  draw_grid(dc, int(width), int(height));

  if (!showall) {
    dc.SetPen(*wxBLACK_PEN);
    dc.SetBrush(wxBrush(gviz_colours::layer_bar));
    dc.DrawRectangle(int(width) - 15, 0, 15, int(height));
    if (count > 0) {
      dc.SetBrush(wxBrush(gviz_colours::layer_marker));
      int y = int((1 - (layerindex + 1) / double(count)) * height);
      dc.DrawRectangle(int(width) - 14, y, 13, int(height) - 1);
    }
  }
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  if (showall) {
    for (auto& s : layers) draw_slice(dc, *s, nullptr);
    return;
  }
  if (!layers.empty()) {
    // The layers below the current one, lowest first, each a shade lighter than the one above.
    int below = int(layers.size()) - 1;
    for (int j = 0; j < below; ++j) draw_slice(dc, *layers[size_t(j)], &fades_[size_t(below - j - 1)]);
    draw_slice(dc, *layers.back(), nullptr);
  }
  draw_highlights(dc, hilight);
}

void Gviz::draw_grid(wxDC& dc, int width, int height) {
  const double bed_w = build_dimensions_.width, bed_d = build_dimensions_.depth;
  const std::pair<double, wxColour> steps[] = {{grid_.first, gviz_colours::grid_fine},
                                               {grid_.second, gviz_colours::grid_coarse}};
  for (const auto& [step, colour] : steps) {
    if (!(step > 0) || step * std::min(scale_[0], scale_[1]) < MIN_GRID_SPACING) continue;
    dc.SetPen(wxPen(colour, 1));
    for (int k = 0; k <= int(bed_w / step); ++k) {
      int x = int(scale_[0] * k * step);
      dc.DrawLine(x, 0, x, height);
    }
    for (int k = 0; k <= int(bed_d / step); ++k) {
      int y = int(scale_[1] * (bed_d - k * step));
      dc.DrawLine(0, y, width, y);
    }
  }
}

void Gviz::draw_slice(wxDC& dc, const LayerSlice& slice, const wxPen* pen) {
  auto moves = slice.moves();
  auto start = view_point(slice.start[0], slice.start[1]);
  wxPoint last = to_pixel(start[0], start[1]);
  const wxPen* current = nullptr;
  const wxPen* on_dc = nullptr;
  size_t segments = 0;
  points_.clear();
  // Draws the run gathered so far as one polyline. Points closer than a pixel were merged; a run
  // that shrank to one point is still drawn, as a dot.
  auto flush = [&] {
    if (segments > 0) {
      if (points_.size() == 1) points_.push_back(points_[0]);
      if (on_dc != current) dc.SetPen(*current), on_dc = current;
      dc.DrawLines(int(points_.size()), points_.data());
    }
    points_.clear();
    segments = 0;
  };
  for (const SliceMove& m : moves) {
    auto v = view_point(m.x, m.y);
    wxPoint p = to_pixel(v[0], v[1]);
    if (m.arc()) {
      flush();
      current = nullptr;
    } else {
      const wxPen* want = pen ? pen : (m.flags & (SliceMove::EXTRUDING | SliceMove::E_MOVES)) ? &mainpen_ : &travelpen_;
      if (want != current) {
        flush();
        current = want;
        points_.push_back(last);
      }
      if (p != points_.back()) points_.push_back(p);
      ++segments;
    }
    last = p;
  }
  flush();

  auto arcs = slice.arcs();
  if (arcs.empty()) return;
  dc.SetPen(pen ? *pen : arcpen_);
  for (const SliceArc& a : arcs) {
    if (a.move >= moves.size()) continue;
    const SliceMove& m = moves[a.move];
    auto s = slice.start_of(a.move);
    auto p1 = view_point(s[0], s[1]);
    auto p2 = view_point(m.x, m.y);
    auto c = view_point(s[0] + a.i, s[1] + a.j);
    wxPoint first = to_pixel(p1[0], p1[1]), second = to_pixel(p2[0], p2[1]);
    if (m.flags & SliceMove::ARC_CW) std::swap(first, second);  // drawn counter-clockwise
    dc.DrawArc(first, second, to_pixel(c[0], c[1]));
  }
}

void Gviz::draw_highlights(wxDC& dc, const std::vector<Highlight>& list) {
  if (list.empty()) return;
  dc.SetPen(hlpen_);
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  for (const Highlight& h : list) {
    if (h.arc)
      dc.DrawArc(to_pixel(h.x1, h.y1), to_pixel(h.x2, h.y2), to_pixel(h.xc, h.yc));
    else
      dc.DrawLine(to_pixel(h.x1, h.y1), to_pixel(h.x2, h.y2));
  }
}

}  // namespace ambrel::gui
