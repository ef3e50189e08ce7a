// The platers in real windows under X: the plater dialogs over a small tool host of their own,
// driven by real pointer, key and wheel events (the X server's test extension), with the fixture
// cube and the fixture slicer output; the 2D view without OpenGL; the Tools menu of the real main
// window; and both platers on small and large screens under a window manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/scrolwin.h>
#include <wx/tglbtn.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "ambrel/base/process.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/gl/vectors.hpp"
#include "ambrel/gui/platers/gcode_plater.hpp"
#include "ambrel/gui/platers/stl_plater.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/stl_plate.hpp"
#include "tests/gui_fixture.hpp"
#include "tests/screen_test.hpp"
#include "tests/tolvane_fixture.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;
using gui_test::wheel_step;
using gui_test::settle;
namespace fs = std::filesystem;

namespace {

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }

// The tool host of a plater alone: the console's settings, and what the plater asked of it.
struct Host : ToolHost {
  Settings settings;
  std::vector<std::string> loaded, reported, errors;
  Host() { add_console_settings(settings); }
  Settings& tool_settings() override { return settings; }
  void save_setting(const std::string& name, const std::string& value) override { settings._set(name, value); }
  bool send_line(const std::string&) override { return false; }
  bool printer_online() const override { return false; }
  bool printer_printing() const override { return false; }
  bool printer_paused() const override { return false; }
  void load_file(const std::string& path) override { loaded.push_back(path); }
  void show_status(const std::string& text) override { reported.push_back(text); }
  void report(const std::string& text) override { reported.push_back(text); }
  void report_error(const std::string& text) override { errors.push_back(text); }
};

// A scratch folder, gone at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("ambrel-platers-" + std::to_string(getpid()) + "-" + std::to_string(++count));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A copy of a fixture (or of any file) under a name of this folder.
  std::string copy(const std::string& from, const std::string& name) const {
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
    return (dir / name).string();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  static inline int count = 0;
};

// The fixture cube moved by (x, y, z), written as a binary STL file.
std::string moved_cube(const Scratch& scratch, const std::string& name, double x, double y, double z) {
  stl cube(fixture("cube20_ascii.stl"));
  const std::string path = scratch.path(name);
  emitstl(path, cube.translate(Vec3(x, y, z)).facets());
  return path;
}

std::string text_of(const wxString& s) { return std::string(s.utf8_str()); }

std::vector<std::string> list_of(const PlaterPanel& p) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < p.list->GetCount(); ++i) out.push_back(text_of(p.list->GetString(i)));
  return out;
}

// A plater dialog of one kind over the host, shown and settled; destroyed at the end.
template <class Kind>
struct Dialog {
  Host host;
  wxWeakRef<PlaterDialog> dialog;
  Kind* p = nullptr;
  wxUIActionSimulator user;

  explicit Dialog(PlaterOptions options = {}) {
    if (!options.callback) options.callback = [this](const std::string& path) { done_with.push_back(path); };
    dialog = make_plater<Kind>(nullptr, host, std::move(options));
    p = static_cast<Kind*>(dialog->plater);
    dialog->Raise();
    pump_until([&] { return dialog->IsShownOnScreen(); });
    pump(300);
  }
  ~Dialog() {
    if (dialog) dialog->Destroy();
    pump(50);
  }
  std::vector<std::string> done_with;

  // A real click in the middle of a control.
  void click(wxWindow* control) {
    ASSERT_TRUE(control->IsEnabled()) << text_of(control->GetLabel());
    const wxRect r = control->GetScreenRect();
    user.MouseMove(r.GetPosition() + wxPoint(r.width / 2, r.height / 2));
    pump(40);
    user.MouseClick();
    pump(120);
  }
  wxButton* button(const char* label) { return gui_test::find_labelled<wxButton>(dialog, label); }
  wxToggleButton* toggle(const char* label) { return gui_test::find_labelled<wxToggleButton>(dialog, label); }
};

using StlDialog = Dialog<StlPlaterPanel>;
using GcodeDialog = Dialog<GcodePlaterPanel>;

const MeshObject& selected(const StlPlaterPanel& p) { return *p.plate.selected(); }

}  // namespace

// ---- the framework on the STL kind ----

// The same file three times gives part.stl, part.stl(1) and part.stl(2), the newest selected;
// copies share the mesh. Deleting the selected first object selects the last of the list, not
// its neighbour; deleting them all disables the buttons again.
TEST(StlPlater, NamesCopiesAndDeleteSelectsTheLast) {
  Scratch scratch;
  const std::string part = scratch.copy(fixture("cube20_ascii.stl"), "Part.STL");
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  ASSERT_NE(p.view3d, nullptr) << "the 3D view should work under Xvfb with Mesa";
  EXPECT_EQ(text_of(d.dialog->GetTitle()), "STL Plate Builder");
  EXPECT_FALSE(d.dialog->GetIcons().IsEmpty());  // plater.png
  EXPECT_FALSE(d.button("Auto Arrange")->IsEnabled());
  EXPECT_FALSE(d.toggle("+Z")->IsEnabled());
  for (int i = 0; i < 3; ++i) p.load_file(part);
  pump(50);
  EXPECT_EQ(list_of(p), (std::vector<std::string>{"part.stl", "part.stl(1)", "part.stl(2)"}));
  EXPECT_EQ(p.list->GetSelection(), 2);
  EXPECT_EQ(p.plate.find("part.stl")->mesh, p.plate.find("part.stl(2)")->mesh);
  for (const char* label : {"Auto Arrange", "Clear All", "Export", "Snap to Zero", "Put at Center", "Delete"})
    EXPECT_TRUE(d.button(label)->IsEnabled()) << label;
  EXPECT_FALSE(d.button("Process Cut")->IsEnabled());

  // choose the first in the list with the pointer, then Delete
  const wxRect first = p.list->GetScreenRect();
  d.user.MouseMove(first.GetPosition() + wxPoint(20, 8));
  pump(40);
  d.user.MouseClick();
  pump(120);
  ASSERT_EQ(p.plate.selected_name(), std::optional<std::string>("part.stl"));
  d.click(d.button("Delete"));
  EXPECT_EQ(list_of(p), (std::vector<std::string>{"part.stl(1)", "part.stl(2)"}));
  EXPECT_EQ(p.plate.selected_name(), std::optional<std::string>("part.stl(2)"));
  EXPECT_EQ(p.list->GetSelection(), 1);
  d.click(d.button("Delete"));
  d.click(d.button("Delete"));
  EXPECT_TRUE(list_of(p).empty());
  EXPECT_FALSE(d.button("Delete")->IsEnabled());
  EXPECT_FALSE(d.toggle("-X")->IsEnabled());
}

