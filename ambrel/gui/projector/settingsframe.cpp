/*
 * Drives the control window of the layer projector: it ties the widgets to the display window that
 * draws the slices, to the host's settings and to the loaded job. An edit by the user, or a
 * changed value passed to set_number, runs the update kept for that control in updates_, which
 * stores the value and, where it matters, hands it to the display and redraws a visible preview.
 * Loading a file fills job_; Start then gathers job and controls into a CycleSettings for the
 * display, which reports back through its hooks. presenting_ and paused_ govern Pause and the
 * buttons. Closing stops a run, saves what is pending and destroys the display before this window.
 */
#include "ambrel/gui/projector/settingsframe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gbsizer.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/projector/result.hpp"

namespace fs = std::filesystem;

namespace ambrel::gui::projector {

namespace {

// Width of every settings control.
constexpr int kControlWidth = 125;
// Settings changes are written to the rc file this long after the last one.
constexpr int kSaveDelayMs = 400;

using ambrel::projector::message;

// The defaults Reset restores; the projected width is 100 mm here, not the setting's 150.
struct Defaults {
  double thickness = 0.1, interval = 2.0, pause = 2.5, scale = 1.0;
  int direction = 0;
  double overshoot = 3.0;
  int x = 1024, y = 768;
  double offset_x = 0, offset_y = 0, projected_x = 100.0;
  int z_axis_rate = 200;
};

// Gives a spin control the settings width, or more when its widest value needs it (GTK's spin
// buttons cannot be squeezed below that).
void fit_width(wxControl* spin, const wxString& widest) {
  // wx caches the best size, and SetDigits may have changed the text format since; without this
  // the width could come from the old one.
  spin->InvalidateBestSize();
  // GetSizeFromTextSize adds the control's borders and buttons to the bare text width. If 110
  // pixels are needed the control stays at 125; if 140 are needed it becomes 140.
  const int needed = std::max(spin->GetSizeFromTextSize(spin->GetTextExtent(widest).x).x, spin->GetBestSize().x);
  // The -1 keeps the natural height. SetInitialSize also sets the minimum size, so a sizer does
  // not shrink the control below this width.
  spin->SetInitialSize(wxSize(std::max(kControlWidth, needed), -1));
}

}  // namespace

// Turns multi-line gcode into a single line for the settings: each line break becomes a backslash
// followed by the letter n, and carriage returns are dropped, so CRLF and LF input give the same
// result.
std::string escape_gcode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

// Reads back what escape_gcode wrote. A backslash followed by n becomes one line break; a
// backslash before another character, or as the last character, is copied as it is.
std::string unescape_gcode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The size test comes before text[i + 1], so a trailing backslash does not look past the last
    // character.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      // Steps over the n, which would otherwise be copied after the line break.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Formats seconds as HH:MM:SS, dropping fractions: 3725.9 gives 01:02:05. The hours wrap at 24, so
// 90000 seconds, which is 25 hours, shows as 01:00:00.
std::string format_estimate(double seconds) {
  // NaN, infinity and negative values show as 00:00:00. A negative one arises when the current
  // layer is beyond the total.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Converting a double outside the range of long long is undefined, so the value is capped well
  // inside it first.
  const auto total = static_cast<long long>(std::min(seconds, 1e15));
  return fmt::format("{:02}:{:02}:{:02}", total / 3600 % 24, total / 60 % 60, total % 60);
}

// ---------------------------------------------------------------------------------------------
// Building

SettingsFrame::SettingsFrame(wxWindow* parent, ToolHost& host)
    : wxFrame(parent, wxID_ANY, TR("Layer Projector Control"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
              kName),
      host_(host) {
  // The order is fixed: read_settings writes into the widgets that build creates, and the display
  // below takes its size, width, scale and offset from those filled widgets.
  build();
  read_settings();
  // The hooks capture this, so the display must not call them once this window is gone; on_close
  // and the destructor both stop the display's timers for that reason.
  DisplayHooks hooks;
  hooks.status = [this](const std::string& text) { status(text); };
  hooks.set_current_layer = [this](int i) { set_current_layer(i); };
  hooks.stop_present = [this] { stop_present(); };
  // Brings the window into the same state as the pause branch of pause_present when the display
  // reports the pause. presenting_ stays true, so the next click on the button takes the resume
  // branch.
  hooks.paused = [this] {
    paused_ = true;
    pause_button->SetLabel(TR("Continue"));
    calibrate->Enable();
    first_layer->Enable();
  };
  hooks.on_close = [this] { on_close(); };
  // The two printer callbacks capture the host's address instead of this, so they depend on the
  // host's lifetime and not on this window's.
  ToolHost* printer = &host_;
  display_ = new DisplayFrame(
      this, [printer](const std::string& line) { return printer->send_line(line); },
      [printer] { return printer->printer_online(); }, std::move(hooks), resolution());
  display_->projected_width = projected_width();
  display_->scale = scale->GetValue();
  display_->offset = {offset_x->GetValue(), offset_y->GetValue()};
  // Bound after display_ exists because most updates dereference it, and after read_settings so
  // that loading stored values does not queue them for saving again.
  bind_updates();
  save_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { gui::run_handler([this] { save_pending(); }); });
  // The event is not skipped, so wx's default close handling does not run; on_close destroys the
  // window itself.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { gui::run_handler([this] { on_close(); }); });
  // the main window closing takes this window with it: what is not yet saved is saved first
  if (parent) {
    // Kept in a member because Unbind needs the same functor object that was given to Bind. A
    // fresh lambda in the destructor would not match, and the parent would go on calling into a
    // destroyed window.
    parent_close_ = [this](wxCloseEvent& event) {
      // Skipping lets the parent's own close handling run afterwards. That may still refuse to
      // close, so this handler saves and leaves the window open.
      event.Skip();
      gui::run_handler([this] { save_pending(); });
    };
    parent->Bind(wxEVT_CLOSE_WINDOW, parent_close_);
  }

  display_->Centre();
  display_->Show();
  Show();
  Raise();
}

SettingsFrame::~SettingsFrame() {
  if (GetParent()) GetParent()->Unbind(wxEVT_CLOSE_WINDOW, parent_close_);
  // The host may be going away too: nothing is saved from here (on_close saves).
  save_timer_.Stop();
  timers_.stop_all();
  // display_ is null once on_close has run. It is still set when this window is destroyed some
  // other way, for example along with its parent, and then the display's timers must not call
  // hooks of a dying object.
  if (display_) display_->stop_timers();
}

// Creates the widgets and the layout and binds the buttons. Stored values come later from
// read_settings, and the handlers of the settings controls from bind_updates.
void SettingsFrame::build() {
  // The buttons and the Info box always show; on a short screen the settings between them scroll.
  auto* panel = new wxPanel(this);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* scroller = new wxScrolledWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  // A horizontal rate of 0 turns sideways scrolling off; the settings scroll vertically in steps
  // of 10 pixels.
  scroller->SetScrollRate(0, 10);
  auto* middle = new wxBoxSizer(wxVERTICAL);

  // ---- Controls ----
  auto* controls = new wxStaticBoxSizer(wxHORIZONTAL, panel, TR("Controls"));
  // The helper lambdas hold box by reference and parent their widgets to whatever it points to
  // when they run. It must therefore be set to a section's static box before that section's
  // helpers are called.
  wxWindow* box = controls->GetStaticBox();
  auto button = [&](const char* label, std::function<void()> action, const char* tip) {
    auto* b = new wxButton(box, wxID_ANY, wxString::FromUTF8(label));
    b->SetToolTip(wxString::FromUTF8(tip));
    // The action is captured by copy: the parameter is gone when button returns, long before the
    // first click.
    b->Bind(wxEVT_BUTTON, [action](wxCommandEvent&) { gui::run_handler(action); });
    controls->Add(b, 0, wxALL, 3);
    return b;
  };
  load_button = button(
      TR("Load"), [this] { load_file(); },
      TR("Choose a SVG file created from Slic3r or Skeinforge, a PrusaSlicer SL1-file or a zip file of bitmap images "
         "(.3dlp.zip)."));
  start_button = button(
      TR("Start"), [this] { start_present(); }, TR("Starts the presentation of the slices."));
  pause_button = button(
      TR("Pause"), [this] { pause_present(); },
      TR("Pauses the presentation. Can be resumed afterwards by clicking this button, or restarted by clicking start "
         "again."));
  stop_button = button(
      TR("Stop"), [this] { stop_present(); }, TR("Stops presenting the slices."));
  // Start is enabled by apply_job once a file is loaded; Pause and Stop are enabled by
  // start_present.
  start_button->Disable();
  pause_button->Disable();
  stop_button->Disable();
  top->Add(controls, 0, wxEXPAND | wxALL, 5);

  // ---- Settings ----
  auto* settings_box = new wxStaticBoxSizer(wxVERTICAL, scroller, TR("Settings"));
  box = settings_box->GetStaticBox();
  auto* grid = new wxGridBagSizer(3, 6);
  auto label = [&](const char* text, int row, int col, const char* tip) {
    auto* l = new wxStaticText(box, wxID_ANY, wxString::FromUTF8(text));
    l->SetToolTip(wxString::FromUTF8(tip));
    grid->Add(l, wxGBPosition(row, col), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    return l;
  };
  // Adds a label at the given column and a decimal spin control in the column to its right. The
  // control starts at its minimum until read_settings fills it.
  auto number = [&](const char* text, int row, int col, double inc, int digits, double min, double max,
                    const char* tip) {
    label(text, row, col, tip);
    auto* s = new wxSpinCtrlDouble(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kControlWidth, -1),
                                   wxSP_ARROW_KEYS, min, max, min, inc);
    s->SetDigits(digits);
    // The upper limit, written with the control's decimals, serves as the widest text: a maximum
    // of 999.9 with 2 digits is measured as 999.90.
    fit_width(s, wxString::FromUTF8(fmt::format("{:.{}f}", max, digits)));
    s->SetToolTip(wxString::FromUTF8(tip));
    grid->Add(s, wxGBPosition(row, col + 1), wxDefaultSpan, wxEXPAND);
    return s;
  };
  // The whole-number counterpart of number, with a lower limit of 0. read_settings clamps to the
  // same upper limits, so the two places must be changed together.
  auto whole = [&](const char* text, int row, int col, int max, const char* tip) {
    label(text, row, col, tip);
    auto* s = new wxSpinCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kControlWidth, -1),
                             wxSP_ARROW_KEYS, 0, max, 0);
    fit_width(s, wxString::Format("%d", max));
    s->SetToolTip(wxString::FromUTF8(tip));
    grid->Add(s, wxGBPosition(row, col + 1), wxDefaultSpan, wxEXPAND);
    return s;
  };
  // Builds a multi-line box that spans two grid rows. Its minimum height is two spin control
  // heights plus the grid's vertical gap of 3, so 30 pixel controls give 63. It measures
  // thickness, which must be created before the first call.
  auto gcode = [&](const char* text, int row, int col, const char* tip) {
    wxStaticText* l = label(text, row, col, tip);
    // label() centres its text in the row; beside a taller box it is moved to the top, with 6
    // pixels above it to line up with the first line of text.
    grid->GetItem(l)->SetFlag(wxALIGN_TOP | wxTOP);
    grid->GetItem(l)->SetBorder(6);
    auto* t =
        new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kControlWidth, -1), wxTE_MULTILINE);
    t->SetToolTip(wxString::FromUTF8(tip));
    // two rows of the grid high
    t->SetMinSize(wxSize(kControlWidth, 2 * thickness->GetBestSize().y + 3));
    grid->Add(t, wxGBPosition(row, col + 1), wxGBSpan(2, 1), wxEXPAND);
    return t;
  };
  thickness = number(TR("Layerheight (mm):"), 0, 0, 0.01, 3, 0, 100,
                     TR("The thickness of each slice. Should match the value used to slice the model. SVG files update "
                        "this value automatically, 3dlp.zip files have to be manually entered."));
  interval = number(TR("Exposure (s):"), 1, 0, 0.1, 2, 0, 100, TR("How long each slice should be displayed."));
  pause = number(TR("Blank (s):"), 2, 0, 0.1, 2, 0, 100,
                 TR("The pause length between slices. This should take into account any movement of the Z axis, plus "
                    "time to prepare the resin surface (sliding, tilting, sweeping, etc)."));
  scale = number(TR("Scale:"), 3, 0, 0.1, 3, 0.05, 100, TR("The additional scaling of each slice."));
  {
    const char* tip =
        TR("The direction the Z axis should move. Top Down is where the projector is above the model, Bottom up is "
           "where the projector is below the model.");
    label(TR("Direction:"), 4, 0, tip);
    direction = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxSize(kControlWidth, -1));
    direction->Append(TR("Top Down"));
    direction->Append(TR("Bottom Up"));
    direction->SetSelection(0);
    direction->SetToolTip(wxString::FromUTF8(tip));
    grid->Add(direction, wxGBPosition(4, 1), wxDefaultSpan, wxEXPAND);
  }
  overshoot = number(TR("Overshoot (mm):"), 5, 0, 0.1, 1, 0, 100,
                     TR("How far the axis should move beyond the next slice position for each slice. For Top Down "
                        "printers this would dunk the model under the resi and then return. For Bottom Up printers "
                        "this would raise the base away from the vat and then return."));
  prelift_gcode = gcode(TR("Pre-lift Gcode:"), 6, 0,
                        TR("Additional gcode to run before raising the Z-axis. Be sure to take into account any "
                           "additional time needed in the pause value, and be careful what gcode is added!"));
  x_resolution = whole(TR("X Resolution (px):"), 0, 3, 999999, TR("The projector resolution in the X axis."));
  y_resolution = whole(TR("Y Resolution (px):"), 1, 3, 999999, TR("The projector resolution in the Y axis."));
  offset_x = number(TR("Offset in X (mm):"), 2, 3, 1, 1, 0, 100,
                    TR("How far the slice should be offset from the edge in the X axis."));
  offset_y = number(TR("Offset in Y (mm):"), 3, 3, 1, 1, 0, 100,
                    TR("How far the slice should be offset from the edge in the Y axis."));
  projected_x =
      number(TR("Projected X (mm):"), 4, 3, 0.5, 2, 1.0, 999.9,
             TR("The actual width of the entire projected image. Use the Calibrate grid to show the full size "
                "of the projected image, and measure the width at the same level where the slice will be "
                "projected onto the resin."));
  z_axis_rate = whole(TR("Z-Axis Speed (mm/min):"), 5, 3, 9999,
                      TR("Speed of the Z axis in mm/minute. Take into account that slower rates may require a longer "
                         "pause value."));
  postlift_gcode = gcode(TR("Post-lift Gcode:"), 6, 3,
                         TR("Additional gcode to run after raising the Z-axis. Be sure to take into account any "
                            "additional time needed in the pause value, and be careful what gcode is added!"));
  // a little air between the two columns
  grid->Add(12, 0, wxGBPosition(0, 2));
  grid->AddGrowableCol(1);
  grid->AddGrowableCol(4);
  // Row 7 is the second of the two rows the gcode boxes span, so extra height goes to them and not
  // to the single-line controls.
  grid->AddGrowableRow(7);
  settings_box->Add(grid, 1, wxEXPAND | wxALL, 3);
  middle->Add(settings_box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  // ---- Display ----
  auto* display_box = new wxStaticBoxSizer(wxHORIZONTAL, scroller, TR("Display"));
  box = display_box->GetStaticBox();
  auto check = [&](const char* text, const std::string& tip) {
    auto* c = new wxCheckBox(box, wxID_ANY, wxString::FromUTF8(text));
    c->SetToolTip(wxString::FromUTF8(tip));
    display_box->Add(c, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    return c;
  };
  fullscreen = check(TR("Fullscreen"), TR("Toggles the project screen to full size."));
  // With one display no chooser is made. Code that goes full screen tests screen for null and
  // passes -1 in that case.
  if (wxDisplay::GetCount() > 1) {
    // the screen the display window goes full screen on (the projector is usually the second)
    screen = new wxChoice(box, wxID_ANY);
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
      const wxRect area = wxDisplay(i).GetGeometry();
      screen->Append(wxString::FromUTF8(message(TR("Screen {} ({} x {})"), i + 1, area.width, area.height)));
    }
    screen->SetSelection(static_cast<int>(wxDisplay::GetCount()) - 1);
    screen->SetToolTip(TR("The screen the projector shows the slices on."));
    display_box->Add(screen, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
  }
  calibrate =
      check(TR("Calibrate"), std::string(TR("Toggles the calibration grid. Each grid should be 10 mm x 10 mm in "
                                            "size.")) +
                                 TR(" Use the grid to ensure the projected size is correct. See also the help "
                                    "for the ProjectedX field."));
  first_layer = check(TR("1st Layer"),
                      TR("Displays the first layer of the model. Use this to project the first layer for longer so "
                         "it holds to the base. Note: this value does not affect the first layer when the 'Start' "
                         "run is started, it should be used manually."));
  display_box->Add(new wxStaticText(box, wxID_ANY, TR("(s):")), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 0);
  // This control has no entry in updates_ and is not stored; present_first_layer reads it when it
  // draws. Values of 0 or below start no timer.
  first_layer_time = new wxSpinCtrlDouble(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kControlWidth, -1),
                                          wxSP_ARROW_KEYS, -1, 9999, -1, 1);
  first_layer_time->SetDigits(1);
  fit_width(first_layer_time, "9999.0");
  first_layer_time->SetToolTip(TR("How long to display the first layer for. -1 = unlimited."));
  display_box->Add(first_layer_time, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
  red = check(TR("Red"), TR("Toggles whether the image should be red. Useful for positioning whilst resin is in the "
                            "printer as it should not cause a reaction."));
  middle->Add(display_box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  scroller->SetSizer(middle);
  top->Add(scroller, 1, wxEXPAND);

  // ---- Info ----
  auto* info_box = new wxStaticBoxSizer(wxVERTICAL, panel, TR("Info"));
  box = info_box->GetStaticBox();
  auto* info = new wxGridBagSizer(3, 6);
  // Adds a caption and an empty value text to its right, both with the same tooltip, and returns
  // the value text for later SetLabel calls. The span lets long values run across the remaining
  // columns.
  auto field = [&](const char* text, int row, int col, const char* tip, long style = 0, int span = 1) {
    auto* l = new wxStaticText(box, wxID_ANY, wxString::FromUTF8(text));
    l->SetToolTip(wxString::FromUTF8(tip));
    info->Add(l, wxGBPosition(row, col), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    auto* v = new wxStaticText(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style);
    v->SetToolTip(wxString::FromUTF8(tip));
    info->Add(v, wxGBPosition(row, col + 1), wxGBSpan(1, span), wxEXPAND | wxALIGN_CENTER_VERTICAL);
    return v;
  };
  // A long name is cut in the middle, so its beginning and its extension both stay readable.
  filename = field(TR("File:"), 0, 0, TR("The name of the model currently loaded."), wxST_ELLIPSIZE_MIDDLE, 3);
  total_layers = field(TR("Total Layers:"), 1, 0, TR("The total number of layers found in the model."));
  current_layer = field(TR("Current Layer:"), 1, 2, TR("The current layer being displayed."));
  estimated_time = field(TR("Estimated Time:"), 2, 0, TR("An estimate of the remaining time until print completion."));
  status_text =
      field(TR("Status:"), 3, 0, TR("Latest activity, information and error messages."), wxST_ELLIPSIZE_END, 3);
  current_layer->SetLabel("0");
  info->AddGrowableCol(1);
  info->AddGrowableCol(3);
  info_box->Add(info, 1, wxEXPAND | wxALL, 3);
  top->Add(info_box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  // ---- Reset and Close ----
  top->Add(new wxStaticLine(panel), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* reset = new wxButton(panel, wxID_ANY, TR("Reset"));
  reset->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { gui::run_handler([this] { reset_all(); }); });
  buttons->Add(reset, 0, wxALL, 5);
  buttons->AddStretchSpacer();
  auto* close = new wxButton(panel, wxID_CLOSE);
  close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { gui::run_handler([this] { on_close(); }); });
  buttons->Add(close, 0, wxALL, 5);
  top->Add(buttons, 0, wxEXPAND);

  panel->SetSizer(top);
  // The whole window when it fits the screen's working area, else its height, scrolling the
  // settings.
  const wxSize content = middle->ComputeFittingClientSize(scroller);
  // Asks for the full height of the settings first; the fitting size computed from it then shows
  // whether the window is too tall for the screen and has to scroll.
  scroller->SetMinSize(content);
  // This window is not placed until CentreOnParent at the end, so the parent tells which screen
  // counts. If none is found, the first display is used.
  const int on = wxDisplay::GetFromWindow(GetParent() ? GetParent() : this);
  wxRect area = wxDisplay(on == wxNOT_FOUND ? 0u : static_cast<unsigned>(on)).GetClientArea();
  // Deflate takes 15 pixels off the top and off the bottom, so a working area 1050 high leaves
  // 1020.
  area.Deflate(0, 15);  // the window manager's title bar
  SetClientSize(top->ComputeFittingClientSize(panel));
  if (GetSize().y > area.height) {
    // The metric can be -1 where the platform does not report it; the max with 12 below still
    // reserves some room for the scrollbar.
    const int scrollbar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, scroller);
    // The small minimum height lets the sizer shrink the scroller, and the added width keeps the
    // vertical scrollbar from covering the right column.
    scroller->SetMinSize(wxSize(content.x + std::max(scrollbar, 12), 100));
    // Widens the window for the scrollbar before the next line caps the outer height, which
    // includes the frame's borders.
    SetClientSize(top->ComputeFittingClientSize(panel).x, GetClientSize().y);
    SetSize(GetSize().x, area.height);
  }
  // The minimum is 320 by 240, but not more than the size just computed, since a larger minimum
  // would force a small window to grow.
  SetMinSize(wxSize(std::min(GetSize().x, 320), std::min(GetSize().y, 240)));
  if (GetParent()) CentreOnParent();
}

// Fills the controls from the stored settings. Each value is read on its own, so one that cannot
// be read falls back to its default without affecting the others.
void SettingsFrame::read_settings() {
  Settings& s = host_.tool_settings();
  auto real = [&](const char* name, double fallback) {
    try {
      double v = s.get_double(name);
      // A stored NaN or infinity would spoil later arithmetic, so it counts as unreadable.
      return std::isfinite(v) ? v : fallback;
    } catch (const std::exception&) {
      return fallback;
    }
  };
  auto integer = [&](const char* name, long long fallback) {
    try {
      return s.get_int(name);
    } catch (const std::exception&) {
      return fallback;
    }
  };
  auto text = [&](const char* name) {
    try {
      return unescape_gcode(s.get_string(name));
    } catch (const std::exception&) {
      return std::string();
    }
  };
  thickness->SetValue(real("project_layer", 0.1));
  interval->SetValue(real("project_interval", 2.0));
  pause->SetValue(real("project_pause", 2.5));
  scale->SetValue(real("project_scale", 1.0));
  // Only a stored 1 selects Bottom Up; other numbers fall back to Top Down, so the selection index
  // stays valid.
  direction->SetSelection(integer("project_direction", 0) == 1 ? 1 : 0);
  overshoot->SetValue(real("project_overshoot", 3.0));
  // ChangeValue, unlike SetValue, sends no text event, so filling the box does not count as an
  // edit.
  prelift_gcode->ChangeValue(wxString::FromUTF8(text("project_prelift_gcode")));
  postlift_gcode->ChangeValue(wxString::FromUTF8(text("project_postlift_gcode")));
  // Clamps while the value is still a long long. 5000000000 becomes 999999 instead of being cut to
  // some other number by the conversion to int, and -5 becomes 0.
  auto clamp_int = [](long long v, int max) { return static_cast<int>(std::clamp<long long>(v, 0, max)); };
  x_resolution->SetValue(clamp_int(integer("project_x", 1024), 999999));
  y_resolution->SetValue(clamp_int(integer("project_y", 768), 999999));
  offset_x->SetValue(real("project_offset_x", 0.0));
  offset_y->SetValue(real("project_offset_y", 0.0));
  projected_x->SetValue(real("project_projected_x", 150.0));
  z_axis_rate->SetValue(clamp_int(integer("project_z_axis_rate", 200), 9999));
}

// ---------------------------------------------------------------------------------------------
// Settings and their updates

void SettingsFrame::store(const std::string& name, const std::string& value) {
  // The live settings change at once and the file later. If _set throws, the error goes to the
  // status line and the value is not queued, so it does not reach the file.
  try {
    host_.tool_settings()._set(name, value);
  } catch (const std::exception& e) {
    status(message(TR("Cannot keep {}: {}"), name, e.what()));
    return;
  }
  // Keyed by setting name, so several edits of one setting within the delay are written once, with
  // the last value.
  pending_[name] = value;
  // StartOnce restarts a running timer: edits at 0, 200 and 300 ms lead to one save at 700 ms.
  // While closing, no timer is started, because it could fire on a window that is being destroyed.
  if (!closing_) save_timer_.StartOnce(kSaveDelayMs);
}

void SettingsFrame::save_pending() {
  // The entries are taken out before the loop, so a store that happens during saving starts a new
  // batch and does not alter the map being walked.
  auto pending = std::move(pending_);
  // A moved-from container has unspecified contents, so it is cleared explicitly.
  pending_.clear();
  for (const auto& [name, value] : pending) host_.save_setting(name, value);
}

// Runs the update registered for a control and ignores controls without one. Code that sets a spin
// control or a choice must call it, since wx sends no event for values set from code.
void SettingsFrame::run_update(wxWindow* control) {
  auto it = updates_.find(control);
  if (it != updates_.end()) it->second();
}

// Sets a spin control from code as if the user had done it: the update runs, so the value is
// stored and used. An unchanged value returns early and causes neither a save nor a redraw.
void SettingsFrame::set_number(wxWindow* control, double value) {
  if (auto* s = dynamic_cast<wxSpinCtrlDouble*>(control)) {
    if (s->GetValue() == value) return;
    s->SetValue(value);
  } else if (auto* s = dynamic_cast<wxSpinCtrl*>(control)) {
    // Rounds to the nearest whole number and clamps to the control's limits before comparing:
    // 1920.6 becomes 1921, and 12000 for a control that ends at 9999 becomes 9999.
    const int v = static_cast<int>(std::clamp<double>(std::llround(value), s->GetMin(), s->GetMax()));
    if (s->GetValue() == v) return;
    s->SetValue(v);
  } else {
    return;
  }
  run_update(control);
}

// Fills updates_, the table that both the wx handlers and run_update use, then binds the events.
// The lambdas copy the local helpers they use, because they run long after this method has
// returned.
void SettingsFrame::bind_updates() {
  auto number_text = [](double v) { return format_number(v); };
  // The layer height is stored but not passed to update_cycle; start_present reads it, so an edit
  // counts from the next Start.
  updates_[thickness] = [=, this] {
    store("project_layer", number_text(thickness->GetValue()));
    refresh_previews();
  };
  updates_[interval] = [=, this] {
    display_->update_cycle([&](CycleSettings& c) { c.interval = interval->GetValue(); });
    store("project_interval", number_text(interval->GetValue()));
    // The estimate is built from exposure and blank time, so these two updates have to recompute
    // it.
    set_estimated_time();
    refresh_previews();
  };
  updates_[pause] = [=, this] {
    display_->update_cycle([&](CycleSettings& c) { c.pause = pause->GetValue(); });
    store("project_pause", number_text(pause->GetValue()));
    set_estimated_time();
    refresh_previews();
  };
  updates_[scale] = [=, this] {
    display_->scale = scale->GetValue();
    store("project_scale", number_text(scale->GetValue()));
    refresh_previews();
  };
  updates_[overshoot] = [=, this] {
    display_->update_cycle([&](CycleSettings& c) { c.overshoot = overshoot->GetValue(); });
    store("project_overshoot", number_text(overshoot->GetValue()));
    refresh_previews();
  };
  updates_[z_axis_rate] = [=, this] {
    display_->update_cycle([&](CycleSettings& c) { c.z_axis_rate = z_axis_rate->GetValue(); });
    // The Z speed and the direction concern the axis and not the picture, so their updates leave
    // the previews alone.
    store("project_z_axis_rate", std::to_string(z_axis_rate->GetValue()));
  };
  updates_[direction] = [=, this] {
    display_->update_cycle([&](CycleSettings& c) { c.direction = direction->GetSelection() == 1 ? 1 : 0; });
    store("project_direction", std::to_string(direction->GetSelection()));
  };
  // The display takes the offset as a pair, so both controls share one update that reads both
  // values.
  updates_[offset_x] = [this] { update_offset(); };
  updates_[offset_y] = [this] { update_offset(); };
  updates_[projected_x] = [=, this] {
    display_->projected_width = projected_width();
    store("project_projected_x", number_text(projected_width()));
    refresh_previews();
  };
  updates_[x_resolution] = [this] { update_resolution(); };
  updates_[y_resolution] = [this] { update_resolution(); };
  // Makes the update for one gcode box. The pointer to member selects the CycleSettings field, so
  // both boxes share this code. The captures are by value because the parameters end with this
  // call.
  auto gcode_update = [this](wxTextCtrl* text, const char* name, std::string CycleSettings::*field) {
    return [this, text, name, field] {
      const std::string value = from_wx(text->GetValue());
      const std::string problem = gcode_problem(value);
      // Text with a problem is only reported: this update then neither changes the display's cycle
      // nor stores anything.
      if (!problem.empty()) return status(problem);
      display_->update_cycle([&](CycleSettings& c) { c.*field = value; });
      // The display gets the text with real line breaks, while the settings get the one-line form
      // that read_settings unescapes.
      store(name, escape_gcode(value));
    };
  };
  updates_[prelift_gcode] = gcode_update(prelift_gcode, "project_prelift_gcode", &CycleSettings::prelift_gcode);
  updates_[postlift_gcode] = gcode_update(postlift_gcode, "project_postlift_gcode", &CycleSettings::postlift_gcode);

  for (wxSpinCtrlDouble* s : {thickness, interval, pause, scale, overshoot, offset_x, offset_y, projected_x})
    s->Bind(wxEVT_SPINCTRLDOUBLE, [this, s](wxSpinDoubleEvent&) { gui::run_handler([&] { run_update(s); }); });
  for (wxSpinCtrl* s : {x_resolution, y_resolution, z_axis_rate})
    s->Bind(wxEVT_SPINCTRL, [this, s](wxSpinEvent&) { gui::run_handler([&] { run_update(s); }); });
  direction->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { gui::run_handler([&] { run_update(direction); }); });
  // The text event comes with each keystroke and also with SetValue, which reset_defaults relies
  // on. The delayed save in store keeps typing from writing the file for each letter.
  for (wxTextCtrl* t : {prelift_gcode, postlift_gcode})
    t->Bind(wxEVT_TEXT, [this, t](wxCommandEvent&) { gui::run_handler([&] { run_update(t); }); });

  // The states of these four boxes are not stored; they last as long as the window.
  fullscreen->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { gui::run_handler([this] { update_fullscreen(); }); });
  calibrate->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { gui::run_handler([this] { show_calibrate(); }); });
  first_layer->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { gui::run_handler([this] { show_first_layer(); }); });
  red->Bind(wxEVT_CHECKBOX,
            [this](wxCommandEvent&) { gui::run_handler([this] { display_->layer_red = red->GetValue(); }); });
}

