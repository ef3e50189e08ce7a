// Streaming speed of the printer link, over a pseudo-terminal and over TCP loopback, measured
// against the channel's own limit in the same run.
//
// The far end is a raw responder that lives in this program: one thread on plain file
// descriptors that reads what arrives and answers "ok\n" for every complete line (one write per
// batch of lines read). It models no printer and does no other work, so what is measured is
// the channel and the host.
//
// Per channel, three hosts talk to the same responder in turn:
//  - the bare ping-pong: one thread on a raw descriptor writes a numbered line and blocks in
//    read() until its "ok" is back, then the next one. Nothing streams one line at a time
//    faster over this channel: this is the baseline the other figures are a share of. Its
//    thread's CPU per 1000 lines is what the channel's system calls alone cost a host;
//  - the print core (`haspen`) streaming the same 100,000 lines: lines/s, the delay from
//    receiving an "ok" to writing the next line (median, 99th percentile), the share of lines
//    the reader wrote itself on their "ok", and the CPU time of the whole host process per
//    1000 lines (the responder's own thread excluded);
//  - the console program `larrick`, run as a child process, printing about 117,000 lines of
//    real slicer output: lines/s and the CPU time of the child per 1000 lines. Its own baseline
//    is the same bare ping-pong run from a child process, just before and after it: a host that
//    is a program of its own pays a switch between two address spaces at every exchange, which
//    a thread beside the responder does not (on a small virtual machine the in-process bare
//    thread can also share a CPU with the responder, several times faster than any other host).
// The bare lines and the core's go out in slices taking turns (see BM_Link), so that both see
// the same machine even when other work comes and goes on it.
//
// The core and larrick are timed where the responder sees their stream: from the "M110 N-1"
// that opens a print to the one that closes it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/link/haspen.hpp"
#include "ambrel/base/process.hpp"
#include "ambrel/base/utils.hpp"

extern char** environ;

using namespace ambrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t LINES = 100000;               // program lines of the core stream
constexpr size_t LARRICK_FILE_LINES = 117000;  // file lines (comments included) larrick prints
constexpr auto ONLINE_TIMEOUT = std::chrono::seconds(10);
constexpr auto STREAM_TIMEOUT = std::chrono::seconds(90);
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(20);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// ---------------------------------------------------------------- the raw responder

// Interrupts a blocking read or accept of the responder thread (installed without SA_RESTART).
void on_wake_signal(int) {}

void install_wake_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_wake_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
  });
}

class Responder {
 public:
  enum class Kind { pty, tcp };

  // Where the responder heard a line holding "M110 N-1": `line` counts every line heard up to
  // and including it.
  struct Mark {
    uint64_t line;
    Clock::time_point at;
  };

