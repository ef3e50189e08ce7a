// The console host: an interactive command interpreter that owns one print core, one settings
// registry, the loaded program and the printer status, and turns typed lines into console
// commands or G-code for the printer. The graphical main window derives from it and replaces
// the virtual operations below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/link/haspen.hpp"
#include "ambrel/link/print_excluder.hpp"
#include "ambrel/console/button_line.hpp"
#include "ambrel/console/settings.hpp"
#include "ambrel/console/spoolmanager.hpp"
#include "ambrel/base/ordered_map.hpp"
#include "ambrel/base/shared.hpp"
#include "ambrel/base/utils.hpp"

namespace ambrel {

class ScriptEngine;
class SliceRun;
class TolvaneRPC;
// Wall-clock seconds since the epoch (print start times and durations).
double now_seconds();

// A printer's answer meaning it has no SD card it can read.
bool sd_no_card_reply(std::string_view line);

class larrick;

// The interactive terminal a console program attaches: line editing, history, completion. The
// console itself never names the terminal library; the `larrick` program brings it.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Reads and runs lines until `exit` or the end of input; returns the exit status.
  virtual int run(larrick& console) = 0;
  // Console text from any thread, drawn around the line being typed.
  virtual void write(std::string_view text) = 0;
  // The prompt changed: redraw it when the user is typing.
  virtual void request_prompt() = 0;
  // Asks a yes/no question at the terminal's own prompt on behalf of the command thread and
  // waits for the answer (an interrupt or the end of input answers no). Nothing when the
  // terminal is not reading keys (standard input is not a terminal, or its loop has not started
  // or has ended): nobody could answer.
  virtual std::optional<bool> ask(const std::string& question) { return std::nullopt; }
};

// Printer status as last reported.
struct Status {
  std::atomic<double> extruder_temp{0}, extruder_temp_target{0}, bed_temp{0}, bed_temp_target{0};
  bool bed_enabled() const { return bed_temp != 0; }
  bool extruder_enabled() const { return extruder_temp != 0; }
};

// A program read from a running process's output as the print needs it (the console's
// `run_gcode_script`): one layer, light records, no append.
class RGSGCoder : public ProgramSource {
 public:
  // Starts the command (its standard error joined to the output); throws CommandError.
  RGSGCoder(const std::string& command, const Replacements& replaces = {});
  ~RGSGCoder() override;
  size_t size() const override;
  bool has_index(size_t i) const override;
  std::pair<uint32_t, uint32_t> idxs(size_t i) const override;
  const LineRecord& record(uint32_t layer, uint32_t line) const override;
  const Line* append(std::string_view command, bool store = true) override;

 private:
  void read_more(size_t want) const;
  mutable ChildProcess process_;
  mutable std::mutex mutex_;
  mutable bool open_ = true;
  mutable std::deque<std::string> texts_;
  mutable std::deque<LightLine> records_;
};

// A small command-line parser with the behaviour users know from GNU-style tools: short and
// long options, options with a value (repeatable or not), one optional positional argument.
class ArgParser {
 public:
  struct Option {
    std::vector<std::string> names;  // "-c", "--conf", ...
    std::string dest;                // key in the result
    std::string metavar;             // empty: a flag without value
    bool repeat = false;
    std::string help;
  };
  struct Result {
    std::map<std::string, std::vector<std::string>> values;  // dest -> values given
    std::map<std::string, int> flags;                        // dest -> times given
    std::optional<std::string> positional;
    bool has(const std::string& dest) const { return values.count(dest) || flags.count(dest); }
  };
  // Thrown for a bad command line; what() is the message, usage() the usage line.
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  ArgParser(std::string prog, std::string description);
  void add_option(Option option);
  void set_positional(std::string name, std::string help);
  std::string usage() const;
  std::string help_text() const;
  // Throws Error; "-h"/"--help" sets the flag "help".
  Result parse(const std::vector<std::string>& args) const;

 private:
  std::string prog_, description_;
  std::vector<Option> options_;
  std::string positional_, positional_help_;
};

class larrick : public SpoolHost {
 public:
  larrick();
  ~larrick() override;
  larrick(const larrick&) = delete;
  larrick& operator=(const larrick&) = delete;

