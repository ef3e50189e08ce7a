// The editing widgets of the settings registry (see settingwidgets.hpp).
#include "ambrel/gui/settingwidgets.hpp"
#include "ambrel/gui/widgets.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <wx/clrpicker.h>
#include <wx/display.h>
#include <wx/spinctrl.h>

#include "ambrel/base/utils.hpp"

namespace ambrel::gui {

wxString wxtr(const char* msgid) { return to_wx(TR(msgid)); }

namespace {

// Text read from a widget, in the type of `like` when it reads as that type, else as text
// (the registry's parse reports the mismatch when the value is applied).
SettingValue convert_like(const SettingValue& like, const std::string& text) {
  // An integer, real or boolean is parsed from the stripped text. When parsing fails, the break
  // leads to the final return, which hands back the text unstripped: with an integer in `like`, "
  // 12 " gives 12, while "12a" stays the text "12a".
  switch (value_type(like)) {
    case ValueType::integer:
      if (auto v = parse_int(strip(text))) return *v;
      break;
    case ValueType::real:
      if (auto v = parse_double(strip(text))) return *v;
      break;
    case ValueType::boolean:
      if (auto v = parse_bool(strip(text))) return *v;
      break;
    case ValueType::text:
      break;
  }
  return text;
}

// rfind with start position 0 can only match at the very beginning, so this is a prefix test that
// does not search the rest of the name.
bool is_separator(const Setting& setting) { return setting.name().rfind("separator_", 0) == 0; }

// "#" and hex digits cut into 3 (or, for RGBA settings, 4) equal groups, each scaled to 0..255;
// nothing when the text does not read so. Six digits stay RGB (opaque) in an RGBA setting.
std::optional<wxColour> parse_colour(const std::string& text, bool rgba) {
  std::string t = strip(text);
  if (t.size() < 2 || t[0] != '#') return std::nullopt;
  std::string digits = t.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  size_t n = digits.size();
  // Four groups are used only if the digit count divides by 4. An RGBA text of 8 digits gives four
  // pairs, 6 digits give three pairs, and 12 digits are read as four groups of three, not three
  // groups of four.
  size_t parts = rgba && n % 4 == 0 ? 4 : 3;
  if (n % parts != 0) return std::nullopt;
  size_t width = n / parts;
  // At most four hex digits a group, so each group's value stays within 65535 and stoul cannot
  // overflow.
  if (width > 4) return std::nullopt;
  // The largest value a group can hold: 15 for one digit, 255 for two, 65535 for four. Dividing by
  // it maps a full group to 255 at any width, so "#f80" gives 255, 136, 0.
  double top = std::pow(16.0, double(width)) - 1;
  int c[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < parts; ++i) {
    unsigned long v = std::stoul(digits.substr(i * width, width), nullptr, 16);
    c[i] = int(std::lround(double(v) / top * 255.0));
  }
  return wxColour(c[0], c[1], c[2], c[3]);
}

// Calls `f` for the window and every window below it.
template <class F>
void for_subtree(wxWindow* w, F&& f) {
  f(w);
  for (wxWindow* child : w->GetChildren()) for_subtree(child, f);
}

// Ctrl+double-click on any part of `w` puts the setting's default into its widget.
void bind_reset(Setting& setting, wxWindow* w) {
  // The handlers keep a plain pointer, so the setting must outlive the window. They are bound to
  // each part because mouse events do not travel up from a child to its parent; children added
  // after this call are not covered.
  Setting* s = &setting;
  for_subtree(w, [s](wxWindow* part) {
    part->Bind(wxEVT_LEFT_DCLICK, [s](wxMouseEvent& e) {
      // Skipped first, so that the control's own double-click handling, such as selecting a word,
      // still runs.
      e.Skip();
      if (!e.ControlDown()) return;
      // The editor is looked up at the time of the click, not when binding. A label can therefore
      // be made before its widget, and the click does nothing while no editor is attached.
      if (auto editor = widget_editor(*s)) editor->reset_to_default();
    });
  });
}

// Screens at least this wide show the build dimensions in rows of three.
constexpr int kBuildDimensionsWideScreen = 1000;

// Spin boxes get the width asked for, or more when their largest text would not fit (the
// toolkit's spin buttons take room of their own).

void fit_spin_width(wxControl* spin, int width, const std::string& widest) {
  // Drops the cached best size, so that GetBestSize below measures the control as it is now set
  // up.
  spin->InvalidateBestSize();
  int needed = std::max(spin->GetSizeFromTextSize(spin->GetTextExtent(to_wx(widest)).x).x, spin->GetBestSize().x);
  // The requested width is a lower bound: with 80 asked for and 95 needed, the box gets 95. The -1
  // leaves the height to the control.
  spin->SetInitialSize(wxSize(std::max(width, needed), -1));
}

// ---- the kinds ----

class TextEditor : public WidgetEditor {
 public:
  TextEditor(Setting& s, wxTextCtrl* text) : WidgetEditor(s, text), text_(text) {}

