// The main window's connection and print flow: Connect, Reset, the port box, Print and Restart,
// Pause and Resume, Recover, the SD card, the interface lock, and the replies and sent lines the
// instruments show. The status bar line and the print's progress are in tolvane_status.cpp.
//
// The buttons post their work to the console's command thread and return; the link's callbacks
// run on its threads. Neither touches a widget: they post `update_print_controls`, which sets
// the toolbar from the state alone (the state table below), so the labels can never disagree
// with the link, whatever order the callbacks come in.
//
//   state                  Connect        Print               Pause
//   offline                "&Connect"     disabled "&Print"   disabled "&Pause"
//   online, no file        "Dis&connect"  disabled            disabled
//   online, file loaded    "Dis&connect"  enabled "&Print"    disabled "&Pause"
//   printing (host or SD)  "Dis&connect"  disabled "Restart"  enabled "&Pause"
//   paused                 "Dis&connect"  enabled "Restart"   enabled "Resume"
//
// Print is disabled while a print runs: the link would refuse a second start, and a button that
// does nothing when pressed is worse than a grey one. Stop is enabled while a print runs or is
// paused.
//
// The link's real state decides, not what the window last did: a link that was online and went
// by itself (the printer's program ended, its cable, four failed writes, the firmware's
// "//action:disconnect") is closed by the window at once, the controls go to the offline row,
// and the status bar says where a cut-off print stopped and how to recover it.
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/textdlg.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/controls/zbuttons.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/widgets.hpp"

namespace fs = std::filesystem;

