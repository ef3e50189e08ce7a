// The platers against real peers: the plater program's plates read by admesh and rendered by
// OpenSCAD, files sliced by slic3r and prusa-slicer merged, analysed by gcoder and printed to the
// strict virtualprinter, and the command line's errors. The slicers run once per test binary; their
// files are kept in a folder of this run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "ambrel/base/utils.hpp"
#include "ambrel/link/haspen.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/gcode_plate.hpp"
#include "ambrel/plate/plate.hpp"
#include "ambrel/plate/stl_plate.hpp"
#include "link_peers.hpp"
#include "mesh_fixture.hpp"

using namespace ambrel;
namespace fs = std::filesystem;
using link_test::eventually;
using link_test::read_lines;
using link_test::VirtualPrinter;
using mesh_test::slurp;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;
// The directory macro has to be a string literal, because the program name is joined to it by
// literal concatenation at compile time.
const std::string kPlater = AMBREL_BIN_DIR "/plater";
const std::string kGcoder = AMBREL_BIN_DIR "/gcoder";

// A program's exit status and its output (standard error joined).
struct Outcome {
  // Stays -1 until the child has been waited for, so an outcome that was never filled in cannot
  // pass a check for status 0.
  int status = -1;
  std::string output;
};

// Runs a program to its end and returns its status with its combined output. The pipe is read
// before the wait: a child that writes more than the pipe can hold would block, and waiting first
// would then hang both processes.
Outcome run(const std::vector<std::string>& words) {
  Outcome r;
  ChildProcess child = spawn_words(words, Redirect::pipe, Redirect::to_stdout);
  r.output = child.read_all();
  r.status = child.wait();
  return r;
}

