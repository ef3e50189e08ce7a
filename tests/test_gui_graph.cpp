// The temperature graph: its grid steps, range and label layout as tables, the bounded series,
// zero sizes, a painted graph checked by its pixels, and the separate window that shares the
// series, in real windows under X.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

#include <wx/dcmemory.h>
#include <wx/image.h>

#include "ambrel/gui/controls/graph.hpp"
#include "gui_fixture.hpp"

using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;

namespace {

std::string shots_dir() {
  std::string dir = std::string(AMBREL_BIN_DIR) + "/../screenshots";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// A frame to hold a graph for one test; destroyed (and the graph with it) at the end.
struct Frame {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "graph");
  Frame() { frame->Show(); }
  ~Frame() {
    if (frame) frame->Destroy();
    pump(20);
  }
};

// What the graph shows on the screen, through its own paint handler (saved as a screenshot).
// What the graph paints, through its own paint code into a bitmap of its size (not read back
// from the screen, where another test's window running beside this one may cover it); saved
// for looking at.
wxImage on_screen(Graph& g, const std::string& name) {
  const wxSize size = g.GetClientSize();
  wxBitmap bitmap(size.x, size.y, 24);
  {
    wxMemoryDC dc(bitmap);
    g.draw(dc, size.x, size.y);
  }
  EXPECT_TRUE(bitmap.SaveFile(wxString::FromUTF8(shots_dir() + "/" + name), wxBITMAP_TYPE_PNG));
  return bitmap.ConvertToImage();
}

// A print warming up: the bed to 60, extruder 0 to 210, the fan coming on at the end.
void feed_warm_up(Graph& g) {
  g.SetBedTargetTemperature(60);
  g.SetExtruder0TargetTemperature(210);
  for (int i = 0; i <= kGraphXSteps; ++i) {
    g.SetBedTemperature(std::min(60.0, 22 + i * 1.2));
    g.SetExtruder0Temperature(std::min(209.5, 24 + i * 5.5 - (i > 40 ? std::sin(i) * 1.5 : 0)));
    g.SetFanPower(i > 45 ? 178 : 0);
    if (i == 30) g.SetExtruder1TargetTemperature(180);
    g.SetExtruder1Temperature(i < 30 ? 23 : std::min(180.0, 23 + (i - 30) * 6.0));
    g.updateTemperatures();
  }
}

}  // namespace

// ---- scale ----

TEST(GraphScale, NiceGridSteps) {
  struct Case {
    double low, high, spacing;
    std::vector<double> grid;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {-32.5, 292.5, 50, {0, 50, 100, 150, 200, 250}},  // a fresh graph after its first tick
      {0, 5, 1, {0, 1, 2, 3, 4, 5}},                    // a fifth of the range is exactly 1
      {0, 7, 1, {0, 1, 2, 3, 4, 5, 6, 7}},              // 1.4: still nearer 1 than 2.5
      {0, 8, 2.5, {0, 2.5, 5, 7.5}},                    // 1.6: nearer 2.5
      {0, 17, 5, {0, 5, 10, 15}},                       // 3.4: nearer 5
      {0, 34, 10, {0, 10, 20, 30}},                     // 6.8: nearer 10
      {-37.5, 337.5, 100, {0, 100, 200, 300}},          // 7.5 is nearer 10 than 5
      {195.5, 212.5, 5, {200, 205, 210}},
      {-1e6, 1e6, 5e5, {-1e6, -5e5, 0, 5e5, 1e6}},
      // empty, inverted and not finite ranges: step 1, no grid, no division by zero
      {100, 100, 1, {}},
      {5, 0, 1, {}},
      {nan, 5, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " .. " << c.high);
    EXPECT_DOUBLE_EQ(calculate_spacing(c.low, c.high), c.spacing);
    EXPECT_EQ(grid_values(c.low, c.high), c.grid);
  }
}

