// The menu bar's places for tools that live in files of their own (see create_menu): each
// function adds its tool's item to the menu it is given, at the place create_menu calls it.
// A tool's file defines its function and the empty one here goes; until then the place stays
// empty.
#include "ambrel/gui/tolvane.hpp"

namespace ambrel {

}  // namespace ambrel
