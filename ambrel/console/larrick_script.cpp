/*
 * Binds a Lua state to the console and translates macros into Lua chunks. The constructor stores
 * the console's pointer in the Lua registry, and the C callbacks reach the console through it,
 * since Lua hands them nothing but the state. Code comes in by run, run_file or compile and call,
 * and ends in call_top, which makes the protected call, logs results or the error, and restores
 * the stack. Macro text goes through macro_to_lua first; the chunk it yields calls macro_command
 * for its command lines, which fills placeholders and dispatches. A dispatched command may start
 * another script on the same state, so the mutex is recursive and stack positions are worked out
 * from the current top.
 */
#include "ambrel/console/larrick_script.hpp"

#include <lua5.4/lauxlib.h>
#include <lua5.4/lua.h>
#include <lua5.4/lualib.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ambrel/console/larrick.hpp"

namespace ambrel {

namespace {

const char* CONSOLE_META = "ambrel.console";
const char* SETTINGS_META = "ambrel.settings";
const char* REGISTRY_KEY = "ambrel.console.ptr";
// The largest script file read: a script of the console's takes a few KiB.
constexpr std::uint64_t MAX_SCRIPT_FILE_BYTES = 16 * MIB;

// Relies on the constructor having stored the pointer under REGISTRY_KEY before any script can
// run; the result is dereferenced without a check.
larrick& console_of(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_KEY);
  auto* c = static_cast<larrick*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *c;
}

// Text of every argument from `first` on, joined without separator (as the console's log).
std::string joined(lua_State* L, int first) {
  std::string out;
  // The count is taken before the loop because luaL_tolstring pushes a string for each argument,
  // which the pop below removes again. Methods are called as console:log(...), so index 1 is the
  // console itself and callers start at 2.
  int n = lua_gettop(L);
  for (int i = first; i <= n; ++i) {
    size_t len;
    const char* s = luaL_tolstring(L, i, &len);
    out.append(s, len);
    lua_pop(L, 1);
  }
  return out;
}

void push_value(lua_State* L, const SettingValue& v) {
  std::visit(
      [L](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The types are compared exactly, so a bool is not taken for an integer. The last branch
        // takes the text alternative and passes its length, so a zero byte inside does not cut it
        // short.
        if constexpr (std::is_same_v<T, bool>)
          lua_pushboolean(L, x);
        else if constexpr (std::is_same_v<T, long long>)
          lua_pushinteger(L, lua_Integer(x));
        else if constexpr (std::is_same_v<T, double>)
          lua_pushnumber(L, x);
        else
          lua_pushlstring(L, x.data(), x.size());
      },
      v);
}

// A Lua value as the text `set` would be given.
std::string as_setting_text(lua_State* L, int idx) {
  // The order matters: luaL_tolstring would write a boolean as "true", not "True", and an integer
  // also has the type LUA_TNUMBER, so it must be caught before the floating-point branch. A string
  // such as "5" passes the first three tests and is used as it stands.
  if (lua_isboolean(L, idx)) return lua_toboolean(L, idx) ? "True" : "False";
  if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
  if (lua_type(L, idx) == LUA_TNUMBER) return format_number(lua_tonumber(L, idx));
  size_t len;
  const char* s = luaL_tolstring(L, idx, &len);
  std::string out(s, len);
  lua_pop(L, 1);
  return out;
}

// ---- console methods ----
int m_log(lua_State* L) {
  console_of(L).log(joined(L, 2));
  return 0;
}
int m_logError(lua_State* L) {
  console_of(L).logError(joined(L, 2));
  return 0;
}
// After a command that found its macros and scripts nested too deep, the chunk that ran it
// ends too (quietly: the command has said why), and so does every chunk around it.
int end_if_unwinding(lua_State* L) {
  // luaL_error does not return: it jumps to the nearest protected call. When that is the one in
  // call_top, the message is dropped there because nesting_unwinding still holds.
  if (larrick::nesting_unwinding()) return luaL_error(L, "%s", "nesting too deep");
  return 0;
}

int m_cmd(lua_State* L) {
  larrick& c = console_of(L);
  std::string line = luaL_checkstring(L, 2);
  c.onecmd(c.precmd(line));
  return end_if_unwinding(L);
}
int m_send(lua_State* L) {
  console_of(L).p->send(luaL_checkstring(L, 2));
  return 0;
}
int m_send_now(lua_State* L) {
  console_of(L).p->send_now(luaL_checkstring(L, 2));
  return 0;
}
int m_set(lua_State* L) {
  console_of(L).set(luaL_checkstring(L, 2), as_setting_text(L, 3));
  return 0;
}
int m_promptf(lua_State* L) {
  std::string s = console_of(L).promptf();
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}
// Takes the place of Lua's own print, so output goes to the console's log. Arguments start at 1,
// as this is a plain function, and are joined by tabs into a single log call.
int g_print(lua_State* L) {
  std::string out;
  int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    size_t len;
    const char* s = luaL_tolstring(L, i, &len);
    if (i > 1) out += '\t';
    out.append(s, len);
    lua_pop(L, 1);
  }
  console_of(L).log(out);
  return 0;
}

