#include "ambrel/gui/mainwindow.hpp"

#include <wx/display.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

namespace {

// The fold buttons of the side panes.
const wxSize kPaneButtonSize(35, 18);
// Standard layout: neither the viewer nor the log may be dragged narrower than this; the viewer
// takes most of a change of the window's width.
constexpr int kSplitterMinPane = 150;
constexpr double kSplitterGravity = 0.8;
// Tabbed layout: the "Status" page splits evenly and lets either side be dragged away.
constexpr int kStatusMinPane = 1;
constexpr double kStatusGravity = 0.5;
// The controls column scrolls in steps of this many pixels, and is never lower than this.
constexpr int kControlsScrollStep = 10;
constexpr int kControlsScrollMinHeight = 200;
// What a notebook page's frame takes of the width, beyond the page's content.
constexpr int kNotebookFrame = 16;
// Gap between the jog side and the extra controls on the "Commands" page.
constexpr int kCommandsGap = 10;

// Sizes of the placeholder regions, near those of the real content that replaces them.
const wxSize kVizMinSize(200, 200);
const wxSize kControlsMinSize(340, 420);
const wxSize kMiniControlsMinSize(260, 300);
const wxSize kStandaloneControlsMinSize(380, 340);
const wxSize kExtraControlsMinSize(340, 200);
const wxSize kPlaterMinSize(400, 300);

// What the layouts give the viewer and the log when the screen has the room: the size a
// window opens at for the first time.
constexpr int kVizNaturalWidth = 420;
constexpr int kVizNaturalHeight = 380;
// The log pane: its text, the command entry with its whole hint and the Send button.
constexpr int kLogNaturalHeight = 220;
// Lower than this and the log pane is not worth its room: a few lines and the entry.
constexpr int kLogLeastHeight = 110;
// Less than this and the viewer is only a strip.
constexpr int kVizLeastWidth = 240;
constexpr int kVizLeastHeight = 160;
// The log under the controls (compact) when the screen is too low for both whole.
constexpr int kLogCompactHeight = 150;
// The splitter's sash, with a pixel or two to spare.
constexpr int kSashAllowance = 8;
// What the frame takes of the screen's height beyond its panel (title, menu and status
// bars), for the choices made before the frame has its size.
constexpr int kFrameAllowance = 80;
// The window manager's frame around a window not yet mapped (its size is known only then).
const wxSize kDecorationsAllowance(4, 28);
// Between the "Commands" page's controls and its edges.
constexpr int kPageMargin = 6;
// Room for a scroll bar beside content that scrolls.
constexpr int kScrollBarAllowance = 16;
// How long after the frame is placed the window manager's answer may still resize it.
constexpr std::chrono::milliseconds kSettleTime(1500);
// The least of the "Commands" page's scrolling controls.
const wxSize kTabbedScrollMinSize(200, 150);

// The sash position the window remembers, or -1 when it was never moved.
int remembered(MainWindow* root, const char* name) {
  Settings& settings = root->window_settings();
  if (!settings.has(name)) return -1;
  return static_cast<int>(std::clamp<long long>(settings.get_int(name), -1, 100000));
}

// Lays out a parent given to a toggleable pane: a sizer or a splitter.
void lay_out(wxObject* parent) {
  if (auto* splitter = dynamic_cast<wxSplitterWindow*>(parent))
    splitter->UpdateSize();
  else if (auto* sizer = dynamic_cast<wxSizer*>(parent))
    sizer->Layout();
}

// A placeholder region: an empty registered panel of the given minimum size in a sizer.
wxSizer* placeholder(MainWindow* root, wxWindow* parent, wxSize min_size) {
  wxPanel* region = root->newPanel(parent);
  region->SetMinSize(min_size);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(region, 1, wxEXPAND);
  return sizer;
}

}  // namespace

PaneSplitter::PaneSplitter(wxWindow* parent, long style)
    : wxSplitterWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, style) {}

// ---- toggleable panes ----

ToggleablePane::ToggleablePane(MainWindow* root, const wxString& label, wxWindow* parent,
                               std::vector<wxObject*> parent_sizers)
    : wxBoxSizer(wxHORIZONTAL), parent_sizers(std::move(parent_sizers)), root(root), label_(label) {
  panepanel = root->newPanel(parent);
  button = new wxButton(parent, wxID_ANY, label, wxDefaultPosition, kPaneButtonSize, wxBU_EXACTFIT);
  button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { toggle(); }); });
}

