// The plate floor: placements, the plate's operations, the STL plate's files, the outside
// arranger's command line and output, and the G-code merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "ambrel/base/log.hpp"
#include "ambrel/base/numbers.hpp"
#include "ambrel/model/gcoder.hpp"
#include "ambrel/plate/arranger.hpp"
#include "ambrel/plate/gcode_plate.hpp"
#include "ambrel/plate/plate.hpp"
#include "ambrel/plate/stl_plate.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;
const std::string kCube = kFixtures + "/cube20_ascii.stl";  // 20 mm cube from (0, 0, 0)

// A fresh folder for one test's files, removed when the test ends.
struct Scratch {
  fs::path path;
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() / (std::string("ambrel_plate_") + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Collects log records instead of printing them.
struct CaptureLog {
  std::vector<std::pair<LogLevel, std::string>> records;
  CaptureLog() {
    set_log_sink([this](LogLevel l, std::string_view m) { records.emplace_back(l, std::string(m)); });
  }
  ~CaptureLog() { set_log_sink({}); }
  bool has(LogLevel level, std::string_view start) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& r) { return r.first == level && r.second.starts_with(start); });
  }
};

std::shared_ptr<const stl> cube_mesh(double size = 20, const Vec3& at = Vec3::Zero()) {
  static const stl cube(kCube);
  return std::make_shared<const stl>(cube.scale(Vec3::Constant(size / 20)).translate(at));
}

MeshObject cube_object(double size = 20, const Vec3& at = Vec3::Zero()) {
  return make_mesh_object(cube_mesh(size, at), kCube, Vec3::Zero());
}

std::shared_ptr<GCode> program(std::string text, const Bed& bed = default_build_dimensions) {
  auto g = std::make_shared<GCode>();
  g->prepare_text(std::move(text), get_home_pos(bed));
  return g;
}

// A small sliced-looking program: `layers` layers from 0.2 mm up, 0.2 apart, each a square
// perimeter of 10 mm from (0, 0) with absolute E that the slicer resets at every layer.
std::string layered_program(int layers, bool relative_e = false) {
  std::string text = "G28 ; home\nG90\n";
  text += relative_e ? "M83\n" : "M82\n";
  text += "G92 E0\n";
  for (int l = 0; l < layers; ++l) {
    text += fmt::format("G1 Z{} F7800\nG1 X0 Y0\n", format_number(0.2 * (l + 1)));
    double e = 0;
    for (const char* corner : {"X10 Y0", "X10 Y10", "X0 Y10", "X0 Y0"}) {
      e += 0.5;
      text += fmt::format("G1 {} E{}\n", corner, format_number(relative_e ? 0.5 : e));
    }
    if (!relative_e) text += "G92 E0\n";
  }
  return text;
}

}  // namespace

// ---- placements ----

TEST(PlatedObject, PlacementMatrixTurnsAboutTheBoxCentreAndLeavesOutZeroFactors) {
  struct Case {
    Vec3 offsets;
    double rot;
    Vec3 centeroffset;
    Vec3 point, placed;
  };
  for (const Case& c : {
           Case{Vec3::Zero(), 0, Vec3::Zero(), Vec3(1, 2, 3), Vec3(1, 2, 3)},
           Case{Vec3(100, 50, 1), 0, Vec3::Zero(), Vec3(1, 2, 3), Vec3(101, 52, 4)},
           Case{Vec3::Zero(), 0, Vec3(-10, -10, 0), Vec3(10, 10, 5), Vec3(0, 0, 5)},
           // the corner (0, 0) of a box centred at (10, 10), turned 90° counter-clockwise about
           // that centre and put at (100, 100)
           Case{Vec3(100, 100, 0), 90, Vec3(-10, -10, 0), Vec3(0, 0, 0), Vec3(110, 90, 0)},
           Case{Vec3::Zero(), 180, Vec3::Zero(), Vec3(1, 2, 0), Vec3(-1, -2, 0)},
       }) {
    PlatedObject o;
    o.offsets = c.offsets;
    o.rot = c.rot;
    o.centeroffset = c.centeroffset;
    Vec4 p = o.transformation_matrix() * homogeneous(c.point);
    EXPECT_LT((p.head<3>() - c.placed).norm(), 1e-9) << p.transpose() << " rot " << c.rot;
  }
  EXPECT_EQ(PlatedObject().transformation_matrix(), Mat4::Identity());
}

// ---- the plate ----

TEST(Plate, DisplayNamesAreTheLowerCasedFileNameMadeUnique) {
  Plate<MeshObject> plate;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(plate.add_model("/models/Part.STL", cube_object()));
  EXPECT_EQ(names, (std::vector<std::string>{"part.stl", "part.stl(1)", "part.stl(2)"}));
  EXPECT_EQ(plate.selected_name(), "part.stl(2)");
  // A freed number is taken again, and the suffix always goes on the base name.
  ASSERT_TRUE(plate.select("part.stl(1)"));
  ASSERT_TRUE(plate.delete_selected());
  EXPECT_EQ(plate.add_model("C:\\models\\PART.stl", cube_object()), "part.stl(1)");
  EXPECT_EQ(plate.add_model("part.stl(1)", cube_object()), "part.stl(1)(1)");
  std::vector<std::string> order;
  for (const auto& entry : plate.models()) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"part.stl", "part.stl(2)", "part.stl(1)", "part.stl(1)(1)"}));
}

