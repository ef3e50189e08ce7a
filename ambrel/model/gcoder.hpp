// G-code program model: parsing text into compact line records (the records and their lexer are
// in gcode_line.hpp) grouped into layers, with a flat index, machine-state tracking (units,
// modes, tools, position, G92 offsets, extrusion), extents, filament use and a kinematic
// duration estimate (estimate.hpp, with the remaining-time estimator used during prints and the
// two time text forms).
//
// Memory layout. A program holds millions of records at once, so:
//  - raw text is never copied per line: a file's text lives in one buffer owned by the program,
//    read straight into it, and appended commands go into fixed blocks of an arena; records point
//    into these;
//  - records live in chunks of a few thousand (addresses stay stable while the program grows,
//    so a print thread may keep a reference while `append` runs on another thread); a full
//    record is 48 bytes, a light one 12;
//  - the coordinate words of a full record live in a shared pool, only the words present (a
//    G1 X Y E line stores three values), each as an exact 4-byte decimal when its number text
//    fits one (slicer output does), else as a double;
//  - a layer is a contiguous range of records until an edit turns it into an explicit list,
//    and `lines` is the record store itself until an edit gives it an explicit order.
//
// Viewers do not read records: a program made with `publish_view` publishes each finished layer
// as an immutable slice into its ProgramView (program_view.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ambrel/base/files.hpp"
#include "ambrel/model/estimate.hpp"
#include "ambrel/model/gcode_line.hpp"
#include "ambrel/model/program_view.hpp"

namespace ambrel {

// What the print stream needs from a program: GCode and LightGCode offer it, and so does the
// console's streaming script source.
class ProgramSource {
 public:
  virtual ~ProgramSource() = default;
  // Number of lines (flat index length, appended lines included).
  virtual size_t size() const = 0;
  bool empty() const { return size() == 0; }
  // Whether flat index i exists (a streaming source may read ahead to answer).
  virtual bool has_index(size_t i) const = 0;
  // (layer index, index within the layer) of flat index i; i must exist.
  virtual std::pair<uint32_t, uint32_t> idxs(size_t i) const = 0;
  // The record at (layer, line); the reference stays valid while the program grows.
  virtual const LineRecord& record(uint32_t layer, uint32_t line) const = 0;
  // Appends a command after the last line (printed after everything else). Returns the
  // analysed record (valid until the next append) or nullptr for a blank command.
  virtual const Line* append(std::string_view command, bool store = true) = 0;
};

class GCode;

// An ordered list of records plus its height and estimated duration.
class Layer {
 public:
  std::optional<double> z;
  double duration = 0;

  size_t size() const { return listed_ ? ids_.size() : count_; }
  bool empty() const { return size() == 0; }
  const LineRecord& operator[](size_t i) const;
  LineRecord& operator[](size_t i);
  // The full record (only in a GCode, not a LightGCode).
  const Line& line(size_t i) const { return *(*this)[i].as_line(); }
  Line& line(size_t i) { return *(*this)[i].as_line(); }
  // Record id (position in the program's record store) of the i-th record.
  uint32_t record_id(size_t i) const { return listed_ ? ids_[i] : first_ + uint32_t(i); }

 private:
  friend class GCode;
  explicit Layer(GCode* owner, std::optional<double> z_) : z(z_), owner_(owner) {}
  void to_list();
  GCode* owner_;
  uint32_t first_ = 0, count_ = 0;
  std::vector<uint32_t> ids_;
  bool listed_ = false;
};

namespace detail {

// Append-only storage in fixed chunks of 2^Bits elements: elements never move, so references stay
// valid while it grows, and a million records cost a few hundred allocations.
template <class T, unsigned Bits>
class ChunkedStore {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  static constexpr size_t CHUNK = size_t(1) << Bits;
  ChunkedStore() = default;
  ChunkedStore(const ChunkedStore&) = delete;
  ChunkedStore& operator=(const ChunkedStore&) = delete;
  ~ChunkedStore() { clear(); }

  size_t size() const { return size_; }
  T& operator[](size_t i) const { return chunks_[i >> Bits][i & (CHUNK - 1)]; }
  T& emplace_back() {
    if ((size_ >> Bits) == chunks_.size()) chunks_.push_back(new_chunk());
    T* p = &chunks_[size_ >> Bits][size_ & (CHUNK - 1)];
    ::new (static_cast<void*>(p)) T();
    ++size_;
    return *p;
  }
  void pop_back() { --size_; }
  void clear() {
    for (T* c : chunks_) ::operator delete(c);
    chunks_.clear();
    size_ = 0;
  }
  size_t bytes() const { return chunks_.size() * CHUNK * sizeof(T) + chunks_.capacity() * sizeof(T*); }

