// What the benchmarks of the main window share: the run under a wx application of its own
// (bench_wx::run_app) in a fresh home folder, the figures written to the real standard output, the
// option --viz 2D|3D, and the window opened from an rc file and closed again.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <wx/frame.h>
#include <wx/weakref.h>

#include "ambrel/base/log.hpp"
#include "bench_wx.hpp"

namespace bench_window {
namespace fs = std::filesystem;

// Where the figures go: the real standard output, once keep_stdout has copied it (the window
// captures fd 1 while it lives).
inline FILE* out = stdout;

inline void keep_stdout() {
  if (FILE* copy = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w")) out = copy;
}

template <class... A>
void say(fmt::format_string<A...> format, A&&... args) {
  std::string text = fmt::format(format, std::forward<A>(args)...) + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// A fresh folder `stem`-<pid> in the temporary folder, made the home of everything from now on
// (configuration, cache and data folders follow it), so nothing of the user's settings, history or
// rc files applies; the log at information level.
inline fs::path fresh_home(const std::string& stem) {
  const fs::path home = fs::temp_directory_path() / fmt::format("{}-{}", stem, getpid());
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) unsetenv(folder);
  ambrel::set_log_level(ambrel::LogLevel::info);
  return home;
}

// Reads the option "--viz 2D" or "--viz 3D" at argv[i] into `three_d`, `i` moved onto its value;
// false (nothing read) when argv[i] is not that option.
inline bool read_viz_option(int argc, char** argv, int& i, bool& three_d) {
  if (std::string_view(argv[i]) != "--viz" || i + 1 >= argc) return false;
  const std::string_view value = argv[i + 1];
  if (value != "2D" && value != "3D") return false;
  three_d = value == "3D";
  ++i;
  return true;
}

// Runs `body` under a wx application of its own (bench_wx::run_app) in a fresh home folder, given
// to it and removed afterwards, with the figures (and what went wrong) on the real standard output.
// Answers `body`'s status.
inline int run_bench(const char* name, char** argv, const std::function<int(const fs::path& home)>& body) {
  keep_stdout();
  const fs::path home = fresh_home(fmt::format("ambrel-{}-home", name));
  const int status = bench_wx::run_app(name, argv, [&] { return body(home); }, out);
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}

// A new window of type W (the main window or one made from it) configured by the rc file `rc`,
// shown; null when it would not start (said as "name: the window refused to start").
template <class W>
W* open_window(const char* name, const fs::path& rc) {
  auto* w = new W(wxTheApp, {"-c", rc.string()});
  if (w->exit_status()) {
    say("{}: the window refused to start (status {})", name, *w->exit_status());
    return nullptr;
  }
  w->Show();
  return w;
}

// Closes the window and runs the event loop until it is gone (20 s at most).
inline void close_window(wxFrame* w) {
  wxWeakRef<wxFrame> alive(w);
  w->Close(true);
  bench_wx::run_until([&] { return !alive; }, 20);
}

}  // namespace bench_window
