/*
 * Checks the console's settings registry from the outside: text goes in through `_set`, the typed
 * value comes back through `get`, and hooks, listeners, editors and the log show what else a write
 * set off. The fixture fills a registry with the console's own settings and records hook calls,
 * while the plain tests build small registries or call the colour and build-dimension functions
 * directly. Refusals are tested in pairs, first the exception and its wording, then that the old
 * value is still there. The last test writes and reads one setting from two threads at once.
 */
#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ambrel;

namespace {

// A console registry with every console setting, build dimensions included.
struct ConsoleSettings : ::testing::Test {
  // GoogleTest builds a new fixture object for each test, so a value, hook or alias changed in one
  // test never reaches the next.
  Settings s;
  // Shared by the temperature-preset hook and the build-dimensions hook, in call order, so the
  // newest call is at the back.
  std::vector<std::pair<std::string, SettingValue>> hook_calls;
  void SetUp() override {
    ConsoleSettingHooks hooks;
    hooks.set_temp_preset = [this](const std::string& k, const SettingValue& v) { hook_calls.emplace_back(k, v); };
    hooks.scan_ports = [] { return std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM0"}; };
    add_console_settings(s, hooks);
    add_build_dimensions_setting(
        s, [this](const std::string& k, const SettingValue& v) { hook_calls.emplace_back(k, v); });
  }
};

// Collects log records while alive.
struct LogCapture {
  // The sink writes here through the captured `this`, so a LogCapture has to stay where it was
  // built.
  std::vector<std::pair<LogLevel, std::string>> records;
  LogCapture() {
    set_log_sink([this](LogLevel l, std::string_view m) { records.emplace_back(l, std::string(m)); });
  }
  // The destructor body runs before the members are destroyed, so the sink is replaced while
  // `records` still exists. Otherwise a later log call would write into a dead vector.
  ~LogCapture() { set_log_sink({}); }
};

}  // namespace

TEST_F(ConsoleSettings, BooleanTextRules) {
  // The words for yes and no, in any case, are stored as the boolean, which the hook sees and
  // `set` saves as True or False; any other text is refused and the value stays.
  struct Case {
    const char* text;
    std::optional<bool> read;  // nothing: refused
  };
  const std::vector<Case> cases{
      {"0", false},   {"no", false},  {"off", false},  {"false", false}, {"False", false},
      {"OFF", false}, {"No", false},  {"1", true},     {"yes", true},    {"on", true},
      {"true", true}, {"True", true}, {"YES", true},   {"On", true},     {"", std::nullopt},
      {"2", std::nullopt},  {"maybe", std::nullopt}, {"of", std::nullopt},  {"y", std::nullopt},
      {" 0", std::nullopt}, {"truer", std::nullopt}, {"-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(parse_bool(c.text), c.read);
    // Unreadable text counts as false here, so only `parse_bool` can tell "no" from "maybe".
    EXPECT_EQ(value_as_bool(SettingValue(std::string(c.text))), c.read.value_or(false));
    // Both starting values are needed: "0" written over false would pass even if nothing were
    // stored, and a refused "maybe" must leave true as well as false untouched.
    for (bool before : {false, true}) {
      s.set("dtr", before);
      if (c.read) {
        EXPECT_EQ(s._set("dtr", c.text), SettingValue(*c.read));
        EXPECT_EQ(s.get("dtr"), SettingValue(*c.read));
        continue;
      }
      try {
        s._set("dtr", c.text);
        // Records a failure without throwing or returning, so the handler below is not entered and
        // the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const SettingConversionError& e) {
        EXPECT_EQ(e.type, ValueType::boolean);
        EXPECT_EQ(e.reason, std::string("'") + c.text +
                                "' is neither yes nor no: give 1, yes, on or true, or 0, no, off or false");
      }
      EXPECT_EQ(s.get("dtr"), SettingValue(before));
    }
  }
  // the text form stays True and False, and reads back
  for (bool b : {false, true}) EXPECT_EQ(parse_bool(value_to_text(b)), b);
}

TEST_F(ConsoleSettings, NumbersParseIntoTheCurrentTypeOrFailWithoutChange) {
  // For a number `_set` hands back the text it was given, while the registry holds the parsed
  // integer. A boolean differs: there the returned value is already the converted one.
  EXPECT_EQ(s._set("baudrate", "250000"), SettingValue(std::string("250000")));
  EXPECT_EQ(s.get("baudrate"), SettingValue(250000LL));
  EXPECT_EQ(s.get_string("baudrate"), "250000");

  struct Bad {
    const char* key;
    const char* text;
    ValueType type;
  };
  // Nothing is trimmed, rounded or read in part: "3000.5" is not cut to 3000, a leading space is
  // enough to refuse, and a decimal comma does not count as a point. The words nan and inf are
  // refused although the standard C conversions accept them.
  for (auto b : {Bad{"baudrate", "fast", ValueType::integer}, Bad{"xy_feedrate", "3000.5", ValueType::integer},
                 Bad{"xy_feedrate", " 3000", ValueType::integer}, Bad{"default_extrusion", "5,5", ValueType::real},
                 Bad{"default_extrusion", "nan", ValueType::real}, Bad{"default_extrusion", "inf", ValueType::real}}) {
    SettingValue before = s.get(b.key);
    try {
      s._set(b.key, b.text);
      ADD_FAILURE() << b.key << " accepted " << b.text;
    } catch (const SettingConversionError& e) {
      EXPECT_EQ(e.type, b.type) << b.text;
      // The reason must quote the refused text and `what()` must name the expected type, so the
      // user learns both what was wrong and what would fit.
      EXPECT_NE(e.reason.find(b.text), std::string::npos) << e.reason;
      EXPECT_NE(std::string(e.what()).find(value_type_name(b.type)), std::string::npos);
    }
    EXPECT_EQ(s.get(b.key), before) << b.key;
  }

  s._set("default_extrusion", "7.25");
  EXPECT_EQ(s.get("default_extrusion"), SettingValue(7.25));
  // The type already held decides how text is read, not the look of the text: "12" becomes 12.0
  // and is written out as "12.0", so it reads back as a real number again.
  s._set("total_filament_used", "12");
  EXPECT_EQ(s.get("total_filament_used"), SettingValue(12.0));  // stays a real number
  EXPECT_EQ(value_to_text(s.get("total_filament_used")), "12.0");
}

TEST_F(ConsoleSettings, UnknownNamesAndDirectWrites) {
  EXPECT_THROW(s._set("no_such", "1"), UnknownSettingError);
  EXPECT_THROW(s.get("no_such"), UnknownSettingError);
  // Completion answers an unknown name with an empty list, unlike `get` and `_set`, which throw.
  EXPECT_TRUE(s._tabcomplete("no_such").empty());

  // A direct write stores without parsing or hook; an unknown name becomes a visible text setting.
  s.set("bedtemp_abs", 95LL);
  EXPECT_EQ(s.get("bedtemp_abs"), SettingValue(95LL));
  EXPECT_TRUE(hook_calls.empty());
  size_t before = s._all_settings().size();
  s.set("my_note", "hello");
  EXPECT_EQ(s.get_string("my_note"), "hello");
  ASSERT_EQ(s._all_settings().size(), before + 1);
  EXPECT_EQ(s._all_settings().back()->name(), "my_note");
  EXPECT_EQ(s._all_settings().back()->kind(), SettingKind::string);
}

TEST_F(ConsoleSettings, HooksSeeTheTextAndFailuresAreOnlyLogged) {
  s._set("bedtemp_pla", "65");
  // An ASSERT rather than an EXPECT, because indexing an empty vector below would be undefined
  // behaviour.
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_EQ(hook_calls[0].first, "bedtemp_pla");
  // The hook gets the text "65" and not the integer 65, so a hook that needs a number has to
  // convert it.
  EXPECT_EQ(hook_calls[0].second, SettingValue(std::string("65")));

  // Takes the place of a real hook that fails. The exception must not leave `_set`, and the new
  // value must remain stored.
  s.set_hook("dtr", [](const std::string&, const SettingValue&) { throw std::runtime_error("port busy"); });
  LogCapture log;
  EXPECT_EQ(s._set("dtr", "False"), SettingValue(false));
  EXPECT_EQ(s.get("dtr"), SettingValue(false));
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].first, LogLevel::warning);
  EXPECT_EQ(log.records[0].second, "Failed to run callback after setting 'dtr':\nport busy");
}

