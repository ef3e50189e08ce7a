// The main window's part of the print-area excluder (gui/tools/excluder.hpp): Tools > Excluder,
// the print filter it feeds (link/print_excluder.hpp), and the excluder dropped with its program.
#include <wx/menu.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/tools/excluder.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

void TolvaneWindow::add_excluder_menu_item(wxMenu* tools) {
  add_menu_item(tools, TR("Excluder"), TR(" Exclude parts of the bed from being printed"), [this] { exclude(); });
}

void TolvaneWindow::exclude() {
  auto program = fgcode.get();
  if (!program) {
    SetStatusText(gui::to_wx(TR("No file loaded. Please use load first.")));
    return;
  }
  if (!excluder) {
    excluder = std::make_shared<gui::Excluder>(
        [this](std::shared_ptr<const ExclusionRules> rules) { set_exclusions(std::move(rules)); });
    excluder->show_rules(*exclusions());  // what the console's exclude chose before
  }
  excluder->pop_window(program, bgcolor(), build_dimensions_list.get(), this);
}

void TolvaneWindow::drop_excluder() {
  if (excluder) {
    excluder->close_window();
    excluder.reset();
  }
  clear_exclusions();
}

void TolvaneWindow::exclusions_changed(const std::shared_ptr<const ExclusionRules>& rules) {
  // command thread: the excluder is the GUI thread's
  CallAfter([this, rules] {
    if (excluder) excluder->show_rules(*rules);
  });
}

}  // namespace ambrel
