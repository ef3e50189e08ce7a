// The console's macros, `set`, rc files (read at start, rewritten in place) and command line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ambrel/console/larrick.hpp"
#include "ambrel/console/larrick_script.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

// Splits at the first run of whitespace: "home  /d " gives {"home", "/d"}. Input that is empty
// after stripping gives two empty strings. The cast to unsigned char is needed because isspace is
// undefined for negative char values.
std::pair<std::string, std::string> first_word(const std::string& arg) {
  std::string a = strip(arg);
  size_t sp = 0;
  while (sp < a.size() && !std::isspace((unsigned char)a[sp])) ++sp;
  return {a.substr(0, sp), strip(a.substr(sp))};
}

// The largest rc file read: settings and macros take a few KiB.
constexpr std::uint64_t MAX_RC_FILE_BYTES = 16 * MIB;

// Clears a flag when the scope ends, however it ends.
struct FlagScope {
  std::atomic<bool>& flag;
  explicit FlagScope(std::atomic<bool>& f) : flag(f) { flag = true; }
  // Stores false rather than the value found on entry, so scopes on the same flag must not be
  // nested: the inner one would clear it for the outer.
  ~FlagScope() { flag = false; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command-line parser

ArgParser::ArgParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {}

// The order of calls is the order in usage and help. Each option needs at least one name, since
// usage() takes names.front().
void ArgParser::add_option(Option option) { options_.push_back(std::move(option)); }

// Until this is called positional_ stays empty, and parse() then rejects every bare argument.
void ArgParser::set_positional(std::string name, std::string help) {
  positional_ = std::move(name);
  positional_help_ = std::move(help);
}

std::string ArgParser::usage() const {
  std::string u = "usage: " + prog_ + " [-h]";
  for (const Option& o : options_) {
    u += " [" + o.names.front();
    if (!o.metavar.empty()) u += " " + o.metavar;
    u += "]";
  }
  if (!positional_.empty()) u += " [" + positional_ + "]";
  return u;
}

std::string ArgParser::help_text() const {
  // Lays out two columns with the help at column 24. "-v, --verbose" takes 15 characters with its
  // indent and is padded; "-c CONF, --conf CONF, --config CONF" takes 37, so its help starts on a
  // new line.
  auto entry = [](const std::string& head, const std::string& help) {
    std::string line = "  " + head;
    if (line.size() >= 24)
      line += "\n" + std::string(24, ' ');
    else
      line.resize(24, ' ');
    return line + help + "\n";
  };
  std::string out = usage() + "\n\n" + description_ + "\n\n";
  if (!positional_.empty()) out += "positional arguments:\n" + entry(positional_, positional_help_) + "\n";
  out += "options:\n" + entry("-h, --help", "show this help message and exit");
  for (const Option& o : options_) {
    std::string head;
    for (const std::string& n : o.names) {
      if (!head.empty()) head += ", ";
      head += n;
      if (!o.metavar.empty()) head += " " + o.metavar;
    }
    out += entry(head, o.help);
  }
  return out;
}

// Walks the arguments once, counting flags and collecting values under each option's dest. The
// first bad argument throws, even after -h, so an error takes precedence over help.
ArgParser::Result ArgParser::parse(const std::vector<std::string>& args) const {
  Result r;
  // An exact name wins before prefixes are tried, so "--conf" is found although "--config" also
  // starts with it. Returns null when nothing matches; the pointer refers into options_.
  auto find = [&](const std::string& name) -> const Option* {
    for (const Option& o : options_)
      for (const std::string& n : o.names)
        if (n == name) return &o;
    // unambiguous prefix of a long option, as GNU tools accept
    const Option* found = nullptr;
    if (name.rfind("--", 0) == 0 && name.size() > 2)
      for (const Option& o : options_)
        for (const std::string& n : o.names)
          if (n.rfind(name, 0) == 0) {
            // Ambiguous only between different options: "--con" fits both "--conf" and "--config",
            // but these belong to one option and are accepted.
            if (found && found != &o) throw Error("ambiguous option: " + name);
            found = &o;
          }
    return found;
  };
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positional && a == "--") {
      only_positional = true;
      continue;
    }
    // A lone "-" has size 1 and falls through to the positional argument, as does everything after
    // "--".
    if (!only_positional && a.size() > 1 && a[0] == '-') {
      if (a == "-h" || a == "--help") {
        r.flags["help"]++;
        continue;
      }
      std::string name = a, value;
      bool inline_value = false;
      if (a.rfind("--", 0) == 0) {
        size_t eq = a.find('=');
        // Cuts at the first '=' only, so "--execute=set a=b" gives the value "set a=b".
        if (eq != std::string::npos) name = a.substr(0, eq), value = a.substr(eq + 1), inline_value = true;
      } else if (a.size() > 2) {
        // Whatever follows a short option's letter is its value: "-cmy.rc" means "-c" with
        // "my.rc". Flags therefore cannot be bundled; "-vv" is rejected below as a flag with an
        // explicit value.
        name = a.substr(0, 2), value = a.substr(2), inline_value = true;
      }
      const Option* o = find(name);
      if (!o) throw Error("unrecognized arguments: " + a);
      if (o->metavar.empty()) {
        if (inline_value) throw Error("argument " + name + ": ignored explicit argument '" + value + "'");
        r.flags[o->dest]++;
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= args.size()) throw Error("argument " + name + ": expected one argument");
        // Takes the next argument whatever it looks like, even with a leading '-', and advances i
        // so the loop does not parse it again.
        value = args[++i];
      }
      auto& vals = r.values[o->dest];
      // Without repeat the last value wins. With repeat the values keep command-line order, which
      // chained config files and commands rely on.
      if (!o->repeat) vals.clear();
      vals.push_back(value);
      continue;
    }
    if (positional_.empty() || r.positional) throw Error("unrecognized arguments: " + a);
    r.positional = a;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Macros

struct larrick::CompiledMacro {
  std::vector<std::string> lines;  // console command lines (no script)
  int script = 0;                  // compiled Lua chunk when the macro has "!" lines
  // Not owned: the engine must outlive every CompiledMacro that holds a chunk, because the
  // destructor calls into it.
  ScriptEngine* engine = nullptr;
  // Runs when the last shared_ptr goes, so a chunk replaced or deleted during its own run is
  // released only after that run. A macro without script lines has nothing to release.
  ~CompiledMacro() {
    if (engine && script) engine->release(script);
  }
};

// Without arguments lists the macros; with a name alone starts multi-line entry; with more text
// deletes (/d), shows (/s) or defines in one line.
void larrick::do_macro(const std::string& arg) {
  if (strip(arg).empty()) {
    std::vector<std::string> names;
    for (const auto& [n, d] : macros) names.push_back(n);
    if (names.empty()) return;
    std::string title = TR("User-defined macros");
    log(title);
    log(std::string(title.size(), '='));
    columnize(names, 79);
    log("");
    return;
  }
  auto [name, rest] = first_word(arg);
  // A name already in macros skips the built-in test, so an existing macro can still be changed,
  // shown or deleted.
  if (!macros.count(name) && is_builtin(name)) {
    logError(TR("Name '"), name, TR("' is being used by built-in command"));
    return;
  }
  if (!rest.empty()) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it.
    if (rest.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      logError(TR("A macro cannot hold a carriage return or a line break within a line"));
      return;
    }
    std::string opt = to_lower(rest);
    if (opt == "/d") {
      delete_macro(name);
    } else if (opt == "/s") {
      show_macro(name);
    } else {
      // A one-line definition goes through the same two fields as multi-line entry, so end_macro
      // checks, compiles and saves both alike.
      macro_name_ = name;
      macro_definition_ = rest;
      end_macro();
    }
    return;
  }
  auto it = macros.find(name);
  start_macro(name, it == macros.end() ? "" : it->second);
}

