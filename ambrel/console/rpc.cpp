// XML-RPC remote control over cpp-httplib. The library parses the request line and header
// fields, reads the body under its payload cap, routes and writes the answer; xmlrpc-c parses
// the call and builds the response. Around the library sit the pieces a local service needs and
// the library leaves to its user:
// - our own accept loop watches new connections with poll until their request head is in, so
//   connections that send nothing never hold a worker, and it bounds how many it holds without
//   ever dropping one that waits for a worker (see Reception);
// - every connection is read through our own stream, which holds it to a deadline counted
//   from being taken (the library's own timeouts are per read, so a client trickling one byte
//   at a time could keep a worker for ever), caps the request head, and stops at once on
//   shutdown;
// - our own bounded worker pool tells the streams when connections wait for a worker, and the
//   deadline then shrinks, so clients that hold their requests open cannot starve real ones;
// - the head checks (Host, Origin, type, length) run before the library reads any body.
#include "ambrel/console/rpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time a client gets, after its answer, to stop sending before its connection is closed
// (closing with unread data would reset the connection and could lose the answer).
constexpr int DRAIN_MS = 2000;
// Connections the kernel queues while the server holds all it takes (the system may cap it).
// Past it the kernel drops connection attempts and clients try again, up to seconds later, so
// it is far larger than any flood the server must outlast.
constexpr int LISTEN_BACKLOG = 1024;
// How much is read from a socket at once.
constexpr size_t READ_CHUNK = 4096;
// When the process has run out of descriptors, the accept loop tries again after this long
// (or as soon as a connection closes).
constexpr int NO_DESCRIPTORS_RETRY_MS = 1000;

std::string lower(std::string_view s) { return to_lower(std::string(s)); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that may go to the console or the printer as one line.
bool single_line(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A temperature argument: digits with at most one decimal point, reading as a finite number
// >= 0. Signs, exponents, "nan" and "inf" never reach the firmware.
bool temperature_text(std::string_view s) {
  if (s.empty() || std::count(s.begin(), s.end(), '.') > 1) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  auto v = parse_double(s);
  return v && std::isfinite(*v) && *v >= 0;
}

[[noreturn]] void bad_argument(const std::string& message) {
  throw xmlrpc_c::fault(message, xmlrpc_c::fault::CODE_TYPE);
}

// Whether a request body is UTF-8 text that declares no other encoding: valid UTF-8 with no NUL
// (UTF-16 and UTF-32 hold NULs for every ASCII character, and their byte order marks are not
// UTF-8), and an XML declaration, if any, naming UTF-8 or ASCII.
bool utf8_body(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return false;
  if (decode_utf8(body) != body) return false;  // decoding replaced something: not UTF-8
  if (body.substr(0, 5) != "<?xml") return true;
  size_t end = body.find("?>");
  std::string decl = lower(body.substr(0, end));
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return true;
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string::npos) return false;
  size_t close = decl.find(decl[q], q + 1);
  if (close == std::string::npos) return false;
  std::string name = decl.substr(q + 1, close - q - 1);
  return name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}

// One remote method: a function of the parameter list. Exceptions other than faults become
// internal-error faults so that nothing escapes into the registry.
class Method : public xmlrpc_c::method {
 public:
  using Fn = std::function<xmlrpc_c::value(const xmlrpc_c::paramList&)>;
  Method(const char* signature, const char* help, Fn fn) : fn_(std::move(fn)) {
    _signature = signature;
    _help = help;
  }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    try {
      *result = fn_(params);
    } catch (const xmlrpc_c::fault&) {
      throw;
    } catch (const std::exception& e) {
      throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_INTERNAL);
    }
  }

 private:
  Fn fn_;
};

