// The main window's manual controls: the jog pads with their feed rates, hotend and bed
// temperatures with presets, print speed and flow factors, extrusion, the tool selector, and the
// instruments (gauges, graph, temperature text) that the printer's reports fill.
//
// Arrangements: standard (feed rates, pads, then the extra controls below in one grid), mini
// (small pads, no feed spins) and standalone (the tabbed layout: the pads on one side, the extra
// controls in a grid of their own). Every click handler runs through gui::run_handler, which
// catches and logs what escapes. Commands that move the machine go through the command thread,
// in order; temperatures and factors are queued on the link directly.
#include <algorithm>
#include <cmath>

#include <wx/gbsizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>

#include "ambrel/gui/controls/graph.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

namespace {

constexpr int kSmallButtonWidth = 38;  // Off, Set and the factors' Set buttons
constexpr int kFeedSpinWidth = 130;
constexpr int kTempComboWidth = 115;
constexpr int kFactorSpinWidth = 115;
constexpr int kLengthSpinWidth = 135;
constexpr int kExtrusionFeedWidth = 145;
constexpr int kToolComboWidth = 50;
constexpr int kGaugeHeight = 24;
constexpr int kGraphBorder = 5;
// The standard arrangement's minimum graph width, where the graph stands in a column beside the
// heater rows. Mini and standalone take the width from kGraphMinSize instead, and the height comes
// from kGraphMinSize in all three.
constexpr int kGraphMinWidth = 100;
const wxSize kGraphMinSize(150, 80);
// Percentages shared by each factor's slider and spin control. Both need the same range, because
// each copies its value straight into the other.
constexpr int kFactorMin = 1, kFactorMax = 300, kFactorDefault = 100;
constexpr double kHotendGaugeMax = 300, kBedGaugeMax = 150;
const wxColour kZFeedBackground(180, 255, 180);
const wxColour kExtrusionBackground(225, 200, 200);
// Used by show_setpoint while a heater's set point is above 0. kOffBackground is the counterpart
// that marks the Off button when the set point is 0.
const wxColour kSetOnBackground(0xFF, 0xAA, 0x66), kSetOnText(0x66, 0x00, 0x00);
const wxColour kComboOnBackground(0xFF, 0xDA, 0xBB);
const wxColour kOffBackground(0x00, 0x44, 0xCC);
const char* const kXYPadTooltip = "[J]og controls. (Shift)+TAB ESC Shift/Ctrl+(arrows PgUp/PgDn)";

// A temperature as the drop-downs show it: a decimal number with at least one decimal.
std::string decimal_text(double t) {
  // The suffix is added just to plain whole numbers: 230 becomes "230.0", while 0.5 and a number
  // written with an exponent stay as format_number wrote them.
  std::string s = format_number(t);
  if (s.find_first_of(".eE") == std::string::npos && s.find("inf") == std::string::npos) s += ".0";
  return s;
}

// The number at the start of a typed text ("230 (ABS)" gives 230), if any.
std::optional<double> leading_number(const std::string& text) {
  // Counts the characters that can belong to the number and parses that prefix alone. A sign
  // counts only in first place, so "-5-3" gives "-5", and a leading space ends the scan at once.
  size_t end = 0;
  while (end < text.size() && (std::isdigit((unsigned char)text[end]) || text[end] == '.' ||
                               (end == 0 && (text[end] == '-' || text[end] == '+'))))
    ++end;
  auto v = parse_double(text.substr(0, end));
  // A run of digits can still overflow to infinity, which must not reach a gauge as its target.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A spin control's width: the given one, or more when the toolkit needs more for its text and
// buttons (a spin button squeezed below its own minimum draws wrongly).
void at_least(wxWindow* window, int width) {
  // The height of -1 leaves that direction to the toolkit. The best size is measured at the moment
  // of the call, so the control must already exist with its range and value.
  window->SetMinSize(wxSize(std::max(width, window->GetBestSize().x), -1));
}

// The first word of a text.
std::string first_word(const std::string& text) {
  auto words = split_whitespace(text);
  return words.empty() ? std::string() : words.front();
}

// The console command that sets a heater to `temperature` ("settemp 185.0", "bedtemp 0.0").
std::string heater_command(bool bed, const std::string& temperature) {
  return std::string(bed ? "bedtemp " : "settemp ") + temperature;
}

// Binds a handler that catches what escapes.
template <typename Event, typename Widget>
void on(Widget* widget, const wxEventTypeTag<Event>& type, std::function<void()> action) {
  widget->Bind(type, [action](Event& event) {
    // Skipping first lets the control's own handling of the event go on, even when the action
    // fails. The action is held by value, since it runs long after the call that bound it.
    event.Skip();
    gui::run_handler(action);
  });
}

}  // namespace

// Builds the drop-down entries in rising order of temperature. With presets ABS = 230 and PLA =
// 185 and a last value of 200, the result is "185.0 (PLA)", "200.0 (user)", "230.0 (ABS)", and
// `selected` becomes 1. With a last value of 230 there is no "user" entry, and `selected` points
// at ABS, now index 1. It becomes -1 when nothing matches, and may be null when the caller needs
// no index.
std::vector<std::string> TolvaneWindow::temperature_choices(const std::map<std::string, std::string>& presets,
                                                            double last, int* selected) {
  std::vector<std::pair<double, std::string>> entries;
  bool last_is_preset = false;
  for (const auto& [name, value] : presets) {
    auto v = parse_double(value);
    // Preset values are stored as text, so one that does not parse to a finite number is left out
    // of the list rather than failing the whole drop-down.
    if (!v || !std::isfinite(*v)) continue;
    entries.emplace_back(*v, name);
    if (*v == last) last_is_preset = true;
  }
  if (!last_is_preset && std::isfinite(last)) entries.emplace_back(last, "user");
  // Pairs sort by value and then by name, so presets with the same temperature keep a stable
  // alphabetical order.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  if (selected) *selected = -1;
  for (const auto& [value, name] : entries) {
    // The index is taken from the output list before the entry is appended. The check for a
    // negative index keeps the first match when several presets share the last temperature.
    if (selected && *selected < 0 && value == last) *selected = int(out.size());
    out.push_back(fmt::format("{} ({})", decimal_text(value), name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arrangements

wxSizer* TolvaneWindow::ControlsSizer(wxWindow* parent, bool mini, bool standalone) {
  // Builds the jog part of the window and returns the grid for the caller to place. Rows 0 and 1
  // belong to this method in every arrangement; add_extra_controls starts its rows below them
  // unless the extra controls get their own grid.
  auto* grid = new wxGridBagSizer();
  auto motors_off = [&](wxWindow* where) { return make_custom_button(*this, where, cpbuttons["motorsoff"]); };
  if (mini) {
    // The callbacks route pad clicks back to this window: moves to moveXY and moveZ, homing to
    // homeButtonClicked, and the space key to spacebarAction. The XY pad also gets a Z callback,
    // so Z moves can come from it as well as from the Z buttons.
    auto* pad = new gui::XYButtonsMini(
        parent, [this](double x, double y) { moveXY(x, y); },
        [this](const std::string& axis) { homeButtonClicked(axis); }, [this] { spacebarAction(); }, bgcolor(),
        wxID_ANY, [this](double z) { moveZ(z); });
    pad->SetToolTip(TR(kXYPadTooltip));
    xyb = pad;
    grid->Add(pad, wxGBPosition(1, 0), wxGBSpan(1, 4), wxALIGN_CENTER);
    zb = new gui::ZButtonsMini(parent, [this](double z) { moveZ(z); }, bgcolor());
    grid->Add(zb, wxGBPosition(0, 4), wxGBSpan(2, 1), wxALIGN_CENTER);
    grid->Add(motors_off(parent), wxGBPosition(0, 0), wxGBSpan(1, 4), wxEXPAND);
    add_extra_controls(grid, parent, {}, true);
    // The focus is set once the current event is finished, when the sizer has been returned and
    // placed. The pointer is tested again because it is read only then.
    CallAfter([this] {
      if (xyb) xyb->SetFocus();
    });
    return grid;
  }

  // The labels and spins sit in a panel with its own sizer, so the whole row takes one cell of the
  // grid and its widths do not stretch the columns used by the heater rows.
  wxPanel* feeds = newPanel(parent);
  auto* feeds_sizer = new wxBoxSizer(wxHORIZONTAL);
  feeds_sizer->Add(motors_off(feeds), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  feeds_sizer->Add(new wxStaticText(feeds, wxID_ANY, TR("XY:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
  // The starting value comes from the settings, and setfeeds writes changes back there. Mini
  // creates neither this control nor zfeedc, so code that uses them has to allow for null.
  xyfeedc = new wxSpinCtrl(feeds, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxSP_ARROW_KEYS, 0, 50000, int(settings.get_int("xy_feedrate")));
  at_least(xyfeedc, kFeedSpinWidth);
  xyfeedc->SetToolTip(TR("Set Maximum Speed for X & Y axes (mm/min)"));
  feeds_sizer->Add(xyfeedc, 0, wxALIGN_CENTER_VERTICAL);
  feeds_sizer->Add(new wxStaticText(feeds, wxID_ANY, TR("mm/min Z:")), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT,
                   2);
  zfeedc = new wxSpinCtrl(feeds, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxSP_ARROW_KEYS, 0, 50000, int(settings.get_int("z_feedrate")));
  at_least(zfeedc, kFeedSpinWidth);
  zfeedc->SetToolTip(TR("Set Maximum Speed for Z axis (mm/min)"));
  zfeedc->SetBackgroundColour(kZFeedBackground);
  // The light background needs a fixed dark text colour, since a dark desktop theme would
  // otherwise supply light text.
  zfeedc->SetForegroundColour(*wxBLACK);
  feeds_sizer->Add(zfeedc, 0, wxALIGN_CENTER_VERTICAL);
  // One event covers the arrows and the other covers typing. They are bound after the controls got
  // their initial values, so building the window does not count as a change of feed rate.
  for (wxSpinCtrl* spin : {xyfeedc, zfeedc}) {
    on(spin, wxEVT_SPINCTRL, [this] { setfeeds(); });
    on(spin, wxEVT_TEXT, [this] { setfeeds(); });
  }
  feeds->SetSizer(feeds_sizer);
  grid->Add(feeds, wxGBPosition(0, 0), wxGBSpan(1, 6), wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 4);

  wxPanel* pads = newPanel(parent);
  auto* pads_sizer = new wxGridBagSizer();
  auto* pad = new gui::XYButtons(
      pads, [this](double x, double y) { moveXY(x, y); }, [this](const std::string& axis) { homeButtonClicked(axis); },
      [this] { spacebarAction(); }, bgcolor(), wxID_ANY, [this](double z) { moveZ(z); });
  pad->SetToolTip(TR(kXYPadTooltip));
  xyb = pad;
  pads_sizer->Add(pad, wxGBPosition(0, 1), wxDefaultSpan, wxALIGN_CENTER);
  zb = new gui::ZButtons(pads, [this](double z) { moveZ(z); }, bgcolor());
  pads_sizer->Add(zb, wxGBPosition(0, 2), wxDefaultSpan, wxALIGN_CENTER | wxLEFT, 6);
  pads->SetSizer(pads_sizer);
  grid->Add(pads, wxGBPosition(1, 0), wxGBSpan(1, 6), wxALIGN_CENTER);

  // Standalone, the tabbed layout places the extra controls (and Extrude and Reverse with
  // them) in a grid of their own, made by ExtraControls.
  if (!standalone) add_extra_controls(grid, parent, {}, false);
  return grid;
}

// Makes the extra controls for the tabbed layout. Passing the Extrude and Reverse buttons in is
// what tells add_extra_controls to use the standalone rows; with an empty list it would make its
// own buttons and lay the grid out for the standard window.
wxSizer* TolvaneWindow::ExtraControls(wxWindow* parent) {
  auto* grid = new wxGridBagSizer();
  std::vector<wxButton*> buttons{make_custom_button(*this, parent, cpbuttons["extrude"], wxBU_EXACTFIT),
                                 make_custom_button(*this, parent, cpbuttons["reverse"], wxBU_EXACTFIT)};
  add_extra_controls(grid, parent, buttons, false);
  return grid;
}

void TolvaneWindow::add_extra_controls(wxGridBagSizer* grid, wxWindow* parent, std::vector<wxButton*> extra_buttons,
                                       bool mini) {
  const bool standalone = !extra_buttons.empty();
  const bool with_graph = display_graph(), with_gauges = display_gauges();
  const int base = standalone ? 1 : 2;
  const int g = standalone ? base + 10 : (mini && with_graph) ? base + 7 : base + 6;
  const int text_row = with_gauges ? g + 2 : g;
  const int e = (mini && with_graph) ? base + 3 : base + 2;
  const int W = with_graph ? 5 : 6;
  const int gauge_span = mini ? 5 : 6;
  auto pos = [](int row, int col) { return wxGBPosition(row, col); };
  auto span = [](int rows, int cols) { return wxGBSpan(rows, cols); };

  // ---- heaters ----
  auto heater_row = [&](int row, const wxString& label, wxButton*& off, wxComboBox*& combo, wxButton*& set,
                        const std::map<std::string, std::string>& presets, double last, bool bed) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label), pos(row, 0), span(1, 2),
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
    off = gui::make_button(
        parent, TR("Off"), [this, bed] { post_command(heater_command(bed, "0.0")); },
        bed ? TR("Switch Heated Bed Off") : TR("Switch Hotend Off"), nullptr, wxSize(kSmallButtonWidth, -1),
        wxBU_EXACTFIT);
    printerControls.push_back(off);
    grid->Add(off, pos(row, 2));
    int selected = -1;
    wxArrayString choices;
    for (auto& c : temperature_choices(presets, last, &selected)) choices.Add(gui::to_wx(c));
    combo = new wxComboBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kTempComboWidth, -1), choices,
                           wxCB_DROPDOWN);
    combo->SetToolTip(bed ? TR("Select Temperature for Heated [B]ed") : TR("Select Temperature for [H]otend"));
    if (selected >= 0) combo->SetSelection(selected);
    grid->Add(combo, pos(row, 3), wxDefaultSpan, wxEXPAND);
    set = gui::make_button(
        parent, TR("Set"), [this, bed] { set_heater_from_combo(bed); },
        bed ? TR("Switch Heated Bed On") : TR("Switch Hotend On"), nullptr, wxSize(kSmallButtonWidth, -1));
    printerControls.push_back(set);
    grid->Add(set, pos(row, 4), with_graph ? wxDefaultSpan : span(1, 2), wxEXPAND);
    on(combo, wxEVT_COMBOBOX, [this, bed] { bed ? btemp_change() : htemp_change(); });
    // typing moves the gauge's target to the number the text starts with
    on(combo, wxEVT_TEXT, [this, bed, combo] {
      auto v = leading_number(gui::from_wx(combo->GetValue()));
      gui::TempGauge* gauge = bed ? bedtgauge : hottgauge;
      if (v && gauge) gauge->SetTarget(*v);
    });
  };
  heater_row(base, TR("Heat:"), settoff, htemp, settbtn, temps, settings.get_double("last_temperature"), false);
  heater_row(base + 1, TR("Bed:"), setboff, btemp, setbbtn, bedtemps, settings.get_double("last_bed_temperature"),
             true);

  // ---- tool selector ----
  long long extruders = settings.has("extruders") ? settings.get_int("extruders") : 1;
  auto make_tool_selector = [&](wxWindow* where) -> wxWindow* {
    if (extruders <= 1) return nullptr;
    if (extruders == 2) {
      auto* button = new wxButton(where, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
      button->SetToolTip(TR("Click to switch current extruder"));
      on(button, wxEVT_BUTTON, [this, button] {
        button->SetLabel(button->GetLabel() == "0" ? "1" : "0");
        tool_change();
      });
      extrudersel = button;
    } else {
      wxArrayString tools;
      for (long long i = 0; i < extruders; ++i) tools.Add(std::to_string(i));
      auto* combo = new wxComboBox(where, wxID_ANY, "0", wxDefaultPosition, wxSize(kToolComboWidth, -1), tools,
                                   wxCB_DROPDOWN | wxCB_READONLY);
      at_least(combo, kToolComboWidth);  // room for the number beside the drop-down's button
      combo->SetToolTip(TR("Select current extruder"));
      combo->SetSelection(0);
      on(combo, wxEVT_COMBOBOX, [this] { tool_change(); });
      extrudersel = combo;
    }
    printerControls.push_back(extrudersel);
    return extrudersel;
  };

  // ---- extrusion buttons row ----
  if (!standalone) {
    wxPanel* row = newPanel(parent);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    if (!mini) {
      if (wxWindow* sel = make_tool_selector(row)) {
        sizer->Add(new wxStaticText(row, wxID_ANY, TR("Tool:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
        sizer->Add(sel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
      }
    }
    sizer->Add(make_custom_button(*this, row, cpbuttons["extrude"], wxBU_EXACTFIT), 1, wxEXPAND);
    sizer->Add(make_custom_button(*this, row, cpbuttons["reverse"], wxBU_EXACTFIT), 1, wxEXPAND);
    row->SetSizer(sizer);
    grid->Add(row, pos(e, 0), span(1, W), wxEXPAND);
  } else if (wxWindow* sel = make_tool_selector(parent)) {
    // Standalone, the tool selector has no extrusion buttons row to sit in: it goes where
    // Extrude and Reverse are, before them, as in that row, so that a printer with two or more
    // extruders can change tools from the tabbed layout too.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(parent, wxID_ANY, TR("Tool:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
    row->Add(sel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    row->Add(extra_buttons[0], 1, wxEXPAND);
    row->Add(extra_buttons[1], 1, wxEXPAND);
    grid->Add(row, pos(3, 0), span(1, 5), wxEXPAND);
  } else {
    grid->Add(extra_buttons[0], pos(3, 0), span(1, 2), wxEXPAND);
    grid->Add(extra_buttons[1], pos(3, 2), span(1, 3), wxEXPAND);
  }

  // ---- extrusion settings ----
  {
    wxPanel* box = newPanel(parent);
    auto* sizer = new wxGridBagSizer();
    sizer->SetEmptyCellSize(wxSize(0, 0));
    edist = new wxSpinCtrlDouble(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxSP_ARROW_KEYS, 0, 1000, settings.get_double("last_extrusion"), 0.1);
    at_least(edist, kLengthSpinWidth);
    edist->SetDigits(1);
    edist->SetBackgroundColour(kExtrusionBackground);
    edist->SetForegroundColour(*wxBLACK);
    edist->SetToolTip(TR("Amount to Extrude or Retract (mm)"));
    on(edist, wxEVT_SPINCTRLDOUBLE, [this] { setfeeds(); });
    on(edist, wxEVT_TEXT, [this] { setfeeds(); });
    auto* length_label = new wxStaticText(box, wxID_ANY, TR("Length:"));
    auto* unit = new wxStaticText(box, wxID_ANY, mini ? TR("mm") : TR("mm @"));
    auto middle = wxALIGN_CENTER_VERTICAL;
    if (mini) {
      if (wxWindow* sel = make_tool_selector(box)) {
        sizer->Add(new wxStaticText(box, wxID_ANY, TR("Tool:")), pos(0, 0), wxDefaultSpan, middle | wxRIGHT, 2);
        sizer->Add(sel, pos(0, 1), wxDefaultSpan, middle | wxRIGHT, 4);
      }
      sizer->Add(length_label, pos(0, 2), wxDefaultSpan, middle | wxRIGHT, 2);
      sizer->Add(edist, pos(0, 3), wxDefaultSpan, middle);
      sizer->Add(unit, pos(0, 4), wxDefaultSpan, middle | wxLEFT, 2);
    } else {
      efeedc = new wxSpinCtrlDouble(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    wxSP_ARROW_KEYS, 0, 50000, double(settings.get_int("e_feedrate")), 1);
      at_least(efeedc, kExtrusionFeedWidth);
      efeedc->SetDigits(1);
      efeedc->SetBackgroundColour(kExtrusionBackground);
      efeedc->SetForegroundColour(*wxBLACK);
      efeedc->SetToolTip(TR("Extrude / Retract speed (mm/min)"));
      on(efeedc, wxEVT_SPINCTRLDOUBLE, [this] { setfeeds(); });
      on(efeedc, wxEVT_TEXT, [this] { setfeeds(); });
      sizer->Add(length_label, pos(0, 0), wxDefaultSpan, wxALIGN_BOTTOM);
      sizer->Add(edist, pos(1, 0), wxDefaultSpan, middle);
      sizer->Add(unit, pos(1, 1), wxDefaultSpan, middle | wxLEFT | wxRIGHT, 2);
      sizer->Add(new wxStaticText(box, wxID_ANY, TR("Speed:")), pos(0, 2), wxDefaultSpan, wxALIGN_BOTTOM);
      sizer->Add(efeedc, pos(1, 2), wxDefaultSpan, middle);
      sizer->Add(new wxStaticText(box, wxID_ANY, TR("mm/\nmin")), pos(1, 3), wxDefaultSpan, middle | wxLEFT, 2);
    }
    box->SetSizer(sizer);
    grid->Add(box, pos(e + 1, 0), span(1, W), wxEXPAND | wxTOP | wxBOTTOM, 2);
  }

  // ---- speed and flow factors ----
  auto factor_row = [&](int row, const wxString& label, wxSlider*& slider, wxSpinCtrl*& spin, wxButton*& set,
                        const wxString& tooltip, bool flow) {
    wxPanel* box = newPanel(parent);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(new wxStaticText(box, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
    slider = new wxSlider(box, wxID_ANY, kFactorDefault, kFactorMin, kFactorMax);
    sizer->Add(slider, 1, wxALIGN_CENTER_VERTICAL);
    spin = new wxSpinCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxSP_ARROW_KEYS, kFactorMin, kFactorMax, kFactorDefault);
    at_least(spin, kFactorSpinWidth);
    sizer->Add(spin, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(new wxStaticText(box, wxID_ANY, "%"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 2);
    set = gui::make_button(
        box, TR("Set"),
        [this, flow] {
          // the slider is read here; the factor is sent on the command thread
          wxSlider* slider = flow ? flow_slider : speed_slider;
          if (!slider) return;
          post_task([this, flow, value = std::to_string(slider->GetValue())] { set_factor(value, flow, true); });
        },
        tooltip, nullptr,
        wxSize(kSmallButtonWidth, -1));
    printerControls.push_back(set);
    sizer->Add(set, 0, wxALIGN_CENTER_VERTICAL);
    box->SetSizer(sizer);
    wxSlider* s = slider;
    wxSpinCtrl* sp = spin;
    wxButton* b = set;
    on(sp, wxEVT_SPINCTRL, [s, sp, b] {
      s->SetValue(sp->GetValue());
      b->SetBackgroundColour(*wxRED);
    });
    on(s, wxEVT_SLIDER, [s, sp, b] {
      sp->SetValue(s->GetValue());
      b->SetBackgroundColour(*wxRED);
    });
    grid->Add(box, pos(row, 0), span(1, W), wxEXPAND);
  };
  factor_row(e + 2, TR("Print speed:"), speed_slider, speed_spin, speed_setbtn, TR("Set print speed factor"), false);
  factor_row(e + 3, TR("Print flow:"), flow_slider, flow_spin, flow_setbtn, TR("Set print flow factor"), true);

  // ---- gauges ----
  if (with_gauges) {
    hottgauge = new gui::TempGauge(parent, wxSize(-1, kGaugeHeight), TR("Heater:"), kHotendGaugeMax, bgcolor());
    hottgauge->SetTarget(settings.get_double("last_temperature"));
    bedtgauge = new gui::TempGauge(parent, wxSize(-1, kGaugeHeight), TR("Bed:"), kBedGaugeMax, bgcolor());
    bedtgauge->SetTarget(settings.get_double("last_bed_temperature"));
    grid->Add(hottgauge, pos(g, 0), span(1, gauge_span), wxEXPAND);
    grid->Add(bedtgauge, pos(g + 1, 0), span(1, gauge_span), wxEXPAND);
    // a wheel turn sets that heater one degree up or down from its set point
    auto wheel = [this](gui::TempGauge* gauge, bool bed) {
      gauge->Bind(wxEVT_MOUSEWHEEL, [this, bed](wxMouseEvent& event) {
        gui::run_handler([&] {
          int step = event.GetWheelRotation() > 0 ? 1 : event.GetWheelRotation() < 0 ? -1 : 0;
          if (step == 0) return;
          double t = std::max(0.0, (bed ? bsetpoint : hsetpoint) + step);
          post_command(heater_command(bed, format_number(t)));
        });
      });
    };
    wheel(hottgauge, false);
    wheel(bedtgauge, true);
  }

  // ---- temperature text ----
  tempdisp = new wxStaticText(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  tempdisp->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    wxStaticText* label = tempdisp;
    if (!label) return;
    CallAfter([this, label, width = event.GetSize().x] {
      if (tempdisp != label || width <= 0) return;
      label->SetLabel(label->GetLabel());
      label->Wrap(width);
    });
  });
  grid->Add(tempdisp, pos(text_row, 0), span(1, gauge_span), wxEXPAND);

  // ---- graph ----
  if (with_graph) {
    graph = new gui::Graph(parent, wxID_ANY, gui::GraphColours::from(settings));
    // beside the standard controls narrower than its own default, so that controls, viewer
    // and log fit an 800 pixel window (the column widens with the rows beside it)
    graph->SetMinSize(wxSize(standalone || mini ? kGraphMinSize.x : kGraphMinWidth, kGraphMinSize.y));
    if (standalone)
      grid->Add(graph, pos(base + 6, 0), span(3, 2), wxEXPAND | wxALL, kGraphBorder);
    else if (mini)
      grid->Add(graph, pos(base + 2, 0), span(1, 5), wxEXPAND | wxALL, kGraphBorder);
    else
      grid->Add(graph, pos(base, 5), span(5, 1), wxEXPAND | wxALL, kGraphBorder);
  }

  // ---- the instruments the replies fill ----
  instruments.temperature_text = [this](const std::string& text) {
    if (!tempdisp) return;
    tempdisp->SetLabel(gui::to_wx(text));
    int width = tempdisp->GetClientSize().x;
    if (width > 0) tempdisp->Wrap(width);
    tempdisp->SetMinSize(wxSize(-1, tempdisp->GetBestSize().y));
    tempdisp->GetParent()->Layout();
  };
  instruments.temperature = [this](const std::string& sensor, double current, std::optional<double> target) {
    if (graph) {
      if (sensor == "T0") {
        graph->SetExtruder0Temperature(current);
        if (target) graph->SetExtruder0TargetTemperature(*target);
      } else if (sensor == "T1") {
        graph->SetExtruder1Temperature(current);
        if (target) graph->SetExtruder1TargetTemperature(*target);
      } else if (sensor == "B") {
        graph->SetBedTemperature(current);
        if (target) graph->SetBedTargetTemperature(*target);
      }
    }
    // the set points follow the targets the printer reports (a printed file's M104 and M109 set
    // them too, and a reset clears them)
    if (target && (sensor == "B" || sensor == "T" + std::to_string(current_tool))) follow_target(sensor, *target);
    if (sensor == "B") {
      if (bedtgauge) {
        bedtgauge->SetValue(current);
        if (target) bedtgauge->SetTarget(*target);
      }
    } else if (hottgauge && sensor == "T" + std::to_string(current_tool)) {
      hottgauge->SetValue(current);
      hottgauge->SetTarget(target.value_or(0));
      long long count = settings.has("extruders") ? settings.get_int("extruders") : 1;
      hottgauge->SetTitle(gui::to_wx(count > 1 ? fmt::format(fmt::runtime(TR("Heater{}:")), current_tool)
                                                 : std::string(TR("Heater:"))));
    }
  };
  instruments.target_sent = [this](const std::string& sensor, double target) {
    if (sensor == "B" || sensor == "T" + std::to_string(current_tool)) follow_target(sensor, target);
    if (sensor == "B") {
      if (bedtgauge) bedtgauge->SetTarget(target);
      if (graph) graph->SetBedTargetTemperature(target);
    } else {
      if (hottgauge) hottgauge->SetTarget(target);
      if (graph) graph->SetExtruder0TargetTemperature(target);
    }
  };
  instruments.fan = [this](double power) {
    if (graph) graph->SetFanPower(power);
  };
  instruments.tool = [this](int tool) {
    if (auto* button = dynamic_cast<wxButton*>(extrudersel))
      button->SetLabel(std::to_string(tool));
    else if (auto* combo = dynamic_cast<wxComboBox*>(extrudersel))
      combo->SetValue(std::to_string(tool));
  };

  // the set points the window knows, shown again after a rebuild
  sethotendgui(hsetpoint);
  setbedgui(bsetpoint);
}

void TolvaneWindow::gui_set_connected() {
  MainWindow::gui_set_connected();
  // The pads are absent until the controls have been built, hence the tests.
  if (xyb) xyb->enable();
  if (zb) zb->enable();
}

// ---------------------------------------------------------------------------------------------
// Moves

// A relative move of one axis (0 X, 1 Y, 2 Z) by `delta`, then a position request; refused with
// a message when clamping is on and the head would leave the build volume.
void TolvaneWindow::jog(int axis, double delta) {
  const Bed dims = build_dimensions_list.get();
  const double sizes[] = {dims.width, dims.depth, dims.height};
  const double offsets[] = {dims.offset_x, dims.offset_y, dims.offset_z};
  const double size = sizes[axis], offset = offsets[axis];
  const double target = current_pos[size_t(axis)] + delta;
  if (settings.get_bool("clamp_jogging") && (target < offset || target > offset + size)) {
    log(TR("Manual move outside of the build volume prevented (see the \"Clamp manual moves\" option)."));
    return;
  }
  post_command(std::string("move ") + "XYZ"[axis] + " " + format_number(delta));
  request_position();
}

// The position report after a jog or home keeps the clamps' idea of the head current. It is the
// window's own request, not a typed command: queued behind the move on the command thread, sent
// without a "SENDING:" line, and its reply updates the position without being logged.
void TolvaneWindow::request_position() {
  post_task([this] {
    if (p->online) p->send_now("M114");
  });
}

void TolvaneWindow::moveXY(double dx, double dy) {
  // Each pad's move clears the other pad's remembered one, so that spacebarAction has a single
  // move to repeat.
  if (zb) zb->clearRepeat();
  // One axis per call: when both distances are given, X moves and Y is ignored. Two zeros do
  // nothing.
  if (dx != 0)
    jog(0, dx);
  else if (dy != 0)
    jog(1, dy);
}

void TolvaneWindow::moveZ(double dz) {
  if (dz != 0) jog(2, dz);
  if (xyb) xyb->clearRepeat();
}

void TolvaneWindow::homeButtonClicked(const std::string& axis) {
  if (zb) zb->clearRepeat();
  if (axis == "x" || axis == "y" || axis == "z") {
    post_command("home " + std::string(1, char(std::toupper((unsigned char)axis[0]))));
  } else if (axis == "all") {
    post_command("home");
  } else if (axis == "center") {
    const Bed dims = build_dimensions_list.get();
    double x = dims.width / 2 + dims.offset_x;
    double y = dims.depth / 2 + dims.offset_y;
    post_command(fmt::format("G0 X{} Y{} F{}", decimal_text(x), decimal_text(y), settings.get_int("xy_feedrate")));
  } else {
    return;
  }
  request_position();
}

void TolvaneWindow::spacebarAction() {
  // Both pads are asked without checking which was used last. This works because moveXY, moveZ and
  // homeButtonClicked clear the remembered move of the opposite pad.
  if (zb) zb->repeatLast();
  if (xyb) xyb->repeatLast();
}

// ---------------------------------------------------------------------------------------------
// Temperatures

namespace {

// What a heater's Set button, Off button, wheel or typed command gives: the temperature text to
// send and its value, or the error to log.
struct TemperatureInput {
  // The accepted text, kept apart from the number so that the printer receives what was entered
  // and not a reformatted value. It stays empty when there is an error.
  std::string text;
  double value = 0;
  // Empty means success; callers test this before they use the other two fields.
  std::string error;
};

TemperatureInput read_window_temperature(std::string text, const std::map<std::string, std::string>& presets,
                                         const char* negative_message) {
  TemperatureInput out;
  // Preset names are lowered in the comparison too, so "abs", "Abs" and "ABS" all find the same
  // preset. With ABS = 230, the text becomes "230" and is then checked like a typed number.
  text = to_lower(text);
  replace_all(text, ", ", ".");
  for (const auto& [name, value] : presets)
    if (to_lower(name) == text) text = value;
  auto v = parse_double(text);
  // Preset values pass this check and the one for negatives as well, so a preset with a bad value
  // gives the same message as a bad entry.
  if (!v || !std::isfinite(*v)) {
    std::string why = text.empty() ? std::string(TR("no number given"))
                                   : fmt::format(fmt::runtime(TR("\"{}\" is not a number")), text);
    out.error = fmt::format(fmt::runtime(TR("You must enter a temperature. ({})")), why);
    return out;
  }
  if (*v < 0) {
    // The caller passes the untranslated message, and the translation happens here, only when it
    // is needed.
    out.error = TR(negative_message);
    return out;
  }
  out.text = text;
  out.value = *v;
  return out;
}

}  // namespace

// A heater set from the window: `bed` picks the bed's presets, command and widgets.
void TolvaneWindow::set_heater(const std::string& text, bool bed) {
  auto t = read_window_temperature(
      strip(text), bed ? bedtemps : temps,
      bed ? "You cannot set negative temperatures. To turn the bed off entirely, set its temperature to 0."
          : "You cannot set negative temperatures. To turn the hotend off entirely, set its temperature to 0.");
  if (!t.error.empty()) return logError(t.error);
  if (!p->online) return logError(TR("Printer is not online."));
  p->send_now((bed ? "M140 S" : "M104 S") + t.text);
  // the temperature in printf's %g form: 185, 185.5, 1.23457e+06
  log(fmt::format(fmt::runtime(bed ? TR("Setting bed temperature to {} degrees Celsius.")
                                   : TR("Setting hotend temperature to {} degrees Celsius.")),
                  fmt::format("{:g}", t.value)));
  bed ? setbedgui(t.value) : sethotendgui(t.value);
}

// Without a text (a Set button) the drop-down's first word is taken, on the GUI thread, and set
// on the command thread like a typed command.
void TolvaneWindow::set_heater_from_combo(bool bed) {
  if (!wxIsMainThread()) {
    after_command([this, bed] { set_heater_from_combo(bed); });
    return;
  }
  wxComboBox* combo = bed ? btemp : htemp;
  if (!combo) return;
  std::string word = first_word(gui::from_wx(combo->GetValue()));
  if (word.empty())
    post_task([this, bed] { set_heater("", bed); });  // says that no number was given
  else
    post_command(heater_command(bed, word));
}

// A printed file names its temperature: the drop-downs are the user's.
void TolvaneWindow::do_settemp(const std::string& arg) {
  if (arg.empty() && running_for_file()) return logError(TR("You must enter a temperature."));
  arg.empty() ? set_heater_from_combo(false) : set_heater(arg, false);
}

void TolvaneWindow::do_bedtemp(const std::string& arg) {
  if (arg.empty() && running_for_file()) return logError(TR("You must enter a temperature."));
  arg.empty() ? set_heater_from_combo(true) : set_heater(arg, true);
}

void TolvaneWindow::sethotendgui(double t) { show_setpoint(t, false); }
void TolvaneWindow::setbedgui(double t) { show_setpoint(t, true); }

// A heater's set point in its widgets: the gauge's and graph's target, the drop-down's text, and
// the colours of Off, Set and the drop-down that tell whether the heater is on. The user's own
// set point is remembered in the rc file; one a printed file sets is only shown.
void TolvaneWindow::show_setpoint(double t, bool bed, bool remember) {
  (bed ? bsetpoint : hsetpoint) = t;
  if (t > 0 && remember && !running_for_file()) {
    const char* key = bed ? "last_bed_temperature" : "last_temperature";
    settings.set(key, t);
    save_in_rc(std::string("set ") + key, std::string("set ") + key + " " + decimal_text(t));
  }
  after_command([this, t, bed] {
    if (gui::TempGauge* gauge = bed ? bedtgauge : hottgauge) gauge->SetTarget(std::trunc(t));
    if (graph) bed ? graph->SetBedTargetTemperature(std::trunc(t)) : graph->SetExtruder0TargetTemperature(std::trunc(t));
    wxComboBox* combo = bed ? btemp : htemp;
    wxButton* off = bed ? setboff : settoff;
    wxButton* set = bed ? setbbtn : settbtn;
    if (!combo || !off || !set) return;
    const bool on = t > 0;
    if (on) combo->SetValue(gui::to_wx(decimal_text(t)));
    off->SetBackgroundColour(on ? wxNullColour : kOffBackground);
    off->SetForegroundColour(on ? wxNullColour : *wxWHITE);
    set->SetBackgroundColour(on ? kSetOnBackground : wxNullColour);
    set->SetForegroundColour(on ? kSetOnText : wxNullColour);
    combo->SetBackgroundColour(on ? kComboOnBackground : *wxWHITE);
    if (!on) combo->Refresh();
  });
}

void TolvaneWindow::follow_target(const std::string& sensor, double target) {
  const bool bed = sensor == "B";
  if (!std::isfinite(target) || target < 0 || (bed ? bsetpoint : hsetpoint) == target) return;
  show_setpoint(target, bed, false);
}

void TolvaneWindow::htemp_change() {
  if (hsetpoint > 0) set_heater_from_combo(false);
  CallAfter([this] {
    if (htemp) htemp->SetInsertionPoint(0);
  });
}

void TolvaneWindow::btemp_change() {
  if (bsetpoint > 0) set_heater_from_combo(true);
  CallAfter([this] {
    if (btemp) btemp->SetInsertionPoint(0);
  });
}

void TolvaneWindow::set_temp_preset(const std::string& key, const SettingValue& value) {
  // The base class stores the preset first, because the refill below reads the updated maps.
  larrick::set_temp_preset(key, value);
  // the drop-downs list the new presets
  after_command([this] {
    auto refill = [](wxComboBox* combo, const std::map<std::string, std::string>& presets, double last) {
      if (!combo) return;
      // Clearing the list also drops the text, including one the user is still typing, so it is
      // saved and put back. That is why no selected index is requested from temperature_choices.
      wxString text = combo->GetValue();
      combo->Clear();
      for (auto& c : temperature_choices(presets, last, nullptr)) combo->Append(gui::to_wx(c));
      combo->SetValue(text);
    };
    refill(htemp, temps, settings.get_double("last_temperature"));
    refill(btemp, bedtemps, settings.get_double("last_bed_temperature"));
  });
}

// ---------------------------------------------------------------------------------------------
// Speed, flow, extrusion, tool, feed rates

void TolvaneWindow::set_factor(const std::string& arg, bool flow, bool from_button) {
  std::string text = to_lower(arg);
  auto v = parse_int(text);
  if (!v)
    return logError(
        fmt::format(fmt::runtime(flow ? TR("You must enter a flow. ({})") : TR("You must enter a speed. ({})")), text));
  if (!p->online) return logError(TR("Printer is not online."));
  // the Set button no longer shows a value waiting to be sent
  if (from_button)
    after_command([this, flow] {
      if (wxButton* setbtn = flow ? flow_setbtn : speed_setbtn) setbtn->SetBackgroundColour(wxNullColour);
    });
  p->send_now(std::string(flow ? "M221" : "M220") + " S" + text);
  log(fmt::format(fmt::runtime(flow ? TR("Setting print flow factor to {}%.") : TR("Setting print speed factor to {}%.")),
                  *v));
}

void TolvaneWindow::do_setspeed(const std::string& arg) { set_factor(arg, false, false); }

void TolvaneWindow::do_setflow(const std::string& arg) { set_factor(arg, true, false); }

void TolvaneWindow::do_tolvane_extrude() {
  // Extruding by hand is allowed during a pause, but not while the print is moving the same axis.
  if (p->printing && !paused) return log(TR("Please pause or stop print before extruding."));
  if (!manual_allowed("Printer is not online. Unable to extrude.", true)) return;
  // Length and speed come from the settings, which setfeeds updates on each edit, so this also
  // works in arrangements without a speed field.
  do_extrude_final(settings.get_double("last_extrusion"), settings.get_int("e_feedrate"));
}

void TolvaneWindow::do_tolvane_reverse() {
  if (p->printing && !paused) return log(TR("Please pause or stop print before reversing."));
  if (!manual_allowed("Printer is not online. Unable to reverse.", true)) return;
  // The negative length is what turns the same final step into a retraction; the speed stays
  // positive.
  do_extrude_final(-settings.get_double("last_extrusion"), settings.get_int("e_feedrate"));
}

void TolvaneWindow::tool_change() {
  std::string tool;
  // The tool number is read back from whichever selector exists. With none, the text stays empty
  // and no command is posted.
  if (auto* button = dynamic_cast<wxButton*>(extrudersel))
    tool = gui::from_wx(button->GetLabel());
  else if (auto* combo = dynamic_cast<wxComboBox*>(extrudersel))
    tool = gui::from_wx(combo->GetValue());
  if (!tool.empty()) post_command("tool " + tool);
}

void TolvaneWindow::setfeeds() {
  // Set before the values are stored, so the change is noted even if a setting refuses its value.
  feedrates_changed = true;
  // Each value is stored in its own attempt, so one refused entry does not stop the ones after it.
  auto put = [this](const char* key, SettingValue value) {
    try {
      settings.set(key, std::move(value));
    } catch (...) {
      // a value the setting refuses keeps the old one
    }
  };
  // The control allows one decimal but the setting is a whole number, so the value is rounded:
  // 300.6 is stored as 301. Controls that the current arrangement lacks are skipped, and their
  // settings keep the earlier values.
  if (efeedc) put("e_feedrate", (long long)std::llround(efeedc->GetValue()));
  if (zfeedc) put("z_feedrate", (long long)zfeedc->GetValue());
  if (xyfeedc) put("xy_feedrate", (long long)xyfeedc->GetValue());
  if (edist) put("last_extrusion", edist->GetValue());
}

}  // namespace ambrel
