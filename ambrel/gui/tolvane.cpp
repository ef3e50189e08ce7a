// The main window: construction order, layout rebuilds, remembered geometry, the log pane's
// output capture and command entry, the menu bar and the close sequence.
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/tools/excluder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <wx/filedlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/splitter.h>

#include "ambrel/console/power.hpp"
#include "ambrel/gui/controls/graph.hpp"
#include "ambrel/gui/log.hpp"
#include "ambrel/gui/toolkit_checks.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/widgets.hpp"
#include "ambrel/base/utils.hpp"

namespace fs = std::filesystem;

namespace ambrel {

std::atomic<bool> tolvane_quitting{false};

namespace {

// Writes a colour text into the four floats the viewers read, element by element (they keep
// references to the array); false when the text is no colour.
bool store_colour(std::array<float, 4>& target, const std::string& text) {
  auto floats = hexcolor_to_float(text, 4);
  if (!floats) return false;
  for (size_t i = 0; i < 4; ++i) target[i] = float((*floats)[i]);
  return true;
}

// The program's icon; an empty one when its image is missing.
wxIcon program_icon() {
  wxIcon icon;
  wxString file = gui::to_wx(imagefile("tolvane.png"));
  if (wxFileExists(file)) icon.LoadFile(file, wxBITMAP_TYPE_PNG);
  return icon;
}

std::string colour_hex(const wxColour& c) { return fmt::format("#{:02X}{:02X}{:02X}", c.Red(), c.Green(), c.Blue()); }

// Length of the complete UTF-8 text at the start of `bytes`: an unfinished multi-byte sequence
// at its end is left for the next read.
size_t complete_utf8_prefix(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output capture

ConsoleOutputHandler::ConsoleOutputHandler(Target target, const std::string& log_path) : target_(std::move(target)) {
  std::fflush(stdout);
  std::fflush(stderr);
  bool piped = ::pipe2(pipe_, O_CLOEXEC) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
  if (piped) {
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  }
  // Records go to this handler (and the log file); only without a file are they also copied
  // to the real standard output, as everything printed is.
  log_file_ = setup_logging([this](std::string_view text) { write(text); }, log_path, true);
  copy_ = log_file_.empty();
  if (piped) {
    ::dup2(pipe_[1], 1);
    ::dup2(pipe_[1], 2);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    reader_ = std::thread([this] { reader(); });
  }
}

ConsoleOutputHandler::~ConsoleOutputHandler() {
  set_log_sink({});
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) {
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
  }
  if (reader_.joinable()) {
    char c = 1;
    (void)!::write(stop_[1], &c, 1);
    reader_.join();
  }
  for (int fd : {pipe_[0], pipe_[1], stop_[0], stop_[1], saved_out_, saved_err_})
    if (fd >= 0) ::close(fd);
}

// Hands text to the log pane and, when copying, to the real standard output.
void ConsoleOutputHandler::write(std::string_view text) {
  try {
    if (target_) target_(std::string(text));
  } catch (...) {
  }
  if (copy_ && saved_out_ >= 0) (void)!::write(saved_out_, text.data(), text.size());
}

void ConsoleOutputHandler::flush() { std::fflush(stdout); }

void ConsoleOutputHandler::write_outside_pane(std::string_view line) {
  std::string text = std::string(line) + "\n";
  if (!log_file_.empty()) {
    int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      text = format_log_time(std::chrono::system_clock::now()) + " - " + text;
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
      return;
    }
  }
  (void)!::write(saved_err_ >= 0 ? saved_err_ : 2, text.data(), text.size());
}

void ConsoleOutputHandler::deliver(std::string_view bytes) {
  partial_.append(bytes);
  size_t n = complete_utf8_prefix(partial_);
  if (n == 0) return;
  std::string text = partial_.substr(0, n);
  partial_.erase(0, n);
  write(text);
}

// Reads what the program prints until asked to stop; what is still in the pipe then is read too.
void ConsoleOutputHandler::reader() {
  pthread_setname_np(pthread_self(), "output capture");
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t got = ::read(pipe_[0], buffer, sizeof buffer);
      if (got > 0) {
        deliver(std::string_view(buffer, size_t(got)));
        continue;
      }
    }
    if (fds[1].revents) break;
  }
  // drain without blocking
  ::fcntl(pipe_[0], F_SETFL, ::fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
  for (ssize_t got; (got = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
    deliver(std::string_view(buffer, size_t(got)));
  if (!partial_.empty()) {
    std::string rest = decode_utf8(partial_);
    partial_.clear();
    deliver(rest);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

TolvaneWindow::TolvaneWindow(wxApp* application, std::vector<std::string> args) : app(application) {
  tolvane_quitting = false;  // a window closed before this one (tests make many) has quit
  // the console part (settings, link, callbacks, directories) is built by larrick's constructor
  // A setting may change on the command thread (a typed `set`): its window hook runs on the
  // GUI thread.
  GuiSettingHooks hooks;
  hooks.update_monitor = on_gui_thread([this](const std::string& k, const SettingValue& v) { update_monitor(k, v); });
  hooks.update_bed_viz = on_gui_thread([this](const std::string& k, const SettingValue& v) { update_bed_viz(k, v); });
  hooks.reload_ui = on_gui_thread([this](const std::string&, const SettingValue&) { request_reload_ui(); });
  hooks.update_gcview_params =
      on_gui_thread([this](const std::string& k, const SettingValue& v) { update_gcview_params(k, v); });
  hooks.update_gviz_params =
      on_gui_thread([this](const std::string& k, const SettingValue& v) { update_gviz_params(k, v); });
  hooks.update_gcview_colors =
      on_gui_thread([this](const std::string& k, const SettingValue& v) { update_gcview_colors(k, v); });
  hooks.update_recent_files =
      on_gui_thread([this](const std::string& k, const SettingValue& v) { update_recent_files(k, v); });
#ifdef _WIN32
  constexpr int default_height = 530;
  wxColour system_bg = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
#else
  constexpr int default_height = 500;
  wxColour system_bg = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
#endif
  add_gui_settings(settings, hooks, 800, default_height, colour_hex(system_bg));

  cpbuttons["motorsoff"] = std::make_shared<gui::SpecialButton>(gui::SpecialButton{
      TR("Motors off"), "M84", wxColour(250, 250, 250), std::string(TR("Switch all motors off")), false});
  cpbuttons["extrude"] = std::make_shared<gui::SpecialButton>(
      gui::SpecialButton{TR("Extrude"), "tolvane_extrude", wxColour(225, 200, 200),
                         std::string(TR("Advance extruder by set length")), false});
  cpbuttons["reverse"] = std::make_shared<gui::SpecialButton>(
      gui::SpecialButton{TR("Reverse"), "tolvane_reverse", wxColour(225, 200, 200),
                         std::string(TR("Reverse extruder by set length")), false});

  // the Extrude and Reverse buttons' commands: the length and feed rate of the controls
  add_command("tolvane_extrude", {[this](const std::string&) { do_tolvane_extrude(); }, nullptr, {}});
  add_command("tolvane_reverse", {[this](const std::string&) { do_tolvane_reverse(); }, nullptr, {}});
  // built in, so a printed file may not call them (they are not on its allow list)
  builtins_.insert({"tolvane_extrude", "tolvane_reverse"});
  // a typed pause or resume takes the window's own steps (messages, the Pause button)
  add_command(
      "pause",
      {[this](const std::string& a) { do_window_pause(a); }, [this] { log(TR("Pauses a running print")); }, {}});
  add_command(
      "resume",
      {[this](const std::string& a) { do_window_resume(a); }, [this] { log(TR("Resumes a paused print.")); }, {}});
  add_command("upload", {[this](const std::string& a) { do_window_upload(a); },
                         [this] { log(TR("Uploads a gcode file to the sd card")); }, {}});

  // the command line: rc files, -e commands, the RPC server; nothing touches widgets yet
  if (auto status = parse_cmdline(std::move(args))) {
    exit_status_ = *status;
    return;
  }
  if (stop_requested()) {  // an "exit" among the -e commands
    exit_status_ = 0;
    return;
  }

  for (const std::string& name : gcview_color_settings(settings)) {
    gcview_colors[name] = {0, 0, 0, 1};
    store_colour(gcview_colors[name], settings.get_string(name));
  }

  long long width = settings.get_int("last_window_width"), height = settings.get_int("last_window_height");
  Create(nullptr, wxID_ANY, TR("Tolvane"), wxDefaultPosition,
         wxSize(int(std::clamp(width, 200LL, 20000LL)), int(std::clamp(height, 150LL, 20000LL))));
  panel = new wxPanel(this, wxID_ANY);
  reset_ui();
  statefulControls.clear();
  // Maximised only once shown (see show_window): a frame maximised before it is first mapped has
  // no normal size of its own, and un-maximising it would drop it to its minimum size.

  if (wxIcon icon = program_icon(); icon.IsOk()) SetIcon(icon);

  Bind(wxEVT_SIZE, &TolvaneWindow::on_resize, this);
  Bind(wxEVT_MAXIMIZE, &TolvaneWindow::on_maximize, this);
  window_ready = true;
  Bind(wxEVT_CLOSE_WINDOW, &TolvaneWindow::closewin, this);
  // every key press in the window, before the focused control gets it
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) { gui::run_handler([&] { on_key(event); }); });
  log_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { gui::run_handler([this] { flush_log(); }); }, log_timer_.GetId());
  progress_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { gui::run_handler([this] { show_print_progress(); }); },
      progress_timer_.GetId());
  link_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { gui::run_handler([this] { post_task([this] { check_link(); }); }); },
      link_timer_.GetId());
  geometry_timer_.SetOwner(this);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { save_geometry(); }, geometry_timer_.GetId());

  p->xy_feedrate = settings.get_double("xy_feedrate");
  p->z_feedrate = settings.get_double("z_feedrate");

  panel->SetBackgroundColour(bgcolor());
  migrate_custom_buttons();

  SetMenuBar(new wxMenuBar());
  reload_ui();
  gui_set_disconnected();
  SetStatusBar(new gui::StatusBar(this));
  SetStatusText(TR("Not connected to printer."));

  // from here on everything printed or logged reaches the log pane
  output_ = std::make_unique<ConsoleOutputHandler>([this](const std::string& text) { catchprint(text); },
                                                   settings.get_string("log_path"));
  // the toolkit's own messages (GTK, GDK, dconf) belong in the log file, not in the pane
  gui::route_toolkit_messages([out = output_.get()](std::string_view line) { out->write_outside_pane(line); });
  slicing = false;
  loading_gcode = false;
  loading_gcode_message.clear();
  hsetpoint = bsetpoint = 0.0;

  // set points, fan and tool for the instruments, from every line written
  p->sendcb = [this](const std::string& text, const Line*) { sentcb(text); };
  // an error may be the link going away: the window looks at it (the console reports it)
  p->errorcb = [this, report = p->errorcb](const std::string& error) {
    if (report) report(error);
    watch_link();
  };
  // card replies the status bar shows (the console's own listeners act on them)
  add_recvlistener([this](const std::string& line) { sd_status_reply(line); });

  if (autoconnect) connect();
  if (auto file = filename.get()) {
    std::string name = *file;
    post_task([this, name] { do_load(name); });
  }
}