// The status struct of the `status` method (an xmlrpc_c::value takes one assignment only, so
// each member is built whole).
xmlrpc_c::value status_value(const StatusSnapshot& s) {
  auto nil = [] { return xmlrpc_c::value(xmlrpc_c::value_nil()); };
  std::map<std::string, xmlrpc_c::value> st;
  st.emplace("filename", s.filename ? xmlrpc_c::value(xmlrpc_c::value_string(decode_utf8(*s.filename))) : nil());
  st.emplace("progress", s.progress ? xmlrpc_c::value(xmlrpc_c::value_double(*s.progress)) : nil());
  if (s.eta) {
    std::vector<xmlrpc_c::value> items;
    for (double v : *s.eta) items.push_back(xmlrpc_c::value_double(v));
    st.emplace("eta", xmlrpc_c::value_array(items));
  } else {
    st.emplace("eta", nil());
  }
  if (s.temps) {
    std::map<std::string, xmlrpc_c::value> temps;
    for (const auto& [sensor, values] : *s.temps) {
      std::vector<xmlrpc_c::value> pair{xmlrpc_c::value_string(decode_utf8(values.first)),
                                        xmlrpc_c::value_string(decode_utf8(values.second))};
      temps.emplace(decode_utf8(sensor), xmlrpc_c::value_array(pair));
    }
    st.emplace("temps", xmlrpc_c::value_struct(temps));
  } else {
    st.emplace("temps", nil());
  }
  st.emplace("z", xmlrpc_c::value_double(s.z));
  return xmlrpc_c::value_struct(st);
}

void refuse(httplib::Response& res, int code, std::string_view why) {
  res.status = code;
  res.set_content(fmt::format("{}\n", why), "text/plain");
}

// How many header fields of this name the head being served on this thread holds as it came,
// empty ones included (defined with the connection below).
size_t raw_field_count(std::string_view name);

// Checks a request head before any body is read; true when it was refused (the answer is in
// `res`). A web page in a local browser can post to 127.0.0.1 too: a page served from a
// rebound DNS name carries its own name as Host, and every browser-made POST carries an Origin
// (real clients never do). Fields are counted as they came, since the library drops empty ones.
bool refuse_head(const httplib::Request& req, httplib::Response& res) {
  auto fields = [&](const char* name) { return std::max(req.get_header_value_count(name), raw_field_count(name)); };
  if (fields("Host") != 1 || !TolvaneRPC::loopback_host(trim(req.get_header_value("Host")))) {
    refuse(res, 403, "Host must name the loopback interface");
    return true;
  }
  if (fields("Origin") > 0) {
    refuse(res, 403, "requests from web pages are refused");
    return true;
  }
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    refuse(res, 405, "only POST is served");
    return true;
  }
  if (req.path != "/" && req.path != "/RPC2") {
    refuse(res, 404, "no such path");
    return true;
  }
  if (fields("Transfer-Encoding") > 0) {  // any transfer coding: only plain bodies of a declared length
    refuse(res, 501, "transfer codings are not supported");
    return true;
  }
  size_t lengths = fields("Content-Length");
  if (lengths == 0) {
    refuse(res, 411, "Content-Length required");
    return true;
  }
  std::string length(trim(req.get_header_value("Content-Length")));
  if (lengths > 1 || !all_digits(length)) {
    refuse(res, 400, "bad Content-Length");
    return true;
  }
  if (length.size() > 9 || std::stoul(length) > TolvaneRPC::MAX_BODY) {
    refuse(res, 413, "request body too large");
    return true;
  }
  std::string type = req.get_header_value("Content-Type");
  std::string media = fields("Content-Type") == 1 ? lower(trim(type.substr(0, type.find(';')))) : "";
  if (media != "text/xml") {
    refuse(res, 415, "Content-Type must be text/xml");
    return true;
  }
  // The library would inflate a compressed body past the payload cap.
  if (req.has_header("Content-Encoding") && lower(trim(req.get_header_value("Content-Encoding"))) != "identity") {
    refuse(res, 415, "content codings are not accepted");
    return true;
  }
  return false;
}

