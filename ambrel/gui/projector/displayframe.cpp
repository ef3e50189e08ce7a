/*
 * Runs a resin exposure cycle as a chain of steps: next_img picks a layer, show_img_delay lights
 * it, hide_pic_and_rise darkens it, rise sends the lift, and after a wait next_img follows again.
 * arm ties the timed steps together, while generation_ and running_ decide whether a step that
 * arrives late may still act. index_ goes up before a layer is shown, so from then until the next
 * pick it is both that layer's 1-based number and the 0-based index of the one after it. Layers
 * are drawn into a separate bitmap that replaces frame_ only on success, and on_paint copies
 * frame_ to the panel.
 */
#include "ambrel/gui/projector/displayframe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/projector/images.hpp"
#include "ambrel/projector/result.hpp"
#include "ambrel/projector/render.hpp"

namespace ambrel::gui::projector {

namespace {

// How long the screen stays dark between the end of an exposure and the lift.
constexpr int kHideMs = 500;
// The largest frame image: one side, and all of it (an 8K projector fits twice).
constexpr int kMaxSide = 16384;
// Bounds the area as well as the sides: 16384 x 16384 passes the side limit but holds 268,435,456
// pixels, far above the 66,355,200 allowed here.
constexpr long long kMaxFramePixels = 2LL * 7680 * 4320;
// Exposure and blank times beyond a day are taken for typing errors.
constexpr double kMaxSeconds = 86400;

using ambrel::projector::message;

// A Z value of a lift move: three decimals, never a negative zero.
std::string z_text(double value) {
  // Rounding comes before the sign check, so -0.0004 becomes "0.000" while -0.0006 stays "-0.001".
  std::string text = fmt::format("{:.3f}", value);
  if (text == "-0.000") text = "0.000";
  return text;
}

// The lines of extra G-code without their surrounding blanks, empty ones left out.
void append_lines(const std::string& gcode, std::vector<std::string>& out) {
  std::size_t start = 0;
  // With <= a text ending in a newline gets one more pass over an empty rest, which is dropped
  // below. The last line moves start to size + 1, and that ends the loop.
  while (start <= gcode.size()) {
    std::size_t end = gcode.find('\n', start);
    if (end == std::string::npos) end = gcode.size();
    std::string line = gcode.substr(start, end - start);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    std::size_t first = 0;
    while (first < line.size() && blank(line[first])) ++first;
    line.erase(0, first);
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
}

// Rounds down, so 0.0005 s gives 0 ms. A time that passes sound_seconds is at most 86,400,000 ms,
// which fits an int even when rise doubles it.
int milliseconds(double seconds) { return static_cast<int>(std::floor(1000 * seconds)); }

bool sound_seconds(double s) { return std::isfinite(s) && s >= 0 && s <= kMaxSeconds; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Timers

TimerRegistry::~TimerRegistry() { stop_all(); }

// The handler is bound once per name and reads the work through the Entry, so a restart only swaps
// the work. The Entry lives behind a unique_ptr, which keeps the captured address valid when the
// map grows.
void TimerRegistry::start(const std::string& name, int ms, std::function<void()> work) {
  auto& entry = timers_[name];
  if (!entry) {
    entry = std::make_unique<Entry>();
    Entry* e = entry.get();
    e->timer.Bind(wxEVT_TIMER, [e](wxTimerEvent&) {
      // a copy: the work may start this very timer again with new work
      auto work = e->work;
      if (work) gui::run_handler(work);
    });
  }
  entry->timer.Stop();
  entry->work = std::move(work);
  // At least 1 ms, so that a phase paused with 0 ms left still continues through the event loop
  // and not inside this call.
  entry->timer.StartOnce(std::max(1, ms));
}

void TimerRegistry::stop(const std::string& name) {
  auto it = timers_.find(name);
  if (it != timers_.end()) it->second->timer.Stop();
}

// Stops the timers but keeps their entries. A timer's own work may therefore call this, as
// next_img does at the end of a cycle, without destroying the Entry whose handler is still
// running.
void TimerRegistry::stop_all() {
  for (auto& [name, entry] : timers_) entry->timer.Stop();
}

bool TimerRegistry::running(const std::string& name) const {
  auto it = timers_.find(name);
  return it != timers_.end() && it->second->timer.IsRunning();
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

std::vector<std::string> lift_commands(int direction, double overshoot, double thickness, long long z_axis_rate,
                                       const std::string& prelift_gcode, const std::string& postlift_gcode) {
  // G91 makes the moves relative and the closing G90 returns to absolute positions, so the extra
  // lines before and after the lift also run in relative mode.
  std::vector<std::string> out{"G91"};
  append_lines(prelift_gcode, out);
  const std::string rate = " F" + std::to_string(z_axis_rate);
  // The two moves add up to one layer. With overshoot 5, thickness 0.4 and rate 200, direction 0
  // gives "G1 Z-5.000 F200" and "G1 Z4.600 F200", a net -0.4 mm; any other direction gives 5.000
  // and -4.600, a net +0.4 mm.
  if (direction == 0) {
    out.push_back("G1 Z-" + z_text(overshoot) + rate);
    out.push_back("G1 Z" + z_text(overshoot - thickness) + rate);
  } else {
    out.push_back("G1 Z" + z_text(overshoot) + rate);
    out.push_back("G1 Z" + z_text(thickness - overshoot) + rate);
  }
  append_lines(postlift_gcode, out);
  out.push_back("G90");
  return out;
}

std::string gcode_problem(const std::string& gcode) {
  int line = 1;
  for (char c : gcode) {
    if (c == '\n') {
      ++line;
      continue;
    }
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 0x20 without this cast. Tabs and carriage returns pass, and append_lines strips them
    // at the ends of a line.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r') || u == 0x7f)
      return message(TR("Line {} of the extra G-code holds a control character."), line);
  }
  return {};
}

GridLines grid_lines(int x_resolution, int y_resolution, double projected_width) {
  GridLines lines;
  // The negated comparison also turns away NaN, for which every ordered comparison is false.
  if (x_resolution <= 0 || y_resolution <= 0 || !(projected_width > 0) || !std::isfinite(projected_width)) return lines;
  const double aspect = static_cast<double>(x_resolution) / y_resolution;
  // Rounded to hundredths so that a quotient a hair under a multiple of ten still counts its last
  // step: 160 mm across 1920 x 1080 is 90 mm high and must give nine steps, not eight.
  const double projected_height = std::round(projected_width / aspect * 100) / 100;
  const auto nx = static_cast<long long>(std::floor(projected_width / 10));
  const auto ny = static_cast<long long>(std::floor(projected_height / 10));
  // lines only where both directions have at least one 10 mm step
  if (nx < 1 || ny < 1) return lines;
  // Ten millimetres in pixels, taken exactly (X * 10 / P) so that 19.2 px/mm gives 576, not 575.
  const double step = 10.0 * x_resolution / projected_width;
  // For 1024 x 768 at 150 mm the step is 68.27 px, so the x lines fall at 68, 136 and so on up to
  // 1024, and eleven y lines end at 750. The second condition keeps a huge projected width from
  // producing more lines than there are pixels.
  for (long long i = 1; i <= nx && i <= x_resolution; ++i)
    lines.x.push_back(static_cast<int>(std::floor(i * step + 1e-9)));
  for (long long j = 1; j <= ny && j <= y_resolution; ++j)
    lines.y.push_back(static_cast<int>(std::floor(j * step + 1e-9)));
  return lines;
}

// ---------------------------------------------------------------------------------------------
// The window

DisplayFrame::DisplayFrame(wxWindow* parent, std::function<bool(const std::string&)> send, std::function<bool()> online,
                           DisplayHooks hooks, wxSize resolution)
    : wxFrame(parent, wxID_ANY, TR("Layer Projector Display"), wxDefaultPosition, wxSize(1024, 768)),
      send_(std::move(send)),
      online_(std::move(online)),
      hooks_(std::move(hooks)) {
  SetBackgroundColour(*wxBLACK);
  panel_ = new wxPanel(this);
  // wxAutoBufferedPaintDC needs this style: the system then leaves the background alone and
  // on_paint must cover the whole panel.
  panel_->SetBackgroundStyle(wxBG_STYLE_PAINT);
  panel_->SetBackgroundColour(*wxBLACK);
  panel_->Bind(wxEVT_PAINT, [this](wxPaintEvent&) { gui::run_handler([this] { on_paint(); }); });
  // A valid bitmap must exist before resize, which keeps the old frame when it refuses the
  // resolution.
  frame_ = wxBitmap(1, 1, 24);
  resize(resolution);
  shown_ = false;
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    gui::run_handler([&] {
      stop();
      // Without a hook, or when the close cannot be vetoed, the window destroys itself. The cycle
      // has been stopped before either path.
      if (hooks_.on_close && event.CanVeto()) {
        // the control window ends the whole tool, this window with it
        event.Veto();
        hooks_.on_close();
      } else {
        Destroy();
      }
    });
  });
  // 1024 x 768 where the screen has room, else the screen's working area
  const int on = wxDisplay::GetFromWindow(parent ? parent : this);
  const wxRect area = wxDisplay(on == wxNOT_FOUND ? 0u : static_cast<unsigned>(on)).GetClientArea();
  SetSize(std::min(GetSize().x, area.width), std::min(GetSize().y, area.height));
  if (parent)
    CentreOnParent();
  else
    Centre();
  // Centring on a parent near the screen's edge can push the window outside. The inner max keeps
  // the clamp's bounds in order: for an area from 0 to 1919 and a window 1920 wide the upper bound
  // would be -1, below the lower bound 0.
  wxRect placed = GetScreenRect();
  if (!area.Contains(placed))
    Move(std::clamp(placed.x, area.x, std::max(area.x, area.GetRight() - placed.width)),
         std::clamp(placed.y, area.y, std::max(area.y, area.GetBottom() - placed.height)));
}

// The timers' work uses members that are destroyed before timers_ itself, so the timers stop while
// everything still exists.
DisplayFrame::~DisplayFrame() { timers_.stop_all(); }

// While render_layer runs, the text goes to its caller's string and not to the hook, so rendering
// the next layer ahead does not replace the status line of the current step.
void DisplayFrame::set_status(const std::string& text) {
  if (status_sink_) {
    *status_sink_ = text;
    return;
  }
  if (hooks_.status) hooks_.status(text);
}

// Hiding only clears the flag; frame_ keeps its pixels. Showing also asks the next paint to record
// its time, and hiding withdraws a request that no paint has met yet.
void DisplayFrame::show_image(bool shown) {
  shown_ = shown;
  stamp_paint_ = shown;
  panel_->Refresh(false);
  // painted now, not when the event loop gets to it: the exposure starts and ends on the screen
  // when its timer says so, even when rendering the next layer keeps the loop busy
  if (IsShownOnScreen()) panel_->Update();
}

void DisplayFrame::on_paint() {
  wxAutoBufferedPaintDC dc(panel_);
  dc.SetBackground(*wxBLACK_BRUSH);
  // black wherever the frame image does not cover the panel (all of it while hidden)
  const wxSize panel = panel_->GetClientSize();
  if (!shown_ || !frame_.IsOk()) {
    dc.Clear();
  } else if (frame_.GetWidth() < panel.x || frame_.GetHeight() < panel.y) {
    // Only the strips the image leaves free are filled. A 1024 x 768 frame on a 1920 x 1080 panel
    // gets one 896 px wide on the right and one 312 px high below.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxBLACK_BRUSH);
    dc.DrawRectangle(frame_.GetWidth(), 0, std::max(0, panel.x - frame_.GetWidth()), panel.y);
    dc.DrawRectangle(0, frame_.GetHeight(), panel.x, std::max(0, panel.y - frame_.GetHeight()));
  }
  if (shown_ && frame_.IsOk()) {
    dc.DrawBitmap(frame_, 0, 0);
    // Only the first paint after show_image(true) is recorded; later repaints, such as after
    // another window moved away, leave the reading alone.
    if (stamp_paint_) {
      stamps_.painted = std::chrono::steady_clock::now();
      stamp_paint_ = false;
    }
  }
}

void DisplayFrame::clear_layer() {
  wxMemoryDC dc(frame_);
  dc.SetBackground(*wxBLACK_BRUSH);
  dc.Clear();
  // A bitmap may be selected into only one DC at a time, and show_image can paint frame_ at once,
  // so it must be released first.
  dc.SelectObject(wxNullBitmap);
  show_image(true);
}

void DisplayFrame::resize(wxSize resolution) {
  // Widened before multiplying, because the product is formed before the sides are checked and
  // could overflow an int.
  const long long pixels = static_cast<long long>(resolution.x) * resolution.y;
  if (resolution.x < 1 || resolution.y < 1 || resolution.x > kMaxSide || resolution.y > kMaxSide ||
      pixels > kMaxFramePixels) {
    set_status(message(TR("The projector image cannot be {} x {} pixels."), resolution.x, resolution.y));
    return;
  }
  // A layer rendered ahead at another size no longer matches after this, since show_prepared
  // compares the sizes.
  frame_ = wxBitmap(resolution.x, resolution.y, 24);
  wxMemoryDC dc(frame_);
  dc.SetBackground(*wxBLACK_BRUSH);
  dc.Clear();
  dc.SelectObject(wxNullBitmap);
  panel_->Refresh(false);
}

double DisplayFrame::convert_mm_to_px(double mm) const {
  return ambrel::projector::convert_mm_to_px(frame_.GetWidth(), projected_width, mm);
}

bool DisplayFrame::draw_svg(wxGraphicsContext& gc, const std::string& layer) {
  auto raster = ambrel::projector::render_svg(layer, dpi);
  if (!raster) {
    set_status(raster.error());
    return false;
  }
  // The buffer is left uninitialised because the loop below writes every pixel.
  wxImage image(raster->width, raster->height, false);
  unsigned char* rgb = image.GetData();
  for (int y = 0; y < raster->height; ++y)
    for (int x = 0; x < raster->width; ++x) {
      // drawn on opaque black, so the premultiplied channels are the colour itself
      const std::uint32_t p = raster->at(x, y);
      unsigned char* out = rgb + (static_cast<std::size_t>(y) * raster->width + x) * 3;
      // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A pixel 0xFF204060 becomes
      // 20, 40, 60 in hex, or 20, 0, 0 with layer_red.
      out[0] = static_cast<unsigned char>(p >> 16);
      out[1] = layer_red ? 0 : static_cast<unsigned char>(p >> 8);
      out[2] = layer_red ? 0 : static_cast<unsigned char>(p);
    }
  const double w = raster->width;
  // Pixels go through inches to millimetres: 960 px at 96 dpi is 254 mm, and a scale of 1.5
  // reports 381.00 mm @ 1440 px.
  set_status(fmt::format("Scaled width: {:.2f} mm @ {} px", w / dpi * 25.4 * scale,
                         static_cast<long long>(std::nearbyint(w * scale))));
  // Moved before scaling, so the offset stays in projector millimetres and does not grow with the
  // scale.
  gc.Translate(convert_mm_to_px(offset.x), convert_mm_to_px(offset.y));
  gc.Scale(scale, scale);
  gc.DrawBitmap(wxBitmap(image), 0, 0, raster->width, raster->height);
  return true;
}

bool DisplayFrame::draw_image(wxGraphicsContext& gc, const std::string& path) {
  // The size the file declares is what decoding it allocates: it is read from its header first.
  if (std::string problem = ambrel::projector::layer_image_problem(path); !problem.empty()) {
    set_status(problem);
    return false;
  }
  wxImage image;
  {
    wxLogNull quiet;  // a failure is reported on the status line, not in a message box
    image.LoadFile(wxString::FromUTF8(path));
  }
  if (!image.IsOk()) {
    set_status(message(TR("Cannot read the layer image {}."), path));
    return false;
  }
  if (layer_red) {
    unsigned char* rgb = image.GetData();
    const std::size_t n = static_cast<std::size_t>(image.GetWidth()) * image.GetHeight();
    for (std::size_t i = 0; i < n; ++i) rgb[i * 3 + 1] = rgb[i * 3 + 2] = 0;
  }
  // portrait layers (a phone-sized screen standing upright) are turned to the landscape frame
  if (image.GetWidth() < image.GetHeight()) image = image.Rotate90(false);
  // Read after the turn, so a 1440 x 2560 layer reports the width of its 2560 px side.
  const double w = image.GetWidth();
  set_status(fmt::format("Scaled width: {:.2f} mm @ {} px", w / dpi * 25.4 * scale,
                         static_cast<long long>(std::nearbyint(w * scale))));
  gc.Translate(convert_mm_to_px(offset.x), convert_mm_to_px(offset.y));
  gc.Scale(scale, scale);
  gc.DrawBitmap(wxBitmap(image), 0, 0, image.GetWidth(), image.GetHeight());
  return true;
}

bool DisplayFrame::draw_layer(const std::string& layer) {
  // drawn into a new image first: a layer that cannot be drawn leaves the screen as it was
  wxBitmap image;
  std::string status;
  const bool drawn = render_layer(layer, image, status);
  // render_layer has caught the status text, so it is passed on here, for a failure as well as a
  // success.
  if (!status.empty()) set_status(status);
  if (!drawn) return false;
  frame_ = image;
  show_image(true);
  return true;
}

bool DisplayFrame::render_layer(const std::string& layer, wxBitmap& image, std::string& status) {
  // Restores the previous status target on every way out, the early return and exceptions
  // included; otherwise status_sink_ would point at a string that is gone.
  struct Sink {
    std::string*& slot;
    std::string* before;
    ~Sink() { slot = before; }
  } sink{status_sink_, status_sink_};
  status_sink_ = &status;
  image = wxBitmap(frame_.GetWidth(), frame_.GetHeight(), 24);
  bool drawn = false;
  {
    // The inner block ends the graphics context and then the DC before returning, so the drawing
    // is finished and the bitmap released when the caller uses it.
    wxMemoryDC dc(image);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (!gc) {
      set_status(TR("Cannot draw on the projector image."));
      return false;
    }
    // The layer string goes to the SVG renderer for two kinds, is a file path for two others, and
    // is not used for the grid.
    switch (slicer) {
      case JobKind::Slic3r:
      case JobKind::Skeinforge:
        drawn = draw_svg(*gc, layer);
        break;
      case JobKind::Bitmap:
      case JobKind::PrusaSlicer:
        drawn = draw_image(*gc, layer);
        break;
      case JobKind::Calibrate:
        draw_grid(*gc);
        drawn = true;
        break;
      case JobKind::None:
        set_status(TR("No valid file loaded."));
        break;
    }
  }
  return drawn;
}

void DisplayFrame::prepare_layer(std::size_t i, unsigned generation) {
  // This call arrives through CallAfter, so the cycle may have been stopped or paused since. After
  // the last layer i equals the number of layers and there is nothing to render.
  if (generation != generation_ || !running_ || i >= cycle_.layers.size()) return;
  Prepared p;
  // A failure is stored too, with ok false. show_prepared then refuses it, and show_img_delay
  // draws the layer again and reports the reason.
  p.ok = render_layer(cycle_.layers[i], p.image, p.status);
  p.cycle = cycle_number_;
  p.index = i;
  p.kind = slicer;
  p.dpi = dpi;
  p.scale = scale;
  p.projected_width = projected_width;
  p.offset = offset;
  p.red = layer_red;
  prepared_ = std::move(p);
}

bool DisplayFrame::show_prepared(std::size_t i) {
  Prepared& p = prepared_;
  // Any setting changed since the rendering makes the image stale. The doubles are compared
  // exactly on purpose: an unchanged value is equal, and a false mismatch would only cost another
  // drawing.
  const bool same = p.ok && p.cycle == cycle_number_ && p.index == i && p.kind == slicer && p.dpi == dpi &&
                    p.scale == scale && p.projected_width == projected_width && p.offset == offset &&
                    p.red == layer_red && p.image.IsOk() && p.image.GetSize() == frame_.GetSize();
  if (!same) return false;
  frame_ = p.image;
  set_status(p.status);
  // frame_ shares the bitmap's data by reference count, so dropping the prepared copy does not
  // touch what is shown.
  p = Prepared{};
  show_image(true);
  return true;
}

void DisplayFrame::draw_grid(wxGraphicsContext& gc) const {
  const int x = frame_.GetWidth(), y = frame_.GetHeight();
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*wxRED, 5)));
  wxGraphicsPath frame = gc.CreatePath();
  frame.AddRectangle(0, 0, x, y);
  // Both circles are centred on the image's top left corner, so only a quarter of each shows and
  // marks the origin.
  frame.AddCircle(0, 0, 5);
  frame.AddCircle(0, 0, 14);
  gc.StrokePath(frame);

