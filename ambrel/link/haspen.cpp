#include "ambrel/link/haspen.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace {

// A command or reply quoted in a one-line message: every control character, line breaks
// included, and every byte that is not UTF-8 shown escaped.
std::string escaped(std::string_view s) { return escape_controls(s, ""); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------- construction

haspen::haspen(std::optional<std::string> port_, std::optional<int> baud_, std::optional<bool> dtr_)
    : port(std::move(port_)), baud(baud_), dtr(dtr_) {
  process_host_command = [this](const std::string& text) { default_process_host_command(text); };
  wire_.resize(WIRE_RING);
  each_handler("on_init", [](PrinterEventHandler& h) { h.on_init(); });
  if (port && baud) connect(port, baud);
}

haspen::~haspen() {
  disconnect();
  stop_sender();
  join_print_thread();
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(threads_mutex_);
    retired.swap(retired_);
  }
  for (auto& t : retired)
    if (t.joinable()) t.join();
}

std::shared_ptr<Device> haspen::printer() const {
  std::lock_guard lock(printer_mutex_);
  return printer_;
}

std::shared_ptr<ProgramSource> haspen::mainqueue() const {
  std::lock_guard lock(mainqueue_mutex_);
  return mainqueue_;
}

std::map<long, std::string> haspen::sentlines() const {
  std::lock_guard lock(write_mutex_);
  return sentlines_.snapshot();
}

std::deque<std::string> haspen::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

std::vector<std::string> haspen::sent() const {
  std::lock_guard lock(write_mutex_);
  if (sent_.size() < SENT_CAPACITY) return sent_;
  std::vector<std::string> out(sent_.begin() + long(sent_next_), sent_.end());
  out.insert(out.end(), sent_.begin(), sent_.begin() + long(sent_next_));
  return out;
}

std::vector<std::string> haspen::wire_history() const {
  std::lock_guard lock(wire_mutex_);
  std::vector<std::string> out;
  for (size_t k = 0; k < wire_.size(); ++k) {
    const std::string& s = wire_[(wire_next_ + k) % wire_.size()];
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

void haspen::record_wire(char direction, std::string_view text) {
  std::lock_guard lock(wire_mutex_);
  std::string& slot = wire_[wire_next_];
  slot.assign(1, direction);
  slot += ' ';
  slot.append(text);
  wire_next_ = (wire_next_ + 1) % wire_.size();
}

bool haspen::has_read_thread() const {
  std::lock_guard lock(threads_mutex_);
  return read_thread_.joinable();
}
bool haspen::has_send_thread() const {
  std::lock_guard lock(threads_mutex_);
  return send_thread_.joinable();
}
bool haspen::has_print_thread() const {
  std::lock_guard lock(threads_mutex_);
  return print_thread_.joinable();
}

// ---------------------------------------------------------------- reporting

// In the handler of a plugin handler's exception.
void haspen::handler_failed(const char* what) {
  log_error(
      fmt::format(fmt::runtime(TR("Plugin handler {} failed: {}")), what, exception_text(std::current_exception())));
}

void haspen::call_guarded(const char* what, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    logError(fmt::format("{}: {}", what, exception_text(std::current_exception())));
  }
}

void haspen::logError(const std::string& error) {
  stats.errors.fetch_add(1, std::memory_order_relaxed);
  each_handler("on_error", [&](PrinterEventHandler& h) { h.on_error(error); });
  if (errorcb) {
    try {
      errorcb(error);
    } catch (...) {
      log_error(fmt::format("errorcb failed: {}", exception_text(std::current_exception())));
    }
  } else {
    log_error(error);
  }
}

void haspen::addEventHandler(std::shared_ptr<PrinterEventHandler> handler) { event_handler.add(std::move(handler)); }

// ---------------------------------------------------------------- flow control

void haspen::set_clear() {
  {
    std::lock_guard lock(flow_mutex_);
    clear.store(true);
  }
  flow_cv_.notify_all();
}

void haspen::wake_flow() {
  { std::lock_guard lock(flow_mutex_); }
  flow_cv_.notify_all();
}

void haspen::wait_flow(const std::function<bool()>& done) {
  std::unique_lock lock(flow_mutex_);
  flow_cv_.wait(lock, done);
}

bool haspen::on_print_thread() const { return print_thread_id_.load() == std::this_thread::get_id(); }

// ---------------------------------------------------------------- threads

void haspen::join_or_retire(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    std::lock_guard lock(threads_mutex_);
    retired_.push_back(std::move(t));
  } else {
    t.join();
  }
}

