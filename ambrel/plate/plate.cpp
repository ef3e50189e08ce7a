/*
 * Fits objects onto the bed, gives them unique names and looks after the temporary files that
 * carry a finished plate. The packer's result is written into the objects' offsets first and the
 * same objects are then measured, so the returned fit describes the final positions, turns
 * included. Work files pass through one process-wide registry: making a file enters its path,
 * removing or keeping it takes the path out, and what is still listed at exit is deleted. Failures
 * to make a folder or file are thrown as PlateError, while removal reports by its return value.
 */
#include "ambrel/plate/plate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/mesh/packer.hpp"
#include "ambrel/plate/stl_plate.hpp"
#include "ambrel/plate/message.hpp"

namespace ambrel {

Eigen::Vector2d bed_center(const Bed& bed) { return {bed.width / 2 + bed.offset_x, bed.depth / 2 + bed.offset_y}; }

// A name that ends in a separator is not cut, as nothing would be left of it. "/tmp/Cube.STL"
// becomes "cube.stl".
std::string display_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  std::string base(name);
  // The last path component; both separators count, as names come from any system.
  if (auto slash = base.find_last_of("/\\"); slash != std::string::npos && slash + 1 < base.size())
    base.erase(0, slash + 1);
  base = to_lower(std::move(base));
  if (!taken(base)) return base;
  // The number goes after the extension: with "cube.stl" and "cube.stl(1)" in use the result is
  // "cube.stl(2)". The loop ends when `taken` returns false, so it must not refuse every name.
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = fmt::format("{}({})", base, n);
    if (!taken(candidate)) return candidate;
  }
}