 protected:
  // ChangeValue, unlike SetValue, sends no text event, so showing a value does not look like
  // typing to handlers bound to the field.
  void show(const SettingValue& v) override { text_->ChangeValue(to_wx(value_to_text(v))); }
  std::optional<SettingValue> read() override { return convert_like(setting().value(), from_wx(text_->GetValue())); }

 private:
  wxTextCtrl* text_;
};

// A folder path in a text field with a Browse button beside it. The path is read exactly as it
// stands in the field, without stripping or a check that the folder exists.
class DirEditor : public WidgetEditor {
 public:
  DirEditor(Setting& s, wxWindow* panel, wxTextCtrl* text) : WidgetEditor(s, panel), text_(text) {}

 protected:
  void show(const SettingValue& v) override { text_->ChangeValue(to_wx(value_to_text(v))); }
  std::optional<SettingValue> read() override { return SettingValue(from_wx(text_->GetValue())); }

 private:
  wxTextCtrl* text_;
};

// Keeps a text field and a colour picker in step. A pick rewrites the text with ChangeValue, which
// raises no text event and so does not come back through text_changed(). Typed text moves the
// picker only when it parses.
class ColorEditor : public WidgetEditor {
 public:
  ColorEditor(ColorSetting& s, wxWindow* panel, wxTextCtrl* text, wxColourPickerCtrl* picker)
      : WidgetEditor(s, panel), colour_setting_(s), text_(text), picker_(picker) {}

  // The stored form of the picker's colour.
  std::string picked() const {
    wxColour c = picker_->GetColour();
    return colour_setting_.format(c.Red(), c.Green(), c.Blue(), colour_setting_.isRGBA() ? c.Alpha() : 255);
  }
  void picker_changed() { text_->ChangeValue(to_wx(picked())); }
  void text_changed() {
    // Half-typed text leaves the picker alone. Typing "#ff8800" in an RGB setting first sets 255,
    // 255, 136 at "#ff8", changes nothing at "#ff88" (four digits do not split into three), and
    // ends at 255, 136, 0.
    if (auto c = parse_colour(from_wx(text_->GetValue()), colour_setting_.isRGBA())) picker_->SetColour(*c);
  }

 protected:
  void show(const SettingValue& v) override {
    std::string text = value_to_text(v);
    text_->ChangeValue(to_wx(text));
    if (auto c = parse_colour(text, colour_setting_.isRGBA())) picker_->SetColour(*c);
  }
  // The value comes from the picker, not the text. While the text does not parse, this returns the
  // last colour the picker held, in the setting's own format.
  std::optional<SettingValue> read() override { return SettingValue(picked()); }

 private:
  ColorSetting& colour_setting_;
  wxTextCtrl* text_;
  wxColourPickerCtrl* picker_;
};

class ChoiceEditor : public WidgetEditor {
 public:
  ChoiceEditor(Setting& s, wxChoice* choice) : WidgetEditor(s, choice), choice_(choice) {}

 protected:
  // A value that is not in the list selects nothing new: the earlier selection stays, or none in a
  // fresh control, in which case read() returns nothing.
  void show(const SettingValue& v) override { choice_->SetStringSelection(to_wx(value_to_text(v))); }
  std::optional<SettingValue> read() override {
    if (choice_->GetSelection() == wxNOT_FOUND) return std::nullopt;
    return convert_like(setting().value(), from_wx(choice_->GetStringSelection()));
  }

