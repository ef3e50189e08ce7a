/*
 * Turns a macro definition into text for editing and back, then decides what the edit does. Both
 * directions cut the text with split_text_lines and share one indentation: unindent_macro finds
 * it, and reindent_macro needs the same string to restore it. finish_macro_edit changes nothing
 * itself and acts through the callbacks it is given.
 */
#include "ambrel/gui/tools/macro_text.hpp"

#include "ambrel/base/i18n.hpp"

namespace ambrel::gui {

namespace {

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::vector<std::string> split_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  // A closing line break adds no empty line: "a\nb\n" gives two lines.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

UnindentedMacro unindent_macro(const std::string& definition) {
  UnindentedMacro out;
  std::size_t lead = definition.find_first_not_of(" \t\r\n\f\v");
  out.indent_chars = definition.substr(0, lead == std::string::npos ? definition.size() : lead);
  // the indentation of the first line, not the line breaks before it
  std::size_t last_break = out.indent_chars.find_last_of("\r\n");
  // For "\n  G28\n    G1 X5\n" the leading white space is "\n  ", cut here to two blanks, and the
  // text becomes "\nG28\n  G1 X5\n".
  if (last_break != std::string::npos) out.indent_chars.erase(0, last_break + 1);
  if (out.indent_chars.empty()) out.indent_chars = "  ";
  std::vector<std::string> lines = split_text_lines(definition);
  if (lines.size() <= 1) {
    out.text = definition;
    return out;
  }
  for (std::string& line : lines) {
    if (line.compare(0, out.indent_chars.size(), out.indent_chars) == 0) line.erase(0, out.indent_chars.size());
    out.text += line + "\n";
  }
  return out;
}

std::string reindent_macro(const std::string& text, const std::string& indent_chars) {
  std::vector<std::string> lines = split_text_lines(text);
  if (lines.size() <= 1) return text;
  std::string out;
  for (const std::string& line : lines)
    if (!is_blank(line)) out += indent_chars + line + "\n";
  return out;
}

void finish_macro_edit(const std::string& name, const std::string& old_definition, const std::string& result,
                       const MacroEditActions& actions) {
  if (is_blank(result)) {
    // A macro without a definition is not asked about, and a refusal falls through to the
    // cancelled message.
    if (!old_definition.empty() && actions.ask_erase()) {
      actions.erase(name);
      return;
    }
    actions.report(TR("Cancelled."));
    return;
  }
  actions.define(name, result);
}

}  // namespace ambrel::gui
