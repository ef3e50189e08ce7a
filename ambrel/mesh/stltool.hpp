// The STL mesh model: one triangle mesh as a flat list of facets, read from and written to
// ASCII and binary STL files, transformed with 4x4 homogeneous matrices, picked with rays,
// cut by axis-aligned planes and rebased onto one of its facets. Coordinates are millimetres.
#pragma once

#include <Eigen/Dense>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

using Vec3 = Eigen::Vector3d;
using Vec4 = Eigen::Vector4d;
using Mat4 = Eigen::Matrix4d;

// One triangle: its normal and its three corners in file order (the order is the winding).
struct Facet {
  Vec3 normal = Vec3::Zero();
  std::array<Vec3, 3> vertices{Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};
};

// Raised for STL files that cannot be opened, read or parsed, and for files that cannot be
// written. The message says what was wrong and where.
class StlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Name given to every model read from a binary file.
inline constexpr std::string_view kBinaryStlName = "binary soloid";
// Object name written by emitstl when the caller gives none.
inline constexpr std::string_view kDefaultExportName = "stltool_export";
// Fixed parts of the binary layout.
inline constexpr std::size_t kBinaryHeaderSize = 80;
inline constexpr std::size_t kBinaryHeadSize = 84;  // header + facet count
inline constexpr std::size_t kBinaryFacetSize = 50;
// The largest STL file read: far above any real model (a binary file of 2 GiB holds 43 million
// facets, about 4 GB once read).
inline constexpr std::uint64_t kMaxStlFileBytes = std::uint64_t{2} << 30;
// Tolerance of the ray-triangle test (parallel rays, hits at the origin).
inline constexpr double kRayEpsilon = 1e-06;

// ---- free functions ----

// v divided by its Euclidean length.
Vec3 normalize(const Vec3& v);

// Facet with the normal (B - A) x (C - B) of unit length (the zero vector stays zero).
Facet genfacet(const Vec3& a, const Vec3& b, const Vec3& c);

// The homogeneous 4-vector (v, w).
Vec4 homogeneous(const Vec3& v, double w = 1.0);

// genfacet of the three corners moved by m (no division by the fourth component).
Facet applymatrix(const Facet& facet, const Mat4& m = Mat4::Identity());

// Result of a ray test: whether it hit and at which distance along the direction.
struct RayHit {
  bool hit = false;
  double t = 0.0;
};

// Moller-Trumbore test of the ray (origin, unit direction) against a triangle. Both faces
// count; a parallel ray, a zero-area triangle and hits closer than kRayEpsilon miss.
RayHit ray_triangle_intersection(const Vec3& origin, const Vec3& direction, const std::array<Vec3, 3>& triangle);

// True when the ray hits the rectangle p0-p1-p2-p3 (corners in order round it).
bool ray_rectangle_intersection(const Vec3& origin, const Vec3& direction, const Vec3& p0, const Vec3& p1,
                                const Vec3& p2, const Vec3& p3);

// True when the ray hits one of the six faces of the box from p0 (minima) to p1 (maxima).
bool ray_box_intersection(const Vec3& origin, const Vec3& direction, const Vec3& p0, const Vec3& p1);

// Writes facets as an STL file; an empty file name writes nothing. Binary files carry a zero
// header and zero attribute words; ASCII files use the object name after "solid" and
// "endsolid". Throws StlError when the file cannot be written.
void emitstl(const std::string& filename, const std::vector<Facet>& facets,
             std::string_view objname = kDefaultExportName, bool binary = true);

// The bytes of a binary STL file holding the facets (the image emitstl writes), for callers
// that save it their own way. Throws StlError for more facets than the format can count.
std::string binary_stl_image(const std::vector<Facet>& facets);

// Writes facets as ASCII STL text to a stream (the layout of emitstl's ASCII form).
void write_ascii_stl(std::ostream& out, const std::vector<Facet>& facets, std::string_view objname);

