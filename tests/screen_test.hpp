// Window tests on real screens: a test runs itself again in a child of the test program under an
// X server of a given size with openbox managing the windows (placement, decorations), and
// passes when the child does. The child knows its screen from AMBREL_SCREEN.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/base/process.hpp"
#include "gui_fixture.hpp"
#include "link_peers.hpp"

namespace screen_test {

struct ScreenSize {
  int width, height;
};

inline std::string screen_name(const ScreenSize& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// The screen this process was started on by run_on_screen, if it was.
inline std::optional<ScreenSize> child_screen() {
  const char* text = std::getenv("AMBREL_SCREEN");
  ScreenSize s{};
  if (!text || std::sscanf(text, "%dx%d", &s.width, &s.height) != 2) return std::nullopt;
  return s;
}

inline bool in_child() { return std::getenv("AMBREL_SCREEN") != nullptr; }

// Runs the current test in a child under a fresh X server of `screen`'s size with openbox. With
// `quiet_toolkit`, the child's output must also hold none of the toolkit's complaints.
inline testing::AssertionResult run_on_screen(const ScreenSize& screen, bool quiet_toolkit = false) {
  namespace fs = std::filesystem;
  using ambrel::ChildProcess;
  using ambrel::Redirect;
  using ambrel::spawn_words;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const fs::path scratch = link_test::temp_path("screen");
  fs::create_directories(scratch);
  // The programs are declared before the guard that stops them, so they are still there when it
  // runs: the server, the window manager and the child never outlive the test.
  ChildProcess xserver, wm, child;
  struct Cleanup {
    std::vector<ChildProcess*> children;
    fs::path dir;
    ~Cleanup() {
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        if ((*it)->running()) {
          (*it)->terminate();
          if (!(*it)->wait_for(std::chrono::seconds(5))) (*it)->kill();
        }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{{}, scratch};
  try {
    xserver = spawn_words({"Xvfb", "-displayfd", "1", "-screen", "0", screen_name(screen) + "x24", "-nolisten", "tcp"},
                          Redirect::pipe, Redirect::null);
    cleanup.children.push_back(&xserver);
    std::optional<std::string> number = xserver.read_line();
    if (!number || number->empty()) return testing::AssertionFailure() << "Xvfb did not start";
    const std::string display = ":" + *number;
    const fs::path ready = scratch / "wm-ready";
    wm = spawn_words({"openbox", "--sm-disable", "--startup", "touch " + ready.string()}, Redirect::null,
                     Redirect::null, true, {{"DISPLAY", display}, {"HOME", scratch.string()}});
    cleanup.children.push_back(&wm);
    if (!gui_test::pump_until([&] { return fs::exists(ready); }, 10000))
      return testing::AssertionFailure() << "openbox did not start (is it installed?)";
    child = spawn_words({"/proc/self/exe", "--gtest_filter=" + name}, Redirect::pipe, Redirect::to_stdout, true,
                        {{"DISPLAY", display}, {"AMBREL_SCREEN", screen_name(screen)}, {"AMBREL_GUI_TEST_TRY", "0"},
                         {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
    cleanup.children.push_back(&child);
    const std::string output = child.read_all();
    const int status = child.wait();
    if (status != 0) return testing::AssertionFailure() << "on " << screen_name(screen) << ":\n" << output;
    if (quiet_toolkit)
      for (const char* mark : {"Gtk-", "Gdk-", "GLib-", "pixman", "dconf-"})
        if (output.find(mark) != std::string::npos)
          return testing::AssertionFailure() << "the toolkit complained on " << screen_name(screen) << ":\n" << output;
    return testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return testing::AssertionFailure() << e.what();
  }
}

}  // namespace screen_test
