/*
 * Reads commands, coordinates and S/P values out of a line's raw text and reports lines that
 * cannot be read. The first word after a leading line number decides the command, and only G
 * commands get coordinate values, packed in Word order into storage that the record points to.
 * Command text is not stored but found again in the raw text, so that text must outlive the record
 * and the word pairs taken from it.
 */
#include "ambrel/model/gcode_line.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace lexer {

// A line no word could be read from is named in the log by an excerpt alone: the text comes from
// a file, and whatever file was loaded (any the host can read) is not the log's to copy.
constexpr size_t UNPARSED_EXCERPT_CHARS = 40;
// A load logs this many such lines, then their count.
constexpr size_t UNPARSED_WARNINGS_PER_LOAD = 10;

void warn_unparsed(std::string_view raw) {
  log_warning(fmt::format(fmt::runtime(TR("raw G-Code line {} could not be parsed")),
                          quoted_excerpt(raw, UNPARSED_EXCERPT_CHARS)));
}

// Relies on the flag set while splitting, so it must run after the split. Lines past the logging
// limit still raise the count, which summary() reports.
void UnparsedLines::note(const Line& line, size_t lineno) {
  if (!(line.flags & Line::RAW_COMMAND)) return;
  if (++count <= UNPARSED_WARNINGS_PER_LOAD)
    log_warning(fmt::format(fmt::runtime(TR("raw G-Code line {} at line {} could not be parsed")),
                            quoted_excerpt(line.raw(), UNPARSED_EXCERPT_CHARS), lineno));
}

void UnparsedLines::summary() {
  if (summed_up) return;
  summed_up = true;
  // With exactly ten such lines each one has already been logged, so no total follows.
  if (count > UNPARSED_WARNINGS_PER_LOAD)
    log_warning(fmt::format(fmt::runtime(TR("{} lines could not be parsed in all; the first {} are listed above.")),
                            count, UNPARSED_WARNINGS_PER_LOAD));
}

void coordinate_error(const Line& line, size_t lineno) {
  std::string text(line.raw().substr(0, 200));
  if (lineno)
    throw GCodeError(fmt::format(fmt::runtime(TR("Could not read a coordinate in line {}: \"{}\"")), lineno, text));
  throw GCodeError(fmt::format(fmt::runtime(TR("Could not read a coordinate in \"{}\"")), text));
}

}  // namespace lexer

using namespace lexer;

namespace {

// The single-word lookup of S and P: case-sensitive, comments skipped.
std::optional<double> capital_word(std::string_view raw, char letter) {
  // The first matching letter outside comments decides, even if no number follows it directly: "S
  // 5" gives nothing, because unlike for_each_word this skips no spaces.
  CommentCursor cur(raw);
  while (!cur.done()) {
    char c = cur.peek();
    if (CommentCursor::opens_comment(c)) {
      if (cur.skip_comment()) continue;
    } else if (c == letter) {
      size_t n = cur.number_length_at(cur.pos() + 1);
      return read_number(std::string_view(cur.pos() + 1, n));
    }
    cur.advance();
  }
  return std::nullopt;
}

// The pair that gave a line its command (the first one after a leading line number), as the
// splitting found it; letter 0 when the line has none.
WordPair command_pair(std::string_view raw) {
  WordPair found;
  bool first = true;
  for_each_word(raw, [&](char letter, std::string_view num) {
    // Only one line number is passed over: "N5 G1 X2" yields g with "1".
    if (first && letter == 'n') {
      first = false;
      return true;
    }
    found = {letter, num};
    return false;
  });
  return found;
}

}  // namespace

std::optional<std::string> LineRecord::command() const {
  if (!full) return std::nullopt;
  return static_cast<const Line*>(this)->command_text();
}

std::string Line::command_text() const {
  // Must come before the pair lookup, since a raw command has no pair to rebuild from.
  if (flags & RAW_COMMAND) return std::string(raw());
  if (code == CommandCode::none) return {};
  WordPair p = command_pair(raw());
  // The number keeps its written form, so "g 01 X5" becomes "G01".
  std::string s(1, to_upper(p.letter));
  s += p.number;
  return s;
}

std::string_view Line::command_number() const {
  if ((flags & RAW_COMMAND) || code == CommandCode::none) return {};
  return command_pair(raw()).number;
}

// The record points into this object's own text and values, which is why copying is deleted.
ParsedLine::ParsedLine(std::string t, bool imperial) : text(std::string(trim_view(t))) {
  line.raw_ptr = text.data();
  line.raw_len = uint32_t(text.size());
  WordValues wv;
  if (!split_line(line, wv, [&](Line&) { return imperial; })) coordinate_error(line, 0);
  if (line.flags & Line::RAW_COMMAND) warn_unparsed(line.raw());
  // Present words move to the front, as Line::word() expects: for "G1 X5 E2" the mask is 9, and E
  // moves from slot 3 to slot 1.
  unsigned n = compact_words(wv, line.word_mask);
  std::copy(wv.vals, wv.vals + n, values.begin());
  line.flags &= uint8_t(~Line::DECIMAL_WORDS);
  line.words = values.data();
}

std::vector<WordPair> scan_words(std::string_view text) {
  std::vector<WordPair> out;
  for_each_word(text, [&](char l, std::string_view n) {
    out.push_back({l, n});
    return true;
  });
  return out;
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CommentCursor cur(text);
  while (!cur.done()) {
    char c = cur.peek();
    // An opener without its end, such as an unclosed "(", is kept as ordinary text.
    if (CommentCursor::opens_comment(c) && cur.skip_comment()) continue;
    out += c;
    cur.advance();
  }
  return out;
}

std::vector<WordPair> split(Line& line) {
  std::vector<WordPair> pairs = scan_words(line.raw());
  if (!pairs.empty() && pairs[0].letter == 'n') pairs.erase(pairs.begin());
  clear_command(line);
  // A line holding nothing but a line number also ends up here.
  if (pairs.empty()) {
    set_raw_command(line);
    warn_unparsed(line.raw());
    return {WordPair{0, line.raw()}};
  }
  // A leading comment has letter 0 and leaves the command as none, though the pairs are still
  // returned.
  if (pairs.front().letter != 0) set_command(line, pairs.front().letter, pairs.front().number);
  return pairs;
}

// Needs split() first, which sets the G flag tested here; other commands leave the record
// untouched. The storage must outlive the record's use of it.
void parse_coordinates(Line& line, std::span<const WordPair> pairs, bool imperial, double* storage) {
  if (!(line.flags & Line::G_COMMAND)) return;
  // The mask is built aside so that a throw leaves the record unchanged. If a word occurs twice,
  // the later value wins.
  uint8_t mask = 0;
  WordValues wv;
  for (const WordPair& p : pairs)
    if (!read_coordinate(p.letter, p.number, imperial, wv, mask)) coordinate_error(line, 0);
  unsigned n = compact_words(wv, mask);
  std::copy(wv.vals, wv.vals + n, storage);
  line.word_mask = mask;
  line.flags &= uint8_t(~Line::DECIMAL_WORDS);
  line.words = storage;
}

std::optional<double> S(std::string_view raw) { return capital_word(raw, 'S'); }
std::optional<double> P(std::string_view raw) { return capital_word(raw, 'P'); }
// Only the raw text is needed, so light records work as well as full ones.
std::optional<double> S(const LineRecord& line) { return S(line.raw()); }
std::optional<double> P(const LineRecord& line) { return P(line.raw()); }

}  // namespace ambrel
