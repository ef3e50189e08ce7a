// The printer's replies the host reads for their content, parsed once into typed records: the
// temperature report, the position report and the line number of a resend request. Detection
// and parsing live here only; the print core, the console, the window and the remote status
// read the records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel {

// ---- temperature report ----

// One sensor of a temperature report, as the firmware wrote its current and target value (either
// may be empty), and the numbers these read as (nothing for an empty or non-finite text).
struct SensorReading {
  std::string current_text, target_text;
  std::optional<double> current() const;
  std::optional<double> target() const;
  bool operator==(const SensorReading&) const = default;
};

// "ok T:210.0 /210.0 B:60.0 /60.0 @:0 B@:0", Marlin's auto-report " T:20.0 /0.0 ..." and the
// lines M109/M190 print while they wait ("T:180.2 E:0 W:?").
struct TemperatureReport {
  // Every sensor by name: T (the active hotend), T0, T1, ... (each hotend), B (bed), C
  // (chamber), P (probe), A (ambient). A later sensor of the same name wins.
  std::map<std::string, SensorReading> sensors;
  // Heater powers by name as written: "@" (the active hotend), "@0", "@1", ..., "B@" (bed).
  std::map<std::string, std::string> powers;
  // A line printed while a heating command waits (it carries "W:").
  bool waiting = false;

  const SensorReading* sensor(std::string_view name) const;
  // Hotend `n`: "T<n>", and for the first hotend a bare "T" when there is no "T0".
  const SensorReading* tool(int n) const;
  const SensorReading* bed() const { return sensor("B"); }
  const SensorReading* chamber() const { return sensor("C"); }
  const SensorReading* probe() const { return sensor("P"); }
  const SensorReading* ambient() const { return sensor("A"); }
  // The power text of hotend `n` ("@<n>", or "@" for the first hotend when there is no "@0").
  std::optional<std::string> tool_power(int n) const;
  std::optional<std::string> bed_power() const;
  bool empty() const { return sensors.empty(); }
};

// Whether a reply is a temperature report: "ok T:" anywhere, or a capital T at the start of a
// word with optional digits and ":".
bool is_temperature_report(std::string_view line);
// The report's sensors, powers and wait mark. Every "<letter><digits>:<value>[<blanks>/<blanks>
// <value>]" at the start of a word is a sensor, the letter one of T, B, C, P and A, with or
// without blanks on either side of the slash.
TemperatureReport parse_temperature_report(std::string_view line);

// ---- position report ----

// The answer to M114 ("X:10.00 Y:20.00 Z:0.30 E:1.00 Count X:800 Y:1600 Z:24"): the first
// readable X, Y and Z, the E before the counts, and the stepper counts when the report has them.
struct PositionReport {
  std::optional<double> x, y, z, e;
  bool has_counts = false;
  std::optional<double> count_x, count_y, count_z;
};

// Whether a reply is a position report: "ok C:" or " Count " in it, or an "X:" and exactly six
// X, Y and Z words (with an optional ":"; a parenthesised comment counts as a word).
bool is_position_report(std::string_view line);
PositionReport parse_position_report(std::string_view line);

// ---- resend request ----

// Line number of a resend request ("Resend: 6", "rs N6", "RESEND N:6"), or nothing: "N:",
// then "N", then ":" become blanks, and the first whole decimal word (optional sign) is the line.
std::optional<long> parse_resend_number(std::string_view reply);

}  // namespace ambrel
