/*
 * Lists the members of a zip job, refuses archives whose names, types or sizes are unacceptable,
 * and copies chosen members into memory or into a folder within fixed bounds. open() fills the
 * member list once; read() and unpack() then address members by the index recorded there, so a
 * member must come from the same archive. Sizes are checked twice, first as the headers declare
 * them and then as bytes are counted. Temporary folders are entered in one process-wide table,
 * which their owners and an exit handler both clear. Failures come back as values, and each
 * function that drives libzip turns standard exceptions into such a value.
 */
#include "ambrel/projector/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <map>
#include <system_error>

#include "ambrel/base/i18n.hpp"
#include "ambrel/base/log.hpp"

namespace fs = std::filesystem;

namespace ambrel::projector {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Folders still alive, removed by the exit handler. The handler is installed with the first
// folder; it runs after main returns, when the owners may already be gone or never unwound.
struct LiveDirs {
  // Guards paths; creation, removal and the exit handler all take it.
  std::mutex mutex;
  std::map<std::string, pid_t> paths;  // folder -> the process that made it
};

LiveDirs& live_dirs() {
  static LiveDirs* dirs = new LiveDirs;  // never destroyed: the exit handler may run after statics die
  return *dirs;
}

void remove_tree(const std::string& path) {
  // File system errors land in ec and are dropped, since the destructor and the exit handler have
  // no caller to report them to.
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links themselves, never what they point to
}

void remove_live_dirs_at_exit() {
  LiveDirs& dirs = live_dirs();
  std::lock_guard lock(dirs.mutex);
  // A forked child that exits without exec must not take its parent's folders with it.
  for (const auto& [path, owner] : dirs.paths)
    if (owner == ::getpid()) remove_tree(path);
  // In a forked child this also forgets the parent's entries, but only in the child's copy of the
  // table.
  dirs.paths.clear();
}

// Size of the copy buffers in read() and unpack(). It must not be smaller than kHeadBytes, because
// unpack() gathers the leading bytes in the same buffer.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Leading bytes of a member shown to the unpacking filter (more than any image signature).
constexpr std::size_t kHeadBytes = 16;

}  // namespace

// ---- TempDir ----

Expected<std::unique_ptr<TempDir>> TempDir::create() {
  std::error_code ec;
  // On POSIX this follows TMPDIR and sets ec when the result is not a usable folder; /tmp then
  // takes its place.
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X characters in place, so after the call templ holds the real
  // folder name.
  std::string templ = (base / "ambrel-job-XXXXXX").string();
  if (!mkdtemp(templ.data()))  // mkdtemp makes the folder with mode 0700
    return Failure{message(TR("Cannot create a temporary folder in {}: {}"), base.string(), errno_text(errno))};
  static std::once_flag installed;
  std::call_once(installed, [] { std::atexit(remove_live_dirs_at_exit); });
  {
    // The folder is registered before the TempDir is built, so if that allocation throws, the exit
    // handler still removes the folder.
    LiveDirs& dirs = live_dirs();
    std::lock_guard lock(dirs.mutex);
    dirs.paths.emplace(templ, ::getpid());
  }
  return std::unique_ptr<TempDir>(new TempDir(templ));
}

TempDir::~TempDir() { remove(); }

// May be called repeatedly: an empty path_ marks a folder already removed. The tree goes before
// its table entry, so an exit between the two steps is still covered, and path_ is cleared last
// because the erase needs it.
void TempDir::remove() {
  if (path_.empty()) return;
  remove_tree(path_);
  LiveDirs& dirs = live_dirs();
  std::lock_guard lock(dirs.mutex);
  dirs.paths.erase(path_);
  path_.clear();
}

// ---- member names ----

bool ZipMember::top_level() const { return name.find_first_of("/\\") == std::string::npos; }

// Returns an empty string for an acceptable name, otherwise a clause without a full stop, which
// open() sets into its own sentence.
std::string member_name_problem(const std::string& name) {
  if (name.empty()) return TR("a member has an empty name");
  // Backslashes count as separators too: archives made on Windows may use them.
  if (name.front() == '/' || name.front() == '\\') return message(TR("the member \"{}\" has an absolute path"), name);
  // Catches drive names such as "C:x" as well as "C:/x"; whatever the first character is, a colon
  // in second place is refused.
  if (name.size() >= 2 && name[1] == ':') return message(TR("the member \"{}\" has an absolute path"), name);
  std::size_t start = 0;
  // Compares whole pieces between separators: "a/../b" yields "a" and then "..", and is refused,
  // while "a..b" is a single piece and passes. After a trailing separator start equals the size,
  // which gives one last empty piece and then ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return message(TR("the member \"{}\" leads out of its folder (\"..\")"), name);
    start = end + 1;
  }
  // The bytes are taken as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would
  // be negative and count as control characters.
  for (unsigned char c : name)
    if (c < 0x20) return message(TR("the member \"{}\" has a control character in its name"), name);
  return {};
}

