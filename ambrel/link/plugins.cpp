/*
 * Edits the handler list under a mutex and mirrors its size in an atomic, so an empty registry is
 * read without locking.
 */
#include "ambrel/link/plugins.hpp"

#include <algorithm>

namespace ambrel {

// Constant initialisation makes it usable from other files' static constructors.
constinit HandlerRegistry HASPEN_HANDLER;

void HandlerRegistry::add(std::shared_ptr<PrinterEventHandler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
  count_.store(handlers_.size(), std::memory_order_release);
}

void HandlerRegistry::remove(const PrinterEventHandler* handler) {
  std::lock_guard lock(mutex_);
  // A handler added twice loses both entries; an unknown pointer changes nothing.
  std::erase_if(handlers_, [&](const auto& h) { return h.get() == handler; });
  count_.store(handlers_.size(), std::memory_order_release);
}

void HandlerRegistry::clear() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  count_.store(0, std::memory_order_release);
}

std::vector<std::shared_ptr<PrinterEventHandler>> HandlerRegistry::snapshot() const {
  if (empty()) return {};  // the common case: no lock, no allocation
  std::lock_guard lock(mutex_);
  // Shared ownership in the copy keeps a handler removed meanwhile alive for the caller.
  return handlers_;
}

}  // namespace ambrel
