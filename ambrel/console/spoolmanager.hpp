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
