// The console's `exclude` command on a plate of three labelled cubes sliced by PrusaSlicer: it
// lists the objects and rectangles, leaves an object out by name or number or a rectangle given in
// millimetres, brings them back, clears, completes object names and says what it cannot read. A
// print of the console's light program to the strict virtual printer leaves the copy out.
#include <gtest/gtest.h>

#include <algorithm>

#include "ambrel/model/gcoder.hpp"
#include "ambrel/model/object_labels.hpp"
#include "console_fixture.hpp"
#include "excluder_fixture.hpp"
#include "link_peers.hpp"

namespace {
using namespace ambrel;
using namespace console_test;
using link_test::eventually;

// The labels differ only in the copy number and hold blanks, so the tests can check that a name is
// taken whole. The program prints copy 2 first, so the console's number 1 is copy 2 and number 3
// is copy 0.
const std::string kCopy0 = "cube20_binary.stl id:0 copy 0";
const std::string kCopy1 = "cube20_binary.stl id:0 copy 1";
const std::string kCopy2 = "cube20_binary.stl id:0 copy 2";

struct Exclude : Console {
  std::string plate;
  void SetUp() override {
    Console::SetUp();
    plate = excluder_test::three_cube_plate(home / "plate");
  }
};

}  // namespace

// One console goes through all the steps in turn, and each check builds on the exclusions the
// earlier commands left behind.
TEST_F(Exclude, ListsLeavesOutBringsBackAndRefuses) {
  c->onecmd("exclude");
  EXPECT_TRUE(logged("No file loaded. Please use load first."));
  // The bare listing gives this text as plain information; a command that would change the
  // exclusions gives it as an error.
  c->onecmd("exclude object 1");
  EXPECT_TRUE(logged("[ERROR] No file loaded. Please use load first."));
  c->onecmd("load " + plate);
  clear_records();
  c->onecmd("exclude");
  EXPECT_TRUE(logged("Objects of the loaded program:"));
  EXPECT_TRUE(logged("  1 " + kCopy2));  // in the order the program prints them
  EXPECT_TRUE(logged("  3 " + kCopy0));
  EXPECT_TRUE(logged("No rectangle is left out."));

  struct Case {
    std::string command;
    std::string said;
  };
  // The order matters: the first three commands leave out all three copies, the fourth brings copy
  // 0 back, and the fifth adds the one rectangle. The refused commands after them must change
  // nothing.
  const std::vector<Case> cases = {
      {"exclude object 2", "Object " + kCopy1 + " is left out of the print."},
      {"exclude object " + kCopy0, "Object " + kCopy0 + " is left out of the print."},
      {"exclude object \"" + kCopy2 + "\"", "Object " + kCopy2 + " is left out of the print."},
      {"exclude include 3", "Object " + kCopy0 + " is printed again from its next layer on."},
      {"exclude rect 120 130 100 90.5", "Moves ending in 100 90.5 120 130 are left out of the print."},
      {"exclude object nothing", "[ERROR] The loaded program has no object nothing; 'exclude' lists its objects."},
      {"exclude object 4", "[ERROR] The loaded program has no object 4; 'exclude' lists its objects."},
      {"exclude object", "[ERROR] Name the object: exclude object NAME or NUMBER ('exclude' lists them)."},
      {"exclude rect 1 2 3",
       "[ERROR] A rectangle is four numbers, its corners in millimetres: exclude rect X0 Y0 X1 Y1"},
      {"exclude rect 1 2 3 x",
       "[ERROR] A rectangle is four numbers, its corners in millimetres: exclude rect X0 Y0 X1 Y1"},
      {"exclude rect 1,5 2 3 4",
       "[ERROR] A rectangle is four numbers, its corners in millimetres: exclude rect X0 Y0 X1 Y1"},
      {"exclude rect 1 2 3 nan",
       "[ERROR] A rectangle is four numbers, its corners in millimetres: exclude rect X0 Y0 X1 Y1"},
      {"exclude remove 2", "[ERROR] There is no rectangle 2; 'exclude' lists them."},
      {"exclude frobnicate", "[ERROR] Unknown exclude command: frobnicate; 'help exclude' lists them."},
  };
  for (const auto& k : cases) {
    // Several refusals share one text, so without this an earlier case's message could satisfy a
    // later one.
    clear_records();
    c->onecmd(k.command);
    EXPECT_TRUE(logged(k.said)) << k.command << " said " << last_record();
  }
  auto rules = c->exclusions();
  EXPECT_EQ(rules->objects, (std::set<std::string>{kCopy1, kCopy2}));
  ASSERT_EQ(rules->rectangles.size(), 1u);
  // The corners were typed as 120 130 100 90.5 and are kept sorted, the smaller X and Y first.
  EXPECT_EQ(rules->rectangles[0], (ExclusionRect{100, 90.5, 120, 130}));
  clear_records();
  c->onecmd("exclude list");
  EXPECT_TRUE(logged("  2 " + kCopy1 + " (left out)"));
  EXPECT_TRUE(logged("  3 " + kCopy0));
  EXPECT_TRUE(logged("  1 100 90.5 120 130"));
  c->onecmd("exclude remove 1");
  EXPECT_TRUE(c->exclusions()->rectangles.empty());
  c->onecmd("exclude clear");
  EXPECT_TRUE(c->exclusions()->empty());

  // completion: the subcommands, then the object names (which hold blanks)
  auto complete = [&](const std::string& line) {
    // The word to complete starts behind the last blank, as Readline splits it. For a line ending
    // in "copy " it is empty, so only the rest of each name, the copy number, is offered; for
    // "cube" the whole names are.
    size_t begidx = line.find_last_of(' ') + 1;
    return c->complete(line.substr(begidx), line, begidx, line.size());
  };
  EXPECT_EQ(complete("exclude o"), (std::vector<std::string>{"object"}));
  EXPECT_EQ(complete("exclude object cube20_binary.stl id:0 copy "), (std::vector<std::string>{"2", "1", "0"}));
  EXPECT_EQ(complete("exclude include cube"), (std::vector<std::string>{kCopy2, kCopy1, kCopy0}));
  EXPECT_TRUE(complete("exclude rect 1").empty());

  // a new program: nothing left out
  c->onecmd("exclude object 1");
  // Even the same file loaded again counts as a new program.
  c->onecmd("load " + plate);
  EXPECT_TRUE(c->exclusions()->empty());
}

