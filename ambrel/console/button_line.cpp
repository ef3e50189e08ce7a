/*
 * Parses the text of a custom-button line into number, title, optional colour and command, and
 * formats such a line back. The parser takes one argument at a time off the front of a shrinking
 * view, so what is left after the title and colour is the command. A failure returns an error kind
 * and message with no button set. The writer puts quotes round title and colour but escapes
 * nothing, so text has to pass button_text_allowed before a written line can read back as the same
 * fields.
 */
#include "ambrel/console/button_line.hpp"

#include <cctype>

#include <fmt/format.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"

namespace ambrel {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One argument from the front of `text`, which then holds what follows it; nothing when the text
// is empty or a quote is not closed.
std::optional<std::string> next_argument(std::string_view& text, bool& unclosed) {
  unclosed = false;
  size_t at = 0;
  while (at < text.size() && blank(text[at])) ++at;
  // `unclosed` stays false here, which lets the caller tell a missing argument from an open quote.
  if (at == text.size()) return std::nullopt;
  if (text[at] == '"') {
    size_t end = text.find('"', at + 1);
    if (end == std::string_view::npos) {
      unclosed = true;
      return std::nullopt;
    }
    std::string arg(text.substr(at + 1, end - at - 1));
    // No blank is needed after the closing quote: "Fan on"M106 yields Fan on and leaves M106.
    text.remove_prefix(end + 1);
    return arg;
  }
  size_t end = at;
  while (end < text.size() && !blank(text[end])) ++end;
  std::string arg(text.substr(at, end - at));
  text.remove_prefix(end);
  return arg;
}

}  // namespace

ButtonLineResult parse_button_line(std::string_view arg) {
  ButtonLineResult result;
  auto fail = [&](ButtonLineError::Kind kind, std::string message) {
    result.error = {kind, std::move(message)};
    return result;
  };
  std::string_view rest = arg;
  bool unclosed = false;
  std::optional<std::string> number_text = next_argument(rest, unclosed);
  if (!number_text) return fail(ButtonLineError::syntax, TR("a button line needs a number, a title and a command"));
  std::optional<long long> number = parse_int(*number_text);
  if (!number)
    return fail(ButtonLineError::not_whole,
                fmt::format(fmt::runtime(TR("the button number '{}' is not a whole number")), *number_text));
  if (*number < 0 || *number >= MAX_CUSTOM_BUTTONS)
    return fail(ButtonLineError::out_of_range, TR("Custom button number should be between 0 and 63"));
  std::optional<std::string> title = next_argument(rest, unclosed);
  if (!title)
    return fail(ButtonLineError::syntax, unclosed ? TR("the quote of the button's title is not closed")
                                                  : TR("a button line needs a number, a title and a command"));
  // Only an unquoted title such as ab"c can hold a quote here; a quoted one ended at it.
  if (title->find('"') != std::string::npos)
    return fail(ButtonLineError::syntax, TR("a button's title cannot hold a double quote"));
  ButtonLine button;
  button.number = int(*number);
  button.title = std::move(*title);
  // "/c" and a colour after it; without the colour, the rest stays as it was
  {
    // Reads ahead on a copy: /c "red" G28 moves the rest on to G28, while /c alone, or before an
    // open quote, stays part of the command.
    std::string_view after = rest;
    bool open = false;
    std::optional<std::string> word = next_argument(after, open);
    if (word && *word == "/c") {
      std::optional<std::string> colour = next_argument(after, open);
      if (colour) {
        button.colour = std::move(*colour);
        rest = after;
      }
    }
  }
  button.command = strip(rest);
  result.button = std::move(button);
  return result;
}

std::string button_rc_key(int number) { return "button " + std::to_string(number); }

std::string button_rc_line(int number, const std::string& title, const std::optional<std::string>& colour,
                           const std::string& command) {
  if (colour) return fmt::format("button {} \"{}\" /c \"{}\" {}", number, title, *colour, command);
  return fmt::format("button {} \"{}\" {}", number, title, command);
}

bool button_text_allowed(std::string_view text) {
  // The length is given because the set contains a NUL, where a view made from the pointer alone
  // would end.
  return text.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

}  // namespace ambrel
