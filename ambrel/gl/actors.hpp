// The drawable objects of the 3D views: the bed grid (Platform) and a G-code program as solid
// extruded paths (GcodeModel) or as plain lines (GcodeModelLight).
//
// A G-code model is fed the published slices of a program (model/program_view.hpp) one layer at
// a time on a feeder thread (load_layer(), then finish(); load() runs that loop over a whole
// view). Each layer's CPU arrays are built on that thread, off any lock, into an immutable layer
// that is then published in one step: draw code sees a layer only once its arrays are complete.
// Published layers are held by std::shared_ptr<const ...>, so copy() shares them with a second
// viewer without copying and nothing reads freed memory whichever model goes first. The model's
// owner joins the feeder thread before the model goes.
//
// On the GUI thread, with the view's GL context current, init() appends the layers published
// since the last call to GPU buffers whose capacity grows geometrically (a buffer that grows
// keeps its content), and display() / render() draw per-layer index
// ranges. Choosing a layer, showing it alone or marking printed progress changes only which
// ranges are drawn and in which colour.
//
// Moves are numbered 1, 2, 3, ... in program order over every published move (SliceMove) of
// every layer; layer j of the drawing is the j-th slice that has a move.
//
// A 3D panel owns the context and a Camera (camera.hpp) and nothing of the model's state:
//
//   feeder thread:  model->load(*program->view(), stop);         // or load_layer() ... finish()
//   paint (GUI):    if (!model->initialized()) model->init();     // context current
//                   clear_view(background);                       // glstate.hpp
//                   auto view = scene_matrix(camera.modelview(), basequat, bed_x, bed_y, bed_w, bed_d);
//                   platform.render(view, camera.projection());
//                   model->render(view, camera.projection());
//   layer choice:   model->set_num_layers_to_draw(n); model->only_current = ...;
//   progress:       model->printed_until = model->moves_through_line(flat index of the sent line);
//   colours:        set the color_* fields, then update_colors() (context current)
//   closing:        model->release_gl() with the context current (or let the context go with it)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <glm/glm.hpp>

#include "ambrel/base/bed.hpp"
#include "ambrel/gl/path_size.hpp"
#include "ambrel/model/program_view.hpp"

namespace ambrel::gl {

using Color = std::array<float, 4>;  // RGBA, 0 ... 1

// ---------------------------------------------------------------------------------------------
// The bed grid.
class Platform {
 public:
  enum class Role : uint8_t { minor, intermediate, major };
  struct Line {
    float x1, y1, x2, y2;
    Role role;
  };

  // The bed's home position plays no part in its grid.
  explicit Platform(const Bed& bed, bool light = false, bool circular = false, std::array<double, 2> grid = {1, 10});

  double width, depth, height, xoffset, yoffset, zoffset;
  bool light, circular;
  std::array<double, 2> grid;  // minor step, major step (mm)
  Color color_minor{0.6862745098039216f, 0.8745098039215686f, 0.37254901960784315f, 0.1f};
  Color color_intermediate{0.6862745098039216f, 0.8745098039215686f, 0.37254901960784315f, 0.2f};
  Color color_major{0.6862745098039216f, 0.8745098039215686f, 0.37254901960784315f, 0.33f};

  // The grid lines at z = 0 in bed coordinates (the circular bed's outline is drawn in the major
  // colour).
  const std::vector<Line>& lines() const { return lines_; }

  bool loaded() const { return true; }
  bool initialized() const { return initialized_; }
  void init() { initialized_ = true; }
  // Draws under `modelview` (the projection is the caller's); the context must be current.
  void display(const glm::dmat4& modelview) const;
  void render(const glm::dmat4& modelview, const glm::dmat4& projection) const;

