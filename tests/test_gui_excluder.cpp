// The print-area excluder's window on a plate of three labelled cubes sliced by PrusaSlicer:
// rectangles drawn with the left button (normalised, a click adds none), panning with the right
// one (the rectangles move with the view, none changes), the objects listed and outlined, ticked
// in the list or clicked on the view, Reset Selection; every change handed on as one set of rules.
// And its pictures on an 800x500 and a 1366x768 screen with openbox.
#include <gtest/gtest.h>

#include <wx/checklst.h>
#include <wx/display.h>

#include <filesystem>
#include <memory>

#include "ambrel/gui/tools/excluder.hpp"
#include "excluder_fixture.hpp"
#include "gui_fixture.hpp"
#include "link_peers.hpp"
#include "screen_test.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using screen_test::in_child;
using screen_test::ScreenSize;
namespace fs = std::filesystem;

const fs::path screenshots = fs::path(AMBREL_BIN_DIR).parent_path() / "screenshots";

std::shared_ptr<GCode> plate() {
  static std::shared_ptr<GCode> program =
      load_program_for_view(excluder_test::three_cube_plate(link_test::temp_path("excluder-plate")));
  return program;
}

// Sends a mouse event to the view at a view pixel.
void mouse(Gviz& v, wxEventType type, wxPoint at, bool left, bool right = false) {
  wxMouseEvent e(type);
  e.SetPosition(at);
  e.SetLeftDown(left);
  e.SetRightDown(right);
  e.SetEventObject(&v);
  v.GetEventHandler()->ProcessEvent(e);
}

struct Opened {
  std::shared_ptr<const ExclusionRules> published;
  int publications = 0;
  Excluder excluder{[this](std::shared_ptr<const ExclusionRules> r) {
    published = std::move(r);
    ++publications;
  }};
  explicit Opened(std::shared_ptr<const GCode> program = plate()) {
    excluder.pop_window(std::move(program), wxColour(0x33, 0x33, 0x33), default_build_dimensions);
    pump(400);
  }
  ExcluderWindow& w() { return *excluder.window(); }
  Gviz& v() { return w().p(); }
};

}  // namespace

TEST(Excluder, LabelsTheWindowAndListsThePlatesObjects) {
  Opened o;
  ExcluderWindow& w = o.w();
  EXPECT_EQ(w.GetTitle(), "Print Excluder");
  EXPECT_EQ(o.v().GetToolTipText(),
            "Draw rectangles where print instructions should be ignored.\nExcluder always affects all layers, layer "
            "setting is disregarded.\nClick inside an object's outline, or tick it in the list, to leave it out of "
            "the print.");
  // Reset Selection where Inject was; no Inject, no Edit
  EXPECT_EQ(w.toolbar()->FindById(TOOL_INJECT), nullptr);
  EXPECT_EQ(w.toolbar()->FindById(TOOL_EDIT), nullptr);
  const wxToolBarToolBase* reset = w.toolbar()->FindById(TOOL_RESET_SELECTION);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->GetLabel(), "Reset Selection");
  EXPECT_EQ(reset->GetShortHelp(), "Reset Selection");
  EXPECT_TRUE(reset->GetNormalBitmap().IsOk());
  EXPECT_EQ(w.toolbar()->GetToolPos(TOOL_RESET_SELECTION), w.toolbar()->GetToolPos(TOOL_LAYER_UP) + 2);
  EXPECT_TRUE(o.v().showall());
  // the three copies, each with its outline around its 20 mm cube
  ASSERT_NE(w.object_list(), nullptr);
  ASSERT_EQ(w.object_list()->GetCount(), 3u);
  for (const auto& obj : o.excluder.objects()) {
    EXPECT_NE(w.object_list()->FindString(wxString::FromUTF8(obj.name)), wxNOT_FOUND) << obj.name;
    double xmin = 1e9, xmax = -1e9;
    for (auto& p : obj.outline) xmin = std::min(xmin, p[0]), xmax = std::max(xmax, p[0]);
    EXPECT_NEAR(xmax - xmin, 20, 1.5) << obj.name;
  }
  // a second pop shows the same window
  ExcluderWindow* first = &w;
  o.excluder.pop_window(plate(), *wxBLACK, default_build_dimensions);
  EXPECT_EQ(o.excluder.window(), first);
  // closing it forgets it; the choice stays
  o.excluder.set_object_skipped(o.excluder.objects()[0].name, true);
  first->Close();
  pump(50);
  EXPECT_EQ(o.excluder.window(), nullptr);
  EXPECT_EQ(o.excluder.rules()->objects.size(), 1u);
}