namespace ambrel {

namespace {

// The port box's entry for the bundled virtual printer (kept as is in the `port` setting).
constexpr const char* VIRTUAL_PRINTER_PORT = "Virtual printer";

// hh:mm:ss of the local time.
std::string local_clock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The toolbar's state

TolvaneWindow::PrintControls TolvaneWindow::print_controls() const {
  PrintControls c;
  c.connected = bool(p->printer());
  const bool online_now = p->online;
  const bool loaded = bool(print_source.get());
  const bool paused_now = paused || p->paused;
  const bool running = !paused_now && (p->printing || sdprinting);
  c.connect_label = c.connected ? TR("Dis&connect") : TR("&Connect");
  c.connect_tooltip = c.connected ? TR("Disconnect from the printer") : TR("Connect to the printer");
  c.print_label = running || paused_now ? TR("Restart") : TR("&Print");
  c.print_tooltip =
      running || paused_now ? TR("Start the print again from its beginning") : TR("Start Printing Loaded File");
  c.print_enabled = online_now && !running && (loaded || (paused_now && sdprinting));
  c.pause_label = paused_now ? TR("Resume") : TR("&Pause");
  c.pause_tooltip = paused_now ? TR("Resume the paused print") : TR("Pause Current Print");
  c.pause_enabled = online_now && (running || paused_now);
  c.stop_enabled = online_now && (running || paused_now) && !uploading;
  return c;
}

void TolvaneWindow::update_print_controls() {
  if (closing_ || !wxIsMainThread()) {
    if (!closing_) after_command([this] { update_print_controls(); });
    return;
  }
  PrintControls c = print_controls();
  // the printer's controls follow the link in the same step as Connect
  if (const bool online_now = p->online; online_now != printer_controls_online_) {
    printer_controls_online_ = online_now;
    online_now ? gui_set_connected() : gui_set_disconnected();
  }
  auto set = [](wxButton* button, const std::string& label, bool enabled) {
    if (!button) return;
    if (button->GetLabel() != gui::to_wx(label)) button->SetLabel(gui::to_wx(label));
    button->Enable(enabled);
  };
  if (connectbtn) {
    set(connectbtn, c.connect_label, true);
    connectbtn->SetToolTip(gui::to_wx(c.connect_tooltip));
  }
  set(printbtn, c.print_label, c.print_enabled);
  set(pausebtn, c.pause_label, c.pause_enabled);
  if (printbtn) printbtn->SetToolTip(gui::to_wx(c.print_tooltip));
  if (pausebtn) pausebtn->SetToolTip(gui::to_wx(c.pause_tooltip));
  if (stopbtn) stopbtn->Enable(c.stop_enabled);
  // while a file is written to the card, the SD button cancels it
  if (sdbtn) {
    const bool writing = uploading != 0;
    const wxString label = writing ? gui::to_wx(TR("Cancel upload")) : gui::to_wx(TR("SD"));
    if (sdbtn->GetLabel() != label) sdbtn->SetLabel(label);
    sdbtn->SetToolTip(writing ? gui::to_wx(TR("Stop writing the file to the SD card"))
                              : gui::to_wx(TR("SD Card Printing")));
  }
  // Recover: once connected again to a printer that answers, when a print was cut off
  if (recover_item)
    recover_item->Enable(p->online && !p->link_lost() && !p->printing && predisconnect.get().has_value());
  relayout_toolbar();
  // the viewer follows a host print five times a second
  if (p->printing && !uploading) {
    if (!progress_timer_.IsRunning()) progress_timer_.Start(200);
  } else if (progress_timer_.IsRunning()) {
    progress_timer_.Stop();
    show_print_progress();  // the last lines of the stream
  }
}

// Labels change width: the buttons take their new best size and their row is laid out again,
// so no label is ever clipped.
void TolvaneWindow::relayout_toolbar() {
  for (wxButton* button : {connectbtn, printbtn, pausebtn, stopbtn, sdbtn, loadbtn}) {
    if (!button) continue;
    button->InvalidateBestSize();
    button->SetMinSize(button->GetBestSize());
    if (wxSizer* row = button->GetContainingSizer()) row->Layout();
  }
  if (connectbtn && connectbtn->GetParent()) connectbtn->GetParent()->Layout();
}

// ---------------------------------------------------------------------------------------------
// Connection

void TolvaneWindow::connectbtn_cb() {
  if (p->printer())
    disconnect();
  else
    connect();
}

void TolvaneWindow::connect() {
  log(TR("Connecting..."));
  std::string port = serialport ? strip(gui::from_wx(serialport->GetValue())) : settings.get_string("port");
  std::string baudtext = baud ? strip(gui::from_wx(baud->GetValue())) : settings.get_string("baudrate");
  if (port.empty()) {
    std::vector<std::string> ports = scanserial();
    if (ports.empty()) {
      log(TR("No serial ports detected - please specify a port"));
      return;
    }
    port = ports.front();
  }
  long long rate = 115200;
  if (auto parsed = parse_int(baudtext); parsed && *parsed > 0) {
    rate = *parsed;
  } else {
    logError(fmt::format(fmt::runtime(TR("Could not parse baud rate: \n{}")),
                         fmt::format(fmt::runtime(TR("\"{}\" is not a whole number; using 115200.")), baudtext)));
    baudtext = "115200";
  }
  post_task([this, port, baudtext, rate] {
    // a pause from the previous connection ends here (the card's rewind needs a printer that
    // listens, so it is not asked for while offline)
    if (paused || p->paused) {
      p->paused = false;
      p->printing = false;
      paused = false;
    }
    std::string device = port;
    if (port == VIRTUAL_PRINTER_PORT) {
      auto pty = start_virtual_printer();
      if (!pty) {
        update_print_controls();
        return;
      }
      device = *pty;
    }
    {
      std::lock_guard lock(status_text_mutex_);
      disconnected_status_.clear();
    }
    lost_print_reported_ = stream_cut_ = false;  // what the last link left is told already
    do_connect(device + " " + std::to_string(rate));
    if (!p->printer()) {
      stop_virtual_printer();
      update_print_controls();
      return;
    }
    if (port != settings.get_string("port")) set("port", port);
    if (baudtext != settings.get_string("baudrate")) set("baudrate", baudtext);
    after_command([this] { SetStatusText(TR("Connecting...")); });
    update_print_controls();
  });
}

void TolvaneWindow::disconnect() {
  log(TR("Disconnected."));
  post_task([this] { close_link(false); });
}

// The Recover hint names the window's menu item; the console's says "type recover".
std::string TolvaneWindow::stopped_print_text(bool lost, const PredisconnectState& state) {
  const size_t count = state.predisconnect_mainqueue ? state.predisconnect_mainqueue->size() : 0;
  const double percent = count ? 100.0 * double(state.predisconnect_queueindex) / double(count) : 0.0;
  // short enough for the status bar of an 800 pixel window
  return fmt::format(fmt::runtime(lost ? TR("Connection lost at {:.2f}% (line {} of {}): connect again, then choose "
                                            "Advanced > Recover.")
                                       : TR("Disconnected at {:.2f}% (line {} of {}): connect again, then choose "
                                            "Advanced > Recover.")),
                     percent, state.predisconnect_queueindex, count);
}

void TolvaneWindow::close_link(bool lost) {
  // a print cut off now, or one the print thread found cut off (it stored where it stood)
  const bool running = p->printing || p->paused || paused;
  const bool card_print = sdprinting != 0;
  const double card_percent = percentdone;
  closing_link_ = true;  // a stream ended by this disconnect is reported here, not by the print thread
  do_disconnect("");     // keeps where a running or paused print stood, for Recover
  closing_link_ = false;
  const bool thread_reported = lost_print_reported_.exchange(false);
  const bool print_cut = stream_cut_.exchange(false) || running;
  stop_status_thread();
  stop_virtual_printer();
  sdprinting = 0;
  connection_up_ = false;
  std::string status = lost ? TR("Connection to the printer lost.") : TR("Not connected to printer.");
  auto state = predisconnect.get();
  if (print_cut && state) {
    status = stopped_print_text(lost, *state);
    if (!thread_reported) log_print_cut(lost, *state);
  } else if (card_print) {
    status = fmt::format(fmt::runtime(lost ? TR("Connection to the printer lost during the SD print at {:.2f}%.")
                                           : TR("Disconnected during the SD print at {:.2f}%.")),
                         card_percent);
  } else if (lost) {
    logError(TR("The connection to the printer was lost."));
  }
  {
    std::lock_guard lock(status_text_mutex_);
    disconnected_status_ = status;
  }
  after_command([this, status] {
    SetStatusText(gui::to_wx(status));
    // the last report is not the printer's state any more
    if (instruments.temperature_text) instruments.temperature_text("");
  });
  update_print_controls();  // the printer's controls follow the link
}

void TolvaneWindow::log_print_cut(bool lost, const PredisconnectState& state) {
  const std::string height = format_position(state.predisconnect_layer);
  if (lost)
    logError(fmt::format(fmt::runtime(TR("The print stopped: the connection to the printer was lost at line {} (height "
                                         "{} mm). Connect again, then choose Advanced > Recover to go on from there.")),
                         state.predisconnect_queueindex, height));
  else
    logError(fmt::format(fmt::runtime(TR("The print stopped: the printer was disconnected at line {} (height {} mm). "
                                         "Connect again, then choose Advanced > Recover to go on from there.")),
                         state.predisconnect_queueindex, height));
}

void TolvaneWindow::watch_link() {
  if (closing_ || !connection_up_) return;
  post_task([this] { check_link(); });
  // the reader ends a moment after the error it reports: a second look follows
  after_command([this] {
    if (!link_timer_.IsRunning()) link_timer_.StartOnce(300);
  });
}

void TolvaneWindow::check_link() {
  if (!connection_up_) return;
  if (p->printer() && !p->link_lost()) return;
  close_link(true);
}

// Starts the bundled virtual printer on a private pseudo-terminal, its moves taking the time they
// would on a machine divided by the virtual_printer_speed setting (0: no time); its device path,
// or nothing after an error. Command thread.
std::optional<std::string> TolvaneWindow::start_virtual_printer() {
  stop_virtual_printer();
  std::vector<std::string> candidates{(fs::path(program_dir()) / "virtualprinter").string(), "virtualprinter"};
  std::string pace = format_number(std::max(0.0, settings.get_double("virtual_printer_speed")));
  for (const std::string& program : candidates) {
    std::error_code ec;
    if (program.find('/') != std::string::npos && !fs::exists(program, ec)) continue;
    try {
      auto child =
          std::make_unique<ChildProcess>(spawn_words({program, "--pace", pace}, Redirect::pipe, Redirect::null));
      std::optional<std::string> path = child->read_line();
      if (!path || path->empty()) throw std::runtime_error(TR("it ended before naming its port"));
      log(fmt::format(fmt::runtime(TR("Started the virtual printer on {}.")), *path));
      std::lock_guard lock(virtual_printer_mutex_);
      virtual_printer_ = std::move(child);
      return path;
    } catch (const std::exception& e) {
      logError(fmt::format(fmt::runtime(TR("Could not start the virtual printer: {}")), e.what()));
      return std::nullopt;
    }
  }
  logError(TR("Could not start the virtual printer: the virtualprinter program was not found."));
  return std::nullopt;
}

int TolvaneWindow::virtual_printer_pid() {
  std::lock_guard lock(virtual_printer_mutex_);
  return virtual_printer_ && virtual_printer_->running() ? virtual_printer_->pid() : 0;
}

void TolvaneWindow::stop_virtual_printer() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard lock(virtual_printer_mutex_);
    child = std::move(virtual_printer_);
  }
  if (!child || !child->running()) return;
  child->terminate();
  if (!child->wait_for(std::chrono::seconds(2))) {
    child->kill();
    child->wait();
  }
}