TEST(Plate, DeleteSelectsTheLastObjectAndEveryOperationNeedsASelection) {
  Plate<MeshObject> plate;
  for (const char* n : {"a.stl", "b.stl", "c.stl"}) plate.add_model(n, cube_object());
  ASSERT_TRUE(plate.select("a.stl"));
  ASSERT_TRUE(plate.delete_selected());
  EXPECT_EQ(plate.selected_name(), "c.stl");  // not the neighbour b.stl
  ASSERT_TRUE(plate.delete_selected());
  EXPECT_EQ(plate.selected_name(), "b.stl");
  ASSERT_TRUE(plate.delete_selected());
  EXPECT_TRUE(plate.empty());
  EXPECT_FALSE(plate.selected_name());
  EXPECT_FALSE(plate.select("a.stl"));
  EXPECT_FALSE(plate.move_shape(1, 1));
  EXPECT_FALSE(plate.rotate_shape(5));
  EXPECT_FALSE(plate.center());
  EXPECT_FALSE(plate.snap());
  EXPECT_FALSE(plate.delete_selected());
  plate.add_model("d.stl", cube_object());
  plate.clear();
  EXPECT_TRUE(plate.empty());
  EXPECT_FALSE(plate.selected());
}

TEST(Plate, MoveRotateSnapAndCentreChangeOnlyTheSelectedObject) {
  Plate<MeshObject> plate;                                     // 200 x 200 bed
  plate.add_model("low.stl", cube_object(20, Vec3(0, 0, 4)));  // lowest point at z = 4
  plate.add_model("other.stl", cube_object());
  ASSERT_TRUE(plate.select("low.stl"));
  ASSERT_TRUE(plate.snap());
  EXPECT_EQ(plate.selected()->offsets.z(), -4);
  ASSERT_TRUE(plate.center());
  EXPECT_EQ(plate.selected()->offsets, Vec3(100, 100, -4));
  ASSERT_TRUE(plate.move_shape(2.5, -1));
  ASSERT_TRUE(plate.rotate_shape(5));
  ASSERT_TRUE(plate.rotate_shape(5));
  EXPECT_EQ(plate.selected()->offsets, Vec3(102.5, 99, -4));
  EXPECT_EQ(plate.selected()->rot, 10);
  EXPECT_EQ(plate.find("other.stl")->offsets, Vec3::Zero());
  EXPECT_EQ(plate.find("other.stl")->rot, 0);

  Plate<MeshObject> shifted(parse_build_dimensions("300x200x100-50+10"));
  shifted.add_model("a.stl", cube_object());
  ASSERT_TRUE(shifted.center());
  EXPECT_EQ(shifted.selected()->offsets, Vec3(100, 110, 0));
}

TEST(Plate, AutoplateCentresOneObjectAndPutsASmallerOneTwoMillimetresBeyond) {
  Plate<MeshObject> plate;
  plate.add_model("big.stl", cube_object(20));
  plate.find("big.stl")->offsets.z() = 3;
  plate.find("big.stl")->rot = 30;
  plate.autoplate();
  EXPECT_EQ(plate.find("big.stl")->offsets, Vec3(100, 100, 3));  // lift and turn kept
  EXPECT_EQ(plate.find("big.stl")->rot, 30);

  plate.add_model("small.stl", cube_object(10));
  plate.autoplate();
  EXPECT_EQ(plate.find("big.stl")->offsets, Vec3(100, 100, 3));
  // A square outline: the smaller goes to the side of smaller y, its edge 2 mm from the larger's.
  const Vec3& small = plate.find("small.stl")->offsets;
  EXPECT_NEAR(small.x(), 100, 1e-6);
  EXPECT_NEAR(small.y(), 100 - 10 - kAutoplatePadding - 5, 1e-6);
}

