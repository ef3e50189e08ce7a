// The main window's menu bar (File, Tools, Advanced, Settings, Help) and what its items open:
// the options dialog, the projector's control window, the about box; and the window as the host
// of the tool windows (gui/tools/tool_host.hpp).
#include "ambrel/gui/tolvane.hpp"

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

wxMenuItem* TolvaneWindow::add_menu_item(wxMenu* menu, const std::string& label, const std::string& help,
                                         std::function<void()> action, int id) {
  wxMenuItem* item = menu->Append(id, gui::to_wx(label), gui::to_wx(help));
  menu_actions_[item->GetId()] = [action](wxCommandEvent&) { action(); };
  return item;
}

wxMenuItem* TolvaneWindow::add_check_item(wxMenu* menu, const std::string& label, const std::string& help,
                                          bool checked, std::function<void(bool)> action) {
  wxMenuItem* item = menu->AppendCheckItem(wxID_ANY, gui::to_wx(label), gui::to_wx(help));
  item->Check(checked);
  menu_actions_[item->GetId()] = [action](wxCommandEvent& event) { action(event.IsChecked()); };
  return item;
}

// The menu bar, rebuilt with every layout. Tools built in files of their own add their items
// through the add_*_menu_item places, so each sits where it belongs in its menu.
void TolvaneWindow::create_menu() {
  wxMenuBar* bar = GetMenuBar();
  if (!bar) bar = new wxMenuBar();
  // The items' actions by id, looked up by one handler of the frame: the ids of a menu bar
  // taken down are free for the next one's items, so no action of an old item may stay bound.
  menu_actions_.clear();
  if (!menu_dispatch_bound_) {
    menu_dispatch_bound_ = true;
    Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
      auto it = menu_actions_.find(event.GetId());
      if (it == menu_actions_.end()) {
        event.Skip();
        return;
      }
      auto action = it->second;  // an action may rebuild the menu bar
      gui::run_handler([&] { action(event); });
    });
  }

  auto* file = new wxMenu();
  add_menu_item(file, TR("&Open...\tCtrl+O"), TR(" Open file"), [this] { loadfile(); }, wxID_OPEN);
  // not the toolkit's stock Save item, which would bring an accelerator of its own
  save_item = add_menu_item(file, TR("&Save..."), TR(" Save file"), [this] { savefile(); });
  save_item->Enable(bool(loaded_program_));
  recent_menu_ = new wxMenu();
  recent_menu_->Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
    auto it = recent_ids_.find(event.GetId());
    if (it == recent_ids_.end()) return;
    std::string path = it->second;
    gui::run_handler([this, path] { open_file(path); });
  });
  fill_recent_menu();
  file->AppendSubMenu(recent_menu_, gui::to_wx(TR("&Recent Files")));
  add_menu_item(file, TR("Clear console\tCtrl+L"), TR(" Clear output console"), [this] { clear_log(); });
  // a blocking command (a wait for the printer, a script line) can always be ended from here
  stop_item = add_menu_item(file, TR("&Stop command\tEsc"), TR(" Stop the command that is running"),
                            [this] { stop_command(); }, wxID_STOP);
  file->AppendSeparator();
  // the platform's standard exit item, with its standard accelerator
  add_menu_item(file, TR("E&xit\tCtrl+Q"), TR(" Closes the Window"), [this] { Close(); }, wxID_EXIT);
  bar->Append(file, gui::to_wx(TR("&File")));

  auto* tools = new wxMenu();
  add_edit_menu_item(tools);
  add_menu_item(tools, TR("Plater"), TR(" Compose 3D models into a single plate"), [this] { plate(); });
  add_menu_item(tools, TR("G-Code Plater"), TR(" Compose G-Codes into a single plate"), [this] { plate_gcode(); });
  add_excluder_menu_item(tools);
  add_menu_item(tools, TR("Projector"), TR(" Project slices"), [this] { project(); });
  add_spool_menu_item(tools);
  bar->Append(tools, gui::to_wx(TR("&Tools")));

  auto* advanced = new wxMenu();
  recover_item =
      add_menu_item(advanced, TR("Recover"),
                    TR(" Recover previous print after a disconnect (homes X, Y, restores Z and E status)"),
                    [this] { recover(); });
  recover_item->Enable(false);
  bar->Append(advanced, gui::to_wx(TR("&Advanced")));

  add_slicer_menu(bar);

  auto* options = new wxMenu();
  macros_menu = new wxMenu();
  add_menu_item(macros_menu, TR("<&New...>"), "", [this] { new_macro(); });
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
  options->AppendSubMenu(macros_menu, gui::to_wx(TR("&Macros")));
  add_menu_item(options, TR("&Options"), TR(" Options dialog"), [this] { show_options(); }, wxID_PREFERENCES);
  add_slicing_settings_menu_item(options);
  debug_item = add_check_item(options, TR("Debug communications"),
                              TR("Print all G-code sent to and received from the printer."), p->loud,
                              [this](bool checked) { set_verbose_communications(checked); });
  autoscroll_item = add_check_item(options, TR("Don't autoscroll"),
                                   TR("Disables automatic scrolling of the console when new text is added"),
                                   autoscrolldisable, [this](bool checked) { set_autoscrolldisable(checked); });
  bar->Append(options, gui::to_wx(TR("&Settings")));
  update_macros_menu();
  if (GetMenuBar() != bar) SetMenuBar(bar);

  auto* help = new wxMenu();
  add_menu_item(help, TR("&About Ambrel"), TR("Show about dialog"), [this] { about(); }, wxID_ABOUT);
  bar->Append(help, gui::to_wx(TR("&Help")));
}

