// The CPU side of the actors: arc steps, the solid and line models' arrays, the bed grid.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ambrel/gl/actors.hpp"

namespace ambrel::gl {

namespace {
constexpr double ARC_STEP = 0.25;  // mm of arc per segment
constexpr uint32_t MAX_ARC_SEGMENTS = 100;
constexpr double PATH_SCALE = 1.2;  // the tube is this much larger than the path size
// At 0.5 the turn is 120 degrees and the mitre, hw / f, is twice the half width; sharper turns
// would grow ever longer spikes.
constexpr double SHARP_TURN = 0.5;  // |cos(turn / 2)| below this: two sections, no mitre

constexpr double TWO_PI = 2 * std::numbers::pi;

// indices each kind of section adds: a cap, a box (four sides of two triangles), a box and a cap
constexpr uint32_t START_INDICES = 6, JOINT_INDICES = 24, END_INDICES = 30;
// the triangles of a box between two sections at one point that have an area
constexpr uint32_t TURN_DRAW_INDICES = 12;
constexpr uint32_t LINE_INDICES = 2;  // a box's top edge

// A section is four vertices from v on: top, right of the path, bottom, left. Caps and boxes wind
// counter-clockwise seen from outside, as the culling of back faces needs, so the end cap runs the
// opposite way to the start cap.
void start_cap(uint32_t v, std::vector<uint32_t>& out) { out.insert(out.end(), {v, v + 3, v + 2, v + 2, v + 1, v}); }
void end_cap(uint32_t v, std::vector<uint32_t>& out) { out.insert(out.end(), {v + 3, v, v + 1, v + 1, v + 2, v + 3}); }
// The box from the section at a to the one at v.
void box(uint32_t a, uint32_t v, std::vector<uint32_t>& out) {
  out.insert(out.end(), {a,     a + 1, v + 1, v + 1, v,     a,     a + 1, a + 2, v + 2, v + 2, v + 1, a + 1,
                         a + 2, a + 3, v + 3, v + 3, v + 2, a + 2, a + 3, a,     v,     v,     v + 3, a + 3});
}
}  // namespace

namespace {

// The triangles of a layer's boxes and caps; `reduced` leaves out the faces of no area at sharp
// turns, as the GPU draws them.
void section_indices(const PathLayer& layer, bool reduced, std::vector<uint32_t>& out) {
  for (size_t s = 0; s + 3 < layer.vertices.size(); s += 4) {
    // Indices run over the whole model, so a box can reach back across a layer border: with
    // vertex_base 40 the first section has v = 40 and a = 36, the last section of the layer
    // before. For a start section at v = 0 the subtraction wraps, but that case does not use a.
    uint32_t v = layer.vertex_base + uint32_t(s), a = v - 4;
    // What is written for each kind here must match what Builder::section() counts, or the bases
    // and the totals per move point at the wrong triangles.
    switch (layer.vertices[s].join()) {
      case SectionJoin::start:
        start_cap(v, out);
        break;
      case SectionJoin::end:
        end_cap(v, out);
        box(a, v, out);
        break;
      case SectionJoin::joint:
        box(a, v, out);
        break;
      case SectionJoin::turn:
        if (!reduced) {
          box(a, v, out);
          break;
        }
        // the top (a, v) and bottom (a + 2, v + 2) vertices of the two sections coincide: of
        // each side's two triangles the one with a corner at both of a pair goes
        out.insert(out.end(), {a, a + 1, v + 1, v + 2, v + 1, a + 1, a + 2, a + 3, v + 3, v, v + 3, a + 3});
        break;
    }
  }
}

}  // namespace

void path_indices(const PathLayer& layer, std::vector<uint32_t>& out) {
  out.reserve(out.size() + layer.index_count);
  section_indices(layer, false, out);
}

void draw_indices(const PathLayer& layer, std::vector<uint32_t>& out) { section_indices(layer, true, out); }

// Vertex 0 of a section is its top, so v - 4 and v are the two ends of a box's top edge. A turn is
// left out because its box has no length, a start because no box leads to it.
void line_indices(const PathLayer& layer, std::vector<uint32_t>& out) {
  for (size_t s = 0; s + 3 < layer.vertices.size(); s += 4) {
    SectionJoin join = layer.vertices[s].join();
    if (join == SectionJoin::joint || join == SectionJoin::end) {
      uint32_t v = layer.vertex_base + uint32_t(s);
      out.insert(out.end(), {v - 4, v});
    }
  }
}

// Breaks move k into the points its path runs through: for an arc the start and the points
// between, marked interpolated, then the move's own end. An arc without a centre offset has r = 0,
// hence no segments, and comes down to its end point like a straight move.
void target_points(const LayerSlice& slice, size_t k, std::vector<TargetPoint>& out) {
  out.clear();
  const SliceMove& mv = slice.moves()[k];
  if (mv.arc()) {
    auto start = slice.start_of(k);
    auto arc = slice.arc_of(k);
    double rx = arc ? arc->i : 0, ry = arc ? arc->j : 0;
    double r = std::hypot(rx, ry);
    double cx = start[0] + rx, cy = start[1] + ry;
    double a0 = std::atan2(-ry, -rx);
    double delta = std::atan2(mv.y - cy, mv.x - cx) - a0;
    // The sweep is brought into (0, 2 pi] counter-clockwise and [-2 pi, 0) clockwise. Zero counts
    // as a whole turn, so an arc that ends where it starts becomes a full circle.
    if (mv.flags & SliceMove::ARC_CCW) {
      if (delta <= 0) delta += TWO_PI;
    } else if (delta >= 0) {
      delta -= TWO_PI;
    }
    // Arc length over ARC_STEP, rounded up: a quarter circle of radius 10 is 15.7 mm long and gets
    // 63 segments. Past 25 mm the cap of 100 holds and the segments grow longer instead.
    double want = std::ceil(std::abs(delta) * r * 2 / (2 * ARC_STEP));
    uint32_t n = uint32_t(std::clamp(want, 0.0, double(MAX_ARC_SEGMENTS)));
    // Stops short of n because the end point comes from the move itself, free of rounding.
    for (uint32_t t = 0; t < n; ++t) {
      double f = double(t) / n;
      double z = start[2] + f * (double(mv.z) - start[2]);
      if (t == 0)  // exactly the start, so that it adds no sliver segment
        out.push_back({start[0], start[1], z, true});
      else
        out.push_back({cx + r * std::cos(a0 + f * delta), cy + r * std::sin(a0 + f * delta), z, true});
    }
  }
  out.push_back({mv.x, mv.y, mv.z, false});
}

// ---------------------------------------------------------------------------------------------
// Where the layers' arrays live

std::span<std::byte> detail::ArrayArena::take(size_t bytes, std::shared_ptr<const void>& holder) {
  // Rounding up to 16 bytes keeps the next piece aligned as well; a request for 20 takes 32.
  bytes = (bytes + 15) & ~size_t(15);
  // A rest too small for the request is given up, and a request above BLOCK_BYTES gets a block of
  // its own size.
  if (!current_ || current_->size - current_->used < bytes) {
    current_ = std::make_shared<Block>();
    current_->size = std::max(bytes, BLOCK_BYTES);
    current_->bytes = std::make_unique_for_overwrite<std::byte[]>(current_->size);
  }
  std::span<std::byte> room(current_->bytes.get() + current_->used, bytes);
  current_->used += bytes;
  // Shares ownership of the block, so the room outlives the arena's move to a new block for as
  // long as the holder is kept.
  holder = current_;
  return room;
}

namespace {
// Copies `from` into `room` at `at` bytes, and answers the copy.
template <class T>
std::span<const T> place(std::span<std::byte> room, size_t& at, const std::vector<T>& from) {
  T* to = reinterpret_cast<T*>(room.data() + at);
  std::copy(from.begin(), from.end(), to);
  // Must round as room_for() does: the caller adds up room_for() over its arrays, and the offsets
  // here have to stay within that sum.
  at += (from.size() * sizeof(T) + 15) & ~size_t(15);
  return {to, from.size()};
}
size_t room_for(size_t bytes) { return (bytes + 15) & ~size_t(15); }

// The arrays a layer is built into, reused from layer to layer.
struct PathScratch {
  std::vector<PathVertex> vertices;
  std::vector<float> travels;
  // One entry per move: the model's running total after that move, not the layer's own count.
  std::vector<uint32_t> count_print_indices, count_print_vertices, count_travel_indices;
  std::vector<uint32_t> count_draw_indices, count_line_indices;
};
struct LineScratch {
  std::vector<float> vertices;
  std::vector<uint8_t> classes;
  std::vector<uint32_t> count_vertices;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Solid model

// The feeder's running state: where the path is, its direction, and the model's counts.
struct GcodeModel::Builder {
  bool started = false;
  double hw = 0, hh = 0;
  double qx = 0, qy = 0, qz = 0;  // previous position
  // Whether a path is open at q: set by extrude(), cleared by travel().
  bool prev_extruding = false;
  bool have_dir = false;
  double pnx = 0, pny = 0, pa = 0;  // previous normal and direction angle
  // Totals over the layers built so far. build() takes them as the next layer's bases, so they
  // must not be reset between layers.
  uint32_t vertices = 0, indices = 0, travels = 0, draws = 0, lines = 0;
  std::vector<TargetPoint> points;
  PathScratch scratch;  // arrays reused from layer to layer, copied out at their final size
  detail::ArrayArena arena;

