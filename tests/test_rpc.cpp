// XML-RPC remote control: the server on a scripted console (Python's own client, raw HTTP for
// what a web page or a slow client could send, the port search), then end to end through a
// real console and printer link.
#include "ambrel/console/rpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/console/larrick.hpp"
#include "ambrel/console/larrick_remote.hpp"
#include "console_fixture.hpp"

using namespace ambrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string CLIENT = std::string(AMBREL_SOURCE_DIR) + "/tests/rpc_client.py";

// The system's interpreter when there is one (it starts faster than a version manager's shim).
const std::string PYTHON = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";

bool have_python() { return std::system((PYTHON + " -c 'import xmlrpc.client' >/dev/null 2>&1").c_str()) == 0; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A listening socket on 127.0.0.1:port (another program holding the port); -1 when taken. It
// binds as the server does, so a port left in TIME_WAIT by earlier connections counts as free.
int hold_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a safety limit: the server answers or closes well before
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += size_t(n);
  }
}

// Everything the server sends until it closes.
std::string read_answer(int fd) {
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  return answer;
}

// Sends a raw request and returns the whole answer.
std::string http(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  std::string answer = read_answer(fd);
  ::close(fd);
  return answer;
}

std::string xml_call(const std::string& method, const std::string& arg) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params><param><value><string>" +
         arg + "</string></value></param></params></methodCall>";
}

// A well-formed call to `port`, head and body.
std::string post(int port, const std::string& body) {
  return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs the Python client; one JSON line per call.
std::vector<std::string> client(int port, const std::vector<std::string>& calls) {
  std::vector<std::string> words{PYTHON, CLIENT, std::to_string(port)};
  words.insert(words.end(), calls.begin(), calls.end());
  ChildProcess child = spawn_words(words, Redirect::pipe, Redirect::to_stdout);
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0);
  return lines;
}

const std::string NIL = R"({"result": null})";
std::string fault(int code, const std::string& message) {
  return "{\"fault\": " + std::to_string(code) + ", \"message\": \"" + message + "\"}";
}

// A console that records what the server asks of it.
struct ScriptedConsole : RpcConsole {
  std::mutex m;
  StatusSnapshot snapshot;
  bool finishes = true;             // whether submitted lines finish in time
  std::vector<std::string> lines;   // submitted command lines
  std::vector<std::string> sent;    // lines for the printer ("(online) " when only then)
  std::function<void()> on_submit;  // runs inside submit
  std::chrono::milliseconds status_time{0};  // how long working out the status takes
  double max_hotend = 250, max_bed = 150;

  StatusSnapshot status() override {
    std::this_thread::sleep_for(status_time);
    std::lock_guard lock(m);
    return snapshot;
  }
  bool submit(const std::string& line, std::chrono::milliseconds timeout) override {
    EXPECT_EQ(timeout.count(), TolvaneRPC::COMMAND_TIME_MS);
    std::function<void()> hook;
    {
      std::lock_guard lock(m);
      lines.push_back(line);
      hook = on_submit;
    }
    if (hook) hook();
    std::lock_guard lock(m);
    return finishes;
  }
  void send_now(const std::string& line, bool only_online) override {
    std::lock_guard lock(m);
    sent.push_back(only_online ? "(online) " + line : line);
  }
  double max_temperature(bool bed) override { return bed ? max_bed : max_hotend; }
  std::vector<std::string> submitted() {
    std::lock_guard lock(m);
    return lines;
  }
  std::vector<std::string> to_printer() {
    std::lock_guard lock(m);
    return sent;
  }
};

struct RpcServer : ::testing::Test {
  ScriptedConsole console;
};

}  // namespace

