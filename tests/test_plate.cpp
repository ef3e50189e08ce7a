// The plate floor: placements, the plate's operations, the STL plate's files, the outside
// arranger's command line and output, and the G-code merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <numbers>
#include <optional>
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
#include "mesh_fixture.hpp"

using namespace ambrel;
namespace fs = std::filesystem;
using mesh_test::Scratch;
using mesh_test::slurp;

namespace {

const std::string kFixtures = AMBREL_FIXTURES;
const std::string kCube = kFixtures + "/cube20_ascii.stl";  // 20 mm cube from (0, 0, 0)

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

// The merged lines from the first layer's position comment on (the start block cut off), and
// the start block alone.
std::vector<std::string> after_start(const std::vector<std::string>& merged) {
  auto header = std::find_if(merged.begin(), merged.end(),
                             [](const std::string& l) { return l.starts_with("; GCodePlater: Model"); });
  return {header == merged.begin() ? header : header - 1, merged.end()};
}
std::vector<std::string> start_block(const std::vector<std::string>& merged) {
  auto header = std::find_if(merged.begin(), merged.end(),
                             [](const std::string& l) { return l.starts_with("; GCodePlater: Model"); });
  return {merged.begin(), header == merged.begin() ? header : header - 1};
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
  mesh_test::expect_same_places(b, a);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i]->mesh->facets().size(), 12u);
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
  const std::vector<std::string> all = lines_of(combine_gcode({&o}, default_build_dimensions));
  // The start code, homing included, goes first as it stands; the layers follow behind the shift.
  EXPECT_EQ(start_block(all), (std::vector<std::string>{"G28 ; home", "G90", "M82", "G92 E0"}));
  std::vector<std::string> merged = after_start(all);
  std::vector<std::string> expected{"; 0.000000 0.000000 0.000000", "; GCodePlater: Model 0 Layer 0 at Z = 0.2", "G90",
                                    "G92 X0.00000 Y0.00000 Z0.00000", "G92 E0.00000"};
  std::vector<std::string> source = lines_of(text);
  const std::size_t first_layer = 4 + 6 + 1;  // the start and the first layer
  ASSERT_GT(merged.size(), expected.size() + first_layer);
  EXPECT_EQ(std::vector<std::string>(merged.begin(), merged.begin() + 5), expected);
  EXPECT_EQ(std::vector<std::string>(merged.begin() + 5, merged.begin() + 5 + first_layer - 4),
            std::vector<std::string>(source.begin() + 4, source.begin() + first_layer));
  // The second layer starts where the first left the head, with its E.
  EXPECT_EQ(merged[5 + first_layer - 4], "; 0.000000 0.000000 0.200000");
  EXPECT_EQ(merged[5 + first_layer - 1], "G92 X0.00000 Y0.00000 Z0.20000");
  EXPECT_EQ(merged[5 + first_layer], "G92 E0.00000");
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "G28 ; home"), 0);
}

TEST(GcodePlate, AnObjectsHomingAndFrameShiftsAreLeftOutButItsExtruderResetsKept) {
  const std::string text = "G28 X0\nG1 Z0.2\nG1 X1 Y1 E1\nG92 X0 Y0 E0\nG92\nG92 E0\nG1 X2 Y2 E1\n";
  GcodeObject o = make_gcode_object(program(text), "shifts.gcode", default_build_dimensions);
  std::vector<std::string> merged = after_start(lines_of(combine_gcode({&o}, default_build_dimensions)));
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
    if (line == kEndMarker) break;  // the end block, in machine coordinates
    if (current < 0) continue;      // the start block
    if (line.starts_with("; ") && std::regex_match(lines[k + 1], header))
      continue;  // the position comment before each layer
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

  // A work file goes to the folder given under a name of its own, every time a new one.
  const std::string folder = dir.path.string();
  const std::string work = write_gcode_work_file({&a, &b}, bed, folder);
  const std::string again = write_gcode_work_file({&a, &b}, bed, folder);
  ASSERT_TRUE(work.starts_with(folder + "/plate-") && work.ends_with(".gcode")) << work;
  EXPECT_NE(work, again);
  EXPECT_EQ(slurp(work), text);
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(remove_work_file(work));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(remove_work_file(again));
}