  const GridLines lines = grid_lines(x, y, projected_width);
  gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*wxRED, 2, wxPENSTYLE_DOT)));
  wxGraphicsPath grid = gc.CreatePath();
  for (int lx : lines.x) {
    grid.MoveToPoint(lx, 0);
    grid.AddLineToPoint(lx, y);
  }
  for (int ly : lines.y) {
    grid.MoveToPoint(0, ly);
    grid.AddLineToPoint(x, ly);
  }
  gc.StrokePath(grid);
}

void DisplayFrame::set_fullscreen(bool on, int screen) {
  if (!on) {
    if (IsFullScreen()) ShowFullScreen(false);
    return;
  }
  if (screen >= 0 && static_cast<unsigned>(screen) < wxDisplay::GetCount()) {
    const wxRect area = wxDisplay(static_cast<unsigned>(screen)).GetGeometry();
    // Full screen covers the display the window is on, so the window must leave full screen and
    // move before it enters it again on another one.
    if (!area.Contains(GetScreenRect().GetTopLeft())) {
      if (IsFullScreen()) ShowFullScreen(false);
      Move(area.GetTopLeft());
    }
  }
  if (!IsFullScreen()) ShowFullScreen(true, wxFULLSCREEN_ALL);
}

// ---------------------------------------------------------------------------------------------
// The cycle

