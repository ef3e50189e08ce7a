#include "ambrel/base/utils.hpp"
#include "ambrel/base/text.hpp"

#include <clocale>
#include <optional>
#include <string>
#include <gtest/gtest.h>

using namespace ambrel;

TEST(Numbers, ShortestFormWithOneDecimal) {
  struct Case {
    double in;
    const char* out;
  };
  for (auto c : {Case{10, "10.0"}, Case{12.25, "12.25"}, Case{0.3, "0.3"}, Case{-0.0, "0.0"}, Case{152.4, "152.4"},
                 Case{-5, "-5.0"}, Case{1e20, "100000000000000000000.0"}, Case{0.1 + 0.2, "0.30000000000000004"},
                 Case{1e-7, "0.0000001"}}) {
    EXPECT_EQ(format_number(c.in), c.out) << c.in;
  }
}

TEST(Numbers, ParsingIsCompleteAndLocaleFree) {
  // A decimal-comma locale must not change how numbers are read or written.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(parse_double("12.5"), 12.5);
  EXPECT_EQ(parse_double("+3"), 3.0);
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_FALSE(parse_double("12,5"));
  EXPECT_FALSE(parse_double(""));
  EXPECT_FALSE(parse_double("1.0x"));
  EXPECT_FALSE(parse_double(" 1"));
  EXPECT_EQ(parse_int("-42"), -42);
  EXPECT_FALSE(parse_int("4.2"));
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Logging, SinkReceivesRecords) {
  std::vector<std::pair<LogLevel, std::string>> got;
  set_log_sink([&](LogLevel l, std::string_view m) { got.emplace_back(l, std::string(m)); });
  log_warning("careful");
  log_info("fine");
  set_log_sink({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, LogLevel::warning);
  EXPECT_EQ(got[1].second, "fine");
  EXPECT_STREQ(log_level_name(LogLevel::warning), "WARNING");
}

// The offset of the first byte that is not UTF-8, wherever it falls: inside the long ASCII runs
// read eight bytes at a time, in the short tail behind them, or in a multi-byte sequence.
// The one trim: views into the text, every kind of ASCII white space, nothing else (a NUL or a
// non-breaking space is not white space here).
TEST(Text, TrimViewsCutWhiteSpaceOnly) {
  struct Case {
    std::string_view text, both, left, right;
  };
  for (const Case& k : {Case{"", "", "", ""}, Case{" \t\r\n\f\v", "", "", ""}, Case{"ok", "ok", "ok", "ok"},
                        Case{"  ok T:20 \r\n", "ok T:20", "ok T:20 \r\n", "  ok T:20"},
                        Case{std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3),
                             std::string_view("\0x\0", 3)},
                        Case{"\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"}}) {
    EXPECT_EQ(trim_view(k.text), k.both);
    EXPECT_EQ(ltrim_view(k.text), k.left);
    EXPECT_EQ(rtrim_view(k.text), k.right);
    EXPECT_EQ(strip(k.text), std::string(k.both));
  }
}

TEST(Text, InvalidUtf8FindsTheFirstBadByte) {
  const std::string ascii(21, 'G');  // two whole words and a tail of five
  struct Case {
    std::string text;
    std::optional<size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {ascii, std::nullopt},
      {ascii + "\xC3\xA9" + ascii + "\xE2\x82\xAC\xF0\x9F\x99\x82", std::nullopt},  // é, €, 🙂
      {"\xFF" + ascii, 0},
      {std::string(8, 'G') + "\x80" + ascii, 8},  // a lone continuation byte at a word's start
      {std::string(13, 'G') + "\xFE", 13},         // in the tail
      {ascii + "\xC3", 21},                          // cut short at the end
      {ascii + "\xC0\xAF", 21},                      // overlong "/"
      {ascii + "\xED\xA0\x80", 21},                  // a surrogate
      {ascii + "\xF4\x90\x80\x80", 21},              // beyond U+10FFFF
      {ascii + "\xC3\xA9" + std::string(9, 'G') + "\xC3(", 32},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_utf8(c.text), c.bad) << c.text.size();
}

// What a terminal, the log pane and the log file get for hostile text: every control but tab and
// line feed, and every byte that is not UTF-8, as visible text; everything else untouched.
TEST(Text, ControlsAndBrokenUtf8AreShownEscaped) {
  const std::string word(8, 'G');  // the scan reads eight bytes at a time
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"", ""},
      {"ok T:210.0 /210.0 B:60.0 /60.0", "ok T:210.0 /210.0 B:60.0 /60.0"},
      {"Files on SD card:\ncube.g\tsize", "Files on SD card:\ncube.g\tsize"},  // the program's own
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 \xC2\xA0|", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 \xC2\xA0|"},
      {"C:\\x1b\\r", "C:\\x1b\\r"},  // backslashes stay: escaping twice changes nothing more
      {"\x1b[2J\x1b[Hcleared", "\\x1b[2J\\x1b[Hcleared"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},                            // window title, bell
      {"\x1b]52;c;cm0gLXJmIH4=\x1b\\", "\\x1b]52;c;cm0gLXJmIH4=\\x1b\\"},  // clipboard write
      {"\x1b[8mhidden\x1b[28m", "\\x1b[8mhidden\\x1b[28m"},
      {"ok\roffline> ", "ok\\roffline> "},
      {"abc\b\b\bxyz", "abc\\x08\\x08\\x08xyz"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\x7f" "b", "a\\x7fb"},
      {"\x1f\x01", "\\x1f\\x01"},
      {"\xC2\x9B" "2J \xC2\x85 \xC2\x80\xC2\x9F", "\\u009b2J \\u0085 \\u0080\\u009f"},  // C1 as UTF-8
      {"\x9B" "2J \x85", "\\x9b2J \\x85"},                                                  // 8-bit C1
      {"\xFF\xFE", "\\xff\\xfe"},
      {"\xE2\x82", "\\xe2\\x82"},              // cut short
      {"\xC0\xAF \xED\xA0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},  // overlong, surrogate
      {"\xE0\xC3\xA9", "\\xe0\xC3\xA9"},      // a bad lead byte before a good character
      {word + "\x1b" + word + word + "x", word + "\\x1b" + word + word + "x"},
      {word + word + "\x7f", word + word + "\\x7f"},
      {word + "1234567\r" + word, word + "1234567\\r" + word},
      {word + "\xC2\x9B" + word, word + "\\u009b" + word},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown) << c.text;
    EXPECT_EQ(needs_escaping(c.text), c.text != c.shown) << c.text;
    EXPECT_EQ(escape_controls(c.shown), c.shown) << c.text;
    std::string out = "> ";
    append_escaped(out, c.text);
    EXPECT_EQ(out, "> " + c.shown);
  }
  // a one-line quote escapes line breaks and tabs too; a terminal keeps its carriage returns
  EXPECT_EQ(escape_controls("G1 X1\nG28\t;", ""), "G1 X1\\nG28\\t;");
  EXPECT_EQ(escape_controls("\rProgress: 50%\x1b[K", "\t\n\r"), "\rProgress: 50%\\x1b[K");
}
