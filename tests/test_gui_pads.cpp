// The jog pads: clicks and keys turned into callback values (tables per pad), the hover and
// keyboard-mode highlights and the disabled mask as painted by the pads' own drawing, and the
// generated artwork checked against the pads' hit testing (every ring, wedge, corner and band
// has its own colour exactly where a click lands on it), in real windows under X.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/image.h>

#include "ambrel/base/paths.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"
#include "gui_fixture.hpp"

using namespace ambrel::gui;
namespace pads = ambrel::gui::pads;
using gui_test::pump;

namespace {

constexpr double kPi = std::numbers::pi;

std::string shots_dir() {
  std::string dir = std::string(AMBREL_BIN_DIR) + "/../screenshots";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// A frame to hold the pads of one test; destroyed (and the pads with it) at the end.
struct Frame {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "pads");
  Frame() { frame->Show(); }
  ~Frame() {
    frame->Destroy();
    pump(20);
  }
};

// Everything the pads reported.
struct Calls {
  std::vector<std::pair<double, double>> moves;
  std::vector<std::string> corners;
  std::vector<double> z;
  int spaces = 0;
  void clear() { *this = Calls(); }
};

XYButtons* make_xy(wxWindow* parent, Calls& calls, bool mini = false) {
  auto move = [&calls](double x, double y) { calls.moves.emplace_back(x, y); };
  auto corner = [&calls](const std::string& word) { calls.corners.push_back(word); };
  auto space = [&calls] { ++calls.spaces; };
  auto z = [&calls](double dz) { calls.z.push_back(dz); };
  XYButtons* pad = mini ? new XYButtonsMini(parent, move, corner, space, *wxWHITE, wxID_ANY, z)
                        : new XYButtons(parent, move, corner, space, *wxWHITE, wxID_ANY, z);
  pad->enable();
  return pad;
}

ZButtons* make_z(wxWindow* parent, Calls& calls, bool mini = false) {
  auto move = [&calls](double dz) { calls.z.push_back(dz); };
  ZButtons* pad = mini ? new ZButtonsMini(parent, move) : new ZButtons(parent, move);
  pad->enable();
  return pad;
}

void mouse(wxWindow* pad, wxEventType type, double x, double y, bool shift = false, bool ctrl = false) {
  wxMouseEvent event(type);
  event.m_x = int(std::lround(x));
  event.m_y = int(std::lround(y));
  event.m_shiftDown = shift;
  event.m_controlDown = ctrl;
  event.SetEventObject(pad);
  pad->ProcessWindowEvent(event);
}
void motion(wxWindow* pad, double x, double y) { mouse(pad, wxEVT_MOTION, x, y); }
void click(wxWindow* pad, double x, double y, bool shift = false, bool ctrl = false) {
  mouse(pad, wxEVT_LEFT_DOWN, x, y, shift, ctrl);
}

// Sends a key press; answers whether the pad passed it on.
bool key(wxWindow* pad, int code, bool shift = false, bool ctrl = false) {
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = code;
  event.m_shiftDown = shift;
  event.m_controlDown = ctrl;
  event.SetEventObject(pad);
  return !pad->ProcessWindowEvent(event);
}

// What the pad paints, through its own drawing into a bitmap of its size (never read back from
// the shared screen); saved for looking at when a name is given.
wxImage painted(BufferedCanvas& pad, const std::string& name = {}) {
  const wxSize size = pad.GetClientSize();
  wxBitmap bitmap(size.x, size.y, 24);
  {
    wxMemoryDC dc(bitmap);
    pad.draw(dc, size.x, size.y);
  }
  if (!name.empty()) bitmap.SaveFile(wxString::FromUTF8(shots_dir() + "/" + name), wxBITMAP_TYPE_PNG);
  return bitmap.ConvertToImage();
}

int luminance(const wxImage& image, double x, double y) {
  const int ix = int(x), iy = int(y);
  return (image.GetRed(ix, iy) * 299 + image.GetGreen(ix, iy) * 587 + image.GetBlue(ix, iy) * 114) / 1000;
}

// Pixels inside a disc darker than `limit` (the step labels' ink shows at full strength).
int dark_pixels(const wxImage& image, pads::Disc d, int limit = 110) {
  int count = 0;
  for (int y = int(d.y - d.r) + 1; y < int(d.y + d.r); ++y)
    for (int x = int(d.x - d.r) + 1; x < int(d.x + d.r); ++x)
      if (std::hypot(x - d.x, y - d.y) < d.r - 1 && luminance(image, x, y) < limit) ++count;
  return count;
}

// A point on the wedge of direction q (0 right, 1 top, 2 left, 3 bottom) in the middle of ring k,
// turned a little clockwise off the axis so it misses the axis names and the labels.
pads::Point wedge_point(int q, int k) {
  const pads::XYLayout& g = pads::kXYPad;
  static constexpr double axis[4] = {0, -kPi / 2, kPi, kPi / 2};
  const double a = axis[q] + 22 * kPi / 180;
  const double r = (g.radii[k] + g.radii[k + 1]) / 2;
  return {g.center.x + r * std::cos(a), g.center.y + r * std::sin(a)};
}

// A point on the painted corner i of a pad, away from its sign: near the outer edge, part way
// along towards the next corner on the same side.
pads::Point corner_point(const pads::XYLayout& g, int i) {
  const bool right = i == 1 || i == 2, bottom = i == 2 || i == 3;
  const double along = &g == &pads::kXYMini ? 36 : 38;
  const double x = right ? g.image.w - g.corner_inset.w - 4 : g.corner_inset.w + 1 + 4;
  const double y = bottom ? g.image.h - g.corner_inset.h - 1 - along : g.corner_inset.h + along;
  return {x, y};
}

wxImage artwork(std::string_view name) {
  wxImage image;
  EXPECT_TRUE(image.LoadFile(wxString::FromUTF8(ambrel::imagefile(name)), wxBITMAP_TYPE_PNG)) << name;
  return image;
}

// The artwork's colour at (x, y) (scaled for the @2x twin), opaque.
void expect_colour(const wxImage& image, pads::Point p, pads::Rgb want, int scale, const std::string& what) {
  const int x = int(p.x * scale), y = int(p.y * scale);
  ASSERT_TRUE(x >= 0 && y >= 0 && x < image.GetWidth() && y < image.GetHeight()) << what;
  const pads::Rgb got{image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
  EXPECT_EQ(got, want) << what << " at " << x << "," << y << " (scale " << scale << "): got " << int(got.r) << ","
                       << int(got.g) << "," << int(got.b);
  if (image.HasAlpha()) {
    EXPECT_EQ(image.GetAlpha(x, y), 255) << what;
  }
}

}  // namespace

// ---- hit testing ----

TEST(XYPadGeometry, DirectionRingCornerAndStep) {
  const auto& g = pads::kXYPad;
  struct Case {
    double x, y;
    int quadrant, ring, corner;
  };
  const std::vector<Case> cases = {
      {124, 121, 2, 0, 2},  // the centre itself: no ordered test matches but the last
      {140, 121, 0, 0, 2}, {154, 121, 0, 1, 2}, {124, 61, 1, 2, 1},  {44, 121, 2, 3, 3},
      {124, 230, 3, 4, 2}, {124, 236, 3, 6, 2},  // 115 from the centre: outside
      {149, 96, 2, 1, 1},                        // on the up-right diagonal: counts as left
      {99, 146, 2, 1, 3},                        // on the down-left diagonal: left as well
      {149, 146, 3, 1, 2},                       // down-right diagonal: bottom
      {99, 96, 2, 1, 0},                         // up-left diagonal: left too
      {10, 10, 2, 6, 0},   {240, 10, 0, 6, 1},  {240, 240, 3, 6, 2}, {10, 240, 3, 6, 3},
  };
  for (const Case& c : cases) {
    const auto qc = XYButtons::getQuadrantConcentricFromPosition(g, c.x, c.y);
    EXPECT_EQ(qc.quadrant, c.quadrant) << c.x << "," << c.y;
    EXPECT_EQ(qc.concentric, c.ring) << c.x << "," << c.y;
    EXPECT_EQ(XYButtons::cornerFromPosition(g, c.x, c.y), c.corner) << c.x << "," << c.y;
  }
  // The mini: one disc, then the outside marker.
  EXPECT_EQ(XYButtons::lookupConcentric(pads::kXYMini, 30.2), 0);
  EXPECT_GE(XYButtons::lookupConcentric(pads::kXYMini, 30.3), 2);

  struct Step {
    int quadrant, ring;
    bool shift, ctrl;
    double x, y, z;
  };
  const std::vector<Step> steps = {
      {0, 4, true, false, 200, 0, 0},  {1, 1, false, true, 0, 0.05, 0},
      {2, 2, false, false, -1, 0, 0},  {3, 3, true, true, 0, -20, 0},  // Shift wins over Ctrl
      {4, 4, true, false, 0, 0, 10},                                   // Z is capped at 10 mm
      {5, 3, false, false, 0, 0, -10}, {4, 1, false, true, 0, 0, 0.05},
  };
  for (const Step& s : steps) {
    const auto m = XYButtons::getMovement(s.quadrant, s.ring, s.shift, s.ctrl);
    EXPECT_DOUBLE_EQ(m.x, s.x) << s.quadrant << "/" << s.ring;
    EXPECT_DOUBLE_EQ(m.y, s.y) << s.quadrant << "/" << s.ring;
    EXPECT_DOUBLE_EQ(m.z, s.z) << s.quadrant << "/" << s.ring;
  }
  // The hover dead bands along both diagonals, 7 pixels each side.
  EXPECT_TRUE(XYButtons::inDeadBand(g, 150, 96));
  EXPECT_TRUE(XYButtons::inDeadBand(g, 90, 150));
  EXPECT_FALSE(XYButtons::inDeadBand(g, 160, 100));
  EXPECT_EQ(XYButtons::keypadAt(104, 107.9), 0);
  EXPECT_EQ(XYButtons::keypadAt(53, 41), std::nullopt);
}

// ---- clicks ----

TEST(XYPad, ClicksReportMovesAndCorners) {
  struct Case {
    const char* what;
    bool mini;
    bool move_first;  // the pointer moves to the spot before the click
    double x, y;
    bool shift, ctrl;
    std::vector<std::pair<double, double>> moves;
    std::vector<std::string> corners;
  };
  const std::vector<Case> cases = {
      {"ring 4 right, Shift", false, true, 228, 121, true, false, {{200, 0}}, {}},
      {"ring 1 top, Ctrl", false, true, 124, 91, false, true, {{0, 0.05}}, {}},
      {"ring 2 left", false, true, 67, 121, false, false, {{-1, 0}}, {}},
      {"ring 3 bottom", false, true, 124, 202, false, false, {{0, -10}}, {}},
      {"up-right diagonal counts as left", false, true, 149, 96, false, false, {{-0.1, 0}}, {}},
      {"centre disc", false, true, 126, 119, false, false, {}, {"center"}},
      {"top-left corner", false, true, 15, 20, false, false, {}, {"x"}},
      {"top-right corner", false, true, 235, 20, false, false, {}, {"z"}},
      {"bottom-right corner", false, true, 235, 232, false, false, {}, {"y"}},
      {"bottom-left corner", false, true, 15, 232, false, false, {}, {"all"}},
      {"corner before any motion", false, false, 15, 20, false, false, {}, {}},
      {"keypad spot", false, true, 86, 83, false, false, {}, {}},
      {"mini disc", true, true, 57, 56, false, false, {}, {"all"}},
      {"mini top-left", true, true, 8, 8, false, false, {}, {"x"}},
      {"mini top-right", true, true, 108, 8, false, false, {}, {"z"}},
      {"mini bottom-right", true, true, 108, 108, false, false, {}, {"y"}},
      {"mini bottom-left", true, true, 8, 108, false, false, {}, {"center"}},
      {"mini corner before any motion", true, false, 8, 8, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    Frame f;
    Calls calls;
    XYButtons* pad = make_xy(f.frame, calls, c.mini);
    if (c.move_first) motion(pad, c.x, c.y);
    click(pad, c.x, c.y, c.shift, c.ctrl);
    EXPECT_EQ(calls.moves, c.moves) << c.what;
    EXPECT_EQ(calls.corners, c.corners) << c.what;
    EXPECT_TRUE(calls.z.empty()) << c.what;
  }
}

TEST(XYPad, SpaceRepeatsTheLastClickOnly) {
  Frame f;
  Calls calls;
  XYButtons* pad = make_xy(f.frame, calls);
  // Space itself goes to the window's space-bar action.
  EXPECT_FALSE(key(pad, WXK_SPACE));
  EXPECT_EQ(calls.spaces, 1);

  motion(pad, 15, 20);
  click(pad, 15, 20);
  pad->repeatLast();
  EXPECT_EQ(calls.corners, (std::vector<std::string>{"x", "x"}));
  // A move replaces the corner as the last action.
  click(pad, 124, 61, true);
  pad->repeatLast();
  EXPECT_EQ(calls.moves, (std::vector<std::pair<double, double>>{{0, 2}, {0, 2}}));
  EXPECT_EQ(calls.corners.size(), 2u);
  // The centre disc is remembered too; keyboard moves are not.
  click(pad, 124, 121);
  key(pad, WXK_TAB);
  key(pad, WXK_RIGHT);
  calls.clear();
  pad->repeatLast();
  EXPECT_EQ(calls.corners, (std::vector<std::string>{"center"}));
  EXPECT_TRUE(calls.moves.empty());
  pad->clearRepeat();
  pad->repeatLast();
  EXPECT_EQ(calls.corners.size(), 1u);

  // The mini's disc is not remembered, its corners are.
  Calls mini_calls;
  XYButtons* mini = make_xy(f.frame, mini_calls, true);
  click(mini, 57, 56);
  mini->repeatLast();
  EXPECT_EQ(mini_calls.corners, (std::vector<std::string>{"all"}));
  motion(mini, 8, 108);
  click(mini, 8, 108);
  mini->repeatLast();
  EXPECT_EQ(mini_calls.corners, (std::vector<std::string>{"all", "center", "center"}));
}

// ---- keyboard ----

TEST(XYPad, KeyboardModeChoosesRingsAndMoves) {
  struct Step {
    int code;
    bool shift, ctrl;
    int keypad_idx;     // after the key
    bool passed_on;     // the key went on to the window
    int moves, zmoves;  // calls so far
    double last_x, last_y, last_z;
  };
  // One session: Tab, Shift+Tab and Escape only change the mode; arrows and Page keys move.
  const std::vector<Step> session = {
      {'J', false, false, -1, true, 0, 0, 0, 0, 0},            // not the pad's key
      {WXK_RIGHT, false, false, -1, true, 0, 0, 0, 0, 0},      // arrows pass on outside the mode
      {WXK_TAB, false, false, 0, false, 0, 0, 0, 0, 0},        // mode on at ring 1
      {WXK_RIGHT, false, false, 0, false, 1, 0, 0.1, 0, 0},    // +X 0.1
      {WXK_TAB, false, false, 1, false, 1, 0, 0.1, 0, 0},      // ring 2, no move
      {WXK_UP, false, true, 1, false, 2, 0, 0, 0.5, 0},        // Ctrl halves
      {WXK_TAB, true, false, 0, false, 2, 0, 0, 0.5, 0},       // back to ring 1, no move
      {WXK_ESCAPE, false, false, -1, false, 2, 0, 0, 0.5, 0},  // mode off, no move
      {WXK_TAB, true, false, 3, false, 2, 0, 0, 0.5, 0},       // Shift+Tab starts at ring 4
      {WXK_PAGEUP, true, false, 3, false, 2, 1, 0, 0.5, 10},   // Z capped at 10
      {WXK_PAGEDOWN, false, false, 3, false, 2, 2, 0, 0.5, -10},
      {WXK_LEFT, false, false, 3, false, 3, 2, -100, 0, -10},
      {WXK_DOWN, true, false, 3, false, 4, 2, 0, -200, -10},
      {'A', false, false, 3, true, 4, 2, 0, -200, -10},        // other keys pass on in the mode
      {WXK_TAB, false, false, -1, false, 4, 2, 0, -200, -10},  // past the last spot: mode off
  };
  Frame f;
  Calls calls;
  XYButtons* pad = make_xy(f.frame, calls);
  motion(pad, 200, 121);  // a hovered wedge must not turn Tab into a move
  for (size_t i = 0; i < session.size(); ++i) {
    const Step& s = session[i];
    const bool passed = key(pad, s.code, s.shift, s.ctrl);
    EXPECT_EQ(pad->keypad_idx, s.keypad_idx) << "step " << i;
    EXPECT_EQ(passed, s.passed_on) << "step " << i;
    ASSERT_EQ(int(calls.moves.size()), s.moves) << "step " << i;
    ASSERT_EQ(int(calls.z.size()), s.zmoves) << "step " << i;
    if (s.moves) {
      EXPECT_DOUBLE_EQ(calls.moves.back().first, s.last_x) << "step " << i;
      EXPECT_DOUBLE_EQ(calls.moves.back().second, s.last_y) << "step " << i;
    }
    if (s.zmoves) {
      EXPECT_DOUBLE_EQ(calls.z.back(), s.last_z) << "step " << i;
    }
  }
  EXPECT_EQ(calls.spaces, 0);

  // A click on a keypad spot picks it, a second click leaves the mode; the mini has no mode.
  click(pad, 68, 65);
  EXPECT_EQ(pad->keypad_idx, 2);
  click(pad, 68, 65);
  EXPECT_EQ(pad->keypad_idx, -1);
  Calls mini_calls;
  XYButtons* mini = make_xy(f.frame, mini_calls, true);
  EXPECT_TRUE(key(mini, WXK_TAB));
  EXPECT_TRUE(key(mini, WXK_SPACE));
  EXPECT_EQ(mini->keypad_idx, -1);
  EXPECT_EQ(mini_calls.spaces, 0);
}

TEST(Pads, DisabledPadsIgnorePointerAndKeysAndShowTheMask) {
  Frame f;
  Calls calls;
  XYButtons* xy = make_xy(f.frame, calls);
  XYButtons* mini = make_xy(f.frame, calls, true);
  ZButtons* z = make_z(f.frame, calls);
  ZButtons* zmini = make_z(f.frame, calls, true);
  const wxImage enabled_xy = painted(*xy);
  for (BufferedCanvas* pad : std::vector<BufferedCanvas*>{xy, mini, z, zmini}) {
    if (auto* p = dynamic_cast<XYButtons*>(pad)) p->disable();
    if (auto* p = dynamic_cast<ZButtons*>(pad)) p->disable();
    EXPECT_FALSE(pad->IsEnabled());
    for (auto [x, y] : std::vector<std::pair<int, int>>{{15, 20}, {124, 61}, {57, 56}, {30, 100}, {30, 150}}) {
      motion(pad, x, y);
      click(pad, x, y);
    }
    EXPECT_TRUE(key(pad, WXK_SPACE));
    EXPECT_TRUE(key(pad, WXK_TAB));
  }
  EXPECT_TRUE(calls.moves.empty());
  EXPECT_TRUE(calls.corners.empty());
  EXPECT_TRUE(calls.z.empty());
  EXPECT_EQ(calls.spaces, 0);
  EXPECT_EQ(xy->keypad_idx, -1);
  EXPECT_FALSE(xy->corner.has_value());
  EXPECT_FALSE(z->range.has_value());

  // The mask: the white background at half strength over the picture, so every pixel of the
  // centre disc (a strong colour) is half way to white.
  const wxImage masked = painted(*xy, "xy_disabled.png");
  painted(*mini, "xy_mini_disabled.png");
  painted(*z, "z_disabled.png");
  painted(*zmini, "z_mini_disabled.png");
  const int cx = 124 - 8, cy = 121 + 8;  // off the crosshair
  for (int ch = 0; ch < 3; ++ch) {
    auto channel = [ch](const wxImage& im, int x, int y) {
      return ch == 0 ? im.GetRed(x, y) : ch == 1 ? im.GetGreen(x, y) : im.GetBlue(x, y);
    };
    const int before = channel(enabled_xy, cx, cy);
    EXPECT_NEAR(channel(masked, cx, cy), (before + 255) / 2.0, 2) << "channel " << ch;
  }
}

// ---- painting ----

TEST(XYPad, HoverAndKeyboardHighlights) {
  Frame f;
  Calls calls;
  XYButtons* pad = make_xy(f.frame, calls);
  const wxImage idle = painted(*pad, "xy_idle.png");
  // Idle: every step label is faded.
  for (const auto& d : pads::kLabelOverlayPositions) EXPECT_EQ(dark_pixels(idle, d), 0);

  // Hovering ring 2 right darkens that wedge, shows ring 2's label at full strength only.
  const pads::Point p = wedge_point(0, 2);
  motion(pad, p.x, p.y);
  EXPECT_EQ(pad->quadrant, 0);
  EXPECT_EQ(pad->concentric, 2);
  const wxImage hovered = painted(*pad, "xy_hover_wedge.png");
  EXPECT_LT(luminance(hovered, p.x, p.y), luminance(idle, p.x, p.y) - 60);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(dark_pixels(hovered, pads::kLabelOverlayPositions[k]) > 0, k == 1) << "label of ring " << k + 1;
  // The other wedges of the ring stay as they were.
  const pads::Point other = wedge_point(2, 2);
  EXPECT_NEAR(luminance(hovered, other.x, other.y), luminance(idle, other.x, other.y), 2);

  // On a diagonal nothing lights up, though the ring is known.
  motion(pad, 160, 85);
  EXPECT_FALSE(pad->quadrant.has_value());
  const wxImage diagonal = painted(*pad);
  EXPECT_NEAR(luminance(diagonal, p.x, p.y), luminance(idle, p.x, p.y), 2);

  // A corner lights up outside the rings.
  const pads::Point c = corner_point(pads::kXYPad, 2);
  motion(pad, c.x, c.y);
  const wxImage corner = painted(*pad, "xy_hover_corner.png");
  EXPECT_LT(luminance(corner, c.x, c.y), luminance(idle, c.x, c.y) - 60);

  // The centre disc.
  motion(pad, 124 - 8, 121 + 8);
  const wxImage centre = painted(*pad, "xy_hover_centre.png");
  EXPECT_LT(luminance(centre, 124 - 8, 121 + 8), luminance(idle, 124 - 8, 121 + 8) - 30);

  // Keyboard mode marks the spot in use with the arrow-keys picture; leaving the pad keeps it.
  mouse(pad, wxEVT_LEAVE_WINDOW, 0, 0);
  key(pad, WXK_TAB);
  key(pad, WXK_TAB);
  const wxImage keys = painted(*pad, "xy_keyboard.png");
  const pads::Point spot = pads::kKeypadPositions[1];
  EXPECT_EQ(
      pads::Rgb(keys.GetRed(spot.x, spot.y + 6), keys.GetGreen(spot.x, spot.y + 6), keys.GetBlue(spot.x, spot.y + 6)),
      pads::kKeypadMarker);
  // Losing the focus ends the mode.
  wxFocusEvent lost(wxEVT_KILL_FOCUS);
  lost.SetEventObject(pad);
  pad->ProcessWindowEvent(lost);
  EXPECT_EQ(pad->keypad_idx, -1);

  // The mini: its disc, a corner, nothing after the pointer left.
  Calls mini_calls;
  XYButtons* mini = make_xy(f.frame, mini_calls, true);
  const wxImage mini_idle = painted(*mini, "xy_mini_idle.png");
  motion(mini, 57 + 10, 56);
  const wxImage mini_disc = painted(*mini, "xy_mini_hover_disc.png");
  EXPECT_LT(luminance(mini_disc, 67, 56), luminance(mini_idle, 67, 56) - 60);
  const pads::Point mc = corner_point(pads::kXYMini, 1);
  motion(mini, mc.x, mc.y);
  const wxImage mini_corner = painted(*mini, "xy_mini_hover_corner.png");
  EXPECT_LT(luminance(mini_corner, mc.x, mc.y), luminance(mini_idle, mc.x, mc.y) - 60);
  mouse(mini, wxEVT_LEAVE_WINDOW, 0, 0);
  const wxImage mini_left = painted(*mini);
  EXPECT_NEAR(luminance(mini_left, mc.x, mc.y), luminance(mini_idle, mc.x, mc.y), 2);
}

// ---- Z pads ----

TEST(ZPad, ClicksReportSignedSteps) {
  struct Case {
    bool mini;
    double dy;  // pixels above the centre line (negative: below)
    std::vector<double> z;
  };
  const std::vector<Case> cases = {
      {false, 5, {}},      {false, 8, {0.1}},   {false, 29, {0.1}},  {false, 30, {1}},  {false, 60, {10}},
      {false, -60, {-10}}, {false, -8, {-0.1}}, {false, 0, {}},      {false, 82, {10}}, {false, 83, {}},
      {false, -90, {}},    {true, 40, {10}},    {true, -20, {-0.1}}, {true, 55, {}},    {true, -6, {}},
  };
  for (const Case& c : cases) {
    Frame f;
    Calls calls;
    ZButtons* pad = make_z(f.frame, calls, c.mini);
    const double y = pad->layout().center.y - c.dy;
    motion(pad, 30, y);
    click(pad, 30, y);
    EXPECT_EQ(calls.z, c.z) << (c.mini ? "mini " : "") << c.dy;
  }

  Frame f;
  Calls calls;
  ZButtons* pad = make_z(f.frame, calls);
  click(pad, 30, 118 - 40);
  pad->repeatLast();
  EXPECT_EQ(calls.z, (std::vector<double>{1, 1}));
  pad->clearRepeat();
  pad->repeatLast();
  EXPECT_EQ(calls.z.size(), 2u);
  EXPECT_FALSE(pad->AcceptsFocusFromKeyboard() && pad->HasFlag(wxWANTS_CHARS));
}

TEST(ZPad, HoverShowsTheBandAndItsLabel) {
  for (bool mini : {false, true}) {
    Frame f;
    Calls calls;
    ZButtons* pad = make_z(f.frame, calls, mini);
    const auto& g = pad->layout();
    auto disc = [&g](int band) {
      const pads::Disc d = g.label_overlay_positions[band];
      return pads::Disc{g.center.x - d.x, g.center.y - d.y, d.r};
    };
    const std::string name = mini ? "z_mini" : "z";
    const wxImage idle = painted(*pad, name + "_idle.png");
    for (int b = 0; b < g.band_count; ++b) EXPECT_EQ(dark_pixels(idle, disc(b)), 0) << name << " band " << b;
    // Over band 1 above the line: its label at full strength, the others faded, the band dark.
    const double y = g.center.y - (g.button_ydistances[1] + g.button_ydistances[2]) / 2.0;
    motion(pad, 14, y);
    EXPECT_EQ(pad->range, 1);
    EXPECT_EQ(pad->direction, 1);
    const wxImage hovered = painted(*pad, name + "_hover.png");
    for (int b = 0; b < g.band_count; ++b)
      EXPECT_EQ(dark_pixels(hovered, disc(b)) > 0, b == 1) << name << " band " << b;
    EXPECT_LT(luminance(hovered, 14, y), luminance(idle, 14, y) - 60);
    // Below the line the same band lights up; the label names the step of both bands.
    motion(pad, 14, 2 * g.center.y - y);
    const wxImage below = painted(*pad, name + "_hover_below.png");
    EXPECT_LT(luminance(below, 14, 2 * g.center.y - y), luminance(idle, 14, 2 * g.center.y - y) - 60);
    for (int b = 0; b < g.band_count; ++b) EXPECT_EQ(dark_pixels(below, disc(b)) > 0, b == 1) << name << " band " << b;
    mouse(pad, wxEVT_LEAVE_WINDOW, 0, 0);
    EXPECT_FALSE(pad->range.has_value());
  }
}

// ---- the artwork against the hit testing ----

TEST(PadArtwork, EveryElementHasItsColourWhereItIsHit) {
  for (int scale : {1, 2}) {
    auto file = [scale](std::string_view name) {
      std::string n(name);
      if (scale == 2) n.insert(n.rfind('.'), "@2x");
      return n;
    };
    // XY pad: each wedge of each ring, the centre disc and the four corners.
    const auto& g = pads::kXYPad;
    const wxImage xy = artwork(file(g.imagename));
    ASSERT_EQ(xy.GetWidth(), g.image.w * scale);
    ASSERT_EQ(xy.GetHeight(), g.image.h * scale);
    for (int k = 1; k <= 4; ++k) {
      for (int q = 0; q < 4; ++q) {
        const pads::Point p = wedge_point(q, k);
        const auto qc = XYButtons::getQuadrantConcentricFromPosition(g, p.x, p.y);
        ASSERT_EQ(qc.quadrant, q);
        ASSERT_EQ(qc.concentric, k);
        expect_colour(xy, p, pads::kRingColours[k], scale, "ring " + std::to_string(k) + " wedge " + std::to_string(q));
      }
    }
    expect_colour(xy, {g.center.x - 8, g.center.y + 8}, pads::kRingColours[0], scale, "centre disc");
    for (int i = 0; i < 4; ++i) {
      const pads::Point p = corner_point(g, i);
      ASSERT_EQ(XYButtons::cornerFromPosition(g, p.x, p.y), i);
      ASSERT_GE(XYButtons::getQuadrantConcentricFromPosition(g, p.x, p.y).concentric, g.outside());
      expect_colour(xy, p, g.corner_colours[i], scale, "corner " + std::to_string(i));
    }
    // The mini: its disc and corners.
    const auto& m = pads::kXYMini;
    const wxImage mini = artwork(file(m.imagename));
    ASSERT_EQ(mini.GetWidth(), m.image.w * scale);
    expect_colour(mini, {m.center.x + 10, m.center.y + 20}, pads::kMiniDiscColour, scale, "mini disc");
    for (int i = 0; i < 4; ++i) {
      const pads::Point p = corner_point(m, i);
      ASSERT_EQ(XYButtons::cornerFromPosition(m, p.x, p.y), i);
      ASSERT_GE(XYButtons::getQuadrantConcentricFromPosition(m, p.x, p.y).concentric, m.outside());
      expect_colour(mini, p, m.corner_colours[i], scale, "mini corner " + std::to_string(i));
    }
    // Z pads: every band above and below the line, at the left of the band (clear of labels).
    for (const pads::ZLayout* z : {&pads::kZPad, &pads::kZMini}) {
      const wxImage image = artwork(file(z->imagename));
      ASSERT_EQ(image.GetHeight(), z->image.h * scale);
      for (int b = 0; b < z->band_count; ++b) {
        for (int dir : {1, -1}) {
          const double mid = (z->button_ydistances[b] + z->button_ydistances[b + 1]) / 2.0;
          const pads::Point p{pads::kZBandX + 3.0, z->center.y - dir * mid};
          const auto rd = ZButtons::getRangeDir(*z, p.y);
          ASSERT_EQ(rd.range, b);
          ASSERT_EQ(rd.direction, dir);
          expect_colour(image, p, z->band_colours[b], scale,
                        std::string(z->imagename) + " band " + std::to_string(b) + " dir " + std::to_string(dir));
        }
      }
    }
  }
  // The keyboard marker is centred where the pad puts it over a spot.
  const wxImage marker = artwork(pads::kArrowKeysImage);
  ASSERT_EQ(marker.GetWidth(), pads::kArrowKeysSize.w);
  expect_colour(marker,
                {pads::kArrowKeysSize.w / 2.0 + pads::kArrowKeysOffset,
                 pads::kArrowKeysSize.h / 2.0 + pads::kArrowKeysOffset + 6},
                pads::kKeypadMarker, 1, "arrow keys marker");
}

TEST(Pads, TakeTheSizeOfTheirPictures) {
  Frame f;
  Calls calls;
  XYButtons* xy = make_xy(f.frame, calls);
  XYButtons* mini = make_xy(f.frame, calls, true);
  ZButtons* z = make_z(f.frame, calls);
  ZButtons* zmini = make_z(f.frame, calls, true);
  EXPECT_TRUE(xy->hasImage() && mini->hasImage() && z->hasImage() && zmini->hasImage());
  EXPECT_EQ(xy->GetSize(), wxSize(248, 242));
  EXPECT_EQ(mini->GetSize(), wxSize(114, 113));
  EXPECT_EQ(z->GetSize(), wxSize(59, 236));
  EXPECT_EQ(zmini->GetSize(), wxSize(59, 168));
}
