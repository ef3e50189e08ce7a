// External commands as word lists (never a shell), child processes and the hook runner.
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

// ---- external commands: word lists, never a shell ----

// Bad quoting, or a program that could not be started.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Tokens replaced in every word of a prepared command, in this order ("$s", "$o", "$t", "$m").
// A token's text becomes part of one word, or a whole word, and never more than one: it is an
// argument, not command text. Programs started with tokens also find each token's text in an
// environment variable (see token_variables), so a hook that runs a shell can quote it there
// ("$AMBREL_MESSAGE") instead of having it pasted into the shell's own text.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// The environment variable each token's text is offered in. Every program started through
// run_command, start_command or capture_command gets all of them: the text of its tokens, an
// empty text for the others (never one inherited from our own environment).
inline constexpr std::pair<const char*, const char*> token_variables[] = {
    {"$s", "AMBREL_FILE"}, {"$o", "AMBREL_OUTPUT"}, {"$t", "AMBREL_TIME"}, {"$m", "AMBREL_MESSAGE"}};

// Environment variables set for a child, each replacing one of the same name we have.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables of token_variables for these replacements.
Environment token_environment(const Replacements& replaces);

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
  friend ChildProcess spawn_words(const std::vector<std::string>&, Redirect, Redirect, bool, const Environment&);
  void close_output();
  int pid_ = -1;
  int out_fd_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  std::string buffer_;
  bool eof_ = false;
};

// Starts a program from its word list (the first word is looked up in PATH), with our
// environment and `environment` over it. Throws CommandError when it cannot be started.
ChildProcess spawn_words(const std::vector<std::string>& words, Redirect out = Redirect::pipe,
                         Redirect err = Redirect::to_stdout, bool own_group = true,
                         const Environment& environment = {});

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

}  // namespace ambrel