std::string TolvaneWindow::online_message() const { return TR("Printer is now online."); }

void TolvaneWindow::online() {
  larrick::online();
  connection_up_ = true;
  after_command([this] {
    if (extrudersel) tool_change();  // the printer takes the tool the selector shows
    SetStatusText(TR("Connected to printer."));
  });
  update_print_controls();  // the printer's controls follow the link
}

void TolvaneWindow::gui_set_disconnected() {
  MainWindow::gui_set_disconnected();
  if (xyb) xyb->disable();
  if (zb) zb->disable();
  if (recover_item) recover_item->Enable(false);
}

void TolvaneWindow::reset() {
  log(TR("Reset."));
  if (!ask_yes_no(TR("Are you sure you want to reset the printer?"), TR("Reset?"), wxICON_QUESTION)) return;
  post_task([this] {
    p->reset();
    // the board forgot its set points: the controls show them off
    sethotendgui(0);
    setbedgui(0);
    p->printing = false;
    if (paused || p->paused) {
      p->paused = false;
      paused = false;
    }
    update_print_controls();
  });
}

void TolvaneWindow::rescanports() {
  if (!serialport) return;
  std::vector<std::string> ports = scanserial();
  std::string current = settings.get_string("port");
  if (!current.empty() && std::find(ports.begin(), ports.end(), current) == ports.end()) ports.push_back(current);
  // the bundled printer, for trying the host without hardware
  if (std::find(ports.begin(), ports.end(), VIRTUAL_PRINTER_PORT) == ports.end()) ports.push_back(VIRTUAL_PRINTER_PORT);
  serialport->Clear();
  for (const std::string& port : ports) serialport->Append(gui::to_wx(port));
  std::error_code ec;
  if (!current.empty() && (fs::exists(current, ec) || std::find(ports.begin(), ports.end(), current) != ports.end()))
    serialport->SetValue(gui::to_wx(current));
  else if (ports.size() > 1)
    serialport->SetValue(gui::to_wx(ports.front()));  // a real port before the virtual printer
}

