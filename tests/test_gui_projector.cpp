// The layer projector's windows under X: the lift G-code and the calibration grid as tables, the
// real sliced fixtures loaded through the control window, exposure cycles with a recording
// printer (lifts, extra G-code, layers shown), Pause/Continue/Stop and a printer going offline
// in the middle of a run, pixels of the display's own drawing, and the settings kept in the rc
// file of a real main window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <wx/base64.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "ambrel/console/settings.hpp"
#include "ambrel/gui/projector/displayframe.hpp"
#include "ambrel/gui/projector/settingsframe.hpp"
#include "ambrel/projector/sources.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

using namespace ambrel::gui::projector;
using ambrel::projector::JobKind;
using gui_test::pump;
using gui_test::pump_until;
using gui_test::Window;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;

std::string label_of(wxStaticText* t) { return std::string(t->GetLabel().utf8_str()); }

std::string shots_dir() {
  std::string dir = std::string(AMBREL_BIN_DIR) + "/../screenshots";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// A printer that records what it is sent; it takes lines only while online.
struct Printer {
  bool online = true;
  std::vector<std::string> sent;
  std::function<bool(const std::string&)> send() {
    return [this](const std::string& line) {
      if (!online) return false;
      sent.push_back(line);
      return true;
    };
  }
  std::function<bool()> is_online() {
    return [this] { return online; };
  }
  long count(const std::string& line) const { return std::count(sent.begin(), sent.end(), line); }
};

// A display window alone, with what it reports recorded.
struct Display {
  Printer printer;
  std::vector<std::string> statuses;
  std::vector<int> layers_shown;  // the current-layer numbers, in order
  int stops = 0, pauses = 0;
  DisplayFrame* frame = nullptr;

  explicit Display(wxSize resolution = {640, 480}, bool with_printer = true) {
    DisplayHooks hooks;
    hooks.status = [this](const std::string& s) { statuses.push_back(s); };
    hooks.set_current_layer = [this](int i) { layers_shown.push_back(i); };
    hooks.stop_present = [this] { ++stops; };
    hooks.paused = [this] { ++pauses; };
    frame = with_printer ? new DisplayFrame(nullptr, printer.send(), printer.is_online(), hooks, resolution)
                         : new DisplayFrame(nullptr, {}, {}, hooks, resolution);
    frame->Show();
    pump(20);
  }
  ~Display() {
    frame->Destroy();
    pump(20);
  }
  bool ended() const { return !statuses.empty() && statuses.back() == "End"; }
};

// The first `n` layers of the Slic3r fixture (20 mm squares).
std::vector<std::string> svg_layers(std::size_t n) {
  auto job = ambrel::projector::parse_svg(kFixtures + "/cube20_slic3r.svg");
  EXPECT_TRUE(job) << job.error();
  job->layers.resize(std::min(n, job->layers.size()));
  return job->layers;
}

CycleSettings short_cycle(std::size_t layers, double interval = 0.02, double pause = 0.01) {
  CycleSettings c;
  c.layers = svg_layers(layers);
  c.interval = interval;
  c.pause = pause;
  c.overshoot = 3.0;
  c.thickness = 0.1;
  c.z_axis_rate = 200;
  c.size = {640, 480};
  return c;
}

void prepare_svg(DisplayFrame& d) {
  d.slicer = JobKind::Slic3r;
  d.projected_width = 64;  // 10 px per mm
  d.dpi = ambrel::projector::get_dpi(640, 64);
}

// The display's frame image as pixels.
wxImage pixels(const DisplayFrame& d) { return d.frame_image().ConvertToImage(); }
bool is_red(const wxImage& i, int x, int y) {
  return i.GetRed(x, y) > 200 && i.GetGreen(x, y) < 60 && i.GetBlue(x, y) < 60;
}
bool is_black(const wxImage& i, int x, int y) {
  return i.GetRed(x, y) == 0 && i.GetGreen(x, y) == 0 && i.GetBlue(x, y) == 0;
}

// The main window as the control window sees it: a settings registry of its own, the recording
// printer, the rc lines written and what the reporter was told.
struct Host : ambrel::gui::ToolHost {
  ambrel::Settings settings;
  Printer printer;
  std::map<std::string, std::string> saved;
  std::vector<std::string> reported;
  ambrel::Settings& tool_settings() override { return settings; }
  void save_setting(const std::string& name, const std::string& value) override {
    settings._set(name, value);
    saved[name] = value;
  }
  bool send_line(const std::string& line) override { return printer.send()(line); }
  bool printer_online() const override { return printer.online; }
  bool printer_printing() const override { return false; }
  bool printer_paused() const override { return false; }
  void load_file(const std::string& path) override { reported.push_back("load " + path); }
  void show_status(const std::string& text) override { reported.push_back(text); }
  void report(const std::string& text) override { reported.push_back(text); }
  void report_error(const std::string& text) override { reported.push_back(text); }
};

// A control window alone, over a host of its own.
struct Control : Host {
  SettingsFrame* frame = nullptr;
  Control() {
    ambrel::add_console_settings(settings);
    frame = new SettingsFrame(nullptr, *this);
    alive = frame;
    pump(50);
  }
  ~Control() {
    if (alive) frame->on_close();
    pump(50);
  }
  wxWeakRef<SettingsFrame> alive;  // gone once the tool closed itself
  std::string status() const { return label_of(frame->status_text); }
};

}  // namespace

