// The console program's terminal: GNU Readline line editing, history and completion.
#pragma once

#include <memory>

#include "ambrel/console/larrick.hpp"

namespace ambrel {

// One per process: Readline is process-wide state.
std::shared_ptr<Terminal> make_readline_terminal();

}  // namespace ambrel
