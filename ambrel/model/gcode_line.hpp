// The G-code line record and its lexer: the records a program stores (LineRecord, Line), the
// word pattern over a line's text, and the one cursor that walks a line's characters past its
// comments. The program (gcoder.hpp) splits its lines with the lexer's pieces at the end of this
// header; everyone else uses the named functions above them.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ambrel {

struct Line;

// Commands the analysis reacts to, classified once while splitting.
enum class CommandCode : uint8_t {
  none,   // no command (comment-only line)
  other,  // any command not listed here
  G0,
  G1,
  G2,
  G3,
  G4,
  G20,
  G21,
  G28,
  G90,
  G91,
  G92,
  M3,
  M4,
  M5,
  M82,
  M83,
  T,  // any command beginning with T
};

// What every stored record offers: its raw text (surrounding whitespace removed).
// Packed to 12 bytes: a light program holds nothing else per line.
struct __attribute__((packed, aligned(4))) LineRecord {
  const char* raw_ptr = nullptr;
  uint32_t raw_len : 31 = 0;
  uint32_t full : 1 = 0;  // 1 when this record is a full `Line`

  std::string_view raw() const { return {raw_ptr, raw_len}; }
  // The full record, or nullptr for a light one.
  const Line* as_line() const;
  Line* as_line();
  // The command text ("G1", "M104", "T0"; the raw text for a line no word could be read
  // from; "" for a comment-only line). Absent for light records, which keep text alone.
  std::optional<std::string> command() const;
};

// Light record of a LightGCode: the text alone.
struct LightLine : LineRecord {};

// Full record of a GCode: 48 bytes. The command is kept as its code and flags; its text is read
// back from the raw text when asked for (command_text), which is rare. Viewers keep what they
// derive per move (such as the 3D viewer's vertex positions) in their own arrays, indexed by the
// moves of the published slices, never in the records.
struct Line : LineRecord {
  enum Word : uint8_t { X = 0, Y, Z, E, F, I, J, WORD_COUNT };
  enum Flag : uint8_t {
    IS_MOVE = 1,
    RELATIVE = 2,
    RELATIVE_E = 4,
    HAS_EXTRUDING = 8,
    EXTRUDING = 16,
    RAW_COMMAND = 32,     // no word could be read: the command is the whole raw text
    G_COMMAND = 64,       // the command's letter is G (its coordinate words were read)
    DECIMAL_WORDS = 128,  // `words` holds 4-byte decimals (decimal_word), not doubles
  };

  CommandCode code = CommandCode::none;  // none: no command
  uint8_t flags = 0;
  uint8_t word_mask = 0;
  uint8_t current_tool = 0;
  // Values of the words present, in Word order: doubles, or with DECIMAL_WORDS 4-byte decimals
  // (the number text as written, 27 bits of digits and up to 15 decimals: slicer output fits).
  const void* words = nullptr;
  double current_x = 0, current_y = 0, current_z = 0;

  Line() { full = 1; }

  std::optional<double> word(Word w) const {
    if (!(word_mask & (1u << w))) return std::nullopt;
    unsigned k = bits_below(word_mask, w);
    const char* p = static_cast<const char*>(words);
    if (flags & DECIMAL_WORDS) {
      int32_t d;
      std::memcpy(&d, p + 4 * k, 4);
      return decimal_word(d);
    }
    double v;
    std::memcpy(&v, p + 8 * k, 8);
    return v;
  }
  // Number of words present before word w (the mask has 7 bits; no popcount instruction needed).
  static unsigned bits_below(uint8_t mask, unsigned w) {
    unsigned m = mask & ((1u << w) - 1);
    return ((0x4332322132212110ull >> ((m & 15) * 4)) & 15) + ((0x4332322132212110ull >> ((m >> 4) * 4)) & 15);
  }
  // A 4-byte decimal: digits * 16 + decimals. The quotient is rounded once, so it is the very
  // double that reading the number text gives.
  static double decimal_word(int32_t d) {
    static constexpr double POW10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    return double(d >> 4) / POW10[d & 15];
  }
  bool has(Word w) const { return word_mask & (1u << w); }
  std::optional<double> x() const { return word(X); }
  std::optional<double> y() const { return word(Y); }
  std::optional<double> z() const { return word(Z); }
  std::optional<double> e() const { return word(E); }
  std::optional<double> f() const { return word(F); }
  std::optional<double> i() const { return word(I); }
  std::optional<double> j() const { return word(J); }

