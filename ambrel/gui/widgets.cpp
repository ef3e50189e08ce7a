// Small widgets shared by the graphical host (see widgets.hpp).
#include "ambrel/gui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/gbsizer.h>
#include <wx/graphics.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>

#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/console/larrick.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

namespace {
// Narrower than this the gauge's parts (rounded ends, shadows, the set-point marks) overlap.
constexpr int kGaugeLeastWidth = 32;

// The usable area of the screen a window is on (without panels and docks).
wxRect usable_area(const wxWindow* window) {
  int index = wxDisplay::GetFromWindow(window);
  return wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
}
}  // namespace

void StatusBar::DoUpdateStatusText(int number) {
  // a bar not laid out yet has fields of no (or negative) width: nothing to repaint there, and
  // the toolkit refuses such a rectangle
  wxRect rect;
  if (GetFieldRect(number, rect) && rect.width > 0 && rect.height > 0) RefreshRect(rect);
}

// ---- spacing and buttons ----

int get_space(const std::string& key) {
  // Built once, on the first call. The block in the middle depends on the platform: "stddlg" is 8
  // on Windows and 4 elsewhere.
  static const std::map<std::string, int, std::less<>> spaces = {
    {"major", 12},
    {"minor", 8},
    {"mini", 4},
#if defined(__WXMSW__)
    {"stddlg", 8},
    {"stddlg-frame", 8},
    {"staticbox", 4},
#elif defined(__WXOSX__)
    {"stddlg", 4},
    {"stddlg-frame", 12},
    {"staticbox", 0},
#else
    {"stddlg", 4},
    {"stddlg-frame", 8},
    {"staticbox", 0},
#endif
    {"settings", 16},
    {"none", 0},
  };
  auto it = spaces.find(key);
  if (it != spaces.end()) return it->second;
  // The format string comes from TR at run time, so fmt cannot check it while compiling, and
  // fmt::runtime says so.
  log_warning(fmt::format(
      fmt::runtime(TR("get_space() cannot return spacing value, will return 0 instead. No entry: {}")), key));
  return 0;
}

wxString settings_group_title(const std::string& group) {
  for (const auto& [key, title] : SETTINGS_GROUPS)
    if (group == key) return wxtr(title);
  return wxString::FromUTF8(group.c_str());
}

// The length is passed along, so the view need not end in a null character. FromUTF8 gives an
// empty string for bytes that are not valid UTF-8.
wxString to_wx(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string from_wx(const wxString& text) { return text.utf8_string(); }

// The second catch takes what does not derive from std::exception and so has no message to add. An
// empty `work` throws std::bad_function_call when called and is logged like any other error.
void run_handler(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log_error(std::string(TR("Unexpected error: ")) + e.what());
  } catch (...) {
    log_error(TR("Unexpected error"));
  }
}

// The parent window owns the button, and the binding keeps the moved action for as long as the
// button lives. An empty action binds nothing, so a click then does nothing here.
wxButton* make_button(wxWindow* parent, const wxString& label, std::function<void()> action, const wxString& tooltip,
                      wxSizer* container, wxSize size, long style) {
  auto* button = new wxButton(parent, wxID_ANY, label, wxDefaultPosition, size, style);
  if (action) {
    button->Bind(wxEVT_BUTTON, [action = std::move(action)](wxCommandEvent&) { run_handler(action); });
  }
  if (!tooltip.empty()) button->SetToolTip(tooltip);
  if (container) container->Add(button);
  return button;
}

wxButton* make_autosize_button(wxWindow* parent, const wxString& label, std::function<void()> action,
                               const wxString& tooltip, wxSizer* container) {
  return make_button(parent, label, std::move(action), tooltip, container, wxDefaultSize, wxBU_EXACTFIT);
}

// ---- temperature gauge ----

