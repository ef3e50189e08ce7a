#include "ambrel/utils.hpp"

#include <charconv>
#include <cstdio>
#include <libintl.h>
#include <mutex>

namespace ambrel {

std::string format_number(double value) {
  if (value == 0.0) return "0.0";  // also folds -0.0
  char buf[400];  // fixed notation of the largest double needs ~310 digits
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // not for nan/inf
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
  }
  return "INFO";
}

namespace {
std::recursive_mutex& sink_mutex() {
  static std::recursive_mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink s;
  return s;
}
void default_sink(LogLevel level, std::string_view message) {
  std::string line;
  if (level != LogLevel::info) {
    line += '[';
    line += log_level_name(level);
    line += "] ";
  }
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void log_record(LogLevel level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  if (sink_slot())
    sink_slot()(level, message);
  else
    default_sink(level, message);
}

const char* translate(const char* msgid) { return dgettext("tolvane", msgid); }

}  // namespace ambrel
