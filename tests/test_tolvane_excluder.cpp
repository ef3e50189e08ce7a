// The print-area excluder in the main window, proven on a plate of three labelled cubes sliced by
// PrusaSlicer and printed to the strict virtual printer: one copy left out by its label, and the
// same copy by a rectangle over it, before the print and while it runs. The printer's record is
// replayed with the production parser: no extruding move lands in the left-out copy, the first
// move after each skipped stretch extrudes nothing, the filament is the program's minus the
// copy's (within 1 %), and every other line of the program arrives once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <wx/checklst.h>

#include "ambrel/gui/tools/excluder.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/model/object_labels.hpp"
#include "excluder_fixture.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;

const std::string kSkipped = "cube20_binary.stl id:0 copy 1";

struct Box {
  double x0, y0, x1, y1;
  bool contains(double x, double y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
};

Box bounds(const LabelledObject& o, double margin) {
  Box b{1e9, 1e9, -1e9, -1e9};
  for (auto& p : o.outline)
    b = {std::min(b.x0, p[0]), std::min(b.y0, p[1]), std::max(b.x1, p[0]), std::max(b.y1, p[1])};
  return {b.x0 - margin, b.y0 - margin, b.x1 + margin, b.y1 + margin};
}

// The program's lines as the printer's record holds them, with whether each is left out and
// whether a skipped stretch ends just before it.
struct ProgramLine {
  std::string text;
  bool skipped = false;
  bool after_stretch = false;
};

std::vector<ProgramLine> program_lines(const GCode& g, const std::function<bool(const Line&, bool in_object)>& skip) {
  std::vector<ProgramLine> out;
  ObjectLabelReader labels;
  bool pending = false;
  for (size_t k = 0; k < g.lines_count(); ++k) {
    const Line* l = g.lines(k).as_line();
    labels.follow(l->raw());
    const bool in_object = labels.current() && *labels.current() == kSkipped;
    std::string t = console_test::strip(strip_comments(l->raw()));
    const bool s = l->is_move() && skip(*l, in_object);
    if (s) pending = true;
    if (t.empty() || t.rfind("M105", 0) == 0 || t.rfind("M110", 0) == 0) continue;
    out.push_back({t, s, pending && !s && l->is_move()});
    if (!s && l->is_move()) pending = false;
  }
  return out;
}

// Checks the record against the program: kept lines once and in order, the lines between them
// only the way back's, and each stretch's first move not extruding.
void check_record(const std::vector<std::string>& record, const std::vector<ProgramLine>& program, const Box& area,
                  double want_filament) {
  std::vector<const ProgramLine*> kept;
  for (auto& p : program)
    if (!p.skipped) kept.push_back(&p);
  size_t next = 0, injected = 0, stretches = 0;
  std::vector<std::string> between;
  auto is_way_back = [](const std::string& s) {
    return s == "G90" || s == "G91" || s == "M82" || s.rfind("G92 E", 0) == 0 || s.rfind("G1 ", 0) == 0;
  };
  for (const std::string& line : record) {
    if (next < kept.size() && line == kept[next]->text) {
      if (kept[next]->after_stretch) {
        ++stretches;
        // the first move of the way back or, without one, the line itself does not extrude
        std::vector<std::string> moves;
        for (auto& b : between)
          if (b.rfind("G1 X", 0) == 0 || b.rfind("G1 Y", 0) == 0 || b.rfind("G1 E", 0) == 0 || b.rfind("G1 Z", 0) == 0)
            moves.push_back(b);
        moves.push_back(line);
        GCode first(std::vector<std::string>{moves.front()});
        const Line* m = first.lines(0).as_line();
        EXPECT_FALSE(m->has(Line::E) && (m->has(Line::X) || m->has(Line::Y)))
            << "extrudes after a skipped stretch: " << moves.front();
      }
      between.clear();
      ++next;
      continue;
    }
    EXPECT_TRUE(is_way_back(line)) << "not the program's and not a way back: " << line;
    between.push_back(line);
    ++injected;
  }
  EXPECT_EQ(next, kept.size()) << "program lines missing from the record; the first not found: "
                               << (next < kept.size() ? kept[next]->text : "") << " of " << record.size();
  EXPECT_GT(stretches, 5u);
  EXPECT_LT(injected, 20 * std::max<size_t>(stretches, 1));

  // the record replayed: nothing extruded in the area, the filament the program's minus the copy's
  GCode replay(record);
  double x = 0, y = 0;
  size_t inside = 0;
  for (size_t k = 0; k < replay.lines_count(); ++k) {
    const Line* l = replay.lines(k).as_line();
    if (!l->is_move()) continue;
    if (l->extruding().value_or(false) && (l->has(Line::X) || l->has(Line::Y))) {
      const double mx = (x + l->current_x) / 2, my = (y + l->current_y) / 2;
      if (area.contains(l->current_x, l->current_y) || area.contains(x, y) || area.contains(mx, my)) ++inside;
    }
    x = l->current_x;
    y = l->current_y;
  }
  EXPECT_EQ(inside, 0u) << "extruding moves inside the left-out copy";
  EXPECT_NEAR(replay.filament_length.value_or(0), want_filament, want_filament * 0.01);
}

class Excluding : public Window {
 protected:
  std::string plate;
  std::string record;
  std::unique_ptr<link_test::VirtualPrinter> printer;
  std::shared_ptr<GCode> program;
  LabelledObject copy;