// Opens multi-line entry: from here until end_macro the name and the growing text live in
// macro_name_ and macro_definition_. The hint is left out while an rc file loads, as nobody is
// typing.
void larrick::start_macro(const std::string& name, const std::string&) {
  if (!processing_rc) log(TR("Enter macro using indented lines, end with empty line"));
  macro_name_ = name;
  macro_definition_.clear();
  in_macro = true;
  prompt = promptf();
}

void larrick::end_macro() {
  in_macro = false;
  prompt = promptf();
  std::string name = macro_name_, definition = macro_definition_;
  if (definition.empty()) {
    logError(TR("Empty macro - cancelled"));
    return;
  }
  // the rc file holds one command per line: a break inside a line would become a command
  if (definition.find('\r') != std::string::npos || definition.find('\0') != std::string::npos) {
    logError(TR("A macro cannot hold a carriage return or a line break within a line"));
    return;
  }
  // Compiling comes before storing, so a definition that fails to compile leaves the earlier macro
  // of that name, text and command, as it was.
  if (!compile_macro(name, definition)) return;
  macros[name] = definition;
  // Nothing is saved while an rc file loads, as the file being read would be rewritten for each of
  // its own macros, nor for commands given with --execute.
  if (!processing_rc) {
    log(TR("Macro '"), name, TR("' defined"));
    if (!processing_args) {
      // A one-line macro is stored as "macro home G28"; a longer one puts its body on the lines
      // below "macro home", whose indentation lets save_in_rc recognise them as part of the entry.
      bool multi = definition.find('\n') != std::string::npos;
      save_in_rc("macro " + name, "macro " + name + (multi ? "\n" : " ") + definition);
    }
  }
}

