/*
 * Puts parsed G-code programs on the bed, pairs each with the model that draws it, and hands the
 * plate's objects on to be merged into one file. A path enters through load_file, becomes a
 * program, then a model, then a plate entry, and view_objects turns the entries into placements
 * for the view. drawn_ holds a second reference to the models, so that plate_changed can still
 * release the GL buffers of one that has left the plate. Exceptions while loading, exporting or
 * finishing end in report_failure.
 */
#include "ambrel/gui/platers/gcode_plater.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <wx/weakref.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/gcode_plate.hpp"

namespace ambrel::gui {

// The parameter is moved into the base, so the platform takes the bed and the circular flag from
// the members the base has already filled.
GcodePlaterPanel::GcodePlaterPanel(wxWindow* parent, ToolHost& tool_host, PlaterOptions plater_options)
    : PlaterKind<PlatedGcode>(parent, tool_host, std::move(plater_options), false),
      platform(std::make_shared<gl::Platform>(build_dimensions, false, options.circular_platform)) {
  view = new GcodeViewPanel(this, build_dimensions, this, options.antialias_samples);
  set_viewer(view, view);
  wxWeakRef<wxWindow> self(this);
  // Loading waits for the event loop, after the creator has finished its own setup, such as
  // make_plater placing the panel in its dialog. The weak reference reads as null once the panel
  // is gone.
  CallAfter([this, self] {
    if (self) run_handler([this] { load_pending(); });
  });
}

GcodePlaterPanel::~GcodePlaterPanel() {
  // the models' GL buffers belong to the view's context: freed while both are whole (a view
  // that is not on the screen cannot make it current, and its context takes them with it)
  if (view) {
    if (view->IsShownOnScreen())
      for (auto& model : drawn_) view->release_model(*model);
    view->drag_hook = nullptr;
    view->wheel_hook = nullptr;
    delete view;
    view = nullptr;
  }
}

wxString GcodePlaterPanel::title() const { return TR("G-Code Plate Builder"); }

wxString GcodePlaterPanel::load_filter() const {
  return wxString(TR("GCODE files")) + " (*.gcode;*.GCODE;*.g)|*.gcode;*.gco;*.g";
}

wxString GcodePlaterPanel::save_filter() const { return load_filter(); }

void GcodePlaterPanel::refresh_view() {
  if (view) view->post_redraw();
}

void GcodePlaterPanel::load_file(const std::string& path) {
  try {
    // the program publishes its layers, which the model is built from (at once, no progress)
    auto gcode = std::make_shared<GCode>(GCodeOptions{.publish_view = true});
    gcode->load_file(path, get_home_pos(build_dimensions));
    // solid paths of the viewer's default size; no travels for a program that extrudes
    std::shared_ptr<GModel> model = create_model(false);
    // A missing filament length counts as 0, so such a program keeps the model's own travel
    // setting.
    if (auto* solid = dynamic_cast<gl::GcodeModel*>(model.get()); solid && gcode->filament_length.value_or(0) > 0)
      solid->display_travels = false;
    if (auto published = gcode->view()) model->load(*published);
    PlatedGcode object{make_gcode_object(gcode, path, build_dimensions)};
    object.model = model;
    // The plate is first touched here, so an exception from reading, parsing or building the model
    // leaves it unchanged.
    add_model(path, std::move(object));
    drawn_.push_back(model);
    refresh_view();
  } catch (const std::exception& e) {
    report_failure(fmt::format(fmt::runtime(TR("The G-code file {} could not be loaded: {}")), path, e.what()));
  }
}

void GcodePlaterPanel::plate_changed() {
  // models no object draws any more let their GL buffers go
  std::vector<std::shared_ptr<GModel>> kept;
  for (auto& model : drawn_) {
    // Models are matched by pointer, not by name. With A, B and C in drawn_ and B deleted from the
    // plate, A and C are kept and B is released.
    const bool used = std::any_of(plate.models().begin(), plate.models().end(),
                                  [&](const auto& entry) { return entry.second.model == model; });
    if (used)
      kept.push_back(model);
    else if (view && view->IsShownOnScreen())
      view->release_model(*model);
  }
  drawn_ = std::move(kept);
}

std::vector<GCObject> GcodePlaterPanel::view_objects() const {
  std::vector<GCObject> objects;
  for (const auto& entry : plate.models()) {
    const PlatedGcode& o = entry.second;
    GCObject g;
    g.model = o.model;
    g.offsets = {o.offsets.x(), o.offsets.y(), o.offsets.z()};
    g.rot = o.rot;
    g.centeroffset = {o.centeroffset.x(), o.centeroffset.y(), o.centeroffset.z()};
    g.scale = {o.scale.x(), o.scale.y(), o.scale.z()};
    objects.push_back(g);
  }
  return objects;
}

void GcodePlaterPanel::export_to(const std::string& path) {
  try {
    export_combined(plate.objects<GcodeObject>(), build_dimensions, path);
    status->SetLabel(to_wx(fmt::format(fmt::runtime(TR("Exported merged G-Codes to {}")), path)));
    status->UnsetToolTip();
  } catch (const std::exception& e) {
    report_failure(fmt::format(fmt::runtime(TR("The merged G-code could not be written to {}: {}")), path, e.what()));
  }
}

bool GcodePlaterPanel::done() {
  try {
    const std::string path = write_gcode_work_file(plate.objects<GcodeObject>(), build_dimensions);
    // The callback runs inside the try, so an exception from it also answers false and on_ok keeps
    // the window.
    if (options.callback) options.callback(path);
    return true;
  } catch (const std::exception& e) {
    report_failure(fmt::format(fmt::runtime(TR("The merged G-code could not be written: {}")), e.what()));
    return false;
  }
}

}  // namespace ambrel::gui