void SettingsFrame::update_offset() {
  display_->offset = {offset_x->GetValue(), offset_y->GetValue()};
  store("project_offset_x", format_number(offset_x->GetValue()));
  store("project_offset_y", format_number(offset_y->GetValue()));
  refresh_previews();
}

void SettingsFrame::update_resolution() {
  // The display is resized before the previews are redrawn, so that they are drawn for the new
  // size.
  display_->resize(resolution());
  store("project_x", std::to_string(x_resolution->GetValue()));
  store("project_y", std::to_string(y_resolution->GetValue()));
  refresh_previews();
}

void SettingsFrame::update_fullscreen() {
  display_->set_fullscreen(fullscreen->GetValue(), screen ? screen->GetSelection() : -1);
  refresh_previews();
  // Brings the controls back to the front after the switch, since the display may cover them when
  // both share a screen.
  raise_control();
}

double SettingsFrame::layer_height() const { return thickness->GetValue(); }
double SettingsFrame::projected_width() const { return projected_x->GetValue(); }
wxSize SettingsFrame::resolution() const { return {x_resolution->GetValue(), y_resolution->GetValue()}; }
double SettingsFrame::get_dpi() const {
  // Worked out from the current controls on demand. Previews, Start and resume each set the
  // display's dpi from here, so edits to the resolution or the width are picked up then.
  return ambrel::projector::get_dpi(x_resolution->GetValue(), projected_width());
}
double SettingsFrame::first_layer_seconds() const { return first_layer_time->GetValue(); }

