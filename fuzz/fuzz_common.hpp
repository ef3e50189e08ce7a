// What the libFuzzer targets share: a silenced log and a file in memory for the readers that
// take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "ambrel/base/log.hpp"

namespace ambrel::fuzz {

// Sends the log nowhere, once for the process: a fuzz run must not spend its time writing it.
inline void quiet_log() {
  static const bool quiet = (set_log_sink([](LogLevel, std::string_view) {}), true);
  (void)quiet;
}

// A file in memory (a regular file to the reader) holding the input; its path through /proc.
struct MemoryFile {
  explicit MemoryFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {}
  int fd;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void fill(std::string_view data) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size()))
      __builtin_trap();
  }
};

}  // namespace ambrel::fuzz
