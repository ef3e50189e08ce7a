// The main window's viewers and its G-code loads: the viewer pane chosen from the settings, the
// loader thread that parses a file while a feeder thread hands each finished layer to the
// viewers, the end of a load with its report, Save, and the recent-files list.
//
// A load is one generation: a newer load (or closing the window) stops the older one's loader
// at its next layer and its feeder at its next wait, and joins both before anything else is
// started, so the viewers never show a mix of two files. The loaded program becomes the
// window's program only once its parse has succeeded: a file that fails to load leaves the
// previous program loaded and printable, and a running print keeps the program it was given.
#include <wx/filedlg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "ambrel/gui/widgets.hpp"

namespace fs = std::filesystem;

namespace ambrel {

namespace {

// Builds the viewers, loads G-code files into them and writes the loaded program back to disk. A
// path given to open_file goes on to load_gcode_async, which shares one GCode object between two
// threads: the feeder, started first, and the loader that fills it. The loader touches no widget;
// it queues status texts and the closing post_gcode_load through after_command. In a window load,
// the pointers used for printing and saving are replaced only in that last step, and only on
// success. The feeder holds the viewers as plain pointers, so stop_viz_thread has to run before
// they are destroyed.
constexpr size_t RECENT_FILES = 5;
constexpr double LOAD_MESSAGE_PERIOD = 0.2;  // seconds between status texts while loading

// A separate viewer window that closing hides; it goes with the main window.
template <class Frame>
class Hiding : public Frame {
 public:
  template <class... Args>
  explicit Hiding(Args&&... args) : Frame(std::forward<Args>(args)...) {
    // The veto keeps the frame and its contents alive, so show_viz_window can bring the same
    // window back later.
    this->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      if (event.CanVeto()) {
        this->Hide();
        event.Veto();
      } else {
        // A close that cannot be vetoed is a forced one: skipping the event lets the toolkit's
        // default handler destroy the frame.
        event.Skip();
      }
    });
  }
};

// The text logged when a 3D viewer cannot be made; the 2D one stands in for it.
std::string no_3d_message(const std::string& why) {
  return std::string(TR("3D view mode requested, but we failed to initialize it.\n")) +
         TR("Falling back to 2D view, and here is the backtrace:\n") + why;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

constexpr size_t BLANK_SCAN_CHUNK = 1 << 20;

// What trimming takes off a line's ends.
bool is_blank(char c) { return trim_view(std::string_view(&c, 1)).empty(); }

}  // namespace

// The blank lines of the file a program was loaded from: the program keeps none (nor the
// blanks around a line's text), so Save learns from these where they were. They are found by the
// record they come before, by the address of its text, which stays put while the program lives
// whatever is inserted or removed around it.
struct TolvaneWindow::BlankLines {
  std::weak_ptr<const GCode> program;
  std::vector<std::pair<const char*, uint32_t>> before;  // in the order of the file's lines
  uint32_t after_last = 0;

  uint32_t count_before(const LineRecord& record) const {
    const char* at = record.raw().data();
    auto it = std::lower_bound(before.begin(), before.end(), at, [](const auto& entry, const char* p) {
      return std::less<const char*>()(entry.first, p);
    });
    return it != before.end() && it->first == at ? it->second : 0;
  }

  // Where a file's blank lines stand (whitespace alone counts as blank, as the parser has it),
  // by the index of the text line that follows them. It reads the file on its own, so it runs
  // beside the parse of the same file; `match` then ties it to the parsed program.
  struct Scan {
    struct Run {
      size_t line;       // index of the text line after the blanks
      uint32_t count;    // blank lines before it
      size_t text_hash;  // of that line's trimmed text, to see the file still reads the same
    };
    std::vector<Run> runs;
    size_t lines = 0;  // text lines in the file
    uint32_t after_last = 0;
    bool ok = false;
  };
  static Scan scan(const std::string& path, const std::stop_token& stop);

  // The scan tied to `program`: nothing when the file has no blank lines, or when it no longer
  // reads as the program (it changed on disk meanwhile: another count of lines, or another line
  // after a blank one).
  static std::shared_ptr<const BlankLines> match(const Scan& scan, const std::shared_ptr<const GCode>& program);
};

