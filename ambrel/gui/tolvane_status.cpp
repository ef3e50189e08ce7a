// The main window's print status and progress: the viewer following the lines sent, the status
// bar's line (progress, layers, elapsed time and the estimate), the progress text on the
// printer's display, and the status thread's pass with the window's monitor command.
//
// The status thread builds its text off the GUI thread and posts it; it touches no widget.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

namespace {

// A percentage in its shortest form with at least one decimal (3.0, 12.5, 33.33).
std::string short_percent(double value) {
  std::string text = format_number(std::round(value * 100) / 100);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Progress in the viewers

void TolvaneWindow::show_print_progress() {
  if (!gviz) return;
  auto printed = p->mainqueue();
  long sent = p->queueindex;
  // only the program the viewer shows; a file loaded during the print is not the printed one
  if (!printed || printed != std::static_pointer_cast<const ProgramSource>(viz_program_)) {
    highlighted_to_ = sent;
    shown_layer_ = -1;
    return;
  }
  // a stream that ran to its end stands at line 0 again: its last lines were sent all the same
  if (!p->printing && p->print_completed()) sent = long(printed->size());
  if (sent < highlighted_to_) highlighted_to_ = 0, shown_layer_ = -1;  // a new stream (or a restart)
  constexpr long MAX_BATCH = 20000;  // far behind (a resumed print): the latest lines
  long from = std::max(highlighted_to_, sent - MAX_BATCH);
  if (from < sent) {
    // The embedded viewer shows the layer being printed (the 2D view always, a 3D one when asked
    // to). It is switched here, in order with the moves sent: a switch arriving later would wipe
    // the moves marked since.
    long embedded_from = from;
    const bool follow = dynamic_cast<gui::Gviz*>(gviz) || settings.get_bool("trackcurrentlayer3d");
    const long layer = long(printed->idxs(size_t(sent - 1)).first);
    if (follow && layer != shown_layer_) {
      gviz->setlayer(size_t(layer));
      shown_layer_ = layer;
      while (embedded_from < sent - 1 && long(printed->idxs(size_t(embedded_from)).first) != layer) ++embedded_from;
    }
    gviz->addgcodehighlights(size_t(embedded_from), size_t(sent));
    // the separate window shows the program being printed too
    if (gwindow_) gwindow_->p().addgcodehighlights(size_t(from), size_t(sent));
  }
  highlighted_to_ = sent;
}

void TolvaneWindow::layer_change_cb(size_t layer) {
  larrick::layer_change_cb(layer);
  // (the embedded viewer follows the layer with the moves sent, see show_print_progress)
  printing_layer_ = long(layer);
}

// ---------------------------------------------------------------------------------------------
// The status line and the printer's display

std::string TolvaneWindow::status_line() {
  std::string text;
  auto q = p->mainqueue();
  const size_t count = q ? q->size() : 0;
  const long index = p->queueindex;
  // the printed layer, counted from 1, of the printed program's layers
  auto layer_text = [this] {
    auto program = printed_program_.get();
    const long layer = printing_layer_;
    if (!program || program->all_layers.empty()) return std::string();
    return fmt::format(fmt::runtime(TR(" Layer {} of {} |")), std::max(layer, 0L) + 1, program->all_layers.size());
  };
  if (!p->printer()) {
    if (loading_gcode) return loading_message();
    if (slicing) return TR("Slicing...");
    std::lock_guard lock(status_text_mutex_);
    return disconnected_status_;
  }
  if ((paused || p->paused) && !uploading) {
    // the print is held: where it stands, no estimate (the clock does not run for it)
    if (sdprinting) return fmt::format(fmt::runtime(TR("Paused at {:04.2f}% of the SD print")), percentdone.load());
    if (!q) return text;
    text = fmt::format(fmt::runtime(TR("Paused at {:04.2f}% |")), count ? 100.0 * double(index) / double(count) : 0.0);
    text += fmt::format(fmt::runtime(TR(" Line# {} of {} lines |")), index, count);
    text += layer_text();
    text += fmt::format(fmt::runtime(TR(" Z: {:.3f} mm")), curlayer.load());
    return text;
  }
  if (!(sdprinting || uploading || p->printing)) {
    if (loading_gcode) text = loading_message();
    else if (slicing) text = TR("Slicing...");
    return text;
  }
  auto eta = get_eta();
  if (!eta) return text;
  auto [remaining, total, progress] = *eta;
  const double elapsed = std::trunc(now_seconds() - starttime + extra_print_time);
  if (uploading) {
    text = fmt::format(fmt::runtime(TR("SD upload: {:04.2f}% |")), 100 * progress);
    text += fmt::format(fmt::runtime(TR(" Line# {} of {} lines |")), index, count);
  } else if (sdprinting) {
    text = fmt::format(fmt::runtime(TR("SD printing: {:04.2f}% |")), percentdone.load());
  } else {
    text = fmt::format(fmt::runtime(TR("Printing: {:04.2f}% |")), count ? 100.0 * double(index) / double(count) : 0.0);
    text += fmt::format(fmt::runtime(TR(" Line# {} of {} lines |")), index, count);
    text += layer_text();
  }
  if (!uploading)
    text += fmt::format(fmt::runtime(TR(" Elapsed: {} |")), strip(format_duration(std::max(elapsed, 0.0))));
  if (progress > 0) {
    text += fmt::format(fmt::runtime(TR(" Est: {} of {} remaining | ")), strip(format_duration(remaining)),
                        strip(format_duration(total)));
    // a card print reports no height: the last host print's would be stale
    if (!sdprinting) text += fmt::format(fmt::runtime(TR(" Z: {:.3f} mm")), curlayer.load());
    send_progress_to_printer(remaining);
  }
  return text;
}

void TolvaneWindow::send_progress_to_printer(double remaining) {
  if (!settings.get_bool("display_progress_on_printer")) return;
  const double now = now_seconds();
  if (now - printer_progress_time < settings.get_double("printer_progress_update_interval")) return;
  printer_progress_time = now;
  auto q = p->mainqueue();
  if (!q || q->size() == 0) return;
  std::string message = "M117 " + short_percent(100.0 * double(p->queueindex) / double(q->size())) + "% Est " +
                        strip(format_duration(remaining));
  // the display's firmware reads ":" as a separator of its own
  std::replace(message.begin(), message.end(), ':', '.');
  p->send_now(message);
  if (message.size() > 25) log(TR("Warning: The print progress message might be too long to be displayed properly"));
}

void TolvaneWindow::statuschecker_inner(bool) {
  std::string text = status_line();
  after_command([this, text] { SetStatusText(gui::to_wx(text)); });
  if (p->online && p->writefailures >= haspen::MAX_WRITE_FAILURES) {
    // The window closes the link itself (the console's poller would close it under the window),
    // so a running print's place is kept and the controls follow; this pass only waits.
    if (connection_up_.exchange(false)) {
      logError(TR("Disconnecting after 4 failed writes."));
      post_task([this] { close_link(true); });
    }
    std::unique_lock lock(status_mutex_);
    status_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.25, monitor_interval.load())),
                        [this] { return !statuscheck; });
    return;
  }
  larrick::statuschecker_inner(settings.get_bool("monitor"));
  if (connection_up_ && (!p->printer() || p->link_lost())) post_task([this] { check_link(); });
}

void TolvaneWindow::do_monitor(const std::string& arg) {
  std::string value = strip(arg);
  if (value.empty()) {
    set("monitor", settings.get_bool("monitor") ? "False" : "True");
  } else if (auto interval = parse_double(value); interval && std::isfinite(*interval)) {
    monitor_interval = *interval;
    set("monitor", *interval > 0 ? "True" : "False");
  } else if (auto on = parse_bool(value)) {  // "monitor off", "monitor on"
    set("monitor", *on ? "True" : "False");
  } else {
    logError(TR("Invalid period given."));
    return;
  }
  log(settings.get_bool("monitor") ? TR("Monitoring printer.") : TR("Done monitoring."));
}

}  // namespace ambrel
