// The layer dialogs of the viewers' Inject and Edit tools: G-code to put at the beginning of the
// layer shown, or the layer's own G-code to rewrite, in the G-code editor (MacroEditor in G-code
// mode); and applying what was saved to the program, with the log line that reports it. The
// dialogs hand their lines to a callback and never name the main window, which decides whether
// the program may be changed (not while it is printed) and shows the result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ambrel {
class GCode;
}

namespace ambrel::gui {

class MacroEditor;

using LayerLinesCallback = std::function<void(const std::vector<std::string>& lines)>;

// "Inject G-Code at layer 3 (Z = 0.800)" and "Edit G-Code of layer 3 (Z = 0.800)": the layer
// number the viewer shows and the layer's Z (0 when it has none).
std::string injector_title(int viz_layer, std::optional<double> z);
std::string injector_edit_title(int viz_layer, std::optional<double> z);

// The Z of layer `layer_idx` (an index into the program's all_layers), if it has one.
std::optional<double> layer_z(const GCode& gcode, size_t layer_idx);
// The raw text of every line of the layer.
std::vector<std::string> layer_lines(const GCode& gcode, size_t layer_idx);

// The G-code editor titled `title` with `lines`; Save hands its lines (the text split at every
// line feed) to `on_save`, Cancel and closing hand nothing. Modeless: it answers at once. The
// injection dialog opens with no lines, the layer edit dialog with the layer's.
MacroEditor* open_layer_editor(const std::string& title, const std::vector<std::string>& lines,
                               LayerLinesCallback on_save);

// Puts `toadd` (blank lines left out, the others trimmed) at the beginning of the layer and logs
// "Successfully injected N lines at beginning of layer V"; answers N.
size_t inject(GCode& gcode, int viz_layer, size_t layer_idx, const std::vector<std::string>& toadd);
// Replaces the layer's lines by `toadd` (blank lines left out, the others trimmed) and logs
// "Successfully edited layer V (which now contains N lines)"; answers N. A result without any
// line is refused with an error in the log and changes nothing (the layer would lose its place
// in the program's index): none is answered.
std::optional<size_t> rewritelayer(GCode& gcode, int viz_layer, size_t layer_idx,
                                   const std::vector<std::string>& toadd);

// Whether `lines` holds a line that is not blank.
bool has_content(const std::vector<std::string>& lines);

}  // namespace ambrel::gui