// ---- ZipArchive ----

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path, const std::string& display_name,
                                             const ArchiveLimits& limits, OpenError& error, std::string& why) try {
  error = OpenError::None;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // For NotZip, why keeps libzip's bare text; for Unreadable it becomes a whole sentence naming
    // the archive.
    error = (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) ? OpenError::NotZip : OpenError::Unreadable;
    if (error == OpenError::Unreadable) why = message(TR("Cannot read {}: {}"), display_name, why);
    return nullptr;
  }
  std::unique_ptr<ZipArchive> archive(new ZipArchive);
  // From here the archive owns the handle, so every early return below closes it through the
  // destructor.
  archive->zip_ = za;
  archive->display_name_ = display_name;
  archive->limits_ = limits;
  struct stat file;
  // A failed stat gives 0, which makes the packed size in unpack() 0 as well and leaves
  // ratio_floor as the ratio bound.
  archive->file_size_ = ::stat(path.c_str(), &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;

  zip_int64_t count = zip_get_num_entries(za, 0);
  // Tested before the reserve below, so that allocation is bounded by max_members.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_members) {
    error = OpenError::Hostile;
    why = message(TR("{} holds {} members, more than the {} a job may have."), display_name, count, limits.max_members);
    return nullptr;
  }
  archive->members_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      error = OpenError::Hostile;
      why = message(TR("{} has a member that cannot be read."), display_name);
      return nullptr;
    }
    ZipMember m;
    m.index = static_cast<std::uint64_t>(i);
    m.name = st.name;
    // unpack() budgets with both sizes before it writes anything, so a member lacking either
    // cannot be accepted.
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      error = OpenError::Hostile;
      why = message(TR("{} is refused: the member \"{}\" declares no size."), display_name, m.name);
      return nullptr;
    }
    m.size = st.size;
    m.packed_size = st.comp_size;
    m.directory = !m.name.empty() && m.name.back() == '/';
    std::string problem = member_name_problem(m.name);
    if (problem.empty()) {
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
          opsys == ZIP_OPSYS_UNIX) {
        // Unix archivers keep the file mode in the upper 16 bits: 0xA1FF0000 shifts to octal
        // 120777, and the mask leaves 120000, a symbolic link. A type of 0 means no type was
        // recorded, and such a member is accepted.
        mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
        if (type == S_IFLNK)
          problem = message(TR("the member \"{}\" is a symbolic link"), m.name);
        else if (type != 0 && type != S_IFREG && type != S_IFDIR)
          problem = message(TR("the member \"{}\" is not a plain file"), m.name);
      }
    }
    // One bad member refuses the whole archive, even if the caller would not have chosen it.
    if (!problem.empty()) {
      error = OpenError::Hostile;
      why = message(TR("{} is refused: {}."), display_name, problem);
      return nullptr;
    }
    archive->members_.push_back(std::move(m));
  }
  return archive;
} catch (const std::exception& e) {
  // The locals are already destroyed when a function-level handler runs, so only the parameters
  // can be used here.
  error = OpenError::Unreadable;
  why = message(TR("Cannot read {}: {}"), display_name, e.what());
  return nullptr;
}

ZipArchive::~ZipArchive() {
  // zip_discard closes the handle without trying to write anything back to the file.
  if (zip_) zip_discard(zip_);
}

// Searches in archive order, so the first of two equal names is found. The pointer leads into the
// archive's own list and must not outlive it.
const ZipMember* ZipArchive::find(const std::string& name) const {
  for (const ZipMember& m : members_)
    if (m.name == name) return &m;
  return nullptr;
}

Expected<std::string> ZipArchive::read(const ZipMember& member, std::uint64_t max_bytes) const try {
  // A cheap refusal on the declared size; the count in the loop below holds even when the header
  // understates it.
  if (member.size > max_bytes)
    return Failure{
        message(TR("The member \"{}\" of {} is larger than {} bytes."), member.name, display_name_, max_bytes)};
  zip_file_t* zf = zip_fopen_index(zip_, member.index, 0);
  if (!zf)
    return Failure{
        message(TR("Cannot read the member \"{}\" of {}: {}"), member.name, display_name_, zip_strerror(zip_))};
  std::string out;
  char buf[kCopyChunk];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      // The text belongs to the open member, so it is copied before zip_fclose.
      std::string reason = zip_file_strerror(zf);
      zip_fclose(zf);
      return Failure{message(TR("Cannot read the member \"{}\" of {}: {}"), member.name, display_name_, reason)};
    }
    if (n == 0) break;
    // Checked before appending, so out does not grow past max_bytes; a member of exactly max_bytes
    // is accepted.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      zip_fclose(zf);
      return Failure{
          message(TR("The member \"{}\" of {} is larger than {} bytes."), member.name, display_name_, max_bytes)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(zf);
  return out;
} catch (const std::exception& e) {
  return Failure{message(TR("Cannot read the member \"{}\" of {}: {}"), member.name, display_name_, e.what())};
}

