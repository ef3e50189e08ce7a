#include "ambrel/link/device.hpp"

#include <asm/termbits.h>  // struct termios2, BOTHER (no <termios.h>: the two clash)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

extern char** environ;

namespace ambrel {

namespace {

// How `interrupt` gets a reader out of a blocking read(): the wake signal, sent again after each
// short wait that ends without the reader's notification, for at most about a second.
constexpr int INTERRUPT_RESIGNAL_US = 500;
constexpr int INTERRUPT_TRIES = 2000;

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// One or more labels of letters, digits and hyphens joined by single dots, no label empty or
// beginning or ending with a hyphen. (A dotted IPv4 address is such a name too.)
bool is_host_name(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Turns off hang-up-on-close for the terminal device with `stty -F PORT -hup`, run directly
// from a word list (no shell). The outcome does not matter.
void run_stty_nohup(const std::string& port) {
#ifdef __linux__
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = "stty", a1 = "-F", a3 = "-hup";
  std::string a2 = port;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "stty", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
#else
  (void)port;
#endif
}

}  // namespace

Device::Device(std::optional<std::string> port_, int baudrate_, std::optional<bool> force_dtr_, bool parity_workaround_)
    : port(std::move(port_)), baudrate(baudrate_), force_dtr(force_dtr_), parity_workaround(parity_workaround_) {
  if (port) decide_kind();
}

Device::~Device() { close_fds(); }

bool Device::parse_socket_address(std::string_view text, std::string* host_out, int* port_out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  if (!is_host_name(h)) return false;
  if (host_out) *host_out = std::string(h);
  if (port_out) *port_out = value;
  return true;
}

void Device::decide_kind() {
  if (parse_socket_address(*port, &host, &tcp_port))
    kind = Kind::socket;
  else
    kind = Kind::serial;
}

void Device::connect(std::optional<std::string> port_, std::optional<int> baudrate_) {
  if (port_) port = std::move(port_);
  if (baudrate_) baudrate = *baudrate_;
  if (!port) throw DeviceError(TR("No port or URL specified"));
  decide_kind();
  if (kind == Kind::socket)
    connect_socket();
  else
    connect_serial();
}

void Device::close_fds() noexcept {
  if (rfd_ >= 0 && rfd_ != fd_) ::close(rfd_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = rfd_ = wake_fd_ = -1;
  connected_ = false;
}

namespace {
// The signal that wakes a reader blocked in read(): its handler does nothing, and being installed
// without SA_RESTART, it makes the read return EINTR.
int wake_signal() {
  static const int sig = [] {
    int s = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}
}  // namespace

// Raw 8N1 (or 8O1), no handshake, any rate through BOTHER.
void Device::configure_serial(int fd, bool odd_parity) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) < 0) throw std::system_error(last_error());
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  if (odd_parity) tio.c_cflag |= PARENB | PARODD;
  tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baudrate);
  tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when empty, 0 only at a hang-up
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) < 0) throw std::system_error(last_error());
}

void Device::set_dtr(bool level) {
  int bit = TIOCM_DTR;
  // A pseudo-terminal has no modem lines and refuses with ENOTTY or EINVAL: not an error here.
  (void)ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit);
}

