// The log pane: the read-only log text and, under it, the command entry with its Send button.
#pragma once

#include <wx/sizer.h>
#include <wx/window.h>

#include <functional>
#include <string>
#include <string_view>

namespace ambrel::gui {

// The log text's width when the window opens.
constexpr int kLogInitialWidth = 350;

class MainWindow;

// Builds the log text (root->logbox) and the command entry (root->commandbox, root->sendbtn)
// into `parent` and answers the vertical sizer holding them. The entry's history is left as
// it is, so a layout rebuild keeps it.
wxSizer* LogPane(MainWindow* root, wxWindow* parent);
// The width the log pane opens at, and the least it needs: the command entry with its whole
// hint beside the Send button.
int LogPaneNaturalWidth(wxWindow* window);
int LogPaneLeastWidth(wxWindow* window);

// Text as the log pane shows it, `at_line_start` telling whether the pane's last line is
// empty: a carriage return (the console redrawing its current line, a progress figure) starts
// a new line unless one has just begun, a CR LF is a line feed, and every other control
// character but tab and line feed, and every byte that is not UTF-8, is shown escaped.
std::string log_pane_text(std::string_view text, bool at_line_start);

// Messages of the toolkit's own libraries (GLib's log: GTK, GDK, GLib, dconf and the like) are
// not the program's: once routed, each goes to `target` as one line ("Gtk-CRITICAL **: ..."),
// never through standard error into the log pane. Without a target they go to standard error
// as GLib writes them. Debug and information messages keep GLib's own filter
// (G_MESSAGES_DEBUG). Any thread; the target may be called on any thread.
using ToolkitMessageTarget = std::function<void(std::string_view line)>;
void route_toolkit_messages(ToolkitMessageTarget target);
// The line a toolkit message is written as.
std::string toolkit_message_line(std::string_view domain, std::string_view level, std::string_view message);

}  // namespace ambrel::gui
