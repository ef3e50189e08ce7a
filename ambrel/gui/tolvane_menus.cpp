// The main window's menu bar (File, Tools, Advanced, Settings, Help) and what its items open:
// the options dialog, the projector's control window, the about box; and the window as the host
// of the tool windows (gui/tools/tool_host.hpp).
#include "ambrel/gui/tolvane.hpp"

#include <wx/aboutdlg.h>
#include <wx/statline.h>

#include <cctype>

#include <fmt/format.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/gui/platers/gcode_plater.hpp"
#include "ambrel/gui/platers/stl_plater.hpp"
#include "ambrel/gui/projector/settingsframe.hpp"
#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/tools/macro_text.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

namespace {

// What a plater hands the window: the plated file is logged and loaded, and the tabbed layouts
// show their "Status" page with the preview.
gui::PlateCallback window_plate_callback(TolvaneWindow& window) {
  gui::PlateCallback load = gui::load_plate_callback(window);
  return [&window, load](const std::string& path) {
    load(path);
    if (window.notebook && window.notebook->GetPageCount() > 1) window.notebook->SetSelection(1);
  };
}

}  // namespace

wxWindow* TolvaneWindow::make_plater_page(wxWindow* parent, bool gcode) {
  gui::PlaterOptions options = gui::plater_options(*this, window_plate_callback(*this));
  gui::PlaterPanel* page = nullptr;
  if (gcode)
    page = new gui::GcodePlaterPanel(parent, *this, std::move(options));
  else
    page = new gui::StlPlaterPanel(parent, *this, std::move(options));
  registerPanel(page);
  return page;
}

void TolvaneWindow::create_menu() {
  wxMenuBar* bar = GetMenuBar();
  if (!bar) {
    bar = new wxMenuBar();
    SetMenuBar(bar);
  }
  auto bind = [this](wxMenuItem* item, std::function<void(wxCommandEvent&)> action) {
    Bind(
        wxEVT_MENU, [this, action](wxCommandEvent& event) { gui::run_handler([&] { action(event); }); }, item->GetId());
  };

  auto* file = new wxMenu();
  bind(file->Append(wxID_OPEN, TR("&Open...\tCtrl+O"), TR(" Open file")), [this](wxCommandEvent&) { loadfile(); });
  save_item = file->Append(wxID_SAVE, TR("&Save..."), TR(" Save file"));
  bind(save_item, [this](wxCommandEvent&) { savefile(); });
  save_item->Enable(bool(loaded_program_));
  recent_menu_ = new wxMenu();
  recent_menu_->Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
    auto it = recent_ids_.find(event.GetId());
    if (it == recent_ids_.end()) return;
    std::string path = it->second;
    gui::run_handler([this, path] { open_file(path); });
  });
  fill_recent_menu();
  file->AppendSubMenu(recent_menu_, TR("&Recent Files"));
  bind(file->Append(wxID_ANY, TR("Clear console\tCtrl+L"), TR(" Clear output console")),
       [this](wxCommandEvent&) { clear_log(); });
  stop_item = file->Append(wxID_STOP, TR("&Stop command\tEsc"), TR(" Stop the command that is running"));
  bind(stop_item, [this](wxCommandEvent&) { stop_command(); });
  file->AppendSeparator();
  bind(file->Append(wxID_EXIT, TR("E&xit"), TR(" Closes the Window")), [this](wxCommandEvent&) { Close(); });
  bar->Append(file, TR("&File"));

  auto* tools = new wxMenu();
  bind(tools->Append(wxID_ANY, TR("Plater"), TR(" Compose 3D models into a single plate")), [this](wxCommandEvent&) {
    log(TR("Plate function activated"));
    gui::make_plater<gui::StlPlaterPanel>(this, *this, gui::plater_options(*this, window_plate_callback(*this)));
  });
  bind(tools->Append(wxID_ANY, TR("G-Code Plater"), TR(" Compose G-Codes into a single plate")),
       [this](wxCommandEvent&) {
         log(TR("G-Code plate function activated"));
         gui::make_plater<gui::GcodePlaterPanel>(this, *this,
                                                 gui::plater_options(*this, window_plate_callback(*this)));
       });
  bind(tools->Append(wxID_ANY, TR("Projector"), TR(" Project slices")), [this](wxCommandEvent&) {
    // one control window at a time
    wxWindow* open = wxWindow::FindWindowByName(gui::projector::SettingsFrame::kName, this);
    if (open && !open->IsBeingDeleted() && !wxPendingDelete.Member(open)) {
      open->Raise();
      return;
    }
    new gui::projector::SettingsFrame(this, *this);
  });
  bar->Append(tools, TR("&Tools"));

  auto* advanced = new wxMenu();
  recover_item = advanced->Append(wxID_ANY, TR("Recover"),
                                  TR(" Recover previous print after a disconnect (homes X, Y, restores Z and E status)"));
  bind(recover_item, [this](wxCommandEvent&) { recover(); });
  recover_item->Enable(false);
  bar->Append(advanced, TR("&Advanced"));

  auto* options = new wxMenu();
  macros_menu = new wxMenu();
  bind(macros_menu->Append(wxID_ANY, TR("<&New...>")), [this](wxCommandEvent&) { new_macro(); });
  macros_menu->Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
    auto it = macro_items_.find(e.GetId());
    if (it == macro_items_.end()) {
      e.Skip();
      return;
    }
    std::string name = it->second.first;
    // the definition as it is when the command thread gets there
    post_task([this, name] {
      auto found = macros.find(name);
      start_macro(name, found == macros.end() ? "" : found->second);
    });
  });
  options->AppendSubMenu(macros_menu, TR("&Macros"));
  bind(options->Append(wxID_PREFERENCES, TR("&Options"), TR(" Options dialog")),
       [this](wxCommandEvent&) { show_options(); });
  debug_item = options->AppendCheckItem(wxID_ANY, TR("Debug communications"),
                                        TR("Print all G-code sent to and received from the printer."));
  debug_item->Check(p->loud);
  bind(debug_item, [this](wxCommandEvent& e) { set_verbose_communications(e.IsChecked()); });
  autoscroll_item = options->AppendCheckItem(wxID_ANY, TR("Don't autoscroll"),
                                             TR("Disables automatic scrolling of the console when new text is added"));
  autoscroll_item->Check(autoscrolldisable);
  bind(autoscroll_item, [this](wxCommandEvent& e) { set_autoscrolldisable(e.IsChecked()); });
  bar->Append(options, TR("&Settings"));
  update_macros_menu();

  auto* help = new wxMenu();
  bind(help->Append(wxID_ABOUT, TR("&About Ambrel"), TR("Show about dialog")), [this](wxCommandEvent&) { about(); });
  bar->Append(help, TR("&Help"));
}