TEST(Plate, WorkFileNamesRepeatAfterTenThousandSeconds) {
  Scratch dir;
  const std::string folder = dir / "tempstl";
  auto at = [](long long s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  EXPECT_EQ(work_file_path(folder, ".stl", at(1234567)), folder + "/4567.stl");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(work_file_path(folder, ".gcode", at(14567)), folder + "/4567.gcode");
  EXPECT_EQ(work_file_path(folder, ".stl", at(20000)), folder + "/0.stl");
  EXPECT_THROW(work_file_path(kCube + "/sub", ".stl"), PlateError);  // a file stands in the way
}

// ---- the STL plate ----

TEST(StlPlate, LoadingAPathAgainSharesTheMeshAndReplacingChangesOnlyOneCopy) {
  Plate<MeshObject> plate;
  const std::string first = *load_stl(plate, kCube);
  plate.find(first)->offsets = Vec3(50, 60, 0);
  plate.find(first)->rot = 15;
  const std::string second = *load_stl(plate, kCube);
  EXPECT_EQ(second, "cube20_ascii.stl(1)");
  const MeshObject &a = *plate.find(first), &b = *plate.find(second);
  EXPECT_EQ(a.mesh, b.mesh);
  EXPECT_EQ(b.offsets, a.offsets);
  EXPECT_EQ(b.rot, 15);
  EXPECT_EQ(b.centeroffset, Vec3(-10, -10, 0));
  EXPECT_EQ(b.dims, (stl::Box{0, 20, 0, 20, 0, 20}));

  MeshObject cut = *plate.find(second);
  cut.mesh = std::make_shared<const stl>(cut.mesh->cut(2, 1, 10));
  ASSERT_TRUE(plate.replace(second, cut));
  EXPECT_EQ(plate.find(first)->mesh->facets().size(), 12u);
  EXPECT_NE(plate.find(second)->mesh, plate.find(first)->mesh);
  CaptureLog log;
  EXPECT_FALSE(load_stl(plate, kFixtures + "/missing.stl"));
  EXPECT_TRUE(log.has(LogLevel::error, "Couldn't load non-existing file " + kFixtures + "/missing.stl"));
  Scratch dir;
  std::ofstream(dir / "bad.stl") << "solid x\nfacet normal 0 0 nope\n";
  EXPECT_THROW(load_stl(plate, dir / "bad.stl"), StlError);
  EXPECT_EQ(plate.size(), 2u);
}

TEST(StlPlate, ExportWritesTheMergedMeshInBedCoordinatesAndThePlateFile) {
  Scratch dir;
  Plate<MeshObject> plate;
  load_stl(plate, kCube);
  load_stl(plate, kFixtures + "/cube20_binary.stl");
  MeshObject& turned = *plate.find("cube20_binary.stl");
  turned.offsets = Vec3(50, 60, 1);
  turned.rot = 90;
  plate.find("cube20_ascii.stl")->offsets = Vec3(100, 100, 0);

  CaptureLog log;
  const std::string path = dir / "plate.stl";
  export_stl_plate(plate.objects<MeshObject>(), path);
  EXPECT_TRUE(log.has(LogLevel::info, "Wrote plate to " + path));

  EXPECT_EQ(scad_path_for(path), dir / "plate_stl.scad");
  EXPECT_EQ(scad_path_for("a.b.stl"), "a_b_stl.scad");
  EXPECT_EQ(
      lines_of(slurp(dir / "plate_stl.scad")),
      (std::vector<std::string>{
          "translate([100.0, 100.0, 0.0])rotate([0, 0, 0.0])translate([-10.0, -10.0, 0.0])import(\"" + kCube + "\");",
          "translate([50.0, 60.0, 1.0])rotate([0, 0, 90.0])translate([-10.0, -10.0, 0.0])import(\"" + kFixtures +
              "/cube20_binary.stl\");"}));

  stl merged(path);
  ASSERT_EQ(merged.facets().size(), 24u);
  std::vector<Facet> second(merged.facets().begin() + 12, merged.facets().end());
  stl::Box box = stl(second, "").dims();
  // The turned cube spans x 40..60, y 50..70 and stands 1 mm above the bed.
  stl::Box expected{40, 60, 50, 70, 1, 21};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(box[k], expected[k], 1e-4) << k;
  // Its corner (0, 0, 0) went round the centre (10, 10) to the corner (20, 0), at (60, 50, 1).
  bool found = false;
  for (const Facet& f : second)
    for (const Vec3& v : f.vertices) found = found || (v - Vec3(60, 50, 1)).norm() < 1e-4;
  EXPECT_TRUE(found);
  EXPECT_EQ(stl(std::vector<Facet>(merged.facets().begin(), merged.facets().begin() + 12), "").dims(),
            (stl::Box{90, 110, 90, 110, 0, 20}));
}

TEST(StlPlate, APlateFileReadsBackWithTheSameObjectsAndPlaces) {
  Scratch dir;
  Plate<MeshObject> plate;
  load_stl(plate, kCube);
  load_stl(plate, kCube);
  load_stl(plate, kFixtures + "/cube20_binary.stl");
  double x = 20;
  for (const auto& entry : plate.models()) {
    MeshObject& o = *plate.find(entry.first);
    o.offsets = Vec3(x, 0.1 * x, x / 3);  // numbers that need every digit to come back
    o.rot = -x * 1.5;
    x += 45.25;
  }
  const std::string path = dir / "plate.stl";
  export_stl_plate(plate.objects<MeshObject>(), path);

  Plate<MeshObject> back;
  EXPECT_EQ(load_scad(back, dir / "plate_stl.scad"),
            (std::vector<std::string>{"cube20_ascii.stl", "cube20_ascii.stl(1)", "cube20_binary.stl"}));
  ASSERT_EQ(back.size(), plate.size());
  auto a = plate.objects(), b = back.objects();
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i]->filename, a[i]->filename);
    EXPECT_EQ(b[i]->offsets, a[i]->offsets);
    EXPECT_EQ(b[i]->rot, a[i]->rot);
    EXPECT_EQ(b[i]->centeroffset, a[i]->centeroffset);
    EXPECT_EQ(b[i]->mesh->facets().size(), 12u);
  }
}