const luaL_Reg METHODS[] = {{"log", m_log},         {"logError", m_logError}, {"cmd", m_cmd},
                            {"send", m_send},       {"send_now", m_send_now}, {"set", m_set},
                            {"promptf", m_promptf}, {nullptr, nullptr}};

// Fields a script reads (and, where a setter exists, writes).
struct Field {
  const char* name;
  std::function<void(lua_State*, larrick&)> get;
  std::function<void(lua_State*, larrick&, int)> set;
};

// Built once on first use and never changed after, so the pointers find_field hands out stay
// valid. An empty setter marks a field as read-only, which console_newindex tests before calling
// it.
const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"online", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.p->online); }, {}},
      {"printing", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.p->printing); }, {}},
      {"paused", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.p->paused || c.paused); }, {}},
      {"queueindex", [](lua_State* L, larrick& c) { lua_pushinteger(L, c.p->queueindex); }, {}},
      {"loud", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.p->loud); },
       [](lua_State* L, larrick& c, int i) { c.p->loud = lua_toboolean(L, i); }},
      {"filename",
       [](lua_State* L, larrick& c) {
         // With no file name held, a script reads nil and can test for it directly.
         if (auto f = c.filename.get())
           lua_pushstring(L, f->c_str());
         else
           lua_pushnil(L);
       },
       {}},
      {"rc_filename", [](lua_State* L, larrick& c) { lua_pushstring(L, c.rc_filename.get().c_str()); }, {}},
      {"monitor_interval", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.monitor_interval); },
       [](lua_State* L, larrick& c, int i) { c.monitor_interval = luaL_checknumber(L, i); }},
      {"dynamic_temp", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.dynamic_temp); },
       [](lua_State* L, larrick& c, int i) { c.dynamic_temp = lua_toboolean(L, i); }},
      {"silent", [](lua_State* L, larrick& c) { lua_pushboolean(L, c.silent); },
       [](lua_State* L, larrick& c, int i) { c.silent = lua_toboolean(L, i); }},
      {"current_tool", [](lua_State* L, larrick& c) { lua_pushinteger(L, c.current_tool); },
       [](lua_State* L, larrick& c, int i) { c.current_tool = int(luaL_checkinteger(L, i)); }},
      {"curlayer", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.curlayer); }, {}},
      {"extruder_temp", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.status.extruder_temp); }, {}},
      {"extruder_temp_target", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.status.extruder_temp_target); }, {}},
      {"bed_temp", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.status.bed_temp); }, {}},
      {"bed_temp_target", [](lua_State* L, larrick& c) { lua_pushnumber(L, c.status.bed_temp_target); }, {}},
      {"commandprefixes", [](lua_State* L, larrick& c) { lua_pushstring(L, c.commandprefixes.c_str()); },
       [](lua_State* L, larrick& c, int i) { c.commandprefixes = luaL_checkstring(L, i); }},
      {"promptstrs_online", [](lua_State* L, larrick& c) { lua_pushstring(L, c.promptstrs_online.c_str()); },
       [](lua_State* L, larrick& c, int i) { c.promptstrs_online = luaL_checkstring(L, i); }},
      {"promptstrs_offline", [](lua_State* L, larrick& c) { lua_pushstring(L, c.promptstrs_offline.c_str()); },
       [](lua_State* L, larrick& c, int i) { c.promptstrs_offline = luaL_checkstring(L, i); }},
  };
  return f;
}

