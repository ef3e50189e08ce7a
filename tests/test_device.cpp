// Device against real peers: a pseudo-terminal standing in for a serial board and a loopback
// TCP listener standing in for a network bridge.
#include "ambrel/link/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "link_peers.hpp"

using namespace ambrel;

namespace {

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const DeviceError& e) {
    return e.what();
  }
  return "(no error)";
}

// A loopback listener with one accepted peer.
struct Listener {
  int lfd = -1, peer = -1, port = 0;
  Listener() {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 4);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void accept_peer() { peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); }
  void send_text(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  std::string recv_text(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  ~Listener() {
    close_peer();
    ::close(lfd);
  }
};

// The master side of a pseudo-terminal; `path` is the serial device the host opens.
struct Pty {
  int master = -1;
  std::string path;
  Pty() { master = link_test::open_raw_pty(path); }
  // Writes all of `s` (a pseudo-terminal may take a long text in several parts).
  bool put(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(master, s.data() + off, s.size() - off);
      if (n <= 0 && errno != EINTR) return false;
      if (n > 0) off += size_t(n);
    }
    return true;
  }
  std::string get(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  ~Pty() { close_master(); }
};

}  // namespace

TEST(DeviceKind, ChosenFromThePortText) {
  struct Case {
    const char* port;
    bool socket;
    const char* host = "";
    int tcp_port = 0;
  };
  for (auto c : {Case{"192.168.0.10:80", true, "192.168.0.10", 80}, Case{"printer.local:23", true, "printer.local", 23},
                 Case{"localhost:8080", true, "localhost", 8080}, Case{"256.1.1.1:1", true, "256.1.1.1", 1},
                 Case{"a-b.c:65535", true, "a-b.c", 65535}, Case{"/dev/ttyUSB0", false}, Case{"COM3", false},
                 Case{"host:0", false}, Case{"host:65536", false}, Case{"host:abc", false}, Case{"-host:80", false},
                 Case{"host-:80", false}, Case{"a..b:80", false}, Case{"a:b:c", false},
                 Case{"http://printer:80", false}, Case{"[::1]:80", false}, Case{":80", false}, Case{"host:", false}}) {
    Device d(std::string(c.port));
    EXPECT_EQ(d.kind == Device::Kind::socket, c.socket) << c.port;
    EXPECT_EQ(d.has_flow_control(), c.socket) << c.port;
    if (c.socket) {
      EXPECT_EQ(d.host, c.host);
      EXPECT_EQ(d.tcp_port, c.tcp_port);
    }
  }
}

TEST(DeviceErrors, BeforeAnyConnectAndOnFailedConnects) {
  Device none;
  EXPECT_EQ(error_text([&] { none.connect(); }), "No port or URL specified");
  EXPECT_EQ(error_text([&] { none.readline(); }), "Attempted to read when disconnected");
  EXPECT_EQ(error_text([&] { none.write("M105\n"); }), "Attempted to write when disconnected");
  EXPECT_FALSE(none.is_connected());
  none.disconnect();  // no handle: nothing happens
  none.reset();

  Device missing(std::string("/nonexistent/ttyACM9"), 115200);
  EXPECT_EQ(error_text([&] { missing.connect(); }), "Could not connect to serial port '/nonexistent/ttyACM9'");
  EXPECT_FALSE(missing.is_connected());

  Device not_a_tty(std::string("/dev/null"));
  EXPECT_EQ(error_text([&] { not_a_tty.connect(); }), "Could not connect to serial port '/dev/null'");

  int port;
  {
    Listener l;  // take a free port, then close it so the connect is refused
    port = l.port;
  }
  Device refused;
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(error_text([&] { refused.connect(addr, 115200); }), "Could not connect to " + addr);
  EXPECT_FALSE(refused.is_connected());
}

TEST(DeviceSocket, LineExtractionEndOfStreamAndWrites) {
  Listener l;
  Device d(std::string("127.0.0.1:") + std::to_string(l.port));
  d.connect();
  l.accept_peer();
  ASSERT_TRUE(d.is_connected());

  d.write("N0 G28*27\n");
  EXPECT_EQ(l.recv_text(10), "N0 G28*27\n");

  l.send_text("ok\nok\n");  // two lines in one chunk: two reads
  EXPECT_EQ(d.readline(), "ok\n");
  EXPECT_EQ(d.readline(), "ok\n");

  l.send_text("ok T:20");  // partial line, then silence: READ_EMPTY, and it stays buffered
  EXPECT_EQ(d.readline(), "");
  l.send_text(".0 /0.0\r\n");
  EXPECT_EQ(d.readline(), "ok T:20.0 /0.0\r\n");

  d.reset();          // nothing on a socket
  l.send_text("ok");  // unterminated, then the peer closes
  l.close_peer();
  EXPECT_EQ(d.readline(), "ok");
  EXPECT_EQ(d.readline(), READ_EOF);
  EXPECT_FALSE(d.is_connected());
  d.disconnect();
}

TEST(DeviceSocket, WriteToAClosedPeerFailsAndClearsTheFlag) {
  Listener l;
  Device d(std::string("localhost:") + std::to_string(l.port));
  d.connect();
  l.accept_peer();
  l.close_peer();
  std::string msg;
  for (int i = 0; i < 50 && msg.empty(); ++i) {  // the first writes may still be taken by the OS
    try {
      d.write("M105\n");
      usleep(2000);
    } catch (const DeviceError& e) {
      msg = e.what();
    }
  }
  EXPECT_EQ(msg, "Unable to write to localhost:" + std::to_string(l.port) + ". Connection lost");
  EXPECT_FALSE(d.is_connected());
}

TEST(DeviceSerial, PseudoTerminalAtAnOddRate) {
  Pty pty;
  Device d(pty.path, 250000, /*force_dtr=*/true, /*parity_workaround=*/true);
  d.connect();  // DTR and the parity reopen are tolerated on a pseudo-terminal
  ASSERT_TRUE(d.is_connected());
  EXPECT_FALSE(d.has_flow_control());
  d.reset();

  d.write("N-1 M110 N-1*125\n");
  EXPECT_EQ(pty.get(17), "N-1 M110 N-1*125\n");

  pty.put("ok\nstart\n");
  EXPECT_EQ(d.readline(), "ok\n");
  EXPECT_EQ(d.readline(), "start\n");

  // Half a reply is kept until its newline arrives instead of being handed out.
  pty.put("Resend: ");
  EXPECT_EQ(d.readline(), "");
  pty.put("6\n");
  EXPECT_EQ(d.readline(), "Resend: 6\n");

  // A peer that never sends a newline cannot grow the buffer without bound.
  std::string flood(Device::MAX_LINE + 10, 'x');
  std::thread writer([&] { pty.put(flood + "\n"); });
  std::string first, rest;
  for (int i = 0; i < 100 && first.empty(); ++i) first = d.readline().value();
  for (int i = 0; i < 100 && rest.empty(); ++i) rest = d.readline().value();
  writer.join();
  EXPECT_EQ(first.size(), Device::MAX_LINE);
  EXPECT_EQ(rest, std::string(10, 'x') + "\n");

  // An interrupted device gives READ_EMPTY at once and refuses to wait for room to write.
  d.interrupt();
  EXPECT_EQ(d.readline(), "");

  // The board goes away: the read fails with the port's name.
  pty.close_master();
  EXPECT_EQ(error_text([&] { d.readline(); }), "Unable to read from serial port '" + pty.path + "'");
  d.disconnect();
  EXPECT_FALSE(d.is_connected());
}
