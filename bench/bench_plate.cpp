// The plate floor's two costs a user waits on, each against a baseline measured in the same run:
//  - Auto Arrange of 50 objects of assorted sizes (`Plate::autoplate`: the footprints handed to
//    the packer, packed, and the objects moved to their places, with the fit on the bed) against
//    the packer alone packing the same 50 rectangles;
//  - the double-click pick that chooses the facet to rebase on (`pick_facet`: the ray taken into
//    the turned and moved object by its inverse placement, the box test, the nearest facet) on a
//    sphere of about 100,000 facets, against a bare Möller–Trumbore loop over the same facets with
//    the ray already in the mesh's coordinates.
// Each figure prints its median and range over the rounds and the ratio of the medians.
//
//   build/bin/bench_plate
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ambrel/base/log.hpp"
#include "ambrel/mesh/packer.hpp"
#include "ambrel/mesh/stltool.hpp"
#include "ambrel/plate/plate.hpp"
#include "ambrel/plate/stl_plate.hpp"
#include "bench_report.hpp"

using namespace ambrel;

namespace {

constexpr int kObjects = 50;
// Rings and segments of the picked sphere: 2 · 224 · 224 ≈ 100,000 facets.
constexpr int kRings = 224, kSegments = 224;
constexpr double kSphereRadius = 40;

// Footprint sizes from 5 to 35 mm, the same every run.
std::vector<std::pair<double, double>> footprints() {
  std::vector<std::pair<double, double>> out;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return 5 + 30 * double(seed >> 8) / double(1u << 24);
  };
  for (int i = 0; i < kObjects; ++i) {
    double w = next(), d = next();
    out.emplace_back(w, d);
  }
  return out;
}

struct Arranging {
  Plate<MeshObject> plate{parse_build_dimensions("400x400x100")};
  std::vector<std::pair<double, double>> sizes = footprints();
  Arranging() {
    auto cube = std::make_shared<const stl>(std::vector<Facet>{genfacet(Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 1))},
                                            "cube");
    for (const auto& [w, d] : sizes) {
      MeshObject o = make_mesh_object(cube, "part.stl", Vec3::Zero());
      o.set_dims({0, w, 0, d, 0, 10});
      plate.add_model("part.stl", std::move(o));
    }
  }
};
Arranging& arranging() {
  static Arranging a;
  return a;
}

void BM_Autoplate(benchmark::State& state) {
  Arranging& a = arranging();
  for (auto _ : state) {
    PlateFit fit = a.plate.autoplate();
    benchmark::DoNotOptimize(fit);
  }
}

void BM_PackerAlone(benchmark::State& state) {
  const auto& sizes = arranging().sizes;
  const Eigen::Vector2d c = bed_center(arranging().plate.bed());
  for (auto _ : state) {
    Packer packer;
    for (std::size_t i = 0; i < sizes.size(); ++i) packer.add_rect(sizes[i].first, sizes[i].second, std::to_string(i));
    std::vector<Rect> placed = packer.pack(kAutoplatePadding, Vector2(c.x(), c.y()));
    benchmark::DoNotOptimize(placed.data());
  }
}

std::shared_ptr<const stl> sphere() {
  std::vector<Facet> facets;
  facets.reserve(std::size_t(2 * kRings * kSegments));
  auto point = [](int ring, int seg) {
    const double th = std::numbers::pi * ring / kRings, ph = 2 * std::numbers::pi * seg / kSegments;
    return Vec3(kSphereRadius * std::sin(th) * std::cos(ph), kSphereRadius * std::sin(th) * std::sin(ph),
                kSphereRadius * std::cos(th) + kSphereRadius);
  };
  for (int r = 0; r < kRings; ++r)
    for (int s = 0; s < kSegments; ++s) {
      Vec3 a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1), d = point(r, s + 1);
      facets.push_back(genfacet(a, b, c));
      facets.push_back(genfacet(a, c, d));
    }
  return std::make_shared<const stl>(std::move(facets), "sphere");
}