TEST(GraphScale, PixelRows) {
  struct Case {
    double t, low, high;
    int height, y;
  };
  const std::vector<Case> cases = {
      {0, 0, 100, 101, 100},
      {100, 0, 100, 101, 0},
      {50, 0, 100, 101, 50},
      {500, 0, 100, 101, 0},  // beyond the range: on the edge, never outside
      {-500, 0, 100, 101, 100},
      {50, 7, 7, 101, 0},  // an empty range divides by nothing
      {50, 0, 100, 0, 0},
      {50, 0, 100, 1, 0},  // zero or one row
      {std::numeric_limits<double>::infinity(), 0, 100, 101, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(y_pos(c.t, c.low, c.high, c.height), c.y) << c.t << " in " << c.low << ".." << c.high << " h" << c.height;
}

// The range follows the data: the first tick recomputes in full, a reading beyond the range
// widens it at once, and a later full recomputation may shrink it again.
TEST(GraphScale, RangeFollowsTheData) {
  GraphSeries s;
  YBounds bounds;
  YRange r;  // a fresh graph shows 0 .. 260
  EXPECT_EQ(r.low, 0);
  EXPECT_EQ(r.high, 260);
  r = bounds.update(s, r);
  EXPECT_DOUBLE_EQ(r.low, -32.5);
  EXPECT_DOUBLE_EQ(r.high, 292.5);

  s.extruder0temps.set_last(300);  // quick bounds: widened at once
  r = bounds.update(s, r);
  EXPECT_DOUBLE_EQ(r.low, -32.5);
  EXPECT_NEAR(r.high, 300 + (300 + 32.5) / 9, 1e-9);
  s.extruder0temps.append(200);  // quick bounds never shrink
  const double widened = r.high;
  for (int i = 0; i < 8; ++i) r = bounds.update(s, r);
  EXPECT_EQ(r.high, widened);
  // The full recomputation (every tenth tick) sees 300 in the history: one eighth of the span
  // pads each end.
  r = bounds.update(s, r);
  EXPECT_DOUBLE_EQ(r.low, -37.5);
  EXPECT_DOUBLE_EQ(r.high, 337.5);
  // Once 300 has left the history, the full recomputation shrinks back to the default.
  for (std::size_t i = 0; i < kGraphSamples; ++i) s.sample();
  EXPECT_DOUBLE_EQ(bounds.getBounds(s).high, 292.5);

  // Extruder 1 idle at 0 (target 0) is not counted, even with a cold reading; 6 degrees count.
  GraphSeries t;
  t.extruder1temps.set_last(-50);
  EXPECT_FALSE(t.extruder1_shown());
  EXPECT_DOUBLE_EQ(bounds.getBounds(t).low, -32.5);
  t.extruder1temps.append(6);
  EXPECT_TRUE(t.extruder1_shown());
  EXPECT_DOUBLE_EQ(bounds.getBounds(t).low, -(260 + 50) / 8.0 - 50);
  t.bedtargettemps.set_last(400);  // a bed target counts
  EXPECT_DOUBLE_EQ(bounds.getBounds(t).high, 400 + 450 / 8.0);
}

// ---- series ----

TEST(GraphSeries, BoundedRingOldestFirst) {
  SampleRing ring;
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.last(), 0);
  for (int i = 1; i <= 100000; ++i) ring.append(i);
  ASSERT_EQ(ring.size(), kGraphSamples);
  EXPECT_EQ(ring[0], 100000 - double(kGraphSamples) + 1);
  EXPECT_EQ(ring.last(), 100000);
  EXPECT_EQ(ring.min(), ring[0]);
  EXPECT_EQ(ring.max(), 100000);

  // Sixty-two ticks leave 61 samples in each series, the newest the value set last.
  Frame f;
  auto* g = new Graph(f.frame, wxID_ANY, GraphColours{});
  g->SetBedTemperature(55);
  for (int i = 0; i < 62; ++i) g->updateTemperatures();
  const GraphSeries& s = g->series();
  for (const SampleRing* r : {&s.extruder0temps, &s.extruder0targettemps, &s.extruder1temps, &s.extruder1targettemps,
                              &s.bedtemps, &s.bedtargettemps, &s.fanpowers})
    EXPECT_EQ(r->size(), kGraphSamples);
  EXPECT_EQ(s.bedtemps.last(), 55);

  // Values that are not finite, or absurd, never enter a series.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300}) {
    g->SetBedTemperature(bad);
    g->AddExtruder0Temperature(bad);
    g->SetFanPower(bad);
  }
  EXPECT_EQ(s.bedtemps.last(), 55);
  EXPECT_EQ(s.extruder0temps.last(), 0);
  EXPECT_EQ(s.fanpowers.last(), 0);
  g->AddExtruder0Temperature(21.5);
  g->SetFanPower(255);
  EXPECT_EQ(s.extruder0temps.last(), 21.5);
  EXPECT_EQ(s.fanpowers.last(), 255);
  g->updateTemperatures();
  EXPECT_TRUE(std::isfinite(g->minyvalue()) && std::isfinite(g->maxyvalue()));
}