  // Writes one diamond-shaped cross-section. (mx, my) is the unit vector to the left of the path
  // and w the distance along it. Normals are stored as bytes with 1 as 127, so a longer vector
  // would overflow int8_t; a mitre therefore has to stretch w, not the normal.
  void section(double cx, double cy, double cz, double mx, double my, double w, uint8_t tool, SectionJoin join) {
    auto b = [](double v) { return int8_t(std::lround(v * 127)); };
    auto& v = scratch.vertices;
    float x = float(cx), y = float(cy), z = float(cz);
    uint8_t info = uint8_t(tool | uint8_t(join) << 4);
    v.push_back({x, y, float(cz + hh), 0, 0, 127, info});
    v.push_back({float(cx - w * mx), float(cy - w * my), z, b(-mx), b(-my), 0, info});
    v.push_back({x, y, float(cz - hh), 0, 0, -127, info});
    v.push_back({float(cx + w * mx), float(cy + w * my), z, b(mx), b(my), 0, info});
    vertices += 4;
    // Mirrors section_indices(): `indices` counts the full list, `draws` the reduced one, `lines`
    // the top edges of line_indices(). A turn adds 24, 12 and 0.
    switch (join) {
      case SectionJoin::start:
        indices += START_INDICES, draws += START_INDICES;
        break;
      case SectionJoin::joint:
        indices += JOINT_INDICES, draws += JOINT_INDICES, lines += LINE_INDICES;
        break;
      case SectionJoin::turn:
        indices += JOINT_INDICES, draws += TURN_DRAW_INDICES;
        break;
      case SectionJoin::end:
        indices += END_INDICES, draws += END_INDICES, lines += LINE_INDICES;
        break;
    }
  }

