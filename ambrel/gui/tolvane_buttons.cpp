// The main window's custom buttons: button lines from the rc file or the command entry, the strip
// under the viewer (or beside the controls), clicks, context menus, moving, dragging one button
// onto another, the button dialog, removal, and the legacy custombtn.txt taken into the rc file.
// The list and the strip belong to the GUI thread; every change writes its rc lines at once.
#include "ambrel/gui/tolvane.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <wx/weakref.h>

#include "ambrel/base/files.hpp"
#include "ambrel/base/paths.hpp"
#include "ambrel/base/utils.hpp"
#include "ambrel/gui/tools/button_edit.hpp"
#include "ambrel/gui/tools/custom_buttons.hpp"
#include "ambrel/gui/widgets.hpp"

namespace fs = std::filesystem;

namespace ambrel {

namespace {

// The "+" button's size, and the room an empty slot keeps in the strip.
const wxSize kPlusSize(35, 18);
// How far (squared, in pixels) the pointer moves before a press on a button becomes a drag.
constexpr int kDragThreshold2 = 30 * 30;
// The largest legacy button file read.
constexpr std::uint64_t kMaxLegacyFileBytes = 1024 * 1024;

// What a strip widget made for a record carries: its number and the record.
struct StripSlot : wxClientData {
  StripSlot(int n, std::shared_ptr<gui::SpecialButton> r) : number(n), record(std::move(r)) {}
  int number;
  std::shared_ptr<gui::SpecialButton> record;
};

StripSlot* slot_of(wxWindow* widget) {
  return widget ? dynamic_cast<StripSlot*>(widget->GetClientObject()) : nullptr;
}

// A label shows '&' as itself, not as a mnemonic.
wxString plain_label(const std::string& text) {
  wxString label = gui::to_wx(text);
  label.Replace("&", "&&");
  return label;
}

// How a strip widget looks: its title and colours.
struct Look {
  wxString label;
  wxColour background, foreground;
};

Look look_of(wxWindow* w) { return {w->GetLabel(), w->GetBackgroundColour(), w->GetForegroundColour()}; }

void show_look(wxWindow* w, const Look& look) {
  w->SetLabel(look.label);
  w->SetBackgroundColour(look.background);
  w->SetForegroundColour(look.foreground);
  w->Refresh();
}

}  // namespace

struct TolvaneWindow::ButtonDrag {
  wxPoint start;         // where the pointer was at the first drag event (screen)
  bool started = false;  // moved far enough on a custom button: the copy follows the pointer
  wxWeakRef<wxWindow> source;
  int number = -1;
  wxWeakRef<wxWindow> copy;
  wxWeakRef<wxWindow> target;
  Look source_look;
  std::map<wxWindow*, Look> looks;  // the remembered looks of the targets the pointer passed
};

// ---------------------------------------------------------------------------------------------
// Button lines and clicks

void TolvaneWindow::define_button(const ButtonLine& line) {
  std::shared_ptr<gui::SpecialButton> record = gui::button_from_line(line);
  if (line.colour && !record->background)
    log_warning(fmt::format(fmt::runtime(TR("Custom button {}: the colour '{}' is not known; it is kept, not shown")),
                            line.number, *line.colour));
  const int number = line.number;
  const bool reload = !processing_rc;
  auto apply = [this, number, record, reload] {
    gui::place_button(custombuttons, number, record);
    if (reload) cbuttons_reload();
  };
  if (wxIsMainThread())
    apply();
  else
    after_command(apply);
}

void TolvaneWindow::process_button(const gui::SpecialButton& record, std::optional<int> number) {
  const std::string command = record.command;
  const int n = number.value_or(-1);
  post_task([this, command, n] {
    cur_button = n;
    try {
      dispatch_line(command);
    } catch (const std::exception& e) {
      cur_button = -1;
      logError(TR("Failed to handle button"));
      log_error(e.what());
      return;
    }
    cur_button = -1;
  });
}

// ---------------------------------------------------------------------------------------------
// The strip

void TolvaneWindow::cbuttons_reload() {
  if (!cbuttonssizer || !cbuttonspanel) return;
  // a drag under way ends with the strip it was on (a button line typed meanwhile)
  if (button_drag_ && button_drag_->copy) button_drag_->copy->Destroy();
  button_drag_.reset();
  for (wxWindow* widget : custombuttons_widgets) {
    cbuttonssizer->Detach(widget);
    if (widget->GetToolTip()) widget->UnsetToolTip();
    widget->Destroy();
  }
  custombuttons_widgets.clear();
  cbuttonssizer->Clear(true);  // the centring spacer
  cbuttonssizer->AddSpacer(0);
  strip_lead_ = 0;
  if (strip_size_bound_.get() != cbuttonspanel) {
    strip_size_bound_ = cbuttonspanel;
    cbuttonspanel->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
      event.Skip();
      after_command([this] { centre_strip(); });
    });
  }
  auto mouse = [this](wxMouseEvent& event) { gui::run_handler([&] { editbutton(event); }); };
  for (size_t i = 0; i <= custombuttons.size(); ++i) {
    wxWindow* widget = nullptr;
    if (i == custombuttons.size()) {
      auto* plus = new wxButton(cbuttonspanel, wxID_ANY, "+", wxDefaultPosition, kPlusSize, wxBU_EXACTFIT);
      plus->SetToolTip(TR("Click to add new custom button"));
      plus->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { gui::run_handler([this] { cbutton_edit(std::nullopt); }); });
      widget = plus;
    } else if (!custombuttons[i]) {
      auto* empty = new wxStaticText(cbuttonspanel, wxID_ANY, "", wxDefaultPosition, kPlusSize);
      widget = empty;
    } else {
      std::shared_ptr<gui::SpecialButton> record = custombuttons[i];
      auto* button = new wxButton(cbuttonspanel, wxID_ANY, plain_label(record->label), wxDefaultPosition,
                                  wxDefaultSize, wxBU_EXACTFIT);
      button->SetToolTip(gui::to_wx(std::string(TR("Execute command: ")) + record->command));
      if (record->background) {
        button->SetBackgroundColour(*record->background);
        if (gui::needs_white_text(*record->background)) button->SetForegroundColour(wxColour("#ffffff"));
      }
      const int number = int(i);
      button->SetClientObject(new StripSlot(number, record));
      button->Bind(wxEVT_BUTTON, [this, button, number, record](wxCommandEvent&) {
        gui::run_handler([&] {
          if (drag_ended_on_ == button) {  // the release that ended a drag
            drag_ended_on_ = nullptr;
            return;
          }
          wxMouseState state = wxGetMouseState();
          if (state.ControlDown() || state.AltDown()) {
            cbutton_menu(number, panel->ScreenToClient(button->GetScreenPosition()));
            return;
          }
          process_button(*record, number);
        });
      });
      for (auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_MOTION})
        button->Bind(type, mouse);
      widget = button;
    }
    cbuttonssizer->Add(widget, 0, wxEXPAND);
    custombuttons_widgets.push_back(widget);
  }
  cbuttonspanel->Layout();
  if (wxWindow* parent = cbuttonspanel->GetParent()) parent->Layout();
  if (wxSizer* containing = cbuttonspanel->GetContainingSizer()) containing->Layout();
  centre_strip();
}