// ---- labels ----

TEST(GraphLabels, PlacedWithoutOverlap) {
  const wxSize label(30, 10);
  struct Case {
    const char* what;
    std::vector<wxRect> before;  // already placed
    wxPoint wanted;
    wxRect expected;
  };
  const std::vector<Case> cases = {
      {"free place: kept", {}, {50, 40}, {50, 40, 30, 10}},
      {"past the right edge: moved inside", {}, {190, 40}, {170, 40, 30, 10}},
      {"below the bottom: moved inside", {}, {50, 98}, {50, 90, 30, 10}},
      {"overlapping a label on its height: right of it", {{40, 38, 30, 10}}, {50, 40}, {70, 40, 30, 10}},
      {"right of both when the gap is too small", {{40, 38, 30, 10}, {75, 40, 30, 10}}, {50, 40}, {105, 40, 30, 10}},
      {"into the gap that fits", {{40, 38, 30, 10}, {100, 40, 30, 10}}, {50, 40}, {70, 40, 30, 10}},
      {"no room on the right: left of it", {{150, 40, 50, 10}}, {170, 40}, {120, 40, 30, 10}},
      {"blocked both ways: above the labels in its column",
       {{0, 40, 100, 10}, {100, 40, 100, 10}},
       {170, 40},
       {170, 30, 30, 10}},
      {"blocked, no room above: below the column", {{0, 0, 100, 10}, {100, 0, 100, 10}}, {170, 0}, {170, 10, 30, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LabelLayout layout;
    layout.reset(200, 100);
    for (const wxRect& r : c.before) layout.reserve(r);
    wxRect got = layout.layoutRect(wxRect(c.wanted, label));
    EXPECT_EQ(got, c.expected) << got.x << "," << got.y;
    EXPECT_EQ(layout.reserved().back(), got);
  }
}

// Seven labels wanted at one point (every series at the same value: a cold printer) end up
// side by side or stacked, none over another, all inside; likewise in a graph too small for
// them, where they at least stay inside.
TEST(GraphLabels, ManyAtOnePoint) {
  for (wxSize size : {wxSize(400, 150), wxSize(150, 80), wxSize(20, 8)}) {
    SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);
    LabelLayout layout;
    layout.reset(size.x, size.y);
    layout.reserve({1, 50, 20, 12});  // a grid label
    layout.gridLabelsRight = 20;
    for (int i = 0; i < 7; ++i) layout.layoutRect({size.x - 1, size.y / 2, 36 + i * 4, 11});
    const auto& r = layout.reserved();
    for (std::size_t i = 1; i < r.size(); ++i) {  // after the grid label
      EXPECT_GE(r[i].x, 0);
      EXPECT_GE(r[i].y, 0);
      if (r[i].width <= size.x) {
        EXPECT_LE(r[i].GetRight(), size.x - 1);
      }
      if (r[i].height <= size.y) {
        EXPECT_LE(r[i].GetBottom(), size.y - 1);
      }
      if (size.x >= 150) {
        for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(r[i].Intersects(r[j])) << i << " over " << j;
      }
    }
  }
}

// ---- painting ----

// A painted graph: the bed curve is a line of the bed colour on the bed's row, the grid labels
// are on their lines, and with plotting off the curves turn grey.
TEST(GraphPaint, CurvesGridAndOffline) {
  Frame f;
  auto* g = new Graph(f.frame, wxID_ANY, GraphColours{}, wxDefaultPosition, wxSize(400, 150));
  f.frame->SetClientSize(400, 150);
  pump(50);
  ASSERT_EQ(g->GetClientSize(), wxSize(400, 150));
  g->StartPlotting(3600 * 1000);  // on, but the test drives the ticks
  g->SetBedTemperature(90);
  g->SetExtruder0Temperature(205);
  g->SetExtruder0TargetTemperature(215);
  for (int i = 0; i < 61; ++i) g->updateTemperatures();
  ASSERT_DOUBLE_EQ(g->minyvalue(), -32.5);

  auto pixel = [](const wxImage& im, int x, int y) {
    return wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y));
  };
  auto reddest_near = [&](const wxImage& im, int x, int y) {
    wxColour best = pixel(im, x, y);
    for (int dy = -1; dy <= 1; ++dy) {
      wxColour c = pixel(im, x, y + dy);
      if (c.Red() - c.Blue() > best.Red() - best.Blue()) best = c;
    }
    return best;
  };
  const int bed_y = y_pos(90, g->minyvalue(), g->maxyvalue(), 150);
  const int empty_y = y_pos(30, g->minyvalue(), g->maxyvalue(), 150);
  wxImage on = on_screen(*g, "graph_plotting.png");
  for (int x : {50, 120, 240, 310}) {
    wxColour c = reddest_near(on, x, bed_y);
    // #FF000080 over the background #FAFAC7: about (253, 125, 99)
    EXPECT_GT(c.Red(), 200) << x;
    EXPECT_GT(c.Red() - c.Green(), 70) << x << " " << c.GetAsString().utf8_string();
    EXPECT_GT(c.Red() - c.Blue(), 90) << x;
    EXPECT_EQ(pixel(on, x + 3, empty_y), wxColour(0xFA, 0xFA, 0xC7)) << "background away from the curves";
  }
  EXPECT_EQ(on.GetHeight(), 150);
  // The labels of the curves are all placed, inside and apart.
  ASSERT_EQ(g->curve_labels().size(), 5u);
  const auto& labels = g->curve_labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_TRUE(wxRect(0, 0, 400, 150).Contains(labels[i].second)) << labels[i].first;
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(labels[i].second.Intersects(labels[j].second));
  }
  EXPECT_EQ(labels[1].first, "Bed");

  g->StopPlotting();
  wxImage off = on_screen(*g, "graph_offline.png");
  for (int x : {60, 250}) {
    wxColour c = pixel(off, x, bed_y);
    EXPECT_LT(std::abs(c.Red() - c.Green()) + std::abs(c.Green() - c.Blue()), 60)
        << "grey curve expected, got " << c.GetAsString().utf8_string();
  }
  // "Graph offline" in the middle: dark text pixels there, none when plotting.
  auto dark_in_middle = [&](const wxImage& im) {
    int n = 0;
    for (int y = 60; y < 90; ++y)
      for (int x = 140; x < 260; ++x) n += im.GetRed(x, y) < 60 && im.GetGreen(x, y) < 60;
    return n;
  };
  EXPECT_GT(dark_in_middle(off), 50);
  EXPECT_EQ(dark_in_middle(on), 0);
}

