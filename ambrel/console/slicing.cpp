/*
 * Runs an external slicer as a child process and reads or changes the profile choice in the
 * slicer's own configuration. Words built from the command template go to SliceRun::run, which
 * starts the program, passes its output on as it arrives and judges success by exit status and by
 * whether the output file changed. A run blocks its caller; cancel, meant for another thread,
 * reaches it through a shared flag and a wake pipe. The configuration half looks keys up without
 * regard to case and keeps a copy of the old file before it saves a new one.
 */
#include "ambrel/console/slicing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

namespace fs = std::filesystem;

namespace ambrel {

namespace {

constexpr size_t LAST_LINES = 8;           // output lines kept for a failure's report
constexpr size_t LAST_LINE_BYTES = 400;    // each cut to this length
constexpr int KILL_AFTER_MS = 3000;        // a cancelled slicer that ignores SIGTERM is killed then
constexpr int OUTPUT_AFTER_EXIT_MS = 1000;  // output still read once the slicer has ended
constexpr uint64_t MAX_CONFIG_BYTES = 16 * MIB;

// The ending must be given in lower case, as only the name is lowered. The strict size test
// refuses a name that is nothing but the ending, such as ".stl".
bool ends_with_ci(std::string_view name, std::string_view ending) {
  return name.size() > ending.size() && to_lower(std::string(name.substr(name.size() - ending.size()))) == ending;
}

// The last lines of a stream of output, each cut short, carriage returns (progress lines)
// ending a line as a line feed does.
class LastLines {
 public:
  // A line may arrive split over several chunks, so the unfinished part waits in current_. "\r\n"
  // ends a line twice, and the second, empty one is dropped by end_line.
  void add(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n' || c == '\r') {
        end_line();
      } else if (current_.size() < LAST_LINE_BYTES) {
        // Bytes past the limit are dropped until the line ends, so output without line breaks
        // cannot grow the buffer.
        current_ += c;
      }
    }
  }
  // Ends the pending line first, so a last message without a line feed is kept too.
  std::vector<std::string> take() {
    end_line();
    return {lines_.begin(), lines_.end()};
  }

 private:
  // Blank lines take no slot; when all slots are full the oldest line makes room.
  void end_line() {
    std::string line = strip(current_);
    current_.clear();
    if (line.empty()) return;
    if (lines_.size() == LAST_LINES) lines_.erase(lines_.begin());
    lines_.push_back(std::move(line));
  }
  std::string current_;
  std::vector<std::string> lines_;
};

}  // namespace

// ---- names and the command line ----

bool is_model_file(std::string_view name) {
  // the file's own name, not a folder's, needs more than the ending
  size_t slash = name.rfind('/');
  // "parts/.stl" is cut to ".stl" here and so is no model, although the whole path is longer than
  // the ending.
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return ends_with_ci(file, ".stl") || ends_with_ci(file, ".obj");
}

// Both model endings are four characters long, hence the fixed cut: "part.STL" gives
// "part_export.gcode". Any other name is kept whole, so "part.3mf" gives "part.3mf_export.gcode".
std::string model_to_gcode_filename(const std::string& name) {
  if (is_model_file(name)) return name.substr(0, name.size() - 4) + "_export.gcode";
  return name + "_export.gcode";
}

// The path is joined to the command with no separator, so a folder must bring its own trailing
// slash.
std::vector<std::string> slice_command_words(const std::string& command_path, const std::string& command,
                                             const std::string& model, const std::string& output,
                                             const std::vector<std::string>& profiles) {
  std::vector<std::string> words = prepare_command(command_path + command, {{"$s", model}, {"$o", output}});
  if (words.empty()) throw CommandError(TR("Empty command"));
  // Profiles are added after the command was split into words, so a profile path with spaces stays
  // one word.
  for (const std::string& profile : profiles) {
    words.emplace_back("--load");
    words.push_back(profile);
  }
  return words;
}