  explicit Responder(Kind kind) : kind_(kind) {
    install_wake_signal();
    if (kind == Kind::pty) {
      fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0 || grantpt(fd_) < 0 || unlockpt(fd_) < 0) throw std::runtime_error(errno_text("posix_openpt"));
      address = ptsname(fd_);
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
      // One slave descriptor stays open for the responder's lifetime, so the master never sees
      // a hang-up between two hosts. It is never read: the hosts' own descriptors take the
      // replies (each host flushes what an earlier one left unread when it connects).
      keeper_ = ::open(address.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (keeper_ < 0) throw std::runtime_error(errno_text("open pty slave"));
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) throw std::runtime_error(errno_text("socket"));
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = 0;
      socklen_t len = sizeof a;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd_, 4) < 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        throw std::runtime_error(errno_text("listen"));
      address = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    }
    oks_.reserve(3 * sizeof buf_);
    for (size_t i = 0; i < sizeof buf_; ++i) oks_ += "ok\n";
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "responder");
      run();
    });
    if (pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) != 0)
      throw std::runtime_error("no CPU clock for the responder thread");
  }

  ~Responder() {
    stop_ = true;
    while (!exited_) {
      pthread_kill(thread_.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    if (keeper_ >= 0) ::close(keeper_);
    ::close(fd_);
  }

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  Kind kind() const { return kind_; }
  const char* name() const { return kind_ == Kind::pty ? "pty" : "tcp"; }
  uint64_t lines() const { return lines_.load(std::memory_order_acquire); }

  // CPU time the responder thread has used so far.
  double cpu_seconds() const {
    timespec ts{};
    clock_gettime(cpu_clock_, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }

  void clear_marks() {
    std::lock_guard lock(mutex_);
    marks_.clear();
  }
  // Waits until `n` marks were heard; nothing on time-out.
  std::optional<std::vector<Mark>> wait_marks(size_t n, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return marks_.size() >= n; })) return std::nullopt;
    return marks_;
  }

  std::string address;  // the slave device, or "127.0.0.1:PORT"

 private:
  void run() {
    if (kind_ == Kind::pty) {
      serve(fd_);
    } else {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c);
        ::close(c);
      }
    }
    exited_ = true;
  }

  // Answers one host until it goes away (or the responder stops).
  void serve(int fd) {
    std::string current;  // the line being received, for the marks only
    uint64_t heard = lines_.load(std::memory_order_relaxed);
    while (!stop_) {
      ssize_t n = ::read(fd, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t complete = 0;
      const char* p = buf_;
      const char* end = buf_ + n;
      while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl) {
          current.append(p, end);
          break;
        }
        current.append(p, nl);
        ++complete;
        ++heard;
        if (current.find("M110 N-1") != std::string::npos) {
          {
            std::lock_guard lock(mutex_);
            marks_.push_back({heard, Clock::now()});
          }
          cv_.notify_all();
        }
        current.clear();
        p = nl + 1;
      }
      if (complete == 0) continue;
      lines_.store(heard, std::memory_order_release);
      const char* out = oks_.data();
      size_t left = 3 * complete;
      while (left > 0) {
        ssize_t w = kind_ == Kind::tcp ? ::send(fd, out, left, MSG_NOSIGNAL) : ::write(fd, out, left);
        if (w < 0 && errno == EINTR) {
          if (stop_) return;
          continue;
        }
        if (w <= 0) return;
        out += w;
        left -= size_t(w);
      }
    }
  }

  Kind kind_;
  int fd_ = -1, keeper_ = -1;
  std::thread thread_;
  clockid_t cpu_clock_{};
  std::atomic<bool> stop_{false}, exited_{false};
  std::atomic<uint64_t> lines_{0};
  char buf_[65536];
  std::string oks_;  // "ok\n" once per byte of buf_: enough for any batch
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Mark> marks_;
};

// ---------------------------------------------------------------- the program lines

std::vector<std::string> program_lines() {
  std::vector<std::string> lines;
  lines.reserve(LINES);
  for (size_t i = 0; i < LINES; ++i)
    lines.push_back(fmt::format("G1 X{} Y{} E{}", format_number(double(i % 200) * 0.5),
                                format_number(double(i % 150) * 0.25), format_number(double(i) * 0.01)));
  return lines;
}

// The same moves as a spiral vase slices them: every line climbs, so every line is a layer of its
// own and the layer-change callback runs for each.
std::vector<std::string> spiral_lines() {
  std::vector<std::string> lines;
  lines.reserve(LINES);
  for (size_t i = 0; i < LINES; ++i)
    lines.push_back(fmt::format("G1 X{} Y{} Z{} E{}", format_number(double(i % 200) * 0.5),
                                format_number(double(i % 150) * 0.25), format_number(double(i) * 0.002),
                                format_number(double(i) * 0.01)));
  return lines;
}

