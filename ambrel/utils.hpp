// Shared helpers used across the core: locale-free numbers, the log sink and message translation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel {

// ---- numbers: never through the process locale ----

// Shortest decimal text that reads back to the same double, always with a decimal point
// and never with an exponent: 10 -> "10.0", 12.25 -> "12.25", 0.3 -> "0.3".
std::string format_number(double value);

// Parses the whole of `text` (no surrounding blanks) as a decimal real number; a leading
// '+' is accepted. Returns nothing when the text is not a complete number.
std::optional<double> parse_double(std::string_view text);

// Parses the whole of `text` as a decimal integer (optional sign).
std::optional<long long> parse_int(std::string_view text);

// ---- logging ----
// Levels as the log shows them: an information record is the bare message, the others are
// "[LEVEL] message".
enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

const char* log_level_name(LogLevel level);

// Receives every log record. The default sink writes to standard output in the console format.
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the process-wide sink (thread-safe); an empty sink restores the default.
void set_log_sink(LogSink sink);

// Sends one record to the sink (thread-safe; records never interleave).
void log_record(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log_record(LogLevel::info, m); }
inline void log_warning(std::string_view m) { log_record(LogLevel::warning, m); }
inline void log_error(std::string_view m) { log_record(LogLevel::error, m); }

// ---- translation (message domain "tolvane") ----
// Returns the translation of `msgid`, or `msgid` itself when the catalogue has none.
const char* translate(const char* msgid);

}  // namespace ambrel

// Every user-visible text goes through TR("..."); the English text is the message id.
#define TR(msgid) (::ambrel::translate(msgid))