const Field* find_field(const char* name) {
  for (const Field& f : fields())
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

// Looks a name up among the methods, then the two special names, then the fields, so an earlier
// group would hide a later entry of the same name. An unknown name raises an error instead of
// giving nil, so a misspelt field stops the script at once.
int console_index(lua_State* L) {
  const char* key = luaL_checkstring(L, 2);
  larrick& c = console_of(L);
  for (const luaL_Reg* m = METHODS; m->name; ++m)
    if (std::strcmp(m->name, key) == 0) {
      lua_pushcfunction(L, m->func);
      return 1;
    }
  if (std::strcmp(key, "settings") == 0) {
    // The single byte is never read: the object exists to carry the metatable, whose functions
    // look the settings up afresh at each access.
    lua_newuserdata(L, 1);
    luaL_setmetatable(L, SETTINGS_META);
    return 1;
  }
  if (std::strcmp(key, "macros") == 0) {
    // A new table is filled at each access, so a script that changes it changes its own copy and
    // not the console's macros.
    lua_newtable(L);
    for (const auto& [name, def] : c.macros) {
      lua_pushlstring(L, def.data(), def.size());
      lua_setfield(L, -2, name.c_str());
    }
    return 1;
  }
  if (const Field* f = find_field(key)) {
    f->get(L, c);
    return 1;
  }
  return luaL_error(L, "console has no field '%s'", key);
}

// Searches the fields alone, so assigning to a method, to settings or to macros is refused as an
// unknown field.
int console_newindex(lua_State* L) {
  const char* key = luaL_checkstring(L, 2);
  const Field* f = find_field(key);
  if (!f) return luaL_error(L, "console has no field '%s'", key);
  if (!f->set) return luaL_error(L, "console field '%s' is read-only", key);
  // Lua calls __newindex with the object, the key and the value, which puts the new value at index
  // 3.
  f->set(L, console_of(L), 3);
  return 0;
}

int settings_index(lua_State* L) {
  const char* key = luaL_checkstring(L, 2);
  larrick& c = console_of(L);
  Setting* s = c.settings.find(key);
  if (!s) return luaL_error(L, "no setting '%s'", key);
  push_value(L, s->value());
  return 1;
}

int settings_newindex(lua_State* L) {
  const char* key = luaL_checkstring(L, 2);
  // the same as `set`: parsed, checked, hooked and saved in the rc file
  console_of(L).set(key, as_setting_text(L, 3));
  return 0;
}

// Leaves a table counted from 0 on the stack: "a" and "b" become arg[0] and arg[1], with arg.n =
// 2. Lua's # operator does not count index 0 and would give 1 here, so n carries the true count.
void push_args(lua_State* L, const std::vector<std::string>& args) {
  lua_createtable(L, int(args.size()), 1);
  for (size_t i = 0; i < args.size(); ++i) {
    lua_pushlstring(L, args[i].data(), args[i].size());
    lua_rawseti(L, -2, lua_Integer(i));
  }
  lua_pushinteger(L, lua_Integer(args.size()));
  lua_setfield(L, -2, "n");
}

// Message handler: the error text as Lua gives it (chunk and line in front) is what users need.
int traceback(lua_State* L) {
  // Numbers count as strings here and pass unchanged. Any other error value is replaced, so that
  // call_top has text to log.
  if (!lua_isstring(L, 1)) lua_pushstring(L, "(error object is not a string)");
  return 1;
}

// Runs one command line of a compiled macro: placeholders filled, then dispatched.
int macro_command(lua_State* L) {
  larrick& c = console_of(L);
  std::string tmpl = luaL_checkstring(L, 1);
  std::vector<std::string> args;
  // The arguments are read from the table at each call, so a macro that assigns to arg[0] changes
  // what its later command lines receive. An entry that is nil or has no text form becomes an
  // empty string.
  if (lua_istable(L, 2)) {
    lua_Integer n = (lua_getfield(L, 2, "n"), lua_tointeger(L, -1));
    lua_pop(L, 1);
    for (lua_Integer i = 0; i < n; ++i) {
      lua_rawgeti(L, 2, i);
      args.emplace_back(lua_tostring(L, -1) ? lua_tostring(L, -1) : "");
      lua_pop(L, 1);
    }
  }
  std::string line;
  try {
    line = fill_placeholders(tmpl, args);
  } catch (const std::exception& e) {
    // The C++ exception is turned into a Lua error here, so it does not travel through Lua's own
    // frames. The "%s" keeps a percent sign in the message from being read as a format.
    return luaL_error(L, "%s", e.what());
  }
  c.onecmd(c.precmd(line));
  return end_if_unwinding(L);
}

std::string lua_quote(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of UTF-8 text do not compare as below 0x20; they
  // are copied unchanged.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      // Three digits are needed because Lua reads up to three after the backslash: a line feed
      // followed by "5" becomes \0105, while \105 would be read as the letter i.
      out += fmt::format("\\{:03d}", ch);
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

// The word must stand alone: "while x do" ends with "do", but "redo" does not, because a letter
// comes before it.
bool ends_with_word(const std::string& s, const char* word) {
  size_t n = std::strlen(word);
  if (s.size() < n || s.compare(s.size() - n, n, word) != 0) return false;
  return s.size() == n || !(std::isalnum((unsigned char)s[s.size() - n - 1]) || s[s.size() - n - 1] == '_');
}

}  // namespace

// Works in one pass from left to right. With the arguments 5 and 7, "G1 X{0} Y{1} {{a}}" gives "G1
// X5 Y7 {a}". Arguments that no placeholder names are ignored.
std::string fill_placeholders(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  size_t auto_index = 0;
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      size_t close = text.find('}', i);
      if (close == std::string::npos) throw std::runtime_error(TR("Single '{' encountered in format string"));
      std::string field = text.substr(i + 1, close - i - 1);
      size_t index;
      if (field.empty()) {
        used_auto = true;
        // Each empty placeholder takes the next argument, so "{} {}" uses 0 and 1.
        index = auto_index++;
      } else {
        auto n = parse_int(field);
        if (!n || *n < 0) throw std::runtime_error(fmt::format(fmt::runtime(TR("Unknown placeholder {{{}}}")), field));
        used_manual = true;
        index = size_t(*n);
      }
      if (used_auto && used_manual)
        throw std::runtime_error(TR("cannot switch between automatic and numbered placeholders"));
      if (index >= args.size())
        throw std::runtime_error(
            fmt::format(fmt::runtime(TR("Macro argument {} is missing ({} given)")), index, args.size()));
      // The argument goes straight to the output and is not scanned again, so braces inside it
      // stay as they are.
      out += args[index];
      // The loop's own increment then steps past the closing brace.
      i = close;
    } else if (ch == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::runtime_error(TR("Single '}' encountered in format string"));
    } else {
      out += ch;
    }
  }
  return out;
}