TEST_F(RpcServer, PythonClientCallsEveryMethod) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  TolvaneRPC server(console, 0);
  int idle = connect_to(server.port());  // a client that never sends must not hold up others
  ASSERT_GE(idle, 0);

  struct Call {
    std::string call, answer;
  };
  auto type_fault = [](const std::string& message) { return fault(-501, message); };
  const std::vector<Call> calls{
      {R"(["status"])", R"({"result": {"eta": null, "filename": null, "progress": null, "temps": null, "z": 0.0}})"},
      {R"(["load_file", "/tmp/a b.gcode"])", NIL},
      {R"(["startprint"])", NIL},
      {R"(["pauseprint"])", NIL},
      {R"(["resumeprint"])", NIL},
      {R"(["sendhome"])", NIL},
      {R"(["connect"])", NIL},
      {R"(["disconnect"])", NIL},
      {R"(["settemp", "210"])", NIL},
      {R"(["setbedtemp", "60"])", NIL},
      {R"(["send", "M105"])", NIL},
      {R"(["settemp", "250"])", NIL},  // the highest allowed
      {R"(["setbedtemp", "150.0"])", NIL},
      // refused arguments
      {R"(["settemp", "99999"])", type_fault("99999 is above the highest hotend temperature allowed, 250.0")},
      {R"(["settemp", "250.01"])", type_fault("250.01 is above the highest hotend temperature allowed, 250.0")},
      {R"(["setbedtemp", "151"])", type_fault("151 is above the highest bed temperature allowed, 150.0")},
      {R"(["settemp", "abc"])", type_fault("not a temperature: abc")},
      {R"(["settemp", "nan"])", type_fault("not a temperature: nan")},
      {R"(["settemp", "inf"])", type_fault("not a temperature: inf")},
      {R"(["settemp", "-5"])", type_fault("not a temperature: -5")},
      {R"(["setbedtemp", "1e3"])", type_fault("not a temperature: 1e3")},
      {R"(["setbedtemp", ""])", type_fault("not a temperature: ")},
      {R"(["settemp", "210\nM112"])", type_fault("not a temperature: 210\\nM112")},
      {R"(["send", "M105\nM112"])", type_fault("a command cannot hold a line break or NUL")},
      {R"(["send", "M105\r"])", type_fault("a command cannot hold a line break or NUL")},
      {R"(["load_file", "a.gcode\nexit"])", type_fault("a file name cannot hold a line break or NUL")},
  };
  std::vector<std::string> args, want;
  for (const Call& k : calls) {
    args.push_back(k.call);
    want.push_back(k.answer);
  }
  EXPECT_EQ(client(server.port(), args), want);
  EXPECT_EQ(console.submitted(), (std::vector<std::string>{"load /tmp/a b.gcode", "print", "pause", "resume", "home",
                                                           "connect", "disconnect"}));
  EXPECT_EQ(console.to_printer(), (std::vector<std::string>{"(online) M104 S210", "(online) M140 S60", "M105",
                                                           "(online) M104 S250", "(online) M140 S150.0"}));

  // wrong argument count or type, unknown methods
  std::vector<std::string> got =
      client(server.port(), {R"(["settemp", 210])", R"(["settemp"])", R"(["status", "x"])", R"(["nosuch"])"});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& line : got) EXPECT_NE(line.find("\"fault\""), std::string::npos) << line;
  EXPECT_EQ(console.submitted().size(), 7u);
  EXPECT_EQ(console.to_printer().size(), 5u);
  ::close(idle);
}

TEST_F(RpcServer, StatusReportsTheSnapshot) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  TolvaneRPC server(console, 0);
  using Temps = std::map<std::string, std::pair<std::string, std::string>>;
  struct Case {
    StatusSnapshot snapshot;
    std::string json;
  };
  std::vector<Case> cases{
      {{}, R"({"eta": null, "filename": null, "progress": null, "temps": null, "z": 0.0})"},
      {{"part.gcode", std::nullopt, std::nullopt, Temps{{"T", {"210.0", "210.0"}}, {"B", {"60.0", "60.0"}}}, 0.3},
       R"({"eta": null, "filename": "part.gcode", "progress": null, )"
       R"("temps": {"B": ["60.0", "60.0"], "T": ["210.0", "210.0"]}, "z": 0.3})"},
      {{"caf\xc3\xa9.gcode", 25.0, std::array<double, 3>{90, 120, 25}, Temps{}, 1.2},
       R"({"eta": [90.0, 120.0, 25.0], "filename": "caf\u00e9.gcode", "progress": 25.0, "temps": {}, "z": 1.2})"},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard lock(console.m);
      console.snapshot = k.snapshot;
    }
    EXPECT_EQ(client(server.port(), {R"(["status"])"}), std::vector<std::string>{R"({"result": )" + k.json + "}"});
  }
}

// A command the console does not finish in time is answered with a fault, not a hang.
TEST_F(RpcServer, CommandNotFinishedInTimeIsAFault) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  console.finishes = false;
  TolvaneRPC server(console, 0);
  EXPECT_EQ(client(server.port(), {R"(["startprint"])", R"(["load_file", "x.gcode"])"}),
            (std::vector<std::string>{fault(-500, "the console did not finish \\\"print\\\" within 30 s"),
                                      fault(-500, "the console did not finish \\\"load x.gcode\\\" within 30 s")}));
}

