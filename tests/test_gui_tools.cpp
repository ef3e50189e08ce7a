// The tools of the window: the find-and-replace search engine over a table of cases (match case,
// whole word, direction, wrapping, Unicode case folding mapped back to the original text),
// Replace and Replace All; the macro editor's indentation round trip and its result; the editor
// and its find dialog in real windows under X.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ambrel/gui/tools/macro_editor.hpp"
#include "ambrel/gui/tools/macro_text.hpp"
#include "ambrel/gui/tools/text_search.hpp"
#include "tests/gui_fixture.hpp"

using namespace ambrel::gui;

namespace {

// One row of the search table. The row passes when a search begun at from gives the found range,
// the total count of matches and the 1-based ordinal of the found one. An empty found means that
// the find text must not occur at all, and its rows carry 0 for count and ordinal.
struct FindCase {
  const char* name;
  std::string text, find;
  SearchOptions options;
  std::size_t from;
  std::optional<TextRange> found;  // in code points of the text
  std::size_t count;
  std::size_t ordinal;  // of the found occurrence
};

// The three flags are match case, whole word and search downwards, in that order. The names up and
// word_up differ from fold and word only in the last flag.
constexpr SearchOptions fold{false, false, true}, exact{true, false, true}, word{false, true, true},
    up{false, false, false}, word_up{false, true, false};

class Find : public testing::TestWithParam<FindCase> {};

// Runs one row through a single TextSearch. The count covers the whole text whatever the start
// position or direction, while next_from picks one match relative to from and wraps round the end
// of the text.
TEST_P(Find, FindsCountsAndMapsBack) {
  const FindCase& c = GetParam();
  TextSearch search(to_u32(c.text), to_u32(c.find), c.options);
  EXPECT_EQ(search.matches().size(), c.count);
  std::optional<TextRange> found = search.next_from(c.from);
  // Stops the test when only one side has a value, so that the dereferences of c.found below are
  // valid once the early return has been passed.
  ASSERT_EQ(found.has_value(), c.found.has_value());
  if (!found) return;
  EXPECT_EQ(found->start, c.found->start);
  EXPECT_EQ(found->end, c.found->end);
  EXPECT_EQ(search.ordinal(*found), c.ordinal);
  EXPECT_TRUE(search.is_find_text(*found));
}

// Downwards, the first match starting at or after from wins: in "ab ab ab" from 3 gives {3, 5},
// and from 7 wraps to {0, 2}. Upwards, a match must end at or before from: 5 gives {3, 5}, but 4
// lies inside that match and gives {0, 2}, and 1 wraps to the last. Folding can lengthen the text,
// as ß becomes ss, yet ranges count the original code points: the second word of "Straße 12,
// Strasse 4" is {11, 18}, though it starts at 12 in the folded text. A match covering half of a
// folded character does not count.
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
        // "Z0": a digit after the Z makes it part of a word; the Z before the hyphen is one
        FindCase{"WholeWordZHop", "G1 Z0 ; Z-hop", "Z", word, 0, TextRange{8, 9}, 1, 1},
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

// One row for Replace All. Here count is the number of replacements made, so a row without a match
// expects its text back unchanged and 0.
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

// Inserted text is not searched again: "a b a" with a replaced by aa ends after two replacements,
// and "aaaa" with aa replaced by a gives "aa", although that result would match once more. Matches
// do not overlap, hence 2 and not 3 in "aaaa". The upward row shows that direction has no
// influence on the result.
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

// The selection {0, 1} already matches A when case is ignored, so it is the one replaced, even
// though the caret stands behind it at 1. The replacement is one character longer, which moves the
// other match from {4, 5} to {5, 6}; next refers to the new text.
TEST(Replace, ReplacesTheSelectionThenSelectsTheNext) {
  std::optional<ReplaceResult> r = replace_one(U"a b a", {0, 1}, 1, U"A", U"cc", fold);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, U"cc b a");
  EXPECT_EQ(r->inserted, (TextRange{0, 2}));
  EXPECT_EQ(r->remaining, 1u);
  ASSERT_TRUE(r->next);
  EXPECT_EQ(*r->next, (TextRange{5, 6}));
}

