/*
 * Splits INI text into lines that keep their raw text beside what was read from it: section, key
 * and the offset of the value. Lookups go through find, which get and set share, and get cuts the
 * value out of the raw text on demand, so no second copy can go stale. set changes or inserts a
 * line, and text joins the list again with the remembered line end.
 */
#include "ambrel/base/ini.hpp"

#include <algorithm>

namespace ambrel {

namespace {

constexpr std::string_view BLANKS = " \t";

std::string_view trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(BLANKS);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

}  // namespace

IniFile::Line IniFile::read_line(std::string text, const std::string& section) {
  Line line;
  line.section = section;
  std::string_view t = trimmed(text);
  // The two tests need two separate characters, so size() - 2 cannot wrap; "[]" names the section
  // "".
  if (!t.empty() && t.front() == '[' && t.back() == ']') {
    line.header = true;
    line.section = std::string(trimmed(t.substr(1, t.size() - 2)));
  } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
    // The first '=' splits the line: "a = b = c" gives key "a" and value "b = c".
    std::size_t eq = text.find('=');
    if (eq != std::string::npos) {
      std::string_view key = trimmed(std::string_view(text).substr(0, eq));
      if (!key.empty()) {
        line.key = std::string(key);
        std::size_t v = text.find_first_not_of(BLANKS, eq + 1);
        // With nothing after '=' the offset is the text's length, so get returns an empty value
        // and set appends.
        line.value_at = v == std::string::npos ? text.size() : v;
      }
    }
  }
  line.text = std::move(text);
  return line;
}

IniFile IniFile::parse(std::string_view text) {
  IniFile ini;
  if (text.empty()) return ini;
  std::size_t first_nl = text.find('\n');
  if (first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r') ini.eol_ = "\r\n";
  ini.final_eol_ = text.back() == '\n';
  std::string section;
  std::size_t start = 0;
  // A final '\n' moves start to the text's size and ends the loop without an empty extra line;
  // final_eol_ alone remembers it.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line = read_line(std::string(raw), section);
    if (line.header) section = line.section;
    ini.lines_.push_back(std::move(line));
    start = end + 1;
  }
  return ini;
}

std::string IniFile::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].text;
    if (i + 1 < lines_.size() || final_eol_) out += eol_;
  }
  return out;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const Line& line : lines_)
    if (line.header || !line.key.empty()) add(line.section);
  return out;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
  std::vector<std::string> out;
  for (const Line& line : lines_)
    if (!line.key.empty() && line.section == section && std::find(out.begin(), out.end(), line.key) == out.end())
      out.push_back(line.key);
  return out;
}

std::optional<std::size_t> IniFile::find(std::string_view section, std::string_view key) const {
  // Backwards, so the later of two equal keys is met first. The empty-key test keeps comments and
  // headers, whose key is empty, from matching.
  for (std::size_t i = lines_.size(); i-- > 0;)
    if (lines_[i].key == key && lines_[i].section == section && !key.empty()) return i;
  return std::nullopt;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  auto i = find(section, key);
  if (!i) return std::nullopt;
  const Line& line = lines_[*i];
  return std::string(trimmed(std::string_view(line.text).substr(line.value_at)));
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  std::string_view k = trimmed(key);
  if (k.empty() || k.find_first_of(std::string_view("=[;#\r\n\0", 8)) != std::string_view::npos) return false;
  if (auto i = find(section, k)) {
    Line& line = lines_[*i];
    // The text before value_at is untouched, so the offset stays valid: "k = old" set to "new"
    // keeps "k = ".
    line.text = line.text.substr(0, line.value_at) + std::string(value);
    return true;
  }
  std::string sec(section);
  Line line = read_line(std::string(k) + " = " + std::string(value), sec);
  // after the section's last key, else its header, else a new section at the end
  std::optional<std::size_t> after;
  // Once a header or key is found, only later keys move the place, so a repeated header without
  // keys does not draw the new key to itself.
  bool seen = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.section != sec) continue;
    if (l.header && !seen) after = i, seen = true;
    if (!l.key.empty()) after = i, seen = true;
  }
  if (!after && !sec.empty()) {
    if (!lines_.empty() && !final_eol_) final_eol_ = true;
    lines_.push_back(read_line("[" + sec + "]", sec));
    after = lines_.size() - 1;
  }
  if (!after) {
    // the nameless section is the top of the file
    lines_.insert(lines_.begin(), std::move(line));
    if (lines_.size() == 1) final_eol_ = true;
    return true;
  }
  lines_.insert(lines_.begin() + std::ptrdiff_t(*after + 1), std::move(line));
  // The new line sits at after + 1, so it is the last one when the list holds after + 2 lines; it
  // then gets a line end.
  if (*after + 2 == lines_.size()) final_eol_ = true;
  return true;
}

}  // namespace ambrel
