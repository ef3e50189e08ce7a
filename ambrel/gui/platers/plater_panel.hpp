// The platers' shared window: the "Models" and "Selection" boxes with their buttons and the list
// of display names, the cutting-tool box of the STL kind, OK/Cancel when the plate is handed to
// a caller, a status line, the load and export dialogs, and the Shift-drag / Shift-wheel hooks
// that move and turn the selected object in a 3D view. The plate itself (objects, names,
// selection and the buttons' operations) is the plate floor's Plate<T> (ambrel/plate/plate.hpp);
// this file only shows it and asks before clearing.
//
// A plater is a notebook page of the main window or the content of a dialog (make_plater). It
// reaches the main window only through its ToolHost. Everything runs on the GUI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>

#include "ambrel/base/bed.hpp"
#include "ambrel/gui/tools/tool_host.hpp"
#include "ambrel/plate/plate.hpp"

namespace ambrel::gui {

class wxGLPanel;

// Called with the name of the file a finished plate was written to.
using PlateCallback = std::function<void(const std::string& path)>;

// What a plater is made with.
struct PlaterOptions {
  std::vector<std::string> filenames;  // loaded (then arranged once) when the view is ready
  PlateCallback callback;              // empty: no OK and Cancel
  Bed build_dimensions = default_build_dimensions;
  bool circular_platform = false;
  std::string simarrange_path;  // STL plater: the outside arranger, empty for the packer alone
  int antialias_samples = 0;
  bool force_2d = false;  // the 2D view even where OpenGL works ("--no-gl")
};

// The options a plater of the host gets: its bed, `circular_bed`, `simarrange_path`,
// `antialias3dsamples`, "--no-gl" from the program's command line, and `callback`.
PlaterOptions plater_options(ToolHost& host, PlateCallback callback = {});
// The same with `arguments` (the command line after the program's name) in place of the program's.
PlaterOptions plater_options(ToolHost& host, PlateCallback callback, const std::vector<std::string>& arguments);
// The host's completion callback: logs "Plated PATH" and loads the file into the main window.
PlateCallback load_plate_callback(ToolHost& host);

class PlaterPanel : public wxPanel {
 public:
  PlaterPanel(wxWindow* parent, ToolHost& host, PlaterOptions options, bool cutting_tool);
  ~PlaterPanel() override;

  ToolHost& host;
  PlaterOptions options;
  Bed build_dimensions;
  std::string basedir = ".";     // where the file dialogs open
  bool destroy_on_done = false;  // true in a dialog
  std::vector<std::string> filenames;  // still to load once the view is ready

  // ---- the widgets ----
  wxListBox* list = nullptr;
  wxButton *add_button = nullptr, *autoplate_button = nullptr, *clear_button = nullptr, *export_button = nullptr;
  wxButton *snap_button = nullptr, *center_button = nullptr, *delete_button = nullptr;
  std::vector<wxToggleButton*> cut_toggles;  // "+X", "+Y", "+Z", "-X", "-Y", "-Z" (cutting tool only)
  wxButton* cut_button = nullptr;            // "Process Cut"
  wxButton *ok_button = nullptr, *cancel_button = nullptr;
  wxStaticText* status = nullptr;

  // The title of the kind's dialog.
  virtual wxString title() const = 0;

  // ---- the plate's operations (each false, changing nothing, when nothing is selected) ----
  bool move_shape(double dx, double dy);
  bool rotate_shape(double angle);
  virtual void autoplate();
  // Asks "Clear the grid?" and clears on Yes.
  void clear();
  void center();
  void snap();
  void delete_();
  void enable_buttons(bool on);
  void enable_cut_button(bool on);
  // The file dialogs: "Pick file to load" (then load_file), "Pick file to save to" (then
  // export_to; an existing file is only overwritten once the user agreed).
  void load();
  void export_();
  // OK: the kind's done(), then the dialog goes when the plater is one. Cancel: a dialog goes;
  // a notebook page keeps its plate.
  void on_ok();
  void on_cancel();

  // ---- what each kind supplies ----
  virtual void load_file(const std::string& path) = 0;
  virtual void export_to(const std::string& path) = 0;
  // Writes the plate to a work file and hands its name to the callback; false (reported) when
  // the file could not be written.
  virtual bool done() = 0;
  virtual wxString load_filter() const = 0;
  virtual wxString save_filter() const = 0;
  // The cutting toggles (STL kind): `axis` 'x', 'y' or 'z', direction +1 or -1.
  virtual void start_cutting_tool(char axis, int direction) {}
  virtual void end_cutting_tool() {}
  virtual void cut_confirm() {}

  // Installs the view (minimum 150 x 150, growing with the window) and, for a 3D view, the
  // Shift-drag and Shift-wheel hooks.
  void set_viewer(wxWindow* viewer, wxGLPanel* gl_view = nullptr);
  wxWindow* viewer() const { return viewer_; }