// "Snap to Zero" rests the lowest point on the bed (a cube whose bottom is at z = 4 gets the
// lift -4); "Put at Center" puts the centre on the bed centre; "Auto Arrange" centres one
// object and puts a second of the same size 2 mm beyond the first one's edge.
TEST(StlPlater, SnapCentreAndArrange) {
  Scratch scratch;
  const std::string lifted = moved_cube(scratch, "lifted.stl", 30, 40, 4);
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(lifted);
  pump(50);
  EXPECT_EQ(selected(p).offsets, Vec3(0, 0, 0));  // the bed's origin corner until arranged
  d.click(d.button("Snap to Zero"));
  EXPECT_DOUBLE_EQ(selected(p).offsets.z(), -4);
  d.click(d.button("Put at Center"));
  EXPECT_EQ(selected(p).offsets, Vec3(100, 100, -4));
  // placed, the cube stands on the bed with its box centred on the bed centre
  const stl::Box placed = selected(p).placed_mesh().dims();
  EXPECT_NEAR(placed[0], 90, 1e-9);
  EXPECT_NEAR(placed[3], 110, 1e-9);
  EXPECT_NEAR(placed[4], 0, 1e-9);

  p.load_file(fixture("cube20_binary.stl"));
  pump(50);
  d.click(d.button("Auto Arrange"));
  const Vec3 a = p.plate.find("lifted.stl")->offsets, b = p.plate.find("cube20_binary.stl")->offsets;
  EXPECT_EQ(a.head<2>(), Eigen::Vector2d(100, 100));
  EXPECT_DOUBLE_EQ(a.z(), -4);  // the lift is kept
  EXPECT_DOUBLE_EQ((b - a).head<2>().norm(), 22);
}

// "Auto Arrange" of a plate that does not fit the bed says so in the status line and the host's
// log; once a later arrangement fits, the warning leaves the status line.
TEST(StlPlater, ArrangingAPlateLargerThanTheBedWarns) {
  PlaterOptions options;
  options.build_dimensions = Bed{30, 30, 100};
  StlDialog d(options);
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Auto Arrange"));
  const PlateFit fit = p.plate.fit();
  ASSERT_FALSE(fit.fits);
  EXPECT_EQ(text_of(p.status->GetLabel()), fit.message());
  EXPECT_EQ(std::count(d.host.reported.begin(), d.host.reported.end(), fit.message()), 1);
  EXPECT_TRUE(d.host.errors.empty());
  d.click(d.button("Delete"));
  d.click(d.button("Auto Arrange"));
  EXPECT_TRUE(p.plate.fit().fits);
  EXPECT_EQ(text_of(p.status->GetLabel()), "");
}

// With an outside arranger that is not there, arranging warns and falls back to the packer.
TEST(StlPlater, AMissingArrangerFallsBackToThePacker) {
  PlaterOptions options;
  options.simarrange_path = "/nonexistent/simarrange";
  StlDialog d(options);
  StlPlaterPanel& p = *d.p;
  std::vector<std::string> warnings;
  set_log_sink([&](LogLevel level, std::string_view m) {
    if (level == LogLevel::warning) warnings.emplace_back(m);
  });
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Auto Arrange"));
  set_log_sink({});
  EXPECT_EQ(selected(p).offsets, Vec3(100, 100, 0));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to use simarrange for plating, falling back to the standard method.", 0), 0u)
      << warnings[0];
}

// An STL file that does not read shows "Loading STL file failed" with the reason in the title,
// reports it through the host and in the status line, and leaves the plate as it was.
TEST(StlPlater, AnSTLFileThatDoesNotReadIsShownAndLeavesThePlate) {
  Scratch scratch;
  const std::string broken = scratch.path("broken.stl");
  {
    std::ofstream f(broken);
    f << "solid x\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 zero\n";
  }
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  std::string message, title;
  gui_test::when_modal([&](wxDialog& box) {
    title = text_of(box.GetTitle());
    if (auto* text = dynamic_cast<wxGenericMessageDialog*>(&box)) message = text_of(text->GetMessage());
    box.EndModal(wxID_OK);
  });
  p.load_file(broken);
  pump(50);
  EXPECT_EQ(message, "Loading STL file failed");
  EXPECT_EQ(title.rfind("Error: ", 0), 0u) << title;
  EXPECT_GT(title.size(), 8u);
  EXPECT_EQ(list_of(p), (std::vector<std::string>{"cube20_ascii.stl"}));
  ASSERT_EQ(d.host.errors.size(), 1u);
  EXPECT_EQ(d.host.errors[0].rfind("Loading STL file failed:\n", 0), 0u) << d.host.errors[0];
  EXPECT_NE(text_of(p.status->GetLabel()).find("Loading STL file failed"), std::string::npos);
}

// The plater takes the bed from the host's build_dimensions: "Put at Center" on a 300 x 250
// bed whose origin is at (10, 20) puts the centre at (160, 145), and a new object starts at
// the bed's origin corner.
TEST(StlPlater, TheBedComesFromTheHost) {
  Host host;
  host.settings.set("build_dimensions", "300x250x120+10+20+0");
  const PlaterOptions options = plater_options(host);
  EXPECT_EQ(options.build_dimensions.width, 300);
  EXPECT_EQ(options.build_dimensions.offset_y, 20);
  StlDialog d(options);
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  EXPECT_EQ(selected(p).offsets, Vec3(10, 20, 0));
  d.click(d.button("Put at Center"));
  EXPECT_EQ(selected(p).offsets, Vec3(160, 145, 0));
}

