// The console's print jobs: load, print, pause, resume, the SD card (ls, sdprint, upload),
// the remaining time, slicing and scripts, and the print-start, print-end and layer-change
// callbacks with their command hooks and filament accounting.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "ambrel/console/larrick.hpp"
#include "ambrel/console/power.hpp"
#include "ambrel/console/slicing.hpp"

namespace ambrel {

namespace fs = std::filesystem;

// Seconds since the epoch with their fraction. It is the wall clock, as start times taken from it
// are also shown to the user through format_time.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Limits the wait in waitforsdresponse. The error message there says "ten seconds" in words, so
// the two have to be changed together.
constexpr auto SD_LISTING_TIMEOUT = std::chrono::seconds(10);
// Handed to capture_command as the time limit for the user's start and end hooks.
constexpr auto HOOK_TIMEOUT = std::chrono::seconds(120);

// Completion of a path: directories (with "/") and files whose name fits `accept`, offered as
// the part after the text being completed.
std::vector<std::string> complete_path(const std::string& text, const std::function<bool(const std::string&)>& accept) {
  // Splits the text at its last slash: "models/pa" searches "models/" for names starting with
  // "pa", and each result gets "models/" back in front. Without a slash the current directory is
  // searched and nothing is prepended.
  std::string dir = ".", prefix = text;
  size_t slash = text.rfind('/');
  std::string shown_dir;
  if (slash != std::string::npos) {
    shown_dir = text.substr(0, slash + 1);
    dir = shown_dir.empty() ? "/" : shown_dir;
    prefix = text.substr(slash + 1);
  }
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields no entries instead of an
  // exception, so completion simply offers nothing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // Hidden names appear only after the user has typed the beginning of one, such as the dot.
    if (name[0] == '.' && prefix.empty()) continue;
    if (entry.is_directory(ec))
      out.push_back(shown_dir + name + "/");
    else if (accept(name))
      out.push_back(shown_dir + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the single character after the last dot, in either case, so "part.gcode", "part.gco"
// and "part.G" all pass. A name without a dot, or ending in one, does not.
bool gcode_like(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot + 1 < name.size() && std::tolower((unsigned char)name[dot + 1]) == 'g';
}

// The length test demands something before the extension: "a.stl" passes, a file called just
// ".stl" does not.
bool stl_like(const std::string& name) { return name.size() > 4 && to_lower(name.substr(name.size() - 4)) == ".stl"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// A program read from a running process's output, line by line, as the print needs it.

RGSGCoder::RGSGCoder(const std::string& command, const Replacements& replaces)
    : process_(start_command(command, replaces)) {
  std::unique_lock lock(mutex_);
  // Reads up to the first command, so construction waits until the script prints a non-blank line
  // or ends. A script that prints nothing therefore has size 0 straight away.
  read_more(0);
}

RGSGCoder::~RGSGCoder() {
  // A print given up early leaves the script running, so it is ended together with its program.
  if (process_.running()) process_.terminate();
}

// Reads until the record with index want exists or the output ends; want 3 needs four records.
// Blank lines are dropped and take no index. It blocks while the script is silent, and the caller
// must hold mutex_.
void RGSGCoder::read_more(size_t want) const {
  while (open_ && records_.size() <= want) {
    auto line = process_.read_line();
    if (!line) {
      open_ = false;
      break;
    }
    std::string t = strip(*line);
    if (t.empty()) continue;
    texts_.push_back(std::move(t));
    LightLine& r = records_.emplace_back();
    // The record does not own its text but points into the string kept in texts_. Those strings
    // must therefore stay at their address, unchanged, for as long as the records are used.
    r.raw_ptr = texts_.back().data();
    r.raw_len = uint32_t(texts_.back().size());
  }
}

size_t RGSGCoder::size() const {
  std::unique_lock lock(mutex_);
  // never empty while the script still runs, so the print core accepts it
  return std::max<size_t>(records_.size(), open_ ? 1 : 0);
}

// This is what drives the reading: asking for line i fetches output up to it, and may wait for the
// script. False means the output ended before that line.
bool RGSGCoder::has_index(size_t i) const {
  std::unique_lock lock(mutex_);
  read_more(i);
  return i < records_.size();
}

// The output is not divided into layers, so everything counts as layer 0 and the line number is
// the index itself.
std::pair<uint32_t, uint32_t> RGSGCoder::idxs(size_t i) const { return {0, uint32_t(i)}; }

const LineRecord& RGSGCoder::record(uint32_t, uint32_t line) const {
  // Does no reading of its own: the line must have been fetched before, through has_index, or the
  // index lies outside records_.
  std::unique_lock lock(mutex_);
  return records_[line];
}

const Line* RGSGCoder::append(std::string_view, bool) {
  log_error(TR("A script's output cannot take more commands while it prints."));
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Loading and printing

std::shared_ptr<GCode> larrick::load_gcode(const std::string& file, LayerCallback layer_callback,
                                           std::shared_ptr<GCode> program) {
  // Only a regular file of a bounded size is read (a named pipe or a device is refused at once,
  // before it could hold the command thread), and Ctrl-C or the console closing ends the
  // reading and the analysis. Whatever fails, the program loaded before stays.
  if (!program) program = std::make_shared<LightGCode>(GCodeOptions{.deferred = true});
  program->load_file(file, get_home_pos(build_dimensions_list.get()), std::move(layer_callback),
                     [this] { return interrupted_.load() || stop_.load(); });
  fgcode = program;
  clear_exclusions();  // they were the previous program's
  print_source = program;
  filename = file;
  return program;
}

void larrick::do_load(const std::string& arg) {
  std::string file = strip(arg);
  if (file.empty()) {
    logError(TR("No file name given."));
    return;
  }
  log(fmt::format(fmt::runtime(TR("Loading file: {}")), file));
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logError(TR("File not found!"));
    return;
  }
  if (fs::is_directory(file, ec)) {
    logError(fmt::format(fmt::runtime(TR("{} is a folder, not a G-code file: give the name of a file in it.")), file));
    return;
  }
  try {
    auto g = load_gcode(file);
    log(fmt::format(fmt::runtime(TR("Loaded {}, {} lines.")), file, g->size()));
    auto [layers, duration] = g->estimate_duration();
    log(fmt::format(fmt::runtime(TR("Estimated duration: {} layers, {}")), layers, format_duration(double(duration))));
  } catch (const std::exception& e) {
    logError(fmt::format(fmt::runtime(TR("Could not load {}: {}")), file, e.what()));
  }
}

bool larrick::print_running_refused() {
  // a stream (a print or an upload) or a card print under way: a second one would mix into it
  if (!p->printing && !(sdprinting && !paused)) return false;
  logError(TR("A print is already running: pause it first, or wait until it has ended."));
  return true;
}

void larrick::do_print(const std::string&) {
  if (!print_source.get()) {
    logError(TR("No file loaded. Please use load first."));
    return;
  }
  if (!p->online) {
    logError(TR("Not connected to printer."));
    return;
  }
  if (print_running_refused()) return;
  // Typed or clicked, a paused print is not thrown away without asking: the part on the bed
  // would be lost. A remote call restarts as asked.
  if ((paused || p->paused) && current_origin_ == CommandOrigin::user) {
    if (!confirm(TR("A print is paused. Start it again from the beginning? (resume goes on from where it stopped)"))) {
      log(TR("The paused print was kept: type resume to go on."));
      return;
    }
  }
  if (!spools_hold_enough()) return;
  log(fmt::format(fmt::runtime(TR("Printing {}")), filename.value_or("")));
  log(TR("You can monitor the print with the monitor command."));
  start_print_job();
}

bool larrick::spools_hold_enough() {
  // only the loaded program is known before it prints (a script's output is read as it comes)
  std::shared_ptr<GCode> program = fgcode.get();
  if (!program || print_source.get() != program) return true;
  std::vector<SpoolShortfall> short_spools;
  {
    auto lock = spool_manager->hold();
    spool_manager->refresh();  // the windows and `spool` may have changed the list
    short_spools = spool_manager->shortfalls(
        filament_per_extruder(program->filament_length_multi, program->filament_length.value_or(0)));
  }
  if (short_spools.empty()) return true;
  std::string question;
  for (const SpoolShortfall& s : short_spools) question += shortfall_message(s) + "\n";
  question += TR("Print anyway?");
  if (confirm(question)) return true;
  log(TR("The print was not started: load a spool with more filament, or change the spool's length if it holds more."));
  return false;
}

// Starts print_source from the beginning. Stale pause and SD states are cleared first, since
// do_pause, do_resume and get_eta choose their path by them. Returns false if there is no source
// or the print core does not start it.
bool larrick::start_print_job() {
  paused = false;
  p->paused = false;
  sdprinting = 0;
  std::shared_ptr<ProgramSource> source = print_source.get();
  std::shared_ptr<GCode> loaded = fgcode.get();
  // Set before startprint, because startcb reads it. It is non-null just when the source is the
  // loaded file; for script output it stays null, which leaves out the time estimate and the
  // filament accounting.
  printed_program_ = source == loaded ? loaded : nullptr;
  return source && p->startprint(source);
}

void larrick::pause() { do_pause(""); }

void larrick::host_pause() {
  if (p->pause()) paused = true;
}

void larrick::do_pause(const std::string&) {
  // An SD print runs inside the printer, so it is paused with M25, while a streamed print is
  // paused in the link. The SD case comes first because p->printing tells about the stream.
  if (sdprinting) {
    p->send_now("M25");
  } else if (!p->printing) {
    logError(TR("Not printing, cannot pause."));
    return;
  } else {
    p->pause();
  }
  paused = true;
}

void larrick::do_resume(const std::string&) {
  // The link pauses a print by itself too (the board restarted, a line it keeps refusing).
  if (!paused && !(p->paused && !sdprinting)) {
    logError(TR("Not paused, unable to resume. Start a print first."));
    return;
  }
  if (!sdprinting && !p->online) {
    logError(TR("Not connected to printer: connect first, then resume (or recover after a lost connection)."));
    return;
  }
  // Cleared before resuming, so that the console no longer reports a pause once the print moves.
  // M24 continues an SD print; a streamed one continues from the link's own queue.
  paused = false;
  if (sdprinting)
    p->send_now("M24");
  else
    p->resume();
}

// ---------------------------------------------------------------------------------------------
// The SD card

bool sd_no_card_reply(std::string_view line) {
  // Marlin 2 "echo:No media", Marlin 1 "No SD card" and "SD init fail", RepRapFirmware "not mounted"
  for (std::string_view text : {"No media", "No SD card", "SD init fail", "not mounted"})
    if (line.find(text) != std::string_view::npos) return true;
  return false;
}

// A listing is one M20 and its answer, from "Begin file list" to "End file list". A request
// while one is under way joins it instead of sending another M20: the card answers in order,
// so a second request could only take the first one's answer and leave its own to nobody.
// The names are gathered apart and become `sdfiles` when the listing ends, so a reader always
// sees a whole listing.
void larrick::listfiles(bool echo) {
  {
    std::unique_lock lock(sdlisting_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (sdlisting_listener_ && now - sd_listing_since_ < SD_LISTING_TIMEOUT) {
      if (echo) sdlisting_echo = 1;  // the names are shown when the listing ends
      return;
    }
    // none under way, or one the card never answered: a new listing
    if (sdlisting_listener_) remove_recvlistener(sdlisting_listener_);
    sdlisting = 0;
    sdlisting_echo = echo;
    sd_listing_names_.clear();
    sd_no_card_ = false;
    sd_listing_requested_ = true;
    sd_listing_since_ = now;
    ++sd_listing_started_;
    sdlisting_listener_ = add_recvlistener([this](const std::string& line) {
      std::unique_lock lock(sdlisting_mutex_);
      if (!sdlisting && sd_no_card_reply(line)) {
        // no card, or one the printer cannot read: there will be no list
        sd_no_card_ = true;
        sd_listing_requested_ = false;
        sdfiles.clear();
        sd_listing_ended_ = sd_listing_started_;
        remove_recvlistener(sdlisting_listener_);
        sdlisting_listener_ = 0;
        bool echo_now = sdlisting_echo;
        lock.unlock();
        sdlisting_cv_.notify_all();
        if (echo_now) logError(TR("The printer has no SD card, or cannot read it."));
      } else if (line.find("Begin file list") != std::string::npos) {
        sdlisting = 1;
      } else if (line.find("End file list") != std::string::npos) {
        sdlisting = 0;
        sd_listing_requested_ = false;
        sdfiles = std::move(sd_listing_names_);
        sd_listing_names_.clear();
        sd_listing_ended_ = sd_listing_started_;
        remove_recvlistener(sdlisting_listener_);
        sdlisting_listener_ = 0;
        std::vector<std::string> names = sdfiles;
        bool echo_now = sdlisting_echo;
        lock.unlock();
        sdlisting_cv_.notify_all();
        if (echo_now && names.empty()) {
          log(TR("The SD card holds no files."));
        } else if (echo_now) {
          std::string joined;
          for (const auto& n : names) joined += (joined.empty() ? "" : "\n") + n;
          log(TR("Files on SD card:"));
          log(joined);
        }
      } else if (sdlisting) {
        std::string name = to_lower(strip(line));
        // drop a trailing size ("FILE.GCO 1234")
        size_t sp = name.rfind(' ');
        if (sp != std::string::npos && sp + 1 < name.size() &&
            std::all_of(name.begin() + long(sp) + 1, name.end(), [](char c) { return std::isdigit((unsigned char)c); }))
          name.erase(sp);
        sd_listing_names_.push_back(name);
      }
    });
  }
  p->send_now("M20");
}

bool larrick::waitforsdresponse() {
  std::unique_lock lock(sdlisting_mutex_);
  // the listing under way now, or a later one that replaced it, ends the wait
  const uint64_t listing = sd_listing_started_;
  // The listing's end and an interrupt (a signal handler's too, through the interrupt pipe)
  // notify; on the terminal's own thread (Tab completion) as on the command thread.
  const auto deadline = std::chrono::steady_clock::now() + SD_LISTING_TIMEOUT;
  sdlisting_cv_.wait_until(lock, deadline, [&] { return sd_listing_ended_ >= listing || interrupted_; });
  const bool done = sd_listing_ended_ >= listing;
  if (!done) {
    if (sd_listing_started_ == listing && sdlisting_listener_) {  // given up; a newer one is left alone
      remove_recvlistener(sdlisting_listener_);
      sdlisting_listener_ = 0;
      sdlisting = 0;
      sd_listing_requested_ = false;
    }
    lock.unlock();
    if (!interrupted_) logError(TR("The SD card did not answer within ten seconds."));
    return false;
  }
  if (sd_no_card_ && !sdlisting_echo) {
    lock.unlock();
    logError(TR("The printer has no SD card, or cannot read it."));
    return false;
  }
  return !sd_no_card_;
}

void larrick::do_ls(const std::string&) {
  if (!p->online) {
    logError(TR("Printer is not online. Please connect to it first."));
    return;
  }
  listfiles(true);
}

// Follows an SD print through the printer's replies. do_sdprint selects the file with M23; "File
// selected" triggers M24, which starts it; progress lines update percentdone; a failed opening or
// the end of the file removes the listener.
void larrick::sd_response(const std::string& line) {
  auto stop_listening = [this] {
    remove_recvlistener(sd_response_listener_);
    sd_response_listener_ = 0;
  };
  // older firmware says "file.open failed", current Marlin "open failed, File: NAME."
  if (line.find("file.open failed") != std::string::npos || line.find("open failed, File:") != std::string::npos) {
    logError(TR("Opening file failed."));
    stop_listening();
    return;
  }
  // "File opened" and "Done printing file" reach the terminal through the echo of replies; the
  // listener does not log them a second time
  if (line.find("File selected") != std::string::npos) {
    log(TR("Starting print"));
    p->send_now("M24");
    // From here on pause, resume and the remaining time treat the job as an SD print. The start
    // time is taken now, since get_eta measures the elapsed time from it.
    sdprinting = 1;
    starttime = now_seconds();
    return;
  }
  if (line.find("Done printing file") != std::string::npos) {
    sdprinting = 0;
    stop_listening();
    return;
  }
  if (line.find("SD printing byte") != std::string::npos) {
    // Takes the last word of the line: "SD printing byte 2048/8192" gives "2048/8192" and thus 25
    // percent. A total of zero gives 0 and avoids the division; a word that does not fit is
    // ignored.
    std::string last = line.substr(line.find_last_of(' ') + 1);
    size_t slash = last.find('/');
    if (slash == std::string::npos) return;
    auto done = parse_int(last.substr(0, slash)), total = parse_int(last.substr(slash + 1));
    if (!done || !total) return;
    percentdone = *total > 0 ? 100.0 * double(*done) / double(*total) : 0.0;
  }
}

void larrick::do_sdprint(const std::string& arg) {
  if (!p->online) {
    log(TR("Printer is not online. Please connect to it first."));
    return;
  }
  // A fresh, silent listing is taken every time, so the check below reflects what is on the card
  // now and not an older list.
  listfiles(false);
  if (!waitforsdresponse()) return;
  std::string name = to_lower(strip(arg));
  bool present;
  {
    std::unique_lock lock(sdlisting_mutex_);
    present = std::find(sdfiles.begin(), sdfiles.end(), name) != sdfiles.end();
  }
  if (!present) {
    log(TR("File is not present on card. Please upload it first."));
    return;
  }
  // A listener left from an earlier SD print is replaced. With two of them a single "File
  // selected" would send M24 twice. The new one is registered before M23 goes out, so that the
  // reply finds it.
  if (sd_response_listener_) remove_recvlistener(sd_response_listener_);
  sd_response_listener_ = add_recvlistener([this](const std::string& l) { sd_response(l); });
  p->send_now("M23 " + name);
  log(fmt::format(fmt::runtime(TR("Printing file: {} from SD card.")), name));
  log(TR("Requesting SD print..."));
}

std::optional<std::pair<std::string, std::string>> larrick::upload_arguments(const std::string& arg) {
  auto words = split_whitespace(arg);
  if (words.size() != 2) {
    logError(TR("Please enter target name in 8.3 format."));
    return std::nullopt;
  }
  if (!p->online) {
    logError(TR("Not connected to printer."));
    return std::nullopt;
  }
  return std::pair{words[0], words[1]};
}

void larrick::do_upload(const std::string& arg) {
  auto words = upload_arguments(arg);
  if (!words) return;
  const auto& [file, target] = *words;
  do_load(file);
  if (!fgcode || filename.get() != file) return;
  log(TR("Press Ctrl-C to interrupt upload."));
  upload_loaded(target);
}

bool larrick::upload_loaded(const std::string& target) {
  if (!p->online) {
    logError(TR("Not connected to printer."));
    return false;
  }
  log(fmt::format(fmt::runtime(TR("Uploading as {}")), target));
  log(fmt::format(fmt::runtime(TR("Uploading {}")), filename.value_or("")));
  p->send_now("M28 " + target);
  interrupted_ = false;
  uploading = 1;
  auto program = fgcode.get();
  if (!program) {
    uploading = 0;
    return false;
  }
  bool done = false;
  auto percent = [&] {
    size_t len = program->size();
    return len ? 100.0 * double(p->queueindex) / double(len) : 0.0;
  };
  // lets the firmware close the file (an interrupt cuts it short)
  auto settle = [this] { wait_state(std::chrono::milliseconds(200), [this] { return interrupted_.load(); }); };
  bool progress_shown = false;
  try {
    if (!p->startprint(program)) throw std::runtime_error(TR("the printer did not take the upload"));
    // one line, redrawn in place; the terminal puts replies echoed meanwhile on lines of their own
    auto progress = [&](const std::string& value) { console_output("\r" + std::string(TR("Progress: ")) + value); };
    progress("00.0%");
    progress_shown = true;
    while (p->printing && !interrupted_) {
      wait_state(std::chrono::milliseconds(500), [this] { return !p->printing || interrupted_; });
      if (p->printing) progress(fmt::format("{:04.1f}%", percent()));
    }
    if (interrupted_) throw std::runtime_error("interrupted");
    progress("100%.\n");
    progress_shown = false;
    p->send_now("M29 " + target);
    settle();
    p->clear = true;
    // the card's new listing is taken before the command ends, so that it cannot run into the
    // next listing (an `ls` or `sdprint` typed right after) and cut its file names off
    listfiles(false);
    waitforsdresponse();
    log(fmt::format(fmt::runtime(TR("Upload completed. {} should now be on the card.")), target));
    done = true;
  } catch (const std::exception& e) {
    if (progress_shown) console_output("\n");  // the error starts its own line
    if (interrupted_)
      logError(TR("...interrupted!"));
    else
      logError(TR("Something wrong happened while uploading:"), "\n", e.what());
    p->pause();
    p->send_now("M29 " + target);
    settle();
    p->cancelprint();
    logError(fmt::format(fmt::runtime(TR("A partial file named {} may have been written to the sd card.")), target));
  }
  uploading = 0;
  return done;
}

// ---------------------------------------------------------------------------------------------
// Time

std::optional<std::array<double, 3>> larrick::get_eta() {
  // Time since the last start or resume plus what earlier stretches have gathered, cut to whole
  // seconds.
  double elapsed = std::trunc(now_seconds() - starttime + extra_print_time);
  // SD prints and uploads are extrapolated from the share done: 600 s at a fraction of 0.25 give a
  // total of 2400 s and 1800 s remaining. The elements returned are remaining, total and progress.
  if (sdprinting || uploading) {
    double fraction;
    if (uploading) {
      auto q = p->mainqueue();
      size_t len = q ? q->size() : 0;
      fraction = len ? double(p->queueindex) / double(len) : 0;
    } else {
      fraction = percentdone / 100.0;
    }
    // The lower bound keeps the division defined while nothing has been done yet; the estimate is
    // then very large, until progress comes in.
    double total = elapsed / std::max(fraction, 0.000001);
    return std::array<double, 3>{total - elapsed, total, fraction};
  }
  std::unique_lock lock(eta_mutex_);
  if (compute_eta) {
    // With an estimator the third element is the current line index and not a fraction, so callers
    // must not treat it the same way in both cases.
    auto [remaining, total] = (*compute_eta)(size_t(p->queueindex), elapsed);
    return std::array<double, 3>{remaining, total, double(p->queueindex)};
  }
  // Placeholder values for a print without an estimator, such as one fed by a script.
  return std::array<double, 3>{1, 1, 0};
}

void larrick::do_eta(const std::string&) {
  // A streamed print sets p->printing and an SD print sets sdprinting; either will do. get_eta
  // returns a value on each of its paths, so the result below is used without a test.
  if (!p->printing && !sdprinting) {
    logError(TR("Printer is not currently printing. No ETA available."));
    return;
  }
  auto eta = get_eta();
  log(fmt::format(fmt::runtime(TR("Est: {} of {} remaining")), strip(format_duration((*eta)[0])),
                  strip(format_duration((*eta)[1]))));
}

// ---------------------------------------------------------------------------------------------
// Callbacks of the print core

void larrick::run_hook_command(const std::string& setting, const Replacements& replaces, const char* output_title) {
  std::string command = settings.get_string(setting);
  // A blank setting means that no hook is configured.
  if (strip(command).empty()) return;
  CommandOutput out = capture_command(command, replaces, std::chrono::milliseconds(HOOK_TIMEOUT));
  if (!out.error.empty()) logError(out.error);
  std::string text = out.output;
  while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
  // Trailing white space has been removed above, so a hook that prints nothing but newlines leaves
  // no empty entry in the log.
  if (!text.empty()) log(TR(output_title), "\n", text);
}

void larrick::power_print_start() { powerset_print_start(TR("Preventing sleep during print")); }
void larrick::power_print_stop() { powerset_print_stop(); }

void larrick::startcb(bool resuming) {
  excluder_stream_started(resuming);
  starttime = now_seconds();
  if (!resuming) extra_print_time = 0;
  if (resuming) {
    log(fmt::format(fmt::runtime(TR("Print resumed at: {}")), format_time(starttime)));
  } else {
    if (!uploading) log(fmt::format(fmt::runtime(TR("Print started at: {}")), format_time(starttime)));
    {
      std::unique_lock lock(eta_mutex_);
      std::shared_ptr<GCode> program = printed_program_.get();
      if (!sdprinting && program && !uploading)
        compute_eta = std::make_unique<RemainingTimeEstimator>(*program);
      else
        compute_eta.reset();
    }
    if (!uploading)
      run_hook_command("start_command", {{"$s", filename.value_or("")}, {"$t", format_time(starttime)}},
                       "Start command output:");
  }
  try {
    power_print_start();
  } catch (const std::exception& e) {
    logError(TR("Failed to set power settings:"), "\n", e.what());
  }
}

void larrick::endcb() {
  notify_state();
  try {
    power_print_stop();
  } catch (const std::exception& e) {
    logError(TR("Failed to set power settings:"), "\n", e.what());
  }
  // a paused, cancelled or broken-off stream leaves queueindex where it stopped; an upload is
  // not a print
  bool completed = p->print_completed();
  // (a front end that reported the loss itself has stored where the stream stood already)
  const auto stored = predisconnect.get();
  const bool reported = stored && stored->predisconnect_mainqueue == p->mainqueue() &&
                        stored->predisconnect_queueindex == size_t(p->queueindex.load());
  if (!completed && !p->paused && !uploading && p->link_lost() && !reported) {
    store_predisconnect();
    auto state = predisconnect.get();
    if (state)
      logError(fmt::format(fmt::runtime(TR("The print stopped: the connection to the printer was lost at line {} "
                                           "(height {} mm). Reconnect, then type recover to go on from there.")),
                           state->predisconnect_queueindex, format_position(state->predisconnect_layer)));
  }
  // a stream that stopped before its end (paused, lost) has printed until now: that time counts
  // for the estimate and the total once it goes on
  if (!completed && !uploading) {
    extra_print_time = extra_print_time + (now_seconds() - starttime);
    starttime = now_seconds();
  }
  // only a print that reached the end of its program is reported and booked as finished (one
  // stopped before any line was acknowledged also stands at line 0)
  if (!completed || uploading) return;
  double duration = std::trunc(now_seconds() - starttime + extra_print_time);
  log(fmt::format(fmt::runtime(TR("Print ended at: {} and took {}")), format_time(now_seconds()),
                  format_duration(duration)));
  if (auto program = printed_program_.get()) {
    double used = program->filament_length.value_or(0);
    set("total_filament_used", format_number(settings.get_double("total_filament_used") + used));
    auto lock = spool_manager->hold();
    spool_manager->refresh();
    for (const auto& [tool, length] : filament_per_extruder(program->filament_length_multi, used))
      if (spool_manager->getSpoolName(tool)) spool_manager->editLength(-length, std::nullopt, tool);
  }
  run_hook_command("final_command", {{"$s", filename.value_or("")}, {"$t", format_duration(duration)}},
                   "Final command output:");
}

// Keeps curlayer, the height named when the connection is lost, and lets the estimator correct
// itself with the time really taken. A layer without a Z leaves the height as it was, and an index
// beyond the program's layers is ignored.
void larrick::layer_change_cb(size_t layer) {
  auto program = printed_program_.get();
  if (program && layer < program->all_layers.size())
    if (auto z = program->all_layers[layer].z) curlayer = *z;
  std::unique_lock lock(eta_mutex_);
  if (compute_eta && program && layer < program->all_layers.size())
    compute_eta->update_layer(layer, std::trunc(now_seconds() - starttime + extra_print_time));
}

// Built-in commands a print file may call: they pause the print, queue G-code or print a
// message. Anything else (connecting, files, settings, scripts, waiting commands such as monitor)
// is refused, also inside a macro the file calls.
const std::set<std::string>& larrick::host_command_allow_list() {
  static const std::set<std::string> allowed{"pause",   "move", "extrude", "reverse", "home", "settemp",
                                             "bedtemp", "tool", "off",     "gettemp", "eta"};
  return allowed;
}

// Each thread has its own count starting at 0, so host commands on one thread do not affect the
// count on another.
thread_local int larrick::host_command_depth_ = 0;

// Tells text meant for the printer from console commands by its leading name. "G1 X5" is printer
// text unless a command called "G1" exists, "@text" has no leading name and is printer text too,
// and "pause" is a command.
bool larrick::host_line_is_printer_text(const std::string& line) const {
  if (line.empty() || line[0] == '!' || line[0] == '?') return false;
  size_t e = 0;
  while (e < line.size() && (std::isalnum((unsigned char)line[e]) || line[e] == '_')) ++e;
  return e == 0 || !has_command(line.substr(0, e));
}

// Checks a line against what print files may do. The order matters: code and help prefixes are
// refused first, printer text passes, and only names known as commands reach the last two tests.
bool larrick::host_line_allowed(const std::string& line) const {
  if (line.empty()) return true;
  if (line[0] == '!' || line[0] == '?') return false;  // code, help
  if (host_line_is_printer_text(line)) return true;    // G-code or "@text": queued for the printer
  size_t e = 0;
  while (e < line.size() && (std::isalnum((unsigned char)line[e]) || line[e] == '_')) ++e;
  std::string name = line.substr(0, e);
  // builtins_ is filled by the register functions, so a command name missing from it was defined
  // as a macro.
  if (!builtins_.count(name)) return true;  // a macro: its lines are checked one by one
  return host_command_allow_list().count(name) > 0;
}

void larrick::refuse_host_line(const std::string& line) {
  logError(fmt::format(fmt::runtime(TR("Host command \"{}\" refused: a print file may only pause the print, queue "
                                       "G-code or print a message")),
                       line));
}

void larrick::process_host_command(const std::string& text) {
  std::string t = text;
  t.erase(0, t.find_first_not_of(" \t"));
  if (t.rfind(";@", 0) != 0) return;
  std::string command = t.substr(2);
  // G-code and "@" text go to the printer at once, in their place in the print. A console
  // command is handed to the command thread, and the print thread goes on: it never waits for
  // a command (one that waited for the print would wait for ever). The command thread says when
  // it runs it; one dropped because too many wait is reported with the others dropped with it.
  std::string line = strip(command);
  const auto calling = [&] { log(fmt::format(fmt::runtime(TR("G-Code calling host command \"{}\"")), command)); };
  if (host_line_is_printer_text(line)) {
    calling();
    default_line(line);
    return;
  }
  // A pause takes effect here, before the next line goes out (posted, it would come one line
  // late at best); the core pauses from its own print thread without waiting for itself.
  if (line == "pause" || line.rfind("pause ", 0) == 0) {
    calling();
    host_pause();
    return;
  }
  post_command(command, CommandOrigin::host);
}

// ---------------------------------------------------------------------------------------------
// Slicing and scripts

void larrick::do_slice(const std::string& arg) {
  std::string a = strip(arg);
  if (a.empty()) {
    logError(TR("No file name given."));
    return;
  }
  try {
    std::string base = settings.get_string("slicecommandpath");
    if (a == "set") {
      std::string command = base + settings.get_string("sliceoptscommand");
      log(fmt::format(fmt::runtime(TR("Entering slicer settings: {}")), command));
      run_command(command);
      return;
    }
    log(fmt::format(fmt::runtime(TR("Slicing file: {}")), a));
    if (!fs::exists(a)) {
      logError(TR("File not found!"));
      return;
    }
    // the output never overwrites the model, and only a slice that worked is loaded
    const std::string output = model_to_gcode_filename(a);
    const Replacements tokens{{"$s", a}, {"$o", output}};
    auto words = slice_command_words(base, settings.get_string("slicecommand"), a, output);
    SliceRun run;
    {
      std::lock_guard lock(slice_run_mutex_);
      slice_run_ = &run;
    }
    if (interrupt_requested()) run.cancel();
    const auto to_stdout = [](std::string_view chunk) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
    };
    SliceResult result = run.run(words, output, to_stdout, token_environment(tokens));
    {
      std::lock_guard lock(slice_run_mutex_);
      slice_run_ = nullptr;
    }
    if (result.outcome == SliceResult::Outcome::cancelled) {
      logError(TR("Slicing cancelled: nothing was loaded."));
      return;
    }
    if (!result.ok()) {
      logError(fmt::format(fmt::runtime(TR("Slicing failed: {}")), result.failure_text()));
      return;
    }
    log(TR("Loading sliced file."));
    do_load(output);
  } catch (const std::exception& e) {
    logError(fmt::format(fmt::runtime(TR("Slicing failed: {}")), e.what()));
  }
}

void larrick::do_run_script(const std::string& arg) {
  try {
    // The output is collected completely before the first line is logged, so a long script shows
    // nothing until it has ended. The marker in front sets its lines apart from other messages.
    std::string out = get_command_output(arg, {{"$s", filename.value_or("")}});
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) log("<< ", strip(line));
  } catch (const std::exception& e) {
    logError(e.what());
  }
}

void larrick::do_run_gcode_script(const std::string& arg) {
  // refused before the script starts, so the loaded program stays what it is
  if (print_running_refused()) return;
  try {
    print_source = std::make_shared<RGSGCoder>(arg, Replacements{{"$s", filename.value_or("")}});
    fgcode = nullptr;
    do_print("");
  } catch (const std::exception& e) {
    logError(e.what());
  }
}

void larrick::register_print_commands() {
  auto add = [this](const std::string& name, std::function<void(const std::string&)> run, std::vector<std::string> help,
                    Completion complete = {}) {
    add_command(name, {std::move(run),
                       [this, help] {
                         for (const auto& h : help) log(TR(h.c_str()));
                       },
                       std::move(complete)});
    builtins_.insert(name);
  };
  auto files = [](std::function<bool(const std::string&)> accept) -> Completion {
    return [accept](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
      if (completing_argument(line) != 1) return {};
      return complete_path(text, accept);
    };
  };
  add(
      "load", [this](const std::string& a) { do_load(a); }, {"Loads a gcode file (with tab-completion)"},
      files(gcode_like));
  add_command(
      "print",
      {[this](const std::string& a) { do_print(a); },
       [this] {
         if (!fgcode)
           log(TR("Send a loaded gcode file to the printer. Load a file with the load command first."));
         else
           log(fmt::format(fmt::runtime(TR("Send a loaded gcode file to the printer. You have {} loaded right now.")),
                           filename.value_or("")));
       },
       {}});
  builtins_.insert("print");
  add("pause", [this](const std::string& a) { do_pause(a); }, {"Pauses a running print"});
  add("resume", [this](const std::string& a) { do_resume(a); }, {"Resumes a paused print."});
  add("ls", [this](const std::string& a) { do_ls(a); }, {"Lists files on the SD card"});
  add(
      "sdprint", [this](const std::string& a) { do_sdprint(a); },
      {"Print a file from the SD card. Tab completes with available file names.", "sdprint filename.g"},
      [this](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        if (completing_argument(line) != 1) return {};
        bool empty;
        {
          std::unique_lock lock(sdlisting_mutex_);
          empty = sdfiles.empty();
        }
        if (empty && p->online) {
          listfiles(false);
          if (!waitforsdresponse()) return {};
        }
        std::unique_lock lock(sdlisting_mutex_);
        return filter_prefix(sdfiles, text);
      });
  add(
      "upload", [this](const std::string& a) { do_upload(a); }, {"Uploads a gcode file to the sd card"},
      files(gcode_like));
  add("eta", [this](const std::string& a) { do_eta(a); }, {"Displays estimated remaining print time."});
  add(
      "slice", [this](const std::string& a) { do_slice(a); },
      {"Creates a gcode file from an stl model using the slicer (with tab-completion)",
       "slice filename.stl - create gcode file",
       "slice filename.stl view - create gcode file and view using skeiniso (if using skeinforge)",
       "slice set - adjust slicer settings"},
      files(stl_like));
  add("run_script", [this](const std::string& a) { do_run_script(a); },
      {"Runs a custom script. Current gcode filename can be given using $s token (one argument, also in the "
       "environment as AMBREL_FILE; never put it inside a shell command, a shell reads \"$AMBREL_FILE\")."});
  add(
      "run_gcode_script", [this](const std::string& a) { do_run_gcode_script(a); },
      {"Runs a custom script which output gcode which will in turn be executed. Current gcode filename can be given "
       "using $s token (one argument, also in the environment as AMBREL_FILE; never put it inside a shell command, "
       "a shell reads \"$AMBREL_FILE\")."},
      [](const std::string& text, const std::string& line, size_t, size_t) -> std::vector<std::string> {
        int argn = completing_argument(line);
        if (argn == 0 && strip(line) == "run_gcode_script") return {"./", "/"};
        if (argn != 1) return {};
        if (text.empty()) return {"./", "/"};
        if (text == ".") return {"./"};
        return complete_path(text, [](const std::string&) { return true; });
      });
  add("monitor", [this](const std::string& a) { do_monitor(a); },
      {"Monitor a machine's temperatures and an SD print's status.",
       "monitor - Reports temperature and SD print status (if SD printing) every 5 seconds",
       "monitor 2 - Reports temperature and SD print status (if SD printing) every 2 seconds"});
}

}  // namespace ambrel
