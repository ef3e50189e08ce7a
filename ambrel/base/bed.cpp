#include "ambrel/base/bed.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/numbers.hpp"

namespace ambrel {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

Bed parse_build_dimensions(std::string_view text) {
  // Each number is the longest run of: optional sign, digits, optional point, digits.
  // A run without any digit (a lone sign or point) is no number and is skipped.
  std::vector<std::optional<double>> found;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    if (text[j] == '+' || text[j] == '-') ++j;
    size_t digits_start = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    size_t int_digits = j - digits_start;
    size_t frac_digits = 0;
    if (j < text.size() && text[j] == '.') {
      ++j;
      size_t f = j;
      while (j < text.size() && is_digit(text[j])) ++j;
      frac_digits = j - f;
    }
    if (j == i) {
      ++i;
      continue;
    }
    if (int_digits + frac_digits > 0) found.push_back(parse_double(text.substr(i, j - i)));
    i = j;
  }
  Bed bed = default_build_dimensions;
  // The text's order of values. Numbers past the ninth have no meaning and are dropped; one too
  // long to read keeps the default of its place so the others stay where they belong.
  double* places[] = {&bed.width,    &bed.depth,   &bed.height,  &bed.offset_x, &bed.offset_y,
                      &bed.offset_z, &*bed.home_x, &*bed.home_y, &*bed.home_z};
  for (size_t k = 0; k < found.size() && k < std::size(places); ++k)
    if (found[k] && std::isfinite(*found[k])) *places[k] = *found[k];
  for (double* size : {&bed.width, &bed.depth, &bed.height})
    if (*size <= 0) *size = 1;
  return bed;
}

std::string format_build_dimensions(const Bed& b) {
  return fmt::format("{:.2f}x{:.2f}x{:.2f}{:+.2f}{:+.2f}{:+.2f}{:+.2f}{:+.2f}{:+.2f}", b.width, b.depth, b.height,
                     b.offset_x, b.offset_y, b.offset_z, b.home_x.value_or(0), b.home_y.value_or(0),
                     b.home_z.value_or(0));
}

std::optional<std::array<double, 3>> get_home_pos(const Bed& bed) {
  if (!bed.home_x || !bed.home_y || !bed.home_z) return std::nullopt;
  return std::array<double, 3>{*bed.home_x, *bed.home_y, *bed.home_z};
}

}  // namespace ambrel
