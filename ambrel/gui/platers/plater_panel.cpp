/*
 * Builds the window around a plate and turns its buttons, list and mouse hooks into plate
 * operations. An action calls a plate_ method supplied by the kind, then redraws the view, and
 * where objects came or went it also runs sync_list, which copies names, selection and button
 * states from the plate to the widgets. The plate is the source of truth and the widgets only
 * follow it. A kind installs its view with set_viewer after construction, and load_pending then
 * brings in the files given at the start. The dialog class at the end sizes and places a plater
 * within the screen.
 */
#include "ambrel/gui/platers/plater_panel.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/statbox.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/statline.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/gl/vectors.hpp"
#include "ambrel/gui/viz/glpanel.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

namespace {

// One wheel step turns the selected object this far, degrees.
constexpr double kWheelTurn = 5;
constexpr int kViewMinSide = 150;
constexpr int kBorder = 2;
constexpr int kListMinHeight = 56;    // two names and a half (and room for its scroll bar)
constexpr int kColumnMinHeight = 200;  // below what it needs, the column scrolls

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the host gives

PlaterOptions plater_options(ToolHost& host, PlateCallback callback) {
  std::vector<std::string> arguments;
  // Without an application object the argument list stays empty, so no command-line switch
  // applies. Counting starts at 1 to leave out the program's name.
  if (wxTheApp)
    for (int i = 1; i < wxTheApp->argc; ++i) arguments.emplace_back(wxTheApp->argv[i].utf8_str());
  return plater_options(host, std::move(callback), arguments);
}

PlaterOptions plater_options(ToolHost& host, PlateCallback callback, const std::vector<std::string>& arguments) {
  PlaterOptions options;
  const Settings& settings = host.tool_settings();
  // Each setting is copied only when the host has it, otherwise the default from PlaterOptions
  // stands.
  if (settings.has("build_dimensions"))
    options.build_dimensions = parse_build_dimensions(settings.get_string("build_dimensions"));
  if (settings.has("circular_bed")) options.circular_platform = settings.get_bool("circular_bed");
  if (settings.has("simarrange_path")) options.simarrange_path = settings.get_string("simarrange_path");
  // Text that yields no integer becomes 0: "4" gives 4 samples, "abc" gives 0.
  if (settings.has("antialias3dsamples"))
    options.antialias_samples = int(parse_int(settings.get_string("antialias3dsamples")).value_or(0));
  options.force_2d = std::find(arguments.begin(), arguments.end(), "--no-gl") != arguments.end();
  options.callback = std::move(callback);
  return options;
}

PlateCallback load_plate_callback(ToolHost& host) {
  // The host is captured by reference, so it must outlive the callback and each plater that holds
  // a copy of it.
  return [&host](const std::string& path) {
    host.report(fmt::format(fmt::runtime(TR("Plated {}")), path));
    host.load_file(path);
  };
}

// ---------------------------------------------------------------------------------------------
// PlaterPanel

PlaterPanel::PlaterPanel(wxWindow* parent, ToolHost& tool_host, PlaterOptions plater_options, bool cutting_tool)
    : wxPanel(parent, wxID_ANY),
      host(tool_host),
      options(std::move(plater_options)),
      build_dimensions(options.build_dimensions),
      filenames(options.filenames) {
  // The layout comes first because enable_buttons uses the button pointers without a null check.
  // The plate starts empty, so the buttons start disabled.
  build_layout(cutting_tool);
  enable_buttons(false);
  enable_cut_button(false);
  // Laid out never below what the controls need: a page of a notebook that is not sized yet
  // would squeeze them to nothing (the toolkit complains of negative widths); the part beyond a
  // panel smaller than that is cut off until it grows.
  Bind(wxEVT_SIZE, [this](wxSizeEvent&) {
    wxSizer* sizer = GetSizer();
    if (!sizer) return;
    const wxSize have = GetClientSize(), need = sizer->GetMinSize();
    // Each direction takes the larger of what there is and what is needed: a client area of 800 x
    // 300 with a minimum of 500 x 400 is laid out as 800 x 400.
    sizer->SetDimension(wxPoint(0, 0), wxSize(std::max(have.x, need.x), std::max(have.y, need.y)));
  });
}

PlaterPanel::~PlaterPanel() {
  // the hooks capture this panel; the view may be destroyed after it
  if (gl_view_) {
    gl_view_->drag_hook = nullptr;
    gl_view_->wheel_hook = nullptr;
  }
}

void PlaterPanel::build_layout(bool cutting_tool) {
  auto button = [](wxWindow* parent, const wxString& label, std::function<void()> action) {
    return make_button(parent, label, std::move(action), {});
  };

  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // the left column scrolls when the screen is too low for it
  auto* column = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  column->SetScrollRate(0, 10);
  auto* left = new wxBoxSizer(wxVERTICAL);

  // "Models"
  auto* models_box = new wxStaticBoxSizer(wxVERTICAL, column, TR("Models"));
  wxWindow* mb = models_box->GetStaticBox();
  add_button = button(mb, TR("+ Add Model"), [this] { load(); });
  models_box->Add(add_button, 0, wxEXPAND | wxALL, kBorder);
  list = new wxListBox(mb, wxID_ANY, wxDefaultPosition, wxSize(-1, kListMinHeight));
  list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent& event) {
    run_handler([&] {
      // A deselection arrives with no index, and GetString must not be asked for it.
      if (event.GetSelection() == wxNOT_FOUND) return;
      // The plate is addressed by display name, not by row, so the list has to show the plate's
      // names unaltered.
      plate_select(from_wx(list->GetString(unsigned(event.GetSelection()))));
      refresh_view();
    });
  });
  models_box->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
  autoplate_button = button(mb, TR("Auto Arrange"), [this] { autoplate(); });
  models_box->Add(autoplate_button, 0, wxEXPAND | wxALL, kBorder);
  auto* models_row = new wxBoxSizer(wxHORIZONTAL);
  clear_button = button(mb, TR("Clear All"), [this] { clear(); });
  export_button = button(mb, TR("Export"), [this] { export_(); });
  models_row->Add(clear_button, 1, wxRIGHT, kBorder);
  models_row->Add(export_button, 1);
  models_box->Add(models_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
  left->Add(models_box, 1, wxEXPAND);

  // "Selection"
  auto* selection_box = new wxStaticBoxSizer(wxVERTICAL, column, TR("Selection"));
  wxWindow* sb = selection_box->GetStaticBox();
  auto* selection_row = new wxBoxSizer(wxHORIZONTAL);
  snap_button = button(sb, TR("Snap to Zero"), [this] { snap(); });
  center_button = button(sb, TR("Put at Center"), [this] { center(); });
  selection_row->Add(snap_button, 1, wxRIGHT, kBorder);
  selection_row->Add(center_button, 1);
  selection_box->Add(selection_row, 0, wxEXPAND | wxALL, kBorder);
  delete_button = button(sb, TR("Delete"), [this] { delete_(); });
  selection_box->Add(delete_button, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
  left->Add(selection_box, 0, wxEXPAND | wxTOP, kBorder);

  // "Cutting Tool"
  if (cutting_tool) {
    // For kinds without the tool, cut_toggles stays empty and cut_button null, which the enabling
    // methods below allow for.
    auto* cut_box = new wxStaticBoxSizer(wxVERTICAL, column, TR("Cutting Tool"));
    wxWindow* cb = cut_box->GetStaticBox();
    cut_box->Add(new wxStaticText(cb, wxID_ANY, TR("Choose axis to cut along:")), 0, wxALL, kBorder);
    auto* toggles = new wxGridSizer(1, 6, 0, 2);
    const struct {
      const char* label;
      char axis;
      int direction;
    } axes[] = {{"+X", 'x', 1}, {"+Y", 'y', 1}, {"+Z", 'z', 1}, {"-X", 'x', -1}, {"-Y", 'y', -1}, {"-Z", 'z', -1}};
    for (const auto& a : axes) {
      auto* toggle = new wxToggleButton(cb, wxID_ANY, a.label, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
      // Copied into locals because the handler runs long after this loop and its table are gone.
      const char axis = a.axis;
      const int direction = a.direction;
      toggle->Bind(wxEVT_TOGGLEBUTTON, [this, toggle, axis, direction](wxCommandEvent&) {
        run_handler([&] {
          // The toggle has already changed when the event arrives, so this is its new state.
          if (toggle->GetValue()) {
            // At most one direction stays pressed. SetValue sends no event, so releasing the
            // others does not run their handlers and end_cutting_tool is not called on a switch
            // from one axis to another.
            untoggle_cutters(toggle);
            start_cutting_tool(axis, direction);
          } else {
            end_cutting_tool();
          }
          refresh_view();
        });
      });
      toggles->Add(toggle, 1, wxEXPAND);
      cut_toggles.push_back(toggle);
    }
    cut_box->Add(toggles, 0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
    auto* hint = new wxStaticText(cb, wxID_ANY, TR("Doubleclick to set the cutting plane."));
    cut_box->Add(hint, 0, wxALL, kBorder);
    cut_button = button(cb, TR("Process Cut"), [this] { cut_confirm(); });
    cut_box->Add(cut_button, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    left->Add(cut_box, 0, wxEXPAND | wxTOP, kBorder);
  }

  column->SetSizer(left);
  const wxSize needed = left->GetMinSize();
  // Room for the scroll bar is added to the width, so that it does not cover the controls when the
  // column has to scroll.
  column->SetMinSize(wxSize(needed.x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, column), kColumnMinHeight));
  row->Add(column, 0, wxEXPAND | wxALL, kBorder);
  // Stays empty until set_viewer puts the kind's view in.
  view_sizer_ = new wxBoxSizer(wxVERTICAL);
  row->Add(view_sizer_, 1, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, kBorder);
  top->Add(row, 1, wxEXPAND);

  // the line, the status and OK / Cancel
  top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  status = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END);
  bottom->Add(status, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, kBorder);
  // Decided once, here: a callback set on the options after construction brings no buttons.
  if (options.callback) {
    ok_button = new wxButton(this, wxID_OK, TR("OK"));
    cancel_button = new wxButton(this, wxID_CANCEL, TR("Cancel"));
    // The event is not skipped, so wxDialog's own handling of wxID_OK does not close the window,
    // and on_ok can keep it open when done() fails.
    ok_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { on_ok(); }); });
    cancel_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_handler([this] { on_cancel(); }); });
    bottom->Add(ok_button, 0, wxALL, kBorder);
    bottom->Add(cancel_button, 0, wxTOP | wxBOTTOM | wxRIGHT, kBorder);
  } else {
    bottom->AddSpacer(wxButton::GetDefaultSize().y + 2 * kBorder);
  }
  top->Add(bottom, 0, wxEXPAND);
  SetSizer(top);
  // laid out once at once: a notebook page not shown yet gets no size event before the toolkit
  // allocates its controls, which would keep the sizes they were made with
  const wxSize least = top->GetMinSize();
  SetSize(least);
  top->SetDimension(wxPoint(0, 0), least);
  column->Layout();
}

