/*
 * Keeps a list of spools in memory and writes it back whole, as one line of text, to the host's
 * settings. The constructor and refresh() fill the list by parsing that text, and each successful
 * change ends in save(). Changing a spool erases its entry and appends a new one, so it moves to
 * the end of the list, and lookups by name or extruder take the first match. Operations on the
 * list hold a recursive lock, which lets them call each other. The free functions hold no state
 * and do the filament arithmetic and the wording of the shortfall message.
 */
#include "ambrel/console/spoolmanager.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel {

namespace {
// Comma and blank together: a name with a bare comma, such as "PLA,red", still reads back as one
// piece.
constexpr std::string_view SEPARATOR = ", ";
}

namespace {
// Zero is refused along with NaN and infinity because these values end up as divisors; negative
// numbers pass.
bool usable(double v) { return std::isfinite(v) && v != 0; }
}  // namespace

double filament_length_from_weight(double weight_kg, double diameter_mm, double density) {
  if (!usable(weight_kg) || !usable(diameter_mm) || !usable(density)) return std::numeric_limits<double>::quiet_NaN();
  // 1 kg of 1.75 mm filament at 1.24 g/cm^3 gives about 335284 mm, or 335 m.
  return 4000000.0 * weight_kg / SPOOL_PI / (diameter_mm * diameter_mm) / density;
}

double filament_weight_from_length(double length_mm, double diameter_mm, double density) {
  if (!usable(length_mm) || !usable(diameter_mm) || !usable(density)) return std::numeric_limits<double>::quiet_NaN();
  return length_mm * SPOOL_PI * (diameter_mm * diameter_mm) * density / 4000000.0;
}

std::vector<std::pair<int, double>> filament_per_extruder(const std::vector<double>& per_tool, double total) {
  std::vector<std::pair<int, double>> out;
  // A single entry is ignored in favour of `total`: {120} with a total of 150 gives (0, 150). With
  // {0, 80} both tools are returned, the zero included.
  if (per_tool.size() > 1)
    for (size_t tool = 0; tool < per_tool.size(); ++tool) out.emplace_back(int(tool), per_tool[tool]);
  else
    out.emplace_back(0, total);
  return out;
}

std::string shortfall_message(const SpoolShortfall& s) {
  // The text from TR() meets its arguments only at run time, so it must keep five placeholders
  // that fit them in this order.
  return fmt::format(fmt::runtime(TR("Spool '{}' on Extruder {} has {:.2f} mm of filament left, but the print needs "
                                     "{:.2f} mm ({:.2f} mm more).")),
                     s.name, s.extruder, s.left, s.needed, s.needed - s.left);
}

SpoolManager::SpoolManager(SpoolHost& host) : host_(host) { refresh(); }

std::string SpoolManager::to_text(const std::vector<Spool>& spools) {
  std::string out;
  for (const Spool& s : spools) {
    if (!out.empty()) out += SEPARATOR;
    out += s.name;  // add() only takes names the list can hold
    out += SEPARATOR;
    out += format_number(s.length);
    out += SEPARATOR;
    out += std::to_string(s.extruder);
  }
  return out;
}

std::vector<SpoolManager::Spool> SpoolManager::from_text(const std::string& text) {
  std::vector<std::string> pieces;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t p = text.find(SEPARATOR, start);
      pieces.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + SEPARATOR.size();
    }
  }
  std::vector<Spool> out;
  // Three pieces make a spool: "A, 1000, 0, B, 500, -1" gives two. The bound keeps pieces[i + 2]
  // in range, so a tail of one or two pieces makes no entry.
  for (size_t i = 0; i + 3 <= pieces.size(); i += 3) {
    auto len = parse_double(pieces[i + 1]);
    auto ext = parse_int(pieces[i + 2]);
    if (!len || !ext) {
      // a hand-edited list that does not read: keep what did, report the rest once
      log_warning(
          fmt::format(fmt::runtime(TR("Spool list entry \"{}\" could not be read and was skipped")), pieces[i]));
      // The step is still three pieces, so one bad entry does not shift those after it.
      continue;
    }
    out.push_back({pieces[i], *len, int(*ext)});
  }
  return out;
}

void SpoolManager::refresh() {
  auto lock = hold();
  const Setting* s = host_.host_settings().find("spool_list");
  spools_ = s ? from_text(value_to_text(s->value())) : std::vector<Spool>{};
}

void SpoolManager::save() { host_.set("spool_list", to_text(spools_)); }