// ---------------------------------------------------------------------------------------------
// Info

void SettingsFrame::status(const std::string& text) {
  status_text->SetLabel(wxString::FromUTF8(text));
  // The label cuts long messages at the end, so the tooltip carries the full text.
  status_text->SetToolTip(wxString::FromUTF8(text));
}

void SettingsFrame::set_total_layers(int n) {
  total_layers_ = n;
  total_layers->SetLabel(wxString::Format("%d", n));
  set_estimated_time();
}

void SettingsFrame::set_current_layer(int i) {
  current_layer_ = i;
  current_layer->SetLabel(wxString::Format("%d", i));
  set_estimated_time();
}

void SettingsFrame::display_filename(const std::string& name) { filename->SetLabel(wxString::FromUTF8(name)); }

void SettingsFrame::set_estimated_time() {
  // Without a job the label is left as it is; reset_loaded_file has blanked it.
  if (!job_) return;
  const int remaining = total_layers_ - current_layer_;
  // Each remaining layer counts its exposure, its blank time and another half second. With 100
  // layers left, 2.0 s and 2.5 s, that is 100 times 5.0, or 500 seconds, shown as 00:08:20.
  estimated_time->SetLabel(
      wxString::FromUTF8(format_estimate(remaining * (interval->GetValue() + pause->GetValue() + 0.5))));
}

