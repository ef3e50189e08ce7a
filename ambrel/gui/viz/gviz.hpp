// The 2D layer view: a panel that draws a G-code program seen from above, one layer at a time with
// the six layers below it fading out, or all layers at once, over the bed grid, with a layer
// position bar, and, while printing, the moves already sent in a highlight pen.
//
// Data. The view keeps no move data of its own: its viz layers are the program's published slices
// (one per program layer holding at least one move, numbered 0, 1, 2, ... in file order), held by
// shared pointer and drawn straight from their packed float moves, scaled at draw time. What it
// adds per move is nothing; per layer a pointer and a map entry.
//
// Drawing. Everything goes to an off-screen bitmap holding the whole bed at the current scale;
// painting the panel copies that bitmap at the pan offset, so panning never redraws the moves.
// The bitmap is rebuilt only when the view is marked dirty; layers arriving in all-layers mode and
// queued highlights are drawn onto it incrementally. Runs of connected moves in one pen are drawn
// as one polyline. The bitmap never grows past MAX_BITMAP_SIDE pixels a side: zooming in stops at
// the scale that reaches it.
//
// Coordinates. With the build dimensions (width, depth, height, X offset, Y offset, ...), a
// G-code point (x, y) is the view point (x - X offset, depth - (y - Y offset)) in millimetres, drawn
// on the bitmap at (int(scale.x * u), int(scale.y * v)); the bitmap sits on the panel at
// (int(translate.x), int(translate.y)).
//
// Threads. The loader's steps (feeder thread) publish each viz layer under the model's lock once
// its slice is complete (slices are immutable); `clear`, `addfile_perlayer`, `addfile`,
// `addgcodehighlight`, `setlayer` and `post_refresh` may be called from any thread. Repaints,
// status texts and slider updates are always posted to the GUI thread. The rest (zoom, layer
// stepping, painting, the accessors of GUI state) is for the GUI thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/pen.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "ambrel/gui/viz/baseviz.hpp"

namespace ambrel::gui {

// Colours of the 2D view.
namespace gviz_colours {
inline const wxColour background(250, 250, 200);  // the bed
inline const wxColour grid_fine(180, 180, 150);
inline const wxColour grid_coarse(0, 0, 0);
inline const wxColour layer_bar(43, 144, 255);
inline const wxColour layer_marker(0, 255, 0);
inline const wxColour extrusion(0, 0, 0);  // mainpen
inline const wxColour travel(10, 80, 80);  // travelpen
inline const wxColour arc(255, 0, 0);      // arcpen
inline const wxColour highlight(200, 50, 50);
// The 1st ... 6th layer below the current one: (250 - 0.6^i * 100, same, 200 - 0.4^i * 50).
wxColour fade(int i);
}  // namespace gviz_colours

class Gviz : public wxPanel, public BaseViz {
 public:
  static constexpr int FADED_LAYERS = 6;
  static constexpr int MAX_BITMAP_SIDE = 8192;

  // The inject and layer-edit hooks: the program, the viz layer shown (from 0) and the program
  // layer it maps to.
  using LayerHook = std::function<void(std::shared_ptr<const GCode> gcode, int viz_layer, size_t gcode_layer)>;

  // `realparent`: the frame that gets status texts and slider updates (the parent when none).
  Gviz(wxWindow* parent, wxSize size = wxSize(200, 200), const Bed& build_dimensions = default_build_dimensions,
       Grid grid = {10, 50}, double extrusion_width = 0.5, const wxColour& bgcolor = wxColour(0, 0, 0),
       wxWindow* realparent = nullptr);
  ~Gviz() override;

  // ---- viewer interface ----
  void clear() override;
  std::unique_ptr<VizLoader> addfile_perlayer(std::shared_ptr<const GCode> gcode, bool showall = false) override;
  void addgcodehighlight(size_t flat_index) override;
  void addgcodehighlights(size_t from, size_t to) override;
  void setlayer(size_t layer) override;
  void on_settings_change(const std::vector<std::string>& changed) override {}
  void post_refresh() override;
  wxWindow* widget() override { return this; }
  bool showall() const override;

  // ---- other operations (GUI thread) ----
  // Setting another value marks the view dirty.
  void set_showall(bool showall);
  // One viz layer up or down: status text "Layer %d: Z = %.03f mm", the frame's slider, repaint.
  // At the top (bottom) nothing happens.
  void layerup();
  void layerdown();
  // Shows viz layer `v` (the slider's value) with the status text; out of range does nothing.
  void show_viz_layer(int v);
  // Zooms by `factor` about the panel point (x, y), which stays over the same bed point; (-1, -1)
  // is the centre of the square of side min(size).
  void zoom(double x, double y, double factor);
  // Back to the whole bed: no pan, the base scale.
  void reset_view();
  // Z of the viz layer shown (0 when it has none).
  double get_currentz() const;
  void inject();
  void editlayer();
  LayerHook inject_hook, editlayer_hook;
  void call_layer_hook(const LayerHook& hook);
  // Draws over the panel after the bitmap (the print-area excluder's rectangles).
  std::function<void(wxDC&)> paint_overlay;

