/*
 * Exercises the loading of sliced print jobs, from SVG files and ZIP-based archives, and the
 * measuring and drawing of their layers. Helpers build the inputs by hand, such as archives with
 * chosen member names and images whose headers declare chosen sizes. A typical test writes an
 * input into a Sandbox, passes it to load_job or a single parser, and compares the resulting job
 * or the exact words of the error; tests of refused archives also check that no file stayed
 * behind. A Sandbox changes TMPDIR for the whole process, so it has to exist before the job is
 * loaded, outlive it, and not overlap with a second one.
 */
#include "ambrel/projector/images.hpp"
#include "ambrel/projector/render.hpp"
#include "ambrel/projector/sources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <tuple>

using namespace ambrel::projector;
namespace fs = std::filesystem;

namespace {

// AMBREL_FIXTURES has to be defined as a string literal when this is compiled. The tests append
// "/" and a file name, so it needs no trailing slash.
const std::string kFixtures = AMBREL_FIXTURES;

// A fresh folder for one test, also made the process's temporary area (TMPDIR), so every job
// folder lands inside it and anything written elsewhere in it can be seen.
struct Sandbox {
  fs::path root, tmp, in;
  std::string saved_tmpdir;
  // Tells an unset TMPDIR from one set to an empty text, so that the destructor can restore either
  // state.
  bool had_tmpdir = false;
  Sandbox() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // temp_directory_path reads TMPDIR itself, so the root has to be computed before the variable
    // is replaced below. The process number and the test's name keep test processes that run side
    // by side apart.
    root = fs::temp_directory_path() / (std::string("ambrel_proj_") + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    // Removes what an earlier run with the same process number may have left, which written()
    // would otherwise report.
    fs::remove_all(root);
    tmp = root / "tmp";
    in = root / "in";
    fs::create_directories(tmp);
    fs::create_directories(in);
    // The value is copied at once because the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* t = std::getenv("TMPDIR")) {
      had_tmpdir = true;
      saved_tmpdir = t;
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Runs after the jobs declared later in the same scope are destroyed, so they still find their
  // folders in place.
  ~Sandbox() {
    if (had_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Every path below the sandbox except the input folder's own files.
  std::set<std::string> written() const {
    std::set<std::string> out;
    // Leaves out both fixed folders and the direct children of `in`. A file deeper inside `in` is
    // still reported, as is one beside `in` and `tmp`, where a member that climbs out of its
    // folder would land.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().parent_path() != in && e.path() != in && e.path() != tmp)
        out.insert(fs::relative(e.path(), root).string());
    return out;
  }
};

// Binary mode keeps the bytes exactly as given. An existing file is truncated, which lets loops
// reuse one name for all their cases.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Member {
  std::string name;
  std::string data;
  // When set, `data` is the path the link points to, since a ZIP archive stores a link's target as
  // the member's content.
  bool symlink = false;
};

// Writes a ZIP archive with libzip, names stored exactly as given.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  int err = 0;
  // ZIP_TRUNCATE drops the members of an existing archive. Without it, a loop that rewrites
  // job.sl1 would add its members to those of the case before.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  // A list never moves its elements as it grows. In a vector, a reallocation would move short
  // strings, which are stored inside the string object, and leave libzip with dangling pointers.
  std::list<std::string> buffers;  // libzip reads the data at zip_close
  for (const Member& m : members) {
    buffers.push_back(m.data);
    // The final 0 tells libzip not to free the bytes, which belong to `buffers`.
    zip_source_t* src = zip_source_buffer(za, buffers.back().data(), buffers.back().size(), 0);
    ASSERT_NE(src, nullptr);
    // On success the archive takes over the source. No overwrite flag is given, so a repeated name
    // is an error and the names in `members` have to differ.
    zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(za);
    // For members marked as Unix-made, the upper 16 bits of the external attributes hold the file
    // mode. S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
    if (m.symlink)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // libzip writes the archive only here, so a failure to read a source or to create the file shows
  // up in this result.
  ASSERT_EQ(zip_close(za), 0);
}

// ---- hostile images, made byte by byte ----

std::string be32(std::uint32_t v) {
  // Each cast keeps the low 8 bits, so 0x01020304 becomes the bytes 01 02 03 04. The braces build
  // the string from a list of characters, which keeps zero bytes.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Bits above the lowest 16 are dropped. png_image relies on that when it passes the 32-bit
// complement of a block length.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The low half goes first: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. For the text
// "123456789" it gives 0xCBF43926.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // The length counts the data alone, while the checksum covers type and data. An empty IEND
  // therefore has length 0 and takes 12 bytes.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

// A greyscale PNG declaring `width` x `height` with valid chunks throughout; its data (stored,
// uncompressed zlib blocks) holds the first `rows` rows, so a huge image stays a few bytes and a
// small one is complete.
std::string png_image(std::uint32_t width, std::uint32_t height, std::uint32_t rows, char grey = '\xFF') {
  std::string raw;
  // Each row starts with a filter byte, 0 for unfiltered, so a row of 30000 pixels takes 30001
  // bytes here.
  for (std::uint32_t y = 0; y < rows; ++y) raw += '\0' + std::string(width, grey);
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, hence at most 65535 bytes; 100000 bytes are split into
  // 65535 and 34465. The test for at == 0 gives empty data one block too, since a deflate stream
  // needs a final block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The lowest bit marks the last block, and the two bits above it stay 0 for "stored".
    z += (at + n >= raw.size()) ? '\x01' : '\x00';
    // The length is followed by its ones' complement, which decoders compare before they copy the
    // block.
    z += le16(static_cast<std::uint32_t>(n)) + le16(static_cast<std::uint32_t>(~n));
    z += raw.substr(at, n);
    if (raw.empty()) break;
  }
  // Adler-32 over the unpacked rows, which ends a zlib stream. 65521 is the largest prime below
  // 65536, so both sums fit into 16 bits.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  // The five bytes that end IHDR are bit depth 8, colour type 0 (greyscale), and 0 for
  // compression, filter and interlace. Their length is given explicitly because a plain literal
  // would stop at the first zero.
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5)) + png_chunk("IDAT", z) +
         png_chunk("IEND", "");
}

// A JPEG whose frame header (after a JFIF segment and padding bytes) declares the size.
std::string jpeg_image(std::uint32_t width, std::uint32_t height) {
  // The segment's length field, 0x10, counts itself but not the two marker bytes, which makes 18
  // bytes in all.
  const std::string jfif("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // The first FF is the fill byte, which a reader has to skip to reach the marker FF C0. Height
  // comes before width: 30000 x 700 gives 02 BC 75 30. A width above 65535 would spill into the
  // height.
  const std::string frame = std::string("\xFF\xFF\xC0\x00\x0B\x08", 6) + be32(height << 16 | width).substr(0, 4) +
                            std::string("\x01\x01\x11\x00", 4);
  // No scan follows the frame header, so the picture cannot be decoded and its size can come only
  // from the header.
  return std::string("\xFF\xD8", 2) + jfif + frame + std::string("\xFF\xD9", 2);
}

// A GIF of `frames` frames of the given size on a screen of that size.
std::string gif_image(std::uint32_t width, std::uint32_t height, int frames = 1) {
  // The three zero bytes mean no global colour table, background colour 0 and no aspect ratio.
  std::string g = "GIF89a" + le16(width) + le16(height) + std::string("\0\0\0", 3);
  // A frame takes 15 bytes whatever size it declares, because its compressed data is the same two
  // bytes every time. 300 frames fit into 4514 bytes.
  for (int i = 0; i < frames; ++i)
    g += "\x2C" + le32(0) + le16(width) + le16(height) + std::string("\0\x02\x02\x4C\x01\0", 6);
  return g + "\x3B";
}

std::string bmp_image(std::int32_t width, std::int32_t height) {
  // The casts keep the two's complement bits, so a height of -20000 is stored as 0xFFFFB1E0; in a
  // BMP a negative height means that the rows run from the top. The file ends after the 54 bytes
  // of headers, without pixel data.
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(width)) +
         le32(static_cast<std::uint32_t>(height)) + le16(1) + le16(24) + std::string(24, '\0');
}

// The header points to byte 8, where a directory of two 12-byte entries follows, then a 0 for "no
// further directory": 38 bytes in all. A SHORT fills only the first half of its value field, so
// le16(0) pads the rest.
std::string tiff_image(std::uint32_t width, std::uint32_t height) {
  // little-endian; the width as a SHORT, the length as a LONG
  return std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(3) + le32(1) + le16(width) + le16(0) +
         le16(257) + le16(4) + le32(1) + le32(height) + le32(0);
}

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. Missing
// bytes count as 0 and their digits become "=", so "f" gives "Zg==" and "fo" gives "Zm8=".
std::string base64(std::string_view data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Going through unsigned char keeps bytes such as 0x89 from being sign-extended, which would
    // set the bits of the neighbouring digits.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < data.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? abc[v & 63] : '=';
  }
  return out;
}