TolvaneWindow::BlankLines::Scan TolvaneWindow::BlankLines::scan(const std::string& path,
                                                                const std::stop_token& stop) {
  Scan result;
  // only a regular file of a bounded size, as the parser reads it: opening a named pipe would
  // wait for a writer that never comes
  FileProblem problem;
  std::optional<InputFile> in = InputFile::open(path, MAX_GCODE_FILE_BYTES, problem);
  if (!in) return result;
  size_t k = 0;
  uint32_t pending = 0;
  auto line = [&](std::string_view text) {
    if (!pending && !text.empty() && !is_blank(text.front())) {  // the common case: no trimming
      ++k;
      return;
    }
    std::string_view t = trim_view(text);
    if (t.empty()) {
      ++pending;
      return;
    }
    if (pending) {
      result.runs.push_back({k, pending, std::hash<std::string_view>()(t)});
      pending = 0;
    }
    ++k;
  };
  std::string carry;  // a line that runs over the end of a chunk
  std::vector<char> chunk(BLANK_SCAN_CHUNK);
  while (!stop.stop_requested()) {
    std::optional<size_t> got = in->read(chunk.data(), chunk.size(), problem);
    if (!got) return result;  // a failed read, or a file grown past the limit
    if (*got == 0) break;
    std::string_view data(chunk.data(), *got);
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      if (carry.empty()) {
        line(data.substr(0, nl));
      } else {
        carry.append(data.substr(0, nl));
        line(carry);
        carry.clear();
      }
    }
    carry.append(data);
  }
  if (stop.stop_requested()) return result;
  if (!carry.empty()) line(carry);  // a last line without a line feed
  result.lines = k;
  result.after_last = pending;
  result.ok = true;
  return result;
}

std::shared_ptr<const TolvaneWindow::BlankLines> TolvaneWindow::BlankLines::match(
    const Scan& scan, const std::shared_ptr<const GCode>& program) {
  const size_t count = program->lines_count();
  if (!scan.ok || scan.lines != count) return nullptr;
  if (scan.runs.empty() && scan.after_last == 0) return nullptr;
  auto blanks = std::make_shared<BlankLines>();
  blanks->program = program;
  blanks->before.reserve(scan.runs.size());
  for (const Scan::Run& run : scan.runs) {
    const std::string_view raw = program->lines(run.line).raw();
    if (std::hash<std::string_view>()(raw) != run.text_hash) return nullptr;
    blanks->before.emplace_back(raw.data(), run.count);
  }
  blanks->after_last = scan.after_last;
  return blanks;
}

// Picks the unit by size while the caller picks the decimals: with two decimals, 10 gives
// "10.00mm", 250 gives "25.00cm" and 1000 gives "1.00m". A negative length, such as an overdrawn
// spool, falls in the first branch and stays in millimetres.
std::string format_length(double mm, int decimals) {
  if (mm <= 10) return fmt::format("{:.{}f}mm", mm, decimals);
  if (mm < 1000) return fmt::format("{:.{}f}cm", mm / 10, decimals);
  return fmt::format("{:.{}f}m", mm / 1000, decimals);
}

// ---------------------------------------------------------------------------------------------
// The viewers

wxSizer* TolvaneWindow::VizPane(wxWindow* parent) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  const Bed dims = build_dimensions_list.get();
  const gui::BaseViz::Grid grid{settings.get_double("preview_grid_step1"), settings.get_double("preview_grid_step2")};
  const double width = settings.get_double("preview_extrusion_width");
  const std::string mainviz = settings.get_string("mainviz");
  const bool circular = settings.get_bool("circular_bed"), perspective = settings.get_bool("perspective");
  const bool light = settings.get_bool("light3d");
  const int samples = int(parse_int(settings.get_string("antialias3dsamples")).value_or(0));
  gviz = nullptr;
  if (mainviz == "None") {
    gviz = &noviz_;
    gwindow_ = std::make_unique<gui::NoVizWindow>();
    return sizer;
  }
  gui::GcodeViewMainWrapper* wrapper = nullptr;
  if (mainviz == "3D") {
    try {
      wrapper = new gui::GcodeViewMainWrapper(parent, dims, &gcview_colors, circular, samples, grid, perspective, light);
      wrapper->on_click = [this] { show_viz_window(); };
      wrapper->SetToolTip(gui::to_wx(TR("Double-click to open the 3D viewer window")));
      gviz = wrapper;
    } catch (const std::exception& e) {
      logError(no_3d_message(e.what()));
    }
  }
  if (!gviz) {
    auto* view = new gui::Gviz(parent, wxSize(300, 300), dims, grid, width, bgcolor());
    view->SetToolTip(gui::to_wx(TR("Click to examine / edit\n  layers of loaded file")));
    view->set_showall(true);
    view->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { gui::run_handler([this] { show_viz_window(); }); });
    gviz = view;
  }
  sizer->Add(gviz->widget(), 1, wxEXPAND);

  gwindow_.reset();
  if (settings.get_bool("viz3d")) {
    try {
      gwindow_ = std::make_unique<Hiding<gui::GcodeViewFrame>>(nullptr, TR("G-Code Viewer"), dims, wrapper,
                                                               &gcview_colors, wxSize(600, 600), circular, samples,
                                                               grid, perspective, light);
    } catch (const std::exception& e) {
      logError(no_3d_message(e.what()));
    }
  }
  if (!gwindow_)
    gwindow_ = std::make_unique<Hiding<gui::GvizWindow>>(nullptr, wxSize(550, 550), dims, grid, width, bgcolor(), nullptr);
  set_layer_hooks();
  return sizer;
}