// What the server threads share: the shutdown signal, and whether connections wait for a
// worker (the "pressure" pipe holds a byte while they do, so a stream waiting for its client
// wakes when its deadline shrinks).
class Gate {
 public:
  Gate() {
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(pressure_, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      close_all();
      throw std::runtime_error(fmt::format("cannot create the RPC server's pipes: {}", std::strerror(e)));
    }
  }
  ~Gate() { close_all(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void stop() {
    if (!stopping_.exchange(true)) put(stop_[1]);
  }
  bool stopping() const { return stopping_; }
  int stop_fd() const { return stop_[0]; }
  int pressure_fd() const { return pressure_[0]; }
  bool busy() const { return waiting_ > 0; }
  // How many connections wait for a worker (the pool calls this under its lock).
  void set_waiting(size_t n) {
    std::lock_guard lock(mutex_);
    waiting_ = n;
    if (n > 0 && !signalled_) {
      put(pressure_[1]);
      signalled_ = true;
    } else if (n == 0 && signalled_) {
      char byte;
      while (::read(pressure_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      signalled_ = false;
    }
  }

 private:
  static void put(int fd) {
    char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void close_all() {
    for (int fd : {stop_[0], stop_[1], pressure_[0], pressure_[1]})
      if (fd >= 0) ::close(fd);
  }

  int stop_[2] = {-1, -1}, pressure_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> waiting_{0};
  std::mutex mutex_;
  bool signalled_ = false;
};

class Connection;

// The connection being served on this thread (the error handler asks it why a head failed).
thread_local Connection* tls_connection = nullptr;
// The server whose thread this is (a remote call cannot join its own server).
thread_local const void* tls_serving = nullptr;

// One client connection as the HTTP library reads and writes it: first what the accept loop
// already read of it, then the socket. Reads wait at most until the connection's deadline,
// writes until the answer's; both end at once on shutdown.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const Gate& gate, Clock::time_point accepted, std::string received)
      : fd_(fd), gate_(gate), accepted_(accepted), taken_(Clock::now()), buf_(std::move(received)) {}

  bool is_readable() const override { return pos_ < buf_.size() || wait_readable(); }
  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (head_too_large_) return -1;
    while (pos_ == buf_.size()) {
      if (!wait_readable()) return -1;
      buf_.resize(READ_CHUNK);
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      pos_ = 0;
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
    }
    size_t k = std::min(size, buf_.size() - pos_);
    // Keep the head up to its blank line; past the cap the request is refused.
    for (size_t i = 0; i < k && !head_done_; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
      head_done_ = (tail_ & 0xffffffffu) == 0x0d0a0d0au;
      head_ += buf_[pos_ + i];
      if (head_.size() > TolvaneRPC::MAX_HEADER && !head_done_) {
        head_too_large_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = Clock::now() + milliseconds(TolvaneRPC::REQUEST_TIME_MS);
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!wait_for(POLLOUT, *write_deadline_)) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  bool head_too_large() const { return head_too_large_; }

  // How many header fields of this name the head holds, as it came: the library drops a field
  // with an empty value, which the head checks must still see. Blanks before the colon, which
  // HTTP does not allow, still count as the name.
  size_t field_count(std::string_view name) const {
    size_t count = 0;
    std::string_view head = head_;
    size_t at = head.find('\n');  // past the request line
    while (at != std::string_view::npos) {
      std::string_view line = head.substr(at + 1);
      at = head.find('\n', at + 1);
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;  // the end of the head
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == lower(name)) ++count;
    }
    return count;
  }

  // After the answer: no more writing, and what the client still sends is read and dropped
  // until it closes, so that closing cannot reset the connection under the answer. While
  // connections wait for a worker only what has already arrived is dropped.
  void finish() {
    ::shutdown(fd_, SHUT_WR);
    draining_since_ = Clock::now();
    char sink[READ_CHUNK];
    while (wait_readable()) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
  }

 private:
  // Until when the request may keep arriving (or, after the answer, the client's last bytes).
  Clock::time_point read_deadline(bool busy) const {
    if (draining_since_) return *draining_since_ + milliseconds(busy ? 0 : DRAIN_MS);
    auto limit = milliseconds(busy ? TolvaneRPC::BUSY_REQUEST_TIME_MS : TolvaneRPC::REQUEST_TIME_MS);
    return std::max(accepted_ + limit, taken_ + milliseconds(TolvaneRPC::MIN_TURN_MS));
  }
  Clock::time_point write_deadline() const {
    return write_deadline_.value_or(Clock::now() + milliseconds(TolvaneRPC::REQUEST_TIME_MS));
  }
  static int poll_timeout(Clock::time_point until) {
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, TolvaneRPC::REQUEST_TIME_MS));
  }

  // Waits for the client's next bytes (or its end); false past the deadline or on shutdown.
  // While nobody waits for a worker the pressure pipe is watched too: when it fills, the
  // deadline shrinks.
  bool wait_readable() const {
    for (;;) {
      bool busy = gate_.busy();
      pollfd fds[3] = {{fd_, POLLIN, 0}, {gate_.stop_fd(), POLLIN, 0}, {gate_.pressure_fd(), POLLIN, 0}};
      int r = ::poll(fds, busy ? 2 : 3, poll_timeout(read_deadline(busy)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;  // bytes, end or error: recv tells which
      if (r == 0 && Clock::now() >= read_deadline(busy)) return false;
    }
  }

  bool wait_for(short events, Clock::time_point until) const {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {gate_.stop_fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, poll_timeout(until));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
      if (Clock::now() >= until) return false;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET) {
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      port = ntohs(a.sin_port);
    } else {
      port = 0;
    }
    ip = text;
  }

  int fd_;
  const Gate& gate_;
  Clock::time_point accepted_, taken_;
  std::optional<Clock::time_point> write_deadline_, draining_since_;
  std::string buf_;
  size_t pos_ = 0;
  std::string head_;
  uint32_t tail_ = 0;
  bool head_done_ = false, head_too_large_ = false;
};

size_t raw_field_count(std::string_view name) { return tls_connection ? tls_connection->field_count(name) : 0; }

// A connection whose request head is in (or that must be answered for another reason): it
// waits for a worker with what the accept loop read of it.
struct Arrival {
  int fd = -1;
  Clock::time_point accepted;
  std::string received;
};

// The accept loop and the workers. The loop holds at most MAX_WAITING connections that wait,
// for their request head or for a worker; it watches them with poll and reads what they send,
// so a connection that sends nothing costs a descriptor, never a worker. A connection whose
// head is in joins the workers' queue, which serves them in the order their heads came.
// Nothing that waits for a worker is ever dropped: connections beyond the limit stay in the
// kernel's backlog until there is room, and room is made only by idle connections, those
// without a whole head, HEAD_TIME_MS after they were taken, or, while more connections wait
// in the backlog, the one taken longest ago once it has had BUSY_HEAD_TIME_MS.
class Reception {
 public:
  using Serve = std::function<void(Arrival&)>;  // answers one connection (and does not close it)

  Reception(int listen_fd, Gate& gate, const void* server, Serve serve)
      : listen_fd_(listen_fd), gate_(gate), serve_(std::move(serve)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error(fmt::format("cannot create the RPC server's pipes: {}", std::strerror(errno)));
    try {
      workers_.reserve(TolvaneRPC::WORKERS);
      for (size_t i = 0; i < TolvaneRPC::WORKERS; ++i)
        workers_.emplace_back([this, server] {
          tls_serving = server;
          guarded([this] { work(); });
        });
      lobby_ = std::thread([this, server] {
        tls_serving = server;
        guarded([this] { accept_loop(); });
      });
    } catch (...) {
      join();
      throw;
    }
  }
  ~Reception() { join(); }
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  // Joins every thread (the gate must be stopped first, or be stopped by the caller next) and
  // closes the connections that still wait.
  void join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    wake();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    if (lobby_.joinable()) lobby_.join();
    for (Idle& c : idle_) ::close(c.fd);
    idle_.clear();
    for (Arrival& a : ready_) ::close(a.fd);
    ready_.clear();
    for (int& fd : wake_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  }

 private:
  // A connection the accept loop watches until its head is in.
  struct Idle {
    int fd;
    Clock::time_point accepted;
    std::string received;
  };
  enum class Input { more, ready, closed };

  // A thread root: what escapes is reported, and the thread ends.
  template <class Fn>
  void guarded(Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_error(fmt::format(fmt::runtime(TR("The RPC server stopped: {}")), e.what()));
    } catch (...) {
      log_error(TR("The RPC server stopped after an unknown error"));
    }
  }

  void wake() {
    char byte = 1;
    while (wake_[1] >= 0 && ::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void work() {
    for (;;) {
      Arrival a;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        a = std::move(ready_.front());
        ready_.pop_front();
        --held_;
        gate_.set_waiting(ready_.size());
      }
      wake();  // room for one more
      serve_(a);
      ::close(a.fd);
      if (out_of_descriptors_) wake();
    }
  }

  // Reads what the connection has sent; `ready` once its head is in (or is too large, or the
  // client ended it after sending something: the worker answers what it can).
  static Input take_input(Idle& c) {
    char chunk[READ_CHUNK];
    for (;;) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Input::more : Input::closed;
      if (n == 0) return c.received.empty() ? Input::closed : Input::ready;
      size_t from = c.received.size() < 3 ? 0 : c.received.size() - 3;
      c.received.append(chunk, static_cast<size_t>(n));
      if (c.received.find("\r\n\r\n", from) != std::string::npos || c.received.size() > TolvaneRPC::MAX_HEADER)
        return Input::ready;
    }
  }

  // Hands the connection to the workers.
  void to_workers(Idle&& c) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back({c.fd, c.accepted, std::move(c.received)});
      gate_.set_waiting(ready_.size());
    }
    cv_.notify_one();
  }

