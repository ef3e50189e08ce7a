// The data the benchmarks share: whole files read, and the million-line program made from a real
// slicer's file.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

namespace bench_data {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The folder for generated data: $AMBREL_BENCH_DATA, else build/bench-data (made if missing).
inline fs::path data_dir() {
  const char* d = std::getenv("AMBREL_BENCH_DATA");
  fs::path dir = d && *d ? fs::path(d) : fs::path("build/bench-data");
  fs::create_directories(dir);
  return fs::absolute(dir);
}

// A move line with its Z word shifted by dz (other lines as they are).
inline std::string shift_z(std::string_view line, double dz) {
  if (!(line.starts_with("G1 ") || line.starts_with("G0 "))) return std::string(line);
  size_t z = line.find(" Z");
  if (z == std::string_view::npos) return std::string(line);
  size_t b = z + 2, e = b;
  while (e < line.size() && (std::isdigit((unsigned char)line[e]) || line[e] == '.' || line[e] == '-')) ++e;
  auto v = ambrel::parse_double(line.substr(b, e - b));
  if (!v) return std::string(line);
  return std::string(line.substr(0, b)) + fmt::format("{:.3f}", *v + dz) + std::string(line.substr(e));
}

constexpr int BIG_COPIES = 280;  // copies of the cube in the million-line file

// The PrusaSlicer cube BIG_COPIES times, each copy 20 mm above the one before: about a million
// lines of real slicer output. Made once in the data folder (written aside, then renamed).
inline fs::path big_program_path() {
  fs::path p = data_dir() / "cube20_x280.gcode";
  if (fs::exists(p)) return p;
  std::string src = read_file(fs::path(AMBREL_FIXTURES) / "cube20_prusaslicer.gcode");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < src.size();) {
    size_t nl = src.find('\n', at);
    if (nl == std::string::npos) nl = src.size();
    lines.emplace_back(src.data() + at, nl - at);
    at = nl + 1;
  }
  std::string text;
  for (int copy = 0; copy < BIG_COPIES; ++copy)
    for (std::string_view l : lines) {
      text += shift_z(l, copy * 20.0);
      text += '\n';
    }
  fs::path temp = p;
  temp += ".part";
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, p);
  return p;
}

}  // namespace bench_data