 private:
  std::vector<Line> lines_;
  bool initialized_ = false;
};

// ---------------------------------------------------------------------------------------------
// What is drawn of a model and how: move ranges with their shading, worked out from the layer
// stops S (S[0] = 0, S[j] = last move number of drawn layer j), the number of drawn layers L
// that may be drawn, the selected layer N (L + 1 or more: none selected), the printed move P and
// whether only the selected layer is shown.
// `ahead`: in the tools' colours, faint (the layers above the one being printed).
enum class Shade : uint8_t { tools, printed, current, current_printed, ahead };
struct MoveRange {
  uint32_t first, last;  // move numbers, inclusive, first >= 1
  Shade shade;
  bool operator==(const MoveRange&) const = default;
};
std::vector<MoveRange> plan_paths(std::span<const uint32_t> stops, uint32_t n, uint32_t l, uint32_t printed,
                                  bool only_current);
// A plan with the layers above the one being printed faint: while something is printed and no
// layer is selected (N > L), the moves of the layers after the one holding the printed move P
// are `ahead` instead of in the tools' colours, so that looking down on the model the printed part
// shows through what is still to come. Nothing printed, or everything, leaves the plan as it is.
std::vector<MoveRange> fade_layers_above(std::vector<MoveRange> plan, std::span<const uint32_t> stops, uint32_t n,
                                         uint32_t l, uint32_t printed);
// The moves whose travels are drawn (at most one range), on the same terms.
std::optional<std::pair<uint32_t, uint32_t>> plan_travels(std::span<const uint32_t> stops, uint32_t n, uint32_t l,
                                                          bool only_current);

// ---------------------------------------------------------------------------------------------
// What the two G-code models share: the feeding, the published layers and the view state.
namespace detail {

struct LayerBase {
  std::shared_ptr<const LayerSlice> slice;  // the program's slice (owned by the program view)
  uint32_t number = 0;                      // drawn-layer number (1, 2, ...)
  uint32_t first_move = 0;                  // number of its first move
  uint32_t last_move() const { return first_move + uint32_t(slice->moves().size()) - 1; }
  virtual ~LayerBase() = default;
};

// Answers, while a layer is built, whether an extrusion ending at move k goes on: true when the
// next move that moves in XY extrudes with only zero-length extrusions between; false at a
// travel or the program's end; none when that lies in layers not yet published.
class Lookahead {
 public:
  Lookahead(const std::deque<std::shared_ptr<const LayerSlice>>& pending, bool finished)
      : pending_(pending), finished_(finished) {}
  std::optional<bool> continues(size_t slice, size_t k) const;

 private:
  const std::deque<std::shared_ptr<const LayerSlice>>& pending_;
  bool finished_;
};

// Where a model's layers keep their arrays: big blocks, handed out in order (feeder thread), each
// freed whole once every layer in it has let go (so the memory goes back to the system, which
// small arrays of their own between the counts that stay would not let it).
class ArrayArena {
 public:
  static constexpr size_t BLOCK_BYTES = size_t(1) << 20;
  // Room for `bytes` (16-byte aligned); `holder` keeps its block alive.
  std::span<std::byte> take(size_t bytes, std::shared_ptr<const void>& holder);

 private:
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0, used = 0;
  };
  std::shared_ptr<Block> current_;
};

// What a model has on the GPU: its kind's buffers and the layers uploaded into them. The models of
// two views whose GL contexts share their objects may share one (copy(true)); it goes with the
// last of them. GUI thread only.
struct GpuState {
  virtual ~GpuState() = default;
  std::vector<std::shared_ptr<const LayerBase>> layers;  // uploaded, in order
  bool complete = false;  // the whole finished model is uploaded (and the buffers cut to size)
  // Whether a buffer exists; frees them all (a context of their share group current).
  virtual bool held() const = 0;
  virtual void release() = 0;
};

class ModelBase {
 public:
  ModelBase();
  virtual ~ModelBase() = default;
  ModelBase(const ModelBase&) = delete;
  ModelBase& operator=(const ModelBase&) = delete;

  Color color_travel{0.6f, 0.6f, 0.6f, 0.6f};
  Color color_tool0, color_tool1, color_tool2, color_tool3, color_tool4;
  Color color_printed, color_current, color_current_printed;
  float offset_x = 0, offset_y = 0;
  // While printing with no layer selected, the layers above the one being printed are drawn at
  // this opacity over what is printed (fade_layers_above); 1 draws them as they are.
  float ahead_opacity = 0.2f;
  // Set by the view while it moves (a drag, the wheel; GUI thread): a solid model then draws each
  // path as lines along the top of its tube, lit and in the same colours, which turns many times
  // faster; it does the same while its layers still come in. Still and complete, it draws the
  // tubes.
  bool moving = false;

  // The colour of a move: its tool's when it extrudes, else the travel colour.
  const Color& movement_color(const SliceMove& move) const;

