// Plug-in observers of the print core and the process-wide registry they live in.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ambrel {

struct Line;
struct LineRecord;
class ProgramSource;

// A plug-in that observes every print core. Every operation has an empty default. For each
// event a core first calls every registered handler in order, then its own front-end callback;
// a handler that throws is logged at error level and the next one still runs.
class PrinterEventHandler {
 public:
  virtual ~PrinterEventHandler() = default;
  virtual void on_init() {}
  // `gline` is the analysed command (valid during the call) or nullptr.
  virtual void on_send(const std::string& command, const Line* gline) {}
  virtual void on_recv(const std::string& line) {}
  virtual void on_connect() {}
  virtual void on_disconnect() {}
  virtual void on_error(const std::string& error) {}
  virtual void on_online() {}
  virtual void on_temp(const std::string& line) {}
  virtual void on_start(bool resuming) {}
  virtual void on_end() {}
  virtual void on_layerchange(size_t layer) {}
  virtual void on_preprintsend(const LineRecord* gline, size_t index, const ProgramSource* mainqueue) {}
  virtual void on_printsend(const LineRecord* gline) {}
};

// The list every core's `event_handler` refers to: adding through one core adds to all cores,
// including cores made later. Safe to change while cores run (they iterate over a snapshot).
class HandlerRegistry {
 public:
  constexpr HandlerRegistry() = default;
  void add(std::shared_ptr<PrinterEventHandler> handler);
  void remove(const PrinterEventHandler* handler);
  void clear();
  size_t size() const { return count_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  std::vector<std::shared_ptr<PrinterEventHandler>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PrinterEventHandler>> handlers_;
  std::atomic<size_t> count_{0};
};

// Empty as shipped.
extern HandlerRegistry HASPEN_HANDLER;

}  // namespace ambrel