// An empty selection is no match, so the search from caret 2 picks the a at 4 and replaces it at
// once. Nothing follows it, and next wraps round to the a at 0.
TEST(Replace, WithoutSelectionReplacesTheNextFromTheCaret) {
  std::optional<ReplaceResult> r = replace_one(U"a b a", {2, 2}, 2, U"a", U"c", fold);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, U"a b c");
  ASSERT_TRUE(r->next);
  EXPECT_EQ(*r->next, (TextRange{0, 1}));
}

// Here ß counts as one match for SS and is replaced as a whole. The single s left in "Strase" is
// no match, so remaining is 0 and next is empty. A find text that never occurs gives no result at
// all, which is different from a result without a next match.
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

// One row for the round trip of a macro definition: what the editor shows, the indentation
// remembered beside it, and the definition rebuilt from the two without any edit. The rebuilt text
// may differ from the definition it came from, as the table's rows with no indent or with CRLF
// line ends do.
struct IndentCase {
  const char* name;
  std::string definition, shown, indent, saved;  // saved: the shown text saved again
};

class Indent : public testing::TestWithParam<IndentCase> {};

TEST_P(Indent, ShownUnindentedAndSavedReindented) {
  const IndentCase& c = GetParam();
  UnindentedMacro shown = unindent_macro(c.definition);
  EXPECT_EQ(shown.text, c.shown);
  EXPECT_EQ(shown.indent_chars, c.indent);
  EXPECT_EQ(reindent_macro(shown.text, shown.indent_chars), c.saved);
}

// An unindented definition of several lines reports two blanks as its indent, so saving it indents
// it, and it gains a final line break. CRLF becomes LF. Only the common depth is taken off: with
// two blanks removed, a line that had four keeps two and gets back to four on saving. A single
// line without a line break passes both ways unchanged, as does the empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, Indent,
    testing::Values(IndentCase{"FourBlanks", "    G28\n    G1 Z5\n", "G28\nG1 Z5\n", "    ", "    G28\n    G1 Z5\n"},
                    IndentCase{"NoIndent", "G28\nG1 Z5", "G28\nG1 Z5\n", "  ", "  G28\n  G1 Z5\n"},
                    IndentCase{"Tab", "\tG28\r\n\tG1 Z5\r\n", "G28\nG1 Z5\n", "\t", "\tG28\n\tG1 Z5\n"},
                    IndentCase{"DeeperLineKeepsTheRest", "  a\n    b\n", "a\n  b\n", "  ", "  a\n    b\n"},
                    IndentCase{"SingleLine", "G28", "G28", "  ", "G28"},
                    IndentCase{"Empty", "", "", "  ", ""}),
    [](const testing::TestParamInfo<IndentCase>& info) { return std::string(info.param.name); });

// The third line holds only blanks and is dropped just like the empty one, so no line consisting
// of indentation alone reaches the definition.
TEST(Indent, BlankLinesAreDropped) {
  EXPECT_EQ(reindent_macro("G28\n\n  \nG1 Z5\n", "  "), "  G28\n  G1 Z5\n");
}

// One row for the end of an edit. erase_answer is the reply to the question whether to erase the
// macro, and matters only in the rows where that question is put.
struct EditResultCase {
  const char* name;
  std::string old_definition, result;
  bool erase_answer;
  std::string outcome;
};

class EditResult : public testing::TestWithParam<EditResultCase> {};