wxColour interpolatedColour(double v, double vmin, double vmid, double vmax, const wxColour& cmin, const wxColour& cmid,
                            const wxColour& cmax) {
  // Left unset here because exactly one branch below calls mix, which fills all three.
  double r, g, b;
  auto mix = [&](const wxColour& lo, const wxColour& hi, double f) {
    r = lo.Red() + (hi.Red() - lo.Red()) * f;
    g = lo.Green() + (hi.Green() - lo.Green()) * f;
    b = lo.Blue() + (hi.Blue() - lo.Blue()) * f;
  };
  // Values outside the range take the end colour itself. Inside it, the checks on the stops avoid
  // dividing by zero when two of them coincide. With stops 0, 50 and 100, v = 25 lies halfway
  // between cmin and cmid, so red values of 0 and 200 mix to 100, which dim turns into 80.
  if (v < vmin)
    mix(cmin, cmin, 0);
  else if (v > vmax)
    mix(cmax, cmax, 0);
  else if (v <= vmid)
    mix(cmin, cmid, vmid > vmin ? (v - vmin) / (vmid - vmin) : 1.0);
  else
    mix(cmid, cmax, vmax > vmid ? (v - vmid) / (vmax - vmid) : 1.0);
  auto dim = [](double c) { return static_cast<unsigned char>(std::clamp(int(c * 0.8), 0, 255)); };
  return wxColour(dim(r), dim(g), dim(b));
}

// With width 200, value 100, set point 200 and maximum 240, full is 240 and scale is 198 / 240 =
// 0.825 pixels per degree. The cold part then ends at offset 165, the bar at 1 + 82 = 83 and the
// mark sits at 166.
GaugeScale gauge_scale(int width, double value, double setpoint, double maximum) {
  GaugeScale s;
  // A set point near or above the maximum stretches the scale, so the mark stays inside the gauge:
  // 300 against a maximum of 240 gives a full scale of 315.
  s.full = std::max(std::trunc(setpoint * 1.05), maximum);
  if (s.full <= 0) s.full = 1;  // nothing to scale against: avoid dividing by zero
  s.scale = (width - 2) / s.full;
  // A sixth of the maximum stands in for a low set point, so the cold part does not vanish when
  // the heater is off: with maximum 240 and width 200 it is int(0.825 * 40) = 33 pixels.
  s.setpoint_offset = std::max(16, int(s.scale * std::max(setpoint, maximum / 6)));
  const int x0 = 1;
  // The bar ends no further left than 10, so a reading of 0 still shows a stub, and no further
  // right than width - 1, however high the reading.
  s.bar_end = std::min(std::max(x0 + int(value * s.scale), 10), width - 1);
  s.setpoint_mark = x0 + std::max(10, int(setpoint * s.scale));
  return s;
}

TempGauge::TempGauge(wxWindow* parent, wxSize size, const wxString& title, double maximum, const wxColour& background)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, size, wxFULL_REPAINT_ON_RESIZE),
      title_(title),
      maximum_(maximum),
      background_(background) {
  SetMinSize(size);
  SetBackgroundStyle(wxBG_STYLE_PAINT);  // the gauge paints its whole background itself
  Bind(wxEVT_PAINT, &TempGauge::on_paint, this);
}

// Refresh only asks for a paint event, so several setters called in a row normally lead to a
// single repaint.
void TempGauge::SetValue(double value) {
  value_ = value;
  Refresh();
}

void TempGauge::SetTarget(double setpoint) {
  setpoint_ = setpoint;
  Refresh();
}

void TempGauge::SetTitle(const wxString& title) {
  title_ = title;
  Refresh();
}

GaugeScale TempGauge::recalc() const { return gauge_scale(GetClientSize().GetWidth(), value_, setpoint_, maximum_); }

void TempGauge::on_paint(wxPaintEvent&) {
  // This DC relies on the wxBG_STYLE_PAINT set in the constructor. The buffer reaches the screen
  // when dc goes out of scope, after draw has finished.
  wxAutoBufferedPaintDC dc(this);
  draw(dc);
}