// Zero and tiny sizes paint without dividing by zero or writing outside the graph.
TEST(GraphPaint, ZeroAndTinySizes) {
  Frame f;
  auto* g = new Graph(f.frame, wxID_ANY, GraphColours{}, wxDefaultPosition, wxSize(0, 0));
  feed_warm_up(*g);
  for (wxSize s : {wxSize(0, 0), wxSize(0, 50), wxSize(50, 0), wxSize(1, 1), wxSize(3, 2), wxSize(400, 1)}) {
    SCOPED_TRACE(testing::Message() << s.x << "x" << s.y);
    wxBitmap bitmap(60, 60, 24);  // larger than the graph: the rest must stay untouched
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(*wxBLUE_BRUSH);
      dc.Clear();
      g->draw(dc, std::min(s.x, 60), std::min(s.y, 60));
    }
    wxImage im = bitmap.ConvertToImage();
    const int w = std::max(std::min(s.x, 60), 1), h = std::max(std::min(s.y, 60), 1);
    int outside = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x)
        if ((x >= w || y >= h) && wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y)) != *wxBLUE) ++outside;
    EXPECT_EQ(outside, 0);
    for (const wxRect& r : g->reserved()) EXPECT_GE(r.x, 0);
  }
  // On screen, as a real window resized to nothing and back.
  g->SetSize(0, 0);
  pump(50);
  g->SetSize(400, 150);
  g->Refresh();
  pump(50);
  EXPECT_EQ(g->getWidthHeight(), wxSize(400, 150));
}

