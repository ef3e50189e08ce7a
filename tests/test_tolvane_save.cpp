// Saving the loaded program from the main window: the file comes back line for line, its blank
// lines where they were (the program itself keeps none), also after G-code was injected into a
// layer and with the light program of a window without a viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrel/base/text.hpp"
#include "gui_fixture.hpp"
#include "tolvane_fixture.hpp"

using namespace ambrel;
using gui_test::pump_until;
namespace fs = std::filesystem;

namespace {

std::string fixture_text(const char* name) { return gui_test::read_text(fs::path(AMBREL_FIXTURES) / name); }

// The file's lines as Save writes them: each without the blanks around it, a blank line empty,
// the line feed that ends the last line not a line of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.emplace_back(trim_view(std::string_view(text).substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Empty when `saved` is `want`; else where they part (whole files make unreadable messages).
std::string difference(const std::string& saved, const std::string& want) {
  if (saved == want) return "";
  size_t at = std::mismatch(saved.begin(), saved.end(), want.begin(), want.end()).first - saved.begin();
  size_t line = size_t(std::count(saved.begin(), saved.begin() + long(at), '\n')) + 1;
  auto around = [&](const std::string& s) { return s.substr(at < 20 ? 0 : at - 20, 60); };
  return "line " + std::to_string(line) + ": saved \"" + around(saved) + "\", want \"" + around(want) + "\"";
}

// Blank lines put into the PrusaSlicer cube: before its first line, runs of them, blanks alone,
// a line ended by CR LF, and two at the end.
std::string with_blank_lines() {
  auto lines = lines_of(fixture_text("cube20_prusaslicer.gcode"));
  std::string out = "\n  \n";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + (i == 7 ? "\r\n" : "\n");
    if (i % 97 == 3) out += "\n";
    if (i % 211 == 5) out += " \t \n\n";
  }
  return out + "\n\n";
}

struct SaveWindow : gui_test::Window {
  // Loads `text` from a file as File > Open does; the loaded program.
  std::shared_ptr<GCode> load_text(const std::string& text, const std::string& name = "blank.gcode") {
    const fs::path file = home / name;
    gui_test::write_text(file, text);
    const std::weak_ptr<GCode> before = w->fgcode.get();
    w->do_load(file.string());
    if (!pump_until([&] { return !w->loading_gcode && w->fgcode.get() && w->fgcode.get() != before.lock(); }, 20000))
      return nullptr;
    return w->fgcode.get();
  }
  std::string save(const GCode& program) {
    const fs::path out = home / "saved.gcode";
    EXPECT_TRUE(w->save_program(program, out.string(), program.size()));
    return gui_test::read_text(out);
  }
};

}  // namespace

TEST_F(SaveWindow, KeepsTheBlankLinesOfTheFileLoaded) {
  struct Case {
    const char* what;
    const char* rc;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the Slic3r cube as sliced (nine blank lines)", "", fixture_text("cube20_slic3r.gcode")},
      {"blank lines first, in runs, blanks alone, CR LF and at the end", "", with_blank_lines()},
      {"the same without a viewer (the light program)", "set mainviz None\n", with_blank_lines()},
      {"no line feed after the last line", "", "G28\n\nG1 X10 Y10\n\n\nM84"},
      {"no blank line at all", "", "G28\nG1 X10 Y10\nM84\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gui_test::write_text(rc, std::string("set rpc_server False\n") + c.rc);
    open();
    auto program = load_text(c.text);
    ASSERT_TRUE(program) << logtext();
    EXPECT_EQ(difference(save(*program), joined(lines_of(c.text))), "");
    close();
  }
}

TEST_F(SaveWindow, InjectedLinesGoInAndTheBlankLinesStay) {
  open();
  const std::string text = with_blank_lines();
  auto program = load_text(text);
  ASSERT_TRUE(program) << logtext();
  // G-code put in front of the fifth layer, as the layer injector does
  const size_t layer = 4;
  const std::string first = std::string(program->all_layers[layer][0].raw());
  const std::vector<std::string> injected{"M117 injected", "G4 P1"};
  ASSERT_EQ(program->prepend_to_layer(injected, layer).size(), injected.size());

  auto want = lines_of(text);
  auto at = std::find(want.begin(), want.end(), first);
  ASSERT_NE(at, want.end());
  want.insert(at, injected.begin(), injected.end());
  EXPECT_EQ(difference(save(*program), joined(want)), "");
}