double DisplayFrame::runtime() const {
  // start_time_ is set once in present, so time spent paused counts as well.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
}

// Why a cycle cannot run with these settings; empty when it can.
static std::string cycle_problem(const CycleSettings& c) {
  if (!sound_seconds(c.interval)) return message(TR("The exposure time {} s cannot be used."), c.interval);
  if (!sound_seconds(c.pause)) return message(TR("The blank time {} s cannot be used."), c.pause);
  if (!std::isfinite(c.overshoot) || !std::isfinite(c.thickness))
    return TR("The overshoot and the layer height must be numbers.");
  if (!(c.scale > 0) || !std::isfinite(c.scale)) return message(TR("The scale {} cannot be used."), c.scale);
  // The same limits as in resize, so the resize in present does not refuse a size that passed
  // here.
  if (c.size.x < 1 || c.size.y < 1 || c.size.x > kMaxSide || c.size.y > kMaxSide ||
      static_cast<long long>(c.size.x) * c.size.y > kMaxFramePixels)
    return message(TR("The projector image cannot be {} x {} pixels."), c.size.x, c.size.y);
  if (c.z_axis_rate < 0) return message(TR("The Z-axis speed {} cannot be used."), c.z_axis_rate);
  if (std::string p = gcode_problem(c.prelift_gcode); !p.empty()) return p;
  return gcode_problem(c.postlift_gcode);
}

