// libFuzzer target for both STL readers. The first byte picks the way in: through the
// ASCII/binary decision as for files, or straight into one reader, so each reader sees
// every input shape and not only those the decision hands it. Through the decision, the same
// bytes are also read from a file, which must give the same model or the same error.
#include "ambrel/mesh/stltool.hpp"
#include "ambrel/base/utils.hpp"
#include "fuzz_common.hpp"

#include <cmath>
#include <cstddef>
#include <sstream>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ambrel::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    ambrel::stl model;
    switch (data[0] % 3) {
      case 0: {
        // a file in memory (a regular file to the reader), read in blocks as any file
        static ambrel::fuzz::MemoryFile file("fuzz-stl");
        file.fill(input);
        const std::string& path = file.path;
        std::string file_error, bytes_error;
        ambrel::stl from_file;
        try {
          from_file = ambrel::stl(path);
        } catch (const ambrel::StlError& e) {
          file_error = e.what();
        }
        try {
          model = ambrel::stl::from_bytes(input);
        } catch (const ambrel::StlError& e) {
          bytes_error = e.what();
        }
        // the file's errors name it first
        if (file_error.empty() != bytes_error.empty()) __builtin_trap();
        if (!bytes_error.empty()) {
          if (file_error != path + ": " + bytes_error) __builtin_trap();
          return 0;
        }
        if (from_file.name != model.name || from_file.facets().size() != model.facets().size()) __builtin_trap();
        break;
      }
      case 1:
        model = ambrel::stl::from_ascii(input);
        break;
      default:
        model = ambrel::stl::from_binary(input);
        break;
    }
    // What a caller does next: the box, and writing the model out. Whatever was read must
    // come back unchanged through the ASCII writer and reader.
    (void)model.dims();
    std::ostringstream out;
    model.export_(out);
    const ambrel::stl back = ambrel::stl::from_ascii(out.str());
    if (back.name != model.name || back.facets().size() != model.facets().size()) __builtin_trap();
    auto same = [](const ambrel::Vec3& a, const ambrel::Vec3& b) {
      for (int i = 0; i < 3; ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
      return true;
    };
    for (std::size_t i = 0; i < back.facets().size(); ++i) {
      const auto& f = model.facets()[i];
      const auto& g = back.facets()[i];
      if (!same(f.normal, g.normal)) __builtin_trap();
      for (int k = 0; k < 3; ++k)
        if (!same(f.vertices[k], g.vertices[k])) __builtin_trap();
    }
  } catch (const ambrel::StlError&) {
  }
  return 0;
}
