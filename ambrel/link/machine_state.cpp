#include "ambrel/link/machine_state.hpp"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

namespace ambrel {

std::string format_position(double v) { return format_number(std::round(v * 1e5) / 1e5); }

std::vector<std::string> restore_commands(const MachineState& st, bool recovery, std::optional<double> xy_feedrate,
                                          std::optional<double> z_feedrate) {
  auto num = format_position;
  auto feed = [&](const std::optional<double>& f) { return f ? " F" + num(*f) : std::string(); };
  std::vector<std::string> out;
  bool several_tools = (st.tools_heated & ~1u) != 0;
  auto each_hot_tool = [&](auto&& f) {
    for (int tool = 0; tool < MachineState::MAX_TOOLS; ++tool)
      if ((st.tools_heated & (1u << tool)) && st.hotend[size_t(tool)] > 0) f(tool, st.hotend[size_t(tool)]);
  };
  auto hotend_line = [&](const char* code, int tool, double target) {
    return several_tools ? fmt::format("{} T{} S{}", code, tool, num(target))
                         : fmt::format("{} S{}", code, num(target));
  };
  // Set-points first, so the heaters work while the head moves; a restarted board has them at 0.
  if (st.bed > 0) out.push_back("M140 S" + num(st.bed));
  each_hot_tool([&](int tool, double target) { out.push_back(hotend_line("M104", tool, target)); });
  if (recovery) {
    // The board knows nothing of its position: it is told the height it stands at, the nozzle
    // leaves the print before anything else moves, and X and Y are found again by homing.
    out.push_back("G92 Z" + num(st.z));
    out.push_back("G91");
    out.push_back("G1 Z" + num(RECOVERY_LIFT_MM) + feed(z_feedrate));
    out.push_back("G90");
  }
  // Then the waits: nothing extrudes before the heaters are back at their targets.
  if (st.bed > 0) out.push_back("M190 S" + num(st.bed));
  each_hot_tool([&](int tool, double target) { out.push_back(hotend_line("M109", tool, target)); });
  if (several_tools) out.push_back(fmt::format("T{}", st.tool));
  if (recovery)
    out.push_back("G28 X Y");
  else
    out.push_back("G90");
  out.push_back("G1 X" + num(st.x) + " Y" + num(st.y) + feed(xy_feedrate));
  out.push_back("G1 Z" + num(st.z) + feed(z_feedrate));
  out.push_back("G92 E" + num(st.e));
  if (recovery) {
    out.push_back(st.relative ? "G91" : "G90");
    out.push_back(st.relative_e ? "M83" : "M82");
  } else {
    if (st.relative) out.push_back("G91");
    if (st.relative_e) out.push_back("M83");
  }
  if (st.f != 0) out.push_back("G1 F" + num(st.f));  // a feed of 0 would stall the machine
  if (st.fan && *st.fan > 0) out.push_back("M106 S" + num(*st.fan));
  return out;
}

namespace {
// The value of word `letter` (upper case) in a command, if it has one.
std::optional<double> command_word(std::string_view command, char letter) {
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    size_t j = command.find(' ', i);
    if (j == std::string_view::npos) j = command.size();
    if (j > i && std::toupper(static_cast<unsigned char>(command[i])) == letter)
      return parse_double(command.substr(i + 1, j - i - 1));
    i = j;
  }
  return std::nullopt;
}
}  // namespace

// Heaters, fan and tool as a command sets them.
void MachineState::follow(std::string_view command) {
  command.remove_prefix(std::min(command.size(), command.find_first_not_of(" \t")));
  if (command.size() < 2) return;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(command[0])));
  if (c != 'M' && c != 'T') return;
  size_t end = 1;
  while (end < command.size() && std::isdigit(static_cast<unsigned char>(command[end]))) ++end;
  auto code = parse_int(command.substr(1, end - 1));
  if (!code) return;
  MachineState& st = *this;
  if (c == 'T') {
    if (*code >= 0 && *code < MachineState::MAX_TOOLS) st.tool = static_cast<int>(*code);
    return;
  }
  std::string_view words = command.substr(end);
  auto target = [&] { return command_word(words, 'S') ? command_word(words, 'S') : command_word(words, 'R'); };
  switch (*code) {
    case 104:
    case 109:
      if (auto v = target()) {
        auto t = command_word(words, 'T');
        long tool = t ? static_cast<long>(*t) : st.tool;
        if (tool >= 0 && tool < MachineState::MAX_TOOLS) {
          st.hotend[size_t(tool)] = *v;
          st.tools_heated |= 1u << tool;
        }
      }
      break;
    case 140:
    case 190:
      if (auto v = target()) st.bed = *v;
      break;
    case 106:
      if (command_word(words, 'P').value_or(0) == 0) st.fan = command_word(words, 'S').value_or(255);
      break;
    case 107:
      if (command_word(words, 'P').value_or(0) == 0) st.fan = 0;
      break;
    default:
      break;
  }
}

}  // namespace ambrel