void DisplayFrame::present(CycleSettings settings) {
  const std::string problem = cycle_problem(settings);
  if (!problem.empty()) {
    set_status(problem);
    if (hooks_.stop_present) hooks_.stop_present();
    set_status(problem);  // stopping writes its own status; the reason is what matters
    return;
  }
  timers_.stop_all();
  // Steps queued with CallAfter are not timers and survive stop_all; the new number makes them
  // return without acting.
  ++generation_;
  cycle_ = std::move(settings);
  // The drawing code reads these members and not cycle_, so they must be set before prepare_layer.
  // The same holds for the frame size, which the rendered image takes over.
  scale = cycle_.scale;
  offset = cycle_.offset;
  layer_red = cycle_.layer_red;
  if (cycle_.size != frame_.GetSize()) resize(cycle_.size);
  show_image(false);
  index_ = 0;
  running_ = true;
  paused_ = false;
  phase_ = Phase::Idle;
  online_at_start_ = online_ && online_();
  ++cycle_number_;
  prepared_ = Prepared{};
  // the first layer is ready before its exposure begins
  prepare_layer(0, generation_);
  start_time_ = std::chrono::steady_clock::now();
  next_img(generation_);
}

void DisplayFrame::stop() {
  // Taken before the flags are cleared. Without an active cycle the screen is left alone, so a
  // grid shown for calibration stays lit.
  const bool active = running_ || paused_ || phase_ != Phase::Idle;
  running_ = false;
  paused_ = false;
  ++generation_;
  timers_.stop_all();
  phase_ = Phase::Idle;
  // no layer stays lit after a stop
  if (active) show_image(false);
}

