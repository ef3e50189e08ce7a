/*
 * Converts numbers to and from text with to_chars and from_chars, which ignore the process locale,
 * so a decimal comma in the user's language changes nothing. Both parsers report bad input as an
 * empty optional.
 */
#include "ambrel/base/numbers.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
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

std::string format_number(double value) {
  if (value == 0.0) return "0.0";  // also folds -0.0
  char buf[400];                   // fixed notation of the largest double needs ~310 digits
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // 10 comes out as "10" and gains ".0"; the letters in the search set let "nan" and "inf" pass
  // unchanged.
  if (out.find_first_of(".na") == std::string::npos) out += ".0";  // not for nan/inf
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "1.5mm"; a value out of range sets ec and is
  // refused too.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12.5" stops at the point and is refused, as is 9223372036854775808, one above the largest
  // long long.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace ambrel