  bool is_move() const { return flags & IS_MOVE; }
  bool relative() const { return flags & RELATIVE; }
  bool relative_e() const { return flags & RELATIVE_E; }
  std::optional<bool> extruding() const {
    if (!(flags & HAS_EXTRUDING)) return std::nullopt;
    return (flags & EXTRUDING) != 0;
  }
  bool has_command() const { return code != CommandCode::none; }
  std::string command_text() const;  // as `command()`, never absent
  // The number text of the command as written ("1" of G1, "01" of G01); empty when it has none.
  std::string_view command_number() const;
};
static_assert(sizeof(Line) == 48, "a full record is 48 bytes");

// Full records are only ever created as `Line` objects (8-aligned), so the packed base converts
// back safely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
inline const Line* LineRecord::as_line() const { return full ? static_cast<const Line*>(this) : nullptr; }
inline Line* LineRecord::as_line() { return full ? static_cast<Line*>(this) : nullptr; }
#pragma GCC diagnostic pop

// A stand-alone full record owning its text and word values (tests, tools, small scripts).
struct ParsedLine {
  explicit ParsedLine(std::string text, bool imperial = false);
  ParsedLine(const ParsedLine&) = delete;
  ParsedLine& operator=(const ParsedLine&) = delete;
  std::string text;
  std::array<double, Line::WORD_COUNT> values{};
  Line line;
};

// One (letter, number text) pair of the word pattern; a comment gives ("", "") — letter 0.
struct WordPair {
  char letter = 0;  // lower-case, 0 for a comment
  std::string_view number;
};

// The word pattern over a line's text (letters compared case-insensitively).
std::vector<WordPair> scan_words(std::string_view text);
// Removes every comment match (parenthesised, ";" to the end, "/" or "*" to a newline).
std::string strip_comments(std::string_view text);

// Splits a record's raw text into pairs, setting its command and move flag (and warning on a
// line no word could be read from). The pairs point into the record's text.
std::vector<WordPair> split(Line& line);
// Sets the coordinate words of a G command into `storage` (WORD_COUNT slots, compacted so that
// line.words = storage). Throws GCodeError when a number text cannot be read.
void parse_coordinates(Line& line, std::span<const WordPair> pairs, bool imperial, double* storage);
// Value of the first capital S (or P) word of the raw text, outside comments; absent if none.
std::optional<double> S(const LineRecord& line);
std::optional<double> P(const LineRecord& line);
std::optional<double> S(std::string_view raw);
std::optional<double> P(std::string_view raw);

// A program that cannot be analysed (a coordinate word whose number cannot be read).
class GCodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks a line's characters and steps over its comments: parenthesised "(...)" (not nested),
// ";" to the end of the text, and "/" or "*" up to and including a newline. An opener without
// its end ("(" never closed, "/" on the last line) is an ordinary character.
class CommentCursor {
 public:
  explicit CommentCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return p_ >= end_; }
  char peek() const { return *p_; }
  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  void advance(size_t n = 1) { p_ += n; }
  void move_to(const char* p) { p_ = p; }

  // Whether a comment opener stands at the cursor (it may still lack its end).
  static bool opens_comment(char c) { return c == '(' || c == ';' || c == '/' || c == '*'; }
  // Steps over the comment at the cursor; false, not moving, when none stands there.
  bool skip_comment() {
    const char* q = comment_end();
    if (!q) return false;
    p_ = q;
    return true;
  }
  // Length of the number text at the cursor: optional sign, digits, optional ".", digits (may
  // be 0).
  size_t number_length() const { return number_length_at(p_); }
  size_t number_length_at(const char* p) const {
    const char* q = p;
    if (q < end_ && (*q == '-' || *q == '+')) ++q;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    if (q < end_ && *q == '.') ++q;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    return size_t(q - p);
  }

 private:
  const char* comment_end() const {
    char c = *p_;
    if (c == '(') {
      for (const char* q = p_ + 1; q < end_; ++q) {
        if (*q == ')') return q + 1;
        if (*q == '(') return nullptr;
      }
      return nullptr;
    }
    if (c == ';') return end_;
    if (c == '/' || c == '*') {
      for (const char* q = p_ + 1; q < end_; ++q)
        if (*q == '\n') return q + 1;
      return nullptr;
    }
    return nullptr;
  }

  const char* p_;
  const char* end_;
};