void SettingsFrame::raise_control() {
  if (!closing_) Raise();
}

// ---------------------------------------------------------------------------------------------
// Loading

void SettingsFrame::reset_loaded_file() {
  // Dropping the job also releases its private folder. The labels are blanked directly, because
  // set_total_layers would show a 0 where no model is loaded.
  job_.reset();
  filename->SetLabel(wxEmptyString);
  total_layers->SetLabel(wxEmptyString);
  estimated_time->SetLabel(wxEmptyString);
  total_layers_ = 0;
  current_layer_ = 0;
  current_layer->SetLabel("0");
}

void SettingsFrame::load_file() {
  // Runs before the dialog opens, so cancelling the dialog leaves no model loaded.
  reset_loaded_file();
  const wxString filters = wxString(TR("All supported files")) + " (*.svg; *.3dlp.zip; *.sl1; *.sl1s)|" +
                           "*.svg;*.zip;*.sl1;*.sl1s|" + TR("Slic3r or Skeinforge SVG files") + " (*.svg)|*.svg|" +
                           TR("3DLP Zip files") + " (*.3dlp.zip)|*.zip|" + TR("Prusa SL1 files") +
                           " (*.sl1; *.sl1s)|*.sl1;*.sl1s";
  wxFileDialog dialog(this, TR("Open file to print"), wxEmptyString, wxEmptyString, filters,
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() == wxID_OK) {
    load_path(from_wx(dialog.GetPath()));
    return;
  }
  display_->Raise();
  raise_control();
}