// The separate window is owned here, but a frame is destroyed by the toolkit: it is handed over.
void TolvaneWindow::destroy_viz_window() {
  if (!gwindow_) return;
  if (wxFrame* frame = gwindow_->frame()) {
    (void)gwindow_.release();
    frame->Destroy();
  } else {
    gwindow_.reset();
  }
}

void TolvaneWindow::show_viz_window() {
  if (!gwindow_ || !gwindow_->frame()) return;
  gwindow_->frame()->SetToolTip(gui::to_wx(TR("Mousewheel zooms the display\nShift / Mousewheel scrolls layers")));
  gwindow_->frame()->Show();
  gwindow_->frame()->Raise();
}

// Hands the program's layers to the viewers: layer by layer into the embedded one while the
// parse runs (each yielded index must be the next one), then all at once into the separate
// window's. With no program, the current one is fed again (after a layout rebuild).
void TolvaneWindow::start_viz_thread(std::shared_ptr<const GCode> program, std::function<void()> then) {
  stop_viz_thread();
  if (!program) program = viz_program_;
  viz_program_ = program;
  if (!program || !gviz) return;
  gui::BaseViz* embedded = gviz;
  gui::BaseViz* separate = gwindow_ ? &gwindow_->p() : nullptr;
  const bool layer_by_layer = settings.get_bool("refreshwhenloading");
  viz_thread_ = std::jthread([this, program, embedded, separate, layer_by_layer, then](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "viz feeder");
    try {
      embedded->clear();
      if (separate) separate->clear();
      if (layer_by_layer) {
        auto loader = embedded->addfile_perlayer(program, true);
        size_t expected = 0;
        while (auto index = loader->next(stop)) {
          if (*index != expected)
            throw std::runtime_error(
                fmt::format(fmt::runtime(TR("the viewer took layer {} where {} was due")), *index, expected));
          ++expected;
          if (expected % 16 == 0) embedded->post_refresh();
        }
      } else {
        // nothing until the load is over, then everything at once
        auto view = program->view();
        for (auto seen = view ? view->status() : ProgramView::Status{}; view && !seen.ended() && !stop.stop_requested();)
          seen = view->wait(seen, stop);
        if (!stop.stop_requested()) embedded->addfile(program, true);
      }
      if (stop.stop_requested()) return;
      embedded->post_refresh();
      if (separate) separate->addfile(program);
      if (then) after_command(then);
    } catch (const std::exception& e) {
      logError(fmt::format(fmt::runtime(TR("The viewer could not show the file: {}")), e.what()));
      embedded->post_refresh();
    }
  });
}

void TolvaneWindow::stop_viz_thread() {
  // joinable stays true for a thread that has finished but was not joined, so this covers both a
  // running and a completed feeder. Before the first load it is false and nothing happens.
  if (viz_thread_.joinable()) {
    viz_thread_.request_stop();
    viz_thread_.join();
  }
}

// ---------------------------------------------------------------------------------------------
// Loading

