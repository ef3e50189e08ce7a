// The settings registry: every user-adjustable value is a typed, named Setting held in one
// Settings object per front end. Values arrive as text (the `set` command, the rc file) and are
// parsed into the type of the setting's current value; a change hook runs after each parse.
//
// No widget code lives here. A graphical layer attaches an editor to a setting through
// SettingEditor (chosen by kind() or by a SettingVisitor) and hears about value changes through
// the setting's listeners, so the registry never names a widget.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ambrel/base/bed.hpp"

namespace ambrel {

// ---- values ----

// A setting's value. The alternative held by a setting's current value decides how text is parsed.
using SettingValue = std::variant<bool, long long, double, std::string>;

enum class ValueType { boolean, integer, real, text };

ValueType value_type(const SettingValue& value);

// Human description of a value type, used in conversion errors ("integer", "real number", ...).
const char* value_type_name(ValueType type);

// The value as the `set` listing and the rc file write it: True/False, 115200, 0.1, 5.0, text.
std::string value_to_text(const SettingValue& value);

// The value as a tooltip shows a default: numbers as written, True/False, text in single quotes.
std::string value_display_form(const SettingValue& value);

// Reads a boolean as people and rc files write it: "1", "yes", "on" and "true" are true, "0",
// "no", "off" and "false" are false, in any case; any other text (the empty one too) is
// nothing. Every reading of boolean text (the registry, `set`, rc files, what the window writes
// back, boolean command arguments) goes through this one reader.
std::optional<bool> parse_bool(std::string_view text);

// Lenient reads used by code that needs a particular type whatever the setting holds.
// Text is parsed (booleans by parse_bool); unreadable text gives the fallback (false for
// booleans).
bool value_as_bool(const SettingValue& value);
long long value_as_int(const SettingValue& value, long long fallback = 0);
double value_as_double(const SettingValue& value, double fallback = 0.0);

// ---- errors reported by Settings::_set ----

struct SettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The key names no setting.
struct UnknownSettingError : SettingError {
  explicit UnknownSettingError(const std::string& key);
  std::string key;
};

// A validator refused the value; what() is the validator's message.
struct SettingValidationError : SettingError {
  using SettingError::SettingError;
};

// The text does not read as the setting's type; `type` names the expected type and `reason`
// says why, so the caller can word "expecting <type> (<reason>)".
struct SettingConversionError : SettingError {
  SettingConversionError(ValueType type, std::string reason);
  ValueType type;
  std::string reason;
};

// ---- kinds ----

enum class SettingKind {
  hidden,
  string,
  dir,
  color,
  combo,
  spin,
  float_spin,
  boolean,
  static_text,
  build_dimensions,
};

class Setting;
class HiddenSetting;
class StringSetting;
class DirSetting;
class ColorSetting;
class ComboSetting;
class SpinSetting;
class FloatSpinSetting;
class BooleanSetting;
class StaticTextSetting;
class BuildDimensionsSetting;

// Double dispatch over the kinds, for a layer that builds one editor per kind.
class SettingVisitor {
 public:
  virtual ~SettingVisitor() = default;
  virtual void visit(HiddenSetting&) {}
  virtual void visit(StringSetting&) {}
  virtual void visit(DirSetting&) {}
  virtual void visit(ColorSetting&) {}
  virtual void visit(ComboSetting&) {}
  virtual void visit(SpinSetting&) {}
  virtual void visit(FloatSpinSetting&) {}
  virtual void visit(BooleanSetting&) {}
  virtual void visit(StaticTextSetting&) {}
  virtual void visit(BuildDimensionsSetting&) {}
};

// The editing widget of a setting, as the registry sees it. Implemented by the graphical layer.
// show_value runs on the thread that stored the value (the print thread books filament, for
// instance): a widget editor posts the change to its GUI thread and returns.
class SettingEditor {
 public:
  virtual ~SettingEditor() = default;
  // Shows a value that was written into the setting.
  virtual void show_value(const SettingValue& value) = 0;
  // The value the user entered, or nothing when the editor has nothing to give.
  virtual std::optional<SettingValue> read_value() = 0;
};

// Captions and grouping given when a setting is made.
struct SettingText {
  std::optional<std::string> label;  // caption in the options dialog; the name when absent
  std::optional<std::string> help;   // tooltip text
  std::string group = "Printer";     // tab of the options dialog
};

// Base of all kinds. The value is guarded so readers on other threads always see a whole value.
class Setting {
 public:
  Setting(std::string name, SettingValue default_value, SettingText text = {});
  virtual ~Setting() = default;
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const std::string& name() const { return name_; }
  const SettingValue& default_value() const { return default_; }
  const std::optional<std::string>& label() const { return text_.label; }
  const std::optional<std::string>& help() const { return text_.help; }
  const std::string& group() const { return text_.group; }
  bool hidden() const { return hidden_; }