  // ---- commands ----
  using Completion = std::function<std::vector<std::string>(const std::string& text, const std::string& line,
                                                            size_t begidx, size_t endidx)>;
  struct Command {
    std::function<void(const std::string& arg)> run;
    std::function<void()> help;  // none: the command has no help
    Completion complete;
  };
  void add_command(const std::string& name, Command command);
  void remove_command(const std::string& name);
  bool has_command(const std::string& name) const;
  // Built-in commands only (macros excluded).
  bool is_builtin(const std::string& name) const;
  std::vector<std::string> command_names() const;
  // Help topics without a command.
  void add_help_topic(const std::string& name, std::function<void()> help);

  // ---- the command loop ----
  // Runs until `exit` or end of input; returns the process exit status. With a terminal
  // attached and standard input and output on a terminal, the terminal reads the lines;
  // otherwise they are read from standard input one by one.
  int cmdloop();
  // Attaches the interactive terminal (before cmdloop, before any thread starts).
  void set_terminal(std::shared_ptr<Terminal> terminal);
  // Dispatches one line (after the pre-command step) on the calling thread.
  void onecmd(const std::string& line);

  // ---- the command thread ----
  // Every command line, whatever its source (terminal, window, remote calls, host commands in
  // a printed file), runs on one thread of the console's own, so commands never race each
  // other and nothing that waits (monitor, upload, block_until_online) can stall the thread
  // that posted it. The thread starts with the first posted work and is joined by
  // stop_command_thread (or the destructor).
  enum class CommandOrigin {
    user,    // typed or clicked: run as typed (dispatch_line: a macro being entered takes it)
    remote,  // a remote call: run as a command (onecmd), never into a macro being entered
    host,    // a ";@" line of a printed file: checked against the host command allow list
  };
  // Queues a line and returns at once. Host commands wait behind all others, and one is
  // dropped (with a message) while too many of them wait already.
  void post_command(std::string line, CommandOrigin origin = CommandOrigin::user);
  // How many host commands from a printed file may wait for the command thread; more are dropped.
  static constexpr size_t MAX_WAITING_HOST_COMMANDS = 32;
  // Queues any console work (a window's button handler, say) and returns at once; false when
  // the thread has been stopped and nothing runs any more.
  bool post_task(std::function<void()> task);
  // Queues a line as typed and waits for it at most `timeout`; false when it has not finished
  // by then (it still runs). On the command thread itself the line runs at once.
  bool submit_command(const std::string& line, std::chrono::milliseconds timeout,
                      CommandOrigin origin = CommandOrigin::user);
  // The same without a time limit (lines read from a pipe wait for each other).
  void submit_command(const std::string& line);
  // Waits at most `timeout` for everything posted so far to finish; false on time-out.
  bool wait_for_commands(std::chrono::milliseconds timeout);
  bool on_command_thread() const { return std::this_thread::get_id() == command_thread_id_.load(); }
  // True while a host command from a printed file runs on this thread: it may send G-code but
  // never changes what is saved (the rc file, the spools).
  static bool running_for_file() { return host_command_depth_ > 0; }
  // True while a line or task is running on the command thread.
  bool command_running() const { return command_running_; }
  // Ends the running command (interrupt), drops what is still queued and joins the thread.
  // Safe to call more than once; never from the command thread itself.
  void stop_command_thread();
  std::string precmd(const std::string& line);
  // A line as typed: the pre-command step, then the macro being entered or the normal
  // dispatch, then the post-command step.
  void dispatch_line(const std::string& line);
  void postcmd();
  // What Tab offers for the line so far (text: the word under the cursor).
  std::vector<std::string> complete(const std::string& text, const std::string& line, size_t begidx, size_t endidx);
  // Standard completion helper: the index of the argument being completed (1 or 2), or 0.
  static int completing_argument(const std::string& line);
  static std::vector<std::string> filter_prefix(const std::vector<std::string>& candidates, const std::string& text);
  bool stop_requested() const { return stop_; }

  // ---- reporting ----
  // Joins the pieces (their text forms, no separator) and logs at information level.
  template <class... A>
  void log(const A&... pieces) {
    log_message(join_pieces(pieces...));
  }
  template <class... A>
  void logError(const A&... pieces) {
    log_error_message(join_pieces(pieces...));
  }
  virtual void log_message(const std::string& message);
  // Writes console text from any thread without garbling the line being typed.
  static void console_output(std::string_view text);
  virtual void log_error_message(const std::string& message);
  // Asks the user a yes/no question for the command running on this thread; true for yes. The
  // question is shown, then asked through the front end (ask_user). For a command from a
  // printed file or a remote call nobody is there to answer: the question is refused with a
  // message and the answer is no, so the command is not done.
  bool confirm(const std::string& question);
  // The front end's own way of asking (the terminal's prompt here, a dialog in the window);
  // answers no with a message when nobody can answer.
  virtual bool ask_user(const std::string& question);
  virtual std::string promptf();
  void write_prompt();
  virtual void online();
  // What online() logs; a front end may word it its own way.
  virtual std::string online_message() const;
  virtual void kill();