void haspen::stop_sender() {
  std::thread t;
  {
    std::lock_guard lock(threads_mutex_);
    t = std::move(send_thread_);
  }
  stop_send_thread = true;
  priqueue.wake();
  wake_flow();
  join_or_retire(t);
}

void haspen::start_sender() {
  stop_sender();
  std::lock_guard lock(threads_mutex_);
  // Each sender clears its own stop request, so a stop meant for an earlier one never
  // silences it.
  stop_send_thread = false;
  send_thread_ = std::thread([this] { sender_thread(); });
}

void haspen::join_print_thread() {
  std::thread t;
  {
    std::lock_guard lock(threads_mutex_);
    t = std::move(print_thread_);
  }
  join_or_retire(t);
}

void haspen::start_print_thread(bool resuming) {
  join_print_thread();  // a finished stream's thread
  std::lock_guard lock(threads_mutex_);
  print_thread_ = std::thread([this, resuming] { print_thread(resuming); });
}

// ---------------------------------------------------------------- connection

void haspen::connect(std::optional<std::string> port_, std::optional<int> baud_, std::optional<bool> dtr_) {
  std::lock_guard lock(connect_mutex_);
  if (printer()) disconnect();
  std::lock_guard dlock(disconnect_mutex_);  // a disconnect waits until the threads are up
  if (port_) port = std::move(port_);
  if (baud_) baud = baud_;
  if (dtr_) dtr = dtr_;
  if (!port || !baud) return;
  writefailures = 0;
  auto dev = std::make_shared<Device>(port, *baud, dtr);
  try {
    dev->connect();
  } catch (const DeviceError& e) {
    logError(fmt::format(fmt::runtime(TR("Connection error: {}")), e.what()));
    return;
  }
  {
    std::lock_guard plock(printer_mutex_);
    printer_ = dev;
  }
  lines_written_ = 0;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  last_written_ = now;  // a link just opened has been silent for no time yet
  last_received_ = now;
  {
    std::lock_guard flock(flow_mutex_);
    oks_ = 0;
    ack_offset_ = 0;
  }
  resend_awaits_ok_ = false;
  reader_.forget_board();  // another board may answer otherwise
  last_busy_ = 0;
  {
    std::lock_guard flock(flow_mutex_);
    probe_pending_ = false;
  }
  stuck_line_ = -1;
  disconnecting_ = false;
  link_lost_ = false;
  each_handler("on_connect", [](PrinterEventHandler& h) { h.on_connect(); });
  stop_read_thread = false;
  reader_running_ = true;
  {
    std::lock_guard tlock(threads_mutex_);
    read_thread_ = std::thread([this] { listen_thread(); });
  }
  start_sender();
}

void haspen::disconnect() {
  std::lock_guard lock(disconnect_mutex_);
  if (auto dev = printer()) {
    // A running stream stops first, so that the reader's last wake-up cannot send another line.
    bool had_print;
    {
      std::lock_guard tlock(threads_mutex_);
      had_print = print_thread_.joinable();
    }
    if (had_print) {
      printing = false;
      wake_flow();
    }
    disconnecting_ = true;
    stop_read_thread = true;
    dev->interrupt();
    std::thread reader;
    {
      std::lock_guard tlock(threads_mutex_);
      reader = std::move(read_thread_);
    }
    join_or_retire(reader);
    if (had_print) {
      printing = false;
      join_print_thread();
      // Nothing will answer the line on the wire now: a recovery goes on from it.
      if (!paused) rewind_to_unacknowledged();
    }
    stop_sender();
    try {
      dev->disconnect();
    } catch (const DeviceError& e) {
      logError(e.what());
    }
  }
  each_handler("on_disconnect", [](PrinterEventHandler& h) { h.on_disconnect(); });
  {
    std::lock_guard plock(printer_mutex_);
    printer_.reset();
  }
  online = false;
  printing = false;
  wake_flow();
  {
    std::lock_guard wlock(write_mutex_);
    sentlines_.clear();
  }
  wake_flow();
}

void haspen::reset() {
  if (auto dev = printer()) dev->reset();
}

// ---------------------------------------------------------------- reader

void haspen::listen_thread() { reader_.run(); }

// ---------------------------------------------------------------- sender

void haspen::count_ok() {
  bool waited;
  {
    std::lock_guard lock(flow_mutex_);
    ++oks_;
    waited = ack_waiters_ > 0;
  }
  if (waited) flow_cv_.notify_all();  // nobody else waits for a bare count
}