void ToggleablePane::toggle() {
  wxWindow* holder = panepanel->GetParent();
  if (visible) {
    panepanel->Hide();
    holder->InvalidateBestSize();
    on_hide();
  } else {
    panepanel->Show();
    holder->InvalidateBestSize();
    on_show();
  }
  visible = !visible;
  wxString other = label_ == "<" ? ">" : "<";
  button->SetLabel(visible ? label_ : other);
  holder->Layout();
}

LeftPaneToggleable::LeftPaneToggleable(MainWindow* root, wxWindow* parent, std::vector<wxObject*> parent_sizers)
    : ToggleablePane(root, "<", parent, std::move(parent_sizers)) {
  Add(panepanel, 1, wxEXPAND);
  Add(button, 0);
}

void LeftPaneToggleable::on_show() {
  for (wxObject* parent : parent_sizers) lay_out(parent);
}

void LeftPaneToggleable::on_hide() {
  for (wxObject* parent : parent_sizers) {
    auto* splitter = dynamic_cast<PaneSplitter*>(parent);
    if (splitter && splitter->shrunk) {
      // keep the folded log at its button's width while the row grows (gravity 1 since folding)
      wxButton* fold = root->logpane ? root->logpane->button : button;
      splitter->SetSashPosition(splitter->GetSize().x - fold->GetSize().x);
    } else {
      lay_out(parent);
    }
  }
}

LogPaneToggleable::LogPaneToggleable(MainWindow* root, wxWindow* parent, std::vector<wxObject*> parent_sizers)
    : ToggleablePane(root, ">", parent, std::move(parent_sizers)) {
  Add(button, 0);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(LogPane(root, panepanel), 1, wxEXPAND);
  panepanel->SetSizer(inner);
  Add(panepanel, 1, wxEXPAND);
  splitter = dynamic_cast<PaneSplitter*>(parent->GetParent());
}

void LogPaneToggleable::on_hide() {
  if (splitter) {
    int width = splitter->GetSize().x;
    int fold = button->GetSize().x;
    splitter->shrunk = true;
    orig_width_ = width - splitter->GetSashPosition();
    orig_min_size_ = splitter->GetMinimumPaneSize();
    orig_gravity_ = splitter->GetSashGravity();
    orig_sash_invisible_ = splitter->IsSashInvisible();
    // the log's own least width (its entry) would hold the sash back
    wxWindow* side = panepanel->GetParent();
    orig_side_min_ = side->GetMinSize();
    side->SetMinSize(wxDefaultSize);
    splitter->SetMinimumPaneSize(fold);
    splitter->SetSashGravity(1.0);
    // the sash takes no room once invisible, so the log side is exactly the button
    splitter->SetSashInvisible(true);
    splitter->SetSashPosition(width - fold);
  }
  for (wxObject* parent : parent_sizers) lay_out(parent);
}

void LogPaneToggleable::on_show() {
  if (splitter) {
    splitter->shrunk = false;
    splitter->SetSashInvisible(orig_sash_invisible_);
    splitter->SetSashGravity(orig_gravity_);
    splitter->SetMinimumPaneSize(orig_min_size_);
    panepanel->GetParent()->SetMinSize(orig_side_min_);
    splitter->SetSashPosition(splitter->GetSize().x - orig_width_);
  }
  for (wxObject* parent : parent_sizers) lay_out(parent);
}

// ---- the frame ----

MainWindow::MainWindow() = default;
MainWindow::~MainWindow() = default;

bool MainWindow::appendCommandHistory() {
  if (!commandbox) return false;
  std::string text = commandbox->GetValue().utf8_string();
  if (text.empty() || (!commandbox_history.empty() && commandbox_history.back() == text)) return false;
  commandbox_history.push_back(std::move(text));
  return true;
}