  // The plate's names in plate order and the selected one (for the list box and tests).
  virtual std::vector<std::string> model_names() const = 0;
  virtual std::optional<std::string> selected_name() const = 0;

  // A failure the kind did not expect to handle (a file that does not read, a plate that does
  // not write): shown in the status line and reported as an error through the host.
  void report_failure(const std::string& message);
  // A line in the status line (and the host's log).
  void report(const std::string& message);
  // After "Auto Arrange": a plate that does not fit the bed is a warning in the status line and
  // the host's log; one that fits takes an earlier such warning off the status line.
  void show_fit(const PlateFit& fit);
  // Redraws the view.
  virtual void refresh_view();
  // Brings the list box, the selection and the buttons up to date with the plate.
  void sync_list();
  // Loads the files given at construction, arranges once and forgets them (the view calls it
  // once it can draw).
  void load_pending();

 protected:
  // The Plate<T> operations, supplied by PlaterKind<T>.
  virtual bool plate_select(const std::string& name) = 0;
  virtual bool plate_move(double dx, double dy) = 0;
  virtual bool plate_rotate(double angle) = 0;
  virtual bool plate_center() = 0;
  virtual bool plate_snap() = 0;
  virtual bool plate_delete() = 0;
  virtual void plate_clear() = 0;
  virtual bool plate_empty() const = 0;
  virtual PlateFit plate_autoplate() = 0;
  // The model was replaced or removed: the view may let its drawing data go.
  virtual void plate_changed() {}

  // Untoggles every cutting toggle but `keep`.
  void untoggle_cutters(wxToggleButton* keep = nullptr);

 private:
  void build_layout(bool cutting_tool);
  // Shift-drag: moves the selected object by the bed distance between the two pointer points.
  bool drag_hook(wxMouseEvent& event, wxPoint from, wxPoint to);
  // Shift-wheel: turns the selected object by 5 degrees a step.
  bool wheel_hook(wxMouseEvent& event);

  wxBoxSizer* view_sizer_ = nullptr;
  wxWindow* viewer_ = nullptr;
  wxGLPanel* gl_view_ = nullptr;
  wxString fit_warning_;  // the warning show_fit put in the status line
};

// The plater panel over a plate of T (a plated object of ambrel/plate).
template <class T>
class PlaterKind : public PlaterPanel {
 public:
  using PlaterPanel::PlaterPanel;

  Plate<T> plate{build_dimensions};

  // Adds the object under a display name made from `name`, selects it and enables the buttons;
  // answers the display name.
  std::string add_model(std::string_view name, T object) {
    std::string shown = plate.add_model(name, std::move(object));
    sync_list();
    return shown;
  }

  std::vector<std::string> model_names() const override {
    std::vector<std::string> names;
    for (const auto& entry : plate.models()) names.push_back(entry.first);
    return names;
  }
  std::optional<std::string> selected_name() const override { return plate.selected_name(); }

 protected:
  bool plate_select(const std::string& name) override { return plate.select(name); }
  bool plate_move(double dx, double dy) override { return plate.move_shape(dx, dy); }
  bool plate_rotate(double angle) override { return plate.rotate_shape(angle); }
  bool plate_center() override { return plate.center(); }
  bool plate_snap() override { return plate.snap(); }
  bool plate_delete() override { return plate.delete_selected(); }
  void plate_clear() override { plate.clear(); }
  bool plate_empty() const override { return plate.empty(); }
  PlateFit plate_autoplate() override { return plate.autoplate(); }
};

// The dialog form of a plater: resizable, "STL Plate Builder" or the kind's own title, 800 x 580
// unless a size is given (and never beyond the screen's usable area), the icon "plater.png",
// centred on its parent; the plater in it is destroyed with it on OK and Cancel.
class PlaterDialog : public wxDialog {
 public:
  PlaterDialog(wxWindow* parent, const wxSize& size);
  PlaterPanel* plater = nullptr;
  // Puts the plater in and takes its title.
  void set_plater(PlaterPanel* panel);
};

inline constexpr int kPlaterDialogWidth = 800, kPlaterDialogHeight = 580;

// Opens the dialog form of a plater kind (StlPlaterPanel, GcodePlaterPanel), shown, not modal.
template <class Kind>
PlaterDialog* make_plater(wxWindow* parent, ToolHost& host, PlaterOptions options,
                          wxSize size = wxSize(kPlaterDialogWidth, kPlaterDialogHeight)) {
  auto* dialog = new PlaterDialog(parent, size);
  auto* panel = new Kind(dialog, host, std::move(options));
  panel->destroy_on_done = true;
  dialog->set_plater(panel);
  dialog->Show();
  return dialog;
}

}  // namespace ambrel::gui
