// stlinfo: a thin command-line front to the STL mesh model.
//   stlinfo FILE...              name, facet count and bounding box of each file
//   stlinfo --binary IN OUT      writes IN as a binary STL file
//   stlinfo --ascii IN OUT       writes IN as an ASCII STL file under its solid name
#include "ambrel/mesh/stltool.hpp"
#include "ambrel/base/utils.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

using namespace ambrel;

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

int usage() {
  fmt::print(stderr, "{}\n", TR("usage: stlinfo FILE... | stlinfo --binary IN OUT | stlinfo --ascii IN OUT"));
  return kExitUsage;
}

void describe(const std::string& path, const stl& model) {
  const stl::Box b = model.dims();
  fmt::print("{}: \"{}\", {} {}\n", path, model.name, model.facets().size(), TR("facets"));
  fmt::print("  x {} .. {}  y {} .. {}  z {} .. {}\n", format_number(b[0]), format_number(b[1]), format_number(b[2]),
             format_number(b[3]), format_number(b[4]), format_number(b[5]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Warnings of the reader go to standard error so the report stays clean.
  set_log_sink([](LogLevel level, std::string_view m) {
    if (level != LogLevel::info) fmt::print(stderr, "[{}] {}\n", log_level_name(level), m);
  });
  const std::string_view first = argv[1];
  try {
    if (first == "--binary" || first == "--ascii") {
      if (argc != 4) return usage();
      const stl model(argv[2]);
      const bool binary = first == "--binary";
      emitstl(argv[3], model.facets(), model.name.empty() ? kDefaultExportName : model.name, binary);
      return 0;
    }
    if (first.starts_with("--")) return usage();
    int status = 0;
    for (int i = 1; i < argc; ++i) {
      try {
        describe(argv[i], stl(argv[i]));
      } catch (const StlError& e) {
        fmt::print(stderr, "{}\n", e.what());
        status = kExitError;
      }
    }
    return status;
  } catch (const StlError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return kExitError;
  } catch (const std::exception& e) {
    // the writer's memory (a model too large to assemble), or anything else: said, not an abort
    fmt::print(stderr, "{}\n", e.what());
    return kExitError;
  }
}