TEST(Excluder, DrawsRectanglesPansAndResets) {
  Opened o;
  Gviz& v = o.v();
  auto gcode = [&](wxPoint p) { return o.w().gcode_point(p, v.translate()); };
  // a click draws nothing
  mouse(v, wxEVT_LEFT_DOWN, {100, 100}, true);
  mouse(v, wxEVT_LEFT_UP, {100, 100}, false);
  EXPECT_TRUE(o.excluder.rectangles().empty());
  // a drag from bottom right to top left is stored normalised, in G-code millimetres
  mouse(v, wxEVT_LEFT_DOWN, {300, 300}, true);
  const auto a = gcode({300, 300}), b = gcode({120, 140});
  mouse(v, wxEVT_MOTION, {300, 300}, true);
  ASSERT_EQ(o.excluder.rectangles().size(), 1u);
  EXPECT_EQ(o.excluder.rectangles()[0], (ExclusionRect{a[0], a[1], a[0], a[1]}));  // zero size at its start
  mouse(v, wxEVT_MOTION, {200, 220}, true);
  mouse(v, wxEVT_MOTION, {120, 140}, true);
  mouse(v, wxEVT_LEFT_UP, {120, 140}, false);
  ASSERT_EQ(o.excluder.rectangles().size(), 1u);
  EXPECT_EQ(o.excluder.rectangles()[0], ExclusionRect::normalised(a[0], a[1], b[0], b[1]));
  EXPECT_LT(o.excluder.rectangles()[0].x0, o.excluder.rectangles()[0].x1);
  EXPECT_LT(o.excluder.rectangles()[0].y0, o.excluder.rectangles()[0].y1);
  // what was published is what is drawn
  ASSERT_TRUE(o.published);
  EXPECT_EQ(o.published->rectangles, o.excluder.rectangles());
  // the right button pans: no rectangle changes, the drawing moves with the view
  const auto before = o.excluder.rectangles();
  const auto t0 = v.translate();
  const wxPoint corner = v.panel_point(before[0].x0, before[0].y0);
  mouse(v, wxEVT_MOTION, {200, 200}, false, true);
  mouse(v, wxEVT_MOTION, {240, 170}, false, true);
  mouse(v, wxEVT_RIGHT_UP, {240, 170}, false);
  EXPECT_EQ(v.translate(), (std::array<double, 2>{t0[0] + 40, t0[1] - 30}));
  EXPECT_EQ(o.excluder.rectangles(), before);
  EXPECT_EQ(v.panel_point(before[0].x0, before[0].y0), corner + wxPoint(40, -30));
  // a second rectangle, drawn on the panned view, lands where the pointer was on the bed
  mouse(v, wxEVT_LEFT_DOWN, {50, 50}, true);
  const auto c = gcode({50, 50}), d = gcode({90, 80});
  mouse(v, wxEVT_MOTION, {50, 50}, true);
  mouse(v, wxEVT_MOTION, {90, 80}, true);
  mouse(v, wxEVT_LEFT_UP, {90, 80}, false);
  ASSERT_EQ(o.excluder.rectangles().size(), 2u);
  EXPECT_EQ(o.excluder.rectangles()[1], ExclusionRect::normalised(c[0], c[1], d[0], d[1]));
  // Reset Selection: nothing is left out any more
  o.excluder.set_object_skipped(o.excluder.objects()[1].name, true);
  wxCommandEvent reset(wxEVT_TOOL, TOOL_RESET_SELECTION);
  o.w().GetEventHandler()->ProcessEvent(reset);
  EXPECT_TRUE(o.excluder.rectangles().empty());
  EXPECT_TRUE(o.published->empty());
  EXPECT_FALSE(o.w().object_list()->IsChecked(1));
}

