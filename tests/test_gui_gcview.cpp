// The 3D viewer in real windows under X with Mesa: the embedded viewer and the separate frame
// loading real slicer output layer by layer, the layer keys, the wheel, the slider and its status,
// progress marking, the frame sharing the embedded viewer's finished model, a GL error disabling
// the view while the window goes on, and the main window choosing the 3D viewers.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/frame.h>
#include <wx/slider.h>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>

#include "ambrel/base/log.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "gui_fixture.hpp"
#include "tolvane_fixture.hpp"

using namespace ambrel;
using namespace ambrel::gui;
using gui_test::pump;
using gui_test::pump_until;

namespace {

std::string fixture(const char* name) { return std::string(AMBREL_FIXTURES) + "/" + name; }

std::shared_ptr<GCode> cube() {
  static std::shared_ptr<GCode> program = load_program_for_view(fixture("cube20_prusaslicer.gcode"));
  return program;
}

// Runs a viewer's layer-by-layer loader to its end, as the window's feeder thread does.
void feed(BaseViz& viewer, std::shared_ptr<const GCode> program) {
  auto loader = viewer.addfile_perlayer(std::move(program), true);
  size_t expected = 0;
  while (auto index = loader->next()) ASSERT_EQ(*index, expected++);
}

void key(wxWindow* canvas, int code) {
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = code;
  event.SetEventObject(canvas);
  canvas->GetEventHandler()->ProcessEvent(event);
}

void wheel(wxWindow* canvas, int rotation, bool shift, bool ctrl, long timestamp) {
  wxMouseEvent event(wxEVT_MOUSEWHEEL);
  event.m_wheelRotation = rotation;
  event.m_wheelDelta = 120;
  event.m_shiftDown = shift;
  event.m_controlDown = ctrl;
  event.SetTimestamp(timestamp);
  event.SetPosition(wxPoint(100, 100));
  event.SetEventObject(canvas);
  canvas->GetEventHandler()->ProcessEvent(event);
}

// A frame holding one embedded 3D viewer, loaded with the cube.
struct Embedded : ::testing::Test {
  wxFrame* frame = nullptr;
  GcodeViewMainWrapper* view = nullptr;
  ViewColours colours{{"gcview_color_tool0", {0, 0, 1, 1}}};

  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "3D", wxDefaultPosition, wxSize(500, 500));
    view = new GcodeViewMainWrapper(frame, default_build_dimensions, &colours, false, 0, {10, 50});
    frame->Show();
    pump(100);
  }
  void TearDown() override {
    frame->Destroy();
    pump(50);
  }
  std::shared_ptr<GModel> load() {
    feed(*view, cube());
    auto model = view->current_model();
    EXPECT_TRUE(model && model->fully_loaded());
    view->DrawCanvas();  // uploads every layer
    return model;
  }
};

}  // namespace