void TolvaneWindow::loadfile() {
  // during a slice the Load button reads "Cancel"
  if (slicing && slicep_) {
    cancel_slice();
    return;
  }
  std::string folder = settings.get_string("last_file_path");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    auto current = filename.get();
    folder = current ? fs::path(*current).parent_path().string() : ".";
  }
  const std::vector<std::pair<std::string, std::string>> filters{
      {TR("OBJ, STL, and GCODE files (*.gcode;*.gco;*.g;*.stl;*.STL;*.obj;*.OBJ)"),
       "*.gcode;*.gco;*.g;*.stl;*.STL;*.obj;*.OBJ"},
      {TR("GCODE files (*.gcode;*.gco;*.g)"), "*.gcode;*.gco;*.g"},
      {TR("OBJ, STL files (*.stl;*.STL;*.obj;*.OBJ)"), "*.stl;*.STL;*.obj;*.OBJ"},
      {TR("All Files (*.*)"), "*.*"},
  };
  std::string wildcard;
  for (const auto& [label, pattern] : filters) wildcard += (wildcard.empty() ? "" : "|") + label + "|" + pattern;
  wxFileDialog dialog(this, TR("Open file to print"), gui::to_wx(folder), "", gui::to_wx(wildcard),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  long long filter = settings.get_int("last_file_filter");
  if (filter >= 0 && filter < (long long)filters.size()) dialog.SetFilterIndex(int(filter));
  if (dialog.ShowModal() != wxID_OK) return;
  set("last_file_filter", std::to_string(dialog.GetFilterIndex()));
  open_file(gui::from_wx(dialog.GetPath()));
}

void TolvaneWindow::open_file(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    SetStatusText(TR("File not found!"));
    return;
  }
  // A named pipe, a device or a folder is refused with the reason (the look opens nothing but a
  // regular file), and is not kept among the recent files.
  FileProblem refused;
  if (!fs::is_regular_file(path, ec) && !InputFile::open(path, MAX_GCODE_FILE_BYTES, refused) && refused) {
    logError(fmt::format(fmt::runtime(TR("Could not load {}: {}")), path, refused.message));
    SetStatusText(TR("The file could not be loaded; the previous one stays loaded."));
    return;
  }
  const std::string folder = fs::absolute(path, ec).parent_path().string();
  if (folder != settings.get_string("last_file_path")) set("last_file_path", folder);
  add_recent_file(fs::absolute(path, ec).string());
  // a file asked for while a slice runs takes its place
  stop_slice();
  if (is_model_file(path)) {
    slice(path);
    return;
  }
  load_gcode_async(path);
}

// Reads the setting as a JSON list and drops entries that are not strings. Text that does not
// parse is logged and gives an empty list, so add_recent_file then starts a new one.
std::vector<std::string> TolvaneWindow::recent_files() {
  try {
    auto list = nlohmann::json::parse(settings.get_string("recentfiles"));
    std::vector<std::string> out;
    for (const auto& entry : list)
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
  } catch (const std::exception& e) {
    logError(std::string(TR("Failed to load recent files list:")) + "\n" + e.what());
    return {};
  }
}