// ---- the separate window ----

TEST(GraphWindow, SharesTheSeriesAndFollowsTheGraph) {
  Frame f;
  auto* g = new Graph(f.frame, wxID_ANY, GraphColours{}, wxDefaultPosition, wxSize(400, 150));
  f.frame->SetClientSize(400, 150);
  g->SetBedTemperature(42);
  g->StartPlotting(3600 * 1000);

  // A left click opens the window, whose graph shows the very same series and plots along.
  wxMouseEvent click(wxEVT_LEFT_DOWN);
  click.SetEventObject(g);
  g->GetEventHandler()->ProcessEvent(click);
  GraphWindow* w = g->window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetTitle(), "Temperature graph");
  Graph* wg = w->graph();
  EXPECT_EQ(&wg->series(), &g->series());
  EXPECT_EQ(wg->series().bedtemps.last(), 42);
  EXPECT_TRUE(wg->plotting());
  EXPECT_EQ(wg->window(), nullptr);

  // One sample per tick of the main graph, even with the window plotting too; the window's
  // ticks only repaint.
  const std::size_t before = g->series().bedtemps.size();
  g->updateTemperatures();
  wg->updateTemperatures();
  EXPECT_EQ(g->series().bedtemps.size(), before + 1);
  EXPECT_DOUBLE_EQ(wg->minyvalue(), g->minyvalue());
  wg->SetBedTemperature(43);  // a setter on the window's graph reaches the same series
  EXPECT_EQ(g->series().bedtemps.last(), 43);

  // A second click raises the open window instead of making another.
  g->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(g->window(), w);
  // Clicking inside the window's own graph opens nothing.
  click.SetEventObject(wg);
  wg->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(wg->window(), nullptr);

  pump(100);
  feed_warm_up(*g);
  wg->Refresh();
  f.frame->Raise();
  EXPECT_TRUE(gui_test::save_screenshot(w, shots_dir() + "/graph_window.png"));
  EXPECT_TRUE(gui_test::save_screenshot(f.frame, shots_dir() + "/graph.png"));

  // Stopping stops both; the window's closing forgets it.
  g->StopPlotting();
  EXPECT_FALSE(wg->plotting());
  g->StartPlotting(3600 * 1000);
  EXPECT_TRUE(wg->plotting());
  w->Close(true);
  ASSERT_TRUE(pump_until([&] { return g->window() == nullptr; }));
  g->show_graph_window();  // opens a fresh one, plotting since the graph plots
  ASSERT_NE(g->window(), nullptr);
  EXPECT_TRUE(g->window()->graph()->plotting());

  // Destroying the main graph closes its window.
  wxWeakRef<GraphWindow> second = g->window();
  EXPECT_TRUE(g->Destroy());
  ASSERT_TRUE(pump_until([&] { return !second; }));
}

// The setters refuse to run on another thread (the main window posts them to the GUI thread).
TEST(GraphWindow, SettersOnlyOnTheGuiThread) {
  Frame f;
  auto* g = new Graph(f.frame, wxID_ANY, GraphColours{});
  std::thread([g] { g->SetBedTemperature(99); }).join();
  EXPECT_EQ(g->series().bedtemps.last(), 0);
}