  // ---- feeder thread ----
  // Takes in the next slice of the program (in order). A layer is built once the moves after its
  // last extrusion are known, so a layer ending in an extrusion waits for the next slice or
  // finish(). Slices without moves make no drawn layer.
  void load_layer(std::shared_ptr<const LayerSlice> slice);
  // No more slices: builds what waits and marks the model fully loaded.
  void finish();
  // The whole feed: every slice of `view` as it is published, until the load ends (or `stop`),
  // then finish(). Returns the number of slices taken in.
  size_t load(const ProgramView& view, std::stop_token stop = {});

  // ---- any thread ----
  bool loaded() const { return loaded_.load(); }
  bool fully_loaded() const { return fully_loaded_.load(); }
  uint32_t max_layers() const;
  // Snapshot of the published layers.
  std::vector<std::shared_ptr<const LayerBase>> layers() const;
  // Bytes held by the model's CPU arrays (not the program's slices).
  size_t cpu_bytes() const;

  // ---- GUI thread: view state ----
  // Drawn-layer number selected; max_layers() + 1 means all layers, none selected.
  uint32_t num_layers_to_draw() const;
  void set_num_layers_to_draw(uint32_t n) { selected_ = n; }
  bool only_current = false;
  // Printed progress as a move number (0: nothing printed).
  uint32_t printed_until = 0;
  // The number of moves up to and including the program's line at flat index `line`.
  uint32_t moves_through_line(uint32_t line) const;
  // The drawn-layer number of a program layer, 0 when it has no moves (or is not loaded).
  uint32_t drawn_layer_of(uint32_t program_layer) const;
  // Drawn layers uploaded to the GPU; drawing never goes beyond them.
  uint32_t layers_loaded() const { return uint32_t(gpu_->layers.size()); }
  // Whether every published layer is on the GPU (and, once the model is fully loaded, its
  // buffers cut to size): init() has nothing to do.
  bool initialized() const;

  // ---- GUI thread, context current (each model's own; see GcodeModel) ----
  virtual void init() = 0;
  virtual void display(const glm::dmat4& modelview) const = 0;
  // display() under `projection` (the caller's matrices are kept).
  void render(const glm::dmat4& modelview, const glm::dmat4& projection) const;
  virtual void update_colors() = 0;
  // Frees the GL buffers (the context, or one sharing its objects, current) unless a copy that
  // shares them still draws with them; the next init() makes new ones.
  void release_gl();

  // ---- any thread ----
  // A model of the same kind with this one's layers, view state (and path size) and the default
  // colours. A copy taken while this model still loads has the layers published so far and counts
  // as fully loaded.
  //
  // With `share_gl` (GUI thread; the two views' contexts share their objects) and this model fully
  // loaded, the copy draws from this model's GL buffers, and neither needs the CPU side of the
  // arrays once they are uploaded. Otherwise it makes buffers of its own from the CPU arrays: it
  // shares them while they are held (and this model then keeps them), or builds them again from
  // the program's slices when this model has already let them go.
  std::unique_ptr<ModelBase> copy(bool share_gl = false) const;
  // The path size a solid model is built with; none for a model of lines.
  virtual std::optional<PathSize> path_size() const { return std::nullopt; }

  // ---- GUI thread ----
  // Whether GL buffers of this model exist (init() made them and release_gl() has not freed
  // them): a model that holds none may go without its context being current.
  bool holds_gl() const { return gpu_->held(); }
  // Whether the CPU side of the arrays has gone (they are on the GPU).
  bool arrays_released() const { return arrays_->released.load(); }

