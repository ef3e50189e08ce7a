// The G-code plater: sliced G-code files placed on the bed like meshes, drawn with the 3D G-code
// models in the 3D G-code view, and merged into one program that prints them together, layer by
// layer, each shifted (and turned) to its place. The merge is the plate floor's
// (ambrel/plate/gcode_plate.hpp); this is the window around it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ambrel/gui/platers/plater_panel.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel::gui {

// A G-code file on the plate with the model that draws it.
struct PlatedGcode : GcodeObject {
  std::shared_ptr<GModel> model;
};

class GcodePlaterPanel : public PlaterKind<PlatedGcode>, public GcodeViewOwner {
 public:
  GcodePlaterPanel(wxWindow* parent, ToolHost& host, PlaterOptions options);
  ~GcodePlaterPanel() override;

  GcodeViewPanel* view = nullptr;
  std::shared_ptr<gl::Platform> platform;

  wxString title() const override;

  // Reads and parses one G-code file and puts it on the plate; a file that does not read or
  // parse is reported and leaves the plate as it was.
  void load_file(const std::string& path) override;
  // The merged program.
  void export_to(const std::string& path) override;
  bool done() override;
  wxString load_filter() const override;
  wxString save_filter() const override;
  void refresh_view() override;

  // ---- GcodeViewOwner ----
  std::shared_ptr<gl::Platform> view_platform() const override { return platform; }
  std::vector<GCObject> view_objects() const override;
  bool has_model_slot() const override { return false; }

 protected:
  void plate_changed() override;

 private:
  std::vector<std::shared_ptr<GModel>> drawn_;  // the models this view may hold GL buffers of
};

}  // namespace ambrel::gui