// The folder of this test binary's files, removed at its end.
struct RunFolder {
  // The process id in the name keeps test binaries that run at the same time out of each other's
  // files.
  fs::path path = fs::temp_directory_path() / ("ambrel_plater_cli_" + std::to_string(::getpid()));
  RunFolder() { fs::create_directories(path); }
  ~RunFolder() {
    // The overload taking an error code reports a failed removal through ec instead of throwing,
    // which in a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
const fs::path& run_folder() {
  // Built on the first call and destroyed when the process exits normally, so the paths handed out
  // stay usable for as long as tests are running.
  static RunFolder folder;
  return folder.path;
}
std::string in_run(const std::string& name) { return (run_folder() / name).string(); }

// A fresh folder for one test inside the run's folder.
std::string scratch() {
  // GoogleTest gives a null pointer here when no test is running, so scratch() may be called only
  // from within a test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = run_folder() / info->name();
  // Clears what an earlier round of the same test left behind, as happens when tests are repeated
  // within one process. The folder carries only the test's name, so two suites with a test of the
  // same name would share it.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// The sliced files: the fixtures' cube by slic3r at 205/55 °C and by prusa-slicer at 215/60 °C,
// so the merged file must heat to the higher of each.
struct Sliced {
  std::string slic3r, prusa;
  // Empty when both slicers succeeded; otherwise it holds the failure texts, one after the other.
  std::string problem;
};
const Sliced& sliced() {
  // The lambda runs on the first call only, and later callers get the same result, including a
  // failure. Failures are therefore kept as text, so that each test using the files can assert on
  // them itself.
  static const Sliced s = [] {
    Sliced out;
    out.slic3r = in_run("cube_slic3r.gcode");
    out.prusa = in_run("cube_prusa.gcode");
    Outcome a = run({"slic3r", "--temperature", "205", "--first-layer-temperature", "205", "--bed-temperature", "55",
                 "--first-layer-bed-temperature", "55", "--output", out.slic3r, kFixtures + "/cube20_ascii.stl"});
    Outcome b = run({"prusa-slicer", "--export-gcode", "--temperature", "215", "--first-layer-temperature", "215",
                 "--bed-temperature", "60", "--first-layer-bed-temperature", "60", kFixtures + "/cube20_binary.stl",
                 "--output", out.prusa});
    // A zero exit status is not enough: the file must also exist, because later steps load it by
    // this path.
    if (a.status != 0 || !fs::exists(out.slic3r)) out.problem += "slic3r failed: " + a.output;
    if (b.status != 0 || !fs::exists(out.prusa)) out.problem += "prusa-slicer failed: " + b.output;
    return out;
  }();
  return s;
}

// admesh's figures for an STL file.
struct AdmeshFigures {
  // The value -1 means that the figure was not found in the output. Callers should check that
  // facets is positive before they add up the numbers.
  long facets = -1;
  double volume = -1;
  double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
};
AdmeshFigures admesh(const std::string& path) {
  Outcome r = run({"admesh", path});
  AdmeshFigures f;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(Number of facets\s*:\s*([0-9]+))"))) f.facets = std::stol(m[1]);
  // The pattern accepts a sign and an exponent, so a volume printed as 8.0e+03 is read whole and
  // not cut off at the e.
  if (std::regex_search(r.output, m, std::regex(R"(Volume\s*:\s*([-0-9.e+]+))"))) f.volume = std::stod(m[1]);
  for (int a = 0; a < 3; ++a) {
    const char axis = "XYZ"[a];
    if (std::regex_search(r.output, m,
                          std::regex(fmt::format(R"(Min {} =\s*([-0-9.]+), Max {} =\s*([-0-9.]+))", axis, axis)))) {
      f.min[a] = std::stod(m[1]);
      f.max[a] = std::stod(m[2]);
    }
  }
  return f;
}

// The enclosed volume by the divergence theorem, in double precision.
double volume_of(const stl& mesh) {
  double v = 0;
  // Each facet forms a tetrahedron with the origin, whose signed volume is a·(b×c)/6. The corners
  // (1,0,0), (0,1,0), (0,0,1) give 1/6, and the reverse order gives -1/6. On a closed surface with
  // consistent winding the parts outside the solid cancel out, so the position on the bed does not
  // change the sum.
  for (const Facet& f : mesh.facets()) v += f.vertices[0].dot(f.vertices[1].cross(f.vertices[2])) / 6;
  return v;
}

// gcoder's report of a file.
struct GcoderReport {
  // A missing filament or layer line leaves -1, but missing X or Y ranges leave 0, which looks
  // like a real coordinate. The range checks therefore need expected values that differ from 0.
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0, filament = -1;
  long layers = -1;
};
GcoderReport gcoder(const std::string& path) {
  Outcome r = run({kGcoder, path});
  GcoderReport g;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(X: ([-0-9.]+) - ([-0-9.]+))"))) {
    g.xmin = std::stod(m[1]);
    g.xmax = std::stod(m[2]);
  }
  if (std::regex_search(r.output, m, std::regex(R"(Y: ([-0-9.]+) - ([-0-9.]+))"))) {
    g.ymin = std::stod(m[1]);
    g.ymax = std::stod(m[2]);
  }
  if (std::regex_search(r.output, m, std::regex(R"(Filament used: ([0-9.]+)mm)"))) g.filament = std::stod(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(Number of layers: ([0-9]+))"))) g.layers = std::stol(m[1]);
  return g;
}

// Collects the distinct heights of a program. Layers without a height are skipped and layers at an
// equal height count once. The comparison is exact, so two heights that differ only by rounding
// would count as two.
std::set<double> layer_heights(const GCode& g) {
  std::set<double> zs;
  for (const Layer& l : g.all_layers)
    if (l.z) zs.insert(*l.z);
  return zs;
}

// What the merged program asked of the heaters by its first extruding move.
struct Heat {
  double hotend_waited = 0, bed_waited = 0;
  bool extruded = false;
};
// Reads the program from the top and stops at the first move that extrudes along X or Y. Only the
// waiting commands M109 and M190 are noted, since M104 and M140 set a target without waiting for
// it.
Heat heat_before_first_extrusion(const GCode& g) {
  Heat h;
  for (std::size_t k = 0; k < g.lines_count(); ++k) {
    const Line* line = g.lines(k).as_line();
    if (!line) continue;
    const std::string raw(line->raw());
    // X or Y is required so that a move of the filament alone, such as priming in place, does not
    // end the search before the later heating commands are seen.
    if (line->is_move() && line->extruding().value_or(false) && (line->has(Line::X) || line->has(Line::Y))) {
      h.extruded = true;
      break;
    }
    // A later wait replaces an earlier one, so the result is the last temperature waited for and
    // not the highest: M109 S215 followed by M109 S205 gives 205. A wait without an S word gives
    // 0.
    if (raw.starts_with("M109")) h.hotend_waited = S(raw).value_or(0);
    if (raw.starts_with("M190")) h.bed_waited = S(raw).value_or(0);
  }
  return h;
}

// Prints a program to the strict virtual printer; what arrived, and every reply that is not
// plain acceptance ("Unknown command", an error, a resend).
struct PrintResult {
  std::vector<std::string> arrived, expected, complaints;
  bool ended = false;
};
// Sends the file through the real print core and collects both sides: the commands expected from
// the file and the commands the printer recorded. Failing to connect or to start is returned as a
// complaint with ended still false, so callers must check those before comparing the lists.
PrintResult print_to_virtualprinter(const std::string& path) {
  PrintResult out;
  // The number only has to tell apart the prints of this process, since the folder already carries
  // the process id.
  const std::string record = in_run("record-" + std::to_string(std::rand()) + ".txt");
  VirtualPrinter vp({"--heat-rate", "1000000", "--speed", "1000", "--tcp", "0", "--record", record});
  std::mutex m;
  std::atomic<int> ends{0};
  {
    // The callbacks refer to the mutex, the counter and the result. These are declared outside
    // this block so that they outlive the connection, which is gone before the record is read for
    // the last time.
    haspen p;
    p.recvcb = [&](const std::string& line) {
      if (line.find("Unknown command") != std::string::npos || line.starts_with("Error") ||
          line.starts_with("Resend")) {
        std::lock_guard lock(m);
        out.complaints.push_back(line);
      }
    };
    p.errorcb = [&](const std::string& e) {
      std::lock_guard lock(m);
      out.complaints.push_back(e);
    };
    p.endcb = [&] { ++ends; };
    p.connect(vp.address, 250000);
    if (!eventually([&] { return p.online.load(); })) {
      out.complaints.push_back("not online");
      return out;
    }
    auto g = std::make_shared<GCode>();
    g->load_file(path);
    for (std::size_t i = 0; g->has_index(i); ++i) {
      auto [l, k] = g->idxs(i);
      // Comments and surrounding blanks are removed, and a line with nothing left is not expected.
      // M105 and M110 are left out too, so the exact comparison with the record holds only if the
      // record leaves them out as well.
      std::string t = std::string(trim_view(strip_comments(g->record(l, k).raw())));
      if (t.empty() || t.starts_with("M105") || t.starts_with("M110")) continue;
      out.expected.push_back(t);
    }
    if (!p.startprint(g)) {
      out.complaints.push_back("not started");
      return out;
    }
    out.ended = eventually([&] { return ends == 1; }, 120000);
    // The end of the print can be signalled before the last lines are in the record file, so this
    // waits for the count to catch up. The result is ignored because a shortfall shows up when the
    // caller compares the lists.
    eventually([&] { return read_lines(record).size() >= out.expected.size(); });
    p.disconnect();
  }
  out.arrived = read_lines(record);
  std::remove(record.c_str());
  return out;
}

}  // namespace

// ---- the STL plate ----

TEST(PlaterCli, StlPlateIsReadByAdmeshRenderedByOpenScadAndReadBack) {
  const std::string dir = scratch();
  // A model made by OpenSCAD itself: a 32-sided cylinder.
  const std::string cylinder = dir + "/cylinder.stl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before OpenSCAD opens it.
  std::ofstream(dir + "/cylinder.scad") << "cylinder(r = 8, h = 12, $fn = 32);\n";
  Outcome made = run({"openscad", "-o", cylinder, dir + "/cylinder.scad"});
  ASSERT_EQ(made.status, 0) << made.output;
  // The order matters: the plate built in this process loads the same list, and the two files are
  // compared byte for byte.
  const std::vector<std::string> inputs{kFixtures + "/cube20_ascii.stl", kFixtures + "/cube20_binary.stl", cylinder};

  const std::string plate_path = dir + "/plate.stl";
  std::vector<std::string> words{kPlater, "stl", "-o", plate_path};
  words.insert(words.end(), inputs.begin(), inputs.end());
  Outcome r = run(words);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Wrote plate to " + plate_path), std::string::npos) << r.output;

  // admesh: the facets and the volume of the parts, summed.
  long facets = 0;
  double volume = 0;
  for (const std::string& in : inputs) {
    AdmeshFigures f = admesh(in);
    ASSERT_GT(f.facets, 0) << in;
    facets += f.facets;
    volume += f.volume;
  }
  const AdmeshFigures plate = admesh(plate_path);
  // The count must be the exact sum: placing the parts on one plate may neither join nor drop
  // facets.
  EXPECT_EQ(plate.facets, facets);
  EXPECT_NEAR(plate.volume, volume, 1e-6 * volume) << "admesh: plate " << plate.volume << ", parts " << volume;
  RecordProperty("admesh_facets", std::to_string(plate.facets));
  RecordProperty("admesh_volume", fmt::format("{:.6f} (parts {:.6f})", plate.volume, volume));

  // The same plate made here: the program arranged it as the plate floor does.
  Plate<MeshObject> here;
  for (const std::string& in : inputs) load_stl(here, in);
  ASSERT_TRUE(here.autoplate().fits);
  const std::string here_path = dir + "/here.stl";
  export_stl_plate(here.objects<MeshObject>(), here_path);
  // Equal bytes mean that the order of the objects, their places and the way numbers are written
  // all agree between the program and the library calls.
  EXPECT_EQ(slurp(here_path), slurp(plate_path));

  // OpenSCAD renders the plate file to the same solid: volume and box.
  const stl exported(plate_path);
  const std::string rendered_path = dir + "/rendered.stl";
  Outcome rendered_run = run({"openscad", "-o", rendered_path, scad_path_for(plate_path)});
  ASSERT_EQ(rendered_run.status, 0) << rendered_run.output;
  const stl rendered(rendered_path);
  const double v_export = volume_of(exported), v_render = volume_of(rendered);
  EXPECT_NEAR(v_render, v_export, 1e-5 * v_export) << "rendered " << v_render << ", exported " << v_export;
  const stl::Box a = exported.dims(), b = rendered.dims();
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], a[k], 1e-4) << k;
  RecordProperty("openscad_volume", fmt::format("{:.6f} (export {:.6f})", v_render, v_export));

