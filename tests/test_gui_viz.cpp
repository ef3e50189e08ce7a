// The viewer interface and the 2D layer view, in real windows under X: the loader's steps against
// the published view (also while a parser thread publishes it), the placeholders, the pixels of
// the rendered bitmap for real slicer output (the cube where the bed puts it, the fades, the layer
// bar, arcs, highlights by flat index), the bounded zoom, a second load during a load, resizing,
// and the viewer window's toolbar, slider, keys and mouse.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/printf.h>
#include <wx/image.h>

#include "ambrel/gui/viz/baseviz.hpp"
#include "ambrel/gui/viz/bufferedcanvas.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "gui_fixture.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;
namespace fs = std::filesystem;

namespace {

const fs::path screenshots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }

std::shared_ptr<GCode> cube() {
  static std::shared_ptr<GCode> program = load_program_for_view(fixture("cube20_slic3r.gcode"));
  return program;
}

std::shared_ptr<GCode> program_of(std::vector<std::string> lines) {
  auto g = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
  g->prepare(lines);
  return g;
}

// A program with one layer: a travel, a G2 and a G3 arc between the same two points, and a
// retraction while moving (absolute E going down).
std::shared_ptr<GCode> arcs_program(const char* arc) {
  return program_of({"G21", "G90", "M82", "G1 Z0.3 F3000", "G1 X100 Y100 E0.5", arc, "G1 X60 Y60", "G1 X60 Y140 E0.2"});
}

bool same(const wxImage& img, wxPoint p, const wxColour& c) {
  if (p.x < 0 || p.y < 0 || p.x >= img.GetWidth() || p.y >= img.GetHeight()) return false;
  return img.GetRed(p.x, p.y) == c.Red() && img.GetGreen(p.x, p.y) == c.Green() && img.GetBlue(p.x, p.y) == c.Blue();
}

// Pixels of colour c inside the bitmap rectangle between the G-code points (x0, y0) and (x1, y1).
int count(const Gviz& v, const wxImage& img, const wxColour& c, double x0, double y0, double x1, double y1) {
  wxPoint a = v.bitmap_point(x0, y1), b = v.bitmap_point(x1, y0);
  int n = 0;
  for (int y = std::max(a.y, 0); y <= std::min(b.y, img.GetHeight() - 1); ++y)
    for (int x = std::max(a.x, 0); x <= std::min(b.x, img.GetWidth() - 1); ++x) n += same(img, {x, y}, c);
  return n;
}

// Paints the view until the queued work is on the bitmap.
wxImage painted(Gviz& v) {
  pump(60);
  v.Refresh();
  v.Update();
  pump(30);
  return v.bitmap().ConvertToImage();
}

// A shown GvizWindow, settled (its delayed resize zoom has run), destroyed at the end.
struct Window {
  GvizWindow* w;
  explicit Window(std::shared_ptr<const GCode> program = nullptr, wxSize size = wxSize(550, 550))
      : w(new GvizWindow(std::move(program), size)) {
    w->Show();
    pump(400);
  }
  ~Window() {
    w->Destroy();
    pump(20);
  }
  Gviz& p() const { return w->p(); }
};

size_t published(const GCode& g) { return g.view()->size(); }

}  // namespace

// ---- the loader and the placeholders ----

// A loader yields each published layer's index once, in order, then the end mark (and keeps
// giving it); also while the parser runs on another thread; a program that publishes no view
// ends at once.
TEST(VizLoader, YieldsEveryLayerOnceThenTheEndMark) {
  BaseViz base;
  Gviz* gviz = nullptr;
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "loader");
  gviz = new Gviz(frame);
  for (BaseViz* viz : {&base, static_cast<BaseViz*>(gviz)}) {
    // loaded already
    auto loader = viz->addfile_perlayer(cube());
    size_t n = published(*cube());
    ASSERT_EQ(n, cube()->all_layers.size() - 1);  // all but the append layer
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(loader->next(), std::optional<size_t>(i));
    EXPECT_EQ(loader->next(), std::nullopt);
    EXPECT_EQ(loader->next(), std::nullopt);

    // while a parser thread publishes
    auto live = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
    auto feeder = viz->addfile_perlayer(live);
    std::thread parser([live] { live->load_file(fixture("cube20_prusaslicer.gcode")); });
    std::vector<size_t> got;
    while (auto i = feeder->next()) got.push_back(*i);
    parser.join();
    ASSERT_EQ(got.size(), published(*live));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);

    // no view
    auto plain = std::make_shared<GCode>();
    plain->load_file(fixture("cube20_slic3r.gcode"));
    EXPECT_EQ(viz->addfile_perlayer(plain)->next(), std::nullopt);
    EXPECT_EQ(viz->addfile_perlayer(nullptr)->next(), std::nullopt);
  }
  // a stop request ends a wait for a view that never ends
  auto never = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
  auto waiting = base.addfile_perlayer(never);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_EQ(waiting->next(stop.get_token()), std::nullopt);
  stopper.join();
  frame->Destroy();
  pump(10);
}