  // The caption text: the label, or the name when there is none.
  std::string caption() const;

  SettingValue value() const;
  // Stores a value (no parsing, no hook), shows it in the editor and tells the listeners.
  virtual void set_value(SettingValue value);
  // Puts the default back, as a reset from the editor does.
  void set_default() { set_value(default_); }

  // Throws SettingValidationError when the kind refuses the value; accepts everything here.
  virtual void validate(const SettingValue& value) const;

  virtual SettingKind kind() const = 0;
  virtual void accept(SettingVisitor& visitor) = 0;

  // The help text followed by the default and the reset hint, as caption and editor show it.
  std::string tooltip() const;

  // Editor attachment (graphical layer). update() copies the editor's content into the value.
  void attach_editor(std::shared_ptr<SettingEditor> editor);
  void detach_editor();
  std::shared_ptr<SettingEditor> editor() const;
  virtual void update();

  // Listeners are told after every stored value change, on the thread that stored it.
  using Listener = std::function<void(const Setting&, const SettingValue&)>;
  int add_listener(Listener listener);
  void remove_listener(int id);

 protected:
  void mark_hidden() { hidden_ = true; }
  // Stores without telling anyone; for kinds that adjust what they store.
  void store(SettingValue value);
  void notify(const SettingValue& value);

 private:
  std::string name_;
  SettingValue default_;
  SettingText text_;
  bool hidden_ = false;

