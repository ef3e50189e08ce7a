// The console's script facility: Lua 5.4 with the console at hand as the global `console`,
// behind the `shell` command, "!" lines and the "!" lines of macros.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct lua_State;

namespace ambrel {

class larrick;

class ScriptEngine {
 public:
  explicit ScriptEngine(larrick& console);
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Runs a statement (or, when it is an expression, logs its value). With args, the chunk sees
  // them as `arg` (arg[0] .. arg[N]). Errors are reported through the console's logError.
  bool run(const std::string& code, const std::vector<std::string>* args = nullptr,
           const std::string& chunkname = "=shell");
  // Reads a UTF-8 script file and runs it.
  bool run_file(const std::string& filename);

  // Compiles a chunk for later calls; returns a handle (>0) or 0 with the error in *error.
  int compile(const std::string& code, const std::string& chunkname, std::string* error);
  bool call(int handle, const std::vector<std::string>& args);
  void release(int handle);

 private:
  bool call_top(int nargs, const std::vector<std::string>* args);
  // Loads code (first as an expression when asked) and runs it; errors go to logError.
  bool load_and_call(const std::string& code, const std::string& chunkname, const std::vector<std::string>* args,
                     bool expression_first);
  larrick& console_;
  lua_State* L_ = nullptr;
  std::recursive_mutex mutex_;  // Lua states are single-threaded; host commands run on the print thread
};

// Turns a macro body holding "!" lines into Lua: command lines become calls that fill their
// placeholders and dispatch them; a "!" line ending in "then" or "do" (or an "else") opens a
// block that holds the more deeply indented lines after it and is closed when they end
// (an explicit "!end" at the block's indentation closes it too).
std::string macro_to_lua(const std::string& definition);

// Fills {0}, {1}, {} and {{ }} from the arguments; throws std::runtime_error for a placeholder
// without an argument or a stray brace.
std::string fill_placeholders(const std::string& text, const std::vector<std::string>& args);

}  // namespace ambrel
