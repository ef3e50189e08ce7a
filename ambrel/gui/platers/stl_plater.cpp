/*
 * Builds a plate of meshes in a window: loads them, cuts, rebases and arranges them, and writes
 * the result. The plate held by the base class is the shared state; the views ask for its objects
 * and the cutting state through view_objects and view_cutting when they draw. An operation
 * therefore changes the plate or the cutting fields first and refreshes the view afterwards. A cut
 * goes from start_cutting_tool through set_cutting_dist, fed by a double click, to cut_confirm,
 * which ends the tool when it succeeds.
 */
#include "ambrel/gui/platers/stl_plater.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/weakref.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/gl/vectors.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/plate/arranger.hpp"
#include "ambrel/plate/stl_plate.hpp"

namespace ambrel::gui {

namespace {

constexpr int kFallbackViewSide = 580;

// The translated pattern is known only at run time, so one that does not fit the single argument
// throws here.
std::string message(const char* format, const std::string& a) { return fmt::format(fmt::runtime(format), a); }

// Only the path is lowered, so the suffix must be lower case: PART.STL matches .stl.
bool ends_with_lower(const std::string& path, std::string_view suffix) {
  return to_lower(path).ends_with(suffix);
}

}  // namespace

// Reads the base's options member because the parameter has been moved from. A 3D view that throws
// leaves view3d null, as force_2d does, and that null selects the 2D view.
StlPlaterPanel::StlPlaterPanel(wxWindow* parent, ToolHost& tool_host, PlaterOptions plater_options)
    : PlaterKind<MeshObject>(parent, tool_host, std::move(plater_options), true),
      simarrange_path(options.simarrange_path) {
  if (!options.force_2d) {
    try {
      view3d = new StlViewPanel(this, *this, build_dimensions, options.circular_platform, options.antialias_samples);
      set_viewer(view3d, view3d);
    } catch (const std::exception& e) {
      log_warning(fmt::format("{}\n{}", TR("Could not load 3D viewer for plater:"), e.what()));
      view3d = nullptr;
    }
  }
  if (!view3d) {
    view2d = new showstl(this, *this, build_dimensions, wxSize(kFallbackViewSide, kFallbackViewSide));
    set_viewer(view2d);
  }
  // the files given are loaded once the window stands
  wxWeakRef<wxWindow> self(this);
  // The weak reference turns null when the window is destroyed, so a late call loads nothing.
  CallAfter([this, self] {
    if (self) run_handler([this] { load_pending(); });
  });
}

StlPlaterPanel::~StlPlaterPanel() {
  // the view asks this plater for its objects while it goes: it goes first
  if (view3d) {
    view3d->drag_hook = nullptr;
    view3d->wheel_hook = nullptr;
    delete view3d;
    view3d = nullptr;
  }
  if (view2d) {
    delete view2d;
    view2d = nullptr;
  }
}

wxString StlPlaterPanel::title() const { return TR("STL Plate Builder"); }

wxString StlPlaterPanel::load_filter() const {
  return TR("STL files (*.stl;*.STL)|*.stl;*.STL|OpenSCAD files (*.scad)|*.scad");
}

wxString StlPlaterPanel::save_filter() const { return TR("STL files (*.stl;*.STL)|*.stl;*.STL"); }

void StlPlaterPanel::refresh_view() {
  if (view3d) view3d->post_redraw();
  if (view2d) view2d->Refresh(false);
}

// Frees the buffers of meshes no object holds any more now, not at the next frame.
void StlPlaterPanel::plate_changed() {
  if (view3d) view3d->release_unused();
}

// The entries point at the plate's own objects, so the list holds only until the plate changes.
std::vector<StlViewOwner::Shown> StlPlaterPanel::view_objects() const {
  std::vector<Shown> shown;
  const auto& selected = plate.selected_name();
  for (const auto& entry : plate.models()) shown.push_back({&entry.second, selected && *selected == entry.first});
  return shown;
}

std::optional<CuttingState> StlPlaterPanel::view_cutting() const {
  if (!cutting || !cutting_axis || !cutting_direction) return std::nullopt;
  return CuttingState{*cutting_axis, *cutting_direction, cutting_dist};
}

// ---------------------------------------------------------------------------------------------
// Loading

void StlPlaterPanel::load_file(const std::string& path) {
  if (ends_with_lower(path, ".stl"))
    load_stl(path);
  else if (ends_with_lower(path, ".scad"))
    load_scad(path);
}

// The status text is set before the modal box, which holds this call until it is closed.
void StlPlaterPanel::load_failed(const std::string& what, const std::string& why) {
  host.report_error(fmt::format("{}:\n{}", what, why));
  status->SetLabel(to_wx(fmt::format("{}: {}", what, why)));
  status->SetToolTip(to_wx(why));
  wxGenericMessageDialog box(this, to_wx(what), to_wx(fmt::format("{} {}", TR("Error:"), why)), wxOK | wxICON_ERROR);
  box.ShowModal();
}

void StlPlaterPanel::load_stl(const std::string& path) {
  try {
    if (!stl_file_exists(path)) {
      status->SetLabel(to_wx(message(TR("Couldn't load non-existing file {}"), path)));
      return;
    }
    // A bare name such as part.stl has an empty parent path, which becomes the current folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    basedir = (folder.empty() ? std::filesystem::path(".") : folder).string();
    ambrel::load_stl(plate, path);
    sync_list();
    refresh_view();
  } catch (const std::exception& e) {
    sync_list();
    load_failed(TR("Loading STL file failed"), e.what());
  }
}

void StlPlaterPanel::load_scad(const std::string& path) {
  try {
    ambrel::load_scad(plate, path);
    sync_list();
    refresh_view();
  } catch (const std::exception& e) {
    sync_list();  // what loaded before the failure stays
    refresh_view();
    load_failed(TR("Loading OpenSCAD file failed"), e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// The cutting tool

void StlPlaterPanel::start_cutting_tool(char axis, int direction) {
  cutting = true;
  cutting_axis = axis;
  cutting_direction = direction;
  // Without a distance the plane follows the pointer, and the cut button stays off until
  // set_cutting_dist fixes one.
  cutting_dist.reset();
  enable_cut_button(false);
  refresh_view();
}

void StlPlaterPanel::end_cutting_tool() {
  cutting = false;
  cutting_axis.reset();
  cutting_direction.reset();
  cutting_dist.reset();
  untoggle_cutters();
  enable_cut_button(false);
  refresh_view();
}

void StlPlaterPanel::set_cutting_dist(double dist) {
  cutting_dist = dist;
  enable_cut_button(true);
  refresh_view();
}

void StlPlaterPanel::cut_confirm() {
  if (!plate.selected() || !cutting || !cutting_axis || !cutting_direction || !cutting_dist) return;
  const int axis = *cutting_axis == 'x' ? 0 : *cutting_axis == 'y' ? 1 : 2;
  // A cut that fails leaves the tool and its plane standing, so another distance can be chosen.
  if (!cut_selected(plate, axis, *cutting_direction, *cutting_dist)) return;
  plate_changed();
  end_cutting_tool();
}

// ---------------------------------------------------------------------------------------------
// Picking

void StlPlaterPanel::clickcb(wxMouseEvent& event) {
  if (!view3d) return;
  if (cutting) {
    if (!cutting_axis) return;
    // No fixed distance is passed, so the plane is worked out from the pointer position the view
    // stored before calling here.
    CuttingPlane plane = view3d->get_cutting_plane(*cutting_axis, std::nullopt);
    if (plane.dist) set_cutting_dist(*plane.dist);
    return;
  }
  // Event coordinates are scaled to the canvas pixels the view works in.
  const double scale = view3d->scale_factor();
  auto [near, far] = view3d->mouse_to_ray(event.GetX() * scale, event.GetY() * scale, true);
  rebase_at(near, far);
}

bool StlPlaterPanel::rebase_at(const glm::dvec3& near_point, const glm::dvec3& far_point) {
  if (!rebase_under_ray(plate, gl::to_eigen(near_point), gl::to_eigen(far_point))) return false;
  plate_changed();
  refresh_view();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Files and arranging

void StlPlaterPanel::export_to(const std::string& path) {
  try {
    export_stl_plate(plate.objects<MeshObject>(), path);
    status->SetLabel(to_wx(message(TR("Wrote plate to {}"), path)));
    // Clears the reason that an earlier failed load left as the tooltip.
    status->UnsetToolTip();
  } catch (const std::exception& e) {
    report_failure(fmt::format(fmt::runtime(TR("The plate could not be written to {}: {}")), path, e.what()));
  }
}

bool StlPlaterPanel::done() {
  try {
    const std::string path = write_stl_work_file(plate.objects<MeshObject>());
    // Runs inside the try, so an exception from the callback also makes the result false.
    if (options.callback) options.callback(path);
    return true;
  } catch (const std::exception& e) {
    report_failure(fmt::format(fmt::runtime(TR("The plate could not be written: {}")), e.what()));
    return false;
  }
}

void StlPlaterPanel::autoplate() {
  // The qualified name reaches the plate function, which this method's own name hides.
  show_fit(ambrel::autoplate(plate, simarrange_path));
  refresh_view();
}

}  // namespace ambrel::gui
