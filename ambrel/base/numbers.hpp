// Numbers read and written without the process locale.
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

// ---- numbers: never through the process locale ----

// Shortest decimal text that reads back to the same double, always with a decimal point
// and never with an exponent: 10 -> "10.0", 12.25 -> "12.25", 0.3 -> "0.3".
std::string format_number(double value);

// Parses the whole of `text` (no surrounding blanks) as a decimal real number; a leading
// '+' is accepted. Returns nothing when the text is not a complete number.
std::optional<double> parse_double(std::string_view text);

// Parses the whole of `text` as a decimal integer (optional sign).
std::optional<long long> parse_int(std::string_view text);

}  // namespace ambrel
