#include "ambrel/console/settings.hpp"

#include "ambrel/base/utils.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace ambrel {

// ---- values ----

ValueType value_type(const SettingValue& value) {
  // The case numbers are positions in the `SettingValue` variant, so reordering its alternatives
  // without changing this switch would mislabel every value.
  switch (value.index()) {
    case 0:
      return ValueType::boolean;
    case 1:
      return ValueType::integer;
    case 2:
      return ValueType::real;
    default:
      return ValueType::text;
  }
}

const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::boolean:
      return TR("boolean");
    case ValueType::integer:
      return TR("integer");
    case ValueType::real:
      return TR("real number");
    case ValueType::text:
      return TR("text");
  }
  // Reached only when `type` holds none of the four enumerators.
  return "";
}

// Booleans are spelled "True" and "False" because `_set` recognises exactly "False" when it reads
// a text back.
std::string value_to_text(const SettingValue& value) {
  struct {
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(long long i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return format_number(d); }
    std::string operator()(const std::string& s) const { return s; }
  } visit;
  return std::visit(visit, value);
}

// Only texts get quotes, which keeps a text '60' distinguishable from the number 60. `tooltip`
// relies on the quotes being the first and last characters.
std::string value_display_form(const SettingValue& value) {
  if (auto s = std::get_if<std::string>(&value)) return "'" + *s + "'";
  return value_to_text(value);
}