std::string numbered(long n, const std::string& cmd) {
  std::string t = fmt::format("N{} {}", n, cmd);
  unsigned sum = 0;
  for (unsigned char c : t) sum ^= c;
  return fmt::format("{}*{}\n", t, sum);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// ---------------------------------------------------------------- the bare ping-pong

// A raw host descriptor on the responder's channel: the pty slave in raw mode (what a host
// leaves in its input from an earlier host flushed), or a connected TCP socket without Nagle.
int open_raw_host(Responder::Kind kind, const std::string& address) {
  if (kind == Responder::Kind::pty) {
    int fd = ::open(address.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errno_text("open pty slave"));
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIFLUSH);
    return fd;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(errno_text("socket"));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    throw std::runtime_error(errno_text("connect"));
  }
  return fd;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One or more bare runs together.
struct BareFigures {
  size_t lines = 0;
  double seconds = 0, cpu_seconds = 0;
  double lines_per_s() const { return double(lines) / seconds; }
  // The writing thread's own CPU: what the channel's system calls alone cost a host.
  double cpu_ms_per_1000() const { return 1e6 * cpu_seconds / double(lines); }
  BareFigures operator+(const BareFigures& o) const {
    return {lines + o.lines, seconds + o.seconds, cpu_seconds + o.cpu_seconds};
  }
};

// One thread, raw descriptor, the same numbered lines: write one, block until its "ok".
// `lines[first, last)` go out, numbered from 0 behind the "M110 N-1" that starts a print.
BareFigures bare_ping_pong(Responder::Kind kind, const std::string& address, const std::vector<std::string>& lines,
                           size_t first, size_t last) {
  std::vector<std::string> wire;
  wire.reserve(last - first + 1);
  wire.push_back("N-1 M110 N-1*125\n");
  for (size_t i = first; i < last; ++i) wire.push_back(numbered(long(i - first), lines[i]));
  int fd = open_raw_host(kind, address);
  char buf[256];
  size_t have = 0;  // bytes in buf, never a whole line between two replies
  auto send_line = [&](const std::string& w) {
    const char* p = w.data();
    size_t left = w.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(errno_text("bare write"));
      p += n;
      left -= size_t(n);
    }
  };
  auto await_ok = [&] {
    while (true) {
      ssize_t n = ::read(fd, buf + have, sizeof buf - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the responder went away");
      have += size_t(n);
      if (char* nl = static_cast<char*>(std::memchr(buf, '\n', have))) {
        bool ok = have >= 2 && buf[0] == 'o' && buf[1] == 'k';
        size_t rest = have - size_t(nl + 1 - buf);
        std::memmove(buf, nl + 1, rest);
        have = rest;
        if (ok) return;
      }
      if (have == sizeof buf) have = 0;
    }
  };
  send_line("M105\n");  // one exchange before the clock starts
  await_ok();
  double cpu0 = thread_cpu_seconds();
  auto t0 = Clock::now();
  for (const auto& w : wire) {
    send_line(w);
    await_ok();
  }
  double s = seconds(Clock::now() - t0);
  double cpu = thread_cpu_seconds() - cpu0;
  ::close(fd);
  return {wire.size(), s, cpu};
}

// The same bare ping-pong from a process of its own, the way larrick talks to the channel: each
// exchange then switches between two address spaces instead of two threads of one, which is
// part of the channel's cost for any host that is a program of its own.
BareFigures bare_in_child(const Responder& r, size_t first, size_t last) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ChildProcess child = spawn_words(
      {self, "--bare-child", r.name(), r.address, std::to_string(first), std::to_string(last)}, Redirect::pipe,
      Redirect::to_stdout, false);
  const std::string reply = child.read_all();
  child.wait();
  BareFigures f;
  if (std::sscanf(reply.c_str(), "%zu %lf %lf", &f.lines, &f.seconds, &f.cpu_seconds) != 3)
    throw std::runtime_error("the bare ping-pong process failed: " + reply);
  return f;
}

// ---------------------------------------------------------------- the print core