void MainWindow::cbkey(wxKeyEvent& event) {
  int code = event.GetKeyCode();
  bool up = code == WXK_UP || code == WXK_NUMPAD_UP;
  bool down = code == WXK_DOWN || code == WXK_NUMPAD_DOWN;
  if (!commandbox || (!up && !down)) {
    event.Skip();
    return;
  }
  size_t end = commandbox_history.size();
  commandbox_histindex = std::min(commandbox_histindex, end);
  if (down) {
    if (commandbox_histindex == end) return;  // a new line is being typed: nothing below it
    ++commandbox_histindex;
  } else {
    // leaving a new line: keep it, so Down brings it back
    if (commandbox_histindex == end) appendCommandHistory();
    if (commandbox_histindex > 0) --commandbox_histindex;
  }
  if (commandbox_histindex < commandbox_history.size())
    commandbox->SetValue(wxString::FromUTF8(commandbox_history[commandbox_histindex]));
  else
    commandbox->Clear();
  commandbox->SetInsertionPointEnd();
}

void MainWindow::reset_ui() {
  panels.clear();
  printerControls.clear();
  logbox = nullptr;
  commandbox = nullptr;
  sendbtn = nullptr;
  rescanbtn = nullptr;
  serialport = nullptr;
  baud = nullptr;
  loadbtn = nullptr;
  sdbtn = nullptr;
  offbtn = nullptr;
  locker = nullptr;
  splitterwindow = nullptr;
  notebook = nullptr;
  cbuttonssizer = nullptr;
  cbuttonspanel = nullptr;
  leftpane = nullptr;
  logpane = nullptr;
  logsplitter = nullptr;
  vizpanel = nullptr;
  controlspanel = nullptr;
  extracontrolspanel = nullptr;
  lowersizer = nullptr;
}

wxPanel* MainWindow::clear_layout() {
  auto* parking = new wxPanel(this, wxID_ANY);
  parking->Hide();
  for (wxWindow* control : statefulControls) {
    if (wxSizer* sizer = control->GetContainingSizer()) sizer->Detach(control);
    control->Reparent(parking);
  }
  // The toolkit's tooltip follows the pointer to the widget under it and shows that widget's
  // text after a pause: with the layout's widgets destroyed under it, it would reach for them
  // afterwards. Their tooltips go first, so it lets go of them, and so does the focus.
  std::function<void(wxWindow*)> unset_tooltips = [&](wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) unset_tooltips(child);
    if (window->GetToolTip()) window->UnsetToolTip();
  };
  unset_tooltips(panel);
  if (wxWindow* focus = wxWindow::FindFocus(); focus && (focus == panel || panel->IsDescendant(focus))) SetFocus();
  panel->DestroyChildren();
  reset_ui();
  return parking;
}

wxPanel* MainWindow::newPanel(wxWindow* parent, bool add_to_list) {
  auto* made = new wxPanel(parent, wxID_ANY);
  registerPanel(made, add_to_list);
  return made;
}

void MainWindow::registerPanel(wxPanel* made, bool add_to_list) {
  made->SetBackgroundColour(bgcolor());
  if (add_to_list) panels.push_back(made);
}

void MainWindow::on_panel_mouse(wxMouseEvent& event) {
  run_handler([&] { editbutton(event); });
}

void MainWindow::bind_panel_mouse() {
  if (mouse_bound_panel_ == panel) return;
  for (auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP,
                    wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_RIGHT_DCLICK, wxEVT_MOTION,
                    wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_MOUSEWHEEL})
    panel->Bind(type, &MainWindow::on_panel_mouse, this);
  mouse_bound_panel_ = panel;
}

wxRect MainWindow::usable_area() const {
  // the screen the frame is on, without panels and docks
  int index = wxDisplay::GetFromWindow(this);
  return wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
}

wxSize MainWindow::frame_size_for(wxSize client) const {
  // what the frame adds to its client area: menu and status bars and, once the window
  // manager has told, its decorations
  return client + (GetSize() - GetClientSize());
}

void MainWindow::fit_frame(wxSize natural_client, wxSize min_client) {
  natural_client_size_ = natural_client;
  min_client_size_ = min_client;
  const wxRect area = usable_area();
  const wxSize room = area.GetSize() - (IsShown() ? wxSize() : kDecorationsAllowance);
  const wxSize least = frame_size_for(min_client);
  SetMinSize(wxSize(std::min(least.x, room.x), std::min(least.y, room.y)));
  if (!IsShown()) return;  // placed when first shown (place_on_screen)
  // a new layout may need more room than the last one: the frame grows (within the screen),
  // never shrinks, and stays whole on the screen
  wxRect rect = GetScreenRect();
  if (IsMaximized()) return;
  const wxSize natural = frame_size_for(natural_client);
  wxSize size(std::min(std::max(rect.width, natural.x), area.width),
              std::min(std::max(rect.height, natural.y), area.height));
  rect.SetSize(size);
  rect.x = std::clamp(rect.x, area.x, area.GetRight() + 1 - size.x);
  rect.y = std::clamp(rect.y, area.y, area.GetBottom() + 1 - size.y);
  if (rect != GetScreenRect()) SetSize(rect);
  Layout();
  settle_sashes();
}