std::optional<bool> parse_bool(std::string_view text) {
  // the longest word is "false"; a longer text is none of them
  if (text.size() > 5) return std::nullopt;
  std::string word;
  for (char c : text) word += char(std::tolower(static_cast<unsigned char>(c)));
  if (word == "1" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

bool value_as_bool(const SettingValue& value) {
  struct {
    bool operator()(bool b) const { return b; }
    bool operator()(long long i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return parse_bool(s).value_or(false); }
  } visit;
  return std::visit(visit, value);
}

// `fallback` is returned for a text that does not parse and for a number that does not fit; a
// boolean gives 1 or 0.
long long value_as_int(const SettingValue& value, long long fallback) {
  struct {
    long long fallback;
    long long operator()(bool b) const { return b ? 1 : 0; }
    long long operator()(long long i) const { return i; }
    long long operator()(double d) const {
      // Casting NaN, an infinity or a number outside the range of long long is undefined
      // behaviour. The limit 9.2e18 sits just below the largest long long, about 9.223e18.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return fallback;
      // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<long long>(d);
    }
    long long operator()(const std::string& s) const {
      // Integers are tried first because a double cannot hold every whole number above 2^53
      // exactly. Only a text that `parse_int` refuses takes the route through double, with its
      // range check and truncation.
      if (auto i = parse_int(s)) return *i;
      if (auto d = parse_double(s)) return (*this)(*d);
      return fallback;
    }
  } visit{fallback};
  return std::visit(visit, value);
}

// `fallback` covers unreadable text only; a stored double is returned unchanged, even when it is
// not finite.
double value_as_double(const SettingValue& value, double fallback) {
  struct {
    double fallback;
    double operator()(bool b) const { return b ? 1.0 : 0.0; }
    double operator()(long long i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const { return parse_double(s).value_or(fallback); }
  } visit{fallback};
  return std::visit(visit, value);
}

// ---- errors ----

UnknownSettingError::UnknownSettingError(const std::string& key)
    : SettingError(fmt::sprintf(TR("Unknown variable '%s'"), key)), key(key) {}

// Base classes are initialised before members, so the message is formatted from the parameter
// `reason` before the member takes it by move.
SettingConversionError::SettingConversionError(ValueType type, std::string reason)
    : SettingError(fmt::format("{} ({})", value_type_name(type), reason)), type(type), reason(std::move(reason)) {}

// ---- Setting ----

Setting::Setting(std::string name, SettingValue default_value, SettingText text)
    : name_(std::move(name)), default_(std::move(default_value)), text_(std::move(text)), value_(default_) {}

std::string Setting::caption() const { return text_.label ? *text_.label : name_; }

// Returns a copy made under the lock, so a caller keeps a consistent value while another thread
// stores a new one.
SettingValue Setting::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void Setting::store(SettingValue value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

// The editor and listeners are copied under the lock and called after it is released, so a
// listener can read this setting or remove itself without deadlocking. The price is that a
// listener removed by another thread during the round may still be called once more.
void Setting::notify(const SettingValue& value) {
  std::shared_ptr<SettingEditor> editor;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    editor = editor_;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  if (editor) editor->show_value(value);
  for (auto& l : listeners) l(*this, value);
}

// Storing comes first so that a listener calling `value()` already sees the new value. Nothing is
// validated or converted here: the value may even change the setting's type, which `_set` then
// takes as its target for later input.
void Setting::set_value(SettingValue value) {
  store(value);
  notify(value);
}

// The base kind accepts everything; a kind with limits overrides this and refuses by throwing.
void Setting::validate(const SettingValue&) const {}

std::string Setting::tooltip() const {
  std::string tip = text_.help.value_or("");
  // Help of several lines is set off by a blank line, help of one line just by a line break.
  if (!tip.empty()) tip += tip.find('\n') != std::string::npos ? "\n\n" : "\n";
  // Only an empty text counts as having no default to show. Variants of different types never
  // compare equal, so defaults of false or 0 are still listed.
  if (default_ != SettingValue(std::string())) {
    std::string shown = value_display_form(default_);
    const char* hint = TR("(Control-doubleclick to reset to default value)");
    tip += TR("Default: ");
    // The length includes the quotes: 'slic3r' is 8 characters and stays on the line, whereas a
    // text of nine characters or more makes at least 11 and moves to an indented line of its own,
    // without quotes.
    if (shown.size() > 10) {
      if (shown.size() >= 2 && shown.front() == '\'' && shown.back() == '\'') shown = shown.substr(1, shown.size() - 2);
      tip += "\n    " + shown + "\n" + hint;
    } else {
      tip += shown + "  " + hint;
    }
  }
  return tip;
}

// Passing null detaches the editor. A `notify` already running holds its own shared pointer, so
// the old editor outlives that call.
void Setting::attach_editor(std::shared_ptr<SettingEditor> editor) {
  std::lock_guard lock(mutex_);
  editor_ = std::move(editor);
}

void Setting::detach_editor() { attach_editor(nullptr); }

std::shared_ptr<SettingEditor> Setting::editor() const {
  std::lock_guard lock(mutex_);
  return editor_;
}

// Pulls the editor's value into the setting. Listeners are told but `show_value` is not called,
// since the editor is where the value came from.
void Setting::update() {
  auto ed = editor();
  if (!ed) return;
  // When the editor has no value to give, the stored one stays and listeners hear nothing.
  if (auto v = ed->read_value()) {
    store(*v);
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (auto& l : listeners) l(*this, *v);
  }
}

// The returned id is the handle for `remove_listener`. Ids count upwards and are not reused, so
// removing one twice cannot hit a later listener.
int Setting::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  int id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void Setting::remove_listener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](auto& p) { return p.first == id; });
}

// ---- kinds ----

HiddenSetting::HiddenSetting(std::string name, SettingValue default_value)
    : Setting(std::move(name), std::move(default_value)) {
  // The mark must be set before the setting reaches `Settings::_add`, which looks at `hidden()` at
  // that moment to decide whether it joins the visible list.
  mark_hidden();
}

StringSetting::StringSetting(std::string name, SettingValue default_value, SettingText text)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)) {}

DirSetting::DirSetting(std::string name, std::string default_value, SettingText text)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)) {}

ColorSetting::ColorSetting(std::string name, std::string default_value, SettingText text, bool isRGBA)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)), rgba_(isRGBA) {}

