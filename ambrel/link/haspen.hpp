// The printer-link core: connection, reader and sender threads, the numbered print stream with
// resend, pause and resume, and the hooks front ends and plug-ins observe it through.
//
// Wire contract (host side):
//  - every command leaves as ASCII text ended by one LF; no command may hold CR, LF, NUL or a
//    non-ASCII character (such a command is refused through logError and nothing is written);
//  - print lines on a serial port are "N<n> <command>*<c>", c the XOR of every byte before
//    "*"; a print starts with "N-1 M110 N-1*125" so its first line is N0; over a socket
//    nothing is numbered;
//  - outside TCP streaming mode exactly one numbered line is unacknowledged at any time: the
//    next leaves when the reader sees "ok" or a greeting ("start", "Grbl ");
//  - "Resend: n" / "rs Nn" (any case of "resend") makes the stream send its stored lines from
//    n on, one per acknowledgement, exactly as first written. Firmware follows the request
//    with an "ok" and then throws away whatever it had already received: that "ok" sends the
//    requested line, never the next one (a second line in flight would be lost). Firmware that
//    sends no "ok" after a request is found out at its first request (a quarter second of
//    silence) and from then on served at once. A request number damaged by noise is checked
//    against the "Last Line:" of the error before it and the lines actually sent;
//  - a line unanswered for `ack_timeout` seconds (the board still saying "busy" extends it) is
//    provoked with an unnumbered "M105": the board's "ok T:" answer to it means every earlier
//    line was answered too, so a lost or damaged "ok" costs one timeout, never the print. With
//    line numbers this is safe: a line the board never received it asks for again;
//  - damaged replies (not UTF-8, NULs, longer than Device::MAX_LINE) are logged, counted and
//    skipped once the printer is online; NUL bytes are stripped from every reply;
//  - a request for a line not sent yet (the renumbering itself was damaged) renumbers the
//    printer to where the stream stands; a request for a line older than the resend window
//    pauses the print, as does the same line refused MAX_SAME_LINE_RESENDS times in a row.
//
// Threads: "read thread" (replies), "send thread" (priority commands outside prints), "print
// thread" (the stream; it alone sends while it runs). Waits are condition variables, so the
// next line leaves within microseconds of an "ok". Whole-line writes, the analyzer, `sent` and
// `sentlines` are serialised by one write mutex. Operations never throw: failures go to
// logError. Callbacks and handlers run on the thread that raises the event and must be set
// before connecting; only the pre-send filter may be replaced at any time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ambrel/base/shared.hpp"
#include "ambrel/link/device.hpp"
#include "ambrel/link/machine_state.hpp"
#include "ambrel/link/wire.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/link/plugins.hpp"
#include "ambrel/link/print_stream.hpp"
#include "ambrel/link/reader.hpp"
#include "ambrel/link/replies.hpp"

namespace ambrel {

// The version text the front ends print: the build's one version (the project's, set by base).
inline constexpr const char* HASPEN_VERSION = AMBREL_VERSION;

class haspen {
 public:
  static constexpr int MAX_WRITE_FAILURES = 4;     // online wait gives up after these
  static constexpr int ONLINE_EMPTY_READS = 15;    // "M105" again after this many empty reads
  static constexpr size_t LOG_CAPACITY = 10000;    // received lines kept in `log`
  static constexpr size_t LOG_BYTES = 1 << 20;     // and their bytes at most (a hostile printer's long lines)
  static constexpr size_t WIRE_RING = 64;          // wire messages kept for diagnosis
  // The sender's queue wait: a command and a stop both wake it at once, so this is only a bound.
  static constexpr std::chrono::seconds SENDER_IDLE_WAIT{60};
  static constexpr size_t SENT_CAPACITY = 10000;   // commands kept in `sent`
  static constexpr int MAX_SAME_LINE_RESENDS = 5;  // a line refused more often pauses the print
  // A printer that says nothing this long has lost the lines it did not answer.
  static constexpr std::chrono::milliseconds QUIET_SILENCE{2000};
  static constexpr int SENDER_SETTLE_MS = 300;  // a refused line's error comes back well within this
  // Outside a print the sender waits this long at most for a command's "ok" before the next
  // one (firmware that answers nothing, a long move or heating still running).
  static constexpr std::chrono::milliseconds SENDER_ACK_FALLBACK{2000};
  static constexpr double DEFAULT_ACK_TIMEOUT_S = 10;  // see `ack_timeout`

