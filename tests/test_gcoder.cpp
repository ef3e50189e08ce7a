#include "ambrel/model/gcoder.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ambrel/base/utils.hpp"

using namespace ambrel;

namespace {

// Splits at line feeds and keeps blank lines, so that the line numbers in error messages match the
// text. A carriage return stays part of its line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Text ending in a line feed leaves nothing in `cur`, so "G1 X1\n" gives one line, not two. A
  // last line without a line feed is still kept.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Builds a program from text. The split lines die when this returns while callers go on reading
// raw(), so the program must not depend on them afterwards.
std::unique_ptr<GCode> load(std::string_view text, GCodeOptions opts = {}) {
  auto data = lines_of(text);
  return std::make_unique<GCode>(data, std::move(opts));
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which the caller
// has to check for.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects warnings instead of printing them.
struct CaptureLog {
  std::vector<std::string> records;
  CaptureLog() {
    // The sink holds a pointer to this object, so the destructor has to replace it before
    // `records` goes away.
    set_log_sink([this](LogLevel l, std::string_view m) {
      records.push_back(std::string(log_level_name(l)) + ": " + std::string(m));
    });
  }
  ~CaptureLog() { set_log_sink({}); }
};

}  // namespace

// Command words are raised to upper case but not otherwise normalised: `g1` counts as a move,
// `G01` does not.
TEST(Split, CommandsAndMoves) {
  struct Case {
    const char* text;
    const char* command;
    bool move;
  };
  CaptureLog log;
  for (auto c : {Case{"N12 G1 X10 Y20*25", "G1", true}, Case{"G01 X5", "G01", false}, Case{"g1 x5", "G1", true},
                 Case{"; only a comment", "", false}, Case{"(paren) G1 X1", "", false}, Case{"%", "%", false},
                 Case{"M104 S200", "M104", false}, Case{"T1", "T1", false}, Case{"G", "G", false},
                 Case{"  G0 X1  ", "G0", true}}) {
    ParsedLine p(c.text);
    EXPECT_EQ(p.line.command_text(), c.command) << c.text;
    EXPECT_EQ(p.line.is_move(), c.move) << c.text;
  }
  // One warning for the whole table: comment lines and a bare `G` pass silently, and `%` alone is
  // reported.
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "WARNING: raw G-Code line \"%\" could not be parsed");
}

TEST(Split, WordsAndPatterns) {
  auto pairs = scan_words("N12 G1 X10*98");
  ASSERT_EQ(pairs.size(), 3u);  // the checksum leaves only digits, which match nothing
  EXPECT_EQ(pairs[2].letter, 'x');
  EXPECT_EQ(pairs[2].number, "10");
  ParsedLine p("N12 G1 X10*98");
  EXPECT_EQ(p.line.command_text(), "G1");
  EXPECT_EQ(p.line.x(), 10.0);
  EXPECT_FALSE(p.line.y());

  // whitespace between letter and number, later words override earlier ones
  ParsedLine q("G1 X 5 X7 Y-.5 E+2.");
  EXPECT_EQ(q.line.x(), 7.0);
  EXPECT_EQ(q.line.y(), -0.5);
  EXPECT_EQ(q.line.e(), 2.0);

  EXPECT_EQ(strip_comments("G1 X1 (move) Y2 ; to the corner"), "G1 X1  Y2 ");
  EXPECT_EQ(strip_comments("G1 (a (nested) b) X1"), "G1 (a  b) X1");

  EXPECT_EQ(S(std::string_view("M104 S210 (S5)")), 210.0);
  EXPECT_EQ(S(std::string_view("M104 ; S210")), std::nullopt);
  EXPECT_EQ(P(std::string_view("G4 P500")), 500.0);
  EXPECT_EQ(P(std::string_view("g4 p500")), std::nullopt);  // case-sensitive
}

// Programs without extrusion still need defined figures: an empty one gives zeros, and a
// travel-only one takes its extents from the travels.
TEST(Load, EmptyAndTravelOnlyPrograms) {
  auto empty = load("");
  EXPECT_EQ(empty->size(), 0u);
  // The one entry is the layer that takes appended lines. It is in all_layers but not in
  // layers_count().
  EXPECT_EQ(empty->all_layers.size(), 1u);
  EXPECT_EQ(empty->layers_count(), 0u);
  EXPECT_EQ(*empty->xmin, 0.0);
  EXPECT_EQ(*empty->width, 0.0);
  EXPECT_EQ(*empty->filament_length, 0.0);
  EXPECT_EQ(format_duration(double(*empty->duration)), "0:00:00");

  auto travel = load("G1 X10 Y5\nG1 X-3 Y20\n");
  EXPECT_EQ(travel->layers_count(), 1u);  // one layer whose z is absent
  EXPECT_FALSE(travel->all_layers[0].z);
  EXPECT_EQ(*travel->xmin, -3.0);
  EXPECT_EQ(*travel->xmax, 10.0);
  EXPECT_EQ(*travel->ymax, 20.0);
}