// Has the PNG signature but no IHDR chunk: enough to be recognised as a PNG by its first bytes,
// yet with no size to read. The archive tests expect such a member to load as a layer.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(32, 'p');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(32, 'j');
const std::string kPrusaIni = "layer_height = 0.05\nexposure_time = 8\ninitial_exposure_time = 35\n";

// Drops the job folder, whose name the tests do not know, and keeps the order of the layers.
std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the real slicer files ----

TEST(ProjectorFixtures, EachSliceFileLoadsEveryLayerWithItsThickness) {
  // The truths were counted from the files: 40 `g` groups in the SVG (z from 0.175 to 19.6 mm in
  // 0.5 mm steps, written scaled by 1e-6), 90 PNG members in either archive.
  struct Case {
    const char* file;
    JobKind kind;
    std::size_t layers;
    // -1 is what a job from either kind of archive holds in layer_step; only the SVG file yields a
    // spacing here.
    double step;
    const char* first;
    // The file at index 10, which is the eleventh layer, as the numbering starts at 0.
    const char* tenth;
    const char* last;
  } cases[] = {
      {"cube20_slic3r.svg", JobKind::Slic3r, 40, 0.5, "", "", ""},
      {"cube20.3dlp.zip", JobKind::Bitmap, 90, -1, "layer0.png", "layer10.png", "layer89.png"},
      {"cube20.sl1", JobKind::PrusaSlicer, 90, -1, "cube2000000.png", "cube2000010.png", "cube2000089.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Made anew for each file. Being declared before the job, it is destroyed after it.
    Sandbox box;
    auto job = load_job(kFixtures + "/" + c.file);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->kind, c.kind);
    ASSERT_EQ(job->layers.size(), c.layers);
    EXPECT_NEAR(job->layer_step, c.step, 1e-9);
    // For an SVG job the entries of `layers` are whole SVG documents rather than paths, so the
    // file checks further down do not apply.
    if (job->svg()) {
      EXPECT_EQ(svg_layer_height(*job), 0.5);
      // The total is the count times the step: 40 x 0.5 = 20.00.
      EXPECT_EQ(layers_found_message(job->layers.size(), 0.5), "40 layers found, total height 20.00 mm");
      EXPECT_EQ(job->temp, nullptr);
      EXPECT_EQ(job->projected_width, 20.0);
      EXPECT_TRUE(contains(job->layers.front(), "height=\"20.0mm\""));
      EXPECT_TRUE(contains(job->layers.front(), "viewBox=\"0 0 20.0 20.0\""));
      continue;
    }
    EXPECT_EQ(fs::path(job->layers.front()).filename(), c.first);
    EXPECT_EQ(fs::path(job->layers.back()).filename(), c.last);
    // numeric order, not character order: layer10 follows layer9
    EXPECT_EQ(fs::path(job->layers[10]).filename(), c.tenth);
    ASSERT_NE(job->temp, nullptr);
    const fs::path folder = job->temp->path();
    EXPECT_EQ(folder.parent_path(), box.tmp);
    // Masking with perms::all ignores special bits such as set-group-ID, which a parent folder can
    // pass on. What is left has to be 0700, so other users can neither list nor open the layers.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& layer : job->layers) EXPECT_EQ(fs::path(layer).parent_path(), folder);
    // Forgetting the job removes its folder with every image.
    job = Failure{"closed"};
    EXPECT_FALSE(fs::exists(folder));
    // Also catches a file or folder left anywhere else in the sandbox, not just the job's own
    // folder.
    EXPECT_TRUE(box.written().empty());
  }
}

TEST(ProjectorFixtures, Sl1CarriesExposureAndDisplaySettings) {
  Sandbox box;
  auto job = parse_sl1(kFixtures + "/cube20.sl1");
  ASSERT_TRUE(job) << job.error();
  // The LL literals stand for values read as whole numbers and 0.3 for one read as a double. The
  // kind matters further on: the pixel counts have to be whole, while a whole 120 is accepted as a
  // width of 120.0.
  const Sl1Settings expected = {{"layer_height", 0.3},           {"exposure_time", 10LL},
                                {"initial_exposure_time", 15LL}, {"display_pixels_x", 2560LL},
                                {"display_pixels_y", 1440LL},    {"display_width", 120LL}};
  EXPECT_EQ(job->settings, expected);

  ProjectorFields fields;
  ASSERT_TRUE(apply_sl1_settings(job->settings, fields));
  EXPECT_EQ(fields.layer_height, 0.3);
  EXPECT_EQ(fields.exposure, 10.0);
  EXPECT_EQ(fields.first_layer_time, 15.0);
  EXPECT_EQ(fields.x_resolution, 2560);
  EXPECT_EQ(fields.y_resolution, 1440);
  EXPECT_EQ(fields.projected_width, 120.0);

  // A display width of 0 keeps the field; no layer height applies nothing.
  ProjectorFields kept;
  // 150.0 is the width a fresh ProjectorFields starts with, so the 0 was ignored while the layer
  // height beside it was still applied.
  EXPECT_TRUE(apply_sl1_settings({{"layer_height", 0.05}, {"display_width", 0LL}}, kept));
  EXPECT_EQ(kept.projected_width, 150.0);
  EXPECT_EQ(kept.layer_height, 0.05);
  ProjectorFields untouched;
  // The exposure time is present, yet the field stays at its initial 2.0: without a layer height
  // nothing is applied, not even in part.
  EXPECT_FALSE(apply_sl1_settings({{"exposure_time", 8LL}}, untouched));
  EXPECT_EQ(untouched.exposure, 2.0);
}