// Clear All asks first: No keeps the plate, Yes empties it.
TEST(StlPlater, ClearAsksFirst) {
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  pump(50);
  std::string question;
  for (int answer : {wxID_NO, wxID_YES}) {
    gui_test::when_modal([&, answer](wxDialog& box) {
      question = text_of(box.GetTitle());
      box.EndModal(answer);
    });
    d.click(d.button("Clear All"));
    pump_until([&] { return !question.empty(); });
    EXPECT_EQ(question, "Clear the grid?");
    question.clear();
    EXPECT_EQ(p.plate.size(), answer == wxID_NO ? 1u : 0u);
  }
  EXPECT_FALSE(d.button("Clear All")->IsEnabled());
}

// Shift and the wheel, one step away from the user, turns the selected object by 5 degrees
// and the view does not zoom; without Shift the view zooms and the object keeps its turn.
// Shift and a left drag move the object on the bed with the pointer; a plain drag turns the
// view instead.
TEST(StlPlater, ShiftWheelTurnsShiftDragMoves) {
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Put at Center"));
  StlViewPanel& view = *p.view3d;
  const wxPoint middle = view.canvas->GetScreenRect().GetPosition() + view.canvas->GetSize() / 2;
  auto wheel = [&](bool shift) {
    d.user.MouseMove(middle);
    pump(40);
    if (shift) d.user.KeyDown(WXK_SHIFT);
    ASSERT_TRUE(wheel_step(true));
    pump(80);
    if (shift) d.user.KeyUp(WXK_SHIFT);
    pump(40);
  };
  const double zoom = view.camera.zoom_factor();
  wheel(true);
  EXPECT_DOUBLE_EQ(selected(p).rot, 5);
  EXPECT_DOUBLE_EQ(view.camera.zoom_factor(), zoom);
  wheel(false);
  EXPECT_DOUBLE_EQ(selected(p).rot, 5);
  EXPECT_TRUE(pump_until([&] { return view.camera.zoom_factor() > zoom; }, 1000));

  // Shift-drag 60 pixels to the right: the object follows the pointer on the bed
  const double scale = view.scale_factor();
  const wxPoint local = view.canvas->ScreenToClient(middle);
  auto at = [&](wxPoint q) {
    return view.mouse_to_plane(q.x * scale, q.y * scale, glm::dvec3(0, 0, 1), 0, true);
  };
  const auto from = at(local), to = at(local + wxPoint(60, 0));
  ASSERT_TRUE(from && to);
  const double expected = to->x - from->x;
  ASSERT_GT(expected, 10);
  d.user.MouseMove(middle);
  pump(40);
  d.user.KeyDown(WXK_SHIFT);
  d.user.MouseDown();
  pump(40);
  for (int dx = 10; dx <= 60; dx += 10) {
    d.user.MouseMove(middle + wxPoint(dx, 0));
    pump(40);
  }
  d.user.MouseUp();
  d.user.KeyUp(WXK_SHIFT);
  pump(80);
  // the first event of the drag only gives its start: at most the first step is missing
  EXPECT_GT(selected(p).offsets.x() - 100, expected * 0.7);
  EXPECT_LE(selected(p).offsets.x() - 100, expected + 1e-6);
  EXPECT_NEAR(selected(p).offsets.y(), 100, 1e-6);
  EXPECT_EQ(view.basequat, gl::IDENTITY_QUAT);
}

// "+Z" at a chosen height and Process Cut keep what lies at or below it, in bed coordinates;
// the cut object stays where it was; "-Z" keeps what lies at or above.
TEST(StlPlater, CutAlongZAtAChosenHeight) {
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Auto Arrange"));
  const std::string name = *p.plate.selected_name();
  const stl::Box before = selected(p).placed_mesh().dims();
  d.click(d.toggle("+Z"));
  ASSERT_TRUE(p.cutting);
  EXPECT_EQ(p.cutting_axis, std::optional<char>('z'));
  EXPECT_FALSE(d.button("Process Cut")->IsEnabled());
  // the plane follows the pointer until one is chosen; the view's plane has the bed's size
  const CuttingPlane free = p.view3d->get_cutting_plane('z', std::nullopt);
  EXPECT_EQ(free.w, 200);
  EXPECT_EQ(free.h, 200);
  if (free.dist) {
    EXPECT_GE(*free.dist, -50);
    EXPECT_LE(*free.dist, 150);
  }
  p.set_cutting_dist(10);
  EXPECT_EQ(p.view3d->get_cutting_plane('z', p.cutting_dist).dist, std::optional<double>(10));
  EXPECT_TRUE(d.button("Process Cut")->IsEnabled());
  d.click(d.button("Process Cut"));
  EXPECT_FALSE(p.cutting);
  EXPECT_FALSE(d.toggle("+Z")->GetValue());
  EXPECT_FALSE(d.button("Process Cut")->IsEnabled());
  const stl::Box after = p.plate.find(name)->placed_mesh().dims();
  EXPECT_NEAR(after[5], 10, 1e-9);
  EXPECT_NEAR(after[4], before[4], 1e-9);
  for (int i : {0, 1, 2, 3}) EXPECT_NEAR(after[size_t(i)], before[size_t(i)], 1e-9) << i;
  // the other copy is untouched
  for (const auto& entry : p.plate.models()) {
    if (entry.first == name) continue;
    EXPECT_NEAR(entry.second.placed_mesh().dims()[5], 20, 1e-9);
  }

  // "-Z" at 4 on the cut object: what is left lies between 4 and 10
  d.click(d.toggle("-Z"));
  EXPECT_EQ(p.cutting_direction, std::optional<int>(-1));
  p.set_cutting_dist(4);
  d.click(d.button("Process Cut"));
  const stl::Box top = p.plate.find(name)->placed_mesh().dims();
  EXPECT_NEAR(top[4], 4, 1e-9);
  EXPECT_NEAR(top[5], 10, 1e-9);
}