std::chrono::steady_clock::time_point haspen::ack_deadline(int64_t since) const {
  using clock = std::chrono::steady_clock;
  int64_t from = std::max(since, last_busy_.load(std::memory_order_relaxed));
  auto timeout = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(ack_timeout.load()));
  return clock::time_point(clock::duration(from)) + timeout;
}

// The answer to the line on the wire is overdue: the ok may have been lost or damaged (noise,
// a board that answered "OK"), or the line itself never arrived. An unnumbered "M105" makes the
// board answer; as it answers in order, that answer stands for every line before it too.
void haspen::provoke_answer(std::unique_lock<std::mutex>& lock) {
  uint64_t n = stats.ack_timeouts.fetch_add(1, std::memory_order_relaxed) + 1;
  probe_pending_ = true;
  probe_line_answered_ = false;
  probe_index_ = lines_written_.load() + 1;  // nothing else writes while a stream waits
  lock.unlock();
  log_warning(fmt::format(fmt::runtime(TR("No answer from the printer for {} s; asking it with M105 (acknowledgement "
                                          "timeout {}).")),
                          format_number(ack_timeout.load()), n));
  bool written = _send("M105");
  lock.lock();
  if (!written) probe_pending_ = false;
}

void haspen::end_stream_link_lost() {
  if (!printing.exchange(false)) return;
  rewind_to_unacknowledged();
  std::lock_guard lock(flow_mutex_);
  clear.store(true);
  flow_cv_.notify_all();
}

bool haspen::link_lost() const { return link_lost_ && printer(); }

void haspen::sender_thread() {
  name_thread("send thread");
  try {
    // A print's last line may still be on the wire: a printer that refuses it throws away what
    // follows, so the sender lets its answer come first. An error comes back at once; a line
    // that runs long (a heating) is not waited for, as commands may queue behind it.
    wait_quiet([&] { return stop_send_thread.load(); },
               std::chrono::steady_clock::now() + std::chrono::milliseconds(SENDER_SETTLE_MS));
    while (!stop_send_thread) {
      auto cmd = priqueue.get(SENDER_IDLE_WAIT, stop_send_thread);
      if (!cmd) continue;
      auto blocked = [&] { return printer() && printing && !clear; };
      wait_flow([&] { return !blocked() || stop_send_thread; });
      if (stop_send_thread && blocked()) {
        priqueue.put_front(std::move(*cmd));  // the print thread takes over and sends it
        break;
      }
      uint64_t index = 0;
      bool written = write_line_(*cmd, 0, false, &index);
      // A firmware's receive buffer may hold only a line or two (128 bytes on 8-bit boards):
      // a burst of manual commands written back to back would overflow it and lose or garble
      // lines. Outside a print each command therefore waits for its answer before the next one
      // goes, or for a while at most when the firmware stays silent (a long move, a heating).
      if (written && !printing)
        wait_answered(
            index, [&] { return stop_send_thread.load() || printing.load(); },
            std::chrono::steady_clock::now() + SENDER_ACK_FALLBACK);
      wait_flow([&] { return !blocked() || stop_send_thread; });
    }
  } catch (...) {
    logError(fmt::format(fmt::runtime(TR("Send thread died due to the following error:\n{}")),
                         exception_text(std::current_exception())));
  }
}

// ---------------------------------------------------------------- low-level send

bool haspen::_send(std::string_view command, long number, bool calcchecksum) {
  return write_line_(command, number, calcchecksum, nullptr);
}