void DisplayFrame::pause() {
  if (!running_) return;
  running_ = false;
  paused_ = true;
  ++generation_;
  timers_.stop_all();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - phase_start_).count();
  // phase_ is kept for resume. A 500 ms blank paused after 180 ms leaves 320 ms, and an overdue
  // timer leaves 0.
  remaining_ms_ = static_cast<int>(std::max<long long>(0, phase_ms_ - elapsed));
  // no light on the resin while paused
  if (phase_ == Phase::Exposing) show_image(false);
}

void DisplayFrame::resume() {
  if (!paused_) return;
  paused_ = false;
  running_ = true;
  const unsigned generation = ++generation_;
  switch (phase_) {
    case Phase::Idle:
      next_img(generation);
      break;
    case Phase::Exposing:
      // the rest of this layer's exposure (the screen may have shown the grid meanwhile)
      if (index_ == 0 || index_ > cycle_.layers.size()) {
        next_img(generation);
        break;
      }
      if (hooks_.set_current_layer) hooks_.set_current_layer(static_cast<int>(index_));
      // Drawn afresh, because the prepared image was used up when the exposure began. On failure
      // the phase and the remaining time stay as they are, so another resume tries the same layer
      // again.
      if (!draw_layer(cycle_.layers[index_ - 1])) {
        running_ = false;
        paused_ = true;
        if (hooks_.paused) hooks_.paused();
        break;
      }
      arm(Phase::Exposing, remaining_ms_, generation);
      break;
    case Phase::Blanking:
      show_image(false);
      arm(Phase::Blanking, remaining_ms_, generation);
      break;
    case Phase::LiftDue:
      show_image(false);
      // This phase has no timer. rise asks for the printer again and pauses once more if it is
      // still offline.
      rise(generation);
      break;
    case Phase::Waiting:
      show_image(false);
      arm(Phase::Waiting, remaining_ms_, generation);
      break;
  }
}

