#include "ambrel/mesh/stltool.hpp"
#include "ambrel/base/utils.hpp"
#include "mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp takes the environment as an argument, and POSIX leaves it to the program to declare
// this variable.
extern char** environ;

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

using mesh_test::Scratch;
using mesh_test::slurp;

const std::string kFixtures = AMBREL_FIXTURES;

void write_file(const fs::path& p, std::string_view data) {
  // Opening truncates, so one path can be reused for row after row.
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a program from a word list (no shell) and returns its exit status and standard output.
struct RunResult {
  // Stays -1 when the pipe or the start fails, and is also -1 when a signal ended the program, so
  // it cannot be mistaken for an exit code.
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& words) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output goes into the pipe, error output is thrown away, and the read
  // end, which only the parent needs, is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The interface wants char pointers without const. They point into words, which has to stay
  // alive until the program has started.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // Searches PATH and returns the error number directly. On failure pid is not set, so there is
  // nothing to wait for.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Next the parent closes its own write end. While that stays open, read would never report the
  // end of the output and the loop below would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  RunResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  // All output is read before waiting. A program that writes more than the pipe holds would block,
  // and waiting for it first would never end.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_program(const char* name) {
  // Looks in these three folders only, not along PATH, so a program installed elsewhere counts as
  // absent and its tests are skipped.
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// What admesh says about a file: facet count, volume and facets with open edges.
struct AdmeshReport {
  // The starting values match no real report: -1 is no count, and NaN fails every EXPECT_NEAR. A
  // line that admesh did not print therefore shows up as a failed check.
  long facets = -1;
  double volume = std::nan("");
  long disconnected = -1;
};
AdmeshReport admesh_check(const fs::path& file) {
  // With --exact admesh accepts perfectly matching edges only, so corners that are merely close
  // count as open.
  RunResult r = run({"admesh", "--exact", file.string()});
  AdmeshReport rep;
  // Finds the label, goes on to the next colon, skips blanks and takes the text up to a blank or
  // line end. From a line such as "Volume : 8000.0 x" it returns "8000.0". An unknown label gives
  // an empty text, which does not parse as a number.
  auto number_after = [&](std::string_view key) -> std::string {
    auto pos = r.out.find(key);
    if (pos == std::string::npos) return {};
    pos = r.out.find(':', pos) + 1;
    while (r.out[pos] == ' ') ++pos;
    auto end = r.out.find_first_of(" \n", pos);
    return r.out.substr(pos, end - pos);
  };
  if (auto v = parse_int(number_after("Number of facets"))) rep.facets = *v;
  if (auto v = parse_double(number_after("Volume"))) rep.volume = *v;
  if (auto v = parse_int(number_after("Total disconnected facets"))) rep.disconnected = *v;
  return rep;
}

// Signed volume enclosed by a closed mesh with outward winding.
double volume(const stl& m) {
  double v = 0;
  // Each facet forms a tetrahedron with the origin, of signed volume a . (b x c) / 6. Parts
  // outside the mesh are added by one facet and taken away by another, so the mesh may lie
  // anywhere. A mirrored cube would give -8000, which lets the tests tell a turn from a
  // reflection.
  for (const Facet& f : m.facets()) v += f.vertices[0].dot(f.vertices[1].cross(f.vertices[2])) / 6;
  return v;
}

// Compares without tolerance and in order.
void expect_same_facets(const stl& a, const stl& b) {
  // A failed ASSERT leaves this helper, not the calling test, and keeps the loop from reading past
  // the shorter list.
  ASSERT_EQ(a.facets().size(), b.facets().size());
  for (std::size_t i = 0; i < a.facets().size(); ++i) {
    EXPECT_EQ(a.facets()[i].normal, b.facets()[i].normal) << "facet " << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.facets()[i].vertices[k], b.facets()[i].vertices[k]) << "facet " << i;
  }
}

// Collects log records for the length of a test.
struct LogCapture {
  std::vector<std::string> records;
  LogCapture() {
    set_log_sink([this](LogLevel, std::string_view m) { records.emplace_back(m); });
  }
  // Uninstalls the sink while records still exists, since the lambda refers to this object.
  ~LogCapture() { set_log_sink({}); }
  bool has(std::string_view text) const {
    for (const auto& r : records)
      if (r.find(text) != std::string::npos) return true;
    return false;
  }
};

// Must equal the library's message word for word. If the two drift apart, the checks that it was
// not logged would pass without testing anything.
const char* const kNotAscii = "Not an ascii stl solid - attempting to parse as binary";

// A binary image with the given header start, count field and number of facet entries.
std::string binary_image(std::string_view header_start, std::uint32_t count, std::size_t entries,
                         std::size_t extra = 0) {
  // 80 bytes of header, 4 of count, then 50 per facet. The count and the number of entries are
  // given separately so that a test can make them disagree.
  std::string img(84 + 50 * entries + extra, '\0');
  std::memcpy(img.data(), header_start.data(), header_start.size());
  // Copied in the machine's byte order. STL counts and floats are little-endian, so the image is
  // right on a little-endian machine.
  std::memcpy(img.data() + 80, &count, 4);
  for (std::size_t i = 0; i < entries; ++i) {
    // Normal first, then the three corners. The last number, z of the third corner, is the facet's
    // index, so facets can be told apart. The two bytes after the 48 stay zero.
    float f[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, static_cast<float>(i)};
    std::memcpy(img.data() + 84 + 50 * i, f, sizeof f);
  }
  return img;
}

