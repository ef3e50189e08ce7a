// The macro editor's text forms, without the toolkit: a definition is shown unindented and saved
// re-indented with the indentation it came with, and an emptied macro is erased or cancelled.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ambrel::gui {

// The lines of a text split at CR LF, CR or LF.
std::vector<std::string> split_text_lines(const std::string& text);

// A definition as the editor shows it: its indentation (the leading white space of the whole
// definition, two blanks when it has none) and the text without it, one line feed after each
// line. One line or none is shown unchanged.
struct UnindentedMacro {
  std::string text;
  std::string indent_chars;
};
UnindentedMacro unindent_macro(const std::string& definition);

// The editor's text as a definition: blank lines dropped, each other line prefixed with
// `indent_chars` and ended by a line feed. One line or none is returned unchanged.
std::string reindent_macro(const std::string& text, const std::string& indent_chars);

// What the window does with the editor's result for a macro: a blank result erases a macro that
// had a definition when `ask_erase` answers yes, else logs "Cancelled."; any other result is
// defined.
struct MacroEditActions {
  std::function<bool()> ask_erase;                              // "Do you want to erase the macro?"
  std::function<void(const std::string& name)> erase;
  std::function<void(const std::string& name, const std::string& definition)> define;
  std::function<void(const std::string& text)> report;
};
void finish_macro_edit(const std::string& name, const std::string& old_definition, const std::string& result,
                       const MacroEditActions& actions);

}  // namespace ambrel::gui
