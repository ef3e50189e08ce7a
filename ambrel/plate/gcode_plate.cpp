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
#include "ambrel/plate/message.hpp"

namespace ambrel {

namespace {

using plate_detail::message;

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
  const bool arc = line.has(Line::I) || line.has(Line::J);
  // A full circle (an arc with its centre and no end) still has its centre turned.
  if (!line.is_move() || (!line.has(Line::X) && !line.has(Line::Y) && !arc)) return text;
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
  if (arc) {
    double i = line.i().value_or(0), j = line.j().value_or(0);
    set_pair(text, 'I', i * cos_r - j * sin_r, 'J', i * sin_r + j * cos_r);
  }
  return text;
}

namespace {

// Where an object's own layers begin, after its start code: (layer, line).
struct Mark {
  std::size_t layer = 0, line = 0;
};

// An object's start code ends before its first move with an X or Y word, or before the last Z
// move ahead of that one (the move to the first layer's height, which belongs to the layer).
// Heating, homing, units and modes come before it. `first_xy` is where that first XY move is
// (where the start code's temperatures are looked for).
struct StartCode {
  Mark end, first_xy;
};

StartCode find_start_code(const GCode& program) {
  std::optional<Mark> z_move;
  for (std::size_t j = 0; j < program.all_layers.size(); ++j) {
    const Layer& layer = program.all_layers[j];
    for (std::size_t k = 0; k < layer.size(); ++k) {
      const Line& line = layer.line(k);
      if (!line.is_move()) continue;
      if (line.has(Line::X) || line.has(Line::Y)) return {z_move.value_or(Mark{j, k}), Mark{j, k}};
      if (line.has(Line::Z)) z_move = Mark{j, k};
    }
  }
  return {};  // no horizontal move at all: nothing counts as start code
}

bool before(std::size_t j, std::size_t k, const Mark& m) { return j < m.layer || (j == m.layer && k < m.line); }

// The command word of a line ("M104"), upper-cased; "" for none.
std::string command_word(std::string_view raw) {
  std::size_t n = 0;
  while (n < raw.size() && raw[n] != ' ' && raw[n] != '\t' && raw[n] != ';' && raw[n] != '(') ++n;
  std::string word(raw.substr(0, n));
  for (char& c : word) c = lexer::to_upper(c);
  return word;
}

enum class Heater { none, hotend, bed };

// Which heater a line sets, and whether it waits for it.
Heater heater_of(const std::string& word, bool& waits) {
  waits = word == "M109" || word == "M190";
  if (word == "M104" || word == "M109") return Heater::hotend;
  if (word == "M140" || word == "M190") return Heater::bed;
  return Heater::none;
}

// The S word's value of a line, its letter in either case.
std::optional<double> s_value(std::string_view raw) {
  std::string upper(raw);
  for (char& c : upper) c = lexer::to_upper(c);
  return S(upper);
}

// The highest temperatures the objects' start codes set, °C (0: none).
struct Temperatures {
  double hotend = 0, bed = 0;
};

void collect_temperatures(const GCode& program, const Mark& until, Temperatures& t) {
  for (std::size_t j = 0; j <= until.layer && j < program.all_layers.size(); ++j) {
    const Layer& layer = program.all_layers[j];
    for (std::size_t k = 0; k < layer.size() && before(j, k, until); ++k) {
      bool waits = false;
      Heater h = heater_of(command_word(layer.line(k).raw()), waits);
      if (h == Heater::none) continue;
      double value = s_value(layer.line(k).raw()).value_or(0);
      if (!std::isfinite(value)) continue;
      double& slot = h == Heater::hotend ? t.hotend : t.bed;
      slot = std::max(slot, value);
    }
  }
}

}  // namespace

std::string combine_gcode(const std::vector<const GcodeObject*>& objects, const Bed& bed) {
  std::vector<const GcodeObject*> order(objects);
  std::stable_sort(order.begin(), order.end(),
                   [](const GcodeObject* a, const GcodeObject* b) { return a->dims[5] < b->dims[5]; });
  std::vector<LayerEntry> entries;
  std::vector<StartCode> starts(order.size());
  Temperatures needed;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const GCode& program = *order[i]->gcode;
    if (program.light())
      throw PlateError(
          message(TR("The program of {} keeps no moves to merge; load it with its analysis."), order[i]->filename));
    starts[i] = find_start_code(program);
    collect_temperatures(program, starts[i].first_xy, needed);
    for (std::size_t j = starts[i].end.layer; j < program.all_layers.size(); ++j)
      if (const auto& z = program.all_layers[j].z) entries.push_back({*z + order[i]->offsets.z(), i, j});
  }
  std::sort(entries.begin(), entries.end(), [](const LayerEntry& a, const LayerEntry& b) {
    return std::tie(a.z, a.object, a.layer) < std::tie(b.z, b.object, b.layer);
  });
  // Each object's end code (what follows its last extruding move: heaters and fan off, motors
  // off, a lift) would stop the printer while other objects still print; only the end code of
  // the object printed last is written, once every layer is done.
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
  auto keep_state = [](const GCode& g, ObjectState& state) {
    state.e = g.abs_e();
    state.relative = g.relative;
    state.relative_e = g.relative_e;
    state.tool = g.current_tool;
  };

