// The layout base of the main window: the one-page layouts (three columns, or two in compact
// mode) and the tabbed layout, the toggleable side panes, the toolbar, the log pane with the
// command entry, and the switch of the printer controls between connected and disconnected.
//
// MainWindow is the frame; the main window class derives from it (and from the console host)
// and supplies the actions the toolbar and the command entry call, through the virtual
// operations below. Regions whose content other modules build (the viewer, the manual
// controls, the custom-button strip) are built through virtual operations too; the defaults
// here make real, empty panels of about the right size in their places.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <wx/wx.h>
#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/wrapsizer.h>

#include "ambrel/gui/log.hpp"
#include "ambrel/gui/toolbar.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {
class Settings;
}

namespace ambrel::gui {

class MainWindow;

// The splitters of the layouts (viewer | log, or the log under the controls or the viewer).
// `shrunk` is set while the log pane is folded away to its button, so that other panes
// resizing the row keep it folded.
class PaneSplitter : public wxSplitterWindow {
 public:
  PaneSplitter(wxWindow* parent, long style);
  bool shrunk = false;
  // Where the sash goes once the splitter has its size: the first pane's size (when both are
  // given: if that leaves the second pane the splitter's least), else the second pane's, else
  // (both negative) the toolkit's split.
  int first_pane = -1;
  int second_pane = -1;
};

// A horizontal box sizer holding an inner panel (registered with the window) and a small
// button (35 x 18, exact fit) labelled with an arrow; the button hides and shows the panel.
class ToggleablePane : public wxBoxSizer {
 public:
  // parent_sizers: sizers and splitters to lay out again when the pane changes (wxSizer* or
  // wxSplitterWindow*; both kinds are held as wxObject*).
  ToggleablePane(MainWindow* root, const wxString& label, wxWindow* parent, std::vector<wxObject*> parent_sizers);
  wxPanel* panepanel = nullptr;
  wxButton* button = nullptr;
  bool visible = true;
  std::vector<wxObject*> parent_sizers;
  void toggle();

 protected:
  virtual void on_show() {}
  virtual void on_hide() {}
  MainWindow* root;
  wxString label_;
};

// The controls column: inner panel first, then the "<" button.
class LeftPaneToggleable : public ToggleablePane {
 public:
  LeftPaneToggleable(MainWindow* root, wxWindow* parent, std::vector<wxObject*> parent_sizers);

 protected:
  void on_show() override;
  void on_hide() override;
};

// The log column of the standard layout: the ">" button, then the inner panel holding a LogPane.
// The splitter is the parent of the given parent panel. Hiding folds the splitter's second pane
// down to the button (sash invisible, gravity 1 so the viewer takes every change of width);
// showing restores the remembered width, minimum pane size, gravity and sash.
class LogPaneToggleable : public ToggleablePane {
 public:
  LogPaneToggleable(MainWindow* root, wxWindow* parent, std::vector<wxObject*> parent_sizers);
  PaneSplitter* splitter = nullptr;

 protected:
  void on_show() override;
  void on_hide() override;

 private:
  int orig_width_ = 0, orig_min_size_ = 0;
  bool orig_sash_invisible_ = false;
  double orig_gravity_ = 0;
  wxSize orig_side_min_;
};

class MainWindow : public wxFrame {
 public:
  MainWindow();
  ~MainWindow() override;

  // ---- lists the layouts fill ----
  std::vector<wxPanel*> panels;             // locked and unlocked together (the lock check box)
  std::vector<wxWindow*> printerControls;   // enabled only while the printer is online
  std::vector<wxWindow*> statefulControls;  // Connect, Reset, Print, Pause: survive rebuilds

  // ---- widgets the window reads (nullptr until built) ----
  wxPanel* panel = nullptr;  // the frame's main panel, parent of every layout
  wxTextCtrl* logbox = nullptr;
  wxTextCtrl* commandbox = nullptr;
  wxButton* sendbtn = nullptr;
  wxButton* rescanbtn = nullptr;
  wxComboBox* serialport = nullptr;
  wxComboBox* baud = nullptr;
  wxButton* connectbtn = nullptr;  // create once
  wxButton* resetbtn = nullptr;    // create once
  wxButton* loadbtn = nullptr;
  wxButton* sdbtn = nullptr;
  wxButton* printbtn = nullptr;  // create once
  wxButton* pausebtn = nullptr;  // create once
  wxButton* offbtn = nullptr;
  wxCheckBox* locker = nullptr;            // only with the `lockbox` setting
  PaneSplitter* splitterwindow = nullptr;  // the viewer | log splitter, when the layout has one
  // the splitter with the log under the controls (compact) or under the viewer (standard on a
  // screen too narrow for three columns)
  PaneSplitter* logsplitter = nullptr;
  wxNotebook* notebook = nullptr;          // tabbed layouts
  wxWrapSizer* cbuttonssizer = nullptr;    // the custom-button strip
  wxPanel* cbuttonspanel = nullptr;
  LeftPaneToggleable* leftpane = nullptr;
  LogPaneToggleable* logpane = nullptr;
  // The regions the later modules fill (placeholders until then): the main viewer, the manual
  // controls column (or, in the tabbed layout, the jog side), the extra controls grid.
  wxPanel* vizpanel = nullptr;
  wxPanel* controlspanel = nullptr;
  wxPanel* extracontrolspanel = nullptr;
  wxSizer* lowersizer = nullptr;

