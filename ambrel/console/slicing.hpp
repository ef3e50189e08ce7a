// Slicing with an outside slicer, shared by the console's `slice` and the window: the output
// name for a model, the slicer's word list, one run of the slicer (its output handed on as it
// comes, cancellable from another thread, judged by its exit status and by the file it had to
// write), and the slicer's own configuration folder with its profiles and default presets.
//
// The slicer is never started through a shell: its command is split into words, the model and
// output names are placed into words as they are, and each profile adds "--load" and a path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ambrel/base/ini.hpp"
#include "ambrel/base/process.hpp"

namespace ambrel {

// ---- names and the command line ----

// A 3D model the slicer takes: a name ending in ".stl" or ".obj", in any case.
bool is_model_file(std::string_view name);

// The G-code file a model is sliced into: its final ".stl" or ".obj" (any case) becomes
// "_export.gcode" (part.STL → part_export.gcode). Folders keep their names, and a name without
// either ending gets "_export.gcode" added, so the output is never the model itself.
std::string model_to_gcode_filename(const std::string& name);

// The profile categories, in the order their "--load" arguments go.
inline constexpr std::array<const char*, 3> slicer_categories{"print", "filament", "printer"};

// The slicer's words: `command_path` directly followed by `command` (no separator is added),
// split without a shell, "$s" standing for the model and "$o" for the output; then "--load" and
// each profile's path, in the order given. Throws CommandError for bad quoting or an empty
// command.
std::vector<std::string> slice_command_words(const std::string& command_path, const std::string& command,
                                             const std::string& model, const std::string& output,
                                             const std::vector<std::string>& profiles = {});

// The program a word list would start: a name with a slash as it is, else the first executable
// of that name in PATH. Nothing when there is no such program.
std::optional<std::string> find_program(const std::string& name);

// ---- one run of the slicer ----

struct SliceResult {
  enum class Outcome {
    sliced,       // it ended with status 0 and wrote a new output file
    failed,       // it could not start, ended with another status, or wrote no new file
    cancelled,    // cancel() ended it
  };
  Outcome outcome = Outcome::failed;
  int status = 0;                       // exit status, or minus the signal that ended it
  bool started = false;                 // the program ran at all
  std::string reason;                   // failed: why, a sentence fit to follow "Slicing failed: "
  std::vector<std::string> last_lines;  // the slicer's last lines of output
  bool ok() const { return outcome == Outcome::sliced; }
  // The reason followed by the slicer's last lines, for the log.
  std::string failure_text() const;
};

// Runs the slicer once. run() blocks its caller; cancel() may come from any thread, before or
// during run(), and ends the slicer and everything it started (SIGTERM to its process group,
// SIGKILL when that has not ended it within a few seconds).
class SliceRun {
 public:
  using Output = std::function<void(std::string_view chunk)>;
  SliceRun();
  ~SliceRun();
  SliceRun(const SliceRun&) = delete;
  SliceRun& operator=(const SliceRun&) = delete;

  // Starts `words` with standard input from /dev/null and standard error joined to standard
  // output, hands every piece of output to `on_output` as it arrives, waits for the end, and
  // judges the run: status 0 and `output` newly written (it exists, is not empty, and is not
  // the file that was there before) is a slice; anything else is a failure with its reason. A
  // program that is not there fails with a reason naming the settings to change.
  // `environment` is set for the slicer over ours (token_environment of the model and output).
  SliceResult run(const std::vector<std::string>& words, const std::string& output, const Output& on_output,
                  const Environment& environment = {});
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> cancelled_{false};
};

// What an output file was before a slice, to tell a new one from an old one.
struct FileStamp {
  bool exists = false;
  std::uint64_t inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  static FileStamp of(const std::string& path);
  bool operator==(const FileStamp&) const = default;
};

// ---- the slicer's configuration folder and its profiles ----

// Compares version texts number by number ("1.39.1" > "1.3.0" > "1.2.9"); the numbers are read
// from the start of the text up to the first character that is neither a digit nor a dot
// ("2.5.0+linux-x64" is 2.5.0), missing numbers count as 0. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// The slicer's main configuration file ("slic3r.ini", "PrusaSlicer.ini"): keys before any
// section, among them "version", then sections, among them "presets" with one key per category
// naming its default preset. Keys are found without regard to case. The text is kept as read,
// so a change rewrites only its own line.
class SlicerConfig {
 public:
  // Reads the file; nothing, with `error` set, when it cannot be read.
  static std::optional<SlicerConfig> read(const std::string& path, std::string& error);
  static SlicerConfig parse(std::string_view text);

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::string version() const { return get("", "version").value_or(""); }
  // From 1.3.0 on the presets are named without ".ini".
  bool names_without_extension() const { return compare_versions(version(), "1.3.0") >= 0; }
  // The default preset's file name for a category ("presets" key, with ".ini" added from
  // 1.3.0 on), or nothing.
  std::optional<std::string> default_profile(std::string_view category) const;
  // Makes `profile_file` the category's default preset (its name without the extension from
  // 1.3.0 on). False when the name cannot be written into the file (a line break in it).
  bool set_default_profile(std::string_view category, const std::string& profile_file);
  std::string text() const { return ini_.text(); }

 private:
  std::optional<std::string> key_in(std::string_view section, std::string_view key) const;
  IniFile ini_;
};

// The "*.ini" profiles of a category's sub-folder, sorted by path; empty when there is none.
std::vector<std::string> list_slicer_profiles(const std::string& folder, std::string_view category);

// The path a chosen profile is loaded from: a full path stays as it is, a file name is looked up
// in the category's folder.
std::string slicer_profile_path(const std::string& folder, std::string_view category, const std::string& profile);

// Writes a profile chosen in the window back as the category's default preset, changing only
// that one line of the main file: the file as it was is kept beside it (BACKUP_SUFFIX), then
// the new text replaces it in one atomic save. An empty error on success.
inline constexpr const char* SLICER_CONFIG_BACKUP_SUFFIX = ".ambrel-backup";
std::error_code write_default_preset(const std::string& main_file, std::string_view category,
                                     const std::string& profile_file, std::string& error);

// PrusaSlicer's configuration folder on this desktop: $XDG_CONFIG_HOME/PrusaSlicer, else
// ~/.config/PrusaSlicer; its main file is "PrusaSlicer.ini".
std::string prusaslicer_config_folder();
inline constexpr const char* PRUSASLICER_MAIN_FILE = "PrusaSlicer.ini";
inline constexpr const char* SLIC3R_MAIN_FILE = "slic3r.ini";

}  // namespace ambrel