// Tests cut and extend this text by searching for its words, and its first line is 10 characters
// with the line break. Keep both in mind when changing it.
const std::string kOneFacet =
    "solid one\n"
    "  facet normal 0 0 1\n"
    "    outer loop\n"
    "      vertex 0 0 0\n"
    "      vertex 1 0 0\n"
    "      vertex 0 1 0\n"
    "    endloop\n"
    "  endfacet\n"
    "endsolid one\n";

}  // namespace

// ---- reading the real files ----

TEST(StlFixtures, AsciiAndBinaryCubeReadAlikeAndSurviveWriting) {
  stl ascii(kFixtures + "/cube20_ascii.stl");
  stl binary(kFixtures + "/cube20_binary.stl");
  EXPECT_EQ(ascii.name, "OpenSCAD_Model");
  // The fixed name a model gets when read as binary, in this exact spelling.
  EXPECT_EQ(binary.name, "binary soloid");
  // Six faces of two triangles each.
  ASSERT_EQ(ascii.facets().size(), 12u);
  expect_same_facets(ascii, binary);
  // The order is lowest and highest x, then y, then z.
  const stl::Box box{0, 20, 0, 20, 0, 20};
  EXPECT_EQ(ascii.dims(), box);
  EXPECT_EQ(binary.dims(), box);
  EXPECT_DOUBLE_EQ(volume(ascii), 8000);

  Scratch scratch;
  const fs::path& dir = scratch.path;
  // Without further arguments the output is binary; the call below passes a name and false to get
  // ASCII.
  emitstl((dir / "b.stl").string(), ascii.facets());
  emitstl((dir / "a.stl").string(), ascii.facets(), ascii.name, false);
  stl b(dir / "b.stl");
  stl a(dir / "a.stl");
  EXPECT_EQ(b.name, "binary soloid");
  EXPECT_EQ(a.name, "OpenSCAD_Model");
  expect_same_facets(ascii, b);
  expect_same_facets(ascii, a);
  // A binary file written back is byte for byte the admesh file except for the header text.
  std::string ours = slurp(dir / "b.stl"), theirs = slurp(kFixtures + "/cube20_binary.stl");
  EXPECT_EQ(ours.substr(80), theirs.substr(80));
  // No model name goes into the header, so a written binary file does not begin with "solid".
  EXPECT_EQ(ours.substr(0, 80), std::string(80, '\0'));
}

TEST(StlWrite, AsciiKeepsEveryDoubleAndBinaryEveryFloat) {
  // Arbitrary doubles survive ASCII exactly (shortest round-trip text); binary keeps floats.
  stl cube(kFixtures + "/cube20_ascii.stl");
  // The angles and shifts give coordinates without a short decimal form. Near 3e17 neighbouring
  // doubles are 64 apart, so a single lost digit in the text would show.
  stl turned = cube.rotate({12.5, -33, 71}).translate({0.1, 1e-7, 3e17});
  Scratch scratch;
  const fs::path& dir = scratch.path;
  emitstl((dir / "t.stl").string(), turned.facets(), "turned", false);
  stl back(dir / "t.stl");
  EXPECT_EQ(back.name, "turned");
  expect_same_facets(turned, back);

  emitstl((dir / "t.bin").string(), turned.facets());
  stl bin(dir / "t.bin");
  ASSERT_EQ(bin.facets().size(), turned.facets().size());
  // Each coordinate is narrowed to float once when written, and widening it again is exact, so no
  // tolerance is needed.
  for (std::size_t i = 0; i < bin.facets().size(); ++i)
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(bin.facets()[i].vertices[k][c], static_cast<float>(turned.facets()[i].vertices[k][c]));
}

// ---- the ASCII or binary decision ----