TEST(ProjectorFixtures, SvgLayerDrawsAtTheProjectorsResolution) {
  auto job = parse_svg(kFixtures + "/cube20_slic3r.svg");
  ASSERT_TRUE(job) << job.error();
  // 1920 px over 96 mm: 20 px per mm, so the 20 mm square layer is 400 px wide and all white.
  const double dpi = get_dpi(1920, 96.0);
  // The resolution works out as 1920 / 96 x 25.4 = 508 dpi, and 20 mm at 20 px per mm gives the
  // 400 pixels.
  auto raster = render_svg(job->layers.front(), dpi);
  ASSERT_TRUE(raster) << raster.error();
  EXPECT_EQ(raster->width, 400);
  EXPECT_EQ(raster->height, 400);
  EXPECT_EQ(raster->at(200, 200), 0xFFFFFFFFu);
  auto png = render_svg_png(job->layers.back(), dpi);
  ASSERT_TRUE(png) << png.error();
  // The first eight bytes of kPng are the PNG signature, so this checks the format of the output,
  // not its picture.
  EXPECT_EQ(png->substr(0, 8), kPng.substr(0, 8));

  // A 10 mm square at (5, 5) in a 20 mm drawing: white inside, black (unexposed) around it.
  Sandbox box;
  write_file(box.in / "square.svg",
             "<svg width=\"20\" height=\"20\" xmlns=\"http://www.w3.org/2000/svg\" "
             "xmlns:slic3r=\"http://slic3r.org/namespaces/slic3r\"><g slic3r:z=\"0.3\">"
             "<polygon slic3r:type=\"contour\" points=\"5,5 15,5 15,15 5,15\" style=\"fill: white\"/></g></svg>");
  auto square = parse_svg((box.in / "square.svg").string());
  ASSERT_TRUE(square) << square.error();
  auto pixels = render_svg(square->layers.front(), dpi);
  ASSERT_TRUE(pixels) << pixels.error();
  // At 20 px per mm the square covers pixels 100 to 300 both ways. (200, 200) is its centre, (50,
  // 50) lies at 2.5 mm, before its corner, and (350, 200) at 17.5 mm, past its right edge.
  EXPECT_EQ(pixels->at(200, 200), 0xFFFFFFFFu);
  EXPECT_EQ(pixels->at(50, 50), 0xFF000000u);
  EXPECT_EQ(pixels->at(350, 200), 0xFF000000u);
}

// ---- SVG files ----

std::string slic3r_svg(const std::vector<std::string>& z, const std::string& width = "20") {
  // The width and the z values go in as raw text, so a test can use spellings no number type could
  // hold, such as "120in", "0,3" or "1e999".
  std::string s = "<?xml version=\"1.0\"?>\n<svg width=\"" + width + "\" height=\"20\" " +
                  "xmlns=\"http://www.w3.org/2000/svg\" xmlns:slic3r=\"http://slic3r.org/namespaces/slic3r\">\n";
  for (const auto& v : z) s += "<g slic3r:z=\"" + v + "\"><polygon points=\"0,0 1,0 1,1\"/></g>\n";
  return s + "</svg>\n";
}

TEST(ProjectorSvg, LayerStepIsTheLastSpacingInMillimetres) {
  struct Case {
    std::vector<std::string> z;
    // For z values of 6e-07 and 1.1e-06 the difference is 5e-07, which read at the scale of 1e-6
    // is 0.5 mm.
    double step;
  } cases[] = {
      {{"0.2", "0.5", "0.8", "0.9"}, 0.1},  // the last two layers decide
      {{"0.3"}, 0.3},                       // one layer: its z
      {{}, 0.0},                            // no layers
      // Slic3r 1.3's scaled z values (1e-6) read as millimetres
      {{"1.75e-07", "6e-07", "1.1e-06"}, 0.5},
      {{"3e-07"}, 0.3},
      {{"5e-08", "1e-07"}, 0.05},
  };
  Sandbox box;
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the case without layers gets a name of its own.
    SCOPED_TRACE(c.z.empty() ? "none" : c.z.back());
    write_file(box.in / "job.svg", slic3r_svg(c.z));
    auto job = parse_svg((box.in / "job.svg").string());
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->kind, JobKind::Slic3r);
    EXPECT_EQ(job->layers.size(), c.z.size());
    // A tolerance is needed because 0.9 - 0.8 is not exactly 0.1 in binary floating point.
    EXPECT_NEAR(job->layer_step, c.step, 1e-12);
  }
}

TEST(ProjectorSvg, SkeinforgeLayersGetTheirOwnDocuments) {
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:slice=\"http://www.reprap.org/svg/slice\" "
      "width=\"40mm\" height=\"30mm\">";
  // The corner at (-20, -15) is what the layers have to be shifted by, and the extents of 40 and
  // 30 match the drawing's size.
  const std::string metadata =
      "<metadata><slice:layers id=\"sliceData\" minX=\"-20.0\" maxX=\"20.0\" minY=\"-15\" maxY=\"15\"/></metadata>";
  const std::string layers =
      "<g id=\"layerData\" transform=\"scale(2)\">"
      "<g id=\"z:0.2\" transform=\"translate(1,1)\"><text>Layer 0</text><path d=\"M0 0 L10 0 L10 10 Z\"/></g>"
      "<g id=\"z:0.4\" transform=\"translate(1,1)\"><text>Layer 1</text><path d=\"M0 0 L10 0 L10 10 Z\"/></g>"
      "</g></svg>";
  Sandbox box;
  write_file(box.in / "sf.svg", head + metadata + layers);
  auto job = parse_svg((box.in / "sf.svg").string());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->kind, JobKind::Skeinforge);
  ASSERT_EQ(job->layers.size(), 2u);
  // The heights stand in the group ids, "z:0.2" and "z:0.4", and their difference is the step.
  EXPECT_NEAR(job->layer_step, 0.2, 1e-12);
  EXPECT_EQ(job->projected_width, 40.0);
  const std::string& doc = job->layers[1];
  EXPECT_TRUE(contains(doc, "width=\"40.0mm\"")) << doc;
  EXPECT_TRUE(contains(doc, "viewBox=\"0 0 40.0 30.0\"")) << doc;
  // The group's own translate(1,1) is emptied, and the outer scale(2) is not expected either. The
  // shift checked below is minus the metadata's minimum corner, spelled as there: -20.0 gives 20.0
  // and -15 gives 15.
  EXPECT_TRUE(contains(doc, "<g id=\"z:0.4\" transform=\"\">")) << doc;
  EXPECT_FALSE(contains(doc, "<text>")) << doc;
  EXPECT_TRUE(contains(doc, "transform=\"translate(20.0,15)\" fill=\"white\"")) << doc;
  // 25.4 dpi is one pixel per millimetre, the smallest convenient size to show that the composed
  // document can be drawn.
  EXPECT_TRUE(render_svg(doc, 25.4));

  // An empty metadata element makes the file no job at all.
  write_file(box.in / "empty.svg", head + "<metadata/>" + layers);
  auto none = parse_svg((box.in / "empty.svg").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "empty.svg is not a sliced svg-file or zip-file.");
}