// Lines the reader wrote on their "ok", where the core counts them (a negative: it does not).
template <class Stats>
double reader_handed(const Stats& stats) {
  if constexpr (requires { stats.lines_handed.load(); })
    return double(stats.lines_handed.load());
  else
    return -1;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One print stream or several together, where the responder saw them: the lines after each
// opening "M110 N-1" up to its closing one, and the time between the two.
struct StreamFigures {
  uint64_t wire_lines = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // the host's CPU time (what each host counts is said where it is measured)
  uint64_t cpu_lines = 0;  // the wire lines that CPU time went to
  double lines_per_s() const { return double(wire_lines) / seconds; }
  double cpu_ms_per_1000() const { return 1e6 * cpu_seconds / double(cpu_lines); }
};

StreamFigures between_marks(const std::vector<Responder::Mark>& m) {
  StreamFigures f;
  f.wire_lines = m[1].line - m[0].line;
  f.seconds = seconds(m[1].at - m[0].at);
  return f;
}

struct CoreFigures : StreamFigures {
  std::vector<double> delays_us;  // receiving an "ok" to writing the next line
  uint64_t program_lines = 0;
  double handed = -1;  // program lines the reader wrote on their "ok"; negative: not counted
  void add(const CoreFigures& o) {
    wire_lines += o.wire_lines;
    seconds += o.seconds;
    cpu_seconds += o.cpu_seconds;
    cpu_lines += o.cpu_lines;
    delays_us.insert(delays_us.end(), o.delays_us.begin(), o.delays_us.end());
    program_lines += o.program_lines;
    handed = o.handed < 0 ? -1 : std::max(handed, 0.0) + o.handed;
  }
};

// The core prints `lines[first, last)`. Its CPU time is that of the whole process from the
// start of the print to its end callback, less the responder thread's.
CoreFigures core_stream(Responder& r, const std::vector<std::string>& lines, size_t first, size_t last,
                        bool follow_layers = false) {
  auto g = std::make_shared<GCode>(std::span<const std::string>(lines).subspan(first, last - first));
  haspen p;
  std::atomic<size_t> layers{0};
  if (follow_layers) p.layerchangecb = [&](size_t layer) { layers.store(layer, std::memory_order_relaxed); };
  std::atomic<int64_t> last_ok{0};
  CoreFigures f;
  std::vector<double>& delays = f.delays_us;
  delays.reserve(last - first + 16);
  // recvcb runs on the reader right after the read, before the "ok" releases the stream;
  // sendcb runs right before the write, under the write lock, on whichever thread writes.
  p.recvcb = [&](const std::string& l) {
    if (l.rfind("ok", 0) == 0) last_ok.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  };
  p.sendcb = [&](const std::string&, const Line*) {
    int64_t ok = last_ok.exchange(0, std::memory_order_acq_rel);
    if (ok) delays.push_back(double(Clock::now().time_since_epoch().count() - ok) / 1000.0);
  };
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  p.endcb = [&] {
    std::lock_guard l(m);
    ended = true;
    cv.notify_all();
  };
  p.connect(r.address, 250000);
  auto deadline = Clock::now() + ONLINE_TIMEOUT;
  while (!p.online && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!p.online) throw std::runtime_error("the print core did not come online");
  r.clear_marks();
  delays.clear();
  double cpu0 = process_cpu_seconds(), rcpu0 = r.cpu_seconds();
  uint64_t lines0 = r.lines();
  auto t0 = Clock::now();
  if (!p.startprint(g)) throw std::runtime_error("the print core refused the program");
  {
    std::unique_lock l(m);
    if (!cv.wait_for(l, STREAM_TIMEOUT, [&] { return ended; })) {
      p.disconnect();
      throw std::runtime_error("the core stream did not end");
    }
  }
  auto t1 = Clock::now();
  double cpu = (process_cpu_seconds() - cpu0) - (r.cpu_seconds() - rcpu0);
  uint64_t streamed = r.lines() - lines0;
  auto marks = r.wait_marks(2, std::chrono::milliseconds(500));
  p.disconnect();
  if (marks) {
    static_cast<StreamFigures&>(f) = between_marks(*marks);
  } else {  // no closing "M110 N-1": from the start of the print to its end callback
    f.wire_lines = streamed;
    f.seconds = seconds(t1 - t0);
  }
  f.cpu_seconds = cpu;
  f.cpu_lines = streamed;
  f.program_lines = last - first;
  f.handed = reader_handed(p.stats);
  return f;
}

// ---------------------------------------------------------------- larrick

fs::path data_dir() {
  const char* d = std::getenv("AMBREL_BENCH_DATA");
  fs::path dir = d && *d ? fs::path(d) : fs::temp_directory_path() / "ambrel-bench";
  fs::create_directories(dir);
  return dir;
}

fs::path bin_dir() {
  if (const char* d = std::getenv("AMBREL_BIN_DIR"); d && *d) return d;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return AMBREL_BIN_DIR;
}

// Real slicer output: the fixture G-code files, in turn, until the file holds about
// LARRICK_FILE_LINES lines.
fs::path larrick_program(size_t& file_lines) {
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(AMBREL_FIXTURES))
    if (e.path().extension() == ".gcode") {
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() != '\n') text += '\n';
      parts.push_back(std::move(text));
    }
  if (parts.empty()) throw std::runtime_error(fmt::format("no G-code fixtures in {}", AMBREL_FIXTURES));
  std::sort(parts.begin(), parts.end());
  fs::path file = data_dir() / "larrick-print.gcode";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  file_lines = 0;
  for (size_t i = 0; file_lines < LARRICK_FILE_LINES; i = (i + 1) % parts.size()) {
    out << parts[i];
    file_lines += size_t(std::count(parts[i].begin(), parts[i].end(), '\n'));
  }
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
  return file;
}