TEST_F(Embedded, LayerKeysAndWheelStepThroughTheDrawnLayers) {
  // no model yet: keys and the wheel change nothing and break nothing
  key(view->canvas, 'C');
  key(view->canvas, 'U');
  wheel(view->canvas, 120, true, false, 1);

  auto model = load();
  ASSERT_TRUE(model);
  const uint32_t all = model->max_layers() + 1;
  ASSERT_GT(all, 20u);
  EXPECT_EQ(model->layers_loaded(), model->max_layers());
  EXPECT_EQ(model->num_layers_to_draw(), all);  // every layer, none selected
  EXPECT_EQ(model->color_tool0, (gl::Color{0, 0, 1, 1}));  // the window's colours

  struct Step {
    const char* what;
    std::function<void()> act;
    uint32_t want;
  };
  long stamp = 10;
  const std::vector<Step> steps = {
      {"U with all layers shown", [&] { key(view->canvas, 'U'); }, all},
      {"D selects the top layer", [&] { key(view->canvas, 'D'); }, all - 1},
      {"Down arrow", [&] { key(view->canvas, WXK_DOWN); }, all - 2},
      {"Shift+Ctrl wheel down: ten layers", [&] { wheel(view->canvas, -120, true, true, ++stamp); }, all - 12},
      {"the same turn again is ignored", [&] { wheel(view->canvas, -120, true, true, stamp); }, all - 12},
      {"Shift wheel up: one layer", [&] { wheel(view->canvas, 120, true, false, ++stamp); }, all - 11},
      {"E steps up", [&] { key(view->canvas, 'E'); }, all - 10},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(model->num_layers_to_draw(), s.want) << s.what;
  }
  for (int i = 0; i < 10; ++i) wheel(view->canvas, -120, true, true, ++stamp);
  EXPECT_EQ(model->num_layers_to_draw(), 1u) << "stops at the first layer";
  for (int i = 0; i < 10; ++i) wheel(view->canvas, 120, true, true, ++stamp);
  EXPECT_EQ(model->num_layers_to_draw(), all) << "stops at all layers";

  // C shows the chosen layer alone, and again all
  key(view->canvas, 'C');
  EXPECT_TRUE(model->only_current);
  key(view->canvas, 'C');
  EXPECT_FALSE(model->only_current);

  // the wheel without Shift zooms, once per turn
  const double zoom = view->camera.zoom_factor();
  wheel(view->canvas, 120, false, false, ++stamp);
  wheel(view->canvas, 120, false, false, stamp);
  EXPECT_DOUBLE_EQ(view->camera.zoom_factor(), zoom * 1.05);
  key(view->canvas, WXK_PAGEDOWN);
  EXPECT_DOUBLE_EQ(view->camera.zoom_factor(), zoom * 1.05 * 1.1);
}

TEST_F(Embedded, PrintProgressAndPrinterLayerMarkTheModel) {
  auto model = load();
  ASSERT_TRUE(model);
  auto slices = cube()->view()->slices();
  ASSERT_GT(slices.size(), 5u);
  // the last line of the fifth layer: everything up to it is printed
  const auto& slice = *slices[4];
  view->set_current_gline(slice.end - 1);
  EXPECT_EQ(model->printed_until, model->moves_through_line(slice.end - 1));
  EXPECT_GT(model->printed_until, 0u);
  view->setlayer(slice.layer);
  EXPECT_EQ(model->num_layers_to_draw(), model->drawn_layer_of(slice.layer));
  EXPECT_TRUE(pump_until([&] {
    view->DrawCanvas();
    return !view->gl_broken;
  }));
}

namespace {
// Where a bed point lands in a snapshot of the view (image rows run top down).
wxPoint pixel_of(GcodeViewPanel& view, double x, double y, double z) {
  const glm::dvec4 viewport(0, 0, view.camera.width(), view.camera.height());
  glm::dvec3 p = glm::project(glm::dvec3(x, y, z), view.get_modelview_mat(true), view.camera.projection(), viewport);
  return {int(std::lround(p.x)), view.camera.height() - 1 - int(std::lround(p.y))};
}

wxColour at(const wxImage& image, wxPoint p) {
  return {image.GetRed(p.x, p.y), image.GetGreen(p.x, p.y), image.GetBlue(p.x, p.y)};
}

bool near(const wxColour& a, const wxColour& b, int tolerance) {
  return std::abs(a.Red() - b.Red()) <= tolerance && std::abs(a.Green() - b.Green()) <= tolerance &&
         std::abs(a.Blue() - b.Blue()) <= tolerance;
}

// Whether a pixel within one of p has colour c (a 1-pixel grid line may round either way).
bool near_pixel(const wxImage& image, wxPoint p, const wxColour& c, int tolerance) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (near(at(image, {p.x + dx, p.y + dy}), c, tolerance)) return true;
  return false;
}
}  // namespace