void Device::connect_serial() {
  close_fds();
  run_stty_nohup(*port);
  has_handle_ = true;
  try {
    auto open_port = [&](bool odd) {
      int fd = ::open(port->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) throw std::system_error(last_error());
      try {
        configure_serial(fd, odd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      return fd;
    };
    if (parity_workaround) ::close(open_port(true));
    fd_ = open_port(false);
    // A second, blocking handle on the same port for the reader: a read that blocks until the
    // printer answers costs one system call where a wait and a read cost two.
    rfd_ = ::open(port->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (rfd_ < 0) throw std::system_error(last_error());
    if (force_dtr) set_dtr(*force_dtr);
    (void)ioctl(fd_, TCFLSH, TCIFLUSH);  // drop bytes left from before this connection
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(last_error());
  } catch (const std::system_error& e) {
    close_fds();
    throw DeviceError(fmt::format(fmt::runtime(TR("Could not connect to serial port '{}'")), *port), e.code());
  }
  interrupted_ = false;
  rbuf_.clear();
  scanned_ = 0;
  drained_ = false;
  connected_ = true;
}

void Device::connect_socket() {
  close_fds();
  has_handle_ = true;
  try {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) throw std::system_error(std::make_error_code(std::errc::host_unreachable));
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(tcp_port));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::system_error(last_error());
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      if (errno != EINPROGRESS) throw std::system_error(last_error());
      pollfd p{fd_, POLLOUT, 0};
      int n;
      while ((n = poll(&p, 1, CONNECT_TIMEOUT_MS)) < 0 && errno == EINTR) {
      }
      if (n == 0) throw std::system_error(std::make_error_code(std::errc::timed_out));
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) throw std::system_error(std::error_code(err, std::system_category()));
    }
    // Blocking from here on, so that the reader's read can block; writes and quick looks ask
    // not to wait (MSG_DONTWAIT).
    if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) < 0) throw std::system_error(last_error());
    rfd_ = fd_;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(last_error());
  } catch (const std::system_error& e) {
    close_fds();
    throw DeviceError(fmt::format(fmt::runtime(TR("Could not connect to {}:{}")), host, tcp_port), e.code());
  }
  interrupted_ = false;
  rbuf_.clear();
  scanned_ = 0;
  drained_ = false;
  connected_ = true;
}

void Device::disconnect() {
  if (!has_handle_) return;
  connected_ = false;
  bool failed = false;
  if (rfd_ >= 0 && rfd_ != fd_) ::close(rfd_);
  rfd_ = -1;
  if (fd_ >= 0 && ::close(fd_) < 0 && errno != EINTR) failed = true;
  fd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (failed)
    throw DeviceError(kind == Kind::socket ? TR("Error on socket disconnection") : TR("Error on serial disconnection"),
                      last_error());
}

bool Device::is_connected() const {
  if (!has_handle_) return false;
  return connected_.load();
}

void Device::interrupt() {
  interrupted_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // A reader blocked in read(): signal it and wait until it has left. A signal that lands just
  // before the read begins is missed, so it is sent again whenever a short wait passes without
  // the reader's notification (for at most about a second). Both sides set their flag before
  // looking at the other's, so one of them always sees the other.
  std::unique_lock lock(reader_left_mutex_);
  for (int tries = 0; blocking_read_.load() && tries < INTERRUPT_TRIES; ++tries) {
    pthread_kill(blocking_reader_.load(), wake_signal());
    reader_left_.wait_for(lock, std::chrono::microseconds(INTERRUPT_RESIGNAL_US),
                          [this] { return !blocking_read_.load(); });
  }
}

// One read that waits for data (the blocking handle). -1 with EINTR once interrupted.
ssize_t Device::read_blocking(char* buf, size_t size) {
  wake_signal();  // installed before anyone may need to send it
  blocking_reader_ = pthread_self();
  blocking_read_ = true;
  if (interrupted_) {
    {
      std::lock_guard lock(reader_left_mutex_);
      blocking_read_ = false;
    }
    reader_left_.notify_all();
    errno = EINTR;
    return -1;
  }
  ssize_t n = kind == Kind::socket ? ::recv(rfd_, buf, size, 0) : ::read(rfd_, buf, size);
  int err = errno;
  {
    std::lock_guard lock(reader_left_mutex_);
    blocking_read_ = false;
  }
  reader_left_.notify_all();
  errno = err;
  return n;
}

// One read of what has already arrived.
ssize_t Device::read_now(char* buf, size_t size) {
  return kind == Kind::socket ? ::recv(fd_, buf, size, MSG_DONTWAIT) : ::read(fd_, buf, size);
}

short Device::wait_ready(short events, int timeout_ms) {
  if (interrupted_) return 0;
  pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  int n = poll(p, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0 || (p[1].revents & POLLIN) || interrupted_) return 0;
  return p[0].revents;
}

bool Device::more_pending() {
  // Only what the last read brought in: lines the printer wrote together arrive together, and
  // asking the OS again would cost a system call for every reply.
  return rbuf_.find('\n', scanned_) != std::string::npos;
}

