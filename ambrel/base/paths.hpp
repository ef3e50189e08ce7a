// Where files live: home, the running program, installed data, per-user configuration.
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

}  // namespace ambrel