void MainWindow::place_on_screen(bool natural) {
  // the window manager's frame comes on top of the size asked for here, and is known only
  // once the frame is mapped: room is left for it
  const wxRect area = usable_area();
  const wxSize room = area.GetSize() - kDecorationsAllowance;
  const wxSize least = frame_size_for(min_client_size_);
  const wxSize min_size(std::min(least.x, room.x), std::min(least.y, room.y));
  SetMinSize(min_size);
  wxSize size = natural ? frame_size_for(natural_client_size_) : GetSize();
  size.x = std::clamp(size.x, min_size.x, room.x);
  size.y = std::clamp(size.y, min_size.y, room.y);
#ifdef __WXGTK__
  // mapped at once where it is asked to be: the toolkit's deferred first show maps the frame
  // at a token size (and the window manager places that) before growing it
  m_deferShow = false;
#endif
  // centred on the usable area, at the final size: the window manager maps it there whole
  const wxSize outer = size + kDecorationsAllowance;
  SetSize(wxRect(wxPoint(area.x + (area.width - outer.x) / 2, area.y + (area.height - outer.y) / 2), size));
  Layout();
  settle_sashes();
  // Once mapped, the window manager's frame may take its room from the content: the sashes go
  // where the layout wants them again then (only in the first moments, never after the user
  // has had a chance to move them).
  placed_at_ = std::chrono::steady_clock::now();
  if (!settle_bound_) {
    settle_bound_ = true;
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
      event.Skip();
      if (std::chrono::steady_clock::now() - placed_at_ > kSettleTime) return;
      CallAfter([this] {
        Layout();
        settle_sashes();
      });
    });
  }
}

void MainWindow::settle_sashes() {
  for (PaneSplitter* splitter : {splitterwindow, logsplitter}) {
    if (!splitter || !splitter->IsSplit() || splitter->shrunk) continue;
    const wxSize size = splitter->GetClientSize();
    const int length = splitter->GetSplitMode() == wxSPLIT_VERTICAL ? size.x : size.y;
    if (length <= 0) continue;
    const int sash = splitter->GetSashSize();
    // the first pane whole when that leaves the second its least; else the second at its size
    const int second_least = std::min(splitter->second_pane, splitter->GetMinimumPaneSize());
    if (splitter->first_pane >= 0 && (splitter->second_pane < 0 || length - splitter->first_pane - sash >= second_least))
      splitter->SetSashPosition(splitter->first_pane);
    else if (splitter->second_pane >= 0)
      splitter->SetSashPosition(length - splitter->second_pane - sash);
  }
}

void MainWindow::remember_sash(const std::string& name, long long value) {
  Settings& settings = window_settings();
  if (settings.has(name)) settings._set(name, std::to_string(value));
}

// The user's own moves of a splitter's sash are remembered (a drag sends "changing" before
// "changed"; the splitter's adjustments to its size send "changed" alone): the left pane's
// width for a vertical split, the log's height for a horizontal one.
void MainWindow::watch_sash(PaneSplitter* splitter, const char* setting) {
  auto dragging = std::make_shared<bool>(false);
  splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGING, [dragging](wxSplitterEvent& event) {
    event.Skip();
    *dragging = true;
  });
  splitter->Bind(wxEVT_SPLITTER_SASH_POS_CHANGED, [this, splitter, dragging, setting](wxSplitterEvent& event) {
    event.Skip();
    if (!*dragging) return;
    *dragging = false;
    run_handler([&] {
      long long value = event.GetSashPosition();
      if (splitter->GetSplitMode() == wxSPLIT_HORIZONTAL) {
        value = splitter->GetClientSize().y - event.GetSashPosition() - splitter->GetSashSize();
        splitter->second_pane = int(value);
      } else {
        splitter->first_pane = int(value);
      }
      remember_sash(setting, value);
    });
  });
}

