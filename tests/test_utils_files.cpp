// Logging set-up and its file format, file lookup, and message catalogues.
#include "ambrel/console/settings.hpp"
#include "ambrel/base/utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// A fresh folder, and HOME pointing into it while the test runs.
struct TempHome : ::testing::Test {
  fs::path dir;
  std::string old_home;
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders. A folder left behind under the same name is removed first, so each test starts
    // empty.
    dir = fs::temp_directory_path() / ("ambrel-files-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    // Copied into a string before setenv replaces the value. An unset HOME is read as "", because
    // a std::string can't be built from a null pointer.
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
  }
  void TearDown() override {
    // The sinks set in the tests capture strings local to the test body, which are gone by now. An
    // empty sink takes their place so that later records don't reach them.
    set_log_sink({});
    set_log_level(LogLevel::debug);
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(dir);
  }
  // Returns the whole content unchanged, or an empty string when the file can't be opened.
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Makes missing parent folders first. The temporary stream closes at the end of its statement,
  // so the file is complete on return.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
};

}  // namespace

TEST(LogFormat, TimestampAndRecords) {
  std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed TZ. The expected text is in UTC: 1714572187512 ms is
  // second 1714572187, or 14:03:07, and the remaining 512 ms follow the comma.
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
  // regex_match has to cover the whole line, so any text outside the time stamp and " - " fails.
  // Group 1 is the record without its stamp.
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
  // The empty path adds no file and `false` keeps the earlier sinks, so "again" has to reach
  // `second`, `console` and the first file alike.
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

// The log file holds what the printer and the user did: only its owner may read it, whether
// it is new or was there before, and a link or a FIFO planted at its place is not written
// through (nor waited on).
TEST_F(TempHome, LogFileIsPrivateAndNeverAPlantedLink) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  const mode_t old_mask = ::umask(022);  // what a login session usually has
  fs::create_directories(dir / "new");
  std::string path = setup_logging(std::function<void(std::string_view)>{}, (dir / "new").string());
  ASSERT_EQ(path, (dir / "new" / "ambrel.log").string());
  log_info("hello");
  ::umask(old_mask);
  EXPECT_EQ(mode(path), 0600);

  fs::create_directories(dir / "old");
  const fs::path old_log = dir / "old" / "ambrel.log";
  {
    std::ofstream(old_log) << "earlier\n";
  }
  fs::permissions(old_log, fs::perms(0644));
  ASSERT_EQ(mode(old_log), 0644);
  EXPECT_EQ(setup_logging(std::function<void(std::string_view)>{}, (dir / "old").string()), old_log.string());
  log_info("later");
  EXPECT_EQ(mode(old_log), 0600);
  EXPECT_EQ(slurp(old_log).substr(0, 8), "earlier\n");

  // a link planted at the log's place, to a file of the user's and to one not there yet
  std::vector<std::string> errors;
  for (const char* target : {"victim", "created-by-us"}) {
    fs::path folder = dir / (std::string("link-") + target);
    fs::create_directories(folder);
    if (std::string(target) == "victim") std::ofstream(dir / target) << "precious\n";
    fs::create_symlink(dir / target, folder / "ambrel.log");
    std::string console;
    EXPECT_EQ(setup_logging([&](std::string_view t) { console += t; }, folder.string()), "") << target;
    log_info("secret");
    EXPECT_NE(console.find("[ERROR] The log file " + (folder / "ambrel.log").string() + " is a symbolic link"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("secret\n"), std::string::npos);  // logging goes on without the file
  }
  EXPECT_EQ(slurp(dir / "victim"), "precious\n");
  EXPECT_FALSE(fs::exists(dir / "created-by-us"));

  // a FIFO: opening it to write would wait for a reader for ever
  fs::create_directories(dir / "fifo");
  const fs::path fifo = dir / "fifo" / "ambrel.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] {
    return setup_logging(std::function<void(std::string_view)>{}, (dir / "fifo").string());
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck opening go
    done.wait();
    ::close(reader);
    FAIL() << "the set-up waited on a FIFO at the log file's place";
  }
  EXPECT_EQ(done.get(), "");
}

