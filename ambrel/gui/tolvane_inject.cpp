// The main window's side of the viewers' Inject and Edit tools and of Tools > Edit...: the layer
// dialogs open on the loaded program, and what they save changes it in place, so the next print
// sends the changed program; the viewers are fed the changed program again.
//
// The program is changed on the GUI thread, which owns it once loaded (Save reads it there too).
// A print that streams the program walks its flat index, which every edit moves: the edit is
// refused while the program is printed or its print paused, and the print core holds off a
// start or resume of a print for as long as an edit runs. A print of it cut off by a lost link
// refuses edits as well, since Recover would go on at a line index the edit moved.
#include <wx/menu.h>
#include <wx/slider.h>

#include <fmt/format.h>

#include "ambrel/base/files.hpp"
#include "ambrel/gui/tolvane.hpp"
#include "ambrel/gui/tools/injector.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/viz/gcview.hpp"
#include "ambrel/gui/viz/gviz.hpp"
#include "ambrel/gui/viz/gvizwindow.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

namespace {

std::string printed_refusal() {
  return TR("The file is being printed or its print is paused: its G-code cannot be changed until the print is "
            "stopped.");
}

}  // namespace

void TolvaneWindow::set_layer_hooks() {
  gui::LayerHook inject_hook = [this](std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer) {
    injector(std::move(gcode), viz_layer, layer);
  };
  gui::LayerHook edit_hook = [this](std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer) {
    injector_edit(std::move(gcode), viz_layer, layer);
  };
  auto give = [&](auto* viewer) {
    if (!viewer) return;
    viewer->inject_hook = inject_hook;
    viewer->editlayer_hook = edit_hook;
  };
  give(dynamic_cast<gui::Gviz*>(gviz));
  give(dynamic_cast<gui::GcodeViewPanel*>(gviz));
  if (auto* frame = dynamic_cast<gui::GvizWindow*>(gwindow_.get())) give(&frame->p());
  if (auto* frame = dynamic_cast<gui::GcodeViewFrame*>(gwindow_.get())) give(frame->glpanel);
}

std::optional<std::string> TolvaneWindow::program_edit_refusal(const GCode& program) const {
  if ((p->printing || p->paused) && p->mainqueue().get() == &program) return printed_refusal();
  if (auto state = predisconnect.get(); state && state->predisconnect_mainqueue.get() == &program)
    return std::string(TR("A print of this file was cut off and Recover can still resume it: its G-code cannot be "
                          "changed meanwhile."));
  return std::nullopt;
}

void TolvaneWindow::refuse_edit(const std::string& reason) {
  logError(reason);
  SetStatusText(gui::to_wx(reason));
}

std::shared_ptr<GCode> TolvaneWindow::editable_program(const std::shared_ptr<const GCode>& shown) {
  std::shared_ptr<GCode> program = fgcode.get();
  if (!program || program.get() != shown.get()) {
    refuse_edit(TR("The viewer does not show the loaded file (is a file still loading?): its G-code cannot be "
                   "changed now."));
    return nullptr;
  }
  return program;
}

// ---------------------------------------------------------------------------------------------
// The layer dialogs

void TolvaneWindow::injector(std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer_idx) {
  auto program = editable_program(gcode);
  if (!program) return;
  if (auto refusal = program_edit_refusal(*program)) return refuse_edit(*refusal);
  open_layer_dialog(false, program, viz_layer, layer_idx,
                    gui::injector_title(viz_layer, gui::layer_z(*program, layer_idx)), {});
}

void TolvaneWindow::injector_edit(std::shared_ptr<const GCode> gcode, int viz_layer, size_t layer_idx) {
  auto program = editable_program(gcode);
  if (!program) return;
  if (auto refusal = program_edit_refusal(*program)) return refuse_edit(*refusal);
  open_layer_dialog(true, program, viz_layer, layer_idx,
                    gui::injector_edit_title(viz_layer, gui::layer_z(*program, layer_idx)),
                    gui::layer_lines(*program, layer_idx));
}

void TolvaneWindow::open_layer_dialog(bool rewrite, std::weak_ptr<GCode> weak, int viz_layer, size_t layer_idx,
                                      const std::string& title, const std::vector<std::string>& lines) {
  wxWeakRef<TolvaneWindow> self(this);
  layer_editor = gui::open_layer_editor(
      title, lines, [self, rewrite, weak, viz_layer, layer_idx, title](const std::vector<std::string>& saved) {
        if (!self || self->closing_) return;
        auto program = weak.lock();
        if (!program || program != self->fgcode.get()) {
          self->refuse_edit(TR("The file was loaded again, or another one, while the dialog was open: its lines were "
                               "not put into it."));
          return;
        }
        const bool applied = rewrite ? self->rewritelayer(program, viz_layer, layer_idx, saved)
                                     : self->inject(program, viz_layer, layer_idx, saved);
        if (!applied) self->open_layer_dialog(rewrite, program, viz_layer, layer_idx, title, saved);
      });
}

