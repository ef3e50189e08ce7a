// XML-RPC remote control: Python's own client against a server serving a real console, raw HTTP
// for what a web page could send, and the port search.
#include "ambrel/console/rpc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ambrel/console/larrick.hpp"
#include "console_fixture.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

const std::string CLIENT = std::string(AMBREL_SOURCE_DIR) + "/tests/rpc_client.py";

// The system's interpreter when there is one (it starts faster than a version manager's shim).
const std::string PYTHON = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";

bool have_python() { return std::system((PYTHON + " -c 'import xmlrpc.client' >/dev/null 2>&1").c_str()) == 0; }

// A listening socket on 127.0.0.1:port (another program holding the port); -1 when taken.
int hold_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  timeval tv{10, 0};  // a safety limit: the server answers or closes at once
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

// Sends a raw request and returns the whole answer.
std::string http(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += size_t(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  ::close(fd);
  return answer;
}

std::string xml_call(const std::string& method, const std::string& arg) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params><param><value><string>" +
         arg + "</string></value></param></params></methodCall>";
}

struct Rpc : ::testing::Test {
  fs::path home;
  std::mutex m;
  std::vector<std::string> records;
  std::vector<std::string> ran;  // console commands the remote calls dispatched
  std::unique_ptr<larrick> c;

  void SetUp() override {
    home = console_test::fresh_console_home("rpc-home");
    set_log_sink([this](LogLevel l, std::string_view text) {
      std::lock_guard lock(m);
      records.push_back(format_log_record(l, text));
    });
    c = std::make_unique<larrick>();
    for (const char* name : {"load", "print", "pause", "resume", "home", "connect", "disconnect"}) {
      std::string n = name;
      c->add_command(n, {[this, n](const std::string& arg) {
                           std::lock_guard lock(m);
                           ran.push_back(arg.empty() ? n : n + " " + arg);
                         },
                         {},
                         {}});
    }
  }
  void TearDown() override {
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
};

}  // namespace

TEST_F(Rpc, PythonClientSteersTheConsole) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  TolvaneRPC server(*c, 0);
  int idle = connect_to(server.port());  // a client that never sends must not hold up others
  ASSERT_GE(idle, 0);

  const std::string nil = R"({"result": null})";
  auto fault = [](const std::string& message) { return R"({"fault": -501, "message": ")" + message + "\"}"; };
  std::vector<std::string> got = client(
      server.port(), {R"(["status"])", R"(["load_file", "/tmp/a b.gcode"])", R"(["startprint"])", R"(["pauseprint"])",
                      R"(["resumeprint"])", R"(["sendhome"])", R"(["connect"])", R"(["disconnect"])",
                      R"(["settemp", "210"])", R"(["setbedtemp", "60"])", R"(["send", "M105"])",
                      // refused arguments
                      R"(["settemp", "abc"])", R"(["settemp", "nan"])", R"(["settemp", "inf"])", R"(["settemp", "-5"])",
                      R"(["setbedtemp", "1e3"])", R"(["setbedtemp", ""])", R"(["settemp", "210\nM112"])",
                      R"(["send", "M105\nM112"])", R"(["send", "M105\r"])", R"(["load_file", "a.gcode\nexit"])"});
  std::vector<std::string> want{
      R"({"result": {"eta": null, "filename": null, "progress": null, "temps": null, "z": 0.0}})",
      nil,
      nil,
      nil,
      nil,
      nil,
      nil,
      nil,
      nil,  // settemp offline: nothing happens
      nil,
      nil,
      fault("not a temperature: abc"),
      fault("not a temperature: nan"),
      fault("not a temperature: inf"),
      fault("not a temperature: -5"),
      fault("not a temperature: 1e3"),
      fault("not a temperature: "),
      fault("not a temperature: 210\\nM112"),
      fault("a command cannot hold a line break or NUL"),
      fault("a command cannot hold a line break or NUL"),
      fault("a file name cannot hold a line break or NUL")};
  EXPECT_EQ(got, want);
  EXPECT_EQ(commands(), (std::vector<std::string>{"load /tmp/a b.gcode", "print", "pause", "resume", "home", "connect",
                                                  "disconnect"}));
  EXPECT_TRUE(logged("[ERROR] Not connected to printer."));  // send while offline

  // wrong argument count or type, unknown methods
  got = client(server.port(), {R"(["settemp", 210])", R"(["settemp"])", R"(["status", "x"])", R"(["nosuch"])"});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& line : got) EXPECT_NE(line.find("\"fault\""), std::string::npos) << line;

  // a fresh server after the state changed (stopping the first one orders its reads before
  // our writes; the console's own commands run on its thread)
  server.shutdown();
  c->filename = "part.gcode";
  c->curlayer = 0.3;
  c->set_temperature_report("ok T:210.0 /210.0 B:60.0 /60.0");
  TolvaneRPC second(*c, 0);
  got = client(second.port(), {R"(["status"])"});
  EXPECT_EQ(got, std::vector<std::string>{R"({"result": {"eta": null, "filename": "part.gcode", "progress": null, )"
                                          R"("temps": {"B": ["60.0", "60.0"], "T": ["210.0", "210.0"]}, "z": 0.3}})"});
  ::close(idle);
}

