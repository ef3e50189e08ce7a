#include "ambrel/gui/mainwindow.hpp"

#include <wx/display.h>

#include <algorithm>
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

// The sash position the window remembers (0 lets the splitter split evenly).
int last_sash_position(MainWindow* root) {
  Settings& settings = root->window_settings();
  // a negative position (never moved) asks for the toolkit's default split, in the middle;
  // passed on as it is, it would give the log pane a single pixel
  int position = settings.has("last_sash_position") ? static_cast<int>(settings.get_int("last_sash_position")) : 0;
  return std::max(position, 0);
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

void MainWindow::apply_min_size(wxSize client_min) {
  // the screen's usable area (without panels and docks); the menu and status bars count
  int index = wxDisplay::GetFromWindow(this);
  wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
  wxSize min_size = ClientToWindowSize(client_min);
  min_size.x = std::min(min_size.x, area.width);
  min_size.y = std::min(min_size.y, area.height);
  SetMinSize(min_size);
  // the remembered size stays unless the content no longer fits into it, and never exceeds the
  // screen
  wxSize now = GetSize();
  wxSize fitted(std::min(std::max(now.x, min_size.x), area.width), std::min(std::max(now.y, min_size.y), area.height));
  if (fitted != now) SetSize(fitted);
}

void MainWindow::createGui(bool compact, bool mini) {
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
  // The controls scroll when the window is lower than they are (a small screen): the frame
  // then needs only their width.
  auto* scrolled = new wxScrolledWindow(left_real_panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  registerPanel(scrolled);
  controlspanel = scrolled;
  wxSizer* controls = ControlsSizer(controlspanel, mini);
  controlspanel->SetSizer(controls);
  scrolled->SetScrollRate(0, kControlsScrollStep);
  wxSize controls_min = controls->GetMinSize();
  // (compact: the log under the controls shrinks first; it scrolls too). The toolkit's
  // scroll bars float over the content, so no width is set aside for them.
  scrolled->SetMinSize(wxSize(controls_min.x,
                              compact ? controls_min.y : std::min(controls_min.y, kControlsScrollMinHeight)));
  auto* left_sizer = new wxBoxSizer(wxVERTICAL);
  left_sizer->Add(controlspanel, compact ? 0 : 1, wxEXPAND);
  left_real_panel->SetSizer(left_sizer);
  lowersizer->Add(leftpanel, 0, wxEXPAND);

  wxPanel* logpanel = nullptr;
  if (compact) {
    vizpanel = newPanel(lowerpanel);
    logpanel = newPanel(left_real_panel);
    left_sizer->Add(logpanel, 1, wxEXPAND);
    logpanel->SetSizer(LogPane(this, logpanel));
    lowersizer->Add(vizpanel, 1, wxEXPAND);
  } else {
    wxPanel* rightpanel = newPanel(lowerpanel);
    auto* rightsizer = new wxBoxSizer(wxVERTICAL);
    splitterwindow = new PaneSplitter(rightpanel, wxSP_3D | wxSP_LIVE_UPDATE);
    splitterwindow->SetMinimumPaneSize(kSplitterMinPane);
    splitterwindow->SetSashGravity(kSplitterGravity);
    rightsizer->Add(splitterwindow, 1, wxEXPAND);
    rightpanel->SetSizer(rightsizer);
    vizpanel = newPanel(splitterwindow);
    logpanel = newPanel(splitterwindow);
    splitterwindow->SplitVertically(vizpanel, logpanel, last_sash_position(this));
    splitterwindow->shrunk = false;
    logpane = new LogPaneToggleable(this, logpanel, {lowersizer});
    logpanel->SetSizer(logpane);
    leftpane->parent_sizers.push_back(splitterwindow);
    lowersizer->Add(rightpanel, 1, wxEXPAND);
  }

  auto* vizsizer = new wxBoxSizer(wxVERTICAL);
  vizsizer->Add(VizPane(vizpanel), 1, wxEXPAND);
  cbuttonspanel = newPanel(vizpanel);
  cbuttonssizer = new wxWrapSizer(wxHORIZONTAL);
  cbuttonspanel->SetSizer(cbuttonssizer);
  vizsizer->Add(cbuttonspanel, 0, wxALIGN_CENTER);
  vizpanel->SetSizer(vizsizer);

  mainsizer->Add(uppanel, 0, wxEXPAND);
  mainsizer->Add(lowerpanel, 1, wxEXPAND);
  panel->SetSizer(mainsizer);
  bind_panel_mouse();
  panel->Layout();

  int min_width = lowersizer->GetMinSize().x;
  // the viewer or the controls, whichever needs more, under the toolbar (in compact mode the
  // log under the controls shrinks to fit: it scrolls)
  int min_height = std::max(vizsizer->GetMinSize().y, controlspanel->GetMinSize().y) + toolbar->GetMinSize().y;
  apply_min_size(wxSize(min_width, min_height));
  cbuttons_reload();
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
  toolbarpanel->SetSizer(MainToolbar(this, toolbarpanel, true));
  commands_sizer->Add(toolbarpanel, 0, wxEXPAND);

  // The controls scroll when the page is smaller than they are (a screen narrower than they
  // are wide): the frame never grows past the screen, and nothing is cut off.
  auto* lowerscroll = new wxScrolledWindow(commands_page, wxID_ANY);
  lowerscroll->SetScrollRate(kControlsScrollStep, kControlsScrollStep);
  wxPanel* lowerpanel = newPanel(lowerscroll);
  lowersizer = new wxBoxSizer(wxHORIZONTAL);
  controlspanel = newPanel(lowerpanel);
  controlspanel->SetSizer(ControlsSizer(controlspanel, false, true));
  lowersizer->Add(controlspanel, 0, wxALIGN_CENTER | wxRIGHT, kCommandsGap);

  auto* rightsizer = new wxBoxSizer(wxVERTICAL);
  rightsizer->AddStretchSpacer();
  extracontrolspanel = newPanel(lowerpanel);
  extracontrolspanel->SetSizer(ExtraControls(extracontrolspanel));
  rightsizer->Add(extracontrolspanel, 0, wxALIGN_CENTER);
  cbuttonspanel = newPanel(lowerpanel);
  cbuttonssizer = new wxWrapSizer(wxHORIZONTAL);
  cbuttonspanel->SetSizer(cbuttonssizer);
  rightsizer->Add(cbuttonspanel, 0, wxALIGN_CENTER);
  rightsizer->AddStretchSpacer();
  lowersizer->Add(rightsizer, 1, wxALIGN_CENTER);
  lowerpanel->SetSizer(lowersizer);
  auto* scroll_sizer = new wxBoxSizer(wxVERTICAL);
  scroll_sizer->Add(lowerpanel, 1, wxEXPAND);
  lowerscroll->SetSizer(scroll_sizer);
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
  splitterwindow->SplitVertically(vizpanel, logpanel, last_sash_position(this));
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
  panel->Layout();

  // the pages' tabs count toward the height: the notebook's own best height holds them
  // and the page's frame counts toward the width
  wxSize min_size(std::max(lowersizer->GetMinSize().x + kNotebookFrame, notebook->GetBestSize().x),
                  notebook->GetBestSize().y);
  apply_min_size(min_size);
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
