// The published view of a program: what the 2D and 3D viewers read while a loader thread still
// parses the file, and after.
//
// Each finished layer is published once as an immutable LayerSlice: its height, the range of its
// lines in the program's flat index, and its moves in compact form (float end points, flags, the
// tool and the index of each move's line). A slice never changes after it is published; readers
// hold it by std::shared_ptr<const LayerSlice> for as long as they like, and never see one half
// built. The view itself is a list of slices under a mutex: the loader appends, readers copy the
// pointers they want, and a condition variable wakes readers that wait for more.
//
// When the program is edited after loading (a layer prepended to or rewritten), the slices whose
// lines or flat range changed are replaced together in one step and the view's revision grows, so
// a reader that cares can notice and take the new ones.
//
// A viewer's feeder thread, given a program made with GCodeOptions::publish_view:
//
//   auto view = program->view();            // also before the load starts
//   ProgramView::Status seen = view->status();
//   size_t have = 0;
//   for (;;) {
//     for (auto& slice : view->slices(have)) { add(*slice); ++have; }
//     if (seen.ended() && have >= seen.count) break;   // finished, failed, cancelled or replaced
//     seen = view->wait(seen, stop_token);             // or with a timeout
//     if (stop_token.stop_requested()) break;
//   }
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace ambrel {

// One move (G0 to G3 with at least one of X, Y, Z, I, J) as viewers draw it. It starts where the
// previous move of the slice ended (the slice's start for the first one). 20 bytes.
struct SliceMove {
  enum Flag : uint8_t {
    EXTRUDING = 1,    // lays down material (or cuts, when cutting counts as extrusion)
    E_MOVES = 2,      // changes the extruder position (extruding or retracting while moving)
    ARC_CW = 4,       // G2: a clockwise arc about the start + the offsets of its SliceArc
    ARC_CCW = 8,      // G3: the same counter-clockwise
    RELATIVE = 16,    // written in relative positioning
    RELATIVE_E = 32,  // relative extrusion in force
    RAPID = 64,       // G0
  };
  float x = 0, y = 0, z = 0;  // machine position at the end of the move, in mm
  uint32_t line = 0;          // index of the move's line within its layer (flat: slice.first + line)
  uint8_t flags = 0;
  uint8_t tool = 0;
  uint16_t spare = 0;  // always 0: every byte of a move is defined (hashing, copying to a GPU)

  bool extruding() const { return flags & EXTRUDING; }
  bool travel() const { return !(flags & EXTRUDING); }
  bool arc() const { return flags & (ARC_CW | ARC_CCW); }
};

// The centre offsets (I, J in mm; 0 when absent) of an arc move, by its position in the moves.
struct SliceArc {
  uint32_t move = 0;
  float i = 0, j = 0;
};

// The moves of one layer. Shared between the slices of successive revisions that only moved the
// layer in the flat index.
struct LayerPath {
  std::vector<SliceMove> moves;
  std::vector<SliceArc> arcs;  // in move order
};

// One finished layer, immutable once published.
struct LayerSlice {
  uint32_t layer = 0;           // index in the program's layer list
  std::optional<double> z;      // the layer's height (absent for moves before any Z)
  uint32_t first = 0, end = 0;  // flat index range [first, end) of its lines in the program
  double duration = 0;          // estimated seconds
  // Where the first move starts: the end of the last move of an earlier layer, the origin when
  // there is none.
  std::array<float, 3> start{};
  std::shared_ptr<const LayerPath> path;  // never null

  size_t line_count() const { return end - first; }
  std::span<const SliceMove> moves() const { return path->moves; }
  std::span<const SliceArc> arcs() const { return path->arcs; }
  // The centre offsets of move k when it is an arc.
  std::optional<SliceArc> arc_of(size_t k) const;
  // The point move k starts from.
  std::array<float, 3> start_of(size_t k) const;
};

enum class ViewState : uint8_t {
  pending,    // no load has started yet
  loading,    // a load is publishing layers
  finished,   // the load ended; every layer is published
  failed,     // the load ended with an error (message()); the slices so far stay readable
  cancelled,  // the load was stopped (the layer callback threw); the slices so far stay readable
  replaced,   // a newer load of the program fills another view; this one keeps what it had
};

class GCode;

class ProgramView {
 public:
  // What a reader has seen: the number of slices, the revision and the state.
  struct Status {
    size_t count = 0;
    uint64_t revision = 0;
    ViewState state = ViewState::pending;
    bool ended() const { return state != ViewState::pending && state != ViewState::loading; }
  };

  ProgramView() = default;
  ProgramView(const ProgramView&) = delete;
  ProgramView& operator=(const ProgramView&) = delete;

  Status status() const;
  size_t size() const;
  // Slice i, or nullptr when it is not published (yet).
  std::shared_ptr<const LayerSlice> slice(size_t i) const;
  // Slices from index `from` to the last published one, all of one revision.
  std::vector<std::shared_ptr<const LayerSlice>> slices(size_t from = 0) const;
  // Why the load failed or was cancelled; empty otherwise.
  std::string message() const;

  // Blocks until the view differs from `seen` (more slices, another revision, or another state),
  // `stop` is requested or the timeout passes; returns the status then.
  Status wait(const Status& seen, std::stop_token stop = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) const;
  // The same, but new slices wake the caller only once there are at least `count` (another
  // revision, the end of the load, `stop` or the timeout still do): a reader that takes slices in
  // batches is not woken, and the loader does not wake it, for each thin layer.
  Status wait_for_count(const Status& seen, size_t count, std::stop_token stop,
                        std::chrono::milliseconds timeout) const;

 private:
  friend class GCode;

  // The loader's side.
  void start();
  void publish(std::shared_ptr<const LayerSlice> slice);
  // Replaces slices [from, from + n) by `fresh` in one step and bumps the revision.
  void replace(size_t from, std::vector<std::shared_ptr<const LayerSlice>> fresh);
  // Ends the load (only the first end counts).
  void end(ViewState state, std::string message = {});
  // Marks the view as replaced by a newer load, whatever its state.
  void replace_by_newer();
  bool changed_since(const Status& seen) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  // the slice counts the waiting readers want; a publish wakes them only when one is reached
  mutable std::multiset<size_t> wanted_;
  std::vector<std::shared_ptr<const LayerSlice>> slices_;
  uint64_t revision_ = 0;
  ViewState state_ = ViewState::pending;
  std::string message_;
};

}  // namespace ambrel