// Derives Lua blocks from indentation, with one stack entry for each block that still needs its
// end. For "!if x then", an indented "G28" and an unindented "M105", it writes the if line, a call
// for G28, then end because M105 is back at the block's indentation, then a call for M105. Blocks
// open after the last line are closed at the bottom.
std::string macro_to_lua(const std::string& definition) {
  // call_top passes the argument table as the chunk's only parameter; this line gives it the name
  // that the generated calls pass on.
  std::string out = "local arg = ...\n";
  std::vector<size_t> open;  // indentation of the blocks still open
  std::istringstream in(definition);
  for (std::string raw; std::getline(in, raw);) {
    while (!raw.empty() && std::isspace((unsigned char)raw.back())) raw.pop_back();
    // Each blank character counts as one, so a tab weighs the same as a single space.
    size_t indent = 0;
    while (indent < raw.size() && std::isspace((unsigned char)raw[indent])) ++indent;
    std::string text = raw.substr(indent);
    // Skipped before the indentation is looked at, so an empty line or a comment at the left
    // margin does not close a block.
    if (text.empty() || text[0] == '#') continue;
    bool script = text[0] == '!';
    std::string stmt = script ? text.substr(1) : text;
    size_t s = 0;
    while (s < stmt.size() && std::isspace((unsigned char)stmt[s])) ++s;
    std::string trimmed = stmt.substr(s);
    bool consumed = false, continues = false;
    // A line closes each block that is indented as far as itself or further, innermost first, so
    // one line can write several ends.
    while (!open.empty() && indent <= open.back()) {
      if (script && indent == open.back()) {
        if (trimmed == "end") {
          open.pop_back();
          out += "end\n";
          // The end has just been written for this line, so the line itself must not be written
          // again below.
          consumed = true;
          break;
        }
        if (trimmed.rfind("else", 0) == 0) {  // else / elseif: the block goes on
          continues = true;
          break;
        }
      }
      open.pop_back();
      out += "end\n";
    }
    if (consumed) continue;
    if (script) {
      out += stmt + "\n";
      // An elseif line also ends in "then", but its block is still on the stack; a second entry
      // would write two ends for one if.
      if (!continues && (ends_with_word(trimmed, "then") || ends_with_word(trimmed, "do"))) open.push_back(indent);
    } else {
      out += "__macro_command(" + lua_quote(text) + ", arg)\n";
    }
  }
  while (!open.empty()) open.pop_back(), out += "end\n";
  return out;
}