// Checks the text form of the value and reports a bad colour by throwing `SettingValidationError`.
// The number of digits depends on whether the setting carries alpha.
void ColorSetting::validate(const SettingValue& value) const {
  std::string text = value_to_text(value);
  if (rgba_)
    check_rgba_color(text);
  else
    check_rgb_color(text);
}

// Components are clamped to 0..255 so that each fills exactly two hex digits: 300 becomes FF and
// -5 becomes 00. `a` is ignored when the setting has no alpha.
std::string ColorSetting::format(int r, int g, int b, int a) const {
  auto c = [](int v) { return std::clamp(v, 0, 255); };
  if (rgba_) return fmt::format("#{:02X}{:02X}{:02X}{:02X}", c(r), c(g), c(b), c(a));
  return fmt::format("#{:02X}{:02X}{:02X}", c(r), c(g), c(b));
}

ComboSetting::ComboSetting(std::string name, SettingValue default_value, std::vector<std::string> choices,
                           SettingText text, bool fixed)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)),
      choices_(std::move(choices)),
      fixed_(fixed) {}

// A combo that is not fixed offers its choices as suggestions and accepts other values too.
// Comparison is by text, so an integer 115200 matches the choice "115200".
void ComboSetting::validate(const SettingValue& value) const {
  if (!fixed_) return;
  std::string text = value_to_text(value);
  if (std::find(choices_.begin(), choices_.end(), text) != choices_.end()) return;
  std::string list;
  for (auto& c : choices_) list += (list.empty() ? "" : ", ") + c;
  throw SettingValidationError(fmt::sprintf(TR("Value must be one of: %s"), list));
}

SpinSetting::SpinSetting(std::string name, long long default_value, double min, double max, SettingText text)
    : wxSetting(std::move(name), default_value, std::move(text)), min_(min), max_(max) {}

// Takes the default as a `SettingValue`, so a derived kind can choose the stored type; the
// overload above makes an integer setting.
SpinSetting::SpinSetting(std::string name, SettingValue default_value, double min, double max, SettingText text)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)), min_(min), max_(max) {}

// The explicit `SettingValue` selects the general base constructor. A bare double would prefer the
// long long overload, losing its fraction and making the setting an integer one.
FloatSpinSetting::FloatSpinSetting(std::string name, double default_value, double min, double max, SettingText text,
                                   double increment)
    : SpinSetting(std::move(name), SettingValue(default_value), min, max, std::move(text)), increment_(increment) {}

BooleanSetting::BooleanSetting(std::string name, bool default_value, SettingText text)
    : wxSetting(std::move(name), default_value, std::move(text)) {}

// The default is an empty text and there is no help, so `tooltip` comes out empty.
StaticTextSetting::StaticTextSetting(std::string name, std::string label, std::string text, std::string group)
    : wxSetting(std::move(name), std::string(), SettingText{std::move(label), std::nullopt, std::move(group)}),
      static_text_(std::move(text)) {}

// Ignores the value, so the stored one stays empty and neither the editor nor the listeners are
// told.
void StaticTextSetting::set_value(SettingValue) {}

// ---- build dimensions ----

BuildDimensionsSetting::BuildDimensionsSetting(std::string name, std::string default_value, SettingText text)
    : wxSetting(std::move(name), std::move(default_value), std::move(text)) {}

Bed BuildDimensionsSetting::dimensions() const { return parse_build_dimensions(value_to_text(value())); }

// The cells stand in the same order as the numbers in `BuildDimensions`, so cell 6 is the X home
// position that `get_home_pos` reads at index 6. The table is built once and shared.
const std::array<BuildDimensionsSetting::Cell, 9>& BuildDimensionsSetting::cells() {
  static const std::array<Cell, 9> grid = {{
      {"Width:", 0, 2000},
      {"Depth:", 0, 2000},
      {"Height:", 0, 2000},
      {"X Offset:", -2000, 2000},
      {"Y Offset:", -2000, 2000},
      {"Z Offset:", -2000, 2000},
      {"X Home Pos.:", -2000, 2000},
      {"Y Home Pos.:", -2000, 2000},
      {"Z Home Pos.:", -2000, 2000},
  }};
  return grid;
}