bool TolvaneWindow::inject(const std::shared_ptr<GCode>& gcode, int viz_layer, size_t layer_idx,
                           const std::vector<std::string>& toadd) {
  return edit_program(gcode, [&] { return gui::inject(*gcode, viz_layer, layer_idx, toadd) > 0; });
}

bool TolvaneWindow::rewritelayer(const std::shared_ptr<GCode>& gcode, int viz_layer, size_t layer_idx,
                                 const std::vector<std::string>& toadd) {
  return edit_program(gcode, [&] { return gui::rewritelayer(*gcode, viz_layer, layer_idx, toadd).has_value(); });
}

bool TolvaneWindow::edit_program(const std::shared_ptr<GCode>& program, const std::function<bool()>& edit) {
  std::optional<std::string> refusal;
  bool changed = false;
  const size_t before = program->size();
  const bool ran = p->edit_unless_streamed(*program, [&] {
    // asked again under the print core's guard: no print of it starts or resumes meanwhile
    if ((refusal = program_edit_refusal(*program))) return;
    try {
      changed = edit();
    } catch (const std::exception& e) {
      logError(e.what());
    }
  });
  if (!ran) refusal = printed_refusal();
  if (refusal) {
    refuse_edit(*refusal);
    return false;
  }
  if (!changed) return true;
  // Save writes the file's lines, which now include the edit's (but still not those `send` added
  // during a print, which come after them all)
  if (program == loaded_program_)
    loaded_lines_ = size_t(int64_t(loaded_lines_) + int64_t(program->size()) - int64_t(before));
  // the viewers draw the republished layers (unless they already show another file's load), and
  // the separate one goes back to the layer it showed
  if (viz_program_ != program) return true;
  auto* frame = dynamic_cast<gui::GvizBaseFrame*>(gwindow_.get());
  const int shown = frame && frame->layerslider() ? frame->layerslider()->GetValue() : -1;
  start_viz_thread(program, [this, shown] {
    // after the viewer's own steps at the end of its load (its slider's new range among them)
    CallAfter([this, shown] {
      auto* frame = dynamic_cast<gui::GvizBaseFrame*>(gwindow_.get());
      wxSlider* slider = frame ? frame->layerslider() : nullptr;
      if (closing_ || !slider || shown < slider->GetMin() || shown > slider->GetMax()) return;
      slider->SetValue(shown);
      wxCommandEvent event(wxEVT_SLIDER, slider->GetId());
      gui::run_handler([&] { frame->process_slider(event); });
    });
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tools > Edit...

void TolvaneWindow::add_edit_menu_item(wxMenu* tools) {
  add_menu_item(tools, TR("&Edit..."), TR(" Edit open file"), [this] { edit_file(); });
}

void TolvaneWindow::edit_file() {
  const auto file = filename.get();
  const auto program = fgcode.get();
  if (!file || !program) {
    SetStatusText(TR("No file loaded. Please use load first."));
    return;
  }
  if (auto refusal = program_edit_refusal(*program)) return refuse_edit(*refusal);
  const size_t count = program == loaded_program_ ? loaded_lines_ : program->size();
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) lines.emplace_back(program->lines(i).raw());
  open_file_editor(*file, lines);
}

void TolvaneWindow::open_file_editor(const std::string& file, const std::vector<std::string>& lines) {
  wxWeakRef<TolvaneWindow> self(this);
  layer_editor = new gui::MacroEditor(file, lines, [self, file](const std::vector<std::string>& saved) {
    if (!self || self->closing_) return;
    // the file's program may have started printing while the editor was open
    if (auto program = self->fgcode.get(); program && self->filename.get() == file) {
      if (auto refusal = self->program_edit_refusal(*program)) {
        self->refuse_edit(*refusal);
        self->open_file_editor(file, saved);
        return;
      }
    }
    std::string text;
    for (size_t i = 0; i < saved.size(); ++i) {
      if (i) text += '\n';
      text += saved[i];
    }
    if (std::error_code err = save_file_atomically(file, text)) {
      self->logError(fmt::format(fmt::runtime(TR("Could not save {}: {}")), file, err.message()));
      self->open_file_editor(file, saved);
      return;
    }
    self->after_command([self, file] {
      if (self) self->load_gcode_async(file);
    });
  });
}

}  // namespace ambrel