// A strip that fits on one row sits in the middle of its width: the spacer before the buttons
// takes half the room left.
void TolvaneWindow::centre_strip() {
  if (!cbuttonssizer || !cbuttonspanel || cbuttonssizer->GetItemCount() == 0) return;
  int row = 0;
  for (wxWindow* widget : custombuttons_widgets) row += widget->GetEffectiveMinSize().x;
  const int width = cbuttonspanel->GetClientSize().x;
  const int lead = row < width ? (width - row) / 2 : 0;
  if (lead == strip_lead_) return;
  strip_lead_ = lead;
  cbuttonssizer->GetItem(size_t(0))->AssignSpacer(wxSize(lead, 0));
  cbuttonspanel->Layout();
}

// ---------------------------------------------------------------------------------------------
// Context menus, drags

void TolvaneWindow::editbutton(wxMouseEvent& event) {
  auto* source = dynamic_cast<wxWindow*>(event.GetEventObject());
  StripSlot* slot = slot_of(source);
  if (event.RightUp()) {
    const wxPoint at = panel->ScreenToClient(wxGetMousePosition());
    if (slot)
      cbutton_menu(slot->number, at);
    else if (source == panel)
      cbutton_menu(std::nullopt, at);
    return;
  }
  if (event.Dragging() && event.LeftIsDown()) {
    drag_button(event);
    return;
  }
  if (event.LeftUp() && button_drag_) {
    if (button_drag_->started) {
      drag_ended_on_ = button_drag_->source;
      CallAfter([this] { drag_ended_on_ = nullptr; });
      drop_button();
      event.Skip();  // the button lets go of its press
      return;
    }
    button_drag_.reset();
  }
  event.Skip();
}

