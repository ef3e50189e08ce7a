// The console's manual control: moves, extrusion, homing, temperatures with presets, tools,
// switching off and reading the temperatures.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "ambrel/console/larrick.hpp"

namespace ambrel {

namespace {

// A number typed by the user: finite only, so "nan", "inf" and overflowing texts are refused
// like any other text that is not a number.
std::optional<double> finite_number(std::string_view text) {
  auto v = parse_double(text);
  // The optional is tested first, so isfinite never reads an empty value.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Gate for manual commands: true when the printer is online and not printing, otherwise the reason
// is logged and the caller must send nothing. The two checks are lambdas so that `online_first`
// can choose which is reported when both fail; `offline_message` is worded by each command.
bool larrick::manual_allowed(const char* offline_message, bool online_first) {
  auto printing = [this] {
    if (!p->printing) return false;
    logError(TR("Printer is currently printing. Please pause the print before you issue manual commands."));
    return true;
  };
  auto offline = [&] {
    if (p->online) return false;
    logError(TR(offline_message));
    return true;
  };
  // The short circuit stops at the first check that fails, so one refusal logs one error.
  if (online_first) return !offline() && !printing();
  return !printing() && !offline();
}

// Sends one relative move of one axis. For example, "x 10 5000" becomes G91, G0 X10 F5000, G90;
// without the third word the feed is the axis's own setting.
void larrick::do_move(const std::string& arg) {
  auto words = split_whitespace(arg);
  if (words.size() < 2) {
    logError(TR("No move specified."));
    return;
  }
  std::string axis = to_lower(words[0]);
  // Has no value yet: each axis branch below sets it, and the unknown-axis branch returns before
  // it is read.
  long long feed;
  if (axis == "x" || axis == "y")
    feed = settings.get_int("xy_feedrate");
  else if (axis == "z")
    feed = settings.get_int("z_feedrate");
  else if (axis == "e")
    feed = settings.get_int("e_feedrate");
  else {
    logError(TR("Unknown axis."));
    return;
  }
  // The number is parsed only to validate it; the text as typed is what goes into the G-code
  // below.
  if (!finite_number(words[1])) {
    logError(TR("Invalid distance"));
    return;
  }
  // A third word that does not parse as an integer is passed over without a message, and the
  // axis's default feed stays.
  if (words.size() > 2)
    if (auto f = parse_int(words[2])) feed = *f;
  // Asked after the arguments are checked, so a mistyped move is reported even with no printer
  // connected. A running print is reported ahead of a missing connection here, the reverse of
  // extruding and homing.
  if (!manual_allowed("Printer is not online. Unable to move.", false)) return;
  // G91 makes the distance relative to the current position; without it, "x 10" would go to
  // coordinate 10.
  p->send_now("G91");
  p->send_now("G0 " + std::string(1, char(std::toupper((unsigned char)axis[0]))) + words[1] + " F" +
              std::to_string(feed));
  // Back to absolute coordinates, whatever mode was in force before. Left out, later absolute
  // moves would be taken as offsets.
  p->send_now("G90");
}

// Length and feed typed after `extrude` or `reverse`: one that is not a number (or not a
// feed rate above 0) is reported, and its default (the default_extrusion and e_feedrate
// settings) is used in its place.
void larrick::read_extrusion_args(const std::string& arg, double& length, long long& feed) {
  // Both references come in holding the defaults and are overwritten only by a valid word. That is
  // why the error messages below can print them as the values about to be used.
  auto words = split_whitespace(arg);
  if (!words.empty()) {
    if (auto v = finite_number(words[0]))
      length = *v;
    else
      logError(fmt::format(fmt::runtime(TR("Invalid length given: \"{}\" is not a number. Using the default "
                                           "length of {} mm.")),
                           words[0], format_number(length)));
  }
  if (words.size() > 1) {
    // The optional is tested before it is read, so text that is no integer and a feed of 0 or less
    // both end in the error branch.
    if (auto f = parse_int(words[1]); f && *f > 0)
      feed = *f;
    else
      logError(fmt::format(fmt::runtime(TR("Invalid speed given: \"{}\" is not a feed rate in mm/min above 0. "
                                           "Using the default speed of {} mm/min.")),
                           words[1], feed));
  }
}

// Serves both directions: `extrude` passes its text, while do_reverse passes a length and feed it
// has already read, and then `arg` is ignored. A positive length extrudes and a negative one pulls
// back.
void larrick::do_extrude(const std::string& arg, std::optional<std::pair<double, long long>> override_length) {
  double length = settings.get_double("default_extrusion");
  long long feed = settings.get_int("e_feedrate");
  // Stands before the arguments are read, so a refused command does not also complain about its
  // numbers.
  if (!manual_allowed("Printer is not online. Unable to extrude.", true)) return;
  if (override_length) {
    length = override_length->first;
    feed = override_length->second;
  } else {
    read_extrusion_args(arg, length, feed);
  }
  do_extrude_final(length, feed);
}

// Sends the move and books the filament. The sign of `length` gives the direction, and zero ends
// the call before any G-code or booking. It does not check for a connection or a running print, so
// a caller must have passed manual_allowed, as do_extrude has.
void larrick::do_extrude_final(double length, long long feed) {
  if (length > 0) {
    log(fmt::format(fmt::runtime(TR("Extruding {:f} mm of filament.")), length));
  } else if (length < 0) {
    // The sign is dropped for the message only: a length of -20 reads as reversing 20 mm, and the
    // G-code still carries E-20.
    log(fmt::format(fmt::runtime(TR("Reversing {:f} mm of filament.")), -length));
  } else {
    log(TR("Length is 0, not doing anything."));
    return;
  }
  // In relative mode the E value is an amount to feed, not a position of the extruder axis; G90
  // afterwards restores absolute mode for what follows.
  p->send_now("G91");
  p->send_now("G1 E" + format_number(length) + " F" + std::to_string(feed));
  p->send_now("G90");
  // Filament is booked for the user's own extrusion only: what a printed file extrudes is the
  // print's, and a file never changes the spools (nor the rc file they are saved in).
  if (running_for_file()) return;
  // Brings the spool list up to date before it is edited, as it can be changed elsewhere.
  spool_manager->refresh();
  // The edit is the negated length: extruding 5 mm changes the spool by -5, and reversing 5 mm
  // gives the 5 back. A tool with no spool loaded is skipped.
  if (spool_manager->getSpoolName(current_tool)) spool_manager->editLength(-length, std::nullopt, current_tool);
}

// Reads the arguments as `extrude` does, then hands the negated length to do_extrude. "reverse 20"
// becomes -20 and pulls filament back, while "reverse -5" becomes 5 and extrudes.
void larrick::do_reverse(const std::string& arg) {
  double length = settings.get_double("default_extrusion");
  long long feed = settings.get_int("e_feedrate");
  // do_extrude makes this check again, but it is needed here too, ahead of the argument errors. A
  // refusal returns at once, so it is logged once.
  if (!manual_allowed("Printer is not online. Unable to reverse.", true)) return;
  read_extrusion_args(arg, length, feed);
  do_extrude("", std::make_pair(-length, feed));
}

// Homes the axes whose letters occur anywhere in the argument, in either case. The order sent is
// X, Y, Z, E however they were typed, so "zx" homes X first. Text with none of these letters sends
// nothing.
void larrick::do_home(const std::string& arg) {
  if (!manual_allowed("Printer is not online. Unable to move.", true)) return;
  std::string a = to_lower(arg);
  // True for an empty argument as well as for blanks only, since the search finds nothing in
  // either.
  if (a.find_first_not_of(" \t") == std::string::npos) {
    p->send_now("G28");
    // G28 moves the axes; the extruder has no home position, so its current position is declared
    // to be zero instead.
    p->send_now("G92 E0");
    return;
  }
  // Separate tests, not an else chain, so that several letters can each send their command.
  if (a.find('x') != std::string::npos) p->send_now("G28 X0");
  if (a.find('y') != std::string::npos) p->send_now("G28 Y0");
  if (a.find('z') != std::string::npos) p->send_now("G28 Z0");
  if (a.find('e') != std::string::npos) p->send_now("G92 E0");
}

// Refreshes the presets after a temperature setting changes. The value passed in is ignored and
// both materials are read from the settings, so the new value must be stored there before this
// runs. Other entries of the maps are left alone.
void larrick::set_temp_preset(const std::string& key, const SettingValue&) {
  // A prefix test: rfind from position 0 can match only at the start, so keys beginning with "bed"
  // go to the bed's presets and any other key to the hotend's.
  if (key.rfind("bed", 0) != 0) {
    temps["PLA"] = settings.get_string("temperature_pla");
    temps["ABS"] = settings.get_string("temperature_abs");
    log(fmt::format(fmt::runtime(TR("Hotend temperature presets updated, PLA:{}, ABS:{}")), temps["PLA"],
                    temps["ABS"]));
  } else {
    bedtemps["PLA"] = settings.get_string("bedtemp_pla");
    bedtemps["ABS"] = settings.get_string("bedtemp_abs");
    log(fmt::format(fmt::runtime(TR("Bed temperature presets updated, PLA:{}, ABS:{}")), bedtemps["PLA"],
                    bedtemps["ABS"]));
  }
}

// Turns a typed number or preset name into a temperature, returned both as text for the G-code and
// as a number for comparing and showing. Nothing is returned once an error has been logged, so
// callers just stop.
std::optional<std::pair<std::string, double>> larrick::read_temperature(
    const std::string& arg, const std::map<std::string, std::string>& presets, const char* negative_message) {
  std::string text = to_lower(arg);
  replace_all(text, ", ", ".");
  // The typed text is already lower case, so the names are lowered to match. With a PLA preset of
  // "185", "pla" becomes "185" and is then parsed like a typed number; a preset that is not a
  // number fails there too.
  for (const auto& [name, value] : presets) replace_all(text, to_lower(name), value);
  auto v = finite_number(text);
  if (!v) {
    logError(TR("You must enter a temperature."));
    return std::nullopt;
  }
  // Zero passes, since it is how a heater is turned off.
  if (*v < 0) {
    logError(TR(negative_message));
    return std::nullopt;
  }
  return std::make_pair(text, *v);
}

// The order is read, confirm, check the connection, send. A temperature equal to max_hotend_temp
// goes through without a question; only one above it asks, and a refusal sends nothing.
void larrick::do_settemp(const std::string& arg) {
  auto t = read_temperature(
      arg, temps, "You cannot set negative temperatures. To turn the hotend off entirely, set its temperature to 0.");
  if (!t) return;
  // above the setting's limit the user confirms first
  if (t->second > settings.get_double("max_hotend_temp") &&
      !confirm(fmt::format(
          fmt::runtime(TR("{} is a high temperature to set your extruder to. Are you sure you want to do that?")),
          format_number(t->second))))
    return;
  if (!p->online) {
    logError(TR("Printer is not online."));
    return;
  }
  // M104 sets the target and does not wait for the hotend to reach it, so the console is not held
  // up. The text with presets already replaced is sent, not the name typed.
  p->send_now("M104 S" + t->first);
  log(fmt::format(fmt::runtime(TR("Setting hotend temperature to {} degrees Celsius.")), format_number(t->second)));
}

// The same steps as do_settemp, with the bed's own presets and its max_bed_temp limit.
void larrick::do_bedtemp(const std::string& arg) {
  auto t = read_temperature(
      arg, bedtemps, "You cannot set negative temperatures. To turn the bed off entirely, set its temperature to 0.");
  if (!t) return;
  // above the setting's limit the user confirms first, as for the hotend
  if (t->second > settings.get_double("max_bed_temp") &&
      !confirm(fmt::format(
          fmt::runtime(TR("{} is a high temperature to set your bed to. Are you sure you want to do that?")),
          format_number(t->second))))
    return;
  if (!p->online) {
    logError(TR("Printer is not online."));
    return;
  }
  // M140 is the bed's counterpart of M104: it sets the target without waiting for it.
  p->send_now("M140 S" + t->first);
  log(fmt::format(fmt::runtime(TR("Setting bed temperature to {} degrees Celsius.")), format_number(t->second)));
}

void larrick::do_tool(const std::string& arg) {
  auto n = parse_int(arg);
  if (!n) {
    logError(TR("You must specify the tool index as an integer."));
    return;
  }
  // Tools count from 0, so 0 is a valid index.
  if (*n < 0) {
    logError(TR("You cannot set negative tool numbers."));
    return;
  }
  if (!p->online) {
    logError(TR("Printer is not online."));
    return;
  }
  p->send_now("T" + std::to_string(*n));
  log(fmt::format(fmt::runtime(TR("Using tool {}.")), *n));
  // Remembered after the command is sent, so a refused change keeps the old tool. do_extrude_final
  // uses it to pick the spool that is booked.
  current_tool = int(*n);
}

void larrick::do_off(const std::string&) {
  if (!p->online) {
    logError(TR("Printer is not online. Unable to turn it off."));
    return;
  }
  // The stream is paused first, so that the print does not go on sending moves and temperatures
  // between the switching-off commands.
  if (p->printing) pause();
  // The power supply comes last, because M81 can leave the board without power to act on anything
  // sent after it.
  for (auto [label, command] :
       {std::pair{"; Motors off", "M84"}, std::pair{"; Extruder off", "M104 S0"}, std::pair{"; Heatbed off", "M140 S0"},
        std::pair{"; Fan off", "M107"}, std::pair{"; Power supply off", "M81"}}) {
    log(TR(label));
    // Goes through onecmd, the console's command entry, and not straight to the printer with
    // send_now.
    onecmd(command);
  }
}

void larrick::do_gettemp(const std::string& arg) {
  // Takes effect even when the printer is offline, because it comes before that check. Nothing in
  // this command turns it off again.
  if (arg.find("dynamic") != std::string::npos) dynamic_temp = true;
  if (!p->online) {
    logError(TR("Printer is not online. Unable to read the temperatures."));
    return;
  }
  // The count of temperature reports before asking. It must be taken before M105 is sent: a quick
  // reply could otherwise be counted already, and the wait would run to its limit for a report
  // that had come.
  uint64_t seen;
  {
    std::unique_lock lock(ack_mutex_);
    seen = temp_reports_;
  }
  p->send_now("M105");
  {
    // the reply updates the status on the reader thread; give it up to 0.75 s
    std::unique_lock lock(ack_mutex_);
    // The condition covers a reply that arrived before the wait began and wake-ups for other
    // reasons. The result is not checked: after a timeout the lines below show the last
    // temperatures known.
    ack_cv_.wait_for(lock, std::chrono::milliseconds(750), [&] { return temp_reports_ > seen; });
  }
  auto whole = [](double v) { return format_number(v); };
  log(fmt::format(fmt::runtime(TR("Hotend: {}{}/{}{}")), whole(status.extruder_temp), "\u00b0",
                  whole(status.extruder_temp_target), "\u00b0"));
  if (status.bed_enabled())
    log(fmt::format(fmt::runtime(TR("Bed:    {}{}/{}{}")), whole(status.bed_temp), "\u00b0",
                    whole(status.bed_temp_target), "\u00b0"));
}

// Registers each manual command with its action, its help and, for some, Tab completion. Help is
// kept as functions that build the text when asked, so it shows the settings and presets of that
// moment.
void larrick::register_control_commands() {
  auto add = [this](const std::string& name, std::function<void(const std::string&)> run,
                    std::function<std::vector<std::string>()> help, Completion complete = {}) {
    add_command(name, {std::move(run),
                       [this, help] {
                         for (const auto& h : help()) log(h);
                       },
                       std::move(complete)});
    // Marks the name as built in. host_line_allowed lets a print file call a built-in only if it
    // is on the allow list, and takes a command missing from this set for a macro, so leaving this
    // out would bypass that list.
    builtins_.insert(name);
  };
  // For help that does not depend on settings. The lines are translated when shown, not when
  // registered. Only pointers are kept, so pass string literals, which outlive the closure.
  auto fixed = [](std::vector<const char*> lines) {
    return [lines] {
      std::vector<std::string> out;
      for (const char* l : lines) out.emplace_back(TR(l));
      return out;
    };
  };
  add(
      "move", [this](const std::string& a) { do_move(a); },
      [this] {
        return std::vector<std::string>{
            TR("Move an axis. Specify the name of the axis and the amount. "),
            fmt::format(
                fmt::runtime(TR("move X 10 - will move the X axis forward by 10 mm at {} mm/min (default XY speed)")),
                settings.get_string("xy_feedrate")),
            TR("move Y 10 5000 - will move the Y axis forward by 10 mm at 5000 mm/min"),
            fmt::format(fmt::runtime(TR("move Z -1 - will move the Z axis down by 1mm at {} mm/min (default Z speed)")),
                        settings.get_string("z_feedrate")),
            TR("Common amounts are in the tabcomplete list.")};
      },
      [](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        // Which argument the cursor is in: 1 is the axis, 2 the distance. The feed rate gets no
        // suggestions.
        int argn = completing_argument(line);
        if (argn == 1) {
          std::vector<std::string> out;
          // Each suggestion ends in a blank so that the distance can be typed right away. Case is
          // ignored: "x" offers "X ".
          for (const char* a : {"X ", "Y ", "Z ", "E "})
            if (to_lower(a).rfind(to_lower(text), 0) == 0) out.push_back(a);
          return out;
        }
        // Distances are offered only once part of one is typed, such as "-" or "1"; a blank at the
        // end of the line offers nothing.
        if (argn == 2 && !text.empty() && line.back() != ' ') {
          static const std::vector<std::string> amounts = {"-100", "-10",  "-1",   "-0.1", "100", "10",  "1",    "0.1",
                                                           "-50",  "-5",   "-0.5", "50",   "5",   "0.5", "-200", "-20",
                                                           "-2",   "-0.2", "200",  "20",   "2",   "0.2"};
          return filter_prefix(amounts, text);
        }
        return {};
      });
  // the defaults the help shows are the settings the commands use
  auto extrusion_help = [this](bool reverse) {
    // `reverse` is captured by value because the help runs long after this outer call has
    // returned.
    return [this, reverse] {
      const std::string length = settings.get_string("default_extrusion"), feed = settings.get_string("e_feedrate");
      if (reverse)
        return std::vector<std::string>{
            fmt::format(fmt::runtime(TR("Reverses the extruder, {} mm by default, or the number of mm given as a "
                                        "parameter")),
                        length),
            fmt::format(fmt::runtime(TR("reverse - reverses {} mm of filament at {} mm/min")), length, feed),
            fmt::format(fmt::runtime(TR("reverse 20 - reverses 20 mm of filament at {} mm/min")), feed),
            TR("reverse 10 210 - reverses 10 mm of filament at 210 mm/min (3.5 mm/s)"),
            fmt::format(fmt::runtime(TR("reverse -5 - EXTRUDES 5 mm of filament at {} mm/min")), feed),
            TR("A length or speed that is not a number is reported, and the default is used in its place.")};
      return std::vector<std::string>{
          fmt::format(fmt::runtime(TR("Extrudes a length of filament, {} mm by default, or the number of mm given as a "
                                      "parameter")),
                      length),
          fmt::format(fmt::runtime(TR("extrude - extrudes {} mm of filament at {} mm/min")), length, feed),
          fmt::format(fmt::runtime(TR("extrude 20 - extrudes 20 mm of filament at {} mm/min")), feed),
          fmt::format(fmt::runtime(TR("extrude -5 - REVERSES 5 mm of filament at {} mm/min")), feed),
          TR("extrude 10 210 - extrudes 10 mm of filament at 210 mm/min (3.5 mm/s)"),
          TR("A length or speed that is not a number is reported, and the default is used in its place.")};
    };
  };
  add(
      "extrude", [this](const std::string& a) { do_extrude(a); }, extrusion_help(false));
  add(
      "reverse", [this](const std::string& a) { do_reverse(a); }, extrusion_help(true));
  add(
      "home", [this](const std::string& a) { do_home(a); },
      fixed({"Homes the printer", "home - homes all axes and zeroes the extruder(Using G28 and G92)",
             "home xy - homes x and y axes (Using G28)", "home z - homes z axis only (Using G28)",
             "home e - set extruder position to zero (Using G92)",
             "home xyze - homes all axes and zeroes the extruder (Using G28 and G92)"}));
  // Lists the presets in this fixed order, where the map itself would give ABS before PLA, and
  // skips names it lacks. With a blank as `sep` an entry reads "PLA (185)", with an empty one
  // "PLA(185)".
  auto presets = [](const std::map<std::string, std::string>& m, const char* sep) {
    std::string out;
    for (const char* name : {"PLA", "ABS", "Off"}) {
      auto it = m.find(name);
      if (it == m.end()) continue;
      if (!out.empty()) out += ", ";
      out += std::string(name) + sep + "(" + it->second + ")";
    }
    return out;
  };
  // Makes the completion for either heater. The flag is fixed at registration, but the map is read
  // at each Tab press, so the names offered are the presets held then.
  auto preset_completion = [this](bool bed) -> Completion {
    return [this, bed](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
      if (completing_argument(line) != 1) return {};
      std::vector<std::string> names;
      for (const auto& [n, v] : bed ? bedtemps : temps) names.push_back(n);
      std::vector<std::string> out;
      for (const auto& n : names)
        if (to_lower(n).rfind(to_lower(text), 0) == 0) out.push_back(n);
      return out;
    };
  };
  add(
      "settemp", [this](const std::string& a) { do_settemp(a); },
      [this, presets] {
        return std::vector<std::string>{TR("Sets the hotend temperature to the value entered."),
                                        TR("Enter either a temperature in celsius or one of the following keywords"),
                                        presets(temps, " ")};
      },
      preset_completion(false));
  add(
      "bedtemp", [this](const std::string& a) { do_bedtemp(a); },
      [this, presets] {
        return std::vector<std::string>{TR("Sets the bed temperature to the value entered."),
                                        TR("Enter either a temperature in celsius or one of the following keywords"),
                                        presets(bedtemps, "")};
      },
      preset_completion(true));
  add(
      "tool", [this](const std::string& a) { do_tool(a); },
      fixed({"Switches to the specified tool (e.g. doing tool 1 will emit a T1 G-Code)."}));
  add(
      "off", [this](const std::string& a) { do_off(a); }, fixed({"Turns off everything on the printer"}));
  add(
      "gettemp", [this](const std::string& a) { do_gettemp(a); }, fixed({"Read the extruder and bed temperature."}));
}

}  // namespace ambrel