TolvaneWindow::~TolvaneWindow() {
  // the command thread runs this window's operations: it ends before any part of it goes
  closing_ = true;
  stop_command_thread();
  tolvane_quitting = true;
  stop_load();
  stop_viz_thread();
  geometry_timer_.Stop();
  log_timer_.Stop();
  progress_timer_.Stop();
  link_timer_.Stop();
  // the threads that report (link, status poller, RPC server) stop before the log pane goes
  try {
    larrick::kill();
    p->disconnect();
    stop_virtual_printer();
  } catch (...) {
  }
  gui::route_toolkit_messages({});
  output_.reset();
}

// ---------------------------------------------------------------------------------------------
// Layout

wxColour TolvaneWindow::bgcolor() const {
  std::string value = settings.get_string("bgcolor");
  if (value == "auto") return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
  wxColour c(gui::to_wx(value));
  return c.IsOk() ? c : wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
}

bool TolvaneWindow::display_graph() const { return settings.get_bool("tempgraph"); }
bool TolvaneWindow::display_gauges() const { return settings.get_bool("tempgauges"); }


TolvaneWindow::SettingHook TolvaneWindow::on_gui_thread(SettingHook hook) {
  return [this, hook = std::move(hook)](const std::string& key, const SettingValue& value) {
    if (wxIsMainThread()) {
      hook(key, value);
      return;
    }
    CallAfter([this, hook, key, value] {
      if (!closing_) gui::run_handler([&] { hook(key, value); });
    });
  };
}

