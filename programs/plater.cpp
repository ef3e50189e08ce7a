// plater: the platers without a window. Loads models or sliced files, arranges them on the bed
// with the packer and writes the plate.
//   plater stl -o PLATE.stl [--bed WxD] [--copies N] MODEL.stl|PLATE.scad ...
//       the merged binary STL and its OpenSCAD plate file (PLATE_stl.scad) beside it
//   plater gcode -o MERGED.gcode [--bed WxD] FILE.gcode ...
//       the sliced files merged layer by layer, each at its arranged place
// Exit status: 0 when the plate was written, 1 when a file could not be read or written or the
// plate does not fit on the bed, 2 for a command line that cannot be used.
#include <fmt/format.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ambrel/base/utils.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/gcode_plate.hpp"
#include "ambrel/plate/plate.hpp"
#include "ambrel/plate/stl_plate.hpp"

using namespace ambrel;

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
// The most copies of each model one command makes.
constexpr long long kMaxCopies = 1000;

template <typename... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

void print_usage(std::FILE* to) {
  fmt::print(to, "{}\n",
             TR("usage: plater stl -o PLATE.stl [--bed WxD] [--copies N] MODEL.stl|PLATE.scad ...\n"
                "       plater gcode -o MERGED.gcode [--bed WxD] FILE.gcode ...\n"
                "\n"
                "Arranges the objects on the bed with the packer and writes the plate: for stl, one\n"
                "binary STL file with its OpenSCAD plate file beside it (PLATE_stl.scad); for gcode,\n"
                "the sliced files merged layer by layer.\n"
                "\n"
                "  -o FILE       the file to write\n"
                "  --bed WxD     the bed's width and depth in mm (default 200x200)\n"
                "  --copies N    places every model N times (stl only; default 1)\n"
                "  --help        shows this text"));
}

// A command line that cannot be used: said, with the usage, and exit status 2.
int usage_error(const std::string& why) {
  fmt::print(stderr, "plater: {}\n", why);
  print_usage(stderr);
  return kExitUsage;
}

int failure(const std::string& why) {
  fmt::print(stderr, "plater: {}\n", why);
  return kExitError;
}

struct Options {
  std::string mode, output;
  Bed bed = default_build_dimensions;
  long long copies = 1;
  std::vector<std::string> inputs;
};

// WIDTHxDEPTH with positive sizes, or nothing.
std::optional<Bed> parse_bed(const std::string& text) {
  static const std::regex form("([0-9]+(?:\\.[0-9]+)?)[xX]([0-9]+(?:\\.[0-9]+)?)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  auto w = parse_double(m[1].str()), d = parse_double(m[2].str());
  if (!w || !d || *w <= 0 || *d <= 0) return std::nullopt;
  Bed bed = default_build_dimensions;
  bed.width = *w;
  bed.depth = *d;
  return bed;
}

bool has_extension(const std::string& path, std::string_view extension) {
  return to_lower(path).ends_with(extension);
}

// The plate's objects in plate order, or a message for a plate that does not fit.
template <class T>
std::optional<std::string> arrange(Plate<T>& plate) {
  PlateFit fit = plate.autoplate();
  if (fit.fits) return std::nullopt;
  return fit.message();
}

int plate_stl(const Options& o) {
  Plate<MeshObject> plate(o.bed);
  for (const std::string& path : o.inputs) {
    const bool scad = has_extension(path, ".scad");
    if (!scad && !has_extension(path, ".stl"))
      return failure(message(TR("{} is neither an STL file (.stl) nor an OpenSCAD plate file (.scad)."), path));
    for (long long copy = 0; copy < o.copies; ++copy) {
      try {
        if (scad) {
          if (load_scad(plate, path).empty())
            return failure(message(TR("The plate file {} places no object."), path));
        } else {
          std::error_code err;
          if (!std::filesystem::exists(path, err))
            return failure(message(TR("Could not load {}: there is no such file."), path));
          load_stl(plate, path);
        }
      } catch (const std::exception& e) {
        return failure(message(TR("Could not load {}: {}"), path, e.what()));
      }
    }
  }
  if (auto why = arrange(plate)) return failure(*why);
  export_stl_plate(plate.objects<MeshObject>(), o.output);
  return 0;
}

int plate_gcode(const Options& o) {
  Plate<GcodeObject> plate(o.bed);
  for (const std::string& path : o.inputs) {
    try {
      plate.add_model(path, load_gcode_object(path, o.bed));
    } catch (const std::exception& e) {
      return failure(message(TR("Could not load {}: {}"), path, e.what()));
    }
  }
  if (auto why = arrange(plate)) return failure(*why);
  export_combined(plate.objects<GcodeObject>(), o.bed, o.output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  // What the platers report ("Wrote plate to ...") goes to standard output, warnings and errors
  // to standard error.
  set_log_sink([](LogLevel level, std::string_view m) {
    if (level == LogLevel::debug) return;
    if (level == LogLevel::info)
      fmt::print("{}\n", m);
    else
      fmt::print(stderr, "{}\n", format_log_record(level, m));
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      print_usage(stdout);
      return 0;
    }
  if (args.empty()) return usage_error(TR("say what to plate: stl or gcode."));
  Options o;
  o.mode = args[0];
  if (o.mode != "stl" && o.mode != "gcode")
    return usage_error(message(TR("{} is not a kind of plate: say stl or gcode."), o.mode));
  bool copies_given = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-o" || a == "--output") {
      auto v = value();
      if (!v || v->empty()) return usage_error(message(TR("{} needs a file name."), a));
      o.output = *v;
    } else if (a == "--bed") {
      auto v = value();
      std::optional<Bed> bed = v ? parse_bed(*v) : std::nullopt;
      if (!bed)
        return usage_error(message(TR("--bed takes the bed's width and depth in mm, such as 200x200, not {}."),
                                   v ? quoted_excerpt(*v, 40) : std::string(TR("nothing"))));
      o.bed = *bed;
    } else if (a == "--copies") {
      auto v = value();
      std::optional<long long> n = v ? parse_int(*v) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxCopies)
        return usage_error(message(TR("--copies takes a whole number from 1 to {}."), kMaxCopies));
      o.copies = *n;
      copies_given = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(message(TR("{} is not an option."), quoted_excerpt(a, 40)));
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.output.empty()) return usage_error(TR("name the file to write with -o."));
  if (o.inputs.empty()) return usage_error(TR("name at least one file to plate."));
  if (copies_given && o.mode == "gcode") return usage_error(TR("--copies is for STL plates only."));
  try {
    return o.mode == "stl" ? plate_stl(o) : plate_gcode(o);
  } catch (const std::exception& e) {
    // a plate that cannot be written: the message names the file and the reason
    return failure(e.what());
  }
}
