// Host power and priority: sleep inhibition per platform and the nice value while printing.
#include "ambrel/console/power.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <sys/resource.h>

#include "ambrel/console/power_osx.hpp"
#else
#include <dbus/dbus.h>
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace ambrel {

namespace {

// The name the inhibition is registered under.
constexpr const char* APP_NAME = "ambrel";
// The reason of the set-up's trial inhibition.
constexpr const char* TEST_REASON = "test";

[[maybe_unused]] void setup_warning(const std::string& error) {
  log_warning(fmt::format(fmt::runtime(TR("Could not setup DBus for sleep inhibition: {}")), error));
}

#if !defined(_WIN32) && !defined(__APPLE__)

// A screen-saver call should answer at once; a hung service must not hold a print start long.
constexpr int DBUS_CALL_TIMEOUT_MS = 5000;
// Where the screen-saver service's object lives when it is not at its usual path.
constexpr const char* FALLBACK_PATH = "/ScreenSaver";

// A DBusError that frees itself.
struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  bool set() const { return dbus_error_is_set(&e); }
  std::string text() const {
    if (!set()) return "unknown error";
    return fmt::format("{}: {}", e.name ? e.name : "", e.message ? e.message : "");
  }
};

struct Target {
  std::string service, path;  // the interface name is the service name
};

// Calls Inhibit(app, reason) and returns the cookie; the error text otherwise.
std::optional<uint32_t> call_inhibit(DBusConnection* conn, const Target& t, const std::string& reason,
                                     std::string& error) {
  DBusMessage* msg = dbus_message_new_method_call(t.service.c_str(), t.path.c_str(), t.service.c_str(), "Inhibit");
  if (!msg) {
    error = "out of memory";
    return std::nullopt;
  }
  std::string valid_reason = decode_utf8(reason);  // the bus accepts UTF-8 only
  const char* app = APP_NAME;
  const char* why = valid_reason.c_str();
  if (!dbus_message_append_args(msg, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &why, DBUS_TYPE_INVALID)) {
    dbus_message_unref(msg);
    error = "out of memory";
    return std::nullopt;
  }
  BusError err;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, DBUS_CALL_TIMEOUT_MS, &err.e);
  dbus_message_unref(msg);
  if (!reply) {
    error = err.text();
    return std::nullopt;
  }
  dbus_uint32_t cookie = 0;
  bool ok = dbus_message_get_args(reply, &err.e, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  if (!ok) {
    error = err.text();
    return std::nullopt;
  }
  return static_cast<uint32_t>(cookie);
}

// Calls UnInhibit(cookie); false with the error text when it fails.
bool call_uninhibit(DBusConnection* conn, const Target& t, uint32_t cookie, std::string& error) {
  DBusMessage* msg = dbus_message_new_method_call(t.service.c_str(), t.path.c_str(), t.service.c_str(), "UnInhibit");
  if (!msg) {
    error = "out of memory";
    return false;
  }
  dbus_uint32_t c = cookie;
  if (!dbus_message_append_args(msg, DBUS_TYPE_UINT32, &c, DBUS_TYPE_INVALID)) {
    dbus_message_unref(msg);
    error = "out of memory";
    return false;
  }
  BusError err;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, DBUS_CALL_TIMEOUT_MS, &err.e);
  dbus_message_unref(msg);
  if (!reply) {
    error = err.text();
    return false;
  }
  dbus_message_unref(reply);
  return true;
}

// The trial the set-up makes: inhibit with the test reason and release at once.
bool trial(DBusConnection* conn, const Target& t, std::string& error) {
  auto cookie = call_inhibit(conn, t, TEST_REASON, error);
  return cookie && call_uninhibit(conn, t, *cookie, error);
}

#endif

}  // namespace

// ---- sleep inhibition ----

struct SleepInhibitor::Impl {
  mutable std::mutex mutex;
  bool tried = false;   // the set-up has run
  bool usable = false;  // ... and found a working mechanism
#if defined(_WIN32)
  bool held = false;
#elif defined(__APPLE__)
  std::optional<uint32_t> assertion;
#else
  DBusConnection* conn = nullptr;
  Target target;
  std::optional<uint32_t> cookie;
#endif

  // Chooses and tests the mechanism once; logs the warning when there is none.
  void set_up() {
    if (tried) return;
    tried = true;
#if defined(_WIN32) || defined(__APPLE__)
    usable = true;  // the system function is always there (macOS loads IOKit on first use)
#else
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { dbus_threads_init_default(); });
    const char* desktop = std::getenv("DESKTOP_SESSION");
    if (desktop && std::string_view(desktop) == "mate")
      target = {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"};
    else
      target = {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"};

    BusError err;
    // A private connection: ours to close, and never shared with a library that also uses
    // the session bus. The address is read now (libdbus would keep the first one it saw for
    // the life of the process); without one libdbus finds the bus its own way.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
      conn = dbus_connection_open_private(address, &err.e);
      if (conn && !dbus_bus_register(conn, &err.e)) close();
    } else {
      conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
    }
    if (!conn) {
      setup_warning(err.text());
      return;
    }
    // By default libdbus ends the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    std::string error;
    if (!trial(conn, target, error)) {
      target.path = FALLBACK_PATH;
      error.clear();
      if (!trial(conn, target, error)) {
        setup_warning(error);
        close();
        return;
      }
    }
    usable = true;
#endif
  }