TEST(StlPlate, PlateFileNamesAreFoundFromItsFolderAndAnyNameSurvives) {
  Scratch dir;
  fs::create_directories(dir.path / "models");
  fs::copy_file(kCube, dir / "models/cube.stl");
  {
    std::ofstream out(dir / "plate.scad");
    out << "// a plate of stl files\n"
        << "$fn = 32;\n"
        << "translate ( [ 1 , 2 , 3 ] ) rotate([0, 0, 45]) translate([0, 0, 0]) import(\"models/cube.stl\")\r\n"
        << "translate([4, 5])rotate(30)import(\"" << dir / "models/cube.stl"
        << "\");\n";
  }
  auto placements = read_scad(dir / "plate.scad");
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0].filename, "models/cube.stl");
  EXPECT_EQ(placements[0].path, dir / "models/cube.stl");
  EXPECT_EQ(placements[0].offsets, Vec3(1, 2, 3));
  EXPECT_EQ(placements[0].rot, 45);
  EXPECT_EQ(placements[0].line, 3);
  EXPECT_EQ(placements[1].path, dir / "models/cube.stl");  // an absolute name as it stands
  EXPECT_EQ(placements[1].offsets, Vec3(4, 5, 0));
  EXPECT_EQ(placements[1].rot, 30);
  Plate<MeshObject> plate;
  EXPECT_EQ(load_scad(plate, dir / "plate.scad"), (std::vector<std::string>{"cube.stl", "cube.stl(1)"}));
  EXPECT_EQ(plate.find("cube.stl")->filename, dir / "models/cube.stl");
  // The fixture's OpenSCAD source names no STL file: nothing to place.
  EXPECT_TRUE(read_scad(kFixtures + "/cube20.scad").empty());

  // Names with quotes, backslashes, semicolons and line breaks come back as they were.
  for (const char* name :
       {"we\"ird\\name.stl", "C:\\models\\part.stl", "a;b.stl", "two\nlines.stl", "$(rm -rf x).stl"}) {
    PlatedObject o;
    o.filename = name;
    o.offsets = Vec3(1.5, 2, 0);
    auto read = parse_scad(scad_line(o), "");
    ASSERT_EQ(read.size(), 1u) << name;
    EXPECT_EQ(read[0].filename, name);
    EXPECT_EQ(read[0].offsets, o.offsets);
  }
}

TEST(StlPlate, PlateFileLinesThatAreNotLiteralPlacementsAreRefused) {
  const std::string tail = "rotate([0, 0, 0])translate([0, 0, 0])import(\"a.stl\");";
  for (const std::string& bad : std::vector<std::string>{
           "translate([1+2, 0, 0])" + tail,      // an expression
           "translate([cos(30), 0, 0])" + tail,  // a function call
           "translate([x, 0, 0])" + tail,        // a variable
           std::string("translate([0, 0, 0])rotate([0, 0, 0])import(str(\"a\", \".stl\"));"),
           std::string("import(\"a.stl\");"),                        // no placement
           std::string("translate([0, 0, 0])import(\"a.stl\");"),    // no rotate
           "translate([0, 0, 0])" + tail + " system(\"rm\");",       // more after the end
           "scale([2, 2, 2])translate([0, 0, 0])" + tail,            // a call we do not honour
           "translate([0, 0, 0, 0])" + tail,                         // four numbers
           "translate([0, 0, 0])rotate([0, 0, 0])import(\"a.stl);",  // unclosed name
           "translate([0, 0, 0])rotate([0, 0, 0])import(a.stl);",    // unquoted name
           "translate([1e999, 0, 0])" + tail,                        // not a finite number
       }) {
    try {
      parse_scad("// plate\n" + bad + "\n", "", "plate.scad");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const PlateError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Line 2 of plate.scad is not an object placement: ")) << e.what();
    }
  }
  // A bad line anywhere loads nothing.
  Scratch dir;
  {
    std::ofstream out(dir / "plate.scad");
    out << "translate([0, 0, 0])rotate([0, 0, 0])translate([0, 0, 0])import(\"" << kCube << "\");\n"
        << "translate([1+2, 0, 0])" << tail << "\n";
  }
  Plate<MeshObject> plate;
  EXPECT_THROW(load_scad(plate, dir / "plate.scad"), PlateError);
  EXPECT_TRUE(plate.empty());
  EXPECT_THROW(read_scad(dir / "missing.scad"), PlateError);
}

// ---- the outside arranger ----

TEST(Arranger, CommandLineIsAWordListWithWholeMillimetres) {
  Bed bed = parse_build_dimensions("200.9x150.2x100");
  EXPECT_EQ(simarrange_arguments("/opt/sim arrange", bed, {"/m/a b.stl", "c.stl"}),
            (std::vector<std::string>{"/opt/sim arrange", "--dryrun", "-m", "-x", "200", "-y", "150", "/m/a b.stl",
                                      "c.stl"}));
}