TEST(ProjectorSvg, BadNumbersAndDtdsLoadNothing) {
  struct Case {
    const char* what;
    // Two rows aim at overflow: a 1 with 400 zeros and "1e999" both exceed the largest double,
    // about 1.8e308, and must not pass as infinity. The descending row gives a step of 0.3 - 0.6 =
    // -0.3.
    std::string svg;
    const char* message;
  } cases[] = {
      {"inches", slic3r_svg({"0.3"}, "120in"), "is not a size in millimetres"},
      {"long digit run", slic3r_svg({"0.3"}, "1" + std::string(400, '0')), "is not a size in millimetres"},
      {"zero width", slic3r_svg({"0.3"}, "0mm"), "is not a size in millimetres"},
      {"text z", slic3r_svg({"0.3", "abc"}), "layer 2 has no readable height"},
      {"huge z", slic3r_svg({"0.3", "1e999"}), "layer 2 has no readable height"},
      {"infinite z", slic3r_svg({"inf"}), "layer 1 has no readable height"},
      {"decimal comma", slic3r_svg({"0,3"}), "layer 1 has no readable height"},
      {"descending", slic3r_svg({"0.6", "0.3"}), "which cannot be printed"},
      {"missing z",
       "<svg width=\"20\" height=\"20\" xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:slic3r=\"http://slic3r.org/namespaces/slic3r\"><g/></svg>",
       "layer 1 has no readable height"},
      // an entity from a DTD is never defined, let alone read from a file
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>"
       "<svg width=\"20\" height=\"20\" xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:slic3r=\"http://slic3r.org/namespaces/slic3r\"><g slic3r:z=\"&host;\"/></svg>",
       "layer 1 has no readable height (\"&host;\")"},
      {"not XML", "<svg", "is not readable XML"},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(box.in / "bad.svg", c.svg);
    auto job = load_job((box.in / "bad.svg").string());
    ASSERT_FALSE(job);
    EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
    // The file's name has to be in the message as well, since that is how a user can tell which
    // job failed.
    EXPECT_TRUE(contains(job.error(), "bad.svg")) << job.error();
  }
}

// A Slic3r file whose second layer holds `inner`.
std::string slic3r_svg_with(const std::string& inner) {
  // The first layer is a harmless triangle, so an error that names layer 2 shows that the right
  // layer was blamed. The xlink and xi prefixes are declared on the root because `inner` uses
  // them.
  return "<svg width=\"20\" height=\"20\" xmlns=\"http://www.w3.org/2000/svg\" "
         "xmlns:slic3r=\"http://slic3r.org/namespaces/slic3r\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "xmlns:xi=\"http://www.w3.org/2001/XInclude\">"
         "<g slic3r:z=\"0.3\"><polygon points=\"0,0 1,0 1,1\"/></g><g slic3r:z=\"0.6\">" +
         inner + "</g></svg>";
}

// Escapes every byte, even letters, so the result is three times as long and shows nothing of the
// PNG signature as plain text.
std::string percent_encoded(std::string_view data) {
  std::string out;
  for (unsigned char c : data) out += fmt::format("%{:02X}", c);
  return out;
}

