// The print core's reader: reads the printer's replies on the "read thread", skips the damaged
// ones, waits for the printer to come online and applies the reply tokens (acknowledgements,
// greetings, temperatures, errors, resend requests). Owned by `haspen`; the flow state it moves
// (the way cleared, the "ok" count, the probe) is haspen's, under its flow lock.
#pragma once

#include <atomic>
#include <string>

#include "ambrel/link/device.hpp"

namespace ambrel {

class haspen;

class ReplyReader {
 public:
  explicit ReplyReader(haspen& owner) : h_(owner) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The read thread's body: the online wait, then replies until the link ends or is stopped.
  void run();
  // Forgets what it learnt of the last board (a new connection).
  void forget_board() {
    resend_ok_mode_ = 0;
    last_error_line_ = -1;
    overlong_ = false;
  }

 private:
  friend class haspen;
  struct ReadLine {
    bool end = false;
    std::string text;
    bool skipped = false;  // a damaged reply was read and dropped (the link is not quiet)
  };
  ReadLine read_line(int timeout_ms = Device::READ_TIMEOUT_MS);
  bool may_read() const;
  void wait_online();
  void handle_resend_request(const std::string& line);
  // For an "ok" while a probe is out: true when it was the probe's answer and acknowledges
  // nothing else (the line the probe was for had its own "ok" already).
  bool take_ok_while_probing(bool temperatures);

  haspen& h_;
  // Whether this firmware follows a resend request with an "ok" (0 unknown, 1 yes, 2 no).
  std::atomic<int> resend_ok_mode_{0};
  long last_error_line_ = -1;   // "Last Line:" of the last error reply
  bool overlong_ = false;       // inside a reply longer than Device::MAX_LINE
  long last_resend_line_ = -1;  // repeated requests for one line
  int same_line_resends_ = 0;
};

}  // namespace ambrel
