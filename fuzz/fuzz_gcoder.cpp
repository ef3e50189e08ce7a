// libFuzzer target: any bytes as a G-code file, for the full and the light program model,
// followed by appends and a layer edit; and the same bytes read from a file by load_file,
// which must give the program the text gave (or refuse text that is not UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"
#include "fuzz_common.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  static fuzz::MemoryFile file("fuzz-gcode");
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
