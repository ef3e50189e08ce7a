// larrick: the console printer host.
#include <clocale>
#include <string>
#include <vector>

#include "ambrel/console/larrick.hpp"
#include "ambrel/console/power.hpp"
#include "ambrel/console/terminal.hpp"
#include "ambrel/base/utils.hpp"

// Prepares locale and terminal, then lets the command line either end the program with a status or
// lead into the command loop, whose result is the exit code.
int main(int argc, char** argv) {
  ambrel::set_utf8_locale();
  ambrel::install_locale("tolvane");
  ambrel::larrick console;
  console.set_terminal(ambrel::make_readline_terminal());
  std::vector<std::string> args(argv + 1, argv + argc);
  // The test is whether a status came back, not its value, so a status of 0 also exits here,
  // before sleep inhibition is set up.
  if (auto status = console.parse_cmdline(args)) return *status;
  ambrel::set_up_sleep_inhibition();
  return console.cmdloop();
}
