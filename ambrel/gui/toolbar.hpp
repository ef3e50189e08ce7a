// The main window's toolbar: the lock check box (with the `lockbox` setting), the port and
// baud boxes, Connect and Reset, then Load file, SD, Print, Pause (and Stop) and Off.
#pragma once

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/window.h>

namespace ambrel::gui {

class MainWindow;

// A window that can stop a running print: the toolbar gives it a Stop button beside Pause. It
// carries no state of its own (the window enables it from the print's state), so each layout
// makes it anew; the window forgets it with the rest of the layout.
class PrintStopHost {
 public:
  virtual ~PrintStopHost() = default;
  // The Stop button's action (GUI thread).
  virtual void stopprint() = 0;
  wxButton* stopbtn = nullptr;
};

// Builds the toolbar into `parent` and answers its sizer: a wrapping sizer in the tabbed layout
// (use_wrapsizer), a horizontal box otherwise. With the `lockbox` setting the buttons go into an
// inner registered panel and the answer is an outer box holding that panel and the check box,
// so the check box stays usable while the registered panels are locked.
//
// Connect, Reset, Print and Pause are made on the first build only (they carry the print
// state in their labels and enabled state); later builds move the existing buttons in. Every
// button has a tooltip.
wxSizer* MainToolbar(MainWindow* root, wxWindow* parent, bool use_wrapsizer = false);

}  // namespace ambrel::gui