std::vector<SpoolManager::Spool>::iterator SpoolManager::find_name(const std::string& name) {
  return std::find_if(spools_.begin(), spools_.end(), [&](const Spool& s) { return s.name == name; });
}

bool SpoolManager::valid_name(const std::string& name) {
  // The explicit length 3 puts the NUL character into the searched set; a plain literal would end
  // before it.
  return name.find(SEPARATOR) == std::string::npos && name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

void SpoolManager::add(const std::string& name, double length) {
  auto lock = hold();
  if (!valid_name(name)) {
    // the stored list has no escaping: such a name would split into other entries
    log_error(TR("A spool name cannot hold a comma followed by a blank, or a line break."));
    return;
  }
  spools_.push_back({name, length, -1});
  save();
}

void SpoolManager::load(const std::string& name, int extruder) {
  auto lock = hold();
  // Runs before the search because unload() erases and appends, which would invalidate an
  // iterator. The extruder is therefore emptied even when `name` is unknown.
  unload(extruder);
  auto it = find_name(name);
  if (it == spools_.end()) return;
  Spool s = *it;
  spools_.erase(it);
  s.extruder = extruder;
  spools_.push_back(s);
  save();
}

void SpoolManager::remove(const std::string& name) {
  auto lock = hold();
  auto it = find_name(name);
  if (it == spools_.end()) return;
  spools_.erase(it);
  save();
}

void SpoolManager::unload(int extruder) {
  auto lock = hold();
  auto it = std::find_if(spools_.begin(), spools_.end(), [&](const Spool& s) { return s.extruder == extruder; });
  if (it == spools_.end()) return;
  Spool s = *it;
  spools_.erase(it);
  s.extruder = -1;
  spools_.push_back(s);
  save();
}

std::optional<int> SpoolManager::isLoaded(const std::string& name) const {
  auto lock = hold();
  for (const Spool& s : spools_)
    if (s.name == name) return s.extruder;
  return std::nullopt;
}

// A listed but unloaded spool yields -1, which is still a value, so it counts.
bool SpoolManager::isListed(const std::string& name) const { return isLoaded(name).has_value(); }

std::optional<std::string> SpoolManager::getSpoolName(int extruder) const {
  auto lock = hold();
  for (const Spool& s : spools_)
    if (s.extruder == extruder) return s.name;
  return std::nullopt;
}

double SpoolManager::getRemainingFilament(int extruder) const {
  auto lock = hold();
  for (const Spool& s : spools_)
    if (s.extruder == extruder) return s.length;
  return std::numeric_limits<double>::quiet_NaN();
}

int SpoolManager::editLength(double increment, const std::optional<std::string>& name, int extruder) {
  auto lock = hold();
  std::vector<Spool>::iterator it;
  if (name)
    it = find_name(*name);
  else if (extruder != -1)
    it = std::find_if(spools_.begin(), spools_.end(), [&](const Spool& s) { return s.extruder == extruder; });
  else
    return -1;
  if (it == spools_.end()) return -2;
  Spool s = *it;
  spools_.erase(it);
  // A negative increment uses filament up: 1000 with -250 becomes 750.
  spools_.push_back({s.name, s.length + increment, -1});
  if (s.extruder >= 0) {
    spools_.back().extruder = s.extruder;  // loaded again to its extruder (nothing else is there)
  }
  save();
  return 0;
}

int SpoolManager::getExtruderCount() const {
  // Reads only the host's setting and not the list, hence no lock; a missing setting counts as one
  // extruder.
  const Setting* s = host_.host_settings().find("extruders");
  return s ? int(value_as_int(s->value(), 1)) : 1;
}

std::vector<std::pair<std::string, double>> SpoolManager::getSpoolList() const {
  auto lock = hold();
  std::vector<std::pair<std::string, double>> out;
  for (const Spool& s : spools_) out.emplace_back(s.name, s.length);
  return out;
}

std::vector<SpoolShortfall> SpoolManager::shortfalls(const std::vector<std::pair<int, double>>& needs) const {
  // Held across both lookups, so the name and the length come from the same spool.
  auto lock = hold();
  std::vector<SpoolShortfall> out;
  for (const auto& [extruder, needed] : needs) {
    // Written as a negation so that a NaN need is skipped too.
    if (!(needed > 0)) continue;
    auto name = getSpoolName(extruder);
    if (!name) continue;
    double left = getRemainingFilament(extruder);
    if (needed > left) out.push_back({extruder, *name, needed, left});
  }
  return out;
}

}  // namespace ambrel