TEST(ProjectorSvg, EmbeddedImagesAndDataTheRendererMustNotDecode) {
  // Only one of the 30000 rows is present. The image declares 900 million pixels while its file
  // takes about 30 KB.
  const std::string huge_png = png_image(30000, 30000, 1);
  std::string wrapped = base64(jpeg_image(20000, 20000));
  // The step of 9 is larger than the two characters inserted, so the loop ends although the text
  // grows. The pieces are 8 characters long at first and 7 after that, so the breaks do not fall
  // between groups of four digits.
  for (std::size_t at = 8; at < wrapped.size(); at += 9) wrapped.insert(at, "\n ");
  const std::string too_large = "more than a projector shows (at most 16384 pixels a side and 67108864 pixels in all)";
  struct Case {
    const char* what;
    // In the paint server row the CSS escape \61 is "a", the space after it only ends the escape,
    // and \41 is "A". The address therefore reads "datA:", which a search for the plain text
    // "data:" would miss.
    std::string inner;
    std::string message;
  } cases[] = {
      {"PNG", "<image width=\"20\" height=\"20\" href=\"data:image/png;base64," + base64(huge_png) + "\"/>",
       "it embeds a PNG image of 30000 x 30000 pixels, " + too_large},
      {"JPEG, the base64 broken into lines",
       "<image width=\"20\" height=\"20\" xlink:href=\" DATA:image/jpeg;BASE64," + wrapped + "\"/>",
       "it embeds a JPEG image of 20000 x 20000 pixels, " + too_large},
      {"percent-encoded", "<image width=\"2\" height=\"2\" href=\"data:image/png," + percent_encoded(huge_png) + "\"/>",
       "it embeds a PNG image of 30000 x 30000 pixels"},
      {"filter image without a type",
       "<filter id=\"f\"><feImage href=\"data:;base64," + base64(huge_png) + "\"/></filter>",
       "it embeds a PNG image of 30000 x 30000 pixels"},
      {"nested SVG document",
       "<image width=\"2\" height=\"2\" href=\"data:image/svg+xml;base64," +
           base64("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") + "\"/>",
       "it embeds an image of the kind \"image/svg+xml\", not a PNG or JPEG image"},
      {"PNG under another type",
       "<image width=\"2\" height=\"2\" href=\"data:image/x-portable-pixmap;base64," + base64(png_image(4, 4, 4)) +
           "\"/>",
       "it embeds an image of the kind \"image/x-portable-pixmap\""},
      {"GIF", "<image width=\"2\" height=\"2\" href=\"data:image/gif;base64," + base64(gif_image(4, 4)) + "\"/>",
       "it embeds an image of the kind \"image/gif\""},
      {"damaged data", "<image width=\"2\" height=\"2\" href=\"data:image/png;base64,iVBO!!\"/>",
       "it embeds an image whose data cannot be read"},
      {"a document by reference", "<use xlink:href=\"data:image/svg+xml,%3Csvg/%3E#x\"/>",
       "it refers to embedded data outside an image"},
      {"a paint server spelled with CSS escapes",
       "<rect width=\"5\" height=\"5\" style=\"fill:url(&quot;d\\61 t\\41:image/svg+xml;base64,AAAA#p&quot;)\"/>",
       "it refers to embedded data outside an image"},
      {"a style sheet", "<style>rect { fill: url(Data:image/svg+xml,x#p) }</style>",
       "it refers to embedded data outside an image"},
      {"an inclusion", "<xi:include href=\"other.svg\" parse=\"xml\"/>", "it includes other documents"},
      // a tile 5000 mm wide is drawn into an image of 18898 x 18898 pixels (1.4 GB) at 96 dpi
      {"a pattern",
       "<pattern id=\"p\" patternUnits=\"userSpaceOnUse\" width=\"5000\" height=\"5000\"><rect width=\"5000\" "
       "height=\"5000\" fill=\"white\"/></pattern><rect width=\"20\" height=\"20\" fill=\"url(#p)\"/>",
       "it fills with a pattern"},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(box.in / "bad.svg", slic3r_svg_with(c.inner));
    auto job = load_job((box.in / "bad.svg").string());
    ASSERT_FALSE(job);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with that text.
    EXPECT_EQ(job.error().rfind("bad.svg: layer 2 is refused: ", 0), 0u) << job.error();
    EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
  }

  // A small embedded PNG is drawn: white over the left half of the 20 mm layer.
  write_file(
      box.in / "fine.svg",
      slic3r_svg_with("<image width=\"10\" height=\"20\" preserveAspectRatio=\"none\" href=\"data:image/png;base64," +
                      base64(png_image(4, 8, 8)) + "\"/>"));
  // The embedded image is 4 x 8 pixels and complete, unlike the refused ones, because its pixels
  // really have to be decoded.
  auto fine = load_job((box.in / "fine.svg").string());
  ASSERT_TRUE(fine) << fine.error();
  // The layer becomes 200 pixels wide and the image fills columns 0 to 99. Column 50 therefore
  // lies inside it, and column 150 on the unexposed background.
  auto drawn = render_svg(fine->layers[1], 25.4 * 10);  // 10 px per mm
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ(drawn->at(50, 100), 0xFFFFFFFFu);
  EXPECT_EQ(drawn->at(150, 100), 0xFF000000u);

  // The renderer checks every document it is given, its own size at the resolution too.
  const std::string svg_head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">";
  // These documents go straight to render_svg and so skip the checks made on loading. The whole
  // message is compared, so the entity row also shows that the DTD itself is refused, not the
  // image hidden in its entity.
  struct Drawn {
    const char* what;
    std::string svg;
    std::string message;
  } documents[] = {
      {"embedded PNG",
       svg_head + "<image width=\"20\" height=\"20\" href=\"data:image/png;base64," + base64(huge_png) + "\"/></svg>",
       "Cannot draw the layer: it embeds a PNG image of 30000 x 30000 pixels, " + too_large + "."},
      {"an entity of a DTD",
       "<!DOCTYPE svg [<!ENTITY i \"<image width='2' height='2' href='data:image/png;base64," + base64(huge_png) +
           "'/>\">]>" + svg_head + "&i;</svg>",
       "Cannot draw the layer: it carries a document type declaration."},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + svg_head + "</svg>",
       "Cannot draw the layer: it declares the encoding \"UTF-7\" instead of UTF-8."},
      {"wider than a projector",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" height=\"10\"><rect width=\"5\" height=\"5\"/></svg>",
       "Cannot draw the layer: 20000 x 10 pixels is " + too_large + "."},
  };
  for (const Drawn& d : documents) {
    SCOPED_TRACE(d.what);
    // At 96 dpi a length without a unit is one pixel. The last document is thus 20000 x 10 pixels:
    // few in all, but over 16384 on one side.
    auto raster = render_svg(d.svg, 96);
    ASSERT_FALSE(raster);
    EXPECT_EQ(raster.error(), d.message);
  }
}

// ---- archives ----

TEST(ProjectorArchives, LayersAreChosenByNameNumberAndContent) {
  Sandbox box;
  // 3DLP: ordered by the number in the name; content decides what is an image; sub-folders and
  // names without a number are no layers.
  write_zip(box.in / "job.3dlp.zip", {{"layer10.png", kPng},
                                      {"layer9.png", kPng},
                                      {"layer100.png", kPng},
                                      {"1.png", kJpeg},
                                      {"2.png", "just text"},
                                      {"sub/3.png", kPng},
                                      {"readme.png", kPng}});
  auto bitmap = load_job((box.in / "job.3dlp.zip").string());
  ASSERT_TRUE(bitmap) << bitmap.error();
  // Character order would put layer10 and layer100 before layer9. 1.png holds JPEG data and still
  // counts, while 2.png has the right name but only text inside.
  EXPECT_EQ(file_names(bitmap->layers),
            (std::vector<std::string>{"1.png", "layer9.png", "layer10.png", "layer100.png"}));
  EXPECT_EQ(fs::path(bitmap->temp->path()).parent_path(), box.tmp);
  // Members that are not layers must not stay in the job folder either.
  for (const char* left_packed : {"sub", "2.png"})
    EXPECT_FALSE(fs::exists(fs::path(bitmap->temp->path()) / left_packed)) << left_packed;

  // SL1: prusaslicer.ini wins over config.ini; thumbnails are never layers; names in plain order.
  write_zip(box.in / "job.sl1", {{"config.ini", "layerHeight = 0.1\nexpTime = 3\n"},
                                 {"prusaslicer.ini", kPrusaIni + "display_width = 68.04\nmaterial = \n"},
                                 {"thumbnail/thumbnail.png", kPng},
                                 {"thumbnail800.png", kPng},
                                 {"job00001.png", kPng},
                                 {"job00000.png", kPng},
                                 {"job00002.PNG", kPng},
                                 {"notes.txt", kPng}});
  auto sl1 = load_job((box.in / "job.sl1").string());
  ASSERT_TRUE(sl1) << sl1.error();
  // job00002.PNG shows that the ending may be in capitals, and notes.txt that PNG data under
  // another ending is no layer here. thumbnail800.png is left out in spite of its number.
  EXPECT_EQ(file_names(sl1->layers), (std::vector<std::string>{"job00000.png", "job00001.png", "job00002.PNG"}));
  // The 0.1 and 3 from config.ini do not appear, and neither does material, whose value is empty.
  const Sl1Settings expected = {
      {"layer_height", 0.05}, {"exposure_time", 8LL}, {"initial_exposure_time", 35LL}, {"display_width", 68.04}};
  EXPECT_EQ(sl1->settings, expected);

  // config.ini alone: its names are kept under prusaslicer.ini's.
  write_zip(box.in / "old.sl1s",
            {{"config.ini", "layerHeight = 0.025\nexpTime = 6.5\nexpTimeFirst = 40\n"}, {"old00000.png", kPng}});
  auto old = load_job((box.in / "old.sl1s").string());
  ASSERT_TRUE(old) << old.error();
  // layerHeight becomes layer_height, expTime becomes exposure_time and expTimeFirst becomes
  // initial_exposure_time, so the code that applies settings needs to know one set of names.
  EXPECT_EQ(old->settings,
            (Sl1Settings{{"layer_height", 0.025}, {"exposure_time", 6.5}, {"initial_exposure_time", 40LL}}));

  // Loading another archive leaves the first one's images in place only while its job lives.
  const std::string first_folder = bitmap->temp->path();
  // The path was copied beforehand because the folder object that holds it goes away with the job.
  bitmap = Failure{"forgotten"};
  EXPECT_FALSE(fs::exists(first_folder));
  EXPECT_TRUE(fs::exists(sl1->layers.front()));
  sl1->cleanup_temp();
  // After cleanup_temp the job still lists its layers, but the paths no longer lead to files.
  EXPECT_FALSE(fs::exists(fs::path(sl1->layers.front()).parent_path()));
}