void TempGauge::draw(wxDC& dc) {
  try {
    const wxSize size = GetClientSize();
    const int width = size.GetWidth();
    dc.SetBackground(wxBrush(background_));
    // too small for the gauge's parts (not laid out yet): they would have negative sizes
    if (width < kGaugeLeastWidth || size.GetHeight() <= 0) {
      dc.Clear();
      return;
    }
    const GaugeScale g = recalc();
    const double x0 = 1, y0 = 1, x1 = g.setpoint_offset + 1, y1 = 1, xE = width - 1, yE = 20;
    const wxColour cold(0, 167, 223), medium(239, 233, 119), hot(210, 50, 0);
    const wxColour highlight(255, 255, 210), shadow(110, 110, 110);

    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
    if (!gc) return;
    gc->SetPen(*wxTRANSPARENT_PEN);

    auto radial = [&](double cx, double cy, double x, double y, double w, double h) {
      gc->SetBrush(gc->CreateRadialGradientBrush(cx, cy, cx, cy, 8, shadow, background_));
      gc->DrawRectangle(x, y, w, h);
    };
    // soft shadow round the right end and under the band
    radial(xE - 7, 9, xE - 7, 1, 8, 8);
    radial(xE - 7, 17, xE - 7, 17, 8, 8);
    radial(x0 + 6, 17, 0, 17, x0 + 6, 8);
    gc->SetBrush(gc->CreateLinearGradientBrush(xE - 6, 0, xE + 1, 0, shadow, background_));
    gc->DrawRectangle(xE - 7, 9, 8, 8);
    gc->SetBrush(gc->CreateLinearGradientBrush(0, yE - 2, 0, yE + 5, shadow, background_));
    gc->DrawRectangle(x0 + 6, yE - 2, xE - 12, 7);

    // the cold part up to the set point, then the hot part
    gc->SetBrush(gc->CreateLinearGradientBrush(x0, y0, x1 + 1, y1, cold, medium));
    gc->DrawRoundedRectangle(x0, y0, x1 + 4, yE, 6);
    gc->SetBrush(gc->CreateLinearGradientBrush(x1 - 2, y1, xE, y1, medium, hot));
    gc->DrawRoundedRectangle(x1 - 2, y1, xE - x1, yE, 6);

    // the reading: a bar with a pointed end, coloured by where it ends
    const double w1 = y0 + 3, w2 = w1 + 12, v = g.bar_end;
    gc->SetBrush(gc->CreateLinearGradientBrush(x0, y0 + 3, x0, y0 + 15, highlight,
                                               interpolatedColour(v, x0, x1, xE, cold, medium, hot)));
    wxGraphicsPath bar = gc->CreatePath();
    bar.MoveToPoint(x0, w1);
    bar.AddLineToPoint(v, w1);
    bar.AddLineToPoint(v + 2, w1 + 3);
    bar.AddLineToPoint(v + 2, w2 - 3);
    bar.AddLineToPoint(v, w2);
    bar.AddLineToPoint(x0, w2);
    bar.CloseSubpath();
    gc->FillPath(bar);

    // set-point marks at the top and bottom edges
    const double s = g.setpoint_mark;
    gc->SetBrush(*wxBLACK_BRUSH);
    wxGraphicsPath marks = gc->CreatePath();
    marks.MoveToPoint(s - 4, y0);
    marks.AddLineToPoint(s + 4, y0);
    marks.AddLineToPoint(s, y0 + 5);
    marks.CloseSubpath();
    marks.MoveToPoint(s - 4, yE);
    marks.AddLineToPoint(s + 4, yE);
    marks.AddLineToPoint(s, yE - 5);
    marks.CloseSubpath();
    gc->FillPath(marks);

    // title and reading, white with the black text one pixel up and left
    wxFont font(wxFontInfo(10).Bold());
    const wxString reading =
        wxString::Format(wxtr("T° %u/%u"), unsigned(std::max(0.0, value_)), unsigned(std::max(0.0, setpoint_)));
    gc->SetFont(font, *wxWHITE);
    gc->DrawText(title_, x0 + 19, y0 + 4);
    gc->DrawText(reading, x0 + 119, y0 + 4);
    gc->SetFont(font, *wxBLACK);
    gc->DrawText(title_, x0 + 18, y0 + 3);
    gc->DrawText(reading, x0 + 118, y0 + 3);
  } catch (const std::exception& e) {
    log_error(e.what());
  }
}