TEST(Load, PositionHomingAndOffsets) {
  // G28 with an axis word homes that axis alone, to the home position given here and not to the
  // number after the letter: X becomes 1, while Y and Z keep 10 and 5.
  auto g = load("G1 X10 Y10 Z5\nG28 X0\n", {.home_pos = Triple{1, 2, 3}});
  EXPECT_EQ(g->current_x, 1.0);  // a given 0 counts as given: only X homed
  EXPECT_EQ(g->current_y, 10.0);
  EXPECT_EQ(g->current_z, 5.0);
  // With false the line is analysed and moves the tracked position but is not stored.
  g->append("G28", false);
  EXPECT_EQ(g->current_pos(), (Triple{1, 2, 3}));

  // G92 X0 at 10 moves the origin there, so G1 X5 lands at 15 and the relative step at 16.
  // current_x counts from the old origin, and abs_x() gives 16 - 10 = 6.
  auto h = load("G1 X10\nG92 X0\nG1 X5\nG91\nG1 X1\n");
  EXPECT_EQ(h->current_x, 16.0);
  EXPECT_EQ(h->abs_x(), 6.0);

  auto inch = load("G20\nG1 X1 F60\n");
  EXPECT_DOUBLE_EQ(inch->current_x, 25.4);
  EXPECT_DOUBLE_EQ(inch->current_f, 60 * 25.4);
}

TEST(Load, FilamentCountsEachMillimetreOnce) {
  // The first move feeds 10. Pulling back to 8 and returning to 10 adds nothing, going on to 12
  // adds 2, and after the reset E1 adds 1, which makes 13.
  auto g = load("G92 E0\nG1 X1 E10\nG1 E8\nG1 E10\nG1 X2 E12\nG92 E0\nG1 X3 E1\n");
  EXPECT_DOUBLE_EQ(*g->filament_length, 13.0);

  // In relative mode the retraction and its return cancel out, leaving 2 for tool 0. Tool 1 then
  // adds 3, so the total is 5.
  auto rel = load("M83\nG1 X1 E2\nG1 E-1\nG1 E1\nT1\nG1 X2 E3\n");
  EXPECT_DOUBLE_EQ(*rel->filament_length, 5.0);
  ASSERT_EQ(rel->filament_length_multi.size(), 2u);
  EXPECT_DOUBLE_EQ(rel->filament_length_multi[0], 2.0);
  EXPECT_DOUBLE_EQ(rel->filament_length_multi[1], 3.0);

  // two programs loaded one after the other keep their own per-tool lists
  auto other = load("T0\nG1 X1 E4\n");
  ASSERT_EQ(other->filament_length_multi.size(), 1u);
  EXPECT_DOUBLE_EQ(other->filament_length_multi[0], 4.0);
  EXPECT_DOUBLE_EQ(rel->filament_length_multi[1], 3.0);
}

// The tool number sizes the per-tool list, so an absurd one must be refused before it asks for
// billions of entries. Tool 2 stays current, and the list has three entries, for tools 0 to 2.
TEST(Load, HugeToolNumberKeepsTheTool) {
  CaptureLog log;
  auto g = load("T2\nT4000000000\nG1 X1 E1\n");
  EXPECT_EQ(g->current_tool, 2);
  EXPECT_EQ(g->filament_length_multi.size(), 3u);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_NE(log.records[0].find("WARNING"), std::string::npos);
}

TEST(Load, ExtentsComeFromExtrusionWhenThereIsAny) {
  auto g = load("G1 X-50 Y-50\nG1 X10 Y10 Z0.2\nG1 X20 Y10 E1\nG1 X100 Y100\n");
  // the extruding move from (10,10) to (20,10): both ends count, travels do not
  EXPECT_EQ(*g->xmin, 10.0);
  EXPECT_EQ(*g->xmax, 20.0);
  EXPECT_EQ(*g->ymin, 10.0);
  EXPECT_EQ(*g->ymax, 10.0);
  // The bottom stays at 0.0 although the only extrusion lies at 0.2.
  EXPECT_EQ(*g->zmin, 0.0);
  EXPECT_EQ(*g->zmax, 0.2);
}

