// The STL plater's two views of its plate: StlViewPanel, the 3D view (the bed, the meshes in
// their placement, a red marker where the pointer meets the bed, the cutting plane while the
// cutting tool is on), and showstl, the plain 2D top view used without OpenGL. Both take what
// they draw from their owner (the plater) and call back into it for moves, turns and clicks.
//
// GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/graphics.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "ambrel/base/bed.hpp"
#include "ambrel/gui/viz/glpanel.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel::gui {

// The cutting tool's state as the views draw it.
struct CuttingState {
  char axis = 'z';  // 'x', 'y' or 'z'
  int direction = 1;
  std::optional<double> dist;  // none while the plane follows the pointer
};

// What a plate view asks of the plater that owns it.
class StlViewOwner {
 public:
  virtual ~StlViewOwner() = default;
  struct Shown {
    const MeshObject* object;
    bool selected;
  };
  // The objects in plate order (valid until the plate changes).
  virtual std::vector<Shown> view_objects() const = 0;
  // The cutting tool, while it is on.
  virtual std::optional<CuttingState> view_cutting() const = 0;
  // A left double click on the 3D view.
  virtual void clickcb(wxMouseEvent& event) = 0;
  // The selected object moved by (dx, dy) mm or turned by `angle` degrees.
  virtual bool move_shape(double dx, double dy) = 0;
  virtual bool rotate_shape(double angle) = 0;
};

// A cutting plane: its coordinate along the axis (none when the pointer gives none) and the
// size of the rectangle drawn in it.
struct CuttingPlane {
  std::optional<double> dist;
  double w = 0, h = 0;
};

class StlViewPanel : public wxGLPanel {
 public:
  StlViewPanel(wxWindow* parent, StlViewOwner& owner, const Bed& build_dimensions, bool circular = false,
               int antialias_samples = 0, bool perspective = false);
  ~StlViewPanel() override;

  Bed build_dimensions;
  std::shared_ptr<gl::Platform> platform;
  wxPoint mousepos{0, 0};  // the last pointer position, physical pixels

  // ---- wxGLPanel ----
  void OnInitGL(bool call_reshape = true) override;
  void create_objects() override;
  void update_object_resize() override {}
  void draw_objects() override;
  glm::dmat4 get_modelview_mat(bool local_transform) override;

  // The triangle list of an object's mesh (once per mesh; copies share it).
  void prepare_model(const MeshObject& object);
  // The cutting plane under the pointer (or at `fixed_dist`) for axis 'x', 'y' or 'z'.
  CuttingPlane get_cutting_plane(char axis, std::optional<double> fixed_dist, bool local_transform = true);
  void handle_wheel(wxMouseEvent& event);
  // Grows the client area by a pixel and back, so that the first reshape happens.
  void forceresize();
  // Lets the drawing data of meshes no object uses any more go (context current when it can be).
  void release_unused();

 private:
  struct MeshData;
  void on_mouse(wxMouseEvent& event);
  void draw_cutting_plane(const CuttingState& cutting);
  void release_all();
  bool current_for_release();

  StlViewOwner& owner_;
  std::map<const stl*, std::unique_ptr<MeshData>> meshes_;
};

// The 2D top view: the bed seen from above, y upwards, with its 10 mm and 50 mm grids, as large
// as the view allows (2 pixels a millimetre in the usual 580 x 580 view of a 200 mm bed).
class showstl : public wxPanel {
 public:
  showstl(wxWindow* parent, StlViewOwner& owner, const Bed& build_dimensions, const wxSize& size = wxSize(580, 580));
  ~showstl() override;

  // Pixels a millimetre when the view has no size yet.
  static constexpr double kScale = 2;
  Bed build_dimensions;
  int pending_turns = 0;  // wheel steps not applied yet (up: +1)

  // The outline of an object's mesh, once per mesh (in the mesh's millimetres: the painter
  // scales it).
  void prepare_model(const MeshObject& object);
  // Pixels a millimetre now, and where a bed point is drawn.
  double scale() const;
  wxPoint to_pixels(double x, double y) const;

 private:
  void on_paint(wxPaintEvent& event);
  void on_key(wxKeyEvent& event);
  void on_mouse(wxMouseEvent& event);
  void on_wheel(wxMouseEvent& event);
  void apply_turns();

  StlViewOwner& owner_;
  struct Outline {
    std::weak_ptr<const stl> mesh;
    wxGraphicsPath path;
  };
  std::map<const stl*, Outline> outlines_;
  std::optional<wxPoint> press_, drag_to_;
  wxTimer turn_timer_;
};

}  // namespace ambrel::gui