ChoiceDialog::ChoiceDialog(wxWindow* parent, const wxString& message, const wxString& caption,
                           const wxArrayString& choices)
    : wxDialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  constexpr int kShownEntries = 12, kLeastWidth = 240, kEntryPadding = 40;
  int widest = kLeastWidth;
  for (const wxString& choice : choices) widest = std::max(widest, GetTextExtent(choice).x + kEntryPadding);
  const wxRect area = usable_area(parent ? parent : this);
  const int line = GetCharHeight() + 8;
  const wxSize list_size(std::min(widest, area.width / 2),
                         std::min(line * std::clamp(int(choices.size()), 3, kShownEntries), area.height / 2));
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticText(this, wxID_ANY, message), 0, wxALL, 8);
  list_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, list_size, choices, wxLB_SINGLE);
  list_->SetMinSize(list_size);
  if (!choices.empty()) list_->SetSelection(0);
  top->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, 8);
  SetSizerAndFit(top);
  list_->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) { EndModal(wxID_OK); });
  CentreOnParent();
}

int ChoiceDialog::GetSelection() const { return list_->GetSelection(); }

void ChoiceDialog::SetSelection(int index) { list_->SetSelection(index); }

wxIcon largest_icon(const wxIconBundle& icons) {
  wxIcon best;
  for (size_t i = 0; i < icons.GetIconCount(); ++i) {
    wxIcon icon = icons.GetIconByIndex(i);
    if (icon.IsOk() && (!best.IsOk() || icon.GetWidth() > best.GetWidth())) best = icon;
  }
  return best;
}

// ---- options dialog ----