// The console's program is light (its text alone): the filter reads the lines itself.
TEST_F(Exclude, APrintOfTheConsolesProgramLeavesTheCopyOut) {
  const std::string record = link_test::temp_path("exclude-record");
  link_test::VirtualPrinter vp({"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
  c->onecmd("connect " + vp.address + " 250000");
  ASSERT_TRUE(eventually([&] { return c->p->online.load(); }));
  c->onecmd("load " + plate);
  // This has to follow the load, which clears the exclusions.
  c->onecmd("exclude object " + kCopy1);
  c->onecmd("print");
  // The finished state below also holds before a print begins, so the start is waited for first.
  ASSERT_TRUE(eventually([&] { return c->p->printing.load(); }));
  ASSERT_TRUE(eventually([&] { return !c->p->printing && !c->p->paused && c->p->queueindex == 0; }, 120000));
  c->p->disconnect();
  vp.stop();
  const auto got = link_test::read_lines(record);
  std::remove(record.c_str());

  GCode full;
  full.load_file(plate);
  LabelledObject copy;
  for (auto& o : find_labelled_objects(full))
    if (o.name == kCopy1) copy = o;
  // The limits start inside out, so the first outline point replaces all four and the loop ends
  // with the copy's bounding box.
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (auto& p : copy.outline)
    x0 = std::min(x0, p[0]), y0 = std::min(y0, p[1]), x1 = std::max(x1, p[0]), y1 = std::max(y1, p[1]);
  // Parsing the record as a program gives each line its position and extrusion. Only extruding
  // moves within half a millimetre of the box count; travel across it is allowed.
  GCode replay(got);
  size_t inside = 0;
  for (size_t k = 0; k < replay.lines_count(); ++k) {
    const Line* l = replay.lines(k).as_line();
    if (l->is_move() && l->extruding().value_or(false) && l->current_x >= x0 - 0.5 && l->current_x <= x1 + 0.5 &&
        l->current_y >= y0 - 0.5 && l->current_y <= y1 + 0.5)
      ++inside;
  }
  EXPECT_EQ(inside, 0u);
  // A record with too much left out would also have nothing inside the box. The filament total,
  // within one percent, shows that the other two cubes were still printed.
  const double want = full.filament_length.value_or(0) - copy.filament;
  EXPECT_NEAR(replay.filament_length.value_or(0), want, want * 0.01);
  EXPECT_LT(got.size(), expected_lines(plate).size());
}
