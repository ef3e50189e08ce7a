// ZIP archives from outside and the private folder they are unpacked into.
//
// An archive is never trusted: before anything is written its members are counted and every
// member name is checked (no absolute path, no ".." part, no symbolic link or device entry). What
// a job unpacks is bounded by what its layers can need: each member by a cap, all of them by a
// cap, by a multiple of their packed size and by a share of the free space of the file system
// the private folder is on. The sizes the archive declares are checked against these bounds
// before anything is written, and while unpacking the bytes actually written are counted again
// (a header may lie) and the free space is read again (others write to the same disk). Members
// are written only directly into the private folder, each file created anew without following
// links; an unpacking that is refused removes what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/projector/result.hpp"

struct zip;  // libzip's archive handle

namespace ambrel::projector {

// What one archive may hold and unpack.
struct ArchiveLimits {
  std::uint64_t max_members = 100000;  // entries in the archive, folders included
  // One member unpacked: a layer of the largest image a projector shows (kMaxImagePixels), four
  // bytes a pixel and uncompressed (BMP, TIFF), with room for its headers.
  std::uint64_t max_member_bytes = (256ULL << 20) + (1ULL << 20);
  std::uint64_t max_unpacked_bytes = 2ULL << 30;  // sum of the members unpacked for one job
  // Unpacked bytes per packed byte over the members unpacked. Layer images are compressed
  // already (a real job unpacks to about 2.5 times its size, a blank PNG layer to 30 times), so
  // only a bomb comes near this; `ratio_floor` bytes are always allowed, whatever the packed size.
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = 1ULL << 20;
  // A job takes at most this share of the free space it finds, and unpacking stops when the free
  // space falls below what the job left free then, or below `min_free_bytes`.
  double max_free_share = 0.5;
  std::uint64_t min_free_bytes = 64ULL << 20;
  std::uint64_t max_config_bytes = 1ULL << 20;  // a configuration member read into memory
  // Reads the free bytes of the file system holding a folder, nothing when it cannot be read;
  // statvfs when not given (a test stands in a disk that others fill).
  std::function<std::optional<std::uint64_t>(const std::string& folder)> free_space;
};

// A private folder (made by mkdtemp, mode 0700) in the system's temporary area. It is removed
// with everything in it when the object is destroyed, and at process exit if it still exists
// then (normal exit without unwinding, e.g. exit() from elsewhere).
class TempDir {
 public:
  // Creates a new folder; a failure says why.
  static Expected<std::unique_ptr<TempDir>> create();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder now (idempotent).
  void remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// One member of an archive, as listed.
struct ZipMember {
  std::uint64_t index = 0;
  std::string name;               // as stored, "/" separated
  std::uint64_t size = 0;         // unpacked size the archive declares
  std::uint64_t packed_size = 0;  // compressed size the archive declares
  bool directory = false;
  // True when the name has no folder part.
  bool top_level() const;
};

// An open, checked archive. Opening lists and checks every member; only then can members be
// read or unpacked.
class ZipArchive {
 public:
  enum class OpenError { None, NotZip, Unreadable, Hostile };

  // Opens `path`. On failure `error` says which kind and `message` why; `display_name` names
  // the file in messages.
  static std::unique_ptr<ZipArchive> open(const std::string& path, const std::string& display_name,
                                          const ArchiveLimits& limits, OpenError& error, std::string& message);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::vector<ZipMember>& members() const { return members_; }
  // The member named exactly `name`, or null.
  const ZipMember* find(const std::string& name) const;
  // A member's whole content, refused when it is larger than `max_bytes`.
  Expected<std::string> read(const ZipMember& member, std::uint64_t max_bytes) const;
  // Decides from a member's leading bytes (up to 16) whether it is unpacked.
  using HeadFilter = std::function<bool(std::string_view head)>;
  // Writes the chosen top-level members into `dir` under their own names, skipping those whose
  // leading bytes `keep` (when given) refuses. The declared sizes are checked against the limits
  // first; while writing, no member may write more than it declared and the free space is read
  // again. A refusal names the member and the limit, and leaves none of the files in `dir`.
  // Returns the files written.
  Expected<std::vector<std::string>> unpack(const std::vector<const ZipMember*>& chosen, const std::string& dir,
                                            const HeadFilter& keep = {}) const;

 private:
  ZipArchive() = default;
  ::zip* zip_ = nullptr;
  std::string display_name_;
  std::uint64_t file_size_ = 0;
  ArchiveLimits limits_;
  std::vector<ZipMember> members_;
};

// Why a member name may not be unpacked (absolute, a ".." component, a control character); empty when it is fine.
std::string member_name_problem(const std::string& name);

}  // namespace ambrel::projector