TEST(Load, LayersFollowHeightChangesAfterExtrusion) {
  // Collects the layers in the order in which they are reported complete.
  std::vector<size_t> completed;
  auto g = load(
      "G1 Z0.2\n"
      "G1 X10 E1\n"
      "G1 Z0.6\n"  // hop up ...
      "G1 X0\n"
      "G1 Z0.2\n"  // ... and back down: same layer
      "G1 X10 E2\n"
      "G1 Z0.4\n"  // next layer
      "G1 X0 E3\n",
      {.layer_callback = [&](GCode&, size_t i) { completed.push_back(i); }});
  EXPECT_EQ(g->layers_count(), 2u);
  ASSERT_EQ(g->all_layers.size(), 3u);  // two layers and the append layer
  EXPECT_EQ(g->all_layers[0].z, 0.2);
  // The hop to 0.6 extrudes nothing, so it opens no layer and its lines stay in the first one. The
  // G1 Z0.4 line is the first to belong to the second layer.
  EXPECT_EQ(g->all_layers[0].size(), 6u);
  EXPECT_EQ(g->all_layers[1].z, 0.4);
  EXPECT_EQ(g->all_layers[1].size(), 2u);
  EXPECT_EQ(g->append_layer_id, 2u);
  // The last layer is reported at the end of the program too, and the append layer is not.
  EXPECT_EQ(completed, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(g->idxs(6), (std::pair<uint32_t, uint32_t>{1, 0}));
  EXPECT_EQ(g->record(1, 1).raw(), "G1 X0 E3");
}

TEST(Load, ExtrudingMovesThatChangeHeightStartTheirLayer) {
  // each move both climbs and extrudes: each is a layer of its own
  auto g = load("G1 Z0.3 X1 E1\nG1 Z0.6 X2 E2\n");
  EXPECT_EQ(g->layers_count(), 2u);
  // The climb and the extrusion are on the same line, so the line must go to the new layer and not
  // close the old one.
  EXPECT_EQ(g->all_layers[0].size(), 1u);
  EXPECT_EQ(g->all_layers[1].z, 0.6);
  auto three = load("G1 Z0.3 X1 E1\nG1 Z0.6 X2 E2\nG1 Z0.9 X3 E3\n");
  EXPECT_EQ(three->layers_count(), 3u);
}

TEST(Load, UnreadableCoordinateFailsWithLineNumber) {
  try {
    load("G1 X1\n\nG1 X-\n");
    FAIL() << "expected an error";
  } catch (const GCodeError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("G1 X-"), std::string::npos) << e.what();
  }
  // outside G commands the same text is not a coordinate
  EXPECT_NO_THROW(load("M117 X-\n"));
  // an append that cannot be analysed stores nothing
  auto g = load("G1 X1\n");
  EXPECT_THROW(g->append("G1 Y.", true), GCodeError);
  EXPECT_EQ(g->size(), 1u);
  // Appending still works after the failure, and the new line takes slot 0 of the append layer, so
  // the rejected line left no gap.
  EXPECT_EQ(g->append("G1 Y2", true)->current_y, 2.0);
  EXPECT_EQ(g->record(g->append_layer_id, 0).raw(), "G1 Y2");
}

TEST(Load, BadInputNeitherCrashesNorHangs) {
  CaptureLog log;
  const char raw[] = "G1 X1\0 Y2\r\nG1 X2\r\n";
  // The length is given because the text holds a zero byte; built from the pointer alone, the
  // string would stop after "G1 X1". The 1 taken off is the terminator of the literal.
  std::string nul(raw, sizeof raw - 1);
  auto g = std::make_unique<GCode>();
  g->prepare_text(nul);
  EXPECT_EQ(g->size(), 2u);
  EXPECT_EQ(g->lines(1).raw(), "G1 X2");  // CR removed with the surrounding whitespace

  std::string garbage;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // multiplication wraps around by definition.
  uint32_t s = 12345;
  for (int k = 0; k < 200000; ++k) {
    s = s * 1103515245 + 12345;
    char c = char(s >> 16);
    garbage += (c == 'x' || c == 'X') ? 'q' : c;  // keep away from unreadable X words in G lines
  }
  try {
    g->prepare_text(garbage);  // may hold an unreadable coordinate: then it fails cleanly
    EXPECT_GT(g->size(), 0u);
  } catch (const GCodeError&) {
  }

  // A megabyte of comment on one line: 1 << 20 is 1,048,576 characters, four times the limit on
  // record memory checked below. Loading it also shows that the object can be used again, whatever
  // the garbage did to the previous load.
  std::string longline = "G1 X1 " + std::string(1 << 20, ';') + "\nG1 X2\n";
  g->prepare_text(longline);
  EXPECT_EQ(g->size(), 2u);
  EXPECT_EQ(g->current_x, 2.0);
  EXPECT_LT(g->record_memory(), 256u * 1024);  // not in proportion to the line's length
}