TEST_F(TempHome, LogPathThatIsNoFolderLogsIntoHome) {
  // A regular file stands where the log folder is expected, which forces the fallback to HOME.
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
  // Folder "a" is never created and both "b" and "c" hold the icon, so the result shows that a
  // missing prefix is skipped and the earlier match wins.
  touch(dir / "c" / "icon.png");
  EXPECT_EQ(lookup_file("icon.png", {(dir / "a").string(), (dir / "b").string(), (dir / "c").string()}),
            (dir / "b" / "icon.png").string());
  EXPECT_EQ(lookup_file("nothing.png", {(dir / "a").string()}), "nothing.png");

  // The program's own folder comes first.
  EXPECT_TRUE(fs::equivalent(program_dir(), AMBREL_BIN_DIR));
  std::string self = fs::path(program_path()).filename().string();
  // A file with the program's own name is placed under a prefix, yet the lookup below must still
  // return the program itself.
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
  // The map is taken by value, so the caller's pairs stay as they are. Its sorted order matters
  // too: readers search the original strings by bisection, and the empty id comes first.
  entries[""] = "Content-Type: text/plain; charset=UTF-8\n";
  const uint32_t n = static_cast<uint32_t>(entries.size());
  // The head is seven 4-byte words, 28 bytes, and each table entry is a length and an offset, 8
  // bytes. With two pairs and the header n is 3, so the tables start at 28 and 52 and the strings
  // at 76.
  const uint32_t orig = 28, trans = orig + 8 * n;
  uint32_t data = trans + 8 * n;
  std::vector<uint32_t> head{0x950412de, 0, n, orig, trans, 0, data};
  std::vector<uint32_t> otab, ttab;
  std::string blob;
  for (auto& [id, s] : entries) {
    // The length leaves out the closing NUL, while the offset counts from the start of the file.
    // The empty id gets length 0 and offset 76, and its NUL moves the next id to 77.
    otab.push_back(static_cast<uint32_t>(id.size()));
    otab.push_back(data + static_cast<uint32_t>(blob.size()));
    blob += id + '\0';
  }
  // Same order as the loop above, since an original and its translation are paired by their index
  // in the two tables.
  for (auto& [id, s] : entries) {
    ttab.push_back(static_cast<uint32_t>(s.size()));
    ttab.push_back(data + static_cast<uint32_t>(blob.size()));
    blob += s + '\0';
  }
  fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary);
  // The parts must be written in just this order, because the offsets were computed for it.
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
  // LC_ALL and LC_MESSAGES take precedence over LANG, so values from the caller's environment
  // would override the one set here.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // Names the catalogue folder "xx" written above, and has to be set before install_locale and the
  // first lookup.
  setenv("LANGUAGE", "xx", 1);

  std::string bound = install_locale("tolvane");
  EXPECT_TRUE(fs::equivalent(bound, dir / "locale"));
  EXPECT_STREQ(TR("Serial Port:"), "Port s\xC3\xA9rie :");
  // A text missing from the catalogue comes back as its own id.
  EXPECT_STREQ(TR("No such message"), "No such message");

  // Texts made after installation come out translated.
  Settings s;
  add_console_settings(s);
  EXPECT_EQ(s.at("port").caption(), "Port s\xC3\xA9rie :");
  EXPECT_THROW(check_rgb_color("#1"), SettingValidationError);
  // EXPECT_THROW drops the exception, so a second call is needed to read its message.
  try {
    check_rgb_color("#1");
  } catch (const SettingValidationError& e) {
    EXPECT_STREQ(e.what(), "Couleur #RGB");
  }
  // Numbers never follow the locale.
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_TRUE(set_utf8_locale());

  unsetenv("LANGUAGE");
  // Leaves the temporary folder before TearDown deletes it.
  fs::current_path(old_cwd);
}

// ---- whole files read with a bound ----