  // ---- connection ----
  std::vector<std::string> scanserial();
  virtual void update_build_dimensions(const std::string& key, const SettingValue& value);
  void update_tcp_streaming_mode(const std::string& key, const SettingValue& value);
  void do_connect(const std::string& arg);
  void do_disconnect(const std::string& arg);
  void do_recover(const std::string& arg);
  void do_block_until_online(const std::string& arg);
  void do_reset(const std::string& arg);
  void do_exit(const std::string& arg);
  // Heaters off for certain; false when the printer did not take or acknowledge it.
  bool heaters_off();
  void do_help(const std::string& arg);
  void do_gcodes(const std::string& arg);
  void do_shell(const std::string& arg);
  // ---- printer replies and status polling ----
  enum : int { REPORT_NONE = 0, REPORT_POS = 1, REPORT_TEMP = 2, REPORT_MANUAL = 4 };
  // Listeners see every received line on the reader thread; one may remove itself (or another)
  // while lines are being handed out.
  int add_recvlistener(std::function<void(const std::string&)> listener);
  void remove_recvlistener(int id);
  virtual void recvcb(const std::string& line);
  // Firmware actions ("!!" halts, "//action:..."); true when the line was consumed.
  bool recvcb_actions(const std::string& line);
  // One "//action:<what>" request (pause, cancel, resume, disconnect); false for another.
  virtual bool firmware_action(const std::string& what);
  int recvcb_report(const std::string& line);
  // A temperature or position report arrived, parsed once here; the window shows it on its
  // instruments (`line` is the reply as it came, for the temperature text). Reader thread.
  virtual void temperatures_received(const TemperatureReport& report, const std::string& line) {}
  virtual void position_received(const PositionReport& report) {}
  // The status's hotend and bed readings from a temperature report.
  void update_tempreading(const TemperatureReport& report);
  std::string last_position_report() const;
  void statuschecker();
  virtual void statuschecker_inner(bool do_monitoring = true);
  virtual void start_status_thread();
  virtual void stop_status_thread();
  virtual void do_monitor(const std::string& arg);

  // ---- print jobs ----
  virtual void do_load(const std::string& arg);
  void do_print(const std::string& arg);
  // True, after an error, while a print streams or prints from the card: nothing else starts.
  bool print_running_refused();
  virtual void pause();
  // ";@pause" in a printed program, on the print thread: the stream stops before its next line.
  virtual void host_pause();
  // Before a print of the loaded program (on the command thread): when a loaded spool holds
  // less filament than the program takes from its extruder, names the spool, the length needed
  // and the length left, and asks whether to print anyway (refused, so no, where nobody can
  // answer: a remote call, a printed file). True to print.
  bool spools_hold_enough();
  // Streams the loaded program from its first line (the checks and messages are the caller's);
  // false when the link did not take it.
  bool start_print_job();
  // Writes the loaded program to the SD card as `target`, with progress, until it is there;
  // false after an error or an interrupt. Runs on the command thread.
  bool upload_loaded(const std::string& target);
  // The FILE and NAME words of an upload command line, once the line has both and the printer
  // is online; nothing (and the reason logged) otherwise.
  std::optional<std::pair<std::string, std::string>> upload_arguments(const std::string& arg);
  void do_pause(const std::string& arg);
  void do_resume(const std::string& arg);
  void do_ls(const std::string& arg);
  void do_sdprint(const std::string& arg);
  void do_upload(const std::string& arg);
  void do_eta(const std::string& arg);
  void do_slice(const std::string& arg);
  void do_run_script(const std::string& arg);
  void do_run_gcode_script(const std::string& arg);
  // Loads a file into `program` (a new light program when none is given); throws on failure.
  std::shared_ptr<GCode> load_gcode(const std::string& filename, LayerCallback layer_callback = {},
                                    std::shared_ptr<GCode> program = nullptr);
  // Starts a card listing, or joins the one under way; `echo` logs the names when it ends.
  virtual void listfiles(bool echo);
  // Waits (at most ten seconds) for the listing under way to end; false on time-out or without
  // a card. `sdfiles` then holds its names.
  virtual bool waitforsdresponse();
  virtual void startcb(bool resuming);
  virtual void endcb();
  virtual void layer_change_cb(size_t layer);
  virtual void process_host_command(const std::string& command);
  // Keeps the computer awake and the process ahead while a print streams.
  virtual void power_print_start();
  virtual void power_print_stop();
  // (remaining seconds, total seconds, progress percent) while printing or SD printing.
  virtual std::optional<std::array<double, 3>> get_eta();
  // The last temperature report received ("ok T:210.0 /210.0 B:60.0 /60.0"), empty before any.
  std::string last_temperature_report() const;
  // Keeps the line and its report, parsed once here.
  void set_temperature_report(std::string line);
  // The last temperature report parsed, nothing before any.
  std::optional<TemperatureReport> last_temperatures() const;
  // Hook of the `rpc_server` setting: starts the server when true, stops it when false.
  virtual void update_rpc_server(const std::string& key, const SettingValue& value);