  explicit haspen(std::optional<std::string> port = std::nullopt, std::optional<int> baud = std::nullopt,
                  std::optional<bool> dtr = std::nullopt);
  ~haspen();
  haspen(const haspen&) = delete;
  haspen& operator=(const haspen&) = delete;

  // ---- connection ----
  void connect(std::optional<std::string> port = std::nullopt, std::optional<int> baud = std::nullopt,
               std::optional<bool> dtr = std::nullopt);
  void disconnect();
  void reset();
  // Queues a priority command (needs `online`).
  void send_now(const std::string& command, bool wait = false);
  // While printing: appends to the program being printed; otherwise as send_now.
  void send(const std::string& command, bool wait = false);
  void logError(const std::string& error);
  void addEventHandler(std::shared_ptr<PrinterEventHandler> handler);
  // Writes `command` outside a print (stop the stream first) once the line already on the wire
  // was answered, then waits for this command's own "ok". False when it could not be written or
  // was not acknowledged within `timeout`. For commands that must not be lost: heaters off.
  bool send_acknowledged(const std::string& command, std::chrono::milliseconds timeout);
  // Whether the reader ended by itself while a transport is open: the link is lost.
  bool link_lost() const;
  // Writes `command` at once, ahead of everything queued and without waiting for the line on the
  // wire: for the firmware's emergency commands (M108 "stop waiting", M112), which it reads the
  // moment they arrive. False when it could not be written.
  bool send_immediately(const std::string& command);

  // ---- print stream ----
  bool startprint(std::shared_ptr<ProgramSource> program, size_t startindex = 0);
  // Whether the last stream ran to the end of its program (not paused, stopped or cut off).
  bool print_completed() const { return completed_; }
  // Where a stream cut off by a restarted board or a lost link must go on: `queueindex` is
  // rewound to the first line the board had not acknowledged, and this is the machine state
  // the program had set up before that line.
  MachineState stop_state() const;
  // Whether the last pause was made by the link because the board restarted (its resume then
  // recovers the position instead of only moving back).
  bool paused_by_reset() const { return paused_by_reset_; }
  // Runs `edit` on `program` unless a stream of it runs or is paused (an edit moves the indices
  // the stream walks), and holds off any start or resume of a stream until it returns. False,
  // with `edit` not run, while the program is streamed.
  bool edit_unless_streamed(const ProgramSource& program, const std::function<void()>& edit);
  bool pause();
  bool resume();
  void cancelprint();
  void runSmallScript(const std::string& filename);
  // Host commands (";@...") met in a program; a front end may replace it. The core's own
  // version pauses on ";@pause" and ignores anything else.
  std::function<void(const std::string&)> process_host_command;
  void default_process_host_command(const std::string& text);

  // ---- state ----
  std::optional<std::string> port;
  std::optional<int> baud;
  std::optional<bool> dtr;
  std::shared_ptr<Device> printer() const;
  // Fed with every command written; read it only under `write_lock()` while connected.
  GCode analyzer;
  std::unique_lock<std::mutex> write_lock() { return std::unique_lock(write_mutex_); }