void SettingsFrame::load_path(const std::string& path) {
  // Cleared here as well, since load_path can be called without the dialog. If loading fails, no
  // model stays loaded and the error is shown in the status line.
  reset_loaded_file();
  auto loaded = ambrel::projector::load_job(path);
  if (!loaded) return status(loaded.error());
  apply_job(std::move(loaded.value()), fs::path(path).filename().string());
}

void SettingsFrame::apply_job(ambrel::projector::LoadedJob job, const std::string& name) {
  using ambrel::projector::JobKind;
  // The height named in the status message: the control's value, unless the SVG or the SL1 archive
  // supplies one below.
  double height = layer_height();
  if (job.svg()) {
    height = ambrel::projector::svg_layer_height(job);
    thickness->SetValue(height);  // shown, not kept: the next SVG sets its own
    // The SVG's width is that of the sliced drawing, not of the projected image: the measured
    // projected width stays, so the layers are shown at their true size. (An SL1 archive's
    // "display_width" is the printer's image width from the profile it was sliced for, and is
    // taken below.)
  } else if (job.kind == JobKind::PrusaSlicer) {
    // Filled with the current values first, so a field that apply_sl1_settings leaves alone comes
    // back unchanged and set_number then does nothing for it.
    ambrel::projector::ProjectorFields fields;
    fields.layer_height = layer_height();
    fields.exposure = interval->GetValue();
    fields.first_layer_time = first_layer_seconds();
    fields.x_resolution = x_resolution->GetValue();
    fields.y_resolution = y_resolution->GetValue();
    fields.projected_width = projected_width();
    if (ambrel::projector::apply_sl1_settings(job.settings, fields)) {
      // Unlike the SVG height above, values from an SL1 archive go through set_number and are
      // therefore stored as the new settings.
      set_number(thickness, fields.layer_height);
      set_number(interval, fields.exposure);
      first_layer_time->SetValue(fields.first_layer_time);
      // Both axes are set before the one update. Going from 1024 x 768 to 1440 x 2560 through two
      // set_number calls would resize the display to 1440 x 768 in between.
      if (fields.x_resolution != x_resolution->GetValue() || fields.y_resolution != y_resolution->GetValue()) {
        x_resolution->SetValue(static_cast<int>(std::clamp<long long>(fields.x_resolution, 0, 999999)));
        y_resolution->SetValue(static_cast<int>(std::clamp<long long>(fields.y_resolution, 0, 999999)));
        update_resolution();
      }
      set_number(projected_x, fields.projected_width);
      // Read back from the control, whose limits may have altered the value, so the message names
      // the height that will be used.
      height = layer_height();
    }
  }
  // The layer count and the kind are read before the job is moved into job_, after which the
  // parameter no longer holds them.
  const std::size_t layers = job.layers.size();
  status(ambrel::projector::layers_found_message(layers, height));
  const JobKind kind = job.kind;
  // Must be set before set_total_layers, because set_estimated_time does nothing while job_ is
  // null.
  job_ = std::make_unique<ambrel::projector::LoadedJob>(std::move(job));
  // The cap of 1073741824 keeps the conversion from size_t within int.
  set_total_layers(static_cast<int>(std::min<std::size_t>(layers, 1u << 30)));
  set_current_layer(0);
  display_filename(name);
  display_->slicer = kind;
  start_button->Enable(!presenting_);
  display_->Raise();
  raise_control();
}