TEST(Arranger, OutputGrammar) {
  using Files = std::vector<ArrangedFile>;
  struct Case {
    std::string output;
    Files files;
    bool full = false;
  };
  for (const Case& c : {
           Case{"", {}},
           Case{"File: a.stl minx: 10, miny: 20, minrot: 90\n", {{"a.stl", 10, 20, 90}}},
           Case{"Reading models\nGenerating plate 0\nFile: a.stl minx: 10, miny: 20, minrot: 90  \r\n"
                "File: /m/my part.stl minx: 0, miny: 7, minrot: 0",
                {{"a.stl", 10, 20, 90}, {"/m/my part.stl", 0, 7, 0}}},
           // a name may itself hold the words of the grammar
           Case{"File: x minx: 1.stl minx: 3, miny: 4, minrot: 5", {{"x minx: 1.stl", 3, 4, 5}}},
           Case{"File: a.stl minx: 1, miny: 2, minrot: 3 (best)", {{"a.stl", 1, 2, 3}}},
           Case{"File: a.stl minx: 1, miny: 2, minrot: 3\nGenerating plate 1\nFile: b.stl minx: 1, miny: 2, minrot: 3\n"
                "File: broken",
                {{"a.stl", 1, 2, 3}},
                true},
       }) {
    ArrangerOutput out = parse_simarrange_output(c.output);
    EXPECT_EQ(out.files, c.files) << c.output;
    EXPECT_EQ(out.plate_full, c.full) << c.output;
  }
  for (const char* bad : {
           "File: a.stl minx: -10, miny: 20, minrot: 90",  // not digits
           "File: a.stl minx: 10, miny: 20",               // cut short
           " File: a.stl minx: 1, miny: 2, minrot: 3",     // not at the start
           "File: a.stl minx: 1.5, miny: 2, minrot: 3",
           "File:a.stl minx: 1, miny: 2, minrot: 3",
           "File: a.stl minx: 99999999999999999999, miny: 2, minrot: 3",
           "Generating plate one",
       }) {
    try {
      parse_simarrange_output(std::string("Generating plate 0\n") + bad +
                              "\nFile: b.stl minx: 1, miny: 2, minrot: 3\n");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const PlateError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Line 2 of the arranger's output cannot be read")) << e.what();
    }
  }
}

TEST(Arranger, PlacementsGoToTheFirstUnplacedObjectOfThatFile) {
  Bed bed = parse_build_dimensions("200x200x100-100-50");
  std::vector<PlatedObject> objects(3);
  objects[0].filename = objects[1].filename = "a.stl";
  objects[2].filename = "b.stl";
  objects[2].offsets = Vec3(7, 8, 9);
  std::vector<PlatedObject*> ptrs{&objects[0], &objects[1], &objects[2]};
  CaptureLog log;
  apply_simarrange(parse_simarrange_output("File: a.stl minx: 10, miny: 20, minrot: 90\n"
                                           "File: a.stl minx: 30, miny: 40, minrot: 0\n"
                                           "File: a.stl minx: 50, miny: 60, minrot: 0\n"
                                           "Generating plate 1\n"),
                   ptrs, bed);
  EXPECT_EQ(objects[0].offsets, Vec3(-90, -30, 0));
  EXPECT_EQ(objects[0].rot, -90);
  EXPECT_EQ(objects[1].offsets, Vec3(-70, -10, 0));
  EXPECT_EQ(objects[2].offsets, Vec3(7, 8, 9));  // not named: stays
  EXPECT_TRUE(log.has(LogLevel::error, "Plate full, please remove some objects"));
}