  std::atomic<bool> online{false}, clear{false}, printing{false}, paused{false};
  std::shared_ptr<ProgramSource> mainqueue() const;
  CommandQueue priqueue;
  std::atomic<long> queueindex{0}, lineno{0}, resendfrom{-1};
  std::atomic<int> writefailures{0};
  std::atomic<bool> loud{false}, tcp_streaming_mode{false};
  // Seconds a line may stay unanswered before the host provokes an answer (see the contract).
  std::atomic<double> ack_timeout{DEFAULT_ACK_TIMEOUT_S};
  std::vector<std::string> greetings{"start", "Grbl "};
  std::optional<double> xy_feedrate, z_feedrate;
  double pauseX = 0, pauseY = 0, pauseZ = 0, pauseE = 0, pauseF = 0;
  bool pauseRelative = false, pauseRelativeE = false;
  std::atomic<bool> stop_read_thread{false}, stop_send_thread{false};
  HandlerRegistry& event_handler = HASPEN_HANDLER;

  // Snapshots of the shared lists (`sentlines`: the resend window; `sent`: the last
  // SENT_CAPACITY commands written).
  std::map<long, std::string> sentlines() const;
  std::deque<std::string> log() const;
  std::vector<std::string> sent() const;
  std::vector<std::string> wire_history() const;  // oldest first, "> " sent, "< " received
  WireStats stats;
  // Whether each worker thread is running (for tests and diagnostics).
  bool has_read_thread() const;
  bool has_send_thread() const;
  bool has_print_thread() const;

  // ---- front-end callbacks (set before connecting) ----
  std::function<void(const std::string&)> recvcb, tempcb, errorcb;
  std::function<void()> onlinecb, endcb;
  std::function<void(const std::string&, const Line*)> sendcb;
  std::function<void(bool)> startcb;
  std::function<void(size_t)> layerchangecb;
  // The pre-send filter: sees each program line before it is worked out for sending and answers
  // the record to send, or nullptr to skip it. Unlike the callbacks above it may be replaced at
  // any time, also while a print runs (it takes effect from the next line worked out); none keeps
  // the reader's fast path. Commands it queues with send_now go out before the line it answers.
  CallbackSlot<const LineRecord*(const LineRecord*, const LineRecord*)> preprintsendcb;
  std::function<void(const LineRecord*)> printsendcb;

  // The low-level send, the only place that writes. Returns whether the line was written.
  // `sendcb` and the handlers' `on_send` run inside its write lock, so that they see lines in
  // wire order: they must not call `sent`, `sentlines` or `write_lock`.
  bool _send(std::string_view command, long lineno = 0, bool calcchecksum = false);

 private:
  void listen_thread();
  void sender_thread();
  void print_thread(bool resuming);
  void sendnext();
  void start_sender();
  void stop_sender();
  void start_print_thread(bool resuming);
  void join_print_thread();
  void join_or_retire(std::thread& t);
  void set_clear();
  void wake_flow();
  void wait_flow(const std::function<bool()>& done);
  bool on_print_thread() const;
  void record_wire(char direction, std::string_view text);
  // Calls `f` on each plugin handler, logging what one throws. A template, so that the per-line
  // calls build no std::function (an allocation for a larger capture) when there is no handler.
  template <class F>
  void each_handler(const char* what, F&& f);
  void handler_failed(const char* what);
  void call_guarded(const char* what, const std::function<void()>& f);

  mutable std::mutex printer_mutex_;
  std::shared_ptr<Device> printer_;
  mutable std::mutex mainqueue_mutex_;
  std::shared_ptr<ProgramSource> mainqueue_;

  std::mutex connect_mutex_;
  std::recursive_mutex disconnect_mutex_;
  mutable std::mutex write_mutex_;
  ResendWindow sentlines_;
  // The program line written and not yet acknowledged (-1: none), and the machine state before
  // it (under write_mutex_): a board that restarts or a link that is lost never executed it.
  long inflight_qi_ = -1;
  MachineState before_inflight_, stop_state_;
  bool stop_state_valid_ = false;  // stop_state_ was taken for the stream that stopped
  MachineState program_state_;     // heaters, fan and tool the program lines set (under write_mutex_)
  MachineState current_state_locked() const;
  void note_acknowledged();
  void rewind_to_unacknowledged();
  std::vector<std::string> sent_;  // ring of SENT_CAPACITY, oldest at sent_next_ once full
  size_t sent_next_ = 0;
  std::string wire_text_;                   // the line being written (kept to reuse its buffer)
  std::atomic<uint64_t> lines_written_{0};  // lines written since connect
  // `program_index`: the program line this is (fresh or resent), -1 for anything else.
  bool write_line_(std::string_view command, long number, bool calcchecksum, uint64_t* index, long program_index = -1);

  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;
  size_t log_bytes_ = 0;
  mutable std::mutex wire_mutex_;
  std::vector<std::string> wire_;
  size_t wire_next_ = 0;