// Every operation of the placeholders is harmless; NoViz's addfile returns at once even for a
// view that never ends.
TEST(NoViz, EveryOperationIsHarmless) {
  NoVizWindow window;
  BaseViz& viz = window.p();
  auto never = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
  viz.clear();
  viz.addfile(never);
  viz.addfile(cube(), true);
  auto loader = viz.addfile_perlayer(cube(), true);
  size_t n = 0;
  while (loader->next()) ++n;
  EXPECT_EQ(n, published(*cube()));
  viz.addgcodehighlight(0);
  viz.addgcodehighlight(size_t(-1));
  viz.setlayer(3);
  viz.on_settings_change({"preview_grid_step1"});
  viz.post_refresh();
  viz.set_current_gline(5);
  viz.recreate_platform(default_build_dimensions, true, {10, 50});
  EXPECT_FALSE(viz.set_gcview_params(0.4, 0.3));
  EXPECT_FALSE(viz.offers(VizOptional::set_current_gline));
  EXPECT_EQ(viz.widget(), nullptr);
  EXPECT_FALSE(viz.showall());
  EXPECT_EQ(window.frame(), nullptr);
  EXPECT_TRUE(window.Destroy());
}

// ---- the 2D view's pixels ----

// The cube's walls land where the bed geometry puts them (X and Y 90 to 110 on a 200 mm bed), the
// layers below fade in their six shades and only below the current layer, and the layer bar's
// marker rises with the layer.
TEST(Gviz, DrawsTheCubeWhereTheBedPutsItWithFadesAndTheLayerBar) {
  Window win(cube(), wxSize(500, 500));
  Gviz& v = win.p();
  const size_t n = v.viz_layer_count();
  ASSERT_GT(n, 20u);
  EXPECT_EQ(win.w->layerslider()->GetMax(), int(n) - 1);

  // a layer in the middle: the walls, seen along the row Y = 95 (between grid lines)
  v.show_viz_layer(int(n / 2));
  wxImage img = painted(v);
  double width = v.scale()[0] * 200;
  EXPECT_EQ(img.GetWidth(), int(width) + 1);
  std::vector<int> black;
  const int row = v.bitmap_point(0, 95).y;
  for (int x = v.bitmap_point(52, 0).x; x < v.bitmap_point(148, 0).x; ++x)
    if (same(img, {x, row}, gviz_colours::extrusion)) black.push_back(x);
  ASSERT_FALSE(black.empty());
  EXPECT_NEAR(black.front(), v.bitmap_point(90.2, 0).x, 3);
  EXPECT_NEAR(black.back(), v.bitmap_point(109.8, 0).x, 3);
  // nothing of the print outside the cube on that layer (coarse grid at X 100 aside)
  for (double x : {52, 112})
    for (double y : {52, 102}) EXPECT_EQ(count(v, img, gviz_colours::extrusion, x, y, x + 36, y + 46), 0) << x << y;

  // the layer below shows in the first fade; nothing faded outside the cube
  EXPECT_GT(count(v, img, gviz_colours::fade(0), 89, 89, 111, 111), 0);
  EXPECT_EQ(count(v, img, gviz_colours::fade(0), 0, 0, 85, 200), 0);
  // the first layer has nothing below it
  v.show_viz_layer(0);
  img = painted(v);
  for (int i = 0; i < Gviz::FADED_LAYERS; ++i) EXPECT_EQ(count(v, img, gviz_colours::fade(i), 0, 0, 200, 200), 0) << i;
  // the first layer has the skirt around the cube
  EXPECT_GT(count(v, img, gviz_colours::extrusion, 80, 80, 88, 120), 0);

  // layer bar: blue along the right edge, the green marker from the layer's height down
  const int bar_x = int(width) - 7, height = int(v.scale()[1] * 200);
  for (int layer : {0, int(n / 2), int(n) - 1}) {
    v.show_viz_layer(layer);
    img = painted(v);
    int top = int((1 - (layer + 1) / double(n)) * height);
    SCOPED_TRACE(layer);
    EXPECT_TRUE(same(img, {bar_x, top + 2}, gviz_colours::layer_marker));
    EXPECT_TRUE(same(img, {bar_x, height - 3}, gviz_colours::layer_marker));
    if (top > 3) {
      EXPECT_TRUE(same(img, {bar_x, top - 2}, gviz_colours::layer_bar));
    }
  }

  // all layers at once: no bar, no fades, every layer's walls in the main pen
  v.set_showall(true);
  img = painted(v);
  EXPECT_FALSE(same(img, {bar_x, height / 2}, gviz_colours::layer_bar));
  EXPECT_FALSE(same(img, {bar_x, height - 3}, gviz_colours::layer_marker));
  EXPECT_EQ(count(v, img, gviz_colours::fade(0), 0, 0, 200, 200), 0);
  EXPECT_GT(count(v, img, gviz_colours::extrusion, 80, 80, 88, 120), 0);  // the skirt of layer 0

  fs::create_directories(screenshots);
  v.set_showall(false);
  v.show_viz_layer(int(n / 2));
  pump(100);
  EXPECT_TRUE(gui_test::save_screenshot(win.w, (screenshots / "gviz-window-500.png").string()));
}

