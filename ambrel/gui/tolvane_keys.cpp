// The main window's key hook: every key press in the window comes here before the focused
// control sees it. Letters move the focus to the controls typed at most (B bed temperature,
// H hotend temperature, J the XY jog pad, S the command entry, V the viewer), and Alt with a
// letter presses the toolbar's Connect, Pause or Print button from anywhere in the window.
#include "ambrel/gui/tolvane.hpp"

#include <wx/notebook.h>
#include <wx/spinctrl.h>

#include "ambrel/gui/controls/xybuttons.hpp"
#include "ambrel/gui/widgets.hpp"

namespace ambrel {

namespace {

// A control the user types into: keys without Ctrl or Alt are its own.
bool is_text_field(wxWindow* window) {
  return dynamic_cast<wxTextCtrl*>(window) || dynamic_cast<wxSpinCtrl*>(window) ||
         dynamic_cast<wxSpinCtrlDouble*>(window);
}

bool is_drop_down(wxWindow* window) {
  return dynamic_cast<wxComboBox*>(window) || dynamic_cast<wxChoice*>(window);
}

bool is_inside(wxWindow* window, wxWindow* ancestor) {
  for (; window; window = window->GetParent())
    if (window == ancestor) return true;
  return false;
}

// Whether `target` can take the focus once the notebook pages it is on are shown: enabled, and
// not in a hidden pane.
bool reachable(wxWindow* target, wxWindow* frame) {
  if (!target->IsEnabled()) return false;
  for (wxWindow* at = target; at && at != frame; at = at->GetParent())
    if (!at->IsShown() && !dynamic_cast<wxNotebook*>(at->GetParent())) return false;
  return true;
}

// Focuses `target`, first showing the notebook page it is on (the tabbed layouts).
void focus_control(wxWindow* target) {
  for (wxWindow* child = target; child && child->GetParent(); child = child->GetParent())
    if (auto* book = dynamic_cast<wxNotebook*>(child->GetParent())) {
      int page = book->FindPage(child);
      if (page != wxNOT_FOUND && page != book->GetSelection()) book->SetSelection(page);
    }
  target->SetFocus();
}

}  // namespace

void TolvaneWindow::on_key(wxKeyEvent& event) {
  wxWindow* focus = wxWindow::FindFocus();
  // keys of the window's own controls only: tool windows over it have their own keys
  if (!focus || wxGetTopLevelParent(focus) != this) {
    event.Skip();
    return;
  }
  // Shift alone types capitals: only Ctrl and Alt take a key away from a field
  const bool modified = event.HasModifiers();
  const bool typing = is_text_field(focus) || is_drop_down(focus);
  if (typing && !modified) {
    event.Skip();
    return;
  }
  const wxChar key = event.GetUnicodeKey();
  if (key == WXK_NONE) {
    event.Skip();
    return;
  }
  const wxChar c = key >= 'a' && key <= 'z' ? wxChar(key - 'a' + 'A') : key;
  const bool alt = event.AltDown();

  wxWindow* target = nullptr;
  switch (c) {
    case 'B': target = btemp; break;
    case 'H': target = htemp; break;
    case 'J': target = xyb; break;
    case 'S': target = commandbox; break;
    case 'V': target = gviz ? gviz->widget() : nullptr; break;
    default: break;
  }
  // Alt+S and Alt+H stay the toolkit's; Ctrl+V in a field pastes
  const bool refused = ((c == 'S' || c == 'H') && alt) || (c == 'V' && event.ControlDown() && typing);
  if (target && !refused && reachable(target, this)) {
    focus_control(target);
    return;
  }
  if (alt && c < 'Z' && toolbar_key(c)) return;
  event.Skip();
}

bool TolvaneWindow::toolbar_key(wxChar key) {
  wxWindow* focus = wxWindow::FindFocus();
  wxWindow* toolbar = locker ? locker->GetParent() : connectbtn ? connectbtn->GetParent() : nullptr;
  const bool in_toolbar = focus && toolbar && is_inside(focus, toolbar);
  struct Entry {
    wxButton* button;
    std::function<void()> action;
    bool connect;
  };
  const Entry buttons[] = {{connectbtn, [this] { connectbtn_cb(); }, true},
                           {pausebtn, [this] { pause(); }, false},
                           {printbtn, [this] { printfile(); }, false}};
  const wxString mnemonic = wxString("&") + key;
  for (const Entry& entry : buttons) {
    if (!entry.button) continue;
    const bool matches = entry.button->GetLabel().Upper().Contains(mnemonic);
    // the toolkit presses the focused toolbar's buttons by their mnemonics itself
    if (in_toolbar && matches) return false;
    if ((matches || (key == 'P' && !entry.connect)) && entry.button->IsEnabled()) {
      gui::run_handler(entry.action);
      return true;
    }
  }
  return false;
}

}  // namespace ambrel