  std::mutex flow_mutex_;
  std::condition_variable flow_cv_;
  uint64_t oks_ = 0;        // "ok" replies since connect (under flow_mutex_)
  int64_t ack_offset_ = 0;  // lines written minus "ok"s received when the link was last quiet
  int ack_waiters_ = 0;     // threads waiting for "ok"s to be counted (under flow_mutex_)
  void count_ok();
  // The acknowledgement timeout's probe (under flow_mutex_): written as line `probe_index_`;
  // `probe_line_answered_` when the line it was sent for got its own "ok" meanwhile.
  bool probe_pending_ = false, probe_line_answered_ = false;
  uint64_t probe_index_ = 0;
  std::atomic<int64_t> last_busy_{0};  // steady clock of the last "busy" report
  // Deadline of an answer to a line written at `since`, pushed back while the board is busy.
  std::chrono::steady_clock::time_point ack_deadline(int64_t since) const;
  // Writes the probe (the caller holds `lock` on flow_mutex_; it is released while writing).
  void provoke_answer(std::unique_lock<std::mutex>& lock);

  // The stream's steps and their hand-off to the reader (print_stream.hpp).
  friend class PrintStream;
  friend class ReplyReader;
  PrintStream stream_{*this};
  ReplyReader reader_{*this};

  mutable std::mutex threads_mutex_;
  // Starts and resumes take turns: each first joins a print thread that is still winding down
  // (after a pause the link made itself), which must not see `printing` set again.
  std::mutex start_mutex_;
  std::thread read_thread_, send_thread_, print_thread_;
  std::vector<std::thread> retired_;  // threads that asked to be joined by themselves
  std::atomic<std::thread::id> print_thread_id_{};
  std::atomic<bool> printer_reset_{false};     // a greeting arrived while printing
  std::atomic<bool> renumber_{false};          // the stream must send "M110 N-1" before going on
  std::atomic<bool> reader_running_{false};    // nobody hears the printer once the reader ended
  std::atomic<bool> disconnecting_{false};     // the reader was told to stop
  std::atomic<bool> link_lost_{false};         // the reader ended by itself (end of input, error)
  std::atomic<bool> resend_awaits_ok_{false};  // a resend request waits for the "ok" behind it
  std::atomic<bool> completed_{false};         // the last stream reached the end of its program
  std::atomic<bool> paused_by_reset_{false};
  std::atomic<long> stuck_line_{-1};  // a line refused too often: the stream pauses
  bool refuse_renumbering(const std::string& command);
  void end_stream_link_lost();
  // With `provoke`, an answer overdue past `ack_timeout` is provoked (see provoke_answer).
  bool wait_quiet(const std::function<bool()>& stop, std::chrono::steady_clock::time_point deadline,
                  bool provoke = false);
  // Waits until the line written as `index` is answered (an "ok", or a greeting that voids it),
  // the reader ends, `stop` says so or `deadline` passes; true when answered.
  bool wait_answered(uint64_t index, const std::function<bool()>& stop, std::chrono::steady_clock::time_point deadline);
  std::atomic<int64_t> last_received_{0};  // steady clock of the last line read
  std::atomic<int64_t> last_written_{0};   // and of the last line written
  std::vector<std::string> restore_;       // restore moves of a resume (under threads_mutex_)
};

template <class F>
void haspen::each_handler(const char* what, F&& f) {
  if (event_handler.empty()) return;
  for (auto& h : event_handler.snapshot()) {
    try {
      f(*h);
    } catch (...) {
      handler_failed(what);
    }
  }
}

}  // namespace ambrel
