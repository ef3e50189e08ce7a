// Shared helpers used across the core: locale-free numbers, the log sink and message translation.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel {

// ---- numbers: never through the process locale ----

// Shortest decimal text that reads back to the same double, always with a decimal point
// and never with an exponent: 10 -> "10.0", 12.25 -> "12.25", 0.3 -> "0.3".
std::string format_number(double value);

// Parses the whole of `text` (no surrounding blanks) as a decimal real number; a leading
// '+' is accepted. Returns nothing when the text is not a complete number.
std::optional<double> parse_double(std::string_view text);

// Parses the whole of `text` as a decimal integer (optional sign).
std::optional<long long> parse_int(std::string_view text);

// ---- text ----

// The text without surrounding whitespace.
std::string strip(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string to_lower(std::string text);
// The words of a text separated by whitespace (no quoting of any kind).
std::vector<std::string> split_whitespace(std::string_view text);

// ---- logging ----
// Levels as the log shows them: an information record is the bare message, the others are
// "[LEVEL] message".
enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

const char* log_level_name(LogLevel level);

// Receives every log record. The default sink writes to standard output in the console format.
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the process-wide sink (thread-safe); an empty sink restores the default.
void set_log_sink(LogSink sink);

// Sends one record to the sink (thread-safe; records never interleave).
void log_record(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log_record(LogLevel::info, m); }
inline void log_warning(std::string_view m) { log_record(LogLevel::warning, m); }
inline void log_error(std::string_view m) { log_record(LogLevel::error, m); }
inline void log_debug(std::string_view m) { log_record(LogLevel::debug, m); }

// Records below this level are dropped before they reach the sink. Everything passes until
// setup_logging (information) or the console's verbose option (debug) says otherwise.
void set_log_level(LogLevel level);
LogLevel log_level();

// A record as the console shows it: the bare message for information, otherwise
// "[LEVEL] message".
std::string format_log_record(LogLevel level, std::string_view message);

// Local time as the log file writes it: "2024-05-01 14:03:07,512".
std::string format_log_time(std::chrono::system_clock::time_point when);

// Where the log file goes for a `log_path`: ambrel.log inside it when it is a directory,
// otherwise ambrel.log in the home directory; empty (no file) for an empty path.
std::string log_file_path(std::string_view filepath);

// Receives the console form of each record, line break included.
using LogWriter = std::function<void(std::string_view text)>;

// Sets the level (information unless the caller asks for more, as a verbose option does) and
// installs a sink writing the console form to `out` (nothing when empty) and, for a non-empty
// `filepath`, appending "<local time> - <console form>" to the log file (see log_file_path).
// With `reset_handlers` the previous sink is dropped, otherwise it still receives every record.
// Returns the log file's path, or empty when there is none (a file that cannot be opened is
// reported and logging goes on to `out` alone).
std::string setup_logging(LogWriter out, std::string_view filepath, bool reset_handlers = true,
                          LogLevel level = LogLevel::info);
std::string setup_logging(std::FILE* out, std::string_view filepath, bool reset_handlers = true,
                          LogLevel level = LogLevel::info);

// ---- translation (message domain "tolvane") ----
// Returns the translation of `msgid`, or `msgid` itself when the catalogue has none.
const char* translate(const char* msgid);

// Makes character handling UTF-8 (LC_CTYPE only) when the current locale uses another
// encoding; numbers are never affected. Returns false when no UTF-8 locale could be set.
bool set_utf8_locale();

// Installs the message catalogue of `domain` for the user's language: ./locale when that folder
// exists, otherwise the data directory's locale folder. A missing catalogue leaves texts in
// English. Returns the folder bound.
std::string install_locale(const char* domain = "tolvane");

// ---- files ----

std::string home_dir();
// The running program's executable and its folder.
std::string program_path();
std::string program_dir();
// The share folder below the installation prefix.
std::string data_dir();
// True when the program runs from its installed place (<prefix>/bin).
bool running_installed();

// First existing file among: the program's folder, each prefix in order, and (when installed)
// the package's data folder; the bare file name when none exists.
std::string lookup_file(std::string_view filename, const std::vector<std::string>& prefixes);
// An image of the graphical host; "images/<name>" when found nowhere.
std::string imagefile(std::string_view filename);
std::string pixmapfile(std::string_view filename);
std::string iconfile(std::string_view filename);
std::string sharedfile(std::string_view filename);
// A file in the old per-user configuration folder ~/.ambrel.
std::string configfile(std::string_view filename);

// ---- external commands: word lists, never a shell ----

// Bad quoting, or a program that could not be started.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tokens replaced in every word of a prepared command, in this order ("$s", "$o", "$t", "$m").
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Always replaced as well: the path of the running program's own executable.
inline constexpr const char* self_token = "$ambrel";

// Splits text into words by POSIX shell rules: blanks separate, single quotes keep everything,
// double quotes group, backslash escapes (outside quotes any character, inside double quotes
// only $ ` " \ and a line break). With `backslash_escapes` false a backslash is an ordinary
// character everywhere. No expansion of any kind. Throws CommandError for an unclosed quote or
// a trailing backslash.
std::vector<std::string> split_words(std::string_view text, bool backslash_escapes = true);

// The words of a command line. Backslashes are literal (so C:\Tools\slic3r.exe stays whole),
// quotes group words; then every token is replaced in every word. Replacement texts are
// inserted as they are and never scanned again, so a message holding "$s" stays as it is.
std::vector<std::string> prepare_command(std::string_view command, const Replacements& replaces = {});

// Where a child's output goes.
enum class Redirect { inherit, pipe, null, to_stdout /* standard error only */ };

// A started program. Its standard input is /dev/null; it inherits no descriptor above 2.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // A child nobody waited for is left running and reaped later (see detach).
  ~ChildProcess();

  int pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The read end of a piped standard output, or -1.
  int output_fd() const { return out_fd_; }

  // The next line of output without its line break; nothing at the end of output.
  std::optional<std::string> read_line();
  // Everything left of the output.
  std::string read_all();
  // Waits for the end; the exit status, or minus the signal number that ended it.
  int wait();
  // Waits at most `timeout`; nothing when the program still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Signals the program (and the process group it leads, when it has one).
  void terminate();
  void kill();
  // Lets it run on its own; it is reaped later without blocking anyone.
  void detach();

 private:
  friend ChildProcess spawn_words(const std::vector<std::string>&, Redirect, Redirect, bool);
  void close_output();
  int pid_ = -1;
  int out_fd_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  std::string buffer_;
  bool eof_ = false;
};