  void inhibit(const std::string& reason) {
    set_up();
    if (!usable) return;
#if defined(_WIN32)
    if (held) return;
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
      throw std::runtime_error("SetThreadExecutionState failed");
    held = true;
#elif defined(__APPLE__)
    if (assertion) return;
    uint32_t id = 0;
    std::string error;
    if (!osx::create_no_idle_sleep_assertion(reason, id, error)) throw std::runtime_error(error);
    assertion = id;
#else
    if (cookie) return;
    std::string error;
    cookie = call_inhibit(conn, target, reason, error);
    if (!cookie) throw std::runtime_error(error);
#endif
  }

  void release() {
#if defined(_WIN32)
    if (!held) return;
    held = false;
    if (SetThreadExecutionState(ES_CONTINUOUS) == 0) throw std::runtime_error("SetThreadExecutionState failed");
#elif defined(__APPLE__)
    if (!assertion) return;
    uint32_t id = *assertion;
    assertion.reset();
    std::string error;
    if (!osx::release_assertion(id, error)) throw std::runtime_error(error);
#else
    if (!cookie) return;
    uint32_t c = *cookie;
    cookie.reset();
    std::string error;
    if (!call_uninhibit(conn, target, c, error)) throw std::runtime_error(error);
#endif
  }

  bool holding() const {
#if defined(_WIN32)
    return held;
#elif defined(__APPLE__)
    return assertion.has_value();
#else
    return cookie.has_value();
#endif
  }

  void close() {
#if !defined(_WIN32) && !defined(__APPLE__)
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
      conn = nullptr;
    }
#endif
  }
};

SleepInhibitor::SleepInhibitor() : impl_(std::make_unique<Impl>()) {}

SleepInhibitor::~SleepInhibitor() {
  std::lock_guard lock(impl_->mutex);
  try {
    impl_->release();
  } catch (const std::exception&) {
    // the service is gone; nothing is held any more
  }
  impl_->close();
}

void SleepInhibitor::inhibit(const std::string& reason) {
  std::lock_guard lock(impl_->mutex);
  impl_->inhibit(reason);
}

void SleepInhibitor::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->release();
}

void SleepInhibitor::set_up() {
  std::lock_guard lock(impl_->mutex);
  impl_->set_up();
}

bool SleepInhibitor::holding() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->holding();
}

namespace {
SleepInhibitor& process_inhibitor() {
  static SleepInhibitor inhibitor;
  return inhibitor;
}
}  // namespace

void inhibit_sleep(const std::string& reason) { process_inhibitor().inhibit(reason); }

void deinhibit_sleep() { process_inhibitor().release(); }

void set_up_sleep_inhibition() { process_inhibitor().set_up(); }

// ---- priority ----

int nice_from_rlimit(unsigned long long soft_limit) {
  if (soft_limit >= 40) return -20;
  return 20 - static_cast<int>(soft_limit);
}

int probe_best_nice(const std::function<int()>& get_nice, const std::function<bool(int)>& set_nice) {
  int current = get_nice();
  int best = 0;
  for (int value = -20; value < 0; ++value) {
    if (set_nice(value)) {
      best = value;
      break;
    }
  }
  set_nice(current);
  return best;
}

#if defined(_WIN32)

int best_nice() { return 0; }
void set_process_nice(int) {}

void set_priority() {
  if (!SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "SetPriorityClass");
}

void reset_priority() {
  if (!SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "SetPriorityClass");
}

#else

int best_nice() {
  static const int best = [] {
#ifdef RLIMIT_NICE
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0)
      return nice_from_rlimit(limit.rlim_cur == RLIM_INFINITY ? ~0ULL
                                                              : static_cast<unsigned long long>(limit.rlim_cur));
#endif
    // Probing changes only the calling thread's value (on Linux) and restores it.
    return probe_best_nice(
        [] {
          errno = 0;
          int v = ::getpriority(PRIO_PROCESS, 0);
          return errno ? 0 : v;
        },
        [](int v) { return ::setpriority(PRIO_PROCESS, 0, v) == 0; });
  }();
  return best;
}

void set_process_nice(int value) {
#ifdef __linux__
  // Linux keeps a nice value per thread: set each one (threads started later inherit it from
  // the thread that starts them).
  if (DIR* dir = ::opendir("/proc/self/task")) {
    int failure = 0;
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long tid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) != 0 && errno != ESRCH && !failure)
        failure = errno;
    }
    ::closedir(dir);
    if (failure) throw std::system_error(failure, std::generic_category(), "setpriority");
    return;
  }
#endif
  if (::setpriority(PRIO_PROCESS, 0, value) != 0)
    throw std::system_error(errno, std::generic_category(), "setpriority");
}

void set_priority() {
  int best = best_nice();
  if (best < 0) set_process_nice(best);
}

void reset_priority() {
  if (best_nice() < 0) set_process_nice(0);
}

#endif

void powerset_print_start(const std::string& reason) {
  set_priority();
  inhibit_sleep(reason);
}

void powerset_print_stop() {
  reset_priority();
  deinhibit_sleep();
}

}  // namespace ambrel