void DisplayFrame::arm(Phase phase, int ms, unsigned generation) {
  // The start and length recorded here are what pause measures against. After a resume the length
  // is the rest, so a second pause counts down from there.
  phase_ = phase;
  phase_start_ = std::chrono::steady_clock::now();
  phase_ms_ = ms;
  switch (phase) {
    case Phase::Exposing:
      timers_.start("delay", ms, [this, generation] { hide_pic_and_rise(generation); });
      break;
    case Phase::Blanking:
      timers_.start("hide", ms, [this, generation] { rise(generation); });
      break;
    case Phase::Waiting:
      timers_.start("rise", ms, [this, generation] { next_img(generation); });
      break;
    case Phase::Idle:
    case Phase::LiftDue:
      break;
  }
}

void DisplayFrame::next_img(unsigned generation) {
  if (generation != generation_ || !running_) return;
  if (index_ < cycle_.layers.size()) {
    set_status(std::to_string(index_));
    // Set before the queued step runs, so a pause in between finds an exposure with nearly its
    // full time left and resume shows this layer.
    phase_ = Phase::Exposing;
    phase_start_ = std::chrono::steady_clock::now();
    phase_ms_ = milliseconds(cycle_.interval);
    ++index_;
    CallAfter([this, generation] { gui::run_handler([&] { show_img_delay(generation); }); });
    return;
  }
  // The cycle is marked as ended before the hook runs, so a hook that asks running() gets false.
  // "End" is written after the hook so that it is the last status.
  running_ = false;
  phase_ = Phase::Idle;
  ++generation_;
  timers_.stop_all();
  if (hooks_.stop_present) hooks_.stop_present();
  set_status(TR("End"));
  show_image(false);
}