  // Writes the section at q, the segment's start, because its shape needs the directions on both
  // sides. The section at p waits for the next call unless `ends` is set, which is how a path runs
  // on from one layer into the next.
  void extrude(const TargetPoint& p, bool ends, uint8_t tool) {
    double dx = p.x - qx, dy = p.y - qy;
    if (dx == 0 && dy == 0) return;  // nothing to draw; the path goes on from q
    double len = std::hypot(dx, dy);
    // The direction turned 90 degrees to the left: heading along +x gives (0, 1).
    double nx = -dy / len, ny = dx / len;
    double a = std::atan2(dy, dx);
    if (prev_extruding && have_dir) {
      // Adding a full turn keeps the argument of fmod from going negative. A right angle gives f =
      // 0.707 and a mitre of 1.41 times hw; a reversal gives f = 0, which the sharp branch catches
      // before hw is divided by it.
      double turn = std::fmod(a - pa + TWO_PI, TWO_PI);
      double f = std::abs(std::cos(turn / 2));
      if (f < SHARP_TURN) {
        // The first section closes the old segment square to its direction, the second opens the
        // new one at the same point; the box between them fills the corner.
        section(qx, qy, qz, pnx, pny, hw, tool, SectionJoin::joint);
        section(qx, qy, qz, nx, ny, hw, tool, SectionJoin::turn);
      } else {
        double jx = pnx + nx, jy = pny + ny, jl = std::hypot(jx, jy);
        if (jl > 0)
          jx /= jl, jy /= jl;
        else
          jx = nx, jy = ny;
        section(qx, qy, qz, jx, jy, hw / f, tool, SectionJoin::joint);
      }
    } else {
      section(qx, qy, qz, nx, ny, hw, tool, SectionJoin::start);
    }
    // the last section: a box from the one before, and the end cap
    if (ends) section(p.x, p.y, p.z, nx, ny, hw, tool, SectionJoin::end);
    // The state moves on only here, as the sections above still need the old position and normal.
    pnx = nx, pny = ny, pa = a, have_dir = true;
    qx = p.x, qy = p.y, qz = p.z;
    prev_extruding = true;
  }

