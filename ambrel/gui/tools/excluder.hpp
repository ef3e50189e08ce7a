// The print-area excluder: `Excluder` holds what the user chose to leave out of a print (the
// rectangles drawn on the bed and the labelled objects ticked) and its window; `ExcluderWindow`
// is the 2D viewer window showing the whole program (all layers at once), on which rectangles
// are drawn with the left button and the view is panned with the right one. When the program
// labels its objects, the window lists them beside the view and outlines each on it; ticking
// one (or clicking inside its outline) skips it, unticking brings it back.
//
// The choice reaches the print as one immutable ExclusionRules value, handed to `publish` after
// every change (the main window gives it to its print filter, link/print_excluder.hpp), so a
// print thread reading it sees the old choice or the new one, never half of one.
//
// Threads: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrel/base/bed.hpp"
#include "ambrel/link/print_excluder.hpp"
#include "ambrel/model/object_labels.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"

class wxCheckListBox;

namespace ambrel::gui {

class ExcluderWindow;

class Excluder {
 public:
  using Publish = std::function<void(std::shared_ptr<const ExclusionRules>)>;
  explicit Excluder(Publish publish = {});
  ~Excluder();
  Excluder(const Excluder&) = delete;
  Excluder& operator=(const Excluder&) = delete;

  // ---- the rectangles (G-code millimetres) ----
  const std::vector<ExclusionRect>& rectangles() const { return rectangles_; }
  void add_rectangle(const ExclusionRect& r);
  // Replaces the last rectangle (the one being drawn).
  void replace_last_rectangle(const ExclusionRect& r);
  // Reset Selection: no rectangle and no object skipped any more.
  void reset_selection();

  // ---- the labelled objects of the program ----
  const std::vector<LabelledObject>& objects() const { return objects_; }
  void set_objects(std::vector<LabelledObject> objects);
  bool object_skipped(const std::string& name) const { return skipped_.count(name) > 0; }
  void set_object_skipped(const std::string& name, bool skipped);
  // The object whose outline holds the G-code point, if any (the last drawn wins).
  std::optional<size_t> object_at(double x, double y) const;

  // What the print leaves out now.
  std::shared_ptr<const ExclusionRules> rules() const { return rules_; }
  // Takes a choice made elsewhere (the console's exclude): its rectangles and skipped objects.
  void show_rules(const ExclusionRules& rules);

  // ---- the window ----
  // Opens the window on the program (its objects are found first), or shows and raises the open
  // one.
  void pop_window(std::shared_ptr<const GCode> gcode, const wxColour& bgcolor, const Bed& build_dimensions,
                  wxWindow* parent = nullptr);
  // Destroys the window if one is open; the choice stays.
  void close_window();
  ExcluderWindow* window() const { return window_; }

 private:
  friend class ExcluderWindow;
  void changed();
  void window_closed() { window_ = nullptr; }

  Publish publish_;
  std::vector<ExclusionRect> rectangles_;
  std::vector<LabelledObject> objects_;
  std::set<std::string> skipped_;
  std::shared_ptr<const ExclusionRules> rules_ = std::make_shared<ExclusionRules>();
  ExcluderWindow* window_ = nullptr;
};

class ExcluderWindow : public GvizWindow {
 public:
  ExcluderWindow(Excluder& excluder, std::shared_ptr<const GCode> gcode, wxSize size = wxSize(550, 550),
                 const Bed& build_dimensions = default_build_dimensions, BaseViz::Grid grid = {10, 50},
                 double extrusion_width = 0.5, const wxColour& bgcolor = wxColour(0, 0, 0), wxWindow* parent = nullptr);
  ~ExcluderWindow() override;

  // The excluder it draws for (none once that excluder let it go).
  Excluder* parent() { return excluder_; }
  // Forgets the excluder: the window is being destroyed after it.
  void detach();
  // The list of the program's objects (none when it labels none).
  wxCheckListBox* object_list() const { return object_list_; }
  // Shows the excluder's objects and which are skipped (after a change made elsewhere).
  void sync_objects();
  // G-code millimetres of a point of the view, with the pan offset `trans`.
  std::array<double, 2> gcode_point(wxPoint pos, std::array<double, 2> trans) const;

 protected:
  void on_tool(wxCommandEvent& event) override;
  void on_mouse(wxMouseEvent& event) override;

 private:
  void paint_overlay(wxDC& dc);
  void on_object_ticked(wxCommandEvent& event);

  Excluder* excluder_;
  wxCheckListBox* object_list_ = nullptr;
  std::optional<wxPoint> initpos_;                  // drag start (view pixels)
  std::optional<std::array<double, 2>> basetrans_;  // the view's pan offset at the drag start
  std::optional<std::array<double, 2>> drawstart_;  // where the rectangle being drawn began (G-code)
  bool left_dragged_ = false;                       // the left button moved since it went down
};

}  // namespace ambrel::gui