// ---- work files, fit, start and end blocks, turned arcs, picking, cutting, failed writes ----

namespace {

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

fs::perms mode_of(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

// A program whose start code heats to the temperatures given, then `layers` layers.
std::string heated_program(int hotend, int bed, int layers) {
  std::string text = fmt::format("M140 S{}\nM104 S{}\nG28\nM190 S{}\nM109 S{}\nG21\n", bed, hotend, bed, hotend);
  return text + layered_program(layers).substr(std::string("G28 ; home\n").size());
}

// What the merged file has set and waited for when it first extrudes.
struct HeatAtFirstExtrusion {
  double hotend_waited = 0, bed_waited = 0;
  bool extruded = false;
};

HeatAtFirstExtrusion heat_at_first_extrusion(const std::string& merged) {
  GCode g;
  g.prepare_text(merged);
  HeatAtFirstExtrusion h;
  for (std::size_t k = 0; k < g.lines_count(); ++k) {
    const Line* line = g.lines(k).as_line();
    if (!line) continue;
    std::string raw(line->raw());
    if (line->is_move() && line->extruding().value_or(false) && line->has(Line::X)) {
      h.extruded = true;
      break;
    }
    if (raw.starts_with("M109")) h.hotend_waited = S(raw).value_or(0);
    if (raw.starts_with("M190")) h.bed_waited = S(raw).value_or(0);
  }
  return h;
}

}  // namespace

TEST(Plate, WorkFilesArePrivateUniqueAndRemovedByTheirOwner) {
  Scratch dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir / "cache");
  const std::string folder = work_folder();
  EXPECT_EQ(folder, dir / "cache/ambrel/plates");
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  work_folder();  // a folder of ours opened to others is narrowed again
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  {
    ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
    ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(work_folder(), dir / "home/.cache/ambrel/plates");  // only an absolute XDG_CACHE_HOME counts
  }

  const std::string a = make_work_file(".gcode"), b = make_work_file(".gcode");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(folder + "/plate-") && a.ends_with(".gcode")) << a;
  EXPECT_EQ(mode_of(a), fs::perms::owner_read | fs::perms::owner_write);
  {
    WorkFile owner(a);
    WorkFile moved = std::move(owner);
    EXPECT_TRUE(owner.path().empty());
    EXPECT_TRUE(fs::exists(a));
  }
  EXPECT_FALSE(fs::exists(a));  // gone with its owner
  EXPECT_TRUE(remove_work_file(b));
  EXPECT_FALSE(remove_work_file(b));

  // The STL plate's work file and its plate file beside it go together.
  Plate<MeshObject> plate;
  load_stl(plate, kCube);
  const std::string stl_file = write_stl_work_file(plate.objects<MeshObject>());
  ASSERT_TRUE(stl_file.starts_with(folder + "/")) << stl_file;
  EXPECT_EQ(stl(stl_file).facets().size(), 12u);
  EXPECT_TRUE(fs::exists(scad_path_for(stl_file)));
  EXPECT_TRUE(remove_work_file(stl_file));
  EXPECT_FALSE(fs::exists(stl_file));
  EXPECT_FALSE(fs::exists(scad_path_for(stl_file)));
  EXPECT_THROW(make_work_file(".stl", dir / "missing/folder"), PlateError);
}