 private:
  // A chunk whose pages are all written once before a record is made in it. A record's
  // bit-fields are set by read-modify-write, and reading a fresh page first maps the shared zero
  // page: the write after it then faults again and flushes the page from the TLB of every CPU
  // running one of this process's threads (an interprocessor interrupt per page, which slowed a
  // load beside a busy GUI thread by a third).
  static T* new_chunk() {
    constexpr size_t bytes = CHUNK * sizeof(T), page = 4096;
    auto* chunk = static_cast<char*>(::operator new(bytes));
    for (size_t at = 0; at < bytes; at += page) static_cast<volatile char*>(chunk)[at] = 0;
    return reinterpret_cast<T*>(chunk);
  }

  std::vector<T*> chunks_;
  size_t size_ = 0;
};

}  // namespace detail

using Triple = std::array<double, 3>;

// The largest G-code file load_file reads, a byte short of 2 GiB: far above the program of any
// real print (a long print's file holds a few hundred MiB), and so that even a file of one line
// fits a record's 31-bit text length.
inline constexpr std::uint64_t MAX_GCODE_FILE_BYTES = 2 * GIB - 1;
using LayerCallback = std::function<void(GCode&, size_t layer_index)>;

struct GCodeOptions {
  std::optional<Triple> home_pos;
  LayerCallback layer_callback;
  bool deferred = false;
  bool cutting_as_extrusion = false;
  // Publish each finished layer into the program's view (view()) for viewers on other threads.
  bool publish_view = false;
};

// A parsed program. Not copyable or movable (layers point back to it); hold it by pointer,
// usually std::shared_ptr when a print shares it.
//
// Thread safety: loading runs on one thread before the program is shared. After that, append /
// prepend_to_layer / rewrite_layer take the program's lock exclusively, and the ProgramSource
// operations take it shared, so a print thread can walk the program while another thread
// appends. Direct access to fields and layers is for the owning thread. Viewers read the
// published view (view()), which any thread may take at any time, also while a load runs.
class GCode : public ProgramSource {
 public:
  explicit GCode(GCodeOptions options = {});
  GCode(std::span<const std::string> data, GCodeOptions options = {});
  ~GCode() override;
  GCode(const GCode&) = delete;
  GCode& operator=(const GCode&) = delete;

  // Reads a whole file and loads it: a regular file of at most MAX_GCODE_FILE_BYTES holding
  // UTF-8 text. `interrupted` is asked between chunks while the file is read and between blocks
  // of lines while it is analysed. Throws FileReadError (a std::system_error) when the file is
  // refused, cannot be read or the reading was interrupted, and GCodeError when its text is not
  // UTF-8, cannot be analysed or the analysis was interrupted. A file refused or unread leaves
  // the program as it was.
  void load_file(const std::string& path, std::optional<Triple> home_pos = {}, LayerCallback layer_callback = {},
                 const StopCheck& interrupted = {});
  // Loads from a sequence of text lines (each may still hold its line ending).
  void prepare(std::span<const std::string> data, std::optional<Triple> home_pos = {},
               LayerCallback layer_callback = {});
  // Loads from one text, split at LF; takes ownership of the buffer.
  void prepare_text(std::string text, std::optional<Triple> home_pos = {}, LayerCallback layer_callback = {});
  // Makes the empty program.
  void prepare_empty(std::optional<Triple> home_pos = {});

  // The view of this program's layers that viewers read, or nullptr when the program does not
  // publish one (GCodeOptions::publish_view). Each load fills a view of its own: one taken before
  // the load starts (of a deferred program) is the one the load fills; a later load leaves the
  // earlier view cancelled and starts a new one. Edits of a layer republish the slices they move.
  std::shared_ptr<const ProgramView> view() const;
  // Ends a view that no load will fill (a load given up before it reached this program, say a file
  // that could not be read): readers waiting on it wake and see it cancelled with the reason. A
  // view that already ended keeps its state. Discarding the program does the same.
  void cancel_view(const std::string& reason);

  // ---- ProgramSource ----
  size_t size() const override;
  bool has_index(size_t i) const override;
  std::pair<uint32_t, uint32_t> idxs(size_t i) const override;
  const LineRecord& record(uint32_t layer, uint32_t line) const override;
  const Line* append(std::string_view command, bool store = true) override;

  // Inserts commands at the front of a layer (it must hold at least one indexed line);
  // returns the stored commands.
  std::vector<std::string> prepend_to_layer(std::span<const std::string> commands, size_t layer_idx);
  // Replaces a layer's records by the commands; returns the stored commands. Throws GCodeError
  // and changes nothing when no command is left (a layer without lines has no place in the index).
  std::vector<std::string> rewrite_layer(std::span<const std::string> commands, size_t layer_idx);

