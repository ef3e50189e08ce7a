// The STL plater: meshes from STL files and from the OpenSCAD plate files it writes, shown in the
// 3D plate view (or the 2D one without OpenGL), cut by an axis-aligned plane, laid down on a
// facet by a double click, arranged by the outside arranger or the packer, and written as one
// binary STL file with its OpenSCAD plate file. The plate and its files are the plate floor's
// (ambrel/plate); this is the window around them.
#pragma once

#include <optional>
#include <string>

#include "ambrel/gui/platers/plater_panel.hpp"
#include "ambrel/gui/platers/stl_view.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel::gui {

class StlPlaterPanel : public PlaterKind<MeshObject>, public StlViewOwner {
 public:
  StlPlaterPanel(wxWindow* parent, ToolHost& host, PlaterOptions options);
  ~StlPlaterPanel() override;

  // ---- state ----
  bool cutting = false;
  std::optional<char> cutting_axis;       // 'x', 'y' or 'z'
  std::optional<int> cutting_direction;   // +1 or -1
  std::optional<double> cutting_dist;     // none while the plane follows the pointer
  std::string simarrange_path;
  StlViewPanel* view3d = nullptr;  // the 3D view, or
  showstl* view2d = nullptr;       // the 2D one

  wxString title() const override;

  // ---- loading ----
  // An STL (".stl") or OpenSCAD plate (".scad") file, any case; other names are passed over.
  void load_file(const std::string& path) override;
  void load_stl(const std::string& path);
  void load_scad(const std::string& path);

  // ---- the cutting tool ----
  void start_cutting_tool(char axis, int direction) override;
  void end_cutting_tool() override;
  // "Process Cut": the selected object cut at the chosen plane.
  void cut_confirm() override;
  // The plane chosen (by a double click, or by a caller): "Process Cut" becomes usable.
  void set_cutting_dist(double dist);

  // ---- picking ----
  void clickcb(wxMouseEvent& event) override;
  // Rebases the object nearest along the pointer's ray (bed coordinates) on the facet hit;
  // false when the ray hits none.
  bool rebase_at(const glm::dvec3& near, const glm::dvec3& far);

  // ---- the plate's files ----
  void export_to(const std::string& path) override;
  bool done() override;
  wxString load_filter() const override;
  wxString save_filter() const override;
  void autoplate() override;

  // ---- StlViewOwner ----
  std::vector<Shown> view_objects() const override;
  std::optional<CuttingState> view_cutting() const override;
  bool move_shape(double dx, double dy) override { return PlaterPanel::move_shape(dx, dy); }
  bool rotate_shape(double angle) override { return PlaterPanel::rotate_shape(angle); }

  void refresh_view() override;

 protected:
  void plate_changed() override;

 private:
  // The message box and the log line of a load that failed.
  void load_failed(const std::string& what, const std::string& why);
};

}  // namespace ambrel::gui