void TolvaneWindow::after_command(std::function<void()> update) {
  CallAfter([this, update = std::move(update)] {
    if (!closing_) gui::run_handler(update);
  });
}

void TolvaneWindow::reset_ui() {
  MainWindow::reset_ui();
  stopbtn = nullptr;  // made anew with the toolbar
  custombuttons_widgets.clear();
  btndict.clear();
  // the manual controls go with the layout
  xyb = nullptr;
  zb = nullptr;
  xyfeedc = zfeedc = nullptr;
  efeedc = edist = nullptr;
  htemp = btemp = nullptr;
  settoff = settbtn = setboff = setbbtn = nullptr;
  speed_slider = flow_slider = nullptr;
  speed_spin = flow_spin = nullptr;
  speed_setbtn = flow_setbtn = nullptr;
  hottgauge = bedtgauge = nullptr;
  graph = nullptr;
  tempdisp = nullptr;
  extrudersel = nullptr;
}

// A layout setting changed: rebuild once the current event is done (a rebuild destroys the
// widgets, possibly the very one whose event set the value); changes in a row rebuild once.
void TolvaneWindow::request_reload_ui() {
  if (!window_ready || reload_pending_) return;
  reload_pending_ = true;
  CallAfter([this] {
    reload_pending_ = false;
    gui::run_handler([this] { reload_ui(); });
  });
}

