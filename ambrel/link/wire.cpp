/*
 * Holds the text check, the ring of numbered lines and the command queue behind the wire. The
 * queue locks its own mutex in each operation, so threads may share it directly. The ring has no
 * lock, so callers must keep its reads and writes from overlapping.
 */
#include "ambrel/link/wire.hpp"

#include <algorithm>
#include <cctype>

#include "ambrel/base/utils.hpp"

namespace ambrel {

bool wire_safe(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return false;
  return true;
}

// ---------------------------------------------------------------- ResendWindow

ResendWindow::ResendWindow() : texts_(CAPACITY), numbers_(CAPACITY, -1), indices_(CAPACITY, -1) {}

void ResendWindow::put(long number, std::string_view text, long program_index) {
  if (number < 0) return;
  size_t slot = static_cast<size_t>(number) % CAPACITY;
  if (numbers_[slot] < 0) ++count_;
  numbers_[slot] = number;
  indices_[slot] = program_index;
  texts_[slot].assign(text);  // reuses the slot's buffer once the ring has gone round
}

long ResendWindow::program_index(long number) const {
  if (number < 0) return -1;
  size_t slot = static_cast<size_t>(number) % CAPACITY;
  return numbers_[slot] == number ? indices_[slot] : -1;
}

const std::string* ResendWindow::find(long number) const {
  if (number < 0) return nullptr;
  size_t slot = static_cast<size_t>(number) % CAPACITY;
  return numbers_[slot] == number ? &texts_[slot] : nullptr;
}

void ResendWindow::clear() {
  if (count_ == 0) return;
  // Marking the numbers free is enough, as lookups check them first; the texts keep their buffers.
  std::fill(numbers_.begin(), numbers_.end(), -1);
  count_ = 0;
}

std::map<long, std::string> ResendWindow::snapshot() const {
  std::map<long, std::string> out;
  for (size_t i = 0; i < CAPACITY; ++i)
    if (numbers_[i] >= 0) out.emplace(numbers_[i], texts_[i]);
  return out;
}

// ---------------------------------------------------------------- CommandQueue

void CommandQueue::put(std::string command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(command));
  }
  cv_.notify_one();
}

void CommandQueue::put_front(std::string command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_front(std::move(command));
  }
  cv_.notify_one();
}

std::optional<std::string> CommandQueue::try_get() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::string c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::optional<std::string> CommandQueue::get(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || stop.load(); });
  // A set `stop` wins over a waiting command, which stays in the queue.
  if (items_.empty() || stop.load()) return std::nullopt;
  std::string c = std::move(items_.front());
  items_.pop_front();
  return c;
}

// Set `stop` before calling this. Taking the mutex waits out a reader that has tested `stop` but
// is not yet asleep; otherwise the notification could slip in between and be missed until the
// timeout.
void CommandQueue::wake() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

size_t CommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void CommandQueue::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

}  // namespace ambrel
