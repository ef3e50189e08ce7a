// The spool manager's main window: the list of the spool store's spools, the spool loaded on
// each extruder with its Load and Unload buttons, Add, Edit, Delete and Close, and the one status
// line where the main window and its two dialogs (spool_dialogs.hpp) report. The window is not
// modal; every change goes straight to the store, which saves it in the host's settings.
//
// Threads: GUI thread only. The print thread books a finished print on the store meanwhile; the
// window notices such outside changes and shows them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/timer.h>

#include "ambrel/console/spoolmanager.hpp"

class wxButton;
class wxStaticText;

namespace ambrel::gui {

// A spool's length as the list and the edit window show it: the shortest decimal text of the
// number ("250.5", "100.0").
std::string spool_length_text(double length);

// The list of spools: one row per spool in the store's order, its name and its length in mm.
class SpoolListView : public wxListCtrl {
 public:
  explicit SpoolListView(wxWindow* parent);
  // Clears the list and appends one row per spool.
  void refill(const std::vector<std::pair<std::string, double>>& spools);
  // The selected row, or -1.
  long selected_row() const;
  // The name and the Filament text without its " mm" of a row.
  std::string name_at(long row) const;
  std::string length_text_at(long row) const;
  // Selects the row of a name (an outside change refilled the list); false when none has it.
  bool select_name(const std::string& name);

 private:
  void fit_columns();
};

// One group per extruder: the name and remaining filament of the spool loaded there, and its
// Load and Unload buttons.
class CurrentSpoolDialog : public wxScrolledWindow {
 public:
  // `groups` extruder groups; the buttons call `on_load(i)` and `on_unload(i)`.
  CurrentSpoolDialog(wxWindow* parent, int groups, std::function<void(int)> on_load,
                     std::function<void(int)> on_unload);
  // Shows what the store has loaded on each extruder and enables Unload where a spool is.
  void refresh(const SpoolManager& store);
  int groups() const { return int(groups_.size()); }
  // Lays the groups out in `columns` columns, row by row.
  void arrange(int columns);
  // The width one group needs.
  int group_width() const;

  struct Group {
    wxStaticText* spool = nullptr;  // name, then the remaining length
    wxButton* load = nullptr;
    wxButton* unload = nullptr;
  };
  const Group& group(int extruder) const { return groups_[size_t(extruder)]; }

 private:
  std::vector<Group> groups_;
  std::vector<wxSizer*> boxes_;
};

class SpoolManagerMainWindow : public wxFrame {
 public:
  // The window's name, by which the host finds one already open.
  static constexpr const char* kName = "spool_manager";

  // `store` outlives the window (the host that owns it is the window's parent).
  SpoolManagerMainWindow(wxWindow* parent, SpoolManager& store);
  ~SpoolManagerMainWindow() override;

  // ---- operations of the window, as its buttons run them ----
  void add_spool();     // opens the add window
  void edit_spool();    // opens the edit window for the selected spool
  void delete_spool();  // asks, then deletes the selected spool
  void load_spool(int extruder);
  void unload_spool(int extruder);

  // ---- for the dialogs ----
  SpoolManager& store() { return store_; }
  void set_status(const std::string& text);
  std::string status_text() const;
  // Refills the list from the store (clears the selection) and refreshes the current spools.
  void refill_list();
  void refresh_panel();
  // The question before a spool replaces another of the same name; true to overwrite.
  bool ask_overwrite(wxWindow* parent, const std::string& name);
  // Whether a name can be stored; when not, says why in the status line.
  bool check_name(const std::string& name);

  // ---- the controls (for tests) ----
  SpoolListView* list = nullptr;
  CurrentSpoolDialog* current = nullptr;
  wxButton *add_button = nullptr, *edit_button = nullptr, *delete_button = nullptr, *close_button = nullptr;
  wxStaticText* status_line = nullptr;

 private:
  void enable_row_buttons(bool enable);
  // Shows a change made from outside the window (a print booked, the console's command).
  void follow_store();
  void remember_store();

  SpoolManager& store_;
  wxTimer follow_timer_;
  std::string shown_;  // the store as the window last showed it
};

}  // namespace ambrel::gui