std::optional<std::string> Device::take_line(bool flush_all) {
  size_t nl = rbuf_.find('\n', scanned_);
  size_t cut;
  if (nl != std::string::npos) {
    cut = std::min(nl + 1, MAX_LINE);  // an over-long line comes out in MAX_LINE pieces
  } else if (rbuf_.size() >= MAX_LINE) {
    cut = MAX_LINE;
  } else if (flush_all && !rbuf_.empty()) {
    cut = rbuf_.size();
  } else {
    scanned_ = rbuf_.size();
    return std::nullopt;
  }
  std::string line = rbuf_.substr(0, cut);
  rbuf_.erase(0, cut);
  scanned_ = 0;
  return line;
}

void Device::read_failed(std::error_code ec) {
  if (kind == Kind::socket) {
    connected_ = false;
    throw DeviceError(fmt::format(fmt::runtime(TR("Unable to read from {}:{}. Connection lost")), host, tcp_port), ec);
  }
  throw DeviceError(fmt::format(fmt::runtime(TR("Unable to read from serial port '{}'")), port.value_or("")), ec);
}

void Device::write_failed(std::error_code ec) {
  if (kind == Kind::socket) {
    connected_ = false;
    throw DeviceError(fmt::format(fmt::runtime(TR("Unable to write to {}:{}. Connection lost")), host, tcp_port), ec);
  }
  throw DeviceError(fmt::format(fmt::runtime(TR("Unable to write to serial port '{}'")), port.value_or("")), ec);
}

ReadResult Device::readline(int timeout_ms) {
  if (!has_handle_) throw DeviceError(TR("Attempted to read when disconnected"));
  if (auto line = take_line(false)) return line;
  bool waited = false;
  char buf[READ_CHUNK];
  while (true) {
    ssize_t n;
    if (drained_ && timeout_ms < 0 && rfd_ >= 0) {
      // Everything that had arrived was read and no timer runs: block in the read itself.
      n = read_blocking(buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        if (interrupted_) return std::string();
        continue;
      }
    } else {
      if (drained_ && !waited && !interrupted_) {
        // Everything that had arrived was read: wait for more rather than ask the OS for nothing.
        if (wait_ready(POLLIN, timeout_ms) == 0) return std::string();
        waited = true;
      }
      n = read_now(buf, sizeof buf);
    }
    if (n > 0) {
      rbuf_.append(buf, static_cast<size_t>(n));
      drained_ = static_cast<size_t>(n) < sizeof buf;
      if (auto line = take_line(false)) return line;
      waited = false;
      continue;
    }
    if (n == 0) {
      if (kind == Kind::socket) {
        if (auto piece = take_line(true)) return piece;
        connected_ = false;
        return READ_EOF;
      }
      // A terminal whose other side hung up.
      read_failed(std::make_error_code(std::errc::io_error));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) read_failed(last_error());
    drained_ = true;
    if (waited) return std::string();  // nothing more within the timeout: READ_EMPTY
    short ev = wait_ready(POLLIN, timeout_ms);
    if (ev == 0) return std::string();
    waited = true;  // readable (or hung up): the next read tells which
  }
}

void Device::write(std::string_view data) {
  if (!has_handle_) throw DeviceError(TR("Attempted to write when disconnected"));
  if (fd_ < 0) write_failed(std::make_error_code(std::errc::bad_file_descriptor));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = kind == Kind::socket ? ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The OS buffer is full: wait for room, in read-timeout slices so `interrupt` is seen.
      short ev = 0;
      while (ev == 0) {
        if (interrupted_) write_failed(std::make_error_code(std::errc::operation_canceled));
        ev = wait_ready(POLLOUT, READ_TIMEOUT_MS);
      }
      if (ev & (POLLERR | POLLNVAL)) write_failed(std::make_error_code(std::errc::io_error));
      continue;
    }
    write_failed(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
  }
}

void Device::reset() {
  if (kind != Kind::serial || !has_handle_ || fd_ < 0) return;
  set_dtr(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(RESET_PULSE_MS));
  set_dtr(false);
}

}  // namespace ambrel
