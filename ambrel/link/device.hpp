// The transport to a printer: a serial port (POSIX termios, any bit rate through termios2) or a
// TCP socket, behind one interface of five operations and one error type.
//
// Read contract: `readline` returns one whole line with its newline, READ_EMPTY ("") when no
// complete line arrived within the read timeout (a partial line stays buffered), or READ_EOF
// (std::nullopt) when a socket peer closed and nothing is buffered. A buffered line never grows
// past MAX_LINE bytes: a longer run without a newline is handed out in MAX_LINE pieces.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ambrel {

// The only error type that leaves `Device`. `cause` is the underlying OS error, if any.
class DeviceError : public std::runtime_error {
 public:
  explicit DeviceError(const std::string& message, std::error_code cause = {})
      : std::runtime_error(message), cause(cause) {}
  std::error_code cause;
};

using ReadResult = std::optional<std::string>;
inline const ReadResult READ_EOF = std::nullopt;

class Device {
 public:
  enum class Kind { unset, serial, socket };

  static constexpr int READ_TIMEOUT_MS = 250;      // longest wait of one read
  static constexpr int CONNECT_TIMEOUT_MS = 1000;  // TCP connect
  static constexpr int RESET_PULSE_MS = 200;       // DTR high time of `reset`
  static constexpr size_t READ_CHUNK = 256;        // bytes asked from the OS per read
  static constexpr size_t MAX_LINE = 4096;         // cap of one buffered line (replies are short)

  explicit Device(std::optional<std::string> port = std::nullopt, int baudrate = 9600,
                  std::optional<bool> force_dtr = std::nullopt, bool parity_workaround = false);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Connects with the stored (or given) port and rate. Throws DeviceError.
  void connect(std::optional<std::string> port = std::nullopt, std::optional<int> baudrate = std::nullopt);
  // Closes the handle, if any. Throws DeviceError on a close failure.
  void disconnect();
  bool is_connected() const;
  // True for a socket: the print core leaves its lines unnumbered.
  bool has_flow_control() const { return kind == Kind::socket; }
  // One line, READ_EMPTY or READ_EOF (see the contract above). Throws DeviceError.
  ReadResult readline() { return readline(READ_TIMEOUT_MS); }
  // The same with a wait of `timeout_ms` (-1: until a line arrives or interrupt() is called; a
  // wait without a timer is cheaper, which a reader with nothing to time takes).
  ReadResult readline(int timeout_ms);
  // Whether another whole line came in with the last read (reader thread only; never blocks and
  // makes no system call).
  bool more_pending();
  // Writes all bytes. Throws DeviceError.
  void write(std::string_view data);
  // Serial: pulses DTR (high 0.2 s, then low). Socket: nothing.
  void reset();
  // Wakes a thread blocked in readline or write and makes every later wait return at once
  // (reads give READ_EMPTY, writes fail). The print core calls it just before joining its
  // threads on disconnect, so a disconnect never waits out a read timeout.
  void interrupt();

  // Decides whether a port text is a socket address (host:port) and, if so, splits it.
  static bool parse_socket_address(std::string_view text, std::string* host = nullptr, int* tcp_port = nullptr);

  std::optional<std::string> port;
  int baudrate;
  std::optional<bool> force_dtr;
  bool parity_workaround;
  Kind kind = Kind::unset;
  std::string host;  // socket only
  int tcp_port = 0;  // socket only

 private:
  void decide_kind();
  void connect_serial();
  void connect_socket();
  void configure_serial(int fd, bool odd_parity);
  void set_dtr(bool level);
  void close_fds() noexcept;
  // Waits until fd is ready for `events` or the timeout passes (-1: no limit). Returns the
  // revents of fd, 0 on timeout or after `interrupt`.
  short wait_ready(short events, int timeout_ms);
  std::optional<std::string> take_line(bool flush_all);
  [[noreturn]] void read_failed(std::error_code ec);
  [[noreturn]] void write_failed(std::error_code ec);

  ssize_t read_blocking(char* buf, size_t size);
  ssize_t read_now(char* buf, size_t size);

  int fd_ = -1;                             // non-blocking (serial) or blocking socket written with MSG_DONTWAIT
  int rfd_ = -1;                            // the reader's blocking handle (serial: a second one; socket: fd_)
  int wake_fd_ = -1;                        // eventfd written by `interrupt`
  std::atomic<bool> blocking_read_{false};  // a reader waits in read() on rfd_
  std::atomic<pthread_t> blocking_reader_{};
  // `interrupt` waits here for a blocked reader to leave read(); the reader notifies on its way out.
  std::mutex reader_left_mutex_;
  std::condition_variable reader_left_;
  bool has_handle_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> interrupted_{false};
  std::string rbuf_;      // received bytes not yet returned (reader thread only)
  size_t scanned_ = 0;    // rbuf_[0, scanned_) is known to hold no newline
  bool drained_ = false;  // the last read took all that had arrived (it came back short)
};

}  // namespace ambrel