  // Adds a line of two vertices. Clearing prev_extruding makes the next extrusion open with a
  // start cap instead of joining across the gap.
  void travel(const TargetPoint& p) {
    scratch.travels.insert(scratch.travels.end(),
                           {float(qx), float(qy), float(qz), float(p.x), float(p.y), float(p.z)});
    travels += 2;
    qx = p.x, qy = p.y, qz = p.z;
    prev_extruding = false;
  }
};

GcodeModel::GcodeModel() : builder_(std::make_shared<Builder>()) {
  set_default_colors(1.0f, 1.0f);
  gpu_ = make_gpu();
}

// The path size goes along because restore_arrays() and copy() can build layers in the new model,
// whose first build() reads it.
std::unique_ptr<detail::ModelBase> GcodeModel::make_empty() const {
  auto m = std::make_unique<GcodeModel>();
  m->set_path_size(*path_size());
  return m;
}

// Changes the tube only until the first layer is built: build() reads the size once and keeps it.
void GcodeModel::set_path_size(PathSize size) {
  std::lock_guard lock(size_mutex_);
  size_ = size;
}

std::optional<PathSize> GcodeModel::path_size() const {
  std::lock_guard lock(size_mutex_);
  return size_;
}

// Walks the slice's moves through target_points() into travel() or extrude(), notes the totals
// after each move, then copies the scratch arrays into arena room. Layers must come in program
// order, as the builder carries position, direction and totals over from the one before.
std::shared_ptr<const detail::LayerBase> GcodeModel::build(const std::shared_ptr<const LayerSlice>& slice_ptr,
                                                           const detail::Lookahead& ahead, uint32_t first_move,
                                                           uint32_t number) {
  const LayerSlice& slice = *slice_ptr;
  Builder& b = *builder_;
  if (!b.started) {
    std::lock_guard lock(size_mutex_);
    b.hw = size_.halfwidth * PATH_SCALE;
    b.hh = size_.halfheight * PATH_SCALE;
    b.started = true;
  }
  PathScratch& s = b.scratch;
  s.vertices.clear(), s.travels.clear();
  s.count_print_indices.clear(), s.count_print_vertices.clear(), s.count_travel_indices.clear();
  s.count_draw_indices.clear(), s.count_line_indices.clear();
  auto layer = std::make_shared<PathLayer>();
  layer->vertex_base = b.vertices, layer->index_base = b.indices, layer->travel_base = b.travels;
  layer->draw_base = b.draws, layer->line_base = b.lines;

  auto moves = slice.moves();
  for (size_t k = 0; k < moves.size(); ++k) {
    const SliceMove& mv = moves[k];
    target_points(slice, k, b.points);
    uint8_t tool = uint8_t(std::min<unsigned>(mv.tool, 4));
    for (const TargetPoint& p : b.points) {
      if (mv.travel()) {
        b.travel(p);
        continue;
      }
      // the tube ends at a move's own end point unless the path goes on with the next one that
      // moves (the layer was held back until that is known)
      bool ends = !p.interpolated && !ahead.continues(0, k).value_or(false);
      b.extrude(p, ends, tool);
    }
    // Where the path goes on, the box up to the end of move k is written by the next extrusion
    // that moves in XY, and so is counted there.
    s.count_print_indices.push_back(b.indices);
    s.count_print_vertices.push_back(b.vertices);
    s.count_travel_indices.push_back(b.travels);
    s.count_draw_indices.push_back(b.draws);
    s.count_line_indices.push_back(b.lines);
  }

  layer->slice = slice_ptr;
  layer->number = number;
  layer->first_move = first_move;
  {
    // One piece of room for both arrays, so the single storage pointer keeps both alive.
    auto room = b.arena.take(room_for(s.vertices.size() * sizeof(PathVertex)) + room_for(s.travels.size() * sizeof(float)),
                             layer->storage);
    size_t at = 0;
    layer->vertices = place(room, at, s.vertices);
    layer->travels = place(room, at, s.travels);
  }
  // The four vertices of a section share one info byte, so the first is enough. Tools 0 and 2 set
  // 1 | 4 = 5.
  for (size_t i = 0; i < layer->vertices.size(); i += 4) layer->tools |= uint8_t(1u << layer->vertices[i].tool());
  layer->index_count = b.indices - layer->index_base;
  layer->count_print_indices.assign(s.count_print_indices.begin(), s.count_print_indices.end());
  layer->count_print_vertices.assign(s.count_print_vertices.begin(), s.count_print_vertices.end());
  layer->count_travel_indices.assign(s.count_travel_indices.begin(), s.count_travel_indices.end());
  layer->count_draw_indices.assign(s.count_draw_indices.begin(), s.count_draw_indices.end());
  layer->count_line_indices.assign(s.count_line_indices.begin(), s.count_line_indices.end());
  return layer;
}

size_t GcodeModel::vertex_count() const { return builder_->vertices + builder_->travels; }

size_t GcodeModel::layer_bytes(const detail::LayerBase& base) const {
  auto& l = static_cast<const PathLayer&>(base);
  return sizeof(PathLayer) + l.vertices.size() * sizeof(PathVertex) +
         (l.count_print_indices.capacity() + l.count_print_vertices.capacity() + l.count_travel_indices.capacity() +
          l.count_draw_indices.capacity() + l.count_line_indices.capacity()) *
             sizeof(uint32_t) +
         l.travels.size() * sizeof(float);
}

namespace {
// The layer holding move k (k >= 1 and published), from a layer list in move order.
template <class Layer>
const Layer* layer_of_move(const std::vector<std::shared_ptr<const detail::LayerBase>>& layers, uint32_t k) {
  // Finds the first layer that starts after k and steps back one. With first moves 1, 11 and 21, k
  // = 15 stops at 21 and gives the layer from 11.
  auto it = std::upper_bound(layers.begin(), layers.end(), k,
                             [](uint32_t m, const auto& layer) { return m < layer->first_move; });
  if (it == layers.begin()) return nullptr;
  return static_cast<const Layer*>(std::prev(it)->get());
}
}  // namespace

uint32_t GcodeModel::count_print_indices(uint32_t k) const {
  // This copy of the list keeps the layer alive while l points into it, even if the model's own
  // list is replaced meanwhile.
  auto all = layers();
  auto* l = k ? layer_of_move<PathLayer>(all, k) : nullptr;
  // A k past the last published move is held to the last entry, and k = 0 gives 0.
  return l ? l->count_print_indices[std::min<size_t>(k - l->first_move, l->count_print_indices.size() - 1)] : 0;
}

uint32_t GcodeModel::count_print_vertices(uint32_t k) const {
  auto all = layers();
  auto* l = k ? layer_of_move<PathLayer>(all, k) : nullptr;
  return l ? l->count_print_vertices[std::min<size_t>(k - l->first_move, l->count_print_vertices.size() - 1)] : 0;
}

uint32_t GcodeModel::count_travel_indices(uint32_t k) const {
  auto all = layers();
  auto* l = k ? layer_of_move<PathLayer>(all, k) : nullptr;
  return l ? l->count_travel_indices[std::min<size_t>(k - l->first_move, l->count_travel_indices.size() - 1)] : 0;
}

// ---------------------------------------------------------------------------------------------
// Line model

struct GcodeModelLight::Builder {
  // The last point reached, carried from layer to layer; a model's first segment starts at the
  // origin.
  double qx = 0, qy = 0, qz = 0;
  uint32_t vertices = 0;
  std::vector<TargetPoint> points;
  LineScratch scratch;
  detail::ArrayArena arena;
};

GcodeModelLight::GcodeModelLight() : builder_(std::make_shared<Builder>()) {
  set_default_colors(0.6f, 0.8f);
  gpu_ = make_gpu();
}

std::unique_ptr<detail::ModelBase> GcodeModelLight::make_empty() const { return std::make_unique<GcodeModelLight>(); }

// A line does not depend on what follows it, so the lookahead goes unused: each point gives one
// segment from the point before.
std::shared_ptr<const detail::LayerBase> GcodeModelLight::build(const std::shared_ptr<const LayerSlice>& slice_ptr,
                                                                const detail::Lookahead&, uint32_t first_move,
                                                                uint32_t number) {
  const LayerSlice& slice = *slice_ptr;
  Builder& b = *builder_;
  LineScratch& s = b.scratch;
  s.vertices.clear(), s.classes.clear(), s.count_vertices.clear();
  auto layer = std::make_shared<LineLayer>();
  layer->vertex_base = b.vertices;
  auto moves = slice.moves();
  for (size_t k = 0; k < moves.size(); ++k) {
    const SliceMove& mv = moves[k];
    uint8_t cls = mv.extruding() ? uint8_t(std::min<unsigned>(mv.tool, 4)) : LineLayer::TRAVEL;
    target_points(slice, k, b.points);
    for (const TargetPoint& p : b.points) {
      // Both ends are written out for each segment, so one class covers exactly two vertices and
      // neighbours may differ in class.
      s.vertices.insert(s.vertices.end(), {float(b.qx), float(b.qy), float(b.qz), float(p.x), float(p.y), float(p.z)});
      s.classes.push_back(cls);
      b.vertices += 2;
      b.qx = p.x, b.qy = p.y, b.qz = p.z;
    }
    s.count_vertices.push_back(b.vertices);
  }
  layer->slice = slice_ptr;
  layer->number = number;
  layer->first_move = first_move;
  {
    auto room = b.arena.take(room_for(s.vertices.size() * sizeof(float)) + room_for(s.classes.size()), layer->storage);
    size_t at = 0;
    layer->vertices = place(room, at, s.vertices);
    layer->classes = place(room, at, s.classes);
  }
  layer->count_vertices.assign(s.count_vertices.begin(), s.count_vertices.end());
  return layer;
}

size_t GcodeModelLight::vertex_count() const { return builder_->vertices; }

size_t GcodeModelLight::layer_bytes(const detail::LayerBase& base) const {
  auto& l = static_cast<const LineLayer&>(base);
  return sizeof(LineLayer) + l.vertices.size() * sizeof(float) + l.classes.size() +
         l.count_vertices.capacity() * sizeof(uint32_t);
}

uint32_t GcodeModelLight::count_vertices(uint32_t k) const {
  auto all = layers();
  auto* l = k ? layer_of_move<LineLayer>(all, k) : nullptr;
  return l ? l->count_vertices[std::min<size_t>(k - l->first_move, l->count_vertices.size() - 1)] : 0;
}

// ---------------------------------------------------------------------------------------------
// Bed grid

namespace {
constexpr double MAX_GRID_LINES = 100000;  // per direction

// The tolerance absorbs rounding: 0.3 / 0.1 comes out just below 3 and still counts. A step of 0,
// below 0 or NaN has no multiples, so its role is not given.
bool multiple_of(double i, double step) {
  if (!(step > 0)) return false;
  double r = i / step;
  return std::abs(r - std::round(r)) < 1e-9;
}
}  // namespace

Platform::Platform(const Bed& bed, bool light, bool circular, std::array<double, 2> grid)
    : width(bed.width),
      depth(bed.depth),
      height(bed.height),
      xoffset(bed.offset_x),
      yoffset(bed.offset_y),
      zoffset(bed.offset_z),
      light(light),
      circular(circular),
      grid(grid) {
  double step = grid[0], major = grid[1], half = std::floor(grid[1] / 2);
  auto role_of = [&](double i) -> std::optional<Role> {
    // Major goes first because its lines can be multiples of half too. With a grid of 10 and 100,
    // the lines at 0 and 100 are major, the one at 50 is intermediate and the others between are
    // minor.
    if (multiple_of(i, major)) return Role::major;
    if (multiple_of(i, half)) return Role::intermediate;
    if (light) return std::nullopt;
    return Role::minor;
  };
  // a bed or step that is not a positive finite size draws no grid (and allocates nothing)
  if (step > 0 && std::isfinite(step) && width >= 0 && depth >= 0 && std::isfinite(width) && std::isfinite(depth)) {
    auto lines_across = [&](double size, auto&& add) {
      // The extra 1 brings in the line on the far edge: a size of 200 gives 201, so with a step of
      // 10 the last line lies at 200.
      double limit = std::ceil(size + 1);
      if (limit / step > MAX_GRID_LINES) return;  // not a grid anyone could see
      for (uint64_t k = 0;; ++k) {
        double i = double(k) * step;
        if (!(i < limit)) break;
        if (auto role = role_of(i)) add(i, *role);
      }
    };
    float w = float(width), h = float(depth);
    if (!circular) {
      lines_across(width, [&](double i, Role r) { lines_.push_back({float(i), 0, float(i), h, r}); });
      lines_across(depth, [&](double i, Role r) { lines_.push_back({0, float(i), w, float(i), r}); });
    } else {
      lines_across(width, [&](double i, Role r) {
        // s is the line's place across the bed from -1 to 1, and cos(asin(s)) the half chord there
        // as a share of the radius. On a 200 by 200 bed, i = 40 gives s = -0.6, a share of 0.8 and
        // hh = 180: a line from 20 to 180.
        double s = 2 * i / width - 1;
        // The negated test also drops NaN, which a width of 0 gives at i = 0.
        if (!(std::abs(s) <= 1)) return;  // beyond the round bed
        double hh = (std::cos(std::asin(s)) + 1) * depth / 2;
        lines_.push_back({float(i), float(depth - hh), float(i), float(hh), r});
      });
      lines_across(depth, [&](double i, Role r) {
        double s = 2 * i / depth - 1;
        if (!(std::abs(s) <= 1)) return;
        double hh = (std::sin(std::acos(s)) + 1) * width / 2;
        lines_.push_back({float(width - hh), float(i), float(hh), float(i), r});
      });
      // The outline in chords of one degree; unequal width and depth make it an ellipse.
      for (int deg = 0; deg < 360; ++deg) {
        double a0 = deg * std::numbers::pi / 180, a1 = (deg + 1) * std::numbers::pi / 180;
        lines_.push_back({float((std::cos(a0) + 1) * width / 2), float((std::sin(a0) + 1) * depth / 2),
                          float((std::cos(a1) + 1) * width / 2), float((std::sin(a1) + 1) * depth / 2), Role::major});
      }
    }
  }
}

}  // namespace ambrel::gl