TEST(ProjectorArchives, HostileArchivesAreRefusedAndWriteNothing) {
  Sandbox box;
  // Lies in the sandbox beside `tmp`, so written() would notice it. The relative names end up
  // inside the sandbox too: from a folder in `tmp`, "a/../../../escaped.png" climbs to the
  // sandbox's root.
  const std::string escaped = (box.root / "escaped.png").string();
  struct Case {
    const char* what;
    std::vector<Member> members;
    // Braces without a value keep the default limits; a row changes only the limit it is about.
    ArchiveLimits limits;
    std::string message;
  } cases[] = {
      {"absolute path", {{"layer0.png", kPng}, {escaped, kPng}}, {}, "has an absolute path"},
      {"parent folder", {{"layer0.png", kPng}, {"../escaped.png", kPng}}, {}, "leads out of its folder"},
      {"nested parent", {{"a/../../../escaped.png", kPng}}, {}, "leads out of its folder"},
      {"backslash parent", {{"..\\escaped.png", kPng}}, {}, "leads out of its folder"},
      {"symbolic link", {{"layer1.png", escaped, true}}, {}, "is a symbolic link"},
      {"too many members",
       {{"a1.png", kPng}, {"a2.png", kPng}, {"a3.png", kPng}, {"a4.png", kPng}},
       {.max_members = 3},
       "holds 5 members, more than the 3 a job may have"},
      {"too big in total",
       {{"a1.png", kPng + std::string(600, 'x')}, {"a2.png", kPng + std::string(600, 'x')}},
       {.max_unpacked_bytes = 1000},
       "unpacks to more than 1000 bytes"},
  };
  for (const Case& c : cases) {
    for (const char* archive : {"job.3dlp.zip", "job.sl1"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + archive);
      std::vector<Member> members = c.members;
      // Without settings, job.sl1 could be refused for that reason instead. It also adds one to
      // the count, which is why the row with four images reports 5 members.
      members.push_back({"prusaslicer.ini", kPrusaIni});
      write_zip(box.in / archive, members);
      auto job = load_job((box.in / archive).string(), c.limits);
      ASSERT_FALSE(job);
      // In the row on total size each image takes 40 + 600 = 640 bytes. One fits into the 1000
      // allowed, so only their sum can cause the refusal.
      EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
      EXPECT_TRUE(contains(job.error(), archive)) << job.error();
      EXPECT_EQ(box.written(), std::set<std::string>{});
    }
  }
}

// Writes `declared` as the unpacked size of the member `name` into both headers of a ZIP file
// (the local one and the central directory's), leaving its data as it is.
void lie_about_size(const fs::path& path, const std::string& name, std::uint32_t declared) {
  std::ifstream in(path, std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int patched = 0;
  // The two numbers are offsets from the start of a header: where the member's name begins, and
  // where its unpacked size is stored. They differ between a local header and a central directory
  // entry.
  for (auto [signature, name_at, size_at] :
       {std::tuple{std::string("PK\3\4"), 30, 22}, {std::string("PK\1\2"), 46, 24}})
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1))
      if (zip.compare(at + name_at, name.size(), name) == 0) {
        // Four bytes replace four bytes, so the offsets stored elsewhere in the archive stay valid
        // and the search can go on from the same place.
        zip.replace(at + size_at, 4, le32(declared));
        ++patched;
      }
  // Exactly one hit in each kind of header. Any other count means that the name was missing, or
  // was matched more than once.
  ASSERT_EQ(patched, 2);
  write_file(path, zip);
}

TEST(ProjectorArchives, BombsAreRefusedByWhatTheirLayersCanNeed) {
  // Zeros deflate about a thousand to one; real layer images are compressed already.
  const std::string zeros(50 << 20, '\0');
  // Counts the calls to the last row's free_space function, which captures it by reference. It is
  // reset before each archive because both run the same row.
  int free_reads = 0;
  struct Case {
    const char* what;
    std::string data;
    // free_space stands in for asking the disk, so that a nearly full disk can be simulated. In
    // the fourth row 64 MiB + 512 KiB are free and 64 MiB stay reserved, which leaves the 524288
    // bytes of the message.
    ArchiveLimits limits;
    std::uint32_t declared = 0;  // a lying header's size, when not 0
    std::string message;
  } cases[] = {
      {"200 times the packed size", kPng + zeros, {}, 0, "times its packed size"},
      {"one member over its cap",
       kPng + std::string(2 << 20, '\0'),
       {.max_member_bytes = 1 << 20},
       0,
       "\"layer1.png\" unpacks to 2097192 bytes, more than the 1048576 bytes one member may take"},
      {"a header that lies",
       kPng + std::string(20 << 20, '\0'),
       {},
       1000,
       "\"layer1.png\" unpacks to more than the 1000 bytes its header declares"},
      {"more than the free space spares",
       kPng + std::string(1 << 20, '\0'),
       // half of it would be 32 MiB, but the disk keeps 64 MiB free
       {.free_space = [](const std::string&) { return std::optional<std::uint64_t>((64 << 20) + (512 << 10)); }},
       0,
       "with the member \"layer1.png\" it unpacks to more than 524288 bytes, more than the free space in"},
      {"a disk that others fill",
       kPng + std::string(1000, '\0'),
       // plenty when the job starts and while layer0.png is written, then the disk fills up
       {.free_space =
            [&free_reads](const std::string&) {
              // The first two calls report 1 GiB and later ones 100 MiB. The member has only 1040
              // bytes, so the refusal comes from the drop in free space and not from its size.
              return std::optional<std::uint64_t>(free_reads++ < 2 ? 1ULL << 30 : 100ULL << 20);
            }},
       0,
       "while the member \"layer1.png\" was unpacked the free space in"},
  };
  for (Case& c : cases) {
    for (const char* archive : {"job.3dlp.zip", "job.sl1"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + archive);
      Sandbox box;
      free_reads = 0;
      write_zip(box.in / archive, {{"prusaslicer.ini", kPrusaIni}, {"layer0.png", kPng}, {"layer1.png", c.data}});
      // Patched after the archive is complete, since libzip would write the true size. The
      // declared 1000 bytes look harmless, so only counting the bytes while unpacking reveals the
      // 20 MiB.
      if (c.declared) lie_about_size(box.in / archive, "layer1.png", c.declared);
      // Makes sure that the archive really is small on disk, even in the row that unpacks to 50
      // MiB.
      ASSERT_LT(fs::file_size(box.in / archive), 1u << 20);
      auto job = load_job((box.in / archive).string(), c.limits);
      ASSERT_FALSE(job);
      EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
      EXPECT_TRUE(contains(job.error(), archive)) << job.error();
      EXPECT_TRUE(contains(job.error(), "layer1.png")) << job.error();
      if (contains(c.message, "free space in")) {
        // The space after the path shows that the folder's name ends there, so a path further down
        // would not match.
        EXPECT_TRUE(contains(job.error(), "free space in " + box.tmp.string() + " ")) << job.error();
      }
      // nothing left behind, not even the layer unpacked before
      EXPECT_EQ(box.written(), std::set<std::string>{});
    }
  }
}