// Online, the temperature and send methods queue exactly one line each on the printer.
TEST_F(Rpc, OnlineCallsReachThePrinter) {
  if (!have_python()) GTEST_SKIP() << "needs python3";
  link_test::PtyBoard board;
  c->p->connect(board.path, 115200);
  board.come_online();
  ASSERT_TRUE(link_test::eventually([&] { return c->p->online.load(); }));
  TolvaneRPC server(*c, 0);
  auto got = client(server.port(), {R"(["settemp", "210"])", R"(["setbedtemp", "60.5"])", R"(["settemp", "0\nM112"])",
                                    R"(["send", "M114"])"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[2].find("\"fault\""), std::string::npos);
  EXPECT_EQ(board.line(), "M104 S210");
  EXPECT_EQ(board.line(), "M140 S60.5");
  EXPECT_EQ(board.line(), "M114");  // nothing of the refused call in between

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
  TolvaneRPC server(*c, 0);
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
  while ((l = board.line()).rfind("G", 0) == 0) board.put("ok\n");  // the restore moves go,
  EXPECT_EQ(l.rfind("N0 G1 X2*", 0), 0u);                           // and the print goes on
  EXPECT_TRUE(c->p->printing);
  got = client(server.port(), {R"(["send", "M110 N500"])"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(link_test::eventually([&] {
    return logged("[ERROR] \"M110 N500\" was not sent: the print owns the line numbers while it runs or is paused.");
  }));
  c->p->disconnect();
}

// What a web page in a local browser could send is refused before any call runs; real clients
// are served.
TEST_F(Rpc, RequestsAWebPageCouldSendAreRefused) {
  TolvaneRPC server(*c, 0);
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
  std::vector<Case> cases{
      {"plain call", {host, xml, len}, 200},
      {"localhost", {"Host: localhost", xml, len}, 200},
      {"LOCALHOST with port", {"Host: LOCALHOST:" + port, xml, len}, 200},
      {"IPv6 loopback", {"Host: [::1]:" + port, xml, len}, 200},
      {"charset parameter", {host, "content-type: Text/XML; charset=utf-8", len}, 200},
      {"HTTP/1.0 at /", {host, xml, len}, 200, "POST / HTTP/1.0"},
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
      {"form post", {host, "Content-Type: application/x-www-form-urlencoded", len}, 415},
      {"text/plain", {host, "Content-Type: text/plain", len}, 415},
      {"no type", {host, len}, 415},
      {"look-alike type", {host, "Content-Type: text/xmlx", len}, 415},
      {"no length", {host, xml}, 411},
      {"negative length", {host, xml, "Content-Length: -1"}, 400},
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
      {"huge head", {host, xml, "X-Filler: " + std::string(20000, 'a'), len}, 431},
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
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(k.status)) << k.what << "\n" << answer;
    if (k.status == 200) {
      ++served;
      EXPECT_NE(answer.find("<methodResponse>"), std::string::npos) << k.what;
    }
  }
  // a malformed call is answered with a fault
  const std::string broken = "<?xml version=\"1.0\"?><methodCall><methodName>load_file</methodName><params>";
  std::string answer = http(server.port(), "POST /RPC2 HTTP/1.1\r\n" + host + "\r\n" + xml + "\r\nContent-Length: " +
                                               std::to_string(broken.size()) + "\r\n\r\n" + broken);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(answer.find("faultCode"), std::string::npos) << answer;
  // only the served requests reached the console
  EXPECT_EQ(commands(), std::vector<std::string>(served, "load x.gcode"));
}

TEST_F(Rpc, TakenPortMovesUpWithinABound) {
  int holder = hold_port(TolvaneRPC::RPC_PORT);  // -1: something else holds it already
  int next = hold_port(TolvaneRPC::RPC_PORT + 1);
  bool next_free = next >= 0;
  if (next >= 0) ::close(next);
  {
    TolvaneRPC server(*c);
    EXPECT_GT(server.port(), TolvaneRPC::RPC_PORT);
    EXPECT_LT(server.port(), TolvaneRPC::RPC_PORT + TolvaneRPC::PORT_SEARCH);
    if (next_free) {
      EXPECT_EQ(server.port(), 7979);
    }
    EXPECT_TRUE(logged("[WARNING] RPC server bound on non-default port " + std::to_string(server.port())));

    int idle = connect_to(server.port());  // shutting down does not wait for a silent client
    server.shutdown();
    EXPECT_EQ(connect_to(server.port()), -1);
    ::close(idle);
  }
  if (holder >= 0) ::close(holder);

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
      EXPECT_THROW(TolvaneRPC(*c, base), std::runtime_error);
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