TEST(StlDecision, RestsOnFacetNormalAndOuterLoopInTheFirst300Characters) {
  {
    LogCapture log;  // a binary header that begins with "solid" is still binary
    stl m = stl::from_bytes(binary_image("solid looks like text", 2, 2));
    EXPECT_EQ(m.name, "binary soloid");
    EXPECT_EQ(m.facets().size(), 2u);
    // The final 1 is the facet's index, put there by binary_image.
    EXPECT_EQ(m.facets()[1].vertices[2], Vec3(0, 1, 1));
    EXPECT_TRUE(log.has(kNotAscii));
  }
  {
    LogCapture log;  // "outer loop" pushed past character 300 by a long name: read as binary
    // The text is valid ASCII STL. Read as binary, bytes 80 to 83 are four letters x, a count of
    // 2021161080 facets that the size cannot match, hence the error.
    std::string text = "solid " + std::string(290, 'x') + kOneFacet.substr(kOneFacet.find('\n'));
    EXPECT_THROW(stl::from_bytes(text), StlError);
    EXPECT_TRUE(log.has(kNotAscii));
  }
  {
    // The window is characters 2 to 300: "outer loop" ending at the 300th is inside, one
    // later is not; "facet normal" as the very first characters is outside.
    LogCapture log;
    // Every character added to the name moves the rest of the text one place further.
    auto with_name = [](std::size_t n) {
      return "solid " + std::string(n, 'x') + kOneFacet.substr(kOneFacet.find('\n'));
    };
    // The position of "outer loop" plus its 10 characters is the place of its last character,
    // counted from one. That is 42 + n, so the loop stops at n = 258.
    std::size_t n = 0;
    while (with_name(n).find("outer loop") + 10 < 300) ++n;
    ASSERT_EQ(with_name(n).find("outer loop") + 10, 300u);
    EXPECT_EQ(stl::from_bytes(with_name(n)).facets().size(), 1u);
    EXPECT_FALSE(log.has(kNotAscii));
    EXPECT_THROW(stl::from_bytes(with_name(n + 1)), StlError);
    EXPECT_TRUE(log.has(kNotAscii));
    std::string headless = kOneFacet.substr(kOneFacet.find("facet normal"));
    headless.resize(84 + 50, ' ');  // as binary: a count of 0x20202020, far beyond the size
    EXPECT_THROW(stl::from_bytes(headless), StlError);
    // The blank moves "facet normal" from character 1 to 2 and so into the window. The facet is
    // read even without a "solid" line.
    EXPECT_EQ(stl::from_bytes(" " + headless).facets().size(), 1u);
  }
  {
    LogCapture log;  // CR LF, lone CR and bytes above 0x7F are cleaned before anything else
    std::string text = kOneFacet;
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf.insert(crlf.find("one"), "\xc3\xa9");  // "éone" -> "one"
    crlf.insert(crlf.find("vertex 1"), "\x80\xff");
    stl m = stl::from_bytes(crlf);
    EXPECT_EQ(m.name, "one");
    ASSERT_EQ(m.facets().size(), 1u);
    EXPECT_EQ(m.facets()[0].vertices[1], Vec3(1, 0, 0));
    // A lone CR must count as a line end, or the whole text would be one line.
    std::string cr = text;
    for (char& c : cr)
      if (c == '\n') c = '\r';
    EXPECT_EQ(stl::from_bytes(cr).facets().size(), 1u);
    EXPECT_FALSE(log.has(kNotAscii));
  }
}

// ---- ASCII reading ----

TEST(StlAscii, LinesAreReadAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t facets;
    // Vertex0_1 is the second corner of the first facet. Neither vector is compared in rows that
    // expect no facets.
    Vec3 normal0, vertex0_1;
    std::string name;
  };
  const std::string head = "solid s\nfacet normal 0 0 1\nouter loop\n";
  // A comma followed by a blank is read as a decimal comma, so "0, 5 2 -1, 25" is 0.5, 2 and
  // -1.25. A facet counts once endfacet is reached, even with corners not given, but an open one
  // at the end is dropped. Reading stops after the first solid.
  const Case cases[] = {
      {"decimal comma with a blank",
       head + "vertex 0 0 0\nvertex 0, 5 2 -1, 25\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n",
       1,
       {0, 0, 1},
       {0.5, 2, -1.25},
       "s"},
      {"normal kept as written, extra words after a vertex ignored",
       "solid s\nfacet normal 3 +4 1e1\nouter loop\nvertex 0 0 0\nvertex 1 2 3 junk\nvertex 0 1 0\nendloop\nendfacet\n",
       1,
       {3, 4, 10},
       {1, 2, 3},
       "s"},
      {"missing corners stay at the origin",
       head + "vertex 7 7 7\nendloop\nendfacet\nendsolid s\n",
       1,
       {0, 0, 1},
       {0, 0, 0},
       "s"},
      {"only the first solid", kOneFacet + "solid two\n" + kOneFacet.substr(10), 1, {0, 0, 1}, {1, 0, 0}, "one"},
      {"no endsolid, last line without LF",
       kOneFacet.substr(0, kOneFacet.find("endsolid") - 1),
       1,
       {0, 0, 1},
       {1, 0, 0},
       "one"},
      {"indents, tabs and blank lines",
       "\t solid  a b \n\n facet normal 0 0 1\t\n vertex 0 0 0\n\tvertex\t1\t0\t0 \nvertex 0 1 0\nendfacet\n",
       1,
       {0, 0, 1},
       {1, 0, 0},
       " a b"},
      {"facet not ended is dropped", head + "vertex 0 0 0\n", 0, {}, {}, "s"},
      {"bare solid line", "solid\n", 0, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls the ASCII reader directly, because texts such as a bare "solid" line would fail the
    // decision by content.
    stl m = stl::from_ascii(c.text);
    // One blank after "solid" is taken as the separator and the end is trimmed, so "solid  a b "
    // gives " a b".
    EXPECT_EQ(m.name, c.name);
    ASSERT_EQ(m.facets().size(), c.facets);
    if (c.facets) {
      EXPECT_EQ(m.facets()[0].normal, c.normal0);
      EXPECT_EQ(m.facets()[0].vertices[1], c.vertex0_1);
    }
  }
}