TEST(ProjectorImages, SizesAreReadFromTheHeadersAlone) {
  struct Case {
    const char* what;
    std::string bytes;
    // `pixels` adds up all frames: five of 5000 x 4000 make 100000000. It is 64 bits wide because
    // such products can exceed 32 bits.
    std::uint64_t width, height, pixels;  // 0 x 0: the size cannot be read
  } cases[] = {
      {"PNG", png_image(20000, 20000, 1), 20000, 20000, 400000000},
      {"JPEG after a segment and fill bytes", jpeg_image(30000, 700), 30000, 700, 21000000},
      {"GIF frames add up", gif_image(5000, 4000, 5), 5000, 4000, 100000000},
      {"BMP from the bottom", bmp_image(640, 480), 640, 480, 307200},
      {"BMP from the top", bmp_image(20000, -20000), 20000, 20000, 400000000},
      {"TIFF", tiff_image(50000, 3), 50000, 3, 150000},
      {"PNG cut in its header", png_image(20, 20, 1).substr(0, 20), 0, 0, 0},
      {"PNG of 0 pixels", png_image(0, 20, 0), 0, 0, 0},
      {"JPEG without a frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), 0, 0, 0},
      {"BMP of negative width", bmp_image(-5, 5), 0, 0, 0},
      {"no image", "<svg/>", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The PNG cut to 20 bytes keeps its signature, chunk header and width but loses the height. In
    // the JPEG without a frame, the scan marker comes before any size was given.
    auto size = image_size(c.bytes);
    if (c.width == 0) {
      EXPECT_FALSE(size);
      continue;
    }
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    EXPECT_EQ(size->pixels, c.pixels);
  }
}

TEST(ProjectorArchives, LayerImagesLargerThanAProjectorShowsAreRefused) {
  struct Case {
    // The rows sit close to the limits: 16385 is one pixel too long, 8193 x 8192 is 8192 pixels
    // too many, and 8000 x 8000 would fit once but not as two frames. 16384 x 4096 and four frames
    // of 4096 x 4096 are exactly 67108864, so the limit itself is allowed.
    std::string image;
    std::string message;  // empty: the job loads
  } cases[] = {
      {png_image(20000, 20000, 1), "layer 2 (layer2.png) is 20000 x 20000 pixels, more than a projector shows"},
      {png_image(16385, 16, 1), "is 16385 x 16 pixels"},
      {png_image(8193, 8192, 1), "is 8193 x 8192 pixels"},
      {jpeg_image(30000, 30000), "is 30000 x 30000 pixels"},
      {gif_image(8000, 8000, 2), "is 8000 x 8000 pixels in 2 frames"},
      {gif_image(1, 1, 300), "has 300 frames, more than the 256 an image may have."},
      {bmp_image(4000, -20000), "is 4000 x 20000 pixels"},
      {tiff_image(65535, 65535), "is 65535 x 65535 pixels"},
      // a projector's largest: 16384 pixels a side and 64 M pixels in all
      {png_image(16384, 4096, 1), ""},
      {gif_image(4096, 4096, 4), ""},
  };
  for (const Case& c : cases) {
    for (const char* archive : {"job.3dlp.zip", "job.sl1"}) {
      SCOPED_TRACE(c.message + " in " + archive);
      Sandbox box;
      // layer2.png may hold a JPEG, GIF, BMP or TIFF despite its name, so the size has to be read
      // according to the content.
      write_zip(box.in / archive, {{"prusaslicer.ini", kPrusaIni},
                                   {"layer1.png", png_image(64, 48, 48)},
                                   {"layer2.png", c.image},
                                   {"layer3.png", kPng}});
      auto job = load_job((box.in / archive).string());
      if (c.message.empty()) {
        ASSERT_TRUE(job) << job.error();
        // layer3.png counts although it has no readable size. On loading, only a size that is
        // known and too large refuses the job.
        EXPECT_EQ(job->layers.size(), 3u);
        continue;
      }
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().rfind(std::string(archive) + ": layer 2 (layer2.png) ", 0), 0u) << job.error();
      EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
      // The refusal for too many frames concerns their number, so its message does not quote the
      // pixel limits.
      if (!contains(c.message, "frames, more than")) {
        EXPECT_TRUE(contains(job.error(), "(at most 16384 pixels a side and 67108864 pixels in all).")) << job.error();
      }
      EXPECT_EQ(box.written(), std::set<std::string>{});
    }
  }
  // The same check before a layer file is drawn; a header that cannot be read is no layer to draw.
  Sandbox box;
  write_file(box.in / "big.png", png_image(20000, 20000, 1));
  // 16 bytes end right after the letters IHDR, before the width.
  write_file(box.in / "cut.png", png_image(20000, 20000, 1).substr(0, 16));
  write_file(box.in / "fine.png", png_image(64, 48, 48));
  write_file(box.in / "frames.gif", gif_image(1, 1, 300));
  EXPECT_EQ(layer_image_problem((box.in / "big.png").string()),
            "The layer image big.png is 20000 x 20000 pixels, more than a projector shows (at most 16384 pixels a "
            "side and 67108864 pixels in all).");
  // Here an unreadable size is an error, unlike on loading, and the message gives the whole path
  // rather than the file name.
  EXPECT_EQ(layer_image_problem((box.in / "cut.png").string()),
            "Cannot read the layer image " + (box.in / "cut.png").string() + ".");
  EXPECT_EQ(layer_image_problem((box.in / "frames.gif").string()),
            "The layer image frames.gif has 300 frames, more than the 256 an image may have.");
  // An empty text means that the image may be drawn.
  EXPECT_EQ(layer_image_problem((box.in / "fine.png").string()), "");
}

TEST(ProjectorArchives, BadSettingsAndNumbersLoadNothing) {
  struct Case {
    const char* what;
    std::string ini;
    // The pixel count of twenty nines does not fit a 64-bit integer and is read as a double
    // instead. The message therefore shows the rounded 100000000000000000000.0.
    const char* message;
  } cases[] = {
      {"no layer height", "exposure_time = 8\n", "gives no layer height"},
      {"empty layer height", "layer_height =\nexposure_time = 8\n", "the setting layer_height has no value"},
      {"text layer height", "layer_height = thin\n", "layer_height = thin is not a number from 0.001 to 10.0"},
      {"digit run", "layer_height = 1" + std::string(400, '0') + "\n", "is not a number from 0.001 to 10.0"},
      {"zero layer height", "layer_height = 0\n", "layer_height = 0 is not a number"},
      {"negative exposure", "layer_height = 0.05\nexposure_time = -1\n", "exposure_time = -1 is not a number"},
      {"fractional pixels", "layer_height = 0.05\ndisplay_pixels_x = 2560.5\n",
       "display_pixels_x = 2560.5 is not a whole number from 1 to 999999"},
      {"pixels beyond long", "layer_height = 0.05\ndisplay_pixels_y = 99999999999999999999\n",
       "display_pixels_y = 100000000000000000000.0 is not a whole number"},
      {"decimal comma", "layer_height = 0,05\n", "layer_height = 0,05 is not a number"},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The image is a valid layer, so nothing but the settings can be the reason for the refusal.
    write_zip(box.in / "bad.sl1", {{"prusaslicer.ini", c.ini}, {"bad00000.png", kPng}});
    auto job = load_job((box.in / "bad.sl1").string());
    ASSERT_FALSE(job);
    EXPECT_TRUE(contains(job.error(), c.message)) << job.error();
    EXPECT_EQ(box.written(), std::set<std::string>{});
  }
  // Thirty nines are more than a 64-bit integer can hold. Such a name refuses the whole job,
  // whereas a name without a number is merely passed over.
  write_zip(box.in / "long.3dlp.zip", {{"layer1.png", kPng}, {"layer" + std::string(30, '9') + ".png", kPng}});
  auto job = load_job((box.in / "long.3dlp.zip").string());
  ASSERT_FALSE(job);
  EXPECT_TRUE(contains(job.error(), "the layer number in \"layer999")) << job.error();
  EXPECT_EQ(box.written(), std::set<std::string>{});
}

TEST(ProjectorArchives, FolderIsRemovedAtExitWhenTheJobIsNeverClosed) {
  Sandbox box;
  // The child below inherits this folder; its exit must leave it to this process.
  auto kept = parse_sl1(kFixtures + "/cube20.sl1");
  ASSERT_TRUE(kept) << kept.error();
  // The statement runs in a child process. The job is created with new and never deleted, so no
  // destructor removes its folder and only the clean-up at exit can. Exit code 0 also confirms
  // that the folder was there beforehand.
  EXPECT_EXIT(
      {
        auto* leaked = new LoadedJob(std::move(parse_3DLP_zip(kFixtures + "/cube20.3dlp.zip").value()));
        std::exit(leaked->layers.size() == 90 && fs::exists(leaked->temp->path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Exactly one folder may remain. A second one would mean that the child left its own behind;
  // none would mean that it removed its parent's.
  std::set<fs::path> left;
  for (const auto& e : fs::directory_iterator(box.tmp)) left.insert(e.path());
  EXPECT_EQ(left, std::set<fs::path>{kept->temp->path()});
  EXPECT_TRUE(fs::exists(kept->layers.back()));
  // The parent can still remove its own folder afterwards, which leaves `tmp` empty.
  kept = Failure{"closed"};
  EXPECT_TRUE(fs::is_empty(box.tmp));
}

// ---- choosing the parser, numbers and conversions ----

TEST(ProjectorLoad, FileNameChoosesTheParser) {
  Sandbox box;
  write_file(box.in / "notes.txt", "x");
  write_file(box.in / "fake.sl1", "not an archive");
  write_file(box.in / "fake.3DLP.ZIP", "not an archive");
  write_file(box.in / "plain.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><g/></svg>");
  struct Case {
    fs::path path;
    // The wording tells two cases apart: "svg- or zip-file" for an ending that no parser handles,
    // "svg-file or zip-file" for a file whose parser could not use it. The capitals in
    // fake.3DLP.ZIP show that the case of the ending does not matter.
    std::string message;
  } cases[] = {
      {box.in / "gone.svg", "File not found!"},
      {box.in / "notes.txt", "notes.txt is not a sliced svg- or zip-file."},
      {box.in / "fake.sl1", "fake.sl1 is not a sliced svg-file or zip-file."},
      {box.in / "fake.3DLP.ZIP", "fake.3DLP.ZIP is not a sliced svg-file or zip-file."},
      {box.in / "plain.svg", "plain.svg is not a sliced svg-file or zip-file."},
  };
  for (const Case& c : cases) {
    auto job = load_job(c.path.string());
    ASSERT_FALSE(job) << c.path;
    EXPECT_EQ(job.error(), c.message);
  }
  EXPECT_EQ(box.written(), std::set<std::string>{});
}

TEST(ProjectorNumbers, CastTypeAndPixelConversions) {
  struct Cast {
    const char* text;
    // A point or an exponent makes a double even of a whole value, so "1e3" is 1000.0 and "2560.0"
    // stays 2560.0. Spaces around a number are ignored, and what is no number, such as "0,5",
    // stays text.
    SettingValue value;
  } casts[] = {
      {"8", 8LL},      {" -3 ", -3LL},     {"+7", 7LL}, {"0.05", 0.05},
      {"1e3", 1000.0}, {"abc", "abc"},     {"", ""},    {"99999999999999999999", 1e20},
      {"0,5", "0,5"},  {"2560.0", 2560.0},
  };
  for (const Cast& c : casts) EXPECT_EQ(cast_type(c.text), c.value) << c.text;

  struct Geometry {
    long long x;
    // The dpi is pixels / width x 25.4, so 1920 px over 100 mm give 487.68. Ten millimetres are
    // then 1920 / 100 x 10 = 192 pixels.
    double width, dpi, px_per_10mm;
  } geometry[] = {
      {1920, 100.0, 487.68, 192.0},
      {1024, 150.0, 173.39733333333334, 68.266666666666666},
      {2560, 120.0, 541.86666666666667, 213.33333333333334},
      {1024, 0.0, 0.0, 0.0},  // no width: no scale rather than a division by zero
  };
  for (const Geometry& g : geometry) {
    // EXPECT_DOUBLE_EQ allows a difference of a few last binary digits, so the order of
    // multiplying and dividing does not matter.
    EXPECT_DOUBLE_EQ(get_dpi(g.x, g.width), g.dpi) << g.x << " " << g.width;
    EXPECT_DOUBLE_EQ(convert_mm_to_px(g.x, g.width, 10.0), g.px_per_10mm) << g.x << " " << g.width;
  }
}

}  // namespace
