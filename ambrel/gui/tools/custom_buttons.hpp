// The custom buttons of the main window: the list of button records by number (empty slots
// where the rc file skipped a number), what each change does to it, and the rc lines it leaves.
// The window keeps the list (on its GUI thread), builds the strip from it and writes the lines
// these functions name; none of this needs a widget.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/colour.h>

#include "ambrel/console/button_line.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

// By button number; nullptr is an empty slot.
using ButtonList = std::vector<std::shared_ptr<SpecialButton>>;

// A colour as a button line writes it: its standard name when it has one, else "#RRGGBB".
std::string colour_rc_text(const wxColour& colour);
// An RGB triple, each component taken modulo 256, as colour_rc_text writes it.
std::string colour_rc_text(long long red, long long green, long long blue);
// The colour text of a record's line, or nothing without a colour.
std::optional<std::string> button_colour_text(const SpecialButton& button);
// Dark colours (luminance below 0.5) take white text.
bool needs_white_text(const wxColour& background);

// The record a button line makes: title, command and colour (a colour the toolkit does not know
// keeps its text, without being shown).
std::shared_ptr<SpecialButton> button_from_line(const ButtonLine& line);

// The text to save under button_rc_key(number): the record's line, or empty (the line goes) for
// an empty slot or a number past the list.
std::string button_rc_definition(const ButtonList& list, int number);

// Puts a record at `number`, extending the list with empty slots up to it.
void place_button(ButtonList& list, int number, std::shared_ptr<SpecialButton> record);
// The number a new button gets: the first slot after the last record.
int new_button_number(const ButtonList& list);
// Drops the empty slots at the end.
void drop_trailing_empty(ButtonList& list);
// Removes button `number`, the later ones moving one place down; answers the numbers whose lines
// change (the removed one up to the former last).
std::vector<int> remove_button(ButtonList& list, int number);
// Swaps two entries, appending an empty slot when `second` is just past the end; answers both
// numbers, or nothing when a number is outside the list (or the last one possible).
std::vector<int> swap_buttons(ButtonList& list, int first, int second);

// The buttons of a legacy "custombtn.txt": a list literal whose entries are records
// ["title", "command"] or ["title", "command", colour], with the colour a text or an RGB triple
// [r, g, b], and None for an empty slot; '#' starts a comment, names and '=' around the list are
// skipped, and records may use () as well as []. Texts take single or double quotes. What does
// not read as a record is passed over.
ButtonList parse_legacy_buttons(const std::string& text);

}  // namespace ambrel::gui
