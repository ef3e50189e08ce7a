// The search engine of the find-and-replace dialog, without the toolkit: finding the next or
// previous occurrence of a text from a position (match case, whole word, direction, wrapping
// around the ends), counting the matches, Replace and Replace All.
//
// Texts are sequences of code points and every position is a code point index into the original
// text (the positions of the toolkit's text control). Without match case both texts are compared
// after full Unicode case folding, which can change lengths ("ß" folds to "ss", "İ" to "i̇"): an
// occurrence in the folded text counts only when it starts and ends on whole characters of the
// original, and is reported in the original's positions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::gui {

struct SearchOptions {
  bool match_case = false;
  bool whole_word = false;
  bool down = true;
};

// A range [start, end) of code points of the searched text.
struct TextRange {
  std::size_t start = 0, end = 0;
  bool operator==(const TextRange&) const = default;
};

// Whether c is ASCII white space or ASCII punctuation, the characters that delimit a whole word.
bool is_word_delimiter(char32_t c);

// Full Unicode case folding of a text (the default folding, not the Turkic one).
std::u32string fold_case(const std::u32string& text);

// UTF-8 <-> code points (malformed bytes become U+FFFD).
std::u32string to_u32(const std::string& utf8);
std::string to_utf8(const std::u32string& text);

// One search of `find` over `text`: built once per action, as the dialog reads its state.
class TextSearch {
 public:
  TextSearch(const std::u32string& text, const std::u32string& find, SearchOptions options);

  // The counted matches from the start of the text, non-overlapping, in order (whole words
  // only when whole word is on).
  const std::vector<TextRange>& matches() const { return matches_; }
  // The next occurrence from `pos` in the options' direction, wrapping around the ends: down,
  // the first at or after pos, else the first before it; up, the last that ends at or before
  // pos, else the last after it. None when there is no occurrence at all.
  std::optional<TextRange> next_from(std::size_t pos) const;
  // The ordinal (from 1) of an occurrence among the matches: the matches that start at or
  // before it.
  std::size_t ordinal(TextRange range) const;
  // Whether the given range of the text is the find text itself (folded without match case).
  bool is_find_text(TextRange range) const;

 private:
  bool accepted(std::size_t folded_start) const;
  TextRange original(std::size_t folded_start) const;

  std::u32string text_, folded_, needle_;
  std::vector<std::size_t> origin_;    // folded index -> index of the original character
  std::vector<std::size_t> folded_at_;  // original index -> folded index of its first unit (and size)
  SearchOptions options_;
  std::vector<TextRange> matches_;
};

// The status texts: "Match {} out of {}", "Replaced {} matches" and "No matches".
std::string match_status(std::size_t ordinal, std::size_t count);
std::string replaced_status(std::size_t count);
std::string no_matches_status();

// Replace: the range replaced is the selection when it is the find text, else the next
// occurrence from the caret. Answers the new text, the range the replacement took, and the
// occurrence to select next (none when no match remains), or none when there was nothing to
// replace.
struct ReplaceResult {
  std::u32string text;
  TextRange inserted;
  std::optional<TextRange> next;
  std::size_t remaining = 0;  // the matches left
};
std::optional<ReplaceResult> replace_one(const std::u32string& text, TextRange selection, std::size_t caret,
                                         const std::u32string& find, const std::u32string& replacement,
                                         SearchOptions options);

// Replace All: replaces as many occurrences as there were matches, from the start of the text,
// each search going on after the text just inserted. Answers the new text and the count.
struct ReplaceAllResult {
  std::u32string text;
  std::size_t count = 0;
};
ReplaceAllResult replace_all(const std::u32string& text, const std::u32string& find,
                             const std::u32string& replacement, SearchOptions options);

}  // namespace ambrel::gui
