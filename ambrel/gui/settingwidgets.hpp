// The editing widgets of the settings registry: one editor per setting kind, attached to its
// setting as the registry's SettingEditor, so writing a value shows it and update() reads it.
//
// Threads: a value may be written on any thread (the print thread books filament); the editor
// then posts the change to the GUI thread and returns. The widget is only touched on the GUI
// thread and only while it exists: when it is destroyed the editor is detached from its setting,
// and work posted earlier finds the editor or the widget gone and does nothing.
//
// The setting must outlive the widgets made for it (the widget's end detaches the editor).
#pragma once

#include <atomic>
#include <optional>

#include <wx/wx.h>

#include "ambrel/console/settings.hpp"

namespace ambrel::gui {

// Base of the per-kind editors. A widget editor shows values and reads the user's entry back;
// it remembers the last value shown so that an untouched widget reads back that very value
// (a spin box clamps, a colour picker normalises case, the dimensions grid rounds: none of
// these count as a change).
class WidgetEditor : public SettingEditor, public std::enable_shared_from_this<WidgetEditor> {
 public:
  WidgetEditor(Setting& setting, wxWindow* widget);
  ~WidgetEditor() override;

  // Any thread: shows the value now on the GUI thread, else posts it there.
  void show_value(const SettingValue& value) override;
  // GUI thread: the widget's content in the type of the setting's value; nothing when the
  // widget is gone or has nothing to give.
  std::optional<SettingValue> read_value() override;

  // GUI thread: puts the setting's default into the widget (not into the setting); does
  // nothing for an empty default. Ctrl+double-click on the caption or the widget calls it.
  void reset_to_default();

  Setting& setting() const { return setting_; }
  // The widget, or nullptr once it is destroyed (GUI thread).
  wxWindow* widget() const { return alive_ ? widget_ : nullptr; }
  // Called by the widget's destroy handler: nothing touches it from then on.
  void widget_destroyed() { alive_ = false; }

 protected:
  // GUI thread, widget alive.
  virtual void show(const SettingValue& value) = 0;
  virtual std::optional<SettingValue> read() = 0;

 private:
  void show_now(const SettingValue& value);

  Setting& setting_;
  // A plain pointer and a flag rather than a toolkit weak reference: the last owner of an
  // editor may be another thread (one that was showing a value), and its destruction must
  // not touch the toolkit's bookkeeping of the window.
  wxWindow* widget_;
  std::atomic<bool> alive_{true};
  std::optional<SettingValue> shown_;  // last value shown
  std::optional<SettingValue> echo_;   // what the widget read back right after showing it
};

// The caption of a setting: its label (or name) with the tooltip; bold for separators
// ("separator_" names). Ctrl+double-click resets the setting's widget to the default.
wxWindow* get_label(Setting& setting, wxWindow* parent);

// The editing widget of a setting, with its editor attached; nullptr for hidden settings.
wxWindow* get_widget(Setting& setting, wxWindow* parent);

// The editor attached to the setting by get_widget, or nullptr.
std::shared_ptr<WidgetEditor> widget_editor(const Setting& setting);

// Message id text as a wx string (translated, UTF-8).
wxString wxtr(const char* msgid);

}  // namespace ambrel::gui