namespace {
// Appends a whole number in decimal (no locale, no temporary string).
void append_number(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

// The one place that writes. `index` receives the line's position among the lines written
// since connect, which is what an acknowledged send waits for.
bool haspen::write_line_(std::string_view command, long number, bool calcchecksum, uint64_t* index,
                         long program_index) {
  if (!wire_safe(command)) {
    logError(
        fmt::format(fmt::runtime(TR("Refused to send a command holding a line break, NUL or non-ASCII character: {}")),
                    escaped(command)));
    return false;
  }
  auto dev = printer();
  std::unique_lock lock(write_mutex_);
  std::string& text = wire_text_;
  text.clear();
  if (calcchecksum && !(dev && dev->has_flow_control())) {
    text += 'N';
    append_number(text, number);
    text += ' ';
    text.append(command);
    unsigned sum = 0;
    for (unsigned char c : text) sum ^= c;
    text += '*';
    append_number(text, sum);
    if (command.find("M110") == std::string_view::npos) sentlines_.put(number, text, program_index);
  } else {
    text.assign(command);
  }
  if (!dev) return false;
  if (sent_.size() < SENT_CAPACITY) {
    sent_.push_back(text);
  } else {
    sent_[sent_next_].assign(text);
    sent_next_ = (sent_next_ + 1) % SENT_CAPACITY;
  }
  // A program line that goes out for the first time: the state before it is where a board that
  // never executes it must go on from.
  bool new_inflight = program_index >= 0 && program_index != inflight_qi_;
  MachineState before;
  if (new_inflight) before = current_state_locked();
  const Line* gline = nullptr;
  if (program_index >= 0) program_state_.follow(command);
  try {
    gline = analyzer.append(text, /*store=*/false);
  } catch (const std::exception& e) {
    log_warning(fmt::format(fmt::runtime(TR("Could not analyze command {}:")), text) + "\n" + e.what());
  }
  if (loud) log_info("SENT: " + text);
  each_handler("on_send", [&](PrinterEventHandler& h) { h.on_send(text, gline); });
  if (sendcb) call_guarded("sendcb", [&] { sendcb(text, gline); });
  text += '\n';
  // Counted before it leaves: its answer may come back before the write returns.
  uint64_t number_written = ++lines_written_;
  last_written_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  try {
    dev->write(text);
  } catch (const DeviceError& e) {
    --lines_written_;
    ++writefailures;
    stats.write_failures.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();  // an error callback may look at `sent` or `sentlines`
    logError(fmt::format(fmt::runtime(TR("Can't write to printer (disconnected?){0}")), e.what()));
    return false;
  }
  writefailures = 0;
  if (program_index >= 0) {
    if (new_inflight) before_inflight_ = before;
    inflight_qi_ = program_index;
  }
  if (index) *index = number_written;
  stats.bytes_sent.fetch_add(text.size(), std::memory_order_relaxed);
  stats.lines_sent.fetch_add(1, std::memory_order_relaxed);
  record_wire('>', std::string_view(text).substr(0, text.size() - 1));
  return true;
}

MachineState haspen::current_state_locked() const {
  MachineState st = program_state_;
  st.x = analyzer.abs_x();
  st.y = analyzer.abs_y();
  st.z = analyzer.abs_z();
  st.e = analyzer.abs_e();
  st.f = analyzer.current_f;
  st.relative = analyzer.relative;
  st.relative_e = analyzer.relative_e;
  return st;
}

MachineState haspen::stop_state() const {
  std::lock_guard lock(write_mutex_);
  return stop_state_;
}

// Reader: the "ok" of the line on the wire came.
void haspen::note_acknowledged() {
  std::lock_guard lock(write_mutex_);
  inflight_qi_ = -1;
}

// The board restarted or the link was lost: the line it had not acknowledged was never executed
// (its answer would have come). The stream goes on from that line, from the state before it.
// Print thread, or with it joined.
void haspen::rewind_to_unacknowledged() {
  std::lock_guard lock(write_mutex_);
  if (stop_state_valid_) return;
  if (inflight_qi_ >= 0) {
    queueindex = inflight_qi_;
    stop_state_ = before_inflight_;
    stream_.forget_step();
  } else {
    stop_state_ = current_state_locked();
  }
  inflight_qi_ = -1;
  stop_state_valid_ = true;
}

bool haspen::send_immediately(const std::string& command) {
  if (!printer()) return false;
  return write_line_(command, 0, false, nullptr);
}

namespace {
// Whether a command sets the printer's line number (an M110 word, any case).
bool renumbers(std::string_view command) {
  std::string_view t = ltrim_view(command);
  if (!t.empty() && (t[0] == 'N' || t[0] == 'n')) {  // a line number of its own in front
    size_t sp = t.find(' ');
    t = sp == std::string_view::npos ? std::string_view{} : ltrim_view(t.substr(sp));
  }
  if (t.size() < 4 || (t[0] != 'M' && t[0] != 'm')) return false;
  if (t.substr(1, 3) != "110") return false;
  return t.size() == 4 || !std::isdigit(static_cast<unsigned char>(t[4]));
}
}  // namespace

// The stream owns the printer's line numbers while a print runs or is paused: a command that
// changes them would make the printer refuse every following line or replay old ones.
bool haspen::refuse_renumbering(const std::string& command) {
  if (!(printing || paused) || !renumbers(command)) return false;
  logError(fmt::format(fmt::runtime(TR("\"{}\" was not sent: the print owns the line numbers while it runs or is "
                                       "paused.")),
                       command));
  return true;
}

void haspen::send_now(const std::string& command, bool) {
  if (!online) {
    logError(TR("Not connected to printer."));
    return;
  }
  if (refuse_renumbering(command)) return;
  if (!wire_safe(command)) {
    logError(
        fmt::format(fmt::runtime(TR("Refused to send a command holding a line break, NUL or non-ASCII character: {}")),
                    escaped(command)));
    return;
  }
  priqueue.put(command);
}

void haspen::send(const std::string& command, bool wait) {
  if (!online) {
    logError(TR("Not connected to printer."));
    return;
  }
  if (refuse_renumbering(command)) return;
  if (printing) {
    if (auto mq = mainqueue()) {
      if (!wire_safe(command)) {
        logError(fmt::format(
            fmt::runtime(TR("Refused to send a command holding a line break, NUL or non-ASCII character: {}")),
            escaped(command)));
        return;
      }
      try {
        mq->append(command);
      } catch (const std::exception& e) {
        logError(e.what());
      }
      return;
    }
  }
  send_now(command, wait);
}

// ---------------------------------------------------------------- print stream

bool haspen::startprint(std::shared_ptr<ProgramSource> program, size_t startindex) {
  std::lock_guard start_lock(start_mutex_);
  // A stream that paused itself (the board restarted) may still be winding down its thread: it
  // ends before `printing` is set again, or it would take the new stream for its own and wait
  // for an answer that never comes.
  if (!printing && !on_print_thread()) join_print_thread();
  // One step: of two starts at once, only one finds `printing` clear.
  bool idle = false;
  if (!printing.compare_exchange_strong(idle, true)) return false;
  if (!online || !printer()) {
    printing = false;
    return false;
  }
  if (!program || program->empty()) {
    printing = false;
    logError(TR("Cannot print an empty program."));
    return false;
  }
  {
    std::lock_guard lock(mainqueue_mutex_);
    mainqueue_ = std::move(program);
  }
  queueindex = static_cast<long>(startindex);
  lineno = 0;
  resendfrom = -1;
  paused = false;
  printer_reset_ = false;
  paused_by_reset_ = false;
  completed_ = false;
  renumber_ = true;  // the print thread renumbers the printer first: "M110 N-1", so line 0 is next
  stuck_line_ = -1;
  {
    std::lock_guard lock(write_mutex_);
    sentlines_.clear();
    inflight_qi_ = -1;
    stop_state_valid_ = false;
    if (startindex == 0) program_state_ = MachineState{};  // a recovery keeps what the program had set
  }
  stream_.forget_step();
  {
    std::lock_guard lock(flow_mutex_);
    stream_.fire_ = PrintStream::Fire::idle;
  }
  printing = true;
  clear = false;
  wake_flow();  // a manual command's wait for its answer gives way to the print
  start_print_thread(startindex != 0);
  return true;
}

// Waits until every line written so far was answered, so that the next line is the only one in
// flight (commands the sender wrote back to back before a print, a manual M109 still heating).
// A printer silent for QUIET_SILENCE with lines unanswered has lost them: the count starts
// afresh. Gives up when `stop` says so or at `deadline`.
bool haspen::wait_quiet(const std::function<bool()>& stop, std::chrono::steady_clock::time_point deadline,
                        bool provoke) {
  std::unique_lock lock(flow_mutex_);
  ++ack_waiters_;
  bool quiet = false, lost = false;
  int probes = 0;
  while (true) {
    quiet = int64_t(oks_) + ack_offset_ >= int64_t(lines_written_.load());
    if (quiet || !reader_running_ || stop()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto silent =
        now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_received_.load()));
    auto since_write =
        now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_written_.load()));
    if (silent >= QUIET_SILENCE && since_write >= QUIET_SILENCE) {
      lost = true;
      break;
    }
    // A board that keeps talking (temperature auto-reports, "wait") is never silent: past the
    // acknowledgement timeout its answer is provoked, and after two unanswered probes the lines
    // are taken as lost.
    if (provoke && now >= ack_deadline(last_written_.load())) {
      if (probes == 2) {
        lost = true;
        break;
      }
      ++probes;
      provoke_answer(lock);
      continue;
    }
    // Every change that ends the wait notifies (an answer, the reader's end, a stop); the silence
    // and the probe are deadlines of their own, looked at afresh when they come.
    auto last_heard = std::max(last_received_.load(), last_written_.load());
    auto wake = std::min(deadline, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard)) +
                                       QUIET_SILENCE);
    if (provoke) wake = std::min(wake, ack_deadline(last_written_.load()));
    flow_cv_.wait_until(lock, wake);
  }
  if (lost && provoke) probe_pending_ = false;
  // Count afresh from here: more "ok"s than lines (a stray one) or lines that stay unanswered.
  // A line merely still running (the deadline came first) keeps its place in the count.
  if (quiet || lost) ack_offset_ = int64_t(lines_written_.load()) - int64_t(oks_);
  --ack_waiters_;
  return quiet;
}