void TolvaneWindow::add_recent_file(const std::string& path) {
  try {
    std::vector<std::string> files = recent_files();
    // Removing the path before putting it in front keeps the list free of duplicates: with a, b, c
    // stored, opening c gives c, a, b. A sixth path pushes out the oldest.
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    files.insert(files.begin(), path);
    if (files.size() > RECENT_FILES) files.resize(RECENT_FILES);
    std::string text = "[";
    // dump adds the quotes and escapes what JSON needs escaped. It throws on a path that is not
    // valid UTF-8; the handler below logs that and the stored list stays as it was.
    for (size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + nlohmann::json(files[i]).dump();
    set("recentfiles", text + "]");
  } catch (const std::exception& e) {
    logError(std::string(TR("Could not update recent files list:")) + "\n" + e.what());
  }
}

void TolvaneWindow::load_gcode_async(const std::string& file) {
  stop_load();
  const std::string name = base_name(file);
  loading_gcode = true;
  {
    std::lock_guard lock(loading_message_mutex_);
    loading_gcode_message = fmt::format(fmt::runtime(TR("Loading {}...")), name);
  }
  SetStatusText(gui::to_wx(loading_message()));
  GCodeOptions options{.deferred = true, .cutting_as_extrusion = settings.get_bool("cutting_as_extrusion")};
  std::shared_ptr<GCode> program;
  if (settings.get_string("mainviz") == "None") {
    program = std::make_shared<LightGCode>(options);
  } else {
    options.publish_view = true;
    program = std::make_shared<GCode>(options);
  }
  start_viz_thread(program);
  log(fmt::format(fmt::runtime(TR("Loading file: {}")), file));
  const auto home = get_home_pos(build_dimensions_list.get());
  const uint64_t generation = ++load_generation_;
  load_thread_ = std::jthread([this, file, name, program, home, generation](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "gcode loader");
    bool ok = false;
    std::shared_ptr<const BlankLines> blanks;
    // the file's blank lines are found by a second reader beside the parse, so the load's end
    // waits for no second pass over the file
    BlankLines::Scan blank_scan;
    std::jthread blank_reader([&blank_scan, file](std::stop_token scan_stop) {
      pthread_setname_np(pthread_self(), "blank lines");
      try {
        blank_scan = BlankLines::scan(file, scan_stop);
      } catch (const std::exception&) {
        blank_scan = {};  // Save then writes the program without them
      }
    });
    try {
      // Only a regular file of a bounded size is read, never a named pipe or a device (the
      // window's check of the name may be out of date by now), and a stop (another load, the
      // window closing) ends the reading and the analysis.
      const StopCheck stopped = [&stop] { return stop.stop_requested() || tolvane_quitting; };
      double last_message = 0;
      program->load_file(file, home, [&](GCode& g, size_t layer) {
        if (stop.stop_requested() || tolvane_quitting) throw std::runtime_error(TR("The load was stopped."));
        const double now = now_seconds();
        if (now - last_message < LOAD_MESSAGE_PERIOD) return;
        last_message = now;
        // the parser holds the program's lock here: read the finished layer, not the program
        const Layer& finished = g.all_layers[layer];
        const size_t lines = finished.empty() ? 0 : finished.record_id(finished.size() - 1) + 1;
        std::string message =
            fmt::format(fmt::runtime(TR("Loading {}: {} layers loaded ({} lines)")), name, layer + 1, lines);
        {
          std::lock_guard lock(loading_message_mutex_);
          loading_gcode_message = message;
        }
        after_command([this, message] { SetStatusText(gui::to_wx(message)); });
      }, stopped);
      if (program->size() == 0) throw std::runtime_error(TR("the file holds no G-code"));
      ok = true;
      blank_reader.join();
      if (!stop.stop_requested() && !tolvane_quitting) blanks = BlankLines::match(blank_scan, program);
    } catch (const std::exception& e) {
      if (!stop.stop_requested() && !tolvane_quitting)
        logError(fmt::format(fmt::runtime(TR("Could not load {}: {}")), file, e.what()));
      program->cancel_view(e.what());
    }
    if (stop.stop_requested() || tolvane_quitting) return;
    after_command([this, file, program, ok, generation, blanks] {
      if (ok && generation == load_generation_) loaded_blank_lines_ = blanks;
      post_gcode_load(file, program, ok, generation);
    });
  });
}

std::string TolvaneWindow::loading_message() {
  // Returns a copy made under the lock, because the loader thread replaces the string while it
  // parses.
  std::lock_guard lock(loading_message_mutex_);
  return loading_gcode_message;
}

void TolvaneWindow::stop_load() {
  if (load_thread_.joinable()) {
    load_thread_.request_stop();
    load_thread_.join();
  }
}

void TolvaneWindow::post_gcode_load(const std::string& file, std::shared_ptr<GCode> program, bool ok,
                                    uint64_t generation) {
  if (generation != load_generation_) return;  // a newer load took its place
  loading_gcode = false;
  if (ok) {
    drop_excluder();  // it was the previous program's
    fgcode = program;
    print_source = program;
    filename = file;
    loaded_program_ = program;
    loaded_lines_ = program->size();
    SetTitle(gui::to_wx(fmt::format(fmt::runtime(TR("Tolvane - {}")), base_name(file))));
    std::string message = fmt::format(fmt::runtime(TR("Loaded {}, {} lines")), file, program->size());
    log(message);
    SetStatusText(gui::to_wx(message));
    if (save_item) save_item->Enable(true);
    gui::return_freed_memory();  // the previous program has just been let go
  } else {
    SetStatusText(TR("The file could not be loaded; the previous one stays loaded."));
    // the viewers show the program that stays loaded again (or nothing)
    if (auto previous = fgcode.get()) {
      start_viz_thread(previous);
    } else {
      stop_viz_thread();
      viz_program_.reset();
      for (gui::BaseViz* viewer : {gviz, gwindow_ ? &gwindow_->p() : nullptr})
        if (viewer) viewer->clear();
    }
  }
  if (loadbtn) loadbtn->SetLabel(TR("Load File"));
  update_print_controls();
  if (ok) output_gcode_stats(*program);
}

double TolvaneWindow::calculate_remaining_filament(double length, int extruder) {
  double remaining = spool_manager->getRemainingFilament(extruder) - length;
  if (remaining < 1000.0) {
    log("\n" +
        fmt::format(fmt::runtime(TR("WARNING: Currently loaded spool for extruder {} will likely run out of filament "
                                    "during the print.")),
                    extruder) +
        "\n");
  }
  return remaining;
}