// ---- tables ----

TEST(ProjectorLift, CommandsPerDirection) {
  struct Case {
    int direction;
    double overshoot, thickness;
    const char* prelift;
    const char* postlift;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 3.0, 0.1, "", "", {"G91", "G1 Z-3.000 F200", "G1 Z2.900 F200", "G90"}},
      {1, 3.0, 0.1, "", "", {"G91", "G1 Z3.000 F200", "G1 Z-2.900 F200", "G90"}},
      {1, 0.0, 0.1, "", "", {"G91", "G1 Z0.000 F200", "G1 Z0.100 F200", "G90"}},
      {0, 0.05, 0.1, "", "", {"G91", "G1 Z-0.050 F200", "G1 Z-0.050 F200", "G90"}},
      // empty and blank lines of the extra G-code are left out, CR LF line ends too
      {0,
       3.0,
       0.1,
       "M400\n\n  \r\nM106 S0\r\n",
       "\nM107",
       {"G91", "M400", "M106 S0", "G1 Z-3.000 F200", "G1 Z2.900 F200", "M107", "G90"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[1]);
    EXPECT_EQ(lift_commands(c.direction, c.overshoot, c.thickness, 200, c.prelift, c.postlift), c.lines);
  }
  EXPECT_EQ(gcode_problem("G28\r\nM106 S255\t; fan"), "");
  EXPECT_EQ(gcode_problem("G28\nM117 a\x1b[2Jb"), "Line 2 of the extra G-code holds a control character.");
}

TEST(ProjectorGrid, LinesEveryTenMillimetres) {
  struct Case {
    int x, y;
    double width;
    std::vector<int> xs, ys;
  } cases[] = {
      {1920, 1080, 100, {192, 384, 576, 768, 960, 1152, 1344, 1536, 1728, 1920}, {192, 384, 576, 768, 960}},
      {1024, 768, 20, {512, 1024}, {512}},  // 15 mm high: one horizontal line
      {1024, 768, 12, {}, {}},              // 9 mm high: no pair of lines, so none at all
      {1024, 768, 9.9, {}, {}},
      {0, 768, 100, {}, {}},
      {1024, 768, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "x" << c.y << " over " << c.width);
    GridLines g = grid_lines(c.x, c.y, c.width);
    EXPECT_EQ(g.x, c.xs);
    EXPECT_EQ(g.y, c.ys);
  }
}

TEST(ProjectorText, EstimatesAndKeptGcode) {
  EXPECT_EQ(format_estimate(0), "00:00:00");
  EXPECT_EQ(format_estimate(90 * 12.5), "00:18:45");
  EXPECT_EQ(format_estimate(25 * 3600 + 61), "01:01:01");  // hours counted modulo 24
  EXPECT_EQ(format_estimate(-5), "00:00:00");
  EXPECT_EQ(escape_gcode("G28\r\nM106 S0\n"), "G28\\nM106 S0\\n");
  EXPECT_EQ(unescape_gcode("G28\\nM106 S0\\n"), "G28\nM106 S0\n");
  EXPECT_EQ(unescape_gcode("a\\b\\"), "a\\b\\");
}

// ---- drawing ----

TEST(ProjectorDisplay, CalibrationGridIsDrawnInRed) {
  Display d({1920, 1080});
  d.frame->projected_width = 100;
  d.frame->slicer = JobKind::Calibrate;
  ASSERT_TRUE(d.frame->draw_layer({}));
  EXPECT_TRUE(d.frame->image_shown());
  wxImage img = pixels(*d.frame);
  ASSERT_EQ(img.GetSize(), wxSize(1920, 1080));
  EXPECT_TRUE(img.SaveFile(wxString::FromUTF8(shots_dir() + "/projector-grid.png"), wxBITMAP_TYPE_PNG));
  // the frame's edges, solid
  for (int y : {100, 500, 1000}) EXPECT_TRUE(is_red(img, 1, y)) << y;
  for (int x : {100, 1000, 1800}) EXPECT_TRUE(is_red(img, x, 1078)) << x;
  // the dotted lines every 192 px: some red along each, black between them
  auto red_along = [&](bool vertical, int at, int from = 20, int to = 1000) {
    int n = 0;
    for (int t = from; t < to; ++t) n += vertical ? is_red(img, at, t) : is_red(img, t, at);
    return n;
  };
  for (int x : {192, 576, 1728}) EXPECT_GT(red_along(true, x), 200) << x;
  for (int y : {192, 960}) EXPECT_GT(red_along(false, y), 200) << y;
  EXPECT_EQ(red_along(true, 300, 20, 180), 0);  // between the lines
  EXPECT_TRUE(is_black(img, 300, 300));
  EXPECT_TRUE(is_black(img, 1000, 1030));  // below the last horizontal line (960)
}

