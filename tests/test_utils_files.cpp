// Logging set-up and its file format, file lookup, and message catalogues.
#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// A fresh folder, and HOME pointing into it while the test runs.
struct TempHome : ::testing::Test {
  fs::path dir;
  std::string old_home;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ambrel-files-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
  }
  void TearDown() override {
    set_log_sink({});
    set_log_level(LogLevel::debug);
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(dir);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
};

}  // namespace

TEST(LogFormat, TimestampAndRecords) {
  std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  tzset();
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(1714572187512LL)};
  EXPECT_EQ(format_log_time(t), "2024-05-01 14:03:07,512");
  EXPECT_EQ(format_log_time(std::chrono::system_clock::time_point{std::chrono::milliseconds(5)}),
            "1970-01-01 00:00:00,005");
  setenv("TZ", old_tz.c_str(), 1);
  tzset();

  EXPECT_EQ(format_log_record(LogLevel::info, "Printer is now online"), "Printer is now online");
  EXPECT_EQ(format_log_record(LogLevel::warning, "careful"), "[WARNING] careful");
  EXPECT_EQ(format_log_record(LogLevel::critical, "x"), "[CRITICAL] x");
}

TEST_F(TempHome, SetupLoggingWritesConsoleAndFile) {
  std::string console;
  fs::create_directories(dir / "logs");
  std::string path = setup_logging([&](std::string_view t) { console += t; }, (dir / "logs").string());
  EXPECT_EQ(path, (dir / "logs" / "ambrel.log").string());
  log_info("Welcome");
  log_warning("careful");
  log_debug("hidden below the information level");
  log_error("Printer is not online.");
  EXPECT_EQ(console, "Welcome\n[WARNING] careful\n[ERROR] Printer is not online.\n");

  std::string file = slurp(path);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (.*))");
  std::vector<std::string> bodies;
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    bodies.push_back(m[1]);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"Welcome", "[WARNING] careful", "[ERROR] Printer is not online."}));

  // The file is appended to by a later set-up; a set-up without reset keeps the earlier sink.
  // A verbose set-up lets debug records through.
  std::string second;
  setup_logging([&](std::string_view t) { second += t; }, "", false, LogLevel::debug);
  log_debug("details");
  log_info("again");
  EXPECT_EQ(second, "[DEBUG] details\nagain\n");
  EXPECT_EQ(console.substr(console.size() - 6), "again\n");
  EXPECT_NE(slurp(path).find(" - again\n"), std::string::npos);
}

// A printer's reply, a card's file name or a line of a file logged as a record reaches the
// console and the log file escaped: no escape sequence, bell or carriage return, and no line
// of its own in the file.
TEST_F(TempHome, RecordsReachConsoleAndFileEscaped) {
  std::string console;
  fs::create_directories(dir / "logs");
  std::string path = setup_logging([&](std::string_view t) { console += t; }, (dir / "logs").string());
  log_info("\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\rfake> \xC2\x9B\xFF");
  log_error("Files on SD card:\na.g\tb.g");  // the program's own line break and tab stay
  EXPECT_EQ(console, "\\x1b]52;c;cm0gLXJmIH4=\\x07\\x1b[2J\\rfake> \\u009b\\xff\n"
                     "[ERROR] Files on SD card:\na.g\tb.g\n");
  std::string file = slurp(path);
  EXPECT_NE(file.find(" - \\x1b]52;c;cm0gLXJmIH4=\\x07\\x1b[2J\\rfake> \\u009b\\xff\n"), std::string::npos) << file;
  EXPECT_EQ(file.find_first_of("\x1b\x07\r"), std::string::npos) << file;
}

TEST_F(TempHome, LogPathThatIsNoFolderLogsIntoHome) {
  touch(dir / "not-a-folder");
  std::string path = setup_logging(std::function<void(std::string_view)>{}, (dir / "not-a-folder").string());
  EXPECT_EQ(path, (dir / "home" / "ambrel.log").string());
  log_info("hello");
  EXPECT_NE(slurp(path).find(" - hello\n"), std::string::npos);
  // An empty path means no file at all.
  EXPECT_EQ(log_file_path(""), "");
  EXPECT_EQ(setup_logging(std::function<void(std::string_view)>{}, ""), "");
}

