#include "ambrel/link/reader.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/link/haspen.hpp"

namespace ambrel {

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

bool ReplyReader::may_read() const {
  if (h_.stop_read_thread) return false;
  auto dev = h_.printer();
  return dev && dev->is_connected();
}

ReplyReader::ReadLine ReplyReader::read_line(int timeout_ms) {
  auto dev = h_.printer();
  if (!dev) return {true, {}};
  ReadResult bytes;
  try {
    bytes = dev->readline(timeout_ms);
  } catch (const DeviceError& e) {
    h_.logError(fmt::format(fmt::runtime(TR("Can't read from printer (disconnected?) {0}")), e.what()));
    return {true, {}};
  }
  if (!bytes) {
    h_.logError(TR("Can't read from printer (disconnected?). line_bytes is None"));
    h_.stop_read_thread = true;
    return {true, {}};
  }
  std::string line = std::move(*bytes);
  if (line.empty()) return {};
  h_.last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  h_.stats.bytes_received.fetch_add(line.size(), std::memory_order_relaxed);
  // A reply longer than the device's bound comes in pieces without a line end: the whole reply
  // is dropped (noise, or a board gone mad), and reading goes on with the line after it.
  bool whole = line.back() == '\n';
  if (!whole && line.size() >= Device::MAX_LINE) {
    if (!overlong_) {
      overlong_ = true;
      h_.stats.damaged_replies.fetch_add(1, std::memory_order_relaxed);
      log_warning(fmt::format(fmt::runtime(TR("Skipped a reply from the printer longer than {} bytes without a line "
                                              "end: {}...")),
                              Device::MAX_LINE, escape_controls(std::string_view(line).substr(0, 40), "")));
    }
    return {false, {}, true};
  }
  if (overlong_) {  // the end of the overlong reply
    overlong_ = false;
    return {false, {}, true};
  }
  // NUL bytes are line noise or padding, never part of a reply.
  if (line.find('\0') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
  if (invalid_utf8(line)) {
    if (!h_.online) {
      // Garbage from a link that never answered properly: most likely the wrong bit rate.
      h_.logError(fmt::format(fmt::runtime(TR("Got rubbish reply from {0} at baudrate {1}:\nMaybe a bad baudrate?")),
                              h_.port.value_or(""), h_.baud.value_or(0)));
      return {true, {}};
    }
    h_.stats.damaged_replies.fetch_add(1, std::memory_order_relaxed);
    log_warning(fmt::format(fmt::runtime(TR("Skipped a damaged reply from the printer (not UTF-8): {}")),
                            escape_controls(std::string_view(line).substr(0, 80), "")));
    return {false, {}, true};
  }
  if (line.size() > 1) {
    h_.stats.lines_received.fetch_add(1, std::memory_order_relaxed);
    h_.record_wire('<', trim_view(line));
    {
      std::lock_guard lock(h_.log_mutex_);
      h_.log_.push_back(line);
      h_.log_bytes_ += line.size();
      while (h_.log_.size() > h_.LOG_CAPACITY || h_.log_bytes_ > h_.LOG_BYTES) {
        h_.log_bytes_ -= h_.log_.front().size();
        h_.log_.pop_front();
      }
    }
    h_.each_handler("on_recv", [&](PrinterEventHandler& h) { h.on_recv(line); });
    if (h_.recvcb) h_.call_guarded("recvcb", [&] { h_.recvcb(line); });
    if (h_.loud) log_info("RECV: " + std::string(rtrim_view(line)));
  }
  return {false, std::move(line)};
}

void ReplyReader::wait_online() {
  auto is_greeting = [&](std::string_view l) {
    return std::any_of(h_.greetings.begin(), h_.greetings.end(),
                       [&](const std::string& g) { return l.starts_with(g); });
  };
  while (!h_.online && may_read()) {
    h_._send("M105");
    if (h_.writefailures >= h_.MAX_WRITE_FAILURES) {
      log_error(TR("Aborting connection attempt after 4 failed writes."));
      return;
    }
    int empty = 0;
    while (may_read()) {
      ReadLine r = read_line();
      if (r.end) break;
      if (r.skipped) continue;
      if (r.text.empty()) {
        if (++empty >= h_.ONLINE_EMPTY_READS) break;
        continue;
      }
      empty = 0;
      bool greeting = is_greeting(r.text);
      {
        std::lock_guard lock(h_.flow_mutex_);
        if (r.text.starts_with("ok")) ++h_.oks_;
        // A board that just started answers nothing written before (a probe it lost while
        // resetting on open): the count of unanswered lines starts afresh.
        if (greeting) h_.ack_offset_ = int64_t(h_.lines_written_.load()) - int64_t(h_.oks_);
      }
      if (greeting || r.text.starts_with("ok") || r.text.find("T:") != std::string::npos) {
        h_.online = true;
        h_.each_handler("on_online", [](PrinterEventHandler& h) { h.on_online(); });
        if (h_.onlinecb) h_.call_guarded("onlinecb", [&] { h_.onlinecb(); });
        return;
      }
    }
  }
}

void ReplyReader::run() {
  name_thread("read thread");
  try {
    h_.set_clear();
    if (!h_.printing) wait_online();
    // An "ok" hands the armed line over only once the lines that came with it are read: an
    // "ok" followed at once by a greeting (the board restarted) or a resend request must not
    // send the next line first.
    int deferred_oks = 0;
    // Each "ok" is counted once its effect is done (the way cleared, or the armed line written):
    // a thread that waits for every line to be answered then never races a release still under way.
    auto release_oks = [&] {
      for (int i = 0; i < deferred_oks; ++i) {
        h_.note_acknowledged();
        if (i > 0 || !h_.stream_.try_fire()) h_.set_clear();
        h_.count_ok();
      }
      deferred_oks = 0;
    };
    while (may_read()) {
      if (deferred_oks > 0) {
        auto dev = h_.printer();
        if (!dev || !dev->more_pending()) release_oks();
      }
      // Only a resend request waiting for its "ok" needs the reads timed; otherwise the wait is
      // untimed (cheaper) and a disconnect interrupts it.
      ReadLine r = read_line(h_.resend_awaits_ok_ ? Device::READ_TIMEOUT_MS : -1);
      if (r.end) {
        log_record(LogLevel::debug, "_readline() is None, exiting _listen()");
        break;
      }
      if (r.skipped) continue;  // a damaged reply: logged, and the link is not quiet
      const std::string& line = r.text;
      if (line.empty()) {
        // A quiet quarter second after a resend request: this firmware sends no "ok" behind
        // it, so the request itself clears the way, and its next requests are served at once.
        if (h_.resend_awaits_ok_.exchange(false)) {
          int unknown = 0;
          resend_ok_mode_.compare_exchange_strong(unknown, 2);
          h_.set_clear();
        }
        continue;
      }
      if (line.starts_with("DEBUG_")) continue;
      bool greeting = std::any_of(h_.greetings.begin(), h_.greetings.end(),
                                  [&](const std::string& g) { return line.starts_with(g); });
      bool ok = line.starts_with("ok");
      bool temperatures = line.find("T:") != std::string::npos;
      // A board still working on a long command says so (Marlin's keep-alive, and its
      // temperature lines while M109/M190 wait): an answer is not overdue meanwhile.
      if (line.starts_with("echo:busy") || line.starts_with("busy:") ||
          (temperatures && line.find(" W:") != std::string::npos))
        h_.last_busy_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (greeting && h_.printing) h_.printer_reset_ = true;  // the board restarted under a print
      if (greeting) {
        h_.resend_awaits_ok_ = false;
        for (; deferred_oks > 0; --deferred_oks) {  // answered, but they release nothing now
          h_.note_acknowledged();
          h_.count_ok();
        }
        {
          std::lock_guard lock(h_.flow_mutex_);  // a restarted board answers nothing written before
          h_.ack_offset_ = int64_t(h_.lines_written_.load()) - int64_t(h_.oks_);
          h_.probe_pending_ = false;
        }
        h_.set_clear();
      } else if (ok) {
        if (h_.resend_awaits_ok_.exchange(false)) {
          resend_ok_mode_ = 1;
          h_.set_clear();  // the "ok" behind a resend request: the print thread resends
          h_.count_ok();
        } else if (!take_ok_while_probing(temperatures)) {
          ++deferred_oks;
        }
      }
      if (ok && temperatures) {
        h_.each_handler("on_temp", [&](PrinterEventHandler& h) { h.on_temp(line); });
        if (h_.tempcb) h_.call_guarded("tempcb", [&] { h_.tempcb(line); });
      } else if (line.starts_with("Error")) {
        if (size_t at = line.find("Last Line:"); at != std::string::npos)
          last_error_line_ = parse_int(trim_view(std::string_view(line).substr(at + 10))).value_or(-1);
        h_.logError(std::string(rtrim_view(line)));
      }
      std::string lower = line.substr(0, 6);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("resend") || line.starts_with("rs")) handle_resend_request(line);
    }
  } catch (...) {
    h_.logError(
        fmt::format(fmt::runtime(TR("Read thread died due to the following error:\n{}")),
                    exception_text(std::current_exception())));
  }
  h_.link_lost_ = !h_.disconnecting_;
  h_.reader_running_ = false;
  h_.set_clear();
  log_record(LogLevel::debug, "Exiting read thread");
}

// A resend request: the line to go again is noted; the "ok" the firmware sends behind the
// request releases it (outside a print, nothing waits and the request clears the way at once).
// The same line refused again and again can never be accepted (longer than the firmware's
// buffer, say): the stream pauses instead of resending it for ever.
void ReplyReader::handle_resend_request(const std::string& line) {
  h_.stats.resend_requests.fetch_add(1, std::memory_order_relaxed);
  auto n = parse_resend_number(line);
  long last_line = std::exchange(last_error_line_, -1);
  if (n && last_line >= 0 && *n != last_line + 1) {
    // Noise damaged one of the two numbers ("Resend: 85" for 985). The board asks for the line
    // after the last one it took, so the right one is a line the stream sent (or the next):
    // the candidate that agrees with that, nearest to the line last sent, is trusted.
    long sent_upto = h_.lineno.load();
    auto plausible = [&](long k) {
      if (k < 0 || k > sent_upto) return false;
      if (k == sent_upto) return true;
      std::lock_guard lock(h_.write_mutex_);
      return h_.sentlines_.find(k) != nullptr;
    };
    long a = *n, b = last_line + 1;
    long chosen = a;
    if (plausible(a) != plausible(b))
      chosen = plausible(a) ? a : b;
    else if (plausible(b) && std::labs(b - (sent_upto - 1)) < std::labs(a - (sent_upto - 1)))
      chosen = b;
    if (chosen != a) {
      h_.stats.resend_numbers_corrected.fetch_add(1, std::memory_order_relaxed);
      log_warning(fmt::format(fmt::runtime(TR("The printer asked to resend line {} after an error naming line {} as "
                                              "the last it took; resending from line {}.")),
                              a, last_line, chosen));
    }
    n = chosen;
  }
  if (n) {
    if (*n == last_resend_line_) {
      if (++same_line_resends_ > h_.MAX_SAME_LINE_RESENDS && h_.printing) h_.stuck_line_ = *n;
    } else {
      last_resend_line_ = *n;
      same_line_resends_ = 1;
    }
    h_.resendfrom = *n;
  }
  // Firmware known to send no "ok" behind its requests is served at once; otherwise the "ok"
  // that follows clears the way (or a quiet quarter second shows that none comes). A line that
  // came in with the request may be that "ok" after all: it is waited for.
  auto dev = h_.printer();
  bool more = dev && dev->more_pending();
  if (h_.printing && (resend_ok_mode_ != 2 || more))
    h_.resend_awaits_ok_ = true;
  else
    h_.set_clear();
}

bool ReplyReader::take_ok_while_probing(bool temperatures) {
  std::lock_guard lock(h_.flow_mutex_);
  if (!h_.probe_pending_) return false;
  if (!temperatures && !h_.probe_line_answered_) {
    h_.probe_line_answered_ = true;  // the overdue line's own "ok", late: it releases as usual
    return false;
  }
  // The probe's answer: every line written up to the probe is answered now.
  h_.probe_pending_ = false;
  if (h_.probe_line_answered_) {
    ++h_.oks_;
    h_.ack_offset_ = std::max(h_.ack_offset_, int64_t(h_.probe_index_) - int64_t(h_.oks_));
    if (h_.ack_waiters_ > 0) h_.flow_cv_.notify_all();
    return true;
  }
  // The overdue line's "ok" was lost: this answer releases the stream in its place (the "ok" is
  // counted as it is released, so the count then reaches the probe).
  h_.ack_offset_ = std::max(h_.ack_offset_, int64_t(h_.probe_index_) - int64_t(h_.oks_ + 1));
  return false;
}

}  // namespace ambrel