  // The plate file reads back into the same objects, offsets and turns.
  Plate<MeshObject> back;
  ASSERT_EQ(load_scad(back, scad_path_for(plate_path)).size(), inputs.size());
  mesh_test::expect_same_places(back.objects(), here.objects());

  // Cutting "+Z" at 10 mm keeps everything of the object at or below 10 mm on the bed, "-Z"
  // at or above.
  for (int direction : {+1, -1}) {
    Plate<MeshObject> p;
    load_stl(p, cylinder);
    p.selected()->offsets = Vec3(100, 100, 2);  // lifted: 2..14 on the bed
    // The height of 10 is measured on the bed, not in the model. With the cylinder at 2..14, "+Z"
    // leaves 8 mm and "-Z" leaves 4 mm. A cut that ignored the lift would put the new face at 12
    // and fail below.
    ASSERT_TRUE(cut_selected(p, 2, direction, 10));
    const stl cut = p.selected()->placed_mesh();
    ASSERT_FALSE(cut.facets().empty());
    // Multiplying by the direction covers both cuts with one comparison. For +1 it demands z <=
    // 10; for -1 a vertex at z = 14 gives -4 and passes, while one at z = 2 gives 8 and fails.
    for (const Facet& f : cut.facets())
      for (const Vec3& v : f.vertices) EXPECT_LE(direction * (v.z() - 10), 1e-9) << v.transpose();
    // The cut face itself must lie at 10: the top of the box (index 5) for "+Z", the bottom (index
    // 4) for "-Z". Without this, a cut that removed too much would still pass the vertex check.
    EXPECT_NEAR(cut.dims()[direction > 0 ? 5 : 4], 10, 1e-9);
  }