// With "+X" on, a double click in the view (seen from above, the plane under the pointer is
// found on the bed) chooses the plane at the pointer's X and enables Process Cut; the plane then
// no longer follows the pointer.
TEST(StlPlater, DoubleClickChoosesTheCuttingPlane) {
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.toggle("+X"));
  StlViewPanel& view = *p.view3d;
  const wxRect canvas = view.canvas->GetScreenRect();
  const wxPoint at = canvas.GetPosition() + canvas.GetSize() / 2 + wxPoint(40, 0);
  const double scale = view.scale_factor();
  const wxPoint local = view.canvas->ScreenToClient(at);
  const auto bed = view.mouse_to_plane(local.x * scale, local.y * scale, glm::dvec3(0, 0, 1), 0, true);
  ASSERT_TRUE(bed);
  d.user.MouseMove(at);
  pump(40);
  d.user.MouseDblClick();
  pump(120);
  ASSERT_TRUE(p.cutting_dist);
  EXPECT_NEAR(*p.cutting_dist, bed->x, 1.0);
  EXPECT_TRUE(d.button("Process Cut")->IsEnabled());
  d.user.MouseMove(at + wxPoint(-80, 30));
  pump(60);
  EXPECT_NEAR(*p.cutting_dist, bed->x, 1.0);
  // the toggle off ends the tool
  d.click(d.toggle("+X"));
  EXPECT_FALSE(p.cutting);
  EXPECT_FALSE(p.cutting_dist);
  EXPECT_FALSE(d.button("Process Cut")->IsEnabled());
}

// A double click on an object from above rebases it on the facet hit (its place kept, its turn
// gone); a double click beside every object does nothing.
TEST(StlPlater, DoubleClickRebasesTheObjectHit) {
  Scratch scratch;
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  // a box 40 x 20 x 10: rebased on its top it is still 10 high; on a side it would not be
  stl cube(fixture("cube20_ascii.stl"));
  const std::string slab = scratch.path("slab.stl");
  emitstl(slab, cube.scale(Vec3(2, 1, 0.5)).facets());
  p.load_file(slab);
  d.click(d.button("Put at Center"));
  p.rotate_shape(30);
  StlViewPanel& view = *p.view3d;
  // beside the object: nothing
  const wxRect canvas = view.canvas->GetScreenRect();
  d.user.MouseMove(canvas.GetPosition() + wxPoint(15, 15));
  pump(40);
  d.user.MouseDblClick();
  pump(120);
  EXPECT_DOUBLE_EQ(selected(p).rot, 30);
  // on it: the top facet comes down
  const std::shared_ptr<const stl> loaded = selected(p).mesh;
  d.user.MouseMove(canvas.GetPosition() + canvas.GetSize() / 2 + wxPoint(3, 2));
  pump(40);
  d.user.MouseDblClick();
  pump(120);
  EXPECT_DOUBLE_EQ(selected(p).rot, 0);
  EXPECT_EQ(selected(p).offsets, Vec3(100, 100, 0));
  // a new mesh lying on what was its top: still 10 high (on a side it would be 20 or 40)
  const MeshObject& o = selected(p);
  EXPECT_NE(o.mesh, loaded);
  const stl::Box box = o.mesh->dims();
  EXPECT_NEAR(box[5] - box[4], 10, 1e-9);
  EXPECT_NEAR(box[4], 0, 1e-9);
  EXPECT_EQ(o.centeroffset, centeroffset_of(box));
}

// A scaled object is drawn scaled about its own origin; a double-click where only the scaled
// body is shown rebases it on the face under the mouse.
TEST(StlPlater, DoubleClickRebasesAScaledObjectWhereItIsDrawn) {
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Put at Center"));
  p.rotate_shape(30);
  p.plate.selected()->scale = Vec3::Constant(2);  // drawn over -10 ... 30 about the centre, 40 high
  StlViewPanel& view = *p.view3d;
  view.Refresh();
  pump(80);
  // the pixel whose ray passes, half way up, nearest the point (20, 20) before the turn
  const double turn = 30 * std::numbers::pi / 180;
  const Vec3 target = Vec3(100, 100, 20) + Vec3(20 * std::cos(turn) - 20 * std::sin(turn),
                                               20 * std::sin(turn) + 20 * std::cos(turn), 0);
  const wxSize size = view.canvas->GetClientSize();
  const double factor = view.scale_factor();
  wxPoint best;
  double best_gap = 1e9;
  for (int y = 0; y < size.y; y += 2)
    for (int x = 0; x < size.x; x += 2) {
      auto [n, f] = view.mouse_to_ray(x * factor, y * factor, true);
      if (f.z == n.z) continue;
      const glm::dvec3 at = n + (f - n) * ((20 - n.z) / (f.z - n.z));
      const double gap = std::hypot(at.x - target.x(), at.y - target.y());
      if (gap < best_gap) best_gap = gap, best = wxPoint(x, y);
    }
  ASSERT_LT(best_gap, 2.0);
  // that ray misses the object as it would stand unscaled
  auto [near, far] = view.mouse_to_ray(best.x * factor, best.y * factor, true);
  MeshObject unscaled = selected(p);
  unscaled.scale = Vec3::Ones();
  EXPECT_FALSE(pick_facet({{"unscaled", &unscaled}}, gl::to_eigen(near), gl::to_eigen(far)));
  const std::shared_ptr<const stl> loaded = selected(p).mesh;
  d.user.MouseMove(view.canvas->GetScreenPosition() + best);
  pump(40);
  d.user.MouseDblClick();
  pump(120);
  const MeshObject& o = selected(p);
  EXPECT_NE(o.mesh, loaded);
  EXPECT_DOUBLE_EQ(o.rot, 0);
  EXPECT_EQ(o.scale, Vec3::Constant(2));
  EXPECT_NEAR(o.mesh->dims()[4], 0, 1e-9);
}