// Arcs go counter-clockwise from the first point to the second (G2 swapped), in the arc pen; a
// retraction while moving is drawn in the main pen, a travel in the travel pen; a layer without
// a height reads as Z 0.
TEST(Gviz, DrawsArcsRetractionsAndTravels) {
  struct Case {
    const char* arc;
    double through_y, not_through_y;  // the arc passes above or below the chord at X 110
  };
  for (const Case& c : {Case{"G2 X120 Y100 I10 J0 E1", 110, 90}, Case{"G3 X120 Y100 I10 J0 E1", 90, 110}}) {
    SCOPED_TRACE(c.arc);
    Window win(arcs_program(c.arc), wxSize(400, 400));
    Gviz& v = win.p();
    ASSERT_EQ(v.viz_layer_count(), 1u);
    wxImage img = painted(v);
    EXPECT_GT(count(v, img, gviz_colours::arc, 108, c.through_y - 2, 112, c.through_y + 2), 0);
    EXPECT_EQ(count(v, img, gviz_colours::arc, 108, c.not_through_y - 2, 112, c.not_through_y + 2), 0);
    // the retraction (E 1 to 0.2) from (60, 60) up to (60, 140) is extrusion-coloured
    EXPECT_GT(count(v, img, gviz_colours::extrusion, 59, 95, 61, 105), 0);
    // the travel from (120, 100) to (60, 60)
    EXPECT_GT(count(v, img, gviz_colours::travel, 88, 78, 92, 82), 0);
  }
  // moves before any Z: one layer, reported at Z 0.000
  Window win(program_of({"G1 X10 Y10 E1", "G1 X30 Y10 E2"}), wxSize(300, 300));
  ASSERT_EQ(win.p().viz_layer_count(), 1u);
  EXPECT_EQ(win.p().layer_z(0), std::nullopt);
  win.p().show_viz_layer(0);
  pump(50);
  EXPECT_EQ(win.w->GetStatusBar()->GetStatusText(0), "Layer 1: Z = 0.000 mm");
  EXPECT_EQ(win.p().get_currentz(), 0.0);
}

