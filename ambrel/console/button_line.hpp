// The rc file's custom-button lines, read by the console's `button` command and written by the
// window's button editor:
//
//   button <number> "<title>" [/c "<colour>"] <command>
//
// The number is a whole number from 0 to 63; an argument that begins with a double quote runs to
// the next one (the quotes are dropped), any other to the next white space; the command is the
// rest of the line. Nothing here knows a colour: its text is kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambrel {

// Numbers 0 .. MAX_CUSTOM_BUTTONS - 1.
inline constexpr int MAX_CUSTOM_BUTTONS = 64;

struct ButtonLine {
  int number = 0;
  std::string title;
  std::optional<std::string> colour;
  std::string command;
};

// What went wrong reading a button line (the text of the message to show).
struct ButtonLineError {
  enum Kind { syntax, not_whole, out_of_range } kind = syntax;
  std::string message;
};

// Reads the text after the word "button"; the button, or why it cannot be one.
struct ButtonLineResult {
  std::optional<ButtonLine> button;
  ButtonLineError error;
};
ButtonLineResult parse_button_line(std::string_view arg);

// The rc key of button `number` ("button 3").
std::string button_rc_key(int number);

// The rc line of a button (without line break): with a colour
// button 3 "title" /c "colour" command, without one button 3 "title" command.
std::string button_rc_line(int number, const std::string& title, const std::optional<std::string>& colour,
                           const std::string& command);

// Whether a title, colour or command can be written into a button line: a double quote would end
// a quoted field early (or, in a command, read back as a colour), a line break or NUL would split
// the line or end it.
bool button_text_allowed(std::string_view text);

}  // namespace ambrel
