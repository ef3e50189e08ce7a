#include "ambrel/plate/gcode_plate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "ambrel/base/files.hpp"
#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/plate.hpp"

namespace ambrel {

namespace {

template <typename... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text with every word of `letter` (either case, with the number text after it, which may be
// empty or follow blanks) replaced by `word`; parenthesised comments are kept as they are.
// Returns whether a word was found.
bool replace_word(std::string& text, char letter, const std::string& word) {
  std::string out;
  out.reserve(text.size() + word.size());
  bool found = false;
  CommentCursor cur(text);
  while (!cur.done()) {
    const char* at = cur.pos();
    if (cur.peek() == '(' && cur.skip_comment()) {
      out.append(at, cur.pos());
      continue;
    }
    if (lexer::to_upper(cur.peek()) != letter) {
      out += cur.peek();
      cur.advance();
      continue;
    }
    cur.advance();
    const char* after_letter = cur.pos();
    while (!cur.done() && is_blank(cur.peek())) cur.advance();
    if (std::size_t n = cur.number_length())
      cur.advance(n);
    else
      cur.move_to(after_letter);  // the blanks separate it from the next word
    out += word;
    found = true;
  }
  text = std::move(out);
  return found;
}

// Sets the words of two letters to new values: replaced where they stand, appended otherwise.
void set_pair(std::string& text, char a, double va, char b, double vb) {
  std::string wa = fmt::format("{}{:.4f}", a, va), wb = fmt::format("{}{:.4f}", b, vb);
  bool had_a = replace_word(text, a, wa);
  bool had_b = replace_word(text, b, wb);
  if (!had_a) text += " " + wa;
  if (!had_b) text += " " + wb;
}

// Per object: where its G-code left the printer after its last layer was written.
struct ObjectState {
  double e = 0;
  int tool = 0;
  bool relative = false;
  bool relative_e = false;
};

struct LayerEntry {
  double z;
  std::size_t object, layer;
};

void save_or_throw(const std::string& path, std::string_view bytes) {
  if (std::error_code err = save_file_atomically(path, bytes))
    throw PlateError(message(TR("Could not write {}: {}"), path, err.message()));
}

}  // namespace

bool extrusion_only(const Line& line) {
  return line.has(Line::E) && !line.has(Line::X) && !line.has(Line::Y) && !line.has(Line::Z);
}

std::string rewrite_gline(const Vec3& centeroffset, const Line& line, double cos_r, double sin_r) {
  std::string text(line.raw());
  if (!line.is_move() || (!line.has(Line::X) && !line.has(Line::Y))) return text;
  double u, v, sx = 0, sy = 0;
  if (line.relative()) {
    u = line.x().value_or(0);
    v = line.y().value_or(0);
  } else {
    sx = centeroffset.x();
    sy = centeroffset.y();
    u = line.current_x + sx;
    v = line.current_y + sy;
  }
  double x = u * cos_r - v * sin_r - sx;
  double y = u * sin_r + v * cos_r - sy;
  // The comment goes: it may describe the move as it was.
  if (auto semicolon = text.find(';'); semicolon != std::string::npos) text.erase(semicolon);
  text.erase(rtrim_view(text).size());
  set_pair(text, 'X', x, 'Y', y);
  // An arc's centre is given relative to its start, so it turns with the direction alone.
  if (line.has(Line::I) || line.has(Line::J)) {
    double i = line.i().value_or(0), j = line.j().value_or(0);
    set_pair(text, 'I', i * cos_r - j * sin_r, 'J', i * sin_r + j * cos_r);
  }
  return text;
}

std::string combine_gcode(const std::vector<const GcodeObject*>& objects, const Bed& bed) {
  std::vector<const GcodeObject*> order(objects);
  std::stable_sort(order.begin(), order.end(),
                   [](const GcodeObject* a, const GcodeObject* b) { return a->dims[5] < b->dims[5]; });
  std::vector<LayerEntry> entries;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const GCode& program = *order[i]->gcode;
    if (program.light())
      throw PlateError(
          message(TR("The program of {} keeps no moves to merge; load it with its analysis."), order[i]->filename));
    for (std::size_t j = 0; j < program.all_layers.size(); ++j)
      if (const auto& z = program.all_layers[j].z) entries.push_back({*z + order[i]->offsets.z(), i, j});
  }
  std::sort(entries.begin(), entries.end(), [](const LayerEntry& a, const LayerEntry& b) {
    return std::tie(a.z, a.object, a.layer) < std::tie(b.z, b.object, b.layer);
  });
  // Each object's end code (what follows its last extruding move: heaters and fan off, motors
  // off, a lift) would stop the printer while other objects still print; only the end code of
  // the layer printed last is written, at the end of the file.
  std::vector<std::size_t> last_layer(order.size(), 0);
  for (const LayerEntry& entry : entries) last_layer[entry.object] = std::max(last_layer[entry.object], entry.layer);