TEST(Load, StoredWordsReadBackAsTheNumbersWritten) {
  // Stored records keep most numbers as 4-byte decimals: each must read back as the very double
  // the number text gives, and the ones that do not fit (too many digits or decimals, a negative
  // zero, inches) keep a double.
  std::vector<std::string> numbers{"0",
                                   "-0",
                                   "0.1",
                                   "5.",
                                   ".5",
                                   "-.5",
                                   "+2.",
                                   "83.379",
                                   "-116.621",
                                   "0.000001",
                                   "134217727",
                                   "-134217727",
                                   "134217728",
                                   "13421772.8",
                                   "1.23456789",
                                   "280181.66",
                                   "99999.999",
                                   "0.30000",
                                   "1.0000000000000001",
                                   "0.000000000000001",
                                   "0.0000000000000001",
                                   "007.50"};
  uint32_t seed = 7;
  for (int k = 0; k < 2000; ++k) {  // random decimals of 1 to 9 digits and 0 to 8 decimals
    seed = seed * 1103515245 + 12345;
    // Gives 1 to 9 digits and 0 to 8 decimals, chosen independently, so there can be more decimals
    // than digits.
    unsigned digits = 1 + (seed >> 8) % 9, decimals = (seed >> 16) % 9;
    std::string t = (seed & 1) ? "-" : "";
    for (unsigned d = 0; d < digits; ++d) {
      seed = seed * 1103515245 + 12345;
      // With 5 digits and 2 decimals the point goes before digit 3, as in 123.45. With equal
      // counts the text starts with the point. With more decimals than digits the unsigned
      // difference wraps to a huge value that `d` never reaches, so the number stays whole.
      if (d == digits - decimals && decimals) t += '.';
      t += char('0' + (seed >> 16) % 10);
    }
    numbers.push_back(t);
  }
  std::string program;
  // The same number goes into X and E with a plain Y between them, so a word read from the wrong
  // place shows up as a wrong Y.
  for (const std::string& n : numbers) program += "G1 X" + n + " Y1 E" + n + "\n";
  auto g = load(program);
  ASSERT_EQ(g->size(), numbers.size());
  for (size_t k = 0; k < numbers.size(); ++k) {
    std::string_view t = numbers[k];
    // std::from_chars does not accept a leading plus sign, although the G-code words here may have
    // one.
    if (t.front() == '+') t.remove_prefix(1);
    double expected = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), expected);
    ASSERT_EQ(r.ec, std::errc()) << t;
    const Line& l = *g->lines(k).as_line();
    ASSERT_TRUE(l.x()) << t;
    double got = *l.x();
    // Compares the bytes, because == would take -0 and 0 as equal and hide a lost sign.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << t << ": " << got << " != " << expected;
    EXPECT_EQ(*l.y(), 1.0);
    EXPECT_EQ(std::signbit(*l.e()), std::signbit(expected)) << t;
    EXPECT_EQ(l.command(), "G1");
  }
  // under inches every word is converted, so kept as a double
  auto inch = load("G20\nG1 X1 Y0.5\n");
  EXPECT_DOUBLE_EQ(*inch->lines(1).as_line()->x(), 25.4);
  EXPECT_DOUBLE_EQ(*inch->lines(1).as_line()->y(), 12.7);
}

TEST(Append, StoresAtTheEndAndTracksState) {
  auto g = load("G1 Z0.2\nG1 X1 E1\n");
  size_t n = g->size();
  // Surrounding blanks are trimmed before the line is stored, as the raw text checked below shows.
  const Line* l = g->append("  G1 X5 Y6 ", true);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(g->size(), n + 1);
  // `n` was the size before the append, so it is the flat index of the new line.
  EXPECT_EQ(g->idxs(n).first, g->append_layer_id);
  EXPECT_EQ(g->record(g->append_layer_id, 0).raw(), "G1 X5 Y6");
  // A blank line gives no Line at all and is not stored, which is why the size below is still n +
  // 1 after three calls.
  EXPECT_EQ(g->append("   ", true), nullptr);
  const Line* t = g->append("G1 X9", false);
  EXPECT_EQ(t->current_x, 9.0);
  EXPECT_EQ(g->size(), n + 1);

  // a light program stores text alone but tracks the same state
  std::vector<std::string> data{"G1 X3 E2", "G1 X4 E5"};
  LightGCode light(data);
  EXPECT_EQ(light.size(), 2u);
  EXPECT_FALSE(light.lines(0).command());
  // E is absolute here, so going to 2 and then to 5 makes 5 in total, worked out even though the
  // light program keeps no parsed words.
  EXPECT_DOUBLE_EQ(*light.filament_length, 5.0);
  const Line* la = light.append("G1 X7", true);
  EXPECT_EQ(la->current_x, 7.0);
  EXPECT_EQ(light.record(light.append_layer_id, 0).raw(), "G1 X7");
}

