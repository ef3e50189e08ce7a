// The real larrick program on a pseudo-terminal, as a user sees it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace console_test {
namespace fs = std::filesystem;

// In a forked child: becomes the real larrick program with `home` as its home and `args`
// after its name; exits with 127 if it cannot.
[[noreturn]] inline void exec_larrick(const fs::path& home, const std::vector<std::string>& args) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  std::vector<std::string> words{AMBREL_BIN_DIR "/larrick"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// larrick running on a pseudo-terminal, as a user would see it.
struct PtyTerminal {
  pid_t pid = -1;
  int fd = -1;
  std::string screen;

  PtyTerminal(const fs::path& home, std::vector<std::string> args = {}) {
    pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
      setenv("TERM", "xterm", 1);
      exec_larrick(home, args);
    }
  }
  ~PtyTerminal() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  void type(const std::string& keys) { (void)!::write(fd, keys.data(), keys.size()); }
  // Where the screen ends now: expect() from here sees only what comes next.
  size_t mark() const { return screen.size(); }
  std::string since(size_t from) const { return from < screen.size() ? screen.substr(from) : std::string(); }
  // Reads whatever arrives for `ms` milliseconds.
  void settle(int ms) { expect("\x01never\x01", screen.size(), ms); }
  // Reads until `text` appeared on the screen since `from`; false after the timeout.
  bool expect(const std::string& text, size_t from = 0, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (screen.find(text, from) == std::string::npos) {
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return screen.find(text, from) != std::string::npos;
      screen.append(buf, size_t(n));
    }
    return true;
  }
  int wait_exit(int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        char rest[4096];
        for (ssize_t n; (n = ::read(fd, rest, sizeof rest)) > 0;) screen.append(rest, size_t(n));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      ssize_t n = poll(&p, 1, 50) > 0 ? ::read(fd, buf, sizeof buf) : 0;
      if (n > 0)
        screen.append(buf, size_t(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // terminal closed: the child is ending
    }
    return -2;
  }
};

}  // namespace console_test