  mutable std::mutex mutex_;
  SettingValue value_;
  std::shared_ptr<SettingEditor> editor_;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_listener_ = 1;
};

// Stored and saved like any other, never listed for the options dialog.
class HiddenSetting : public Setting {
 public:
  HiddenSetting(std::string name, SettingValue default_value);
  SettingKind kind() const override { return SettingKind::hidden; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
};

// Base of every kind that an editing widget shows (the name follows the system's layout).
class wxSetting : public Setting {
 public:
  using Setting::Setting;
};

class StringSetting : public wxSetting {
 public:
  StringSetting(std::string name, SettingValue default_value, SettingText text = {});
  SettingKind kind() const override { return SettingKind::string; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
};

// A directory; the editor offers a chooser titled "Choose Directory...".
class DirSetting : public wxSetting {
 public:
  DirSetting(std::string name, std::string default_value, SettingText text = {});
  SettingKind kind() const override { return SettingKind::dir; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
};

// "#" and hex digits: RGB (3 components) or, by default, RGBA (4 components).
class ColorSetting : public wxSetting {
 public:
  ColorSetting(std::string name, std::string default_value, SettingText text = {}, bool isRGBA = true);
  bool isRGBA() const { return rgba_; }
  void validate(const SettingValue& value) const override;
  SettingKind kind() const override { return SettingKind::color; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
  // The stored form of a colour the editor picked: "#" and two upper-case hex digits per
  // component, alpha only for RGBA settings.
  std::string format(int r, int g, int b, int a = 255) const;

 private:
  bool rgba_;
};

// A choice. With `fixed` choices the value must be one of them (a read-only list); otherwise
// the choices are suggestions and any text goes (an editable drop-down).
class ComboSetting : public wxSetting {
 public:
  ComboSetting(std::string name, SettingValue default_value, std::vector<std::string> choices, SettingText text = {},
               bool fixed = false);
  const std::vector<std::string>& choices() const { return choices_; }
  bool fixed() const { return fixed_; }
  void validate(const SettingValue& value) const override;
  SettingKind kind() const override { return SettingKind::combo; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
  static constexpr int width = 112;
  // The editor's width in pixels (`width` unless a setting asks for a narrower one).
  int display_width() const { return width_; }
  void set_width(int pixels) { width_ = pixels; }

 private:
  std::vector<std::string> choices_;
  bool fixed_;
  int width_ = width;
};

// A whole number edited in a spin box from min to max. The range bounds the editor only:
// a stored value outside it (some defaults are) is kept.
class SpinSetting : public wxSetting {
 public:
  SpinSetting(std::string name, long long default_value, double min, double max, SettingText text = {});
  double min() const { return min_; }
  double max() const { return max_; }
  SettingKind kind() const override { return SettingKind::spin; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
  static constexpr int width = 64;

 protected:
  SpinSetting(std::string name, SettingValue default_value, double min, double max, SettingText text);

 private:
  double min_, max_;
};

// A real number edited with two decimals in steps of `increment`.
class FloatSpinSetting : public SpinSetting {
 public:
  FloatSpinSetting(std::string name, double default_value, double min, double max, SettingText text = {},
                   double increment = 0.1);
  double increment() const { return increment_; }
  SettingKind kind() const override { return SettingKind::float_spin; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
  static constexpr int digits = 2;

 private:
  double increment_;
};

class BooleanSetting : public wxSetting {
 public:
  BooleanSetting(std::string name, bool default_value, SettingText text = {});
  SettingKind kind() const override { return SettingKind::boolean; }
  void accept(SettingVisitor& v) override { v.visit(*this); }
};

// A caption line in the options dialog. Its value is always the empty text; writes are ignored.
class StaticTextSetting : public wxSetting {
 public:
  StaticTextSetting(std::string name, std::string label, std::string text = "", std::string group = "Printer");
  const std::string& text() const { return static_text_; }
  void set_value(SettingValue value) override;
  void update() override {}
  SettingKind kind() const override { return SettingKind::static_text; }
  void accept(SettingVisitor& v) override { v.visit(*this); }

 private:
  std::string static_text_;
};

// ---- build dimensions ----

// Nine spin boxes in a 3 by 3 grid; the text value is the one format_build_dimensions writes
// (ambrel/base/bed.hpp), read back into a Bed by dimensions().
class BuildDimensionsSetting : public wxSetting {
 public:
  BuildDimensionsSetting(std::string name, std::string default_value, SettingText text = {});
  Bed dimensions() const;
  SettingKind kind() const override { return SettingKind::build_dimensions; }
  void accept(SettingVisitor& v) override { v.visit(*this); }

  // Captions (message ids, translated with TR where shown) and ranges of the editor grid, row
  // by row: size, origin offset, home position.
  struct Cell {
    const char* caption;
    double min, max;
  };
  static const std::array<Cell, 9>& cells();
};

// ---- colour validation ----

// Throw SettingValidationError("Color must be specified as #RGB" / "#RGBA") unless the text is
// "#" followed by hex digits, a non-zero multiple of 3 (RGB) or 4 (RGBA) in number.
void check_rgb_color(std::string_view color);
void check_rgba_color(std::string_view color);

// Refuses text holding CR, LF or NUL (the rc file stores one setting per line, and such a value
// would turn into separate commands at the next start) and text that is not valid UTF-8.
// Settings installs it by default.
void refuse_line_breaks(const Setting& setting, const SettingValue& value);

// ---- the registry ----

class Settings {
 public:
  // Runs after a value was parsed and stored, with the key and the value passed to _set
  // (the text or the alias value; for a boolean setting, the boolean read from the text).
  using Hook = std::function<void(const std::string& key, const SettingValue& value)>;
  // Input texts that stand for other values, in the order they are offered.
  using AliasTable = std::vector<std::pair<std::string, SettingValue>>;
  using AliasFn = std::function<AliasTable()>;
  using CompletionFn = std::function<std::vector<std::string>()>;
  // Registry-wide check of every value _set is given; throws SettingValidationError to refuse.
  using Validator = std::function<void(const Setting&, const SettingValue&)>;