// One thread appends while this one reads without a lock of its own. Lines already counted must be
// readable at once, and references to them must stay valid while the storage grows.
TEST(Append, RecordsStayPutWhileAnotherThreadAppends) {
  auto g = load("G1 Z0.2\nG1 X1 E1\n");
  // Held through all 20,000 appends and read again at the end; storage that moved its records
  // would leave it dangling.
  const LineRecord& first = g->record(0, 0);
  std::thread writer([&] {
    for (int k = 0; k < 20000; ++k) g->append("G1 X" + std::to_string(k % 100), true);
  });
  size_t seen = 0;
  // Two loaded lines plus 20,000 appended ones. The loop also ends the test's wait for the writer,
  // since it goes on until the last line has been seen.
  while (seen < 20002) {
    size_t n = g->size();
    // Reads just the indexes below a size already fetched. If the size rose before the index and
    // the record were in place, this would read an unfinished entry.
    for (; seen < n; ++seen) {
      auto [layer, line] = g->idxs(seen);
      ASSERT_FALSE(g->record(layer, line).raw().empty());
    }
  }
  writer.join();
  EXPECT_EQ(first.raw(), "G1 Z0.2");
}

TEST(Edit, PrependAndRewriteKeepIndexAndLinesInStep) {
  auto g = load("G1 Z0.2\nG1 X1 E1\nG1 Z0.4\nG1 X2 E2\nG1 Z0.6\nG1 X3 E3\n");
  ASSERT_EQ(g->layers_count(), 3u);
  auto kept = g->prepend_to_layer(std::vector<std::string>{"M106", "  ", "G1 X9 ; fan"}, 1);
  EXPECT_EQ(kept, (std::vector<std::string>{"M106", "G1 X9 ; fan"}));
  auto flat = [&] {
    std::vector<std::string> out;
    for (size_t k = 0; k < g->size(); ++k) {
      auto [l, i] = g->idxs(k);
      out.emplace_back(g->record(l, i).raw());
      EXPECT_EQ(g->lines(k).raw(), out.back()) << k;
    }
    return out;
  };
  EXPECT_EQ(flat(), (std::vector<std::string>{"G1 Z0.2", "G1 X1 E1", "M106", "G1 X9 ; fan", "G1 Z0.4", "G1 X2 E2",
                                              "G1 Z0.6", "G1 X3 E3"}));
  EXPECT_FALSE(g->all_layers[1].line(1).is_move());  // inserted commands are never moves

  g->rewrite_layer(std::vector<std::string>{"G4 P10"}, 1);
  EXPECT_EQ(flat(), (std::vector<std::string>{"G1 Z0.2", "G1 X1 E1", "G4 P10", "G1 Z0.6", "G1 X3 E3"}));
  g->append("M84");
  EXPECT_EQ(flat().back(), "M84");
  EXPECT_THROW(g->prepend_to_layer(std::vector<std::string>{"M1"}, g->append_layer_id + 5), GCodeError);

  // a layer rewritten to nothing but blanks keeps its lines, and later edits still find it
  const auto before = flat();
  EXPECT_THROW(g->rewrite_layer(std::vector<std::string>{"", "  "}, 1), GCodeError);
  EXPECT_EQ(flat(), before);
  g->prepend_to_layer(std::vector<std::string>{"M107"}, 1);
  EXPECT_EQ(flat()[2], "M107");
}

TEST(Duration, MoveEstimates) {
  struct Case {
    const char* program;
    double seconds;
  };
  // F3000 is 50 mm/s, which takes 1.25 mm to reach from standstill. The first 10 mm therefore take
  // 0.05 s of speeding up and 8.75 / 50 = 0.175 s at full speed, 0.225 s in all. The Z move never
  // reaches its 100 mm/s and takes 2 * 0.2 / 100 = 0.004 s.
  for (auto c : {
           // two moves along X at the same feed: the second keeps the first's speed
           Case{"G1 X10 F3000\nG1 X20\n", 0.225 + 10.0 / 50},
           // a reversal starts from standstill: 2*1.25/50 + (10-1.25)/50
           Case{"G1 X10 F3000\nG1 X0\n", 0.225 + 0.225},
           // Z-only move from standstill, shorter than the acceleration distance
           Case{"G1 Z0.2 F6000\n", 0.004},
           Case{"G4 P500\n", 0.5},
           Case{"G4 S2\n", 0.0},
           // a zero or negative feed is ignored, never a division by zero
           Case{"G1 X10 F0\nG1 X20 F-5\n", 0.0},
       }) {
    auto g = load(c.program);
    double sum = 0;
    for (const Layer& l : g->all_layers) sum += l.duration;
    EXPECT_NEAR(sum, c.seconds, 1e-9) << c.program;
    EXPECT_TRUE(std::isfinite(sum));
  }
}

