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
  if (!excluder)
    excluder = std::make_shared<gui::Excluder>(
        [this](std::shared_ptr<const ExclusionRules> rules) { publish_exclusions(std::move(rules)); });
  excluder->pop_window(program, bgcolor(), build_dimensions_list.get(), this);
}

void TolvaneWindow::drop_excluder() {
  if (!excluder) return;
  excluder->close_window();
  excluder.reset();
  std::lock_guard lock(excluder_mutex_);
  latest_exclusions_ = std::make_shared<ExclusionRules>();
  // a print that runs prints the program it started with, and goes on leaving out what it was
  // told to; the next stream starts with nothing left out
  if (p->printing || p->paused || !print_excluder_) return;
  print_excluder_->set_rules(latest_exclusions_);
  if (excluder_filter_installed_) set_print_filter({});
  excluder_filter_installed_ = false;
}

std::shared_ptr<const ExclusionRules> TolvaneWindow::exclusions() const {
  std::lock_guard lock(excluder_mutex_);
  return print_excluder_ ? print_excluder_->rules() : nullptr;
}

void TolvaneWindow::publish_exclusions(std::shared_ptr<const ExclusionRules> rules) {
  std::lock_guard lock(excluder_mutex_);
  latest_exclusions_ = rules;
  if (!print_excluder_) {
    if (rules->empty()) return;
    // the way back goes ahead of the program's next line
    print_excluder_ = std::make_shared<PrintExcluder>([this](const std::string& line) { p->send_now(line); });
  }
  print_excluder_->set_rules(rules);
  if (rules->empty()) {
    // kept to the end of a print: a stretch it skipped still needs its way back
    if (excluder_filter_installed_ && !(p->printing || p->paused)) {
      set_print_filter({});
      excluder_filter_installed_ = false;
    }
    return;
  }
  if (excluder_filter_installed_) return;
  excluder_filter_installed_ = true;
  excluder_synced_ = false;
  set_print_filter([this, filter = print_excluder_](const LineRecord* line, const LineRecord*) -> const LineRecord* {
    // Installed while a print streams: the lines sent before this one all went out, and the
    // filter takes them in first (the line asked about is the stream's current one).
    if (!excluder_synced_.exchange(true)) filter->restart(p->mainqueue().get(), size_t(p->queueindex.load()));
    return filter->filter(line);
  });
}

void TolvaneWindow::excluder_stream_started(bool resuming) {
  if (resuming) return;  // the same stream goes on: the filter's account of it holds
  std::lock_guard lock(excluder_mutex_);
  if (!excluder_filter_installed_) return;
  print_excluder_->set_rules(latest_exclusions_);
  if (latest_exclusions_->empty()) {
    set_print_filter({});
    excluder_filter_installed_ = false;
    return;
  }
  excluder_synced_ = false;  // taken in from the stream's start line at its first line
}

}  // namespace ambrel