// What a web page in a local browser could send is refused before any call runs; real clients
// are served.
TEST_F(RpcServer, RequestsAWebPageCouldSendAreRefused) {
  TolvaneRPC server(console, 0);
  const std::string port = std::to_string(server.port());
  const std::string body = xml_call("load_file", "x.gcode");
  struct Case {
    std::string what;
    std::vector<std::string> headers;  // "{len}" stands for the body's length
    int status;
    std::string request_line = "POST /RPC2 HTTP/1.1";
    std::string body_override = "-";
  };
  const std::string host = "Host: 127.0.0.1:" + port, xml = "Content-Type: text/xml", len = "Content-Length: {len}";
  // header lines of 1000 bytes each, `n` of them
  auto filler = [](int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(985, 'a'));
    return lines;
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases{
      {"plain call", {host, xml, len}, 200},
      {"localhost", {"Host: localhost", xml, len}, 200},
      {"LOCALHOST with port", {"Host: LOCALHOST:" + port, xml, len}, 200},
      {"IPv6 loopback", {"Host: [::1]:" + port, xml, len}, 200},
      {"charset parameter", {host, "content-type: Text/XML; charset=utf-8", len}, 200},
      {"HTTP/1.0 at /", {host, xml, len}, 200, "POST / HTTP/1.0"},
      {"identity coding", {host, xml, len, "Content-Encoding: identity"}, 200},
      {"head just under the cap", with({host, xml, len}, filler(15)), 200},
      {"foreign host", {"Host: evil.example", xml, len}, 403},
      {"rebound name", {"Host: localhost.evil.example:" + port, xml, len}, 403},
      {"name holding the address", {"Host: 127.0.0.1.nip.io", xml, len}, 403},
      {"other loopback address", {"Host: 127.0.0.2:" + port, xml, len}, 403},
      {"empty port", {"Host: localhost:", xml, len}, 403},
      {"bad port", {"Host: localhost:80x", xml, len}, 403},
      {"no host", {xml, len}, 403},
      {"two hosts", {host, "Host: evil.example", xml, len}, 403},
      {"origin", {host, "Origin: http://127.0.0.1:" + port, xml, len}, 403},
      {"null origin", {host, "Origin: null", xml, len}, 403},
      {"empty origin", {host, "Origin:", xml, len}, 403},
      {"blank origin", {host, "Origin:  \t ", xml, len}, 403},
      {"origin with a blank before the colon", {host, "Origin : null", xml, len}, 403},
      {"empty second host", {host, "Host:", xml, len}, 403},
      {"empty transfer coding", {host, xml, len, "Transfer-Encoding: "}, 501},
      {"empty second length", {host, xml, len, "Content-Length:"}, 400},
      {"foreign host expecting 100-continue", {"Host: evil.example", xml, len, "Expect: 100-continue"}, 403},
      {"form post", {host, "Content-Type: application/x-www-form-urlencoded", len}, 415},
      {"text/plain", {host, "Content-Type: text/plain", len}, 415},
      {"no type", {host, len}, 415},
      {"look-alike type", {host, "Content-Type: text/xmlx", len}, 415},
      {"compressed body", {host, xml, len, "Content-Encoding: gzip"}, 415},
      {"no length", {host, xml}, 411},
      {"negative length", {host, xml, "Content-Length: -1"}, 400},
      {"two lengths", {host, xml, len, len}, 400},
      {"oversize body", {host, xml, "Content-Length: 300000"}, 413, "POST /RPC2 HTTP/1.1", ""},
      {"huge length", {host, xml, "Content-Length: 99999999999999999999"}, 413, "POST /RPC2 HTTP/1.1", ""},
      {"chunked", {host, xml, "Transfer-Encoding: chunked"}, 501},
      {"preflight", {host, "Origin: http://evil.example"}, 403, "OPTIONS /RPC2 HTTP/1.1", ""},
      {"GET", {host}, 405, "GET /RPC2 HTTP/1.1", ""},
      {"other path", {host, xml, len}, 404, "POST /admin HTTP/1.1"},
      {"document type",
       {host, xml, len},
       400,
       "POST /RPC2 HTTP/1.1",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + body},
      {"UTF-16 body with a document type",
       {host, xml, len},
       400,
       "POST /RPC2 HTTP/1.1",
       [&] {
         std::string in = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + body;
         std::string out = "\xff\xfe";  // little-endian UTF-16 with its byte order mark
         for (char ch : in) out += std::string{ch, '\0'};
         return out;
       }()},
      {"other declared encoding",
       {host, xml, len},
       400,
       "POST /RPC2 HTTP/1.1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body.substr(body.find("?>") + 2)},
      {"not UTF-8", {host, xml, len}, 400, "POST /RPC2 HTTP/1.1", xml_call("load_file", "caf\xe9.gcode")},
      {"declared UTF-8",
       {host, xml, len},
       200,
       "POST /RPC2 HTTP/1.1",
       "<?xml version='1.0' encoding='utf-8'?>" + body.substr(body.find("?>") + 2)},
      {"header line over the line limit", {host, xml, "X-Filler: " + std::string(10000, 'a'), len}, 400},
      {"huge head line", {host, xml, "X-Filler: " + std::string(20000, 'a'), len}, 431},
      {"many header lines", with({host, xml, len}, filler(20)), 431},
  };
  int served = 0;
  for (const Case& k : cases) {
    std::string b = k.body_override == "-" ? body : k.body_override;
    std::string request = k.request_line + "\r\n";
    for (std::string h : k.headers) {
      if (auto at = h.find("{len}"); at != std::string::npos) h.replace(at, 5, std::to_string(b.size()));
      request += h + "\r\n";
    }
    request += "\r\n" + b;
    std::string answer = http(server.port(), request);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(k.status)) << k.what << "\n" << answer.substr(0, 300);
    if (k.status == 200) {
      ++served;
      EXPECT_NE(answer.find("<methodResponse>"), std::string::npos) << k.what;
    }
  }
  // a malformed call is answered with a fault
  const std::string broken = "<?xml version=\"1.0\"?><methodCall><methodName>load_file</methodName><params>";
  std::string answer = http(server.port(), post(server.port(), broken));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(answer.find("faultCode"), std::string::npos) << answer;
  // only the served requests reached the console
  EXPECT_EQ(console.submitted(), std::vector<std::string>(served, "load x.gcode"));
}