// Highlights are found by flat index in the slices and drawn over the layer in the highlight
// pen; lines that are not moves draw nothing; a layer change clears them; layers without moves
// get no viz layer, and setting them changes nothing.
TEST(Gviz, HighlightsSentMovesByFlatIndex) {
  Window win(cube(), wxSize(500, 500));
  Gviz& v = win.p();
  auto view = cube()->view();
  // a program layer with moves, and the layers without
  std::shared_ptr<const LayerSlice> slice;
  for (size_t i = 0; i < view->size(); ++i) {
    auto s = view->slice(i);
    EXPECT_EQ(v.viz_layer_of(i).has_value(), !s->moves().empty()) << i;
    if (s->moves().empty()) {
      int before = v.layerindex();
      v.setlayer(i);
      EXPECT_EQ(v.layerindex(), before);
    } else if (!slice && i > 10) {
      slice = s;
    }
  }
  ASSERT_TRUE(slice);
  v.setlayer(slice->layer);
  EXPECT_EQ(v.layerindex(), *v.viz_layer_of(slice->layer));
  wxImage img = painted(v);
  // the quarter of the cube between the coarse grid lines
  const int walls = count(v, img, gviz_colours::extrusion, 89, 89, 99, 99);
  ASSERT_GT(walls, 0);
  EXPECT_EQ(count(v, img, gviz_colours::highlight, 0, 0, 200, 200), 0);

  // lines of the layer that are not moves
  std::set<uint32_t> move_lines;
  for (const SliceMove& m : slice->moves()) move_lines.insert(m.line);
  for (uint32_t k = 0; k < slice->line_count(); ++k)
    if (!move_lines.count(k)) v.addgcodehighlight(slice->first + k);
  v.addgcodehighlight(cube()->size() + 10);
  EXPECT_EQ(v.highlight_count(), 0u);

  // every move of the layer: the walls turn to the highlight colour
  for (uint32_t k : move_lines) v.addgcodehighlight(slice->first + k);
  EXPECT_EQ(v.highlight_count(), move_lines.size());
  img = painted(v);
  EXPECT_EQ(count(v, img, gviz_colours::extrusion, 89, 89, 99, 99), 0);
  EXPECT_GE(count(v, img, gviz_colours::highlight, 89, 89, 99, 99), walls);
  // and stay after a full rebuild
  v.zoom(-1, -1, 1.0);
  img = painted(v);
  EXPECT_GE(count(v, img, gviz_colours::highlight, 89, 89, 99, 99), walls);
  EXPECT_TRUE(gui_test::save_screenshot(win.w, (screenshots / "gviz-highlights.png").string()));

  // the next layer starts without highlights
  v.setlayer(slice->layer + 1);
  EXPECT_EQ(v.highlight_count(), 0u);
  img = painted(v);
  EXPECT_EQ(count(v, img, gviz_colours::highlight, 0, 0, 200, 200), 0);
}

// Zooming keeps the bed point under the zoom point, and stops where the bitmap would pass
// MAX_BITMAP_SIDE pixels a side; zooming out and resetting bring the whole bed back.
TEST(Gviz, ZoomKeepsItsPointAndStopsAtTheBitmapCap) {
  Window win(cube(), wxSize(400, 400));
  Gviz& v = win.p();
  const double base = v.basescale();
  EXPECT_DOUBLE_EQ(v.scale()[0], base);
  // (-1, -1) is the centre of the square of side min(size)
  const double c = std::min(v.view_size().GetWidth(), v.view_size().GetHeight()) / 2.0;
  auto bed_under = [&](double x, double y) {
    return std::array<double, 2>{(x - v.translate()[0]) / v.scale()[0], (y - v.translate()[1]) / v.scale()[1]};
  };
  auto before = bed_under(c, c);
  v.zoom(-1, -1, 1.2);
  auto after = bed_under(c, c);
  EXPECT_NEAR(after[0], before[0], 1e-9);
  EXPECT_NEAR(after[1], before[1], 1e-9);
  EXPECT_DOUBLE_EQ(v.scale()[0], base * 1.2);
  EXPECT_EQ(v.pen_width(), std::max(1, int(0.5 * base * 1.2)));

  before = bed_under(123, 77);
  for (int i = 0; i < 60; ++i) v.zoom(123, 77, 1.2);
  after = bed_under(123, 77);
  EXPECT_NEAR(after[0], before[0], 1e-6);
  EXPECT_NEAR(after[1], before[1], 1e-6);
  EXPECT_LT(v.scale()[0] * 200, Gviz::MAX_BITMAP_SIDE);
  EXPECT_GT(v.scale()[0] * 200, Gviz::MAX_BITMAP_SIDE - 2);
  painted(v);
  EXPECT_LE(v.bitmap().GetWidth(), Gviz::MAX_BITMAP_SIDE);
  EXPECT_LE(v.bitmap().GetHeight(), Gviz::MAX_BITMAP_SIDE);

  v.reset_view();
  EXPECT_DOUBLE_EQ(v.scale()[0], base);
  EXPECT_EQ(v.translate(), (std::array<double, 2>{0, 0}));
  painted(v);
  EXPECT_EQ(v.bitmap().GetWidth(), int(base * 200) + 1);
}