 protected:
  // Builds the layer of pending slice 0 (the builder state is the feeder's own).
  virtual std::shared_ptr<const LayerBase> build(const std::shared_ptr<const LayerSlice>& slice, const Lookahead& ahead,
                                                 uint32_t first_move, uint32_t number) = 0;
  virtual size_t layer_bytes(const LayerBase& layer) const = 0;
  // Vertices built so far (feeder thread), for the load's log line.
  virtual size_t vertex_count() const = 0;
  // A new empty model of the same kind (with the path size), and empty GPU state of this kind.
  virtual std::unique_ptr<ModelBase> make_empty() const = 0;
  virtual std::shared_ptr<GpuState> make_gpu() const = 0;
  // Lets go of the CPU arrays of a layer (once they are uploaded); what the view state needs stays.
  virtual void drop_arrays(const LayerBase& layer) const = 0;
  // After the last upload (GUI thread): the layers' CPU arrays go unless a copy still reads them.
  void release_arrays();
  // Before an upload into empty buffers (GUI thread): arrays that went are built again from the
  // layers' slices.
  void restore_arrays();
  // The tools' and the printed part's colours with opacity `alpha`, the current layer's with
  // `current_alpha`.
  void set_default_colors(float alpha, float current_alpha);
  // GUI thread: takes layers published since the last call into the GPU state's, in order and
  // about UPLOAD_BYTES of them at most (at least one), so that no frame uploads for long while a big
  // file comes in; returns the index of the first new one.
  size_t take_new_layers();
  static constexpr size_t UPLOAD_BYTES = size_t(6) << 20;
  std::vector<uint32_t> gpu_stops() const;
  // Whether every layer of the finished model is uploaded (it is drawn in full from then on).
  bool uploaded_all() const;
  // After an upload step that `added` layers or not: true, once, at the first step after the whole
  // finished model is uploaded that adds nothing; the buffers may then be cut to their size, and
  // the model is complete on the GPU until release_gl(). (A step of its own, so the cut does not
  // lengthen the frame of the last upload.)
  bool finish_upload(bool added);

  std::shared_ptr<GpuState> gpu_;  // GUI thread only; never null

 private:
  void build_ready(bool finished);
  // Copies the published layers and view state into `to`, a new empty model of the same kind.
  void share_into(ModelBase& to) const;

  // Whether the layers' CPU arrays have gone, and whether a copy reads them (so they must stay):
  // one record for every model holding the same layers.
  struct Arrays {
    std::atomic<bool> released{false}, pinned{false};
  };
  std::shared_ptr<Arrays> arrays_ = std::make_shared<Arrays>();

  mutable std::mutex mutex_;  // guards layers_
  std::vector<std::shared_ptr<const LayerBase>> layers_;
  std::atomic<bool> loaded_{false}, fully_loaded_{false};
  // feeder thread only
  std::deque<std::shared_ptr<const LayerSlice>> pending_;
  uint32_t moves_ = 0, drawn_ = 0;
  std::optional<std::chrono::steady_clock::time_point> load_start_;
  std::optional<uint32_t> selected_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// How a section (four vertices) joins the path: the first of an extrusion (its start cap), a
// section joined to the one before by a box, the second section of a sharp turn (joined by a box
// to the first, at the same point), or the last (a box to the one before and the end cap). That
// is all the triangle lists need: the model keeps no indices on the CPU side but makes them when
// it uploads (path_indices(), draw_indices(), line_indices()).
enum class SectionJoin : uint8_t { start = 0, joint = 1, end = 2, turn = 3 };

// One path vertex as the GPU takes it (16 bytes): position, unit normal scaled to bytes, and
// the tool (0 ... 4) whose colour it is drawn in with its section's join in the high bits.
struct PathVertex {
  float x, y, z;
  int8_t nx, ny, nz;
  uint8_t info;
  uint8_t tool() const { return info & 0x0f; }
  SectionJoin join() const { return SectionJoin(info >> 4); }
};
static_assert(sizeof(PathVertex) == 16);

// A drawn layer of the solid model. Vertex numbers and counts run over the whole model.
// The vertex and travel arrays are let go (emptied, on the GUI thread under the model's lock) once
// the GPU holds them; the counts stay.
struct PathLayer : detail::LayerBase {
  mutable std::span<const PathVertex> vertices;  // vertices vertex_base ..., four per section
  mutable std::span<const float> travels;        // two points (six floats) per travel segment
  mutable std::shared_ptr<const void> storage;   // the arena block the two lie in
  uint8_t tools = 0;                         // a bit for each tool (0 ... 4) its vertices are drawn in
  uint32_t vertex_base = 0, index_base = 0, travel_base = 0;  // counts before this layer
  uint32_t draw_base = 0, line_base = 0;
  uint32_t index_count = 0;                                   // indices its sections make
  // counts after each of its moves: indices, path vertices, travel vertices; and the indices of
  // the triangles drawn (draw_indices()) and of the lines drawn while the view moves
  // (line_indices())
  std::vector<uint32_t> count_print_indices, count_print_vertices, count_travel_indices;
  std::vector<uint32_t> count_draw_indices, count_line_indices;
};

// The triangles of a layer's sections (three vertex numbers each), appended to `out`. The order
// and winding are fixed: a start cap is (V, V+3, V+2, V+2, V+1, V); a box from section A to B
// joins their four sides in turn; an end cap is the start cap wound the other way.
void path_indices(const PathLayer& layer, std::vector<uint32_t>& out);
// The triangles the GPU draws: path_indices() without those of no area. At a sharp turn the two
// sections share their top and bottom vertices, so half of the box between them is triangles
// with two corners in one place; they would draw no pixel, but still cost their setup.
void draw_indices(const PathLayer& layer, std::vector<uint32_t>& out);
// The model as lines while the view moves: the top edge of every box (two vertex numbers each,
// the top vertices of its two sections) in the order of the sections.
void line_indices(const PathLayer& layer, std::vector<uint32_t>& out);

// Solid extruded paths: a diamond-section tube per extrusion segment, mitred at gentle corners,
// two sections at sharp turns, capped at both ends; travels as lines.
class GcodeModel : public detail::ModelBase {
 public:
  GcodeModel();
  ~GcodeModel() override;

