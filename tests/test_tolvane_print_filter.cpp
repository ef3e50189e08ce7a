// The print-area excluder's filter replaced from another thread, over and over, while the window
// prints a real slicer's file to the virtual printer (the excluder changes its rectangles during
// a print): each line reaches the printer exactly once and in order, and nothing breaks. Run it
// under ThreadSanitizer too: a filter that were replaced in place would race with the print
// thread and the reader that call it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ambrel/model/gcoder.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

namespace {
using namespace ambrel;
using namespace gui_test;
using console_test::expected_lines;

const std::string kFixture = std::string(AMBREL_FIXTURES) + "/cube20_prusaslicer.gcode";
}  // namespace

TEST_F(Window, PrintFilterReplacedWhileAPrintStreams) {
  const std::string record = link_test::temp_path("filter-record");
  link_test::VirtualPrinter printer({"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
  open();
  ASSERT_TRUE(connect_to(printer.address, "250000"));
  // the slicer's file three times over, so that the print outlasts many replacements
  const std::string file = (home / "three cubes.gcode").string();
  std::string text;
  for (int i = 0; i < 3; ++i) text += read_text(kFixture);
  write_text(file, text);
  type("load " + file);
  ASSERT_TRUE(pump_until([&] { return w->printbtn->IsEnabled(); }, 10000)) << logtext();
  w->printfile();
  ASSERT_TRUE(pump_until([&] { return w->p->printing.load(); })) << logtext();

  // Filters that let every line through, each holding state of its own that a half-replaced
  // filter would lose; the slot is emptied now and then (the link's fast path again).
  std::atomic<bool> done{false};
  std::atomic<long> calls{0}, refused{0};
  long swaps = 0;
  std::thread swapper([&] {
    for (; !done; ++swaps) {
      if (swaps % 3 == 0) {
        w->set_print_filter({});
      } else {
        auto kept = std::make_shared<std::vector<long>>(64, swaps);
        w->set_print_filter([kept, &calls, &refused](const LineRecord* line, const LineRecord*) -> const LineRecord* {
          ++calls;
          if (kept->size() != 64) ++refused;
          return line;
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    w->set_print_filter({});
  });
  const bool ended = pump_until([&] { return !w->p->printing && w->p->queueindex == 0; }, 120000);
  done = true;
  swapper.join();
  ASSERT_TRUE(ended) << logtext();
  EXPECT_GT(swaps, 200);
  EXPECT_GT(calls, 0);  // the filters installed during the print were applied
  EXPECT_EQ(refused, 0);

  w->connectbtn_cb();
  ASSERT_TRUE(pump_until([&] { return w->connectbtn->GetLabel() == "&Connect"; }));
  const auto want = expected_lines(file);
  const auto got = link_test::read_lines(record);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  std::remove(record.c_str());
}