TEST(StlAscii, BadLinesAreErrorsNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string head = "solid s\nfacet normal 0 0 1\nouter loop\n";
  const Case cases[] = {
      {"solid s\nvertex 0 0 0\n", "line 2: vertex outside a facet"},
      {head + "vertex 0 0\n", "line 4: expected three numbers"},
      {head + "vertex 0 0 x1\n", "line 4: \"x1\" is not a number"},
      {head + "vertex 0 0 1,5\n", "\"1,5\" is not a number"},
      {head + "vertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\n", "line 7: more than three vertices"},
      {"solid s\nendfacet\n", "line 2: endfacet without a facet"},
      // one facet per "facet normal": bare endfacet lines would make facets without end
      {"solid s\nfacet normal 0 0 1\nendfacet\nendfacet\n", "line 4: endfacet without a facet"},
      {"solid s\nfacet normal 0 1\n", "line 2: expected three numbers"},
      {"solid s\nfacet normal 0 1 0 0\n", "line 2: expected three numbers"},
      {"solid s\nfacet normal 0 1 0x1\n", "is not a number"},
      {"solid s\nfacet normal 0 1 1e999\n", "is not a number"},
      {"solid s\nfacet normal 0 1 ++1\n", "is not a number"},
      // a vertex after endfacet would overwrite the stored facet: the slot is full
      {kOneFacet.substr(0, kOneFacet.find("endsolid")) + "vertex 1 1 1\n", "more than three vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      stl::from_ascii(c.text);
      ADD_FAILURE() << "no error";
    } catch (const StlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// ---- binary reading ----

TEST(StlBinary, CountIsCheckedAgainstTheSize) {
  struct Case {
    const char* what;
    std::string bytes;
    long facets;  // -1: error
    const char* error;
  };
  // Entries must be complete: the short image has 149 bytes after the head, which is two facets
  // and 49 bytes. For the huge count, 4294967295 times 50 is 214748364750, more than 32 bits hold,
  // so the size has to be worked out in a wider type.
  const Case cases[] = {
      {"exact", binary_image("", 3, 3), 3, ""},
      {"bytes after the entries are ignored", binary_image("", 2, 3, 7), 2, ""},
      {"zero facets", binary_image("", 0, 0), 0, ""},
      {"one byte short", binary_image("", 3, 3).substr(0, 84 + 149), -1, "announces 3 facets but holds only 2"},
      {"huge count in a small file", binary_image("", 0xFFFFFFFFu, 1), -1,
       "announces 4294967295 facets but holds only 1"},
      {"shorter than the head", std::string(83, '\0'), -1, "shorter than its 84-byte header"},
      {"empty", std::string(), -1, "shorter than its 84-byte header"},
  };
  Scratch scratch;
  const fs::path& dir = scratch.path;
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "f.stl", c.bytes);
    // Each image is read once from memory and once from disk, and both ways must agree.
    for (int via_file = 0; via_file < 2; ++via_file) {
      try {
        stl m = via_file ? stl(dir / "f.stl") : stl::from_bytes(c.bytes);
        // Also catches a row whose error did not come: no size equals -1.
        EXPECT_EQ(static_cast<long>(m.facets().size()), c.facets);
        EXPECT_EQ(m.name, "binary soloid");
      } catch (const StlError& e) {
        EXPECT_EQ(c.facets, -1) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        // Errors from reading a file begin with its name; those from memory have none to give.
        if (via_file) {
          EXPECT_NE(std::string(e.what()).find("f.stl: "), std::string::npos);
        }
      }
    }
  }
}

// Reads a model from `path` on a thread of its own and gives the error it ended with. Should it
// still read after 10 s (a named pipe opened for reading waits for a writer), a writer comes
// and goes so that the read ends, and the test fails.
std::string error_of_reading(const fs::path& path) {
  std::promise<std::string> result;
  std::future<std::string> done = result.get_future();
  std::thread reader([&] {
    try {
      stl m(path.string());
      result.set_value("read " + std::to_string(m.facets().size()) + " facets");
    } catch (const std::exception& e) {
      result.set_value(e.what());
    }
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << path << " was still being read after 10 s";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  return done.get();
}

// What is not a regular file is refused before a byte is read (a named pipe would wait for a
// writer, the devices never end), and so is a file larger than the limit; a facet count larger
// than the file can hold is refused before the facets are allocated.
TEST(StlFiles, OnlyRegularFilesWithinTheLimitAreRead) {
  Scratch scratch;
  const fs::path& dir = scratch.path;
  ASSERT_EQ(::mkfifo((dir / "pipe.stl").c_str(), 0600), 0);
  write_file(dir / "huge.stl", "");
  fs::resize_file(dir / "huge.stl", std::uintmax_t{3} << 30);  // all holes: no disk taken
  write_file(dir / "lying.stl", binary_image("", 0xFFFFFFFFu, 0));
  fs::resize_file(dir / "lying.stl", std::uintmax_t{1} << 30);  // 21 million facets at most
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "pipe.stl", "pipe.stl: it is a named pipe (FIFO), not a regular file"},
      {"/dev/zero", "/dev/zero: it is a device, not a regular file"},
      {"/dev/urandom", "/dev/urandom: it is a device, not a regular file"},
      {dir, dir.string() + ": it is a folder, not a file"},
      {dir / "huge.stl", "huge.stl: it holds 3221225472 bytes, more than the limit of 2 GiB"},
      {dir / "lying.stl", "lying.stl: binary STL file announces 4294967295 facets but holds only 21474834"},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    std::string error = error_of_reading(c.path);
    EXPECT_TRUE(error.ends_with(c.error)) << c.path << ": " << error;
  }
}

TEST(StlFiles, MissingFileAndFolderAreErrors) {
  EXPECT_THROW(stl("/nonexistent/x.stl"), StlError);
  Scratch scratch;
  EXPECT_THROW(stl{scratch.path.string()}, StlError);  // a folder
  emitstl("", {});                                     // no file name: nothing written, nothing reported
  EXPECT_THROW(emitstl("/nonexistent/dir/x.stl", {}), StlError);
}

// ---- writing ----

TEST(StlWrite, AsciiLayoutAndNumberForms) {
  // The values sit at the turning points of the number format: 0.0001 and 1e15 are written out,
  // while 1e-05 and 1e16 get an exponent. Negative zero keeps its sign, and 0.1 + 0.2 needs all 17
  // digits to read back unchanged.
  std::vector<Facet> facets{
      {Vec3(-0.0, 0, 1), {Vec3(1e-05, 0.0001, 1e16), Vec3(1.5, 123456789.125, -2.5e-07), Vec3(0.1, 0.1 + 0.2, 1e15)}}};
  Scratch scratch;
  const fs::path& dir = scratch.path;
  emitstl((dir / "a.stl").string(), facets, kDefaultExportName, false);
  EXPECT_EQ(slurp(dir / "a.stl"),
            "solid stltool_export\n"
            "  facet normal -0.0 0.0 1.0\n"
            "   outer loop\n"
            "    vertex 1e-05 0.0001 1e+16\n"
            "    vertex 1.5 123456789.125 -2.5e-07\n"
            "    vertex 0.1 0.30000000000000004 1000000000000000.0\n"
            "   endloop\n"
            "  endfacet\n"
            "endsolid stltool_export\n");
  std::ostringstream out;
  // The line break in the name becomes a blank; left in, it would split the solid line in two.
  stl(facets, "two\nlines").export_(out);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "solid two lines");
  EXPECT_EQ(out.str().substr(out.str().rfind("endsolid")), "endsolid two lines\n");

  struct Case {
    double in;
    const char* out;
  };
  // The forms match Python's repr: whole numbers carry ".0", exponents have a sign and at least
  // two digits, and exponents start at 1e16 and below 0.0001.
  for (auto c :
       {Case{2, "2.0"}, Case{-12.25, "-12.25"}, Case{1e22, "1e+22"}, Case{9999999999999998.0, "9999999999999998.0"},
        Case{1.2345e-5, "1.2345e-05"}, Case{0.00012, "0.00012"}, Case{5e-324, "5e-324"},
        Case{std::numeric_limits<double>::infinity(), "inf"}, Case{std::nan(""), "nan"}}) {
    EXPECT_EQ(format_stl_number(c.in), c.out) << c.in;
  }
}

