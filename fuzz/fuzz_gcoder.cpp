// libFuzzer target: any bytes as a G-code file, for the full and the light program model,
// followed by appends and a layer edit; and the same bytes read from a file by load_file,
// which must give the program the text gave (or refuse text that is not UTF-8).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"

using namespace ambrel;

namespace {

// A file in memory (a regular file to the reader) holding the input; its path through /proc.
struct MemoryFile {
  int fd = ::memfd_create("fuzz-gcode", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void fill(const std::string& data) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size()))
      __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (set_log_sink([](LogLevel, std::string_view) {}), true);
  (void)quiet;
  static MemoryFile file;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int light = 0; light < 2; ++light) {
    std::unique_ptr<GCode> g = light ? std::make_unique<LightGCode>() : std::make_unique<GCode>();
    try {
      g->prepare_text(text);
    } catch (const GCodeError&) {
      continue;
    }
    for (size_t k = 0; k < g->size(); ++k) {
      auto [layer, line] = g->idxs(k);
      (void)g->record(layer, line).raw();
    }
    if (!light) {
      // the file gives the program the text gave
      file.fill(text);
      GCode from_file;
      try {
        from_file.load_file(file.path);
        if (invalid_utf8(text) || from_file.size() != g->size() || from_file.layers_count() != g->layers_count() ||
            from_file.duration != g->duration)
          __builtin_trap();
      } catch (const GCodeError&) {
        if (!invalid_utf8(text)) __builtin_trap();
      }
    }
    try {
      g->append(text.substr(0, 64), true);
      if (g->layers_count() > 0) {
        std::vector<std::string> cmds{text.substr(0, 16), "M400"};
        g->prepend_to_layer(cmds, 0);
        g->rewrite_layer(cmds, 0);
      }
    } catch (const GCodeError&) {
    }
    RemainingTimeEstimator est(*g);
    est(size / 2, 1.0);
  }
  return 0;
}