TEST(Duration, TextForms) {
  struct Case {
    double s;
    const char* text;
  };
  // Fractions are cut off, not rounded, so 59.9 stays at 59 seconds. A negative time borrows a
  // whole day: -5 is one day back plus 86,395 seconds, hence 23:59:55.
  for (auto c : {Case{303, "0:05:03"}, Case{48000, "13:20:00"}, Case{93784, "1 day, 2:03:04"},
                 Case{3 * 86400 + 5, "3 days, 0:00:05"}, Case{-5, "-1 day, 23:59:55"}, Case{59.9, "0:00:59"}}) {
    EXPECT_EQ(format_duration(c.s), c.text) << c.s;
  }
  std::string t = format_time(0);
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], ':');
}

TEST(Duration, RemainingTimeEstimator) {
  // one layer of 100 lines estimated at 60 s: each G1 at F60 over 0.006 mm... build explicitly
  std::string program = "G1 Z0.2\n";
  for (int k = 0; k < 99; ++k) program += "M400\n";
  auto g = load(program);
  ASSERT_EQ(g->all_layers[0].size(), 100u);
  // Set by hand so that the shares below come out as round numbers.
  g->all_layers[0].duration = 60;
  RemainingTimeEstimator est(*g);
  // Index 49 is the 50th line of 100, so half of the 60 s is left. The total adds the 10 s already
  // spent: 10 + 30 = 40.
  auto [remaining, total] = est(49, 10);
  EXPECT_DOUBLE_EQ(remaining, 30);
  EXPECT_DOUBLE_EQ(total, 40);
  EXPECT_EQ(est(49, 99), (std::pair<double, double>{30, 40}));  // cached for the same index

  // past the end before anything was cached
  RemainingTimeEstimator fresh(*g);
  EXPECT_EQ(fresh(1000, 7), (std::pair<double, double>{0, 7}));

  // drift: finished layers estimated at 100 s took 150 s
  auto two = load("G1 Z0.2\nG1 X1 E1\nG1 Z0.4\nG1 X2 E2\nG1 Z0.6\nG1 X3 E3\n");
  two->all_layers[0].duration = 40;
  two->all_layers[1].duration = 60;
  RemainingTimeEstimator d(*two);
  d.update_layer(1, 50);
  // The second argument is the time since the start, not that of one layer. Estimates of 40 + 60 =
  // 100 s against 150 s spent give a factor of 1.5, replacing the one from the first update.
  d.update_layer(2, 150);
  EXPECT_DOUBLE_EQ(d.drift, 1.5);
}