  // ---- manual control ----
  void do_move(const std::string& arg);
  // With an override (length, feed), those replace the arguments (as `reverse` uses it).
  void do_extrude(const std::string& arg, std::optional<std::pair<double, long long>> override_length = std::nullopt);
  void do_extrude_final(double length, long long feed);
  void do_reverse(const std::string& arg);
  void do_home(const std::string& arg);
  virtual void do_settemp(const std::string& arg);
  virtual void do_bedtemp(const std::string& arg);
  void do_tool(const std::string& arg);
  void do_off(const std::string& arg);
  void do_gettemp(const std::string& arg);
  virtual void set_temp_preset(const std::string& key, const SettingValue& value);

  // ---- macros, rc files, command line ----
  void do_macro(const std::string& arg);
  void do_set(const std::string& arg);
  virtual void start_macro(const std::string& name, const std::string& previous_definition = "");
  virtual void end_macro();
  virtual void delete_macro(const std::string& name);
  // Installs the macro's command; false when the definition is empty.
  bool compile_macro(const std::string& name, const std::string& definition);
  void show_macro(const std::string& name);
  // Runs a compiled macro with its argument text (split at whitespace).
  void run_macro(const std::string& name, const std::string& args);
  // How deep macros and scripts may run inside one another (a macro calling a macro, a script
  // line calling a command), and whether a chain that went deeper is being unwound on this thread.
  static constexpr int MAX_NESTING = 16;
  static bool nesting_unwinding() { return nesting_overflow_; }
  void set(const std::string& name, const std::string& text) override;
  // `button <num> "title" [/c "colour"] command`: reads a custom button's line and hands it to
  // define_button; a line that does not read is reported (with its place in the rc file) and
  // changes nothing. The console has no buttons of its own: it accepts the lines, and the rc file
  // keeps them whatever else is saved into it.
  void do_button(const std::string& arg);
  virtual void define_button(const ButtonLine& button) {}
  void save_in_rc(const std::string& key, const std::string& definition);
  // Throws std::system_error when the file cannot be opened.
  void load_rc(const std::string& filename);
  void load_default_rc();
  virtual void add_cmdline_arguments(ArgParser& parser);
  // Returns an exit status to stop with, or nothing to go on.
  virtual std::optional<int> process_cmdline_arguments(const ArgParser::Result& args);
  virtual void cmdline_filename_callback(const std::string& filename);
  std::optional<int> parse_cmdline(std::vector<std::string> arguments);

  // ---- the script facility ----
  // Runs script code with the console in scope; errors are reported with logError.
  bool run_script_code(const std::string& code, const std::vector<std::string>* args = nullptr,
                       const std::string& chunkname = "=shell");
  // Reads a script file (UTF-8) and runs it; false when it could not be read or failed.
  bool compile_file(const std::string& filename);
  ScriptEngine& script();

  // ---- SpoolHost ----
  Settings& host_settings() override { return settings; }