  // Rebase by a pick from above on the turned cylinder's top: the top lies on the bed, facing down.
  MeshObject& turned = *back.find("cylinder.stl");
  turned.rot = 30;
  // The ray runs straight down, about 3.2 mm from the axis (the root of 3² + 1²). That is well
  // inside the radius of 8, so it meets the flat top and not the side.
  const Vec3 near(turned.offsets.x() + 3, turned.offsets.y() + 1, 500), far(near.x(), near.y(), -500);
  std::optional<PlatePick> hit = pick_facet(back, near, far);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->name, "cylinder.stl");
  // The distance is counted from the near point: it starts at z = 500 and the top is at 12, which
  // gives 488.
  EXPECT_NEAR(hit->distance, 500 - 12, 1e-6);
  ASSERT_EQ(rebase_under_ray(back, near, far), "cylinder.stl");
  const stl laid = back.find("cylinder.stl")->placed_mesh();
  EXPECT_NEAR(laid.dims()[4], 0, 1e-9);
  EXPECT_NEAR(laid.dims()[5], 12, 1e-9);
  // The facet number comes from the pick made before the rebase, so this also relies on the rebase
  // keeping the facets in their order.
  EXPECT_LT((laid.facets()[hit->facet].normal - Vec3(0, 0, -1)).norm(), 1e-9);
}