TEST(StlWrite, BinaryCarriesNormalsAsReadOrRecomputed) {
  // A normal written wrongly in the file goes out unchanged; a transformed model's is recomputed.
  stl m = stl::from_ascii(
      "solid x\nfacet normal 0 0 5\nouter loop\nvertex 0 0 0\nvertex 2 0 0\nvertex 0 2 0\nendloop\nendfacet\n");
  Scratch scratch;
  const fs::path& dir = scratch.path;
  auto normal_z_and_attribute = [&](const stl& model) {
    emitstl((dir / "n.stl").string(), model.facets());
    std::string img = slurp(dir / "n.stl");
    // One facet: 80 + 4 + 50 bytes.
    EXPECT_EQ(img.size(), 134u);
    EXPECT_EQ(img.substr(0, 80), std::string(80, '\0'));
    EXPECT_EQ(img.substr(132), std::string(2, '\0'));  // attribute word
    float z;
    // The normal opens the entry at byte 84, and its z is the third float, 8 bytes on.
    std::memcpy(&z, img.data() + 84 + 8, 4);
    return z;
  };
  EXPECT_EQ(normal_z_and_attribute(m), 5.0f);
  // The corners (0,0,0), (2,0,0) and (0,2,0) give a unit normal of (0,0,1), replacing the 5 from
  // the file.
  EXPECT_EQ(normal_z_and_attribute(m.transform()), 1.0f);
}

// ---- box and transforms ----