// A second load while a feeder still adds the first never mixes the two: the first loader ends
// early and the view shows only the last program, also when both run at once on two threads.
TEST(Gviz, ASecondLoadDuringALoadShowsOnlyTheLast) {
  Window win(nullptr, wxSize(400, 400));
  Gviz& v = win.p();
  auto first = v.addfile_perlayer(cube(), true);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first->next());
  v.addfile(arcs_program("G2 X120 Y100 I10 J0 E1"), true);
  EXPECT_EQ(first->next(), std::nullopt);
  EXPECT_EQ(v.viz_layer_count(), 1u);
  wxImage img = painted(v);
  EXPECT_EQ(count(v, img, gviz_colours::extrusion, 89, 101, 92, 109), 0);  // no cube wall
  EXPECT_GT(count(v, img, gviz_colours::arc, 100, 100, 120, 112), 0);

  for (int round = 0; round < 20; ++round) {
    auto live = std::make_shared<GCode>(GCodeOptions{.deferred = true, .publish_view = true});
    std::thread parser([live] { live->load_file(fixture("cube20_prusaslicer.gcode")); });
    std::thread feeder([&v, live] {
      auto loader = v.addfile_perlayer(live, true);
      while (loader->next()) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    v.addfile(cube(), true);
    feeder.join();
    parser.join();
    // whichever load began last is the one shown, whole
    size_t shown = v.viz_layer_count();
    size_t cube_layers = 0, live_layers = 0;
    for (auto& s : cube()->view()->slices()) cube_layers += !s->moves().empty();
    for (auto& s : live->view()->slices()) live_layers += !s->moves().empty();
    ASSERT_TRUE(shown == cube_layers || shown == live_layers) << shown;
    for (int i = 0; i < int(shown); ++i) {
      auto z = v.layer_z(i);
      ASSERT_TRUE(i == 0 || z > v.layer_z(i - 1)) << "layers of two programs mixed at " << i;
    }
  }
  pump(50);
}

// A big program in the all-layers view is drawn a part at a time, each paint asking for the
// next, and the picture it ends with is the one a single full drawing makes.
TEST(Gviz, AllLayersFillInAPartAtATimeAndEndAsOneDrawing) {
  std::ifstream in(fixture("cube20_prusaslicer.gcode"), std::ios::binary);
  const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (int i = 0; i < 40; ++i) text += one + "\n";  // about 144,000 lines: several paints' worth
  auto program = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
  program->prepare_text(std::move(text));

  Window win(nullptr, wxSize(500, 500));
  Gviz& v = win.p();
  v.set_showall(true);
  auto loader = v.addfile_perlayer(program, true);
  ASSERT_TRUE(loader->next());
  pump(100);  // the cleared view with the first layer
  const auto full_before = v.full_repaints();
  while (loader->next()) {
  }
  ASSERT_GT(v.viz_layer_count(), 1000u);
  ASSERT_TRUE(pump_until([&] { return v.painted_layers() == v.viz_layer_count(); }, 20000));
  EXPECT_EQ(v.full_repaints(), full_before);  // filled in, never drawn again from scratch
  const wxImage progressive = v.bitmap().ConvertToImage();
  v.render_full();
  const wxImage whole = v.bitmap().ConvertToImage();
  ASSERT_EQ(progressive.GetSize(), whole.GetSize());
  const size_t bytes = size_t(whole.GetWidth()) * size_t(whole.GetHeight()) * 3;
  EXPECT_EQ(std::memcmp(progressive.GetData(), whole.GetData(), bytes), 0);
  EXPECT_GT(count(v, whole, gviz_colours::extrusion, 89, 89, 111, 111), 0);
}

// A panel resized to nothing keeps its size and scale; a real resize rescales the drawing 200 ms
// later.
TEST(Gviz, ResizeToNothingKeepsTheScale) {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "resize", wxDefaultPosition, wxSize(500, 500));
  auto* v = new Gviz(frame, wxSize(300, 300));
  frame->Show();
  pump(400);
  const wxSize size = v->view_size();
  const auto scale = v->scale();
  v->SetSize(0, 0);
  pump(400);
  EXPECT_EQ(v->view_size(), size);
  EXPECT_EQ(v->scale(), scale);
  v->SetSize(301, 201);
  pump(400);
  EXPECT_EQ(v->view_size(), wxSize(301, 201));
  EXPECT_DOUBLE_EQ(v->scale()[0], 200.0 / 200);
  frame->Destroy();
  pump(10);
}