  // ---- the print-area excluder's choice (larrick_exclude.cpp) ----
  // What prints leave out (any thread). The print filter (link/print_excluder.hpp) is installed
  // with the first thing to leave out and kept to the end of that print: it must see every line
  // of a stretch it skipped to bring the head back. The link's fast path is back for the next
  // print without one.
  void set_exclusions(std::shared_ptr<const ExclusionRules> rules);
  std::shared_ptr<const ExclusionRules> exclusions() const;
  // A new program: nothing is left out of the next print; a print that runs meanwhile goes on
  // leaving out what it was told to (it prints the program it started with).
  void clear_exclusions();
  // The `exclude` command changed the choice; a front end that shows it follows (command thread).
  virtual void exclusions_changed(const std::shared_ptr<const ExclusionRules>& rules) {}
  void do_exclude(const std::string& arg);

  // ---- fields ----
  Status status;
  std::atomic<bool> dynamic_temp{false};
  std::atomic<bool> statuscheck{false};
  std::atomic<double> monitor_interval{3};  // status poll period: commands, the script facility, RPC
  std::unique_ptr<haspen> p;
  std::atomic<bool> in_macro{false};
  SharedSlot<GCode> fgcode;  // the loaded program
  // What `print` streams: the loaded program, or the output of a running script.
  SharedSlot<ProgramSource> print_source;
  std::unique_ptr<RemainingTimeEstimator> compute_eta;
  Guarded<std::optional<std::string>> filename;
  std::atomic<double> curlayer{0};
  // Where a print stood when its connection went (lost, or closed while printing or paused):
  // the program, the first line the board had not acknowledged and the machine state the
  // program had set up before it (position, extruder, modes, heaters, fan), for `recover`.
  struct PredisconnectState {
    std::shared_ptr<ProgramSource> predisconnect_mainqueue;
    size_t predisconnect_queueindex = 0;
    double predisconnect_layer = 0;  // the tracked machine Z
    MachineState machine;
  };
  Guarded<std::optional<PredisconnectState>> predisconnect;
  void store_predisconnect();
  std::atomic<int> sdlisting{0}, sdlisting_echo{0};
  std::vector<std::string> sdfiles;  // the last whole listing (under the listing's mutex)
  // A listing was asked for and has not ended; the last one found no card (both under
  // the listing's mutex, the first also read by the reply echo).
  std::atomic<bool> sd_listing_requested_{false};
  bool sd_no_card_ = false;
  std::atomic<bool> paused{false};
  std::atomic<int> sdprinting{0}, uploading{0};
  std::map<std::string, std::string> temps{{"PLA", "185"}, {"ABS", "230"}, {"Off", "0"}};
  std::map<std::string, std::string> bedtemps{{"PLA", "60"}, {"ABS", "110"}, {"Off", "0"}};
  std::atomic<double> percentdone{0};
  std::shared_ptr<TolvaneRPC> rpc_server;  // the XML-RPC server while it runs
  std::atomic<int> userm114{0}, userm105{0}, m105_waitcycles{0};
  InsertionOrderedMap<std::string, std::string> macros;  // in the order they were defined
  std::atomic<bool> rc_loaded{false}, processing_rc{false}, processing_args{false};
  Settings settings;
  Guarded<Bed> build_dimensions_list{default_build_dimensions};
  std::atomic<int> monitoring{0};
  // M27 queries the console sent itself (poller, monitor) whose replies are not echoed yet.
  std::atomic<int> own_sd_status_queries_{0};
  // Asks the printer for the SD print's progress; its reply is not echoed.
  void query_sd_status();
  bool own_sd_status_reply(const std::string& line);
  std::atomic<double> starttime{0}, extra_print_time{0};  // set by the print thread, read by status and RPC
  std::atomic<bool> silent{false};
  std::string commandprefixes = "MGTD$";
  std::string promptstrs_offline = "%(bold)soffline>%(normal)s ";
  std::string promptstrs_fallback = "%(bold)s%(red)s%(port)s%(white)s PC>%(normal)s ";
  std::string promptstrs_macro = "%(bold)s..>%(normal)s ";
  std::string promptstrs_online =
      "%(bold)s%(green)s%(port)s%(white)s %(extruder_temp_fancy)s%(progress_fancy)s>%(normal)s ";
  std::string prompt;
  std::unique_ptr<SpoolManager> spool_manager;
  int current_tool = 0;
  std::string cache_dir, config_dir, data_dir;
  std::string history_file;
  std::vector<std::string> lineignorepattern;
  Guarded<std::string> rc_filename;  // the rc file in use: commands and the window save into it