// Meant to be called once per panel, since each call adds another window to the sizer. A 2D view
// passes no gl_view and gets no hooks.
void PlaterPanel::set_viewer(wxWindow* viewer, wxGLPanel* gl_view) {
  viewer_ = viewer;
  gl_view_ = gl_view;
  viewer->SetMinSize(wxSize(kViewMinSide, kViewMinSide));
  view_sizer_->Add(viewer, 1, wxEXPAND);
  if (gl_view) {
    gl_view->drag_hook = [this](wxMouseEvent& event, wxPoint from, wxPoint to) { return drag_hook(event, from, to); };
    gl_view->wheel_hook = [this](wxMouseEvent& event) { return wheel_hook(event); };
  }
  Layout();
}

bool PlaterPanel::drag_hook(wxMouseEvent& event, wxPoint from, wxPoint to) {
  // Without Shift the drag is declined with false. With it the answer is true even if nothing is
  // selected and nothing moves.
  if (!event.ShiftDown() || !gl_view_) return false;
  // where the two pointer points meet the bed, so the object follows the pointer whatever the
  // view's turn and zoom; the unprojected points when a ray misses the bed
  const glm::dvec3 up(0, 0, 1);
  auto a = gl_view_->mouse_to_plane(from.x, from.y, up, 0, true);
  auto b = gl_view_->mouse_to_plane(to.x, to.y, up, 0, true);
  glm::dvec3 delta;
  // Both rays must hit the bed, so a bed point is not mixed with an unprojected one. Points (10,
  // 20) and (15, 18) move the object by 5 and -2.
  if (a && b) {
    delta = *b - *a;
  } else {
    delta = gl_view_->mouse_to_3d(to.x, to.y) - gl_view_->mouse_to_3d(from.x, from.y);
  }
  // Only x and y are passed on, so a drag does not change the object's height.
  move_shape(delta.x, delta.y);
  return true;
}

