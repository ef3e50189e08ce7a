// A main window of the graphical host under test, in a fresh home folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <wx/weakref.h>

#include "ambrel/gui/tolvane.hpp"
#include "console_fixture.hpp"
#include "gui_fixture.hpp"

namespace gui_test {
namespace fs = std::filesystem;
using ambrel::TolvaneWindow;
using console_test::read_text;
using console_test::write_text;

// A main window in a fresh home folder, configured by its own rc file (no RPC server, so tests
// running side by side do not compete for its port).
struct Window : ::testing::Test {
  fs::path home, rc;
  TolvaneWindow* w = nullptr;
  wxWeakRef<wxFrame> alive;

  void SetUp() override {
    home = console_test::fresh_console_home("tolvane");
    rc = home / "testrc";
    write_text(rc, "set rpc_server False\n");
  }
  void TearDown() override {
    close();
    ambrel::set_log_sink({});
    fs::remove_all(home);
  }
  TolvaneWindow* open(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", rc.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    w = new TolvaneWindow(wxTheApp, args);
    if (w->exit_status()) return w;
    alive = w;
    w->Show();
    pump(200);
    return w;
  }
  void close() {
    if (alive) {
      alive->Close(true);
      EXPECT_TRUE(pump_until([&] { return !alive; }));
    }
    w = nullptr;
  }
  std::string logtext() const { return std::string(w->logbox->GetValue().utf8_str()); }
  // Chooses the printer at `address` (and `baud`, when given) in the toolbar, presses Connect
  // and waits until the printer is online.
  ::testing::AssertionResult connect_to(const std::string& address, const std::string& baud = "") {
    w->serialport->SetValue(wxString::FromUTF8(address));
    if (!baud.empty()) w->baud->SetValue(wxString::FromUTF8(baud));
    w->connectbtn_cb();
    if (pump_until([&] { return w->p->online.load(); }, 10000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the printer did not come online:\n" << logtext();
  }
  void type(const std::string& command) {
    w->commandbox->SetValue(wxString::FromUTF8(command));
    w->sendline();
    pump(50);
  }
  std::string rctext() const { return read_text(rc); }
};

}  // namespace gui_test