// A client that trickles its request, and one that sends nothing, each hold a worker; a real
// call is still answered at once. With workers to spare the trickling client is not cut off:
// once it finishes its request, it is served.
TEST_F(RpcServer, TricklingClientDoesNotHoldUpOthers) {
  TolvaneRPC server(console, 0);
  const std::string call = xml_call("load_file", "x.gcode");
  int silent = connect_to(server.port());
  int slow = connect_to(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  send_all(slow, "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread trickle([&] {  // a byte every 50 ms
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) send_all(slow, "a");
  });

  auto start = Clock::now();
  std::string answer = http(server.port(), post(server.port(), call));
  double took = seconds_since(start);
  std::printf("[ measured ] real call beside a trickling and a silent client: %.3f s\n", took);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_LT(took, 2.0);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  trickle.join();

  send_all(slow, "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
  answer = read_answer(slow);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_EQ(console.submitted(), (std::vector<std::string>{"load x.gcode", "load x.gcode"}));
  ::close(slow);

  // shutting down does not wait for the client that still holds a worker
  start = Clock::now();
  server.shutdown();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(read_answer(silent), "");  // closed without a word
  ::close(silent);
}

// Far more slow clients than the server holds, connected before a real call: they never get a
// worker without a whole head, and while others wait to be taken they are closed after a short
// turn, so the real call is answered within a second or so; the rest are closed once their
// time for the head is up, and shutting down does not wait for anyone.
TEST_F(RpcServer, ManySlowClientsCannotStarveARealCall) {
  TolvaneRPC server(console, 0);
  // more than can be served and wait together: the real call waits in the backlog
  const size_t count = TolvaneRPC::WORKERS + TolvaneRPC::MAX_WAITING + 8;
  std::vector<int> slow;
  for (size_t i = 0; i < count; ++i) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    if (i % 2) send_all(fd, "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");  // half start a request
    slow.push_back(fd);
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread trickle([&] {  // those keep it coming, a byte every 50 ms
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; }))
      for (size_t i = 1; i < slow.size(); i += 2) send_all(slow[i], "a");
  });

  auto start = Clock::now();
  std::string answer = http(server.port(), post(server.port(), xml_call("load_file", "x.gcode")));
  double took = seconds_since(start);
  std::printf("[ measured ] real call behind %zu slow clients (%zu workers): %.3f s\n", count, TolvaneRPC::WORKERS,
              took);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(console.submitted(), std::vector<std::string>{"load x.gcode"});

  // Every slow client is closed without an answer (none had sent a whole head).
  size_t closed = 0, refused = 0;
  std::vector<bool> open(slow.size(), true);
  auto until = Clock::now() + std::chrono::milliseconds(TolvaneRPC::HEAD_TIME_MS + 2000);
  while (closed < count && Clock::now() < until) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < slow.size(); ++i)
      if (open[i]) fds.push_back({slow[i], POLLIN, 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), 100), 0);
    for (size_t i = 0, k = 0; i < slow.size(); ++i) {
      if (!open[i] || !fds[k++].revents) continue;
      std::string got = read_answer(slow[i]);  // what is left up to the close
      EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 400", 0) == 0) << i << ": " << got;
      refused += !got.empty();
      open[i] = false;
      ++closed;
    }
  }
  std::printf("[ measured ] %zu of %zu slow clients closed by %.3f s (%zu answered 400)\n", closed, count,
              seconds_since(start), refused);
  EXPECT_EQ(closed, count);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  trickle.join();

  // shutting down is quick
  start = Clock::now();
  server.shutdown();
  std::printf("[ measured ] shutdown with slow clients connected: %.3f s\n", seconds_since(start));
  EXPECT_LT(seconds_since(start), 1.0);
  for (int fd : slow) ::close(fd);
}