// ---- the viewer window ----

// The window opens at its size with its title, status text, toolbar and inverted vertical
// slider; keys, the slider, the tools and the Shift+wheel step layers and report them; the ends
// post nothing; dragging pans without redrawing the moves.
TEST(GvizWindow, ToolbarSliderKeysAndMouse) {
  Window win(cube(), wxSize(550, 550));
  GvizWindow& w = *win.w;
  Gviz& v = win.p();
  EXPECT_EQ(w.GetTitle(), "G-Code Viewer");
  EXPECT_EQ(w.GetStatusBar()->GetStatusText(0), "Layer number and Z position show here when you scroll");
  EXPECT_EQ(v.GetToolTipText(),
            "Click [Mouse-Right] to move the view, click [Mouse-Left]to pan the view, scroll with [Mouse Wheel] to "
            "zoom, and scroll with [Shift]+[Mouse Wheel] to change the layer.");
  // the client: the view's size beside the slider and under the toolbar, at least the toolbar wide
  const wxSize slider = w.layerslider()->GetEffectiveMinSize(), bar = w.toolbar()->GetEffectiveMinSize();
  EXPECT_EQ(w.GetClientSize(), wxSize(std::max(550 + slider.x, bar.x), 550 + bar.y));
  EXPECT_EQ(w.GetMinClientSize(), wxSize(bar.x, bar.y + 150));

  struct Tool {
    int id;
    const char* label;
    const char* help;
  };
  const Tool tools[] = {
      {1, "", "Zoom Out [-]"},          {2, "", "Zoom In [+]"},         {3, "Reset View", "Reset View [R]"},
      {4, "", "Move Down a Layer [D]"}, {5, "", "Move Up a Layer [U]"}, {6, "Inject", "Inject G-Code"},
      {7, "Edit", "Edit Layer"},        {9, "Close", "Close Window"}};
  for (const Tool& t : tools) {
    const wxToolBarToolBase* tool = w.toolbar()->FindById(t.id);
    ASSERT_NE(tool, nullptr) << t.id;
    EXPECT_EQ(tool->GetLabel(), t.label);
    EXPECT_EQ(tool->GetShortHelp(), t.help);
    EXPECT_TRUE(tool->GetNormalBitmap().IsOk());
  }
  EXPECT_EQ(w.toolbar()->FindById(6)->GetLongHelp(), "Insert code at the beginning of this layer");
  EXPECT_EQ(w.toolbar()->FindById(8), nullptr);
  EXPECT_TRUE(w.layerslider()->HasFlag(wxSL_VERTICAL));
  EXPECT_TRUE(w.layerslider()->HasFlag(wxSL_INVERSE));

  const size_t n = v.viz_layer_count();
  auto key = [&](int code) {
    wxKeyEvent e(wxEVT_KEY_DOWN);
    e.m_keyCode = code;
    e.SetEventObject(&v);
    v.GetEventHandler()->ProcessEvent(e);
    pump(20);
  };
  auto status = [&] { return w.GetStatusBar()->GetStatusText(0); };
  auto z_text = [&](int layer) {
    return wxString::FromUTF8(fmt::sprintf("Layer %d: Z = %.03f mm", layer + 1, *v.layer_z(layer)));
  };

  ASSERT_EQ(v.layerindex(), 0);
  uint64_t requests = v.repaint_requests();
  key(WXK_DOWN);  // at the bottom: nothing
  v.layerdown();
  pump(20);
  EXPECT_EQ(v.layerindex(), 0);
  EXPECT_EQ(v.repaint_requests(), requests);

  key('U');
  EXPECT_EQ(v.layerindex(), 1);
  EXPECT_EQ(status(), z_text(1));
  EXPECT_EQ(w.layerslider()->GetValue(), 1);
  key(WXK_UP);
  EXPECT_EQ(v.layerindex(), 2);
  key('D');
  EXPECT_EQ(v.layerindex(), 1);
  EXPECT_EQ(status(), z_text(1));

  // the tools
  wxCommandEvent up(wxEVT_TOOL, TOOL_LAYER_UP);
  w.GetEventHandler()->ProcessEvent(up);
  pump(20);
  EXPECT_EQ(v.layerindex(), 2);
  EXPECT_EQ(w.layerslider()->GetValue(), 2);

  // the slider
  w.layerslider()->SetValue(int(n) - 1);
  wxCommandEvent moved(wxEVT_SLIDER, w.layerslider()->GetId());
  moved.SetEventObject(w.layerslider());
  moved.SetInt(int(n) - 1);
  w.layerslider()->GetEventHandler()->ProcessEvent(moved);
  pump(20);
  EXPECT_EQ(v.layerindex(), int(n) - 1);
  EXPECT_EQ(status(), z_text(int(n) - 1));
  EXPECT_NEAR(v.get_currentz(), *v.layer_z(int(n) - 1), 1e-9);
  requests = v.repaint_requests();
  key('U');  // at the top: nothing
  v.layerup();
  pump(20);
  EXPECT_EQ(v.layerindex(), int(n) - 1);
  EXPECT_EQ(v.repaint_requests(), requests);

  // Shift+wheel: forward goes down
  wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
  wheel.m_wheelRotation = 120;
  wheel.m_wheelDelta = 120;
  wheel.SetShiftDown(true);
  wheel.SetEventObject(&v);
  v.GetEventHandler()->ProcessEvent(wheel);
  pump(20);
  EXPECT_EQ(v.layerindex(), int(n) - 2);
  // the wheel alone zooms about the pointer; keys zoom about the bitmap's corner
  const double s = v.scale()[0];
  wheel.SetShiftDown(false);
  wheel.SetPosition({100, 100});
  v.GetEventHandler()->ProcessEvent(wheel);
  EXPECT_DOUBLE_EQ(v.scale()[0], s * 1.2);
  const auto corner = v.translate();
  key('-');
  EXPECT_DOUBLE_EQ(v.scale()[0], s);
  EXPECT_EQ(v.translate(), corner);
  key(WXK_NUMPAD_ADD);
  EXPECT_DOUBLE_EQ(v.scale()[0], s * 1.2);

  // dragging pans by the pointer's displacement and redraws nothing
  painted(v);
  const uint64_t rebuilds = v.full_repaints();
  const auto t0 = v.translate();
  auto drag = [&](wxEventType type, int x, int y, bool down) {
    wxMouseEvent e(type);
    e.SetPosition({x, y});
    e.SetLeftDown(down);
    e.SetEventObject(&v);
    v.GetEventHandler()->ProcessEvent(e);
  };
  drag(wxEVT_MOTION, 200, 200, true);
  drag(wxEVT_MOTION, 230, 190, true);
  drag(wxEVT_MOTION, 250, 180, true);
  drag(wxEVT_LEFT_UP, 250, 180, false);
  EXPECT_EQ(v.translate(), (std::array<double, 2>{t0[0] + 50, t0[1] - 20}));
  painted(v);
  EXPECT_EQ(v.full_repaints(), rebuilds);
  // a new drag starts from where the last one left the view
  drag(wxEVT_MOTION, 10, 10, true);
  drag(wxEVT_MOTION, 20, 10, true);
  drag(wxEVT_LEFT_UP, 20, 10, false);
  EXPECT_EQ(v.translate(), (std::array<double, 2>{t0[0] + 60, t0[1] - 20}));

  // reset view, then the inject and edit hooks get the layer shown
  wxCommandEvent reset(wxEVT_TOOL, TOOL_RESET_VIEW);
  w.GetEventHandler()->ProcessEvent(reset);
  EXPECT_EQ(v.translate(), (std::array<double, 2>{0, 0}));
  EXPECT_DOUBLE_EQ(v.scale()[0], v.basescale());
  std::optional<std::pair<int, size_t>> injected;
  v.inject_hook = [&](std::shared_ptr<const GCode> g, int viz, size_t layer) {
    EXPECT_EQ(g, cube());
    injected = {viz, layer};
  };
  wxCommandEvent inject(wxEVT_TOOL, TOOL_INJECT);
  w.GetEventHandler()->ProcessEvent(inject);
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->first, v.layerindex());
  EXPECT_EQ(v.viz_layer_of(injected->second), v.layerindex());
}