  // ---- command entry history (one entry per line of the history file) ----
  std::vector<std::string> commandbox_history{""};
  size_t commandbox_histindex = 1;
  // Appends the entry's text when not empty and not equal to the last entry; true if appended.
  bool appendCommandHistory();
  // Up/Down walk the history; other keys go on to the entry.
  void cbkey(wxKeyEvent& event);

  // ---- layout operations ----
  // Empties `panels` and `printerControls` and forgets the widgets of the previous layout (the
  // pointers above become nullptr), except the four stateful buttons, which outlive rebuilds.
  virtual void reset_ui();
  // Before a rebuild: moves the four stateful buttons into a hidden panel of the frame (the
  // next toolbar takes them back), destroys the rest of the layout and resets the lists.
  // The caller destroys the returned panel once the new layout is built.
  wxPanel* clear_layout();
  wxPanel* newPanel(wxWindow* parent, bool add_to_list = true);
  void registerPanel(wxPanel* panel, bool add_to_list = true);
  // The one-page layout: controls | viewer | log, or controls over log | viewer (compact).
  void createGui(bool compact = false, bool mini = false);
  // The notebook layout: "Commands" and "Status", plus "Plater" and "G-Code Plater" pages.
  void createTabbedGui(bool with_platers = false);
  virtual void gui_set_connected();
  virtual void gui_set_disconnected();

  // ---- what the layouts ask of the window ----
  virtual ambrel::Settings& window_settings() = 0;
  virtual wxColour bgcolor() const = 0;
  // ports found by the console's scan, for the port box
  virtual std::vector<std::string> scan_ports() = 0;
  // toolbar and command entry actions
  virtual void connectbtn_cb() = 0;
  virtual void reset() = 0;
  virtual void rescanports() = 0;
  virtual void loadfile() = 0;
  virtual void sdmenu() = 0;
  virtual void printfile() = 0;
  virtual void pause() = 0;
  virtual void off() = 0;
  virtual void lock(bool locked) = 0;
  virtual void sendline() = 0;
  // Regions built by later modules; the defaults make empty placeholder panels.
  // The main viewer into `parent` (answers the sizer holding it).
  virtual wxSizer* VizPane(wxWindow* parent);
  // The manual controls (standard or mini) into `parent`; `standalone` for the tabbed layout's
  // jog side; answers the sizer.
  virtual wxSizer* ControlsSizer(wxWindow* parent, bool mini, bool standalone = false);
  // The extra controls grid of the tabbed layout (temperatures, extrusion, gauges, graph).
  virtual wxSizer* ExtraControls(wxWindow* parent);
  // Fills the custom-button strip (cbuttonssizer in cbuttonspanel).
  virtual void cbuttons_reload() {}
  // Mouse events on the main panel (the custom-button editor takes them).
  virtual void editbutton(wxMouseEvent& event) { event.Skip(); }
  // Plater pages of "Tabbed with platers" (empty panels until the platers exist).
  virtual wxWindow* make_plater_page(wxWindow* parent, bool gcode);
  // A sash the user moved: `last_sash_position` (the viewer's width) or `last_log_height`.
  // The default stores it in the settings, when they have it.
  virtual void remember_sash(const std::string& name, long long value);

  // ---- the frame on the screen ----
  // The usable area of the screen the frame is on (without panels and docks).
  wxRect usable_area() const;
  // Before the frame is first shown: sizes it at the layout's natural size (every control in
  // view, as far as the screen has room) or, with `natural` false, at its current size
  // within the screen, and centres it on the usable area, so that it is mapped whole there.
  void place_on_screen(bool natural);
  // The layout's natural client size and the least it can do with (panels scrolling).
  wxSize natural_client_size() const { return natural_client_size_; }
  wxSize min_client_size() const { return min_client_size_; }

 private:
  // Mouse events on the main panel, bound once however often the layout is rebuilt.
  void on_panel_mouse(wxMouseEvent& event);
  void bind_panel_mouse();
  wxWindow* mouse_bound_panel_ = nullptr;
  // A new layout's needs: kept for place_on_screen; a shown frame takes the least as its
  // minimum size and grows (within the screen) to the natural size.
  void fit_frame(wxSize natural_client, wxSize min_client);
  // The frame's size for a client size (bars and decorations).
  wxSize frame_size_for(wxSize client) const;
  // Puts the sashes where the layout wants them, now that the splitters have their size.
  void settle_sashes();
  void watch_sash(PaneSplitter* splitter, const char* setting);
  wxSize natural_client_size_, min_client_size_;
  std::chrono::steady_clock::time_point placed_at_{};
  bool settle_bound_ = false;
};

}  // namespace ambrel::gui
