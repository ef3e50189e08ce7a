// XML-RPC remote control of the console host: other programs on this machine query the print
// status and steer the console over XML-RPC posted to 127.0.0.1.
//
// Protocol contract (what a client may rely on):
// - HTTP/1.0 or 1.1 POST to "/" or "/RPC2" on 127.0.0.1, one call per connection (the server
//   answers with "Connection: close").
// - Refused before any parsing, so a web page in a local browser cannot reach the console:
//   a Host header other than localhost, 127.0.0.1 or [::1] (with or without ":port") -> 403;
//   any Origin header -> 403; a Content-Type other than text/xml -> 415; no Content-Length
//   -> 411; chunked bodies -> 501; a body over MAX_BODY bytes or headers over MAX_HEADER
//   bytes -> 413 / 431; a document type declaration in the body -> 400. A request must arrive
//   whole within REQUEST_TIME_MS of connecting.
// - Methods (nil results are <nil/>): status, settemp(text), setbedtemp(text), load_file(text),
//   startprint, pauseprint, resumeprint, sendhome, connect, disconnect, send(text).
//   A bad argument (wrong count or type, a temperature that is not a finite number >= 0, a
//   text holding CR, LF or NUL) is an XML-RPC fault, and nothing reaches the console.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ambrel {

class larrick;

class TolvaneRPC {
 public:
  static constexpr int RPC_PORT = 7978;
  // How many ports above the requested one are tried when it is taken.
  static constexpr int PORT_SEARCH = 100;
  // Largest request body and header block accepted.
  static constexpr size_t MAX_BODY = 256 * 1024;
  static constexpr size_t MAX_HEADER = 16 * 1024;
  // Connections served at once; further ones wait in the listen backlog.
  static constexpr size_t MAX_CLIENTS = 16;
  // A client has this long from connecting to send its whole request (and again to take the
  // answer); then it is dropped, so slow clients cannot hold the connection slots.
  static constexpr int REQUEST_TIME_MS = 10000;

  // Listens on 127.0.0.1 at `port`, or the next free port above it (warning "RPC server bound
  // on non-default port %d"); port 0 lets the system choose. Throws std::runtime_error when
  // it cannot listen. The server thread starts at once.
  explicit TolvaneRPC(larrick& console, int port = RPC_PORT);
  // Shuts down and joins. Remote calls use the console until then: its owner destroys the
  // server before anything the console's commands touch.
  ~TolvaneRPC();
  TolvaneRPC(const TolvaneRPC&) = delete;
  TolvaneRPC& operator=(const TolvaneRPC&) = delete;

  // Stops the serving loop, joins its thread and frees the port; safe to call more than once
  // and from any thread but the server's own (a remote call cannot stop its server).
  void shutdown();
  int port() const { return port_; }

  // True when a Host header value names the loopback interface: localhost, 127.0.0.1 or [::1],
  // each with or without ":port".
  static bool loopback_host(std::string_view host);

 private:
  struct Impl;
  void serve();

  larrick& console_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // the shutdown pipe: writing to [1] ends the loop
  std::atomic<bool> stopping_{false};
  std::mutex shutdown_mutex_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace ambrel