TEST(Excluder, TicksObjectsInTheListAndByClickingTheirOutline) {
  Opened o;
  Gviz& v = o.v();
  wxCheckListBox* list = o.w().object_list();
  const auto& objects = o.excluder.objects();
  // ticked in the list
  list->Check(2, true);
  wxCommandEvent tick(wxEVT_CHECKLISTBOX, list->GetId());
  tick.SetInt(2);
  tick.SetEventObject(list);
  list->GetEventHandler()->ProcessEvent(tick);
  EXPECT_TRUE(o.excluder.object_skipped(objects[2].name));
  ASSERT_TRUE(o.published);
  EXPECT_EQ(o.published->objects, (std::set<std::string>{objects[2].name}));
  // a click inside the first object's outline ticks it, a second click unticks it
  double cx = 0, cy = 0;
  for (auto& p : objects[0].outline) cx += p[0], cy += p[1];
  cx /= double(objects[0].outline.size());
  cy /= double(objects[0].outline.size());
  const wxPoint at = v.panel_point(cx, cy);
  mouse(v, wxEVT_LEFT_DOWN, at, true);
  mouse(v, wxEVT_LEFT_UP, at, false);
  EXPECT_TRUE(o.excluder.object_skipped(objects[0].name));
  EXPECT_TRUE(list->IsChecked(0));
  EXPECT_TRUE(o.excluder.rectangles().empty());  // a click draws no rectangle
  mouse(v, wxEVT_LEFT_DOWN, at, true);
  mouse(v, wxEVT_LEFT_UP, at, false);
  EXPECT_FALSE(o.excluder.object_skipped(objects[0].name));
  EXPECT_FALSE(list->IsChecked(0));
  // a click on the empty bed ticks nothing
  const int before = o.publications;
  mouse(v, wxEVT_LEFT_DOWN, v.panel_point(5, 5), true);
  mouse(v, wxEVT_LEFT_UP, v.panel_point(5, 5), false);
  EXPECT_EQ(o.publications, before);
  // the outlines are drawn over the view: the skipped one veiled in red (drawn off screen, so no
  // other window on the display can cover it)
  ASSERT_TRUE(v.paint_overlay);
  wxBitmap shot(v.GetClientSize());
  {
    wxMemoryDC mem(shot);
    mem.SetBackground(*wxWHITE_BRUSH);
    mem.Clear();
    v.paint_overlay(mem);
  }
  wxImage img = shot.ConvertToImage();
  double sx = 0, sy = 0;
  for (auto& p : objects[2].outline) sx += p[0], sy += p[1];
  const wxPoint inside = v.panel_point(sx / double(objects[2].outline.size()), sy / double(objects[2].outline.size()));
  int reddish = 0;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      int x = inside.x + dx, y = inside.y + dy;
      if (x >= 0 && y >= 0 && x < img.GetWidth() && y < img.GetHeight() && img.GetRed(x, y) > img.GetBlue(x, y) + 40)
        ++reddish;
    }
  EXPECT_GT(reddish, 10);
}

TEST(Excluder, AProgramWithoutLabelsHasNoList) {
  auto program = load_program_for_view(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  Opened o(program);
  EXPECT_EQ(o.w().object_list(), nullptr);
  EXPECT_TRUE(o.excluder.objects().empty());
  EXPECT_EQ(o.v().GetToolTipText(),
            "Draw rectangles where print instructions should be ignored.\nExcluder always affects all layers, layer "
            "setting is disregarded.");
}

namespace {
const ScreenSize kScreens[] = {{800, 500}, {1366, 768}};
class ExcluderOnScreen : public testing::TestWithParam<ScreenSize> {};
INSTANTIATE_TEST_SUITE_P(Screens, ExcluderOnScreen, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<ScreenSize>& info) {
                           return screen_test::screen_name(info.param);
                         });
}  // namespace

// The window fits the screen whole, with rectangles drawn and with objects ticked, and leaves
// its pictures.
TEST_P(ExcluderOnScreen, FitsWithRectanglesAndObjects) {
  if (!in_child()) {
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  const std::string screen = screen_test::screen_name(GetParam());
  fs::create_directories(screenshots);
  Opened o;
  ExcluderWindow& w = o.w();
  // the pointer rests over the window on a small screen: a tip would hide the drawing
  o.v().UnsetToolTip();
  w.object_list()->UnsetToolTip();
  pump(300);
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(area.Contains(w.GetScreenRect()))
      << "window " << w.GetScreenRect().x << "," << w.GetScreenRect().y << " " << w.GetSize().x << "x" << w.GetSize().y;
  for (wxWindow* c :
       {static_cast<wxWindow*>(w.toolbar()), static_cast<wxWindow*>(w.object_list()), static_cast<wxWindow*>(&o.v())}) {
    EXPECT_TRUE(w.GetScreenRect().Contains(c->GetScreenRect())) << screen;
    EXPECT_GT(c->GetSize().x, 40);
    EXPECT_GT(c->GetSize().y, 20);
  }
  // rectangles over the second copy and a strip of the bed
  const auto& objects = o.excluder.objects();
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (auto& p : objects[1].outline)
    x0 = std::min(x0, p[0]), y0 = std::min(y0, p[1]), x1 = std::max(x1, p[0]), y1 = std::max(y1, p[1]);
  o.excluder.add_rectangle({x0 - 2, y0 - 2, x1 + 2, y1 + 2});
  o.excluder.add_rectangle({20, 20, 60, 40});
  pump(200);
  EXPECT_TRUE(gui_test::save_screenshot(&w, (screenshots / ("excluder-rectangles-" + screen + ".png")).string()));
  o.excluder.reset_selection();
  o.excluder.set_object_skipped(objects[0].name, true);
  o.excluder.set_object_skipped(objects[2].name, true);
  pump(200);
  EXPECT_TRUE(gui_test::save_screenshot(&w, (screenshots / ("excluder-objects-" + screen + ".png")).string()));
}
