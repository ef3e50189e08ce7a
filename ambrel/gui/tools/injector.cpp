/*
 * Reads a layer's Z and raw lines out of the program for the layer dialogs, and puts the saved
 * lines back in. The editor only hands lines to its callback; inject() and rewritelayer() are the
 * two functions here that change the program, and both log the outcome.
 */
#include "ambrel/gui/tools/injector.hpp"

#include <fmt/format.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/model/gcoder.hpp"

namespace ambrel::gui {

std::optional<double> layer_z(const GCode& gcode, size_t layer_idx) {
  // An index past the end gives the same answer as a layer without a Z, and the titles show either
  // as 0.000.
  return layer_idx < gcode.all_layers.size() ? gcode.all_layers[layer_idx].z : std::nullopt;
}

std::string injector_title(int viz_layer, std::optional<double> z) {
  return fmt::format(fmt::runtime(TR("Inject G-Code at layer {} (Z = {:.3f})")), viz_layer, z.value_or(0.0));
}

std::string injector_edit_title(int viz_layer, std::optional<double> z) {
  return fmt::format(fmt::runtime(TR("Edit G-Code of layer {} (Z = {:.3f})")), viz_layer, z.value_or(0.0));
}

std::vector<std::string> layer_lines(const GCode& gcode, size_t layer_idx) {
  std::vector<std::string> lines;
  if (layer_idx >= gcode.all_layers.size()) return lines;
  const Layer& layer = gcode.all_layers[layer_idx];
  lines.reserve(layer.size());
  for (size_t i = 0; i < layer.size(); ++i) lines.emplace_back(layer[i].raw());
  return lines;
}

MacroEditor* open_layer_editor(const std::string& title, const std::vector<std::string>& lines,
                               LayerLinesCallback on_save) {
  // The vector argument selects the editor's G-code mode. The dialog destroys itself on Save,
  // Cancel or close, so the caller must not delete it.
  return new MacroEditor(title, lines, std::move(on_save));
}

bool has_content(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!trim_view(line).empty()) return true;
  return false;
}

size_t inject(GCode& gcode, int viz_layer, size_t layer_idx, const std::vector<std::string>& toadd) {
  const size_t count = gcode.prepend_to_layer(toadd, layer_idx).size();
  log_info(fmt::format(fmt::runtime(TR("Successfully injected {} lines at beginning of layer {}")), count, viz_layer));
  return count;
}

std::optional<size_t> rewritelayer(GCode& gcode, int viz_layer, size_t layer_idx,
                                   const std::vector<std::string>& toadd) {
  // An emptied editor still hands over one empty line, so testing the size of `toadd` would not
  // do: {"", "  "} is refused here, before the program is touched.
  if (!has_content(toadd)) {
    log_error(fmt::format(fmt::runtime(TR("Layer {} was not edited: a layer must keep at least one line (a comment "
                                          "will do).")),
                          viz_layer));
    return std::nullopt;
  }
  const size_t count = gcode.rewrite_layer(toadd, layer_idx).size();
  log_info(
      fmt::format(fmt::runtime(TR("Successfully edited layer {} (which now contains {} lines)")), viz_layer, count));
  return count;
}

}  // namespace ambrel::gui
