/*
 * Works out the folders the program uses and searches them for files. Lookups go through
 * find_file, which tries the executable's folder before the prefixes its caller lists. Whether the
 * program runs from the installation's bin folder decides where the package data is expected.
 * Nothing is cached, so each call looks at the file system and environment again.
 */
#include "ambrel/base/paths.hpp"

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

// ---- files ----

#ifndef AMBREL_INSTALL_PREFIX
#define AMBREL_INSTALL_PREFIX "/usr/local"
#endif
#ifndef AMBREL_MODULE_DIR
#define AMBREL_MODULE_DIR "."
#endif

std::string home_dir() {
  // An empty HOME counts as unset, and the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string program_dir() {
  std::string exe = program_path();
  // Without a readable /proc/self/exe the current folder stands in for the program's.
  if (exe.empty()) return ".";
  return std::filesystem::path(exe).parent_path().string();
}

std::string data_dir() { return (std::filesystem::path(AMBREL_INSTALL_PREFIX) / "share").string(); }

bool running_installed() {
  std::error_code ec;
  auto bin = std::filesystem::path(AMBREL_INSTALL_PREFIX) / "bin";
  // Compares the folders themselves rather than their spelling, so a path through a symbolic link
  // still matches. An error, such as a missing bin folder, gives false.
  return std::filesystem::equivalent(program_dir(), bin, ec);
}

namespace {
namespace fs = std::filesystem;

// The package's own data: installed under <prefix>/share/tolvane, else the source tree.
std::string package_data_dir() {
  return running_installed() ? (fs::path(data_dir()) / "tolvane").string() : std::string(AMBREL_MODULE_DIR);
}

std::optional<std::string> find_file(std::string_view filename, const std::vector<std::string>& prefixes) {
  std::vector<std::string> dirs;
  dirs.push_back(program_dir());
  dirs.insert(dirs.end(), prefixes.begin(), prefixes.end());
  if (running_installed()) dirs.push_back(package_data_dir());
  std::error_code ec;
  for (auto& d : dirs) {
    // Joining with an absolute filename discards the folder, so an absolute path is tested as it
    // stands.
    fs::path candidate = fs::path(d) / fs::path(filename);
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}
}  // namespace

std::string lookup_file(std::string_view filename, const std::vector<std::string>& prefixes) {
  return find_file(filename, prefixes).value_or(std::string(filename));
}

std::string imagefile(std::string_view filename) {
  fs::path prog = program_dir();
  // The third entry serves a relocated tree: a program in /opt/x/bin also looks in
  // /opt/x/share/tolvane/images.
  std::vector<std::string> prefixes = {
      (fs::path(data_dir()) / "tolvane" / "images").string(),
      (prog / "images").string(),
      (prog.parent_path() / "share" / "tolvane" / "images").string(),
      (fs::path(package_data_dir()) / "images").string(),
  };
  // Uses find_file directly because its fallback differs from lookup_file's bare name.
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
  // The program's folder is searched first, so a file there hides the one in ~/.ambrel.
  return lookup_file(filename, {(fs::path(home_dir()) / ".ambrel").string()});
}

}  // namespace ambrel
