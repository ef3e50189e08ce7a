// Helpers for the window tests: every test_gui_* / test_tolvane* executable runs one wx
// application (tests/gui_main.cpp) under an X display (Xvfb in scripts/test), with an event
// loop active for the whole run, so posted calls and paint events are processed by pump().
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <string>

#include <wx/evtloop.h>
#include <wx/wx.h>

namespace gui_test {

// Processes pending events (posted calls, paints, sizes, idle) for at least `ms` milliseconds.
inline void pump(int ms = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop && loop->Pending()) loop->Dispatch();
    if (wxTheApp) {
      wxTheApp->ProcessPendingEvents();
      if (loop) loop->ProcessIdle();
    }
    wxMilliSleep(2);
  } while (std::chrono::steady_clock::now() < end);
}

// Pumps events until the condition holds or the time runs out; answers the condition.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(5);
  }
  return true;
}

// Runs `action` once a modal dialog that `matches` is up (from inside its own event loop), so a
// test can fill a dialog and press its buttons; the dialog is the active top-level window then.
// The action runs from a copy of its own, since it may run a modal loop of its own.
inline void when_modal_if(std::function<bool(wxDialog*)> matches, std::function<void(wxDialog&)> action) {
  auto timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [timer, matches, action](wxTimerEvent&) {
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(w);
      if (dialog && dialog->IsModal() && matches(dialog)) {
        timer->Stop();
        auto run = action;
        run(*dialog);
        wxTheApp->CallAfter([timer] { delete timer; });
        return;
      }
    }
  });
  timer->Start(20);
}

// The same for the next modal dialog of the kind T.
template <class T = wxDialog>
inline void when_modal_of(std::function<void(wxDialog&)> action) {
  when_modal_if([](wxDialog* d) { return dynamic_cast<T*>(d) != nullptr; }, std::move(action));
}

// The same for whatever modal dialog comes next.
inline void when_modal(std::function<void(wxDialog&)> action) { when_modal_of<wxDialog>(std::move(action)); }

// The same for the modal dialog titled `title`.
inline void on_dialog(const wxString& title, std::function<void(wxDialog&)> action) {
  when_modal_if([title](wxDialog* d) { return d->GetTitle() == title; }, std::move(action));
}

// Waits until `w` keeps its place and size (the window manager has placed it).
inline void settle(wxWindow* w) {
  wxRect last;
  for (int i = 0; i < 20; ++i) {
    pump(100);
    const wxRect now = w->GetScreenRect();
    if (now == last) break;
    last = now;
  }
}

// Every descendant of `root` (depth first) that is a T.
template <class T>
inline void find_all(wxWindow* root, std::vector<T*>& out) {
  if (auto* t = dynamic_cast<T*>(root)) out.push_back(t);
  for (wxWindow* child : root->GetChildren()) find_all(child, out);
}

// The first descendant T whose label is `label`, or nullptr.
template <class T>
inline T* find_labelled(wxWindow* root, const wxString& label) {
  std::vector<T*> all;
  find_all(root, all);
  for (T* t : all)
    if (t->GetLabel() == label) return t;
  return nullptr;
}

// One step of the wheel through the X server's test extension (the toolkit's simulator has no
// wheel): button 4 turns away from the user, 5 towards. False when the extension is missing.
inline bool wheel_step(bool away) {
  using open_fn = void* (*)(const char*);
  using close_fn = int (*)(void*);
  using flush_fn = int (*)(void*);
  using button_fn = int (*)(void*, unsigned, int, unsigned long);
  auto open = reinterpret_cast<open_fn>(dlsym(RTLD_DEFAULT, "XOpenDisplay"));
  auto close = reinterpret_cast<close_fn>(dlsym(RTLD_DEFAULT, "XCloseDisplay"));
  auto flush = reinterpret_cast<flush_fn>(dlsym(RTLD_DEFAULT, "XFlush"));
  auto button = reinterpret_cast<button_fn>(dlsym(RTLD_DEFAULT, "XTestFakeButtonEvent"));
  if (!open || !close || !flush || !button) return false;
  void* display = open(nullptr);
  if (!display) return false;
  const unsigned which = away ? 4 : 5;
  bool ok = button(display, which, 1, 0) && button(display, which, 0, 0);
  flush(display);
  close(display);
  return ok;
}

// Saves what the window shows (its client area and frame as drawn on the X screen) to a PNG.
inline bool save_screenshot(wxWindow* window, const std::string& path) {
  window->Raise();
  window->Update();
  pump(150);
  wxRect rect = window->GetScreenRect();
  wxScreenDC screen;
#ifdef __WXGTK3__
  // GTK 3 hands every screen DC the same cairo surface of the root window, and cairo keeps the
  // pixels it read the first time: mark the surface dirty so this shot reads the screen again.
  using target_fn = void* (*)(void*);
  using dirty_fn = void (*)(void*);
  auto target = reinterpret_cast<target_fn>(dlsym(RTLD_DEFAULT, "cairo_get_target"));
  auto dirty = reinterpret_cast<dirty_fn>(dlsym(RTLD_DEFAULT, "cairo_surface_mark_dirty"));
  void* cairo = screen.GetImpl()->GetCairoContext();
  if (target && dirty && cairo) dirty(target(cairo));
#endif
  wxBitmap bitmap(rect.width, rect.height);
  wxMemoryDC memory(bitmap);
  memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
  memory.SelectObject(wxNullBitmap);
  return bitmap.SaveFile(path, wxBITMAP_TYPE_PNG);
}

}  // namespace gui_test
