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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// Readline hands each finished line (nullptr at the end of input) to a plain function, which
// leaves it here for the loop and takes the handler away: the loop decides what is read next.
bool g_line_ready = false;
char* g_line_text = nullptr;

void take_line_handler(char* text) {
  rl_callback_handler_remove();
  g_line_ready = true;
  g_line_text = text;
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
  std::optional<bool> ask(const std::string& question) override;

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

  // ---- the loop's input: a typed line runs on the command thread while the loop goes on
  // waiting for its end, a question it asks, an interrupt or output to draw ----
  enum class Reading { nothing, command, answer };  // what Readline reads now
  void read_command(larrick& console, const std::string& text = {}, int point = 0);
  void read_answer();
  void stop_reading();
  void read_keys(larrick& console);
  void take_line(larrick& console);
  void run_typed(larrick& console, const std::string& line, bool end_of_input);
  void take_news(larrick& console);
  void on_interrupt(larrick& console);
  void answer(larrick& console, bool yes);
  void drain_wakeups();
  // the loop's thread only
  Reading reading_ = Reading::nothing;
  bool command_running_ = false;  // a typed line runs on the command thread
  bool end_of_input_ = false;     // it is the `exit` of the end of input
  std::string resume_text_;       // the line being typed when a question came, and its cursor
  int resume_point_ = 0;
  // under mutex_
  struct Question {
    std::optional<bool> answer;
  };
  bool serving_ = false;  // the loop runs: it can ask
  std::thread::id loop_thread_;
  bool command_finished_ = false;
  std::shared_ptr<Question> question_;  // asked, not answered yet
  bool question_shown_ = false;
  std::condition_variable answered_;
};

// The command thread waits here; the loop asks at its own prompt and answers through the
// condition variable.
std::optional<bool> ReadlineTerminal::ask(const std::string&) {
  std::unique_lock lock(mutex_);
  if (!serving_ || question_ || std::this_thread::get_id() == loop_thread_) return std::nullopt;
  auto question = std::make_shared<Question>();
  question_ = question;
  question_shown_ = false;
  wake();
  answered_.wait(lock, [&] { return question->answer.has_value() || !serving_; });
  if (question_ == question) question_.reset();
  return question->answer.value_or(false);
}

void ReadlineTerminal::read_command(larrick& console, const std::string& text, int point) {
  rl_callback_handler_install(console.promptf().c_str(), take_line_handler);
  if (!text.empty()) {
    rl_replace_line(text.c_str(), 0);
    rl_point = point;
    rl_redisplay();
  }
  reading_ = Reading::command;
  set_editing(true);
  if (g_sigwinch.exchange(false)) rl_resize_terminal();  // resized while a command ran
}

void ReadlineTerminal::read_answer() {
  rl_callback_handler_install(TR("y/n: "), take_line_handler);
  reading_ = Reading::answer;
  set_editing(true);
}

// Takes Readline's handler away (the terminal goes back to its cooked mode); text from other
// threads goes straight out again.
void ReadlineTerminal::stop_reading() {
  rl_callback_handler_remove();
  reading_ = Reading::nothing;
  set_editing(false);
}

// Hands the keys that arrived to Readline, and each line it finished to take_line. Readline
// gathers typed-ahead keys into its own buffer, where poll cannot see them: those are read on
// as long as Readline reads.
void ReadlineTerminal::read_keys(larrick& console) {
  do {
    rl_callback_read_char();
    if (g_line_ready) take_line(console);
  } while (!done_ && reading_ != Reading::nothing && _rl_pushed_input_available());
}

void ReadlineTerminal::take_line(larrick& console) {
  g_line_ready = false;
  char* text = std::exchange(g_line_text, nullptr);
  const Reading was = std::exchange(reading_, Reading::nothing);  // the handler took itself away
  set_editing(false);
  std::string line;
  if (text) line = text;
  std::free(text);
  if (was == Reading::answer) {
    const std::string word = to_lower(strip(line));
    if (!text) {
      std::fputs("\n", stdout);  // Ctrl-D answers no
      rl_eof_found = 0;          // and the terminal reads on: Readline must not take it for the end
    } else if (word != "y" && word != "yes" && word != "n" && word != "no") {
      read_answer();  // asked again
      return;
    }
    answer(console, text && (word == "y" || word == "yes"));
    return;
  }
  if (!text) {
    std::fputs("\n", stdout);
    console.log("");
    run_typed(console, "exit", true);
    return;
  }
  if (!strip(line).empty()) add_history(line.c_str());
  run_typed(console, line, false);
}