// ---------------------------------------------------------------------------------------------
// Printing

void TolvaneWindow::printfile() {
  post_task([this] {
    // a spool too short for the print is asked about before anything changes, so answering no
    // keeps a paused print as it was
    const bool card_restart = (paused || p->paused) && sdprinting;
    if (!card_restart && print_source.get() && p->online && !spools_hold_enough()) {
      update_print_controls();
      return;
    }
    extra_print_time = 0;
    if (paused || p->paused) {
      paused = false;
      p->paused = false;
      if (sdprinting) {
        // the card's print starts again from its beginning
        p->send_now("M26 S0");
        p->send_now("M24");
        starttime = now_seconds();
        update_print_controls();
        return;
      }
    }
    if (!print_source.get()) {
      after_command([this] { SetStatusText(TR("No file loaded. Please use load first.")); });
      update_print_controls();
      return;
    }
    if (!p->online) {
      after_command([this] { SetStatusText(TR("Not connected to printer.")); });
      update_print_controls();
      return;
    }
    log(fmt::format(fmt::runtime(TR("Printing {}")), filename.value_or("")));
    start_print_job();
    update_print_controls();
  });
}

void TolvaneWindow::pause() {
  if (!wxIsMainThread()) {
    // the printer's own request ("!!", an action reply): it pauses, and never resumes a print
    // that is already paused
    post_task([this] {
      if (!(paused || p->paused)) toggle_pause();
    });
    return;
  }
  post_task([this] { toggle_pause(); });
}