// Screenshots of the window at a small and a large size, on a layer and with all layers.
TEST(GvizWindow, Screenshots) {
  fs::create_directories(screenshots);
  {
    Window win(cube(), wxSize(760, 420));
    win.w->setlayercb(int(win.p().viz_layer_count() / 3));
    win.p().show_viz_layer(int(win.p().viz_layer_count() / 3));
    pump(200);
    EXPECT_TRUE(gui_test::save_screenshot(win.w, (screenshots / "gviz-window-small.png").string()));
  }
  {
    Window win(load_program_for_view(fixture("cube20_prusaslicer.gcode")), wxSize(1000, 800));
    win.w->setlayercb(int(win.p().viz_layer_count() / 2));
    win.p().show_viz_layer(int(win.p().viz_layer_count() / 2));
    for (int i = 0; i < 3; ++i) win.p().zoom(-1, -1, 1.2);
    pump(200);
    EXPECT_TRUE(gui_test::save_screenshot(win.w, (screenshots / "gviz-window-large.png").string()));
  }
  // embedded: all layers in a small panel
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "embedded", wxDefaultPosition, wxSize(320, 340));
  auto* v = new Gviz(frame, wxSize(300, 300), default_build_dimensions, {10, 50}, 0.5, wxColour(0x33, 0x33, 0x33));
  frame->Show();
  pump(300);
  v->addfile(cube(), true);
  pump(300);
  EXPECT_TRUE(gui_test::save_screenshot(frame, (screenshots / "gviz-embedded.png").string()));
  frame->Destroy();
  pump(10);
}