// Command, text and compiled form go together. A run in progress holds its own reference to the
// compiled form.
void larrick::delete_macro(const std::string& name) {
  if (!macros.count(name)) {
    logError(TR("Macro '"), name, TR("' is not defined"));
    return;
  }
  remove_command(name);
  macros.erase(name);
  compiled_macros_.erase(name);
  log(TR("Macro '"), name, TR("' removed"));
  // The empty definition makes save_in_rc drop the entry with its body.
  if (!processing_rc && !processing_args) save_in_rc("macro " + name, "");
}

void larrick::show_macro(const std::string& name) {
  auto it = macros.find(name);
  if (it == macros.end()) {
    logError(TR("Macro '"), name, TR("' is not defined"));
    return;
  }
  if (it->second.find('\n') != std::string::npos)
    log(TR("Macro '"), name, TR("' defined as:"), "\n", it->second, "----------------");
  else
    log(TR("Macro '"), name, TR("' defined as: '"), it->second, "'");
}

// Checks the text, builds the runnable form and registers the command. On failure it returns false
// before touching compiled_macros_ or the command table.
bool larrick::compile_macro(const std::string& name, const std::string& definition) {
  if (strip(definition).empty()) {
    logError(TR("Empty macro - cancelled"));
    return false;
  }
  // Gives a one-line definition the indentation a multi-line body has before macro_to_lua sees it.
  // The command lines are stripped below, so they are not affected.
  std::string body = definition.find('\n') == std::string::npos ? "  " + definition : definition;
  auto compiled = std::make_shared<CompiledMacro>();
  bool has_script = false;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && std::isspace((unsigned char)line.back())) line.pop_back();
    std::string text = strip(line);
    if (text.empty() || text[0] == '#') continue;
    // One line starting with '!' turns the whole body into a Lua chunk; run_macro then ignores the
    // list of lines.
    if (text[0] == '!') has_script = true;
    compiled->lines.push_back(text);
  }
  if (has_script) {
    std::string error;
    compiled->engine = &script();
    // A leading '=' in a Lua chunk name makes error messages show the rest as it stands. A result
    // of 0 means failure, with the reason in error.
    compiled->script = compiled->engine->compile(macro_to_lua(body), "=macro " + name, &error);
    if (!compiled->script) {
      logError(fmt::format(fmt::runtime(TR("Macro '{}' has a script error: {}")), name, error));
      return false;
    }
  }
  compiled_macros_[name] = compiled;
  // The command captures the name, not the compiled macro, and looks it up at each run, so a
  // redefinition takes effect from the next call.
  add_command(name,
              {[this, name](const std::string& a) { run_macro(name, a); }, [this, name] { show_macro(name); }, {}});
  return true;
}

thread_local int larrick::nesting_depth_ = 0;
thread_local bool larrick::nesting_overflow_ = false;