  void start() {
    plate = excluder_test::three_cube_plate(home / "plate");
    program = std::make_shared<GCode>();
    program->load_file(plate);
    for (auto& o : find_labelled_objects(*program))
      if (o.name == kSkipped) copy = o;
    ASSERT_FALSE(copy.outline.empty());
    record = (home / "printer-record").string();
    printer = std::make_unique<link_test::VirtualPrinter>(
        std::vector<std::string>{"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
    open();
    ASSERT_TRUE(connect_to(printer->address, "250000"));
    type("load " + plate);
    ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
    w->exclude();
    pump(300);
    ASSERT_TRUE(w->excluder && w->excluder->window());
  }
  // Prints the loaded program to its end and answers what the printer recorded of it.
  std::vector<std::string> print_to_end() {
    const size_t before = link_test::read_lines(record).size();
    w->printfile();
    EXPECT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
    EXPECT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 180000)) << logtext();
    pump(200);
    auto lines = link_test::read_lines(record);
    lines.erase(lines.begin(), lines.begin() + long(std::min(before, lines.size())));
    return lines;
  }
  void TearDown() override {
    if (printer) printer->stop();
    Window::TearDown();
  }
};

}  // namespace

TEST_F(Excluding, ACopyLeftOutByItsLabelOrByARectangle) {
  start();
  const double program_filament = program->filament_length.value_or(0);
  ASSERT_GT(copy.filament, 100);
  const double want = program_filament - copy.filament;
  const Box area = bounds(copy, 0.5);

  // by its label, ticked in the window's list before the print
  w->excluder->set_object_skipped(kSkipped, true);
  const auto by_label = print_to_end();
  check_record(by_label, program_lines(*program, [](const Line&, bool in_object) { return in_object; }), area, want);

  // by a rectangle over it (a millimetre around), the label unticked
  w->excluder->reset_selection();
  const Box r = bounds(copy, 1.0);
  w->excluder->add_rectangle({r.x0, r.y0, r.x1, r.y1});
  const auto by_rectangle = print_to_end();
  check_record(by_rectangle,
               program_lines(*program, [&](const Line& l, bool) { return r.contains(l.current_x, l.current_y); }), area,
               want);

  // nothing left out: the program as it is
  w->excluder->reset_selection();
  EXPECT_EQ(print_to_end(), console_test::expected_lines(plate));
}

// Ticked while the print runs (the filter is installed then and takes in what was printed
// before): from the tick on the copy gets no extrusion, and the filament stays between the
// program's minus the copy's and the program's.
TEST_F(Excluding, ACopyTickedWhileThePrintRuns) {
  start();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
  const size_t total = program->size();
  ASSERT_TRUE(pump_until([&] { return size_t(w->p->queueindex.load()) > total / 3; }, 60000));
  const size_t at = size_t(w->p->queueindex.load());
  w->excluder->set_object_skipped(kSkipped, true);
  auto [layer, k] = program->idxs(at);
  const double tick_z = program->all_layers[layer].z.value_or(0);
  (void)k;
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 180000)) << logtext();
  pump(200);
  const auto got = link_test::read_lines(record);
  // from two layers above the tick on, nothing is extruded in the copy
  GCode replay(got);
  const Box area = bounds(copy, 0.5);
  double x = 0, y = 0;
  size_t inside = 0, stray = 0;
  double e = 0;
  for (size_t i = 0; i < replay.lines_count(); ++i) {
    const Line* l = replay.lines(i).as_line();
    if (l->code == CommandCode::G92 && l->e()) e = *l->e();
    if (!l->is_move()) continue;
    if (l->current_z > tick_z + 0.7 && l->extruding().value_or(false) && area.contains(l->current_x, l->current_y))
      ++inside;
    if (auto we = l->e()) {
      double de = l->relative_e() ? *we : *we - e;
      if (de > 5) ++stray;  // no move of these cubes pushes 5 mm: a lost G92 would
      e = l->relative_e() ? e + *we : *we;
    }
    x = l->current_x;
    y = l->current_y;
  }
  (void)x;
  (void)y;
  EXPECT_EQ(inside, 0u);
  EXPECT_EQ(stray, 0u);
  const double filament = replay.filament_length.value_or(0);
  EXPECT_LT(filament, program->filament_length.value_or(0) * 1.001);
  EXPECT_GT(filament, (program->filament_length.value_or(0) - copy.filament) * 0.99);
  // the rest arrive in order: the program's lines that are not in the record are all moves of
  // the copy, and the lines in it that are not the program's are the way back's
  const auto all = program_lines(*program, [](const Line&, bool in_object) { return in_object; });
  size_t next = 0, missing_outside = 0;
  for (const std::string& line : got) {
    size_t j = next;
    while (j < all.size() && all[j].text != line && all[j].skipped) ++j;  // skipped copy moves may be gone
    if (j < all.size() && all[j].text == line) {
      next = j + 1;
      continue;
    }
    EXPECT_TRUE(line == "G90" || line == "G91" || line.rfind("G92 E", 0) == 0 || line.rfind("G1 ", 0) == 0)
        << "not the program's and not a way back: " << line;
  }
  for (size_t j = next; j < all.size(); ++j) missing_outside += !all[j].skipped;
  EXPECT_EQ(missing_outside, 0u);
}

