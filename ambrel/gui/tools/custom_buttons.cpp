/*
 * Converts button records to and from their text forms and edits the numbered list. A button's
 * number is its index in the list, so removing or swapping changes the numbers of records; those
 * functions answer the affected numbers, and button_rc_definition() gives the text for each. Old
 * button files are read in two steps: legacy_tokens() cuts the text into tokens, and
 * parse_legacy_buttons() matches runs of tokens against the record forms. The functions keep no
 * state between calls.
 */
#include "ambrel/gui/tools/custom_buttons.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ambrel/base/numbers.hpp"

namespace ambrel::gui {

std::string colour_rc_text(const wxColour& colour) {
  // The copy takes just the three components, which drops any alpha before the colour is turned
  // into text.
  wxColour opaque(colour.Red(), colour.Green(), colour.Blue());
  return std::string(opaque.GetAsString(wxC2S_NAME | wxC2S_HTML_SYNTAX).utf8_str());
}

std::string colour_rc_text(long long red, long long green, long long blue) {
  // The remainder in C++ keeps the sign of the dividend, so 256 is added before the second one: -1
  // gives -1, then 255, and 300 gives 44.
  auto byte = [](long long v) { return static_cast<unsigned char>(((v % 256) + 256) % 256); };
  return colour_rc_text(wxColour(byte(red), byte(green), byte(blue)));
}

std::optional<std::string> button_colour_text(const SpecialButton& button) {
  // The text as it was read wins over the parsed colour, so a line keeps its spelling, and a
  // colour the toolkit does not know survives a save.
  if (!button.background_text.empty()) return button.background_text;
  if (button.background && button.background->IsOk()) return colour_rc_text(*button.background);
  return std::nullopt;
}

bool needs_white_text(const wxColour& background) { return background.GetLuminance() < 0.5; }

std::shared_ptr<SpecialButton> button_from_line(const ButtonLine& line) {
  auto record = std::make_shared<SpecialButton>();
  record->label = line.title;
  record->command = line.command;
  if (line.colour) {
    record->background_text = *line.colour;
    wxColour colour(wxString::FromUTF8(*line.colour));
    if (colour.IsOk()) record->background = colour;
  }
  return record;
}

std::string button_rc_definition(const ButtonList& list, int number) {
  if (number < 0 || size_t(number) >= list.size() || !list[size_t(number)]) return {};
  const SpecialButton& b = *list[size_t(number)];
  return button_rc_line(number, b.label, button_colour_text(b), b.command);
}

void place_button(ButtonList& list, int number, std::shared_ptr<SpecialButton> record) {
  if (number < 0) return;
  // The list only grows here; a record already at the number is replaced.
  if (list.size() <= size_t(number)) list.resize(size_t(number) + 1);
  list[size_t(number)] = std::move(record);
}

int new_button_number(const ButtonList& list) {
  // Searches from the end, and i is already one past the slot it tests. For [A, empty, B, empty]
  // it stops at i = 3 and answers 3; the gap at 1 is not reused. A list without records gives 0.
  for (size_t i = list.size(); i > 0; --i)
    if (list[i - 1]) return int(i);
  return 0;
}

void drop_trailing_empty(ButtonList& list) {
  while (!list.empty() && !list.back()) list.pop_back();
}

std::vector<int> remove_button(ButtonList& list, int number) {
  if (number < 0 || size_t(number) >= list.size()) return {};
  // Taken before the erase, so the answer includes the former last number. Removing 1 from four
  // buttons answers 1, 2 and 3; number 3 is then past the end, and its empty definition clears the
  // old line.
  const int last = int(list.size()) - 1;
  list.erase(list.begin() + number);
  std::vector<int> changed;
  for (int n = number; n <= last; ++n) changed.push_back(n);
  return changed;
}

std::vector<int> swap_buttons(ButtonList& list, int first, int second) {
  if (first < 0 || second < 0 || first >= MAX_CUSTOM_BUTTONS || second >= MAX_CUSTOM_BUTTONS) return {};
  if (size_t(first) >= list.size()) return {};
  // Lets a button move one place past the end: with three entries, swapping 2 and 3 appends an
  // empty slot, then leaves 2 empty and the button at 3. The test of `first` comes earlier, so a
  // refused swap does not lengthen the list.
  if (size_t(second) == list.size()) list.emplace_back();
  if (size_t(second) >= list.size()) return {};
  std::swap(list[size_t(first)], list[size_t(second)]);
  return {first, second};
}

namespace {

struct LegacyToken {
  enum Kind { open, close, comma, text, number, none, other } kind;
  std::string value;
};

std::vector<LegacyToken> legacy_tokens(const std::string& text) {
  std::vector<LegacyToken> out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A '#' inside quotes does not get here, because the quote branch below consumes the whole
    // text at once.
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '(') {
      out.push_back({LegacyToken::open, {}});
      ++i;
    } else if (c == ']' || c == ')') {
      out.push_back({LegacyToken::close, {}});
      ++i;
    } else if (c == ',') {
      out.push_back({LegacyToken::comma, {}});
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string value;
      size_t j = i + 1;
      // A text ends at the quote that opened it, at a line end or at the end of input; the other
      // kind of quote is an ordinary character.
      for (; j < text.size() && text[j] != c && text[j] != '\n'; ++j) {
        // The backslash is dropped and the next character taken as it stands, so an escaped quote
        // does not end the text.
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        value += text[j];
      }
      out.push_back({LegacyToken::text, value});
      i = j + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      out.push_back({LegacyToken::number, text.substr(i, j - i)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      std::string word = text.substr(i, j - i);
      out.push_back({word == "None" ? LegacyToken::none : LegacyToken::other, word});
      i = j;
    } else {
      // Stray characters become tokens instead of vanishing, so that they break a record's
      // pattern: 12.5 gives number, other, number and cannot pass for one component.
      if (!std::isspace(static_cast<unsigned char>(c))) out.push_back({LegacyToken::other, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

}  // namespace

ButtonList parse_legacy_buttons(const std::string& text) {
  const std::vector<LegacyToken> t = legacy_tokens(text);
  ButtonList list;
  // Answers false past the last token, so the long look-ahead patterns below need no bounds checks
  // of their own.
  auto is = [&](size_t i, LegacyToken::Kind kind) { return i < t.size() && t[i].kind == kind; };
  // Counts the open brackets that did not start a record. None is an empty slot only directly
  // inside the outer list, at depth 1.
  int depth = 0;
  // For [["Home", "G28"], None] the first bracket has no text after it and raises depth to 1, the
  // second starts a record, the comma is passed over and None adds an empty slot, which is dropped
  // again as a trailing one.
  for (size_t i = 0; i < t.size(); ++i) {
    if (depth == 1 && is(i, LegacyToken::none)) {
      list.emplace_back();
      continue;
    }
    if (!is(i, LegacyToken::open)) {
      if (is(i, LegacyToken::close) && depth > 0) --depth;
      continue;
    }
    // a record: open, text, comma, text, then a close or a comma and a colour and a close
    if (is(i + 1, LegacyToken::text) && is(i + 2, LegacyToken::comma) && is(i + 3, LegacyToken::text)) {
      auto record = std::make_shared<SpecialButton>();
      record->label = t[i + 1].value;
      record->command = t[i + 3].value;
      size_t j = i + 4;
      bool read = false;
      if (is(j, LegacyToken::close)) {
        read = true;
      } else if (is(j, LegacyToken::comma) && is(j + 1, LegacyToken::text) && is(j + 2, LegacyToken::close)) {
        record->background_text = t[j + 1].value;
        wxColour colour(wxString::FromUTF8(t[j + 1].value));
        if (colour.IsOk()) record->background = colour;
        j += 2;
        read = true;
      } else if (is(j, LegacyToken::comma) && is(j + 1, LegacyToken::open) && is(j + 2, LegacyToken::number) &&
                 is(j + 3, LegacyToken::comma) && is(j + 4, LegacyToken::number) && is(j + 5, LegacyToken::comma) &&
                 is(j + 6, LegacyToken::number) && is(j + 7, LegacyToken::close) && is(j + 8, LegacyToken::close)) {
        // Components out of range wrap in colour_rc_text: (300, -1, 0) becomes 44, 255, 0.
        auto component = [&](size_t k) { return parse_int(t[k].value).value_or(0); };
        record->background_text = colour_rc_text(component(j + 2), component(j + 4), component(j + 6));
        record->background = wxColour(wxString::FromUTF8(record->background_text));
        j += 8;
        read = true;
      } else if (is(j, LegacyToken::comma) && is(j + 1, LegacyToken::none) && is(j + 2, LegacyToken::close)) {
        j += 2;
        read = true;
      }
      if (read) {
        list.push_back(std::move(record));
        // j stands on the record's closing bracket and the loop steps past it. Both brackets of a
        // record are thus consumed here and depth stays as it was.
        i = j;
        continue;
      }
    }
    // The contents of a bracket that is no record are still scanned, so records nested deeper are
    // found.
    ++depth;
  }
  drop_trailing_empty(list);
  if (list.size() > size_t(MAX_CUSTOM_BUTTONS)) list.resize(size_t(MAX_CUSTOM_BUTTONS));
  return list;
}

}  // namespace ambrel::gui
