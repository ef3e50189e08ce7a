/*
 * Searches a folded copy of the text and translates each hit back to positions in the original
 * through two index tables. The TextSearch constructor builds the copy, the tables and the counted
 * matches once, and the queries afterwards only read them. The tables describe one text, so the
 * replace functions build a new search for each changed text. The UTF-8 conversions and the status
 * texts stand apart from the search.
 */
#include "ambrel/gui/tools/text_search.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "ambrel/base/i18n.hpp"

namespace ambrel::gui {

bool is_word_delimiter(char32_t c) {
  if (c == U' ' || (c >= U'\t' && c <= U'\r')) return true;
  // These ranges include the underscore, so "foo" is a whole word in "foo_bar". A character
  // outside ASCII never delimits.
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') ||
         (c >= U'{' && c <= U'~');
}

namespace {

// The full case folding of one code point, appended to `out`. Folding is context-free, so a
// text folds character by character.
void fold_one(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t len = 0;
  UBool bad = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(c), bad);
  // A value above U+10FFFF has no UTF-16 form; it is kept unchanged and still gives one folded
  // unit.
  if (bad) {
    out.push_back(c);
    return;
  }
  UChar dest[8];  // a full folding is at most three UTF-16 units
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(dest, 8, src, len, U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dest, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

}  // namespace

std::u32string fold_case(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) fold_one(c, out);
  return out;
}

std::u32string to_u32(const std::string& utf8) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t n = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i past a malformed sequence as well, so the loop always advances.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool bad = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), bad);
    if (bad) {
      // Surrogates and values above U+10FFFF cannot be encoded; the three bytes of U+FFFD are
      // written from the start of buf instead.
      len = 0;
      U8_APPEND_UNSAFE(buf, len, 0xFFFD);
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

TextSearch::TextSearch(const std::u32string& text, const std::u32string& find, SearchOptions options)
    : text_(text), options_(options) {
  folded_at_.reserve(text.size() + 1);
  if (options.match_case) {
    folded_ = text;
    needle_ = find;
    // One entry more than there are characters: the last holds the folded length, so an end
    // position can be looked up like a start.
    for (std::size_t i = 0; i <= text.size(); ++i) folded_at_.push_back(i);
    origin_.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) origin_[i] = i;
  } else {
    needle_ = fold_case(find);
    // "aßb" folds to "assb": folded_at_ becomes 0, 1, 3, 4 and origin_ becomes 0, 1, 1, 2.
    for (std::size_t i = 0; i < text.size(); ++i) {
      folded_at_.push_back(folded_.size());
      fold_one(text[i], folded_);
      origin_.resize(folded_.size(), i);
    }
    folded_at_.push_back(folded_.size());
  }
  // An empty needle would be found at every position; it yields no matches.
  if (needle_.empty()) return;
  for (std::size_t at = folded_.find(needle_); at != std::u32string::npos;) {
    if (accepted(at)) {
      matches_.push_back(original(at));
      at = folded_.find(needle_, at + needle_.size());
    } else {
      // A rejected occurrence may overlap a good one, so the search moves on by one unit only.
      // Finding "ss" in "sßs" (folded "ssss") rejects 0, which ends inside the ß, and accepts 1,
      // the ß itself.
      at = folded_.find(needle_, at + 1);
    }
  }
}

// The original range of an occurrence at a folded position (which starts and ends on whole
// characters: see accepted).
TextRange TextSearch::original(std::size_t folded_start) const {
  std::size_t end = folded_start + needle_.size();
  // An occurrence that ends with the folded text has no origin_ entry after it, so its end is the
  // text's size.
  return {origin_[folded_start], end == folded_.size() ? text_.size() : origin_[end]};
}

// Whether the occurrence at a folded position counts: it covers whole characters of the original
// and, with whole word on, is delimited on both sides.
bool TextSearch::accepted(std::size_t folded_start) const {
  std::size_t end = folded_start + needle_.size();
  std::size_t first = origin_[folded_start];
  // The start must be the first unit of its character: the second "s" of a folded "ß" is refused
  // here, the first by the end check below.
  if (folded_at_[first] != folded_start) return false;
  if (end < folded_.size() && folded_at_[origin_[end]] != end) return false;
  if (!options_.whole_word) return true;
  TextRange r = original(folded_start);
  if (r.start > 0 && !is_word_delimiter(text_[r.start - 1])) return false;
  if (r.end < text_.size() && !is_word_delimiter(text_[r.end])) return false;
  return true;
}

