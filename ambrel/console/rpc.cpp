// XML-RPC remote control: a small HTTP server on a loopback socket (one thread, poll) that checks
// every request the way a local service must (a web page in a browser on this machine can reach
// 127.0.0.1 too), then hands the body to xmlrpc-c's method registry to parse the call and build
// the response. Serving HTTP here rather than through xmlrpc-c's own Abyss server is what lets
// us see the Host and Origin headers before any call runs, cap sizes before allocating, and stop
// the loop at once through a pipe.
#include "ambrel/console/rpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

#include "ambrel/console/larrick.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace {

using Clock = std::chrono::steady_clock;

// Time a refused or answered client gets to stop sending before its connection is closed
// (closing with unread data would reset the connection and lose our answer).
constexpr int DRAIN_MS = 2000;

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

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

const char* reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Internal Server Error";
  }
}

std::string http_response(int code, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nServer: ambrel\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}"
      "Connection: close\r\n\r\n{}",
      code, reason_phrase(code), content_type, body.size(), extra_headers, body);
}

std::string refusal(int code, std::string_view why, std::string_view extra_headers = {}) {
  return http_response(code, "text/plain", fmt::format("{}\n", why), extra_headers);
}

// What the request head says, once it passed the checks.
struct Head {
  size_t content_length = 0;
};

// Checks a request head (request line and header fields, without the blank line). Returns the
// refusal to send, or nothing and fills `head`.
std::optional<std::string> check_head(std::string_view text, Head& head) {
  size_t eol = text.find("\r\n");
  std::string_view request_line = text.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);

  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refusal(400, "malformed request line");
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refusal(400, "unsupported HTTP version");

  int hosts = 0, lengths = 0, types = 0;
  bool origin = false, chunked = false;
  std::string host, length, type;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return refusal(400, "folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refusal(400, "malformed header line");
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "host") {
      ++hosts;
      host = std::string(value);
    } else if (name == "origin") {
      origin = true;
    } else if (name == "content-length") {
      ++lengths;
      length = std::string(value);
    } else if (name == "content-type") {
      ++types;
      type = std::string(value);
    } else if (name == "transfer-encoding") {
      chunked = true;  // any transfer coding: we only read plain bodies of a declared length
    }
  }

  // Who may ask: a loopback Host (a page served from a rebound DNS name carries its own name
  // here) and no Origin (every browser-made POST carries one; real clients never do).
  if (hosts != 1 || !TolvaneRPC::loopback_host(host)) return refusal(403, "Host must name the loopback interface");
  if (origin) return refusal(403, "requests from web pages are refused");
  if (method != "POST") return refusal(405, "only POST is served", "Allow: POST\r\n");
  if (target != "/" && target != "/RPC2") return refusal(404, "no such path");
  if (chunked) return refusal(501, "transfer codings are not supported");
  if (lengths == 0) return refusal(411, "Content-Length required");
  if (lengths > 1 || !all_digits(length)) return refusal(400, "bad Content-Length");
  if (length.size() > 9 || std::stoul(length) > TolvaneRPC::MAX_BODY) return refusal(413, "request body too large");
  std::string media = types == 1 ? lower(trim(std::string_view(type).substr(0, type.find(';')))) : std::string();
  if (media != "text/xml") return refusal(415, "Content-Type must be text/xml");
  head.content_length = std::stoul(length);
  return std::nullopt;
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
  xmlrpc_c::registry registry;

  struct Client {
    int fd = -1;
    std::string in, out;
    size_t out_pos = 0;
    size_t head_end = 0;  // offset of the body once the head has been read
    Head head;
    enum State { reading, writing, draining } state = reading;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
};

