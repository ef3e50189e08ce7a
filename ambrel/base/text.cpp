#include "ambrel/base/text.hpp"

#include "ambrel/base/files.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <libintl.h>
#include <atomic>
#include <mutex>

#include "ambrel/base/utils.hpp"

namespace ambrel {

std::string strip(std::string_view s) { return std::string(trim_view(s)); }

namespace {
// ASCII white space, whatever the process locale says.
inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view ltrim_view(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && ascii_space(s[b])) ++b;
  return s.substr(b);
}

std::string_view rtrim_view(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && ascii_space(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string_view trim_view(std::string_view s) { return rtrim_view(ltrim_view(s)); }

std::string to_lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so replacing "a" by "aa" ends instead of matching
  // its own output.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace((unsigned char)text[i])) ++i;
    // Trailing whitespace leaves b == i at the end of the text, and no empty word is added for it.
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

// ---- text helpers ----

namespace {
// Length of the UTF-8 sequence starting at s[i] when it is valid, else 0 and `bad` = the number
// of bytes that form the invalid (maximal) prefix to replace.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  // These bounds apply to the second byte alone. Narrowing them shuts out overlong forms (after E0
  // and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    len = 3;
  else if (c == 0xED)
    len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    len = 3;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;
  else
    return 0;
  for (size_t k = 1; k < len; ++k) {
    // Cut off by the end of the text: the k bytes accepted so far form one invalid unit. E2 82 at
    // the end sets bad to 2, so decode_utf8 writes one replacement character, not two.
    if (i + k >= s.size()) return bad = k, 0;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return bad = k, 0;
  }
  return len;
}
}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop moves on after any input.
      i += bad;
    }
  }
  return out;
}

std::string quoted_excerpt(std::string_view text, size_t max_chars) {
  // cut after max_chars characters, never inside a character (a byte that is not UTF-8 counts
  // as one), then escaped as any text shown to people
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    size_t bad = 1;
    size_t n = utf8_sequence(text, i, bad);
    i += n ? n : bad;
  }
  std::string out = "\"";
  append_escaped(out, text.substr(0, i), "");
  out += '"';
  if (i < text.size()) out += "...";
  return out;
}

std::string dosify(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Without a dot find gives npos and the whole name is kept. "/sd/calibration.v2.gcode" becomes
  // "calibration" here and "calibrat.g" in the end.
  name = name.substr(0, name.find('.'));
  // At most 8 characters, never cutting a multi-byte character in two.
  size_t i = 0;
  for (int chars = 0; i < name.size() && chars < 8; ++chars) {
    size_t bad = 1;
    size_t n = utf8_sequence(name, i, bad);
    i += n ? n : bad;
  }
  return std::string(name.substr(0, i)) + ".g";
}

std::optional<std::vector<double>> hexcolor_to_float(std::string_view color, int components) {
  if (components <= 0 || color.empty()) return std::nullopt;
  std::string_view digits = color.substr(1);
  size_t per = digits.size() / static_cast<size_t>(components);
  // No digits per component would make the scale zero and divide by it below; at most eight keeps
  // the value well within v.
  if (per == 0 || per > 8) return std::nullopt;
  // The largest value of the given width: 255 for two digits, so "80" gives 128 / 255 = 0.50196,
  // rounded to 0.5.
  double scale = std::pow(16.0, static_cast<double>(per)) - 1.0;
  std::vector<double> out;
  for (int c = 0; c < components; ++c) {
    std::string_view part = digits.substr(static_cast<size_t>(c) * per, per);
    unsigned long long v = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "8G" would pass as
    // 8 without the check on the end pointer.
    if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return std::nullopt;
    out.push_back(std::round(static_cast<double>(v) / scale * 100.0) / 100.0);
  }
  return out;
}

