#include "ambrel/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "ambrel/base/i18n.hpp"

namespace ambrel {

namespace {

// A whole file is read this much at a time; the stop check is asked before each chunk.
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

FileProblem system_problem(FileFault fault, int err) {
  return {fault, err, std::error_code(err, std::generic_category()).message()};
}

// Why a file of this type is not read.
FileProblem refused_type(mode_t mode) {
  if (S_ISDIR(mode)) return {FileFault::folder, EISDIR, TR("it is a folder, not a file")};
  if (S_ISFIFO(mode)) return {FileFault::not_regular, 0, TR("it is a named pipe (FIFO), not a regular file")};
  if (S_ISCHR(mode) || S_ISBLK(mode)) return {FileFault::not_regular, 0, TR("it is a device, not a regular file")};
  if (S_ISSOCK(mode)) return {FileFault::not_regular, 0, TR("it is a socket, not a regular file")};
  return {FileFault::not_regular, 0, TR("it is not a regular file")};
}

FileProblem too_large(std::uint64_t size, std::uint64_t limit) {
  return {FileFault::too_large, EFBIG,
          fmt::format(fmt::runtime(TR("it holds {} bytes, more than the limit of {}")), size, byte_size_text(limit))};
}

std::error_code code_of(const FileProblem& p) {
  switch (p.fault) {
    case FileFault::cannot_open:
    case FileFault::cannot_read:
      return {p.err, std::generic_category()};
    case FileFault::folder:
      return std::make_error_code(std::errc::is_a_directory);
    case FileFault::too_large:
      return std::make_error_code(std::errc::file_too_large);
    case FileFault::interrupted:
      return std::make_error_code(std::errc::operation_canceled);
    case FileFault::not_regular:
    case FileFault::none:
      break;
  }
  return std::make_error_code(std::errc::invalid_argument);
}

}  // namespace

std::optional<InputFile> InputFile::open(const std::string& path, std::uint64_t max_bytes, FileProblem& problem) {
  problem = {};
  // A look at the name first, so that a device is never even opened (opening a serial port
  // can reset the board behind it). It decides nothing on its own: what counts is the check of
  // the opened descriptor below, as the name may be pointed elsewhere in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    problem = refused_type(st.st_mode);
    return std::nullopt;
  }
  // Without blocking: a named pipe swapped in meanwhile opens at once instead of waiting for a
  // writer; no terminal becomes this process's controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = system_problem(FileFault::cannot_open, errno);
    return std::nullopt;
  }
  if (::fstat(fd, &st) != 0) {
    problem = system_problem(FileFault::cannot_open, errno);
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = refused_type(st.st_mode);
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    problem = too_large(size, max_bytes);
    ::close(fd);
    return std::nullopt;
  }
  // A regular file reads the same either way; blocking reads are the plain kind.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return InputFile(fd, size, max_bytes);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), max_bytes_(other.max_bytes_), read_(other.read_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    max_bytes_ = other.max_bytes_;
    read_ = other.read_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> InputFile::read(char* dst, std::size_t n, FileProblem& problem) {
  // One byte past the limit may be asked for: getting it shows the file has grown too large.
  const std::uint64_t allowed = max_bytes_ - std::min(read_, max_bytes_);
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, allowed == UINT64_MAX ? allowed : allowed + 1));
  for (;;) {
    ssize_t got = ::read(fd_, dst, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      problem = system_problem(FileFault::cannot_read, errno);
      return std::nullopt;
    }
    read_ += static_cast<std::uint64_t>(got);
    if (read_ > max_bytes_) {
      problem = {FileFault::too_large, EFBIG,
                 fmt::format(fmt::runtime(TR("it grew past the limit of {} while it was read")),
                             byte_size_text(max_bytes_))};
      return std::nullopt;
    }
    return static_cast<std::size_t>(got);
  }
}

FileText read_regular_file(const std::string& path, std::uint64_t max_bytes, const StopCheck& interrupted) {
  FileText out;
  std::optional<InputFile> file = InputFile::open(path, max_bytes, out.problem);
  if (!file) return out;
  std::string& text = out.text;
  // Room for the stated size and a byte more, so that a file of that size ends on a read that
  // finds its end rather than on a grown buffer. A file may hold more than it stated (those in
  // /proc state 0) or grow meanwhile: the buffer then grows, never past the read limit.
  text.resize(static_cast<std::size_t>(file->size()) + 1);
  std::size_t len = 0;
  for (;;) {
    if (interrupted && interrupted()) {
      out.problem = {FileFault::interrupted, ECANCELED, TR("the reading was interrupted")};
      break;
    }
    if (len == text.size()) {
      const std::uint64_t wanted = std::uint64_t{len} + std::max<std::uint64_t>(len, READ_CHUNK);
      text.resize(static_cast<std::size_t>(std::min(wanted, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1)));
    }
    std::optional<std::size_t> got = file->read(text.data() + len, std::min(READ_CHUNK, text.size() - len), out.problem);
    if (!got) break;
    if (*got == 0) {
      text.resize(len);
      return out;
    }
    len += *got;
  }
  text = std::string();
  return out;
}

FileReadError::FileReadError(FileProblem problem)
    : std::system_error(code_of(problem), problem.message), problem_(std::move(problem)) {}

std::string byte_size_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < KIB) return fmt::format(fmt::runtime(TR("{} bytes")), bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(UNITS); value /= 1024) ++unit;
  std::string number = fmt::format("{:.1f}", value);
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return number + " " + UNITS[unit];
}

// ---- saving ----

std::error_code save_file_atomically(const std::string& path, std::string_view text, const SaveOptions& options) {
  auto sys = [](int err) { return std::error_code(err, std::generic_category()); };
  mode_t mode = mode_t(options.mode);
  if (options.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  // The name is unique to this save, so no other writer can add to it or rename it away half
  // written; it sits beside the target, so the rename stays on one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sys(errno);
  int err = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0 && err == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    p += n;
    left -= std::size_t(n);
  }
  (void)::fchmod(fd, mode);  // as far as the file system keeps permissions
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return sys(err);
  }
  return {};
}

FileLock FileLock::exclusive(const std::string& lock_path, std::error_code& err) {
  err.clear();
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = std::error_code(errno, std::generic_category());
    return {};
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      err = std::error_code(errno, std::generic_category());
      ::close(fd);
      return {};
    }
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace ambrel