// ---- the G-code plate ----

TEST(PlaterCli, SlicedFilesMergedAreAnalysedByGcoderAndPrintEveryLine) {
  const Sliced& s = sliced();
  ASSERT_TRUE(s.problem.empty()) << s.problem;
  const std::string dir = scratch();
  const Bed bed = default_build_dimensions;
  GcodeObject a = load_gcode_object(s.slic3r, bed);
  GcodeObject b = load_gcode_object(s.prusa, bed);
  a.offsets = Vec3(55, 100, 0);
  b.offsets = Vec3(145, 100, 0);
  b.rot = 90;
  const std::string merged = dir + "/merged.gcode";
  export_combined({&a, &b}, bed, merged);

  // gcoder: all the filament, one layer per height, each object where the plate put it.
  const GcoderReport g = gcoder(merged);
  const double filament = *a.gcode->filament_length + *b.gcode->filament_length;
  EXPECT_NEAR(g.filament, filament, 1e-3 * filament);
  // Layers of both objects at the same height become one layer of the merged file, so the expected
  // count is the size of the union and not the sum. Heights {0.2, 0.4} and {0.3, 0.4} would give 3
  // layers.
  std::set<double> heights = layer_heights(*a.gcode);
  for (double z : layer_heights(*b.gcode)) heights.insert(z);
  EXPECT_EQ(g.layers, long(heights.size()));
  const double wa = a.dims[1] - a.dims[0], da = a.dims[3] - a.dims[2];
  const double wb = b.dims[1] - b.dims[0], db = b.dims[3] - b.dims[2];
  EXPECT_NEAR(g.xmin, 55 - wa / 2, 0.01);
  EXPECT_NEAR(g.xmax, 145 + db / 2, 0.01);  // turned: its depth lies along X
  // Both objects are centred on Y = 100, so the larger extent decides: the depth of the unturned
  // one or the width of the turned one. With two footprints of 20 x 20 the limits would be X
  // 45..155 and Y 90..110.
  EXPECT_NEAR(g.ymin, 100 - std::max(da, wb) / 2, 0.01);
  EXPECT_NEAR(g.ymax, 100 + std::max(da, wb) / 2, 0.01);
  EXPECT_GE(g.xmin, 0);
  EXPECT_LE(g.xmax, bed.width);
  EXPECT_GE(g.ymin, 0);
  EXPECT_LE(g.ymax, bed.depth);
  RecordProperty("gcoder", fmt::format("filament {} (sum {:.2f}), layers {}, x {}..{}, y {}..{}", g.filament, filament,
                                       g.layers, g.xmin, g.xmax, g.ymin, g.ymax));

  // Heated to the hotter of each before the first extruding move.
  GCode program;
  program.load_file(merged);
  const Heat heat = heat_before_first_extrusion(program);
  EXPECT_TRUE(heat.extruded);
  // Because the last wait counts, this also fails if a wait for the cooler file's 205 follows the
  // one for 215.
  EXPECT_EQ(heat.hotend_waited, 215);
  EXPECT_EQ(heat.bed_waited, 60);

  // The program arranges and merges the same way.
  const std::string by_program = dir + "/by_program.gcode";
  Outcome r = run({kPlater, "gcode", "-o", by_program, s.slic3r, s.prusa});
  ASSERT_EQ(r.status, 0) << r.output;
  Plate<GcodeObject> here;
  // The files are added in the order of the command line above, because the result is compared
  // with the program's file byte for byte.
  here.add_model(s.slic3r, load_gcode_object(s.slic3r, bed));
  here.add_model(s.prusa, load_gcode_object(s.prusa, bed));
  ASSERT_TRUE(here.autoplate().fits);
  EXPECT_EQ(slurp(by_program), combine_gcode(here.objects<GcodeObject>(), bed));

  // The strict virtual printer takes every line, in order.
  PrintResult printed = print_to_virtualprinter(merged);
  EXPECT_TRUE(printed.ended);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(printed.complaints.empty()) << printed.complaints.front();
  // Guards against a hollow success, since two empty or very short lists would also compare equal.
  EXPECT_GT(printed.expected.size(), 5000u);
  EXPECT_EQ(printed.arrived, printed.expected);
}