// Shortest decimal text of a double that reads back to the same value, as written in ASCII
// STL: integral values keep one decimal (1.0), magnitudes below 1e-4 or from 1e16 up use an
// exponent (1e-05, 1.5e+16).
std::string format_stl_number(double value);

// ---- the mesh ----

class stl {
 public:
  // Bounding box [xmin, xmax, ymin, ymax, zmin, zmax].
  using Box = std::array<double, 6>;

  // An empty model (no facets, empty name).
  stl() = default;
  // Reads an ASCII or binary STL file: a regular file of at most kMaxStlFileBytes. Throws StlError
  // for a file that is refused or cannot be read, or whose model does not fit in memory.
  explicit stl(const std::string& filename);
  // A model from facets already built.
  stl(std::vector<Facet> facets, std::string name);

  // Reads STL content held in memory, deciding between ASCII and binary as for files.
  static stl from_bytes(std::string_view data);
  // Reads content as ASCII or as binary STL without the decision.
  static stl from_ascii(std::string_view text);
  static stl from_binary(std::string_view bytes);

  const std::vector<Facet>& facets() const { return facets_; }
  // The solid's name; derived models keep their source's name.
  std::string name;

  // Bounding box over all vertices, computed on first request and kept (the facets never
  // change). Without facets the minima are +inf and the maxima -inf.
  Box dims() const;

  // New model with every facet moved by m and its normal recomputed; same name.
  stl transform(const Mat4& m = Mat4::Identity()) const;

  static Mat4 translation_matrix(const Vec3& v);
  stl translate(const Vec3& v) const;
  // Ry * Rx * Rz for angles (a, b, c) in degrees about X, Y and Z; Rz acts first.
  static Mat4 rotation_matrix(const Vec3& angles);
  stl rotate(const Vec3& angles) const;
  static Mat4 scale_matrix(const Vec3& factors);
  stl scale(const Vec3& factors) const;

  // The facet nearest to `near` under the ray near -> far, by list order on ties.
  struct Pick {
    std::optional<std::size_t> index;
    double distance;
  };
  Pick intersect(const Vec3& near, const Vec3& far) const;
  // True when the ray near -> far hits the model's bounding box.
  bool intersect_box(const Vec3& near, const Vec3& far) const;

  // New model turned and moved so that facet `index` lies in z = 0 facing down, its first
  // corner at the origin and its second on +X. An index out of range or a facet without
  // area gives an unchanged copy (logged), since no such frame exists.
  stl rebase(std::size_t index) const;

  // New model without the part beyond the plane coordinate[axis] = dist: keeps
  // direction * (coordinate - dist) <= 0. Crossing facets are pressed onto the plane; no cap.
  // An axis other than 0, 1, 2 gives an unchanged copy (logged).
  stl cut(int axis, int direction, double dist) const;

  // Writes the model as ASCII STL under its own name, then flushes the stream.
  // (Named with a trailing underscore: "export" is a C++ keyword.)
  void export_(std::ostream& out) const;
  void export_() const;

 private:
  // Cached bounding box; copies carry the computed value. Guarded so that concurrent
  // readers of one model are safe.
  class BoxCache {
   public:
    BoxCache() = default;
    BoxCache(const BoxCache& other) : box_(other.get()) {}
    BoxCache& operator=(const BoxCache& other) {
      if (this != &other) {
        auto box = other.get();
        std::lock_guard lock(mutex_);
        box_ = box;
      }
      return *this;
    }
    std::optional<Box> get() const {
      std::lock_guard lock(mutex_);
      return box_;
    }
    void set(const Box& box) const {
      std::lock_guard lock(mutex_);
      box_ = box;
    }

   private:
    mutable std::mutex mutex_;
    mutable std::optional<Box> box_;
  };

  std::vector<Facet> facets_;
  BoxCache box_;
};

}  // namespace ambrel
