/*
 * Recognises the object marks in G-code (slicer comments, EXCLUDE_OBJECT_ commands and M486) and
 * gathers moves, filament and an outline for each object. A raw line goes through `read`, which
 * gives a define, start or stop label or nothing, and `follow` also keeps the current object's
 * name. `find_labelled_objects` passes a program's records through one reader and hands the
 * extruded points to `convex_hull`, whose counter-clockwise result is the order `outline_contains`
 * relies on. One reader must get the lines in program order, since it remembers M486 names and the
 * open object.
 */
#include "ambrel/model/object_labels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ambrel/model/gcoder.hpp"

namespace ambrel {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Raw text may still carry its line ending, so CR and LF go from the back along with blanks.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lexer::to_upper(s[i]) != lexer::to_upper(prefix[i])) return false;
  return true;
}

// The text after the ";" of a comment-only line, trimmed; nothing for any other line.
std::optional<std::string_view> comment_text(std::string_view raw) {
  raw = trim(raw);
  if (raw.empty() || raw.front() != ';') return std::nullopt;
  return trim(raw.substr(1));
}

// The value of "NAME=value" among the parameters of a Klipper command (a quoted value may hold
// blanks).
std::string klipper_name(std::string_view params) {
  size_t at = 0;
  while (at < params.size()) {
    while (at < params.size() && params[at] == ' ') ++at;
    // Tested only where a word begins, so a parameter whose name merely ends in NAME= does not
    // match.
    if (starts_with_nocase(params.substr(at), "NAME=")) {
      std::string_view v = params.substr(at + 5);
      if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        char q = v.front();
        // Without a closing quote the value runs to the end of the parameters.
        size_t end = v.find(q, 1);
        return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
      }
      return std::string(v.substr(0, v.find(' ')));
    }
    size_t next = params.find(' ', at);
    if (next == std::string_view::npos) break;
    at = next;
  }
  return {};
}

// The number after a letter of an M486 line ("S3" gives 3), if it has that word.
std::optional<long> m486_number(std::string_view words, char letter) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (lexer::to_upper(words[i]) != letter) continue;
    // The letter counts only at the start of a word, so an S inside a name is passed over.
    if (i > 0 && words[i - 1] != ' ') continue;
    std::string_view n = words.substr(i + 1);
    long v = 0;
    // Takes a minus sign, so "S-1" gives -1; a letter without a number after it lets the scan go
    // on.
    auto r = std::from_chars(n.data(), n.data() + n.size(), v);
    if (r.ec == std::errc()) return v;
  }
  return std::nullopt;
}

// The name of "A<name>" (or A"name") of an M486 line.
std::optional<std::string> m486_name(std::string_view words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (lexer::to_upper(words[i]) != 'A' || (i > 0 && words[i - 1] != ' ')) continue;
    // An unquoted name takes the rest of the line, blanks included.
    std::string_view v = trim(words.substr(i + 1));
    if (!v.empty() && v.front() == '"') {
      size_t end = v.find('"', 1);
      v = v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    }
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ObjectLabel> ObjectLabelReader::read(std::string_view raw) {
  if (auto c = comment_text(raw)) {
    if (starts_with_nocase(*c, "printing object ")) {
      // 16 is the length of the prefix with its final blank. The text is already trimmed, so a
      // bare "printing object" fails the prefix test and yields no label.
      std::string name(trim(c->substr(16)));
      if (!name.empty()) return ObjectLabel{ObjectLabel::Kind::start, std::move(name)};
      return std::nullopt;
    }
    if (starts_with_nocase(*c, "stop printing object")) {
      return ObjectLabel{ObjectLabel::Kind::stop, std::string(trim(c->substr(20)))};
    }
    return std::nullopt;
  }
  std::string_view line = trim(raw.substr(0, raw.find(';')));
  if (line.empty()) return std::nullopt;
  if (starts_with_nocase(line, "EXCLUDE_OBJECT_")) {
    std::string_view rest = line.substr(15);
    size_t blank = rest.find(' ');
    std::string_view verb = rest.substr(0, blank);
    std::string_view params = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    std::string name = klipper_name(params);
    // Equal length plus a matching prefix makes this a whole-word comparison that ignores case.
    auto is = [&](std::string_view w) { return verb.size() == w.size() && starts_with_nocase(verb, w); };
    if (is("DEFINE") && !name.empty()) return ObjectLabel{ObjectLabel::Kind::define, std::move(name)};
    if (is("START") && !name.empty()) return ObjectLabel{ObjectLabel::Kind::start, std::move(name)};
    // The end command may come without a name, so the label's name can be empty.
    if (is("END")) return ObjectLabel{ObjectLabel::Kind::stop, std::move(name)};
    return std::nullopt;
  }
  if (starts_with_nocase(line, "M486") && (line.size() == 4 || line[4] == ' ')) {
    std::string_view words = line.substr(4);
    auto s = m486_number(words, 'S');
    if (!s) return std::nullopt;
    // A negative number closes the open object: "M486 S-1" is a stop.
    if (*s < 0) return ObjectLabel{ObjectLabel::Kind::stop, {}};
    // Stored before the lookup below, so "M486 S3 AClip" starts "Clip" at once and a later plain
    // "M486 S3" finds it again. A number never named goes by its digits, "3".
    if (auto name = m486_name(words)) m486_names_[*s] = *name;
    auto known = m486_names_.find(*s);
    return ObjectLabel{ObjectLabel::Kind::start, known != m486_names_.end() ? known->second : std::to_string(*s)};
  }
  return std::nullopt;
}

// A stop clears the current object whatever name it carries; a definition leaves it as it is.
std::optional<ObjectLabel> ObjectLabelReader::follow(std::string_view raw) {
  auto label = read(raw);
  if (!label) return label;
  if (label->kind == ObjectLabel::Kind::start)
    current_ = label->name;
  else if (label->kind == ObjectLabel::Kind::stop)
    current_.reset();
  return label;
}

// Monotone chain: after sorting by x then y, one pass builds the lower half and one the upper.
// Popping on a cross product of zero or less drops points lying on an edge, so points all on one
// line leave just their two ends. Fewer than three distinct points come back as they are.
std::vector<std::array<double, 2>> convex_hull(std::vector<std::array<double, 2>> pts) {
  std::sort(pts.begin(), pts.end());
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() < 3) return pts;
  auto cross = [](const std::array<double, 2>& o, const std::array<double, 2>& a, const std::array<double, 2>& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  };
  std::vector<std::array<double, 2>> hull(2 * pts.size());
  size_t k = 0;
  for (size_t i = 0; i < pts.size(); ++i) {  // lower half
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  // `t` keeps this pass from popping the finished lower half.
  for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {  // upper half
    while (k >= t && cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
    hull[k++] = pts[i - 1];
  }
  // The upper half ends on the point the lower one began with, so the last entry is dropped.
  hull.resize(k - 1);
  return hull;
}

// Points on the border count as inside. The outline must be convex and counter-clockwise, as
// `convex_hull` returns it; one or two points are handled as a point and a segment.
bool outline_contains(const std::vector<std::array<double, 2>>& outline, double x, double y) {
  constexpr double EPS = 1e-9;
  if (outline.empty()) return false;
  if (outline.size() == 1) return std::abs(outline[0][0] - x) < EPS && std::abs(outline[0][1] - y) < EPS;
  if (outline.size() == 2) {
    const auto& a = outline[0];
    const auto& b = outline[1];
    double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    if (std::abs(cross) > EPS) return false;
    // The cross product only puts the point on the endless line through a and b; this box limits
    // it to the segment.
    return x >= std::min(a[0], b[0]) - EPS && x <= std::max(a[0], b[0]) + EPS && y >= std::min(a[1], b[1]) - EPS &&
           y <= std::max(a[1], b[1]) + EPS;
  }
  for (size_t i = 0; i < outline.size(); ++i) {
    const auto& a = outline[i];
    const auto& b = outline[(i + 1) % outline.size()];
    // Inside means left of every edge. For the edge (0,0) to (10,0), the point (5,5) gives 50 and
    // passes, while (5,-1) gives -10 and is outside.
    if ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]) < -EPS) return false;
  }
  return true;
}