std::optional<std::vector<std::string>> read_history_from(const std::string& filename) {
  // a regular file of a bounded size: a history of commands typed takes a few KiB
  constexpr uint64_t MAX_HISTORY_FILE_BYTES = 16 * MIB;
  FileText file = read_regular_file(filename, MAX_HISTORY_FILE_BYTES);
  if (!file.ok()) return std::nullopt;
  const std::string& data = file.text;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(start, end - start);
    line.erase(line.find_last_not_of(" \t\r\n\f\v") + 1);
    lines.push_back(decode_utf8(line));
    start = end + 1;
  }
  return lines;
}

bool write_history_to(const std::string& filename, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + '\n';
  return !save_file_atomically(filename, text);
}

// Where a text is not valid UTF-8: the offset of the first bad byte, or nothing.
std::optional<size_t> invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // G-code is almost all ASCII: eight bytes at a time while none has its high bit set
    uint64_t word;
    while (i + sizeof word <= s.size() &&
           (std::memcpy(&word, s.data() + i, sizeof word), (word & 0x8080808080808080ull) == 0))
      i += sizeof word;
    if (i >= s.size()) break;
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k)
      if (((unsigned char)s[i + k] >> 6) != 2) return i;
    if (n == 2 && c < 0xC2) return i;  // overlong
    if (n == 3) {
      unsigned char c1 = (unsigned char)s[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return i;  // overlong, surrogates
    }
    if (n == 4) {
      unsigned char c1 = (unsigned char)s[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return i;
    }
    i += n;
  }
  return std::nullopt;
}

// ---- text shown to people ----

namespace {

// The C0 controls of `keep` as a bit set.
uint32_t kept_controls(std::string_view keep) {
  uint32_t mask = 0;
  for (char c : keep)
    if (static_cast<unsigned char>(c) < 0x20) mask |= 1u << static_cast<unsigned char>(c);
  return mask;
}

// The offset of the first byte at or after `i` that escaping changes, or npos. Log records are
// nearly all printable ASCII: eight bytes at a time while none is a control, DEL or non-ASCII.
size_t find_to_escape(std::string_view s, size_t i, uint32_t kept) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const size_t n = s.size();
  while (i < n) {
    uint64_t w;
    while (i + sizeof w <= n) {
      std::memcpy(&w, s.data() + i, sizeof w);
      uint64_t below_space = (w - ones * 0x20) & ~w & highs;  // some byte below 0x20
      uint64_t x = w ^ (ones * 0x7f);
      uint64_t del = (x - ones) & ~x & highs;  // some byte is 0x7f
      if ((below_space | del | (w & highs)) != 0) break;
      i += sizeof w;
    }
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
    } else if (c < 0x20) {
      if (!((kept >> c) & 1u)) return i;
      ++i;
    } else if (c == 0x7f) {
      return i;
    } else {
      size_t bad = 1;
      size_t len = utf8_sequence(s, i, bad);
      if (len == 0) return i;
      if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return i;  // U+0080..U+009F
      i += len;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool needs_escaping(std::string_view text, std::string_view keep) {
  return find_to_escape(text, 0, kept_controls(keep)) != std::string_view::npos;
}

void append_escaped(std::string& out, std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789abcdef";
  const uint32_t kept = kept_controls(keep);
  size_t i = 0;
  for (;;) {
    size_t j = find_to_escape(text, i, kept);
    if (j == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, j - i));
    const unsigned char c = static_cast<unsigned char>(text[j]);
    if (c == '\r' || c == '\n' || c == '\t') {
      out += '\\';
      out += c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
      i = j + 1;
    } else if (c == 0xC2 && j + 1 < text.size() && static_cast<unsigned char>(text[j + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[j + 1]) < 0xA0) {
      // a C1 control written as UTF-8: its code point
      const unsigned char d = static_cast<unsigned char>(text[j + 1]);
      out += "\\u00";
      out += hex[d >> 4];
      out += hex[d & 0xF];
      i = j + 2;
    } else {
      // another control, or one byte of a sequence that is not UTF-8 (the bytes after it are
      // looked at afresh)
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      i = j + 1;
    }
  }
}

std::string escape_controls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, keep);
  return out;
}

}  // namespace ambrel
