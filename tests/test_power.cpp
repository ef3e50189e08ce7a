// Host power: sleep inhibition against a mock screen-saver service on a private session bus
// (dbus-run-session), and the nice-value rules.
#include "ambrel/console/power.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "link_peers.hpp"
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ambrel/base/utils.hpp"

extern char** environ;

using namespace ambrel;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";  // Debian's, where python3-dbus lives
constexpr const char* DBUS_RUN_SESSION = "/usr/bin/dbus-run-session";
const std::string MOCK = std::string(AMBREL_SOURCE_DIR) + "/tests/power_screensaver_mock.py";
const std::string REASON = "Preventing sleep during print";

bool mock_can_run() {
  return ::access(DBUS_RUN_SESSION, X_OK) == 0 &&
         std::system(
             "/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' "
             ">/dev/null 2>&1") == 0;
}

// The mock service in a session bus of its own. Its lines tell which calls it received.
struct MockBus {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;
  std::string pending, address;

  // service "-": a bus where nobody owns a screen-saver name.
  MockBus(const std::string& service, const std::vector<std::string>& paths) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{DBUS_RUN_SESSION, "--", PYTHON, MOCK, service};
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // the daemon's chatter
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
    if (rc != 0) throw std::runtime_error("cannot start dbus-run-session");
    std::string ready = line();
    if (ready.rfind("READY ", 0) != 0) throw std::runtime_error("mock service did not start: " + ready);
    address = ready.substr(6);
  }
  ~MockBus() { stop(); }
  // The next call the service received, or "<none>" when it ends or stays silent (a safety
  // limit: every call it prints is made before the caller's blocking D-Bus call returns).
  std::string line(int ms = 10000) { return link_test::read_line_from(from_child, pending, ms); }
  // Closing its input ends the service; dbus-run-session then ends the bus.
  void stop() {
    if (pid < 0) return;
    ::close(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child);
    pid = -1;
  }
};

// Points this process's session bus and desktop at the test's, and captures the log.
struct PowerBus : ::testing::Test {
  std::mutex m;
  std::vector<std::string> warnings;
  std::optional<std::string> saved_address, saved_desktop;

  void SetUp() override {
    if (!mock_can_run()) GTEST_SKIP() << "needs dbus-run-session and /usr/bin/python3 with python3-dbus and python3-gi";
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address = a;
    if (const char* d = std::getenv("DESKTOP_SESSION")) saved_desktop = d;
    set_log_sink([this](LogLevel level, std::string_view text) {
      std::lock_guard l(m);
      if (level == LogLevel::warning) warnings.emplace_back(text);
    });
  }
  void TearDown() override {
    set_log_sink({});
    auto restore = [](const char* name, const std::optional<std::string>& v) {
      if (v)
        setenv(name, v->c_str(), 1);
      else
        unsetenv(name);
    };
    restore("DBUS_SESSION_BUS_ADDRESS", saved_address);
    restore("DESKTOP_SESSION", saved_desktop);
  }
  void use(const std::string& address, const std::string& desktop) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (desktop.empty())
      unsetenv("DESKTOP_SESSION");
    else
      setenv("DESKTOP_SESSION", desktop.c_str(), 1);
  }
};

}  // namespace