// Posts a typed line to the command thread; its end wakes the loop.
void ReadlineTerminal::run_typed(larrick& console, const std::string& line, bool end_of_input) {
  command_running_ = true;
  end_of_input_ = end_of_input;
  auto finished = [this] {
    std::lock_guard lock(mutex_);
    command_finished_ = true;
    wake();
  };
  struct OnEnd {
    std::function<void()> run;
    ~OnEnd() { run(); }
  };
  if (!console.post_task([&console, line, finished] {
        OnEnd on_end{finished};  // also when the command throws
        console.dispatch_line(line);
      }))
    finished();
}

// What the other threads left for the loop: a typed line that has finished, a question.
void ReadlineTerminal::take_news(larrick& console) {
  bool finished, new_question;
  {
    std::lock_guard lock(mutex_);
    finished = std::exchange(command_finished_, false);
    new_question = question_ && !question_shown_;
    if (new_question) question_shown_ = true;
  }
  if (new_question) {
    if (reading_ == Reading::command) {  // the line being typed comes back after the answer
      char* saved = rl_copy_text(0, rl_end);
      resume_text_ = saved;
      std::free(saved);
      resume_point_ = rl_point;
      rl_set_prompt("");
      rl_replace_line("", 0);
      rl_redisplay();
      stop_reading();
    }
    if (reading_ == Reading::nothing) read_answer();
  }
  if (finished) {
    command_running_ = false;
    g_sigint = false;  // a Ctrl-C during the command was the command's: the prompt is drawn once
    // end of input always ends the loop, even when `exit` asked and was told no
    if (end_of_input_ || console.stop_requested())
      done_ = true;
    else if (reading_ == Reading::nothing)
      read_command(console);
  }
}

void ReadlineTerminal::on_interrupt(larrick& console) {
  if (reading_ == Reading::answer) {  // Ctrl-C answers no
    rl_free_line_state();
    rl_replace_line("", 0);
    stop_reading();
    std::fputs("\n", stdout);
    answer(console, false);
  } else if (command_running_) {
    console.interrupt_command();  // the signal handler could only flag it: its waits wake here
  } else if (reading_ == Reading::command) {
    console.clear_interrupt();  // nothing was running: the next command must not see it
    rl_free_line_state();
    rl_replace_line("", 0);
    std::fputs("\n", stdout);
    rl_on_new_line();
    rl_redisplay();
  }
}

void ReadlineTerminal::answer(larrick& console, bool yes) {
  {
    std::lock_guard lock(mutex_);
    if (question_) question_->answer = yes;
    question_.reset();
  }
  answered_.notify_all();
  if (!command_running_) read_command(console, std::exchange(resume_text_, {}), std::exchange(resume_point_, 0));
}

void ReadlineTerminal::drain_wakeups() {
  char buf[256];
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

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

  {
    std::lock_guard lock(mutex_);
    serving_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  done_ = console.stop_requested();
  if (!done_) read_command(console);
  try {
    while (!done_) {
      // Keys are read only while Readline waits for a line or an answer: while a typed command
      // runs they wait in the terminal, and Ctrl-C reaches the command through the signal.
      pollfd fds[2] = {{reading_ != Reading::nothing ? 0 : -1, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (g_sigint.exchange(false)) on_interrupt(console);
      if (reading_ != Reading::nothing && g_sigwinch.exchange(false)) rl_resize_terminal();
      if (fds[1].revents & POLLIN) {
        if (reading_ == Reading::nothing)
          drain_wakeups();
        else
          flush(reading_ == Reading::answer ? std::string(TR("y/n: ")) : console.promptf());
        take_news(console);
      }
      // (an interrupt or a finished command may have changed what is read since the poll)
      const bool reading = reading_ != Reading::nothing;
      if (reading && (fds[0].revents & (POLLIN | POLLHUP)))
        read_keys(console);
      else if (reading && (fds[0].revents & (POLLERR | POLLNVAL)))
        break;
      // keys typed ahead while a command ran are in Readline's buffer already
      if (!done_ && reading_ != Reading::nothing && _rl_pushed_input_available()) read_keys(console);
    }
  } catch (const std::exception& ex) {
    set_editing(false);
    console.logError(ex.what());
  }
  {
    std::lock_guard lock(mutex_);
    serving_ = false;  // a question still waiting is answered no
  }
  answered_.notify_all();
  set_editing(false);
  if (reading_ != Reading::nothing) rl_callback_handler_remove();
  reading_ = Reading::nothing;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGWINCH, &old_winch, nullptr);
  g_wake_fd = -1;
  g_console = nullptr;
  // saved the way every file is saved: whole, or not at all
  std::vector<std::string> entries;
  if (HIST_ENTRY** list = history_list())
    for (; *list; ++list) entries.emplace_back((*list)->line);
  write_history_to(console.history_file, entries);
  return 0;
}

}  // namespace

std::shared_ptr<Terminal> make_readline_terminal() { return std::make_shared<ReadlineTerminal>(); }

}  // namespace ambrel
