// The log pane: the read-only log text and, under it, the command entry with its Send button.
#pragma once

#include <wx/sizer.h>
#include <wx/window.h>

namespace ambrel::gui {

// The log text's width when the window opens.
constexpr int kLogInitialWidth = 350;

class MainWindow;

// Builds the log text (root->logbox) and the command entry (root->commandbox, root->sendbtn)
// into `parent` and answers the vertical sizer holding them. The entry's history is left as
// it is, so a layout rebuild keeps it.
wxSizer* LogPane(MainWindow* root, wxWindow* parent);

}  // namespace ambrel::gui