// Export writes the binary STL of the placed objects and NAME_stl.scad beside it; the plate
// file reads back with the same objects and places; a folder that cannot be written is shown
// in the status line and reported, and nothing is written.
TEST(StlPlater, ExportWritesStlAndScadThatReadBack) {
  Scratch scratch;
  const std::string part = scratch.copy(fixture("cube20_binary.stl"), "part.stl");
  StlDialog d;
  StlPlaterPanel& p = *d.p;
  p.load_file(part);
  p.load_file(part);
  d.click(d.button("Auto Arrange"));
  p.rotate_shape(45);
  const std::string out = scratch.path("plate.stl");
  p.export_to(out);
  ASSERT_TRUE(fs::exists(out));
  ASSERT_TRUE(fs::exists(scratch.path("plate_stl.scad")));
  stl merged(out);
  EXPECT_EQ(merged.facets().size(), 24u);
  const stl::Box box = merged.dims();
  EXPECT_NEAR(box[4], 0, 1e-9);
  EXPECT_NEAR(box[5], 20, 1e-9);

  StlDialog again;
  again.p->load_file(scratch.path("plate_stl.scad"));
  pump(50);
  ASSERT_EQ(list_of(*again.p), (std::vector<std::string>{"part.stl", "part.stl(1)"}));
  for (const char* name : {"part.stl", "part.stl(1)"}) {
    EXPECT_TRUE(again.p->plate.find(name)->offsets.isApprox(p.plate.find(name)->offsets)) << name;
    EXPECT_DOUBLE_EQ(again.p->plate.find(name)->rot, p.plate.find(name)->rot) << name;
  }

  const std::string nowhere = scratch.path("missing-folder/plate.stl");
  p.export_to(nowhere);
  EXPECT_FALSE(fs::exists(nowhere));
  ASSERT_EQ(d.host.errors.size(), 1u);
  EXPECT_NE(d.host.errors[0].find(nowhere), std::string::npos) << d.host.errors[0];
  EXPECT_EQ(text_of(p.status->GetLabel()), d.host.errors[0]);
}

// OK writes the work file and hands it to the callback, then the dialog goes; Cancel on a
// plater that is a page (not a dialog) keeps it and its plate.
TEST(StlPlater, OkHandsTheWorkFileOverCancelOnAPageKeepsThePlate) {
  const fs::path was = fs::current_path();
  Scratch scratch;
  fs::current_path(scratch.dir);
  {
    StlDialog d;
    d.p->load_file(fixture("cube20_ascii.stl"));
    d.click(d.button("OK"));
    ASSERT_EQ(d.done_with.size(), 1u);
    EXPECT_TRUE(fs::exists(d.done_with[0])) << d.done_with[0];
    EXPECT_EQ(stl(d.done_with[0]).facets().size(), 12u);
    EXPECT_TRUE(pump_until([&] { return !d.dialog; }));
  }
  {
    Host host;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "page", wxDefaultPosition, wxSize(800, 600));
    PlaterOptions options;
    std::vector<std::string> got;
    options.callback = [&](const std::string& path) { got.push_back(path); };
    auto* page = new StlPlaterPanel(frame, host, options);
    frame->Show();
    pump(200);
    page->load_file(fixture("cube20_ascii.stl"));
    wxWeakRef<wxWindow> alive(page);
    wxButton* cancel = gui_test::find_labelled<wxButton>(frame, "Cancel");
    ASSERT_NE(cancel, nullptr);
    wxCommandEvent press(wxEVT_BUTTON, cancel->GetId());
    press.SetEventObject(cancel);
    cancel->ProcessWindowEvent(press);
    pump(100);
    EXPECT_TRUE(alive);
    EXPECT_EQ(page->plate.size(), 1u);
    EXPECT_TRUE(got.empty());
    frame->Destroy();
    pump(50);
  }
  fs::current_path(was);
}

// ---- the 2D view ----

// "--no-gl" on the command line gives the 2D view; without it the plater has the 3D one.
TEST(StlPlater2D, NoGlOnTheCommandLineGivesThe2DView) {
  Host host;
  for (const bool no_gl : {true, false}) {
    const std::vector<std::string> arguments =
        no_gl ? std::vector<std::string>{"part.stl", "--no-gl"} : std::vector<std::string>{"part.stl"};
    const PlaterOptions options = plater_options(host, {}, arguments);
    EXPECT_EQ(options.force_2d, no_gl);
    StlDialog d(options);
    EXPECT_EQ(d.p->view2d != nullptr, no_gl);
    EXPECT_EQ(d.p->view3d != nullptr, !no_gl);
    EXPECT_EQ(d.p->viewer(), no_gl ? static_cast<wxWindow*>(d.p->view2d) : static_cast<wxWindow*>(d.p->view3d));
  }
}

// Without OpenGL the plater draws its plate in the 2D view: "[" twice turns the selected object
// by 180 degrees, "]" with Ctrl back by 5, and H, K move it 5 mm left and up.
TEST(StlPlater2D, KeysTurnAndMoveTheSelectedObject) {
  PlaterOptions options;
  options.force_2d = true;
  StlDialog d(options);
  StlPlaterPanel& p = *d.p;
  ASSERT_EQ(p.view3d, nullptr);
  ASSERT_NE(p.view2d, nullptr);
  p.load_file(fixture("cube20_ascii.stl"));
  d.click(d.button("Put at Center"));
  d.user.MouseMove(p.view2d->GetScreenRect().GetPosition() + wxPoint(30, 30));
  pump(40);
  d.user.MouseClick();
  pump(60);
  ASSERT_TRUE(p.view2d->HasFocus());
  d.user.Char('[');
  d.user.Char('[');
  pump(80);
  EXPECT_DOUBLE_EQ(selected(p).rot, 180);
  d.user.Char(']', wxMOD_CONTROL);
  pump(60);
  EXPECT_DOUBLE_EQ(selected(p).rot, 175);
  d.user.Char('h');
  d.user.Char('k');
  pump(60);
  EXPECT_EQ(selected(p).offsets, Vec3(95, 105, 0));
  // a left drag moves the object by the pointer's way, in millimetres, y upwards
  const double scale = p.view2d->scale();
  const wxPoint start = p.view2d->GetScreenRect().GetPosition() + wxPoint(100, 100);
  d.user.MouseMove(start);
  pump(40);
  d.user.MouseDown();
  pump(40);
  for (int step = 1; step <= 4; ++step) {
    d.user.MouseMove(start + wxPoint(10 * step, -5 * step));
    pump(30);
  }
  d.user.MouseUp();
  pump(80);
  EXPECT_NEAR(selected(p).offsets.x(), 95 + 40 / scale, 1e-9);
  EXPECT_NEAR(selected(p).offsets.y(), 105 + 20 / scale, 1e-9);
  d.click(d.button("Put at Center"));
  // the wheel's steps are gathered and applied together: away from the user subtracts 5
  d.user.MouseMove(p.view2d->GetScreenRect().GetPosition() + wxPoint(60, 60));
  pump(40);
  ASSERT_TRUE(wheel_step(true));
  ASSERT_TRUE(wheel_step(true));
  EXPECT_TRUE(pump_until([&] { return selected(p).rot == 165; }, 1000)) << selected(p).rot;
  EXPECT_EQ(selected(p).offsets, Vec3(100, 100, 0));
}