TEST(ProjectorDisplay, LayersDrawnByKindRedScaleAndOffset) {
  Display d;
  prepare_svg(*d.frame);
  const auto layers = svg_layers(1);
  // the 20 mm square at 10 px per mm: 200 px, white
  ASSERT_TRUE(d.frame->draw_layer(layers[0]));
  wxImage white = pixels(*d.frame);
  EXPECT_EQ(d.statuses.back(), "Scaled width: 20.00 mm @ 200 px");
  EXPECT_EQ(white.GetRed(100, 100), 255);
  EXPECT_EQ(white.GetGreen(100, 100), 255);
  EXPECT_TRUE(is_black(white, 250, 100));

  // red, shifted by 10 mm, half size; then white again from the same job
  d.frame->layer_red = true;
  d.frame->offset = {10, 5};
  d.frame->scale = 0.5;
  ASSERT_TRUE(d.frame->draw_layer(layers[0]));
  wxImage red = pixels(*d.frame);
  EXPECT_EQ(d.statuses.back(), "Scaled width: 10.00 mm @ 100 px");
  EXPECT_TRUE(is_black(red, 90, 100));
  EXPECT_TRUE(is_red(red, 150, 100));
  EXPECT_TRUE(is_black(red, 210, 100));
  EXPECT_TRUE(is_black(red, 150, 40));
  d.frame->layer_red = false;
  d.frame->offset = {0, 0};
  d.frame->scale = 1;
  ASSERT_TRUE(d.frame->draw_layer(layers[0]));
  EXPECT_EQ(pixels(*d.frame).GetBlue(100, 100), 255);

  // an SL1 layer (1440 x 2560, portrait) is turned and drawn one pixel per pixel
  auto sl1 = ambrel::projector::parse_sl1(kFixtures + "/cube20.sl1");
  ASSERT_TRUE(sl1) << sl1.error();
  d.frame->resize({2560, 1440});
  d.frame->slicer = JobKind::PrusaSlicer;
  d.frame->projected_width = 120;
  d.frame->dpi = ambrel::projector::get_dpi(2560, 120);
  ASSERT_TRUE(d.frame->draw_layer(sl1->layers[10]));
  EXPECT_EQ(d.statuses.back(), "Scaled width: 120.00 mm @ 2560 px");
  wxImage turned = pixels(*d.frame);
  EXPECT_EQ(turned.GetSize(), wxSize(2560, 1440));
  EXPECT_GT(turned.GetRed(1280, 720), 200);  // the cube sits in the middle of the screen
  EXPECT_TRUE(is_black(turned, 20, 20));

  // no kind, or a file that is not there: a status, and the screen keeps what it had
  d.frame->slicer = JobKind::None;
  EXPECT_FALSE(d.frame->draw_layer(layers[0]));
  EXPECT_EQ(d.statuses.back(), "No valid file loaded.");
  d.frame->slicer = JobKind::Bitmap;
  EXPECT_FALSE(d.frame->draw_layer("/nonexistent/layer.png"));
  EXPECT_EQ(d.statuses.back(), "Cannot read the layer image /nonexistent/layer.png.");
  EXPECT_GT(pixels(*d.frame).GetRed(1280, 720), 200);
  // an image size that cannot be is refused, the old one kept
  d.frame->resize({999999, 999999});
  EXPECT_EQ(d.statuses.back(), "The projector image cannot be 999999 x 999999 pixels.");
  EXPECT_EQ(d.frame->resolution(), wxSize(2560, 1440));
}

// The first bytes of a greyscale PNG that declares `width` x `height`: signature, IHDR and an
// empty IDAT, each chunk with its CRC. Nothing can be decoded from it, and nothing needs to be.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type + data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5)) +
         chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11)) + chunk("IEND", "");
}

TEST(ProjectorDisplay, ImagesLargerThanAProjectorShowsAreNotDecoded) {
  const std::string dir = std::filesystem::temp_directory_path() / ("ambrel_display_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string huge = dir + "/layer7.png";
  {
    std::ofstream out(huge, std::ios::binary);
    out << png_header(20000, 20000);
  }
  const std::string limits = "more than a projector shows (at most 16384 pixels a side and 67108864 pixels in all).";
  Display d;
  prepare_svg(*d.frame);
  ASSERT_TRUE(d.frame->draw_layer(svg_layers(1)[0]));

  // an image layer: refused from its header, the screen keeps the layer it showed
  d.frame->slicer = JobKind::Bitmap;
  EXPECT_FALSE(d.frame->draw_layer(huge));
  EXPECT_EQ(d.statuses.back(), "The layer image layer7.png is 20000 x 20000 pixels, " + limits);
  EXPECT_EQ(pixels(*d.frame).GetRed(100, 100), 255);

  // an SVG layer embedding such an image
  d.frame->slicer = JobKind::Slic3r;
  const std::string png = png_header(30000, 30000);
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20mm\" height=\"20mm\"><image width=\"20\" "
      "height=\"20\" href=\"data:image/png;base64," +
      std::string(wxBase64Encode(png.data(), png.size()).utf8_str()) + "\"/></svg>";
  EXPECT_FALSE(d.frame->draw_layer(svg));
  EXPECT_EQ(d.statuses.back(), "Cannot draw the layer: it embeds a PNG image of 30000 x 30000 pixels, " + limits);
  EXPECT_EQ(pixels(*d.frame).GetRed(100, 100), 255);
  std::filesystem::remove_all(dir);
}

// ---- the cycle ----

TEST(ProjectorCycle, EachLayerIsShownThenLiftedWithTheExtraGcode) {
  Display d;
  prepare_svg(*d.frame);
  CycleSettings c = short_cycle(3);
  c.prelift_gcode = "M400\n\nM106 S0";
  c.postlift_gcode = "M107\n";
  d.frame->present(c);
  ASSERT_TRUE(pump_until([&] { return d.ended(); }, 6000));
  EXPECT_EQ(d.layers_shown, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.stops, 1);
  std::vector<std::string> one = {"G91", "M400", "M106 S0", "G1 Z-3.000 F200", "G1 Z2.900 F200", "M107", "G90"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(d.printer.sent, expected);
  // each layer was drawn (its width reported) and shown before it was hidden and lifted
  std::vector<std::string> steps;
  for (const std::string& s : d.statuses) {
    if (s.rfind("Scaled width", 0) == 0) steps.push_back("draw");
    if (s.rfind("Hiding", 0) == 0) steps.push_back("hide");
    if (s.rfind("Lowering", 0) == 0) steps.push_back("lift");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"draw", "hide", "lift", "draw", "hide", "lift", "draw", "hide", "lift"}));
  EXPECT_FALSE(d.frame->image_shown());
  EXPECT_FALSE(d.frame->running());
}

