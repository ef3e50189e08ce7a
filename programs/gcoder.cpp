// gcoder FILE: prints a G-code file's dimensions, filament use, layer count and estimated
// print duration.
#include <clocale>
#include <cstdio>
#include <exception>
#include <new>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"

using namespace ambrel;

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  if (argc < 2) {
    fmt::print(fmt::runtime(TR("usage: {} filename.gcode")), argv[0]);
    fmt::print("\n");
    return 2;
  }
  // Warnings (lines that could not be parsed) go to standard error, apart from the report.
  set_log_sink([](LogLevel level, std::string_view message) {
    std::string line = format_log_record(level, message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  // a stored record of G0 X0: the record and its word value (a 4-byte decimal, or a double)
  GCode sample(std::vector<std::string>{"G0 X0"});
  const Line& first = *sample.lines(0).as_line();
  size_t word_size = (first.flags & Line::DECIMAL_WORDS) ? 4 : sizeof(double);
  fmt::print("{} {}\n", TR("Line object size:"), sizeof(Line) + __builtin_popcount(first.word_mask) * word_size);
  fmt::print("{} {}\n", TR("Light line object size:"), sizeof(LightLine));
  GCode gcode(GCodeOptions{.deferred = true});
  try {
    gcode.load_file(argv[1]);
  } catch (const FileReadError& e) {
    // what() says why in a sentence (a named pipe, a device, too large, or the system's reason)
    fmt::print(stderr, fmt::runtime(TR("Could not read {}: {}\n")), argv[1], e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    fmt::print(stderr, fmt::runtime(TR("Could not load {}: not enough memory\n")), argv[1]);
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, fmt::runtime(TR("Could not load {}: {}\n")), argv[1], e.what());
    return 1;
  }
  fmt::print("{}\n", TR("Dimensions:"));
  fmt::print(fmt::runtime(TR("\tX: {:.2f} - {:.2f} ({:.2f})\n")), *gcode.xmin, *gcode.xmax, *gcode.width);
  fmt::print(fmt::runtime(TR("\tY: {:.2f} - {:.2f} ({:.2f})\n")), *gcode.ymin, *gcode.ymax, *gcode.depth);
  fmt::print(fmt::runtime(TR("\tZ: {:.2f} - {:.2f} ({:.2f})\n")), *gcode.zmin, *gcode.zmax, *gcode.height);
  fmt::print(fmt::runtime(TR("Filament used: {:.2f}mm\n")), *gcode.filament_length);
  for (size_t i = 0; i < gcode.filament_length_multi.size(); ++i)
    fmt::print(fmt::runtime(TR("E{} {:.2f}mm\n")), i, gcode.filament_length_multi[i]);
  fmt::print(fmt::runtime(TR("Number of layers: {}\n")), gcode.layers_count());
  fmt::print(fmt::runtime(TR("Estimated duration: {}\n")), format_duration(double(*gcode.duration)));
  return 0;
}