// ---- the G-code kind ----

// Two fixture programs on the plate, arranged, export to one merged program that the project's
// parser reads: every layer of both, interleaved by height, inside the bed.
TEST(GcodePlater, LoadsTwoProgramsAndExportsTheMerge) {
  Scratch scratch;
  GcodeDialog d;
  GcodePlaterPanel& p = *d.p;
  EXPECT_EQ(text_of(d.dialog->GetTitle()), "G-Code Plate Builder");
  EXPECT_EQ(gui_test::find_labelled<wxButton>(d.dialog, "Process Cut"), nullptr);
  p.load_file(fixture("cube20_slic3r.gcode"));
  p.load_file(fixture("cube20_prusaslicer.gcode"));
  pump(100);
  ASSERT_EQ(list_of(p), (std::vector<std::string>{"cube20_slic3r.gcode", "cube20_prusaslicer.gcode"}));
  for (const auto& entry : p.plate.models()) {
    ASSERT_TRUE(entry.second.model);
    EXPECT_TRUE(entry.second.model->fully_loaded());
    EXPECT_GT(entry.second.model->max_layers(), 20u);
  }
  d.click(d.button("Auto Arrange"));
  const auto* a = p.plate.find("cube20_slic3r.gcode");
  const auto* b = p.plate.find("cube20_prusaslicer.gcode");
  EXPECT_GT((a->offsets - b->offsets).head<2>().norm(), 20);
  pump(200);

  const std::string out = scratch.path("merged.gcode");
  p.export_to(out);
  ASSERT_TRUE(fs::exists(out));
  GCode merged;
  merged.load_file(out);
  ASSERT_TRUE(merged.xmin && merged.xmax && merged.zmax);
  EXPECT_GE(*merged.xmin, 0);
  EXPECT_LE(*merged.xmax, 200);
  EXPECT_NEAR(*merged.zmax, std::max(*a->gcode->zmax, *b->gcode->zmax), 0.5);
  // both objects' extents side by side: the merge is wider than either
  EXPECT_GT(*merged.xmax - *merged.xmin + *merged.ymax - *merged.ymin, 60);
  std::ifstream in(out);
  int model0 = 0, model1 = 0;
  for (std::string line; std::getline(in, line);) {
    model0 += line.rfind("; GCodePlater: Model 0 Layer", 0) == 0;
    model1 += line.rfind("; GCodePlater: Model 1 Layer", 0) == 0;
  }
  EXPECT_GT(model0, 20);
  EXPECT_GT(model1, 20);
}

// A file that does not read or parse is shown in the status line and reported as an error;
// the plate stays as it was.
TEST(GcodePlater, AFileThatDoesNotLoadLeavesThePlate) {
  Scratch scratch;
  GcodeDialog d;
  GcodePlaterPanel& p = *d.p;
  p.load_file(fixture("cube20_slic3r.gcode"));
  const std::string bad = scratch.path("bad.gcode");
  {
    std::ofstream f(bad, std::ios::binary);
    f << "G1 X1\n\xff\xfe not text\n";
  }
  for (const std::string& path : {scratch.path("missing.gcode"), bad}) {
    d.host.errors.clear();
    p.load_file(path);
    pump(30);
    EXPECT_EQ(list_of(p), (std::vector<std::string>{"cube20_slic3r.gcode"}));
    ASSERT_EQ(d.host.errors.size(), 1u) << path;
    EXPECT_NE(d.host.errors[0].find(path), std::string::npos) << d.host.errors[0];
    EXPECT_EQ(text_of(p.status->GetLabel()), d.host.errors[0]);
  }
  // the merge of what is there still goes out
  const std::string out = scratch.path("one.gcode");
  p.export_to(out);
  EXPECT_TRUE(fs::exists(out));
}

// ---- the main window ----

namespace {

// A menu item of the window's menu bar by its menu's and its own label, sent as the toolkit
// sends a chosen item.
bool choose_menu(wxFrame* frame, const char* menu, const char* item) {
  wxMenuBar* bar = frame->GetMenuBar();
  const int m = bar ? bar->FindMenu(menu) : wxNOT_FOUND;
  if (m == wxNOT_FOUND) return false;
  const int id = bar->GetMenu(size_t(m))->FindItem(item);
  if (id == wxNOT_FOUND) return false;
  wxCommandEvent event(wxEVT_MENU, id);
  event.SetEventObject(bar->GetMenu(size_t(m)));
  frame->GetEventHandler()->ProcessEvent(event);
  return true;
}

PlaterDialog* open_plater_dialog() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* d = dynamic_cast<PlaterDialog*>(w); d && !d->IsBeingDeleted()) return d;
  return nullptr;
}

using PlaterHost = gui_test::Window;
using gui_test::read_text;

}  // namespace