std::vector<LabelledObject> find_labelled_objects(const GCode& program) {
  std::vector<LabelledObject> objects;
  // Light records keep text alone, without the words and positions needed below.
  if (program.light()) return objects;
  std::map<std::string, size_t> index;
  std::vector<std::vector<std::array<double, 2>>> points;
  // Finds or adds the object by name; `objects` and `points` grow together, so one index serves
  // both.
  auto object_of = [&](const std::string& name) -> size_t {
    auto [it, fresh] = index.emplace(name, objects.size());
    if (fresh) {
      objects.push_back(LabelledObject{name, {}, 0, 0});
      points.emplace_back();
    }
    return it->second;
  };
  ObjectLabelReader reader;
  constexpr size_t NONE = size_t(-1);
  size_t current = NONE;  // the object whose lines these are
  double e = 0;  // the program's E as the firmware counts it (G92 included)
  double last_x = 0, last_y = 0;
  const size_t count = program.lines_count();
  for (size_t k = 0; k < count; ++k) {
    const Line* line = program.lines(k).as_line();
    if (!line) continue;
    if (auto label = reader.follow(line->raw())) {
      if (label->kind == ObjectLabel::Kind::stop)
        current = NONE;
      else if (label->kind == ObjectLabel::Kind::start)
        current = object_of(label->name);
      else
        object_of(label->name);  // a definition names an object without printing it
      continue;
    }
    double de = 0;
    // E is followed outside objects too, so that an object's first absolute move is measured from
    // the right value. In absolute mode, E2.5 after G92 E0 adds 2.5, a retraction to E1.7 adds
    // -0.8 and the return to E2.5 adds 0.8, leaving a net 2.5.
    if (auto we = line->e()) {
      if (line->is_move()) {
        de = line->relative_e() ? *we : *we - e;
        e = line->relative_e() ? e + *we : *we;
      } else if (line->code == CommandCode::G92) {
        e = *we;
      }
    }
    if (line->is_move() && current != NONE) {
      LabelledObject& o = objects[current];
      ++o.moves;
      o.filament += de;
      // Only extruding moves shape the outline, and an E-only prime is left out. Arcs pass without
      // X or Y, since a full circle may end where it began.
      if (de > 0 && (line->has(Line::X) || line->has(Line::Y) || line->code == CommandCode::G2 ||
                     line->code == CommandCode::G3)) {
        // The start is added too, because the travel that led there added no point.
        points[current].push_back({last_x, last_y});
        points[current].push_back({line->current_x, line->current_y});
      }
    }
    last_x = line->current_x;
    last_y = line->current_y;
  }
  // An object that was defined but never extruded gets an empty outline.
  for (size_t i = 0; i < objects.size(); ++i) objects[i].outline = convex_hull(std::move(points[i]));
  return objects;
}

}  // namespace ambrel