// Tools > Excluder after G-Code Plater; without a program only the status text; the console's
// exclude typed in the window's entry ticks the object in the excluder's list; a new program
// drops the excluder, its window and what was left out.
TEST_F(Window, TheExcluderMenuItemTheEntryAndANewProgram) {
  open();
  wxMenuBar* bar = w->GetMenuBar();
  wxMenu* tools = bar->GetMenu(size_t(bar->FindMenu("Tools")));
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> labels;
  for (wxMenuItem* item : tools->GetMenuItems())
    if (!item->IsSeparator()) labels.push_back(std::string(item->GetItemLabelText().utf8_str()));
  auto at = std::find(labels.begin(), labels.end(), "Excluder");
  ASSERT_NE(at, labels.end());
  ASSERT_NE(at, labels.begin());
  EXPECT_EQ(*(at - 1), "G-Code Plater");
  const int id = tools->FindItem("Excluder");
  EXPECT_EQ(tools->FindItem(id)->GetHelp(), " Exclude parts of the bed from being printed");
  wxCommandEvent choose(wxEVT_MENU, id);
  w->GetEventHandler()->ProcessEvent(choose);
  pump(50);
  EXPECT_EQ(w->GetStatusBar()->GetStatusText(), "No file loaded. Please use load first.");
  EXPECT_FALSE(w->excluder);

  const std::string plate = excluder_test::three_cube_plate(home / "plate");
  type("load " + plate);
  ASSERT_TRUE(pump_until([&] { return w->fgcode.get() != nullptr && !w->loading_gcode; }, 10000)) << logtext();
  w->GetEventHandler()->ProcessEvent(choose);
  pump(300);
  ASSERT_TRUE(w->excluder && w->excluder->window());
  wxCheckListBox* list = w->excluder->window()->object_list();
  ASSERT_NE(list, nullptr);
  type("exclude object 2");
  ASSERT_TRUE(pump_until([&] { return list->IsChecked(1); })) << logtext();
  EXPECT_EQ(w->exclusions()->objects, (std::set<std::string>{kSkipped}));
  type("exclude rect 10 10 30 20");
  ASSERT_TRUE(pump_until([&] { return w->excluder->rectangles().size() == 1; })) << logtext();
  // ticking in the window reaches the console's choice
  w->excluder->set_object_skipped(kSkipped, false);
  EXPECT_TRUE(w->exclusions()->objects.empty());

  // another program: the excluder goes, nothing is left out
  type("load " + std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode");
  ASSERT_TRUE(pump_until([&] { return !w->excluder; }, 10000)) << logtext();
  EXPECT_TRUE(w->exclusions()->empty());
}

// A program loaded while a print runs: the print goes on leaving the copy out (it prints the
// program it started with); the new program starts with nothing left out.
TEST_F(Excluding, ANewProgramLoadedDuringThePrintDoesNotBringTheCopyBack) {
  start();
  w->excluder->set_object_skipped(kSkipped, true);
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
  const size_t total = program->size();
  ASSERT_TRUE(pump_until([&] { return size_t(w->p->queueindex.load()) > total / 4; }, 60000));
  type("load " + std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode");
  ASSERT_TRUE(pump_until([&] { return !w->excluder; }, 10000)) << logtext();
  EXPECT_TRUE(w->p->printing) << "the print ended before the new program came";
  EXPECT_TRUE(w->exclusions()->empty());
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 180000)) << logtext();
  pump(200);
  const auto got = link_test::read_lines(record);
  GCode replay(got);
  const Box area = bounds(copy, 0.5);
  size_t inside = 0;
  for (size_t i = 0; i < replay.lines_count(); ++i) {
    const Line* l = replay.lines(i).as_line();
    if (l->is_move() && l->extruding().value_or(false) && area.contains(l->current_x, l->current_y)) ++inside;
  }
  EXPECT_EQ(inside, 0u);
  const double want = program->filament_length.value_or(0) - copy.filament;
  EXPECT_NEAR(replay.filament_length.value_or(0), want, want * 0.01);
  // the next print (of the new program) streams every line
  const size_t before = got.size();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();
  ASSERT_TRUE(pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 180000)) << logtext();
  pump(200);
  auto next = link_test::read_lines(record);
  next.erase(next.begin(), next.begin() + long(before));
  EXPECT_EQ(next, console_test::expected_lines(std::string(AMBREL_FIXTURES) + "/cube20_slic3r.gcode"));
}