// Tools > "Plater" opens the STL plater dialog over the main window, sized and centred on it;
// Tools > "G-Code Plater" the G-code one, whose OK loads the merged program into the window's
// preview.
TEST_F(PlaterHost, ToolsMenuOpensThePlatersAndOkLoadsThePlate) {
  const fs::path was = fs::current_path();
  fs::current_path(home);
  open();
  ASSERT_TRUE(choose_menu(w, "&Tools", "Plater"));
  pump(300);
  PlaterDialog* stl_dialog = open_plater_dialog();
  ASSERT_NE(stl_dialog, nullptr);
  EXPECT_EQ(text_of(stl_dialog->GetTitle()), "STL Plate Builder");
  EXPECT_EQ(stl_dialog->GetParent(), w);
  EXPECT_NE(dynamic_cast<StlPlaterPanel*>(stl_dialog->plater), nullptr);
  EXPECT_NE(logtext().find("Plate function activated"), std::string::npos);
  const wxSize size = stl_dialog->GetSize();
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_EQ(size.x, std::min(800, area.width));
  EXPECT_EQ(size.y, std::min(580, area.height));
  // OK writes the plate and hands it to the window, which loads it as File > Open would: a
  // model is sliced, and the slice's G-code loaded
  stl_dialog->plater->load_file(fixture("cube20_ascii.stl"));
  wxWeakRef<wxWindow> stl_alive(stl_dialog);
  wxButton* stl_ok = gui_test::find_labelled<wxButton>(stl_dialog, "OK");
  ASSERT_NE(stl_ok, nullptr);
  wxUIActionSimulator pointer;
  pointer.MouseMove(stl_ok->GetScreenRect().GetPosition() + stl_ok->GetSize() / 2);
  pump(40);
  pointer.MouseClick();
  EXPECT_TRUE(pump_until([&] { return !stl_alive; }));
  std::string plated_stl;
  EXPECT_TRUE(pump_until([&] {
    const std::string text = logtext();
    const auto at = text.find("Plated ");
    if (at == std::string::npos) return false;
    plated_stl = text.substr(at + 7, text.find('\n', at) - at - 7);
    return true;
  })) << logtext();
  EXPECT_EQ(stl(plated_stl).facets().size(), 12u) << plated_stl;
  EXPECT_TRUE(pump_until([&] { return logtext().find("Slicing " + plated_stl) != std::string::npos; })) << logtext();
  EXPECT_TRUE(pump_until([&] { return !w->slicing && !w->loading_gcode; }, 60000)) << logtext();

  ASSERT_TRUE(choose_menu(w, "&Tools", "G-Code Plater"));
  pump(300);
  PlaterDialog* dialog = open_plater_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text_of(dialog->GetTitle()), "G-Code Plate Builder");
  auto* plater = dynamic_cast<GcodePlaterPanel*>(dialog->plater);
  ASSERT_NE(plater, nullptr);
  plater->load_file(fixture("cube20_slic3r.gcode"));
  plater->load_file(fixture("cube20_prusaslicer.gcode"));
  plater->autoplate();
  pump(100);
  wxWeakRef<wxWindow> alive(dialog);
  wxButton* ok = gui_test::find_labelled<wxButton>(dialog, "OK");
  ASSERT_NE(ok, nullptr);
  wxUIActionSimulator user;
  const wxRect r = ok->GetScreenRect();
  user.MouseMove(r.GetPosition() + wxPoint(r.width / 2, r.height / 2));
  pump(40);
  user.MouseClick();
  EXPECT_TRUE(pump_until([&] { return !alive; }));
  // the work file, named in the log, holds the merge
  std::string plated;
  EXPECT_TRUE(pump_until([&] {
    const std::string text = logtext();
    const auto at = text.find("Plated ", text.find("G-Code plate function activated"));
    if (at == std::string::npos) return false;
    plated = text.substr(at + 7, text.find('\n', at) - at - 7);
    return true;
  })) << logtext();
  EXPECT_TRUE(fs::exists(plated)) << plated;
  EXPECT_NE(read_text(plated).find("; GCodePlater: Model 1 Layer"), std::string::npos);
  // the merged program is the window's program now: Save is usable and the title names it
  EXPECT_TRUE(pump_until([&] { return w->save_item->IsEnabled(); }, 10000)) << logtext();
  EXPECT_NE(text_of(w->GetTitle()).find(".gcode"), std::string::npos) << text_of(w->GetTitle());
  fs::current_path(was);
}

// "Tabbed with platers" holds working platers on its "Plater" and "G-Code Plater" pages.
TEST_F(PlaterHost, TabbedWithPlatersHoldsWorkingPlaters) {
  gui_test::write_text(rc, "set rpc_server False\nset uimode Tabbed with platers\n");
  open();
  ASSERT_NE(w->notebook, nullptr);
  ASSERT_EQ(w->notebook->GetPageCount(), 4u);
  EXPECT_EQ(text_of(w->notebook->GetPageText(2)), "Plater");
  EXPECT_EQ(text_of(w->notebook->GetPageText(3)), "G-Code Plater");
  auto* stl_page = dynamic_cast<StlPlaterPanel*>(w->notebook->GetPage(2));
  auto* gcode_page = dynamic_cast<GcodePlaterPanel*>(w->notebook->GetPage(3));
  ASSERT_NE(stl_page, nullptr);
  ASSERT_NE(gcode_page, nullptr);
  EXPECT_FALSE(stl_page->destroy_on_done);
  w->notebook->SetSelection(2);
  pump(200);
  stl_page->load_file(fixture("cube20_ascii.stl"));
  pump(50);
  EXPECT_EQ(list_of(*stl_page), (std::vector<std::string>{"cube20_ascii.stl"}));
  // Cancel on a page keeps the page and its plate
  wxCommandEvent press(wxEVT_BUTTON, stl_page->cancel_button->GetId());
  press.SetEventObject(stl_page->cancel_button);
  stl_page->cancel_button->ProcessWindowEvent(press);
  pump(100);
  EXPECT_EQ(w->notebook->GetPage(2), stl_page);
  EXPECT_EQ(stl_page->plate.size(), 1u);
  // OK on the G-code page loads the merge into the window and shows the "Status" page
  w->notebook->SetSelection(3);
  pump(200);
  gcode_page->load_file(fixture("cube20_slic3r.gcode"));
  wxCommandEvent ok(wxEVT_BUTTON, gcode_page->ok_button->GetId());
  ok.SetEventObject(gcode_page->ok_button);
  gcode_page->ok_button->ProcessWindowEvent(ok);
  EXPECT_TRUE(pump_until([&] { return w->save_item->IsEnabled(); }, 10000)) << logtext();
  EXPECT_EQ(w->notebook->GetSelection(), 1);
  EXPECT_EQ(w->notebook->GetPage(3), gcode_page);  // the page stays, with its plate
  EXPECT_EQ(gcode_page->plate.size(), 1u);
  // the toolkit did not complain of the pages (its messages go to the log file)
  const std::string file = read_text(home / "ambrel.log");
  for (const char* mark : {"Gtk-", "Gdk-", "GLib-"}) EXPECT_EQ(file.find(mark), std::string::npos) << file;
}