TEST(Plate, AutoplateSaysWhenThePackedPlateIsLargerThanTheBed) {
  struct Case {
    const char* bed;
    std::vector<double> cubes;
    bool fits;
  };
  for (const Case& c : {Case{"200x200x100", {20, 20, 10}, true}, Case{"50x50x100", {30, 30, 30, 30}, false},
                        Case{"30x30x100", {30}, true}, Case{"29x40x100", {30}, false}, Case{"200x200x100", {}, true}}) {
    Plate<MeshObject> plate(parse_build_dimensions(c.bed));
    for (double size : c.cubes) plate.add_model("cube.stl", cube_object(size));
    PlateFit fit = plate.autoplate();
    EXPECT_EQ(fit.fits, c.fits) << c.bed << " " << c.cubes.size();
    EXPECT_EQ(fit.message().empty(), c.fits) << fit.message();
    if (!c.fits) {
      EXPECT_TRUE(fit.message().starts_with(fmt::format("The arranged plate measures {} x {} mm",
                                                        format_number(fit.xmax - fit.xmin),
                                                        format_number(fit.ymax - fit.ymin))))
          << fit.message();
      EXPECT_NE(fit.message().find(fmt::format("does not fit on the bed of {} x {} mm.",
                                               format_number(plate.bed().width), format_number(plate.bed().depth))),
                std::string::npos)
          << fit.message();
    }
  }
  // A turned object's footprint turns with it: 40 x 10 fits a 20 x 50 bed only turned.
  Plate<MeshObject> plate(parse_build_dimensions("20x50x100"));
  plate.add_model("long.stl", make_mesh_object(std::make_shared<const stl>(cube_mesh()->scale(Vec3(2, 0.5, 1))),
                                               "long.stl", Vec3(10, 25, 0)));
  EXPECT_FALSE(plate.fit().fits);
  plate.rotate_shape(90);
  EXPECT_TRUE(plate.fit().fits) << plate.fit().message();
}

TEST(GcodePlate, OneStartBlockHeatsToEveryObjectsTemperaturesBeforeTheFirstExtrusion) {
  const Bed bed = default_build_dimensions;
  struct Case {
    std::string first, second;  // the first is printed first (fewer layers, lower zmax)
    double hotend, bed;
  };
  for (const Case& c : {
           Case{heated_program(200, 50, 2), heated_program(215, 60, 3), 215, 60},
           Case{heated_program(230, 70, 2), heated_program(200, 0, 3), 230, 70},
           // the first has no start code of its own: the waits are added
           Case{layered_program(2), heated_program(210, 55, 3), 210, 55},
           Case{layered_program(2), "m140 s65\nm104 s225\nm190 s65\nm109 s225\n" + layered_program(3), 225, 65},
       }) {
    GcodeObject a = make_gcode_object(program(c.first), "a.gcode", bed);
    GcodeObject b = make_gcode_object(program(c.second), "b.gcode", bed);
    b.offsets = Vec3(100, 100, 0);
    b.rot = 90;
    const std::string merged = combine_gcode({&b, &a}, bed);
    HeatAtFirstExtrusion h = heat_at_first_extrusion(merged);
    EXPECT_TRUE(h.extruded);
    EXPECT_EQ(h.hotend_waited, c.hotend) << merged.substr(0, 300);
    EXPECT_EQ(h.bed_waited, c.bed) << merged.substr(0, 300);
    const std::vector<std::string> lines = lines_of(merged);
    // Homing once, in the start block; none between the layers.
    std::vector<std::string> start = start_block(lines);
    EXPECT_EQ(std::count_if(start.begin(), start.end(), [](const std::string& l) { return l.starts_with("G28"); }),
              c.first.starts_with("G28") || c.first.find("\nG28") != std::string::npos ? 1 : 0);
    std::vector<std::string> rest = after_start(lines);
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(), [](const std::string& l) { return l.starts_with("G28"); }), 0);
    // The other object's heating is not written again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("M190"); }),
              1);
  }
  // The sliced fixtures: heated and waited for before the first extrusion, ended once.
  GcodeObject s = load_gcode_object(kFixtures + "/cube20_slic3r.gcode", bed);
  GcodeObject p = load_gcode_object(kFixtures + "/cube20_prusaslicer.gcode", bed);
  s.offsets = Vec3(60, 100, 0);
  p.offsets = Vec3(140, 100, 0);
  const std::string merged = combine_gcode({&s, &p}, bed);
  HeatAtFirstExtrusion h = heat_at_first_extrusion(merged);
  EXPECT_TRUE(h.extruded);
  EXPECT_EQ(h.hotend_waited, 200);
  const std::size_t end = merged.find(std::string("\n") + std::string(kEndMarker) + "\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(merged.find("\nM104 S0"), merged.rfind("\nM104 S0"));
  EXPECT_GT(merged.find("\nM104 S0"), end);
  EXPECT_GT(merged.find("\nM84"), end);
  EXPECT_NE(merged.find("\nG28 X0", end), std::string::npos);  // the end code's own homing
}