// The next layer is drawn ahead while the screen is dark; a drawing setting changed after that
// (the scale, here during the lift's wait) is still what the layer is shown with.
TEST(ProjectorCycle, LayerDrawnAheadFollowsAChangedScale) {
  Display d;
  prepare_svg(*d.frame);
  d.frame->present(short_cycle(2, 0.05, 0.3));
  ASSERT_TRUE(pump_until([&] { return !d.statuses.empty() && d.statuses.back().rfind("Lowering", 0) == 0; }, 3000));
  d.frame->scale = 0.5;
  ASSERT_TRUE(pump_until([&] { return d.ended(); }, 3000));
  std::vector<std::string> widths;
  for (const std::string& s : d.statuses)
    if (s.rfind("Scaled width", 0) == 0) widths.push_back(s);
  EXPECT_EQ(widths, (std::vector<std::string>{"Scaled width: 20.00 mm @ 200 px", "Scaled width: 10.00 mm @ 100 px"}));
}

TEST(ProjectorCycle, EmptyJobEndsAtOnceAndBadNumbersAreRefused) {
  Display d;
  prepare_svg(*d.frame);
  d.frame->present(short_cycle(0));
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(d.stops, 1);
  EXPECT_TRUE(d.printer.sent.empty());

  struct Case {
    std::function<void(CycleSettings&)> spoil;
    const char* status;
  } cases[] = {
      {[](CycleSettings& c) { c.interval = -1; }, "The exposure time -1 s cannot be used."},
      {[](CycleSettings& c) { c.pause = std::nan(""); }, "The blank time nan s cannot be used."},
      {[](CycleSettings& c) { c.scale = 0; }, "The scale 0 cannot be used."},
      {[](CycleSettings& c) { c.postlift_gcode = "M117 \x01"; },
       "Line 1 of the extra G-code holds a control character."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CycleSettings s = short_cycle(2);
    c.spoil(s);
    d.frame->present(s);
    EXPECT_EQ(d.statuses.back(), c.status);
    EXPECT_FALSE(d.frame->running());
    pump(100);
    EXPECT_TRUE(d.printer.sent.empty());
  }
}

TEST(ProjectorCycle, PauseAndContinueNeverDoubleOrDropALift) {
  Display d;
  prepare_svg(*d.frame);
  d.frame->present(short_cycle(4, 0.15, 0.05));
  ASSERT_TRUE(pump_until([&] { return d.layers_shown.size() == 1; }));
  // paused during the exposure: the light goes off and nothing moves
  d.frame->pause();
  EXPECT_FALSE(d.frame->image_shown());
  pump(400);
  EXPECT_TRUE(d.printer.sent.empty());
  // Continue twice, Pause and Continue again at once: still one cycle
  d.frame->resume();
  d.frame->resume();
  d.frame->pause();
  d.frame->resume();
  EXPECT_TRUE(d.frame->image_shown());
  // then toggled at odd moments through every step of the cycle
  for (int i = 0; !d.ended() && i < 400; ++i) {
    pump(23);
    d.frame->pause();
    if (i % 3 == 0) pump(15);
    d.frame->resume();
  }
  ASSERT_TRUE(pump_until([&] { return d.ended(); }, 8000));
  EXPECT_EQ(d.printer.count("G91"), 4);
  EXPECT_EQ(d.printer.count("G90"), 4);
  EXPECT_EQ(d.printer.sent.size(), 16u);
  // a layer shown again after a pause keeps its number; the numbers never go back or skip
  std::vector<int> distinct = d.layers_shown;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(d.stops, 1);
}

TEST(ProjectorCycle, StopThenStartRunsOnlyTheNewCycle) {
  Display d;
  prepare_svg(*d.frame);
  d.frame->present(short_cycle(3, 0.05, 0.05));
  ASSERT_TRUE(pump_until([&] { return d.printer.count("G91") == 1; }, 3000));
  d.frame->stop();
  EXPECT_FALSE(d.frame->image_shown());
  d.printer.sent.clear();
  d.layers_shown.clear();
  d.frame->present(short_cycle(2, 0.05, 0.05));
  ASSERT_TRUE(pump_until([&] { return d.ended(); }, 5000));
  EXPECT_EQ(d.layers_shown, (std::vector<int>{1, 2}));
  EXPECT_EQ(d.printer.count("G91"), 2);
  pump(300);
  EXPECT_EQ(d.printer.count("G91"), 2);
}

TEST(ProjectorCycle, PrinterGoingOfflinePausesBeforeTheNextLayer) {
  Display d;
  prepare_svg(*d.frame);
  d.frame->present(short_cycle(3));
  ASSERT_TRUE(pump_until([&] { return d.printer.count("G90") == 1; }, 3000));
  d.printer.online = false;
  ASSERT_TRUE(pump_until([&] { return d.pauses == 1; }, 3000));
  EXPECT_EQ(d.statuses.back(), "Printer offline – paused");
  EXPECT_TRUE(d.frame->paused());
  const auto shown = d.layers_shown;
  EXPECT_EQ(shown, (std::vector<int>{1, 2}));  // layer 2 was exposed; its lift is due
  pump(400);
  EXPECT_EQ(d.layers_shown, shown);
  // Continue while still offline pauses again; once back, the due lift comes first
  d.frame->resume();
  EXPECT_EQ(d.pauses, 2);
  d.printer.online = true;
  d.frame->resume();
  ASSERT_TRUE(pump_until([&] { return d.ended(); }, 5000));
  EXPECT_EQ(d.printer.count("G91"), 3);
  EXPECT_EQ(d.layers_shown, (std::vector<int>{1, 2, 3}));
}

TEST(ProjectorCycle, DryRunWithoutPrinterShowsEveryLayer) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "printer offline from the start" : "no printer link");
    Display d({640, 480}, link);
    d.printer.online = false;
    prepare_svg(*d.frame);
    d.frame->present(short_cycle(2));
    ASSERT_TRUE(pump_until([&] { return d.ended(); }, 5000));
    EXPECT_EQ(d.layers_shown, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.pauses, 0);
    EXPECT_TRUE(d.printer.sent.empty());
  }
}