// ---- colour validation ----

namespace {
// Requires '#', at least one digit, and a digit count that `components` divides evenly. With 3
// components "#FFF" and "#FFAA00" pass and "#FFAA0080" fails, as 8 is no multiple of 3; with 4
// components the eight digits pass.
bool hex_color_of(std::string_view color, size_t components) {
  if (color.size() < 2 || color.front() != '#') return false;
  auto digits = color.substr(1);
  if (digits.size() % components != 0) return false;
  // The cast is needed because `std::isxdigit` is undefined for negative char values, which bytes
  // of non-ASCII text can be.
  return std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

void check_rgb_color(std::string_view color) {
  if (!hex_color_of(color, 3)) throw SettingValidationError(TR("Color must be specified as #RGB"));
}

void check_rgba_color(std::string_view color) {
  if (!hex_color_of(color, 4)) throw SettingValidationError(TR("Color must be specified as #RGBA"));
}

// Only texts are examined; numbers and booleans pass. The constructor of `Settings` installs this
// as the first validator.
void refuse_line_breaks(const Setting&, const SettingValue& value) {
  auto s = std::get_if<std::string>(&value);
  // The length 3 is given explicitly because a view built from the bare literal would stop at the
  // NUL and leave it out of the search.
  if (s && s->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw SettingValidationError(TR("The value must be a single line of text"));
  // Text is UTF-8 everywhere else (screens, logs, the rc file read back): other bytes would be
  // saved as they are and shown mangled. Decoding leaves only valid UTF-8 text unchanged.
  if (s && decode_utf8(*s) != *s) throw SettingValidationError(TR("The value must be valid UTF-8 text"));
}

// ---- Settings ----

Settings::Settings() { validators_.push_back(refuse_line_breaks); }

// The caller must hold `mutex_`, exclusively if it changes the entry, and must not use the pointer
// after releasing it. Null means the name is unknown.
Settings::Entry* Settings::entry(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

const Settings::Entry* Settings::entry(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Registers a setting, or replaces the one of the same name together with its hook, alias and
// completion; those of the old entry are not carried over. The hook is only stored here, so a
// default value does not trigger it. The returned reference survives a later replacement, since
// replaced objects are kept in `retired_`.
Setting& Settings::_add(std::unique_ptr<Setting> setting, Hook hook, AliasFn alias, CompletionFn autocomplete) {
  std::unique_lock lock(mutex_);
  // Taken before `setting` is moved into the entry, after which the unique pointer is empty.
  Setting* raw = setting.get();
  auto it = entries_.find(raw->name());
  if (it != entries_.end()) {
    // Replacing: the new setting takes the old one's place in the visible list. The old object
    // stays alive, as other threads may still hold a reference to it.
    Setting* old = it->second.setting.get();
    auto pos = std::find(visible_.begin(), visible_.end(), old);
    if (pos != visible_.end()) {
      // A hidden replacement leaves the visible list, and a visible one takes over the slot, so
      // the order seen by users does not change.
      if (raw->hidden())
        visible_.erase(pos);
      else
        *pos = raw;
    } else if (!raw->hidden()) {
      visible_.push_back(raw);
    }
    // The old object must be moved out before the entry is overwritten, otherwise the assignment
    // would destroy it.
    retired_.push_back(std::move(it->second.setting));
    it->second = Entry{std::move(setting), std::move(hook), std::move(alias), std::move(autocomplete)};
  } else {
    if (!raw->hidden()) visible_.push_back(raw);
    // The name is read through `raw` because arguments are evaluated in no fixed order, and
    // `setting` may already have been moved from.
    entries_.emplace(raw->name(),
                     Entry{std::move(setting), std::move(hook), std::move(alias), std::move(autocomplete)});
  }
  return *raw;
}

bool Settings::has(std::string_view name) const { return find(name) != nullptr; }

// The pointer stays usable after the lock is released: the setting is a separate heap object, and
// `_add` retires replaced ones instead of deleting them.
Setting* Settings::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto e = entry(name);
  return e ? e->setting.get() : nullptr;
}

Setting& Settings::at(std::string_view name) const {
  if (auto s = find(name)) return *s;
  throw UnknownSettingError(std::string(name));
}

SettingValue Settings::get(std::string_view name) const { return at(name).value(); }

// The direct way to store a value: unlike `_set` it applies no alias, validator, conversion or
// hook.
void Settings::set(std::string_view name, SettingValue value) {
  if (auto s = find(name)) {
    s->set_value(std::move(value));
    return;
  }
  // An unknown name becomes a text-field setting with the value as its default (and type).
  _add(std::make_unique<StringSetting>(std::string(name), std::move(value)));
}

SettingValue Settings::_set(std::string_view key, std::string_view text) {
  Setting* setting = nullptr;
  Hook hook;
  AliasFn alias;
  std::vector<Validator> validators;
  {
    std::shared_lock lock(mutex_);
    if (auto e = entry(key)) {
      setting = e->setting.get();
      hook = e->hook;
      alias = e->alias;
    }
    validators = validators_;
  }

  // 1. An alias replaces the text by the value it stands for.
  SettingValue value = std::string(text);
  if (alias) {
    for (auto& [input, mapped] : alias()) {
      if (input == text) {
        value = mapped;
        break;
      }
    }
  }
  // 2. The setting must exist.
  if (!setting) throw UnknownSettingError(std::string(key));
  // 3. Validation by the kind and by the registry.
  setting->validate(value);
  for (auto& v : validators) v(*setting, value);

  // 4. Convert to the type of the current value.
  ValueType target = value_type(setting->value());
  SettingValue converted;
  const std::string* s = std::get_if<std::string>(&value);
  switch (target) {
    case ValueType::boolean:
      if (s) {
        auto b = parse_bool(*s);
        if (!b)
          throw SettingConversionError(
              target, fmt::sprintf(TR("'%s' is neither yes nor no: give 1, yes, on or true, or 0, no, off or false"), *s));
        value = *b;  // the hook sees the boolean, and `set` saves True or False
        converted = *b;
      } else {
        converted = value_as_bool(value);
      }
      break;
    case ValueType::integer:
      if (s) {
        auto i = parse_int(*s);
        if (!i) throw SettingConversionError(target, fmt::sprintf(TR("'%s' is not a whole number"), *s));
        converted = *i;
      } else if (auto d = std::get_if<double>(&value)) {
        converted = value_as_int(*d);
      } else {
        converted = value_as_int(value);
      }
      break;
    case ValueType::real:
      if (s) {
        auto d = parse_double(*s);
        if (!d || !std::isfinite(*d))
          throw SettingConversionError(target, fmt::sprintf(TR("'%s' is not a number"), *s));
        converted = *d;
      } else {
        converted = value_as_double(value);
      }
      break;
    case ValueType::text:
      converted = value_to_text(value);
      break;
  }

  // 5. Store (the editor and listeners hear of it).
  setting->set_value(std::move(converted));

  // 6. The hook; its failure never undoes the change.
  if (hook) {
    try {
      hook(std::string(key), value);
    } catch (const std::exception& e) {
      log_warning(fmt::sprintf(TR("Failed to run callback after setting '%s':"), std::string(key)) + "\n" + e.what());
    } catch (...) {
      log_warning(fmt::sprintf(TR("Failed to run callback after setting '%s':"), std::string(key)) + "\n" +
                  TR("unknown error"));
    }
  }
  // 7.
  return value;
}

// A completion function takes precedence; without one the inputs of the alias are offered. An
// unknown name gives an empty list. Both functions are called after the lock is released.
std::vector<std::string> Settings::_tabcomplete(std::string_view key) const {
  CompletionFn complete;
  AliasFn alias;
  {
    std::shared_lock lock(mutex_);
    auto e = entry(key);
    if (!e) return {};
    complete = e->complete;
    alias = e->alias;
  }
  if (complete) return complete();
  std::vector<std::string> out;
  if (alias)
    for (auto& [input, mapped] : alias()) out.push_back(input);
  return out;
}

// Returns a copy of the list, in the order of registration and without hidden settings. The
// pointers stay valid because replaced settings are retired, not deleted.
std::vector<Setting*> Settings::_all_settings() const {
  std::shared_lock lock(mutex_);
  return visible_;
}

// Unlike `_all_settings` this includes the hidden ones, in the order of the map.
std::vector<std::string> Settings::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (auto& [name, e] : entries_) out.push_back(name);
  return out;
}

// An unknown name is silently ignored, here and in the two setters below, so the setting has to be
// added first. A later `_add` of the same name discards what was set.
void Settings::set_hook(std::string_view name, Hook hook) {
  std::unique_lock lock(mutex_);
  if (auto e = entry(name)) e->hook = std::move(hook);
}

void Settings::set_alias(std::string_view name, AliasFn alias) {
  std::unique_lock lock(mutex_);
  if (auto e = entry(name)) e->alias = std::move(alias);
}

void Settings::set_completion(std::string_view name, CompletionFn completion) {
  std::unique_lock lock(mutex_);
  if (auto e = entry(name)) e->complete = std::move(completion);
}

// The new validator runs after those already present, for every setting, from the next `_set` on.
void Settings::add_validator(Validator validator) {
  std::unique_lock lock(mutex_);
  validators_.push_back(std::move(validator));
}

// Also drops `refuse_line_breaks`, which the constructor installed; after this only each kind's
// own `validate` checks typed values.
void Settings::clear_validators() {
  std::unique_lock lock(mutex_);
  validators_.clear();
}

// ---- the console's settings ----

namespace {
std::string home_directory() {
  // An empty HOME is treated like a missing one; either way "/" is the result.
  // `add_console_settings` uses it as the default of `log_path`.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

SettingText text(const char* label, const char* help, const char* group = "Printer") {
  return SettingText{std::string(TR(label)), std::string(TR(help)), group};
}
}  // namespace

void add_console_settings(Settings& s, const ConsoleSettingHooks& hooks) {
  auto add = [&](std::unique_ptr<Setting> setting, Settings::Hook hook = {}) {
    s._add(std::move(setting), std::move(hook));
  };
  add(std::make_unique<StringSetting>("port", "", text("Serial Port:", "Port used to communicate with printer")));
  s.set_completion("port", hooks.scan_ports);
  add(std::make_unique<ComboSetting>(
      "baudrate", 115200LL, std::vector<std::string>{"2400", "9600", "19200", "38400", "57600", "115200", "250000"},
      text("Baud Rate:", "Communications Speed")));
  add(std::make_unique<BooleanSetting>(
          "tcp_streaming_mode", false,
          text("TCP Streaming Mode:",
               "When using a TCP connection to the printer, the streaming mode will not wait for acks from the "
               "printer to send new commands.This will break things such as ETA prediction, but can result in "
               "smoother prints.")),
      hooks.update_tcp_streaming_mode);
  add(std::make_unique<FloatSpinSetting>(
          "ack_timeout", 10.0, 1.0, 600.0,
          text("Acknowledgement Timeout:",
               "Seconds a line may stay unanswered (the printer not saying it is busy) before the host asks the "
               "printer for an answer with M105 and goes on; a lost or damaged ok then costs this long, never the "
               "print.")),
      hooks.update_ack_timeout);
  add(std::make_unique<BooleanSetting>(
          "rpc_server", true, text("RPC Server:", "Enable RPC server to allow remotely querying print status")),
      hooks.update_rpc_server);
  add(std::make_unique<BooleanSetting>(
      "dtr", true, text("DTR:", "Disabling DTR would prevent Arduino (RAMPS) from resetting upon connection")));
#ifndef _WIN32
  add(std::make_unique<StringSetting>("devicepath", "",
                                      text("Device Name Pattern:", "Custom device pattern: for example /dev/3DP_* ")));
#endif
  add(std::make_unique<FloatSpinSetting>(
      "virtual_printer_speed", 1.0, 0.0, 1000.0,
      text("Virtual Printer Speed:",
           "How many times faster than a real machine the bundled virtual printer (the \"Virtual printer\" port) "
           "moves: 1 takes as long as the moves would on a printer, 10 a tenth of that, 0 makes every move "
           "instant. Read when it is started."),
      0.5));
  add(std::make_unique<SpinSetting>("bedtemp_abs", 110, 0, 400,
                                    text("Bed Temperature for ABS:", "Heated Build Platform temp for ABS (deg C)")),
      hooks.set_temp_preset);
  add(std::make_unique<SpinSetting>("bedtemp_pla", 60, 0, 400,
                                    text("Bed Temperature for PLA:", "Heated Build Platform temp for PLA (deg C)")),
      hooks.set_temp_preset);
  add(std::make_unique<SpinSetting>("temperature_abs", 230, 0, 400,
                                    text("Extruder Temperature for ABS:", "Extruder temp for ABS (deg C)")),
      hooks.set_temp_preset);
  add(std::make_unique<SpinSetting>("temperature_pla", 185, 0, 400,
                                    text("Extruder Temperature for PLA:", "Extruder temp for PLA (deg C)")),
      hooks.set_temp_preset);
  add(std::make_unique<SpinSetting>(
      "max_hotend_temp", 250, 0, 500,
      text("Highest Extruder Temperature:",
           "Highest extruder temperature (deg C) that may be set without the user confirming it; remote control "
           "(XML-RPC) calls asking for more are refused.")));
  add(std::make_unique<SpinSetting>(
      "max_bed_temp", 150, 0, 400,
      text("Highest Bed Temperature:",
           "Highest bed temperature (deg C) that may be set without the user confirming it; remote control "
           "(XML-RPC) calls asking for more are refused.")));
  add(std::make_unique<SpinSetting>(
      "xy_feedrate", 3000, 0, 50000,
      text("X && Y Manual Feedrate:", "Feedrate for Control Panel Moves in X and Y (mm/min)")));
  add(std::make_unique<SpinSetting>("z_feedrate", 100, 0, 50000,
                                    text("Z Manual Feedrate:", "Feedrate for Control Panel Moves in Z (mm/min)")));
  add(std::make_unique<SpinSetting>(
      "e_feedrate", 100, 0, 1000,
      text("E Manual Feedrate:", "Feedrate for Control Panel Moves in Extrusions (mm/min)")));
  // The slicer path is only preset for the packaged macOS and Windows programs.
  add(std::make_unique<DirSetting>("slicecommandpath", "", text("Path to Slicer:", "Path to slicer", "External")));
#ifdef _WIN32
  const char* slicer = "slic3r-console";
#else
  const char* slicer = "slic3r";
#endif
  add(std::make_unique<StringSetting>(
      "slicecommand", std::string(slicer) + " $s --output $o",
      text("Slice Command:",
           "Slice command: the slicer and its arguments, run without a shell. $s stands for the model and $o for the "
           "G-code file to write; each stays within one argument whatever it holds, and both are in the environment "
           "as AMBREL_FILE and AMBREL_OUTPUT too. Never put a token inside a shell command (sh -c \"... $s\"): the "
           "shell would run what a file name holds; a shell reads \"$AMBREL_FILE\" instead.",
           "External")));
  add(std::make_unique<StringSetting>("sliceoptscommand", "slic3r",
                                      text("Slicer options Command:", "Slice settings command", "External")));
  add(std::make_unique<StringSetting>(
      "start_command", "",
      text("Start Command:",
           "Executable to run when the print is started, with its arguments, run without a shell. $s stands for the "
           "file and $t for the start time; each stays within one argument whatever it holds, and both are in the "
           "environment as AMBREL_FILE and AMBREL_TIME too. Never put a token inside a shell command (sh -c \"... "
           "$s\"): the shell would run what the text holds; a shell reads \"$AMBREL_FILE\" instead.",
           "External")));
  add(std::make_unique<StringSetting>(
      "final_command", "",
      text("Final Command:",
           "Executable to run when the print is finished, with its arguments, run without a shell. $s stands for the "
           "file and $t for the print's duration; each stays within one argument whatever it holds, and both are in "
           "the environment as AMBREL_FILE and AMBREL_TIME too. Never put a token inside a shell command (sh -c "
           "\"... $s\"): the shell would run what the text holds; a shell reads \"$AMBREL_FILE\" instead.",
           "External")));
  add(std::make_unique<StringSetting>(
      "error_command", "",
      text("Error Command:",
           "Executable to run when an error occurs, with its arguments, run without a shell. $m stands for the error "
           "message, which may quote the printer's reply; it stays within one argument whatever it holds, and is in "
           "the environment as AMBREL_MESSAGE too. Never put it inside a shell command (sh -c \"... $m\"): the "
           "shell would run what the message holds; a shell reads \"$AMBREL_MESSAGE\" instead.",
           "External")));
  add(std::make_unique<DirSetting>(
      "log_path", home_directory(),
      text("Log Path:", "Path to the log file. An empty path will log to the console.", "UI")));

  // Hidden: stored and saved like the others, never shown in the options dialog.
  const std::pair<const char*, SettingValue> hidden[] = {
      {"project_offset_x", 0.0},
      {"project_offset_y", 0.0},
      {"project_interval", 2.0},
      {"project_pause", 2.5},
      {"project_scale", 1.0},
      {"project_x", 1024LL},
      {"project_y", 768LL},
      {"project_projected_x", 150.0},
      {"project_direction", 0LL},
      {"project_overshoot", 3.0},
      {"project_z_axis_rate", 200LL},
      {"project_layer", 0.1},
      {"project_prelift_gcode", std::string()},
      {"project_postlift_gcode", std::string()},
      {"pause_between_prints", true},
      {"default_extrusion", 5.0},
      {"last_extrusion", 5.0},
      {"total_filament_used", 0.0},
      {"spool_list", std::string()},
  };
  for (auto& [name, def] : hidden) add(std::make_unique<HiddenSetting>(name, def));
}

// The hook is given the text as typed, not the nine numbers; those come from `dimensions()` on the
// returned setting.
BuildDimensionsSetting& add_build_dimensions_setting(Settings& s, Settings::Hook update_build_dimensions) {
  auto setting = std::make_unique<BuildDimensionsSetting>(
      "build_dimensions", "200x200x100+0+0+0+0+0+0",
      text("Build Dimensions:",
           "Dimensions of Build Platform\n & optional offset of origin\n & optional switch position\n\n"
           "Examples:\n   XXXxYYY\n   XXX,YYY,ZZZ\n   XXXxYYYxZZZ+OffX+OffY+OffZ\n"
           "XXXxYYYxZZZ+OffX+OffY+OffZ+HomeX+HomeY+HomeZ"));
  // The downcast is valid because `_add` returns the very object it was handed.
  return static_cast<BuildDimensionsSetting&>(s._add(std::move(setting), std::move(update_build_dimensions)));
}

}  // namespace ambrel