// Starts a program from its word list (the first word is looked up in PATH).
// Throws CommandError when it cannot be started.
ChildProcess spawn_words(const std::vector<std::string>& words, Redirect out = Redirect::pipe,
                         Redirect err = Redirect::to_stdout, bool own_group = true);

// Runs the command and waits for it; its output goes where ours goes. Returns the exit status.
// Throws CommandError for bad quoting or a program that cannot be started.
int run_command(std::string_view command, const Replacements& replaces = {});

// Starts the command without waiting; by default its output (standard error joined) is piped.
ChildProcess start_command(std::string_view command, const Replacements& replaces = {}, Redirect out = Redirect::pipe,
                           Redirect err = Redirect::to_stdout);

struct CommandOutput {
  std::string output;  // standard output and standard error together
  int status = 0;      // exit status, or minus the signal number
  bool timed_out = false;
  std::string error;  // CommandRunner only: why the command could not be run at all
};

// Runs the command with its output captured. With a timeout, a program still running then is
// killed (with everything it started) and what it wrote so far is returned.
CommandOutput capture_command(std::string_view command, const Replacements& replaces = {},
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The whole output (standard error joined) of the command, decoded as UTF-8.
std::string get_command_output(std::string_view command, const Replacements& replaces = {});

// Runs commands one at a time on a thread of its own, each with a time limit, so that the thread
// that asks (a reader thread reporting a printer error, say) never waits for a hook program.
// Commands that arrive while `max_pending` others wait are dropped and counted.
class CommandRunner {
 public:
  // Called on the runner's thread with the finished command's result.
  using Done = std::function<void(const CommandOutput&)>;

  explicit CommandRunner(std::chrono::milliseconds timeout = std::chrono::seconds(30), size_t max_pending = 8);
  // Lets the running command finish (within its time limit), drops the waiting ones, joins.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Queues a command; false when it was dropped because too many are waiting.
  bool submit(std::string command, Replacements replaces = {}, Done done = {});
  // Blocks until nothing is queued or running (for tests and orderly shutdown).
  void wait_idle();
  size_t dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- text helpers ----

// Short SD-card name: last path component, cut at its first ".", at most 8 characters, ".g".
std::string dosify(std::string_view name);

// Bytes read as UTF-8; every invalid sequence becomes U+FFFD, so the result is valid UTF-8.
std::string decode_utf8(std::string_view bytes);

// "#FF8000" with 3 components -> {1.0, 0.5, 0.0}: each component has (length-1)/components hex
// digits and is scaled to 0..1, rounded to 2 decimals. Nothing for text that does not read so.
std::optional<std::vector<double>> hexcolor_to_float(std::string_view color, int components);

// Lines of a history file with trailing whitespace removed; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_history_from(const std::string& filename);
// Writes each entry and a line break, replacing the file (atomically). False on failure.
bool write_history_to(const std::string& filename, const std::vector<std::string>& lines);

// ---- printer replies ----

// A temperature report ("ok T:210.0 /210.0 B:60.0 /60.0 @:0") as a map from sensor name (T, T0,
// T1, B, ...) to the current and target texts as written (either may be empty). Every
// "<T or B><digits>:<value>[[ ]/<value>]" counts; a later sensor of the same name wins.
std::map<std::string, std::pair<std::string, std::string>> parse_temperature_report(std::string_view text);

}  // namespace ambrel

// Every user-visible text goes through TR("..."); the English text is the message id.
#define TR(msgid) (::ambrel::translate(msgid))