  // An empty registry that refuses line breaks; add_console_settings fills it for a console.
  Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Registers a setting with its optional hook, alias table and completion list. A setting of
  // the same name is replaced in place (keeping its position in the visible list).
  Setting& _add(std::unique_ptr<Setting> setting, Hook hook = {}, AliasFn alias = {}, CompletionFn autocomplete = {});

  template <class S, class... Args>
  S& add(Args&&... args) {
    return static_cast<S&>(_add(std::make_unique<S>(std::forward<Args>(args)...)));
  }

  bool has(std::string_view name) const;
  // The setting, or nullptr.
  Setting* find(std::string_view name) const;
  // The setting; throws UnknownSettingError.
  Setting& at(std::string_view name) const;

  // Reading by name; throws UnknownSettingError.
  SettingValue get(std::string_view name) const;
  bool get_bool(std::string_view name) const { return value_as_bool(get(name)); }
  long long get_int(std::string_view name) const { return value_as_int(get(name)); }
  double get_double(std::string_view name) const { return value_as_double(get(name)); }
  std::string get_string(std::string_view name) const { return value_to_text(get(name)); }

  // Writing by name: an existing setting just stores the value (no parsing, no hook); an unknown
  // name becomes a visible StringSetting with the value as its default.
  void set(std::string_view name, SettingValue value);
  void set(std::string_view name, const char* value) { set(name, SettingValue(std::string(value))); }

  // Parses text into the setting, runs its hook, returns the value passed to the hook.
  // Throws UnknownSettingError, SettingValidationError or SettingConversionError; a failing hook
  // is logged as a warning and the new value stays.
  SettingValue _set(std::string_view key, std::string_view text);

  // The setting's completion list, else its alias keys, else nothing.
  std::vector<std::string> _tabcomplete(std::string_view key) const;

  // The visible settings in the order they were added.
  std::vector<Setting*> _all_settings() const;

  // Every setting name (hidden ones too) in alphabetical order, as `set` lists and completes.
  std::vector<std::string> names() const;

  // Slots the console fills after the settings exist.
  void set_hook(std::string_view name, Hook hook);
  void set_alias(std::string_view name, AliasFn alias);
  void set_completion(std::string_view name, CompletionFn completion);

  void add_validator(Validator validator);
  void clear_validators();

 private:
  struct Entry {
    std::unique_ptr<Setting> setting;
    Hook hook;
    AliasFn alias;
    CompletionFn complete;
  };
  Entry* entry(std::string_view name);
  const Entry* entry(std::string_view name) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<Setting*> visible_;
  std::vector<Validator> validators_;
  std::vector<std::unique_ptr<Setting>> retired_;  // replaced settings, kept alive for readers
};

// ---- the console's settings ----

// Hooks the console host supplies. Empty ones leave the slot open (set_hook fills it later).
struct ConsoleSettingHooks {
  Settings::Hook update_tcp_streaming_mode;
  Settings::Hook update_ack_timeout;
  Settings::Hook update_rpc_server;
  Settings::Hook set_temp_preset;
  Settings::CompletionFn scan_ports;  // completion of `port`
};

// Adds the console's settings, visible and hidden, in their order (build_dimensions excepted).
void add_console_settings(Settings& settings, const ConsoleSettingHooks& hooks = {});

// Adds build_dimensions, which the console host registers after the others with its own hook.
BuildDimensionsSetting& add_build_dimensions_setting(Settings& settings, Settings::Hook update_build_dimensions = {});

}  // namespace ambrel