// The cube seen from the default camera: its paths where the bed puts them, the bed's grid lines
// blended over the background, the background elsewhere; printed layers in the printed colours.
TEST_F(Embedded, DrawsTheCubeOnTheBedGrid) {
  auto model = load();
  ASSERT_TRUE(model);
  wxImage image = view->snapshot();
  ASSERT_TRUE(image.IsOk());
  const auto shots = std::filesystem::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(image.SaveFile((shots / "gcview-snapshot.png").string(), wxBITMAP_TYPE_PNG));
  const wxColour background(250, 250, 199);
  // the path colour of tool 0 (blue here), lit
  const wxColour top = at(image, pixel_of(*view, 100, 100, 20));
  EXPECT_GT(top.Blue(), 150) << top.GetAsString();
  EXPECT_LT(top.Red(), 120) << top.GetAsString();
  // a major grid line (every 50 mm): its colour at alpha 0.33 over the background
  EXPECT_TRUE(near_pixel(image, pixel_of(*view, 50, 170, 0), wxColour(225, 241, 165), 10));
  // between the lines: the background
  EXPECT_EQ(at(image, pixel_of(*view, 37, 163, 0)), background);
  EXPECT_EQ(at(image, {2, 2}), background);

  // printed through the tenth layer, the fifth chosen: it shows in the printed current colour
  auto slices = cube()->view()->slices();
  view->set_current_gline(slices[9]->end - 1);
  view->setlayer(slices[4]->layer);
  image = view->snapshot();
  const wxColour current = at(image, pixel_of(*view, 100, 100, slices[4]->z.value_or(1)));
  EXPECT_GT(current.Green(), current.Red() + 20) << current.GetAsString();
  EXPECT_GT(current.Green(), current.Blue() + 20) << current.GetAsString();
}

namespace {
void mouse(wxWindow* canvas, wxEventType type, wxPoint at, bool left_down) {
  wxMouseEvent event(type);
  event.m_leftDown = left_down;
  event.SetPosition(at);
  event.SetEventObject(canvas);
  canvas->GetEventHandler()->ProcessEvent(event);
}

bool same_pixels(const wxImage& a, const wxImage& b) {
  return a.IsOk() && b.IsOk() && a.GetSize() == b.GetSize() &&
         std::equal(a.GetData(), a.GetData() + size_t(a.GetWidth()) * size_t(a.GetHeight()) * 3, b.GetData());
}
}  // namespace

// While a drag turns the view the model is drawn quickly as lines; once the view is still again
// (the button let go, or no motion for a moment) it is the full model, pixel for pixel what a view
// that never moved shows.
TEST_F(Embedded, TheStillViewAfterADragIsTheViewBeforeIt) {
  ASSERT_TRUE(load());
  const wxImage before = view->snapshot();
  ASSERT_TRUE(before.IsOk());
  mouse(view->canvas, wxEVT_LEFT_DOWN, {100, 100}, true);
  mouse(view->canvas, wxEVT_MOTION, {100, 100}, true);
  mouse(view->canvas, wxEVT_MOTION, {160, 130}, true);
  EXPECT_TRUE(view->moving());
  const wxImage dragging = view->snapshot();
  // held still without letting go: the full model at the turned angle
  ASSERT_TRUE(pump_until([&] { return !view->moving(); }, 2000));
  const wxImage turned = view->snapshot();
  EXPECT_FALSE(same_pixels(dragging, turned)) << "the quick form while moving";
  EXPECT_FALSE(same_pixels(turned, before));
  // back to where it started, and let go
  mouse(view->canvas, wxEVT_MOTION, {100, 100}, true);
  EXPECT_TRUE(view->moving());
  EXPECT_FALSE(same_pixels(view->snapshot(), before)) << "the quick form while moving";
  mouse(view->canvas, wxEVT_LEFT_UP, {100, 100}, false);
  EXPECT_FALSE(view->moving());
  const wxImage after = view->snapshot();
  EXPECT_TRUE(same_pixels(after, before));
  const auto shots = std::filesystem::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  dragging.SaveFile((shots / "gcview-dragging.png").string(), wxBITMAP_TYPE_PNG);
  turned.SaveFile((shots / "gcview-turned-still.png").string(), wxBITMAP_TYPE_PNG);
}