// ---------------------------------------------------------------------------------------------
// Previews

void SettingsFrame::refresh_previews() {
  // If both boxes are ticked the calibration grid wins: present_calibrate unticks the other one,
  // so the second test fails.
  if (calibrate->GetValue()) present_calibrate();
  if (first_layer->GetValue()) present_first_layer();
}

void SettingsFrame::present_calibrate() {
  if (calibrate->GetValue()) {
    first_layer->SetValue(false);
    // A first-layer timer still running would clear the grid when it expires.
    timers_.stop("first");
    display_->projected_width = projected_width();
    const JobKind kind = display_->slicer;
    // draw_layer goes by the display's kind, so it is switched for this one call and put back
    // afterwards; otherwise later model layers would be drawn as a grid. The grid needs no layer
    // data, hence the empty argument.
    display_->slicer = JobKind::Calibrate;
    display_->draw_layer({});
    display_->slicer = kind;
    display_->Raise();
  }
  raise_control();
}

void SettingsFrame::restore_display() {
  // Gives the display back the model's kind and the current scale, then removes the preview from
  // the screen.
  if (job_) display_->slicer = job_->kind;
  display_->scale = scale->GetValue();
  display_->clear_layer();
}

void SettingsFrame::show_calibrate() {
  if (calibrate->GetValue())
    present_calibrate();
  else
    restore_display();
}