 protected:
  // Fills a prompt template's %(name)s fields.
  std::string fill_prompt(const std::string& tmpl);
  // The raw-command rule for a line that names no command.
  void default_line(const std::string& line);
  void unknown_syntax(const std::string& line);
  // Line routed to the macro being entered.
  void macro_line(const std::string& line);
  // Makes `name` and `definition` the macro being defined, for end_macro to store.
  void set_macro_being_defined(const std::string& name, const std::string& definition) {
    macro_name_ = name;
    macro_definition_ = definition;
  }
  void run_error_command(const std::string& message);
  void register_builtin_commands();
  void register_print_commands();
  void register_control_commands();
  void register_spool_commands();
  void register_exclude_commands();
  // Print thread, as a stream starts: the filter starts over with it (or goes, with nothing to
  // leave out).
  void excluder_stream_started(bool resuming);
  std::shared_ptr<PrintExcluder> print_excluder_;
  mutable std::mutex excluder_mutex_;
  bool excluder_filter_installed_ = false;  // under excluder_mutex_
  // the last choice, for the next stream (under excluder_mutex_)
  std::shared_ptr<const ExclusionRules> latest_exclusions_ = std::make_shared<ExclusionRules>();
  // the filter has taken in the lines printed before it was installed (print thread)
  std::atomic<bool> excluder_synced_{false};
  // Reads the length and feed typed after `extrude` or `reverse` into the defaults given; one
  // that does not read is reported and its default stays.
  void read_extrusion_args(const std::string& arg, double& length, long long& feed);
  // The common refusals of the manual commands (printing, offline); true when allowed.
  bool manual_allowed(const char* offline_message, bool online_first);
  // Reads a temperature or preset name; (text to send, value) or nothing after an error.
  std::optional<std::pair<std::string, double>> read_temperature(const std::string& arg,
                                                                 const std::map<std::string, std::string>& presets,
                                                                 const char* negative_message);
  std::string join_pieces() { return {}; }
  template <class A, class... R>
  std::string join_pieces(const A& first, const R&... rest) {
    std::string s;
    if constexpr (std::is_convertible_v<const A&, std::string_view>)
      s = std::string(std::string_view(first));
    else
      s = fmt::format("{}", first);
    return s + join_pieces(rest...);
  }
  void columnize(const std::vector<std::string>& words, size_t width = 80);

  std::map<std::string, Command> commands_;
  std::map<std::string, std::function<void()>> help_topics_;
  std::set<std::string> builtins_;
  // Host commands from a printed file: depth > 0 while one runs on this thread.
  static thread_local int host_command_depth_;
  // Macros and scripts running inside one another on this thread (a macro calling a macro, a
  // script line calling a command), and whether a chain that went too deep is being unwound.
  static thread_local int nesting_depth_;
  static thread_local bool nesting_overflow_;
  // One more level of nesting while it lives; false, after logging `refusal`, when the chain
  // is already as deep as it may go (the whole chain is then unwound, each level stopping).
  class NestingScope {
   public:
    NestingScope(larrick& console, const std::string& refusal);
    ~NestingScope();
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    bool entered_ = false;
  };
  // Where the command running on this thread came from (typed unless posted otherwise).
  static thread_local CommandOrigin current_origin_;
  static const std::set<std::string>& host_command_allow_list();
  bool host_line_allowed(const std::string& line) const;
  // A line that names no console command: G-code or "@text" for the printer.
  bool host_line_is_printer_text(const std::string& line) const;
  void refuse_host_line(const std::string& line);
  // The command thread and its queues. What the user types or clicks and remote calls wait in
  // one queue, host commands from a printed file in another, behind them; only so many of
  // those wait at a time, so a file cannot flood the thread or hold back the user's commands.
  struct PendingWork {
    std::function<void()> run;
    std::shared_ptr<struct WorkDone> done;  // set when someone waits for it
    bool host_command = false;              // a host command from a printed file
  };
  bool post_work(PendingWork work, bool behind_host_commands = false);
  std::function<void()> command_work(std::string line, CommandOrigin origin);
  void command_thread_main();
  // Reports the host commands dropped since the last report, if any (without the queue lock).
  void report_dropped_host_commands(size_t dropped);
  std::deque<PendingWork> cmdqueue_;   // under cmdqueue_mutex_
  std::deque<PendingWork> hostqueue_;  // under cmdqueue_mutex_
  size_t host_commands_waiting_ = 0;   // under cmdqueue_mutex_
  size_t host_commands_dropped_ = 0;   // since the last report, under cmdqueue_mutex_
  std::mutex cmdqueue_mutex_;
  std::condition_variable cmdqueue_cv_;
  std::thread command_thread_;  // under cmdqueue_mutex_
  bool command_thread_stopping_ = false;
  std::atomic<std::thread::id> command_thread_id_{};
  mutable std::shared_mutex commands_mutex_;  // commands_: written on the command thread, read by completion
  std::atomic<bool> stop_{false};
  int exit_status_ = 0;
  std::string macro_name_, macro_definition_;
  // The line of the rc file being run (1 for the first), for messages about it; 0 outside.
  size_t rc_line_number_ = 0;
  std::unique_ptr<ScriptEngine> script_;  // before the macros: they release their chunks into it
  struct CompiledMacro;
  std::map<std::string, std::shared_ptr<CompiledMacro>> compiled_macros_;