// Looking straight down during a print: three quarters printed, the layers still to come are
// faint over the printed part, so the cube shows mostly in the printed colour (before, the top
// layers in the tool's colour hid it until the print was over).
TEST_F(Embedded, ProgressShowsFromAboveWhilePrinting) {
  auto model = load();
  ASSERT_TRUE(model);
  auto slices = cube()->view()->slices();
  std::vector<std::shared_ptr<const LayerSlice>> drawn;
  for (auto& slice : slices)
    if (!slice->moves().empty()) drawn.push_back(slice);
  ASSERT_GT(drawn.size(), 20u);
  const auto& at75 = *drawn[drawn.size() * 3 / 4];
  const double top = drawn.back()->z.value_or(20);
  // the cube's square seen from above, a little inside its walls
  const wxPoint a = pixel_of(*view, 92, 92, top), b = pixel_of(*view, 108, 108, top);
  auto count = [&](const wxImage& image) {
    std::pair<int, int> green_blue{0, 0};
    for (int y = std::min(a.y, b.y); y <= std::max(a.y, b.y); ++y)
      for (int x = std::min(a.x, b.x); x <= std::max(a.x, b.x); ++x) {
        const wxColour c = at(image, {x, y});
        green_blue.first += c.Green() > c.Blue() + 30 && c.Green() > c.Red() + 30;
        green_blue.second += c.Blue() > c.Green() + 30 && c.Blue() > c.Red() + 30;
      }
    return green_blue;
  };
  struct Case {
    const char* what;
    size_t printed_line;  // flat index of the last line sent; 0: none
    float ahead_opacity;
    bool mostly_printed;
    const char* shot;
  };
  const Case cases[] = {
      {"nothing printed: the tool's colour", 0, 0.2f, false, nullptr},
      {"three quarters printed: the printed colour through the faint top layers", at75.end - 1, 0.2f, true,
       "gcview-progress-75.png"},
      {"the same with the layers above drawn as they are: hidden", at75.end - 1, 1.0f, false,
       "gcview-progress-75-opaque.png"},
      {"all printed", slices.back()->end - 1, 0.2f, true, nullptr},
  };
  std::filesystem::create_directories("/tmp/shots");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model->printed_until = 0;
    if (c.printed_line) view->set_current_gline(c.printed_line);
    model->ahead_opacity = c.ahead_opacity;
    EXPECT_EQ(model->num_layers_to_draw(), model->max_layers() + 1) << "no layer selected";
    wxImage image = view->snapshot();
    ASSERT_TRUE(image.IsOk());
    if (c.shot) image.SaveFile(std::string("/tmp/shots/") + c.shot, wxBITMAP_TYPE_PNG);
    auto [green, blue] = count(image);
    if (c.mostly_printed)
      EXPECT_GT(green, 4 * blue) << green << " printed, " << blue << " in the tool's colour";
    else
      EXPECT_GT(blue, 4 * green) << green << " printed, " << blue << " in the tool's colour";
  }
  // the same three quarters seen turned and tilted, closer: the faint layers stand over the
  // printed ones (a picture to look at)
  model->printed_until = 0;
  view->set_current_gline(at75.end - 1);
  model->ahead_opacity = 0.2f;
  gl::Orbit orbit;
  orbit.angle_z = 0.6;
  orbit.angle_x = 0.9;
  view->basequat = orbit.rotation();
  view->camera.zoom(4.0, std::nullopt);
  wxImage turned = view->snapshot();
  ASSERT_TRUE(turned.IsOk());
  turned.SaveFile("/tmp/shots/gcview-progress-75-turned.png", wxBITMAP_TYPE_PNG);
}

