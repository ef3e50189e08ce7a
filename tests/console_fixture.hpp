// A console host in a fresh home folder, with its log captured, for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include "ambrel/console/larrick.hpp"
#include "link_peers.hpp"

namespace console_test {
using namespace ambrel;
namespace fs = std::filesystem;

// Answers the questions the console asks the user from a field instead of the terminal.
struct TestConsole : larrick {
  // The threads that call this console's operations (the command thread, the status poller,
  // the RPC server) end before any part of it goes, as the window does it.
  ~TestConsole() override {
    stop_command_thread();
    kill();
  }
  bool answer = true;
  int asked = 0;
  bool ask_user(const std::string&) override {
    ++asked;
    return answer;
  }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The lines of a G-code file as a printer must receive them: comments and blanks gone, and the
// link's own M105 and M110 left out.
inline std::vector<std::string> expected_lines(const std::string& file) {
  std::vector<std::string> out;
  GCode g;
  g.load_file(file);
  for (size_t k = 0; k < g.size(); ++k) {
    std::string t = strip(strip_comments(g.lines(k).raw()));
    if (t.empty() || t.rfind("M105", 0) == 0 || t.rfind("M110", 0) == 0) continue;
    out.push_back(t);
  }
  return out;
}

// A fresh folder made the home of consoles made from now on (configuration, cache and data
// folders follow it), with the log at information level.
inline fs::path fresh_console_home(const std::string& stem) {
  fs::path home = link_test::temp_path(stem);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_DATA_HOME");
  set_log_level(LogLevel::info);
  return home;
}

// A console whose home, configuration and cache live in a fresh folder, with its log captured.
struct Console : ::testing::Test {
  fs::path home;
  std::vector<std::string> records;  // written by whichever thread logs
  mutable std::mutex records_mutex;
  std::unique_ptr<TestConsole> c;
  std::vector<std::string> ran;  // arguments given to the test command `rec`

  void SetUp() override {
    home = fresh_console_home("home");
    capture_log();
    c = std::make_unique<TestConsole>();
    c->add_command("rec", {[this](const std::string& a) { ran.push_back(a); }, {}, {}});
  }
  void TearDown() override {
    c.reset();
    set_log_sink({});
    fs::remove_all(home);
  }
  bool logged_prefix(const std::string& prefix) const {
    std::lock_guard lock(records_mutex);
    return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  }
  void capture_log() {
    set_log_sink([this](LogLevel l, std::string_view m) {
      std::lock_guard lock(records_mutex);
      records.push_back(format_log_record(l, m));
    });
  }
  bool logged(const std::string& text) const {
    std::lock_guard lock(records_mutex);
    return std::find(records.begin(), records.end(), text) != records.end();
  }
  fs::path rc() const { return c->rc_filename.get(); }
  // For tests where the link's threads log meanwhile.
  void clear_records() {
    std::lock_guard lock(records_mutex);
    records.clear();
  }
  std::string last_record() const {
    std::lock_guard lock(records_mutex);
    return records.empty() ? std::string() : records.back();
  }
};

}  // namespace console_test