void haspen::print_thread(bool resuming) {
  name_thread("print thread");
  print_thread_id_ = std::this_thread::get_id();
  try {
    stop_sender();
    each_handler("on_start", [&](PrinterEventHandler& h) { h.on_start(resuming); });
    if (startcb) {
      try {
        startcb(resuming);
      } catch (...) {
        logError(std::string(TR("Print start callback failed with:")) + "\n" +
                 exception_text(std::current_exception()));
      }
    }
    // Nothing else may be on the wire when the stream starts: commands the sender wrote back to
    // back, the last line of the stream before a pause.
    wait_quiet([&] { return !printing; }, std::chrono::steady_clock::time_point::max(), /*provoke=*/true);
    {
      std::vector<std::string> restore;
      {
        std::lock_guard lock(threads_mutex_);
        restore.swap(restore_);
      }
      for (auto it = restore.rbegin(); it != restore.rend(); ++it) priqueue.put_front(std::move(*it));
    }
    if (renumber_.exchange(false) && printing) {
      // A new stream, or the printer restarted since this stream last ran: its line counter
      // starts over.
      clear = false;
      _send("M110 N-1", -1, true);
    }
    while (printing && printer() && online) sendnext();
    // A stream stopped from outside (a disconnect) after the reader had ended by itself never
    // came to the step that notices the lost link: it rewinds here, so the end callback already
    // sees where the stream goes on from.
    if (!paused && !completed_ && !reader_running_) rewind_to_unacknowledged();
    if (!paused) {
      std::lock_guard lock(write_mutex_);
      sentlines_.clear();
    }
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
      log_bytes_ = 0;
    }
    {
      std::lock_guard lock(write_mutex_);
      sent_.clear();
      sent_next_ = 0;
    }
    each_handler("on_end", [](PrinterEventHandler& h) { h.on_end(); });
    if (endcb) {
      try {
        endcb();
      } catch (...) {
        logError(std::string(TR("Print end callback failed with:")) + "\n" + exception_text(std::current_exception()));
      }
    }
  } catch (...) {
    logError(std::string(TR("Print thread died due to the following error:")) + "\n" +
             exception_text(std::current_exception()));
  }
  auto me = std::this_thread::get_id();
  print_thread_id_.compare_exchange_strong(me, std::thread::id());
  if (!printing) start_sender();  // unless a callback already started the next stream
}