TEST_F(Embedded, SeparateFrameSharesTheFinishedModel) {
  auto model = load();
  ASSERT_TRUE(model);
  auto* window = new GcodeViewFrame(nullptr, "G-Code Viewer", default_build_dimensions, view, &colours);
  window->Show();
  window->addfile(cube());
  ASSERT_TRUE(pump_until([&] { return window->current_model() != nullptr; }));
  auto copy = window->current_model();
  ASSERT_NE(copy, model);
  ASSERT_EQ(copy->layers().size(), model->layers().size());
  EXPECT_EQ(copy->layers().front().get(), model->layers().front().get());  // the same arrays, not copies
  // the two views' contexts share their GL objects: the copy draws from the embedded model's
  // buffers, uploaded once, and neither keeps the arrays on the CPU side
  EXPECT_TRUE(window->glpanel->shares_gl());
  const wxImage seen = window->glpanel->snapshot();
  ASSERT_TRUE(seen.IsOk());
  EXPECT_TRUE(model->arrays_released());
  EXPECT_TRUE(copy->initialized()) << "nothing of its own to upload";
  const wxPoint middle = pixel_of(*window->glpanel, 100, 100, 20);
  EXPECT_GT(at(seen, middle).Blue(), 150) << "the cube in the window's tool colour";
  const int top = int(copy->max_layers()) + 1;
  EXPECT_EQ(window->layerslider()->GetMin(), 1);
  EXPECT_EQ(window->layerslider()->GetMax(), top);
  EXPECT_EQ(window->layerslider()->GetValue(), top);
  EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Last layer: Object complete");

  window->layerslider()->SetValue(3);
  wxCommandEvent slide(wxEVT_SLIDER, window->layerslider()->GetId());
  window->process_slider(slide);
  EXPECT_EQ(copy->num_layers_to_draw(), 3u);
  const double z = copy->layers()[2]->slice->z.value_or(0);
  EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), wxString::Format("Layer 3:  Z = %.3f mm", z));
  EXPECT_EQ(model->num_layers_to_draw(), model->max_layers() + 1) << "the embedded view keeps its own choice";

  // the embedded viewer goes first: the frame's copy still draws
  frame->Destroy();
  frame = new wxFrame(nullptr, wxID_ANY, "placeholder");
  pump(50);
  window->glpanel->DrawCanvas();
  EXPECT_FALSE(window->glpanel->gl_broken);
  window->Destroy();
  pump(50);
}