void DisplayFrame::show_img_delay(unsigned generation) {
  if (generation != generation_ || !running_) return;
  stamps_ = ExposureStamps{std::chrono::steady_clock::now(), {}, {}};
  set_status(fmt::format(fmt::runtime(TR("Showing, Runtime {:.3f} s")), runtime()));
  if (hooks_.set_current_layer) hooks_.set_current_layer(static_cast<int>(index_));
  // rendered ahead in the blank before; drawn here only when that did not happen or no longer fits
  if (!show_prepared(index_ - 1) && !draw_layer(cycle_.layers[index_ - 1])) {
    // a layer that cannot be shown must not be skipped silently: the user decides
    running_ = false;
    paused_ = true;
    // phase_ stays Exposing and the full exposure is put back as the remaining time, so resume
    // draws this same layer again and exposes it whole.
    ++generation_;
    remaining_ms_ = milliseconds(cycle_.interval);
    if (hooks_.paused) hooks_.paused();
    return;
  }
  // Armed after the layer has been painted, so drawing time does not shorten the exposure. The
  // interval is read here, which lets update_cycle change it for layers to come.
  arm(Phase::Exposing, milliseconds(cycle_.interval), generation);
}

void DisplayFrame::hide_pic_and_rise(unsigned generation) {
  if (generation != generation_ || !running_) return;
  hide_pic();
  // Armed before the rendering is queued, so the dark time runs while the next layer is drawn. A
  // rendering that outlasts it delays the lift but skips nothing.
  arm(Phase::Blanking, kHideMs, generation);
  // the next layer is rendered while the screen is dark
  const std::size_t next = index_;
  CallAfter([this, next, generation] { gui::run_handler([&] { prepare_layer(next, generation); }); });
}