void haspen::sendnext() {
  auto dev = printer();
  if (!dev) return;
  bool streaming = dev->has_flow_control() && tcp_streaming_mode;
  if (!streaming && !clear) stream_.arm_next();
  PrintStream::Fire fired;
  {
    std::unique_lock lock(flow_mutex_);
    auto ready = [&] {
      return stream_.fire_ == PrintStream::Fire::sent || stream_.fire_ == PrintStream::Fire::finished ||
             stream_.fire_ == PrintStream::Fire::failed ||
             (stream_.fire_ != PrintStream::Fire::in_flight && !(printer() && printing && !clear));
    };
    // Every wait for an answer has its deadline: when it passes, the answer is provoked.
    while (!ready()) {
      if (flow_cv_.wait_until(lock, ack_deadline(last_written_.load()), ready)) break;
      if (stream_.fire_ == PrintStream::Fire::in_flight) continue;  // the reader is writing the next line
      if (std::chrono::steady_clock::now() < ack_deadline(last_written_.load())) continue;  // busy meanwhile
      stream_.fire_ = PrintStream::Fire::idle;  // an armed line is taken back: the probe goes first
      provoke_answer(lock);
    }
    fired = stream_.fire_;
    stream_.fire_ = PrintStream::Fire::idle;  // an armed line nobody wrote is taken back
  }
  if (fired == PrintStream::Fire::sent) {
    stream_.finish_sent_line();
    return;
  }
  if (fired == PrintStream::Fire::finished) return;  // the reader finished it: on to preparing the next
  if (fired == PrintStream::Fire::failed) return;    // not written: the same line goes again on the next step
  if (!streaming) clear = false;
  if (!(printing && printer() && online)) {
    set_clear();
    return;
  }
  if (!reader_running_) {
    // The link is lost: a line sent now could never be acknowledged. The stream ends here with
    // `queueindex` at the first line not written, where a front end can continue it.
    end_stream_link_lost();
    return;
  }
  if (long stuck = stuck_line_.exchange(-1); stuck >= 0) {
    logError(fmt::format(fmt::runtime(TR("The printer refused line {} {} times in a row; the print is paused. The line "
                                         "may be longer than the firmware accepts.")),
                         stuck, MAX_SAME_LINE_RESENDS + 1));
    resendfrom = -1;
    pause();
    return;
  }
  if (printer_reset_.exchange(false)) {
    // Going on would feed the restarted board lines it cannot place; the numbering is
    // restarted on resume and the user decides.
    // The line it had not acknowledged died with it: the stream goes on from there.
    rewind_to_unacknowledged();
    paused_by_reset_ = true;
    logError(fmt::format(fmt::runtime(TR("The printer restarted during the print; the print is paused at line {}.")),
                         queueindex.load()));
    {
      std::lock_guard lock(write_mutex_);
      sentlines_.clear();
    }
    lineno = 0;
    resendfrom = -1;
    renumber_ = true;
    pause();
    return;
  }
  long rf = resendfrom;
  if (rf > -1 && rf < lineno) {
    std::optional<std::string> stored;
    {
      std::lock_guard lock(write_mutex_);
      if (const std::string* kept = sentlines_.find(rf)) stored = *kept;
    }
    if (!stored) {
      logError(fmt::format(
          fmt::runtime(TR("The printer asked to resend line {}, which was not kept; the print is paused.")), rf));
      resendfrom = -1;
      pause();
      return;
    }
    // The next line to resend is noted before this one leaves: a refusal of it can come back at
    // once, and its request must not be overwritten afterwards.
    if (!resendfrom.compare_exchange_strong(rf, rf + 1)) {
      set_clear();  // a newer request came meanwhile: serve that one
      return;
    }
    stats.resends.fetch_add(1, std::memory_order_relaxed);
    long index;
    {
      std::lock_guard lock(write_mutex_);
      index = sentlines_.program_index(rf);
    }
    write_line_(*stored, 0, false, nullptr, index);
    return;
  }
  if (rf > -1 && rf > lineno) {
    // The printer wants a line the stream has not sent: its counter and ours disagree (the
    // renumbering line itself was damaged). Renumber it to the last line sent and go on.
    resendfrom.compare_exchange_strong(rf, -1);
    long last = lineno - 1;
    _send(fmt::format("M110 N{}", last), last, true);
    return;
  }
  if (!resendfrom.compare_exchange_strong(rf, -1)) {  // the line after the last one sent: go on
    set_clear();
    return;
  }
  if (auto cmd = priqueue.try_get()) {
    _send(*cmd);
    return;
  }
  auto mq = mainqueue();
  if (!printing) {  // stopped meanwhile: this is not the end of the program
    set_clear();
    return;
  }
  size_t qi = static_cast<size_t>(queueindex.load());
  if (!mq || !mq->has_index(qi)) {
    // The program is exhausted.
    printing = false;
    set_clear();
    if (!paused) {
      completed_ = true;
      queueindex = 0;
      lineno = 0;
      _send("M110 N-1", -1, true);
    }
    return;
  }
  PrintStream::Prepared step = *stream_.prepare(mq, qi);
  // Lines the pre-send filter queued while working this step out (the print-area excluder's way
  // back after skipped moves) go out before it: the step stays worked out for the next call.
  if (auto cmd = priqueue.try_get()) {
    _send(*cmd);
    return;
  }
  stream_.prepared_.reset();
  stream_.run_pending_layer_change();
  const LineRecord* gline = step.gline;
  if (!gline) {
    ++queueindex;
    set_clear();
    return;
  }
  if (step.host_command) {
    std::string text(gline->raw());
    if (process_host_command) call_guarded("process_host_command", [&] { process_host_command(text); });
    ++queueindex;
    set_clear();
    return;
  }
  const std::string& text = step.text;
  if (!text.empty()) {
    if (!write_line_(text, lineno, true, nullptr, static_cast<long>(qi))) {
      // Not written: the same line goes again on the next step instead of being lost.
      if (!wire_safe(text)) {  // it never can be: skip it (already reported)
        ++queueindex;
        set_clear();
      }
      return;
    }
    ++lineno;
    each_handler("on_printsend", [&](PrinterEventHandler& h) { h.on_printsend(gline); });
    if (printsendcb) call_guarded("printsendcb", [&] { printsendcb(gline); });
  } else {
    set_clear();
  }
  ++queueindex;
}

