/*
 * Supplies the program's shared plumbing: number text, logging, message locale, file lookup,
 * command execution and tolerant UTF-8 decoding. A log record is checked against an atomic
 * threshold, then handed under one lock to the installed sink or, without one, to stdout. A
 * command line is split into words, its tokens are replaced, and spawn_words starts it; the
 * ChildProcess returned owns the pid and the read end of the pipe. CommandRunner puts a queue and
 * one worker thread on top of that. Children let go before they ended sit in a process-wide list
 * that is swept at each start.
 */
#include "ambrel/utils.hpp"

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

namespace ambrel {

// Gives the shortest digits that read back as the same double, without an exponent and with at
// least one decimal: 5 becomes "5.0", 0.1 stays "0.1" and 1e21 is written out with all its zeros.
// std::to_chars ignores the locale, so the point never turns into a comma.
std::string format_number(double value) {
  if (value == 0.0) return "0.0";  // also folds -0.0
  char buf[400];                   // fixed notation of the largest double needs ~310 digits
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // not for nan/inf
  return out;
}

// The whole text must be the number: "1.5" parses, while "1.5mm", " 1.5" and an out-of-range value
// give nothing. std::from_chars also takes "inf" and "nan", so a caller that needs a finite number
// has to check for it.
std::optional<double> parse_double(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal only, with the same whole-text rule as parse_double. "1.0" fails because parsing stops
// at the point, and a value beyond long long fails instead of wrapping.
std::optional<long long> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The cast to unsigned char here and in the functions below is required: passing a negative char
// to the cctype functions is undefined, and bytes of multi-byte characters can be negative.
std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) ++b;
  while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte through the C library, so it does not lower letters that take several bytes
// in UTF-8.
std::string to_lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace((unsigned char)text[i])) ++i;
    // Trailing blanks leave an empty range at the end of the text; the test keeps it from becoming
    // an empty word.
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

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
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "INFO";
}