TEST(Arranger, RunsTheProgramAndFallsBackToThePackerWhenItFails) {
  Scratch dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // The fake arranger places the file named last (after the seven fixed words) and checks the
  // bed size it was given.
  const std::string good = script("good",
                                  "[ \"$1 $2 $3 $4 $5 $6\" = \"--dryrun -m -x 200 -y 200\" ] || exit 3\n"
                                  "echo \"Generating plate 0\"\necho \"File: $7 minx: 5, miny: 6, minrot: 90\"\n");
  const std::string failing = script("failing", "echo 'File: x'\nexit 0\n");
  const std::string status = script("status", "exit 2\n");
  const std::string slow = script("slow", "exec sleep 20\n");

  struct Case {
    std::string program;
    std::string warning;  // empty: the arranger placed the object
  };
  for (const Case& c : {Case{good, ""}, Case{dir / "missing", "Failed to use simarrange for plating"},
                        Case{failing, "Failed to use simarrange for plating"},
                        Case{status,
                             "Failed to use simarrange for plating, falling back to the standard method. "
                             "The error was: simarrange failed"},
                        Case{slow, "Failed to use simarrange for plating"}}) {
    Plate<MeshObject> plate;
    load_stl(plate, kCube);
    CaptureLog log;
    auto started = std::chrono::steady_clock::now();
    autoplate(plate, c.program, std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.program;
    const MeshObject& o = *plate.find("cube20_ascii.stl");
    EXPECT_TRUE(log.has(LogLevel::info, "Autoplating using simarrange")) << c.program;
    if (c.warning.empty()) {
      EXPECT_EQ(o.offsets, Vec3(5, 6, 0)) << c.program;
      EXPECT_EQ(o.rot, -90);
    } else {
      EXPECT_TRUE(log.has(LogLevel::warning, c.warning)) << c.program;
      EXPECT_EQ(o.offsets, Vec3(100, 100, 0)) << c.program;  // the packer's place
    }
  }
}

// ---- the G-code merge ----

TEST(GcodePlate, ExtrusionOnly) {
  for (auto [text, only] : std::vector<std::pair<const char*, bool>>{{"G92 E0", true},
                                                                     {"G1 E-2 F2400", true},
                                                                     {"G92 X0 E0", false},
                                                                     {"G92 Z1", false},
                                                                     {"G92", false},
                                                                     {"G1 X1 Y2 E3", false},
                                                                     {"M104 S200", false}}) {
    ParsedLine p(text);
    EXPECT_EQ(extrusion_only(p.line), only) << text;
  }
}

TEST(GcodePlate, RewriteGlineTurnsMovesAboutTheObjectCentre) {
  // The object's box is centred at (10, 10); it is turned by 90° (cos 0, sin 1).
  const Vec3 c(-10, -10, 0);
  struct Case {
    const char* line;
    const char* rewritten;
  };
  const std::vector<Case> cases{
      {"G90", "G90"},
      {"G1 X20 Y10 E1.5 ; wall", "G1 X10.0000 Y20.0000 E1.5"},  // E kept, comment gone
      {"G1 X20 F1200", "G1 X10.0000 F1200 Y20.0000"},           // gains its Y word
      {"G1 Z0.3 F7800", "G1 Z0.3 F7800"},                       // no X, no Y: unchanged
      {"M104 S200 ; X1", "M104 S200 ; X1"},                     // not a move
      {"G1 E-2 F2400", "G1 E-2 F2400"},
      {"g1 x20 y10", "g1 X10.0000 Y20.0000"},
      {"G0 X 0 Y 20", "G0 X0.0000 Y0.0000"},  // from (0, 20): turned to (0, 0)
      {"G91", "G91"},
      {"G1 X10 Y0 E1", "G1 X0.0000 Y10.0000 E1"},  // relative: only the direction turns
      {"G1 Y5 ; up", "G1 Y0.0000 X-5.0000"},
      {"G90", "G90"},
      {"G2 X20 Y10 I5", "G2 X10.0000 Y20.0000 I0.0000 J5.0000"},  // the arc centre turns too
  };
  std::string text;
  for (const Case& k : cases) text += std::string(k.line) + "\n";
  auto g = program(text);
  ASSERT_EQ(g->lines_count(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(rewrite_gline(c, *g->lines(k).as_line(), 0, 1), cases[k].rewritten) << cases[k].line;
}

TEST(GcodePlate, AnObjectAtItsOwnPlaceIsWrittenUnchangedBehindTheShift) {
  const std::string text = layered_program(2);
  GcodeObject o = make_gcode_object(program(text), "square.gcode", default_build_dimensions);
  EXPECT_EQ(o.centeroffset, Vec3(-5, -5, 0));
  o.offsets = -o.centeroffset;
  std::vector<std::string> merged = lines_of(combine_gcode({&o}, default_build_dimensions));
  std::vector<std::string> expected{"; 0.000000 0.000000 0.000000", "; GCodePlater: Model 0 Layer 0 at Z = 0.2", "G90",
                                    "G92 X0.00000 Y0.00000 Z0.00000", "G92 E0.00000"};
  std::vector<std::string> source = lines_of(text);
  const std::size_t first_layer = 4 + 6 + 1;  // the start and the first layer, without G28
  ASSERT_GT(merged.size(), expected.size() + first_layer);
  EXPECT_EQ(std::vector<std::string>(merged.begin(), merged.begin() + 5), expected);
  EXPECT_EQ(std::vector<std::string>(merged.begin() + 5, merged.begin() + 5 + first_layer - 1),
            std::vector<std::string>(source.begin() + 1, source.begin() + first_layer));
  // The second layer starts where the first left the head, with its E.
  EXPECT_EQ(merged[5 + first_layer - 1], "; 0.000000 0.000000 0.200000");
  EXPECT_EQ(merged[5 + first_layer + 2], "G92 X0.00000 Y0.00000 Z0.20000");
  EXPECT_EQ(merged[5 + first_layer + 3], "G92 E0.00000");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "G28 ; home"), 0);
}

TEST(GcodePlate, AnObjectsHomingAndFrameShiftsAreLeftOutButItsExtruderResetsKept) {
  const std::string text = "G28 X0\nG1 Z0.2\nG1 X1 Y1 E1\nG92 X0 Y0 E0\nG92\nG92 E0\nG1 X2 Y2 E1\n";
  GcodeObject o = make_gcode_object(program(text), "shifts.gcode", default_build_dimensions);
  std::vector<std::string> merged = lines_of(combine_gcode({&o}, default_build_dimensions));
  std::vector<std::string> body(merged.begin() + 5, merged.end());
  EXPECT_EQ(body, (std::vector<std::string>{"G1 Z0.2", "G1 X1 Y1 E1", "G92 E0.0", "G92 E0", "G1 X2 Y2 E1"}));
}

TEST(GcodePlate, LayersInterleaveByHeightWithTiesByTheLowerObject) {
  const Bed bed = default_build_dimensions;
  GcodeObject tall = make_gcode_object(program(layered_program(5)), "tall.gcode", bed);
  GcodeObject low = make_gcode_object(program(layered_program(2)), "low.gcode", bed);
  GcodeObject lifted = make_gcode_object(program(layered_program(2)), "lifted.gcode", bed);
  lifted.offsets.z() = 1;
  auto headers = [](const std::string& merged) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(merged))
      if (line.starts_with("; GCodePlater: ")) out.push_back(line.substr(15));
    return out;
  };
  // The layer heights as the programs write them, plus a lift.
  auto h = [](int model, int layer, double lift = 0) {
    return fmt::format("Model {} Layer {} at Z = {}", model, layer, format_number(0.2 * (layer + 1) + lift));
  };
  // The plate order is tall, low: sorted by zmax, low becomes model 0 and goes first on a tie.
  EXPECT_EQ(headers(combine_gcode({&tall, &low}, bed)),
            (std::vector<std::string>{h(0, 0), h(1, 0), h(0, 1), h(1, 1), h(1, 2), h(1, 3), h(1, 4)}));
  // A lifted object's layers sort 1 mm higher (its zmax, the program's own, still makes it
  // model 0), and its shift lowers its Z by 1 mm.
  std::string merged = combine_gcode({&tall, &lifted}, bed);
  EXPECT_EQ(headers(merged),
            (std::vector<std::string>{h(1, 0), h(1, 1), h(1, 2), h(1, 3), h(1, 4), h(0, 0, 1), h(0, 1, 1)}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(merged, m, std::regex(h(0, 0, 1) + "\nG90\nG92 X[-0-9.]+ Y[-0-9.]+ Z([-0-9.]+)")));
  // The head stood at Z 1.0, tall's last layer: 1.0 - 1 in the lifted object's frame.
  EXPECT_EQ(m[1].str(), fmt::format("{:.5f}", 0.2 * 5 - 1));
}