namespace {

// The status struct of the `status` method.
xmlrpc_c::value read_status(larrick& console) {
  std::map<std::string, xmlrpc_c::value> st;
  if (auto file = console.filename.get())
    st["filename"] = xmlrpc_c::value_string(decode_utf8(*file));
  else
    st["filename"] = xmlrpc_c::value_nil();

  // (an xmlrpc_c::value takes one assignment only: each member is set once)
  auto nil_or = [](const std::optional<xmlrpc_c::value>& v) -> xmlrpc_c::value {
    return v ? *v : xmlrpc_c::value(xmlrpc_c::value_nil());
  };
  bool printing = console.p && console.p->printing;
  bool sdprinting = console.sdprinting != 0;
  std::optional<xmlrpc_c::value> progress, eta;
  if (printing) {
    auto queue = console.p->mainqueue();
    size_t length = queue ? queue->size() : 0;
    double share = length ? 100.0 * static_cast<double>(console.p->queueindex) / static_cast<double>(length) : 0.0;
    progress = xmlrpc_c::value_double(share);
  } else if (sdprinting) {
    progress = xmlrpc_c::value_double(console.percentdone);
  }
  if (printing || sdprinting) {
    if (auto times = console.get_eta()) {
      std::vector<xmlrpc_c::value> items;
      for (double v : *times) items.push_back(xmlrpc_c::value_double(v));
      eta = xmlrpc_c::value_array(items);
    }
  }
  st["progress"] = nil_or(progress);
  st["eta"] = nil_or(eta);

  std::string report = console.last_temperature_report();
  if (report.empty()) {
    st["temps"] = xmlrpc_c::value_nil();
  } else {
    std::map<std::string, xmlrpc_c::value> temps;
    for (const auto& [sensor, values] : parse_temperature_report(report)) {
      std::vector<xmlrpc_c::value> pair{xmlrpc_c::value_string(decode_utf8(values.first)),
                                        xmlrpc_c::value_string(decode_utf8(values.second))};
      temps.emplace(decode_utf8(sensor), xmlrpc_c::value_array(pair));
    }
    st["temps"] = xmlrpc_c::value_struct(temps);
  }
  st["z"] = xmlrpc_c::value_double(console.curlayer);
  return xmlrpc_c::value_struct(st);
}

// Opens a listening socket on 127.0.0.1:port; -1 with errno set when binding fails.
int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, static_cast<int>(TolvaneRPC::MAX_CLIENTS)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

TolvaneRPC::TolvaneRPC(larrick& console, int port) : console_(console), impl_(std::make_unique<Impl>()) {
  if (port < 0 || port > 65535) throw std::runtime_error(fmt::format("bad RPC port {}", port));
  // Bind first: a taken port is the usual case (another host running), so search upwards.
  int last = port == 0 ? 0 : std::min(65535, port + PORT_SEARCH - 1);
  for (int p = port; p <= last; ++p) {
    listen_fd_ = listen_loopback(p);
    if (listen_fd_ >= 0) break;
    if (errno != EADDRINUSE)
      throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", p, std::strerror(errno)));
  }
  if (listen_fd_ < 0) throw std::runtime_error(fmt::format("no free port for the RPC server in {}..{}", port, last));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  if (port != 0 && port_ != port)
    log_warning(fmt::format(fmt::runtime(TR("RPC server bound on non-default port {}")), port_));

  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("cannot create the RPC shutdown pipe: {}", std::strerror(e)));
  }

  auto& reg = impl_->registry;
  auto add = [&reg](const char* name, const char* signature, const char* help, Method::Fn fn) {
    reg.addMethod(name, xmlrpc_c::methodPtr(new Method(signature, help, std::move(fn))));
  };
  larrick& c = console_;
  // A method without arguments running one console command.
  auto command = [&](const char* name, const char* help, std::string line) {
    add(name, "n:", help, [&c, line](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
      params.verifyEnd(0);
      c.onecmd(line);
      return xmlrpc_c::value_nil();
    });
  };
  // settemp / setbedtemp: queue the G-code with the text as given, when online.
  auto temperature = [&](const char* name, const char* help, std::string gcode) {
    add(name, "n:s", help, [&c, gcode](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
      std::string text = params.getString(0);
      params.verifyEnd(1);
      if (!temperature_text(text)) bad_argument(fmt::format("not a temperature: {}", text));
      if (c.p && c.p->online) c.p->send_now(gcode + text);
      return xmlrpc_c::value_nil();
    });
  };

  add("status", "S:", "The print status: filename, progress, eta, temps and z.",
      [&c](const xmlrpc_c::paramList& params) {
        params.verifyEnd(0);
        return read_status(c);
      });
  temperature("settemp", "Sets the hotend temperature (a number as text).", "M104 S");
  temperature("setbedtemp", "Sets the bed temperature (a number as text).", "M140 S");
  add("load_file", "n:s", "Loads a G-code file.", [&c](const xmlrpc_c::paramList& params) -> xmlrpc_c::value {
    std::string file = params.getString(0);
    params.verifyEnd(1);
    if (!single_line(file)) bad_argument("a file name cannot hold a line break or NUL");
    c.onecmd("load " + file);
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
        if (c.p) c.p->send_now(text);
        return xmlrpc_c::value_nil();
      });

  thread_ = std::thread([this] { serve(); });
}