// ";@pause" in the printed program: the stream stops here, on the print thread, before its next
// line; the rest of a pause (the message, the pause script, the controls) follows on the GUI
// thread.
void TolvaneWindow::host_pause() {
  if (!p->pause()) return;
  paused = true;
  post_task([this] {
    log(fmt::format(fmt::runtime(TR("Print paused at: {}")), local_clock()));
    if (settings.get_bool("display_progress_on_printer")) p->send_now("M117 PausedInTolvane");
    if (pauseScript) p->runSmallScript(*pauseScript);
    update_print_controls();
  });
}

// One toggle for the Pause/Resume button and the printer's own pause requests.
void TolvaneWindow::toggle_pause() {
  const bool display = settings.get_bool("display_progress_on_printer");
  if (!(paused || p->paused)) {
    // a print that ended while the request waited is not paused, nor said to be
    if (!sdprinting && !p->printing) return;
    log(fmt::format(fmt::runtime(TR("Print paused at: {}")), local_clock()));
    if (display) p->send_now("M117 PausedInTolvane");
    if (sdprinting) {
      p->send_now("M25");
      // the card's print time so far counts (a host print's is counted when its stream stops)
      extra_print_time = extra_print_time + std::trunc(now_seconds() - starttime);
    } else {
      p->pause();
      if (pauseScript) p->runSmallScript(*pauseScript);
    }
    paused = true;
  } else {
    log(TR("Resuming."));
    if (display) p->send_now("M117 Resuming");
    paused = false;
    if (sdprinting) {
      p->send_now("M24");
      starttime = now_seconds();
    } else {
      p->resume();
    }
  }
  update_print_controls();
}

void TolvaneWindow::do_window_pause(const std::string&) {
  if (paused || p->paused) {
    logError(TR("The print is paused already: type resume to go on."));
    return;
  }
  if (!sdprinting && !p->printing) {
    logError(TR("Not printing, cannot pause."));
    return;
  }
  toggle_pause();
}

void TolvaneWindow::do_window_resume(const std::string&) {
  if (!(paused || (p->paused && !sdprinting))) {
    logError(TR("Not paused, unable to resume. Start a print first."));
    return;
  }
  if (!sdprinting && !p->online) {
    logError(TR("Not connected to printer: connect first, then resume (or recover after a lost connection)."));
    return;
  }
  toggle_pause();
}

void TolvaneWindow::do_window_upload(const std::string& arg) {
  auto words = upload_arguments(arg);
  if (!words) return;
  const auto& [file, target] = *words;
  // the window loads on a thread of its own: the file to write is the one it has loaded
  std::error_code ec;
  const auto loaded = filename.get();
  if (!fgcode.get() || !loaded || !fs::equivalent(*loaded, file, ec)) {
    logError(fmt::format(fmt::runtime(TR("Open {} first (File > Open, or load), then upload it.")), file));
    return;
  }
  const bool done = upload_loaded(target);
  after_command([this, done] { SetStatusText(done ? TR("File upload complete") : TR("File upload failed")); });
  update_print_controls();
}

