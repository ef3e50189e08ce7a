// Text helpers: trimming, word splitting, UTF-8 decoding, escaping for display, SD names, colours,
// history files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel {

// ---- text ----

// The text without surrounding whitespace.
std::string strip(std::string_view text);
// The same as a view into the text (nothing copied), and without leading or trailing
// whitespace only.
std::string_view trim_view(std::string_view text);
std::string_view ltrim_view(std::string_view text);
std::string_view rtrim_view(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string to_lower(std::string text);
// The words of a text separated by whitespace (no quoting of any kind).
std::vector<std::string> split_whitespace(std::string_view text);
// Every occurrence of `from` (not empty) in `text` replaced by `to`, left to right.
void replace_all(std::string& text, const std::string& from, const std::string& to);

// ---- text helpers ----

// Short SD-card name: last path component, cut at its first ".", at most 8 characters, ".g".
std::string dosify(std::string_view name);

// Bytes read as UTF-8; every invalid sequence becomes U+FFFD, so the result is valid UTF-8.
std::string decode_utf8(std::string_view bytes);
// Where a text is not valid UTF-8: the offset of the first bad byte, or nothing.
std::optional<size_t> invalid_utf8(std::string_view s);

// ---- text shown to people ----

// The control characters escape_controls leaves alone unless told otherwise: the tab, and the
// line feeds the program itself puts between the lines of a message.
inline constexpr std::string_view kKeptControls = "\t\n";

// Text made harmless to show on a terminal, in a text pane or in a log file: every control
// character (C0, DEL, C1 U+0080..U+009F) becomes visible text ("\r", "\n", "\t", "\x1b",
// "\x7f", "\u009b") and every byte that is not part of valid UTF-8 becomes "\xNN". The C0
// controls listed in `keep` pass as they are. Nothing else changes (backslashes included), so
// escaping escaped text changes nothing.
std::string escape_controls(std::string_view text, std::string_view keep = kKeptControls);
// The same appended to `out`; a text with nothing to escape is appended in one piece.
void append_escaped(std::string& out, std::string_view text, std::string_view keep = kKeptControls);
// Whether escape_controls would change the text (a scan; nothing is copied).
bool needs_escaping(std::string_view text, std::string_view keep = kKeptControls);
// At most the first max_chars characters of an outside text, in double quotes and with every
// control escaped as escape_controls does (tabs and line feeds too), and "..." after the
// closing quote when the text was cut: for a message that names a text without carrying it.
std::string quoted_excerpt(std::string_view text, size_t max_chars);

// "#FF8000" with 3 components -> {1.0, 0.5, 0.0}: each component has (length-1)/components hex
// digits and is scaled to 0..1, rounded to 2 decimals. Nothing for text that does not read so.
std::optional<std::vector<double>> hexcolor_to_float(std::string_view color, int components);

// Lines of a history file with trailing whitespace removed; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_history_from(const std::string& filename);
// Writes each entry and a line break, replacing the file (atomically). False on failure.
bool write_history_to(const std::string& filename, const std::vector<std::string>& lines);

}  // namespace ambrel