// ---- the buffered canvas ----

namespace {
struct CountingCanvas : BufferedCanvas {
  using BufferedCanvas::BufferedCanvas;
  int draws = 0;
  wxSize last;
  void draw(wxDC& dc, int w, int h) override {
    ++draws;
    last = {w, h};
    dc.SetBackground(*wxRED_BRUSH);
    dc.Clear();
  }
};
}  // namespace

// A canvas paints through draw at its client size, paints nothing at zero size, and never
// answers a zero size.
TEST(BufferedCanvas, PaintsThroughDrawAndNeverAtZeroSize) {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "canvas", wxDefaultPosition, wxSize(300, 300));
  auto* canvas = new CountingCanvas(frame, wxID_ANY, wxDefaultPosition, wxSize(120, 80));
  frame->SetSizer(new wxBoxSizer(wxVERTICAL));
  frame->GetSizer()->Add(canvas);
  frame->Show();
  pump(100);
  canvas->update();
  ASSERT_TRUE(pump_until([&] { return canvas->draws > 0; }));
  EXPECT_EQ(canvas->last, canvas->GetClientSize());
  EXPECT_TRUE(canvas->HasFlag(wxWANTS_CHARS));
  canvas->SetSize(0, 0);
  pump(50);
  int draws = canvas->draws;
  canvas->update();
  pump(100);
  EXPECT_EQ(canvas->draws, draws);
  EXPECT_EQ(canvas->getWidthHeight(), wxSize(1, 1));
  frame->Destroy();
  pump(10);
}