bool PlaterPanel::wheel_hook(wxMouseEvent& event) {
  if (!event.ShiftDown()) return false;
  // Only the sign of the rotation counts: 120 and 240 both turn by +5 degrees, -120 by -5.
  rotate_shape(event.GetWheelRotation() > 0 ? kWheelTurn : -kWheelTurn);
  return true;
}

bool PlaterPanel::move_shape(double dx, double dy) {
  if (!plate_move(dx, dy)) return false;
  refresh_view();
  return true;
}

bool PlaterPanel::rotate_shape(double angle) {
  if (!plate_rotate(angle)) return false;
  refresh_view();
  return true;
}

void PlaterPanel::autoplate() {
  // The fit is reported but does not undo anything: the view is redrawn whether or not the objects
  // fit.
  show_fit(plate_autoplate());
  refresh_view();
}

void PlaterPanel::clear() {
  wxGenericMessageDialog question(this, TR("Are you sure you want to clear the grid? All unsaved changes will be lost."),
                                  TR("Clear the grid?"), wxYES_NO | wxICON_QUESTION);
  if (question.ShowModal() != wxID_YES) return;
  // The cutting tool is ended while its object is still on the plate.
  end_cutting_tool();
  plate_clear();
  // Must follow plate_clear, because a kind compares its drawing data with what the plate still
  // holds.
  plate_changed();
  sync_list();
  enable_cut_button(false);
  refresh_view();
}