TEST(GcodePlate, TurnedArcsEndAndCentreWhereTheTurnedGeometrySays) {
  // The object's box is centred at (10, 10), turned by 30°, words in either case.
  const Vec3 c(-10, -10, 0);
  const double r = 30 * std::numbers::pi / 180, cs = std::cos(r), sn = std::sin(r);
  auto turned = [&](double x, double y) {
    return Eigen::Vector2d((x + c.x()) * cs - (y + c.y()) * sn - c.x(), (x + c.x()) * sn + (y + c.y()) * cs - c.y());
  };
  struct Case {
    const char* line;
    Eigen::Vector2d start, end, centre;
  };
  const std::vector<Case> cases{
      {"G1 X0 Y0", {0, 0}, {0, 0}, {0, 0}},
      {"G2 X20 Y10 I10 J0 E1", {0, 0}, {20, 10}, {10, 0}},
      {"g3 x0 y0 i-10 j0 e2 ; back", {20, 10}, {0, 0}, {10, 10}},
      {"G2 I5 J5 E3", {0, 0}, {0, 0}, {5, 5}},  // a full circle: no end given
  };
  std::string text;
  for (const Case& k : cases) text += std::string(k.line) + "\n";
  auto g = program(text);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string out = rewrite_gline(c, *g->lines(k).as_line(), cs, sn);
    ParsedLine p(out);
    ASSERT_TRUE(p.line.x() && p.line.y()) << out;
    Eigen::Vector2d end(*p.line.x(), *p.line.y());
    EXPECT_LT((end - turned(cases[k].end.x(), cases[k].end.y())).norm(), 1e-3) << cases[k].line << " -> " << out;
    if (k == 0) continue;
    Eigen::Vector2d start = turned(cases[k].start.x(), cases[k].start.y());
    Eigen::Vector2d centre = start + Eigen::Vector2d(p.line.i().value_or(0), p.line.j().value_or(0));
    EXPECT_LT((centre - turned(cases[k].centre.x(), cases[k].centre.y())).norm(), 1e-3) << out;
    EXPECT_EQ(out.find(';'), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(k == 2 ? "e2" : k == 1 ? "E1" : "E3")), std::string::npos) << out;
  }
}