void TolvaneWindow::reload_ui() {
  if (!window_ready) return;
  bool monitor = settings.get_bool("monitor");
  settings.set("monitor", false);
  Freeze();
  wxString logtext;
  wxPanel* keep = nullptr;
  if (ui_ready) {
    if (logbox) logtext = logbox->GetValue();
    if (wxMenuBar* bar = GetMenuBar())
      while (bar->GetMenuCount() > 0) delete bar->Remove(0);
    recent_menu_ = nullptr;
    save_history();
    // the viewers go with the layout: their feeder stops first, the separate window with them
    stop_viz_thread();
    destroy_viz_window();
    // The embedded viewer goes first, while its window still exists: a 3D view frees its
    // buffers on its own context, which a notebook's page being taken down would have lost.
    if (gviz && gviz != &noviz_)
      if (wxWindow* view = gviz->widget()) view->Destroy();
    gviz = nullptr;
    keep = clear_layout();
  }
  create_menu();

  std::string mode = settings.get_string("uimode");
  if (mode == "Tabbed" || mode == "Tabbed with platers")
    createTabbedGui(mode == "Tabbed with platers");
  else
    createGui(mode == "Compact", settings.get_string("controlsmode") == "Mini");

  update_gcview_params("", {});
  // the new printer controls follow the connection, whatever state they were made in
  if (p->online)
    gui_set_connected();
  else
    gui_set_disconnected();
  update_print_controls();
  // the new viewers show the program again once they are on screen (a 3D view draws, and
  // frees what it replaces, only with a window of its own)
  CallAfter([this] {
    if (!closing_) gui::run_handler([this] { start_viz_thread(nullptr); });
  });

  if (ui_ready) {
    // The kept text goes in without scrolling: a new log pane on a notebook page not shown
    // has no window yet, and the toolkit's scroll to the end would reach for it (and for its
    // scroll bars, complaining of each). It shows its end once it is on screen.
    if (logbox) {
      logbox->ChangeValue(logtext);
      if (logbox->IsShownOnScreen()) logbox->ShowPosition(logbox->GetLastPosition());
    }
    CallAfter([this] { flush_log(); });  // what arrived during the rebuild
    keep->Destroy();
    panel->Layout();
  }
  ui_ready = true;
  settings.set("monitor", monitor);
  update_monitor("monitor", monitor);  // the new graph plots while monitoring
  load_history();
  Layout();
  Thaw();
}


// ---------------------------------------------------------------------------------------------
// Remembered geometry: kept in the settings at once, written to the rc file after a quiet
// second (or at close), so dragging a window edge does not rewrite the file on every step.

void TolvaneWindow::on_resize(wxSizeEvent& event) {
  event.Skip();
  CallAfter([this] { on_resize_real(); });
}

void TolvaneWindow::on_resize_real() {
  if (closing_) return;
  bool maximized = IsMaximized();
  remember_geometry("last_window_maximized", maximized ? "True" : "False");
  if (!maximized && !IsIconized()) {
    wxSize size = GetSize();
    remember_geometry("last_window_width", std::to_string(size.GetWidth()));
    remember_geometry("last_window_height", std::to_string(size.GetHeight()));
  }
}

void TolvaneWindow::on_maximize(wxMaximizeEvent& event) {
  event.Skip();
  remember_geometry("last_window_maximized", IsMaximized() ? "True" : "False");
}

void TolvaneWindow::remember_sash(const std::string& name, long long value) {
  remember_geometry(name.c_str(), std::to_string(value));
}

