// Test peers for the printer link: a scripted pseudo-terminal "board", a loopback listener and
// the virtualprinter program run as a child process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace link_test {

// Opens the master side of a raw pseudo-terminal; `path` receives the device name of its slave.
inline int open_raw_pty(std::string& path) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  path = ptsname(master);
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  return master;
}

// The next line (without its newline) from `fd`, keeping what follows in `pending`; "<none>"
// after `ms` of silence or at the end of the input.
inline std::string read_line_from(int fd, std::string& pending, int ms) {
  while (true) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return l;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "<none>";
    char buf[512];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return "<none>";
    pending.append(buf, size_t(r));
  }
}

// The master side of a pseudo-terminal; `path` is the serial device the host opens. The test
// reads what the host wrote, line by line, and answers.
struct PtyBoard {
  int master = -1;
  std::string path, pending;
  PtyBoard() { master = open_raw_pty(path); }
  ~PtyBoard() { close_master(); }
  void put(const std::string& s) {
    if (::write(master, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("pty write");
  }
  // Next line the host wrote (without its newline), or "<none>" after `ms` of silence.
  std::string line(int ms = 3000) { return read_line_from(master, pending, ms); }
  // Skips the host's online probes ("M105") and answers the first with `reply`.
  void come_online(const std::string& reply = "ok\n") {
    std::string l = line();
    if (l != "M105") throw std::runtime_error("expected M105, got " + l);
    put(reply);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

// Polls a condition every millisecond for up to `ms` (tests only: waiting on another
// process or thread whose progress has no event to wait on).
inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Runs build/bin/virtualprinter with the given arguments; `address` is the pty path or
// host:port it printed.
struct VirtualPrinter {
  pid_t pid = -1;
  std::string address;
  explicit VirtualPrinter(std::vector<std::string> args) {
    std::vector<std::string> words{AMBREL_BIN_DIR "/virtualprinter"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char c;
    while (true) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      address += c;
    }
    ::close(out[0]);
    if (address.empty()) throw std::runtime_error("virtualprinter did not start");
  }
  ~VirtualPrinter() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
  }
  // Whether the program already ended (it does after a dropped pty connection).
  bool exited() {
    if (pid <= 0) return true;
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
};

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A fresh file name under the temporary folder.
inline std::string temp_path(const std::string& stem) {
  static int counter = 0;
  return "/tmp/ambrel-link-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + stem;
}

inline int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
inline int thread_count() { return count_dir("/proc/self/task"); }
inline int fd_count() { return count_dir("/proc/self/fd"); }

}  // namespace link_test
