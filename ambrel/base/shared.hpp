// Small types for state that several threads read and write.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ambrel {

// A value read and written from several threads (the command loop, the print thread, the RPC
// server): every access copies under a lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded& operator=(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  template <class U>
  auto value_or(U&& fallback) const {
    std::lock_guard lock(mutex_);
    return value_.value_or(std::forward<U>(fallback));
  }
  explicit operator bool() const {
    std::lock_guard lock(mutex_);
    return bool(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A shared pointer that one thread reassigns while others copy it: every access goes through
// a lock, and `->` holds its own reference for the length of the expression.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot& operator=(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::shared_ptr<T> operator->() const { return get(); }
  explicit operator bool() const { return bool(get()); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// A callback that one thread replaces while others call it (a filter installed while a print
// runs): it is replaced as one value, so a caller runs the old one or the new one, never one
// half written. A caller takes get() once and calls what it got; the slot's lock is held only to
// copy the pointer, never while the callback runs.
template <class Signature>
class CallbackSlot {
 public:
  using Function = std::function<Signature>;
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;
  // An empty function leaves the slot empty.
  CallbackSlot& operator=(Function f) {
    if (!f) return *this = nullptr;
    slot_ = std::make_shared<const Function>(std::move(f));
    set_.store(true, std::memory_order_release);  // after the slot, and cleared before it
    return *this;
  }
  CallbackSlot& operator=(std::nullptr_t) {
    set_.store(false, std::memory_order_release);
    slot_ = nullptr;
    return *this;
  }
  // An empty slot answers without taking the lock: it is asked once per line printed.
  std::shared_ptr<const Function> get() const {
    return set_.load(std::memory_order_acquire) ? slot_.get() : nullptr;
  }
  explicit operator bool() const { return set_.load(std::memory_order_acquire) && bool(slot_); }

 private:
  SharedSlot<const Function> slot_;
  std::atomic<bool> set_{false};
};

}  // namespace ambrel
