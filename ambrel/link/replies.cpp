/*
 * Scans reply lines by hand and copies what it finds into records of sensors, axes or a line
 * number. The `is_` tests judge whether a line has the shape of a report; the parsers do not call
 * them and simply leave empty what they do not find. Temperature and power values are kept as
 * written, and temperatures turn into numbers only when asked for, while positions are converted
 * during the parse. Nothing is remembered from one call to the next.
 */
#include "ambrel/link/replies.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "ambrel/base/numbers.hpp"

namespace ambrel {

namespace {

bool digit_at(std::string_view text, size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; }

// A name starts a word: "EXTRUDER_COUNT:1" holds no "T:".
bool word_start(std::string_view text, size_t k) {
  // The cast keeps `isalnum` defined for bytes above 0x7F where plain char is signed.
  return k == 0 || !(std::isalnum(static_cast<unsigned char>(text[k - 1])) || text[k - 1] == '_');
}

// A value: optional sign, digits, optional point, digits; possibly empty.
size_t value_end(std::string_view text, size_t k) {
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
  while (digit_at(text, k)) ++k;
  if (k < text.size() && text[k] == '.') ++k;
  while (digit_at(text, k)) ++k;
  // With nothing like a value at `k` this returns `k` itself, so the caller cuts an empty text:
  // "T:?" yields a sensor T whose current text is empty.
  return k;
}

std::optional<double> finite(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto v = parse_double(text); v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// The sensors' letters: hotends, bed, chamber, probe, ambient.
bool sensor_letter(char c) { return c == 'T' || c == 'B' || c == 'C' || c == 'P' || c == 'A'; }

// Heater powers: "@:", "@<digits>:" and "B@:", each at the start of a word.
void scan_powers(std::string_view text, std::map<std::string, std::string>& out) {
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    size_t begin = at;
    // The B belongs to the name, so the word test has to look in front of it. Tested at the "@",
    // "B@:0" would fail because a letter stands before it.
    if (at > 0 && text[at - 1] == 'B') begin = at - 1;
    if (!word_start(text, begin)) continue;
    size_t k = at + 1;
    // Only hotend names carry digits: "@1:127" is stored as "@1" with "127", while "B@1:" stops at
    // the 1 and fails the colon test below.
    if (begin == at)
      while (digit_at(text, k)) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    size_t end = value_end(text, k + 1);
    out[std::string(text.substr(begin, k - begin))] = std::string(text.substr(k + 1, end - k - 1));
  }
}

// One word of the position pattern: a case-sensitive X, Y or Z with an optional ":" and its
// number text, or (letter 0) a comment: parenthesised, or "/" or "*" up to a line break.
struct AxisWord {
  char letter;
  size_t at;  // where the word starts
  std::string_view number;
};

std::vector<AxisWord> axis_words(std::string_view text) {
  std::vector<AxisWord> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '(' || c == '/' || c == '*') {
      size_t close = std::string_view::npos;
      for (size_t q = i + 1; q < text.size(); ++q) {
        // A second "(" before the closing one gives up on the first: in "((a)" the outer bracket
        // is passed over and "(a)" becomes the comment.
        if (c == '(' && text[q] == '(') break;
        if ((c == '(' && text[q] == ')') || (c != '(' && text[q] == '\n')) {
          close = q + 1;
          break;
        }
      }
      // A closed comment is skipped whole, so the X in "(X1)" is no axis word. An unclosed mark is
      // passed over as a single character, and the letters after it still count.
      if (close != std::string_view::npos) {
        out.push_back({0, i, {}});
        i = close;
        continue;
      }
    } else if (c == 'X' || c == 'Y' || c == 'Z') {
      size_t q = i + 1;
      if (q < text.size() && text[q] == ':') ++q;
      size_t end = value_end(text, q);
      // The word is kept even when its number is empty: it counts towards the six in
      // `is_position_report`, and `parse_position_report` passes over it.
      out.push_back({c, i, text.substr(q, end - q)});
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

// ---- temperature report ----

std::optional<double> SensorReading::current() const { return finite(current_text); }
std::optional<double> SensorReading::target() const { return finite(target_text); }

// The pointer leads into the report's own map, so it must not outlive the report.
const SensorReading* TemperatureReport::sensor(std::string_view name) const {
  auto it = sensors.find(std::string(name));
  return it == sensors.end() ? nullptr : &it->second;
}

const SensorReading* TemperatureReport::tool(int n) const {
  if (auto s = sensor("T" + std::to_string(n))) return s;
  return n == 0 ? sensor("T") : nullptr;
}

std::optional<std::string> TemperatureReport::tool_power(int n) const {
  if (auto it = powers.find("@" + std::to_string(n)); it != powers.end()) return it->second;
  if (auto it = powers.find("@"); n == 0 && it != powers.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> TemperatureReport::bed_power() const {
  auto it = powers.find("B@");
  return it == powers.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool is_temperature_report(std::string_view line) {
  if (line.find("ok T:") != std::string_view::npos) return true;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != 'T' || !word_start(line, i)) continue;
    size_t j = i + 1;
    while (digit_at(line, j)) ++j;
    if (j < line.size() && line[j] == ':') return true;
  }
  return false;
}

TemperatureReport parse_temperature_report(std::string_view text) {
  TemperatureReport out;
  auto blanks_end = [&](size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    return k;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!sensor_letter(text[i]) || !word_start(text, i)) {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (digit_at(text, k)) ++k;
    if (k >= text.size() || text[k] != ':') {
      ++i;
      continue;
    }
    std::string name(text.substr(i, k - i));
    // In "T:210.0 /200.0 B:60.0" the current text spans 2 to 7, the slash is at 8, the target
    // spans 9 to 14, and the scan goes on from 14.
    size_t cur_start = k + 1, cur_end = value_end(text, cur_start);
    k = cur_end;
    // the target follows a slash, with or without blanks on either side of it
    if (size_t slash = blanks_end(k); slash < text.size() && text[slash] == '/') k = blanks_end(slash + 1);
    // Without a slash `k` still stands at the end of the current value. In "T:180.2 E:0 W:?" that
    // is a blank, so the target text is empty.
    size_t tgt_end = value_end(text, k);
    out.sensors[name] = {std::string(text.substr(cur_start, cur_end - cur_start)),
                         std::string(text.substr(k, tgt_end - k))};
    i = std::max(tgt_end, i + 1);
  }
  // Powers need their own pass: "@" is no sensor letter, and the B of "B@:" fails the colon test
  // above.
  scan_powers(text, out.powers);
  out.waiting = text.find(" W:") != std::string_view::npos;
  return out;
}

// ---- position report ----

bool is_position_report(std::string_view line) {
  if (line.find("ok C:") != std::string_view::npos || line.find(" Count ") != std::string_view::npos) return true;
  // "X:1 Y:2 Z:3 X:4 Y:5 Z:6" has six words and passes; "X:1 Y:2 Z:3" has three and does not.
  return line.find("X:") != std::string_view::npos && axis_words(line).size() == 6;
}

PositionReport parse_position_report(std::string_view line) {
  PositionReport out;
  size_t counts = line.find(" Count ");
  out.has_counts = counts != std::string_view::npos;
  for (const AxisWord& word : axis_words(line)) {
    auto value = finite(word.number);
    if (word.letter == 0 || !value) continue;
    // the first readable value of an axis, wherever it stands
    std::optional<double>& axis = word.letter == 'X' ? out.x : word.letter == 'Y' ? out.y : out.z;
    if (!axis) axis = value;
    // With "X:10.00 Y:20.00 Z:0.30 Count X:800", `x` already holds 10 when the second X comes, so
    // 800 fills only `count_x`.
    if (out.has_counts && word.at > counts) {
      std::optional<double>& count = word.letter == 'X'   ? out.count_x
                                     : word.letter == 'Y' ? out.count_y
                                                          : out.count_z;
      if (!count) count = value;
    }
  }
  // E, before the counts: "E:" or "E" at the start of a word
  std::string_view head = line.substr(0, out.has_counts ? counts : line.size());
  // An E without a readable number does not end the search: "E: E:1.5" gives 1.5.
  for (size_t at = head.find('E'); at != std::string_view::npos; at = head.find('E', at + 1)) {
    if (!word_start(head, at)) continue;
    size_t q = at + 1;
    if (q < head.size() && head[q] == ':') ++q;
    if (auto v = finite(head.substr(q, value_end(head, q) - q))) {
      out.e = v;
      break;
    }
  }
  return out;
}

// ---- resend request ----

std::optional<long> parse_resend_number(std::string_view reply) {
  std::string s(reply);
  auto blank_out = [&](std::string_view from) {
    // The blank put in never matches `from`, so stepping one past it loses nothing and the loop
    // ends.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += 1) s.replace(p, from.size(), " ");
  };
  // "RESEND N:6" becomes "RESEND  6", then "RESE D  6", since the N inside the word is blanked
  // too. The fragments are not numbers, so 6 is the first word that parses.
  blank_out("N:");
  blank_out("N");
  blank_out(":");
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      if (auto v = parse_int(std::string_view(s).substr(i, j - i))) return static_cast<long>(*v);
    }
    i = j;
  }
  return std::nullopt;
}

}  // namespace ambrel
