// How a program of the gui floor hears from the toolkit itself.
#pragma once

namespace ambrel::gui {

// No message boxes from the toolkit: its own log goes to standard error, and a failed internal
// check (a display without OpenGL fails one while a 3D view is tried) is logged as a warning
// while the program goes on. Called once, in the application's OnInit.
void route_toolkit_checks();

}  // namespace ambrel::gui