namespace {

// Connections that connect, send nothing and connect again the moment the server closes them,
// all kept by one thread polling non-blocking sockets. Stops and closes them when destroyed.
class Flood {
 public:
  Flood(int port, size_t count) : port_(port), fds_(count, -1) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    char byte = 1;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // How often the server closed a flooding connection (each was opened again at once).
  size_t reconnects() {
    std::lock_guard lock(m_);
    return reconnects_;
  }
  // Waits until the server has closed `n` flooding connections, at most `limit`.
  bool wait_reconnects(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return reconnects_ >= n; });
  }

 private:
  int open() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    for (;;) {
      std::vector<pollfd> set{{stop_[0], POLLIN, 0}};
      std::vector<size_t> which;
      for (size_t i = 0; i < fds_.size(); ++i)
        if (fds_[i] >= 0) {
          set.push_back({fds_[i], POLLIN, 0});
          which.push_back(i);
        }
      if (::poll(set.data(), set.size(), -1) < 0 && errno != EINTR) return;
      if (set[0].revents) return;
      size_t closed = 0;
      for (size_t k = 1; k < set.size(); ++k) {
        if (!set[k].revents) continue;
        char buf[256];
        if (::recv(set[k].fd, buf, sizeof buf, 0) > 0) continue;  // an answer: wait for the close
        ::close(set[k].fd);
        fds_[which[k - 1]] = open();
        ++closed;
      }
      if (closed) {
        std::lock_guard lock(m_);
        reconnects_ += closed;
        cv_.notify_all();
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  int stop_[2] = {-1, -1};
  std::mutex m_;
  std::condition_variable cv_;
  size_t reconnects_ = 0;
  std::thread thread_;
};

// The "seconds" of a line of the timed Python client, or -1.
double call_seconds(const std::string& line) {
  size_t at = line.find("\"seconds\": ");
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + 11, nullptr);
}

const std::string STATUS_CALL =
    "<?xml version=\"1.0\"?><methodCall><methodName>status</methodName><params></params></methodCall>";

}  // namespace

// Far more connections than the server holds, each sending nothing and connecting again as
// soon as it is closed: the idle ones make room, so a real client that sends its call at once
// is answered quickly, every time.
TEST_F(RpcServer, FloodOfIdleConnectionsCannotShutOutARealClient) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  TolvaneRPC server(console, 0);
  constexpr size_t flooding = 200;
  Flood flood(server.port(), flooding);
  ASSERT_TRUE(flood.wait_reconnects(flooding, std::chrono::seconds(20)));  // in full swing

  size_t before = flood.reconnects();
  std::vector<std::string> calls(10, R"(["status"])");
  calls.insert(calls.begin(), "--timed");
  std::vector<std::string> got = client(server.port(), calls);
  size_t during = flood.reconnects() - before;
  ASSERT_EQ(got.size(), 10u);
  double worst = 0;
  size_t answered = 0;
  for (const std::string& line : got) {
    bool ok = line.rfind(R"({"result": {"eta": null)", 0) == 0 && call_seconds(line) >= 0 &&
              call_seconds(line) < 2.0;
    answered += ok;
    worst = std::max(worst, call_seconds(line));
    EXPECT_TRUE(ok) << line;
  }
  std::printf("[ measured ] %zu of 10 status calls answered within 2 s beside %zu flooding connections "
              "(slowest %.3f s; the server closed %zu flooding connections meanwhile)\n",
              answered, flooding, worst, during);
}

// Many honest clients at once, more than are served and wait together, on a console that takes
// a moment to answer: each call is answered, none is dropped.
TEST_F(RpcServer, ManyHonestClientsAtOnceAreAllAnswered) {
  console.status_time = std::chrono::milliseconds(10);
  TolvaneRPC server(console, 0);
  constexpr int clients = 100, calls = 10;
  std::atomic<int> answered{0};
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      }
      for (int k = 0; k < calls; ++k) {
        std::string answer = http(server.port(), post(server.port(), STATUS_CALL));
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("<methodResponse>") != std::string::npos)
          ++answered;
      }
    });
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  std::printf("[ measured ] %d of %d calls of %d concurrent clients answered\n", answered.load(), clients * calls,
              clients);
  EXPECT_EQ(answered, clients * calls);
}

// A remote call that shuts its own server down stops it without waiting for itself; the owner
// joins later.
TEST_F(RpcServer, CallStoppingItsOwnServerDoesNotHang) {
  auto server = std::make_unique<TolvaneRPC>(console, 0);
  console.on_submit = [&] { server->shutdown(); };
  http(server->port(), post(server->port(), xml_call("load_file", "x.gcode")));
  EXPECT_EQ(connect_to(server->port()), -1);
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(console.submitted(), std::vector<std::string>{"load x.gcode"});
}

