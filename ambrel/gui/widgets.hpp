// Small widgets shared by the graphical host: the spacing table, button helpers, the record of
// a special (fixed or custom) button, the temperature gauge, and the options dialog that edits
// the settings registry one notebook tab per group.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wx/notebook.h>
#include <wx/timer.h>
#include <wx/wx.h>

#include "ambrel/console/settings.hpp"

namespace ambrel {
class larrick;
}  // namespace ambrel

namespace ambrel::gui {

// Spacing in pixels for dialogs ("major", "minor", "mini", "stddlg", "stddlg-frame",
// "staticbox", "settings", "none"); an unknown key logs a warning and gives 0.
int get_space(const std::string& key);

// Settings groups in tab order, with their tab titles (message ids).
inline constexpr std::array<std::pair<const char*, const char*>, 5> SETTINGS_GROUPS = {{
    {"Printer", "Printer Settings"},
    {"UI", "User Interface"},
    {"Viewer", "Viewer"},
    {"Colors", "Colors"},
    {"External", "External Commands"},
}};

// The tab title of a group: its translated title, or the group key for groups not listed.
wxString settings_group_title(const std::string& group);

// A fixed button of the main window or a custom one made in the button dialog.
struct SpecialButton {
  std::string label;
  std::string command;
  std::optional<wxColour> background;
  std::optional<std::string> tooltip;
  bool custom = false;
  // The colour as its button line writes it ("blue", "#0000FF", "rgb(0, 0, 255)"); empty when
  // it is written from `background`. A text the toolkit does not know is kept, unshown.
  std::string background_text;
};

// A button with the label, size and style that calls `action` on click (errors escaping the
// action are logged), with the tooltip (none when empty), added to `container` when given.
// Text between the core (UTF-8) and the toolkit.
wxString to_wx(std::string_view text);
std::string from_wx(const wxString& text);

// Runs the work of an event handler: whatever escapes is logged as an error and the program
// goes on.
void run_handler(const std::function<void()>& work);

wxButton* make_button(wxWindow* parent, const wxString& label, std::function<void()> action, const wxString& tooltip,
                      wxSizer* container = nullptr, wxSize size = wxDefaultSize, long style = 0);

// make_button with the default size and the exact-fit style.
wxButton* make_autosize_button(wxWindow* parent, const wxString& label, std::function<void()> action,
                               const wxString& tooltip, wxSizer* container = nullptr);

// ---- temperature gauge ----

// A colour between three stops: cmin below vmin, cmax above vmax, linear between the stops
// otherwise; every channel of the result is then scaled by 0.8 and truncated.
wxColour interpolatedColour(double v, double vmin, double vmid, double vmax, const wxColour& cmin, const wxColour& cmid,
                            const wxColour& cmax);

// A status bar whose new texts are painted with the rest of the window. The toolkit's own bar
// repaints the window at once inside every SetStatusText, so a status message from a loader or
// the status poller waited behind a whole paint of the viewer (tens of milliseconds), and every
// step of a viewer's layer slider drew the view inside its handler.
class StatusBar : public wxStatusBar {
 public:
  explicit StatusBar(wxWindow* parent) : wxStatusBar(parent, wxID_ANY) {}

 protected:
  void DoUpdateStatusText(int number) override;
};

// The gauge's derived layout for a width, value, set point and maximum (pixels).
struct GaugeScale {
  double full = 0;          // the temperature at the right end
  double scale = 0;         // pixels per degree
  int setpoint_offset = 0;  // end of the cold part (at least 16)
  int bar_end = 0;          // right end of the value bar
  int setpoint_mark = 0;    // x of the set-point triangles
};
GaugeScale gauge_scale(int width, double value, double setpoint, double maximum);

// A horizontal thermometer: a cold-to-hot band, a bar for the reading, triangles marking the
// set point, and the title with "T° value/set point", painted with gradients.
class TempGauge : public wxWindow {
 public:
  TempGauge(wxWindow* parent, wxSize size = wxSize(200, 22), const wxString& title = wxEmptyString,
            double maximum = 240, const wxColour& background = wxColour(0xFF, 0xFF, 0xFF));

  // Store the number and ask for a repaint.
  void SetValue(double value);
  void SetTarget(double setpoint);
  void SetTitle(const wxString& title);
  wxString GetTitle() const { return title_; }

  double value() const { return value_; }
  double target() const { return setpoint_; }
  double maximum() const { return maximum_; }
  const wxString& title() const { return title_; }
  // The layout used by the last (or next) painting, for the current client width.
  GaugeScale recalc() const;
  // Paints the whole gauge at the client size onto `dc` (the paint handler's buffered DC).
  void draw(wxDC& dc);

 private:
  void on_paint(wxPaintEvent& event);
  wxString title_;
  double maximum_;
  wxColour background_;
  double value_ = 0;
  double setpoint_ = 0;
};

// A list to choose one entry from, with OK and Cancel (the card's files, for one): the list is
// made at its size from the start, as long as its longest entry and as high as a dozen entries,
// so the toolkit never lays its scroll bar out in a token size. Double click or Enter chooses.
class ChoiceDialog : public wxDialog {
 public:
  ChoiceDialog(wxWindow* parent, const wxString& message, const wxString& caption, const wxArrayString& choices);
  // The chosen entry's index, or -1.
  int GetSelection() const;
  void SetSelection(int index);

 private:
  wxListBox* list_ = nullptr;
};

// The largest icon of a bundle (the program's picture for an about box), or an invalid one.
wxIcon largest_icon(const wxIconBundle& icons);

// ---- options dialog ----

// The settings editor: a notebook with one scrolled tab per settings group (Printer, UI,
// Viewer, Colors, External, then others in order of appearance), one row per shown setting,
// and OK / Cancel. The settings must outlive the dialog.
class TolvaneOptionsDialog : public wxDialog {
 public:
  explicit TolvaneOptionsDialog(Settings& settings, wxWindow* centre_on = nullptr);
  ~TolvaneOptionsDialog() override;

  wxNotebook* notebook() const { return notebook_; }
  // Group keys in tab order.
  const std::vector<std::string>& groups() const { return groups_; }
  // Every setting that got a row, in registry order.
  const std::vector<Setting*>& shown_settings() const { return shown_; }
  // Detaches the editors of the rows from their settings (done again on destruction).
  void detach_editors();
  // The editor the dialog attached to the i-th shown setting, while it is still alive.
  std::shared_ptr<SettingEditor> editor_of(size_t i) const { return editors_.at(i).lock(); }

 private:
  std::vector<std::string> groups_;
  std::vector<Setting*> shown_;
  std::vector<std::weak_ptr<SettingEditor>> editors_;  // per shown setting, as attached
  wxNotebook* notebook_ = nullptr;
  wxTimer restore_timer_;  // gives the content its size back once mapped
};

// The tab the options dialog opens on (program-wide, 0 at start).
int remembered_options_tab();

// Reads every shown setting back from the dialog's widgets and applies each changed one through
// the host's `set` (parse, validation, change hook, rc line). Answers the names of the settings
// whose value changed; a refused value is reported by `set` and leaves the setting as it was.
std::vector<std::string> apply_options(TolvaneOptionsDialog& dialog, larrick& host);

// Shows the options dialog modally on the remembered tab; on OK applies the changes and calls
// `on_settings_change` with the changed names (empty when nothing changed). Remembers the tab
// after OK and Cancel alike.
void TolvaneOptions(larrick& host, wxWindow* parent,
                    std::function<void(const std::vector<std::string>& changed)> on_settings_change);

}  // namespace ambrel::gui
