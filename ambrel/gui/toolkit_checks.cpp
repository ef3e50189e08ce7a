/*
 * Swaps two process-wide hooks of the toolkit, its log target and its assert handler, for ones
 * that only write text.
 */
#include "ambrel/gui/toolkit_checks.hpp"

#include <string>

#include <fmt/format.h>
#include <wx/debug.h>
#include <wx/log.h>
#include <wx/string.h>

#include "ambrel/base/log.hpp"

namespace ambrel::gui {

void route_toolkit_checks() {
  // SetActiveTarget hands back the previous target, which then belongs to the caller, hence the
  // delete; deleting null does nothing.
  delete wxLog::SetActiveTarget(new wxLogStderr());
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    log_record(LogLevel::warning, fmt::format("toolkit check failed: {} ({}) in {} at {}:{}",
                                              std::string(cond.utf8_str()), std::string(msg.utf8_str()),
                                              std::string(func.utf8_str()), std::string(file.utf8_str()), line));
  });
}

}  // namespace ambrel::gui