  // error_command runs on a worker, one at a time, never blocking the reporting thread
  std::unique_ptr<CommandRunner> error_runner_;
  std::mutex error_runner_mutex_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> command_running_{false};
  mutable std::mutex tempreadings_mutex_;
  std::string tempreadings_, posreport_;
  std::optional<TemperatureReport> temperatures_;

  struct RecvListener {
    int id;
    std::function<void(const std::string&)> fn;
    std::atomic<bool> active{true};
  };
  mutable std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<RecvListener>> recvlisteners_;
  int next_listener_ = 1;
  int sdlisting_listener_ = 0, sd_response_listener_ = 0;
  // The listing under way: when its M20 went out and the names so far; listings started and
  // the last one ended, counted (all under the listing's mutex).
  std::chrono::steady_clock::time_point sd_listing_since_{};
  std::vector<std::string> sd_listing_names_;
  uint64_t sd_listing_started_ = 0, sd_listing_ended_ = 0;
  std::mutex sdlisting_mutex_;
  std::condition_variable sdlisting_cv_;

  // Woken when the printer comes online, when a print stream ends and on an interrupt; commands
  // wait here for either (block_until_online, upload, monitor).
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  void notify_state();
  // Wakes every wait that an interrupt ends (the state's and the card listing's) and ends a
  // running `slice`.
  void wake_waits();
  // The slicer `slice` is running, so that an interrupt ends it.
  std::mutex slice_run_mutex_;
  SliceRun* slice_run_ = nullptr;
  // The interrupt pipe and the thread that turns its bytes into wake-ups (a signal handler can
  // write a pipe, but not notify a condition variable).
  std::atomic<int> interrupt_write_fd_{-1};
  int interrupt_read_fd_ = -1;
  std::atomic<bool> interrupt_watcher_stopping_{false};
  std::thread interrupt_watcher_;
  void start_interrupt_watcher();
  void stop_interrupt_watcher();
  template <class Pred>
  void wait_state(std::chrono::duration<double> tick, Pred done) {
    std::unique_lock lock(state_mutex_);
    state_cv_.wait_for(lock, tick, done);
  }

  std::mutex ack_mutex_;
  std::condition_variable ack_cv_;
  uint64_t temp_reports_ = 0;  // temperature reports seen

  std::thread status_thread_;  // under status_thread_mutex_
  std::mutex status_thread_mutex_;
  std::mutex status_start_mutex_;  // one start at a time
  std::mutex status_mutex_;
  std::condition_variable status_cv_;
  SharedSlot<GCode> printed_program_;  // the program the running print streams
  std::mutex eta_mutex_;               // compute_eta: print thread, commands, RPC
  void sd_response(const std::string& line);
  void run_hook_command(const std::string& setting, const Replacements& replaces, const char* output_title);

 public:
  // Set by the terminal's interrupt key; long-running commands give up when they see it.
  // A signal handler may call it: it sets a flag and writes a byte to the interrupt pipe, whose
  // watcher thread wakes the waiting commands.
  void interrupt();
  // Interrupts the running command and wakes its wait at once (not from a signal handler).
  void interrupt_command();
  bool interrupt_requested() const { return interrupted_; }
  // Forgets an interrupt that found nothing to stop (Ctrl-C at an empty prompt).
  void clear_interrupt() { interrupted_ = false; }
};

}  // namespace ambrel
