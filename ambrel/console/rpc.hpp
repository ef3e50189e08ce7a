// XML-RPC remote control of the console host: other programs on this machine query the print
// status and steer the console over XML-RPC posted to 127.0.0.1.
//
// Protocol contract (what a client may rely on):
// - HTTP/1.0 or 1.1 POST to "/" or "/RPC2" on 127.0.0.1, one call per connection (the server
//   answers with "Connection: close").
// - Refused once the request head is in and before the body is read, so a web page in a local
//   browser cannot reach the console: a Host header other than localhost, 127.0.0.1 or [::1]
//   (with or without ":port") -> 403; any Origin header, even an empty one -> 403; a method
//   other than POST -> 405;
//   another path -> 404; any Transfer-Encoding -> 501; no Content-Length -> 411; a malformed or
//   repeated one -> 400; a body over MAX_BODY bytes -> 413; a Content-Type other than text/xml,
//   or any Content-Encoding but identity -> 415. A request head over MAX_HEADER bytes -> 431;
//   a single request line or header line over 8 KiB is refused by the HTTP layer (414 / 400).
// - Refused after the body is read: a body that is not UTF-8 (or ASCII), or whose XML
//   declaration names another encoding -> 400; a document type declaration -> 400.
// - Time: WORKERS connections are served at once. A connection gets a worker once its request
//   head is in, and waits for one in the order the heads came; a connection waiting for a
//   worker is never dropped. At most MAX_WAITING connections are held waiting, for their head
//   or for a worker; connections beyond that stay in the kernel's backlog (connected, their
//   request waiting in the socket) until there is room, and are taken in the order they came.
//   Room is made by idle connections only: one that has not sent its whole head within
//   HEAD_TIME_MS of being taken is closed, and while more connections wait in the backlog the
//   idle one taken longest ago is closed once it has had BUSY_HEAD_TIME_MS. So connections that
//   send nothing cost a descriptor, never a worker, and a client that sends its request right
//   after connecting is served even beside a flood of them.
//   A request must arrive whole within REQUEST_TIME_MS of being taken. While other connections
//   wait for a worker, that shrinks to BUSY_REQUEST_TIME_MS, though never below MIN_TURN_MS from
//   when a worker took the connection: clients that trickle their bodies or hold them open
//   cannot keep the workers from the others. The answer must be taken within REQUEST_TIME_MS.
// - Methods (nil results are <nil/>): status, settemp(text), setbedtemp(text), load_file(text),
//   startprint, pauseprint, resumeprint, sendhome, connect, disconnect, send(text).
//   A bad argument (wrong count or type, a temperature that is not a finite number >= 0 or is
//   above the console's maximum for that heater, the settings max_hotend_temp and max_bed_temp,
//   a text holding CR, LF or NUL) is an XML-RPC fault, and nothing reaches the console.
//   A method that runs a console command waits at most COMMAND_TIME_MS for it; past that the
//   call is answered with a fault (the command may still finish later).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ambrel {

// What the `status` method reports, read at one moment.
struct StatusSnapshot {
  std::optional<std::string> filename;  // the loaded file's name
  std::optional<double> progress;       // percent, while printing or SD printing
  // (remaining seconds, total seconds, progress percent), while printing or SD printing
  std::optional<std::array<double, 3>> eta;
  // The last temperature report, sensor (T, T0, B, ...) -> (current, target) as the texts
  // the printer sent; nothing before the first report.
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> temps;
  double z = 0;  // the height of the layer being printed
};

// What the remote control needs from the console it serves. The server calls these from its
// worker threads, possibly several at once.
class RpcConsole {
 public:
  virtual ~RpcConsole() = default;
  virtual StatusSnapshot status() = 0;
  // Runs one console command line as if typed; false when it did not finish within `timeout`.
  virtual bool submit(const std::string& line, std::chrono::milliseconds timeout) = 0;
  // Queues one line for the printer ahead of anything a print sends. With `only_online` an
  // offline printer gets nothing and nothing is said; otherwise the printer link reports it.
  virtual void send_now(const std::string& line, bool only_online) = 0;
  // The highest temperature (degrees Celsius) a remote call may set for the bed or the hotend.
  virtual double max_temperature(bool bed) = 0;
};

class TolvaneRPC {
 public:
  static constexpr int RPC_PORT = 7978;
  // How many ports above the requested one are tried when it is taken.
  static constexpr int PORT_SEARCH = 100;
  // Largest request body and request head accepted.
  static constexpr size_t MAX_BODY = 256 * 1024;
  static constexpr size_t MAX_HEADER = 16 * 1024;
  // Connections served at once, and how many more are held waiting (for their request head or
  // for a worker).
  static constexpr size_t WORKERS = 8;
  static constexpr size_t MAX_WAITING = 64;
  // Time a connection has from being taken to send its whole request head, and the same while
  // all room is taken and more connections wait in the backlog.
  static constexpr int HEAD_TIME_MS = 3000;
  static constexpr int BUSY_HEAD_TIME_MS = 200;
  // Time a client has from being taken to send its whole request (and to take the answer).
  static constexpr int REQUEST_TIME_MS = 10000;
  // The same while other connections wait for a worker, and the least time a worker gives a
  // connection it took.
  static constexpr int BUSY_REQUEST_TIME_MS = 500;
  static constexpr int MIN_TURN_MS = 50;
  // How long a remote call waits for the console command it runs.
  static constexpr int COMMAND_TIME_MS = 30000;

  // Listens on 127.0.0.1 at `port`, or the next free port above it (warning "RPC server bound
  // on non-default port %d"); port 0 lets the system choose. Throws std::runtime_error when
  // it cannot listen. The server threads start at once.
  explicit TolvaneRPC(RpcConsole& console, int port = RPC_PORT);
  // Shuts down and joins. Remote calls use the console until then.
  ~TolvaneRPC();
  TolvaneRPC(const TolvaneRPC&) = delete;
  TolvaneRPC& operator=(const TolvaneRPC&) = delete;

  // Stops accepting, cuts the connections being read, waits for the calls that run, joins
  // every server thread and frees the port; safe to call more than once and from any thread
  // but the server's own (a remote call cannot stop its server: there it only stops it).
  void shutdown();
  int port() const { return port_; }

  // True when a Host header value names the loopback interface: localhost, 127.0.0.1 or [::1],
  // each with or without ":port".
  static bool loopback_host(std::string_view host);

 private:
  struct Impl;
  int port_ = 0;
  std::mutex shutdown_mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ambrel
