// Host power and priority while a print streams: keep the computer awake and the process ahead
// of other work, and undo both when the print ends.
//
// Sleep inhibition by platform: Windows SetThreadExecutionState; macOS an IOKit power assertion
// (ambrel/power/osx.*); elsewhere the session bus's screen-saver service (org.mate.ScreenSaver
// when DESKTOP_SESSION is "mate", otherwise org.freedesktop.ScreenSaver; Inhibit/UnInhibit).
// Nothing touches the bus until the first inhibition is asked for, so programs that never print
// never connect. When the service cannot be used, the warning "Could not setup DBus for sleep
// inhibition: ..." is logged once and inhibition does nothing.
//
// Priority: Windows raises the priority class; elsewhere the best nice value the process may
// use is found once (from RLIMIT_NICE, else by probing) and applied only when it is below 0.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ambrel {

// set_priority(), then inhibit_sleep(reason). Throws when the system refuses either; callers
// report the failure.
void powerset_print_start(const std::string& reason);
// reset_priority(), then deinhibit_sleep().
void powerset_print_stop();

// Keeps the system awake until deinhibit_sleep (the process's own inhibitor). A second call
// while an inhibition is held keeps the first.
void inhibit_sleep(const std::string& reason);
// Releases the inhibition held, if any.
void deinhibit_sleep();
// Chooses and tries the process's mechanism now, so that a warning about it comes once, at
// start-up, rather than in the middle of the first print's output.
void set_up_sleep_inhibition();

// Sets the best allowed nice value when it is below 0 (every thread of the process).
void set_priority();
// Back to nice 0 when set_priority raised it.
void reset_priority();

// One way of keeping the system awake. The process uses one (inhibit_sleep); tests make their
// own to try the set-up with different session buses.
class SleepInhibitor {
 public:
  SleepInhibitor();   // touches nothing yet
  ~SleepInhibitor();  // releases what is held (errors ignored) and closes the connection
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Sets the mechanism up on first use (logging the warning if it cannot be used), then
  // inhibits with `reason` unless an inhibition is already held. Throws std::runtime_error
  // when the service refuses a working set-up's call.
  void inhibit(const std::string& reason);
  // Releases the inhibition held and forgets it; nothing when none is held (and never sets
  // the mechanism up). Throws std::runtime_error when the release call fails.
  void release();
  bool holding() const;
  // Sets the mechanism up now (once), logging the warning if it cannot be used.
  void set_up();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- nice values (POSIX) ----

// The best nice value allowed by a soft RLIMIT_NICE of `soft_limit`: 20 minus it, within
// -20..20 (an unlimited limit allows -20).
int nice_from_rlimit(unsigned long long soft_limit);

// Where there is no such limit: remembers the current value (`get_nice`), tries -20, -19, ...,
// -1 through `set_nice` (true when the system accepted it) and keeps the first accepted one
// (0 when none is), then restores the remembered value.
int probe_best_nice(const std::function<int()>& get_nice, const std::function<bool(int)>& set_nice);

// The best nice value of this process, found on first use and then kept.
int best_nice();

// Gives every thread of the process the nice value `value` (on Linux each thread has its own).
// Throws std::system_error when the system refuses.
void set_process_nice(int value);

}  // namespace ambrel
