// Message translation (domain "tolvane") and the UTF-8 character locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel {

// ---- translation (message domain "tolvane") ----
// Returns the translation of `msgid`, or `msgid` itself when the catalogue has none.
const char* translate(const char* msgid);

// Makes character handling UTF-8 (LC_CTYPE only) when the current locale uses another
// encoding; numbers are never affected. Returns false when no UTF-8 locale could be set.
bool set_utf8_locale();

// Installs the message catalogue of `domain` for the user's language: ./locale when that folder
// exists, otherwise the data directory's locale folder. A missing catalogue leaves texts in
// English. Returns the folder bound.
std::string install_locale(const char* domain = "tolvane");

}  // namespace ambrel

// Every user-visible text goes through TR("..."); the English text is the message id.
#define TR(msgid) (::ambrel::translate(msgid))
// Marks a text for the catalogue without translating it here: the literal itself, for tables of
// texts that are translated with TR(...) where they are shown. Extract with
// `xgettext --keyword=TR --keyword=TR_NOOP`.
#define TR_NOOP(msgid) (msgid)