// The libraries are opened first, because the print set at the bottom has to replace the one they
// install.
ScriptEngine::ScriptEngine(larrick& console) : console_(console) {
  L_ = luaL_newstate();
  luaL_openlibs(L_);
  lua_pushlightuserdata(L_, &console_);
  lua_setfield(L_, LUA_REGISTRYINDEX, REGISTRY_KEY);
  // An interrupt (Ctrl-C, the window's stop, closing) ends a chunk that would otherwise run for
  // ever: checked every few thousand instructions.
  lua_sethook(
      L_,
      [](lua_State* L, lua_Debug*) {
        // The error raised here unwinds to the nearest protected call, normally the one in
        // call_top, which logs it like any script error.
        lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_KEY);
        auto* console = static_cast<larrick*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        if (console && console->interrupt_requested()) luaL_error(L, "%s", TR("Script interrupted."));
      },
      LUA_MASKCOUNT, 4096);

  luaL_newmetatable(L_, CONSOLE_META);
  lua_pushcfunction(L_, console_index);
  lua_setfield(L_, -2, "__index");
  lua_pushcfunction(L_, console_newindex);
  lua_setfield(L_, -2, "__newindex");
  lua_pop(L_, 1);
  luaL_newmetatable(L_, SETTINGS_META);
  lua_pushcfunction(L_, settings_index);
  lua_setfield(L_, -2, "__index");
  lua_pushcfunction(L_, settings_newindex);
  lua_setfield(L_, -2, "__newindex");
  lua_pop(L_, 1);

  lua_newuserdata(L_, 1);
  luaL_setmetatable(L_, CONSOLE_META);
  lua_setglobal(L_, "console");
  lua_pushcfunction(L_, g_print);
  lua_setglobal(L_, "print");
  lua_pushcfunction(L_, macro_command);
  lua_setglobal(L_, "__macro_command");
}

ScriptEngine::~ScriptEngine() {
  if (L_) lua_close(L_);
}

