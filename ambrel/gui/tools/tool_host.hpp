// The one way a tool window (the projector, the platers, the excluder, the editors, the spool
// windows) reaches the main window: the settings, a line for the printer, the printer's state,
// a line of the rc file, a file to load, and a status reporter. A tool holds a ToolHost and never
// names the main window or the console object, so each tool runs in a test over a small host of
// its own.
//
// Threads: everything is called on the GUI thread, except where a function says otherwise.
#pragma once

#include <string>

namespace ambrel {
class Settings;
}

namespace ambrel::gui {

class ToolHost {
 public:
  virtual ~ToolHost() = default;

  // ---- settings ----
  // The host's settings registry: tools read the printer's settings (bed, ports, speeds) from it
  // and keep their own hidden settings in it; what must survive a restart goes through
  // save_setting as well.
  virtual Settings& tool_settings() = 0;
  // Sets a setting as the `set` command does and writes its "set <name> <value>" line into the
  // rc file (an empty value is kept as the empty text). A value the setting refuses is reported
  // in the log and changes nothing.
  virtual void save_setting(const std::string& name, const std::string& value) = 0;

  // ---- the printer ----
  // Queues one command for the printer ahead of a running print; false when it was not taken
  // (no printer connected, or not online). Any thread.
  virtual bool send_line(const std::string& line) = 0;
  // Whether the printer is connected and answering; whether the host streams a print to it;
  // whether that print is paused. Any thread.
  virtual bool printer_online() const = 0;
  virtual bool printer_printing() const = 0;
  virtual bool printer_paused() const = 0;

  // ---- the window ----
  // Loads a file into the window as File > Open does (a tool's result: a plated model, a merged
  // program).
  virtual void load_file(const std::string& path) = 0;

  // ---- the status reporter ----
  // The text of the window's status bar. Any thread.
  virtual void show_status(const std::string& text) = 0;
  // A line in the window's log: information, or an error (which the console also hands to its
  // error hook). Any thread.
  virtual void report(const std::string& text) = 0;
  virtual void report_error(const std::string& text) = 0;
};

}  // namespace ambrel::gui