namespace {

using plate_detail::message;

// Room for rounding when a placed box is held against the bed's edges, mm.
constexpr double kFitTolerance = 1e-6;

// The work files this process made and has not yet removed or given away: removed at a normal
// exit, so a window that never loaded its plate leaves nothing in the cache.
class WorkFileRegistry {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  // Runs at static destruction, after main returns or exit() is called; a process that is killed
  // or aborts leaves its files behind.
  ~WorkFileRegistry() {
    for (const std::string& path : paths_) remove_files(path);
  }
  // The file and its companions; whether one of them was there.
  static bool remove_files(const std::string& path) {
    // The error_code overloads report failure without throwing, which the destructor needs.
    std::error_code err;
    bool removed = std::filesystem::remove(path, err);
    // The second remove stands left of || so that it is always carried out; the other way round, a
    // removed STL would short-circuit it and leave the .scad behind.
    if (path.ends_with(".stl")) removed = std::filesystem::remove(scad_path_for(path), err) || removed;
    return removed;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// The local static is built on first use, and that construction is thread-safe; its destructor
// does the cleanup at exit.
WorkFileRegistry& registry() {
  static WorkFileRegistry files;
  return files;
}

}  // namespace

std::string PlateFit::message() const {
  if (fits) return {};
  return fmt::format(fmt::runtime(TR("The arranged plate measures {} x {} mm (x {} to {}, y {} to {}) and does not fit "
                                     "on the bed of {} x {} mm.")),
                     format_number(xmax - xmin), format_number(ymax - ymin), format_number(xmin), format_number(xmax),
                     format_number(ymin), format_number(ymax), format_number(bed_width), format_number(bed_depth));
}

PlateFit plate_fit(const std::vector<const PlatedObject*>& objects, const Bed& bed) {
  PlateFit fit;
  fit.bed_width = bed.width;
  fit.bed_depth = bed.depth;
  if (objects.empty()) return fit;
  // Inverted infinities let the first object set all four edges. An empty plate has to return
  // before this, or they would stay infinite.
  fit.xmin = fit.ymin = std::numeric_limits<double>::infinity();
  fit.xmax = fit.ymax = -std::numeric_limits<double>::infinity();
  for (const PlatedObject* o : objects) {
    const auto& d = o->dims;
    const double r = o->rot * std::numbers::pi / 180, c = std::cos(r), s = std::sin(r);
    // the box's corners about its centre, turned and put at the offsets
    const double hw = (d[1] - d[0]) / 2, hd = (d[3] - d[2]) / 2;
    // Half the width and depth of the upright box round the turned one. A 40 x 20 box has hw 20
    // and hd 10: turned by 90 degrees it gives ex 10 and ey 20, by 45 degrees about 21.21 for
    // both.
    const double ex = std::abs(hw * c) + std::abs(hd * s), ey = std::abs(hw * s) + std::abs(hd * c);
    fit.xmin = std::min(fit.xmin, o->offsets.x() - ex);
    fit.xmax = std::max(fit.xmax, o->offsets.x() + ex);
    fit.ymin = std::min(fit.ymin, o->offsets.y() - ey);
    fit.ymax = std::max(fit.ymax, o->offsets.y() + ey);
  }
  // Cosine and sine of right angles are not exact in floating point, so a box just as wide as the
  // bed could otherwise miss by a rounding error.
  fit.fits = fit.xmin >= bed.offset_x - kFitTolerance && fit.xmax <= bed.offset_x + bed.width + kFitTolerance &&
             fit.ymin >= bed.offset_y - kFitTolerance && fit.ymax <= bed.offset_y + bed.depth + kFitTolerance;
  return fit;
}

PlateFit arrange_with_packer(const std::vector<std::pair<std::string, PlatedObject*>>& objects, const Bed& bed) {
  log_info(TR("Autoplating"));
  Packer packer;
  std::map<std::string, PlatedObject*> by_name;
  for (const auto& [name, object] : objects) {
    const auto& d = object->dims;
    packer.add_rect(std::abs(d[1] - d[0]), std::abs(d[3] - d[2]), name);
    by_name.emplace(name, object);
  }
  Eigen::Vector2d c = bed_center(bed);
  for (const Rect& placed : packer.pack(kAutoplatePadding, Vector2(c.x(), c.y()))) {
    // The packer hands back the name given to add_rect, which leads to the object again. The
    // rectangle's centre can serve as the offsets because they place the box's centre, not its
    // corner.
    auto it = by_name.find(placed.data);
    if (it == by_name.end()) continue;
    Vector2 centre = placed.center();
    it->second->offsets.x() = centre.x;
    it->second->offsets.y() = centre.y;
  }
  std::vector<const PlatedObject*> placed;
  placed.reserve(objects.size());
  for (const auto& entry : objects) placed.push_back(entry.second);
  return plate_fit(placed, bed);
}

std::string work_folder() {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  fs::path cache = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : fs::path(home_dir()) / ".cache";
  fs::path folder = cache / "ambrel" / "plates";
  // Builds the exception but leaves the throwing to the caller.
  auto fail = [&](const std::string& why) -> PlateError {
    return PlateError(message(TR("Could not make the folder {} for the plate: {}"), folder.string(), why));
  };
  std::error_code err;
  fs::create_directories(folder.parent_path(), err);
  if (err) throw fail(err.message());
  // The mode is given at creation, so the folder never exists with wider permissions. One left
  // from an earlier run is accepted here and judged by the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw fail(std::strerror(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test even when it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw fail(TR("it is not a folder."));
  if (st.st_uid != ::geteuid()) throw fail(TR("it belongs to another user."));
  // Mode 0755 masked with 077 leaves 055 and is narrowed; 0700 leaves 0 and skips the call.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) throw fail(std::strerror(errno));
  return folder.string();
}

std::string make_work_file(std::string_view extension, const std::string& folder) {
  const std::string where = folder.empty() ? work_folder() : folder;
  std::string name = fmt::format("{}/plate-XXXXXX{}", where, extension);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkstemps overwrites the six X in place, hence the writable, zero-terminated copy. The suffix
  // length tells it where they end: 4 for ".stl".
  int fd = ::mkstemps(buffer.data(), static_cast<int>(extension.size()));
  if (fd < 0) {
    throw PlateError(message(TR("Could not make a work file in {}: {}"), where, std::strerror(errno)));
  }
  ::close(fd);
  std::string path(buffer.data());
  registry().add(path);
  return path;
}

bool remove_work_file(const std::string& path) {
  // Taken off the list first, so the exit cleanup does not try the path again; a path that was
  // never listed is removed just the same.
  registry().forget(path);
  return WorkFileRegistry::remove_files(path);
}

void keep_work_file(const std::string& path) { registry().forget(path); }

}  // namespace ambrel