  bool display_travels = true;
  // The drawn path's size. Read when the first layer is built: a model is not rebuilt in place.
  void set_path_size(PathSize size);
  std::optional<PathSize> path_size() const override;

  // Counts after move k over the whole model (k = 0: nothing); k must be a published move.
  uint32_t count_print_indices(uint32_t k) const;
  uint32_t count_print_vertices(uint32_t k) const;
  uint32_t count_travel_indices(uint32_t k) const;

  // ---- GUI thread, context current ----
  void init() override;
  void display(const glm::dmat4& modelview) const override;
  // Recolours the uploaded paths from the colour fields.
  void update_colors() override;

 protected:
  std::shared_ptr<const detail::LayerBase> build(const std::shared_ptr<const LayerSlice>& slice_ptr,
                                                 const detail::Lookahead& ahead, uint32_t first_move,
                                                 uint32_t number) override;
  size_t layer_bytes(const detail::LayerBase& layer) const override;
  size_t vertex_count() const override;
  std::unique_ptr<ModelBase> make_empty() const override;
  std::shared_ptr<detail::GpuState> make_gpu() const override;
  void drop_arrays(const detail::LayerBase& layer) const override;

 private:
  struct Builder;
  struct Gpu;
  mutable std::mutex size_mutex_;
  PathSize size_;
  std::shared_ptr<Builder> builder_;  // feeder thread only
};

// A drawn layer of the line model: one segment (two vertices) per target point of every move.
// Its arrays are let go once the GPU holds them, as the solid model's.
struct LineLayer : detail::LayerBase {
  mutable std::span<const float> vertices;      // three floats per vertex
  mutable std::span<const uint8_t> classes;     // per segment: tool 0 ... 4, or TRAVEL
  mutable std::shared_ptr<const void> storage;  // the arena block the two lie in
  uint32_t vertex_base = 0;
  std::vector<uint32_t> count_vertices;  // after each move
  static constexpr uint8_t TRAVEL = 255;
};

class GcodeModelLight : public detail::ModelBase {
 public:
  GcodeModelLight();
  ~GcodeModelLight() override;

  uint32_t count_vertices(uint32_t k) const;

  void init() override;
  void display(const glm::dmat4& modelview) const override;
  void update_colors() override;

 protected:
  std::shared_ptr<const detail::LayerBase> build(const std::shared_ptr<const LayerSlice>& slice_ptr,
                                                 const detail::Lookahead& ahead, uint32_t first_move,
                                                 uint32_t number) override;
  size_t layer_bytes(const detail::LayerBase& layer) const override;
  size_t vertex_count() const override;
  std::unique_ptr<ModelBase> make_empty() const override;
  std::shared_ptr<detail::GpuState> make_gpu() const override;
  void drop_arrays(const detail::LayerBase& layer) const override;

 private:
  struct Builder;
  struct Gpu;
  std::shared_ptr<Builder> builder_;  // feeder thread only
};

// The target points of move k of a slice: for an arc, points along it from its start (at most
// 100 segments, one per 0.25 mm), flagged interpolated; then the move's end point.
struct TargetPoint {
  double x, y, z;
  bool interpolated;
};
void target_points(const LayerSlice& slice, size_t k, std::vector<TargetPoint>& out);

}  // namespace ambrel::gl