larrick::NestingScope::NestingScope(larrick& console, const std::string& refusal) {
  if (nesting_overflow_) return;  // unwinding: nothing more starts
  if (nesting_depth_ >= MAX_NESTING) {
    nesting_overflow_ = true;
    console.logError(refusal);
    return;
  }
  ++nesting_depth_;
  entered_ = true;
}

larrick::NestingScope::~NestingScope() {
  if (entered_ && --nesting_depth_ == 0) nesting_overflow_ = false;
}

void larrick::run_macro(const std::string& name, const std::string& args) {
  auto it = compiled_macros_.find(name);
  if (it == compiled_macros_.end()) return;
  // A macro calling itself (or one that calls it back) would run until the stack overflows.
  NestingScope nesting(*this, fmt::format(fmt::runtime(TR("Macro '{}' was not run: macros and scripts may run inside "
                                                          "one another only {} deep. Does it call itself?")),
                                          name, MAX_NESTING));
  if (!nesting) return;
  std::shared_ptr<CompiledMacro> m = it->second;  // the macro may be redefined while it runs
  std::vector<std::string> argv = split_whitespace(args);
  if (m->script) {
    if (host_command_depth_ > 0) {  // a print file never runs code, not even through a macro
      refuse_host_line(name);
      return;
    }
    m->engine->call(m->script, argv);
    return;
  }
  for (const std::string& line : m->lines) {
    std::string filled;
    try {
      filled = fill_placeholders(line, argv);
    } catch (const std::exception& e) {
      logError(fmt::format(fmt::runtime(TR("Macro '{}' failed: {}")), name, e.what()));
      return;
    }
    onecmd(precmd(filled));
    if (stop_ || nesting_overflow_) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Settings from the console

void larrick::do_set(const std::string& arg) {
  if (strip(arg).empty()) {
    for (const std::string& name : settings.names())
      log(fmt::format("{} = {}", name, value_to_text(settings.get(name))));
    return;
  }
  auto [name, rest] = first_word(arg);
  if (rest.empty()) {
    if (!settings.has(name))
      log_warning(fmt::format(fmt::runtime(TR("Unknown variable '{}'")), name));
    else
      log(fmt::format("{} = {}", name, value_to_text(settings.get(name))));
    return;
  }
  // a pair of quotes alone is the empty text, not two quote characters
  std::string text = strip(rest);
  if (text == "\"\"" || text == "''") text.clear();
  set(name, text);
}

// Applies a setting and reports bad input instead of throwing these setting errors. A refused
// value never reaches the save, because _set throws first.
void larrick::set(const std::string& name, const std::string& text) {
  try {
    SettingValue value = settings._set(name, text);
    if (!processing_rc && !processing_args) {
      std::string stored = value_to_text(value);
      // Saves the value as _set returned it, not the typed text. An empty value is written as a
      // pair of quotes: "set name" alone would only print the variable when read back, while
      // do_set turns the quotes into empty text.
      save_in_rc("set " + name, "set " + name + " " + (stored.empty() ? std::string("\"\"") : stored));
    }
  } catch (const UnknownSettingError&) {
    log_debug(fmt::format("Unknown variable '{}'", name));
  } catch (const SettingValidationError& e) {
    logError(fmt::format(fmt::runtime(TR("Bad value {} for variable '{}': {}")), text, name, e.what()));
  } catch (const SettingConversionError& e) {
    logError(fmt::format(fmt::runtime(TR("Bad value for variable '{}', expecting {} ({})")), name,
                         value_type_name(e.type), e.reason));
  }
}

// ---------------------------------------------------------------------------------------------
// Custom buttons

void larrick::do_button(const std::string& arg) {
  ButtonLineResult read = parse_button_line(arg);
  if (read.button) {
    define_button(*read.button);
    return;
  }
  if (read.error.kind == ButtonLineError::out_of_range) {
    log(read.error.message);
    return;
  }
  std::string line = "button " + strip(arg);
  if (processing_rc && rc_line_number_ > 0)
    logError(fmt::format(fmt::runtime(TR("Line {} of {} skipped: {} ({})")), rc_line_number_, rc_filename.get(),
                         read.error.message, line));
  else
    logError(fmt::format(fmt::runtime(TR("Custom button not defined: {} ({})")), read.error.message, line));
}

// ---------------------------------------------------------------------------------------------
// rc files

void larrick::save_in_rc(const std::string& key, const std::string& definition_in) {
  // What a printed file runs never changes the user's saved configuration.
  if (running_for_file()) {
    log_debug(fmt::format("Not saved for a host command from a print file: {}", key));
    return;
  }
  // one save at a time in the whole process (the print thread saves too)
  static std::mutex rc_mutex;
  std::unique_lock lock(rc_mutex);
  std::string definition = definition_in;
  if (!definition.empty() && definition.back() != '\n') definition += '\n';
  try {
    std::string rc_name = rc_filename.get();
    if (rc_name.empty()) {
      // nothing loaded yet: the default file takes the entry
      fs::create_directories(config_dir);
      rc_name = (fs::path(config_dir) / "larrickrc").string();
      rc_filename = rc_name;
    }
    fs::path rc = rc_name;
    std::error_code ec;
    if (fs::is_symlink(rc, ec)) rc = fs::canonical(rc);  // rewrite the file, keep the link
    fs::create_directories(cache_dir);

    // Other processes (another console, the window) save into the same file: the whole
    // read-modify-write happens under an exclusive lock. The lock is on a file of its own, as the
    // rename below gives the rc file a new inode each time; it stays, as removing it would let a
    // waiting process lock a file that is no longer there.
    std::error_code err;
    FileLock file_lock = FileLock::exclusive(rc.string() + ".lock", err);
    if (err) throw std::system_error(err);

    std::vector<std::string> old_lines;
    bool existed = fs::exists(rc);
    if (existed) {
      // read first: a file that is refused (not a regular file, too large) is not copied either
      FileText old_text = read_regular_file(rc.string(), MAX_RC_FILE_BYTES);
      if (!old_text.ok()) throw FileReadError(old_text.problem);
      fs::path bak = fs::path(cache_dir) / (rc.filename().string() + "~bak");
      fs::copy_file(rc, bak, fs::copy_options::overwrite_existing);
      std::istringstream in(std::move(old_text.text));
      for (std::string line; std::getline(in, line);) old_lines.push_back(line);
    }
    std::string out;
    bool written = false, skipping = false;
    for (const std::string& line : old_lines) {
      if (skipping) {
        if (!line.empty() && std::isspace((unsigned char)line[0])) continue;  // body of the entry
        skipping = false;
      }
      bool match = !key.empty() && !written && line.rfind(key, 0) == 0 &&
                   (line.size() == key.size() || std::isspace((unsigned char)line[key.size()]));
      if (match) {
        out += definition;
        written = true;
        skipping = true;
        continue;
      }
      out += line + "\n";
    }
    if (!written) out += definition;

    // a complete new file beside the old one (its permissions kept), renamed over it
    if (std::error_code saved = save_file_atomically(rc.string(), out)) throw std::system_error(saved);
  } catch (const std::exception& e) {
    logError(fmt::format(fmt::runtime(TR("Saving failed for {}:{}")), key, e.what()));
  }
}

void larrick::load_rc(const std::string& filename) {
  FlagScope scope(processing_rc);
  // Only a regular file of a bounded size: a folder (every later save would fail), a named pipe
  // (the start would wait for a writer) or a device is refused.
  FileText rc = read_regular_file(filename, MAX_RC_FILE_BYTES, [this] { return interrupted_.load() || stop_.load(); });
  if (!rc.ok()) throw FileReadError(rc.problem);
  rc_filename = fs::absolute(filename).string();
  std::istringstream in(std::move(rc.text));
  size_t line_number = 0;
  struct LineScope {
    size_t& number;
    size_t outer;
    ~LineScope() { number = outer; }
  } line_scope{rc_line_number_, rc_line_number_};
  for (std::string line; std::getline(in, line);) {
    rc_line_number_ = ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t nb = line.find_first_not_of(" \t");
    if (nb != std::string::npos && line[nb] == '#') continue;
    log_debug(line);
    dispatch_line(line);
  }
  if (in_macro) end_macro();
  rc_loaded = true;
}

void larrick::load_default_rc() {
  std::string home = home_dir();
  std::string path;
  for (const char* name : {".larrickrc", "ambrelconf.ini"}) {
    std::string candidate = home + "/" + name;
    if (fs::exists(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    path = (fs::path(config_dir) / "larrickrc").string();
    if (!fs::exists(path)) std::ofstream(path).close();
  }
  log(TR("Loading config file "), path);
  try {
    load_rc(path);
  } catch (const std::system_error& e) {
    rc_filename = fs::absolute(path).string();
    logError(TR("Loading failed for "), path, ": ", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Command line

void larrick::add_cmdline_arguments(ArgParser& parser) {
  // An empty metavar makes this a counted flag. The dest strings must match the keys
  // process_cmdline_arguments looks up.
  parser.add_option({{"-v", "--verbose"}, "verbose", "", false, TR("increase verbosity")});
  parser.add_option({{"-c", "--conf", "--config"},
                     "conf",
                     "CONF",
                     true,
                     TR("load this file on startup instead of .larrickrc ; you may chain config files, if so "
                        "settings auto-save will use the last specified file")});
  parser.add_option({{"-e", "--execute"},
                     "execute",
                     "EXECUTE",
                     true,
                     TR("executes command after configuration/.larrickrc is loaded ; macros/settings from these "
                        "commands are not autosaved")});
  parser.set_positional("filename", TR("file to load"));
}

std::optional<int> larrick::process_cmdline_arguments(const ArgParser::Result& args) {
  if (args.flags.count("verbose")) set_log_level(LogLevel::debug);
  if (auto it = args.values.find("conf"); it != args.values.end()) {
    for (const std::string& file : it->second) {
      try {
        load_rc(file);
      } catch (const std::system_error& e) {
        std::string text = fmt::format(fmt::runtime(TR("ERROR: Unable to load configuration file: {}")), e.what());
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
      }
    }
  }
  if (!rc_loaded) load_default_rc();
  if (auto it = args.values.find("execute"); it != args.values.end()) {
    FlagScope scope(processing_args);
    for (const std::string& command : it->second) {
      onecmd(precmd(command));
      if (stop_) break;
    }
  }
  // an "exit" among them ends the start here: it has shut down what the start would open
  if (stop_) return std::nullopt;
  update_rpc_server("rpc_server", settings.get("rpc_server"));
  if (args.positional) cmdline_filename_callback(*args.positional);
  return std::nullopt;
}

void larrick::cmdline_filename_callback(const std::string& file) {
  if (has_command("load"))
    onecmd("load " + file);
  else
    filename = file;
}

std::optional<int> larrick::parse_cmdline(std::vector<std::string> arguments) {
  // macOS may pass a process serial number argument starting with -psn to programs opened from the
  // Finder; the parser would reject it as unknown.
  std::erase_if(arguments, [](const std::string& a) { return a.rfind("-psn", 0) == 0; });
  set_log_level(LogLevel::info);  // rc lines are logged at debug level while they load
  ArgParser parser("larrick", TR("Ambrel 3D printer interface"));
  add_cmdline_arguments(parser);
  ArgParser::Result args;
  try {
    args = parser.parse(arguments);
  } catch (const ArgParser::Error& e) {
    std::fprintf(stderr, "%s\nlarrick: error: %s\n", parser.usage().c_str(), e.what());
    return 2;
  }
  // Answered before any rc file is read, so asking for help neither loads nor creates
  // configuration.
  if (args.flags.count("help")) {
    std::fputs(parser.help_text().c_str(), stdout);
    return 0;
  }
  if (auto status = process_cmdline_arguments(args)) return status;
  std::string logpath;
  // Read only now because the rc files and --execute commands may have set log_path.
  if (settings.has("log_path")) logpath = settings.get_string("log_path");
  // Kept across setup_logging and put back only with --verbose, so the setup cannot undo the level
  // the user asked for.
  LogLevel level = log_level();
  setup_logging([](std::string_view text) { larrick::console_output(text); }, logpath, true);
  if (args.flags.count("verbose")) set_log_level(level);
  return std::nullopt;
}

}  // namespace ambrel