  // One start block, the first printed object's, in machine coordinates and unturned: its
  // homing kept, and every heater set to the highest temperature any object's start code asks
  // for, waited for before the first layer.
  if (!entries.empty()) {
    const std::size_t first = entries.front().object;
    const GCode& program = *order[first]->gcode;
    bool hotend_waited = false, bed_waited = false;
    for (std::size_t j = 0; j <= starts[first].end.layer && j < program.all_layers.size(); ++j) {
      const Layer& layer = program.all_layers[j];
      for (std::size_t k = 0; k < layer.size() && before(j, k, starts[first].end); ++k) {
        std::string text(layer.line(k).raw());
        bool waits = false;
        Heater h = heater_of(command_word(text), waits);
        if (h != Heater::none && s_value(text).value_or(0) > 0) {
          const double value = h == Heater::hotend ? needed.hotend : needed.bed;
          replace_word(text, 'S', "S" + format_number(value));
          (h == Heater::hotend ? hotend_waited : bed_waited) |= waits;
        }
        write(text);
      }
    }
    if (needed.bed > 0 && !bed_waited) write("M190 S" + format_number(needed.bed));
    if (needed.hotend > 0 && !hotend_waited) write("M109 S" + format_number(needed.hotend));
    keep_state(analyzer, states[first]);
    last_position = analyzer.current_pos();
    // The others' start codes are left out; each begins from the state its own start code left.
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i == first) continue;
      GCode own;
      own.prepare_empty(get_home_pos(bed));
      const GCode& p = *order[i]->gcode;
      for (std::size_t j = 0; j <= starts[i].end.layer && j < p.all_layers.size(); ++j)
        for (std::size_t k = 0; k < p.all_layers[j].size() && before(j, k, starts[i].end); ++k)
          own.append(p.all_layers[j].line(k).raw(), false);
      keep_state(own, states[i]);
    }
  }

  std::vector<std::string_view> end_code;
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
    const GCode& program = *object.gcode;
    const Layer& layer = program.all_layers[entry.layer];
    const bool last_of_plate = &entry == &entries.back();
    std::size_t end = layer.size();
    if (entry.layer == last_layer[entry.object]) {
      for (std::size_t k = layer.size(); k-- > 0;) {
        const Line& line = layer.line(k);
        if (line.is_move() && line.extruding().value_or(false)) break;
        end = k;
      }
      if (end == 0) end = layer.size();  // a layer that never extrudes is no end code
      if (last_of_plate) {
        for (std::size_t k = end; k < layer.size(); ++k) end_code.push_back(layer.line(k).raw());
        // and what the program has after its last layer with a height
        for (std::size_t j = entry.layer + 1; j < program.all_layers.size(); ++j)
          for (std::size_t k = 0; k < program.all_layers[j].size(); ++k)
            end_code.push_back(program.all_layers[j].line(k).raw());
      }
    }
    const std::size_t begin = entry.layer == starts[entry.object].end.layer ? starts[entry.object].end.line : 0;
    for (std::size_t k = begin; k < end; ++k) {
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
    keep_state(analyzer, state);
  }
  // The end block in machine coordinates, unturned (it may move the head to a parking place):
  // the shift of the last layer is undone first; E and the modes stay the last object's.
  if (!entries.empty() && !end_code.empty()) {
    Triple p = analyzer.current_pos();
    write(std::string(kEndMarker));
    write(fmt::format("G92 X{:.5f} Y{:.5f} Z{:.5f}", p[0], p[1], p[2]));
    for (std::string_view line : end_code) write(line);
  }
  return out;
}

void export_combined(const std::vector<const GcodeObject*>& objects, const Bed& bed, const std::string& path) {
  save_or_throw(path, combine_gcode(objects, bed));
  log_info(message(TR("Exported merged G-Codes to {}"), path));
}

std::string write_gcode_work_file(const std::vector<const GcodeObject*>& objects, const Bed& bed,
                                  const std::string& folder) {
  // merged first, so a plate that cannot be merged leaves no empty work file
  std::string text = combine_gcode(objects, bed);
  std::string path = make_work_file(".gcode", folder);
  if (std::error_code err = save_file_atomically(path, text)) {
    remove_work_file(path);
    throw PlateError(message(TR("Could not write {}: {}"), path, err.message()));
  }
  log_info(message(TR("Exported merged G-Codes to {}"), path));
  return path;
}

}  // namespace ambrel
