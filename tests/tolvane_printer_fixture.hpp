// A main window of the graphical host connected to the virtual printer, which records every
// line it receives.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ambrel/gui/controls/xybuttons.hpp"
#include "link_peers.hpp"
#include "tolvane_fixture.hpp"

namespace gui_test {

struct ConnectedWindow : Window {
  std::string record = link_test::temp_path("window-record");
  std::unique_ptr<link_test::VirtualPrinter> printer;
  size_t seen = 0;

  // Writes the rc file (no RPC server, no monitor, then `rc_lines`), starts a quick virtual
  // printer, opens the window and connects it; what the printer received until then is seen.
  void connect(const std::string& rc_lines = "") {
    write_text(rc, "set rpc_server False\nset monitor False\n" + rc_lines);
    printer = std::make_unique<link_test::VirtualPrinter>(
        std::vector<std::string>{"--record", record, "--heat-rate", "1000000", "--speed", "1000"});
    open();
    ASSERT_TRUE(connect_to(printer->address, "250000"));
    ASSERT_TRUE(pump_until([&] { return w->xyb && w->xyb->IsEnabled(); })) << logtext();
    pump(200);
    seen = link_test::read_lines(record).size();
  }
  void TearDown() override {
    Window::TearDown();
    printer.reset();
    std::remove(record.c_str());
  }
  // The lines the printer received since the last call, once `count` of them arrived (or what
  // arrived within a second when fewer are expected).
  std::vector<std::string> received(size_t count) {
    std::vector<std::string> all;
    pump_until(
        [&] {
          all = link_test::read_lines(record);
          return all.size() >= seen + count;
        },
        count ? 5000 : 300);
    if (count == 0) pump(300), all = link_test::read_lines(record);
    std::vector<std::string> out(all.begin() + long(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }
};

}  // namespace gui_test