void PlaterPanel::center() {
  if (plate_center()) refresh_view();
}

void PlaterPanel::snap() {
  if (plate_snap()) refresh_view();
}

void PlaterPanel::delete_() {
  if (!plate_delete()) return;
  plate_changed();
  sync_list();
  // Deleting the last object makes sync_list release the toggles, but that sends no event, so the
  // tool has to be ended explicitly.
  if (plate_empty()) end_cutting_tool();
  refresh_view();
}

void PlaterPanel::enable_buttons(bool on) {
  // The add button is left out, so a model can be loaded onto an empty plate.
  for (wxWindow* b : {autoplate_button, clear_button, export_button, snap_button, center_button, delete_button})
    b->Enable(on);
  for (wxToggleButton* t : cut_toggles) {
    t->Enable(on);
    // The toggles are released on enabling as well as on disabling, which is why sync_list calls
    // this only on a real change.
    t->SetValue(false);
  }
}

void PlaterPanel::enable_cut_button(bool on) {
  if (cut_button) cut_button->Enable(on);
}

void PlaterPanel::untoggle_cutters(wxToggleButton* keep) {
  for (wxToggleButton* t : cut_toggles)
    if (t != keep) t->SetValue(false);
}

void PlaterPanel::sync_list() {
  const std::vector<std::string> names = model_names();
  bool same = list->GetCount() == names.size();
  // When the counts differ the loop does not start, so GetString never gets a row the list lacks.
  // It stops at the first name that differs.
  for (size_t i = 0; same && i < names.size(); ++i) same = from_wx(list->GetString(unsigned(i))) == names[i];
  if (!same) {
    wxArrayString items;
    for (const std::string& name : names) items.Add(to_wx(name));
    list->Set(items);
  }
  const auto selected = selected_name();
  const auto at = selected ? std::find(names.begin(), names.end(), *selected) : names.end();
  // No selection, or a selected name missing from the plate's names, clears the row. Setting the
  // row in code sends no list event, so plate_select is not called back.
  if (at == names.end())
    list->SetSelection(wxNOT_FOUND);
  else
    list->SetSelection(int(at - names.begin()));
  // One button stands for the whole group, as enable_buttons switches them together. Going from
  // two objects to one changes nothing here; going from one to none disables them.
  const bool had = autoplate_button->IsEnabled();
  if (had != !names.empty()) enable_buttons(!names.empty());
}