void TolvaneWindow::remember_geometry(const char* name, const std::string& value) {
  if (value_to_text(settings.get(name)) == value) return;
  try {
    settings._set(name, value);
  } catch (const SettingError&) {
    return;
  }
  pending_geometry_[name] = value;
  if (!closing_) geometry_timer_.StartOnce(1000);
}

void TolvaneWindow::save_geometry() {
  auto pending = std::move(pending_geometry_);
  pending_geometry_.clear();
  for (const auto& [name, value] : pending) {
    std::string text = value_to_text(settings.get(name));
    save_in_rc("set " + name, "set " + name + " " + text);
  }
}

// ---------------------------------------------------------------------------------------------
// Toolbar actions (the print flow is in tolvane_print.cpp)


void TolvaneWindow::off() {
  post_task([this] { do_off(""); });
}


// ---------------------------------------------------------------------------------------------
// Buttons

namespace {
// Keeps a button's record alive with the button.
struct ButtonRecord : wxClientData {
  explicit ButtonRecord(std::shared_ptr<gui::SpecialButton> r) : record(std::move(r)) {}
  std::shared_ptr<gui::SpecialButton> record;
};
}  // namespace

wxButton* make_custom_button(TolvaneWindow& window, wxWindow* parent, std::shared_ptr<gui::SpecialButton> record,
                             long style) {
  auto* button = new wxButton(parent, wxID_ANY, gui::to_wx(record->label), wxDefaultPosition, wxDefaultSize, style);
  if (record->tooltip) button->SetToolTip(gui::to_wx(*record->tooltip));
  if (record->background) button->SetBackgroundColour(*record->background);
  button->SetForegroundColour(*wxBLACK);
  button->SetClientObject(new ButtonRecord(record));
  button->Bind(wxEVT_BUTTON,
               [&window, record](wxCommandEvent&) { gui::run_handler([&] { window.process_button(*record); }); });
  window.btndict[record->command] = button;
  window.printerControls.push_back(button);
  return button;
}

// ---------------------------------------------------------------------------------------------
// Log pane and command entry

// Text from any thread is gathered and goes to the pane in one piece at most every 50 ms: a
// chatty printer or a verbose link must not flood the event queue with one event per line.
void TolvaneWindow::catchprint(const std::string& text) {
  if (closing_done_ || text.empty()) return;
  bool first;
  {
    std::lock_guard lock(pending_log_mutex_);
    first = pending_log_.empty();
    pending_log_ += text;
  }
  if (first) CallAfter([this] { flush_log(); });
}

void TolvaneWindow::flush_log() {
  constexpr auto period = std::chrono::milliseconds(50);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_log_flush_ < period) {
    if (!log_timer_.IsRunning())
      log_timer_.StartOnce(int(std::chrono::duration_cast<std::chrono::milliseconds>(period - (now - last_log_flush_))
                                   .count()) +
                           1);
    return;
  }
  if (!logbox) return;  // a rebuild is under way: the text waits for the new pane
  std::string text;
  {
    std::lock_guard lock(pending_log_mutex_);
    text.swap(pending_log_);
  }
  last_log_flush_ = now;
  if (!text.empty()) addtexttolog(text);
}

void TolvaneWindow::addtexttolog(const std::string& text) {
  if (!logbox) return;
  try {
    bool at_line_start = logbox->GetLastPosition() == 0 || logbox->GetRange(logbox->GetLastPosition() - 1,
                                                                              logbox->GetLastPosition()) == "\n";
    std::string clean = gui::log_pane_text(text, at_line_start);
    wxString wtext = gui::to_wx(clean);
    if (wtext.empty() && !clean.empty()) {
      log_error(TR("Attempted to write invalid text to console, which could be due to an invalid baudrate"));
      return;
    }
    long length = logbox->GetLastPosition();
    if (length > 20000) logbox->Remove(0, length / 10);
    // a burst larger than the pane keeps only its end
    if (wtext.length() > 20000) wtext = wtext.Right(18000);
    if (autoscrolldisable) {
      logbox->Freeze();
      long from, to;
      logbox->GetSelection(&from, &to);
      long caret = logbox->GetInsertionPoint();
      logbox->AppendText(wtext);
      logbox->SetInsertionPoint(caret);
      logbox->SetSelection(from, to);
      logbox->Thaw();
    } else {
      logbox->SetInsertionPointEnd();
      logbox->AppendText(wtext);
    }
  } catch (const std::exception& e) {
    log_error(std::string(TR("Unhanded exception: ")) + e.what());
  }
}