  void close_idle(size_t i) {
    ::close(idle_[i].fd);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    std::lock_guard lock(mutex_);
    --held_;
  }

  // Reads connection i; false when it left the accept loop's watch.
  bool watch(size_t i) {
    switch (take_input(idle_[i])) {
      case Input::more:
        return true;
      case Input::ready:
        to_workers(std::move(idle_[i]));
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return false;
      case Input::closed:
        close_idle(i);
        return false;
    }
    return false;
  }

  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  bool backlog() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Takes connections from the backlog while there is room; false when the socket failed.
  bool accept_some() {
    while (!out_of_descriptors_ && held() < TolvaneRPC::MAX_WAITING) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          std::lock_guard lock(mutex_);
          ++held_;
        }
        idle_.push_back({fd, Clock::now(), {}});
        watch(idle_.size() - 1);  // the request usually came with the connection
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return true;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          if (!out_of_descriptors_.exchange(true))
            log_warning(fmt::format(fmt::runtime(TR("The RPC server cannot take more connections: {}")),
                                    std::strerror(errno)));
          out_of_descriptors_since_ = Clock::now();
          return true;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
          return false;
        default:  // the client gave up before it was taken, and the like
          continue;
      }
    }
    return true;
  }

  void accept_loop() {
    bool failed = false;
    while (!gate_.stopping() && !failed) {
      auto now = Clock::now();
      // idle ones past their time (the oldest are first)
      while (!idle_.empty() && now >= idle_.front().accepted + milliseconds(TolvaneRPC::HEAD_TIME_MS))
        if (watch(0)) close_idle(0);
      if (out_of_descriptors_ && now >= out_of_descriptors_since_ + milliseconds(NO_DESCRIPTORS_RETRY_MS))
        out_of_descriptors_ = false;
      // full while more wait to be taken: the idle one taken longest ago makes room once it
      // has had its turn
      bool pressed = false;
      while (!failed && held() >= TolvaneRPC::MAX_WAITING && backlog()) {
        pressed = true;
        if (idle_.empty() || now < idle_.front().accepted + milliseconds(TolvaneRPC::BUSY_HEAD_TIME_MS)) break;
        if (watch(0)) close_idle(0);
        if (!accept_some()) failed = true;
      }
      if (!failed && !accept_some()) failed = true;
      if (failed) break;
      pressed = pressed && held() >= TolvaneRPC::MAX_WAITING;

      std::vector<pollfd> fds{{gate_.stop_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The backlog is watched while there is room, or to see it fill; once it is known to
      // hold connections, the wait is for the idle ones' turns to end instead.
      bool listening = !out_of_descriptors_ && !pressed;
      if (listening) fds.push_back({listen_fd_, POLLIN, 0});
      size_t first_idle = fds.size();
      for (const Idle& c : idle_) fds.push_back({c.fd, POLLIN, 0});
      std::optional<Clock::time_point> until;
      auto sooner = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
      if (!idle_.empty()) {
        sooner(idle_.front().accepted + milliseconds(TolvaneRPC::HEAD_TIME_MS));
        if (pressed) sooner(idle_.front().accepted + milliseconds(TolvaneRPC::BUSY_HEAD_TIME_MS));
      }
      if (out_of_descriptors_) sooner(out_of_descriptors_since_ + milliseconds(NO_DESCRIPTORS_RETRY_MS));
      int timeout = -1;
      if (until)
        timeout = static_cast<int>(
            std::clamp<long long>(std::chrono::ceil<milliseconds>(*until - Clock::now()).count(), 0, 60000));
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        log_error(fmt::format(fmt::runtime(TR("The RPC server stopped: {}")), std::strerror(errno)));
        failed = true;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents) {
        char sink[64];
        while (::read(wake_[0], sink, sizeof sink) > 0) {
        }
        out_of_descriptors_ = false;
      }
      // newest first, so erasing keeps the indices of those still to read
      for (size_t k = fds.size(); k-- > first_idle;)
        if (fds[k].revents) watch(k - first_idle);
    }
    if (failed && !gate_.stopping()) log_error(TR("The RPC server stopped accepting connections"));
    for (Idle& c : idle_) ::close(c.fd);
    std::lock_guard lock(mutex_);
    held_ -= idle_.size();
    idle_.clear();
  }

  int listen_fd_;
  Gate& gate_;
  Serve serve_;
  int wake_[2] = {-1, -1};
  std::vector<Idle> idle_;  // the accept loop's own, in the order they were taken
  std::atomic<bool> out_of_descriptors_{false};
  Clock::time_point out_of_descriptors_since_;  // the accept loop's own
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Arrival> ready_;  // heads in, waiting for a worker, in order
  size_t held_ = 0;            // connections taken and not yet with a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread lobby_;
};