TEST(GcodePlate, OnlyTheLastLayersEndCodeIsWritten) {
  const Bed bed = default_build_dimensions;
  const std::string end = "G1 E-1 F2400\nM104 S0 ; heater off\nM84\n";
  GcodeObject tall = make_gcode_object(program(layered_program(3) + end), "tall.gcode", bed);
  GcodeObject low = make_gcode_object(program(layered_program(1) + end), "low.gcode", bed);
  std::vector<std::string> merged = lines_of(combine_gcode({&tall, &low}, bed));
  ASSERT_GE(merged.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(merged.end() - 3, merged.end()),
            (std::vector<std::string>{"G1 E-1 F2400", "M104 S0 ; heater off", "M84"}));
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "M84"), 1);
  // low's only layer still prints all of its extrusion, up to its last extruding move.
  auto low_layer = std::find(merged.begin(), merged.end(), "; GCodePlater: Model 0 Layer 0 at Z = 0.2");
  auto next =
      std::find_if(low_layer + 1, merged.end(), [](const std::string& l) { return l.starts_with("; GCodePlater"); });
  ASSERT_NE(next, merged.end());
  EXPECT_EQ(*(next - 2), "G1 X0 Y0 E2.0");  // then the position comment of the next layer
}

TEST(GcodePlate, RelativeExtrusionAndToolsComeBackForEachLayer) {
  const Bed bed = default_build_dimensions;
  GcodeObject rel = make_gcode_object(program(layered_program(2, true)), "rel.gcode", bed);
  GcodeObject tool = make_gcode_object(program("T1\n" + layered_program(2)), "tool.gcode", bed);
  tool.offsets.x() = 50;
  std::vector<std::string> merged = lines_of(combine_gcode({&rel, &tool}, bed));
  std::vector<std::size_t> headers;
  for (std::size_t k = 0; k < merged.size(); ++k)
    if (merged[k].starts_with("; GCodePlater: ")) headers.push_back(k);
  ASSERT_EQ(headers.size(), 4u);
  // model 0 (rel) layer 1: G90 would leave E absolute, so M83 follows; the tool is back to 0
  EXPECT_EQ(merged[headers[2] + 1], "G90");
  EXPECT_EQ(merged[headers[2] + 2], "M83");
  EXPECT_EQ(merged[headers[2] + 3], "T0");
  // model 1 (tool) layer 1: G90 already made E absolute; its own tool
  EXPECT_EQ(merged[headers[3] + 1], "G90");
  EXPECT_EQ(merged[headers[3] + 2], "T1");
  EXPECT_TRUE(merged[headers[3] + 3].starts_with("G92 X")) << merged[headers[3] + 3];
}