TEST_F(RpcServer, TakenPortMovesUpWithinABound) {
  std::vector<std::string> records;
  std::mutex m;
  set_log_sink([&](LogLevel l, std::string_view text) {
    std::lock_guard lock(m);
    records.push_back(format_log_record(l, text));
  });
  int holder = hold_port(TolvaneRPC::RPC_PORT);  // -1: something else holds it already
  int next = hold_port(TolvaneRPC::RPC_PORT + 1);
  bool next_free = next >= 0;
  if (next >= 0) ::close(next);
  {
    TolvaneRPC server(console);
    EXPECT_GT(server.port(), TolvaneRPC::RPC_PORT);
    EXPECT_LT(server.port(), TolvaneRPC::RPC_PORT + TolvaneRPC::PORT_SEARCH);
    if (next_free) {
      EXPECT_EQ(server.port(), 7979);
    }
    {
      std::lock_guard lock(m);
      EXPECT_NE(std::find(records.begin(), records.end(),
                          "[WARNING] RPC server bound on non-default port " + std::to_string(server.port())),
                records.end());
    }

    int idle = connect_to(server.port());  // shutting down does not wait for a silent client
    auto start = Clock::now();
    server.shutdown();
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(connect_to(server.port()), -1);
    ::close(idle);
  }
  if (holder >= 0) ::close(holder);
  set_log_sink({});

  // every port of the search taken: the caller hears of it
  for (int base = 20000; base < 30000; base += 1000) {
    std::vector<int> held;
    for (int p = base; p < base + TolvaneRPC::PORT_SEARCH; ++p) {
      int fd = hold_port(p);
      if (fd < 0) break;
      held.push_back(fd);
    }
    bool all = held.size() == size_t(TolvaneRPC::PORT_SEARCH);
    if (all) {
      EXPECT_THROW(TolvaneRPC(console, base), std::runtime_error);
    }
    for (int fd : held) ::close(fd);
    if (all) return;
  }
  ADD_FAILURE() << "no run of free ports found to fill";
}

TEST(RpcHost, LoopbackNames) {
  for (const char* ok : {"localhost", "127.0.0.1", "[::1]", "localhost:7978", "127.0.0.1:1", "[::1]:7978", "LocalHost"})
    EXPECT_TRUE(TolvaneRPC::loopback_host(ok)) << ok;
  for (const char* bad : {"", "localhost.", "evil.localhost", "127.0.0.1:", "127.0.0.1:x", "[::1", "[::1]x", "::1",
                          "[::2]", "127.1", "2130706433", "localhost:123456", "127.0.0.1 ", "user@localhost"})
    EXPECT_FALSE(TolvaneRPC::loopback_host(bad)) << bad;
}

// ---- end to end: a real console behind the server ----

namespace {

struct Rpc : ::testing::Test {
  fs::path home;
  std::mutex m;
  std::vector<std::string> records;
  std::vector<std::string> ran;      // console commands the remote calls dispatched
  std::set<std::thread::id> ran_on;  // the threads they ran on
  std::unique_ptr<larrick> c;
  std::unique_ptr<LarrickRemote> remote;

  void SetUp() override {
    home = console_test::fresh_console_home("rpc-home");
    set_log_sink([this](LogLevel l, std::string_view text) {
      std::lock_guard lock(m);
      records.push_back(format_log_record(l, text));
    });
    c = std::make_unique<larrick>();
    remote = std::make_unique<LarrickRemote>(*c);
    for (const char* name : {"load", "print", "pause", "resume", "home", "connect", "disconnect"}) {
      std::string n = name;
      c->add_command(n, {[this, n](const std::string& arg) {
                           std::lock_guard lock(m);
                           ran.push_back(arg.empty() ? n : n + " " + arg);
                           ran_on.insert(std::this_thread::get_id());
                         },
                         {},
                         {}});
    }
  }
  void TearDown() override {
    remote.reset();
    c.reset();
    set_log_sink({});
    fs::remove_all(home);
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(m);
    return std::find(records.begin(), records.end(), text) != records.end();
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(m);
    return ran;
  }
};

}  // namespace

