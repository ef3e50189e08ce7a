// The log pane: the read-only log text and, under it, the command entry with its Send button.
#pragma once

#include <wx/sizer.h>
#include <wx/window.h>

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

// Text as the log pane shows it, `at_line_start` telling whether the pane's last line is
// empty: a carriage return (the console redrawing its current line, a progress figure) starts
// a new line unless one has just begun, a CR LF is a line feed, and every other control
// character but tab and line feed, and every byte that is not UTF-8, is shown escaped.
std::string log_pane_text(std::string_view text, bool at_line_start);

}  // namespace ambrel::gui
