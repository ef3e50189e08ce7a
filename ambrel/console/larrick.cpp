// The console host: construction, the command loop with GNU Readline, dispatch, prompt,
// reporting, help, exit and connecting. Macros, rc files and the command line are in
// larrick_rc.cpp, the script facility in larrick_script.cpp.
#include "ambrel/console/larrick.hpp"
#include "ambrel/console/slicing.hpp"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "ambrel/console/larrick_script.hpp"
#include "ambrel/console/larrick_remote.hpp"
#include "ambrel/console/rpc.hpp"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// Per-user folders as the desktop conventions name them (XDG base directories).
std::string user_dir(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // A value that is unset, empty or not an absolute path is passed over, and the folder is built
  // below the home folder instead: ".cache" then gives .cache/Ambrel there.
  std::string base = (v && *v == '/') ? v : home_dir() + "/" + fallback;
  return base + "/Ambrel";
}

}  // namespace

namespace {
// The terminal attached by the console program, for console text from any thread.
std::mutex g_terminal_mutex;
// Held by shared pointer and handed out as a copy, so a terminal replaced through set_terminal()
// stays alive until a write or question already under way has finished with it.
std::shared_ptr<Terminal> g_terminal;
std::shared_ptr<Terminal> current_terminal() {
  std::lock_guard lock(g_terminal_mutex);
  return g_terminal;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

larrick::larrick() {
  // status, flags and the core with its callbacks
  p = std::make_unique<haspen>();
  // The core calls back into this object through the captured pointer. The destructor therefore
  // disconnects the core in its body, while the members these callbacks use still exist.
  p->recvcb = [this](const std::string& l) { recvcb(l); };
  p->startcb = [this](bool r) { startcb(r); };
  p->endcb = [this] { endcb(); };
  p->layerchangecb = [this](size_t layer) { layer_change_cb(layer); };
  p->process_host_command = [this](const std::string& c) { process_host_command(c); };
  p->onlinecb = [this] { online(); };
  p->errorcb = [this](const std::string& e) { logError(e); };

  // settings
  ConsoleSettingHooks hooks;
  hooks.update_tcp_streaming_mode = [this](const std::string& k, const SettingValue& v) {
    update_tcp_streaming_mode(k, v);
  };
  // the hook sees the text as given: the stored value is the converted one
  hooks.update_ack_timeout = [this](const std::string&, const SettingValue&) {
    p->ack_timeout = settings.get_double("ack_timeout");
  };
  hooks.scan_ports = [this] { return scanserial(); };
  hooks.update_rpc_server = [this](const std::string& k, const SettingValue& v) { update_rpc_server(k, v); };
  hooks.set_temp_preset = [this](const std::string& k, const SettingValue& v) { set_temp_preset(k, v); };
  add_console_settings(settings, hooks);
  add_build_dimensions_setting(settings,
                               [this](const std::string& k, const SettingValue& v) { update_build_dimensions(k, v); });
  // Pushes the default values to the places that keep their own copy (the analyzer and the core),
  // so that these agree with the settings before any `set` has run.
  update_build_dimensions("build_dimensions", settings.get("build_dimensions"));
  update_tcp_streaming_mode("tcp_streaming_mode", settings.get("tcp_streaming_mode"));
  p->ack_timeout = settings.get_double("ack_timeout");

  spool_manager = std::make_unique<SpoolManager>(*this);

  cache_dir = user_dir("XDG_CACHE_HOME", ".cache");
  config_dir = user_dir("XDG_CONFIG_HOME", ".config");
  data_dir = user_dir("XDG_DATA_HOME", ".local/share");
  history_file = cache_dir + "/history";

  register_builtin_commands();
  register_print_commands();
  register_control_commands();
  register_spool_commands();
  register_exclude_commands();
  // promptf() reads the core, the status and the settings, so it has to come after they are set
  // up.
  prompt = promptf();
  // From here on a second thread may call wake_waits() on this object, so the watcher starts once
  // the rest has been built.
  start_interrupt_watcher();
}

larrick::~larrick() {
  // The command thread is stopped first because the work it runs may use whatever is torn down
  // below. It also has to end while the interrupt pipe is still open: stop_command_thread() calls
  // interrupt() to make a waiting command give up.
  stop_command_thread();
  stop_interrupt_watcher();
  // first: remote calls use the settings, macros and spools destroyed after this body
  if (auto server = std::move(rpc_server)) server->shutdown();
  // An exception that left a destructor would end the program through std::terminate, so a failing
  // disconnect is swallowed here.
  try {
    p->disconnect();
    kill();
  } catch (...) {
  }
  // The same lock run_error_command() holds while it creates and uses the runner.
  std::unique_lock lock(error_runner_mutex_);
  error_runner_.reset();
}

// ---------------------------------------------------------------------------------------------
// Commands

void larrick::add_command(const std::string& name, Command command) {
  // Writers take the lock exclusively, lookups take it shared. A command already registered under
  // this name is replaced.
  std::unique_lock lock(commands_mutex_);
  commands_[name] = std::move(command);
}

void larrick::remove_command(const std::string& name) {
  std::unique_lock lock(commands_mutex_);
  commands_.erase(name);
}

bool larrick::has_command(const std::string& name) const {
  std::shared_lock lock(commands_mutex_);
  return commands_.count(name) > 0;
}

bool larrick::is_builtin(const std::string& name) const { return builtins_.count(name) > 0; }

std::vector<std::string> larrick::command_names() const {
  std::shared_lock lock(commands_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

void larrick::add_help_topic(const std::string& name, std::function<void()> help) {
  help_topics_[name] = std::move(help);
}

// Tells which argument is being typed, counting a trailing blank as the start of the next word.
// "set " and "set po" give 1, "set port " and "set port x" give 2; 0 means the command name itself
// or a word past the second argument.
int larrick::completing_argument(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : line) {
    if (std::isspace((unsigned char)c)) {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  bool blank = !line.empty() && std::isspace((unsigned char)line.back());
  size_t n = words.size();
  if ((n == 2 && !blank) || (n == 1 && blank)) return 1;
  if (n == 3 || (n == 2 && blank)) return 2;
  return 0;
}

// rfind() limited to position 0 can match at the start alone, so this is a prefix test, and it
// respects letter case. An empty text keeps each candidate.
std::vector<std::string> larrick::filter_prefix(const std::vector<std::string>& candidates, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& c : candidates)
    if (c.rfind(text, 0) == 0) out.push_back(c);
  return out;
}

// Completes the word between begidx and endidx. The command's completer gets a line that starts at
// the command, so both offsets are shifted by the leading blanks: for "  set po" with begidx 6 it
// is called with "set po" and 4.
std::vector<std::string> larrick::complete(const std::string& text, const std::string& line, size_t begidx,
                                           size_t endidx) {
  size_t lead = 0;
  while (lead < line.size() && std::isspace((unsigned char)line[lead])) ++lead;
  if (begidx <= lead) return filter_prefix(command_names(), text);  // the command name itself
  size_t e = lead;
  while (e < line.size() && (std::isalnum((unsigned char)line[e]) || line[e] == '_')) ++e;
  std::string name = line.substr(lead, e - lead);
  Completion completion;
  {
    std::shared_lock lock(commands_mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end() || !it->second.complete) return {};
    // Copied so that the completer runs after the lock is released: those of `help` and `macro`
    // call command_names(), which takes the same lock again, and one thread must not lock a shared
    // mutex twice.
    completion = it->second.complete;
  }
  return completion(text, line.substr(lead), begidx - lead, endidx - lead);
}

void larrick::register_builtin_commands() {
  // Registers a command like any other and also records its name in builtins_, which is what
  // is_builtin() answers from.
  auto add = [this](const std::string& name, std::function<void(const std::string&)> run,
                    std::function<void()> help = {}, Completion complete = {}) {
    add_command(name, {std::move(run), std::move(help), std::move(complete)});
    builtins_.insert(name);
  };
  add(
      "button", [this](const std::string& a) { do_button(a); },
      [this] { log(TR("Defines custom button. Usage: button <num> \"title\" [/c \"colour\"] command")); });
  add(
      "connect", [this](const std::string& a) { do_connect(a); },
      [this] {
        log(TR("Connect to printer"));
        log(TR("connect <port> <baudrate>"));
        log(TR("If port and baudrate are not specified, connects to first detected port at 115200bps"));
        auto ports = scanserial();
        if (!ports.empty()) {
          std::string joined;
          for (const auto& p : ports) joined += (joined.empty() ? "" : " ") + p;
          log(TR("Available ports: "), joined);
        } else {
          log(TR("No serial ports were automatically found."));
        }
      },
      [this](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        int argn = completing_argument(line);
        if (argn == 1) return filter_prefix(scanserial(), text);
        if (argn == 2) return filter_prefix({"2400", "9600", "19200", "38400", "57600", "115200", "250000"}, text);
        return {};
      });
  add(
      "recover", [this](const std::string& a) { do_recover(a); },
      [this] {
        log(
            TR("Continues a print cut off by a lost connection: homes X and Y, keeps the height and goes on at the "
               "line where it stopped."));
      });
  add(
      "disconnect", [this](const std::string& a) { do_disconnect(a); },
      [this] { log(TR("Disconnects from the printer")); });
  add(
      "block_until_online", [this](const std::string& a) { do_block_until_online(a); },
      [this] {
        log(TR("Blocks until printer is online"));
        log(TR("Warning: if something goes wrong, this can block larrick forever"));
      });
  add(
      "reset", [this](const std::string& a) { do_reset(a); }, [this] { log(TR("Resets the printer.")); });
  add(
      "exit", [this](const std::string& a) { do_exit(a); },
      [this] { log(TR("Disconnects from the printer and exits the program.")); });
  add(
      "help", [this](const std::string& a) { do_help(a); }, {},
      [this](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        if (completing_argument(line) != 1) return {};
        std::vector<std::string> names = command_names();
        for (const auto& [t, h] : help_topics_) names.push_back(t);
        return filter_prefix(names, text);
      });
  add(
      "gcodes", [this](const std::string& a) { do_gcodes(a); },
      [this] { log(TR("Gcodes are passed through to the printer as they are")); });
  add(
      "shell", [this](const std::string& a) { do_shell(a); },
      [this] {
        log(TR("Executes a statement of the Lua script language with the console at hand as 'console'"));
        log(TR("Example: !console:log(\"printing: \" .. tostring(console.printing))"));
      });
  add(
      "macro", [this](const std::string& a) { do_macro(a); },
      [this] {
        log(TR("Define single-line macro: macro <name> <definition>"));
        log(TR("Define multi-line macro:  macro <name>"));
        log(TR("Enter macro definition in indented lines. Use {0} .. {N} to substitute macro arguments"));
        log(TR("Enter Lua script code on indented lines prefixed with !, reading the arguments as arg[0] .. arg[N]"));
        log(TR("Delete macro:             macro <name> /d"));
        log(TR("Show macro definition:    macro <name> /s"));
        log(TR("'macro' without arguments displays list of defined macros"));
      },
      [this](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        int argn = completing_argument(line);
        if (argn == 1) {
          std::vector<std::string> names;
          for (const auto& [n, d] : macros) names.push_back(n);
          return filter_prefix(names, text);
        }
        if (argn == 2) {
          // The second word is either an option or the start of a one-line definition, which is
          // itself a command, so command names are offered beside the options.
          std::vector<std::string> c = {"/D", "/S"};
          for (const std::string& n : command_names()) c.push_back(n);
          return filter_prefix(c, text);
        }
        return {};
      });
  add(
      "set", [this](const std::string& a) { do_set(a); },
      [this] {
        log(TR("Set variable:   set <variable> <value>"));
        log(TR("Show variable:  set <variable>"));
        log(TR("'set' without arguments displays all variables"));
      },
      [this](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        int argn = completing_argument(line);
        if (argn == 1) return filter_prefix(settings.names(), text);
        if (argn == 2) {
          // The variable's name is read from the line again, because `text` holds just the part of
          // the value typed so far.
          std::istringstream words(line);
          std::string cmd, key;
          words >> cmd >> key;
          if (!settings.has(key)) return {};
          return filter_prefix(settings._tabcomplete(key), text);
        }
        return {};
      });
}

// ---------------------------------------------------------------------------------------------
// The loop

std::string larrick::precmd(const std::string& line) {
  // Counts the M114 and M105 queries that come through dispatch_line(), in either letter case; the
  // line itself passes on unchanged. substr() clamps its length, so a line shorter than four
  // characters is no special case.
  std::string head = upper(line.substr(0, 4));
  if (head == "M114") ++userm114;
  if (head == "M105") ++userm105;
  return line;
}

void larrick::postcmd() {
  if (p->online && dynamic_temp) p->send_now("M105");
  // Rebuilt after each dispatched line, since the line may have changed what promptf() chooses by:
  // macro entry, the connection or the extruder state.
  prompt = promptf();
}

// The path of a user's line: it is counted, then either added to the macro being defined or run,
// and the prompt is renewed. The host and remote work made by command_work() enters at onecmd()
// instead, so such a line does not end up in a macro the user is still typing.
void larrick::dispatch_line(const std::string& raw) {
  std::string line = precmd(raw);
  if (in_macro)
    macro_line(line);
  else
    onecmd(line);
  postcmd();
}

// Runs one line. "?" and "!" are short for help and shell, a registered name is run with the rest
// of the line as its argument, and anything else goes to default_line(). A standard exception
// thrown by a registered command is logged here, so a macro or script that called it goes on.
void larrick::onecmd(const std::string& raw) {
  std::string line = strip(raw);
  if (line.empty()) return;
  // Comes before the shorthands and the lookup, so that "!" and "?" lines from a print file are
  // held to the allow list as well.
  if (host_command_depth_ > 0 && !host_line_allowed(line)) {
    refuse_host_line(line);
    return;
  }
  if (line[0] == '?') {
    do_help(strip(line.substr(1)));
    return;
  }
  if (line[0] == '!') {
    do_shell(line.substr(1));
    return;
  }
  // The name ends at the first character that is not a letter, digit or underscore: "set port x"
  // splits into set and "port x", while "@pause" leaves an empty name, which matches no command.
  size_t e = 0;
  while (e < line.size() && (std::isalnum((unsigned char)line[e]) || line[e] == '_')) ++e;
  std::string name = line.substr(0, e);
  std::string arg = strip(line.substr(e));
  // copy: a macro may delete or redefine its own command while it runs
  std::function<void(const std::string&)> run;
  {
    std::shared_lock lock(commands_mutex_);
    auto it = name.empty() ? commands_.end() : commands_.find(name);
    if (it != commands_.end()) run = it->second.run;
  }
  if (!run) {
    default_line(line);
    return;
  }
  try {
    run(arg);
  } catch (const std::exception& ex) {
    logError(ex.what());
  }
}

// Sends a line that named no command to the printer, if its first letter is one of commandprefixes
// or it begins with "@". Prefixed lines go out in upper case; after "@" the rest is sent with its
// letters as typed, so "@M117 Hello" becomes "M117 Hello". The first character is read without a
// check, so the line must not be empty; onecmd() has made sure of that.
void larrick::default_line(const std::string& line) {
  char first = char(std::toupper((unsigned char)line[0]));
  std::string command;
  if (commandprefixes.find(first) != std::string::npos)
    command = upper(line);
  else if (line[0] == '@')
    command = line.substr(1);
  else {
    unknown_syntax(line);
    return;
  }
  // The raw rule sends any word that starts with one of the prefixes; a word that is not a
  // letter and a number (a mistyped command such as "disconect") is most likely a slip.
  if (first != '@' && (line.size() < 2 || !std::isdigit((unsigned char)line[1])))
    log_warning(fmt::format(fmt::runtime(TR("\"{}\" is not a console command; sending it to the printer as G-code")),
                            line.substr(0, line.find_first_of(" \t"))));
  if (p->online) {
    if (!p->loud) log(TR("SENDING: "), command);
    p->send_now(command);
  } else {
    logError(TR("Printer is not online."));
  }
}

void larrick::unknown_syntax(const std::string& line) { log(TR("*** Unknown syntax: "), line); }

// Takes one line while a macro is being defined. An indented line joins the definition with its
// indent kept; the first line that is empty or not indented ends the definition and is then run as
// an ordinary command. Trailing blanks are cut first, so a line of blanks alone counts as empty.
void larrick::macro_line(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && std::isspace((unsigned char)line.back())) line.pop_back();
  if (line.empty() || !std::isspace((unsigned char)line[0])) {
    end_macro();
    onecmd(line);
    return;
  }
  macro_definition_ += line + "\n";
}

// Reads commands until the user leaves and returns the exit status. Piped lines go through the
// submit_command() that waits, so one command has finished before the next line is read. The
// command thread is stopped before the disconnect, so that none of its work is still using the
// link when it closes.
int larrick::cmdloop() {
  log(TR("Welcome to the printer console! Type \"help\" for a list of available commands."));
  prompt = promptf();
  std::shared_ptr<Terminal> terminal = current_terminal();
  try {
    if (terminal && ::isatty(0) && ::isatty(1)) {
      terminal->run(*this);
    } else {
      // input from a pipe or file: no line editing, no prompt
      std::string line;
      // do_exit() sets stop_ before submit_command() returns, so an `exit` in the piped input ends
      // the loop without reading a further line.
      while (!stop_) {
        if (!std::getline(std::cin, line)) {
          log("");
          submit_command("exit");
          break;
        }
        submit_command(line);
      }
    }
  } catch (const std::exception& ex) {
    logError(ex.what());
  }
  stop_command_thread();
  p->disconnect();
  return exit_status_;
}

void larrick::set_terminal(std::shared_ptr<Terminal> terminal) {
  std::lock_guard lock(g_terminal_mutex);
  g_terminal = std::move(terminal);
}

// ---------------------------------------------------------------------------------------------
// Reporting

void larrick::log_message(const std::string& message) { log_info(message); }

void larrick::console_output(std::string_view text) {
  if (std::shared_ptr<Terminal> terminal = current_terminal()) {
    terminal->write(text);
    return;
  }
  static std::mutex out_mutex;  // records never interleave
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed each time, because standard output to a pipe or file is buffered in blocks and would
  // hold the text back.
  std::fflush(stdout);
}

void larrick::log_error_message(const std::string& message) {
  log_error(message);
  run_error_command(message);
}

// Hands the user's `error_command` to a background runner, with $m standing for the message.
// Trouble with the hook itself is reported as a warning: passed to log_error_message() it would
// start the hook again for its own failure.
void larrick::run_error_command(const std::string& message) {
  std::string command;
  try {
    command = settings.get_string("error_command");
  } catch (const std::exception&) {
    return;
  }
  if (strip(command).empty()) return;
  // Held over both the creation and the submit, so that errors from two threads share one runner
  // and the destructor cannot remove it in between. A console whose hook is empty creates none.
  std::unique_lock lock(error_runner_mutex_);
  if (!error_runner_) error_runner_ = std::make_unique<CommandRunner>(std::chrono::seconds(30));
  // the hook runs on the runner's thread: a printer error on the reader thread never waits
  error_runner_->submit(command, {{"$m", message}}, [](const CommandOutput& out) {
    std::string text = out.output;
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
    if (!out.error.empty()) log_warning(out.error);
    if (!text.empty()) log_info(std::string(TR("Error command output:")) + "\n" + text);
  });
}

bool larrick::confirm(const std::string& question) {
  // Logged before any refusal, so that the messages below have their question above them.
  log(question);
  // Nobody watches a printed file or a remote call: a key they would wait for never comes.
  if (host_command_depth_ > 0) {
    logError(TR("A command from a print file cannot be confirmed, so it is not done. Type it yourself to be asked."));
    return false;
  }
  // current_origin_ is thread-local and set around the remote line by command_work(), so this test
  // works on the thread that runs the command; a helper thread started by a command would read
  // `user`.
  if (current_origin_ == CommandOrigin::remote) {
    logError(TR("A remote command cannot be confirmed, so it is not done. Give it at the console to be asked."));
    return false;
  }
  return ask_user(question);
}

// The terminal asks at its own prompt. Standard input is never read here: without a terminal
// reading the keys, the next line there is the user's next command, not an answer.
bool larrick::ask_user(const std::string& question) {
  // A terminal may return no answer at all; that falls through to the same "no" as having no
  // terminal.
  if (std::shared_ptr<Terminal> terminal = current_terminal())
    if (std::optional<bool> answer = terminal->ask(question)) return *answer;
  logError(TR("No terminal can answer the question here, so the answer is no."));
  return false;
}

// Replaces each %(name)s of a prompt template by its field. An unknown name, or one without the
// closing ")s", is copied as it stands. With 205.7 measured and 210 set, extruder_temp_fancy reads
// 205°/210°, since the conversion to an integer drops the fraction.
std::string larrick::fill_prompt(const std::string& tmpl) {
  std::map<std::string, std::string> fields;
  double temp = status.extruder_temp, target = status.extruder_temp_target;
  fields["extruder_temp"] = std::to_string((long long)temp);
  fields["extruder_temp_target"] = std::to_string((long long)target);
  std::string port = settings.get_string("port");
  for (size_t pos; (pos = port.find("/dev/")) != std::string::npos;) port.erase(pos, 5);
  fields["port"] = port;
  std::string fancy = fields["extruder_temp"] + "\u00b0";
  // A target of 0 means the heater is off, so then the measured temperature stands alone.
  if (target != 0) fancy += "/" + fields["extruder_temp_target"] + "\u00b0";
  fields["extruder_temp_fancy"] = fancy;
  double progress = 0;
  bool showing = false;
  if (p->printing) {
    auto q = p->mainqueue();
    size_t len = q ? q->size() : 0;
    if (len > 0) progress = std::trunc(1000.0 * double(p->queueindex) / double(len)) / 10.0;
    showing = true;
  } else if (sdprinting) {
    progress = percentdone;
    showing = true;
  }
  fields["progress"] = format_number(progress);
  // The rounding matters for the card's percentage; the streamed one has a single decimal already.
  // The leading blank belongs to the field, so a template leaves no gap when nothing is printing.
  fields["progress_fancy"] = showing ? " " + format_number(std::round(progress * 100) / 100) + "%" : "";
  fields["red"] = "\033[31m";
  fields["green"] = "\033[32m";
  fields["white"] = "\033[37m";
  fields["bold"] = "\033[01m";
  fields["normal"] = "\033[00m";
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "%(") == 0) {
      size_t close = tmpl.find(")s", i);
      if (close != std::string::npos) {
        auto it = fields.find(tmpl.substr(i + 2, close - i - 2));
        if (it != fields.end()) {
          // The value goes straight to the output and the scan goes on behind the placeholder, so
          // a "%(" inside a value is not expanded again.
          out += it->second;
          i = close + 2;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

// Macro entry is tested first, so a user in the middle of a definition sees the macro prompt
// whether or not the printer is connected.
std::string larrick::promptf() {
  const std::string* tmpl;
  if (in_macro)
    tmpl = &promptstrs_macro;
  else if (!p->online)
    tmpl = &promptstrs_offline;
  else if (status.extruder_enabled())
    tmpl = &promptstrs_online;
  else
    tmpl = &promptstrs_fallback;
  return fill_prompt(*tmpl);
}

void larrick::write_prompt() {
  if (std::shared_ptr<Terminal> terminal = current_terminal()) terminal->request_prompt();
}

void larrick::online() {
  own_sd_status_queries_ = 0;  // a new connection: nothing of ours is pending any more
  // Wakes do_block_until_online(), whose wait tests the online flag.
  notify_state();
  log(online_message());
  write_prompt();
}

std::string larrick::online_message() const { return TR("Printer is now online"); }

// Stops the status poller and the RPC server. On a normal exit it runs twice, from do_exit() and
// from the destructor, so each step has to bear repeating: moving rpc_server out leaves it empty
// for the second call.
void larrick::kill() {
  statuscheck = false;
  stop_status_thread();
  if (auto server = std::move(rpc_server)) server->shutdown();
}

// Follows the setting in both directions. Switching it on while a server runs changes nothing, and
// a failed start is logged and leaves rpc_server empty, so that setting it again makes another
// attempt.
void larrick::update_rpc_server(const std::string&, const SettingValue& value) {
  if (value_as_bool(value)) {
    if (rpc_server) return;
    try {
      rpc_server = start_rpc_server(*this);
    } catch (const std::exception& e) {
      logError(fmt::format(fmt::runtime(TR("Could not start the RPC server: {}")), e.what()));
    }
  } else if (rpc_server) {
    rpc_server->shutdown();
    rpc_server.reset();
  }
}

std::string larrick::last_temperature_report() const {
  std::unique_lock lock(tempreadings_mutex_);
  return tempreadings_;
}

// Parses before taking the lock, then replaces the text and the parsed values together, so that at
// any moment the two come from the same report. An empty line clears both.
void larrick::set_temperature_report(std::string line) {
  std::optional<TemperatureReport> report;
  if (!line.empty()) report = parse_temperature_report(line);
  std::unique_lock lock(tempreadings_mutex_);
  tempreadings_ = std::move(line);
  temperatures_ = std::move(report);
}

std::optional<TemperatureReport> larrick::last_temperatures() const {
  std::unique_lock lock(tempreadings_mutex_);
  return temperatures_;
}

// Lays words out down the columns, trying one row, then two, and so on, and printing the first
// layout that fits. Word r + rows * c stands in row r of column c, so seven words in three rows
// make columns of 3, 3 and 1. When nothing shorter fits, each word gets a line of its own.
void larrick::columnize(const std::vector<std::string>& words, size_t width) {
  if (words.empty()) {
    log("<empty>");
    return;
  }
  size_t n = words.size();
  // fewest rows whose columns (two blanks apart) fit the width
  for (size_t rows = 1; rows < n; ++rows) {
    size_t cols = (n + rows - 1) / rows;
    std::vector<size_t> colw;
    size_t total = 0;
    for (size_t c = 0; c < cols; ++c) {
      size_t w = 0;
      for (size_t r = 0; r < rows; ++r) {
        size_t i = r + rows * c;
        if (i < n) w = std::max(w, words[i].size());
      }
      colw.push_back(w);
      total += w + 2;
    }
    // `total` counts two blanks after each column, the last one included, and those two need no
    // room.
    if (total - 2 <= width) {
      for (size_t r = 0; r < rows; ++r) {
        std::string line;
        for (size_t c = 0; c < cols; ++c) {
          size_t i = r + rows * c;
          if (i >= n) continue;
          std::string cell = words[i];
          // Padding is added only when another word follows in this row; where the last column is
          // short, the row ends earlier.
          if (c + 1 < cols && r + rows * (c + 1) < n) cell.resize(colw[c], ' '), cell += "  ";
          line += cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        log(line);
      }
      return;
    }
  }
  for (const std::string& w : words) log(w);
}

// ---------------------------------------------------------------------------------------------
// Built-in commands

void larrick::do_help(const std::string& arg) {
  if (!arg.empty() && arg != "help") {  // help on help is the general list
    // The order is macro, command, topic: a help topic that shares its name with a command is
    // shown only when that command has no help text of its own.
    if (macros.count(arg)) {
      show_macro(arg);
      return;
    }
    auto it = commands_.find(arg);
    if (it != commands_.end() && it->second.help) {
      it->second.help();
      return;
    }
    auto t = help_topics_.find(arg);
    if (t != help_topics_.end()) {
      t->second();
      return;
    }
    log(TR("*** No help on "), arg);
    return;
  }
  std::vector<std::string> documented, undocumented, topics;
  for (const auto& [name, c] : commands_) {
    if (macros.count(name)) continue;  // macros are listed by `macro`
    (c.help || name == "help" ? documented : undocumented).push_back(name);
  }
  for (const auto& [name, h] : help_topics_)
    if (!commands_.count(name)) topics.push_back(name);
  auto section = [this](const char* header, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::string h = TR(header);
    log(h);
    log(std::string(h.size(), '='));
    columnize(names, 79);
    log("");
  };
  log("");
  section("Documented commands (type help <topic>):", documented);
  section("Miscellaneous help topics:", topics);
  section("Undocumented commands:", undocumented);
}

void larrick::do_gcodes(const std::string&) { log(TR("Gcodes are passed through to the printer as they are")); }

void larrick::do_shell(const std::string& arg) { run_script_code(arg); }

void larrick::do_disconnect(const std::string&) {
  // Read before the disconnect, because afterwards these flags may no longer tell that a print was
  // under way.
  bool had_print = p->printing || p->paused || paused;
  p->disconnect();  // a running stream is rewound to the first line the board had not acknowledged
  // Has to follow the disconnect: an index saved earlier could lie past lines that were sent but
  // not acknowledged, and `recover` would skip them.
  if (had_print) store_predisconnect();
  paused = false;
  p->paused = false;
}

// Keeps what do_recover() needs to go on: the program, the line to resume at, the height and the
// machine state. With no program loaded it returns early, and a state saved before stays in place.
void larrick::store_predisconnect() {
  auto program = p->mainqueue();
  if (!program) return;
  MachineState machine = p->stop_state();
  predisconnect = PredisconnectState{program, size_t(p->queueindex.load()), machine.z, machine};
}

// Continues a print cut off by a lost or closed connection, on a board that knows nothing: the
// heaters are set again, the nozzle is lifted from the print, X and Y are homed, the head goes
// back to where the program stood before its first unacknowledged line and down to the tracked
// height, the extruder and modes are restored, and the stream goes on from that line.
void larrick::do_recover(const std::string&) {
  // Works on a copy, so the line, height and machine state used below belong to one disconnect
  // even if another one is stored meanwhile.
  auto state = predisconnect.get();
  if (!state) {
    logError(TR("No print to recover: none was cut off by a lost connection."));
    return;
  }
  if (!p->online) {
    logError(TR("Not connected to printer."));
    return;
  }
  if (p->printing) {
    logError(TR("Printer is currently printing. Please pause the print before you issue manual commands."));
    return;
  }
  log(fmt::format(fmt::runtime(TR("Recovering the print at line {} (height {} mm).")), state->predisconnect_queueindex,
                  format_position(state->predisconnect_layer)));
  // These lines have to go out before startprint(): the stream resumes in the middle of the
  // program and relies on the position, heat and modes they restore.
  for (const std::string& c : restore_commands(state->machine, /*recovery=*/true, p->xy_feedrate, p->z_feedrate))
    p->send_now(c);
  // Clears what the cut-off print left behind, so that the stream started next is not taken for a
  // paused print or one from the card.
  sdprinting = 0;
  paused = false;
  p->paused = false;
  // The saved state is dropped only once the print has started, so after a failed start `recover`
  // can be tried again.
  if (p->startprint(state->predisconnect_mainqueue, state->predisconnect_queueindex)) predisconnect = std::nullopt;
}

void larrick::do_reset(const std::string&) { p->reset(); }

// Coming online, an interrupt and exit all notify the state.
void larrick::do_block_until_online(const std::string&) {
  // An interrupt left over from earlier would end the wait at once.
  interrupted_ = false;
  std::unique_lock lock(state_mutex_);
  state_cv_.wait(lock, [this] { return p->online || interrupted_ || stop_; });
}

// Wakes the waits directly and takes mutexes on the way, so it is for ordinary threads; a signal
// handler uses interrupt().
void larrick::interrupt_command() {
  interrupted_ = true;
  wake_waits();
}

// Can be called from a signal handler, where locking a mutex or notifying a condition variable is
// not allowed: it sets the flag and writes one byte, and the watcher thread that reads the byte
// calls wake_waits(). If there is no pipe, the flag alone is set.
void larrick::interrupt() {
  interrupted_ = true;
  const int fd = interrupt_write_fd_.load();
  char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe has a wake-up pending already
}

// Ends whatever a command may be waiting for: a state change, a running slice or a card listing.
// Callers set interrupted_ first, because a woken waiter looks at it and would otherwise go back
// to sleep. The listing mutex is locked and released for the same reason as in notify_state().
void larrick::wake_waits() {
  notify_state();
  {
    std::lock_guard lock(slice_run_mutex_);
    if (slice_run_) slice_run_->cancel();
  }
  { std::lock_guard lock(sdlisting_mutex_); }
  sdlisting_cv_.notify_all();
}

// Creates the pipe behind interrupt() and a thread that blocks reading it. Bytes that have piled
// up are read up to 64 at a time and cause a single wake-up, which is enough because the flag
// stays set.
void larrick::start_interrupt_watcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // interrupts still end the waits through interrupt_command
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);      // the signal handler never blocks on it
  // Both ends are stored before the thread starts, since it reads interrupt_read_fd_ straight
  // away.
  interrupt_read_fd_ = fds[0];
  interrupt_write_fd_ = fds[1];
  interrupt_watcher_ = std::thread([this] {
    char buf[64];
    for (;;) {
      ssize_t n = ::read(interrupt_read_fd_, buf, sizeof buf);
      // A read cut short by a signal is no reason to stop; an end of file or another error is.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || interrupt_watcher_stopping_) break;
      wake_waits();
    }
  });
}

// The order matters: the stop flag, then a byte to wake the reader, then the join, and the closing
// last, so that the thread cannot read a descriptor that is closed or already reused. When the
// pipe could not be made there is no thread, and nothing to do.
void larrick::stop_interrupt_watcher() {
  if (!interrupt_watcher_.joinable()) return;
  interrupt_watcher_stopping_ = true;
  // Swapped for -1 before the close, so that an interrupt() beginning after this writes nothing.
  const int fd = interrupt_write_fd_.exchange(-1);
  char byte = 1;
  // Only EINTR is tried again. If the pipe is full the write fails at once, and the bytes already
  // waiting wake the reader just as well.
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  interrupt_watcher_.join();
  ::close(fd);
  ::close(interrupt_read_fd_);
  interrupt_read_fd_ = -1;
}

// The waiters' flags are changed without this mutex. Locking and releasing it before the notify
// means a waiter has either not tested its condition yet, and will see the change, or is already
// asleep and gets woken; without it, a wake-up between the test and the sleep would be lost.
// Callers must change the flag before calling.
void larrick::notify_state() {
  { std::lock_guard lock(state_mutex_); }
  state_cv_.notify_all();
}

// Switches the heaters off while the link is still up, then closes it, stops the helpers, and sets
// stop_ for the loops and waits that test it. `exit force` skips the question asked during a
// print.
void larrick::do_exit(const std::string& arg) {
  // a print from the card counts too: it would go on with cold heaters
  if ((p->printing || sdprinting) && arg != "force") {
    if (!confirm(TR("Are you sure you want to exit while printing?\nDisables all heaters upon exit."))) return;
  }
  if (p->printer()) heaters_off();
  log(TR("Disconnecting from printer..."));
  log(TR("Exiting program. Goodbye!"));
  p->disconnect();
  kill();
  stop_ = true;
  notify_state();
}

// Switches the heaters off for certain before the link goes: the stream is stopped first, and an
// M108 tells a board blocked in M109/M190 (or a dwell) to stop waiting, since it would answer
// nothing until its heat-up ends. Then each command is written once the line before it was
// answered, and its own "ok" is awaited (two seconds each at most); any other "ok" (the print's
// last line, a status query) does not count for them. The user is told which were acknowledged.
bool larrick::heaters_off() {
  if (p->printing) p->pause();
  p->send_immediately("M108");
  struct Off {
    std::string command;
    std::string unacknowledged;  // what the user is told when its "ok" does not come
  };
  std::vector<Off> commands{
      {"M104 S0.0", TR("The printer did not acknowledge \"M104 S0.0\": check that the hotend heater is off.")}};
  // M104 S0.0 is sent whatever the last known target is; the target decides only whether this
  // message appears.
  if (status.extruder_temp_target != 0) log(TR("Setting extruder temp to 0"));
  if (status.bed_enabled()) {
    if (status.bed_temp_target != 0) log(TR("Setting bed temp to 0"));
    commands.push_back(
        {"M140 S0.0", TR("The printer did not acknowledge \"M140 S0.0\": check that the bed heater is off.")});
  }
  bool acknowledged = true;
  for (const Off& c : commands) {
    // A missing "ok" does not end the loop, so the bed is still told to switch off when the
    // hotend's command went unanswered. The result is true only if each command sent was
    // acknowledged.
    if (p->send_acknowledged(c.command, std::chrono::seconds(2))) continue;
    acknowledged = false;
    logError(c.unacknowledged);
  }
  if (acknowledged) log(TR("The printer acknowledged switching the heaters off."));
  return acknowledged;
}

// Lists the serial devices found by name pattern. The order counts, because `connect` takes the
// first entry when no port is saved: a ttyUSB device goes before a ttyACM one, and matches of the
// `devicepath` setting come last.
std::vector<std::string> larrick::scanserial() {
  std::vector<std::string> out;
  auto add_glob = [&](const std::string& pattern) {
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    // Called even when glob() failed: it can leave partial results behind, and the structure
    // started out zeroed.
    globfree(&g);
  };
  for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/tty.*", "/dev/cu.*", "/dev/rfcomm*"})
    add_glob(pattern);
  if (settings.has("devicepath")) {
    std::string custom = settings.get_string("devicepath");
    if (!strip(custom).empty()) add_glob(custom);
  }
  // Runs after all patterns, so that it also filters what `devicepath` matched.
  std::erase_if(out, [](const std::string& p) {
    return p.find("Bluetooth") != std::string::npos || p.find("FireFly") != std::string::npos;
  });
  return out;
}

// Settles port and speed, saves those that changed, and connects. A port given as argument beats
// the saved one, which beats the first one scanned; a speed given beats the saved one, and 115200
// stands in for a saved speed that is not positive.
void larrick::do_connect(const std::string& arg) {
  std::istringstream words(arg);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  auto ports = scanserial();
  std::string port = settings.get_string("port");
  // The saved port wins: a socket address as it stands, a serial device only when it is there
  // (a scanned stand-in could be another machine). A scanned port is taken only when none is saved.
  if (args.empty() && !port.empty() && !Device::parse_socket_address(port)) {
    std::error_code ec;
    if (!fs::exists(port, ec)) {
      logError(fmt::format(
          fmt::runtime(TR("Serial device {} not found: plug the printer in, or name a port: connect PORT [BAUD]")),
          port));
      return;
    }
  }
  if (port.empty() && !ports.empty()) port = ports[0];
  long long baud = settings.get_int("baudrate");
  if (baud <= 0) baud = 115200;
  if (!args.empty()) port = args[0];
  // A speed that does not parse or is not positive, such as "fast" or 0, is reported and the saved
  // one stays in use.
  if (args.size() > 1) {
    auto b = parse_int(args[1]);
    if (b && *b > 0)
      baud = *b;
    else
      log(TR("Bad baud value '"), args[1], TR("' ignored"));
  }
  if (ports.empty() && port.empty()) {
    log(TR("No serial ports detected - please specify a port"));
    return;
  }
  if (args.empty()) log(fmt::format(fmt::runtime(TR("No port specified - connecting to {} at {}bps")), port, baud));
  // Settings and rc file are updated before the connection is made, so the choice is kept even
  // when connecting fails.
  if (port != settings.get_string("port")) {
    settings.set("port", SettingValue(port));
    save_in_rc("set port", "set port " + port);
  }
  if (baud != settings.get_int("baudrate")) {
    settings.set("baudrate", SettingValue((long long)baud));
    save_in_rc("set baudrate", fmt::format("set baudrate {}", baud));
  }
  p->connect(port, int(baud), settings.get_bool("dtr"));
  // the poller's flag is raised by start_status_thread alone, once the earlier poller is joined:
  // raised here, a second connect could revive the poller another one is stopping and joining
  start_status_thread();
}

// Called by the constructor and as the setting's hook. The analyzer belongs to the core, so its
// home position is changed under the core's write lock; the parsing is done beforehand to keep
// that lock short.
void larrick::update_build_dimensions(const std::string&, const SettingValue& value) {
  Bed dimensions = parse_build_dimensions(value_to_text(value));
  build_dimensions_list = dimensions;
  auto home = get_home_pos(dimensions);
  std::unique_lock lock = p->write_lock();
  p->analyzer.set_home_pos(home);
}

void larrick::update_tcp_streaming_mode(const std::string&, const SettingValue& value) {
  p->tcp_streaming_mode = value_as_bool(value);
}

// Built on first use, so a console that runs no script has no engine. The reference stays valid as
// long as the console keeps the engine.
ScriptEngine& larrick::script() {
  if (!script_) script_ = std::make_unique<ScriptEngine>(*this);
  return *script_;
}

// A script line may run console commands, and so script lines again: each one is a level of
// the macros' nesting.
bool larrick::run_script_code(const std::string& code, const std::vector<std::string>* args,
                              const std::string& chunkname) {
  NestingScope nesting(*this, fmt::format(fmt::runtime(TR("Script \"{}\" was not run: macros and scripts may run "
                                                          "inside one another only {} deep. Does it call itself?")),
                                          code, MAX_NESTING));
  // `nesting` is false when the limit is reached, and then script() is not even called. As a named
  // local it lasts until the script has returned, so the level stays counted while the script runs
  // further commands.
  return nesting && script().run(code, args, chunkname);
}

// Runs the script file, counted in the same nesting as run_script_code(), so a file that starts
// itself again through a console command is stopped at the limit instead of exhausting the stack.
bool larrick::compile_file(const std::string& filename) {
  NestingScope nesting(*this, fmt::format(fmt::runtime(TR("Script file {} was not run: macros and scripts may run "
                                                          "inside one another only {} deep. Does it call itself?")),
                                          filename, MAX_NESTING));
  return nesting && script().run_file(filename);
}

}  // namespace ambrel