void DisplayFrame::hide_pic() {
  set_status(fmt::format(fmt::runtime(TR("Hiding, Runtime {:.3f} s")), runtime()));
  show_image(false);
  // show_image paints before it returns while the window is on screen, so this reading follows the
  // black picture.
  stamps_.hidden = std::chrono::steady_clock::now();
}

void DisplayFrame::rise(unsigned generation) {
  if (generation != generation_ || !running_) return;
  set_status(fmt::format(
      fmt::runtime(cycle_.direction == 0 ? TR("Lowering, Runtime {:.3f} s") : TR("Rising, Runtime {:.3f} s")),
      runtime()));
  const bool online_now = online_ && online_();
  // LiftDue makes resume run the lift from its first line, Waiting makes it only wait. The time
  // stored here matters for Waiting alone.
  auto offline_pause = [&](Phase phase) {
    running_ = false;
    paused_ = true;
    ++generation_;
    timers_.stop_all();
    phase_ = phase;
    remaining_ms_ = milliseconds(cycle_.pause);
    set_status(TR("Printer offline – paused"));
    if (hooks_.paused) hooks_.paused();
  };
  // A printer that was there must not lose its lifts: exposing the next layer without one
  // would cure it onto the last.
  if (online_at_start_ && !online_now) return offline_pause(Phase::LiftDue);
  int wait = milliseconds(cycle_.pause);
  if (online_now && send_) {
    // A printer that appears during the cycle is required from then on: if it goes offline later,
    // the cycle pauses.
    online_at_start_ = true;
    bool sent_any = false;
    for (const std::string& line : lift_commands(cycle_.direction, cycle_.overshoot, cycle_.thickness,
                                                 cycle_.z_axis_rate, cycle_.prelift_gcode, cycle_.postlift_gcode)) {
      if (!send_(line)) {
        // a lift begun is never sent again (that would move twice); one not begun is due
        return offline_pause(sent_any ? Phase::Waiting : Phase::LiftDue);
      }
      sent_any = true;
    }
  } else {
    // without a printer the blank time stands in for the move, then comes the blank itself
    wait *= 2;
  }
  // With a blank time of 0.2 s the next layer comes 200 ms after the lift was handed over, or
  // after 400 ms without a printer.
  arm(Phase::Waiting, wait, generation);
}

}  // namespace ambrel::gui::projector
