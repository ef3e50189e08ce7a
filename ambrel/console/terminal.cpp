// The Readline terminal of the console program.
//
// Readline runs in its callback mode so the loop can also wake for output from other threads
// (the command thread running posted work, the printer's reader, the status poller): such text
// is queued and written by the loop's thread, which hides the line being typed, prints, and
// redraws it. While a typed line runs, the loop waits for it and output goes straight out.
#include "ambrel/console/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ambrel {

namespace {

// Readline's own test for keys it has already read ahead (exported, not in its public header).
extern "C" int _rl_pushed_input_available(void);

// What the signal handler may touch: lock-free atomics and write() on a pipe.
std::atomic<larrick*> g_console{nullptr};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_sigint{false}, g_sigwinch{false};

void on_signal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGINT) {
    g_sigint = true;
    if (larrick* console = g_console.load()) console->interrupt();  // a running command gives up
  }
  if (sig == SIGWINCH) g_sigwinch = true;
  char c = 1;
  int fd = g_wake_fd.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved_errno;
}

// Completion runs on the loop's thread, inside Readline.
std::vector<std::string> g_matches;

char* match_generator(const char* /*text*/, int state) {
  static size_t index;
  if (state == 0) index = 0;
  if (index < g_matches.size()) return strdup(g_matches[index++].c_str());
  return nullptr;
}

char** attempt_completion(const char* text, int start, int end) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  larrick* console = g_console.load();
  if (!console) return nullptr;
  try {
    g_matches = console->complete(text, rl_line_buffer ? rl_line_buffer : "", size_t(start), size_t(end));
  } catch (const std::exception&) {
    g_matches.clear();
  }
  if (g_matches.empty()) return nullptr;
  // a folder is completed to go deeper into it: no blank after its "/"
  if (g_matches.size() == 1 && !g_matches[0].empty() && g_matches[0].back() == '/') rl_completion_suppress_append = 1;
  return rl_completion_matches(text, match_generator);
}