// Follows a small program of arcs through loading, placing, export and rereading, then compares
// the end and centre of each arc with points turned by hand. It covers lower-case words, both
// directions of turn and a circle that names no end point.
TEST(PlaterCli, ATurnedArcEndsWhereTheTurnedGeometrySaysAndPrints) {
  const std::string dir = scratch();
  const Bed bed = default_build_dimensions;
  // A 20 x 20 object of arcs, words in either case, and a full circle.
  const std::string source =
      "G28\nM104 S200\nM109 S200\nG90\nM82\nG92 E0\nG1 Z0.3 F3000\nG1 X0 Y10 F3000\n"
      "G2 X20 Y10 I10 J0 E1 F1200\ng3 x0 y10 i-10 j0 e2\nG2 I10 J0 E3\nG1 X10 Y0 E3.5\n";
  std::ofstream(dir + "/arcs.gcode") << source;
  GcodeObject o = load_gcode_object(dir + "/arcs.gcode", bed);
  o.offsets = Vec3(120, 80, 0);
  o.rot = 90;
  const std::string merged = dir + "/merged.gcode";
  export_combined({&o}, bed, merged);

  // Where a point of the object lands: offsets + R(90°)·(p + centeroffset).
  const Vec3 c = o.centeroffset;
  // A quarter turn takes (x, y) to (-y, x), hence the minus on the first coordinate. With a
  // centeroffset of (-10, -10), the point (20, 10) becomes (10, 0), turns to (0, 10) and lands at
  // (120, 90).
  auto placed = [&](double x, double y) { return Eigen::Vector2d(o.offsets.x() - (y + c.y()), o.offsets.y() + (x + c.x())); };
  struct Expected {
    Eigen::Vector2d end, centre;
  };
  // All three arcs share the centre (10, 10): from (0, 10) by I10, from (20, 10) by I-10, and from
  // (0, 10) by I10 again. The last names no X or Y, so it is a full circle that ends where it
  // began.
  const std::vector<Expected> arcs{{placed(20, 10), placed(10, 10)},
                                   {placed(0, 10), placed(10, 10)},
                                   {placed(0, 10), placed(10, 10)}};
  GCode program;
  program.load_file(merged);
  std::size_t n = 0;
  Eigen::Vector2d start(0, 0);
  for (std::size_t k = 0; k < program.lines_count(); ++k) {
    const Line* line = program.lines(k).as_line();
    if (!line || !line->is_move()) continue;
    const Eigen::Vector2d end(line->current_x, line->current_y);
    if (line->has(Line::I) || line->has(Line::J)) {
      ASSERT_LT(n, arcs.size());
      EXPECT_LT((end - arcs[n].end).norm(), 1e-3) << line->raw();
      const Eigen::Vector2d centre = start + Eigen::Vector2d(line->i().value_or(0), line->j().value_or(0));
      EXPECT_LT((centre - arcs[n].centre).norm(), 1e-3) << line->raw();
      ++n;
    }
    // Updated after straight moves as well, because an arc may follow one and would otherwise get
    // its centre from an outdated start.
    start = end;
  }
  // The check inside the loop catches surplus arcs; this one catches arcs that were dropped or
  // turned into straight moves.
  EXPECT_EQ(n, arcs.size());
  PrintResult printed = print_to_virtualprinter(merged);
  EXPECT_TRUE(printed.ended);
  EXPECT_TRUE(printed.complaints.empty()) << printed.complaints.front();
  EXPECT_EQ(printed.arrived, printed.expected);
}