// User and system CPU seconds a running process used so far (clock-tick resolution).
std::optional<double> proc_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from field 3 (state) on
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t sp = stat.find(' ', pos);
    if (sp == std::string::npos) sp = stat.size();
    fields.push_back(stat.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (fields.size() < 13) return std::nullopt;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// larrick's CPU time is the child's whole run (wait4), loading the file included; the stream's
// own share is read from /proc at the two marks (10 ms ticks).
struct LarrickFigures : StreamFigures {
  bool ran = false;
  std::string problem;
  double stream_cpu_seconds = 0;
  double stream_cpu_ms_per_1000() const { return 1e6 * stream_cpu_seconds / double(wire_lines); }
};

// Runs the console program: load the file, connect, wait until online, print, follow the
// print with `monitor` (which returns once it has ended), exit. Settings come from an empty rc
// file and the environment points it at a home of its own, so nothing of the user's applies.
LarrickFigures larrick_print(Responder& r, const fs::path& program) {
  LarrickFigures f;
  fs::path exe = bin_dir() / "larrick";
  if (::access(exe.c_str(), X_OK) != 0) {
    f.problem = "not found at " + exe.string();
    return f;
  }
  fs::path home = data_dir() / "larrick-home";
  fs::remove_all(home);
  fs::create_directories(home);
  fs::path rc = home / "larrickrc";
  std::ofstream(rc).close();
  fs::path log = data_dir() / fmt::format("larrick-{}.log", r.name());

  std::vector<std::string> args{exe.string(),
                                "-c",
                                rc.string(),
                                "-e",
                                "set rpc_server False",
                                "-e",
                                "load " + program.string(),
                                "-e",
                                fmt::format("connect {} 250000", r.address),
                                "-e",
                                "block_until_online",
                                "-e",
                                "print",
                                "-e",
                                "monitor 0.5",
                                "-e",
                                "exit"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_DATA_HOME=") ||
        v.starts_with("XDG_CACHE_HOME="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  r.clear_marks();
  pid_t pid = -1;
  int rc_spawn = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc_spawn != 0) {
    f.problem = fmt::format("could not start {}: {}", exe.string(), std::strerror(rc_spawn));
    return f;
  }

  auto reap = [&](Clock::duration timeout, rusage& ru) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (true) {
      pid_t w = wait4(pid, &status, WNOHANG, &ru);
      if (w == pid) return true;
      if (w < 0 && errno != EINTR) return false;
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  std::optional<double> cpu0, cpu1;
  auto started = r.wait_marks(1, STREAM_TIMEOUT);
  if (started) cpu0 = proc_cpu_seconds(pid);
  auto marks = started ? r.wait_marks(2, STREAM_TIMEOUT) : std::nullopt;
  if (marks) cpu1 = proc_cpu_seconds(pid);
  rusage ru{};
  bool exited = reap(marks ? EXIT_TIMEOUT : Clock::duration::zero(), ru);
  if (!marks) {
    f.problem =
        fmt::format("{} (log: {})", started ? "the print did not end" : "the print did not start", log.string());
    return f;
  }
  if (!exited) {
    f.problem = fmt::format("did not exit after the print (log: {})", log.string());
    return f;
  }
  static_cast<StreamFigures&>(f) = between_marks(*marks);
  f.ran = true;
  f.cpu_seconds =
      double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  f.cpu_lines = f.wire_lines;
  if (cpu0 && cpu1) f.stream_cpu_seconds = *cpu1 - *cpu0;
  return f;
}

// ---------------------------------------------------------------- the benchmark

// The core's lines go out in CORE_SLICES prints, and the bare lines in as many slices plus two,
// one before and one after each host run: a machine getting busier or quieter during the run
// then moves the baseline as much as the hosts' figures.
constexpr size_t CORE_SLICES = 8;
constexpr size_t BARE_SLICES = CORE_SLICES + 2;

void BM_Link(benchmark::State& state, Responder::Kind kind) {
  static const auto lines = program_lines();
  static const auto spiral = spiral_lines();
  static size_t file_lines = 0;
  static const fs::path program = larrick_program(file_lines);
  set_log_level(LogLevel::info);  // the core's debug messages would only clutter the figures
  Responder r(kind);
  BareFigures bare_figures;
  std::vector<double> bare_slices;
  CoreFigures core, vase;
  LarrickFigures lk;
  std::string core_problem;
  bool failed = false;
  auto slice = [](size_t k, size_t n) { return std::pair(LINES * k / n, LINES * (k + 1) / n); };
  auto bare_slice = [&](size_t k) {
    auto [first, last] = slice(k, BARE_SLICES);
    try {
      BareFigures b = bare_ping_pong(r.kind(), r.address, lines, first, last);
      bare_figures = bare_figures + b;
      bare_slices.push_back(b.lines_per_s());
      return true;
    } catch (const std::exception& e) {
      state.SkipWithError(fmt::format("{}: bare ping-pong: {}", r.name(), e.what()).c_str());
      failed = true;
      return false;
    }
  };
  // larrick's own baseline: the bare ping-pong from a process of its own, just before and just
  // after larrick's print.
  BareFigures child;
  std::string child_problem;
  auto child_slice = [&](size_t k) {
    if (!child_problem.empty()) return;
    try {
      child = child + bare_in_child(r, LINES * k / 2, LINES * (k + 1) / 2);
    } catch (const std::exception& e) {
      child_problem = e.what();
    }
  };
  for (auto _ : state) {
    for (size_t k = 0; k < CORE_SLICES && !failed; ++k) {
      if (!bare_slice(k)) break;
      if (!core_problem.empty()) continue;
      try {
        auto [first, last] = slice(k, CORE_SLICES);
        core.add(core_stream(r, lines, first, last));
        vase.add(core_stream(r, spiral, first, last, /*follow_layers=*/true));
      } catch (const std::exception& e) {
        core_problem = e.what();
      }
    }
    if (failed || !bare_slice(CORE_SLICES)) break;
    child_slice(0);
    lk = larrick_print(r, program);
    child_slice(1);
    if (!bare_slice(CORE_SLICES + 1)) break;
  }
  if (failed) return;
  const double bare = bare_figures.lines_per_s();
  auto [slowest, fastest] = std::minmax_element(bare_slices.begin(), bare_slices.end());
  state.counters["bare_lines_per_s"] = bare;
  state.counters["bare_slowest_slice_lines_per_s"] = *slowest;
  state.counters["bare_fastest_slice_lines_per_s"] = *fastest;
  state.counters["bare_cpu_ms_per_1000"] = bare_figures.cpu_ms_per_1000();
  double p50 = percentile(core.delays_us, 0.5), p99 = percentile(core.delays_us, 0.99);
  double handed = core.handed < 0 ? -1 : core.handed / double(core.program_lines);
  if (core_problem.empty()) {
    state.counters["core_lines_per_s"] = core.lines_per_s();
    state.counters["core_vs_bare"] = core.lines_per_s() / bare;
    state.counters["core_cpu_ms_per_1000"] = core.cpu_ms_per_1000();
    state.counters["ok_to_write_p50_us"] = p50;
    state.counters["ok_to_write_p99_us"] = p99;
    if (handed >= 0) state.counters["handed_to_reader"] = handed;
    state.counters["vase_core_lines_per_s"] = vase.lines_per_s();
    state.counters["vase_core_vs_bare"] = vase.lines_per_s() / bare;
    state.counters["vase_core_cpu_ms_per_1000"] = vase.cpu_ms_per_1000();
    state.counters["vase_cpu_vs_bare"] = vase.cpu_ms_per_1000() / bare_figures.cpu_ms_per_1000();
  }
  if (lk.ran) {
    state.counters["larrick_lines_per_s"] = lk.lines_per_s();
    state.counters["larrick_vs_bare"] = lk.lines_per_s() / bare;
    state.counters["larrick_cpu_ms_per_1000"] = lk.cpu_ms_per_1000();
    state.counters["larrick_stream_cpu_ms_per_1000"] = lk.stream_cpu_ms_per_1000();
    if (child_problem.empty()) state.counters["larrick_vs_bare_process"] = lk.lines_per_s() / child.lines_per_s();
  }
  if (child_problem.empty()) {
    state.counters["bare_process_lines_per_s"] = child.lines_per_s();
    state.counters["bare_process_cpu_ms_per_1000"] = child.cpu_ms_per_1000();
  }

  std::string handed_text = handed >= 0 ? fmt::format(", {:.0f} % written by the reader", 100 * handed) : "";
  std::string core_text =
      core_problem.empty()
          ? fmt::format(
                "core {:.0f} lines/s ({:.2f}), host CPU {:.1f} ms/1000 lines, ok->next write p50 {:.1f} us "
                "p99 {:.1f} us{}",
                core.lines_per_s(), core.lines_per_s() / bare, core.cpu_ms_per_1000(), p50, p99, handed_text) +
                fmt::format("; a spiral vase (a layer a line) {:.0f} lines/s ({:.2f}), host CPU {:.1f} ms/1000 "
                            "lines ({:.2f} of the bare loop's)",
                            vase.lines_per_s(), vase.lines_per_s() / bare, vase.cpu_ms_per_1000(),
                            vase.cpu_ms_per_1000() / bare_figures.cpu_ms_per_1000())
          : "core: " + core_problem;
  std::string larrick_text = lk.ran ? fmt::format(
                                          "larrick {:.0f} lines/s ({:.2f}), larrick CPU {:.0f} ms/1000 lines "
                                          "({:.0f} while streaming; {} wire lines from {} file lines)",
                                          lk.lines_per_s(), lk.lines_per_s() / bare, lk.cpu_ms_per_1000(),
                                          lk.stream_cpu_ms_per_1000(), lk.wire_lines, file_lines)
                                    : "larrick: " + lk.problem;
  if (lk.ran)
    larrick_text += child_problem.empty()
                        ? fmt::format("; bare ping-pong from a process of its own {:.0f} lines/s (its CPU {:.1f} "
                                      "ms/1000 lines): larrick {:.2f} of it",
                                      child.lines_per_s(), child.cpu_ms_per_1000(), lk.lines_per_s() / child.lines_per_s())
                        : "; bare ping-pong process: " + child_problem;
  std::printf("%s: bare ping-pong %.0f lines/s (slices %.0f-%.0f; its CPU %.1f ms/1000 lines); %s; %s\n", r.name(),
              bare, *slowest, *fastest, bare_figures.cpu_ms_per_1000(), core_text.c_str(), larrick_text.c_str());
  std::fflush(stdout);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Link, pty, Responder::Kind::pty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Link, tcp, Responder::Kind::tcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `bench_link --bare-child pty|tcp ADDRESS FIRST LAST`: one bare ping-pong for the parent,
// whose figures go to standard output as "lines seconds cpu_seconds".
int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--bare-child") {
    try {
      auto kind = std::string_view(argv[2]) == "pty" ? Responder::Kind::pty : Responder::Kind::tcp;
      auto lines = program_lines();
      size_t first = std::stoul(argv[4]), last = std::min<size_t>(std::stoul(argv[5]), lines.size());
      BareFigures f = bare_ping_pong(kind, argv[3], lines, first, last);
      std::printf("%zu %.9f %.9f\n", f.lines, f.seconds, f.cpu_seconds);
      return 0;
    } catch (const std::exception& e) {
      std::printf("%s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