// Uses the slicers' own figures as an independent check on the filament count, then requires the
// full and the light program to agree on the same file.
TEST(Fixtures, SlicerFilesAgreeWithTheirOwnFigures) {
  for (const char* name : {"cube20_prusaslicer.gcode", "cube20_slic3r.gcode"}) {
    std::string path = std::string(AMBREL_FIXTURES) + "/" + name;
    std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    // the slicers state their filament use in a comment
    std::smatch m;
    // The unit in brackets is optional, because the line may be written with or without it.
    std::regex pattern(R"(; filament used(?: \[mm\])? = ([0-9.]+))");
    ASSERT_TRUE(std::regex_search(text, m, pattern)) << name;
    double stated = std::stod(m[1].str());

    GCode g;
    g.load_file(path);
    EXPECT_NEAR(*g.filament_length, stated, 0.05) << name;
    LightGCode light;
    light.load_file(path);
    EXPECT_DOUBLE_EQ(*light.filament_length, *g.filament_length);
    EXPECT_EQ(light.layers_count(), g.layers_count());
    // Compared exactly: both kinds of program are expected to go through the same arithmetic.
    EXPECT_EQ(light.duration, g.duration);
    EXPECT_EQ(g.size(), light.size());
    EXPECT_GT(*g.duration, 300);
  }
  GCode prusa;
  prusa.load_file(std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode");
  // one layer per ";LAYER_CHANGE" the slicer wrote
  EXPECT_EQ(prusa.layers_count(), 66u);
  EXPECT_NEAR(*prusa.zmax, 19.85, 1e-9);
}

// ---- files: only regular files within the limit, read so that a stop ends them ----

namespace {

namespace fs = std::filesystem;

// A fresh folder for one test's files.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ambrel-gcoder-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

// Runs fn on a thread of its own and waits at most 10 s for it; should it still wait on a named
// pipe then, a writer comes and goes so that the thread ends, and the test fails.
template <class Fn>
void within_deadline(const fs::path& maybe_pipe, Fn fn) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread worker([&] {
    fn();
    ended.set_value();
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << maybe_pipe << " was still being read after 10 s";
    int fd = ::open(maybe_pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  worker.join();
}

}  // namespace

// A named pipe (which would wait for a writer), the endless devices, a folder and a file past
// the limit are refused at once with a sentence saying why; the program loaded before stays,
// and a viewer waiting on the load sees it failed.
TEST(Files, OnlyRegularFilesWithinTheLimitAreLoaded) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "pipe.gcode").c_str(), 0600), 0);
  sparse_file(dir.path / "huge.gcode", std::uintmax_t{3} << 30);
  struct Case {
    fs::path path;
    FileFault fault;
    std::string message;
  };
  const Case cases[] = {
      {dir.path / "pipe.gcode", FileFault::not_regular, "it is a named pipe (FIFO), not a regular file"},
      {"/dev/zero", FileFault::not_regular, "it is a device, not a regular file"},
      {"/dev/urandom", FileFault::not_regular, "it is a device, not a regular file"},
      {dir.path, FileFault::folder, "it is a folder, not a file"},
      {dir.path / "huge.gcode", FileFault::too_large, "it holds 3221225472 bytes, more than the limit of 2 GiB"},
      {dir.path / "none.gcode", FileFault::cannot_open, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    GCode g(GCodeOptions{.publish_view = true});
    g.prepare_text("G28\nG1 X1 E1\n");
    within_deadline(c.path, [&] {
      try {
        g.load_file(c.path.string());
        ADD_FAILURE() << "loaded";
      } catch (const FileReadError& e) {
        EXPECT_EQ(e.fault(), c.fault);
        EXPECT_EQ(std::string(e.what()), c.message);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(g.view()->status().state, ViewState::failed);
    EXPECT_EQ(g.view()->message(), c.message);
  }
}

// The caller's stop ends a load while the file is read and while its lines are analysed; the
// view says the load was cancelled.
TEST(Files, AStopEndsTheReadingAndTheAnalysis) {
  TempDir dir;
  std::string text = "M83\n";  // relative extrusion: every move extrudes
  for (int layer = 1; layer <= 3; ++layer) {
    text += "G1 Z" + std::to_string(layer) + "\n";
    for (int i = 0; i < 70000; ++i) text += "G1 X" + std::to_string(i % 100) + " E1\n";
  }
  const fs::path file = dir.path / "layers.gcode";
  std::ofstream(file, std::ios::binary) << text;

  GCode reading(GCodeOptions{.publish_view = true});
  int asked = 0;
  try {
    reading.load_file(file.string(), {}, {}, [&] { return ++asked == 2; });  // after the first chunk
    ADD_FAILURE() << "loaded";
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.fault(), FileFault::interrupted);
    EXPECT_EQ(std::string(e.what()), "the reading was interrupted");
  }
  EXPECT_EQ(reading.view()->status().state, ViewState::cancelled);

  // asked to stop once the first layer is done: the analysis ends before the last layer
  GCode analysing(GCodeOptions{.publish_view = true});
  bool stop = false;
  size_t layers_done = 0;
  try {
    analysing.load_file(
        file.string(), {},
        [&](GCode&, size_t) {
          ++layers_done;
          stop = true;
        },
        [&] { return stop; });
    ADD_FAILURE() << "loaded";
  } catch (const GCodeError& e) {
    EXPECT_EQ(std::string(e.what()), "the load was interrupted");
  }
  EXPECT_LT(layers_done, 3u);
  EXPECT_EQ(analysing.view()->status().state, ViewState::cancelled);

  GCode whole;
  whole.load_file(file.string(), {}, {}, [] { return false; });
  EXPECT_EQ(whole.size(), 1u + 3u * 70001u);
}

// Lines that cannot be parsed reach the log as short escaped excerpts with their line numbers,
// the first ten of a load only, then their count: a file's text is not the log's to copy.
TEST(Files, UnparsedLinesAreNamedNotCopied) {
  TempDir dir;
  const std::string secret = "$6$1234$" + std::string(80, '#') + ":19000:0:99999:7:::";
  std::string text = "G28\n%\x1b]0:\x07 @@ !!\n" + secret + "\n";
  for (int i = 0; i < 20; ++i) text += "@@@ ###\n";
  text += "G1 X1\n";
  const fs::path file = dir.path / "mixed.gcode";
  std::ofstream(file, std::ios::binary) << text;
  CaptureLog log;
  GCode g;
  g.load_file(file.string());
  EXPECT_EQ(g.size(), 24u);
  ASSERT_EQ(log.records.size(), 11u);
  EXPECT_EQ(log.records[0], "WARNING: raw G-Code line \"%\\x1b]0:\\x07 @@ !!\" at line 2 could not be parsed");
  EXPECT_EQ(log.records[1], "WARNING: raw G-Code line \"$6$1234$################################\"... at line 3 "
                            "could not be parsed");
  EXPECT_EQ(log.records[2], "WARNING: raw G-Code line \"@@@ ###\" at line 4 could not be parsed");
  EXPECT_EQ(log.records[10], "WARNING: 22 lines could not be parsed in all; the first 10 are listed above.");
  for (const std::string& r : log.records) EXPECT_EQ(r.find(secret.substr(40)), std::string::npos) << r;

  // a single line analysed on its own is named the same way
  log.records.clear();
  ParsedLine one("%%%\x1b[2@" + std::string(100, '%'));
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0],
            "WARNING: raw G-Code line \"%%%\\x1b[2@" + std::string(33, '%') + "\"... could not be parsed");
}