// ---- the lexer's pieces the program's loader splits its lines with ----
namespace lexer {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char to_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters that start a word (lower case).
struct LetterTable {
  bool t[256]{};
  constexpr LetterTable() {
    for (char c : std::string_view("xyefzijgtmnd")) {
      t[(unsigned char)c] = true;
      t[(unsigned char)(c - 32)] = true;
    }
  }
};
inline constexpr LetterTable WORD_LETTERS;

// Walks the word pattern over text; f(letter, number) with letter 0 for a comment. f returns
// false to stop early.
template <class F>
inline void for_each_word(std::string_view text, F&& f) {
  CommentCursor cur(text);
  while (!cur.done()) {
    char c = cur.peek();
    if (CommentCursor::opens_comment(c)) {
      if (cur.skip_comment()) {
        if (!f(char(0), std::string_view())) return;
        continue;
      }
      cur.advance();
      continue;
    }
    if (WORD_LETTERS.t[(unsigned char)c]) {
      const char* q = cur.pos() + 1;
      while (q < cur.end() && is_space(*q)) ++q;
      size_t n = cur.number_length_at(q);
      if (!f(to_lower(c), std::string_view(q, n))) return;
      cur.move_to(q + n);
      continue;
    }
    cur.advance();
  }
}

// Word values of one line while it is split: as doubles (what the analysis reads) and, while
// every word fits, as 4-byte decimals (what a stored record keeps).
struct WordValues {
  double vals[Line::WORD_COUNT];
  int32_t dec[Line::WORD_COUNT];
  bool decimal = true;
};

inline CommandCode classify(char letter, std::string_view num) {
  if (letter == 'T') return CommandCode::T;
  if (letter == 'G') {
    if (num == "0") return CommandCode::G0;
    if (num == "1") return CommandCode::G1;
    if (num == "2") return CommandCode::G2;
    if (num == "3") return CommandCode::G3;
    if (num == "4") return CommandCode::G4;
    if (num == "20") return CommandCode::G20;
    if (num == "21") return CommandCode::G21;
    if (num == "28") return CommandCode::G28;
    if (num == "90") return CommandCode::G90;
    if (num == "91") return CommandCode::G91;
    if (num == "92") return CommandCode::G92;
  } else if (letter == 'M') {
    if (num == "3") return CommandCode::M3;
    if (num == "4") return CommandCode::M4;
    if (num == "5") return CommandCode::M5;
    if (num == "82") return CommandCode::M82;
    if (num == "83") return CommandCode::M83;
  }
  return CommandCode::other;
}

inline int word_index(char lower_letter) {
  switch (lower_letter) {
    case 'x':
      return Line::X;
    case 'y':
      return Line::Y;
    case 'z':
      return Line::Z;
    case 'e':
      return Line::E;
    case 'f':
      return Line::F;
    case 'i':
      return Line::I;
    case 'j':
      return Line::J;
    default:
      return -1;
  }
}

// Reads a number text of the word pattern; nothing when it holds no digit.
inline std::optional<double> read_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    // from_chars may stop before a trailing "." ("5." is a valid number text)
    if (r.ec == std::errc() && r.ptr + 1 == t.data() + t.size() && *r.ptr == '.') return v;
    return std::nullopt;
  }
  return v;
}

inline constexpr int64_t DECIMAL_DIGITS_MAX = (int64_t(1) << 27) - 1;

// Reads a number text as a decimal of at most 27 bits of digits and 15 decimals; false when it
// does not fit (or is a negative zero, whose sign the decimal would lose).
inline bool read_decimal(std::string_view t, int32_t& dec) {
  const char* p = t.data();
  const char* end = p + t.size();
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  int64_t m = 0;
  int scale = 0;
  bool digits = false, point = false;
  for (; p < end; ++p) {
    char c = *p;
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (!is_digit(c)) return false;
    digits = true;
    m = m * 10 + (c - '0');
    if (m > DECIMAL_DIGITS_MAX) return false;
    scale += point;
  }
  if (!digits || scale > 15 || (neg && m == 0)) return false;
  dec = int32_t((neg ? -m : m) * 16 + scale);
  return true;
}

