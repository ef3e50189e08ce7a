// The toolkit for the benchmarks that open windows: a wx application of their own, and its event
// loop run until a condition holds.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/timer.h>

namespace bench_wx {

// Runs `body` under a wx application of its own (the toolkit sees no option of the benchmark's),
// then ends the application. Answers `body`'s status; 1 when the display cannot be opened (said on
// the standard error) or `body` throws (said on `problems` as "name: what").
inline int run_app(const char* name, char** argv, const std::function<int()>& body, FILE* problems = stderr) {
  wxApp::SetInstance(new wxApp);
  int wx_argc = 1;
  if (!wxEntryStart(wx_argc, argv)) {
    std::fprintf(stderr, "%s: cannot open the display (run it under xvfb-run)\n", name);
    return 1;
  }
  wxTheApp->CallOnInit();
  wxInitAllImageHandlers();
  int status = 1;
  try {
    status = body();
  } catch (const std::exception& e) {
    std::fprintf(problems, "%s: %s\n", name, e.what());
    std::fflush(problems);
  }
  wxTheApp->ProcessPendingEvents();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}

// Runs the event loop (a real one: timers, paints, posted calls) until `done` holds or the time
// runs out; answers `done`. `done` is checked every `check_ms` milliseconds on the GUI thread.
inline bool run_until(const std::function<bool()>& done, double timeout, int check_ms = 2) {
  using Clock = std::chrono::steady_clock;
  if (done()) return true;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  wxGUIEventLoop loop;
  wxTimer check;
  bool ok = false;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done())
      ok = true;
    else if (Clock::now() < end)
      return;
    check.Stop();
    loop.Exit();
  });
  check.Start(check_ms);
  loop.Run();
  return ok;
}

// Runs the event loop for `s` seconds.
inline void run_for(double s, int check_ms = 2) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  run_until([&] { return Clock::now() >= end; }, s + 1, check_ms);
}

}  // namespace bench_wx