TEST(StlModel, BoxTransformsAndValueSemantics) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // An empty model's box is inside out, so that the first point taken in sets both its low and its
  // high ends.
  EXPECT_EQ(stl().dims(), (stl::Box{inf, -inf, inf, -inf, inf, -inf}));
  EXPECT_EQ(stl().name, "");

  stl cube(kFixtures + "/cube20_ascii.stl");
  stl moved = cube.translate({1, -2, 3}).scale({2, 1, 0.5});
  // The shift acts before the scaling: x from 0..20 to 1..21 and then 2..42, z to 3..23 and then
  // 1.5..11.5.
  EXPECT_EQ(moved.dims(), (stl::Box{2, 42, -2, 18, 1.5, 11.5}));
  EXPECT_EQ(moved.name, cube.name);
  EXPECT_EQ(cube.dims(), (stl::Box{0, 20, 0, 20, 0, 20}));  // source unchanged
  stl copy = moved;
  EXPECT_EQ(copy.dims(), moved.dims());

  // Rz acts first, then Rx, then Ry (which turns by -b with these signs).
  struct Case {
    Vec3 angles, in, out;
  };
  // The row with angles 90, 0, 90 pins the order: Rz takes x to y and Rx then takes y to z. The
  // other way round, the result would be y.
  for (const Case& c : {Case{{0, 0, 90}, {1, 0, 0}, {0, 1, 0}}, Case{{90, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                        Case{{0, 90, 0}, {1, 0, 0}, {0, 0, 1}}, Case{{90, 0, 90}, {1, 0, 0}, {0, 0, 1}},
                        Case{{0, 90, 90}, {1, 0, 0}, {0, 1, 0}}, Case{{0, -90, 0}, {0, 0, 1}, {1, 0, 0}}}) {
    Vec3 got = (stl::rotation_matrix(c.angles) * homogeneous(c.in)).head<3>();
    EXPECT_LT((got - c.out).norm(), 1e-12) << c.angles.transpose() << " -> " << got.transpose();
  }
  // Turning keeps the facet normals outward and unit length.
  stl turned = cube.rotate({30, 40, 50});
  EXPECT_NEAR(volume(turned), 8000, 1e-9);
  for (const Facet& f : turned.facets()) EXPECT_NEAR(f.normal.norm(), 1, 1e-12);
  // Three points on one line have no direction of their own. The normal is zero, not the NaN that
  // dividing by a zero length would give.
  EXPECT_EQ(genfacet(Vec3(1, 1, 1), Vec3(2, 2, 2), Vec3(3, 3, 3)).normal, Vec3::Zero());
}

// ---- picking ----

TEST(StlPick, RayAgainstTriangle) {
  // In the plane z = 0 the inside is x >= 0, y >= 0 and x + y <= 1. So (0.5, 0) lies on an edge
  // and counts, while (0.75, 0.75) sums to 1.5 and misses.
  const std::array<Vec3, 3> tri{Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0)};
  struct Case {
    const char* what;
    Vec3 origin, dir;
    bool hit;
    double t;
  };
  // A hit needs t above 1e-6, so a ray starting 5e-7 over the triangle does not hit it. Rays along
  // the plane and a zero direction have no single crossing point and are misses.
  const Case cases[] = {
      {"from above", {0.25, 0.25, 2}, {0, 0, -1}, true, 2},
      {"from below: no back-face culling", {0.25, 0.25, -1}, {0, 0, 1}, true, 1},
      {"on an edge", {0.5, 0, 1}, {0, 0, -1}, true, 1},
      {"outside", {0.75, 0.75, 1}, {0, 0, -1}, false, 0},
      {"behind the origin", {0.25, 0.25, 1}, {0, 0, 1}, false, 0},
      {"within 1e-6 of the origin", {0.25, 0.25, 5e-7}, {0, 0, -1}, false, 0},
      {"along the plane", {-1, 0.25, 0}, {1, 0, 0}, false, 0},
      {"zero direction", {0.25, 0.25, 1}, {0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    RayHit h = ray_triangle_intersection(c.origin, c.dir, tri);
    EXPECT_EQ(h.hit, c.hit) << c.what;
    if (c.hit) {
      EXPECT_DOUBLE_EQ(h.t, c.t) << c.what;
    }
  }
  // Corners on one line enclose no area, so even a ray through the line misses.
  const std::array<Vec3, 3> flat{Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(2, 0, 0)};
  EXPECT_FALSE(ray_triangle_intersection({1, 0, 1}, {0, 0, -1}, flat).hit);
}

TEST(StlPick, NearestFacetAndBox) {
  stl cube(kFixtures + "/cube20_ascii.stl");
  // The second argument is a point to look at, not a direction. At (5, 7) the ray stays off both
  // diagonals of the face, so it meets one triangle of the top and one of the bottom.
  auto pick = cube.intersect({5, 7, 100}, {5, 7, 0});
  ASSERT_TRUE(pick.index);
  // From z = 100 down to the top at 20, measured in model units and not as a share of the way to
  // the target.
  EXPECT_DOUBLE_EQ(pick.distance, 80);
  EXPECT_EQ(cube.facets()[*pick.index].vertices[0].z(), 20);  // the top, not the bottom
  EXPECT_FALSE(cube.intersect({50, 7, 100}, {50, 7, 0}).index);
  // A miss has no index and an infinite distance.
  EXPECT_EQ(cube.intersect({50, 7, 100}, {50, 7, 0}).distance, std::numeric_limits<double>::infinity());

  // Two copies of one facet: equally near, the earlier wins.
  auto bottom = cube.intersect({5, 7, -50}, {5, 7, 0});
  ASSERT_TRUE(bottom.index);
  EXPECT_DOUBLE_EQ(bottom.distance, 50);
  const Facet& hit = cube.facets()[*bottom.index];
  // Facet 0 belongs to the top, farther away than the bottom when seen from below. The copies
  // stand at 1 and 2, and 1 is expected.
  std::vector<Facet> twice{cube.facets()[0], hit, hit};
  EXPECT_EQ(stl(twice, "t").intersect({5, 7, -50}, {5, 7, 0}).index, std::optional<std::size_t>(1));

  EXPECT_TRUE(cube.intersect_box({-10, 5, 5}, {0, 5, 5}));
  EXPECT_FALSE(cube.intersect_box({-10, 30, 5}, {0, 30, 5}));
  // A flat model: its box has no side faces to hit, only top and bottom.
  stl flat = cube.cut(2, 1, 0);
  // The cut pressed every remaining corner down to z = 0.
  EXPECT_EQ(flat.dims()[5], 0);
  EXPECT_FALSE(flat.intersect_box({-10, 5, 0}, {0, 5, 0}));
  EXPECT_TRUE(flat.intersect_box({5, 5, 10}, {5, 5, 0}));
  EXPECT_FALSE(stl().intersect_box({0, 0, 10}, {0, 0, 0}));
}

// ---- cut and rebase ----

TEST(StlCut, KeepsTheNearSideAndFlattensCrossingFacets) {
  // cut takes an axis, a side and a plane position. Side 1 keeps what lies at or below the
  // position, -1 what lies at or above it.
  stl cube(kFixtures + "/cube20_ascii.stl");
  struct Case {
    int axis, dir;
    double dist;
    std::size_t facets;
    stl::Box box;
  };
  // At z = 10 the two top facets lie wholly beyond the plane and go, 12 - 2 = 10. The side facets
  // reach across it, so their corners at 20 are moved to 10 and the box ends there.
  const Case cases[] = {
      {2, 1, 30, 12, {0, 20, 0, 20, 0, 20}},    // above everything: all kept
      {2, 1, -1, 0, {}},                        // below everything: nothing
      {2, 1, 10, 10, {0, 20, 0, 20, 0, 10}},    // top dropped, sides pressed down
      {2, -1, 10, 10, {0, 20, 0, 20, 10, 20}},  // bottom dropped
      {2, 1, 0, 10, {0, 20, 0, 20, 0, 0}},      // extreme on the plane is kept
      {0, -1, 20, 10, {20, 20, 0, 20, 0, 20}},  // sides pressed onto x = 20
      {1, 1, 5, 10, {0, 20, 0, 5, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.axis << " " << c.dir << " " << c.dist);
    stl cut = cube.cut(c.axis, c.dir, c.dist);
    EXPECT_EQ(cut.name, cube.name);
    ASSERT_EQ(cut.facets().size(), c.facets);
    // An empty result has the inside-out box of infinities, not the zeros in its row.
    if (c.facets) {
      EXPECT_EQ(cut.dims(), c.box);
    }
  }
  // Above the model positions are unchanged, normals recomputed (the file had -0 in one).
  stl all = cube.cut(2, 1, 30);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(all.facets()[i].vertices, cube.facets()[i].vertices);
    EXPECT_EQ(
        all.facets()[i].normal,
        genfacet(cube.facets()[i].vertices[0], cube.facets()[i].vertices[1], cube.facets()[i].vertices[2]).normal);
  }
  LogCapture log;
  // There is no axis 3. The model comes back whole with a log message and no exception.
  EXPECT_EQ(cube.cut(3, 1, 0).facets().size(), 12u);
  EXPECT_TRUE(log.has("Cannot cut"));
}

TEST(StlRebase, ChosenFacetBecomesTheBase) {
  stl cube(kFixtures + "/cube20_ascii.stl");
  // The checks below assume a facet that faces up, so a fixture with another facet order must stop
  // the test here.
  ASSERT_EQ(cube.facets()[0].normal.z(), 1);  // the top
  stl down = cube.rebase(0);
  const Facet& base = down.facets()[0];
  EXPECT_LT(base.vertices[0].norm(), 1e-12);    // A at the origin
  EXPECT_NEAR(base.vertices[1].y(), 0, 1e-12);  // B on +X
  EXPECT_GT(base.vertices[1].x(), 0);
  for (const Vec3& v : base.vertices) EXPECT_NEAR(v.z(), 0, 1e-12);
  EXPECT_NEAR(base.normal.z(), -1, 1e-12);
  auto box = down.dims();
  // The cube stands on the plane instead of hanging below it: z runs from 0 to 20.
  EXPECT_NEAR(box[4], 0, 1e-12);
  EXPECT_NEAR(box[5], 20, 1e-12);
  EXPECT_NEAR(volume(down), 8000, 1e-9);  // turned, not mirrored
  // The original top now faces down: its other facet too.
  EXPECT_NEAR(down.facets()[1].normal.z(), -1, 1e-12);

  LogCapture log;
  // An index past the last facet leaves the model as it is and does not throw.
  EXPECT_EQ(cube.rebase(99).facets().size(), 12u);
  // Three points on a line give no plane to turn onto z = 0, so the corners must stay where they
  // were.
  std::vector<Facet> sliver{genfacet({0, 0, 0}, {1, 1, 1}, {2, 2, 2})};
  stl unchanged = stl(sliver, "s").rebase(0);
  EXPECT_EQ(unchanged.facets()[0].vertices, sliver[0].vertices);
  EXPECT_TRUE(log.has("no area"));
}

// ---- real peers: admesh and openscad ----

TEST(StlPeers, AdmeshAcceptsWhatWeWrite) {
  if (!have_program("admesh")) GTEST_SKIP() << "admesh is not installed (scripts/setup installs it)";
  Scratch scratch;
  const fs::path& dir = scratch.path;
  stl cube(kFixtures + "/cube20_ascii.stl");
  // After the turn the corners are no longer round numbers. Facets that share a corner must still
  // write it identically, or admesh counts their edges as open.
  const stl turned = cube.rotate({10, 20, 30}).translate({5, 5, 5});
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    fs::path f = dir / (binary ? "b.stl" : "a.stl");
    emitstl(f.string(), turned.facets(), "turned", binary);
    AdmeshReport rep = admesh_check(f);
    EXPECT_EQ(rep.facets, 12);
    EXPECT_NEAR(rep.volume, volume(turned), 0.01);
    EXPECT_EQ(rep.disconnected, 0);
  }
  // Rebased on any facet the cube stays closed; a cut through it is open at the plane
  // (no cap), one above it stays whole.
  for (std::size_t i : {0u, 5u, 11u}) {
    // One path serves every round, as emitstl replaces the file.
    emitstl((dir / "r.stl").string(), turned.rebase(i).facets());
    AdmeshReport rep = admesh_check(dir / "r.stl");
    EXPECT_EQ(rep.facets, 12);
    EXPECT_EQ(rep.disconnected, 0);
    EXPECT_NEAR(rep.volume, 8000, 0.05);
  }
  // The cut removes the top face and nothing closes the hole at z = 10, so edges stay open there.
  // At 25 the plane passes above the cube, which ends at 20.
  emitstl((dir / "c.stl").string(), cube.cut(2, 1, 10).facets());
  EXPECT_GT(admesh_check(dir / "c.stl").disconnected, 0);
  emitstl((dir / "c.stl").string(), cube.cut(2, 1, 25).facets());
  EXPECT_EQ(admesh_check(dir / "c.stl").disconnected, 0);
}

TEST(StlPeers, OpenscadSphereReadsAsAdmeshReadsIt) {
  if (!have_program("admesh") || !have_program("openscad"))
    GTEST_SKIP() << "admesh or openscad is not installed (scripts/setup installs them)";
  Scratch scratch;
  const fs::path& dir = scratch.path;
  // Radius 10 around z = 12 spans 2 to 22. The sphere is made of flat facets and stops slightly
  // short of its true poles, hence the tolerance of 0.1 below.
  write_file(dir / "s.scad", "translate([3, 4, 12]) sphere(r = 10, $fn = 40);\n");
  RunResult r = run({"openscad", "-o", (dir / "s.stl").string(), (dir / "s.scad").string()});
  ASSERT_EQ(r.status, 0);
  stl sphere(dir / "s.stl");
  EXPECT_EQ(sphere.name, "OpenSCAD_Model");
  AdmeshReport rep = admesh_check(dir / "s.stl");
  EXPECT_EQ(static_cast<long>(sphere.facets().size()), rep.facets);
  EXPECT_NEAR(volume(sphere), rep.volume, rep.volume * 1e-5);
  auto box = sphere.dims();
  EXPECT_NEAR(box[4], 2, 0.1);
  EXPECT_NEAR(box[5], 22, 0.1);

  // Rebased on a slanted facet the convex sphere rests on it: nothing below z = 0.
  for (std::size_t i : {std::size_t{7}, sphere.facets().size() / 3}) {
    // Which facets are picked does not matter much; they stand for slanted ones in different
    // places.
    stl rested = sphere.rebase(i);
    EXPECT_GT(rested.dims()[4], -1e-4);  // the file rounds corners to a few digits
    // Much tighter than the check on the whole box, because these three corners themselves define
    // the plane that is laid onto z = 0.
    for (const Vec3& v : rested.facets()[i].vertices) EXPECT_NEAR(v.z(), 0, 1e-9);
    emitstl((dir / "r.stl").string(), rested.facets());
    AdmeshReport rr = admesh_check(dir / "r.stl");
    EXPECT_EQ(rr.facets, rep.facets);
    EXPECT_EQ(rr.disconnected, 0);
    EXPECT_NEAR(rr.volume, rep.volume, rep.volume * 1e-4);
  }
}

// ---- the command-line tool ----

TEST(StlInfoTool, ReportsAndConverts) {
  const std::string tool = std::string(AMBREL_BIN_DIR) + "/stlinfo";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "stlinfo is not built";
  RunResult info = run({tool, kFixtures + "/cube20_ascii.stl"});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\"OpenSCAD_Model\", 12 facets"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("x 0.0 .. 20.0  y 0.0 .. 20.0  z 0.0 .. 20.0"), std::string::npos) << info.out;

  Scratch scratch;
  const fs::path& dir = scratch.path;
  EXPECT_EQ(run({tool, "--binary", kFixtures + "/cube20_ascii.stl", (dir / "b.stl").string()}).status, 0);
  EXPECT_EQ(slurp(dir / "b.stl").substr(80), slurp(kFixtures + "/cube20_binary.stl").substr(80));
  EXPECT_EQ(run({tool, "/nonexistent.stl"}).status, 1);
  EXPECT_EQ(run({tool, "--ascii", "only-one"}).status, 2);
  // endless input and a file past the limit are said and refused, never an abort
  write_file(dir / "huge.stl", "");
  fs::resize_file(dir / "huge.stl", std::uintmax_t{3} << 30);
  for (const std::string& refused : {std::string("/dev/urandom"), (dir / "huge.stl").string()})
    EXPECT_EQ(run({tool, refused}).status, 1) << refused;
}
