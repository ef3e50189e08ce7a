// The console's handling of printer replies (listeners, firmware actions, position and
// temperature reports, echo rules), the status poller thread and `monitor`.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ambrel/console/larrick.hpp"

namespace ambrel {

namespace {

constexpr int MAX_WRITE_FAILURES = 4;
constexpr int M105_EVERY_SILENT_CYCLES = 10;
constexpr size_t ECHO_PAD = 15;

// Only widens: text already n characters or longer comes back whole, never cut.
std::string pad(std::string s, size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

bool all_digits(std::string_view s) {
  // True for an empty view as well, which is what lets a bare "ok" match in ignored_reply.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "busy:" then an optional blank then `word`, anywhere.
bool busy_with(std::string_view line, std::string_view word) {
  for (size_t p = line.find("busy:"); p != std::string_view::npos; p = line.find("busy:", p + 1)) {
    std::string_view rest = line.substr(p + 5);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (rest.substr(0, word.size()) == word) return true;
  }
  return false;
}

}  // namespace

// The lines never echoed: a bare "ok" (with a number), busy reports, the active extruder.
bool ignored_reply(std::string_view line) {
  // "ok" and "ok 12" are ignored, but "ok T:210" is not, since only digits may follow up to the
  // end of the line.
  if (line.substr(0, 2) == "ok") {
    std::string_view rest = line.substr(2);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (all_digits(rest)) return true;
  }
  if (busy_with(line, "processing") || busy_with(line, "heating")) return true;
  size_t a = line.find("Active Extruder:");
  if (a != std::string_view::npos) {
    // 16 is the length of "Active Extruder:", so rest starts just behind the colon.
    std::string_view rest = line.substr(a + 16);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (all_digits(rest)) return true;
  }
  return false;
}

int larrick::add_recvlistener(std::function<void(const std::string&)> listener) {
  std::unique_lock lock(listeners_mutex_);
  auto l = std::make_shared<RecvListener>();
  l->id = next_listener_++;
  l->fn = std::move(listener);
  recvlisteners_.push_back(l);
  return l->id;
}

// Erasing drops only the list's reference. A walk in recvcb holds its own shared pointers, so the
// entry stays valid there; an unknown id changes nothing.
void larrick::remove_recvlistener(int id) {
  std::unique_lock lock(listeners_mutex_);
  for (auto it = recvlisteners_.begin(); it != recvlisteners_.end(); ++it)
    if ((*it)->id == id) {
      (*it)->active = false;  // a walk already under way skips it from now on
      recvlisteners_.erase(it);
      return;
    }
}

void larrick::query_sd_status() {
  // Counted before the send, so a quick answer read on another thread already finds the query on
  // record.
  ++own_sd_status_queries_;
  p->send_now("M27");
}

// The answer to an M27 the console sent itself (the user's own M27 is answered on screen).
bool larrick::own_sd_status_reply(const std::string& line) {
  if (line.rfind("SD printing byte", 0) != 0 && line.rfind("Not SD printing", 0) != 0) return false;
  // Takes one query off the count without letting it fall below zero: a failed exchange reloads n,
  // and the loop ends once n is 0. A true result means this reply has been matched to one query,
  // so call it once per line.
  for (int n = own_sd_status_queries_; n > 0;)
    if (own_sd_status_queries_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void larrick::recvcb(const std::string& raw) {
  std::string line(rtrim_view(raw));
  // the listing's own first and last lines are part of the listing, not news
  const bool listing = sdlisting != 0 || (sd_listing_requested_ && sd_no_card_reply(line));
  std::vector<std::shared_ptr<RecvListener>> snapshot;
  {
    std::unique_lock lock(listeners_mutex_);
    snapshot = recvlisteners_;
  }
  for (auto& l : snapshot)
    if (l->active) l->fn(line);
  if (recvcb_actions(line)) return;
  int kind = recvcb_report(line);
  if (kind & REPORT_TEMP)
    if (auto report = last_temperatures()) {
      update_tempreading(*report);
      temperatures_received(*report, line);
    }
  if (kind & REPORT_POS) position_received(parse_position_report(line));
  bool report_ok = kind == REPORT_NONE || (kind & REPORT_MANUAL);
  // error lines are reported once, by the link (through logError)
  if (!ignored_reply(line) && line.rfind("wait", 0) != 0 && line.rfind("Error", 0) != 0 && !listing && !sdlisting &&
      !monitoring && report_ok && !own_sd_status_reply(line)) {
    std::string shown = line;
    if (shown.rfind("echo:", 0) == 0) {
      shown.erase(0, 5);
      shown.erase(0, shown.find_first_not_of(' ') == std::string::npos ? shown.size() : shown.find_first_not_of(' '));
    }
    if (!silent) log(pad(shown, ECHO_PAD));
    write_prompt();
  }
}

bool larrick::recvcb_actions(const std::string& line) {
  if (line.rfind("!!", 0) == 0) {
    pause();
    size_t sp = line.find(' ');
    if (sp != std::string::npos && sp + 1 < line.size() && !silent) logError(pad(line.substr(sp + 1), ECHO_PAD));
    write_prompt();
    return true;
  }
  if (line.rfind("//", 0) == 0) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp + 1 >= line.size()) return false;
    const std::string command = strip(line.substr(sp + 1));
    log(fmt::format(fmt::runtime(TR("Received command {}")), command));
    size_t colon = command.find(':');
    if (colon == std::string::npos || command.find(':', colon + 1) != std::string::npos) return false;
    if (command.substr(0, colon) != "action") return false;
    return firmware_action(command.substr(colon + 1));
  }
  return false;
}

bool larrick::firmware_action(const std::string& what) {
  if (what == "pause" || what == "cancel") {
    pause();
  } else if (what == "resume") {
    do_resume("");
  } else if (what == "disconnect") {
    do_disconnect("");
  } else {
    return false;
  }
  write_prompt();
  return true;
}

int larrick::recvcb_report(const std::string& line) {
  int kind = REPORT_NONE;
  if (is_position_report(line)) {
    {
      std::unique_lock lock(tempreadings_mutex_);
      posreport_ = line;
    }
    kind = REPORT_POS;
    int n = userm114.load();
    while (n > 0 && !userm114.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) kind |= REPORT_MANUAL;
  }
  if (is_temperature_report(line)) {
    set_temperature_report(line);
    kind = REPORT_TEMP;
    int n = userm105.load();
    while (n > 0 && !userm105.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0)
      kind |= REPORT_MANUAL;
    else
      m105_waitcycles = 0;
  }
  return kind;
}

std::string larrick::last_position_report() const {
  std::unique_lock lock(tempreadings_mutex_);
  return posreport_;
}

void larrick::update_tempreading(const TemperatureReport& report) {
  // the first hotend's texts: T0's, or a bare T's where T0 has none
  std::optional<std::string> current, target;
  for (const char* name : {"T0", "T"}) {
    const SensorReading* e = report.sensor(name);
    if (e && !e->current_text.empty() && !current) current = e->current_text;
    if (e && !e->target_text.empty() && !target) target = e->target_text;
  }
  // readings that are not numbers leave the status as it was
  if (current)
    if (auto v = parse_double(*current); v && std::isfinite(*v)) {
      status.extruder_temp = *v;
      if (target)
        if (auto t = parse_double(*target); t && std::isfinite(*t)) status.extruder_temp_target = *t;
    }
  if (const SensorReading* b = report.bed())
    if (auto v = b->current()) {
      status.bed_temp = *v;
      if (auto t = b->target()) status.bed_temp_target = *t;
    }
  {
    std::unique_lock lock(ack_mutex_);
    ++temp_reports_;
  }
  ack_cv_.notify_all();
}

// ---- the status poller ----

void larrick::start_status_thread() {
  // never two pollers: starts (two connects at once) take turns, and an earlier poller is
  // stopped and joined first
  std::lock_guard start_lock(status_start_mutex_);
  stop_status_thread();
  // Must follow stop_status_thread, which clears this flag; set earlier, the new poller would end
  // at once.
  statuscheck = true;
  std::thread poller([this] {
    pthread_setname_np(pthread_self(), "status thread");
    // An exception leaving a thread function would terminate the whole program, so it is logged
    // here and only the polling ends.
    try {
      statuschecker();
    } catch (const std::exception& e) {
      logError(e.what());
    } catch (...) {
      logError(TR("The status thread stopped on an unknown error."));
    }
  });
  std::lock_guard lock(status_thread_mutex_);
  // The member holds no thread here, because the stop above moved it out and status_start_mutex_
  // keeps other starts away. Assigning over a joinable thread would terminate the program.
  status_thread_ = std::move(poller);
}

void larrick::stop_status_thread() {
  {
    // Cleared under status_mutex_ so that the change cannot fall between the poller's check of the
    // flag and its sleep, which would lose the notification.
    std::unique_lock lock(status_mutex_);
    statuscheck = false;
  }
  status_cv_.notify_all();
  std::thread poller;
  {
    std::lock_guard lock(status_thread_mutex_);
    // Moving the thread out means that just one of several concurrent callers joins it, and the
    // join runs without the lock.
    poller = std::move(status_thread_);
  }
  if (poller.joinable()) {
    if (poller.get_id() == std::this_thread::get_id())
      poller.detach();  // the poller stops itself: it ends when it returns from here
    else
      poller.join();
  }
}

void larrick::statuschecker() {
  while (statuscheck) statuschecker_inner();
}

void larrick::statuschecker_inner(bool do_monitoring) {
  if (p->online) {
    if (p->writefailures >= MAX_WRITE_FAILURES) {
      logError(TR("Disconnecting after 4 failed writes."));
      p->disconnect();
      return;
    }
    if (do_monitoring) {
      if (sdprinting && !paused) query_sd_status();
      // While reports arrive the count keeps returning to 0, so M105 goes out each cycle. With a
      // silent printer it goes out at counts 0, 10, 20 and so on, which keeps requests from piling
      // up.
      if (m105_waitcycles % M105_EVERY_SILENT_CYCLES == 0) p->send_now("M105");
      ++m105_waitcycles;
    }
  }
  std::unique_lock lock(status_mutex_);
  // At least a quarter of a second, even for a zero or negative setting. The wait also runs while
  // offline, so the loop does not spin, and a stop ends it early.
  auto interval = std::chrono::duration<double>(std::max(0.25, monitor_interval.load()));
  status_cv_.wait_for(lock, interval, [this] { return !statuscheck; });
}

void larrick::do_monitor(const std::string& arg) {
  if (!p->online) {
    logError(TR("Printer is not online. Please connect to it first."));
    return;
  }
  if (!p->printing && !sdprinting) {
    logError(TR("Printer is not printing. Please print something before monitoring."));
    return;
  }
  log(TR("Monitoring printer, use ^C to interrupt."));
  // The period stays at 5 seconds when no argument is given or when it is not a finite number
  // above zero; the latter is reported, but monitoring still starts.
  double interval = 5;
  if (!arg.empty()) {
    auto v = parse_double(arg);
    if (v && std::isfinite(*v) && *v > 0)
      interval = *v;
    else
      logError(TR("Invalid period given."));
  }
  log(fmt::format(fmt::runtime(TR("Updating values every {:f} seconds.")), interval));
  // While this is set, recvcb does not echo replies, so they do not break up the progress line.
  monitoring = 1;
  // Cleared before the loop, or an interrupt left from earlier would end the monitoring at once.
  interrupted_ = false;
  size_t previous = 0;
  while (!interrupted_ && !stop_) {
    if (!p->online) break;
    p->send_now("M105");
    if (sdprinting) query_sd_status();
    wait_state(std::chrono::duration<double>(interval), [this] { return interrupted_.load(); });
    if (interrupted_) break;
    std::string message;
    if (p->printing) {
      auto q = p->mainqueue();
      size_t len = q ? q->size() : 0;
      double pct = len ? 100.0 * double(p->queueindex) / double(len) : 0;
      message = fmt::format("{}{:.1f}%", TR("Print progress: "), pct);
    } else if (sdprinting) {
      message = fmt::format("{}{:.1f}%", TR("SD print progress: "), percentdone.load());
    } else {
      // the print has ended: nothing more to follow
      message = TR("Print finished.");
      // Padding to the previous length wipes the old text: the English "Print progress: 100.0%"
      // has 22 characters and "Print finished." 15, so 7 blanks follow.
      if (!silent) console_output("\r" + pad(message, previous) + "\n");
      break;
    }
    if (!silent) console_output("\r" + pad(message, previous));
    previous = message.size();
  }
  if (!silent) {
    console_output("\n");
    log(TR("Done monitoring."));
  }
  monitoring = 0;
}

}  // namespace ambrel