bool haspen::edit_unless_streamed(const ProgramSource& program, const std::function<void()>& edit) {
  // startprint and resume set `printing` under this lock only
  std::lock_guard start_lock(start_mutex_);
  if ((printing || paused) && mainqueue().get() == &program) return false;
  edit();
  return true;
}

bool haspen::pause() {
  if (!printing) return false;
  paused = true;
  printing = false;
  wake_flow();
  if (!on_print_thread()) join_print_thread();
  std::lock_guard lock(write_mutex_);
  // A board that restarted never executed its last line: the stream rewound to it (above, in
  // the stream) and that state is restored. Otherwise the board goes on with what it was sent.
  if (!stop_state_valid_) stop_state_ = current_state_locked();
  stop_state_valid_ = false;  // taken: a later stop takes its own
  pauseX = stop_state_.x;
  pauseY = stop_state_.y;
  pauseZ = stop_state_.z;
  pauseE = stop_state_.e;
  pauseF = stop_state_.f;
  pauseRelative = stop_state_.relative;
  pauseRelativeE = stop_state_.relative_e;
  return true;
}

bool haspen::resume() {
  std::lock_guard start_lock(start_mutex_);
  if (!paused) return false;
  if (!printing && !on_print_thread()) join_print_thread();  // see startprint
  stuck_line_ = -1;
  // The restore moves go out first, as priority commands, from the new print thread once the
  // line still on the wire was answered (handed to the sender now, they would be written behind
  // it at once, and a printer that refuses that line throws them away).
  std::vector<std::string> restore;
  {
    std::unique_lock lock(write_mutex_);  // the saved state may have been written by the print thread
    MachineState st = stop_state_;
    st.x = pauseX;
    st.y = pauseY;
    st.z = pauseZ;
    st.e = pauseE;
    st.f = pauseF;
    st.relative = pauseRelative;
    st.relative_e = pauseRelativeE;
    // After a restart the board knows nothing: it is a recovery, not a move back.
    restore = restore_commands(st, paused_by_reset_.exchange(false), xy_feedrate, z_feedrate);
    stop_state_valid_ = false;
  }
  {
    std::lock_guard lock(threads_mutex_);
    restore_ = std::move(restore);
  }
  completed_ = false;
  paused = false;
  printing = true;
  wake_flow();
  start_print_thread(true);
  return true;
}

