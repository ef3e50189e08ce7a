// A plate of three labelled copies of the fixtures' cube, sliced by PrusaSlicer for the excluder's
// tests (its object labels: "; printing object NAME" ... "; stop printing object NAME").
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ambrel/base/process.hpp"

namespace excluder_test {

// Slices the plate into `dir` once per process and answers the G-code file's path.
inline std::string three_cube_plate(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path out = dir / "three cubes.gcode";
  if (fs::exists(out)) return out.string();
  fs::create_directories(dir);
  ambrel::ChildProcess slicer =
      ambrel::spawn_words({"prusa-slicer", "--gcode-label-objects", "--export-gcode", "--duplicate", "3", "--output",
                           out.string(), std::string(AMBREL_FIXTURES) + "/cube20_binary.stl"},
                          ambrel::Redirect::pipe, ambrel::Redirect::to_stdout);
  const std::string said = slicer.read_all();
  if (slicer.wait() != 0 || !fs::exists(out)) throw std::runtime_error("prusa-slicer failed:\n" + said);
  return out.string();
}

}  // namespace excluder_test
