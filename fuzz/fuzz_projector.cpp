// libFuzzer target for the projector job readers. The first byte picks the way in, the rest is
// the file: an SVG job, a 3DLP or an SL1 archive (written to a file, as the readers take paths),
// an image header, or an SVG layer document as the renderer's check sees it. What a reader accepts
// must hold up afterwards: every layer of an SVG job passes the renderer's check, every layer of
// an archive lies in the job's private folder, which is gone with the job, and a header reads the
// same from memory as from a file.
//
// Seeds: the fixtures, each behind its selector byte, e.g.
//   mkdir seeds; for f in 0:cube20_slic3r.svg 1:cube20.3dlp.zip 2:cube20.sl1; do
//     { printf "\\$(printf %o ${f%%:*})"; cat ../shared/fixtures/${f#*:}; } > seeds/${f#*:}; done
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ambrel/base/utils.hpp"
#include "ambrel/projector/images.hpp"
#include "ambrel/projector/sources.hpp"
#include "fuzz_common.hpp"

using namespace ambrel::projector;
namespace fs = std::filesystem;

namespace {

// A folder of this process for the input files and, as TMPDIR, the jobs' private folders; it is
// removed at exit (the name is never destroyed, as the exit handler runs after static objects).
const std::string& work_dir() {
  static const std::string* dir = [] {
    auto* d = new std::string((fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                              "/ambrel-fuzz-projector-" + std::to_string(::getpid()));
    fs::create_directories(*d + "/tmp");
    ::setenv("TMPDIR", (*d + "/tmp").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

std::string write_input(const std::string& name, std::string_view data) {
  const std::string path = work_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

void check_archive_job(Expected<LoadedJob> job) {
  if (!job) return;
  if (!job->temp) __builtin_trap();
  const fs::path folder = job->temp->path();
  for (const std::string& layer : job->layers) {
    if (fs::path(layer).parent_path() != folder) __builtin_trap();
    (void)layer_image_problem(layer);
  }
  job = Failure{"done"};
  if (fs::exists(folder)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ambrel::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small bounds, so one input costs little: what the archive may unpack and the free space
  // (a fixed, generous figure instead of the real disk).
  ArchiveLimits limits;
  limits.max_members = 2000;
  limits.max_member_bytes = 4 << 20;
  limits.max_unpacked_bytes = 16 << 20;
  limits.free_space = [](const std::string&) { return std::optional<std::uint64_t>(1ULL << 30); };
  switch (data[0] % 5) {
    case 0: {
      auto job = parse_svg(write_input("job.svg", input));
      if (job)
        for (const std::string& layer : job->layers)
          if (!svg_document_problem(layer).empty()) __builtin_trap();
      break;
    }
    case 1:
      check_archive_job(parse_3DLP_zip(write_input("job.3dlp.zip", input), limits));
      break;
    case 2:
      check_archive_job(parse_sl1(write_input("job.sl1", input), limits));
      break;
    case 3: {
      auto in_memory = image_size(input);
      auto in_file = image_file_size(write_input("image", input));
      if (in_memory.ok() != in_file.ok()) __builtin_trap();
      if (in_memory && (in_memory->width != in_file->width || in_memory->height != in_file->height ||
                        in_memory->pixels != in_file->pixels || in_memory->frames != in_file->frames))
        __builtin_trap();
      break;
    }
    default:
      (void)svg_document_problem(input);
      break;
  }
  return 0;
}