void SettingsFrame::present_first_layer() {
  if (!first_layer->GetValue()) return;
  if (!job_) {
    status(TR("No model loaded!"));
    // With nothing to show, the box is unticked again so that it matches the screen. SetValue
    // sends no event, so show_first_layer does not run.
    first_layer->SetValue(false);
    return;
  }
  if (job_->layers.empty()) {
    status(ambrel::projector::layers_found_message(0, 0));
    first_layer->SetValue(false);
    return;
  }
  // Everything the picture depends on is set before draw_layer, because a run or another preview
  // may have left other values in the display.
  display_->offset = {offset_x->GetValue(), offset_y->GetValue()};
  display_->scale = scale->GetValue();
  display_->slicer = job_->kind;
  display_->dpi = get_dpi();
  display_->projected_width = projected_width();
  display_->layer_red = red->GetValue();
  display_->draw_layer(job_->layers.front());
  // Unticked without calling show_calibrate, which would clear the layer just drawn.
  calibrate->SetValue(false);
  display_->Refresh();
  const double t = first_layer_seconds();
  // Every redraw restarts the time, so a change of a setting during the preview gives the layer
  // its full duration again.
  timers_.stop("first");
  // At 0 or -1 the layer stays until the box is unticked. Otherwise 2.5 seconds become 2500 ms,
  // and the cap of 2e9 keeps the conversion within int.
  if (t > 0)
    timers_.start("first", static_cast<int>(std::min(std::floor(t * 1000), 2e9)), [this] {
      display_->clear_layer();
      first_layer->SetValue(false);
    });
}

void SettingsFrame::show_first_layer() {
  if (first_layer->GetValue()) {
    present_first_layer();
  } else {
    timers_.stop("first");
    restore_display();
  }
}

// ---------------------------------------------------------------------------------------------
// Start, Pause, Stop