// Each action writes its own text into outcome, so a single comparison tells which one ran and
// with what arguments.
TEST_P(EditResult, DefinesErasesOrCancels) {
  const EditResultCase& c = GetParam();
  std::string outcome;
  bool asked = false;
  MacroEditActions actions{[&] { asked = true; return c.erase_answer; },
                           [&](const std::string& name) { outcome = "erase " + name; },
                           [&](const std::string& name, const std::string& d) { outcome = "define " + name + "=" + d; },
                           [&](const std::string& text) { outcome = text; }};
  finish_macro_edit("m", c.old_definition, c.result, actions);
  EXPECT_EQ(outcome, c.outcome);
  // The question may be put only if there was a definition to lose and the result holds nothing
  // but blanks and line breaks. Emptying a new macro therefore cancels without asking.
  EXPECT_EQ(asked, !c.old_definition.empty() && c.result.find_first_not_of(" \n") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EditResult,
    testing::Values(EditResultCase{"Defines", "", "  G28\n", false, "define m=  G28\n"},
                    EditResultCase{"EmptiedErases", "  G28\n", " \n", true, "erase m"},
                    EditResultCase{"EmptiedKept", "  G28\n", "", false, "Cancelled."},
                    EditResultCase{"EmptyNewCancels", "", "\n", false, "Cancelled."}),
    [](const testing::TestParamInfo<EditResultCase>& info) { return std::string(info.param.name); });

// ---- the editor in a window ----

TEST(MacroEditorWindow, ShowsUnindentedAndSavesReindented) {
  // Stays empty until the save callback runs, which tells a missing save from one that delivered
  // an empty text.
  std::optional<std::string> saved;
  auto* editor = new MacroEditor("lift", "    G91\n    G1 Z5\n", [&](const std::string& d) { saved = d; });
  gui_test::pump();
  EXPECT_EQ(editor->GetTitle(), "Macro lift");
  EXPECT_EQ(editor->text_area()->GetValue(), "G91\nG1 Z5\n");
  // The four blanks taken off on opening must return on every line, including the new one, while
  // the empty line disappears.
  editor->text_area()->SetValue("G91\n\nG1 Z10\nG90\n");
  editor->save();
  gui_test::pump();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "    G91\n    G1 Z10\n    G90\n");
}

// Given a vector of lines, the editor joins them without a final line break, so the appended text
// has to bring its own to start a third line. Saving splits the text again and adds no
// indentation.
TEST(MacroEditorWindow, GcodeModeEditsLines) {
  std::optional<std::vector<std::string>> saved;
  auto* editor = new MacroEditor("part.gcode", std::vector<std::string>{"G28", "G1 X1"},
                                 [&](const std::vector<std::string>& l) { saved = l; });
  gui_test::pump();
  EXPECT_EQ(editor->GetTitle(), "part.gcode");
  EXPECT_EQ(editor->text_area()->GetValue(), "G28\nG1 X1");
  editor->text_area()->AppendText("\nM84");
  editor->save();
  gui_test::pump();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (std::vector<std::string>{"G28", "G1 X1", "M84"}));
}

// One row for the horizontal place of the find dialog. display_end is the coordinate of the
// display's right edge and not its width, which matters on a second display that does not begin at
// 0.
struct PlaceCase {
  const char* name;
  int editor_x, editor_width, dialog_width, display_end, x;
};

class PlaceFind : public testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceFind, RightOfTheEditorUnlessNoRoom) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(find_dialog_x(c.editor_x, c.editor_width, c.dialog_width, c.display_end), c.x);
}

