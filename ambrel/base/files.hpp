// Reading files that come from outside (G-code, STL, rc files, scripts, job files): only regular
// files are read, never more than a stated size, in chunks a caller can interrupt.
//
// A file name can stand for things that are not files: a named pipe blocks the reader until
// someone writes (or forever), /dev/zero and /dev/urandom never end, a socket or a device has its
// own idea of reading. Each is refused on sight. The file is opened without blocking and then
// checked through the opened descriptor, so nothing can be swapped in between the check and the
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ambrel {

inline constexpr std::uint64_t KIB = std::uint64_t{1} << 10;
inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

// Asked between chunks while a file is read: true ends the read (Ctrl-C, a window's cancel, a
// program closing). An empty check never stops it.
using StopCheck = std::function<bool()>;

// Why a file gave no text.
enum class FileFault : std::uint8_t {
  none,
  cannot_open,  // the system refused (no such file, no permission, ...): `err` says which
  folder,
  not_regular,  // a named pipe, device, socket or other special file
  too_large,    // larger than the limit when opened, or grown past it while read
  cannot_read,  // a read failed part way: `err` says why
  interrupted,  // the caller's stop check asked to end
};

// What went wrong with a file: the kind, the system's error number where there is one, and a
// whole sentence (translated, naming no path) fit to follow "Could not load NAME: ".
struct FileProblem {
  FileFault fault = FileFault::none;
  int err = 0;
  std::string message;
  explicit operator bool() const { return fault != FileFault::none; }
};

// A regular file open for reading, with the size it had when opened. Reads past `max_bytes` are
// refused, so a file that keeps growing cannot be read without end either.
class InputFile {
 public:
  // Opens `path` for reading, or says why not (problem): anything but a regular file and a file
  // larger than max_bytes are refused.
  static std::optional<InputFile> open(const std::string& path, std::uint64_t max_bytes, FileProblem& problem);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Size when opened (a file in /proc says 0 and still holds text).
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return max_bytes_; }
  // Reads up to n bytes; 0 at the end. Nothing on a failed read or once more than the limit
  // would have been read (problem says which).
  std::optional<std::size_t> read(char* dst, std::size_t n, FileProblem& problem);

 private:
  InputFile(int fd, std::uint64_t size, std::uint64_t max_bytes) : fd_(fd), size_(size), max_bytes_(max_bytes) {}
  int fd_ = -1;
  std::uint64_t size_ = 0, max_bytes_ = 0, read_ = 0;
};

// A file's whole content, or the problem that left it unread.
struct FileText {
  std::string text;
  FileProblem problem;
  bool ok() const { return !problem; }
};

// Reads a whole regular file of at most max_bytes, in chunks, asking `interrupted` before each.
FileText read_regular_file(const std::string& path, std::uint64_t max_bytes, const StopCheck& interrupted = {});

// A file problem as an exception, for callers that throw: a std::system_error whose code is the
// system's error number, or the nearest generic code for the refusals the system has no number
// for, and whose what() is the problem's sentence alone.
class FileReadError : public std::system_error {
 public:
  explicit FileReadError(FileProblem problem);
  const char* what() const noexcept override { return problem_.message.c_str(); }
  FileFault fault() const { return problem_.fault; }
  const FileProblem& problem() const { return problem_; }

 private:
  FileProblem problem_;
};

// ---- saving ----

// How a file is saved: the permissions a new file gets (an existing target's are kept when
// `keep_mode` is set and the target is there).
struct SaveOptions {
  unsigned mode = 0644;
  bool keep_mode = true;
};

// Saves `text` as the whole content of `path` so that a crash, a full disk or a second writer
// leaves either the old file or the new one, never a mixture: a temporary file with a name unique
// to this save is made in the same folder, written, flushed and synced, then renamed over the
// target. On failure the temporary file is removed and the system's error is returned.
[[nodiscard]] std::error_code save_file_atomically(const std::string& path, std::string_view text,
                                                   const SaveOptions& options = {});

// An exclusive advisory lock (flock) on a file of its own, held while the object lives: two
// processes that read, change and save the same file take it around the whole read-modify-write.
// The lock file is never removed, as a waiting process would then lock a file that is gone.
class FileLock {
 public:
  // Waits for the lock on `lock_path` (created when missing); an empty lock and `err` on failure.
  static FileLock exclusive(const std::string& lock_path, std::error_code& err);
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A size as messages name it: "512 bytes", "64 KiB", "2 GiB", "1.5 GiB" (one decimal at most,
// locale-free).
std::string byte_size_text(std::uint64_t bytes);

}  // namespace ambrel
