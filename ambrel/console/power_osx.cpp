// macOS power assertions. IOKit is opened at run time from its framework path, so the program
// starts even where the framework cannot be loaded (the calls then fail with a message).
#ifdef __APPLE__

#include "ambrel/console/power_osx.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>

#include <mutex>

namespace ambrel::osx {

namespace {

constexpr const char* IOKIT_PATH = "/System/Library/Frameworks/IOKit.framework/IOKit";
constexpr const char* ASSERTION_TYPE = "NoIdleSleepAssertion";
constexpr uint32_t ASSERTION_LEVEL_ON = 255;  // kIOPMAssertionLevelOn
constexpr int IO_RETURN_SUCCESS = 0;          // kIOReturnSuccess

using CreateWithName = int (*)(CFStringRef type, uint32_t level, CFStringRef name, uint32_t* id);
using Release = int (*)(uint32_t id);

// Callers test the pointer they are about to use, not `error`, which only supplies the text to
// report when that pointer is null.
struct IOKit {
  CreateWithName create = nullptr;
  Release release = nullptr;
  std::string error;
};

// Loads once per process and keeps the outcome, so a failed load is not retried and later calls
// report the same error. The handle is never closed, which keeps the two function pointers valid.
const IOKit& iokit() {
  static IOKit kit;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen(IOKIT_PATH, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      // dlerror may return null, and a std::string cannot be assigned from that, hence the fixed
      // text.
      const char* e = ::dlerror();
      kit.error = e ? e : "cannot load IOKit";
      return;
    }
    kit.create = reinterpret_cast<CreateWithName>(::dlsym(handle, "IOPMAssertionCreateWithName"));
    kit.release = reinterpret_cast<Release>(::dlsym(handle, "IOPMAssertionRelease"));
    if (!kit.create || !kit.release) kit.error = "IOKit lacks the power assertion functions";
  });
  return kit;
}

// An ASCII Core Foundation string that releases itself.
struct CFText {
  // Null when the text cannot be converted; CFRelease must not be given null, so the destructor
  // checks.
  CFStringRef ref;
  explicit CFText(const std::string& s)
      : ref(CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingASCII)) {}
  ~CFText() {
    if (ref) CFRelease(ref);
  }
};

}  // namespace

// `id` is meaningful only after true; SleepInhibitor's inhibit stores it only then.
bool create_no_idle_sleep_assertion(const std::string& reason, uint32_t& id, std::string& error) {
  const IOKit& kit = iokit();
  if (!kit.create) {
    error = kit.error;
    return false;
  }
  // Both strings are released on every return path, after the create call has finished with them.
  CFText type(ASSERTION_TYPE), name(reason);
  if (!type.ref || !name.ref) {
    error = "the reason is not ASCII text";
    return false;
  }
  int result = kit.create(type.ref, ASSERTION_LEVEL_ON, name.ref, &id);
  if (result != IO_RETURN_SUCCESS) {
    error = "IOPMAssertionCreateWithName failed with " + std::to_string(result);
    return false;
  }
  return true;
}

bool release_assertion(uint32_t id, std::string& error) {
  const IOKit& kit = iokit();
  if (!kit.release) {
    error = kit.error;
    return false;
  }
  // SleepInhibitor forgets its id before calling here, so a refused release is reported once and
  // not tried again.
  int result = kit.release(id);
  if (result != IO_RETURN_SUCCESS) {
    error = "IOPMAssertionRelease failed with " + std::to_string(result);
    return false;
  }
  return true;
}

}  // namespace ambrel::osx

#endif