// On the right, the dialog overlaps the editor by 16 pixels: 100 + 400 - 16 = 484. With the editor
// at 600 it would start at 984 and reach 1284, past 1280, so it goes to the left at 600 - 300 =
// 300, without overlap. On the second display 1380 + 400 - 16 = 1764 still fits before 2560.
INSTANTIATE_TEST_SUITE_P(Table, PlaceFind,
                         testing::Values(PlaceCase{"Right", 100, 400, 300, 1280, 484},
                                         PlaceCase{"JustRoom", 100, 400, 300, 800, 484},
                                         PlaceCase{"NoRoomGoesLeft", 600, 400, 300, 1280, 300},
                                         PlaceCase{"SecondDisplay", 1380, 400, 300, 2560, 1764}),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// Sends one of the find dialog's events as its buttons do.
void press(FindAndReplace* dialog, wxEventType type) {
  // The event takes flags and texts from the dialog's data, so a test changes that data before
  // calling this. ProcessEvent handles the event before it returns, and the results can be checked
  // straight away.
  wxFindDialogEvent event(type, dialog->GetId());
  event.SetEventObject(dialog);
  event.SetFlags(dialog->data().GetFlags());
  event.SetFindString(dialog->data().GetFindString());
  event.SetReplaceString(dialog->data().GetReplaceString());
  dialog->GetEventHandler()->ProcessEvent(event);
}

// One session on a single editor whose steps build on each other: the text, selection and settings
// left by one step are the input of the next.
TEST(MacroEditorWindow, FindAndReplaceBesideTheEditor) {
  bool cancelled_saved = false;
  auto* editor = new MacroEditor("m", "", [&](const std::string&) { cancelled_saved = true; });
  gui_test::pump();
  // With an empty text no dialog is created; the status line alone gives the reason.
  editor->open_find();
  EXPECT_EQ(editor->find_dialog(), nullptr);
  EXPECT_EQ(editor->status()->GetLabel(), "No content to search.");

  editor->text_area()->SetValue("a b a");
  editor->text_area()->SetSelection(2, 3);  // "b" becomes the find text
  editor->open_find();
  FindAndReplace* find = editor->find_dialog();
  ASSERT_NE(find, nullptr);
  gui_test::pump();
  EXPECT_EQ(find->GetTitle(), "Find and Replace...");
  EXPECT_EQ(find->data().GetFindString(), "b");
  // The expected place is computed from the real sizes, because the window manager and the fonts
  // decide them.
  wxRect e = editor->GetScreenRect();
  wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_EQ(find->GetPosition().x, find_dialog_x(e.x, e.width, find->GetSize().x, area.x + area.width));

  find->data().SetFindString("A");
  // From caret 1 the match at 0 is already behind, so the search lands on the second one at 4.
  editor->text_area()->SetInsertionPoint(1);
  press(find, wxEVT_FIND);
  long from = 0, to = 0;
  editor->text_area()->GetSelection(&from, &to);
  EXPECT_EQ(from, 4);
  EXPECT_EQ(editor->status()->GetLabel(), "Match 2 out of 2");
  press(find, wxEVT_FIND_NEXT);  // wraps
  editor->text_area()->GetSelection(&from, &to);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(editor->status()->GetLabel(), "Match 1 out of 2");

  // The find text is still A, and both a's are replaced since case is not being matched.
  find->data().SetReplaceString("aa");
  press(find, wxEVT_FIND_REPLACE_ALL);
  EXPECT_EQ(editor->text_area()->GetValue(), "aa b aa");
  EXPECT_EQ(editor->status()->GetLabel(), "Replaced 2 matches");

  find->data().SetFindString("b");
  find->data().SetFlags(wxFR_DOWN | wxFR_MATCHCASE);
  find->data().SetReplaceString("c");
  // The only b is replaced, and the status then speaks of what is left to find, so it reads "No
  // matches" although the text has changed.
  press(find, wxEVT_FIND_REPLACE);
  EXPECT_EQ(editor->text_area()->GetValue(), "aa c aa");
  EXPECT_EQ(editor->status()->GetLabel(), "No matches");

  press(find, wxEVT_FIND_CLOSE);
  gui_test::pump();
  EXPECT_EQ(editor->find_dialog(), nullptr);
  EXPECT_EQ(editor->status()->GetLabel(), "");
  const FindSettings& kept = editor->find_settings();
  EXPECT_TRUE(kept.match_case);
  EXPECT_FALSE(kept.whole_word);
  EXPECT_TRUE(kept.down);
  EXPECT_EQ(kept.find, "b");
  // opened again: with the settings it kept; asked once more, the same dialog comes forward
  editor->text_area()->SetSelection(0, 0);
  // The selection was emptied first, since selected text would take the place of the kept find
  // text, as it did at the first opening.
  editor->open_find();
  FindAndReplace* again = editor->find_dialog();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data().GetFindString(), "b");
  EXPECT_EQ(again->data().GetFlags() & (wxFR_MATCHCASE | wxFR_WHOLEWORD | wxFR_DOWN), wxFR_MATCHCASE | wxFR_DOWN);
  editor->open_find();
  EXPECT_EQ(editor->find_dialog(), again);
  press(again, wxEVT_FIND_CLOSE);
  gui_test::pump();
  editor->Close();
  gui_test::pump();
  // The text was changed by the replacements, but closing without save() must not hand it to the
  // save callback.
  EXPECT_FALSE(cancelled_saved);
}

}  // namespace