 private:
  wxChoice* choice_;
};

// A list that also accepts free text, so what is read may not fit the setting's type; convert_like
// then passes it on as text.
class ComboEditor : public WidgetEditor {
 public:
  ComboEditor(Setting& s, wxComboBox* combo) : WidgetEditor(s, combo), combo_(combo) {}

 protected:
  void show(const SettingValue& v) override { combo_->ChangeValue(to_wx(value_to_text(v))); }
  std::optional<SettingValue> read() override { return convert_like(setting().value(), from_wx(combo_->GetValue())); }

 private:
  wxComboBox* combo_;
};

class SpinEditor : public WidgetEditor {
 public:
  SpinEditor(Setting& s, wxSpinCtrl* spin) : WidgetEditor(s, spin), spin_(spin) {}

 protected:
  void show(const SettingValue& v) override {
    // Clamped before the cast, because a stored integer can be wider than int: 3000000000 becomes
    // 2147483647 rather than wrapping to a negative number.
    spin_->SetValue(int(std::clamp<long long>(value_as_int(v), INT_MIN, INT_MAX)));
  }
  std::optional<SettingValue> read() override { return SettingValue(static_cast<long long>(spin_->GetValue())); }

 private:
  wxSpinCtrl* spin_;
};

class FloatSpinEditor : public WidgetEditor {
 public:
  FloatSpinEditor(Setting& s, wxSpinCtrlDouble* spin) : WidgetEditor(s, spin), spin_(spin) {}

 protected:
  void show(const SettingValue& v) override { spin_->SetValue(value_as_double(v)); }
  std::optional<SettingValue> read() override { return SettingValue(spin_->GetValue()); }

 private:
  wxSpinCtrlDouble* spin_;
};

class BooleanEditor : public WidgetEditor {
 public:
  BooleanEditor(Setting& s, wxCheckBox* box) : WidgetEditor(s, box), box_(box) {}

 protected:
  void show(const SettingValue& v) override { box_->SetValue(value_as_bool(v)); }
  std::optional<SettingValue> read() override { return SettingValue(box_->GetValue()); }

 private:
  wxCheckBox* box_;
};

// A caption line: nothing to show or read.
class StaticTextEditor : public WidgetEditor {
 public:
  StaticTextEditor(Setting& s, wxWindow* text) : WidgetEditor(s, text) {}

 protected:
  void show(const SettingValue&) override {}
  // Returning nothing makes read_value() return nothing too, so a caption never offers a value to
  // store.
  std::optional<SettingValue> read() override { return std::nullopt; }
};

// Nine number boxes edited as one text value: show() parses the text into a Bed and spreads it
// over the boxes, read() collects the boxes into a Bed and formats it again.
class BuildDimensionsEditor : public WidgetEditor {
 public:
  BuildDimensionsEditor(Setting& s, wxWindow* panel, std::array<wxSpinCtrlDouble*, 9> boxes)
      : WidgetEditor(s, panel), boxes_(boxes) {}

 protected:
  // The boxes stand in the order of BuildDimensionsSetting::cells(): size, origin offset, home.
  void show(const SettingValue& v) override {
    // A home position that is not set appears as 0, and read() then yields it as a set 0.
    // read_value() hides this difference while the boxes are unchanged by returning the value
    // originally shown; after an edit to any box, all nine numbers are taken from the boxes.
    const Bed b = parse_build_dimensions(value_to_text(v));
    const double values[] = {b.width,
                             b.depth,
                             b.height,
                             b.offset_x,
                             b.offset_y,
                             b.offset_z,
                             b.home_x.value_or(0),
                             b.home_y.value_or(0),
                             b.home_z.value_or(0)};
    for (size_t i = 0; i < boxes_.size(); ++i) boxes_[i]->SetValue(values[i]);
  }
  std::optional<SettingValue> read() override {
    auto box = [this](size_t i) { return boxes_[i]->GetValue(); };
    // Filled by position, so the box order must match the member order of Bed as well as the order
    // of values[] in show().
    const Bed b{box(0), box(1), box(2), box(3), box(4), box(5), box(6), box(7), box(8)};
    return SettingValue(format_build_dimensions(b));
  }

