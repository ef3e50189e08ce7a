/*
 * Connects the program to the gettext catalogues and moves character handling to UTF-8.
 * install_locale reads the user's settings from the environment, has set_utf8_locale correct the
 * encoding, then binds a catalogue folder in which translate finds its texts. The locale belongs
 * to the whole process, so this is start-up work.
 */
#include "ambrel/base/i18n.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <libintl.h>
#include <atomic>
#include <mutex>

#include "ambrel/base/utils.hpp"

namespace ambrel {

// Naming the domain in the call makes the lookup independent of any textdomain() setting.
const char* translate(const char* msgid) { return dgettext("tolvane", msgid); }

// ---- locale ----

bool set_utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return true;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string_view name = current ? current : "C";
  // Cuts encoding and modifier: "de_DE.ISO-8859-1@euro" becomes "de_DE", so "de_DE.UTF-8" is tried
  // first.
  name = name.substr(0, name.find_first_of(".@"));
  // A copy, because the setlocale calls below may overwrite the string that name points into.
  const std::string lang(name.empty() || name == "POSIX" ? std::string_view("C") : name);
  for (std::string candidate : {lang + ".UTF-8", lang + ".utf8", std::string("C.UTF-8")})
    if (std::setlocale(LC_CTYPE, candidate.c_str())) return true;
  return false;
}

std::string install_locale(const char* domain) {
  // The user's language for messages; character handling as the environment says, so that the
  // catalogue's UTF-8 texts come out unchanged. Numbers stay in the C locale.
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  set_utf8_locale();
  std::error_code ec;
  std::filesystem::path local = std::filesystem::current_path(ec) / "locale";
  std::filesystem::path shared = std::filesystem::path(data_dir()) / "locale";
#ifdef __APPLE__
  std::filesystem::path dir = std::filesystem::is_directory(shared, ec) ? shared : local;
#else
  // The fallback folder is bound even if it does not exist; lookups then return the message ids.
  std::filesystem::path dir = std::filesystem::is_directory(local, ec) ? local : shared;
#endif
  bindtextdomain(domain, dir.c_str());
  bind_textdomain_codeset(domain, "UTF-8");
  return dir.string();
}

}  // namespace ambrel