// ---- the command line ----

TEST(PlaterCli, CommandLineErrorsAreClearAndWriteNothing) {
  const std::string dir = scratch();
  const std::string out = dir + "/out.stl", gout = dir + "/out.gcode";
  const std::string cube = kFixtures + "/cube20_ascii.stl";
  // A folder with a G-code name: the path exists but cannot be read as a file, which is a
  // different failure from a missing one.
  fs::create_directories(dir + "/folder.gcode");
  // The length is given because the text contains a zero byte, where a plain C string would end.
  // It is 6 bytes for the first line, 3 for the escapes and 5 for the space and "junk", 14 in
  // total.
  std::ofstream(dir + "/binary.gcode") << std::string("G1 X1\n\xff\xfe\x00 junk", 14);
  struct Case {
    std::vector<std::string> args;
    // The table expects 2 for a mistake in the command line itself, which also prints the usage,
    // and 1 when the words are understood but a file cannot be loaded, placed or written.
    int status;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2, "say what to plate: stl or gcode."},
           {{"mesh", "-o", out, cube}, 2, "mesh is not a kind of plate"},
           {{"stl", cube}, 2, "name the file to write with -o."},
           {{"stl", "-o", out}, 2, "name at least one file to plate."},
           {{"stl", "-o", out, "--bed", "200", cube}, 2, "--bed takes the bed's width and depth in mm"},
           {{"stl", "-o", out, "--bed", "0x100", cube}, 2, "--bed takes"},
           {{"stl", "-o", out, "--copies", "0", cube}, 2, "--copies takes a whole number from 1 to 1000."},
           {{"stl", "-o", out, "--copies"}, 2, "--copies takes"},
           {{"stl", "-o", out, "--fast", cube}, 2, "\"--fast\" is not an option."},
           {{"gcode", "-o", gout, "--copies", "2", kFixtures + "/cube20_slic3r.gcode"}, 2, "--copies is for STL"},
           {{"stl", "-o", out, dir + "/missing.stl"}, 1, "Could not load " + dir + "/missing.stl: there is no such file."},
           {{"stl", "-o", out, kFixtures + "/cube20_slic3r.gcode"}, 1, "is neither an STL file"},
           {{"stl", "-o", out, "--bed", "30x30", cube, cube}, 1,
            "and does not fit on the bed of 30.0 x 30.0 mm."},
           {{"stl", "-o", dir + "/no/such/folder/out.stl", cube}, 1, "Could not write " + dir + "/no/such/folder/"},
           {{"gcode", "-o", gout, dir + "/missing.gcode"}, 1, "Could not load " + dir + "/missing.gcode: "},
           {{"gcode", "-o", gout, dir + "/folder.gcode"}, 1, "Could not load " + dir + "/folder.gcode: "},
           {{"gcode", "-o", gout, dir + "/binary.gcode"}, 1, "not UTF-8 text"},
           {{"gcode", "-o", gout, "--bed", "20x20", kFixtures + "/cube20_slic3r.gcode"}, 1,
            "does not fit on the bed of 20.0 x 20.0 mm."},
       }) {
    std::vector<std::string> words{kPlater};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Outcome r = run(words);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << line << "\n" << r.output;
    if (c.status == 2) {
      EXPECT_NE(r.output.find("usage: plater stl"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(out)) << line;
    EXPECT_FALSE(fs::exists(gout)) << line;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // The two entries are the folder and the binary file made above. A third would be a leftover,
    // such as a partly written plate or its OpenSCAD companion.
    EXPECT_EQ(left.size(), 2u) << line << ": " << fmt::format("{}", fmt::join(left, ", "));
  }
  Outcome help = run({kPlater, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: plater stl -o PLATE.stl")) << help.output;

  // Copies: every model N times, each under its own name.
  Outcome copies = run({kPlater, "stl", "-o", out, "--copies", "3", cube});
  ASSERT_EQ(copies.status, 0) << copies.output;
  // A cube has 6 faces of 2 triangles, 12 facets, so three copies give 36.
  EXPECT_EQ(admesh(out).facets, 36);
  EXPECT_EQ(read_scad(scad_path_for(out)).size(), 3u);
}