// The frame's Inject and Edit tools hand the layer chosen on to their hooks, as the 2D window's do:
// the program, the drawn layer (from 1) and its program layer; with all layers shown, nothing
// but the error.
TEST_F(Embedded, InjectAndEditToolsHandOnTheLayerShown) {
  ASSERT_TRUE(load());
  auto* window = new GcodeViewFrame(nullptr, "G-Code Viewer", default_build_dimensions, view, &colours);
  window->Show();
  window->addfile(cube());
  ASSERT_TRUE(pump_until([&] { return window->current_model() != nullptr; }));
  auto model = window->current_model();
  struct Got {
    std::shared_ptr<const GCode> program;
    int viz_layer;
    size_t layer;
  };
  std::optional<Got> injected, edited;
  window->glpanel->inject_hook = [&](std::shared_ptr<const GCode> g, int v, size_t l) { injected = Got{g, v, l}; };
  window->glpanel->editlayer_hook = [&](std::shared_ptr<const GCode> g, int v, size_t l) { edited = Got{g, v, l}; };
  std::string logged;
  set_log_sink([&](LogLevel, std::string_view text) { logged += std::string(text) + "\n"; });
  struct Case {
    const char* what;
    int tool;
    std::optional<Got>* got;
    uint32_t drawn;  // the layer chosen; max_layers() + 1: all
    const char* error;
  };
  const uint32_t all = model->max_layers() + 1;
  const Case cases[] = {
      {"inject at the third layer", TOOL_INJECT, &injected, 3, nullptr},
      {"edit the tenth", TOOL_EDIT, &edited, 10, nullptr},
      {"inject with all layers shown", TOOL_INJECT, &injected, all, "Invalid layer for injection"},
      {"edit with all layers shown", TOOL_EDIT, &edited, all, "Invalid layer for edition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    injected.reset(), edited.reset(), logged.clear();
    window->layerslider()->SetValue(int(c.drawn));
    wxCommandEvent slide(wxEVT_SLIDER, window->layerslider()->GetId());
    window->process_slider(slide);
    wxCommandEvent tool(wxEVT_TOOL, c.tool);
    window->GetEventHandler()->ProcessEvent(tool);
    if (c.error) {
      EXPECT_FALSE(injected || edited);
      EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
      continue;
    }
    ASSERT_TRUE(c.got->has_value());
    EXPECT_FALSE((c.got == &injected ? edited : injected).has_value());
    EXPECT_EQ((*c.got)->program, cube());
    EXPECT_EQ((*c.got)->viz_layer, int(c.drawn));
    EXPECT_EQ((*c.got)->layer, model->layers()[c.drawn - 1]->slice->layer);
    EXPECT_EQ(logged, "");
  }
  set_log_sink({});
  window->Destroy();
  pump(50);
}

TEST_F(Embedded, AGlErrorDisablesTheViewAndTheRestGoesOn) {
  auto model = load();
  std::string logged;
  set_log_sink([&](LogLevel, std::string_view text) { logged += std::string(text) + "\n"; });
  ASSERT_TRUE(view->canvas->SetCurrent(*view->context));
  glEnable(0xFFFF);  // not a capability: GL_INVALID_ENUM
  view->DrawCanvas();
  set_log_sink({});
  EXPECT_TRUE(view->gl_broken);
  EXPECT_NE(logged.find("OpenGL failed, disabling it:"), std::string::npos) << logged;
  // the viewer still takes keys and loads; it only draws nothing
  key(view->canvas, 'D');
  EXPECT_EQ(model->num_layers_to_draw(), model->max_layers());
  view->DrawCanvas();
  feed(*view, cube());
  EXPECT_TRUE(view->current_model()->fully_loaded());
}

// The main window's default viewer is the 3D one; with viz3d the separate window is 3D too and
// takes the embedded viewer's model once the load is over.
using MainWindow3D = gui_test::Window;
TEST_F(MainWindow3D, ShowsTheProgramIn3D) {
  gui_test::write_text(rc, "set rpc_server False\nset viz3d True\n");
  open();
  auto* embedded = dynamic_cast<GcodeViewMainWrapper*>(w->gviz);
  ASSERT_NE(embedded, nullptr) << logtext();
  auto* separate = dynamic_cast<GcodeViewFrame*>(w->viz_window());
  ASSERT_NE(separate, nullptr) << logtext();
  w->do_load(fixture("cube20_slic3r.gcode"));
  ASSERT_TRUE(pump_until(
      [&] {
        auto a = embedded->current_model(), b = separate->current_model();
        return a && a->fully_loaded() && b && !b->layers().empty() && b->layers().size() == a->layers().size();
      },
      20000))
      << logtext();
  EXPECT_EQ(separate->current_model()->layers().back().get(), embedded->current_model()->layers().back().get());
  EXPECT_EQ(logtext().find("failed to initialize"), std::string::npos) << logtext();

  const auto shots = std::filesystem::path(AMBREL_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  w->SetSize(1366, 768);
  pump(300);
  EXPECT_TRUE(gui_test::save_screenshot(w, (shots / "tolvane-3d.png").string()));
  w->show_viz_window();
  // turned and tilted, fitted to the print: the picture the README shows
  gl::Orbit orbit;
  orbit.angle_z = 0.6;
  orbit.angle_x = 0.9;
  separate->glpanel->basequat = orbit.rotation();
  separate->glpanel->orbit_angles = orbit;
  separate->glpanel->fit();
  separate->glpanel->zoom_to_center(0.5);
  pump(300);
  EXPECT_TRUE(gui_test::save_screenshot(separate, (shots / "gcview-frame.png").string()));
}

// Opening files one after another: whatever the window, its viewers and their GL buffers held
// of the earlier program is let go once the next one is shown, with the separate 3D window in use.
TEST_F(MainWindow3D, ReloadingLetsGoOfTheProgramBefore) {
  gui_test::write_text(rc, "set rpc_server False\nset viz3d True\n");
  open();
  auto* embedded = dynamic_cast<GcodeViewMainWrapper*>(w->gviz);
  auto* separate = dynamic_cast<GcodeViewFrame*>(w->viz_window());
  ASSERT_TRUE(embedded && separate) << logtext();
  w->show_viz_window();
  auto shown = [&](const std::shared_ptr<GCode>& program) {
    return pump_until(
        [&] {
          for (GcodeViewLoader* view : {static_cast<GcodeViewLoader*>(embedded), static_cast<GcodeViewLoader*>(separate)}) {
            auto model = view->current_model();
            if (view->current_program() != program || !model || !model->fully_loaded() || !model->initialized())
              return false;
          }
          return true;
        },
        20000);
  };
  struct Load {
    const char* file;
    std::weak_ptr<GCode> program;
    std::vector<std::shared_ptr<GModel>> models;  // held here, so their GL side can be asked about
  };
  std::vector<Load> loads{{"cube20_slic3r.gcode"}, {"cube20_prusaslicer.gcode"}, {"cube20_slic3r.gcode"}};
  for (Load& load : loads) {
    SCOPED_TRACE(load.file);
    const std::weak_ptr<GCode> before = w->fgcode.get();
    w->do_load(fixture(load.file));
    ASSERT_TRUE(pump_until([&] { return w->fgcode.get() && w->fgcode.get() != before.lock(); }, 20000)) << logtext();
    auto program = w->fgcode.get();
    ASSERT_TRUE(shown(program)) << logtext();
    load.program = program;
    load.models = {embedded->current_model(), separate->current_model()};
    for (auto& model : load.models) EXPECT_TRUE(model->holds_gl());
  }
  pump(200);
  for (size_t i = 0; i + 1 < loads.size(); ++i) {
    SCOPED_TRACE(loads[i].file);
    EXPECT_TRUE(loads[i].program.expired()) << "load " << i + 1 << ": the program is still held";
    for (auto& model : loads[i].models) EXPECT_FALSE(model->holds_gl()) << "load " << i + 1 << ": GL buffers kept";
  }
  for (auto& model : loads.back().models) EXPECT_TRUE(model->holds_gl());
}

// On a display without OpenGL (an X server without its GLX extension) the window still opens:
// both 3D viewers fall back to the 2D ones with the error text, and the program keeps running.
TEST(NoOpenGL, TheWindowFallsBackTo2D) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("ambrel-noglx-" + std::to_string(::getpid()));
  fs::create_directories(home);
  gui_test::write_text(home / "rc", "set rpc_server False\nset viz3d True\n");
  // a private X server without GLX, with its own access cookie; started afresh a few times when
  // the program could not reach it (servers started by tests running beside this one may race
  // it for a display number)
  const std::string script = fmt::format(
      R"sh(# no descriptor of the test runner goes to the X server: a server left behind holding one would
# keep the runner waiting for the end of the output of this test (no quotes here: bash -c quotes)
for fd in /proc/$$/fd/*; do fd=${{fd##*/}}; [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done 2>/dev/null
for attempt in 1 2 3 4; do
  # the status of the program itself, not of xvfb-run (which may report trouble cleaning up)
  HOME="{0}" xvfb-run -a -f "{0}/xauth" -e "{0}/xvfb.err" -s "-extension GLX -nolisten tcp -screen 0 1024x768x24" \
    sh -c "timeout -s INT 8 \"{1}/tolvane\" -c \"{0}/rc\"; echo \$? > \"{0}/status\"" > "{0}/out" 2>&1
  pkill -f -- "Xvfb .*-auth {0}/xaut[h]" 2>/dev/null  # a server xvfb-run left behind (not this script)
  status=$(cat "{0}/status" 2>/dev/null || echo 1)
  grep -q "Falling back to 2D view" "{0}/out" && break
  sleep 0.$((RANDOM % 9 + 1))
done
exit $status)sh",
      home.string(), AMBREL_BIN_DIR);
  const int status = std::system(("bash -c '" + script + "'").c_str());
  const std::string out = gui_test::read_text(home / "out") + "\n[X server]\n" + gui_test::read_text(home / "xvfb.err");
  // still running when it was told to stop (timeout's 124), then it closed on the interrupt
  EXPECT_EQ(WEXITSTATUS(status), 124) << out;
  size_t fallbacks = 0;
  for (size_t at = out.find("Falling back to 2D view"); at != std::string::npos;
       at = out.find("Falling back to 2D view", at + 1))
    ++fallbacks;
  EXPECT_EQ(fallbacks, 2u) << out;
  EXPECT_NE(out.find("3D view mode requested, but we failed to initialize it."), std::string::npos) << out;
  fs::remove_all(home);
}