namespace {

// Which bound a job's unpacked size meets first.
enum class Bound { Total, Ratio, FreeSpace };

std::optional<std::uint64_t> statvfs_free(const std::string& folder) {
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000 bytes.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  // Sticks at the maximum, since a wrapped product would give a far too small cap and refuse a
  // good job.
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The free space is read again after this many bytes written.
constexpr std::uint64_t kFreeSpaceCheckBytes = 4ULL << 20;

}  // namespace

// Returns the paths written, in the order of chosen, without the members that keep turned away.
// The folder dir must already exist.
Expected<std::vector<std::string>> ZipArchive::unpack(const std::vector<const ZipMember*>& chosen,
                                                      const std::string& dir, const HeadFilter& keep) const try {
  auto free_space = [&]() -> std::optional<std::uint64_t> {
    return limits_.free_space ? limits_.free_space(dir) : statvfs_free(dir);
  };
  // messages name the temporary area the private folder is in
  const std::string area = fs::path(dir).parent_path().string();
  const auto free_at_start = free_space();
  if (!free_at_start)
    return Failure{message(TR("Cannot unpack {}: the free space in {} cannot be read."), display_name_, area)};

  // The bound on the whole job: the fixed cap, a multiple of the packed size (never more than
  // the file holds: members may share their packed data), and a share of the free space that
  // still leaves the file system its reserve.
  std::uint64_t packed = 0;
  for (const ZipMember* m : chosen) packed += std::min(m->packed_size, file_size_);
  // In a 10 MB file, three members each claiming the same 8 MB of packed data add up to 24 MB and
  // count as 10 MB.
  packed = std::min(packed, file_size_);
  // The floor lets small, highly compressible jobs through: 1000 packed bytes at a ratio of 100
  // allow 100000 bytes, or ratio_floor if that is larger.
  const std::uint64_t ratio_cap = std::max(limits_.ratio_floor, saturating_product(packed, limits_.max_ratio));
  const double share = std::clamp(limits_.max_free_share, 0.0, 1.0);
  std::uint64_t free_cap = static_cast<std::uint64_t>(static_cast<double>(*free_at_start) * share);
  // Tested first because the unsigned subtraction below would wrap. With 10 GB free, a share of
  // 0.5 and a reserve of 8 GB, the cap is the smaller of 5 and 2, so 2 GB.
  if (*free_at_start < limits_.min_free_bytes)
    free_cap = 0;
  else
    free_cap = std::min(free_cap, *free_at_start - limits_.min_free_bytes);
  // The level the free space may not sink below during the copy, whoever uses it up. With 10 GB
  // free, a cap of 5 GB and a reserve of 1 GB it is 5 GB.
  const std::uint64_t free_floor = std::max(limits_.min_free_bytes, *free_at_start - free_cap);
  std::uint64_t limit = limits_.max_unpacked_bytes;
  Bound bound = Bound::Total;
  // The smallest bound wins and is remembered for the message; on a tie the one set earlier stays.
  if (ratio_cap < limit) {
    limit = ratio_cap;
    bound = Bound::Ratio;
  }
  if (free_cap < limit) {
    limit = free_cap;
    bound = Bound::FreeSpace;
  }
  auto too_big = [&](const ZipMember& m) {
    switch (bound) {
      case Bound::Ratio:
        return Failure{message(TR("{} is refused: with the member \"{}\" it unpacks to more than {} bytes, {} times "
                                  "its packed size."),
                               display_name_, m.name, limit, limits_.max_ratio)};
      case Bound::FreeSpace:
        return Failure{message(TR("{} is refused: with the member \"{}\" it unpacks to more than {} bytes, more than "
                                  "the free space in {} can spare."),
                               display_name_, m.name, limit, area)};
      case Bound::Total:
        break;
    }
    return Failure{message(TR("{} is refused: with the member \"{}\" it unpacks to more than {} bytes, more than a "
                              "job may take."),
                           display_name_, m.name, limit)};
  };
  auto member_too_big = [&](const ZipMember& m) {
    return Failure{message(TR("{} is refused: the member \"{}\" unpacks to {} bytes, more than the {} bytes one "
                              "member may take."),
                           display_name_, m.name, m.size, limits_.max_member_bytes)};
  };

  std::uint64_t declared = 0;
  // This pass ends before any file is created, so a job that honestly declares too much writes
  // nothing. Members that keep would later turn away still count here.
  for (const ZipMember* m : chosen) {
    if (!m->top_level() || m->directory)  // callers choose plain top-level files only
      return Failure{message(TR("{} is refused: the member \"{}\" is not a top-level file."), display_name_, m->name)};
    if (m->size > limits_.max_member_bytes) return member_too_big(*m);
    declared += m->size;
    if (declared > limit) return too_big(*m);
  }

  std::vector<std::string> written;
  // A refusal takes back every file this unpacking wrote.
  auto refuse = [&](Failure failure) {
    for (const std::string& file : written) ::unlink(file.c_str());
    return failure;
  };
  std::uint64_t total = 0, next_free_check = 0;
  char buf[kCopyChunk];
  for (const ZipMember* m : chosen) {
    zip_file_t* zf = zip_fopen_index(zip_, m->index, 0);
    if (!zf)
      return refuse(
          Failure{message(TR("Cannot unpack \"{}\" from {}: {}"), m->name, display_name_, zip_strerror(zip_))});
    // The leading bytes first: a member they do not suit never reaches the disk.
    std::size_t filled = 0;
    std::string reason;
    // zip_fread may return less than asked, hence the loop. It asks for the rest of the buffer, so
    // filled is often far above kHeadBytes; a shorter member ends it with n at 0 and the filter
    // sees fewer bytes.
    while (filled < kHeadBytes) {
      zip_int64_t n = zip_fread(zf, buf + filled, sizeof buf - filled);
      if (n < 0) reason = zip_file_strerror(zf);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (!reason.empty()) {
      zip_fclose(zf);
      return refuse(Failure{message(TR("Cannot unpack \"{}\" from {}: {}"), m->name, display_name_, reason)});
    }
    // Skipping is no failure: the member adds nothing to total, and without a filter each member
    // is kept.
    if (keep && !keep(std::string_view(buf, filled))) {
      zip_fclose(zf);
      continue;
    }
    std::string target = dir + "/" + m->name;
    // A new file only: an existing name (a member twice in the archive) or a link is refused.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      zip_fclose(zf);
      return refuse(
          Failure{message(TR("Cannot unpack \"{}\" from {}: {}"), m->name, display_name_, errno_text(errno))});
    }
    // Listed only once the exclusive open has succeeded, so refuse() does not delete a file that
    // was there before.
    written.push_back(target);
    std::optional<Failure> refused;
    std::uint64_t member_bytes = 0;
    bool ok = true;
    next_free_check = total;  // every member starts with a look at the disk
    // Starts with the bytes already read for the filter. Each chunk is checked before it is
    // written; an empty member skips the loop and leaves an empty file.
    for (zip_int64_t n = static_cast<zip_int64_t>(filled); ok && n > 0;) {
      member_bytes += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      // Counted, not believed: a member writes no more than its header declared.
      if (member_bytes > m->size) {
        refused = Failure{message(TR("{} is refused: the member \"{}\" unpacks to more than the {} bytes its header "
                                     "declares."),
                                  display_name_, m->name, m->size)};
      } else if (total > limit) {
        refused = too_big(*m);
      } else if (total >= next_free_check) {
        // If the check happens at 1 MiB, the next comes with the first chunk that brings total to
        // 5 MiB or more.
        next_free_check = total + kFreeSpaceCheckBytes;
        const auto now = free_space();
        if (!now || *now < free_floor)
          refused = Failure{message(TR("{} is refused: while the member \"{}\" was unpacked the free space in {} "
                                       "fell below {} bytes."),
                                    display_name_, m->name, area, free_floor)};
      }
      if (refused) {
        ok = false;
        break;
      }
      const char* p = buf;
      zip_int64_t left = n;
      // write may take only part of the chunk, so p and left advance by what it took. A result of
      // 0 counts as a failure, as retrying it could loop forever.
      while (left > 0) {
        ssize_t w = ::write(fd, p, static_cast<std::size_t>(left));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          reason = w < 0 ? errno_text(errno) : std::string("no space written");
          break;
        }
        p += w;
        left -= w;
      }
      if (!ok) break;
      n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        reason = zip_file_strerror(zf);
      }
    }
    zip_fclose(zf);
    // close can report a write error that was held back until now. It stands first in the
    // condition so that it runs after a failed copy too, while ok keeps the earlier reason.
    if (::close(fd) != 0 && ok) {
      ok = false;
      reason = errno_text(errno);
    }
    // refused already holds a whole sentence, whereas reason is only the cause and is wrapped on
    // the next line.
    if (refused) return refuse(std::move(*refused));
    if (!ok) return refuse(Failure{message(TR("Cannot unpack \"{}\" from {}: {}"), m->name, display_name_, reason)});
  }
  return written;
} catch (const std::exception& e) {
  return Failure{message(TR("Cannot unpack {}: {}"), display_name_, e.what())};
}

}  // namespace ambrel::projector