inline constexpr double INCH = 25.4;

// The record's command fields, cleared or taken from the first pair of a line.
inline void clear_command(Line& line) {
  line.flags &= ~(Line::IS_MOVE | Line::RAW_COMMAND | Line::G_COMMAND);
  line.code = CommandCode::none;
}

inline void set_command(Line& line, char letter, std::string_view num) {
  char upper = to_upper(letter);
  line.code = classify(upper, num);
  if (upper == 'G') line.flags |= Line::G_COMMAND;
  if (line.code >= CommandCode::G0 && line.code <= CommandCode::G3) line.flags |= Line::IS_MOVE;
}

// No word could be read: the whole text stands as the command (the caller warns).
inline void set_raw_command(Line& line) {
  line.flags |= Line::RAW_COMMAND;
  line.code = CommandCode::other;
}

// Reads one coordinate word into wv (indexed by Word) and the mask. False when its number cannot
// be read; words that are no coordinates, comments and empty numbers are passed over.
inline bool read_coordinate(char letter, std::string_view num, bool imperial, WordValues& wv, uint8_t& mask) {
  if (letter == 0 || num.empty()) return true;
  int w = word_index(letter);
  if (w < 0) return true;
  int32_t d;
  if (!imperial && read_decimal(num, d)) {
    wv.dec[w] = d;
    wv.vals[w] = Line::decimal_word(d);
  } else {
    auto v = read_number(num);
    if (!v) return false;
    wv.vals[w] = imperial ? *v * INCH : *v;
    wv.decimal = false;
  }
  mask |= uint8_t(1u << w);
  return true;
}

// Compacts the present words to the front of the arrays; returns their number.
inline unsigned compact_words(WordValues& wv, uint8_t mask) {
  unsigned n = 0;
  for (unsigned w = 0; w < Line::WORD_COUNT; ++w)
    if (mask & (1u << w)) {
      wv.vals[n] = wv.vals[w];
      wv.dec[n] = wv.dec[w];
      ++n;
    }
  return n;
}

// Points the line at the doubles of wv, where the analysis reads them.
inline void use_doubles(Line& line, WordValues& wv) {
  line.flags &= uint8_t(~Line::DECIMAL_WORDS);
  line.words = wv.vals;
}

// Logs a line no word could be read from, by an excerpt.
void warn_unparsed(std::string_view raw);
// Throws the GCodeError of a coordinate that cannot be read (lineno 0: no line number known).
[[noreturn]] void coordinate_error(const Line& line, size_t lineno);

// The lines of one load that could not be parsed: the first few logged with their line
// numbers, the rest counted.
struct UnparsedLines {
  size_t count = 0;
  bool summed_up = false;
  void note(const Line& line, size_t lineno);
  // Once, when the load ends or fails.
  void summary();
};

// Splits a line and, for a G command, reads its coordinates into wv and the mask, in one pass.
// `modes` is called once the command is known, before the coordinates are read (G20 on the same
// line already applies to them), and returns whether inches are in force. Returns false when a
// coordinate word cannot be read.
template <class Modes>
bool split_line(Line& line, WordValues& wv, Modes&& modes) {
  clear_command(line);
  line.word_mask = 0;
  wv.decimal = true;
  int state = 0;  // 0: before any pair, 1: after a leading n, 2: command decided
  bool imperial = false, ok = true;
  for_each_word(line.raw(), [&](char letter, std::string_view num) {
    if (state == 0 && letter == 'n') {
      state = 1;
      return true;
    }
    if (state < 2) {
      state = 2;
      if (letter == 0) return false;  // begins with a comment: no command
      set_command(line, letter, num);
      imperial = modes(line);
      return (line.flags & Line::G_COMMAND) != 0;  // only G commands carry coordinates
    }
    ok = read_coordinate(letter, num, imperial, wv, line.word_mask);
    return ok;
  });
  if (state < 2) {
    set_raw_command(line);
    modes(line);
  }
  return ok;
}

}  // namespace lexer

}  // namespace ambrel
