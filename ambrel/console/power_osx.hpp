// macOS power assertions: keeps the system from idle sleep through IOKit, loaded on first use.
#pragma once

#ifdef __APPLE__

#include <cstdint>
#include <string>

namespace ambrel::osx {

// Creates a "NoIdleSleepAssertion" at level 255 named `reason` and returns its id; false with
// `error` when IOKit cannot be loaded or refuses.
bool create_no_idle_sleep_assertion(const std::string& reason, uint32_t& id, std::string& error);
// Releases an assertion made above; false with `error` on failure.
bool release_assertion(uint32_t id, std::string& error);

}  // namespace ambrel::osx

#endif