TolvaneRPC::~TolvaneRPC() {
  shutdown();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void TolvaneRPC::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (!stopping_.exchange(true)) {
    char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // A remote call cannot stop its own server; the owner joins it later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (!thread_.joinable() && listen_fd_ >= 0) {  // the port is free again at once
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

namespace {
// Whether a request body is UTF-8 text that declares no other encoding: valid UTF-8 with no NUL
// (UTF-16 and UTF-32 hold NULs for every ASCII character, and their byte order marks are not
// UTF-8), and an XML declaration, if any, naming UTF-8 or ASCII.
bool utf8_body(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return false;
  if (decode_utf8(body) != body) return false;  // decoding replaced something: not UTF-8
  if (body.substr(0, 5) != "<?xml") return true;
  size_t end = body.find("?>");
  std::string decl = to_lower(std::string(body.substr(0, end)));
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return true;
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string::npos) return false;
  size_t close = decl.find(decl[q], q + 1);
  if (close == std::string::npos) return false;
  std::string name = decl.substr(q + 1, close - q - 1);
  return name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}
}  // namespace

void TolvaneRPC::serve() {
  auto& clients = impl_->clients;
  using Client = Impl::Client;

  auto close_client = [](Client& cl) {
    ::close(cl.fd);
    cl.fd = -1;
  };
  // Queues an answer; after it is written the connection drains what the client still sends.
  auto answer = [](Client& cl, std::string response) {
    cl.out = std::move(response);
    cl.out_pos = 0;
    cl.state = Client::writing;
    cl.deadline = Clock::now() + std::chrono::milliseconds(REQUEST_TIME_MS);
  };
  // Runs the call once the whole body is in.
  auto process = [this, &answer](Client& cl) {
    std::string body = cl.in.substr(cl.head_end, cl.head.content_length);
    // Only UTF-8 (or its ASCII subset) is read: in any other encoding the checks below could not
    // see what the parser will.
    if (!utf8_body(body)) {
      answer(cl, refusal(400, "only UTF-8 requests are accepted"));
      return;
    }
    // XML-RPC needs no document type; refusing it keeps entity expansion out of the parser.
    if (body.find("<!DOCTYPE") != std::string::npos || body.find("<!ENTITY") != std::string::npos) {
      answer(cl, refusal(400, "document type declarations are not accepted"));
      return;
    }
    std::string response;
    try {
      impl_->registry.processCall(body, &response);
    } catch (const std::exception& e) {
      answer(cl, refusal(400, e.what()));
      return;
    }
    answer(cl, http_response(200, "text/xml", response));
  };
  auto on_readable = [&](Client& cl) {
    char buf[8192];
    ssize_t n = ::recv(cl.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_client(cl);
      return;
    }
    if (n == 0) {  // the client is gone (or finished sending while we drain)
      close_client(cl);
      return;
    }
    if (cl.state == Client::draining) return;  // discarded
    cl.in.append(buf, static_cast<size_t>(n));
    if (cl.head_end == 0) {
      size_t end = cl.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (cl.in.size() > MAX_HEADER) answer(cl, refusal(431, "request head too large"));
        return;
      }
      if (end > MAX_HEADER) {
        answer(cl, refusal(431, "request head too large"));
        return;
      }
      if (auto refused = check_head(std::string_view(cl.in).substr(0, end), cl.head)) {
        answer(cl, std::move(*refused));
        return;
      }
      cl.head_end = end + 4;
    }
    if (cl.in.size() - cl.head_end >= cl.head.content_length) process(cl);
  };
  auto on_writable = [&](Client& cl) {
    ssize_t n = ::send(cl.fd, cl.out.data() + cl.out_pos, cl.out.size() - cl.out_pos, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_client(cl);
      return;
    }
    cl.out_pos += static_cast<size_t>(n);
    if (cl.out_pos == cl.out.size()) {
      ::shutdown(cl.fd, SHUT_WR);
      cl.state = Client::draining;
      cl.in.clear();
      cl.in.shrink_to_fit();
      cl.out.clear();
      cl.deadline = Clock::now() + std::chrono::milliseconds(DRAIN_MS);
    }
  };

  try {
    std::vector<pollfd> fds;
    while (!stopping_) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, static_cast<short>(clients.size() < MAX_CLIENTS ? POLLIN : 0), 0});
      auto now = Clock::now();
      int timeout = -1;
      for (auto& cl : clients) {
        fds.push_back({cl.fd, static_cast<short>(cl.state == Client::writing ? POLLOUT : POLLIN), 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cl.deadline - now).count();
        int ms = static_cast<int>(std::max<long long>(0, left) + 1);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
      }
      if (fds[0].revents) break;
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& cl = clients[i];
        short ev = fds[i + 2].revents;
        if (ev & (POLLERR | POLLNVAL)) {
          close_client(cl);
        } else if (ev & POLLOUT) {
          on_writable(cl);
        } else if (ev & (POLLIN | POLLHUP)) {
          on_readable(cl);
        }
        if (cl.fd >= 0 && Clock::now() >= cl.deadline) close_client(cl);
      }
      clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& cl) { return cl.fd < 0; }),
                    clients.end());
      if (fds[1].revents & POLLIN) {
        while (clients.size() < MAX_CLIENTS) {
          int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          Client cl;
          cl.fd = fd;
          cl.deadline = Clock::now() + std::chrono::milliseconds(REQUEST_TIME_MS);
          clients.push_back(std::move(cl));
        }
      }
    }
  } catch (const std::exception& e) {
    log_error(fmt::format(fmt::runtime(TR("The RPC server stopped: {}")), e.what()));
  } catch (...) {
    log_error(TR("The RPC server stopped after an unknown error"));
  }
  for (auto& cl : clients)
    if (cl.fd >= 0) ::close(cl.fd);
  clients.clear();
}

}  // namespace ambrel