TEST(StlPlate, PickingTakesTheRayIntoEachObjectAndRebaseLaysTheFaceOnTheBed) {
  Plate<MeshObject> plate;
  load_stl(plate, kCube);  // cube20_ascii.stl at (50, 100), turned 30°
  load_stl(plate, kFixtures + "/cube20_binary.stl");
  MeshObject& turned = *plate.find("cube20_ascii.stl");
  turned.offsets = Vec3(50, 100, 0);
  turned.rot = 30;
  plate.find("cube20_binary.stl")->offsets = Vec3(150, 100, 0);
  struct Case {
    Vec3 near, far;
    std::optional<std::string> name;
    double distance;
  };
  for (const Case& c : {
           Case{{50, 100, 1000}, {50, 100, -1000}, "cube20_ascii.stl", 980},  // the top, from above
           Case{{0, 100, 10}, {300, 100, 10}, "cube20_ascii.stl", 50 - 10 / std::cos(30 * std::numbers::pi / 180)},
           Case{{300, 100, 10}, {0, 100, 10}, "cube20_binary.stl", 140},  // the nearer from the other side
           Case{{100, 100, 1000}, {100, 100, -1000}, std::nullopt, 0},   // between the two
       }) {
    CaptureLog log;
    std::optional<PlatePick> pick = pick_facet(plate, c.near, c.far);
    ASSERT_EQ(pick.has_value(), c.name.has_value()) << c.near.transpose();
    if (!pick) {
      EXPECT_FALSE(rebase_under_ray(plate, c.near, c.far));
      continue;
    }
    EXPECT_EQ(pick->name, *c.name);
    EXPECT_NEAR(pick->distance, c.distance, 1e-6) << c.near.transpose();
  }
  // Rebase on the side face hit from the left: it lies on the bed facing down, in its place.
  const Vec3 near(0, 100, 10), far(300, 100, 10);
  const std::size_t facet = pick_facet(plate, near, far)->facet;
  const stl before = plate.find("cube20_ascii.stl")->placed_mesh();
  CaptureLog log;
  ASSERT_EQ(rebase_under_ray(plate, near, far), "cube20_ascii.stl");
  EXPECT_TRUE(log.has(LogLevel::info, "Rebasing cube20_ascii.stl"));
  const MeshObject& rebased = *plate.find("cube20_ascii.stl");
  EXPECT_EQ(rebased.rot, 0);
  EXPECT_EQ(rebased.offsets, Vec3(50, 100, 0));
  const stl after = rebased.placed_mesh();
  EXPECT_NEAR(after.dims()[4], 0, 1e-9);
  EXPECT_LT((after.facets()[facet].normal - Vec3(0, 0, -1)).norm(), 1e-9);
  for (const Vec3& v : after.facets()[facet].vertices) EXPECT_NEAR(v.z(), 0, 1e-9);
  EXPECT_NEAR(before.facets()[facet].normal.z(), 0, 1e-9);  // a side face before
  EXPECT_EQ(plate.find("cube20_binary.stl")->rot, 0);       // the other untouched
}

