/*
 * Holds the list of published layer slices behind one mutex and lets readers copy pointers out
 * while a loader appends. Every write happens under the lock and the wake-up follows after it is
 * released. Readers waiting in wait_for_count record the slice count they want, so publish can
 * stay silent until one is reached; a state change or a replacement wakes them all.
 */
#include "ambrel/model/program_view.hpp"

#include <algorithm>

namespace ambrel {

std::optional<SliceArc> LayerSlice::arc_of(size_t k) const {
  const auto& arcs = path->arcs;
  // Needs arcs sorted by move. With arcs at moves 2 and 5, k = 3 lands on the entry for 5, and the
  // inequality below turns that into no arc.
  auto it = std::lower_bound(arcs.begin(), arcs.end(), k, [](const SliceArc& a, size_t m) { return a.move < m; });
  if (it == arcs.end() || it->move != k) return std::nullopt;
  return *it;
}

std::array<float, 3> LayerSlice::start_of(size_t k) const {
  if (k == 0) return start;
  const SliceMove& m = path->moves[k - 1];
  return {m.x, m.y, m.z};
}

ProgramView::Status ProgramView::status() const {
  std::lock_guard lock(mutex_);
  return {slices_.size(), revision_, state_};
}

size_t ProgramView::size() const {
  std::lock_guard lock(mutex_);
  return slices_.size();
}

std::shared_ptr<const LayerSlice> ProgramView::slice(size_t i) const {
  std::lock_guard lock(mutex_);
  return i < slices_.size() ? slices_[i] : nullptr;
}

std::vector<std::shared_ptr<const LayerSlice>> ProgramView::slices(size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= slices_.size()) return {};
  return {slices_.begin() + std::ptrdiff_t(from), slices_.end()};
}

std::string ProgramView::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

bool ProgramView::changed_since(const Status& seen) const {
  return slices_.size() != seen.count || revision_ != seen.revision || state_ != seen.state;
}

ProgramView::Status ProgramView::wait(const Status& seen, std::stop_token stop,
                                      std::chrono::milliseconds timeout) const {
  return wait_for_count(seen, seen.count + 1, stop, timeout);
}

ProgramView::Status ProgramView::wait_for_count(const Status& seen, size_t count, std::stop_token stop,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The last clause covers a status that counts more slices than the view holds, so such a reader
  // returns instead of waiting.
  auto done = [&] {
    return slices_.size() >= count || revision_ != seen.revision || state_ != seen.state ||
           (slices_.size() != seen.count && slices_.size() < seen.count);
  };
  // A multiset, since two readers may want the same count; erasing by iterator removes just this
  // reader's entry.
  auto wanted = wanted_.insert(std::max(count, seen.count + 1));
  // Adding the largest duration to the current time would overflow the deadline, so max() waits
  // without one.
  if (timeout == std::chrono::milliseconds::max())
    changed_.wait(lock, stop, done);
  else
    changed_.wait_for(lock, stop, timeout, done);
  wanted_.erase(wanted);
  return {slices_.size(), revision_, state_};
}

void ProgramView::start() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != ViewState::pending) return;
    state_ = ViewState::loading;
  }
  changed_.notify_all();
}

void ProgramView::publish(std::shared_ptr<const LayerSlice> slice) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    slices_.push_back(std::move(slice));
    // Compares with the smallest wanted count: if readers want 10 and 20, the publishes that make
    // 5 to 9 slices wake nobody.
    wake = !wanted_.empty() && slices_.size() >= *wanted_.begin();
  }
  if (wake) changed_.notify_all();
}

void ProgramView::replace(size_t from, std::vector<std::shared_ptr<const LayerSlice>> fresh) {
  {
    std::lock_guard lock(mutex_);
    // Never grows the list: entries of fresh that would fall past its end are dropped.
    for (size_t k = 0; k < fresh.size() && from + k < slices_.size(); ++k) slices_[from + k] = std::move(fresh[k]);
    ++revision_;
  }
  changed_.notify_all();
}

void ProgramView::end(ViewState state, std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != ViewState::pending && state_ != ViewState::loading) return;
    state_ = state;
    message_ = std::move(message);
  }
  changed_.notify_all();
}

void ProgramView::replace_by_newer() {
  {
    std::lock_guard lock(mutex_);
    state_ = ViewState::replaced;
  }
  changed_.notify_all();
}

}  // namespace ambrel