TEST_F(Rpc, RealConsoleAnswersAndRunsCommands) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  TolvaneRPC server(*remote, 0);
  std::vector<std::string> got = client(
      server.port(), {R"(["status"])", R"(["load_file", "/tmp/a b.gcode"])", R"(["startprint"])", R"(["pauseprint"])",
                      R"(["resumeprint"])", R"(["sendhome"])", R"(["connect"])", R"(["disconnect"])",
                      R"(["settemp", "210"])", R"(["setbedtemp", "60"])", R"(["send", "M105"])"});
  std::vector<std::string> want(11, NIL);  // settemp and setbedtemp offline: nothing happens
  want[0] = R"({"result": {"eta": null, "filename": null, "progress": null, "temps": null, "z": 0.0}})";
  EXPECT_EQ(got, want);
  EXPECT_EQ(commands(), (std::vector<std::string>{"load /tmp/a b.gcode", "print", "pause", "resume", "home", "connect",
                                                  "disconnect"}));
  EXPECT_TRUE(logged("[ERROR] Not connected to printer."));  // send while offline

  // a fresh server after the state changed (stopping the first one orders its reads before
  // our writes; the console's own commands run on its thread)
  server.shutdown();
  c->filename = "part.gcode";
  c->curlayer = 0.3;
  c->set_temperature_report("ok T:210.0 /210.0 B:60.0 /60.0");
  TolvaneRPC second(*remote, 0);
  got = client(second.port(), {R"(["status"])"});
  EXPECT_EQ(got, std::vector<std::string>{R"({"result": {"eta": null, "filename": "part.gcode", "progress": null, )"
                                          R"("temps": {"B": ["60.0", "60.0"], "T": ["210.0", "210.0"]}, "z": 0.3}})"});
}

// Remote calls, typed lines and completion at once: every command runs on the console's one
// command thread, macros change the command table meanwhile, and nothing races (the test runs
// under ThreadSanitizer as well).
TEST_F(Rpc, RemoteCallsAndTypedLinesShareOneCommandThread) {
  TolvaneRPC server(*remote, 0);
  constexpr int rounds = 25;
  std::atomic<int> answered{0};
  std::thread caller([&] {
    for (int i = 0; i < rounds; ++i) {
      std::string answer = http(server.port(), post(server.port(), xml_call("load_file", "r" + std::to_string(i))));
      if (answer.rfind("HTTP/1.1 200", 0) == 0) ++answered;
      http(server.port(), post(server.port(),
                               "<?xml version=\"1.0\"?><methodCall><methodName>status</methodName>"
                               "<params></params></methodCall>"));
    }
  });
  std::thread typist([&] {
    for (int i = 0; i < rounds; ++i) {
      c->submit_command("macro m" + std::to_string(i) + " home");
      c->submit_command("m" + std::to_string(i));
      c->submit_command("set xy_feedrate " + std::to_string(1000 + i));
    }
  });
  std::thread completer([&] {
    for (int i = 0; i < rounds * 4; ++i) c->complete("m", "m", 0, 1);
  });
  caller.join();
  typist.join();
  completer.join();
  ASSERT_TRUE(c->wait_for_commands(std::chrono::seconds(10)));
  EXPECT_EQ(answered, rounds);
  std::vector<std::string> all = commands();
  EXPECT_EQ(std::count(all.begin(), all.end(), "home"), rounds);
  EXPECT_EQ(all.size(), size_t(2 * rounds));
  std::lock_guard lock(m);
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
  EXPECT_EQ(c->settings.get_double("xy_feedrate"), 1000.0 + rounds - 1);
}

// The `rpc_server` setting starts and stops the console's server.
TEST_F(Rpc, SettingStartsAndStopsTheServer) {
  c->onecmd("set rpc_server True");
  ASSERT_TRUE(c->rpc_server);
  int port = c->rpc_server->port();
  std::string answer = http(port, post(port, xml_call("load_file", "x.gcode")));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_EQ(commands(), std::vector<std::string>{"load x.gcode"});
  c->onecmd("set rpc_server False");
  EXPECT_FALSE(c->rpc_server);
  EXPECT_EQ(connect_to(port), -1);
  c->onecmd("set rpc_server True");
  ASSERT_TRUE(c->rpc_server);
  port = c->rpc_server->port();
  answer = http(port, post(port, xml_call("load_file", "y.gcode")));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_EQ(commands(), (std::vector<std::string>{"load x.gcode", "load y.gcode"}));
}