void haspen::cancelprint() {
  pause();
  paused = false;
  stream_.forget_step();
  {
    std::lock_guard lock(mainqueue_mutex_);
    mainqueue_.reset();
  }
  {
    std::lock_guard lock(write_mutex_);
    sentlines_.clear();
  }
  set_clear();
}

bool haspen::wait_answered(uint64_t index, const std::function<bool()>& stop,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(flow_mutex_);
  auto answered = [&] { return int64_t(oks_) + ack_offset_ >= int64_t(index); };
  ++ack_waiters_;
  // An answer, the reader's end and a change of the flags `stop` reads all notify.
  while (!answered() && reader_running_ && !stop()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    flow_cv_.wait_until(lock, deadline);
  }
  --ack_waiters_;
  return answered();
}

bool haspen::send_acknowledged(const std::string& command, std::chrono::milliseconds timeout) {
  if (printing || !printer()) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The line already on the wire (the print's last, a status query) is answered first, so that
  // its "ok" is not taken for this command's; half the time at most.
  wait_quiet([] { return false; }, std::chrono::steady_clock::now() + timeout / 2);
  uint64_t index = 0;
  if (!write_line_(command, 0, false, &index)) return false;
  return wait_answered(
      index, [] { return false; }, deadline);
}

void haspen::default_process_host_command(const std::string& text) {
  if (ltrim_view(text).starts_with(";@pause")) pause();
}

void haspen::runSmallScript(const std::string& filename) {
  if (filename.empty() || !online) return;
  // Read whole and bounded before anything is sent: it may run on the print thread, which a
  // named pipe or a device given as the script must never hold. A script that is not there is
  // no script; one that is refused is said.
  constexpr std::uint64_t SMALL_SCRIPT_MAX_BYTES = 16 * MIB;  // a pause or end script is a few lines
  FileText script = read_regular_file(filename, SMALL_SCRIPT_MAX_BYTES);
  if (!script.ok()) {
    if (script.problem.fault != FileFault::cannot_open)
      logError(fmt::format(fmt::runtime(TR("Could not run the script {}: {}")), filename, script.problem.message));
    return;
  }
  std::istringstream in(std::move(script.text));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    if (!online) return;
    send_now(line);
  }
}

}  // namespace ambrel
