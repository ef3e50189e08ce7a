// tolvane: the graphical printer host. Checks the toolkit, reads the options, then runs the
// application with its main window.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/wx.h>

#include "ambrel/link/haspen.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/base/utils.hpp"

#if !wxCHECK_VERSION(3, 2, 0)
#error "tolvane requires wxWidgets 3.2 or newer"
#endif

// The two calls of libX11 this program makes itself (its header's macros would clash with the
// host's names).
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

int main(int argc, char** argv) {
  // the toolkit this program was built with (its libraries carry the version in their names)
  if (wxMAJOR_VERSION < 3 || (wxMAJOR_VERSION == 3 && wxMINOR_VERSION < 2)) {
    std::fprintf(stderr, "%s\n", TR("tolvane requires wxWidgets 3.2 or newer."));
    return 1;
  }
  // the environment is set here, before any thread of the toolkit or the host starts
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("UBUNTU_MENUPROXY", "0", 1);
  ambrel::set_utf8_locale();
  ambrel::install_locale("tolvane");

  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},       {"autoconnect", no_argument, nullptr, 'a'},
      {"conf", required_argument, nullptr, 'c'},    {"config", required_argument, nullptr, 'c'},
      {"execute", required_argument, nullptr, 'e'}, {nullptr, 0, nullptr, 0},
  };
  // only checked here: the window reads the whole command line again
  std::vector<std::string> args(argv + 1, argv + argc);
  opterr = 1;  // the parser prints its own error text
  for (int c; (c = getopt_long(argc, argv, "hVvac:e:", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'V':
        std::printf("ambrel %s\n", ambrel::HASPEN_VERSION);
        return 0;
      case 'h':
        std::fputs(ambrel::tolvane_usage().c_str(), stdout);
        return 0;
      case '?':
        std::fputs(ambrel::tolvane_usage().c_str(), stderr);
        return 2;
      default:
        break;
    }
  }

  // Without a display the toolkit would fail on assertions: one clear line instead. The
  // connection stays open until the toolkit is done: a server that resets when its last client
  // leaves (xvfb-run's) would otherwise be resetting just as the toolkit connects.
  _XDisplay* probe = XOpenDisplay(nullptr);
  if (!probe) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "tolvane: %s\n",
                 fmt::format(fmt::runtime(TR("cannot open display \"{}\"")), name ? name : "").c_str());
    return 1;
  }

  // Set when the start ends before the window opens, with the program's status: a refused start
  // (a bad rc file, say) or an "exit" among the -e commands. The toolkit's own status then only
  // says that the application did not start.
  std::optional<int> stopped;
  wxApp::SetInstance(new ambrel::TolvaneApp(args, &stopped));
  // the toolkit sees only the program name: every option is the host's own
  int wx_argc = 1;
  char* wx_argv[] = {argv[0], nullptr};
  int status = wxEntry(wx_argc, wx_argv);
  XCloseDisplay(probe);
  return stopped ? *stopped : status;
}