TEST_F(ConsoleSettings, AliasesAndCompletion) {
  EXPECT_EQ(s._tabcomplete("port"), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM0"}));
  EXPECT_TRUE(s._tabcomplete("baudrate").empty());

  // One alias holds an integer and the other a text, to cover both forms: 250000 is stored as it
  // is, while "9600" still goes through parsing and ends up as the integer 9600. `_set` returns
  // the value behind the alias, not the word typed.
  s.set_alias("baudrate", [] { return Settings::AliasTable{{"fast", 250000LL}, {"slow", std::string("9600")}}; });
  EXPECT_EQ(s._tabcomplete("baudrate"), (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(s._set("baudrate", "fast"), SettingValue(250000LL));
  EXPECT_EQ(s.get("baudrate"), SettingValue(250000LL));
  s._set("baudrate", "slow");
  EXPECT_EQ(s.get("baudrate"), SettingValue(9600LL));
  // A completion list wins over the alias keys.
  s.set_completion("baudrate", [] { return std::vector<std::string>{"115200"}; });
  EXPECT_EQ(s._tabcomplete("baudrate"), std::vector<std::string>{"115200"});
}

TEST(Colors, Validation) {
  struct Case {
    const char* text;
    bool rgb;
    bool rgba;
  };
  // The number of hex digits decides: three or six pass as RGB, four or eight as RGBA. Twelve
  // divides by both three and four, so that text passes both checks. A bare "#" has no digits and
  // fails both, as does a missing "#".
  for (auto c : {Case{"#FF0000", true, false}, Case{"#FF00", false, true}, Case{"#FF000080", false, true},
                 Case{"#f80", true, false}, Case{"#FFFFFFFFFFFF", true, true}, Case{"#GG0000", false, false},
                 Case{"FF0000", false, false}, Case{"#", false, false}, Case{"", false, false}}) {
    // Turns the throwing checks into a yes or no. Only SettingValidationError counts as a refusal;
    // any other exception escapes and fails the test.
    auto ok = [](auto check, const char* t) {
      try {
        check(t);
        return true;
      } catch (const SettingValidationError&) {
        return false;
      }
    };
    EXPECT_EQ(ok(check_rgb_color, c.text), c.rgb) << c.text;
    EXPECT_EQ(ok(check_rgba_color, c.text), c.rgba) << c.text;
  }

  Settings s;
  // The final false makes this a colour without alpha, so four digits are refused below; the fan
  // colour leaves the argument out and takes alpha.
  s._add(std::make_unique<ColorSetting>("graph_color_text", "#172C2C", SettingText{}, false));
  s._add(std::make_unique<ColorSetting>("graph_color_fan", "#00000080"));
  try {
    s._set("graph_color_text", "#FF00");
    ADD_FAILURE();
  } catch (const SettingValidationError& e) {
    EXPECT_STREQ(e.what(), "Color must be specified as #RGB");
  }
  try {
    s._set("graph_color_fan", "#FF0000");
    ADD_FAILURE();
  } catch (const SettingValidationError& e) {
    EXPECT_STREQ(e.what(), "Color must be specified as #RGBA");
  }
  EXPECT_EQ(s.get_string("graph_color_text"), "#172C2C");
  s._set("graph_color_fan", "#FF000080");
  EXPECT_EQ(s.get_string("graph_color_fan"), "#FF000080");
  auto& fan = static_cast<ColorSetting&>(s.at("graph_color_fan"));
  // Each channel becomes two uppercase hex digits: 255 is FF, 120 is 78, 0 is 00 and 128 is 80.
  // The colour without alpha takes three channels, and 10 is padded to 0A.
  EXPECT_EQ(fan.format(255, 120, 0, 128), "#FF780080");
  EXPECT_EQ(static_cast<ColorSetting&>(s.at("graph_color_text")).format(10, 171, 255), "#0AABFF");
}

TEST_F(ConsoleSettings, LineBreaksAreRefusedSoTheRcFileKeepsItsLines) {
  // If stored, the part after the break would stand as a line of its own in the rc file, here a
  // printer command.
  for (const char* bad : {"/dev/ttyUSB0\nM104 S250", "a\rb"}) {
    EXPECT_THROW(s._set("port", bad), SettingValidationError);
    EXPECT_THROW(s._set("spool_list", bad), SettingValidationError);
  }
  // The length is given because a view built from the bare literal would end at the zero byte and
  // hold just "a", which is acceptable text.
  EXPECT_THROW(s._set("port", std::string_view("a\0b", 3)), SettingValidationError);
  EXPECT_EQ(s.get_string("port"), "");
  // Once the validators are gone the same kind of text is accepted, which shows that they, and not
  // the parsing, do the refusing.
  s.clear_validators();
  EXPECT_NO_THROW(s._set("port", "a\nb"));
}

TEST(BuildDimensions, Parsing) {
  using D = Bed;
  struct Case {
    const char* text;
    D want;
  };
  // Numbers are picked out in order and whatever lies between them is skipped; a sign starts a new
  // number, so "+10-5+0" gives 10, -5 and 0. Missing sizes fall back to 200, 200 and 100, other
  // missing values to 0. A size of zero or below becomes 1, but 0.5 stays. In "1.2.3" the second
  // point starts a new number, giving 1.2 and 0.3.
  for (auto c : {
           Case{"300x300", {300, 300, 100, 0, 0, 0, 0, 0, 0}},
           Case{"0x0x0", {1, 1, 1, 0, 0, 0, 0, 0, 0}},
           Case{"-5x200x100", {1, 200, 100, 0, 0, 0, 0, 0, 0}},
           Case{"200,200,100", {200, 200, 100, 0, 0, 0, 0, 0, 0}},
           Case{"200x200x100+10-5+0", {200, 200, 100, 10, -5, 0, 0, 0, 0}},
           Case{"200x200x100+0+0+0+1.5-2.25+3", {200, 200, 100, 0, 0, 0, 1.5, -2.25, 3}},
           Case{"", {200, 200, 100, 0, 0, 0, 0, 0, 0}},
           Case{"250.5 x .5", {250.5, 0.5, 100, 0, 0, 0, 0, 0, 0}},
           // a lone sign or point is no number
           Case{"200x+x-.x100", {200, 100, 100, 0, 0, 0, 0, 0, 0}},
           // numbers past the ninth are dropped
           Case{"1x2x3+4+5+6+7+8+9+10", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
           Case{"1.2.3", {1.2, 0.3, 100, 0, 0, 0, 0, 0, 0}},
       }) {
    EXPECT_EQ(parse_build_dimensions(c.text), c.want) << c.text;
  }

  D full = parse_build_dimensions("200x200x100+0+0+0+10+20+30");
  EXPECT_EQ(get_home_pos(full), (std::array<double, 3>{10, 20, 30}));
  EXPECT_EQ(get_home_pos(parse_build_dimensions("300x300")), (std::array<double, 3>{0, 0, 0}));
  // Built from three numbers only, this bed has no home position at all, which differs from the
  // parsed "300x300" above, whose home is given as zeros.
  D short_list{200, 200, 100};
  EXPECT_FALSE(get_home_pos(short_list));

  EXPECT_EQ(format_build_dimensions(default_build_dimensions), "200.00x200.00x100.00+0.00+0.00+0.00+0.00+0.00+0.00");
  D odd{150.5, 80, 60.125, -10, 2.5, 0, -1, 0, 7};
  // The sign doubles as the separator, so -10 follows the height without a plus. 60.125 is exact
  // in binary and lies halfway between two results; it goes to the even digit, 60.12.
  EXPECT_EQ(format_build_dimensions(odd), "150.50x80.00x60.12-10.00+2.50+0.00-1.00+0.00+7.00");
  // Only two fields are compared, since the height went out as 60.12 and cannot come back as
  // 60.125.
  D round = parse_build_dimensions(format_build_dimensions(odd));
  EXPECT_EQ(round.offset_x, -10);
  EXPECT_EQ(round.home_x, -1);
}

TEST_F(ConsoleSettings, Tooltips) {
  const char* hint = "(Control-doubleclick to reset to default value)";
  EXPECT_EQ(s.at("baudrate").tooltip(), std::string("Communications Speed\nDefault: 115200  ") + hint);
  EXPECT_EQ(s.at("dtr").tooltip(),
            std::string("Disabling DTR would prevent Arduino (RAMPS) from resetting upon connection\nDefault: True  ") +
                hint);
  // Text defaults are quoted, while the number and the boolean above are not.
  EXPECT_EQ(s.at("sliceoptscommand").tooltip(), std::string("Slice settings command\nDefault: 'slic3r'  ") + hint);
  // An empty default shows no default at all.
  EXPECT_EQ(s.at("port").tooltip(), "Port used to communicate with printer\n");
  // Long defaults stand on their own indented line without quotes; a multi-line help is set off
  // by an empty line.
  std::string bd = s.at("build_dimensions").tooltip();
  EXPECT_EQ(bd.substr(0, 29), "Dimensions of Build Platform\n");
  EXPECT_NE(bd.find("+HomeX+HomeY+HomeZ\n\nDefault: \n    200x200x100+0+0+0+0+0+0\n"), std::string::npos) << bd;
  EXPECT_TRUE(bd.ends_with(hint));
  // With neither help nor default, even the reset hint is left out.
  HiddenSetting bare("x", std::string());
  EXPECT_EQ(bare.tooltip(), "");
}

TEST_F(ConsoleSettings, TheConsoleTableInOrder) {
  std::vector<std::string> names;
  for (Setting* st : s._all_settings()) {
    EXPECT_FALSE(st->hidden());
    names.push_back(st->name());
  }
  // The order is that of registration, so `build_dimensions` comes last because SetUp adds it
  // after the others.
  EXPECT_EQ(names, (std::vector<std::string>{"port",
                                             "baudrate",
                                             "tcp_streaming_mode",
                                             "ack_timeout",
                                             "rpc_server",
                                             "dtr",
                                             "devicepath",
                                             "virtual_printer_speed",
                                             "bedtemp_abs",
                                             "bedtemp_pla",
                                             "temperature_abs",
                                             "temperature_pla",
                                             "max_hotend_temp",
                                             "max_bed_temp",
                                             "xy_feedrate",
                                             "z_feedrate",
                                             "e_feedrate",
                                             "slicecommandpath",
                                             "slicecommand",
                                             "sliceoptscommand",
                                             "start_command",
                                             "final_command",
                                             "error_command",
                                             "log_path",
                                             "build_dimensions"}));
  // Hidden ones exist, keep their types, and are listed by name only.
  EXPECT_EQ(s.get("project_x"), SettingValue(1024LL));
  EXPECT_EQ(s.get("project_layer"), SettingValue(0.1));
  EXPECT_EQ(s.get("pause_between_prints"), SettingValue(true));
  EXPECT_EQ(s.get("spool_list"), SettingValue(std::string()));
  auto all = s.names();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // 25 visible settings, as listed above, plus 19 hidden ones. Adding a setting to the console
  // means changing this sum, and the list too if it is visible.
  EXPECT_EQ(all.size(), 25u + 19u);

  EXPECT_EQ(s.at("xy_feedrate").caption(), "X && Y Manual Feedrate:");
  EXPECT_EQ(s.at("slicecommand").group(), "External");
  EXPECT_EQ(s.at("log_path").group(), "UI");
  EXPECT_EQ(s.get_string("slicecommand"), "slic3r $s --output $o");
  EXPECT_EQ(s.get("rpc_server"), SettingValue(true));
  EXPECT_EQ(s.get("bedtemp_abs"), SettingValue(110LL));
  // The cast is unchecked, so it holds only while `e_feedrate` is registered as a SpinSetting.
  auto& spin = static_cast<SpinSetting&>(s.at("e_feedrate"));
  EXPECT_EQ(spin.max(), 1000);
  EXPECT_EQ(static_cast<BuildDimensionsSetting&>(s.at("build_dimensions")).dimensions(), default_build_dimensions);

  // The build-dimensions hook sees the typed text.
  s._set("build_dimensions", "300x300");
  ASSERT_FALSE(hook_calls.empty());
  EXPECT_EQ(hook_calls.back().first, "build_dimensions");
  EXPECT_EQ(hook_calls.back().second, SettingValue(std::string("300x300")));
}

TEST(SettingKinds, EditorsListenersAndVisitor) {
  // A stand-in for a widget: shows what is written, gives back what the user typed.
  struct FakeEditor : SettingEditor {
    std::vector<SettingValue> shown;
    std::optional<SettingValue> typed;
    void show_value(const SettingValue& v) override { shown.push_back(v); }
    std::optional<SettingValue> read_value() override { return typed; }
  };
  Settings s;
  // The reference is used after further settings are added, so adding must not move those already
  // there.
  auto& rate = s.add<SpinSetting>("z_feedrate", 100, 0, 50000);
  s.add<StaticTextSetting>("note1", "Note:", "Changing some of these settings might require a restart");
  s.add<ComboSetting>("mainviz", std::string("3D"), std::vector<std::string>{"2D", "3D", "None"}, SettingText{}, true);
  s.add<FloatSpinSetting>("gcview_path_width", 0.4, 0.01, 2.0, SettingText{}, 0.05);
  s.add<HiddenSetting>("last_file_path", std::string());

  auto editor = std::make_shared<FakeEditor>();
  // Attaching shows nothing yet: the single entry expected in `shown` below comes from the write
  // that follows.
  rate.attach_editor(editor);
  std::vector<SettingValue> heard;
  int id = rate.add_listener([&](const Setting&, const SettingValue& v) { heard.push_back(v); });

  s._set("z_feedrate", "250");
  ASSERT_EQ(editor->shown.size(), 1u);
  EXPECT_EQ(editor->shown[0], SettingValue(250LL));
  editor->typed = 300LL;
  // Data flows the other way here: `update` reads the editor and stores what was typed. Changing
  // `typed` alone has no effect on the setting.
  rate.update();
  EXPECT_EQ(s.get("z_feedrate"), SettingValue(300LL));
  // Listeners receive the stored integer even when the write came as text, whereas hooks see the
  // text.
  EXPECT_EQ(heard, (std::vector<SettingValue>{250LL, 300LL}));
  rate.remove_listener(id);
  // Goes back to 100, the first number given when the setting was added. The removed listener must
  // not hear of it, so `heard` keeps two entries.
  rate.set_default();
  EXPECT_EQ(s.get("z_feedrate"), SettingValue(100LL));
  EXPECT_EQ(heard.size(), 2u);

  // A static text holds nothing, whatever is written.
  s._set("note1", "x");
  EXPECT_EQ(s.get_string("note1"), "");
  EXPECT_EQ(static_cast<StaticTextSetting&>(s.at("note1")).text(),
            "Changing some of these settings might require a restart");

  // A fixed choice refuses what is not offered; the value stays.
  EXPECT_THROW(s._set("mainviz", "4D"), SettingValidationError);
  s._set("mainviz", "2D");
  EXPECT_EQ(s.get_string("mainviz"), "2D");

  // Overrides four of the visit methods; `last_file_path` is a HiddenSetting, which has no
  // override here, and so it leaves no entry in `seen`.
  struct Kinds : SettingVisitor {
    std::vector<std::string> seen;
    void visit(SpinSetting& x) override { seen.push_back("spin:" + x.name()); }
    void visit(FloatSpinSetting& x) override {
      seen.push_back("float:" + x.name() + ":" + format_number(x.increment()));
    }
    void visit(ComboSetting& x) override { seen.push_back("combo:" + x.name()); }
    void visit(StaticTextSetting& x) override { seen.push_back("static:" + x.name()); }
  } kinds;
  for (Setting* st : s._all_settings()) st->accept(kinds);
  EXPECT_EQ(kinds.seen, (std::vector<std::string>{"spin:z_feedrate", "static:note1", "combo:mainviz",
                                                  "float:gcview_path_width:0.05"}));
  EXPECT_EQ(s.at("gcview_path_width").kind(), SettingKind::float_spin);
}

TEST(SettingsThreads, ReadersAlwaysSeeWholeValues) {
  Settings s;
  s.add<StringSetting>("port", "");
  // The lengths differ and each string has a single letter, so a mixture of the two or a wrong
  // length matches neither. Both are too long for the usual in-object string buffer, so the writes
  // deal with heap memory.
  const std::string a(200, 'a'), b(300, 'b');
  std::atomic<bool> stop{false};
  // The reader only counts, and the main thread checks the count after the join.
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string v = s.get_string("port");
      // Empty is allowed because the reader may run before the first write, when the default still
      // stands.
      if (!v.empty() && v != a && v != b) ++torn;
    }
  });
  for (int i = 0; i < 20000; ++i) s._set("port", i % 2 ? a : b);
  // Must come before the join, since the reader loops until it sees this flag and the join would
  // otherwise wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}