// Online, the temperature and send methods queue exactly one line each on the printer.
TEST_F(Rpc, OnlineCallsReachThePrinter) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  link_test::PtyBoard board;
  c->p->connect(board.path, 115200);
  board.come_online();
  ASSERT_TRUE(link_test::eventually([&] { return c->p->online.load(); }));
  TolvaneRPC server(*remote, 0);
  auto got = client(server.port(), {R"(["settemp", "210"])", R"(["setbedtemp", "60.5"])", R"(["settemp", "0\nM112"])",
                                    R"(["settemp", "99999"])", R"(["setbedtemp", "150.5"])", R"(["send", "M114"])"});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got[2].find("\"fault\""), std::string::npos);
  EXPECT_EQ(got[3], fault(-501, "99999 is above the highest hotend temperature allowed, 250.0"));
  EXPECT_EQ(got[4], fault(-501, "150.5 is above the highest bed temperature allowed, 150.0"));
  for (const char* line : {"M104 S210", "M140 S60.5", "M114"}) {  // nothing of the refused calls in between
    EXPECT_EQ(board.line(), line);
    board.put("ok\n");
  }
  // the limits are the console's settings
  c->onecmd("set max_hotend_temp 300");
  EXPECT_EQ(client(server.port(), {R"(["settemp", "280"])", R"(["settemp", "301"])"}),
            (std::vector<std::string>{NIL, fault(-501, "301 is above the highest hotend temperature allowed, 300.0")}));
  EXPECT_EQ(board.line(), "M104 S280");
  board.put("ok\n");

  // while printing, progress is the share of the program sent
  ASSERT_TRUE(c->p->startprint(std::make_shared<GCode>(std::vector<std::string>{"G28", "G1 X1", "G1 X2", "G1 X3"})));
  EXPECT_EQ(board.line().rfind("N-1 M110", 0), 0u);  // the line-number reset first
  board.put("ok\n");
  std::string first = board.line();  // G28; held unanswered
  ASSERT_TRUE(link_test::eventually([&] { return c->p->queueindex == 1; })) << first;
  got = client(server.port(), {R"(["status"])"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("progress": 25.0)"), std::string::npos) << got[0];
  c->p->disconnect();
}

// A board that restarts under a print pauses it; a remote client resumes it from where it
// stopped, and cannot renumber the lines of a print that owns them.
TEST_F(Rpc, ResumeAfterTheBoardRestartedAndNoRenumbering) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  c->add_command("resume", {[this](const std::string& a) { c->do_resume(a); }, {}, {}});
  link_test::PtyBoard board;
  c->p->connect(board.path, 115200);
  board.come_online();
  ASSERT_TRUE(link_test::eventually([&] { return c->p->online.load(); }));
  TolvaneRPC server(*remote, 0);
  ASSERT_TRUE(c->p->startprint(std::make_shared<GCode>(std::vector<std::string>{"G1 X1", "G1 X2", "G1 X3"})));
  EXPECT_EQ(board.line(), "N-1 M110 N-1*125");
  board.put("ok\n");
  EXPECT_EQ(board.line().rfind("N0 G1 X1*", 0), 0u);
  board.put("ok\nstart\n");  // answered, then restarted
  ASSERT_TRUE(link_test::eventually([&] { return c->p->paused.load(); }));
  EXPECT_FALSE(c->paused);  // the link paused by itself
  auto got = client(server.port(), {R"(["resumeprint"])"});
  ASSERT_EQ(got, std::vector<std::string>{R"({"result": null})"});
  EXPECT_EQ(board.line(), "N-1 M110 N-1*125");  // the numbering starts over,
  board.put("ok\n");
  std::string l;
  while ((l = board.line()).rfind("N", 0) != 0 && l != "<none>") board.put("ok\n");  // the recovery goes,
  EXPECT_EQ(l.rfind("N0 G1 X2*", 0), 0u);  // and the print goes on
  EXPECT_TRUE(c->p->printing);
  got = client(server.port(), {R"(["send", "M110 N500"])"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(link_test::eventually([&] {
    return logged("[ERROR] \"M110 N500\" was not sent: the print owns the line numbers while it runs or is paused.");
  }));
  c->p->disconnect();
}

// A load_file call naming a named pipe no one writes to, or an endless device, is answered at
// once: the console's command thread refuses the file with the reason and goes on serving calls
// and typed lines.
TEST_F(Rpc, LoadFileOfAPipeOrDeviceIsRefusedAndTheConsoleGoesOn) {
  c->remove_command("load");  // the console's own load, not the recording one
  c->add_command("load", {[this](const std::string& a) { c->do_load(a); }, {}, {}});
  const fs::path pipe = home / "pipe.gcode";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  TolvaneRPC server(*remote, 0);
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {pipe.string(), "it is a named pipe (FIFO), not a regular file"},
           {"/dev/zero", "it is a device, not a regular file"},
           {"/dev/urandom", "it is a device, not a regular file"},
       }) {
    std::string answer = http(server.port(), post(server.port(), xml_call("load_file", path)));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << path << ": " << answer;
    EXPECT_NE(answer.find("<nil/>"), std::string::npos) << answer;
    EXPECT_TRUE(logged("[ERROR] Could not load " + path + ": " + reason)) << path;
    EXPECT_TRUE(c->submit_command("home", std::chrono::seconds(10)));  // typed meanwhile: runs
  }
  EXPECT_FALSE(c->fgcode.get());
  // should a load still wait on the pipe, a writer comes and goes so that the console can close
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}