void TolvaneWindow::clear_log() {
  if (logbox) logbox->Clear();
}

void TolvaneWindow::set_verbose_communications(bool checked) { p->loud = checked; }

void TolvaneWindow::set_autoscrolldisable(bool checked) { autoscrolldisable = checked; }

void TolvaneWindow::sendline() {
  if (!commandbox) return;
  std::string command = gui::from_wx(commandbox->GetValue());
  if (command.empty()) return;
  log(">>> ", command);
  appendCommandHistory();
  commandbox_histindex = commandbox_history.size();
  commandbox->SetValue("");
  post_command(command);
}

// A yes/no question in a dialog. On the command thread the GUI thread asks and this one waits
// for the answer; closing the window answers no.
bool TolvaneWindow::ask_user(const std::string& question) {
  if (wxIsMainThread()) return ask_yes_no(gui::to_wx(question), TR("Confirm"), wxICON_QUESTION);
  auto answer = std::make_shared<OpenQuestion>();
  {
    std::lock_guard lock(open_question_mutex_);
    if (closing_) return false;
    open_question_ = answer;
  }
  CallAfter([this, answer, question] {
    bool yes = false;
    if (!closing_) gui::run_handler([&] { yes = ask_yes_no(gui::to_wx(question), TR("Confirm"), wxICON_QUESTION); });
    answer->give(yes);
  });
  bool yes = answer->wait();
  std::lock_guard lock(open_question_mutex_);
  if (open_question_ == answer) open_question_.reset();
  return yes;
}

void TolvaneWindow::OpenQuestion::give(bool yes) {
  std::lock_guard lock(mutex);
  if (!answer) answer = yes;
  cv.notify_all();
}

bool TolvaneWindow::OpenQuestion::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answer.has_value(); });
  return *answer;
}

void TolvaneWindow::answer_open_question_no() {
  std::lock_guard lock(open_question_mutex_);
  if (open_question_) open_question_->give(false);
}

bool TolvaneWindow::ask_yes_no(const wxString& message, const wxString& title, long icon) {
  wxGenericMessageDialog dialog(this, message, title, wxYES_NO | wxNO_DEFAULT | icon);
  return dialog.ShowModal() == wxID_YES;
}

void TolvaneWindow::load_history() {
  if (!commandbox) return;
  if (auto lines = read_history_from(history_file)) {
    commandbox_history = *lines;
    commandbox_histindex = commandbox_history.size();
  }
}

void TolvaneWindow::save_history() {
  if (commandbox_history.empty()) return;
  std::vector<std::string> lines;
  for (const std::string& entry : commandbox_history)
    if (!entry.empty()) lines.push_back(entry);
  if (lines.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(history_file).parent_path(), ec);
  write_history_to(history_file, lines);
}

// ---------------------------------------------------------------------------------------------
// Command line

void TolvaneWindow::add_cmdline_arguments(ArgParser& parser) {
  larrick::add_cmdline_arguments(parser);
  parser.add_option(
      {{"-a", "--autoconnect"}, "autoconnect", "", false, TR("automatically try to connect to printer on startup")});
}

std::optional<int> TolvaneWindow::process_cmdline_arguments(const ArgParser::Result& args) {
  auto status = larrick::process_cmdline_arguments(args);
  autoconnect = args.flags.count("autoconnect") > 0;
  return status;
}

// The file named on the command line loads at the end of construction, not while the
// options are read.
void TolvaneWindow::cmdline_filename_callback(const std::string& file) { filename = file; }

// ---------------------------------------------------------------------------------------------
// Settings hooks

void TolvaneWindow::update_monitor(const std::string&, const SettingValue&) {
  if (!graph || !display_graph()) return;
  if (settings.get_bool("monitor"))
    graph->StartPlotting(1000);
  else
    graph->StopPlotting();
}

void TolvaneWindow::update_bed_viz(const std::string&, const SettingValue&) {
  const Bed dims = build_dimensions_list.get();
  const gui::BaseViz::Grid grid{settings.get_double("preview_grid_step1"), settings.get_double("preview_grid_step2")};
  const bool circular = settings.get_bool("circular_bed");
  for (gui::BaseViz* viewer : {gviz, gwindow_ ? &gwindow_->p() : nullptr})
    if (viewer && viewer->offers(gui::VizOptional::recreate_platform)) viewer->recreate_platform(dims, circular, grid);
}