void SettingsFrame::start_present() {
  if (!job_) return status(TR("No model loaded!"));
  status(TR("Starting..."));
  presenting_ = true;
  paused_ = false;
  pause_button->SetLabel(TR("Pause"));
  pause_button->Enable();
  stop_button->Enable();
  // Also brings the estimate back to the full length of the job.
  set_current_layer(0);
  start_button->Disable();
  load_button->Disable();
  // Calibrate and 1st Layer draw on the same display as the run, so they are switched off and stay
  // disabled until a pause or a stop.
  calibrate->SetValue(false);
  calibrate->Disable();
  // a first-layer preview must not clear the screen in the middle of the print
  timers_.stop("first");
  first_layer->SetValue(false);
  first_layer->Disable();
  display_->Raise();
  // A change in the screen chooser has no handler of its own, so full screen is applied again here
  // to reach the screen selected now.
  if (fullscreen->GetValue()) display_->set_fullscreen(true, screen ? screen->GetSelection() : -1);
  display_->slicer = job_->kind;
  display_->dpi = get_dpi();
  display_->projected_width = projected_width();

  CycleSettings cycle;
  // The layers are assigned and not moved, so job_ keeps them for previews and for another Start.
  cycle.layers = job_->layers;
  cycle.thickness = layer_height();
  cycle.interval = interval->GetValue();
  cycle.scale = scale->GetValue();
  cycle.pause = pause->GetValue();
  cycle.overshoot = overshoot->GetValue();
  cycle.z_axis_rate = z_axis_rate->GetValue();
  cycle.prelift_gcode = from_wx(prelift_gcode->GetValue());
  cycle.postlift_gcode = from_wx(postlift_gcode->GetValue());
  cycle.direction = direction->GetSelection() == 1 ? 1 : 0;
  cycle.size = resolution();
  cycle.offset = {offset_x->GetValue(), offset_y->GetValue()};
  cycle.layer_red = red->GetValue();
  display_->present(std::move(cycle));
  raise_control();
}

void SettingsFrame::stop_present() {
  status(TR("Stopping..."));
  // The display is stopped before the counter goes back to 0 and the buttons change. The job stays
  // loaded, so Start can begin again at the first layer.
  display_->stop();
  presenting_ = false;
  paused_ = false;
  pause_button->SetLabel(TR("Pause"));
  set_current_layer(0);
  // Start needs a model, and Reset may have dropped it during the run.
  start_button->Enable(job_ != nullptr);
  load_button->Enable();
  calibrate->Enable();
  first_layer->Enable();
  pause_button->Disable();
  stop_button->Disable();
  status(TR("Stop"));
}

void SettingsFrame::pause_present() {
  if (!presenting_) return;
  // One button serves both directions, and paused_ decides which. A pause opens the two preview
  // boxes, so the screen can be used for them in the meantime.
  if (!paused_) {
    status(TR("Pause"));
    paused_ = true;
    pause_button->SetLabel(TR("Continue"));
    calibrate->Enable();
    first_layer->Enable();
    display_->pause();
  } else {
    status(TR("Continue"));
    paused_ = false;
    pause_button->SetLabel(TR("Pause"));
    calibrate->SetValue(false);
    calibrate->Disable();
    // As in start_present, a preview timer left running would clear a layer of the resumed run.
    timers_.stop("first");
    first_layer->SetValue(false);
    first_layer->Disable();
    // A preview may have changed the display's kind, so it is set again before resuming. If Reset
    // has dropped the job, the display keeps the kind it has.
    display_->slicer = job_ ? job_->kind : display_->slicer;
    display_->dpi = get_dpi();
    display_->resume();
  }
}

// ---------------------------------------------------------------------------------------------
// Reset and closing

void SettingsFrame::reset_all() {
  wxMessageDialog ask(this,
                      TR("Are you sure you want to reset all the settings to the defaults?\nBe aware that the "
                         "defaults are not guaranteed to work well with your machine."),
                      TR("Reset Layer Projector Settings"), wxYES_NO | wxICON_WARNING);
  // The question is kept apart from the work, so reset_defaults can run without a dialog.
  if (ask.ShowModal() != wxID_YES) return;
  reset_defaults();
}

void SettingsFrame::reset_defaults() {
  const Defaults d;
  // Values that already equal the default are skipped by set_number; the others are stored and
  // passed on like edits by the user.
  set_number(thickness, d.thickness);
  set_number(interval, d.interval);
  set_number(pause, d.pause);
  set_number(scale, d.scale);
  // SetSelection sends no event, so the update has to be run by hand.
  if (direction->GetSelection() != d.direction) {
    direction->SetSelection(d.direction);
    run_update(direction);
  }
  set_number(overshoot, d.overshoot);
  if (!prelift_gcode->IsEmpty()) prelift_gcode->SetValue(wxEmptyString);  // its update runs on the event
  set_number(x_resolution, d.x);
  set_number(y_resolution, d.y);
  set_number(offset_x, d.offset_x);
  set_number(offset_y, d.offset_y);
  set_number(projected_x, d.projected_x);
  set_number(z_axis_rate, d.z_axis_rate);
  if (!postlift_gcode->IsEmpty()) postlift_gcode->SetValue(wxEmptyString);
  // Setting a check box from code sends no event either, so for each ticked box the matching
  // action is carried out here.
  if (fullscreen->GetValue()) {
    fullscreen->SetValue(false);
    update_fullscreen();
  }
  if (calibrate->GetValue()) {
    calibrate->SetValue(false);
    show_calibrate();
  }
  if (first_layer->GetValue()) {
    first_layer->SetValue(false);
    show_first_layer();
  }
  first_layer_time->SetValue(-1.0);
  if (red->GetValue()) {
    red->SetValue(false);
    display_->layer_red = false;
  }
  // Reset also unloads the model, so a file has to be loaded again before the next Start.
  reset_loaded_file();
  status(TR("Layer Projector settings reset"));
}

void SettingsFrame::on_close() {
  // The Close button, the window's close event and the display's hook all lead here; a second call
  // finds closing_ set and does nothing.
  if (closing_) return;
  // Done while display_ still exists, since stop_present uses it.
  if (presenting_) stop_present();
  // From here on store starts no timer and raise_control does nothing.
  closing_ = true;
  timers_.stop_all();
  // The delayed save is replaced by the direct one on the next line, so edits made within the last
  // 400 ms are kept.
  save_timer_.Stop();
  save_pending();
  if (display_) {
    // Destroy deletes a top-level window later, when wx is idle, so the timers are stopped first
    // to keep them from calling the hooks in between.
    display_->stop_timers();
    display_->Destroy();
    // Tells the destructor that there is no display left to stop.
    display_ = nullptr;
  }
  // the job's private folder goes with it
  job_.reset();
  // Deletion is deferred here too, so the event handler that led to this call can still return
  // normally.
  Destroy();
}

}  // namespace ambrel::gui::projector
