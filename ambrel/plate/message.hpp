// The plate floor's messages: a translated format filled in (the floor's own, not part of its
// interface).
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

namespace ambrel::plate_detail {

template <typename... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

}  // namespace ambrel::plate_detail