class ReadlineTerminal : public Terminal {
 public:
  ReadlineTerminal() {
    if (::pipe(pipe_) == 0) {
      for (int fd : pipe_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ~ReadlineTerminal() override {
    if (g_wake_fd.load() == pipe_[1]) g_wake_fd = -1;
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }

  // Control characters reach the screen only as the console's own line feeds, tabs and the
  // carriage return of a figure redrawn in place; any other (an escape sequence that clears the
  // screen, recolours, retitles the window or writes the clipboard, a bell, a backspace) and
  // any byte that is not UTF-8 is shown escaped. Records are escaped already; this covers
  // everything else written here.
  void write(std::string_view text) override {
    std::string escaped;
    if (needs_escaping(text, kScreenControls)) {
      escaped = escape_controls(text, kScreenControls);
      text = escaped;
    }
    std::unique_lock lock(mutex_);
    if (!editing_) {
      put(text);
      std::fflush(stdout);
      return;
    }
    pending_ += text;
    wake();
  }

  void request_prompt() override {
    std::unique_lock lock(mutex_);
    if (!editing_) return;
    prompt_dirty_ = true;
    wake();
  }

  int run(larrick& console) override;

 private:
  void wake() {
    char c = 1;
    if (pipe_[1] >= 0) (void)!::write(pipe_[1], &c, 1);
  }

  static constexpr std::string_view kScreenControls = "\t\n\r";

  // Writes console text (under mutex_, or on the loop's thread). Text that does not redraw the
  // current line itself starts on a line of its own when a figure drawn in place (a progress
  // count) has left the cursor behind it.
  void put(std::string_view text) {
    if (text.empty()) return;
    if (mid_line_ && text[0] != '\r' && text[0] != '\n') std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    mid_line_ = text.back() != '\n';
  }

  // Between these two, output from other threads is queued and drawn around the input line.
  void set_editing(bool on) {
    std::unique_lock lock(mutex_);
    editing_ = on;
    if (!on && !pending_.empty()) {
      put(pending_);
      std::fflush(stdout);
      pending_.clear();
    }
  }

  // Called by the loop's thread when woken: prints what others queued around the input line.
  void flush(const std::string& prompt) {
    char buf[256];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
    std::string out;
    bool redo_prompt;
    {
      std::unique_lock lock(mutex_);
      out.swap(pending_);
      redo_prompt = prompt_dirty_;
      prompt_dirty_ = false;
    }
    if (out.empty() && !redo_prompt) return;
    char* saved = rl_copy_text(0, rl_end);
    int point = rl_point;
    rl_set_prompt("");
    rl_replace_line("", 0);
    rl_redisplay();
    {
      std::unique_lock lock(mutex_);
      mid_line_ = false;  // the input line is gone: the cursor is at the start of its line
      put(out);
    }
    std::fflush(stdout);
    rl_set_prompt(prompt.c_str());
    rl_replace_line(saved, 0);
    rl_point = point;
    rl_redisplay();
    std::free(saved);
  }

  std::mutex mutex_;
  bool editing_ = false;
  bool prompt_dirty_ = false;
  std::string pending_;
  bool mid_line_ = false;  // the last text written did not end its line (under mutex_)
  int pipe_[2] = {-1, -1};
  bool done_ = false;  // the loop's thread only
};

int ReadlineTerminal::run(larrick& console) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(console.cache_dir, ec);
  using_history();
  if (fs::exists(console.history_file, ec)) read_history(console.history_file.c_str());
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_readline_name = "larrick";
  rl_attempted_completion_function = attempt_completion;
  rl_basic_word_break_characters = const_cast<char*>(" \t\n");
  rl_completer_word_break_characters = const_cast<char*>(" \t\n");

  g_console = &console;
  g_wake_fd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_winch{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGWINCH, &sa, &old_winch);

  // Readline's line handler is a plain function: it reaches this loop through a static.
  static std::function<void(char*)> on_line;
  on_line = [&](char* text) {
    set_editing(false);
    if (!text) {
      std::fputs("\n", stdout);
      console.log("");
      console.submit_command("exit");
    } else {
      std::string line(text);
      std::free(text);
      if (!strip(line).empty()) add_history(line.c_str());
      console.submit_command(line);
      // a Ctrl-C during the command was the command's: the prompt is drawn once, below
      g_sigint = false;
    }
    // end of input always ends the loop, even when `exit` asked and was told no
    if (!text || console.stop_requested()) {
      rl_callback_handler_remove();
      done_ = true;
    } else {
      rl_set_prompt(console.promptf().c_str());
      set_editing(true);
    }
  };
  done_ = console.stop_requested();
  if (!done_) {
    rl_callback_handler_install(console.promptf().c_str(), [](char* t) { on_line(t); });
    set_editing(true);
  }
  try {
    while (!done_) {
      pollfd fds[2] = {{0, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (g_sigint.exchange(false)) {
        console.clear_interrupt();  // nothing was running: the next command must not see it
        rl_free_line_state();
        rl_replace_line("", 0);
        std::fputs("\n", stdout);
        rl_on_new_line();
        rl_redisplay();
      }
      if (g_sigwinch.exchange(false)) rl_resize_terminal();
      if (fds[1].revents & POLLIN) flush(console.promptf());
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        rl_callback_read_char();
        // Readline gathers typed-ahead keys into its own buffer, where poll cannot see them:
        // finish those before sleeping again.
        while (!done_ && _rl_pushed_input_available()) rl_callback_read_char();
      } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
        break;
      }
    }
  } catch (const std::exception& ex) {
    set_editing(false);
    console.logError(ex.what());
  }
  set_editing(false);
  if (!done_) rl_callback_handler_remove();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGWINCH, &old_winch, nullptr);
  g_wake_fd = -1;
  g_console = nullptr;
  write_history(console.history_file.c_str());
  return 0;
}

}  // namespace

std::shared_ptr<Terminal> make_readline_terminal() { return std::make_shared<ReadlineTerminal>(); }

}  // namespace ambrel
