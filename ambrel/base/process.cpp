/*
 * Turns a command line into a word list, starts it as a child process and collects its output and
 * exit status. Text passes through split_words and prepare_command, which fills in tokens, to
 * spawn_words, which returns a ChildProcess holding the pid and the pipe's read end.
 * capture_command reads that pipe before it waits for the exit, and CommandRunner calls it from
 * one worker thread fed by a bounded queue. Children let go while still running join a
 * process-wide list under a mutex; the next spawn_words call reaps those that have ended.
 */
#include "ambrel/base/process.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <libintl.h>
#include <atomic>
#include <mutex>

#include "ambrel/base/utils.hpp"

namespace ambrel {

// ---- word splitting ----

std::vector<std::string> split_words(std::string_view text, bool backslash_escapes) {
  // Quoted and plain pieces that touch build one word: a'b c'd gives the single word "ab cd". Only
  // a blank outside quotes, or the end of the text, closes a word.
  std::vector<std::string> words;
  std::string word;
  // Needed because an empty word can't show that it has begun: '' must yield one empty argument,
  // while extra blanks must yield none.
  bool in_word = false;  // a word has started (also an empty quoted one)
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_blank(c)) {
      // The clear gives the moved-from string a known empty state before the next word is built in
      // it.
      if (in_word) words.push_back(std::move(word)), word.clear(), in_word = false;
      ++i;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw CommandError(TR("No closing quotation"));
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= text.size()) throw CommandError(TR("No closing quotation"));
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (backslash_escapes && d == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          if (e == '\n') {  // line continuation
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        // A backslash before any other character gets here and is kept, so "a\n" typed with a
        // backslash and an n stays four characters less its two quotes: a, \, n.
        word += d;
        ++i;
      }
    } else if (c == '\\' && backslash_escapes) {
      if (i + 1 >= text.size()) throw CommandError(TR("No escaped character"));
      // A backslash before a line break vanishes with it and starts no word, so a continuation
      // between two blanks adds no empty argument.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Splitting comes before replacement, so a file name such as "my part.stl" put in for $s stays one
// argument despite its blank, and quotes inside it have no effect.
std::vector<std::string> prepare_command(std::string_view command, const Replacements& replaces) {
  // Backslashes are path separators on one platform and have no escaping role in commands.
  std::vector<std::string> words = split_words(command, false);
  Replacements tokens;
  // An empty token would match at every position and advance by nothing, so the scan below would
  // never end.
  for (auto& r : replaces)
    if (!r.first.empty()) tokens.push_back(r);
  // Added last, and a tie in length keeps the earlier match, so a caller's own entry for this
  // token takes precedence.
  tokens.emplace_back(self_token, program_path());
  for (auto& w : words) {
    std::string out;
    size_t i = 0;
    while (i < w.size()) {
      // The longest token starting here wins, so no token is cut short by a shorter one.
      const std::pair<std::string, std::string>* best = nullptr;
      for (auto& t : tokens)
        if (w.compare(i, t.first.size(), t.first) == 0 && (!best || t.first.size() > best->first.size())) best = &t;
      if (best) {
        // The scan moves past the token in the source word and never looks at the inserted text.
        out += best->second;
        i += best->first.size();
      } else {
        out += w[i++];
      }
    }
    w = std::move(out);
  }
  return words;
}

// The first entry for a token supplies its value. A token without one still yields a variable with
// empty text, which makes spawn_words hide an inherited variable of that name.
Environment token_environment(const Replacements& replaces) {
  Environment env;
  for (const auto& variable : token_variables) {
    const auto& token = variable.first;  // a plain name: clang does not capture structured bindings
    auto given = std::find_if(replaces.begin(), replaces.end(), [&](const auto& r) { return r.first == token; });
    env.emplace_back(variable.second, given != replaces.end() ? given->second : std::string());
  }
  return env;
}

// ---- child processes ----

namespace {
// Children that nobody waits for; reaped without blocking whenever a program is started.
std::mutex& orphan_mutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& orphans() {
  static std::vector<pid_t> v;
  return v;
}
// waitpid returns 0 for a child that still runs, which keeps it listed. ECHILD means there is no
// such child left to collect, so the entry is dropped too.
void reap_orphans() {
  std::lock_guard lock(orphan_mutex());
  std::erase_if(orphans(), [](pid_t pid) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}
// Exit code 3 gives 3 and death by SIGKILL gives -9, so a negative result tells a signal from an
// ordinary exit.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// Ties the spawn settings to a scope, so they are released on the path that throws as well.
// SpawnAttr does the same for the attributes.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
}  // namespace

ChildProcess spawn_words(const std::vector<std::string>& words, Redirect out, Redirect err, bool own_group,
                         const Environment& environment) {
  if (words.empty()) throw CommandError(TR("Empty command"));
  reap_orphans();

  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of output. The dup2 copies made below don't carry the
  // flag.
  if (out == Redirect::pipe && pipe2(pipefd, O_CLOEXEC) != 0)
    throw CommandError(fmt::sprintf(TR("Could not start %s: %s"), words[0], std::strerror(errno)));

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out == Redirect::pipe) {
    posix_spawn_file_actions_adddup2(&fa.fa, pipefd[1], 1);
  } else if (out == Redirect::null || out == Redirect::to_stdout) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so descriptor 1 already points to its new
  // target when it is copied to 2.
  if (err == Redirect::to_stdout) {
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
  } else if (err == Redirect::null) {
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (err == Redirect::pipe && out == Redirect::pipe) {
    posix_spawn_file_actions_adddup2(&fa.fa, pipefd[1], 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The printer's serial port, sockets and the like stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
#endif

  SpawnAttr sa;
  // Blocked and ignored signals survive an exec. Clearing the mask and restoring default handling
  // keeps our own signal setup from making the child deaf to, say, SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is what lets terminate and kill
  // address the group as -pid.
  if (own_group) posix_spawnattr_setpgroup(&sa.attr, 0);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // Our environment without the variables set here, then those.
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (!environment.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Compares the whole name up to '=', so setting AMBREL_FILE leaves a variable called
      // AMBREL_FILES alone.
      std::string_view name = entry.substr(0, entry.find('='));
      if (std::none_of(environment.begin(), environment.end(), [&](const auto& v) { return v.first == name; }))
        envp.push_back(*e);
    }
    // All strings are built before any pointer is taken: growing the vector could move them and
    // leave envp dangling.
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa.fa, &sa.attr, argv.data(), environment.empty() ? environ : envp.data());
  // Our copy of the write end has to go, or reading would never reach the end of output even after
  // the child has exited.
  if (pipefd[1] >= 0) close(pipefd[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    if (pipefd[0] >= 0) close(pipefd[0]);
    throw CommandError(fmt::sprintf(TR("Could not start %s: %s"), words[0], std::strerror(rc)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.out_fd_ = pipefd[0];
  child.own_group_ = own_group;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

// A running child held here is detached first, not waited for. The source is left with no pid and
// no descriptor, so its destructor neither detaches the child nor closes the pipe a second time.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (running()) detach();
    close_output();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    own_group_ = o.own_group_;
    status_ = std::exchange(o.status_, std::nullopt);
    buffer_ = std::move(o.buffer_);
    eof_ = o.eof_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) detach();
  close_output();
}

void ChildProcess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// Blocks until a line break or the end of output arrives. Output "ab\ncd" gives "ab", then "cd",
// then nothing.
std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || out_fd_ < 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, std::string());
    }
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      eof_ = true;
    else
      buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Starts with what read_line had already read ahead, so the two can be mixed without losing text.
std::string ChildProcess::read_all() {
  std::string out = std::exchange(buffer_, std::string());
  while (!eof_ && out_fd_ >= 0) {
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      eof_ = true;
    else
      out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A child can be collected only once, so the status is remembered and later calls return it.
// Without a child, or after detach, the result is -1.
int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  do r = waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(st) : -1;
  return *status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return wait();
  auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends: no polling loop needed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    for (;;) {
      // Recomputed on each pass, so an interrupting signal doesn't restart the full timeout.
      // Clamping at 0 matters because poll takes a negative timeout as "wait forever".
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      close(pidfd);
      // Poll only reports that the process has ended; wait collects its status and returns without
      // delay.
      if (r > 0) return wait();
      return std::nullopt;
    }
  }
#endif
  // Kernels without pidfd: check now and then.
  for (;;) {
    // The check precedes the deadline test, so even a zero timeout reports a child that has
    // already ended.
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(10000);
  }
}

// Once a child has been collected its pid may be given to another process, hence the guard.
// Signalling doesn't collect the child: wait or detach is still due.
void ChildProcess::terminate() {
  if (!running()) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

// The pid is handed to the orphan list before it is forgotten here. The output pipe stays open and
// readable until this object is destroyed or assigned to.
void ChildProcess::detach() {
  if (running()) {
    std::lock_guard lock(orphan_mutex());
    orphans().push_back(pid_);
  }
  status_ = -1;
  pid_ = -1;
}

// The child stays in our process group, so an interrupt typed at the terminal reaches it as well
// as us.
int run_command(std::string_view command, const Replacements& replaces) {
  ChildProcess child = spawn_words(prepare_command(command, replaces), Redirect::inherit, Redirect::inherit, false,
                                   token_environment(replaces));
  return child.wait();
}

ChildProcess start_command(std::string_view command, const Replacements& replaces, Redirect out, Redirect err) {
  return spawn_words(prepare_command(command, replaces), out, err, true, token_environment(replaces));
}

CommandOutput capture_command(std::string_view command, const Replacements& replaces,
                              std::optional<std::chrono::milliseconds> timeout) {
  ChildProcess child = start_command(command, replaces);
  CommandOutput result;
  if (!timeout) {
    // Reading comes first: a child that fills the pipe stalls until someone reads, and waiting for
    // it at that point would never end.
    result.output = child.read_all();
    result.status = child.wait();
    return result;
  }
  // One deadline covers both reading and exiting: with 30 s allowed and output closed after 29 s,
  // about 1 s is left for the exit.
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  int fd = child.output_fd();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;  // time is up
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    result.output.append(buf, static_cast<size_t>(n));
  }
  if (auto st = child.wait_for(std::chrono::milliseconds(left()))) {
    result.status = *st;
  } else {
    // The wait after the kill collects the child so that it doesn't linger as a zombie; a status
    // of -9 is usual here.
    result.timed_out = true;
    child.kill();
    result.status = child.wait();
  }
  return result;
}

std::string get_command_output(std::string_view command, const Replacements& replaces) {
  return decode_utf8(capture_command(command, replaces).output);
}

// ---- the command runner ----

struct CommandRunner::Impl {
  struct Job {
    std::string command;
    Replacements replaces;
    Done done;
  };
  std::chrono::milliseconds timeout;
  size_t max_pending;
  // Guards jobs, busy and stopping. The dropped counter is atomic so that it can be read without
  // the lock.
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<Job> jobs;
  // A job leaves the queue before it runs, so an empty queue alone doesn't mean idle; busy covers
  // the gap.
  bool busy = false, stopping = false;
  std::atomic<size_t> dropped{0};
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Tested before the queue is looked at, so shutdown discards waiting jobs without calling
      // their callbacks.
      if (stopping) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      // The lock is released while the command and its callback run, so submit stays quick and a
      // callback may submit further commands.
      lock.unlock();
      CommandOutput out;
      try {
        out = capture_command(job.command, job.replaces, timeout);
        out.output = decode_utf8(out.output);
      } catch (const std::exception& e) {
        // Bad quoting or a failed start reaches the callback as a result with error text and
        // status -1.
        out.error = e.what();
        out.status = -1;
      }
      if (job.done) {
        // An exception leaving the thread's function would end the whole process, so nothing a
        // callback throws gets past here.
        try {
          job.done(out);
        } catch (const std::exception& e) {
          log_error(e.what());
        } catch (...) {
        }
      }
      lock.lock();
      // Cleared only after the callback returns, so wait_idle covers callbacks too. A callback
      // must not call wait_idle itself, as it would be waiting for its own end.
      busy = false;
      if (jobs.empty()) idle.notify_all();
    }
    jobs.clear();
    busy = false;
    idle.notify_all();
  }
};

CommandRunner::CommandRunner(std::chrono::milliseconds timeout, size_t max_pending) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->max_pending = max_pending;
  // Started last, because the thread reads the timeout and the queue as soon as it runs.
  impl_->worker = std::thread([this] { impl_->run(); });
}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that the worker can't miss the wake-up between testing its condition
    // and going to sleep.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // The worker uses impl_ until it returns, so it has to be joined before the members are
  // destroyed.
  impl_->worker.join();
}

bool CommandRunner::submit(std::string command, Replacements replaces, Done done) {
  {
    std::lock_guard lock(impl_->mutex);
    // The running command isn't counted: with a limit of 8, one can run while eight wait, and the
    // next is refused.
    if (impl_->stopping || impl_->jobs.size() >= impl_->max_pending) {
      ++impl_->dropped;
      return false;
    }
    impl_->jobs.push_back({std::move(command), std::move(replaces), std::move(done)});
  }
  impl_->wake.notify_one();
  return true;
}

void CommandRunner::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->stopping || (impl_->jobs.empty() && !impl_->busy); });
}

size_t CommandRunner::dropped() const { return impl_->dropped; }

}  // namespace ambrel
