// The process-wide log: levels, the sink every record goes to, the console and file forms.
#pragma once

#include <exception>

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
inline void log_debug(std::string_view m) { log_record(LogLevel::debug, m); }
// What an exception caught by `catch (...)` says, for a log record.
std::string exception_text(const std::exception_ptr& e);

// Records below this level are dropped before they reach the sink. Everything passes until
// setup_logging (information) or the console's verbose option (debug) says otherwise.
void set_log_level(LogLevel level);
LogLevel log_level();

// A record as the console shows it: the bare message for information, otherwise
// "[LEVEL] message". Control characters in the message other than tabs and line feeds, and
// bytes that are not UTF-8, are shown escaped (see escape_controls): every sink writes this
// form, so no record can steer a terminal or break a line of the log file.
std::string format_log_record(LogLevel level, std::string_view message);

// Local time as the log file writes it: "2024-05-01 14:03:07,512".
std::string format_log_time(std::chrono::system_clock::time_point when);

// Where the log file goes for a `log_path`: ambrel.log inside it when it is a directory,
// otherwise ambrel.log in the home directory; empty (no file) for an empty path.
std::string log_file_path(std::string_view filepath);

// Receives the console form of each record, line break included.
using LogWriter = std::function<void(std::string_view text)>;

// Sets the level (information unless the caller asks for more, as a verbose option does) and
// installs a sink writing the console form to `out` (nothing when empty) and, for a non-empty
// `filepath`, appending "<local time> - <console form>" to the log file (see log_file_path),
// which is private to the user (mode 0600) and never opened through a symbolic link.
// With `reset_handlers` the previous sink is dropped, otherwise it still receives every record.
// Returns the log file's path, or empty when there is none (a file that cannot be opened is
// reported and logging goes on to `out` alone).
std::string setup_logging(LogWriter out, std::string_view filepath, bool reset_handlers = true,
                          LogLevel level = LogLevel::info);
std::string setup_logging(std::FILE* out, std::string_view filepath, bool reset_handlers = true,
                          LogLevel level = LogLevel::info);

}  // namespace ambrel