// Firmware actions: the window's own pause, resume and disconnect run (so its controls follow);
// a halt ("!!") is the console's, which calls the window's pause.
bool TolvaneWindow::firmware_action(const std::string& what) {
  if (what == "disconnect") {
    after_command([this] { disconnect(); });
  } else if (what == "pause" || what == "cancel" || what == "resume") {
    const bool resume = what == "resume";
    post_task([this, resume] {
      if (bool(paused || p->paused) == resume) toggle_pause();
    });
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Stop

void TolvaneWindow::stopprint() {
  const bool sd = sdprinting != 0;
  if (!(p->printing || p->paused || paused || sd)) return;
  wxDialog dialog(this, wxID_ANY, TR("Stop the print?"));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(&dialog, wxID_ANY,
                              TR("Stop the print? The rest of the file is not sent, and the print cannot be resumed.")),
             0, wxALL, 10);
  auto* heaters = new wxCheckBox(&dialog, wxID_ANY, TR("Switch the heaters off"));
  heaters->SetValue(stop_heaters_off);
  auto* motors = new wxCheckBox(&dialog, wxID_ANY, TR("Switch the motors off"));
  motors->SetValue(stop_motors_off);
  sizer->Add(heaters, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
  sizer->Add(motors, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
  auto* buttons = new wxStdDialogButtonSizer();
  auto* ok = new wxButton(&dialog, wxID_OK, TR("Stop print"));
  auto* cancel = new wxButton(&dialog, wxID_CANCEL, TR("Go on printing"));
  buttons->AddButton(ok);
  buttons->AddButton(cancel);
  buttons->Realize();
  cancel->SetDefault();  // a stray Enter does not end the print
  sizer->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
  dialog.SetSizerAndFit(sizer);
  dialog.CentreOnParent();
  if (dialog.ShowModal() != wxID_OK) return;
  stop_heaters_off = heaters->GetValue();
  stop_motors_off = motors->GetValue();
  const bool heaters_chosen = stop_heaters_off, motors_chosen = stop_motors_off;
  post_task([this, heaters_chosen, motors_chosen] { stop_print_job(heaters_chosen, motors_chosen); });
}

void TolvaneWindow::stop_print_job(bool heaters, bool motors) {
  const bool sd = sdprinting != 0;
  if (!(p->printing || p->paused || paused || sd)) {
    logError(TR("No print to stop."));
    return;
  }
  std::string where;
  if (sd) {
    // the card's print is held, then rewound, so a later M24 does not go on with it
    p->send_now("M25");
    p->send_now("M26 S0");
    sdprinting = 0;
    where = fmt::format(fmt::runtime(TR("The SD print was stopped at {:.2f}%.")), percentdone.load());
    percentdone = 0;
  } else {
    auto q = p->mainqueue();
    const size_t count = q ? q->size() : 0;
    const long at = p->queueindex;
    p->cancelprint();  // the stream ends before its next line, and its program is forgotten
    where = fmt::format(fmt::runtime(TR("The print was stopped at line {} of {} ({:.2f}%).")), at, count,
                        count ? 100.0 * double(at) / double(count) : 0.0);
  }
  paused = false;
  p->paused = false;
  log(where);
  // the end of a print, as for one that ran to its end, then heaters and motors as chosen
  if (endScript) p->runSmallScript(*endScript);
  if (settings.get_bool("display_progress_on_printer")) p->send_now("M117 Print stopped");
  if (heaters) {
    heaters_off();
    sethotendgui(0);
    setbedgui(0);
  }
  if (motors) p->send_now("M84");
  after_command([this, where] { SetStatusText(gui::to_wx(where)); });
  update_print_controls();
}

void TolvaneWindow::recover() {
  post_task([this] {
    extra_print_time = 0;
    if (!p->online) {
      after_command([this] { SetStatusText(TR("Not connected to printer.")); });
      return;
    }
    do_recover("");
    update_print_controls();
  });
}

void TolvaneWindow::startcb(bool resuming) {
  if (!resuming) printing_layer_ = 0;
  larrick::startcb(resuming);
  if (settings.get_bool("lockbox") && settings.get_bool("lockonstart")) after_command([this] { lock(true, true); });
  update_print_controls();
}

void TolvaneWindow::endcb() {
  // A stream the link lost: where it stood is kept for Recover, and the window tells how to go
  // on in its own words (the console's message asks to type recover); then it closes the link.
  const bool cut = !p->print_completed() && !p->paused && !uploading;
  const bool lost = cut && p->link_lost() && !closing_link_;
  // The window is closing the link under this stream: it stores where the stream stood (again
  // once the link is closed) and reports it then (the console's report is left out).
  if (cut && closing_link_) {
    store_predisconnect();
    stream_cut_ = true;
  }
  if (lost) {
    store_predisconnect();
    if (auto state = predisconnect.get()) {
      log_print_cut(true, *state);
      lost_print_reported_ = true;
      stream_cut_ = true;
    }
  }
  larrick::endcb();
  if (p->print_completed() && !uploading) {
    if (endScript) p->runSmallScript(*endScript);
    if (settings.get_bool("display_progress_on_printer")) p->send_now("M117 Finished Print");
  }
  update_print_controls();
  if (lost) post_task([this] { check_link(); });
}

// ---------------------------------------------------------------------------------------------
// The SD card

void TolvaneWindow::do_load(const std::string& arg) {
  // before the frame exists (rc file, -e commands) the console's own load; then the window's,
  // which parses on a thread of its own and feeds the viewers
  if (!window_ready) {
    larrick::do_load(arg);
    return;
  }
  std::string file = strip(arg);
  if (file.empty()) {
    logError(TR("No file name given."));
    return;
  }
  after_command([this, file] { open_file(file); });
}

void TolvaneWindow::sdmenu() {
  if (uploading) {
    // the button reads "Cancel upload" while a file is written to the card
    log(TR("Cancelling the upload."));
    interrupt_command();
    return;
  }
  wxMenu menu;
  wxMenuItem* upload_item = menu.Append(wxID_ANY, TR("SD Upload"));
  upload_item->Enable(bool(fgcode.get()));
  wxMenuItem* print_item = menu.Append(wxID_ANY, TR("SD Print"));
  menu.Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { gui::run_handler([this] { upload(); }); }, upload_item->GetId());
  menu.Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { gui::run_handler([this] { sdprintfile(); }); }, print_item->GetId());
  if (sdbtn)
    sdbtn->PopupMenu(&menu, 0, sdbtn->GetSize().GetHeight());
  else
    PopupMenu(&menu);
}

// The default name on the card: the file's base name up to its first dot, at most 8 characters,
// with ".g".
std::string sd_default_name(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  base = base.substr(0, base.find('.'));
  if (base.size() > 8) base.resize(8);
  return base + ".g";
}

void TolvaneWindow::upload() {
  if (!fgcode.get() || !p->online) return;
  wxTextEntryDialog dialog(this, TR("Enter a target filename in 8.3 format:"), TR("Pick SD filename"),
                           gui::to_wx(sd_default_name(filename.value_or(""))));
  if (dialog.ShowModal() != wxID_OK) return;
  std::string target = strip(gui::from_wx(dialog.GetValue()));
  if (target.empty() || target.find_first_of(" \t\r\n") != std::string::npos) {
    logError(TR("Please enter target name in 8.3 format."));
    return;
  }
  post_task([this, target] {
    update_print_controls();
    bool done = upload_loaded(target);
    after_command([this, done] { SetStatusText(done ? TR("File upload complete") : TR("File upload failed")); });
    update_print_controls();
  });
}

void TolvaneWindow::sdprintfile() {
  extra_print_time = 0;
  post_task([this] {
    if (!p->online) return;
    p->send_now("M21");
    listfiles(false);
    if (!waitforsdresponse()) return;
    std::vector<std::string> names;
    {
      std::unique_lock lock(sdlisting_mutex_);
      names = sdfiles;
    }
    after_command([this, names] { choose_sd_file(names); });
  });
}

void TolvaneWindow::choose_sd_file(const std::vector<std::string>& names) {
  wxArrayString choices;
  for (const std::string& name : names) choices.Add(gui::to_wx(name));
  gui::ChoiceDialog dialog(this, TR("Select the file to print"), TR("Pick SD file"), choices);
  if (dialog.ShowModal() != wxID_OK) return;
  int index = dialog.GetSelection();
  if (index < 0 || size_t(index) >= names.size()) return;
  std::string name = to_lower(strip(names[size_t(index)]));
  if (name.empty()) return;
  post_task([this, name] { do_sdprint(name); });
}

// Card replies the status bar shows while a card print is selected and runs.
void TolvaneWindow::sd_status_reply(const std::string& line) {
  std::string text;
  if (line.find("file.open failed") != std::string::npos || line.find("open failed, File:") != std::string::npos)
    text = TR("Opening file failed.");
  else if (line.find("File opened") != std::string::npos || line.find("Done printing file") != std::string::npos)
    text = line;
  else if (line.find("File selected") != std::string::npos)
    text = TR("Starting print");
  else
    return;
  after_command([this, text] { SetStatusText(gui::to_wx(text)); });
  // the card print's start and end show in the toolbar
  update_print_controls();
}

// ---------------------------------------------------------------------------------------------
// The interface lock

void TolvaneWindow::lock(bool locked) { lock(locked, false); }

void TolvaneWindow::lock(bool locked, bool force) {
  if (force && locker) locker->SetValue(locked);
  if (locker) locked = locker->GetValue();
  log(locked ? TR("Locking interface.") : TR("Unlocking interface."));
  for (wxPanel* pane : panels) pane->Enable(!locked);
}

}  // namespace ambrel

