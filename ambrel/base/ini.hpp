// INI files (slicer profiles) read and edited without losing what a person wrote in them: every
// line, comment, blank line and the order of sections and keys stay as they were, and a change
// rewrites only the line of the key it changes.
//
// The grammar: "[name]" starts a section; "key = value" sets a key (blanks around both trimmed);
// lines starting with ';' or '#' and blank lines are comments; keys before the first section
// belong to the section named "". Any other line is kept and otherwise ignored. When a key
// appears twice in a section, the later line wins, as it would for a reader going top to bottom.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

class IniFile {
 public:
  IniFile() = default;
  // Reads a whole file's text (LF or CRLF line ends).
  static IniFile parse(std::string_view text);
  // The text back: unchanged lines byte for byte, with the edits made since.
  std::string text() const;

  // Section names in the order they first appear ("" first when keys come before any section).
  std::vector<std::string> sections() const;
  // Keys of a section in file order, each once.
  std::vector<std::string> keys(std::string_view section) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

  // Sets a key's value. An existing key's line is rewritten with its own spacing kept; a new key
  // goes after the last key of its section, and a new section at the end of the file. A value
  // holding a line break (CR, LF) or NUL would change the file's lines and is refused (false).
  bool set(std::string_view section, std::string_view key, std::string_view value);

 private:
  struct Line {
    std::string text;       // without its line end
    std::string section;    // the section the line is in
    std::string key;        // the key it sets; empty for other lines
    std::size_t value_at = 0;  // where the value starts in `text`
    bool header = false;
  };
  static Line read_line(std::string text, const std::string& section);
  std::optional<std::size_t> find(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  std::string eol_ = "\n";     // the line end the file uses
  bool final_eol_ = true;     // whether the last line had one
};

}  // namespace ambrel
