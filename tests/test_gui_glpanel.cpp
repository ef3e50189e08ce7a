// The 3D panel's mouse hooks, driven by real pointer events: the X server's test extension moves
// the pointer, holds Shift and presses the button and the wheel, and the toolkit delivers what a
// user's mouse would. A plater's hooks take the Shift drag and the Shift wheel; everything else,
// and everything when no hook is set, stays the view's own rotation and zoom.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/uiaction.h>

#include "ambrel/gui/viz/gcview.hpp"
#include "gui_fixture.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;
using gui_test::wheel_step;

namespace {

struct View : ::testing::Test {
  wxFrame* frame = nullptr;
  GcodeViewMainWrapper* view = nullptr;
  ViewColours colours{{"gcview_color_tool0", {0, 0, 1, 1}}};
  wxUIActionSimulator sim;

  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "3D", wxPoint(0, 0), wxSize(500, 500));
    view = new GcodeViewMainWrapper(frame, default_build_dimensions, &colours, false, 0, {10, 50});
    frame->Show();
    frame->Raise();
    pump(200);
  }
  void TearDown() override {
    frame->Destroy();
    pump(50);
  }
  wxPoint centre() const { return view->canvas->ClientToScreen(wxPoint(150, 150)); }
  // A left-button drag 60 pixels to the right, in steps, with Shift held or not.
  void drag(bool shift) {
    sim.MouseMove(centre());
    pump(30);
    if (shift) sim.KeyDown(WXK_SHIFT);
    sim.MouseDown();
    pump(30);
    for (int dx = 10; dx <= 60; dx += 10) {
      sim.MouseMove(centre() + wxPoint(dx, 0));
      pump(30);
    }
    sim.MouseUp();
    if (shift) sim.KeyUp(WXK_SHIFT);
    pump(60);
  }
  void wheel(bool shift, bool away) {
    sim.MouseMove(centre());
    pump(30);
    if (shift) sim.KeyDown(WXK_SHIFT);
    ASSERT_TRUE(wheel_step(away));
    pump(60);
    if (shift) sim.KeyUp(WXK_SHIFT);
    pump(30);
  }
  bool turned() { return view->basequat != gl::IDENTITY_QUAT; }
};

}  // namespace

TEST_F(View, ShiftDragAndShiftWheelGoToTheHooksTheRestToTheView) {
  // no hooks: the view's own rotation and zoom
  drag(false);
  EXPECT_TRUE(turned());
  double zoom = view->camera.zoom_factor();
  wheel(false, true);
  EXPECT_TRUE(pump_until([&] { return view->camera.zoom_factor() > zoom; }, 1000)) << view->camera.zoom_factor();

  // a plater's hooks: Shift moves and turns the selected object
  view->basequat = gl::IDENTITY_QUAT;
  wxPoint moved(0, 0);
  int steps = 0;
  double turn = 0;
  view->drag_hook = [&](wxMouseEvent& event, wxPoint from, wxPoint to) {
    if (!event.ShiftDown()) return false;
    moved += to - from;
    ++steps;
    return true;
  };
  view->wheel_hook = [&](wxMouseEvent& event) {
    if (!event.ShiftDown()) return false;
    turn += event.GetWheelRotation() > 0 ? 5 : -5;
    return true;
  };
  drag(true);
  EXPECT_FALSE(turned());
  EXPECT_GT(steps, 0);
  // the first event of the drag only gave its start: the rest of the way, in physical pixels
  const double scale = view->scale_factor();
  EXPECT_GT(moved.x, 0);
  EXPECT_LE(moved.x, int(60 * scale));
  EXPECT_EQ(moved.y, 0);

  zoom = view->camera.zoom_factor();
  wheel(true, true);
  wheel(true, false);
  wheel(true, true);
  EXPECT_DOUBLE_EQ(turn, 5);
  EXPECT_DOUBLE_EQ(view->camera.zoom_factor(), zoom);

  // without Shift the hooks let the view have it
  const int before = steps;
  drag(false);
  EXPECT_TRUE(turned());
  EXPECT_EQ(steps, before);
  wheel(false, false);
  EXPECT_TRUE(pump_until([&] { return view->camera.zoom_factor() < zoom; }, 1000)) << view->camera.zoom_factor();
  EXPECT_DOUBLE_EQ(turn, 5);
}