// ---- both platers on a small and a large screen, under a window manager ----
//
// Each case runs its own test again in a child of this program under an X server of that size
// with openbox managing the windows, and passes when the child does. The child knows its screen
// from AMBREL_SCREEN and leaves its pictures in /tmp/shots.

namespace {

using screen_test::in_child;
using screen_test::screen_name;
using screen_test::ScreenSize;

const ScreenSize kScreens[] = {{800, 500}, {1366, 768}};

// Every control shown in the dialog lies whole inside its parents, the dialog's client area
// and the screen's usable area.
void expect_all_visible(wxWindow* dialog, const std::string& where) {
  std::vector<wxWindow*> all;
  gui_test::find_all(dialog, all);
  const wxRect screen = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(screen.Contains(dialog->GetScreenRect())) << where << ": the dialog at " << dialog->GetScreenRect().x << ","
                                                         << dialog->GetScreenRect().y << " "
                                                         << dialog->GetSize().x << "x" << dialog->GetSize().y;
  int checked = 0;
  for (wxWindow* control : all) {
    if (!control->GetChildren().empty() || !control->IsShownOnScreen()) continue;
    ++checked;
    wxRect rect = control->GetScreenRect();
    for (wxWindow* parent = control->GetParent(); parent; parent = parent->GetParent()) {
      const wxRect inside(parent->ClientToScreen(wxPoint(0, 0)), parent->GetClientSize());
      if (auto* scrolled = dynamic_cast<wxScrollHelper*>(parent)) {
        // reachable by scrolling: inside the scrolled area, and from here on its visible part
        int sx = 0, sy = 0, vx = 0, vy = 0;
        scrolled->GetScrollPixelsPerUnit(&sx, &sy);
        scrolled->GetViewStart(&vx, &vy);
        const wxRect in_virtual(rect.x - inside.x + vx * sx, rect.y - inside.y + vy * sy, rect.width, rect.height);
        EXPECT_TRUE(wxRect(wxPoint(0, 0), parent->GetVirtualSize()).Inflate(1).Contains(in_virtual))
            << where << ": \"" << text_of(control->GetLabel()) << "\" outside its scrolled area";
        rect = inside.Intersects(rect) ? inside.Intersect(rect) : wxRect(inside.GetPosition(), wxSize(1, 1));
        continue;
      }
      EXPECT_TRUE(wxRect(inside).Inflate(1).Contains(rect))
          << where << ": " << text_of(control->GetClassInfo()->GetClassName()) << " \"" << text_of(control->GetLabel())
          << "\" cut off by " << text_of(parent->GetClassInfo()->GetClassName());
      if (parent == dialog) break;
    }
    EXPECT_GE(control->GetScreenRect().width, control->GetBestSize().x * 0.9 - 1)
        << where << ": \"" << text_of(control->GetLabel()) << "\" narrower than it needs";
  }
  EXPECT_GT(checked, 8) << where;
}


class PlatersOnScreen : public testing::TestWithParam<ScreenSize> {};

INSTANTIATE_TEST_SUITE_P(Screens, PlatersOnScreen, testing::ValuesIn(kScreens),
                         [](const testing::TestParamInfo<ScreenSize>& info) { return screen_name(info.param); });

}  // namespace

// Both plater dialogs with objects on the plate fit the screen whole, every control in view,
// and leave their pictures.
TEST_P(PlatersOnScreen, BothPlatersFitWithObjects) {
  if (!in_child()) {
    ASSERT_TRUE(screen_test::run_on_screen(GetParam(), true));
    return;
  }
  const std::string screen = screen_name(GetParam());
  ASSERT_EQ(wxGetDisplaySize(), wxSize(GetParam().width, GetParam().height));
  const fs::path shots = "/tmp/shots";
  fs::create_directories(shots);
  {
    StlDialog d;
    settle(d.dialog);
    d.p->load_file(fixture("cube20_ascii.stl"));
    d.p->load_file(fixture("cube20_ascii.stl"));
    stl cube(fixture("cube20_ascii.stl"));
    Scratch scratch;
    const std::string tall = scratch.path("tower.stl");
    emitstl(tall, cube.scale(Vec3(1, 1.5, 2.5)).facets());
    d.p->load_file(tall);
    d.p->autoplate();
    d.p->rotate_shape(20);
    pump(300);
    expect_all_visible(d.dialog, "STL plater on " + screen);
    EXPECT_TRUE(gui_test::save_screenshot(d.dialog, (shots / ("stl_plater_" + screen + ".png")).string()));
  }
  {
    GcodeDialog d;
    settle(d.dialog);
    d.p->load_file(fixture("cube20_slic3r.gcode"));
    d.p->load_file(fixture("cube20_prusaslicer.gcode"));
    d.p->autoplate();
    pump(300);
    expect_all_visible(d.dialog, "G-code plater on " + screen);
    EXPECT_TRUE(gui_test::save_screenshot(d.dialog, (shots / ("gcode_plater_" + screen + ".png")).string()));
  }
  {
    PlaterOptions options;
    options.force_2d = true;
    StlDialog d(options);
    settle(d.dialog);
    d.p->load_file(fixture("cube20_ascii.stl"));
    d.p->load_file(fixture("cube20_binary.stl"));
    d.p->autoplate();
    d.p->rotate_shape(30);
    pump(300);
    expect_all_visible(d.dialog, "2D STL plater on " + screen);
    EXPECT_TRUE(gui_test::save_screenshot(d.dialog, (shots / ("stl_plater_2d_" + screen + ".png")).string()));
  }
}