void PlaterPanel::load() {
  wxFileDialog dialog(this, TR("Pick file to load"), to_wx(basedir), "", load_filter(),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return;
  const std::string path = from_wx(dialog.GetPath());
  // Provisional: if the file fails and the plate is still empty, sync_list disables the buttons
  // again.
  enable_buttons(true);
  load_file(path);
  sync_list();
}

void PlaterPanel::export_() {
  wxFileDialog dialog(this, TR("Pick file to save to"), to_wx(basedir), "", save_filter(),
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (dialog.ShowModal() != wxID_OK) return;
  export_to(from_wx(dialog.GetPath()));
}

void PlaterPanel::on_ok() {
  if (!done()) return;  // the plater stays, with the reason in its status line
  if (destroy_on_done) {
    // Destroying a top-level window is deferred by wxWidgets, so the button handler this runs in
    // can still return through its own panel.
    if (wxWindow* dialog = wxGetTopLevelParent(this)) dialog->Destroy();
  }
}

void PlaterPanel::on_cancel() {
  // a notebook page keeps its plate: destroying the page would leave the notebook a hole
  if (destroy_on_done) {
    if (wxWindow* dialog = wxGetTopLevelParent(this)) dialog->Destroy();
  }
}

void PlaterPanel::report_failure(const std::string& message) {
  status->SetLabel(to_wx(message));
  // The label is cut off with an ellipsis when the window is narrow, and the tooltip keeps the
  // full text readable.
  status->SetToolTip(to_wx(message));
  host.report_error(message);
}

void PlaterPanel::report(const std::string& message) {
  status->SetLabel(to_wx(message));
  // Otherwise the tooltip of an earlier failure would stay behind the new text.
  status->UnsetToolTip();
  host.report(message);
}

void PlaterPanel::show_fit(const PlateFit& fit) {
  if (fit.fits) {
    // The line is cleared only while it still shows the warning. If an export message has replaced
    // it since, that message stays and only the remembered warning is forgotten.
    if (!fit_warning_.empty() && status->GetLabel() == fit_warning_) {
      status->SetLabel(wxString());
      status->UnsetToolTip();
    }
    fit_warning_.clear();
    return;
  }
  const std::string warning = fit.message();
  fit_warning_ = to_wx(warning);
  status->SetLabel(fit_warning_);
  status->SetToolTip(fit_warning_);
  host.report(warning);
}

void PlaterPanel::refresh_view() {
  // No view exists until set_viewer has run.
  if (viewer_) viewer_->Refresh(false);
}

void PlaterPanel::load_pending() {
  if (filenames.empty()) return;
  // The list is emptied before loading starts, so a second call finds nothing and does not load
  // the files twice.
  const std::vector<std::string> pending = std::exchange(filenames, {});
  for (const std::string& name : pending) load_file(name);
  // Arranged once after the last file, not after each one, so all the objects are placed together.
  autoplate();
  sync_list();
}

// ---------------------------------------------------------------------------------------------
// PlaterDialog

PlaterDialog::PlaterDialog(wxWindow* parent, const wxSize& size)
    : wxDialog(parent, wxID_ANY, TR("STL Plate Builder"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  // never beyond the screen the parent is on (the frame's borders and title take their share)
  const int index = parent ? wxDisplay::GetFromWindow(parent) : wxNOT_FOUND;
  // Without a parent, or with one that is on no display, the first display is used.
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
  // A wanted 800 x 580 on a usable area of 1024 x 550 becomes 800 x 550.
  SetSize(wxSize(std::min(size.x, area.width), std::min(size.y, area.height)));
  // A missing or unreadable icon is passed over and the dialog opens without it.
  if (std::string icon = imagefile("plater.png"); !icon.empty() && std::filesystem::exists(icon)) {
    wxIcon image;
    if (image.LoadFile(to_wx(icon), wxBITMAP_TYPE_PNG)) SetIcon(image);
  }
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  // By default wxDialog only hides on close, which would leave a non-modal dialog and its plater
  // in memory.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
}

// Relies on the sizer made in the constructor, and on the panel having been created as a child of
// this dialog.
void PlaterDialog::set_plater(PlaterPanel* panel) {
  plater = panel;
  SetTitle(panel->title());
  GetSizer()->Add(panel, 1, wxEXPAND);
  // a small screen may not hold what the plater needs: it then fills what there is
  const int index = GetParent() ? wxDisplay::GetFromWindow(GetParent()) : wxNOT_FOUND;
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
  const wxSize frame = GetSize() - GetClientSize();
  const wxSize least = panel->GetBestSize();
  // The limit is on the client area, so the frame is taken off the screen first: an area 600 high
  // with a frame of 40 caps a needed 620 at 560.
  SetMinClientSize(wxSize(std::min(least.x, area.width - frame.x), std::min(least.y, area.height - frame.y)));
  Layout();
  if (GetParent())
    CentreOnParent();
  else
    Centre();
  // kept on the screen when the parent sits near its edge
  wxRect rect = GetScreenRect();
  // GetRight is the last column inside the area, hence the + 1. On an area from 0 to 999, a window
  // 800 wide at x = 300 moves to 200. The inner max keeps the upper bound from falling below the
  // lower, which std::clamp requires, so a window wider than the area starts at its left edge.
  rect.x = std::clamp(rect.x, area.x, std::max(area.x, area.GetRight() - rect.width + 1));
  rect.y = std::clamp(rect.y, area.y, std::max(area.y, area.GetBottom() - rect.height + 1));
  Move(rect.GetPosition());
}

}  // namespace ambrel::gui