  std::vector<ObjectState> states(order.size());
  std::optional<Triple> last_position;
  GCode analyzer;
  analyzer.prepare_empty(get_home_pos(bed));
  std::string out;
  // Every line written is followed by the analyzer, which thus sees what the printer will see.
  auto write = [&](std::string_view text) {
    out += text;
    out += '\n';
    analyzer.append(text, false);
  };

  for (const LayerEntry& entry : entries) {
    const GcodeObject& object = *order[entry.object];
    ObjectState& state = states[entry.object];
    const Vec3& o = object.offsets;
    const Vec3& c = object.centeroffset;
    Triple p = last_position.value_or(Triple{0, 0, 0});
    write(fmt::format("; {:f} {:f} {:f}", p[0], p[1], p[2]));
    Triple w{p[0] - (o.x() + c.x()), p[1] - (o.y() + c.y()), p[2] - (o.z() + c.z())};
    write(fmt::format("; GCodePlater: Model {} Layer {} at Z = {}", entry.object, entry.layer, format_number(entry.z)));
    write(state.relative ? "G91" : "G90");
    // G90 and G91 set the extrusion mode too (as most firmware does): an object that extrudes
    // relatively under absolute positioning (M83) gets its mode back.
    if (analyzer.relative_e != state.relative_e) write(state.relative_e ? "M83" : "M82");
    if (analyzer.current_tool != state.tool) write(fmt::format("T{}", state.tool));
    write(fmt::format("G92 X{:.5f} Y{:.5f} Z{:.5f}", w[0], w[1], w[2]));
    write(fmt::format("G92 E{:.5f}", state.e));

    const double r = object.rot * std::numbers::pi / 180;
    const double cos_r = std::cos(r), sin_r = std::sin(r);
    const Layer& layer = object.gcode->all_layers[entry.layer];
    std::size_t end = layer.size();
    if (entry.layer == last_layer[entry.object] && &entry != &entries.back()) {
      for (std::size_t k = layer.size(); k-- > 0;) {
        const Line& line = layer.line(k);
        if (line.is_move() && line.extruding().value_or(false)) break;
        end = k;
      }
      if (end == 0) end = layer.size();  // a layer that never extrudes is no end code
    }
    for (std::size_t k = 0; k < end; ++k) {
      const Line& line = layer.line(k);
      // The object's homing and its frame shifts would undo the shift above; an extruder reset
      // inside a dropped shift is kept, so the E values after it still count from it.
      if (line.code == CommandCode::G28) continue;
      if (line.code == CommandCode::G92 && !extrusion_only(line)) {
        if (auto e = line.e()) write(fmt::format("G92 E{}", format_number(*e)));
        continue;
      }
      if (r == 0)
        write(line.raw());
      else
        write(rewrite_gline(c, line, cos_r, sin_r));
    }
    last_position = analyzer.current_pos();
    state.e = analyzer.abs_e();
    state.relative = analyzer.relative;
    state.relative_e = analyzer.relative_e;
    state.tool = analyzer.current_tool;
  }
  return out;
}

void export_combined(const std::vector<const GcodeObject*>& objects, const Bed& bed, const std::string& path) {
  save_or_throw(path, combine_gcode(objects, bed));
  log_info(message(TR("Exported merged G-Codes to {}"), path));
}

std::string write_gcode_work_file(const std::vector<const GcodeObject*>& objects, const Bed& bed,
                                  const std::string& folder) {
  std::string path = work_file_path(folder, ".gcode");
  export_combined(objects, bed, path);
  return path;
}

}  // namespace ambrel