namespace {

// Holds a page index, not a group name, so TolvaneOptions checks it against the page count before
// using it.
int g_remembered_tab = 0;

// Room the window manager's frame takes around a dialog (its title bar), and a few pixels
// between the rows and a tab's scroll bar.
const wxSize kWindowFrameAllowance(4, 28);
constexpr int kScrollBarRoom = 4;
// By then the window manager has told the size of its frame around a new dialog.
constexpr int kFrameKnownMs = 150;


// Settings that keep their natural width in the grid instead of filling the column.
bool keeps_natural_width(const Setting& s) {
  return s.kind() == SettingKind::float_spin || s.kind() == SettingKind::combo;
}

// One notebook page: a vertically scrolling panel with a two-column grid of rows.
wxScrolledWindow* build_page(wxWindow* parent, const std::vector<Setting*>& settings,
                             std::vector<std::pair<Setting*, std::weak_ptr<SettingEditor>>>& rows) {
  auto* page = new wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  // One scroll unit is the pixel height of the GUI font. It must be at least 1, because a rate of
  // 0 turns scrolling off in that direction, as is done for the horizontal one.
  int step = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetPixelSize().GetHeight();
  page->SetScrollRate(0, std::max(step, 1));
  auto* grid = new wxGridBagSizer(4, 8);
  int row = 0;
  // A spacer 4 pixels high across both columns, as a top margin.
  grid->Add(12, 4, wxGBPosition(row++, 0), wxGBSpan(1, 2));
  for (Setting* s : settings) {
    // The row number advances only when something is placed, so skipped settings leave no gap in
    // the grid.
    if (s->hidden()) continue;
    // rfind with position 0 matches only at the start of the name, which makes this a prefix test.
    // The line takes a row of its own, above any row the setting itself gets.
    if (s->name().rfind("separator_", 0) == 0) {
      auto* line = new wxStaticLine(page, wxID_ANY, wxDefaultPosition, wxSize(-1, 5));
      grid->Add(line, wxGBPosition(row++, 0), wxGBSpan(1, 2), wxEXPAND | wxALL, 4);
    }
    // caption first, then the widget, so that keyboard focus runs down the rows
    wxWindow* label = get_label(*s, page);
    wxWindow* widget = get_widget(*s, page);
    // The label already exists as a child of the page. Without a sizer cell it would sit stray in
    // the page's corner, so it is destroyed.
    if (!widget) {
      label->Destroy();
      continue;
    }
    grid->Add(label, wxGBPosition(row, 0), wxDefaultSpan, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    // The two flags belong to different enum types, and the casts give both branches of the
    // conditional the type int.
    int flags = wxRIGHT | (keeps_natural_width(*s) ? int(wxALIGN_CENTER_VERTICAL) : int(wxEXPAND));
    grid->Add(widget, wxGBPosition(row, 1), wxDefaultSpan, flags, 8);
    // The editor is read after get_widget and kept only weakly, so the row does not prolong its
    // life and can tell later whether it is gone.
    rows.emplace_back(s, s->editor());
    ++row;
  }
  grid->AddGrowableCol(1);
  page->SetSizer(grid);
  // Sets the virtual size from the sizer, which is what gives the page its scroll range.
  page->FitInside();
  return page;
}

}  // namespace

int remembered_options_tab() { return g_remembered_tab; }

TolvaneOptionsDialog::TolvaneOptionsDialog(Settings& settings, wxWindow* centre_on)
    : wxDialog(nullptr, wxID_ANY, wxtr("Edit Settings"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  // group order: the known groups first, then others as they first appear
  // (a group without shown settings gets no tab)
  std::vector<std::string> order;
  for (const auto& [key, title] : SETTINGS_GROUPS) order.emplace_back(key);
  std::map<std::string, std::vector<Setting*>> by_group;
  for (Setting* s : settings._all_settings()) {
    if (s->hidden()) continue;
    if (std::find(order.begin(), order.end(), s->group()) == order.end()) order.push_back(s->group());
    by_group[s->group()].push_back(s);
  }
  for (const auto& group : order)
    if (by_group.count(group)) groups_.push_back(group);

  notebook_ = new wxNotebook(this, wxID_ANY);
  std::vector<std::pair<Setting*, std::weak_ptr<SettingEditor>>> rows;
  std::vector<wxScrolledWindow*> pages;
  for (size_t i = 0; i < groups_.size(); ++i) {
    wxScrolledWindow* page = build_page(notebook_, by_group[groups_[i]], rows);
    notebook_->AddPage(page, settings_group_title(groups_[i]));
    pages.push_back(page);
  }
  for (auto& [s, editor] : rows) {
    shown_.push_back(s);
    editors_.push_back(editor);
  }

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(notebook_, 1, wxEXPAND | wxALL, 8);
  auto* bottom = new wxBoxSizer(wxVERTICAL);
  bottom->Add(new wxStaticLine(this), 0, wxEXPAND);
  bottom->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, get_space("stddlg"));
  top->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetSizer(top);

  // Every tab gets the same size: as wide as the widest rows (with room for a scroll bar) and
  // as tall as the longest tab's, as far as the screen has room; a longer tab scrolls. The size
  // comes from the rows alone, never from what the toolkit made of an earlier dialog, so the
  // dialog opens at the same size every time.
  wxSize content(0, 0);
  for (wxScrolledWindow* page : pages) {
    wxSize rows_size = page->GetSizer()->GetMinSize();
    content.x = std::max(content.x, rows_size.x);
    content.y = std::max(content.y, rows_size.y);
  }
  content.x += wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) + kScrollBarRoom;
  const wxRect area = usable_area(centre_on ? centre_on : this);
  const wxSize room = area.GetSize() - kWindowFrameAllowance;
  for (wxScrolledWindow* page : pages) page->SetMinSize(content);
  Fit();
  // the tabs, the buttons, the borders (in the client area: the window manager's frame is
  // in the allowance, whether the toolkit knows its size yet or not)
  const wxSize around = GetSizer()->GetMinSize() - content;
  const wxSize page_size(std::min(content.x, room.x - around.x), std::min(content.y, room.y - around.y));
  for (wxScrolledWindow* page : pages) {
    page->SetMinSize(page_size);
    page->SetVirtualSize(page->GetSizer()->GetMinSize());
  }
  const wxSize wanted = GetSizer()->GetMinSize();
  SetClientSize(wanted);
#ifdef __WXGTK__
  // mapped at once where it is put (not at a token size first)
  m_deferShow = false;
#endif
  // Until the window manager has told the size of its frame, the toolkit takes the frame to be
  // part of the size set here, and once told it shrinks the content by it: the content is given
  // back its size then (once), so the first opening looks as every later one.
  // (the frame's size comes in a moment after the window is mapped)
  restore_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this, wanted](wxTimerEvent&) {
        if (GetClientSize() != wanted) SetClientSize(wanted);
      },
      restore_timer_.GetId());
  Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
    event.Skip();
    if (event.IsShown()) restore_timer_.StartOnce(kFrameKnownMs);
  });

  // centred on the parent, whole on the screen
  const wxSize mine = GetSize() + kWindowFrameAllowance;
  const wxRect on = centre_on ? centre_on->GetScreenRect() : area;
  int x = on.x + (on.width - mine.x) / 2, y = on.y + (on.height - mine.y) / 2;
  x = std::max(area.x, std::min(x, area.GetRight() + 1 - mine.x));
  y = std::max(area.y, std::min(y, area.GetBottom() + 1 - mine.y));
  Move(x, y);
}