// The HTTP server: routing and the handlers. It reads and writes through a Connection and never
// accepts connections itself.
class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(const Gate& gate) : gate_(gate) {}

  // Answers the one request of a connection, then drains it (the caller closes it).
  void serve(Arrival& a) {
    if (gate_.stopping()) return;
    try {
      Connection connection(a.fd, gate_, a.accepted, std::move(a.received));
      tls_connection = &connection;
      bool closed = true;
      process_request(connection, true, closed, {});
      tls_connection = nullptr;
      connection.finish();
    } catch (const std::exception& e) {
      tls_connection = nullptr;
      log_error(fmt::format(fmt::runtime(TR("An RPC request failed: {}")), e.what()));
    } catch (...) {
      tls_connection = nullptr;
      log_error(TR("An RPC request failed after an unknown error"));
    }
  }

 private:
  const Gate& gate_;
};

// Opens a listening socket on 127.0.0.1:port; -1 with errno set when binding fails. The socket
// does not block: the accept loop waits in poll and takes what is there.
int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Makes the HTTP server without letting its constructor change the process's SIGPIPE
// handling (it ignores the signal for everyone; our writes use MSG_NOSIGNAL instead).
std::unique_ptr<HttpServer> make_http_server(const Gate& gate) {
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  auto server = std::make_unique<HttpServer>(gate);
  ::sigaction(SIGPIPE, &before, nullptr);
  return server;
}

}  // namespace