TEST(GcodePlate, MergingTwoSlicedFilesInterleavesLayersPlacesThemAndContinuesE) {
  Scratch dir;
  const Bed bed = default_build_dimensions;
  GcodeObject a = load_gcode_object(kFixtures + "/cube20_slic3r.gcode", bed);
  GcodeObject b = load_gcode_object(kFixtures + "/cube20_prusaslicer.gcode", bed);
  a.offsets = Vec3(60, 100, 0);
  b.offsets = Vec3(140, 100, 0);
  CaptureLog log;
  const std::string path = dir / "merged.gcode";
  export_combined({&a, &b}, bed, path);
  EXPECT_TRUE(log.has(LogLevel::info, "Exported merged G-Codes to " + path));
  const std::string text = slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  // Which object is model 0: the one with the lower zmax (plate order on a tie).
  const bool a_first = a.dims[5] <= b.dims[5];
  const GcodeObject* model[2] = {a_first ? &a : &b, a_first ? &b : &a};

  const std::regex header("; GCodePlater: Model ([01]) Layer ([0-9]+) at Z = (.*)");
  std::vector<std::string> lines = lines_of(text);
  double last_z = -1;
  int last_model = -1;
  std::size_t next_layer[2] = {0, 0};
  std::size_t switches = 0;
  // E as the object's own lines left it (absolute E): the next layer's shift must restore it.
  std::optional<double> object_e[2];
  int current = -1;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      int i = std::stoi(m[1]);
      std::size_t j = std::stoul(m[2]);
      double z = std::stod(m[3]);
      EXPECT_GE(z, last_z) << line;
      if (z == last_z) {
        EXPECT_GT(i, last_model) << line;
      }
      // every layer with a height, in order
      while (next_layer[i] < model[i]->gcode->all_layers.size() && !model[i]->gcode->all_layers[next_layer[i]].z)
        ++next_layer[i];
      EXPECT_EQ(j, next_layer[i]++) << line;
      EXPECT_DOUBLE_EQ(z, *model[i]->gcode->all_layers[j].z);
      if (i != current) ++switches;
      current = i;
      last_z = z;
      last_model = i;
      ASSERT_LT(k + 3, lines.size());
      EXPECT_EQ(lines[k + 1], "G90");
      EXPECT_TRUE(lines[k + 2].starts_with("G92 X")) << lines[k + 2];
      EXPECT_EQ(lines[k + 3], fmt::format("G92 E{:.5f}", object_e[i].value_or(0))) << line;
      k += 3;
      continue;
    }
    if (line.starts_with("; ") && (current < 0 || std::regex_match(lines[k + 1], header)))
      continue;  // the position comment before each layer
    ASSERT_GE(current, 0) << "a line before the first layer: " << line;
    ParsedLine p(line);
    EXPECT_NE(p.line.code, CommandCode::G28) << line;
    if (p.line.code == CommandCode::G92) {
      EXPECT_TRUE(extrusion_only(p.line)) << line;
    }
    if (auto e = p.line.e(); e && (p.line.is_move() || p.line.code == CommandCode::G92)) object_e[current] = *e;
  }
  for (int i = 0; i < 2; ++i) {
    const auto& layers = model[i]->gcode->all_layers;
    EXPECT_EQ(next_layer[i], std::count_if(layers.begin(), layers.end(), [](const Layer& l) { return l.z; })) << i;
  }
  EXPECT_GT(switches, 100u);  // about 68 layers each, taken in turn

  // Read back by the program model, the merged file prints each cube at its place: the shifts
  // put each object's box centre on its offsets.
  GCode merged;
  merged.load_file(path);
  auto width = [](const GcodeObject* o) { return o->dims[1] - o->dims[0]; };
  EXPECT_NEAR(*merged.xmin, 60 - width(&a) / 2, 1e-3);
  EXPECT_NEAR(*merged.xmax, 140 + width(&b) / 2, 1e-3);
  EXPECT_NEAR(*merged.ymin, 100 - std::max(a.dims[3] - a.dims[2], b.dims[3] - b.dims[2]) / 2, 1e-3);
  // Both objects' filament counts on: all of it.
  EXPECT_NEAR(*merged.filament_length, *a.gcode->filament_length + *b.gcode->filament_length, 1e-3);
  // One end code, the last object's, ends the file: heaters off once, after every layer.
  const auto last_header = text.rfind("; GCodePlater: ");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("M104 S0"); }),
            1);
  EXPECT_GT(text.find("\nM104 S0"), last_header);
  EXPECT_GT(text.find("\nM84"), last_header);

  // The work file goes to the folder given, under the time-based name.
  const std::string work = write_gcode_work_file({&a, &b}, bed, dir / "tempgcode");
  const std::string folder = dir / "tempgcode";
  ASSERT_TRUE(work.starts_with(folder + "/") && work.ends_with(".gcode")) << work;
  const std::string number = work.substr(folder.size() + 1, work.size() - folder.size() - 7);
  EXPECT_TRUE(std::regex_match(number, std::regex("[0-9]{1,4}"))) << work;
  EXPECT_EQ(slurp(work), text);
}