 private:
  std::array<wxSpinCtrlDouble*, 9> boxes_;
};

// Builds the widget and the editor of each kind.
class WidgetFactory : public SettingVisitor {
 public:
  // Used for one setting at a time: accept() calls the visit() for its kind, which builds the
  // controls under parent_ and leaves the results in the public fields for get_widget() to pick
  // up.
  explicit WidgetFactory(wxWindow* parent) : parent_(parent) {}
  wxWindow* widget = nullptr;
  std::shared_ptr<WidgetEditor> editor;
  bool tooltip_on_widget = true;

  // Leaves `widget` null, which get_widget() turns into a null result.
  void visit(HiddenSetting&) override {}

  void visit(StringSetting& s) override {
    auto* text = new wxTextCtrl(parent_, wxID_ANY);
    done(text, std::make_shared<TextEditor>(s, text));
  }

  void visit(DirSetting& s) override {
    auto* panel = new wxPanel(parent_);
    auto* text = new wxTextCtrl(panel, wxID_ANY);
    auto* button = new wxButton(panel, wxID_ANY, wxtr("Browse"), wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(text, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    panel->SetSizer(sizer);
    // The captured pointers stay valid as long as the button can be clicked, since the text field
    // and the button are children of the same panel.
    button->Bind(wxEVT_BUTTON, [text, panel](wxCommandEvent&) {
      try {
        wxString start = text->GetValue();
        // The dialog opens at the typed folder if it exists, otherwise at the current directory.
        if (start.empty() || !wxDirExists(start)) start = ".";
        wxDirDialog chooser(panel, wxtr("Choose Directory..."), start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        // Only the text field changes here; the setting is not written. Cancelling leaves the
        // field as it was.
        if (chooser.ShowModal() == wxID_OK) text->SetValue(chooser.GetPath());
      } catch (const std::exception& e) {
        log_error(e.what());
      }
    });
    tooltip_on_widget = false;
    done(panel, std::make_shared<DirEditor>(s, panel, text));
  }

  void visit(ColorSetting& s) override {
    auto* panel = new wxPanel(parent_);
    auto* text = new wxTextCtrl(panel, wxID_ANY);
    auto* picker = new wxColourPickerCtrl(panel, wxID_ANY, *wxBLACK, wxDefaultPosition, wxDefaultSize,
                                          wxCLRP_DEFAULT_STYLE | (s.isRGBA() ? wxCLRP_SHOW_ALPHA : 0));
    // The picker sits at the right end, the text field takes the rest of the row.
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(text, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(picker, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    panel->SetSizer(sizer);
    auto editor = std::make_shared<ColorEditor>(s, panel, text, picker);
    // The handlers hold the editor weakly, so they do not keep it alive once it is detached;
    // events arriving after that are ignored.
    std::weak_ptr<ColorEditor> weak = editor;
    picker->Bind(wxEVT_COLOURPICKER_CHANGED, [weak](wxColourPickerEvent&) {
      if (auto ed = weak.lock()) ed->picker_changed();
    });
    text->Bind(wxEVT_TEXT, [weak](wxCommandEvent& e) {
      e.Skip();
      if (auto ed = weak.lock()) ed->text_changed();
    });
    text->SetToolTip(to_wx(s.tooltip()));
    picker->SetToolTip(to_wx(s.tooltip()));
    done(panel, editor);
  }

  void visit(ComboSetting& s) override {
    wxArrayString choices;
    for (const auto& c : s.choices()) choices.Add(to_wx(c));
    wxSize size(s.display_width(), -1);
    // A fixed list becomes a wxChoice, where only listed entries can be picked; otherwise a combo
    // box lets the user type other values.
    if (s.fixed()) {
      auto* choice = new wxChoice(parent_, wxID_ANY, wxDefaultPosition, size, choices);
      done(choice, std::make_shared<ChoiceEditor>(s, choice));
    } else {
      auto* combo = new wxComboBox(parent_, wxID_ANY, wxEmptyString, wxDefaultPosition, size, choices, wxCB_DROPDOWN);
      done(combo, std::make_shared<ComboEditor>(s, combo));
    }
  }

  void visit(SpinSetting& s) override {
    // The box starts at its minimum; get_widget() puts in the setting's value afterwards.
    auto* spin = new wxSpinCtrl(parent_, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(SpinSetting::width, -1),
                                wxSP_ARROW_KEYS, int(s.min()), int(s.max()), int(s.min()));
    fit_spin_width(spin, SpinSetting::width, fmt::format("{}", int(s.max())));
    done(spin, std::make_shared<SpinEditor>(s, spin));
  }

  void visit(FloatSpinSetting& s) override {
    auto* spin =
        new wxSpinCtrlDouble(parent_, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(SpinSetting::width, -1),
                             wxSP_ARROW_KEYS, s.min(), s.max(), s.min(), s.increment());
    spin->SetDigits(FloatSpinSetting::digits);
    // at least wide enough for the largest value with its two decimals
    fit_spin_width(spin, SpinSetting::width, fmt::format("{:.2f}", s.max()));
    done(spin, std::make_shared<FloatSpinEditor>(s, spin));
  }

  void visit(BooleanSetting& s) override {
    auto* box = new wxCheckBox(parent_, wxID_ANY, wxEmptyString);
    done(box, std::make_shared<BooleanEditor>(s, box));
  }

  void visit(StaticTextSetting& s) override {
    // An empty caption is passed through as it is, without a lookup in TR.
    auto* text = new wxStaticText(parent_, wxID_ANY, to_wx(s.text().empty() ? s.text() : TR(s.text().c_str())));
    done(text, std::make_shared<StaticTextEditor>(s, text));
  }

  void visit(BuildDimensionsSetting& s) override {
    auto* panel = new wxPanel(parent_);
    // the size, offset and switch position in rows of three; on a narrow screen one a row, so
    // that the options dialog fits it
    int screen = wxDisplay::GetFromWindow(parent_);
    // Measured on the display that holds the parent; if the parent is on none, the first display
    // is used.
    const bool narrow =
        wxDisplay(screen == wxNOT_FOUND ? 0u : unsigned(screen)).GetClientArea().width < kBuildDimensionsWideScreen;
    // Each dimension takes two columns, caption and box, so 2 columns put one dimension in a row
    // and 6 put three.
    auto* grid = new wxFlexGridSizer(narrow ? 2 : 6, 4, 4);
    std::array<wxSpinCtrlDouble*, 9> boxes{};
    const auto& cells = BuildDimensionsSetting::cells();
    for (size_t i = 0; i < cells.size(); ++i) {
      auto* caption = new wxStaticText(panel, wxID_ANY, wxtr(cells[i].caption));
      boxes[i] = new wxSpinCtrlDouble(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(80, -1),
                                      wxSP_ARROW_KEYS, cells[i].min, cells[i].max, 0, 1);
      boxes[i]->SetDigits(2);
      // A negative minimum is taken as the widest text because of its sign: for a range of -200 to
      // 200, "-200.00" is longer than "200.00".
      fit_spin_width(boxes[i], 80, fmt::format("{:.2f}", cells[i].min < 0 ? cells[i].min : cells[i].max));
      grid->Add(caption, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
      grid->Add(boxes[i], 0, wxALIGN_CENTER_VERTICAL);
    }
    panel->SetSizer(grid);
    tooltip_on_widget = false;
    done(panel, std::make_shared<BuildDimensionsEditor>(s, panel, boxes));
  }

 private:
  void done(wxWindow* w, std::shared_ptr<WidgetEditor> ed) {
    widget = w;
    editor = std::move(ed);
  }
  wxWindow* parent_;
};

}  // namespace

// ---- WidgetEditor ----

WidgetEditor::WidgetEditor(Setting& setting, wxWindow* widget) : setting_(setting), widget_(widget) {}

WidgetEditor::~WidgetEditor() = default;

// Can be called from any thread. On the GUI thread the value is shown before the call returns;
// from another thread it is shown later, when the event loop runs the queued call.
void WidgetEditor::show_value(const SettingValue& value) {
  if (wxThread::IsMain()) {
    show_now(value);
    return;
  }
  // Another thread: hand the value to the GUI thread and return at once. The editor may be
  // detached (and freed) and the widget destroyed before the call runs.
  if (!wxTheApp) return;
  // Needs the editor to be owned by a shared_ptr, as the factory creates it. The value is copied
  // into the queued call, so the caller's reference need not last.
  std::weak_ptr<WidgetEditor> weak = weak_from_this();
  wxTheApp->CallAfter([weak, value] {
    if (auto self = weak.lock()) self->show_now(value);
  });
}

void WidgetEditor::show_now(const SettingValue& value) {
  // The editor can outlive its widget, for instance when a queued call still finds it; the
  // controls must not be touched then.
  if (!alive_) return;
  show(value);
  shown_ = value;
  // Reads the widget straight back to learn what it made of the value. shown_ and echo_ must be
  // set together, since read_value() compares against one and returns the other.
  echo_ = read();
}

// Returns nothing off the GUI thread, after the widget has gone, or when the widget has no value
// to give.
std::optional<SettingValue> WidgetEditor::read_value() {
  if (!alive_ || !wxThread::IsMain()) return std::nullopt;
  auto raw = read();
  // the widget still holds what it was last given: that value, not its rounded or clamped form
  if (raw && echo_ && *raw == *echo_) return shown_;
  return raw;
}

// Changes the widget only; the setting keeps its value until the widget is read and applied. An
// empty-text default is skipped, leaving the widget as it is. Calls show_now() directly, so it
// must run on the GUI thread.
void WidgetEditor::reset_to_default() {
  const SettingValue& d = setting_.default_value();
  if (d == SettingValue(std::string())) return;
  show_now(d);
}

// Null when the setting has no editor or when its editor is not a WidgetEditor, so callers must
// check the result.
std::shared_ptr<WidgetEditor> widget_editor(const Setting& setting) {
  return std::dynamic_pointer_cast<WidgetEditor>(setting.editor());
}

wxWindow* get_label(Setting& setting, wxWindow* parent) {
  auto* label = new wxStaticText(parent, wxID_ANY, to_wx(TR(setting.caption().c_str())));
  if (is_separator(setting)) {
    wxFont bold = label->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    label->SetFont(bold);
    label->SetInitialSize();  // the bold caption is wider: fit it again
  }
  label->SetToolTip(to_wx(setting.tooltip()));
  bind_reset(setting, label);
  return label;
}

// Builds the widget, shows the current value in it, then attaches the editor to the setting. The
// result is null for a setting with nothing to edit. The setting must outlive the widget, as the
// handlers bound here keep a pointer to it.
wxWindow* get_widget(Setting& setting, wxWindow* parent) {
  if (setting.hidden()) return nullptr;
  WidgetFactory factory(parent);
  setting.accept(factory);
  if (!factory.widget) return nullptr;
  wxWindow* w = factory.widget;
  std::shared_ptr<WidgetEditor> editor = factory.editor;
  // The colour kind has already put the tooltip on its text field and picker, so its panel gets
  // none; the other panel kinds opt out through tooltip_on_widget.
  if (factory.tooltip_on_widget && setting.kind() != SettingKind::color) w->SetToolTip(to_wx(setting.tooltip()));
  editor->show_value(setting.value());
  setting.attach_editor(editor);
  // Runs after the factory has finished, so the child controls of a panel exist and get the reset
  // handler too.
  bind_reset(setting, w);
  // When the widget goes, its editor leaves the setting (if it is still the one attached).
  std::weak_ptr<WidgetEditor> weak = editor;
  Setting* s = &setting;
  w->Bind(wxEVT_DESTROY, [weak, s, w](wxWindowDestroyEvent& e) {
    e.Skip();
    // Destroy events propagate from children to parents; without this test, the end of one child
    // control would detach the editor of the whole panel.
    if (e.GetEventObject() != w) return;  // a child's end, passed up
    auto ed = weak.lock();
    if (!ed) return;
    ed->widget_destroyed();
    // If the same setting was given a newer widget in the meantime, its editor is the attached one
    // and must stay when the older widget is destroyed.
    if (s->editor() == ed) s->detach_editor();
  });
  return w;
}

}  // namespace ambrel::gui