bool TolvaneRPC::loopback_host(std::string_view host) {
  std::string h = lower(host);
  std::string_view name = h, port;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = std::string_view(h).substr(0, close + 1);
    std::string_view after = std::string_view(h).substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
  } else if (size_t colon = h.find(':'); colon != std::string::npos) {
    name = std::string_view(h).substr(0, colon);
    port = std::string_view(h).substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  if (port.size() > 5) return false;
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

struct TolvaneRPC::Impl {
  explicit Impl(RpcConsole& c) : console(c), server(make_http_server(gate)) {}
  void register_methods();

  RpcConsole& console;
  xmlrpc_c::registry registry;
  Gate gate;
  std::unique_ptr<HttpServer> server;
  int listen_fd = -1;                    // shut down to refuse connections at once, closed after the join
  std::unique_ptr<Reception> reception;  // the accept loop and the workers
};

void TolvaneRPC::Impl::register_methods() {
  auto add = [this](const char* name, const char* signature, const char* help, Method::Fn fn) {
    registry.addMethod(name, xmlrpc_c::methodPtr(new Method(signature, help, std::move(fn))));
  };
  RpcConsole& c = console;
  // Runs one console command line, waiting at most COMMAND_TIME_MS.
  auto run = [&c](const std::string& line) {
    if (!c.submit(line, milliseconds(COMMAND_TIME_MS)))
      throw xmlrpc_c::fault(fmt::format("the console did not finish \"{}\" within {} s", line, COMMAND_TIME_MS / 1000),
                            xmlrpc_c::fault::CODE_INTERNAL);
  };
  // A method without arguments running one console command.
  auto command = [&](const char* name, const char* help, std::string line) {
    add(name, "n:", help, [run, line](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
      params.verifyEnd(0);
      run(line);
      return xmlrpc_c::value_nil();
    });
  };
  // settemp / setbedtemp: queue the G-code with the text as given, when online and not above
  // the console's maximum for the heater.
  auto temperature = [&](const char* name, const char* help, std::string gcode, bool bed) {
    add(name, "n:s", help, [&c, gcode, bed](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
      std::string text = params.getString(0);
      params.verifyEnd(1);
      if (!temperature_text(text)) bad_argument(fmt::format("not a temperature: {}", text));
      double limit = c.max_temperature(bed);
      if (*parse_double(text) > limit)
        bad_argument(fmt::format("{} is above the highest {} temperature allowed, {}", text, bed ? "bed" : "hotend",
                                 format_number(limit)));
      c.send_now(gcode + text, true);
      return xmlrpc_c::value_nil();
    });
  };

  add("status", "S:", "The print status: filename, progress, eta, temps and z.",
      [&c](const xmlrpc_c::paramList& params) {
        params.verifyEnd(0);
        return status_value(c.status());
      });
  temperature("settemp", "Sets the hotend temperature (a number as text).", "M104 S", false);
  temperature("setbedtemp", "Sets the bed temperature (a number as text).", "M140 S", true);
  add("load_file", "n:s", "Loads a G-code file.", [run](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
    std::string file = params.getString(0);
    params.verifyEnd(1);
    if (!single_line(file)) bad_argument("a file name cannot hold a line break or NUL");
    run("load " + file);
    return xmlrpc_c::value_nil();
  });
  command("startprint", "Starts printing the loaded file.", "print");
  command("pauseprint", "Pauses the print.", "pause");
  command("resumeprint", "Resumes a paused print.", "resume");
  command("sendhome", "Homes all axes.", "home");
  command("connect", "Connects to the printer.", "connect");
  command("disconnect", "Disconnects from the printer.", "disconnect");
  add("send", "n:s", "Sends a command to the printer ahead of the print.",
      [&c](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
        std::string text = params.getString(0);
        params.verifyEnd(1);
        if (!single_line(text)) bad_argument("a command cannot hold a line break or NUL");
        c.send_now(text, false);
        return xmlrpc_c::value_nil();
      });

  // HTTP: the head checks before any body is read, then the call.
  httplib::Server& http = *server;
  http.set_payload_max_length(MAX_BODY);
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    return refuse_head(req, res) ? httplib::Server::HandlerResponse::Handled
                                 : httplib::Server::HandlerResponse::Unhandled;
  });
  // The library answers "100 Continue" before routing; a refused head is answered instead.
  http.set_expect_100_continue_handler(
      [](const httplib::Request& req, httplib::Response& res) { return refuse_head(req, res) ? res.status : 100; });
  // A head the stream cut at its cap reaches here as the library's 400.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 400 && tls_connection && tls_connection->head_too_large()) {
      refuse(res, 431, "request head too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  auto call = [this](const httplib::Request& req, httplib::Response& res) {
    // Only UTF-8 (or its ASCII subset) is read: in any other encoding the check below could not
    // see what the parser will.
    if (!utf8_body(req.body)) return refuse(res, 400, "only UTF-8 requests are accepted");
    // XML-RPC needs no document type; refusing it keeps entity expansion out of the parser.
    if (req.body.find("<!DOCTYPE") != std::string::npos || req.body.find("<!ENTITY") != std::string::npos)
      return refuse(res, 400, "document type declarations are not accepted");
    std::string response;
    try {
      registry.processCall(req.body, &response);
    } catch (const std::exception& e) {
      return refuse(res, 400, e.what());
    }
    res.set_content(response, "text/xml");
  };
  http.Post("/", call);
  http.Post("/RPC2", call);
}