TolvaneOptionsDialog::~TolvaneOptionsDialog() { detach_editors(); }

// A setting is detached only while it still holds the editor this dialog gave it. One that has
// since received another editor keeps it, and an editor that is already gone is passed over.
void TolvaneOptionsDialog::detach_editors() {
  for (size_t i = 0; i < shown_.size(); ++i) {
    auto editor = editors_[i].lock();
    if (editor && shown_[i]->editor() == editor) shown_[i]->detach_editor();
  }
}

std::vector<std::string> apply_options(TolvaneOptionsDialog& dialog, larrick& host) {
  std::vector<std::string> changed;
  const auto& settings = dialog.shown_settings();
  for (size_t i = 0; i < settings.size(); ++i) {
    Setting& s = *settings[i];
    auto editor = dialog.editor_of(i);
    if (!editor) continue;
    // Copied before the change, so it can be compared with the value the setting has after `set`.
    const SettingValue old = s.value();
    std::optional<SettingValue> entered = editor->read_value();
    // `set` takes text, so two values that print alike could not be told apart by it and count as
    // unchanged.
    if (!entered || *entered == old || value_to_text(*entered) == value_to_text(old)) continue;
    // through the console's own set: parse, validation, change hook and the rc line; a value
    // it refuses is reported there and the setting keeps its old value
    host.set(s.name(), value_to_text(*entered));
    // Looks at the setting itself, not at what was entered, so a refused value is not listed as a
    // change.
    if (s.value() != old) changed.push_back(s.name());
  }
  return changed;
}

void TolvaneOptions(larrick& host, wxWindow* parent,
                    std::function<void(const std::vector<std::string>& changed)> on_settings_change) {
  auto* dialog = new TolvaneOptionsDialog(host.settings, parent);
  std::vector<std::string> changed;
  bool ok = false;
  try {
    int pages = int(dialog->notebook()->GetPageCount());
    // The dialog may have fewer tabs than when the index was stored, and then it opens on its
    // first page.
    if (g_remembered_tab >= 0 && g_remembered_tab < pages) dialog->notebook()->SetSelection(g_remembered_tab);
    ok = dialog->ShowModal() == wxID_OK;
    // Stored before the changes are applied, so an exception in apply_options does not lose it.
    // ShowModal only hides the dialog on return, so its notebook and editors can still be read.
    g_remembered_tab = dialog->notebook()->GetSelection();
    if (ok) changed = apply_options(*dialog, host);
  } catch (const std::exception& e) {
    log_error(e.what());
  }
  // Destroy deletes a top-level window later, in idle time, so the editors are detached now
  // instead of waiting for the destructor. This also runs after an exception, because the catch
  // above does not return.
  dialog->detach_editors();
  dialog->Destroy();
  // Called outside the try block, so an exception from the callback goes on to the caller of
  // TolvaneOptions.
  if (ok && on_settings_change) on_settings_change(changed);
}

}  // namespace ambrel::gui
