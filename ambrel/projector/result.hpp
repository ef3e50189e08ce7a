// A value or the message saying why there is none: what the projector's public operations
// return instead of throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ambrel::projector {

// Why an operation produced nothing: a whole sentence, already translated, fit for the status line.
struct Failure {
  std::string message;
};

// A failure's message: a translated sentence with its placeholders filled in.
template <class... Args>
std::string message(const char* translated_format, Args&&... args) {
  return fmt::format(fmt::runtime(translated_format), std::forward<Args>(args)...);
}

template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure's message; empty for a value.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).message;
  }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace ambrel::projector