// A name with a slash is tested as a path as it stands; any other is looked up in the PATH folders
// in order, and the first match wins.
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::string& path) {
    struct stat st {};
    // Folders usually carry the execute bit too, so the regular-file test is needed beside access.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    // Without a further colon the rest of the list is taken. An empty entry means the current
    // folder: "/a::/b" tries "/a", "." and "/b".
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- one run of the slicer ----

std::string SliceResult::failure_text() const {
  std::string text = reason;
  if (!last_lines.empty()) {
    text += "\n";
    text += TR("The slicer's last output:");
    for (const std::string& line : last_lines) text += "\n  " + line;
  }
  return text;
}

// When stat fails, the stamp is returned as constructed, with no file details filled in.
FileStamp FileStamp::of(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.inode = st.st_ino;
  stamp.size = uint64_t(st.st_size);
  stamp.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

SliceRun::SliceRun() {
  // Non-blocking ends keep cancel from hanging on a full pipe and let the drain loop in run stop
  // once the pipe is empty. -1 marks a pipe that could not be made and is checked before each use.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SliceRun::~SliceRun() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// The flag is set before the byte is written, so a run woken by the byte already finds it. A write
// refused by a full pipe loses nothing, since the waiting bytes wake the run anyway.
void SliceRun::cancel() {
  cancelled_ = true;
  char byte = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

SliceResult SliceRun::run(const std::vector<std::string>& words, const std::string& output, const Output& on_output,
                          const Environment& environment) {
  SliceResult result;
  if (cancelled_) {
    result.outcome = SliceResult::Outcome::cancelled;
    return result;
  }
  if (words.empty()) {
    result.reason = TR("the slice command is empty: set slicecommand to your slicer's command line.");
    return result;
  }
  // Checked before the start so that the user is told which settings to change.
  if (!find_program(words[0])) {
    result.reason = fmt::format(
        fmt::runtime(TR("the slicer \"{}\" is not installed or not found. Install it, or change the setting "
                        "slicecommand (and slicecommandpath, which is put directly in front of it) to the slicer "
                        "you use.")),
        words[0]);
    return result;
  }
  // Taken before the slicer starts, so that a file left by an earlier run is not mistaken for new
  // output.
  const FileStamp before = FileStamp::of(output);
  ChildProcess child;
  try {
    child = spawn_words(words, Redirect::pipe, Redirect::to_stdout, true, environment);
  } catch (const std::exception& e) {
    result.reason = e.what();
    return result;
  }
  result.started = true;
  LastLines last;
  int pidfd = -1;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process ends, so one poll can wait for output, exit and
  // cancel together. Without one the loop runs until the output closes.
  pidfd = int(::syscall(SYS_pidfd_open, child.pid(), 0));
#endif
  bool output_open = true, exited = false, signalled = false;
  // The maximum time point stands for "no deadline" in both variables.
  auto kill_at = std::chrono::steady_clock::time_point::max();
  auto output_until = std::chrono::steady_clock::time_point::max();
  while (output_open || (!exited && pidfd >= 0)) {
    pollfd fds[3];
    nfds_t n = 0;
    // Only descriptors still of interest are polled, so positions in fds shift from pass to pass;
    // a slot of -1 means not polled this time.
    int out_slot = -1, pid_slot = -1, wake_slot = -1;
    if (output_open) out_slot = int(n), fds[n++] = {child.output_fd(), POLLIN, 0};
    if (!exited && pidfd >= 0) pid_slot = int(n), fds[n++] = {pidfd, POLLIN, 0};
    if (!signalled && wake_[0] >= 0) wake_slot = int(n), fds[n++] = {wake_[0], POLLIN, 0};
    int timeout = -1;
    const auto until = std::min(kill_at, output_until);
    if (until != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // An overdue deadline gives 0, an immediate return; a negative timeout would make poll wait
      // without limit.
      timeout = int(std::max<long long>(0, left.count()));
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      // The timeout is worked out again from the deadlines, so interruptions do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0 && std::chrono::steady_clock::now() >= output_until) break;  // what it left running keeps its output
    if (r == 0 && signalled) {  // it ignored SIGTERM
      child.kill();
      kill_at = std::chrono::steady_clock::time_point::max();
      signalled = false;  // the next pass waits for the end (or another cancel)
      continue;
    }
    if (wake_slot >= 0 && fds[wake_slot].revents) {
      char drain[64];
      // Empties the pipe, so several cancels made before this point count as one.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      child.terminate();
      signalled = true;
      kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(KILL_AFTER_MS);
    }
    // Any event counts, not just POLLIN: a hang-up may come alone, and the read then returns 0 and
    // closes this side of the loop.
    if (out_slot >= 0 && fds[out_slot].revents) {
      char buf[4096];
      ssize_t got = ::read(child.output_fd(), buf, sizeof buf);
      // Skipping the exit check below loses nothing, as the pidfd stays readable for the next
      // poll.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        output_open = false;
      } else {
        std::string_view chunk(buf, size_t(got));
        last.add(chunk);
        // The chunk points into buf and is valid only during the call; it may end in the middle of
        // a line.
        if (on_output) on_output(chunk);
      }
    }
    if (pid_slot >= 0 && fds[pid_slot].revents) {
      exited = true;
      // the slicer has ended: what it started may hold its output open, so the rest of it is
      // read for a moment, not waited for
      if (output_open)
        output_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(OUTPUT_AFTER_EXIT_MS);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // cancelled_ also catches a cancel made after the last poll, which no pass of the loop saw.
  if (signalled || cancelled_) {
    // a cancel that came while the end was near still ends it
    child.terminate();
    if (!child.wait_for(std::chrono::milliseconds(KILL_AFTER_MS))) child.kill();
  }
  result.status = child.wait();
  result.last_lines = last.take();
  // Tested before the status, so a cancelled run is reported as cancelled even if the slicer
  // finished with status 0.
  if (cancelled_) {
    result.outcome = SliceResult::Outcome::cancelled;
    return result;
  }
  // A positive status is an exit code, a negative one a signal number: -9 is reported as signal 9.
  if (result.status != 0) {
    result.reason =
        result.status > 0
            ? fmt::format(fmt::runtime(TR("the slicer ended with status {}")), result.status)
            : fmt::format(fmt::runtime(TR("the slicer was ended by signal {}")), -result.status);
    return result;
  }
  // Status 0 alone is not success. The order of the tests matters: an old empty file left
  // untouched is reported as not new rather than as empty.
  const FileStamp after = FileStamp::of(output);
  if (!after.exists) {
    result.reason = fmt::format(fmt::runtime(TR("the slicer ended without writing {}")), output);
  } else if (after == before) {
    result.reason = fmt::format(fmt::runtime(TR("the slicer ended without writing a new {}")), output);
  } else if (after.size == 0) {
    result.reason = fmt::format(fmt::runtime(TR("the slicer wrote an empty {}")), output);
  } else {
    result.outcome = SliceResult::Outcome::sliced;
  }
  return result;
}

// ---- the slicer's configuration ----

int compare_versions(std::string_view a, std::string_view b) {
  // Reads dot-separated numbers up to the first other character: "2.6.0-beta1" gives 2, 6, 0, and
  // text that starts with no digit gives none. The cap on each number keeps a long run of digits
  // from overflowing.
  auto numbers = [](std::string_view v) {
    std::vector<long long> out;
    size_t i = 0;
    while (i < v.size()) {
      if (!std::isdigit((unsigned char)v[i])) break;
      long long n = 0;
      while (i < v.size() && std::isdigit((unsigned char)v[i])) n = std::min(n * 10 + (v[i++] - '0'), 1LL << 40);
      out.push_back(n);
      if (i < v.size() && v[i] == '.') ++i;
      else break;
    }
    return out;
  };
  auto x = numbers(strip(a)), y = numbers(strip(b));
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing parts count as 0, so "2.6" equals "2.6.0"; parts compare as numbers, so "2.10" is
    // above "2.9".
    long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

SlicerConfig SlicerConfig::parse(std::string_view text) {
  SlicerConfig config;
  config.ini_ = IniFile::parse(text);
  return config;
}

// Sets error only when it returns nothing.
std::optional<SlicerConfig> SlicerConfig::read(const std::string& path, std::string& error) {
  FileText file = read_regular_file(path, MAX_CONFIG_BYTES);
  if (!file.ok()) {
    error = fmt::format(fmt::runtime(TR("Could not read {}: {}")), path, file.problem.message);
    return std::nullopt;
  }
  return parse(file.text);
}

// Returns the key as the file spells it, so that get and set_default_profile address the existing
// entry whatever its case.
std::optional<std::string> SlicerConfig::key_in(std::string_view section, std::string_view key) const {
  const std::string wanted = to_lower(std::string(key));
  std::optional<std::string> found;
  for (const std::string& k : ini_.keys(section))
    if (to_lower(k) == wanted) found = k;  // the later spelling wins, as the later line does
  return found;
}

std::optional<std::string> SlicerConfig::get(std::string_view section, std::string_view key) const {
  auto k = key_in(section, key);
  if (!k) return std::nullopt;
  return ini_.get(section, *k);
}

// Gives a file name in either case: where the configuration stores names without the ending,
// ".ini" is put back. An absent or empty entry gives nothing.
std::optional<std::string> SlicerConfig::default_profile(std::string_view category) const {
  auto name = get("presets", category);
  if (!name || name->empty()) return std::nullopt;
  return names_without_extension() ? *name + ".ini" : *name;
}

bool SlicerConfig::set_default_profile(std::string_view category, const std::string& profile_file) {
  fs::path file = fs::path(profile_file).filename();
  // stem drops only the last extension, so "print/0.2mm.ini" is stored as "0.2mm" where names go
  // without it, and as "0.2mm.ini" otherwise.
  std::string name = names_without_extension() ? file.stem().string() : file.string();
  std::string key = key_in("presets", category).value_or(std::string(category));
  return ini_.set("presets", key, name);
}

std::vector<std::string> list_slicer_profiles(const std::string& folder, std::string_view category) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path dir = fs::path(folder) / std::string(category);
  // The error-code forms keep a missing or unreadable folder from throwing; the list is then empty
  // or holds what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code kind;
    if (p.extension() == ".ini" && fs::is_regular_file(p, kind)) out.push_back(p.string());
  }
  // Directory iteration has no set order, so sorting keeps the list steady between calls.
  std::sort(out.begin(), out.end());
  return out;
}

std::string slicer_profile_path(const std::string& folder, std::string_view category, const std::string& profile) {
  return (fs::path(folder) / std::string(category) / profile).string();  // an absolute profile replaces the rest
}

std::error_code write_default_preset(const std::string& main_file, std::string_view category,
                                     const std::string& profile_file, std::string& error) {
  FileText file = read_regular_file(main_file, MAX_CONFIG_BYTES);
  if (!file.ok()) {
    error = fmt::format(fmt::runtime(TR("Could not read {}: {}")), main_file, file.problem.message);
    return std::make_error_code(std::errc::io_error);
  }
  SlicerConfig config = SlicerConfig::parse(file.text);
  if (!config.set_default_profile(category, profile_file)) {
    error = fmt::format(fmt::runtime(TR("The profile name {} cannot be written into {}.")), profile_file, main_file);
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::string text = config.text();
  // With nothing to change, neither file is written and the earlier backup survives.
  if (text == file.text) return {};
  const std::string backup = main_file + SLICER_CONFIG_BACKUP_SUFFIX;
  // The copy comes first and its failure ends the call, so the main file is replaced only once its
  // old content is stored.
  if (std::error_code err = save_file_atomically(backup, file.text)) {
    error = fmt::format(fmt::runtime(TR("Could not keep a copy of {} in {}: {}")), main_file, backup, err.message());
    return err;
  }
  if (std::error_code err = save_file_atomically(main_file, text)) {
    error = fmt::format(fmt::runtime(TR("Could not save {}: {}")), main_file, err.message());
    return err;
  }
  return {};
}

std::string prusaslicer_config_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of ".config" in the home
  // folder.
  fs::path base = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : fs::path(home_dir()) / ".config";
  return (base / "PrusaSlicer").string();
}

}  // namespace ambrel