struct Picking {
  Plate<MeshObject> plate;
  std::shared_ptr<const stl> mesh = sphere();
  Vec3 near{0, 0, 0}, far{0, 0, 0};        // bed coordinates
  Vec3 own_near{0, 0, 0}, own_far{0, 0, 0};  // the same ray in the mesh's coordinates
  Picking() {
    MeshObject o = make_mesh_object(mesh, "sphere.stl", Vec3(100, 100, 0), 30);
    plate.add_model("sphere.stl", o);
    // a ray from above, slanted, onto the sphere off its centre
    near = Vec3(110, 95, 300);
    far = Vec3(104, 97, -300);
    const Mat4 inverse = o.transformation_matrix().inverse();
    own_near = (inverse * homogeneous(near)).head<3>();
    own_far = (inverse * homogeneous(far)).head<3>();
  }
};
Picking& picking() {
  static Picking p;
  return p;
}

void BM_PickForRebase(benchmark::State& state) {
  Picking& p = picking();
  for (auto _ : state) {
    std::optional<PlatePick> hit = pick_facet(p.plate, p.near, p.far);
    if (!hit) state.SkipWithError("the ray missed");
    benchmark::DoNotOptimize(hit);
  }
}

// Möller–Trumbore over every facet, the nearest hit kept: the least any pick must do.
void BM_BareRayTriangleLoop(benchmark::State& state) {
  Picking& p = picking();
  const Vec3 o = p.own_near, dir = (p.own_far - p.own_near).normalized();
  const std::vector<Facet>& facets = p.mesh->facets();
  for (auto _ : state) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_index = facets.size();
    for (std::size_t i = 0; i < facets.size(); ++i) {
      const auto& v = facets[i].vertices;
      const Vec3 e1 = v[1] - v[0], e2 = v[2] - v[0];
      const Vec3 h = dir.cross(e2);
      const double det = e1.dot(h);
      if (std::abs(det) < kRayEpsilon) continue;
      const double inv = 1 / det;
      const Vec3 s = o - v[0];
      const double u = inv * s.dot(h);
      if (u < 0 || u > 1) continue;
      const Vec3 q = s.cross(e1);
      const double w = inv * dir.dot(q);
      if (w < 0 || u + w > 1) continue;
      const double t = inv * e2.dot(q);
      if (t > kRayEpsilon && t < best) {
        best = t;
        best_index = i;
      }
    }
    if (best_index == facets.size()) state.SkipWithError("the ray missed");
    benchmark::DoNotOptimize(best_index);
  }
}

BENCHMARK(BM_Autoplate)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.05)->Repetitions(7);
BENCHMARK(BM_PackerAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.05)->Repetitions(7);
BENCHMARK(BM_PickForRebase)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.05)->Repetitions(7);
BENCHMARK(BM_BareRayTriangleLoop)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.05)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  bench_report::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_log_sink([](LogLevel, std::string_view) {});
  arranging();  // the plate and the sphere made before any timing
  picking();
  bench_report::Rounds rounds;
  benchmark::RunSpecifiedBenchmarks(&rounds);
  fmt::print("\nPlate floor: {} objects arranged; a pick on {} facets:\n", kObjects, picking().mesh->facets().size());
  if (!rounds.of("BM_Autoplate").empty() || !rounds.of("BM_PackerAlone").empty())
    bench_report::print_ratio("autoplate 50 objects", "autoplate", rounds.of("BM_Autoplate"), "packer alone",
                              rounds.of("BM_PackerAlone"));
  if (!rounds.of("BM_PickForRebase").empty() || !rounds.of("BM_BareRayTriangleLoop").empty())
    bench_report::print_ratio("rebase pick", "pick_facet", rounds.of("BM_PickForRebase"), "bare ray-triangle loop",
                              rounds.of("BM_BareRayTriangleLoop"));
  benchmark::Shutdown();
  return 0;
}
