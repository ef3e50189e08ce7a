#include "ambrel/plate/plate.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"
#include "ambrel/base/text.hpp"
#include "ambrel/mesh/packer.hpp"

namespace ambrel {

// Work file names repeat after this many seconds.
constexpr long long kWorkFileCycle = 10000;

Eigen::Vector2d bed_center(const Bed& bed) { return {bed.width / 2 + bed.offset_x, bed.depth / 2 + bed.offset_y}; }

std::string display_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  std::string base(name);
  // The last path component; both separators count, as names come from any system.
  if (auto slash = base.find_last_of("/\\"); slash != std::string::npos && slash + 1 < base.size())
    base.erase(0, slash + 1);
  base = to_lower(std::move(base));
  if (!taken(base)) return base;
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = fmt::format("{}({})", base, n);
    if (!taken(candidate)) return candidate;
  }
}

void arrange_with_packer(const std::vector<std::pair<std::string, PlatedObject*>>& objects, const Bed& bed) {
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
    auto it = by_name.find(placed.data);
    if (it == by_name.end()) continue;
    Vector2 centre = placed.center();
    it->second->offsets.x() = centre.x;
    it->second->offsets.y() = centre.y;
  }
}

std::string work_file_path(const std::string& folder, std::string_view extension,
                           std::chrono::system_clock::time_point now) {
  std::error_code err;
  std::filesystem::create_directories(folder, err);
  if (err)
    throw PlateError(
        fmt::format(fmt::runtime(TR("Could not make the folder {} for the plate: {}")), folder, err.message()));
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}/{}{}", folder, seconds % kWorkFileCycle, extension);
}

}  // namespace ambrel
