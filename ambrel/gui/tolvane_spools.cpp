// The main window's entry to the spool manager: Tools > "Spool Manager" opens the spool
// manager's window over the window's own spool store.
#include "ambrel/gui/tolvane.hpp"

#include "ambrel/gui/tools/spool_manager.hpp"

namespace ambrel {

void TolvaneWindow::add_spool_menu_item(wxMenu* tools) {
  add_menu_item(tools, TR("Spool Manager"), TR(" Manage different spools of filament"), [this] { show_spool_manager(); });
}

gui::SpoolManagerMainWindow* TolvaneWindow::show_spool_manager() {
  // one spool manager at a time: a second opening brings the open one to the front
  wxWindow* open = wxWindow::FindWindowByName(gui::SpoolManagerMainWindow::kName, this);
  if (auto* window = dynamic_cast<gui::SpoolManagerMainWindow*>(open);
      window && !window->IsBeingDeleted() && !wxPendingDelete.Member(window)) {
    window->Raise();
    return window;
  }
  auto* window = new gui::SpoolManagerMainWindow(this, *spool_manager);
  window->Show();
  return window;
}

}  // namespace ambrel
