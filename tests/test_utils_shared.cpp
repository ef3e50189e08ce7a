// The shared pieces of base: the insertion-ordered map, the INI reader/writer, the atomic save.
#include "ambrel/base/files.hpp"
#include "ambrel/base/ini.hpp"
#include "ambrel/base/ordered_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// Collects the keys by walking the map from begin to end, so comparing the result with a list
// checks the iteration order as well as which keys are present.
std::vector<std::string> keys_of(const InsertionOrderedMap<std::string, int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(InsertionOrderedMap, KeepsTheOrderOfFirstInsertion) {
  InsertionOrderedMap<std::string, int> m;
  m.insert({"zeta", 1});
  m["alpha"] = 2;
  m.insert_or_assign("mid", 3);
  EXPECT_FALSE(m.insert({"zeta", 9}).second);  // an existing key keeps its place and value
  // Assigning to a key that is already there changes its value from 2 to 5 but leaves it in second
  // place, ahead of "mid".
  m.insert_or_assign("alpha", 5);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(m.at("zeta"), 1);
  EXPECT_EQ(m.find("alpha")->second, 5);
  EXPECT_EQ(m.find("none"), m.end());

  // Erasing by key returns how many entries went, so erasing an absent key gives 0 and is no
  // error.
  EXPECT_EQ(m.erase("zeta"), 1u);
  EXPECT_EQ(m.erase("zeta"), 0u);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"alpha", "mid"}));
  EXPECT_EQ(m.find("mid")->second, 3);  // lookups still right after the others moved up
  m["zeta"] = 7;                        // back again, now at the end
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  // Erasing through an iterator takes out the middle entry. "zeta" moves from third to second
  // place, and the lookup below must still find its 7.
  m.erase(m.find("mid"));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(m.at("zeta"), 7);
}

TEST(IniFile, ReadsSectionsAndKeys) {
  const std::string text =
      "; made by hand\n"
      "top = 1\n"
      "[print:Fine]\n"
      "layer_height = 0.1\n"
      "  # a comment = not a key\n"
      "perimeters=3\n"
      "\n"
      "[filament:PLA]\n"
      "temperature = 210 \n"
      "temperature = 215\n"
      "notes =\n";
  IniFile ini = IniFile::parse(text);
  EXPECT_EQ(ini.text(), text);
  // Keys ahead of the first header belong to a section named by the empty string, which is listed
  // first.
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"", "print:Fine", "filament:PLA"}));
  EXPECT_EQ(ini.keys("print:Fine"), (std::vector<std::string>{"layer_height", "perimeters"}));
  struct Case {
    const char *section, *key;
    // nullopt stands for a key or section that is absent, while an empty string means the key is
    // there with nothing after its "=".
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{{"", "top", "1"},
                                         {"print:Fine", "layer_height", "0.1"},
                                         {"print:Fine", "perimeters", "3"},
                                         {"print:Fine", "# a comment", std::nullopt},
                                         {"filament:PLA", "temperature", "215"},  // the later line wins
                                         {"filament:PLA", "notes", ""},
                                         {"filament:PLA", "layer_height", std::nullopt},
                                         {"nowhere", "top", std::nullopt}})
    EXPECT_EQ(ini.get(c.section, c.key), c.value) << c.section << " " << c.key;
}

TEST(IniFile, EditsOnlyTheLinesItChanges) {
  struct Case {
    std::string before, section, key, value, after;
  };
  const std::string base = "# top\n[a]\nx = 1\n; note\n\n[b]\ny=2\n";
  // A new key lands right after x = 1, ahead of the note and the blank line. A missing section is
  // appended at the end, but a key of the unnamed section goes to the very top, since after a
  // header it would belong to that section. Existing style is kept: "y=2" becomes "y=3 4" without
  // spaces, CRLF stays, and a missing final newline is not added.
  for (const Case& c : std::vector<Case>{
           {base, "a", "x", "10", "# top\n[a]\nx = 10\n; note\n\n[b]\ny=2\n"},
           {base, "b", "y", "3 4", "# top\n[a]\nx = 1\n; note\n\n[b]\ny=3 4\n"},
           {base, "a", "z", "5", "# top\n[a]\nx = 1\nz = 5\n; note\n\n[b]\ny=2\n"},
           {base, "c", "w", "6", base + "[c]\nw = 6\n"},
           {base, "", "v", "0", "v = 0\n" + base},
           {"[a]\r\nx = 1\r\n", "a", "x", "2", "[a]\r\nx = 2\r\n"},
           {"[a]\nx = 1", "a", "x", "2", "[a]\nx = 2"},
           {"[a]\n", "a", "x", "1", "[a]\nx = 1\n"},
           {"", "a", "x", "1", "[a]\nx = 1\n"},
       }) {
    IniFile ini = IniFile::parse(c.before);
    EXPECT_TRUE(ini.set(c.section, c.key, c.value));
    EXPECT_EQ(ini.text(), c.after) << c.section << " " << c.key;
    // Parsing the written text afresh shows that the value can be read back from the file's own
    // form.
    EXPECT_EQ(IniFile::parse(ini.text()).get(c.section, c.key), c.value);
  }
  IniFile ini = IniFile::parse(base);
  // A line break inside a value would spill into a line of its own: "1\n[c]" would open a section
  // c. The explicit length 3 keeps the NUL in the last value, which would otherwise end at "a".
  for (std::string_view bad : {std::string_view("1\n[c]"), std::string_view("1\r"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(ini.set("a", "x", bad));
  EXPECT_FALSE(ini.set("a", "x=y", "1"));
  // The refused edits must leave the text exactly as it was.
  EXPECT_EQ(ini.text(), base);
}

TEST(SaveFileAtomically, ReplacesTheWholeFileAndKeepsItsMode) {
  fs::path dir = fs::temp_directory_path() / ("ambrel-save-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "f.txt").string();
  // The save returns something that tests true on failure, so ASSERT_FALSE here means it
  // succeeded.
  ASSERT_FALSE(save_file_atomically(path, "first\n"));
  EXPECT_EQ(read_regular_file(path, MIB).text, "first\n");
  // The mode is set between the two saves, so the check below shows that replacing the content
  // kept it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(save_file_atomically(path, "second"));
  EXPECT_EQ(read_regular_file(path, MIB).text, "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // a folder that is not there: an error, and nothing left behind
  EXPECT_TRUE(save_file_atomically((dir / "no" / "f.txt").string(), "x"));
  // The single entry is f.txt; a leftover temporary file or a created "no" folder would raise the
  // count. This comes before the lock, which puts its file in the same folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  std::error_code err;
  {
    // The inner block ends the lock's life before the folder is removed.
    FileLock lock = FileLock::exclusive((dir / "f.lock").string(), err);
    EXPECT_TRUE(lock);
    EXPECT_FALSE(err);
  }
  fs::remove_all(dir);
}

}  // namespace
