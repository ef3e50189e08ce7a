// The printer's bed and build volume, as the build_dimensions setting gives them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel {

// Sizes and positions in mm. The offsets place the bed's origin in machine coordinates; the home
// position is where the head stands after homing. The setting's text always yields a home (0
// where the text leaves it out); a bed given by its size and offsets alone has none.
struct Bed {
  double width = 200, depth = 200, height = 100;
  double offset_x = 0, offset_y = 0, offset_z = 0;
  std::optional<double> home_x, home_y, home_z;

  bool operator==(const Bed&) const = default;
};

// The setting's default, "200x200x100+0+0+0+0+0+0".
inline constexpr Bed default_build_dimensions{200, 200, 100, 0, 0, 0, 0, 0, 0};

// Reads every number in the text (any other character separates them) as width, depth, height,
// X/Y/Z offset and X/Y/Z home in that order, fills missing trailing values from the defaults,
// and turns a width, depth or height of 0 or less into 1.
Bed parse_build_dimensions(std::string_view text);

// "200.00x200.00x100.00+0.00+0.00+0.00+0.00+0.00+0.00", the form the editor writes back (a
// missing home is written as 0).
std::string format_build_dimensions(const Bed& bed);

// The home position, when the bed has all three of its values.
std::optional<std::array<double, 3>> get_home_pos(const Bed& bed);

}  // namespace ambrel