// ---- the control window ----

TEST(ProjectorControl, LoadsTheSlicedFixtures) {
  Control c;
  SettingsFrame& f = *c.frame;
  EXPECT_EQ(f.GetTitle(), "Layer Projector Control");
  EXPECT_FALSE(f.start_button->IsEnabled());
  f.start_present();
  EXPECT_EQ(c.status(), "No model loaded!");

  f.load_path(kFixtures + "/cube20_slic3r.svg");
  ASSERT_EQ(c.status(), "40 layers found, total height 20.00 mm");
  EXPECT_EQ(label_of(f.total_layers), "40");
  EXPECT_EQ(label_of(f.filename), "cube20_slic3r.svg");
  EXPECT_DOUBLE_EQ(f.thickness->GetValue(), 0.5);
  EXPECT_DOUBLE_EQ(f.projected_x->GetValue(), 150.0);  // the drawing's width is no projected width
  EXPECT_EQ(c.saved.count("project_layer"), 0u);  // an SVG's layer height is shown, not kept
  EXPECT_EQ(f.display()->slicer, JobKind::Slic3r);
  EXPECT_TRUE(f.start_button->IsEnabled());
  // 40 layers x (2.0 + 2.5 + 0.5) s
  EXPECT_EQ(label_of(f.estimated_time), "00:03:20");

  f.load_path(kFixtures + "/cube20.sl1");
  ASSERT_EQ(c.status(), "90 layers found, total height 27.00 mm");
  EXPECT_DOUBLE_EQ(f.thickness->GetValue(), 0.3);
  EXPECT_DOUBLE_EQ(f.interval->GetValue(), 10.0);
  EXPECT_DOUBLE_EQ(f.first_layer_time->GetValue(), 15.0);
  EXPECT_EQ(f.x_resolution->GetValue(), 2560);
  EXPECT_EQ(f.y_resolution->GetValue(), 1440);
  EXPECT_DOUBLE_EQ(f.projected_x->GetValue(), 120.0);
  EXPECT_EQ(f.display()->resolution(), wxSize(2560, 1440));
  EXPECT_EQ(c.settings.get_double("project_interval"), 10.0);
  EXPECT_EQ(c.settings.get_int("project_x"), 2560);
  EXPECT_EQ(f.display()->slicer, JobKind::PrusaSlicer);
  // 90 x (10 + 2.5 + 0.5) s
  EXPECT_EQ(label_of(f.estimated_time), "00:19:30");
  const std::string sl1_folder = std::filesystem::path(f.job()->layers.front()).parent_path().string();

  f.load_path(kFixtures + "/cube20.3dlp.zip");
  ASSERT_EQ(c.status(), "90 layers found, total height 27.00 mm");  // 3DLP keeps the layer height field
  EXPECT_EQ(f.job()->kind, JobKind::Bitmap);
  EXPECT_EQ(label_of(f.total_layers), "90");
  EXPECT_FALSE(std::filesystem::exists(sl1_folder));  // the previous archive's images are gone

  // the first-layer preview draws the (turned) first image
  f.first_layer->SetValue(true);
  f.present_first_layer();
  EXPECT_EQ(c.status(), "Scaled width: 120.00 mm @ 2560 px");
  EXPECT_TRUE(f.display()->image_shown());
  EXPECT_FALSE(f.calibrate->GetValue());

  // a load that fails forgets the job
  for (const char* bad : {"/nonexistent/model.svg", "/etc/hostname"}) {
    f.load_path(bad);
    EXPECT_EQ(f.job(), nullptr);
    EXPECT_EQ(label_of(f.total_layers), "");
  }
  EXPECT_EQ(c.status(), "hostname is not a sliced svg- or zip-file.");
  f.start_present();
  EXPECT_EQ(c.status(), "No model loaded!");
}