namespace {

// read_regular_file on a thread of its own, waited for at most 10 s: should it still wait on a
// named pipe then, a writer comes and goes so that it ends, and the test fails.
FileText read_within_deadline(const fs::path& path, std::uint64_t limit, const StopCheck& stop = {}) {
  auto done = std::async(std::launch::async, [&] { return read_regular_file(path.string(), limit, stop); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << path << " was still being read after 10 s";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

}  // namespace

// Only a regular file is read: a named pipe, a device, a socket or a folder is refused on sight,
// and so is a file larger than the limit; the sentence says why, the system's error number
// stays with it.
TEST_F(TempHome, OnlyRegularFilesWithinTheLimitAreRead) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    std::ofstream(dir / "eleven") << "01234567890";
    std::ofstream(dir / "huge").close();
  }
  fs::resize_file(dir / "huge", std::uintmax_t{5} << 30);  // all holes
  struct Case {
    fs::path path;
    std::uint64_t limit;
    FileFault fault;
    std::string message;
  };
  const Case cases[] = {
      {dir / "pipe", GIB, FileFault::not_regular, "it is a named pipe (FIFO), not a regular file"},
      {"/dev/zero", GIB, FileFault::not_regular, "it is a device, not a regular file"},
      {"/dev/urandom", GIB, FileFault::not_regular, "it is a device, not a regular file"},
      {"/dev/null", GIB, FileFault::not_regular, "it is a device, not a regular file"},
      {dir / "sock", GIB, FileFault::not_regular, "it is a socket, not a regular file"},
      {dir, GIB, FileFault::folder, "it is a folder, not a file"},
      {dir / "none", GIB, FileFault::cannot_open, "No such file or directory"},
      {dir / "huge", 2 * GIB, FileFault::too_large, "it holds 5368709120 bytes, more than the limit of 2 GiB"},
      {dir / "eleven", 10, FileFault::too_large, "it holds 11 bytes, more than the limit of 10 bytes"},
      // /proc states 0 bytes and holds more: the limit still holds while it is read
      {"/proc/self/maps", 16, FileFault::too_large, "it grew past the limit of 16 bytes while it was read"},
      {"/proc/self/mem", GIB, FileFault::cannot_read, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    FileText got = read_within_deadline(c.path, c.limit);
    EXPECT_EQ(got.problem.fault, c.fault);
    EXPECT_EQ(got.problem.message, c.message);
    EXPECT_EQ(got.text, "");
    FileReadError error(got.problem);
    EXPECT_STREQ(error.what(), c.message.c_str());
  }
  ::close(sock);
  EXPECT_EQ(FileReadError(read_regular_file((dir / "none").string(), GIB).problem).code(),
            std::error_code(ENOENT, std::generic_category()));

  // what is read is the whole file, across chunks and at the limit exactly
  std::string bytes;
  for (uint32_t x = 1; bytes.size() < (3u << 20) + 17; x = x * 1103515245u + 12345u) bytes += char(x >> 24);
  std::ofstream(dir / "big", std::ios::binary) << bytes;
  FileText big = read_within_deadline(dir / "big", bytes.size());
  EXPECT_TRUE(big.ok()) << big.problem.message;
  EXPECT_TRUE(big.text == bytes);
  EXPECT_EQ(read_within_deadline(dir / "eleven", 11).text, "01234567890");
  std::ofstream(dir / "empty").close();
  EXPECT_TRUE(read_within_deadline(dir / "empty", 0).ok());
  FileText status = read_within_deadline("/proc/self/status", MIB);
  EXPECT_NE(status.text.find("Name:"), std::string::npos);

  // the caller's stop ends the reading between two chunks
  int asked = 0;
  FileText stopped = read_within_deadline(dir / "big", GIB, [&] { return ++asked == 2; });
  EXPECT_EQ(stopped.problem.fault, FileFault::interrupted);
  EXPECT_EQ(stopped.problem.message, "the reading was interrupted");
  EXPECT_EQ(stopped.text, "");
}

TEST(ByteSizes, AsMessagesNameThem) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1 KiB"},       {1536, "1.5 KiB"},
      {16 * MIB, "16 MiB"},    {2 * GIB - 1, "2 GiB"},      {2 * GIB, "2 GiB"},    {5 * GIB / 2, "2.5 GiB"},
      {GIB << 10, "1 TiB"},    {GIB << 20, "1024 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}