  void set_grid(Grid grid);
  Grid grid() const { return grid_; }
  void set_extrusion_width(double width);
  double extrusion_width() const { return filament_width_; }
  // The bitmap must be rebuilt at the next paint.
  void mark_dirty();
  // Posts a repaint (from any thread).
  void request_repaint();

  // ---- state, for the frame and for tests (GUI thread) ----
  const Bed& build_dimensions() const { return build_dimensions_; }
  std::array<double, 2> scale() const { return scale_; }
  std::array<double, 2> translate() const { return translate_; }
  void set_translate(std::array<double, 2> t);
  double basescale() const { return basescale_; }
  wxSize view_size() const { return size_; }
  int pen_width() const { return pen_width_; }
  const wxBitmap& bitmap() const { return blitmap_; }
  // All-layers mode: how many viz layers the bitmap holds (0 until the first one is drawn).
  size_t painted_layers() const { return painted_layers_; }
  // Panel pixel of a G-code point (x, y) at the current scale and pan.
  wxPoint panel_point(double x, double y) const;
  // Bitmap pixel of a G-code point.
  wxPoint bitmap_point(double x, double y) const;

  // Any thread.
  int layerindex() const;
  size_t viz_layer_count() const;
  std::optional<int> viz_layer_of(size_t gcode_layer) const;
  std::optional<double> layer_z(int viz_layer) const;
  size_t highlight_count() const;
  // Repaints asked for since construction.
  uint64_t repaint_requests() const { return repaint_requests_.load(); }
  // Full rebuilds of the bitmap so far.
  uint64_t full_repaints() const { return full_repaints_; }
  // Bytes the view holds for the program beyond the program's own published slices: layer maps,
  // highlights and the drawing scratch (not the bitmap).
  size_t memory_bytes() const;

  // Rebuilds the bitmap now (what a paint of a dirty view does); for benchmarks.
  void render_full();

 private:
  struct Model;
  class Loader;
  struct Highlight {
    float x1, y1, x2, y2, xc, yc;
    bool arc;
  };

  // View point of a G-code point.
  std::array<float, 2> view_point(float x, float y) const;
  wxPoint to_pixel(float u, float v) const { return {int(scale_[0] * u), int(scale_[1] * v)}; }
  // The move of flat line `flat` and the viz layer it is in.
  std::optional<Highlight> find_highlight(const std::vector<std::shared_ptr<const LayerSlice>>& viz, size_t flat,
                                          int* viz_layer = nullptr) const;
  double clamp_scale(double s) const;
  void update_pens();
  void step_layer(int delta);
  void report_layer(int v, std::optional<double> z);

  void on_paint(wxPaintEvent& event);
  void on_size(wxSizeEvent& event);
  void on_resize_timer(wxTimerEvent& event);
  void paint_bitmap();
  // `layers`: every viz layer in all-layers mode, else the current one and up to six below it.
  void full_repaint(const std::vector<std::shared_ptr<const LayerSlice>>& layers, int layerindex, size_t count,
                    bool showall, const std::vector<Highlight>& hilight);
  void draw_grid(wxDC& dc, int width, int height);
  // Draws the moves of a slice: lines (as polylines) then arcs; `pen` forces one pen for all.
  void draw_slice(wxDC& dc, const LayerSlice& slice, const wxPen* pen);
  void draw_highlights(wxDC& dc, const std::vector<Highlight>& list);

  std::shared_ptr<Model> model_;

  // GUI thread only.
  Bed build_dimensions_;
  wxSize size_;
  double basescale_ = 1;
  double synced_basescale_ = 1;  // the base scale the current scale follows (resize rule)
  std::array<double, 2> scale_{1, 1};
  std::array<double, 2> translate_{0, 0};
  Grid grid_;
  double filament_width_;
  int pen_width_ = 1;
  wxColour bgcolor_;
  wxWindow* parent_;
  wxPen mainpen_, travelpen_, arcpen_, hlpen_;
  std::array<wxPen, FADED_LAYERS> fades_;
  wxBitmap blitmap_;
  size_t painted_layers_ = 0;  // all-layers mode: viz layers 0 .. n-1 are on the bitmap
  std::vector<wxPoint> points_;
  wxTimer resize_timer_;
  wxTimer fill_timer_;  // the rest of an all-layers fill-in while a load runs
  uint64_t full_repaints_ = 0;
  std::atomic<uint64_t> repaint_requests_{0};
};

}  // namespace ambrel::gui