// Expects the handler, the function and nargs arguments on top of the stack and removes them all
// on success and failure alike. What lies below them is left alone, as it may belong to a script
// that is still running.
bool ScriptEngine::call_top(int nargs, const std::vector<std::string>* args) {
  // stack: traceback handler, function[, args]
  if (args) {
    push_args(L_, *args);
    ++nargs;
  }
  // The index of the handler: with handler, function and argument table as the whole stack, the
  // top is 3 and nargs is 1, so base is 1. The results later start at base + 1.
  int base = lua_gettop(L_) - nargs - 1;
  int rc = lua_pcall(L_, nargs, LUA_MULTRET, base);
  if (rc != LUA_OK) {
    std::string msg = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "script error";
    lua_settop(L_, base - 1);
    if (!larrick::nesting_unwinding()) console_.logError(msg);
    return false;
  }
  int results = lua_gettop(L_) - base;
  // A chunk that returns nothing logs nothing, while one that returns nil logs "nil".
  if (results > 0) {
    std::string shown;
    for (int i = base + 1; i <= lua_gettop(L_); ++i) {
      size_t len;
      const char* s = luaL_tolstring(L_, i, &len);
      if (!shown.empty()) shown += '\t';
      shown.append(s, len);
      lua_pop(L_, 1);
    }
    console_.log(shown);
  }
  lua_settop(L_, base - 1);
  return true;
}

bool ScriptEngine::run(const std::string& code, const std::vector<std::string>* args, const std::string& chunkname) {
  return load_and_call(code, chunkname, args, true);
}

bool ScriptEngine::run_file(const std::string& filename) {
  // a regular file of a bounded size: never a named pipe or a device that would hold the
  // command thread
  FileText script = read_regular_file(filename, MAX_SCRIPT_FILE_BYTES, [this] { return console_.interrupt_requested(); });
  if (!script.ok()) {
    console_.logError(fmt::format(fmt::runtime(TR("Could not open script {}: {}")), filename, script.problem.message));
    return false;
  }
  // The leading "@" tells Lua that the chunk name is a file name, so error messages show it with
  // the line.
  return load_and_call(script.text, "@" + filename, nullptr, false);
}

bool ScriptEngine::load_and_call(const std::string& code, const std::string& chunkname,
                                 const std::vector<std::string>* args, bool expression_first) {
  // Held through the whole run. A script may dispatch a command that runs another script on the
  // same thread, which a plain mutex would deadlock on.
  std::unique_lock lock(mutex_);
  // Pushed before the chunk because call_top looks for the handler directly below the function.
  lua_pushcfunction(L_, traceback);
  // an expression typed at the shell shows its value
  std::string expr = "return " + code;
  // Only the syntax decides: "1+1" loads as "return 1+1" and logs 2, while "x = 1" does not load
  // with return in front and is loaded again as typed. Nothing has run by then.
  bool loaded = expression_first && luaL_loadbuffer(L_, expr.data(), expr.size(), chunkname.c_str()) == LUA_OK;
  if (!loaded) {
    if (expression_first) lua_pop(L_, 1);  // the expression's error
    if (luaL_loadbuffer(L_, code.data(), code.size(), chunkname.c_str()) != LUA_OK) {
      std::string msg = lua_tostring(L_, -1);
      // Drops both the error message and the handler, after the message has been copied.
      lua_pop(L_, 2);
      console_.logError(msg);
      return false;
    }
  }
  return call_top(0, args);
}

int ScriptEngine::compile(const std::string& code, const std::string& chunkname, std::string* error) {
  std::unique_lock lock(mutex_);
  if (luaL_loadbuffer(L_, code.data(), code.size(), chunkname.c_str()) != LUA_OK) {
    if (error) *error = lua_tostring(L_, -1);
    lua_pop(L_, 1);
    return 0;
  }
  // The registry reference keeps the function from being collected until release. luaL_ref gives a
  // positive number for a function, so 0 stays free to mean failure.
  return luaL_ref(L_, LUA_REGISTRYINDEX);
}

// The handle must come from compile and must not have been released, since Lua may give a freed
// number to another chunk.
bool ScriptEngine::call(int handle, const std::vector<std::string>& args) {
  std::unique_lock lock(mutex_);
  lua_pushcfunction(L_, traceback);
  lua_rawgeti(L_, LUA_REGISTRYINDEX, handle);
  return call_top(0, &args);
}

void ScriptEngine::release(int handle) {
  std::unique_lock lock(mutex_);
  // The 0 of a failed compile is ignored, so a caller can pass on whatever compile returned.
  if (handle > 0) luaL_unref(L_, LUA_REGISTRYINDEX, handle);
}

}  // namespace ambrel