// ---------------------------------------------------------------------------------------------
// The tools the menus open

void TolvaneWindow::plate() {
  log(TR("Plate function activated"));
  gui::make_plater<gui::StlPlaterPanel>(this, *this, gui::plater_options(*this, window_plate_callback(*this)));
}

void TolvaneWindow::plate_gcode() {
  log(TR("G-Code plate function activated"));
  gui::make_plater<gui::GcodePlaterPanel>(this, *this, gui::plater_options(*this, window_plate_callback(*this)));
}

void TolvaneWindow::project() {
  // one control window at a time
  wxWindow* open = wxWindow::FindWindowByName(gui::projector::SettingsFrame::kName, this);
  if (open && !open->IsBeingDeleted() && !wxPendingDelete.Member(open)) {
    open->Raise();
    return;
  }
  new gui::projector::SettingsFrame(this, *this);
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
  macro_names_.clear();
  for (const auto& entry : list) macro_names_.push_back(entry.first);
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
  std::string name = ask_macro_name();
  if (!name.empty()) post_task([this, name] { edit_macro(name); });
  return name;
}

std::string TolvaneWindow::ask_macro_name() {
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
  return field->GetValue().ToStdString(wxConvUTF8);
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
    // Opened from a modal dialog (the custom button dialog's "..."), the editor is modal in its
    // turn: that dialog's hold on the pointer and the keys would leave it unusable otherwise.
    for (wxWindow* top : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<wxDialog*>(top); dialog && dialog != editor && dialog->IsModal()) {
        editor->ShowModal();
        break;
      }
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
  // Escape can be pressed at any time; with no command running it neither logs nor interrupts.
  if (!command_running()) return;
  log(TR("Stopping the running command."));
  interrupt_command();
}

void TolvaneWindow::show_options() {
  // The dialog passes the names of the changed settings to on_settings_change, which lets the
  // window react to those alone.
  gui::TolvaneOptions(*this, this, [this](const std::vector<std::string>& changed) { on_settings_change(changed); });
}

wxAboutDialogInfo TolvaneWindow::about_info() {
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
  return info;
}

void TolvaneWindow::about() { wxAboutBox(about_info(), this); }

}  // namespace ambrel