namespace {

// Everything a shell command writes, standard error included.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// Every way from a file to a program reads it through GCode::load_file, so the gcoder program
// and the console's load refuse a file that is not UTF-8 text as the model does, with its reason.
TEST(Files, EveryLoaderRefusesTheSameText) {
  TempDir dir;
  fs::create_directories(dir.path / "home");
  struct Case {
    const char* name;
    std::string bytes;
    std::string refusal;  // empty: the file loads
  };
  const Case cases[] = {
      {"ff.gcode", "G1 X1 Y1\n; \xff\nG1 X2\n", "not UTF-8 text (bad byte at offset 11)"},
      {"fe.gcode", "G1 X1\n\xfe G1 X2\n", "not UTF-8 text (bad byte at offset 6)"},
      {"cut.gcode", "G1 X1 ; \xc3", "not UTF-8 text (bad byte at offset 8)"},
      {"utf8.gcode", "G1 X1 ; \xc3\xa9t\xc3\xa9\nG1 X2\n", ""},
  };
  for (const Case& c : cases) {
    const std::string file = (dir.path / c.name).string();
    std::ofstream(file, std::ios::binary) << c.bytes;
    const std::string refused = "Could not load " + file + ": " + c.refusal + "\n";

    std::string model_refusal;
    try {
      GCode program;
      program.load_file(file);
    } catch (const GCodeError& e) {
      model_refusal = e.what();
    }
    EXPECT_EQ(model_refusal, c.refusal) << c.name;

    std::string gcoder = command_output(std::string(AMBREL_BIN_DIR) + "/gcoder " + file);
    std::string console = command_output("env -u XDG_CONFIG_HOME HOME=" + (dir.path / "home").string() + " " +
                                         AMBREL_BIN_DIR + "/larrick -e 'load " + file + "' -e exit </dev/null");
    if (c.refusal.empty()) {
      EXPECT_NE(gcoder.find("Number of layers: 1\n"), std::string::npos) << c.name << ": " << gcoder;
      EXPECT_NE(console.find("Loaded " + file + ", 2 lines.\n"), std::string::npos) << c.name << ": " << console;
    } else {
      EXPECT_NE(gcoder.find(refused), std::string::npos) << c.name << ": " << gcoder;
      EXPECT_EQ(gcoder.find("Number of layers"), std::string::npos) << c.name << ": " << gcoder;
      EXPECT_NE(console.find("[ERROR] " + refused), std::string::npos) << c.name << ": " << console;
      EXPECT_EQ(console.find("Loaded "), std::string::npos) << c.name << ": " << console;
    }
  }
}

TEST(Analyser, PrintsTheReport) {
  std::string cmd = std::string(AMBREL_BIN_DIR) + "/gcoder " + AMBREL_FIXTURES + "/cube20_prusaslicer.gcode";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("Dimensions:\n\tX: "), std::string::npos) << out;
  EXPECT_NE(out.find("Filament used: 1002.64mm\nE0 1002.64mm\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Number of layers: 66\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Estimated duration: 0:"), std::string::npos) << out;

  // a line it cannot parse is reported on standard error, not in the middle of the report
  std::string bad = "/tmp/ambrel-gcoder-bad-" + std::to_string(getpid()) + ".gcode";
  std::ofstream(bad) << "G1 X10 Y10\n@!\nG1 X20 Y20 E1\n";
  p = popen((std::string(AMBREL_BIN_DIR) + "/gcoder " + bad + " 2>" + bad + ".err").c_str(), "r");
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out.find("could not be parsed"), std::string::npos) << out;
  EXPECT_NE(out.find("Number of layers: "), std::string::npos) << out;
  std::ifstream err(bad + ".err");
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(err_text.find("could not be parsed"), std::string::npos) << err_text;
  std::remove(bad.c_str());
  std::remove((bad + ".err").c_str());

  FILE* u = popen((std::string(AMBREL_BIN_DIR) + "/gcoder").c_str(), "r");
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, u)) > 0) out.append(buf, n);
  EXPECT_NE(pclose(u), 0);
  EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
  EXPECT_NE(out.find(" filename.gcode"), std::string::npos);

  // endless input is refused with the reason, never read
  u = popen((std::string(AMBREL_BIN_DIR) + "/gcoder /dev/urandom 2>&1").c_str(), "r");
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, u)) > 0) out.append(buf, n);
  EXPECT_NE(pclose(u), 0);
  EXPECT_NE(out.find("Could not read /dev/urandom: it is a device, not a regular file\n"), std::string::npos) << out;
}
