// The tools of the window: the find-and-replace search engine over a table of cases (match case,
// whole word, direction, wrapping, Unicode case folding mapped back to the original text),
// Replace and Replace All.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ambrel/gui/tools/text_search.hpp"

using namespace ambrel::gui;

namespace {

struct FindCase {
  const char* name;
  std::string text, find;
  SearchOptions options;
  std::size_t from;
  std::optional<TextRange> found;  // in code points of the text
  std::size_t count;
  std::size_t ordinal;  // of the found occurrence
};

constexpr SearchOptions fold{false, false, true}, exact{true, false, true}, word{false, true, true},
    up{false, false, false}, word_up{false, true, false};

class Find : public testing::TestWithParam<FindCase> {};

TEST_P(Find, FindsCountsAndMapsBack) {
  const FindCase& c = GetParam();
  TextSearch search(to_u32(c.text), to_u32(c.find), c.options);
  EXPECT_EQ(search.matches().size(), c.count);
  std::optional<TextRange> found = search.next_from(c.from);
  ASSERT_EQ(found.has_value(), c.found.has_value());
  if (!found) return;
  EXPECT_EQ(found->start, c.found->start);
  EXPECT_EQ(found->end, c.found->end);
  EXPECT_EQ(search.ordinal(*found), c.ordinal);
  EXPECT_TRUE(search.is_find_text(*found));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Find,
    testing::Values(
        FindCase{"CaseFoldedDown", "G1 x1 X2", "X", fold, 0, TextRange{3, 4}, 2, 1},
        FindCase{"MatchCase", "G1 x1 X2", "X", exact, 0, TextRange{6, 7}, 1, 1},
        FindCase{"MatchCaseNone", "G1 x1", "X", exact, 0, std::nullopt, 0, 0},
        FindCase{"DownAtPosition", "ab ab ab", "ab", fold, 3, TextRange{3, 5}, 3, 2},
        FindCase{"DownWraps", "ab ab ab", "ab", fold, 7, TextRange{0, 2}, 3, 1},
        FindCase{"UpBeforePosition", "ab ab ab", "ab", up, 5, TextRange{3, 5}, 3, 2},
        FindCase{"UpSkipsOverlapping", "ab ab ab", "ab", up, 4, TextRange{0, 2}, 3, 1},
        FindCase{"UpWraps", "ab ab ab", "ab", up, 1, TextRange{6, 8}, 3, 3},
        FindCase{"WholeWordSkipsInsideWord", "G1 Z ; Z-hop GZ Z0", "Z", word, 0, TextRange{3, 4}, 2, 1},
        FindCase{"WholeWordBeforeHyphen", "G1 Z ; Z-hop GZ Z0", "Z", word, 4, TextRange{7, 8}, 2, 2},
        FindCase{"WholeWordWrapsPastWord", "G1 Z ; Z-hop GZ Z0", "Z", word, 8, TextRange{3, 4}, 2, 1},
        FindCase{"WholeWordUp", "G1 Z ; Z-hop GZ Z0", "Z", word_up, 18, TextRange{7, 8}, 2, 2},
        FindCase{"WholeWordAtEnd", "move Z", "z", word, 0, TextRange{5, 6}, 1, 1},
        FindCase{"WholeWordNone", "abc", "b", word, 0, std::nullopt, 0, 0},
        FindCase{"EmptyFind", "abc", "", fold, 0, std::nullopt, 0, 0},
        FindCase{"SharpSFoldsToSs", "Straße", "STRASSE", fold, 0, TextRange{0, 6}, 1, 1},
        FindCase{"SsFindsSharpS", "die STRASSE", "straße", fold, 0, TextRange{4, 11}, 1, 1},
        FindCase{"AfterSharpSMapsBack", "Straße 12, Strasse 4", "strasse", fold, 1, TextRange{11, 18}, 2, 2},
        FindCase{"HalfSharpSIsNoMatch", "Straße", "s", fold, 1, TextRange{0, 1}, 1, 1},
        FindCase{"SharpSMatchCase", "Straße", "STRASSE", exact, 0, std::nullopt, 0, 0},
        FindCase{"DottedCapitalI", "İzmir", "i̇zmir", fold, 0, TextRange{0, 5}, 1, 1},
        FindCase{"DottedCapitalIFromText", "i̇zmir", "İZMIR", fold, 0, TextRange{0, 6}, 1, 1},
        FindCase{"PlainIInsideDottedI", "İzmir", "i", fold, 0, TextRange{3, 4}, 1, 1},
        FindCase{"GreekSigma", "ΟΔΟΣ οδος", "οδοσ", fold, 2, TextRange{5, 9}, 2, 2},
        FindCase{"WholeWordAfterFolding", "Maße maßen", "MASSE", word, 0, TextRange{0, 4}, 1, 1}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

struct ReplaceAllCase {
  const char* name;
  std::string text, find, replacement;
  SearchOptions options;
  std::string result;
  std::size_t count;
};

class ReplaceAll : public testing::TestWithParam<ReplaceAllCase> {};

TEST_P(ReplaceAll, ReplacesAndCounts) {
  const ReplaceAllCase& c = GetParam();
  ReplaceAllResult r = replace_all(to_u32(c.text), to_u32(c.find), to_u32(c.replacement), c.options);
  EXPECT_EQ(to_utf8(r.text), c.result);
  EXPECT_EQ(r.count, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceAll,
    testing::Values(ReplaceAllCase{"Grows", "a b a", "a", "aa", fold, "aa b aa", 2},
                    ReplaceAllCase{"Shrinks", "aaaa", "aa", "a", fold, "aa", 2},
                    ReplaceAllCase{"WholeWord", "Z Zhop Z-lift", "z", "E", word, "E Zhop E-lift", 2},
                    ReplaceAllCase{"MatchCase", "x X x", "x", "y", exact, "y X y", 2},
                    ReplaceAllCase{"Folded", "Straße STRASSE", "strasse", "Weg", fold, "Weg Weg", 2},
                    ReplaceAllCase{"Up", "a b a", "a", "c", up, "c b c", 2},
                    ReplaceAllCase{"None", "abc", "x", "y", fold, "abc", 0}),
    [](const testing::TestParamInfo<ReplaceAllCase>& info) { return std::string(info.param.name); });

TEST(Replace, ReplacesTheSelectionThenSelectsTheNext) {
  std::optional<ReplaceResult> r = replace_one(U"a b a", {0, 1}, 1, U"A", U"cc", fold);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, U"cc b a");
  EXPECT_EQ(r->inserted, (TextRange{0, 2}));
  EXPECT_EQ(r->remaining, 1u);
  ASSERT_TRUE(r->next);
  EXPECT_EQ(*r->next, (TextRange{5, 6}));
}

TEST(Replace, WithoutSelectionReplacesTheNextFromTheCaret) {
  std::optional<ReplaceResult> r = replace_one(U"a b a", {2, 2}, 2, U"a", U"c", fold);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, U"a b c");
  ASSERT_TRUE(r->next);
  EXPECT_EQ(*r->next, (TextRange{0, 1}));
}

TEST(Replace, TheLastMatchLeavesNone) {
  std::optional<ReplaceResult> r = replace_one(U"Straße", {0, 0}, 0, U"SS", U"s", fold);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, U"Strase");
  EXPECT_EQ(r->remaining, 0u);
  EXPECT_FALSE(r->next);
  EXPECT_FALSE(replace_one(U"abc", {0, 0}, 0, U"x", U"y", fold));
}

TEST(Status, Texts) {
  EXPECT_EQ(match_status(2, 5), "Match 2 out of 5");
  EXPECT_EQ(replaced_status(2), "Replaced 2 matches");
  EXPECT_EQ(no_matches_status(), "No matches");
}

}  // namespace
