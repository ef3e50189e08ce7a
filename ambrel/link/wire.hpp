// The wire's bookkeeping shared by the print core's threads: the priority queue, the counters,
// the window of numbered lines kept for resends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

// Text headed for the printer: ASCII only, never a line break or NUL inside.
bool wire_safe(std::string_view s);

// Unbounded FIFO of command texts shared between threads.
class CommandQueue {
 public:
  void put(std::string command);
  void put_front(std::string command);
  std::optional<std::string> try_get();
  // Waits up to `timeout` for a command; returns early without one once `stop` is set and
  // `wake` was called.
  std::optional<std::string> get(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);
  void wake();
  size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

// Counters and the last wire messages, for diagnosis.
struct WireStats {
  std::atomic<uint64_t> bytes_sent{0}, bytes_received{0}, lines_sent{0}, lines_received{0};
  std::atomic<uint64_t> resends{0}, errors{0}, write_failures{0};
  std::atomic<uint64_t> lines_handed{0};              // program lines the reader wrote on their "ok"
  std::atomic<uint64_t> resend_requests{0};           // "Resend:" replies received
  std::atomic<uint64_t> ack_timeouts{0};              // acknowledgements provoked after `ack_timeout`
  std::atomic<uint64_t> damaged_replies{0};           // replies skipped: not UTF-8 or overlong
  std::atomic<uint64_t> resend_numbers_corrected{0};  // resend numbers mended from "Last Line:"
};

// The numbered lines kept for resends: a ring indexed by line number, holding the last
// CAPACITY lines as written. Firmware asks for the line it just refused, so a window this
// large covers any real resend distance while a long print keeps its memory flat.
class ResendWindow {
 public:
  static constexpr size_t CAPACITY = 1024;
  ResendWindow();
  // `program_index`: the program line it was (-1: none, such as a renumbering).
  void put(long number, std::string_view text, long program_index = -1);
  const std::string* find(long number) const;  // nullptr when the line is not kept
  long program_index(long number) const;       // -1 when not kept or not a program line
  void clear();
  size_t size() const { return count_; }
  std::map<long, std::string> snapshot() const;

 private:
  std::vector<std::string> texts_;
  std::vector<long> numbers_, indices_;
  size_t count_ = 0;
};

}  // namespace ambrel