// A scaled object is picked where the 3D view draws it: offsets, turn, centre offset, then the
// scale about the mesh's own origin. The 20 mm cube from (0, 0, 0) has the centre offset
// (-10, -10, 0), so scaled by s it covers -10 ... -10 + 20 s across and 0 ... 20 s high before
// its turn and shift.
TEST(StlPlate, PickingAndRebaseFollowTheObjectsScale) {
  const Vec3 offsets(120, 80, 0);
  const double rot = 30;
  const Eigen::AngleAxisd turn(rot * std::numbers::pi / 180, Vec3::UnitZ());
  const auto on_bed = [&](const Vec3& local) -> Vec3 { return offsets + turn * local; };
  struct Case {
    Vec3 scale;
    Vec3 near, far;  // before the turn and shift
    std::optional<double> distance;
  };
  const Vec3 down(0, 0, -2000);
  for (const Case& c : {
           Case{Vec3::Constant(2), {25, 25, 1000}, Vec3(25, 25, 1000) + down, 960},  // only in the scaled outline
           Case{Vec3::Constant(2), {-5, -5, 1000}, Vec3(-5, -5, 1000) + down, 960},
           Case{Vec3::Constant(2), {-100, 10, 30}, {100, 10, 30}, 90},  // a side, above the unscaled top
           Case{Vec3::Constant(0.5), {5, 5, 1000}, Vec3(5, 5, 1000) + down, std::nullopt},  // only in the unscaled
           Case{Vec3::Constant(0.5), {-5, -5, 1000}, Vec3(-5, -5, 1000) + down, 990},
           Case{Vec3::Constant(0.5), {-100, -5, 15}, {100, -5, 15}, std::nullopt},  // above the scaled top
           Case{{2, 0.5, 1.5}, {25, -5, 1000}, Vec3(25, -5, 1000) + down, 970},
           Case{{2, 0.5, 1.5}, {-5, 5, 1000}, Vec3(-5, 5, 1000) + down, std::nullopt},
       }) {
    Plate<MeshObject> plate;
    plate.add_model("cube", load_mesh_object(kFixtures + "/cube20_binary.stl", "cube", plate.bed(), offsets, rot, c.scale));
    const Vec3 near = on_bed(c.near), far = on_bed(c.far);
    const std::optional<PlatePick> pick = pick_facet(plate, near, far);
    if (pick.has_value() != c.distance.has_value()) {
      ADD_FAILURE() << (pick ? "picked" : "missed") << " at scale " << c.scale.transpose() << ", ray from "
                    << c.near.transpose();
      continue;
    }
    if (!pick) {
      EXPECT_FALSE(rebase_under_ray(plate, near, far));
      EXPECT_EQ(plate.find("cube")->rot, rot);
      continue;
    }
    EXPECT_NEAR(pick->distance, *c.distance, 1e-6) << c.scale.transpose() << " | " << c.near.transpose();
    // the rebase lays the face hit on the bed, facing down, in the object as drawn
    const MeshObject before = *plate.find("cube");
    const stl drawn_before = before.mesh->transform(before.drawn_matrix());
    // the face hit is the one the ray meets first on the drawn mesh
    const Vec3 hit = near + (far - near).normalized() * pick->distance;
    const Facet& face = drawn_before.facets()[pick->facet];
    EXPECT_NEAR((hit - face.vertices[0]).dot(face.normal), 0, 1e-6) << c.near.transpose();
    ASSERT_EQ(rebase_under_ray(plate, near, far), "cube");
    const MeshObject& rebased = *plate.find("cube");
    EXPECT_EQ(rebased.scale, c.scale);
    EXPECT_EQ(rebased.offsets, offsets);
    const stl drawn = rebased.mesh->transform(rebased.drawn_matrix());
    EXPECT_NEAR(drawn.dims()[4], 0, 1e-9);
    EXPECT_LT((drawn.facets()[pick->facet].normal - Vec3(0, 0, -1)).norm(), 1e-9) << c.near.transpose();
    for (const Vec3& v : drawn.facets()[pick->facet].vertices) EXPECT_NEAR(v.z(), 0, 1e-9);
  }
  // a scale of zero leaves no inverse: the flat object is still found where it is drawn
  Plate<MeshObject> flat;
  flat.add_model("cube", load_mesh_object(kFixtures + "/cube20_binary.stl", "cube", flat.bed(), offsets, 0,
                                          Vec3(1, 1, 0)));
  const std::optional<PlatePick> pick = pick_facet(flat, offsets + Vec3(0, 0, 50), offsets - Vec3(0, 0, 50));
  ASSERT_TRUE(pick);
  EXPECT_NEAR(pick->distance, 50, 1e-9);
  EXPECT_FALSE(pick_facet(flat, offsets + Vec3(15, 0, 50), offsets + Vec3(15, 0, -50)));
}