namespace ambrel {

// ---------------------------------------------------------------------------------------------
// Replies and sent lines for the instruments

void TolvaneWindow::position_received(const PositionReport& report) {
  // the first X, Y and Z of the report; an axis it does not name keeps its value
  std::array<std::optional<double>, 3> axes{report.x, report.y, report.z};
  after_command([this, axes] {
    for (size_t i = 0; i < 3; ++i)
      if (axes[i]) current_pos[i] = *axes[i];
    if (instruments.position) instruments.position(current_pos);
  });
}

void TolvaneWindow::temperatures_received(const TemperatureReport& report, const std::string& line) {
  std::string text = strip(line);
  for (size_t at; (at = text.find("ok ")) != std::string::npos;) text.erase(at, 3);
  after_command([this, text, report] {
    if (instruments.temperature_text) instruments.temperature_text(strip(text));
    if (!instruments.temperature) return;
    for (const char* name : {"T", "T0", "T1", "B"}) {
      const SensorReading* reading = report.sensor(name);
      if (!reading) continue;
      auto current = reading->current();
      if (!current) continue;
      std::optional<double> target = reading->target();
      // a bare "T" is the first hotend
      instruments.temperature(std::string(name) == "T" ? "T0" : name, *current, target);
    }
  });
}

void TolvaneWindow::set_print_filter(PrintFilter filter) { p->preprintsendcb = std::move(filter); }

void TolvaneWindow::sentcb(const std::string& text) {
  // the command after a line number ("N12 M104 S200*93")
  size_t start = 0;
  if (!text.empty() && text[0] == 'N') start = text.find(' ') == std::string::npos ? text.size() : text.find(' ') + 1;
  std::string_view command = std::string_view(text).substr(start);
  if (command.size() < 2 || (command[0] != 'M' && command[0] != 'T')) return;  // the common case: a move
  command = command.substr(0, command.find('*'));
  auto word = [&](char letter) -> std::optional<double> {
    for (size_t at = command.find(' '); at != std::string_view::npos; at = command.find(' ', at + 1))
      if (at + 1 < command.size() && command[at + 1] == letter) {
        std::string value(command.substr(at + 2, command.find(' ', at + 1) - at - 2));
        return parse_double(value);
      }
    return std::nullopt;
  };
  auto code = command.substr(0, command.find(' '));
  std::function<void()> update;
  if (code == "M104" || code == "M109" || code == "M140" || code == "M190") {
    auto s = word('S');
    if (!s) return;
    // a hotend line names its tool, or sets the current one
    std::string sensor = "B";
    if (code == "M104" || code == "M109") {
      auto t = word('T');
      sensor = "T" + std::to_string(t && *t >= 0 ? int(*t) : current_tool);
    }
    double target = *s;
    update = [this, sensor, target] {
      if (instruments.target_sent) instruments.target_sent(sensor, target);
    };
  } else if (code == "M106" || code == "M107") {
    double power = code == "M107" ? 0 : word('S').value_or(255);
    update = [this, power] {
      if (instruments.fan) instruments.fan(power);
    };
  } else if (code[0] == 'T') {
    auto tool = parse_int(std::string(code.substr(1)));
    if (!tool) return;
    int n = int(*tool);
    update = [this, n] {
      if (instruments.tool) instruments.tool(n);
    };
  } else {
    return;
  }
  after_command(std::move(update));
}

}  // namespace ambrel