std::optional<TextRange> TextSearch::next_from(std::size_t pos) const {
  // The length check also keeps the unsigned subtraction in the upward wrap from going below zero.
  if (needle_.empty() || needle_.size() > folded_.size()) return std::nullopt;
  std::size_t p = folded_at_[std::min(pos, text_.size())];
  auto forward = [this](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t at = folded_.find(needle_, from); at != std::u32string::npos; at = folded_.find(needle_, at + 1))
      if (accepted(at)) return at;
    return std::nullopt;
  };
  // the last accepted occurrence starting at or before `last`, and at or after `first`
  auto backward = [this](std::size_t last, std::size_t first) -> std::optional<std::size_t> {
    // At 0 the loop must stop: at - 1 would wrap to npos, and rfind would start again from the
    // end.
    for (std::size_t at = folded_.rfind(needle_, last); at != std::u32string::npos && at >= first;
         at = at == 0 ? std::u32string::npos : folded_.rfind(needle_, at - 1))
      if (accepted(at)) return at;
    return std::nullopt;
  };
  std::optional<std::size_t> at;
  if (options_.down) {
    at = forward(p);
    if (!at) at = forward(0);
  } else {
    // Upwards the hit must end by p, so its last possible start is p less the needle's length. For
    // "ab" in "ab ab", position 3 gives [0, 2), and position 0 wraps to [3, 5).
    if (p >= needle_.size()) at = backward(p - needle_.size(), 0);
    if (!at) at = backward(folded_.size() - needle_.size(), 0);
  }
  if (!at) return std::nullopt;
  return original(*at);
}

std::size_t TextSearch::ordinal(TextRange range) const {
  std::size_t n = 0;
  // An occurrence that overlaps a counted match takes its number: for "aa" in "aaaa", the range
  // [1, 3) has ordinal 1.
  for (const TextRange& m : matches_)
    if (m.start <= range.start) ++n;
  return n;
}

bool TextSearch::is_find_text(TextRange range) const {
  if (needle_.empty() || range.start >= range.end || range.end > text_.size()) return false;
  std::size_t a = folded_at_[range.start], b = folded_at_[range.end];
  return folded_.compare(a, b - a, needle_) == 0;
}

std::string match_status(std::size_t ordinal, std::size_t count) {
  return fmt::format(fmt::runtime(TR("Match {} out of {}")), ordinal, count);
}

std::string replaced_status(std::size_t count) {
  return fmt::format(fmt::runtime(TR("Replaced {} matches")), count);
}

std::string no_matches_status() { return TR("No matches"); }

std::optional<ReplaceResult> replace_one(const std::u32string& text, TextRange selection, std::size_t caret,
                                         const std::u32string& find, const std::u32string& replacement,
                                         SearchOptions options) {
  TextSearch search(text, find, options);
  std::size_t count = search.matches().size();
  if (count == 0) return std::nullopt;
  std::optional<TextRange> range;
  if (search.is_find_text(selection))
    range = selection;
  else
    range = search.next_from(caret);
  if (!range) return std::nullopt;
  ReplaceResult out;
  out.text = text.substr(0, range->start) + replacement + text.substr(range->end);
  out.inserted = {range->start, range->start + replacement.size()};
  out.remaining = count - 1;
  if (out.remaining > 0) out.next = TextSearch(out.text, find, options).next_from(range->start);
  return out;
}

ReplaceAllResult replace_all(const std::u32string& text, const std::u32string& find,
                             const std::u32string& replacement, SearchOptions options) {
  ReplaceAllResult out{text, 0};
  // Counting before any change bounds the loop even when the replacement contains the find text.
  std::size_t count = TextSearch(text, find, options).matches().size();
  options.down = true;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<TextRange> range = TextSearch(out.text, find, options).next_from(pos);
    if (!range) break;
    out.text = out.text.substr(0, range->start) + replacement + out.text.substr(range->end);
    // Going on after the inserted text: "a" to "aa" in "a a" gives "aa a" with pos 2, then "aa aa"
    // with pos 5.
    pos = range->start + replacement.size();
    ++out.count;
  }
  return out;
}

}  // namespace ambrel::gui