void TolvaneWindow::update_build_dimensions(const std::string& key, const SettingValue& value) {
  larrick::update_build_dimensions(key, value);
  on_gui_thread([this](const std::string& k, const SettingValue& v) { update_bed_viz(k, v); })(key, value);
}

void TolvaneWindow::update_gcview_params(const std::string&, const SettingValue&) {
  const auto size =
      gl::PathSize::of_path(settings.get_double("gcview_path_width"), settings.get_double("gcview_path_height"));
  bool reload = false;
  for (gui::BaseViz* viewer : {gviz, gwindow_ ? &gwindow_->p() : nullptr})
    if (viewer && viewer->offers(gui::VizOptional::set_gcview_params)) reload = viewer->set_gcview_params(size) || reload;
  if (reload && ui_ready) start_viz_thread(nullptr);  // the models are built again at the new size
}

void TolvaneWindow::update_gviz_params(const std::string&, const SettingValue&) {
  // the 2D viewers take the new grid and path width at once
  const gui::BaseViz::Grid grid{settings.get_double("preview_grid_step1"), settings.get_double("preview_grid_step2")};
  const double width = settings.get_double("preview_extrusion_width");
  for (gui::BaseViz* viewer : {gviz, gwindow_ ? &gwindow_->p() : nullptr})
    if (auto* view = dynamic_cast<gui::Gviz*>(viewer)) {
      if (view->grid() != grid) view->set_grid(grid);
      if (view->extrusion_width() != width) view->set_extrusion_width(width);
    }
}

void TolvaneWindow::update_gcview_colors(const std::string& key, const SettingValue& value) {
  if (!window_ready) return;
  if (!store_colour(gcview_colors[key], value_to_text(value))) return;
  // the 3D viewers recolour their models at once
  for (gui::BaseViz* viewer : {gviz, gwindow_ ? &gwindow_->p() : nullptr})
    if (viewer) viewer->on_settings_change({key});
  Refresh();
}

void TolvaneWindow::update_recent_files(const std::string&, const SettingValue&) { fill_recent_menu(); }

// The newest file on top; the paths are shown as they are (no mnemonics).
void TolvaneWindow::fill_recent_menu() {
  if (!recent_menu_) return;
  while (recent_menu_->GetMenuItemCount() > 0) recent_menu_->Destroy(recent_menu_->FindItemByPosition(0));
  recent_ids_.clear();
  for (const std::string& path : recent_files()) {
    wxString label = gui::to_wx(path);
    label.Replace("&", "&&");
    wxMenuItem* item = recent_menu_->Append(wxID_ANY, label);
    recent_ids_[item->GetId()] = path;
  }
}

void TolvaneWindow::on_settings_change(const std::vector<std::string>& changed) {
  if (gviz) gviz->on_settings_change(changed);
}

// ---------------------------------------------------------------------------------------------
// Closing

// Closing asks first while a print runs (and still counts as running); then the console's exit
// switches the heaters off for certain and disconnects, and `kill` saves and destroys the frame.
void TolvaneWindow::closewin(wxCloseEvent& event) {
  if (closing_) return;
  if ((p->printing || paused) && event.CanVeto()) {
    if (!ask_yes_no(TR("Print in progress ! Are you really sure you want to quit ?"), TR("Exit"), wxICON_WARNING)) {
      event.Veto();
      return;
    }
  }
  closing_ = true;
  // The console's exit (heaters off for certain, link closed) runs on the command thread; a
  // command still running there (monitor, upload, a question) is told to give up first. Its
  // `kill` then destroys the frame.
  answer_open_question_no();
  interrupt_command();
  if (!post_task([this] { do_exit("force"); })) kill();
}

void TolvaneWindow::show_window() {
  // a size never remembered (the first start) is the layout's natural size; either way the
  // frame is mapped whole on the screen
  bool remembered = false;
  for (const char* name : {"last_window_width", "last_window_height"})
    remembered = remembered || settings.at(name).value() != settings.at(name).default_value();
  place_on_screen(!remembered);
  Show();
  if (settings.get_bool("last_window_maximized")) Maximize();
}