void TolvaneWindow::output_gcode_stats(const GCode& program) {
  spool_manager->refresh();
  log(fmt::format(fmt::runtime(TR("{} of filament used in this print")),
                  format_length(program.filament_length.value_or(0))));
  const auto& per_tool = program.filament_length_multi;
  if (per_tool.size() > 1) {
    for (size_t i = 0; i < per_tool.size(); ++i) {
      if (auto spool = spool_manager->getSpoolName(int(i))) {
        double remaining = calculate_remaining_filament(per_tool[i], int(i));
        log(fmt::format(fmt::runtime(TR("- Extruder {}: {:0.02f}mm from spool '{}' ({:.2f}mm will remain)")), i,
                        per_tool[i], *spool, remaining));
      } else {
        log(fmt::format(fmt::runtime(TR("- Extruder {}: {:0.02f}mm")), i, per_tool[i]));
      }
    }
  } else if (auto spool = spool_manager->getSpoolName(0)) {
    log(fmt::format(fmt::runtime(TR("Using spool '{}' ({} of filament will remain)")), *spool,
                    format_length(calculate_remaining_filament(program.filament_length.value_or(0), 0))));
  }
  // a spool that cannot hold out to the end: by how much, as the print's start will ask
  for (const SpoolShortfall& s : spool_manager->shortfalls(
           filament_per_extruder(per_tool, program.filament_length.value_or(0))))
    log(shortfall_message(s));
  log(TR("The print goes:"));
  auto v = [](const std::optional<double>& x) { return x.value_or(0); };
  log(fmt::format(fmt::runtime(TR("- from {:.2f} mm to {:.2f} mm in X and is {:.2f} mm wide")), v(program.xmin),
                  v(program.xmax), v(program.width)));
  log(fmt::format(fmt::runtime(TR("- from {:.2f} mm to {:.2f} mm in Y and is {:.2f} mm deep")), v(program.ymin),
                  v(program.ymax), v(program.depth)));
  log(fmt::format(fmt::runtime(TR("- from {:.2f} mm to {:.2f} mm in Z and is {:.2f} mm high")), v(program.zmin),
                  v(program.zmax), v(program.height)));
  auto [layers, duration] = program.estimate_duration();
  log(fmt::format(fmt::runtime(TR("Estimated duration: {} layers, {}")), layers, format_duration(double(duration))));
}

// ---------------------------------------------------------------------------------------------
// Saving

void TolvaneWindow::savefile() {
  // The local shared pointer keeps this program alive while the dialog is open, even if a load
  // finishes meanwhile.
  auto program = fgcode.get();
  if (!program) return;
  std::string folder = settings.get_string("last_file_path");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) folder = ".";
  wxFileDialog dialog(this, TR("Save as"), gui::to_wx(folder), "",
                      gui::to_wx(std::string(TR("GCODE files (*.gcode;*.gco;*.g)")) + "|*.gcode;*.gco;*.g|" +
                                 TR("All Files (*.*)") + "|*.*"),
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (dialog.ShowModal() != wxID_OK) return;
  // With 1000 lines loaded and 3 sent during a print, 1000 are written. A program that did not
  // come from the window's own load has no recorded count and is written whole.
  save_program(*program, gui::from_wx(dialog.GetPath()), program == loaded_program_ ? loaded_lines_ : program->size());
}

// The program as it was loaded (lines `send` appended during a print are not part of the file),
// saved atomically, so a crash never leaves half a file.
// The blank lines of the file go back where they were (the program keeps none).
bool TolvaneWindow::save_program(const GCode& program, const std::string& path, size_t count) {
  const BlankLines* blanks = nullptr;
  if (loaded_blank_lines_ && loaded_blank_lines_->program.lock().get() == &program) blanks = loaded_blank_lines_.get();
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const LineRecord& record = program.lines(i);
    if (blanks) text.append(blanks->count_before(record), '\n');
    std::string_view raw = record.raw();
    text.append(raw.data(), raw.size());
    if (i + 1 < count) text += '\n';
  }
  if (blanks && count > 0) text.append(blanks->after_last, '\n');
  if (std::error_code err = save_file_atomically(path, text)) {
    logError(fmt::format(fmt::runtime(TR("Could not save {}: {}")), path, err.message()));
    return false;
  }
  log(fmt::format(fmt::runtime(TR("G-Code successfully saved to {}")), path));
  return true;
}

}  // namespace ambrel
