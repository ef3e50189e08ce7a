// The plate: the objects a plater places, in the order they were added (the plate order that
// arranging and export follow), each under a unique display name, with one selected object, and
// the operations of the plater's buttons as plain operations on it. The window draws it and asks
// before clearing; nothing here knows of a window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrel/base/bed.hpp"
#include "ambrel/base/ordered_map.hpp"
#include "ambrel/plate/plated_object.hpp"

namespace ambrel {

// The gap the automatic arrangement leaves between neighbouring objects, mm.
inline constexpr double kAutoplatePadding = 2.0;

// Centre of the bed: (width / 2 + X offset, depth / 2 + Y offset).
Eigen::Vector2d bed_center(const Bed& bed);

// The display name for `name` (its last path component, lower-cased), made unique against the
// names `taken` says are in use by appending "(1)", "(2)", ... to it.
std::string display_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

// Whether the arranged objects lie on the bed: the X/Y box round every object's footprint (its
// box turned by its rot about its centre, at its offsets) against the bed's rectangle.
struct PlateFit {
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;  // the box round the objects, bed coordinates
  double bed_width = 0, bed_depth = 0;
  bool fits = true;  // inside the bed (an empty plate fits)
  // "" when it fits, else the sentence that says by how much it does not.
  std::string message() const;
};

// The fit of objects placed as they stand.
PlateFit plate_fit(const std::vector<const PlatedObject*>& objects, const Bed& bed);

// Packs the objects' X/Y footprints (from dims, their turn not counted) around the bed centre
// with kAutoplatePadding between them, and moves each object's centre (offsets x, y) to its
// place; lift and turn are kept. The names identify the objects (they must be unique). Returns
// whether the packed plate lies on the bed.
PlateFit arrange_with_packer(const std::vector<std::pair<std::string, PlatedObject*>>& objects, const Bed& bed);

// ---- work files: the finished plate handed to the window ----

// The private folder of the plates' work files: $XDG_CACHE_HOME/ambrel/plates (an absolute
// XDG_CACHE_HOME only), else ~/.cache/ambrel/plates; made with mode 0700 when missing, and a
// folder of ours with wider permissions is narrowed to 0700. PlateError when it cannot be made,
// or belongs to another user.
std::string work_folder();

// Makes a new, empty work file of a name no other file has (FOLDER/plate-XXXXXX.EXT, mode 0600,
// made exclusively) and returns its path; an empty folder is work_folder(). The file is removed
// at the program's normal exit unless remove_work_file or keep_work_file says otherwise first.
// PlateError when it cannot be made.
std::string make_work_file(std::string_view extension, const std::string& folder = {});

// Removes a work file and the files the plate writers put beside it (an STL plate's .scad);
// false when there was nothing to remove.
bool remove_work_file(const std::string& path);

// Keeps a work file past the program's exit (it is the caller's to remove).
void keep_work_file(const std::string& path);

// Owns a work file: removes it (with its companions) when it goes.
class WorkFile {
 public:
  WorkFile() = default;
  explicit WorkFile(std::string path) : path_(std::move(path)) {}
  WorkFile(WorkFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFile& operator=(WorkFile&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  ~WorkFile() { reset(); }
  const std::string& path() const { return path_; }
  // Gives the file up without removing it.
  std::string release() { return std::exchange(path_, {}); }
  void reset() {
    if (!path_.empty()) remove_work_file(std::exchange(path_, {}));
  }

 private:
  std::string path_;
};

template <class T>
class Plate {
 public:
  using Map = InsertionOrderedMap<std::string, T>;

  explicit Plate(Bed bed = default_build_dimensions) : bed_(std::move(bed)) {}

  const Bed& bed() const { return bed_; }
  void set_bed(const Bed& bed) { bed_ = bed; }

  const Map& models() const { return models_; }
  bool empty() const { return models_.empty(); }
  std::size_t size() const { return models_.size(); }
  T* find(const std::string& name) {
    auto it = models_.find(name);
    return it == models_.end() ? nullptr : &it->second;
  }
  const T* find(const std::string& name) const {
    auto it = models_.find(name);
    return it == models_.end() ? nullptr : &it->second;
  }
  // The objects in plate order, seen as T or as one of its bases.
  template <class Base = T>
  std::vector<const Base*> objects() const {
    std::vector<const Base*> out;
    out.reserve(models_.size());
    for (const auto& entry : models_) out.push_back(&entry.second);
    return out;
  }

  // Adds the object under a display name made from `name` and selects it; returns that name.
  std::string add_model(std::string_view name, T object) {
    std::string shown = display_name(name, [this](const std::string& n) { return models_.contains(n); });
    models_.insert({shown, std::move(object)});
    selected_ = shown;
    return shown;
  }
  // Puts a new object in place of the one named (cut, rebase), keeping its name and place in
  // the plate order; false when there is none of that name.
  bool replace(const std::string& name, T object) {
    T* slot = find(name);
    if (!slot) return false;
    *slot = std::move(object);
    return true;
  }

  const std::optional<std::string>& selected_name() const { return selected_; }
  T* selected() { return selected_ ? find(*selected_) : nullptr; }
  const T* selected() const { return selected_ ? find(*selected_) : nullptr; }
  // Selects the object named (false, selection unchanged, when there is none).
  bool select(const std::string& name) {
    if (!models_.contains(name)) return false;
    selected_ = name;
    return true;
  }

  // The buttons and mouse hooks; each is false when nothing is selected.
  // Moves the selected object by (dx, dy) mm.
  bool move_shape(double dx, double dy) {
    T* o = selected();
    if (!o) return false;
    o->offsets.x() += dx;
    o->offsets.y() += dy;
    return true;
  }
  // Turns the selected object by `angle` degrees about its box centre.
  bool rotate_shape(double angle) {
    T* o = selected();
    if (!o) return false;
    o->rot += angle;
    return true;
  }
  // "Put at Center": the selected object's centre on the bed centre, its lift kept.
  bool center() {
    T* o = selected();
    if (!o) return false;
    Eigen::Vector2d c = bed_center(bed_);
    o->offsets.x() = c.x();
    o->offsets.y() = c.y();
    return true;
  }
  // "Snap to Zero": lifts (or lowers) the selected object so that its lowest point rests on
  // the bed.
  bool snap() {
    T* o = selected();
    if (!o) return false;
    o->offsets.z() = -o->dims[4];
    return true;
  }
  // "Delete": removes the selected object and selects the last one left (none when the plate
  // is then empty).
  bool delete_selected() {
    if (!selected()) return false;
    models_.erase(*selected_);
    if (models_.empty())
      selected_.reset();
    else
      selected_ = (models_.end() - 1)->first;
    return true;
  }
  // "Clear All" once the user agreed.
  void clear() {
    models_.clear();
    selected_.reset();
  }

  // "Auto Arrange" with the packer; says whether the packed plate lies on the bed (the window
  // shows the message of one that does not as a warning).
  PlateFit autoplate() {
    std::vector<std::pair<std::string, PlatedObject*>> all;
    all.reserve(models_.size());
    for (auto& entry : models_) all.emplace_back(entry.first, &entry.second);
    return arrange_with_packer(all, bed_);
  }
  // Whether the objects lie on the bed as they stand.
  PlateFit fit() const { return plate_fit(objects<PlatedObject>(), bed_); }

 private:
  Bed bed_;
  Map models_;
  std::optional<std::string> selected_;
};

}  // namespace ambrel
