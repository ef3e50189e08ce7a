// libFuzzer target: any bytes as a G-code file, for the full and the light program model,
// followed by appends and a layer edit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/base/utils.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (set_log_sink([](LogLevel, std::string_view) {}), true);
  (void)quiet;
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