void TolvaneWindow::drag_button(wxMouseEvent& event) {
  const wxPoint mouse = wxGetMousePosition();
  if (!button_drag_) {
    button_drag_ = std::make_shared<ButtonDrag>();
    button_drag_->start = mouse;
    event.Skip();
    return;
  }
  ButtonDrag& drag = *button_drag_;
  if (!drag.started) {
    const wxPoint moved = mouse - drag.start;
    if (moved.x * moved.x + moved.y * moved.y < kDragThreshold2) {
      event.Skip();
      return;
    }
    auto* source = dynamic_cast<wxWindow*>(event.GetEventObject());
    StripSlot* slot = slot_of(source);
    if (!slot || !slot->record) {
      event.Skip();
      return;
    }
    drag.started = true;
    drag.source = source;
    drag.number = slot->number;
    drag.source_look = look_of(source);
    const wxSize size = source->GetSize();
    // the empty slots become places to drop on, as large as the dragged button
    for (wxWindow* widget : custombuttons_widgets) {
      if (!dynamic_cast<wxStaticText*>(widget)) continue;
      widget->Enable();
      widget->SetLabel("");
      widget->SetFont(wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
      widget->SetForegroundColour(*wxBLACK);
      widget->SetMinSize(size);
    }
    cbuttonspanel->Layout();
    auto* copy = new wxButton(panel, wxID_ANY, drag.source_look.label, panel->ScreenToClient(mouse), size,
                              wxBU_EXACTFIT);
    copy->SetBackgroundColour(drag.source_look.background);
    copy->SetForegroundColour(drag.source_look.foreground);
    copy->Disable();
    copy->Raise();
    drag.copy = copy;
    drag.target = source;
    drag.looks[source] = drag.source_look;
  }
  if (drag.copy) {
    drag.copy->Move(panel->ScreenToClient(mouse));
    wxWeakRef<wxWindow> copy = drag.copy;
    CallAfter([copy] {
      if (copy) copy->Refresh();
    });
  }
  wxWindow* under = nullptr;
  for (wxWindow* widget : custombuttons_widgets)
    if (widget->GetScreenRect().Contains(mouse)) under = widget;
  if (under == drag.target.get()) return;
  // the previous target looks as it did; the new one and the source show the swap
  if (wxWindow* previous = drag.target.get(); previous && previous != drag.source.get())
    show_look(previous, drag.looks[previous]);
  if (under && under != drag.source.get()) {
    if (!drag.looks.count(under)) drag.looks[under] = look_of(under);
    if (drag.source) show_look(drag.source, drag.looks[under]);
    show_look(under, drag.source_look);
  } else if (drag.source) {
    show_look(drag.source, drag.source_look);
  }
  drag.target = under;
}

void TolvaneWindow::drop_button() {
  std::shared_ptr<ButtonDrag> drag = std::move(button_drag_);
  const wxPoint mouse = wxGetMousePosition();
  wxWindow* under = nullptr;
  for (wxWindow* widget : custombuttons_widgets)
    if (widget->GetScreenRect().Contains(mouse)) under = widget;
  if (StripSlot* slot = slot_of(under); slot && slot->number != drag->number) {
    for (int n : gui::swap_buttons(custombuttons, drag->number, slot->number)) cbutton_save(n);
    gui::drop_trailing_empty(custombuttons);
  }
  wxWeakRef<wxWindow> copy = drag->copy;
  after_command([this, copy] {
    if (copy) copy->Destroy();
    cbuttons_reload();
  });
}

void TolvaneWindow::cbutton_menu(std::optional<int> number, wxPoint at) {
  wxMenu menu;
  std::map<int, std::function<void()>> actions;
  auto add = [&](const wxString& label, std::function<void()> action, bool enabled = true) {
    wxMenuItem* item = menu.Append(wxID_ANY, label);
    item->Enable(enabled);
    actions[item->GetId()] = std::move(action);
  };
  if (number && size_t(*number) < custombuttons.size() && custombuttons[size_t(*number)]) {
    const int n = *number;
    const wxString title = plain_label(custombuttons[size_t(n)]->label);
    add(wxString::Format(gui::to_wx(TR("Edit custom button '%s'")), title), [this, n] { cbutton_edit(n); });
    add(gui::to_wx(TR("Move left <<")), [this, n] { cbutton_order(n, -1); }, n > 0);
    add(gui::to_wx(TR("Move right >>")), [this, n] { cbutton_order(n, +1); },
        n < MAX_CUSTOM_BUTTONS - 1 && size_t(n) + 1 < custombuttons.size());
    add(wxString::Format(gui::to_wx(TR("Remove custom button '%s'")), title), [this, n] { cbutton_remove(n); });
  } else {
    add(gui::to_wx(TR("Add custom button")), [this] { cbutton_edit(std::nullopt); });
  }
  // the chosen action runs once the menu is gone
  menu.Bind(wxEVT_MENU, [this, actions](wxCommandEvent& event) {
    auto it = actions.find(event.GetId());
    if (it == actions.end()) return;
    after_command(it->second);
  });
  if (show_button_menu)
    show_button_menu(menu);
  else
    panel->PopupMenu(&menu, at);
}

// ---------------------------------------------------------------------------------------------
// Editing, moving, removing

void TolvaneWindow::cbutton_edit(std::optional<int> number) {
  const int n = number.value_or(gui::new_button_number(custombuttons));
  if (n < 0 || n >= MAX_CUSTOM_BUTTONS) {
    log(TR("Custom button number should be between 0 and 63"));
    return;
  }
  gui::ButtonEditOptions options;
  options.macro_names = macro_names_;
  options.is_builtin = [this](const std::string& name) { return is_builtin(name); };
  options.edit_macro = [this](const std::string& name, std::function<void(const std::string&)> done) {
    const std::string chosen = name.empty() ? ask_macro_name() : name;
    if (chosen.empty()) return;
    post_task([this, chosen, done] {
      std::optional<std::string> opened = edit_macro(chosen);
      if (opened && !opened->empty()) after_command([done, macro = *opened] { done(macro); });
    });
  };
  auto* dialog = new gui::ButtonEdit(this, std::move(options));
  if (number && size_t(n) < custombuttons.size() && custombuttons[size_t(n)]) {
    const gui::SpecialButton& b = *custombuttons[size_t(n)];
    std::optional<wxColour> colour;
    if (auto text = gui::button_colour_text(b)) {
      wxColour c(gui::to_wx(*text));
      if (c.IsOk()) colour = c;
    }
    dialog->set_button(b.label, b.command, colour);
  }
  if (dialog->ShowModal() == wxID_OK) {
    auto record = std::make_shared<gui::SpecialButton>();
    record->label = dialog->title();
    record->command = dialog->command();
    record->custom = true;
    if (auto colour = dialog->colour()) {
      record->background_text = *colour;
      record->background = wxColour(gui::to_wx(*colour));
    }
    gui::place_button(custombuttons, n, record);
    cbutton_save(n);
  }
  wxWeakRef<wxDialog> alive(dialog);
  after_command([this, alive] {
    if (alive) alive->Destroy();
    cbuttons_reload();
  });
}

void TolvaneWindow::cbutton_remove(int number) {
  for (int n : gui::remove_button(custombuttons, number)) cbutton_save(n);
  after_command([this] { cbuttons_reload(); });
}

void TolvaneWindow::cbutton_order(int number, int direction) {
  const int first = direction < 0 ? number - 1 : number;
  for (int n : gui::swap_buttons(custombuttons, first, first + 1)) cbutton_save(n);
  after_command([this] { cbuttons_reload(); });
}

void TolvaneWindow::cbutton_save(int number) {
  const std::string definition = gui::button_rc_definition(custombuttons, number);
  // a text the dialog refused cannot come in another way; should one, no line breaks go in
  if (definition.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    logError(fmt::format(fmt::runtime(TR("Custom button {} was not saved: its text holds a line break")), number));
    return;
  }
  save_in_rc(button_rc_key(number), definition);
}

// ---------------------------------------------------------------------------------------------
// The legacy button file

// custombtn.txt of an earlier release, next to the program, in ~/.ambrel or in the working
// folder (the first found): its buttons become button lines of the rc file when the rc file
// has none, and the file is renamed custombtn.old with a note left in its place. The file read is
// the one renamed, wherever it was found, so that the next start does not read it again.
void TolvaneWindow::migrate_custom_buttons() {
  std::vector<fs::path> places;
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) places.push_back(program.parent_path() / "custombtn.txt");
  places.push_back(fs::path(home_dir()) / ".ambrel" / "custombtn.txt");
  fs::path here = fs::current_path(ec);
  if (!ec) places.push_back(here / "custombtn.txt");
  fs::path found;
  gui::ButtonList legacy;
  for (const fs::path& place : places) {
    if (!fs::exists(place, ec)) continue;
    FileText text = read_regular_file(place.string(), kMaxLegacyFileBytes);
    if (!text.ok()) return;
    legacy = gui::parse_legacy_buttons(text.text);
    found = place;
    break;
  }
  if (legacy.empty()) return;
  for (const auto& record : custombuttons) {
    if (!record) continue;
    log_warning(TR("Note!!! You have specified custom buttons in both custombtn.txt and .larrickrc"));
    log_warning(TR("Ignoring custombtn.txt. Remove all current buttons to revert to custombtn.txt"));
    return;
  }
  custombuttons = legacy;
  for (size_t n = 0; n < custombuttons.size(); ++n) cbutton_save(int(n));
  const fs::path old = found.parent_path() / "custombtn.old";
  fs::rename(found, old, ec);
  if (ec) {
    logError(fmt::format(fmt::runtime(TR("Could not rename {} to {}: {}")), found.string(), old.string(),
                         ec.message()));
    return;
  }
  std::ofstream note(found, std::ios::binary | std::ios::trunc);
  note << "# I moved all your custom buttons into .larrickrc.\n"
       << "# Please don't add them here any more.\n"
       << "# Backup of your old buttons is in custombtn.old\n";
  note.close();
  if (!note)
    logError(fmt::format(fmt::runtime(TR("Could not write {}: {}")), found.string(), std::strerror(errno)));
}

}  // namespace ambrel