  // (layers_count, duration in whole seconds), both computed while loading.
  std::pair<size_t, long long> estimate_duration() const;

  bool light() const { return light_; }

  // ---- lines in file order ----
  size_t lines_count() const;
  const LineRecord& lines(size_t k) const;
  LineRecord& lines(size_t k);

  // ---- layers and index ----
  std::deque<Layer> all_layers;
  std::vector<uint32_t> layer_idxs, line_idxs;
  std::set<std::optional<double>> all_zs;
  size_t append_layer_id = 0;
  Layer& append_layer() { return all_layers[append_layer_id]; }
  size_t layers_count() const { return all_zs.size(); }

  // ---- machine state ----
  bool imperial = false, relative = false, relative_e = false, cutting = false;
  int current_tool = 0;
  double home_x = 0, home_y = 0, home_z = 0;
  double current_x = 0, current_y = 0, current_z = 0, current_e = 0;
  double offset_x = 0, offset_y = 0, offset_z = 0, offset_e = 0;
  double current_f = 0;
  double total_e = 0, max_e = 0;
  std::vector<double> current_e_multi{0}, offset_e_multi{0}, total_e_multi{0}, max_e_multi{0};

  // ---- results of loading ----
  std::optional<double> filament_length;
  std::vector<double> filament_length_multi{0};
  std::optional<long long> duration;  // whole seconds
  std::optional<double> xmin, xmax, ymin, ymax, zmin, zmax;
  std::optional<double> width, depth, height;
  bool cutting_as_extrusion = false;

  double abs_x() const { return current_x - offset_x; }
  double abs_y() const { return current_y - offset_y; }
  double abs_z() const { return current_z - offset_z; }
  double abs_e() const { return current_e - offset_e; }
  Triple abs_pos() const { return {abs_x(), abs_y(), abs_z()}; }
  Triple current_pos() const { return {current_x, current_y, current_z}; }
  Triple home_pos() const { return {home_x, home_y, home_z}; }
  void set_home_pos(std::optional<Triple> pos);

  // Bytes held by records, word pool and index (the raw text excluded); for the benchmark.
  size_t record_memory() const;

  struct Loader;       // state of one loading pass (internal)
  struct ViewBuilder;  // moves of the open chunk and layer while a view is filled (internal)

 protected:
  explicit GCode(bool light, GCodeOptions options);

 private:
  friend class Layer;
  struct Arena;

  void init(std::span<const std::string>* data, GCodeOptions& options);
  void reset_program();
  void load_text(const char* text, size_t size);
  template <class Next>
  void load_records(Next& next);
  std::shared_ptr<ProgramView> begin_view();
  void republish_edited_layer(size_t layer_idx, bool rewrite, uint32_t inserted, size_t first);
  std::shared_ptr<LayerPath> rewritten_path(const std::vector<uint32_t>& ids, size_t first,
                                            const std::array<float, 3>& start) const;
  void finish_loading(Loader& ld);
  LineRecord& store_record(const char* text, uint32_t len);
  LineRecord& record_by_id(uint32_t id) const;
  void materialize_lines();
  std::pair<size_t, size_t> layer_span(size_t layer_idx) const;
  std::vector<std::string> insert_records(std::span<const std::string> commands, size_t layer_idx, bool rewrite);

  bool light_ = false;
  bool publish_view_ = false;
  LayerCallback layer_callback_;
  const StopCheck* stop_ = nullptr;  // the running load_file's stop check, if it has one
  detail::ChunkedStore<Line, 11> full_;
  detail::ChunkedStore<LightLine, 12> light_records_;
  std::vector<uint32_t> lines_order_;  // explicit order of `lines` after an edit
  bool lines_listed_ = false;
  std::unique_ptr<Arena> arena_;
  Line scratch_;  // record returned by append(store=false) and by light appends
  std::array<double, Line::WORD_COUNT> scratch_words_{};
  mutable std::shared_mutex mutex_;
  // The view being filled or last filled; the pointer is swapped under view_mutex_ so a viewer
  // can take it while a load holds mutex_.
  mutable std::mutex view_mutex_;
  std::shared_ptr<ProgramView> view_;
};

// A program whose stored records keep their text alone.
class LightGCode : public GCode {
 public:
  explicit LightGCode(GCodeOptions options = {});
  LightGCode(std::span<const std::string> data, GCodeOptions options = {});
};

}  // namespace ambrel
