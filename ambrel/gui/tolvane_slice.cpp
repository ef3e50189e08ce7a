// Slicing from the main window: a model opened in the window is sliced by the outside slicer
// on a thread of its own, its output copied into the log pane while it runs, the Load button
// turned into Cancel; the G-code is loaded only when the slicer said it worked and wrote it.
// Also the slicer's profile menu (its print, filament and printer profiles, read from the
// slicer's own configuration folder and passed to it with "--load"), the write-back of a chosen
// profile as the slicer's default preset, and the slicer's settings program.
#include <wx/stdpaths.h>

#include <filesystem>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/console/slicing.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/widgets.hpp"

namespace fs = std::filesystem;

namespace ambrel {

namespace {

constexpr int SLICING_STATUS_PERIOD_MS = 100;

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The slicer's data folder the toolkit gives for an application name (~/.Slic3r).
std::string user_data_dir_for(const wxString& name) {
  wxApp* app = wxTheApp;
  if (!app) return {};
  const wxString remembered = app->GetAppName();
  app->SetAppName(name);
  std::string dir = gui::from_wx(wxStandardPaths::Get().GetUserDataDir());
  app->SetAppName(remembered);
  return dir;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A slice

void TolvaneWindow::slice(const std::string& model) {
  stop_slice();
  const std::string output = model_to_gcode_filename(model);
  std::vector<std::string> words;
  try {
    words = slice_command_words(settings.get_string("slicecommandpath"), settings.get_string("slicecommand"), model,
                                output, slice_profiles());
  } catch (const std::exception& e) {
    logError(fmt::format(fmt::runtime(TR("Failed to execute slicing software: \n{}")), e.what()));
    return;
  }
  if (loadbtn) {
    loadbtn->SetLabel(TR("Cancel"));
    relayout_toolbar();
  }
  log(fmt::format(fmt::runtime(TR("Slicing {}")), model));
  slicing = true;
  const uint64_t generation = ++slice_generation_;
  auto run = std::make_shared<SliceRun>();
  slicep_ = run;
  if (!slice_timer_) {
    slice_timer_ = std::make_unique<wxTimer>();
    slice_timer_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      if (slicing && !p->printing) SetStatusText(TR("Slicing..."));
    });
  }
  SetStatusText(TR("Slicing..."));
  slice_timer_->Start(SLICING_STATUS_PERIOD_MS);
  log(fmt::format(fmt::runtime(TR("Running {}")), joined(words)));
  slice_thread_ = std::jthread([this, run, words, model, output, generation] {
    pthread_setname_np(pthread_self(), "slicer");
    SliceResult result;
    try {
      // the slicer's output goes where ours goes: the log pane
      result = run->run(
          words, output,
          [](std::string_view chunk) {
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fflush(stdout);
          },
          token_environment({{"$s", model}, {"$o", output}}));
    } catch (const std::exception& e) {
      result.outcome = SliceResult::Outcome::failed;
      result.reason = e.what();
    }
    after_command([this, result, model, output, generation] { finish_slice(model, output, result, generation); });
  });
}

void TolvaneWindow::finish_slice(const std::string& model, const std::string& output, const SliceResult& result,
                                 uint64_t generation) {
  if (generation != slice_generation_) return;  // stopped, or another slice took its place
  if (slice_thread_.joinable()) slice_thread_.join();
  end_slice_state();
  switch (result.outcome) {
    case SliceResult::Outcome::sliced:
      log(fmt::format(fmt::runtime(TR("Sliced {} into {}.")), model, output));
      load_gcode_async(output);
      return;
    case SliceResult::Outcome::cancelled:
      log(TR("Slicing cancelled: nothing was loaded."));
      SetStatusText(TR("Slicing cancelled: nothing was loaded."));
      return;
    case SliceResult::Outcome::failed:
      if (!result.started)
        logError(fmt::format(fmt::runtime(TR("Failed to execute slicing software: \n{}")), result.failure_text()));
      else
        logError(fmt::format(fmt::runtime(TR("Slicing failed: {}")), result.failure_text()));
      logError(TR("Nothing was loaded; the previous file stays loaded."));
      SetStatusText(TR("Slicing failed: nothing was loaded."));
      return;
  }
}

void TolvaneWindow::end_slice_state() {
  slicing = false;
  slicep_.reset();
  if (slice_timer_) slice_timer_->Stop();
  if (loadbtn) {
    loadbtn->SetLabel(TR("Load file"));
    relayout_toolbar();
  }
}

void TolvaneWindow::cancel_slice() {
  if (slicep_) slicep_->cancel();
}

void TolvaneWindow::stop_slice() {
  if (!slice_thread_.joinable()) return;
  const bool running = slicing;
  cancel_slice();
  slice_thread_.join();
  ++slice_generation_;  // its result, posted or not, is dropped
  end_slice_state();
  if (running && !closing_) log(TR("Slicing cancelled: nothing was loaded."));
}

// ---------------------------------------------------------------------------------------------
// The slicer's profiles

std::vector<std::string> TolvaneWindow::slice_profiles() const {
  std::vector<std::string> out;
  if (!settings.get_bool("slic3rintegration")) return out;
  for (const char* category : slicer_categories) {
    auto it = slic3r_configs.find(category);
    if (it != slic3r_configs.end() && !it->second.empty())
      out.push_back(slicer_profile_path(slic3r_configpath, category, it->second));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> TolvaneWindow::find_slicer_config() {
  // the folder the slicer itself would use, under its own application name
  for (const char* name : {"Slic3r", "Slic3rPE"}) {
    std::string dir = user_data_dir_for(name);
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / SLIC3R_MAIN_FILE, ec))
      return std::pair(dir, (fs::path(dir) / SLIC3R_MAIN_FILE).string());
  }
  // PrusaSlicer keeps its configuration in the desktop's configuration folder
  const std::string prusa = prusaslicer_config_folder();
  std::error_code ec;
  if (fs::is_regular_file(fs::path(prusa) / PRUSASLICER_MAIN_FILE, ec))
    return std::pair(prusa, (fs::path(prusa) / PRUSASLICER_MAIN_FILE).string());
  return std::nullopt;
}

wxMenu* TolvaneWindow::load_slic3r_configs() {
  slic3r_configs.clear();
  auto found = find_slicer_config();
  if (!found) {
    // until the next start only: the setting as saved stays on
    settings.at("slic3rintegration").set_value(false);
    return nullptr;
  }
  const auto& [folder, main_file] = *found;
  std::string error;
  auto config = SlicerConfig::read(main_file, error);
  if (!config) {
    logError(fmt::format(fmt::runtime(TR("Failed to load Slic3r configuration:\n{}")), error));
    return nullptr;
  }
  slic3r_configpath = folder;
  slic3r_mainfile = main_file;
  auto* menu = new wxMenu();
  const std::pair<const char*, const char*> labels[] = {
      {"print", TR_NOOP("Print &settings")}, {"filament", TR_NOOP("&Filament")}, {"printer", TR_NOOP("&Printer")}};
  for (const auto& [category, label] : labels) {
    auto* sub = new wxMenu();
    const std::vector<std::string> files = list_slicer_profiles(folder, category);
    std::optional<std::string> preset = config->default_profile(category);
    // only a default that is one of the files here is passed on: "--load" of a profile that
    // does not exist (a preset built into the slicer) would make every slice fail
    bool have_default = false;
    for (const auto& file : files)
      if (preset && fs::path(file).filename().string() == *preset) have_default = true;
    if (have_default) slic3r_configs[category] = *preset;
    const std::string cat = category;
    if (!have_default && !files.empty()) {
      // a radio group always shows one item chosen: this one stands for the slicer's own choice
      wxMenuItem* item = sub->AppendRadioItem(wxID_ANY, TR("(the slicer's own default)"),
                                              TR("No profile is passed to the slicer for this category"));
      item->Check(true);
      menu_actions_[item->GetId()] = [this, cat](wxCommandEvent&) { slic3r_configs.erase(cat); };
    }
    for (const auto& file : files) {
      wxMenuItem* item =
          sub->AppendRadioItem(wxID_ANY, gui::to_wx(fs::path(file).stem().string()), gui::to_wx(file));
      if (have_default && fs::path(file).filename().string() == *preset) item->Check(true);
      menu_actions_[item->GetId()] = [this, cat, file, main = main_file](wxCommandEvent&) {
        set_slic3r_config(main, cat, file);
      };
    }
    menu->AppendSubMenu(sub, TR(label));
  }
  return menu;
}

void TolvaneWindow::set_slic3r_config(const std::string& main_file, const std::string& category,
                                      const std::string& profile_file) {
  slic3r_configs[category] = profile_file;
  if (!settings.get_bool("slic3rupdate")) return;
  std::string error;
  if (write_default_preset(main_file, category, profile_file, error)) {
    logError(error);
    return;
  }
  log(fmt::format(fmt::runtime(TR("{} is now the slicer's default {} preset (the previous file is kept as {}).")),
                  fs::path(profile_file).stem().string(), category,
                  main_file + SLICER_CONFIG_BACKUP_SUFFIX));
}

void TolvaneWindow::add_slicer_menu(wxMenuBar* bar) {
  if (!settings.get_bool("slic3rintegration")) return;
  if (wxMenu* menu = load_slic3r_configs()) bar->Append(menu, gui::to_wx(TR("&Slic3r")));
}

// ---------------------------------------------------------------------------------------------
// The slicer's settings program

void TolvaneWindow::add_slicing_settings_menu_item(wxMenu* settings_menu) {
  add_menu_item(settings_menu, TR("Slicing settings"), TR(" Adjust slicing settings"), [this] { slicing_settings(); });
}

void TolvaneWindow::slicing_settings() {
  const std::string command = settings.get_string("slicecommandpath") + settings.get_string("sliceoptscommand");
  log(fmt::format(fmt::runtime(TR("Entering slicer settings: {}")), command));
  try {
    std::vector<std::string> words = prepare_command(command);
    if (words.empty() || !find_program(words[0])) {
      logError(fmt::format(
          fmt::runtime(TR("The slicer's settings program \"{}\" is not installed or not found. Install it, or change "
                          "the setting sliceoptscommand (and slicecommandpath, which is put directly in front of it) "
                          "to the program you use.")),
          words.empty() ? command : words[0]));
      return;
    }
    // It runs on its own, as long as the user keeps it open, and may outlive the window: the
    // window neither waits for it nor holds its output.
    spawn_words(words, Redirect::null, Redirect::null, true).detach();
  } catch (const std::exception& e) {
    logError(fmt::format(fmt::runtime(TR("Failed to execute slicing software: \n{}")), e.what()));
  }
}

}  // namespace ambrel