TEST_F(TempHome, FileLookup) {
  // Prefixes in order; the bare name when nothing exists.
  touch(dir / "b" / "icon.png");
  touch(dir / "c" / "icon.png");
  EXPECT_EQ(lookup_file("icon.png", {(dir / "a").string(), (dir / "b").string(), (dir / "c").string()}),
            (dir / "b" / "icon.png").string());
  EXPECT_EQ(lookup_file("nothing.png", {(dir / "a").string()}), "nothing.png");

  // The program's own folder comes first.
  EXPECT_TRUE(fs::equivalent(program_dir(), AMBREL_BIN_DIR));
  std::string self = fs::path(program_path()).filename().string();
  touch(dir / "b" / self);
  EXPECT_EQ(lookup_file(self, {(dir / "b").string()}), program_path());

  EXPECT_EQ(imagefile("no-such-image-anywhere.png"), "images/no-such-image-anywhere.png");
  EXPECT_EQ(pixmapfile("no-such-pixmap.png"), "no-such-pixmap.png");

  touch(dir / "home" / ".ambrel" / "old.ini");
  EXPECT_EQ(configfile("old.ini"), (dir / "home" / ".ambrel" / "old.ini").string());
}

namespace {
// Writes a GNU message catalogue (.mo) holding the given pairs; the empty id carries the header.
void write_mo(const fs::path& file, std::map<std::string, std::string> entries) {
  entries[""] = "Content-Type: text/plain; charset=UTF-8\n";
  const uint32_t n = static_cast<uint32_t>(entries.size());
  const uint32_t orig = 28, trans = orig + 8 * n;
  uint32_t data = trans + 8 * n;
  std::vector<uint32_t> head{0x950412de, 0, n, orig, trans, 0, data};
  std::vector<uint32_t> otab, ttab;
  std::string blob;
  for (auto& [id, s] : entries) {
    otab.push_back(static_cast<uint32_t>(id.size()));
    otab.push_back(data + static_cast<uint32_t>(blob.size()));
    blob += id + '\0';
  }
  for (auto& [id, s] : entries) {
    ttab.push_back(static_cast<uint32_t>(s.size()));
    ttab.push_back(data + static_cast<uint32_t>(blob.size()));
    blob += s + '\0';
  }
  fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary);
  for (auto* v : {&head, &otab, &ttab}) f.write(reinterpret_cast<const char*>(v->data()), v->size() * 4);
  f << blob;
}
}  // namespace

TEST_F(TempHome, LocaleCatalogueFromTheWorkingFolder) {
  write_mo(dir / "locale" / "xx" / "LC_MESSAGES" / "tolvane.mo",
           {{"Serial Port:", "Port s\xC3\xA9rie :"}, {"Color must be specified as #RGB", "Couleur #RGB"}});
  auto old_cwd = fs::current_path();
  fs::current_path(dir);
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANGUAGE", "xx", 1);

  std::string bound = install_locale("tolvane");
  EXPECT_TRUE(fs::equivalent(bound, dir / "locale"));
  EXPECT_STREQ(TR("Serial Port:"), "Port s\xC3\xA9rie :");
  EXPECT_STREQ(TR("No such message"), "No such message");

  // Texts made after installation come out translated.
  Settings s;
  add_console_settings(s);
  EXPECT_EQ(s.at("port").caption(), "Port s\xC3\xA9rie :");
  EXPECT_THROW(check_rgb_color("#1"), SettingValidationError);
  try {
    check_rgb_color("#1");
  } catch (const SettingValidationError& e) {
    EXPECT_STREQ(e.what(), "Couleur #RGB");
  }
  // Numbers never follow the locale.
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_TRUE(set_utf8_locale());

  unsetenv("LANGUAGE");
  fs::current_path(old_cwd);
}