void TolvaneWindow::kill() {
  if (killed_.exchange(true)) return;
  closing_ = true;
  answer_open_question_no();
  larrick::kill();
  tolvane_quitting = true;
  p->disconnect();
  stop_virtual_printer();
  p->recvcb = nullptr;
  if (feedrates_changed)
    for (const char* key : {"xy_feedrate", "z_feedrate", "e_feedrate"})
      save_in_rc(std::string("set ") + key, std::string("set ") + key + " " + value_to_text(settings.get(key)));
  if (settings.get_double("last_extrusion") != settings.get_double("default_extrusion"))
    save_in_rc("set last_extrusion", "set last_extrusion " + value_to_text(settings.get("last_extrusion")));
  // no command runs after this one
  stop_command_thread();
  auto finish = [this] {
    stop_slice();
    if (excluder) excluder->close_window();
    stop_load();
    stop_viz_thread();
    destroy_viz_window();
    save_history();
    geometry_timer_.Stop();
    log_timer_.Stop();
    progress_timer_.Stop();
    link_timer_.Stop();
    save_geometry();
    if (!window_ready) return;  // no frame yet ("exit" given with -e)
    CallAfter([this] {
      closing_done_ = true;
      Destroy();
    });
  };
  if (wxIsMainThread())
    finish();
  else
    CallAfter(finish);
}

// ---------------------------------------------------------------------------------------------
// The application and the start program

namespace {
// Ctrl-C in the terminal closes the window the orderly way (heaters off, link closed); the
// toolkit calls this on its GUI thread.
void on_interrupt(int) {
  if (wxTheApp && wxTheApp->GetTopWindow())
    wxTheApp->GetTopWindow()->Close(true);
  else if (wxTheApp)
    wxTheApp->ExitMainLoop();
}
}  // namespace

std::unique_ptr<wxLocale> create_app_locale() {
  int language = wxLocale::GetSystemLanguage();
  if (language == wxLANGUAGE_UNKNOWN || !wxLocale::IsAvailable(language)) language = wxLANGUAGE_ENGLISH_US;
  auto locale = std::make_unique<wxLocale>();
  {
    wxLogNull quiet;
    locale->Init(language, wxLOCALE_DONT_LOAD_DEFAULT);
  }
  // The interface may use the user's language, but numbers stay locale-free: G-code, rc files,
  // settings and scripts read and write them with a point, whatever the locale says.
  std::setlocale(LC_NUMERIC, "C");
  return locale;
}

bool TolvaneApp::OnInit() {
  SetAppName("Tolvane");
  // the toolkit's messages go to standard error (the log pane), its failed checks to the log
  // (without OpenGL, the 2D view stands in for the 3D one)
  gui::route_toolkit_checks();
  locale_ = create_app_locale();
  wxInitAllImageHandlers();

  SetSignalHandler(SIGINT, on_interrupt);
  window = new TolvaneWindow(this, args_);
  if (auto status = window->exit_status()) {
    if (status_) *status_ = *status;
    delete window;
    window = nullptr;
    return false;
  }
  window->show_window();
  SetTopWindow(window);
  // a warning about sleep inhibition comes now, in the log pane, not during the first print
  set_up_sleep_inhibition();
  return true;
}

int TolvaneApp::OnExit() { return wxApp::OnExit(); }

bool TolvaneApp::OnExceptionInMainLoop() {
  try {
    throw;
  } catch (const std::exception& e) {
    log_error(fmt::format(fmt::runtime(TR("Unhandled error: {}")), e.what()));
  } catch (...) {
    log_error(TR("Unhandled error"));
  }
  return true;  // the window stays up
}

void TolvaneApp::OnUnhandledException() {
  try {
    throw;
  } catch (const std::exception& e) {
    log_error(fmt::format(fmt::runtime(TR("Unhandled error: {}")), e.what()));
  } catch (...) {
  }
}

std::string tolvane_usage() {
  return std::string(TR("Usage:")) + "\n" + "  tolvane [OPTIONS] [FILE]\n" + "\n" + TR("Options:") + "\n" +
         "  -h, --help\t\t\t" + TR("Print this help message and exit") + "\n" + "  -V, --version\t\t\t" +
         TR("Print program's version number and exit") + "\n" + "  -v, --verbose\t\t\t" + TR("Increase verbosity") +
         "\n" + "  -a, --autoconnect\t\t" + TR("Automatically try to connect to printer on startup") + "\n" +
         "  -c, --conf, --config=CONFIG_FILE\t" +
         TR("Load this file on startup instead of .larrickrc; you may chain config files, if so settings auto-save "
            "will use the last specified file") +
         "\n" + "  -e, --execute=COMMAND\t\t" +
         TR("Executes command after configuration/.larrickrc is loaded; macros/settings from these commands are "
            "not autosaved") +
         "\n";
}

}  // namespace ambrel