// ---------------------------------------------------------------------------------------------
// Macros: written in the editor; stored, compiled and saved by the console on its thread

std::vector<std::pair<std::string, std::string>> TolvaneWindow::macro_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, definition] : macros) list.emplace_back(name, definition);
  return list;
}

void TolvaneWindow::update_macros_menu() { fill_macros_menu(macro_list()); }

void TolvaneWindow::fill_macros_menu(const std::vector<std::pair<std::string, std::string>>& list) {
  if (!macros_menu) return;
  // the first item, "<&New...>", stays
  while (macros_menu->GetMenuItemCount() > 1) macros_menu->Destroy(macros_menu->FindItemByPosition(1));
  macro_items_.clear();
  for (const auto& entry : list) {
    wxMenuItem* item = macros_menu->Append(wxID_ANY, wxString::FromUTF8(entry.first));
    macro_items_[item->GetId()] = entry;
  }
}

std::string TolvaneWindow::new_macro() {
  wxDialog dialog(this, wxID_ANY, wxString::FromUTF8(TR("Enter macro name")));
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(&dialog, wxID_ANY, wxString::FromUTF8(TR("Macro name:"))), 0,
           wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* field = new wxTextCtrl(&dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  field->SetMinSize(wxSize(field->GetTextExtent("Default Long Macro Name").GetWidth() + 20, -1));
  field->Bind(wxEVT_TEXT_ENTER, [&dialog](wxCommandEvent&) { dialog.EndModal(wxID_OK); });
  row->Add(field, 1, wxEXPAND | wxALL, 5);
  top->Add(row, 0, wxEXPAND);
  top->Add(new wxStaticLine(&dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  top->Add(dialog.CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 5);
  dialog.SetSizerAndFit(top);
  field->SetFocus();
  if (dialog.ShowModal() != wxID_OK) return "";
  std::string name = field->GetValue().ToStdString(wxConvUTF8);
  if (!name.empty()) post_task([this, name] { edit_macro(name); });
  return name;
}

std::optional<std::string> TolvaneWindow::edit_macro(const std::string& name) {
  if (name.empty()) {
    after_command([this] { new_macro(); });
    return std::string();
  }
  std::string old;
  if (auto found = macros.find(name); found != macros.end()) {
    old = found->second;
  } else {
    for (unsigned char c : name) {
      if (!(std::isalnum(c) && c < 0x80) && c != '_') {
        logError(TR("Macro name may contain only ASCII alphanumeric symbols and underscores"));
        return std::nullopt;
      }
    }
    if (is_builtin(name)) {
      logError(TR("Name '"), name, TR("' is being used by built-in command"));
      return std::nullopt;
    }
  }
  start_macro(name, old);
  return name;
}

void TolvaneWindow::start_macro(const std::string& name, const std::string& old) {
  if (processing_rc) {
    larrick::start_macro(name, old);
    return;
  }
  after_command([this, name, old] {
    auto* editor = new gui::MacroEditor(name, old, [this, name, old](const std::string& result) {
      gui::MacroEditActions actions;
      actions.ask_erase = [this] { return ask_erase_macro ? ask_erase_macro(this) : gui::ask_erase_macro(this); };
      actions.erase = [this](const std::string& n) { post_task([this, n] { delete_macro(n); }); };
      actions.define = [this](const std::string& n, const std::string& definition) {
        post_task([this, n, definition] {
          set_macro_being_defined(n, definition);
          end_macro();
        });
      };
      actions.report = [this](const std::string& text) { log(text); };
      gui::finish_macro_edit(name, old, result, actions);
    });
    macro_editor = editor;
    editor->Show();
  });
}

void TolvaneWindow::end_macro() {
  larrick::end_macro();
  after_command([this, list = macro_list()] { fill_macros_menu(list); });
}

void TolvaneWindow::delete_macro(const std::string& name) {
  larrick::delete_macro(name);
  after_command([this, list = macro_list()] { fill_macros_menu(list); });
}

// ---------------------------------------------------------------------------------------------
// The tool host

void TolvaneWindow::save_setting(const std::string& name, const std::string& value) { set(name, value); }

bool TolvaneWindow::send_line(const std::string& line) {
  if (!p->online) return false;
  p->send_now(line);
  return true;
}

bool TolvaneWindow::printer_online() const { return p->online; }
bool TolvaneWindow::printer_printing() const { return p->printing; }
bool TolvaneWindow::printer_paused() const { return paused; }

void TolvaneWindow::load_file(const std::string& path) { open_file(path); }

void TolvaneWindow::show_status(const std::string& text) {
  if (wxIsMainThread())
    SetStatusText(gui::to_wx(text));
  else
    after_command([this, text] { SetStatusText(gui::to_wx(text)); });
}

void TolvaneWindow::report(const std::string& text) { log(text); }
void TolvaneWindow::report_error(const std::string& text) { logError(text); }

void TolvaneWindow::stop_command() {
  if (!command_running()) return;
  log(TR("Stopping the running command."));
  interrupt_command();
}

void TolvaneWindow::show_options() {
  gui::TolvaneOptions(*this, this, [this](const std::vector<std::string>& changed) { on_settings_change(changed); });
}

void TolvaneWindow::about() {
  wxAboutDialogInfo info;
  // the program's picture (tolvane.png, the frame's icon) at its own size: asked for an icon
  // of the system's icon size, which it is not, the frame answers none and the box shows a
  // broken image
  if (wxIcon icon = gui::largest_icon(GetIcons()); icon.IsOk()) info.SetIcon(icon);
  info.SetName("Ambrel");
  info.SetVersion(HASPEN_VERSION);
  info.SetDescription(
      gui::to_wx(std::string(TR("Ambrel is a host for 3D printers and other CNC machines driven by G-code.")) + "\n\n" +
                 fmt::format(fmt::runtime(TR("{:.2f}mm of filament have been extruded during prints")),
                             settings.get_double("total_filament_used"))));
  info.SetCopyright("(C) 2026 The Ambrel developers");
  info.SetLicence(
      TR("Ambrel is free software: you can redistribute it and/or modify it under the terms of the "
         "GNU General Public License, version 3 or later."));
  info.AddDeveloper("The Ambrel developers");
  wxAboutBox(info, this);
}

}  // namespace ambrel