namespace {
// Recursive because log_record holds it while the sink runs: a sink that itself logs on the same
// thread would otherwise deadlock. Being a function-local static, it also exists for code that
// logs during static initialisation.
std::recursive_mutex& sink_mutex() {
  static std::recursive_mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink s;
  return s;
}
// Builds the line with its newline first and writes it in one call, then flushes so that the
// record shows at once even when stdout is a pipe.
void default_sink(LogLevel level, std::string_view message) {
  std::string line = format_log_record(level, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
// Atomic so that log_record can reject a record without taking the sink lock.
std::atomic<int> log_threshold{static_cast<int>(LogLevel::debug)};
}  // namespace

// Info records carry no prefix, so they read as plain messages; a warning "x" becomes "[WARNING]
// x".
std::string format_log_record(LogLevel level, std::string_view message) {
  std::string line;
  if (level != LogLevel::info) {
    line += '[';
    line += log_level_name(level);
    line += "] ";
  }
  line += message;
  return line;
}

void set_log_level(LogLevel level) { log_threshold = static_cast<int>(level); }
LogLevel log_level() { return static_cast<LogLevel>(log_threshold.load()); }

// Waits for a record in progress on another thread, so the old sink is not replaced while that
// thread runs it. An empty sink brings back the stdout default.
void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void log_record(LogLevel level, std::string_view message) {
  if (static_cast<int>(level) < log_threshold.load()) return;
  // Held for the whole sink call, which keeps records from different threads in one piece but also
  // makes a slow sink hold up the other logging threads.
  std::lock_guard lock(sink_mutex());
  if (sink_slot())
    sink_slot()(level, message);
  else
    default_sink(level, message);
}

// dgettext returns msgid itself when the catalogue has no translation, so the result can be shown
// either way.
const char* translate(const char* msgid) { return dgettext("tolvane", msgid); }

// ---- logging set-up ----

std::string format_log_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Splits the time into whole seconds and a millisecond remainder. duration_cast truncates toward
  // zero, so a time before the epoch leaves a negative remainder.
  auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  // For example, -1.25 s splits into -1 s and -250 ms, and becomes -2 s and 750 ms, the same
  // instant with a printable fraction.
  if (ms < 0) {  // times before the epoch
    secs -= seconds(1);
    ms += 1000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The reentrant form is needed because the time is formatted on whichever thread logs; localtime
  // would share one static buffer.
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Takes a directory, not a file name. Anything that is not an existing directory, a path to a file
// included, falls back to the home directory; an empty argument means no log file.
std::string log_file_path(std::string_view filepath) {
  if (filepath.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir(filepath);
  if (!std::filesystem::is_directory(dir, ec)) dir = home_dir();
  return (dir / "ambrel.log").string();
}

// Sets the threshold, then builds one sink that feeds the earlier sink (unless reset_handlers is
// set), the writer and the log file. Returns the path of the log file, or an empty string when
// none was asked for or it could not be opened; the writer is installed in either case.
std::string setup_logging(LogWriter out, std::string_view filepath, bool reset_handlers, LogLevel level) {
  set_log_level(level);
  LogSink previous;
  if (!reset_handlers) {
    std::lock_guard lock(sink_mutex());
    // The sink is copied under the lock and becomes part of the new one, so repeated calls without
    // a reset build a chain in which each earlier output still gets its records.
    previous = sink_slot();
    // An empty slot means output to stdout, so that default has to be captured explicitly or it
    // would fall silent once a sink is installed.
    if (!previous) previous = default_sink;
  }

  // Shared ownership lets the sink be copied; the file is closed when the last copy that holds it
  // goes away.
  std::shared_ptr<std::FILE> file;
  std::string path = log_file_path(filepath);
  std::string open_error;
  if (!path.empty()) {
    // "e": the log file is never inherited by the programs we start.
    if (std::FILE* f = std::fopen(path.c_str(), "ae"))
      file.reset(f, [](std::FILE* fp) { std::fclose(fp); });
    else
      open_error = std::strerror(errno);
  }

  set_log_sink([out = std::move(out), file, previous](LogLevel level, std::string_view message) {
    if (previous) previous(level, message);
    std::string line = format_log_record(level, message);
    line += '\n';
    if (out) out(line);
    if (file) {
      // Only the file gets a timestamp; the writer receives the bare line.
      std::string stamped = format_log_time(std::chrono::system_clock::now()) + " - " + line;
      std::fwrite(stamped.data(), 1, stamped.size(), file.get());
      // Flushed per record so that the last lines before a crash are in the file.
      std::fflush(file.get());
    }
  });
  // Reported only now because the new sink is in place, so the message reaches the writer and the
  // earlier sink.
  if (!open_error.empty()) {
    log_error(fmt::sprintf(TR("Could not open the log file %s: %s"), path, open_error));
    return {};
  }
  return path;
}

// Wraps a C stream as a writer. The stream is borrowed: it is not closed here and must stay open
// as long as the sink is installed. A null stream means no writer.
std::string setup_logging(std::FILE* out, std::string_view filepath, bool reset_handlers, LogLevel level) {
  LogWriter writer;
  if (out)
    writer = [out](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
    };
  return setup_logging(std::move(writer), filepath, reset_handlers, level);
}

// ---- locale ----

bool set_utf8_locale() {
  // Reads the codeset of the current LC_CTYPE, so the environment's locale must have been applied
  // before; install_locale calls in that order.
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return true;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string lang = current ? current : "C";
  // Drops codeset and modifier so that another codeset can be tried: "de_DE.ISO-8859-1" becomes
  // "de_DE", and "de_DE.UTF-8" is the first candidate.
  lang = lang.substr(0, lang.find_first_of(".@"));
  if (lang.empty() || lang == "C" || lang == "POSIX") lang = "C";
  for (std::string candidate : {lang + ".UTF-8", lang + ".utf8", std::string("C.UTF-8")})
    if (std::setlocale(LC_CTYPE, candidate.c_str())) return true;
  // No candidate exists on this system; a failed setlocale changes nothing, so the earlier
  // character handling stays in force.
  return false;
}

std::string install_locale(const char* domain) {
  // The user's language for messages; character handling as the environment says, so that the
  // catalogue's UTF-8 texts come out unchanged. Numbers stay in the C locale.
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  set_utf8_locale();
  std::error_code ec;
  // With the error code overload a vanished working directory yields an empty path instead of an
  // exception, and the lookup goes on with the relative "locale".
  std::filesystem::path local = std::filesystem::current_path(ec) / "locale";
  std::filesystem::path shared = std::filesystem::path(data_dir()) / "locale";
#ifdef __APPLE__
  std::filesystem::path dir = std::filesystem::is_directory(shared, ec) ? shared : local;
#else
  std::filesystem::path dir = std::filesystem::is_directory(local, ec) ? local : shared;
#endif
  bindtextdomain(domain, dir.c_str());
  // Makes gettext hand out UTF-8 whatever codeset the locale names.
  bind_textdomain_codeset(domain, "UTF-8");
  return dir.string();
}

// ---- files ----

#ifndef AMBREL_INSTALL_PREFIX
#define AMBREL_INSTALL_PREFIX "/usr/local"
#endif
#ifndef AMBREL_MODULE_DIR
// Used when the build does not define the macro. Being relative, it makes the package data depend
// on the working directory.
#define AMBREL_MODULE_DIR "."
#endif

// An empty HOME counts as unset; then the user database is asked, and the root directory is the
// last resort, so the result is never empty unless the database entry itself is.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Follows the link that Linux keeps to the running executable. Where /proc is not available the
// result is empty, and program_dir then answers ".".
std::string program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string program_dir() {
  std::string exe = program_path();
  if (exe.empty()) return ".";
  return std::filesystem::path(exe).parent_path().string();
}

std::string data_dir() { return (std::filesystem::path(AMBREL_INSTALL_PREFIX) / "share").string(); }

bool running_installed() {
  std::error_code ec;
  auto bin = std::filesystem::path(AMBREL_INSTALL_PREFIX) / "bin";
  // Compares the directories themselves, not their spelling, so symbolic links do not matter. If
  // either does not exist the error code is set and the answer is false.
  return std::filesystem::equivalent(program_dir(), bin, ec);
}

namespace {
namespace fs = std::filesystem;

// The package's own data: installed under <prefix>/share/tolvane, else the source tree.
std::string package_data_dir() {
  return running_installed() ? (fs::path(data_dir()) / "tolvane").string() : std::string(AMBREL_MODULE_DIR);
}

// The first match wins: the program's own directory, then the prefixes in the caller's order, then
// the package data of an installed copy. An absolute filename replaces the directory it is joined
// to, so it is found as it stands.
std::optional<std::string> find_file(std::string_view filename, const std::vector<std::string>& prefixes) {
  std::vector<std::string> dirs;
  dirs.push_back(program_dir());
  dirs.insert(dirs.end(), prefixes.begin(), prefixes.end());
  if (running_installed()) dirs.push_back(package_data_dir());
  std::error_code ec;
  for (auto& d : dirs) {
    fs::path candidate = fs::path(d) / fs::path(filename);
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}
}  // namespace

std::string lookup_file(std::string_view filename, const std::vector<std::string>& prefixes) {
  // A miss returns the name unchanged, so a caller cannot tell it from a hit and has to cope with
  // a file that does not exist.
  return find_file(filename, prefixes).value_or(std::string(filename));
}

std::string imagefile(std::string_view filename) {
  fs::path prog = program_dir();
  std::vector<std::string> prefixes = {
      (fs::path(data_dir()) / "tolvane" / "images").string(),
      (prog / "images").string(),
      (prog.parent_path() / "share" / "tolvane" / "images").string(),
      (fs::path(package_data_dir()) / "images").string(),
  };
  // Calls find_file directly instead of lookup_file because a miss here must give
  // "images/<filename>" and not the bare name.
  if (auto found = find_file(filename, prefixes)) return *found;
  return (fs::path("images") / fs::path(filename)).string();
}

std::string pixmapfile(std::string_view filename) {
  fs::path prog = program_dir();
  return lookup_file(
      filename, {(fs::path(data_dir()) / "pixmaps").string(), (prog.parent_path() / "share" / "pixmaps").string()});
}

std::string iconfile(std::string_view filename) { return pixmapfile(filename); }

std::string sharedfile(std::string_view filename) {
  return lookup_file(filename, {(fs::path(data_dir()) / "tolvane").string()});
}

std::string configfile(std::string_view filename) {
  return lookup_file(filename, {(fs::path(home_dir()) / ".ambrel").string()});
}

// ---- word splitting ----

std::vector<std::string> split_words(std::string_view text, bool backslash_escapes) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has started (also an empty quoted one)
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < text.size()) {
    // Pieces that touch form one word: a"b c"'d' gives the single word "ab cd". Only a blank
    // outside quotes ends a word.
    char c = text[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word)), word.clear(), in_word = false;
      ++i;
    } else if (c == '\'') {
      // Inside single quotes everything up to the next one is literal, backslashes included.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw CommandError(TR("No closing quotation"));
      word.append(text.substr(i + 1, end - i - 1));
      // Set even when nothing was between the quotes, so '' yields an empty argument instead of
      // vanishing.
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
        // Reached also for a backslash before any other character, which therefore stays in the
        // word, as in a POSIX shell.
        word += d;
        ++i;
      }
    } else if (c == '\\' && backslash_escapes) {
      if (i + 1 >= text.size()) throw CommandError(TR("No escaped character"));
      // An escaped newline is dropped without starting or ending a word: "ab", backslash, newline,
      // "cd" gives "abcd".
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

// Splits first and replaces afterwards, so a replacement with blanks or quotes stays inside its
// word: with "$s" standing for "/tmp/my part.stl", the command "slice $s" gives two words, not
// three. No shell is involved.
std::vector<std::string> prepare_command(std::string_view command, const Replacements& replaces) {
  // Backslashes are path separators on one platform and have no escaping role in commands.
  std::vector<std::string> words = split_words(command, false);
  Replacements tokens;
  for (auto& r : replaces)
    if (!r.first.empty()) tokens.push_back(r);
  // Added last: between tokens of equal length the earlier entry is kept, so a caller's own entry
  // for the same token takes precedence.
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
        // The scan continues after the token in the source word, so replacement text is not
        // searched for tokens again.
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
// Drops a pid once waitpid has collected it or reports that it is no longer our child. Without
// this sweep, detached children would remain zombies until the program ends.
void reap_orphans() {
  std::lock_guard lock(orphan_mutex());
  std::erase_if(orphans(), [](pid_t pid) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}
// An exit code is passed on as 0 to 255, and death by a signal becomes its negative number, so
// SIGKILL gives -9. That keeps the two cases apart.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// These two wrappers release the spawn structures on each way out of spawn_words, including the
// exceptions.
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

// Starts words[0], looked up on PATH, with the words as its arguments. Throws CommandError when
// the command is empty or cannot be started. Standard input is /dev/null, so a child that reads it
// sees end of file instead of taking the program's input.
ChildProcess spawn_words(const std::vector<std::string>& words, Redirect out, Redirect err, bool own_group) {
  if (words.empty()) throw CommandError(TR("Empty command"));
  reap_orphans();

  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other programs started at the same time on another
  // thread; a stray write end there would hold back end of file. The dup2 actions below give the
  // child copies without that flag.
  if (out == Redirect::pipe && pipe2(pipefd, O_CLOEXEC) != 0)
    throw CommandError(fmt::sprintf(TR("Could not start %s: %s"), words[0], std::strerror(errno)));

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out == Redirect::pipe) {
    posix_spawn_file_actions_adddup2(&fa.fa, pipefd[1], 1);
  } else if (out == Redirect::null || out == Redirect::to_stdout) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added. Standard output is already in place here, so
  // copying descriptor 1 sends errors to its new target.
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
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions; otherwise it could inherit an ignored SIGPIPE or a blocked SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which lets terminate
  // and kill reach its descendants through -pid_.
  if (own_group) posix_spawnattr_setpgroup(&sa.attr, 0);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa.fa, &sa.attr, argv.data(), environ);
  // The parent must give up its write end, or reading the pipe would never reach end of file after
  // the child exits.
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) close(pipefd[0]);
    // posix_spawnp returns the error number instead of setting errno, hence rc here.
    throw CommandError(fmt::sprintf(TR("Could not start %s: %s"), words[0], std::strerror(rc)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.out_fd_ = pipefd[0];
  child.own_group_ = own_group;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // A child still tracked here goes to the orphan list before its pid is overwritten, so that it
    // can still be reaped.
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

// Destruction neither stops nor waits for the child: it runs on, and a later start reaps it.
// Closing the pipe means its next write to it fails.
ChildProcess::~ChildProcess() {
  if (running()) detach();
  close_output();
}

void ChildProcess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// Returns lines without their newline and blocks until one is complete. At end of file an
// unfinished last line is returned once, then nothing. A read error counts as end of file.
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

// Starts with what read_line had buffered but not returned, so the two can be mixed without losing
// output.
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

// Remembers the status, since waitpid can collect a child only once; later calls return the stored
// value. Gives -1 when there is no child or its status cannot be had.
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
  // A steady clock makes the deadline immune to changes of the system time, and a fixed point in
  // time keeps interrupted polls from extending the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends: no polling loop needed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      close(pidfd);
      // The pidfd only tells that the process ended; wait still has to reap it, and it returns
      // without blocking.
      if (r > 0) return wait();
      return std::nullopt;
    }
  }
#endif
  // Kernels without pidfd: check now and then.
  for (;;) {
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

void ChildProcess::terminate() {
  if (!running()) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

// Hands the pid to the orphan list and forgets it, so later calls to wait give -1 and signals go
// nowhere.
void ChildProcess::detach() {
  if (running()) {
    std::lock_guard lock(orphan_mutex());
    orphans().push_back(pid_);
  }
  status_ = -1;
  pid_ = -1;
}

int run_command(std::string_view command, const Replacements& replaces) {
  // The child stays in our process group, so an interrupt typed at the terminal reaches it as
  // well. Blocks until it exits.
  ChildProcess child = spawn_words(prepare_command(command, replaces), Redirect::inherit, Redirect::inherit, false);
  return child.wait();
}

ChildProcess start_command(std::string_view command, const Replacements& replaces, Redirect out, Redirect err) {
  // Its own group lets a later kill take in the helpers the command starts, not just the command
  // itself.
  return spawn_words(prepare_command(command, replaces), out, err, true);
}

// Collects the output until it ends or time runs out. On a timeout the whole group is killed, and
// what was read so far is still returned with timed_out set.
CommandOutput capture_command(std::string_view command, const Replacements& replaces,
                              std::optional<std::chrono::milliseconds> timeout) {
  ChildProcess child = start_command(command, replaces);
  CommandOutput result;
  if (!timeout) {
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so the
    // reverse order could hang both sides.
    result.output = child.read_all();
    result.status = child.wait();
    return result;
  }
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
  // A child can close its output and keep running, so it gets only the time that is left. After a
  // timeout that is 0 ms, which amounts to a single check.
  if (auto st = child.wait_for(std::chrono::milliseconds(left()))) {
    result.status = *st;
  } else {
    result.timed_out = true;
    child.kill();
    // Needed after the kill too: it reaps the process and records the signal as the status.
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
  // This and max_pending are set before the worker starts and not changed here afterwards, so the
  // worker reads the timeout without the lock.
  std::chrono::milliseconds timeout;
  size_t max_pending;
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<Job> jobs;
  // True from taking a job until its callback has returned; with an empty queue alone, wait_idle
  // could return while a command still runs.
  bool busy = false, stopping = false;
  std::atomic<size_t> dropped{0};
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      // Released while the command and its callback run, so submit stays quick and a callback may
      // submit further work.
      lock.unlock();
      CommandOutput out;
      try {
        out = capture_command(job.command, job.replaces, timeout);
        out.output = decode_utf8(out.output);
      } catch (const std::exception& e) {
        // A command that could not be split or started still reaches the callback, with the reason
        // in error and status -1.
        out.error = e.what();
        out.status = -1;
      }
      if (job.done) {
        try {
          job.done(out);
        } catch (const std::exception& e) {
          log_error(e.what());
        } catch (...) {
        }
      }
      lock.lock();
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
  // Started last because run uses the fields set above.
  impl_->worker = std::thread([this] { impl_->run(); });
}

// The command in progress finishes or times out and its callback runs; jobs still queued are
// discarded without a callback. Destruction can therefore take about as long as the timeout.
CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->worker.join();
}

// Does not wait for room: a full queue or a stopping runner counts the job as dropped and returns
// false. The running job has already left the queue, so with max_pending 2, one running and two
// waiting are accepted and the next is refused.
bool CommandRunner::submit(std::string command, Replacements replaces, Done done) {
  {
    std::lock_guard lock(impl_->mutex);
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
  // Must not be called from a Done callback: busy is still true there, so the worker would wait
  // for itself.
  impl_->idle.wait(lock, [&] { return impl_->stopping || (impl_->jobs.empty() && !impl_->busy); });
}

size_t CommandRunner::dropped() const { return impl_->dropped; }

// ---- printer replies ----

std::map<std::string, std::pair<std::string, std::string>> parse_temperature_report(std::string_view text) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  // A value: optional sign, digits, optional point, digits; possibly empty.
  auto value_end = [&](size_t k) {
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    while (digit(k)) ++k;
    if (k < text.size() && text[k] == '.') ++k;
    while (digit(k)) ++k;
    return k;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != 'T' && text[i] != 'B') {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (digit(k)) ++k;
    // A T or B without a colon after its optional digits is ordinary text, so the search moves on
    // by one character.
    if (k >= text.size() || text[k] != ':') {
      ++i;
      continue;
    }
    std::string name(text.substr(i, k - i));
    size_t cur_start = k + 1, cur_end = value_end(cur_start);
    k = cur_end;
    // Accepts the target with or without one blank before the slash.
    if (k + 1 < text.size() && text[k] == ' ' && text[k + 1] == '/')
      k += 2;
    else if (k < text.size() && text[k] == '/')
      k += 1;
    size_t tgt_end = value_end(k);
    out[name] = {std::string(text.substr(cur_start, cur_end - cur_start)), std::string(text.substr(k, tgt_end - k))};
    i = std::max(tgt_end, i + 1);
  }
  return out;
}

// ---- text helpers ----

namespace {
// Length of the UTF-8 sequence starting at s[i] when it is valid, else 0 and `bad` = the number
// of bytes that form the invalid (maximal) prefix to replace.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    len = 3;
  else if (c == 0xED)
    len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    len = 3;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;
  else
    return 0;
  for (size_t k = 1; k < len; ++k) {
    // The k bytes before this point were a good start, so they are replaced as one unit. E2 82
    // followed by "A" gives bad = 2, and the "A" is decoded on its own.
    if (i + k >= s.size()) return bad = k, 0;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return bad = k, 0;
  }
  return len;
}
}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // The bytes of U+FFFD, the replacement character. Each step moves on by at least one byte,
      // so the loop ends on whatever input it gets.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// Makes a short file name from a path: "/parts/benchyboat.v2.gcode" loses its directory and
// everything from the first dot, is cut to 8 characters and becomes "benchybo.g".
std::string dosify(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('.'));
  // At most 8 characters, never cutting a multi-byte character in two.
  size_t i = 0;
  for (int chars = 0; i < name.size() && chars < 8; ++chars) {
    size_t bad = 1;
    size_t n = utf8_sequence(name, i, bad);
    // An invalid stretch counts as one character and is copied as it is.
    i += n ? n : bad;
  }
  return std::string(name.substr(0, i)) + ".g";
}

// Skips the first character, whatever it is, and shares the rest out evenly. "#ff8000" with 3
// components has two digits each and a scale of 255, giving 1.0, 0.5 and 0.0; "#fff" has one digit
// each and a scale of 15. Digits left over after the division are ignored.
std::optional<std::vector<double>> hexcolor_to_float(std::string_view color, int components) {
  if (components <= 0 || color.empty()) return std::nullopt;
  std::string_view digits = color.substr(1);
  size_t per = digits.size() / static_cast<size_t>(components);
  // Eight hex digits give at most 32 bits, which both the integer and the double hold exactly.
  if (per == 0 || per > 8) return std::nullopt;
  double scale = std::pow(16.0, static_cast<double>(per)) - 1.0;
  std::vector<double> out;
  for (int c = 0; c < components; ++c) {
    std::string_view part = digits.substr(static_cast<size_t>(c) * per, per);
    unsigned long long v = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return std::nullopt;
    out.push_back(std::round(static_cast<double>(v) / scale * 100.0) / 100.0);
  }
  return out;
}

// Nothing means that the file could not be opened or read; an empty file gives an empty list
// instead.
std::optional<std::vector<std::string>> read_history_from(const std::string& filename) {
  std::FILE* f = std::fopen(filename.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(start, end - start);
    // For a line of blanks only, the search gives npos, and adding 1 wraps to 0, so the whole line
    // is erased. An empty entry is still kept for it.
    line.erase(line.find_last_not_of(" \t\r\n\f\v") + 1);
    lines.push_back(decode_utf8(line));
    start = end + 1;
  }
  return lines;
}

// Each entry gets a newline. Returns true only when the new file is in place; after a failed write
// or rename the temporary file is removed and the target is left as it was.
bool write_history_to(const std::string& filename, const std::vector<std::string>& lines) {
  // Written beside the target and renamed over it, so a crash leaves the old or the new file.
  std::string tmp = filename + ".tmp" + std::to_string(getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (!f) return false;
  bool ok = true;
  for (auto& l : lines) {
    ok = ok && std::fwrite(l.data(), 1, l.size(), f) == l.size() && std::fputc('\n', f) != EOF;
  }
  ok = std::fflush(f) == 0 && ok;
  // The data must reach the disk before the rename, or a power loss could leave the new name on an
  // incomplete file.
  ok = fsync(fileno(f)) == 0 && ok;
  // The call stands before "&& ok" so that the stream is closed even after an earlier failure; the
  // flush and sync above follow the same pattern.
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), filename.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace ambrel