void MainWindow::createGui(bool compact, bool mini) {
  const wxRect area = usable_area();
  auto* mainsizer = new wxBoxSizer(wxVERTICAL);
  lowersizer = new wxBoxSizer(wxHORIZONTAL);

  wxPanel* uppanel = newPanel(panel, false);
  wxSizer* toolbar = MainToolbar(this, uppanel);
  uppanel->SetSizer(toolbar);

  wxPanel* lowerpanel = newPanel(panel);
  lowerpanel->SetSizer(lowersizer);

  wxPanel* leftpanel = newPanel(lowerpanel);
  leftpane = new LeftPaneToggleable(this, leftpanel, {lowersizer});
  leftpanel->SetSizer(leftpane);
  wxPanel* left_real_panel = leftpane->panepanel;
  auto* left_sizer = new wxBoxSizer(wxVERTICAL);
  left_real_panel->SetSizer(left_sizer);
  // Compact: the log under the controls, a sash between them.
  if (compact) {
    logsplitter = new PaneSplitter(left_real_panel, wxSP_3D | wxSP_LIVE_UPDATE);
    logsplitter->SetMinimumPaneSize(kLogLeastHeight);
    logsplitter->SetSashGravity(0);  // a taller window gives the log the room
    left_sizer->Add(logsplitter, 1, wxEXPAND);
  }
  // The controls scroll when the window is lower than they are (a small screen).
  wxWindow* controls_parent = compact ? static_cast<wxWindow*>(logsplitter) : left_real_panel;
  auto* scrolled = new wxScrolledWindow(controls_parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  registerPanel(scrolled);
  controlspanel = scrolled;
  wxSizer* controls = ControlsSizer(controlspanel, mini);
  controlspanel->SetSizer(controls);
  scrolled->SetScrollRate(0, kControlsScrollStep);
  const wxSize controls_min = controls->GetMinSize();
  // The toolkit's scroll bars float over the content, so no width is set aside for them.
  scrolled->SetMinSize(wxSize(controls_min.x, compact ? kLogLeastHeight : kControlsScrollMinHeight));
  if (compact)
    logsplitter->SetMinSize(wxSize(controls_min.x, -1));  // the controls' width, whatever the log's
  else
    left_sizer->Add(controlspanel, 1, wxEXPAND);
  lowersizer->Add(leftpanel, 0, wxEXPAND);

  const int left_width = leftpane->CalcMin().x;
  const int toolbar_height = toolbar->GetMinSize().y;
  const int toolbar_width = toolbar->GetMinSize().x;
  wxSize natural, least;
  wxPanel* logpanel = nullptr;
  if (compact) {
    vizpanel = newPanel(lowerpanel);
    logpanel = newPanel(logsplitter);
    logpanel->SetSizer(LogPane(this, logpanel));
    // the log at its remembered height; else the controls whole when that leaves the log room
    const int below = toolbar_height + kSashAllowance;
    int log_height = remembered(this, "last_log_height");
    if (log_height < kLogLeastHeight) {
      log_height = kLogCompactHeight;
      logsplitter->first_pane = controls_min.y;
    }
    logsplitter->second_pane = log_height;
    logsplitter->SplitHorizontally(controlspanel, logpanel, -log_height);
    watch_sash(logsplitter, "last_log_height");
    lowersizer->Add(vizpanel, 1, wxEXPAND);
    natural = wxSize(left_width + kVizNaturalWidth, below + controls_min.y + kLogNaturalHeight);
    least = wxSize(left_width + kVizLeastWidth, below + 2 * kLogLeastHeight);
  } else {
    wxPanel* rightpanel = newPanel(lowerpanel);
    auto* rightsizer = new wxBoxSizer(wxVERTICAL);
    rightpanel->SetSizer(rightsizer);
    const int log_width = LogPaneNaturalWidth(this) + kPaneButtonSize.x;
    // three columns when the screen has the room for them, else the log under the viewer
    const bool columns =
        area.width - kFrameAllowance >= left_width + kVizLeastWidth + kSashAllowance + LogPaneLeastWidth(this) +
                                            kPaneButtonSize.x;
    if (columns) {
      splitterwindow = new PaneSplitter(rightpanel, wxSP_3D | wxSP_LIVE_UPDATE);
      splitterwindow->SetMinimumPaneSize(kSplitterMinPane);
      splitterwindow->SetSashGravity(kSplitterGravity);
      rightsizer->Add(splitterwindow, 1, wxEXPAND);
      vizpanel = newPanel(splitterwindow);
      logpanel = newPanel(splitterwindow);
      logpane = new LogPaneToggleable(this, logpanel, {lowersizer});
      logpanel->SetSizer(logpane);
      splitterwindow->first_pane = remembered(this, "last_sash_position");
      if (splitterwindow->first_pane < 0) splitterwindow->second_pane = log_width;
      splitterwindow->SplitVertically(vizpanel, logpanel,
                                      splitterwindow->first_pane >= 0 ? splitterwindow->first_pane : -log_width);
      splitterwindow->shrunk = false;
      watch_sash(splitterwindow, "last_sash_position");
      leftpane->parent_sizers.push_back(splitterwindow);
      natural = wxSize(left_width + kVizNaturalWidth + kSashAllowance + log_width,
                       toolbar_height + std::max(controls_min.y, kVizNaturalHeight));
      // (the user may squeeze the viewer and the log down to the splitter's least)
      least = wxSize(left_width + kSplitterMinPane + kSashAllowance + kSplitterMinPane + kPaneButtonSize.x,
                     toolbar_height + std::max(kControlsScrollMinHeight, kVizLeastHeight));
    } else {
      logsplitter = new PaneSplitter(rightpanel, wxSP_3D | wxSP_LIVE_UPDATE);
      logsplitter->SetMinimumPaneSize(kLogLeastHeight);
      logsplitter->SetSashGravity(1);  // a taller window gives the viewer the room
      rightsizer->Add(logsplitter, 1, wxEXPAND);
      vizpanel = newPanel(logsplitter);
      logpanel = newPanel(logsplitter);
      logpanel->SetSizer(LogPane(this, logpanel));
      int log_height = remembered(this, "last_log_height");
      if (log_height < kLogLeastHeight) log_height = kLogNaturalHeight;
      logsplitter->second_pane = log_height;
      logsplitter->SplitHorizontally(vizpanel, logpanel, -log_height);
      watch_sash(logsplitter, "last_log_height");
      natural = wxSize(area.width, toolbar_height + std::max(controls_min.y, kVizNaturalHeight + kLogNaturalHeight));
      least = wxSize(left_width + kVizLeastWidth, toolbar_height + kVizLeastHeight + kSashAllowance + kLogLeastHeight);
    }
    lowersizer->Add(rightpanel, 1, wxEXPAND);
  }

  auto* vizsizer = new wxBoxSizer(wxVERTICAL);
  vizsizer->Add(VizPane(vizpanel), 1, wxEXPAND);
  cbuttonspanel = newPanel(vizpanel);
  // (the spacer that centres a row stays at the start of the row)
  cbuttonssizer = new wxWrapSizer(wxHORIZONTAL, wxEXTEND_LAST_ON_EACH_LINE);
  cbuttonspanel->SetSizer(cbuttonssizer);
  // The strip takes the viewer's width, so that its buttons wrap at that width (not at its widest
  // button's); the window centres a row narrower than that.
  vizsizer->Add(cbuttonspanel, 0, wxEXPAND);
  vizpanel->SetSizer(vizsizer);

  mainsizer->Add(uppanel, 0, wxEXPAND);
  mainsizer->Add(lowerpanel, 1, wxEXPAND);
  panel->SetSizer(mainsizer);
  bind_panel_mouse();
  cbuttons_reload();
  panel->Layout();

  natural.x = std::max(natural.x, toolbar_width);
  least.x = std::max(least.x, toolbar_width);
  fit_frame(natural, least);
}

void MainWindow::createTabbedGui(bool with_platers) {
  auto* mainsizer = new wxBoxSizer(wxVERTICAL);
  notebook = new wxNotebook(panel, wxID_ANY);
  notebook->SetBackgroundColour(bgcolor());
  // the page panels and the toolbar's outer panel stay out of `panels`, so the lock check box
  // on it is never locked itself
  wxPanel* commands_page = newPanel(notebook, false);
  wxPanel* status_page = newPanel(notebook, false);

  auto* commands_sizer = new wxBoxSizer(wxVERTICAL);
  wxPanel* toolbarpanel = newPanel(commands_page, false);
  wxSizer* toolbar = MainToolbar(this, toolbarpanel, true);
  toolbarpanel->SetSizer(toolbar);
  commands_sizer->Add(toolbarpanel, 0, wxEXPAND);

  // The controls scroll when the page is smaller than they are (a small screen): the frame
  // never grows past the screen, and nothing is cut off.
  auto* lowerscroll = new wxScrolledWindow(commands_page, wxID_ANY);
  lowerscroll->SetScrollRate(kControlsScrollStep, kControlsScrollStep);
  wxPanel* lowerpanel = newPanel(lowerscroll);
  controlspanel = newPanel(lowerpanel);
  controlspanel->SetSizer(ControlsSizer(controlspanel, false, true));
  extracontrolspanel = newPanel(lowerpanel);
  extracontrolspanel->SetSizer(ExtraControls(extracontrolspanel));
  // the jog side beside the extra controls when the page is wide enough for both, else over
  // them (the page then scrolls down, never sideways); the frame's first size follows the screen
  const int beside_width =
      controlspanel->GetBestSize().x + kCommandsGap + extracontrolspanel->GetBestSize().x + 2 * kPageMargin;
  const int side_by_side = beside_width - 2 * kPageMargin + kNotebookFrame + kScrollBarAllowance;
  const bool beside = side_by_side <= usable_area().width - kDecorationsAllowance.x;
  auto* commands_box = new wxBoxSizer(beside ? wxHORIZONTAL : wxVERTICAL);
  lowersizer = commands_box;
  wxSizerItem* jog_item =
      lowersizer->Add(controlspanel, 0, wxALIGN_CENTER | (beside ? wxRIGHT : wxBOTTOM), kCommandsGap);

  auto* rightsizer = new wxBoxSizer(wxVERTICAL);
  rightsizer->AddStretchSpacer();
  rightsizer->Add(extracontrolspanel, 0, wxALIGN_CENTER);
  cbuttonspanel = newPanel(lowerpanel);
  cbuttonssizer = new wxWrapSizer(wxHORIZONTAL, wxEXTEND_LAST_ON_EACH_LINE);
  cbuttonspanel->SetSizer(cbuttonssizer);
  rightsizer->Add(cbuttonspanel, 0, wxEXPAND);  // (wraps at the column's width, as above)
  rightsizer->AddStretchSpacer();
  wxSizerItem* right_item = lowersizer->Add(rightsizer, 1, beside ? int(wxALIGN_CENTER) : int(wxEXPAND));
  lowerpanel->SetSizer(lowersizer);
  auto* scroll_sizer = new wxBoxSizer(wxVERTICAL);
  scroll_sizer->Add(lowerpanel, 1, wxEXPAND | wxALL, kPageMargin);  // clear of the page's edges
  lowerscroll->SetSizer(scroll_sizer);
  // A frame narrower than the two side by side (a width remembered from before, the user's
  // drag) stacks them, and a wider one puts them side by side again. The scroll bar's room is
  // always kept, so that its coming and going never flips the arrangement.
  lowerscroll->Bind(wxEVT_SIZE, [=](wxSizeEvent& event) {
    event.Skip();
    const bool fits = event.GetSize().x - kScrollBarAllowance >= beside_width;
    if (fits == (commands_box->GetOrientation() == wxHORIZONTAL)) return;
    commands_box->SetOrientation(fits ? wxHORIZONTAL : wxVERTICAL);
    jog_item->SetFlag(wxALIGN_CENTER | (fits ? wxRIGHT : wxBOTTOM));
    right_item->SetFlag(fits ? int(wxALIGN_CENTER) : int(wxEXPAND));
    lowerscroll->CallAfter([lowerscroll, lowerpanel] {
      lowerpanel->InvalidateBestSize();
      lowerscroll->FitInside();
      lowerscroll->Layout();
      lowerpanel->Layout();
    });
  });
  // made at its content's size, so that its scroll bars never get a token size before the
  // first layout
  lowerscroll->SetSize(scroll_sizer->GetMinSize());
  commands_sizer->Add(lowerscroll, 1, wxEXPAND);
  commands_page->SetSizer(commands_sizer);

  splitterwindow = new PaneSplitter(status_page, wxSP_3D | wxSP_LIVE_UPDATE);
  splitterwindow->SetMinimumPaneSize(kStatusMinPane);
  splitterwindow->SetSashGravity(kStatusGravity);
  vizpanel = newPanel(splitterwindow);
  vizpanel->SetSizer(VizPane(vizpanel));
  wxPanel* logpanel = newPanel(splitterwindow);
  logpanel->SetSizer(LogPane(this, logpanel));
  splitterwindow->first_pane = remembered(this, "last_sash_position");
  // never moved: an even split
  splitterwindow->SplitVertically(vizpanel, logpanel, std::max(splitterwindow->first_pane, 0));
  watch_sash(splitterwindow, "last_sash_position");
  auto* status_sizer = new wxBoxSizer(wxVERTICAL);
  status_sizer->Add(splitterwindow, 1, wxEXPAND);
  status_page->SetSizer(status_sizer);

  notebook->AddPage(commands_page, to_wx(TR("Commands")));
  notebook->AddPage(status_page, to_wx(TR("Status")));
  if (with_platers) {
    notebook->AddPage(make_plater_page(notebook, false), to_wx(TR("Plater")));
    notebook->AddPage(make_plater_page(notebook, true), to_wx(TR("G-Code Plater")));
  }
  mainsizer->Add(notebook, 1, wxEXPAND);
  panel->SetSizer(mainsizer);
  bind_panel_mouse();
  cbuttons_reload();

  // Natural: every control of the "Commands" page in view, with the toolbar on one row; the
  // least: the toolbar and a corner of the controls, which scroll.
  const wxSize content = scroll_sizer->GetMinSize();
  lowerscroll->SetMinSize(content);
  notebook->InvalidateBestSize();
  wxSize page_extra = notebook->GetBestSize() - commands_page->GetBestSize();
  page_extra.x = std::max(page_extra.x, 0);
  page_extra.y = std::max(page_extra.y, 0);
  // (stacked, the toolbar keeps one row on the whole width of the screen)
  const int width = beside ? std::max(content.x + kScrollBarAllowance, toolbar->GetMinSize().x) + page_extra.x +
                                 kNotebookFrame
                           : usable_area().width;
  // (and room for the other pages, the platers, as far as the screen has it)
  const wxSize natural(std::max(width, notebook->GetBestSize().x),
                       std::max(notebook->GetBestSize().y, toolbar->GetMinSize().y + content.y + page_extra.y));
  lowerscroll->SetMinSize(kTabbedScrollMinSize);
  lowerscroll->SetVirtualSize(content);
  notebook->InvalidateBestSize();
  commands_page->InvalidateBestSize();
  // never narrower than a column of the controls: the page scrolls down, not sideways
  const int column = std::max(controlspanel->GetBestSize().x, extracontrolspanel->GetBestSize().x);
  const wxSize least(std::max({toolbar->GetMinSize().x, column + kScrollBarAllowance}) + page_extra.x + kNotebookFrame,
                     notebook->GetBestSize().y);
  panel->Layout();
  fit_frame(natural, least);
}

void MainWindow::gui_set_disconnected() {
  if (printbtn) printbtn->Disable();
  if (pausebtn) pausebtn->Disable();
  for (wxWindow* control : printerControls) control->Disable();
}

void MainWindow::gui_set_connected() {
  for (wxWindow* control : printerControls) control->Enable();
}

wxSizer* MainWindow::VizPane(wxWindow* parent) { return placeholder(this, parent, kVizMinSize); }

wxSizer* MainWindow::ControlsSizer(wxWindow* parent, bool mini, bool standalone) {
  wxSize size = standalone ? kStandaloneControlsMinSize : mini ? kMiniControlsMinSize : kControlsMinSize;
  return placeholder(this, parent, size);
}

wxSizer* MainWindow::ExtraControls(wxWindow* parent) { return placeholder(this, parent, kExtraControlsMinSize); }

wxWindow* MainWindow::make_plater_page(wxWindow* parent, bool gcode) {
  wxPanel* page = newPanel(parent);
  page->SetMinSize(kPlaterMinSize);
  return page;
}

}  // namespace ambrel::gui
