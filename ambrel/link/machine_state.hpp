// The machine state a program sets up (position, modes, heaters, fan) and the sequences that
// restore it on a resume or a recovery.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

// What the program had set up on the machine as of a line: position in the current frame,
// modes, feed rate, heater targets and fan. A resume or recovery restores it.
struct MachineState {
  static constexpr int MAX_TOOLS = 8;
  double x = 0, y = 0, z = 0, e = 0, f = 0;
  bool relative = false, relative_e = false;
  std::array<double, MAX_TOOLS> hotend{};  // target per tool, from M104/M109
  unsigned tools_heated = 0;               // a bit per tool that got a target
  double bed = 0;                          // from M140/M190
  std::optional<double> fan;               // from M106/M107 (0..255)
  int tool = 0;
  // Follows the heaters, fan and tool a command sets (positions are the analyzer's).
  void follow(std::string_view command);
};

// A tracked position as the restore moves and messages write it: positions tracked over a long
// print carry rounding noise (231.17111000000006), and a micrometre is finer than any machine moves.
std::string format_position(double v);

// How far a recovery lifts the nozzle off the print before homing X and Y.
inline constexpr double RECOVERY_LIFT_MM = 2;

// Restore sequence for `state`. A plain resume (the board kept its position) sets the heaters
// and moves back; a recovery (the board restarted or the link was lost: the board knows
// nothing) also lifts Z from the print first, homes X and Y, travels without extruding and
// lowers to the tracked Z. Heater set-points always come before the first move, their waits
// before the head goes back down. Feed parts are empty when the rates are unset.
std::vector<std::string> restore_commands(const MachineState& state, bool recovery, std::optional<double> xy_feedrate,
                                          std::optional<double> z_feedrate);

}  // namespace ambrel