// The service and path follow the desktop, with the fallback path when the usual one has no
// object; the set-up's trial comes first, then one Inhibit per print and one UnInhibit per end.
TEST_F(PowerBus, InhibitAndReleaseFollowTheDesktopsService) {
  struct Case {
    std::string desktop, service, served_path;
  };
  for (const Case& c : std::vector<Case>{
           {"", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
           {"gnome", "org.freedesktop.ScreenSaver", "/ScreenSaver"},  // fallback path
           {"mate", "org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
           {"mate", "org.mate.ScreenSaver", "/ScreenSaver"},
       }) {
    SCOPED_TRACE(c.desktop + " " + c.service + " " + c.served_path);
    MockBus bus(c.service, {c.served_path});
    use(bus.address, c.desktop);
    const std::string& p = c.served_path;
    {
      SleepInhibitor s;
      s.release();  // a stop without a start: nothing on the bus, and no set-up either
      s.inhibit(REASON);
      EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel test 1");
      EXPECT_EQ(bus.line(), "UnInhibit " + p + " 1");
      EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel " + REASON + " 2");
      EXPECT_TRUE(s.holding());
      s.inhibit(REASON);  // already held: kept
      s.release();
      EXPECT_EQ(bus.line(), "UnInhibit " + p + " 2");
      s.release();  // nothing held any more
      s.inhibit("again");
      EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel again 3");  // no second trial, no stray call
    }
    EXPECT_EQ(bus.line(), "UnInhibit " + p + " 3");  // released when the inhibitor goes
    std::lock_guard l(m);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

// Without a usable service the warning comes once and prints go on without inhibition.
TEST_F(PowerBus, WithoutTheServiceTheWarningComesOnce) {
  const std::string prefix = "Could not setup DBus for sleep inhibition: ";
  {
    MockBus bus("-", {});  // a session bus where no screen saver runs
    use(bus.address, "");
    SleepInhibitor s;
    for (int print = 0; print < 3; ++print) {
      EXPECT_NO_THROW(s.inhibit(REASON));
      EXPECT_FALSE(s.holding());
      EXPECT_NO_THROW(s.release());
    }
    std::lock_guard l(m);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(prefix + "org.freedesktop.DBus.Error.", 0), 0u) << warnings[0];
    warnings.clear();
  }
  {
    // a mate desktop whose screen saver is the freedesktop one only
    MockBus bus("org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"});
    use(bus.address, "mate");
    SleepInhibitor s;
    s.inhibit(REASON);
    s.inhibit(REASON);
    EXPECT_FALSE(s.holding());
    std::lock_guard l(m);
    EXPECT_EQ(warnings.size(), 1u);
    warnings.clear();
  }
  {
    use("unix:path=/nonexistent/ambrel-test-bus", "");  // no bus at all
    SleepInhibitor s;
    s.inhibit(REASON);
    s.inhibit(REASON);
    std::lock_guard l(m);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
  }
}

// The service going away mid-print is an error for the caller to report, not the end of the
// process (libdbus would otherwise exit when its bus disconnects).
TEST_F(PowerBus, ServiceGoneAtTheEndOfAPrintIsAnError) {
  MockBus bus("org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"});
  use(bus.address, "");
  SleepInhibitor s;
  s.inhibit(REASON);
  ASSERT_TRUE(s.holding());
  bus.stop();
  EXPECT_THROW(s.release(), std::runtime_error);
  EXPECT_FALSE(s.holding());
  EXPECT_NO_THROW(s.release());
}

// The process-wide operations the console calls around a print.
TEST_F(PowerBus, PrintStartAndStop) {
  MockBus bus("org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"});
  use(bus.address, "");
  const std::string p = "/org/freedesktop/ScreenSaver";
  errno = 0;
  int nice_before = ::getpriority(PRIO_PROCESS, 0);
  powerset_print_start(REASON);
  EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel test 1");
  EXPECT_EQ(bus.line(), "UnInhibit " + p + " 1");
  EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel " + REASON + " 2");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), best_nice() < 0 ? best_nice() : nice_before);
  powerset_print_stop();
  EXPECT_EQ(bus.line(), "UnInhibit " + p + " 2");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), best_nice() < 0 ? 0 : nice_before);
  powerset_print_stop();
  powerset_print_start(REASON);
  EXPECT_EQ(bus.line(), "Inhibit " + p + " ambrel " + REASON + " 3");
  powerset_print_stop();
  EXPECT_EQ(bus.line(), "UnInhibit " + p + " 3");
}

TEST(Priority, BestNiceFromTheLimit) {
  struct Case {
    unsigned long long soft_limit;
    int best;
  };
  for (const Case& c : std::vector<Case>{{0, 20}, {1, 19}, {20, 0}, {30, -10}, {40, -20}, {41, -20}, {~0ULL, -20}})
    EXPECT_EQ(nice_from_rlimit(c.soft_limit), c.best) << c.soft_limit;
}

TEST(Priority, ProbingKeepsTheFirstAcceptedValueAndRestores) {
  struct Case {
    int current, lowest_allowed, best;
    size_t tries;  // values tried before restoring
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0, 20}, {0, -20, -20, 1}, {5, -7, -7, 14}, {3, -1, -1, 20}}) {
    std::vector<int> calls;
    int best = probe_best_nice([&] { return c.current; },
                               [&](int v) {
                                 calls.push_back(v);
                                 return v >= c.lowest_allowed;
                               });
    EXPECT_EQ(best, c.best) << c.lowest_allowed;
    ASSERT_EQ(calls.size(), c.tries + 1);
    EXPECT_EQ(calls.front(), -20);
    EXPECT_EQ(calls.back(), c.current);  // restored
  }
}

// Linux keeps a nice value per thread: raising the priority must reach the print core's
// threads, not only the one that asks.
TEST(Priority, NiceReachesEveryThread) {
  errno = 0;
  int before = ::getpriority(PRIO_PROCESS, 0);
  if (before != 0) GTEST_SKIP() << "runs at nice " << before;
  std::promise<void> go;
  std::promise<int> seen;
  std::thread other([&] {
    go.get_future().wait();
    seen.set_value(::getpriority(PRIO_PROCESS, 0));
  });
  bool allowed = true;
  try {
    set_process_nice(-2);
  } catch (const std::system_error&) {
    allowed = false;
  }
  go.set_value();
  int other_nice = seen.get_future().get();
  other.join();
  if (!allowed) GTEST_SKIP() << "not allowed to lower the nice value here";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), -2);
  EXPECT_EQ(other_nice, -2);
  set_process_nice(0);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 0);
}