TolvaneRPC::TolvaneRPC(RpcConsole& console, int port) : impl_(std::make_unique<Impl>(console)) {
  if (port < 0 || port > 65535) throw std::runtime_error(fmt::format("bad RPC port {}", port));
  Impl& im = *impl_;
  // Bind first: a taken port is the usual case (another host running), so search upwards.
  int last = port == 0 ? 0 : std::min(65535, port + PORT_SEARCH - 1);
  for (int p = port; p <= last; ++p) {
    im.listen_fd = listen_loopback(p);
    if (im.listen_fd >= 0) break;
    if (errno != EADDRINUSE)
      throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", p, std::strerror(errno)));
  }
  if (im.listen_fd < 0) throw std::runtime_error(fmt::format("no free port for the RPC server in {}..{}", port, last));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  if (port != 0 && port_ != port)
    log_warning(fmt::format(fmt::runtime(TR("RPC server bound on non-default port {}")), port_));

  try {
    im.register_methods();
    im.reception = std::make_unique<Reception>(im.listen_fd, im.gate, &im, [&im](Arrival& a) { im.server->serve(a); });
  } catch (...) {
    im.gate.stop();
    im.reception.reset();
    ::close(im.listen_fd);
    throw;
  }
}

TolvaneRPC::~TolvaneRPC() { shutdown(); }

void TolvaneRPC::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  Impl& im = *impl_;
  im.gate.stop();  // ends the accept loop and every wait of the connections being served
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);  // new connections are refused from here on
  if (tls_serving == &im) return;                              // a server thread cannot join itself: its owner does
  if (im.reception) im.reception->join();
  if (im.listen_fd >= 0) ::close(im.listen_fd);  // the port is free again at once
  im.listen_fd = -1;
}

}  // namespace ambrel
