/*
 * Passes records at or above the threshold to one process-wide sink, or to stdout when none is
 * set. The threshold is an atomic read without a lock, while the sink is swapped and run under one
 * mutex. setup_logging opens the log file first, then installs a sink that hands a record to the
 * previous sink, a writer and that file; writer and file share one line from format_log_record.
 */
#include "ambrel/base/log.hpp"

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
#include <sys/stat.h>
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

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

namespace {
// Recursive, so that a sink which itself logs on the same thread does not deadlock.
std::recursive_mutex& sink_mutex() {
  static std::recursive_mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink s;
  return s;
}
void default_sink(LogLevel level, std::string_view message) {
  std::string line = format_log_record(level, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
std::atomic<int> log_threshold{static_cast<int>(LogLevel::debug)};
}  // namespace

std::string format_log_record(LogLevel level, std::string_view message) {
  std::string line;
  if (level != LogLevel::info) {
    line += '[';
    line += log_level_name(level);
    line += "] ";
  }
  // Records carry printer replies, file names and lines from files: nothing in them may steer
  // the terminal or forge lines of the log file.
  append_escaped(line, message);
  return line;
}

void set_log_level(LogLevel level) { log_threshold = static_cast<int>(level); }
LogLevel log_level() { return static_cast<LogLevel>(log_threshold.load()); }

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void log_record(LogLevel level, std::string_view message) {
  // Tested before the lock, so a dropped record never waits for a sink at work.
  if (static_cast<int>(level) < log_threshold.load()) return;
  std::lock_guard lock(sink_mutex());
  if (sink_slot())
    sink_slot()(level, message);
  else
    default_sink(level, message);
}

// ---- logging set-up ----

std::string format_log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  // duration_cast cuts towards zero: -1.25 s gives secs -1 and ms -250, which become -2 and 750,
  // the same moment with a positive fraction.
  if (ms < 0) {  // times before the epoch
    secs -= seconds(1);
    ms += 1000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// An empty path means no log file. One that is not an existing folder, even a file's own path,
// falls back to the home folder; with ec a failed look does not throw.
std::string log_file_path(std::string_view filepath) {
  if (filepath.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir(filepath);
  if (!std::filesystem::is_directory(dir, ec)) dir = home_dir();
  return (dir / "ambrel.log").string();
}

namespace {

// The log file opened for appending, private to the user: created 0600, an existing one made
// 0600, never through a symbolic link planted at its place, never anything but a regular file
// (a FIFO would block the opening), never inherited by the programs we start. On failure the
// error is a sentence naming the file.
std::FILE* open_log_file(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = errno == ELOOP ? fmt::sprintf(TR("The log file %s is a symbolic link: it is not written to."), path)
                           : fmt::sprintf(TR("Could not open the log file %s: %s"), path, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fmt::sprintf(TR("The log file %s is not a regular file: it is not written to."), path);
    ::close(fd);
    return nullptr;
  }
  // The mode given to open applies only to a file it creates, so an older file is narrowed here,
  // before anything is written.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    error = fmt::sprintf(TR("Could not make the log file %s private: %s"), path, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "a");
  // fdopen takes the descriptor over only on success; after a failure it still has to be closed
  // here.
  if (!f) {
    error = fmt::sprintf(TR("Could not open the log file %s: %s"), path, std::strerror(errno));
    ::close(fd);
  }
  return f;
}

}  // namespace

std::string setup_logging(LogWriter out, std::string_view filepath, bool reset_handlers, LogLevel level) {
  set_log_level(level);
  LogSink previous;
  if (!reset_handlers) {
    std::lock_guard lock(sink_mutex());
    previous = sink_slot();
    // An unset slot stands for the default output, which must be named here to stay in use once
    // the slot is filled.
    if (!previous) previous = default_sink;
  }

  // Shared, as a std::function needs copyable captures; the file closes when the last copy of the
  // sink goes.
  std::shared_ptr<std::FILE> file;
  std::string path = log_file_path(filepath);
  std::string open_error;
  if (!path.empty()) {
    if (std::FILE* f = open_log_file(path, open_error)) file.reset(f, [](std::FILE* fp) { std::fclose(fp); });
  }

  set_log_sink([out = std::move(out), file, previous](LogLevel level, std::string_view message) {
    // The previous sink gets the bare message, as it may format for itself like default_sink;
    // passing line would tag and escape it twice.
    if (previous) previous(level, message);
    std::string line = format_log_record(level, message);
    line += '\n';
    if (out) out(line);
    if (file) {
      std::string stamped = format_log_time(std::chrono::system_clock::now()) + " - " + line;
      std::fwrite(stamped.data(), 1, stamped.size(), file.get());
      std::fflush(file.get());
    }
  });
  // Logged after the new sink is in place, so the message can reach the writer; the empty result
  // tells the caller that no file is in use.
  if (!open_error.empty()) {
    log_error(open_error);
    return {};
  }
  return path;
}

// out is borrowed: it must stay open while the sink is installed. A null out leaves the writer
// empty, which the sink skips.
std::string setup_logging(std::FILE* out, std::string_view filepath, bool reset_handlers, LogLevel level) {
  LogWriter writer;
  if (out)
    writer = [out](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
    };
  return setup_logging(std::move(writer), filepath, reset_handlers, level);
}

// e must hold an exception, as rethrowing a null pointer is undefined.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ambrel