// The projected width is the user's measurement of the projected image. A job file changes it
// only when it carries the width of the printer's image (an SL1 archive's display_width, from the
// printer profile it was sliced for); an SVG's width is that of the sliced drawing and leaves it.
TEST(ProjectorControl, LoadingAJobKeepsTheCalibratedProjectedWidth) {
  Control c;
  SettingsFrame& f = *c.frame;
  // calibrated as the user does it: the field's own event
  f.projected_x->SetValue(87.5);
  wxSpinDoubleEvent entered(wxEVT_SPINCTRLDOUBLE, f.projected_x->GetId(), 87.5);
  entered.SetEventObject(f.projected_x);
  f.projected_x->ProcessWindowEvent(entered);
  ASSERT_EQ(c.settings.get_double("project_projected_x"), 87.5);
  struct Case {
    const char* file;
    double width;        // the projected width after the load
    const char* status;  // the first layer's preview: the 20 mm cube at its true size (whole pixels)
  } cases[] = {
      {"cube20_slic3r.svg", 87.5, "Scaled width: 20.08 mm @ 235 px"},  // 1024 px over 87.5 mm
      {"cube20.sl1", 120.0, "Scaled width: 120.00 mm @ 2560 px"},      // the printer's 2560 px over 120 mm
      {"cube20_slic3r.svg", 120.0, "Scaled width: 20.02 mm @ 427 px"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    f.load_path(kFixtures + "/" + k.file);
    ASSERT_NE(f.job(), nullptr) << c.status();
    EXPECT_DOUBLE_EQ(f.projected_x->GetValue(), k.width);
    EXPECT_EQ(c.settings.get_double("project_projected_x"), k.width);
    EXPECT_DOUBLE_EQ(f.display()->projected_width, k.width);
    f.first_layer->SetValue(true);
    f.present_first_layer();
    EXPECT_EQ(c.status(), k.status);
    f.first_layer->SetValue(false);
  }
  f.save_pending();
  EXPECT_EQ(c.saved["project_projected_x"], "120.0");
}

TEST(ProjectorControl, StartPauseStopDriveTheButtonsAndTheCycle) {
  Control c;
  SettingsFrame& f = *c.frame;
  f.load_path(kFixtures + "/cube20_slic3r.svg");
  f.interval->SetValue(0.05);
  f.pause->SetValue(0.05);
  f.calibrate->SetValue(true);
  f.start_present();
  EXPECT_FALSE(f.start_button->IsEnabled());
  EXPECT_FALSE(f.load_button->IsEnabled());
  EXPECT_TRUE(f.pause_button->IsEnabled());
  EXPECT_TRUE(f.stop_button->IsEnabled());
  EXPECT_FALSE(f.calibrate->GetValue());
  EXPECT_FALSE(f.calibrate->IsEnabled());
  ASSERT_TRUE(pump_until([&] { return label_of(f.current_layer) == "1"; }));
  // 39 layers to go after this one: 39 x (0.05 + 0.05 + 0.5) s
  EXPECT_EQ(label_of(f.estimated_time), "00:00:23");

  f.pause_present();
  EXPECT_EQ(f.pause_button->GetLabel(), "Continue");
  EXPECT_EQ(c.status(), "Pause");
  EXPECT_TRUE(f.calibrate->IsEnabled());
  f.pause_present();
  EXPECT_EQ(f.pause_button->GetLabel(), "Pause");
  EXPECT_FALSE(f.calibrate->IsEnabled());
  // a new overshoot takes effect from the next lift on
  f.overshoot->SetValue(1.0);
  wxSpinDoubleEvent changed(wxEVT_SPINCTRLDOUBLE, f.overshoot->GetId(), 1.0);
  changed.SetEventObject(f.overshoot);
  f.overshoot->ProcessWindowEvent(changed);
  ASSERT_TRUE(pump_until([&] { return c.printer.count("G91") == 2; }, 4000));
  EXPECT_GE(c.printer.count("G1 Z-1.000 F200"), 1);
  EXPECT_EQ(c.printer.sent[c.printer.sent.size() - 3], "G1 Z-1.000 F200");
  f.stop_present();
  EXPECT_EQ(c.status(), "Stop");
  EXPECT_EQ(label_of(f.current_layer), "0");
  EXPECT_TRUE(f.start_button->IsEnabled());
  EXPECT_TRUE(f.load_button->IsEnabled());
  EXPECT_FALSE(f.pause_button->IsEnabled());
  EXPECT_FALSE(f.stop_button->IsEnabled());
  pump(800);
  EXPECT_EQ(c.printer.count("G91"), 2);

  // the printer leaving during the run: the window reads "Continue"
  f.start_present();
  ASSERT_TRUE(pump_until([&] { return c.printer.count("G91") == 3; }, 4000));
  c.printer.online = false;
  ASSERT_TRUE(pump_until([&] { return c.status() == "Printer offline – paused"; }, 4000));
  EXPECT_EQ(f.pause_button->GetLabel(), "Continue");
  EXPECT_TRUE(f.calibrate->IsEnabled());
  f.stop_present();
}

TEST(ProjectorControl, ResetRestoresTheDefaults) {
  Control c;
  SettingsFrame& f = *c.frame;
  f.load_path(kFixtures + "/cube20.sl1");
  f.prelift_gcode->SetValue("G4 P500");
  f.direction->SetSelection(1);
  f.red->SetValue(true);
  f.reset_defaults();
  EXPECT_EQ(c.status(), "Layer Projector settings reset");
  EXPECT_DOUBLE_EQ(f.thickness->GetValue(), 0.1);
  EXPECT_DOUBLE_EQ(f.interval->GetValue(), 2.0);
  EXPECT_EQ(f.x_resolution->GetValue(), 1024);
  EXPECT_EQ(f.y_resolution->GetValue(), 768);
  EXPECT_DOUBLE_EQ(f.projected_x->GetValue(), 100.0);
  EXPECT_DOUBLE_EQ(f.first_layer_time->GetValue(), -1.0);
  EXPECT_EQ(f.prelift_gcode->GetValue(), "");
  EXPECT_FALSE(f.red->GetValue());
  EXPECT_EQ(f.job(), nullptr);
  EXPECT_EQ(c.settings.get_double("project_projected_x"), 100.0);
  EXPECT_EQ(c.settings.get_string("project_prelift_gcode"), "");
}

TEST(ProjectorControl, ClosingTheDisplayEndsTheToolAndRemovesTheUnpackedLayers) {
  Control c;
  c.frame->load_path(kFixtures + "/cube20.3dlp.zip");
  ASSERT_NE(c.frame->job(), nullptr);
  const std::filesystem::path folder = std::filesystem::path(c.frame->job()->layers.front()).parent_path();
  EXPECT_TRUE(std::filesystem::exists(folder));
  c.frame->interval->SetValue(0.05);
  c.frame->start_present();
  ASSERT_TRUE(pump_until([&] { return label_of(c.frame->current_layer) == "1"; }));
  c.frame->display()->Close();
  EXPECT_TRUE(pump_until([&] { return !c.alive; }));
  EXPECT_FALSE(std::filesystem::exists(folder));
  pump(700);  // no step of the cycle outlives the windows
  EXPECT_TRUE(c.printer.sent.empty() || c.printer.sent.back() == "G90");
}

// The settings go into the rc file through the main window and come back with the next one.
TEST_F(Window, ProjectorSettingsAreKeptInTheRcFile) {
  open();
  auto open_projector = [&]() -> SettingsFrame* {
    wxMenuBar* bar = w->GetMenuBar();
    int id = bar->FindMenuItem("Tools", "Projector");
    EXPECT_NE(id, wxNOT_FOUND);
    wxCommandEvent item(wxEVT_MENU, id);
    w->GetEventHandler()->ProcessEvent(item);
    pump(100);
    return dynamic_cast<SettingsFrame*>(wxWindow::FindWindowByName(SettingsFrame::kName, w));
  };
  SettingsFrame* f = open_projector();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(open_projector(), f);  // one control window at a time
  // as the user changes them: the spin controls' events, the text's own
  f->interval->SetValue(3.5);
  wxSpinDoubleEvent spin(wxEVT_SPINCTRLDOUBLE, f->interval->GetId(), 3.5);
  spin.SetEventObject(f->interval);
  f->interval->ProcessWindowEvent(spin);
  f->x_resolution->SetValue(1920);
  wxSpinEvent whole(wxEVT_SPINCTRL, f->x_resolution->GetId());
  whole.SetEventObject(f->x_resolution);
  f->x_resolution->ProcessWindowEvent(whole);
  f->prelift_gcode->SetValue("G4 P500\nM106 S0");
  f->direction->SetSelection(1);
  wxCommandEvent choice(wxEVT_CHOICE, f->direction->GetId());
  choice.SetEventObject(f->direction);
  f->direction->ProcessWindowEvent(choice);
  f->prelift_gcode->SetValue("");  // cleared again: kept as the empty text
  f->postlift_gcode->SetValue("M107\nG4 P100");
  ASSERT_TRUE(pump_until([&] { return rctext().find("set project_postlift_gcode") != std::string::npos; }));
  f->on_close();
  pump(100);
  EXPECT_EQ(wxWindow::FindWindowByName(SettingsFrame::kName, w), nullptr);
  const std::string rc_text = rctext();
  for (const char* line : {"set project_interval 3.5\n", "set project_x 1920\n", "set project_direction 1\n",
                           "set project_prelift_gcode \"\"\n", "set project_postlift_gcode M107\\nG4 P100\n"})
    EXPECT_NE(rc_text.find(line), std::string::npos) << line << "\n" << rc_text;

  close();
  open();
  f = open_projector();
  ASSERT_NE(f, nullptr);
  EXPECT_DOUBLE_EQ(f->interval->GetValue(), 3.5);
  EXPECT_EQ(f->x_resolution->GetValue(), 1920);
  EXPECT_EQ(f->direction->GetSelection(), 1);
  EXPECT_EQ(f->prelift_gcode->GetValue(), "");
  EXPECT_EQ(f->postlift_gcode->GetValue(), "M107\nG4 P100");
  EXPECT_EQ(f->display()->resolution(), wxSize(1920, 768));

  // a change made just before the main window closes is not lost
  f->interval->SetValue(4.25);
  wxSpinDoubleEvent late(wxEVT_SPINCTRLDOUBLE, f->interval->GetId(), 4.25);
  late.SetEventObject(f->interval);
  f->interval->ProcessWindowEvent(late);
  close();
  EXPECT_NE(rctext().find("set project_interval 4.25\n"), std::string::npos) << rctext();
}

// The projector opened from the main window's menu, with the main window connected to the
// virtual printer: a whole job runs and the printer receives one lift after each layer, in order.
TEST_F(Window, ProjectorLiftsReachTheConnectedPrinter) {
  const std::string record = link_test::temp_path("projector-record");
  gui_test::write_text(rc, "set rpc_server False\nset monitor False\n");
  auto printer = std::make_unique<link_test::VirtualPrinter>(
      std::vector<std::string>{"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
  open();
  ASSERT_TRUE(connect_to(printer->address, "250000"));
  pump(200);
  const std::size_t before = link_test::read_lines(record).size();

  wxCommandEvent item(wxEVT_MENU, w->GetMenuBar()->FindMenuItem("Tools", "Projector"));
  w->GetEventHandler()->ProcessEvent(item);
  pump(100);
  auto* f = dynamic_cast<SettingsFrame*>(wxWindow::FindWindowByName(SettingsFrame::kName, w));
  ASSERT_NE(f, nullptr);
  f->load_path(kFixtures + "/cube20_slic3r.svg");
  ASSERT_NE(f->job(), nullptr) << label_of(f->status_text);
  const std::size_t layers = f->job()->layers.size();
  ASSERT_EQ(layers, 40u);
  // Top Down, overshoot 2 mm, layers of 0.25 mm at 300 mm/min; the shortest times that still run
  f->thickness->SetValue(0.25);
  f->overshoot->SetValue(2.0);
  f->z_axis_rate->SetValue(300);
  f->direction->SetSelection(0);
  f->interval->SetValue(0.01);
  f->pause->SetValue(0.01);
  std::vector<int> shown;
  f->start_present();
  ASSERT_TRUE(f->display()->running());
  bool shot = false;
  ASSERT_TRUE(pump_until(
      [&] {
        const std::string current = label_of(f->current_layer);
        if (current != "0" && (shown.empty() || std::to_string(shown.back()) != current))
          shown.push_back(std::stoi(current));
        if (!shot && shown.size() == 3) {
          shot = true;
          EXPECT_TRUE(gui_test::save_screenshot(f, shots_dir() + "/projector-control-printing.png"));
        }
        return !f->display()->running();
      },
      60000));
  EXPECT_EQ(label_of(f->status_text), "End");
  EXPECT_EQ(shown.size(), layers);

  const std::vector<std::string> lift = {"G91", "G1 Z-2.000 F300", "G1 Z1.750 F300", "G90"};
  std::vector<std::string> got;
  pump_until(
      [&] {
        auto all = link_test::read_lines(record);
        got.assign(all.begin() + long(std::min(before, all.size())), all.end());
        return got.size() >= layers * lift.size();
      },
      5000);
  pump(300);  // nothing more arrives after the last layer's lift
  auto all = link_test::read_lines(record);
  got.assign(all.begin() + long(std::min(before, all.size())), all.end());
  // the printer's own traffic (temperature reports and the like) aside, only whole lifts
  std::vector<std::string> moves;
  for (const std::string& line : got)
    if (std::find(lift.begin(), lift.end(), line) != lift.end()) moves.push_back(line);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < layers; ++i) expected.insert(expected.end(), lift.begin(), lift.end());
  EXPECT_EQ(moves, expected);

  f->on_close();
  pump(100);
  close();
  printer.reset();
  std::remove(record.c_str());
}

// Both windows as they look on the screen the tests run on (run under an 800x500 and a
// 1366x768 screen to see both): the control window fits the screen and shows every control.
TEST(ProjectorControl, WindowsFitTheScreen) {
  Control c;
  SettingsFrame& f = *c.frame;
  f.load_path(kFixtures + "/cube20_slic3r.svg");
  f.calibrate->SetValue(true);
  f.present_calibrate();
  pump(200);
  const wxRect screen = wxDisplay(0u).GetGeometry();
  const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
  EXPECT_LE(f.GetSize().x, screen.width);
  EXPECT_LE(f.GetSize().y, screen.height);
  f.Move(0, 0);
  EXPECT_TRUE(gui_test::save_screenshot(f.display(), shots_dir() + "/projector-display-" + size + ".png"));
  EXPECT_TRUE(gui_test::save_screenshot(&f, shots_dir() + "/projector-control-" + size + ".png"));

  // Fullscreen covers the whole screen, and unchecking it gives the window back
  auto toggle = [&](bool on) {
    f.fullscreen->SetValue(on);
    wxCommandEvent checked(wxEVT_CHECKBOX, f.fullscreen->GetId());
    checked.SetEventObject(f.fullscreen);
    checked.SetInt(on);
    f.fullscreen->ProcessWindowEvent(checked);
  };
  toggle(true);
  EXPECT_TRUE(f.display()->IsFullScreen());
  EXPECT_TRUE(pump_until([&] { return f.display()->GetScreenRect().Contains(screen); }, 2000))
      << f.display()->GetScreenRect().GetSize().x << "x" << f.display()->GetScreenRect().GetSize().y;
  toggle(false);
  EXPECT_FALSE(f.display()->IsFullScreen());
}
