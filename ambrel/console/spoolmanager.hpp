// The filament spool store: names, filament left and the extruder each spool is loaded to,
// kept in the host's `spool_list` setting as "name, length, extruder, name, ...".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ambrel {

class Settings;

// The filament arithmetic of a spool, shared by the console and the spool windows: the length
// of filament a spool of a given weight holds, and back, for a round filament of a diameter
// and a density. Lengths and diameters in mm, weights in kg, densities in g/cm^3; the volume
// of 1 kg at 1 g/cm^3 is 10^6 mm^3, and the area of the cross-section pi d^2 / 4, hence the
// 4 000 000. Both answer NaN unless every argument is a non-zero number.
inline constexpr double SPOOL_PI = 3.14159265359;
double filament_length_from_weight(double weight_kg, double diameter_mm, double density);
double filament_weight_from_length(double length_mm, double diameter_mm, double density);

// What a program takes from each extruder, the way a finished print is booked on the spools:
// the per-extruder lengths when the program uses more than one extruder, else its whole
// length from extruder 0.
std::vector<std::pair<int, double>> filament_per_extruder(const std::vector<double>& per_tool, double total);

// A loaded spool that holds less filament than a print needs from its extruder.
struct SpoolShortfall {
  int extruder = 0;
  std::string name;
  double needed = 0;  // mm the print takes from the extruder
  double left = 0;    // mm on the spool
};
// "Spool 'X' on Extruder 0 has 100.00 mm of filament left, but the print needs 250.00 mm
// (150.00 mm more)."
std::string shortfall_message(const SpoolShortfall& shortfall);

// What the store needs from its host: the settings and the `set` command that stores a value
// and writes it into the configuration file.
class SpoolHost {
 public:
  virtual ~SpoolHost() = default;
  virtual Settings& host_settings() = 0;
  virtual void set(const std::string& name, const std::string& text) = 0;
};

class SpoolManager {
 public:
  struct Spool {
    std::string name;
    double length = 0;  // mm left
    int extruder = -1;  // -1: not loaded
  };

  explicit SpoolManager(SpoolHost& host);

  // Every operation takes the store's lock (the print thread charges the spools while commands
  // edit them). A caller that checks and then changes, or reads `spools()`, holds the store
  // for the whole sequence; the lock is recursive, so the operations can still be called.
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(mutex_); }

  // Re-reads the list from the setting (the setting is the truth).
  void refresh();
  // Refuses (with an error) a name that is not valid_name.
  void add(const std::string& name, double length);
  void load(const std::string& name, int extruder);
  void remove(const std::string& name);
  void unload(int extruder);
  // Extruder of the first spool of that name (-1 when not loaded), nothing when unknown.
  std::optional<int> isLoaded(const std::string& name) const;
  bool isListed(const std::string& name) const;
  std::optional<std::string> getSpoolName(int extruder) const;
  // Length of the spool on that extruder, NaN when none is loaded.
  double getRemainingFilament(int extruder) const;
  // Adds `increment` to a spool found by name, else by extruder: 0 done, -1 neither given,
  // -2 no such spool.
  int editLength(double increment, const std::optional<std::string>& name = std::nullopt, int extruder = -1);
  int getExtruderCount() const;
  size_t getSpoolCount() const {
    auto lock = hold();
    return spools_.size();
  }
  std::vector<std::pair<std::string, double>> getSpoolList() const;
  // The loaded spools that hold less than `needs` (extruder, mm) takes from them, in the
  // order of `needs`. An extruder without a spool, or a need of nothing, is never short.
  std::vector<SpoolShortfall> shortfalls(const std::vector<std::pair<int, double>>& needs) const;
  // Only while the store is held.
  const std::vector<Spool>& spools() const { return spools_; }

  // The stored form and its reading.
  static std::string to_text(const std::vector<Spool>& spools);
  static std::vector<Spool> from_text(const std::string& text);
  // A name the stored form can hold: no ", " (its separator), no line break.
  static bool valid_name(const std::string& name);

 private:
  void save();
  std::vector<Spool>::iterator find_name(const std::string& name);
  SpoolHost& host_;
  mutable std::recursive_mutex mutex_;
  std::vector<Spool> spools_;
};

}  // namespace ambrel