TEST(StlPlate, CuttingKeepsTheChosenSideInBedCoordinates) {
  struct Case {
    int axis, direction;
    double dist;
    int box_index;  // the box value that becomes dist
  };
  for (const Case& c : {Case{2, +1, 10, 5}, Case{2, -1, 10, 4}, Case{0, +1, 95, 1}, Case{1, -1, 100, 2}}) {
    Plate<MeshObject> plate;
    load_stl(plate, kCube);
    MeshObject& o = *plate.selected();
    o.offsets = Vec3(100, 100, 3);  // lifted: z 3..23 on the bed
    o.rot = 45;
    const stl::Box full = o.placed_mesh().dims();
    CaptureLog log;
    ASSERT_TRUE(cut_selected(plate, c.axis, c.direction, c.dist));
    EXPECT_TRUE(log.has(LogLevel::info, fmt::format("Cutting cube20_ascii.stl alongside {} axis", "XYZ"[c.axis])));
    const MeshObject& cut = *plate.selected();
    EXPECT_EQ(cut.rot, 0);
    const stl::Box box = cut.placed_mesh().dims();
    // placed about its own box centre, on the bed where it was cut
    EXPECT_NEAR(cut.offsets.x(), (box[0] + box[1]) / 2, 1e-9);
    EXPECT_NEAR(cut.offsets.y(), (box[2] + box[3]) / 2, 1e-9);
    EXPECT_EQ(cut.offsets.z(), 0);
    EXPECT_NEAR(box[std::size_t(c.box_index)], c.dist, 1e-9) << c.axis << c.direction;
    const std::size_t other = std::size_t(c.box_index ^ 1);
    EXPECT_NEAR(box[other], full[other], 1e-9);  // the far side kept where it stood
  }
  Plate<MeshObject> empty;
  EXPECT_FALSE(cut_selected(empty, 2, 1, 10));
}

TEST(StlPlate, AFailedExportLeavesTheOldFilesAndNothingHalfWritten) {
  Scratch dir;
  Plate<MeshObject> plate;
  load_stl(plate, kCube);
  const std::string path = dir / "plate.stl";
  export_stl_plate(plate.objects<MeshObject>(), path);
  const std::string old_stl = slurp(path), old_scad = slurp(dir / "plate_stl.scad");
  plate.selected()->offsets = Vec3(42, 42, 0);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Each of the two files in turn cannot take its name (a folder stands there): the other keeps
  // its old content and no staged file is left.
  for (const std::string& blocked : {std::string("other.stl"), std::string("other_stl.scad")}) {
    fs::create_directories(dir / blocked);
    const std::string target = dir / "other.stl";
    if (blocked == "other_stl.scad") fs::copy_file(path, target);
    const auto names = listing();
    EXPECT_THROW(export_stl_plate(plate.objects<MeshObject>(), target), PlateError) << blocked;
    EXPECT_EQ(listing(), names) << blocked;
    if (blocked == "other_stl.scad") {
      EXPECT_EQ(slurp(target), old_stl);
    }
    fs::remove_all(dir / "other.stl");
    fs::remove_all(dir / "other_stl.scad");
  }
  // The scad name is blocked after the mesh could be written: the old pair stays as it was.
  fs::remove(dir / "plate_stl.scad");
  fs::create_directories(dir / "plate_stl.scad");
  EXPECT_THROW(export_stl_plate(plate.objects<MeshObject>(), path), PlateError);
  EXPECT_EQ(slurp(path), old_stl);
  fs::remove_all(dir / "plate_stl.scad");
  std::ofstream(dir / "plate_stl.scad") << old_scad;
  // The mesh cannot take its name: the plate file written just before is put back.
  fs::rename(path, dir / "kept.stl");
  fs::create_directories(path);
  EXPECT_THROW(export_stl_plate(plate.objects<MeshObject>(), path), PlateError);
  EXPECT_EQ(slurp(dir / "plate_stl.scad"), old_scad);
  fs::remove_all(path);
  fs::remove(dir / "kept.stl");
  EXPECT_EQ(listing(), std::vector<std::string>{"plate_stl.scad"});

  // The merged G-code likewise: a folder that is not there is an error, and nothing is made.
  GcodeObject g = make_gcode_object(program(layered_program(2)), "a.gcode", default_build_dimensions);
  try {
    export_combined({&g}, default_build_dimensions, dir / "missing/merged.gcode");
    ADD_FAILURE() << "written";
  } catch (const PlateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not write " + dir / "missing/merged.gcode" + ": "))
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}
