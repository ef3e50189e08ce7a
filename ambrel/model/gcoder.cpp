#include "ambrel/model/gcoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <system_error>

#include "ambrel/base/utils.hpp"

// Full records live in chunks of Line (8-aligned); converting their packed base back is safe.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace ambrel {

using namespace lexer;

namespace {

constexpr int MAX_TOOL = 255;

struct Extents {
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  bool widened = false;
  void add(double x, double y) {
    widened = true;
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }
};

bool same_z(const std::optional<double>& a, const std::optional<double>& b) { return a == b; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage: text blocks and the word pool; both keep addresses stable as they grow.

struct GCode::Arena {
  static constexpr size_t TEXT_BLOCK = 64 * 1024;
  static constexpr size_t WORD_BLOCK = 16384;  // 4-byte units: a decimal takes one, a double two
  std::vector<std::unique_ptr<char[]>> text_blocks;
  std::string file_text;  // a given text or a file's whole text; records point into it
  char* text_cur = nullptr;
  size_t text_left = 0;
  std::vector<std::unique_ptr<uint32_t[]>> word_blocks;
  uint32_t* word_cur = nullptr;
  size_t word_left = 0;
  size_t word_bytes = 0;

  const char* keep_text(std::string_view t) {
    if (t.size() > TEXT_BLOCK / 4) {
      text_blocks.push_back(std::make_unique<char[]>(t.size()));
      std::copy(t.begin(), t.end(), text_blocks.back().get());
      return text_blocks.back().get();
    }
    if (t.size() > text_left) {
      text_blocks.push_back(std::make_unique<char[]>(TEXT_BLOCK));
      text_cur = text_blocks.back().get();
      text_left = TEXT_BLOCK;
    }
    char* out = text_cur;
    std::copy(t.begin(), t.end(), out);
    text_cur += t.size();
    text_left -= t.size();
    return out;
  }

  // Keeps n word values of `size` bytes each (4 or 8); returns where they went.
  const void* keep_words(const void* v, unsigned n, unsigned size) {
    size_t units = n * size / 4;
    if (units > word_left) {
      word_blocks.push_back(std::make_unique_for_overwrite<uint32_t[]>(WORD_BLOCK));
      word_cur = word_blocks.back().get();
      word_left = WORD_BLOCK;
      word_bytes += WORD_BLOCK * sizeof(uint32_t);
    }
    uint32_t* out = word_cur;
    std::memcpy(out, v, n * size);
    word_cur += units;
    word_left -= units;
    return out;
  }

  // Stores the words of a record: as decimals when they all fit, else as doubles.
  void store_words(Line& l, const WordValues& wv, unsigned n) {
    if (n == 0) {
      l.words = nullptr;
    } else if (wv.decimal) {
      l.words = keep_words(wv.dec, n, 4);
      l.flags |= Line::DECIMAL_WORDS;
    } else {
      l.words = keep_words(wv.vals, n, 8);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Loading state: the estimate, the extents and the open layer chunk.

struct GCode::Loader {
  // duration estimate
  DurationEstimate estimate;
  // extents
  Extents extrusion, travel;
  // layer building
  std::optional<double> layer_z, prev_layer_z;
  uint32_t chunk_start = 0;
  bool chunk_extrusion = false;
  size_t lineno = 0;
};

// ---------------------------------------------------------------------------------------------
// Layer

const LineRecord& Layer::operator[](size_t i) const { return owner_->record_by_id(record_id(i)); }
LineRecord& Layer::operator[](size_t i) { return owner_->record_by_id(record_id(i)); }

void Layer::to_list() {
  if (listed_) return;
  ids_.resize(count_);
  for (uint32_t k = 0; k < count_; ++k) ids_[k] = first_ + k;
  listed_ = true;
}

// ---------------------------------------------------------------------------------------------
// GCode

GCode::GCode(GCodeOptions options) : GCode(false, std::move(options)) {}

GCode::GCode(bool light, GCodeOptions options) : light_(light), arena_(std::make_unique<Arena>()) {
  init(nullptr, options);
}

GCode::GCode(std::span<const std::string> data, GCodeOptions options) : arena_(std::make_unique<Arena>()) {
  init(&data, options);
}

GCode::~GCode() { cancel_view("the program was discarded"); }

LightGCode::LightGCode(GCodeOptions options) : GCode(true, std::move(options)) {}
LightGCode::LightGCode(std::span<const std::string> data, GCodeOptions options)
    : GCode(true, GCodeOptions{options.home_pos, options.layer_callback, true, options.cutting_as_extrusion,
                               options.publish_view}) {
  if (!options.deferred) prepare(data, options.home_pos, options.layer_callback);
}

void GCode::init(std::span<const std::string>* data, GCodeOptions& options) {
  cutting_as_extrusion = options.cutting_as_extrusion;
  layer_callback_ = options.layer_callback;
  set_home_pos(options.home_pos);
  reset_program();
  publish_view_ = options.publish_view;
  if (publish_view_) view_ = std::make_shared<ProgramView>();  // pending until a load starts
  if (options.deferred) return;
  if (data)
    prepare(*data, options.home_pos, options.layer_callback);
  else
    prepare_empty(options.home_pos);
}

void GCode::set_home_pos(std::optional<Triple> pos) {
  if (!pos) return;
  home_x = (*pos)[0];
  home_y = (*pos)[1];
  home_z = (*pos)[2];
}

void GCode::reset_program() {
  full_.clear();
  light_records_.clear();
  lines_order_.clear();
  lines_listed_ = false;
  all_layers.clear();
  layer_idxs.clear();
  line_idxs.clear();
  all_zs.clear();
  arena_ = std::make_unique<Arena>();
  imperial = relative = relative_e = cutting = false;
  current_tool = 0;
  current_x = current_y = current_z = current_e = 0;
  offset_x = offset_y = offset_z = offset_e = 0;
  current_f = total_e = max_e = 0;
  current_e_multi = offset_e_multi = total_e_multi = max_e_multi = {0};
  filament_length.reset();
  filament_length_multi = {0};
  duration.reset();
  xmin = xmax = ymin = ymax = zmin = zmax = width = depth = height = std::nullopt;
}

LineRecord& GCode::record_by_id(uint32_t id) const {
  if (light_) return light_records_[id];
  return full_[id];
}

LineRecord& GCode::store_record(const char* text, uint32_t len) {
  if (light_) {
    LightLine& r = light_records_.emplace_back();
    r.raw_ptr = text;
    r.raw_len = len;
    return r;
  }
  Line& r = full_.emplace_back();
  r.raw_ptr = text;
  r.raw_len = len;
  return r;
}

size_t GCode::lines_count() const {
  return lines_listed_ ? lines_order_.size() : (light_ ? light_records_.size() : full_.size());
}
const LineRecord& GCode::lines(size_t k) const { return record_by_id(lines_listed_ ? lines_order_[k] : uint32_t(k)); }
LineRecord& GCode::lines(size_t k) { return record_by_id(lines_listed_ ? lines_order_[k] : uint32_t(k)); }

void GCode::materialize_lines() {
  if (lines_listed_) return;
  size_t n = lines_count();
  lines_order_.resize(n);
  for (size_t k = 0; k < n; ++k) lines_order_[k] = uint32_t(k);
  lines_listed_ = true;
}

size_t GCode::record_memory() const {
  size_t recs = light_ ? light_records_.bytes() : full_.bytes();
  size_t index = (layer_idxs.capacity() + line_idxs.capacity()) * sizeof(uint32_t);
  size_t layers = all_layers.size() * sizeof(Layer) + lines_order_.capacity() * sizeof(uint32_t);
  for (const Layer& l : all_layers) layers += l.ids_.capacity() * sizeof(uint32_t);
  return recs + index + layers + arena_->word_bytes;
}

// ---- the analysis pass ----
//
// One line at a time, in program order, with the program's state. `ld` is the loading state
// when layers are being built (nullptr for appends). `vals` receives the coordinate words.
// Returns false when a coordinate cannot be read.
namespace {

struct Analysis {
  GCode& g;
  GCode::Loader* ld;

  // Grows the per-tool lists to hold `tool`.
  void grow_tools(size_t tool) {
    if (g.current_e_multi.size() > tool) return;
    g.current_e_multi.resize(tool + 1, 0);
    g.offset_e_multi.resize(tool + 1, 0);
    g.total_e_multi.resize(tool + 1, 0);
    g.max_e_multi.resize(tool + 1, 0);
  }

  // Mode changes, run as soon as the command is known (before coordinates are read, since G20
  // on the same line already applies to them). Returns whether inches are in force.
  bool modes(Line& l) {
    switch (l.code) {
      case CommandCode::G0:
      case CommandCode::G1:
      case CommandCode::G2:
      case CommandCode::G3:
        l.flags = uint8_t((l.flags & ~(Line::RELATIVE | Line::RELATIVE_E)) | (g.relative ? Line::RELATIVE : 0) |
                          (g.relative_e ? Line::RELATIVE_E : 0));
        l.current_tool = uint8_t(g.current_tool);
        break;
      case CommandCode::G20:
        g.imperial = true;
        break;
      case CommandCode::G21:
        g.imperial = false;
        break;
      case CommandCode::G90:
        g.relative = g.relative_e = false;
        break;
      case CommandCode::G91:
        g.relative = g.relative_e = true;
        break;
      case CommandCode::M82:
        g.relative_e = false;
        break;
      case CommandCode::M83:
        g.relative_e = true;
        break;
      case CommandCode::M3:
      case CommandCode::M4:
        g.cutting = true;
        break;
      case CommandCode::M5:
        g.cutting = false;
        break;
      case CommandCode::T: {
        if (l.flags & Line::RAW_COMMAND) break;
        std::string_view rest = l.command_number();
        bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(), is_digit);
        if (!digits) break;
        unsigned long long tool = 0;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), tool);
        if (r.ec != std::errc() || tool > MAX_TOOL) {
          log_warning(fmt::format(fmt::runtime(TR("Tool number {} is out of range (0 to {}); keeping tool {}")), rest,
                                  MAX_TOOL, g.current_tool));
          break;
        }
        g.current_tool = int(tool);
        grow_tools(tool);
        break;
      }
      default:
        break;
    }
    return g.imperial;
  }

  // Everything after splitting: position, extrusion, extents, estimate and layer height.
  void track(Line& l) {
    const bool move = l.is_move();
    auto wx = l.x(), wy = l.y(), wz = l.z(), we = l.e();
    if (move) {
      if (auto wf = l.f()) g.current_f = *wf;
      if (g.relative) {
        g.current_x += wx.value_or(0);
        g.current_y += wy.value_or(0);
        g.current_z += wz.value_or(0);
      } else {
        if (wx) g.current_x = *wx + g.offset_x;
        if (wy) g.current_y = *wy + g.offset_y;
        if (wz) g.current_z = *wz + g.offset_z;
      }
    } else if (l.code == CommandCode::G28) {
      bool all = !wx && !wy && !wz;
      if (all || wx) g.offset_x = 0, g.current_x = g.home_x;
      if (all || wy) g.offset_y = 0, g.current_y = g.home_y;
      if (all || wz) g.offset_z = 0, g.current_z = g.home_z;
    } else if (l.code == CommandCode::G92) {
      if (wx) g.offset_x = g.current_x - *wx;
      if (wy) g.offset_y = g.current_y - *wy;
      if (wz) g.offset_z = g.current_z - *wz;
    }
    l.current_x = g.current_x;
    l.current_y = g.current_y;
    l.current_z = g.current_z;

    bool extruding = false;
    if (we) {
      size_t t = size_t(g.current_tool);
      if (move) {
        if (g.relative_e) {
          extruding = *we > 0;
          g.current_e += *we;
          g.total_e += *we;
          g.current_e_multi[t] += *we;
          g.total_e_multi[t] += *we;
        } else {
          double ne = *we + g.offset_e;
          extruding = ne > g.current_e;
          g.total_e += ne - g.current_e;
          g.current_e = ne;
          double nt = *we + g.offset_e_multi[t];
          g.total_e_multi[t] += nt - g.current_e_multi[t];
          g.current_e_multi[t] = nt;
        }
        g.max_e = std::max(g.max_e, g.total_e);
        g.max_e_multi[t] = std::max(g.max_e_multi[t], g.total_e_multi[t]);
        l.flags = uint8_t((l.flags & ~Line::EXTRUDING) | Line::HAS_EXTRUDING | (extruding ? Line::EXTRUDING : 0));
        if (ld && extruding && (wx || wy)) ld->chunk_extrusion = true;
      } else if (l.code == CommandCode::G92) {
        g.offset_e = g.current_e - *we;
        g.offset_e_multi[t] = g.current_e_multi[t] - *we;
      }
    }
    if (g.cutting && g.cutting_as_extrusion) {
      extruding = true;
      l.flags |= Line::HAS_EXTRUDING | Line::EXTRUDING;
    }
    if (!ld) return;

    // extents: of extrusion, and of travel until anything was extruded
    if (move && extruding) {
      ld->extrusion.add(l.current_x, l.current_y);
      if (ld->estimate.have_last_x) ld->extrusion.add(ld->estimate.last_x, ld->estimate.last_y);
    }
    if (move && g.max_e <= 0) ld->travel.add(l.current_x, l.current_y);

    if (l.code == CommandCode::G0 || l.code == CommandCode::G1) {
      ld->estimate.move(l);
    } else if (l.code == CommandCode::G4) {
      ld->estimate.dwell(l);
    }

    if (wz) {
      if (l.code == CommandCode::G92) {
        ld->layer_z = *wz;
      } else if (move) {
        if (g.relative && ld->layer_z)
          *ld->layer_z += *wz;
        else
          ld->layer_z = *wz;
      }
    }
  }
};

}  // namespace

// ---- publishing the view while loading ----

// Collects the moves of the open chunk (their `line` holds the record id until the chunk joins
// its layer) and of the open layer, and publishes each layer once it is complete.
struct GCode::ViewBuilder {
  std::shared_ptr<ProgramView> view;
  std::vector<SliceMove> chunk_moves;
  std::vector<SliceArc> chunk_arcs;  // `move` counts within chunk_moves
  std::shared_ptr<LayerPath> open;   // moves of the open layer
  std::array<float, 3> open_start{};
  std::array<float, 3> last_end{};  // end of the last move that joined a layer

  static constexpr uint8_t POSITION_WORDS =
      (1u << Line::X) | (1u << Line::Y) | (1u << Line::Z) | (1u << Line::I) | (1u << Line::J);

  void add(const Line& l, uint32_t id, bool e_moves) {
    if (!l.is_move() || !(l.word_mask & POSITION_WORDS)) return;
    SliceMove m;
    m.x = float(l.current_x);
    m.y = float(l.current_y);
    m.z = float(l.current_z);
    m.line = id;
    m.tool = l.current_tool;
    m.flags = uint8_t(((l.flags & Line::EXTRUDING) ? SliceMove::EXTRUDING : 0) | (e_moves ? SliceMove::E_MOVES : 0) |
                      (l.relative() ? SliceMove::RELATIVE : 0) | (l.relative_e() ? SliceMove::RELATIVE_E : 0));
    if (l.code == CommandCode::G0) m.flags |= SliceMove::RAPID;
    if (l.code == CommandCode::G2 || l.code == CommandCode::G3) {
      m.flags |= l.code == CommandCode::G2 ? SliceMove::ARC_CW : SliceMove::ARC_CCW;
      chunk_arcs.push_back({uint32_t(chunk_moves.size()), float(l.i().value_or(0)), float(l.j().value_or(0))});
    }
    chunk_moves.push_back(m);
  }

  // The open chunk joins its layer, whose first record is `first`; `fresh`: it starts the layer.
  void join(bool fresh, uint32_t first) {
    if (fresh || !open) {
      open = std::make_shared<LayerPath>();
      open_start = last_end;
    }
    uint32_t base = uint32_t(open->moves.size());
    for (SliceArc a : chunk_arcs) {
      a.move += base;
      open->arcs.push_back(a);
    }
    for (SliceMove m : chunk_moves) {
      m.line -= first;
      open->moves.push_back(m);
    }
    if (!chunk_moves.empty()) last_end = {chunk_moves.back().x, chunk_moves.back().y, chunk_moves.back().z};
    chunk_moves.clear();
    chunk_arcs.clear();
  }

  void publish(const Layer& layer, uint32_t index, uint32_t first, uint32_t count) {
    auto s = std::make_shared<LayerSlice>();
    s->layer = index;
    s->z = layer.z;
    s->first = first;
    s->end = first + count;
    s->duration = layer.duration;
    s->start = open_start;
    if (!open) open = std::make_shared<LayerPath>();
    open->moves.shrink_to_fit();
    open->arcs.shrink_to_fit();
    s->path = std::move(open);
    view->publish(std::move(s));
  }
};

std::shared_ptr<ProgramView> GCode::begin_view() {
  if (!publish_view_) return nullptr;
  std::lock_guard lock(view_mutex_);
  if (!view_ || view_->status().state != ViewState::pending) {
    if (view_) view_->replace_by_newer();
    view_ = std::make_shared<ProgramView>();
  }
  view_->start();
  return view_;
}

std::shared_ptr<const ProgramView> GCode::view() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

void GCode::cancel_view(const std::string& reason) {
  std::lock_guard lock(view_mutex_);
  if (view_) view_->end(ViewState::cancelled, reason);
}

// ---- loading ----

void GCode::prepare_empty(std::optional<Triple> pos) {
  std::unique_lock lock(mutex_);
  set_home_pos(pos);
  reset_program();
  all_layers.push_back(Layer(this, std::nullopt));
  append_layer_id = 0;
  if (auto v = begin_view()) v->end(ViewState::finished);
}

void GCode::prepare(std::span<const std::string> data, std::optional<Triple> pos, LayerCallback cb) {
  size_t total = 0;
  for (const std::string& s : data) total += s.size() + 1;
  std::string text;
  text.reserve(total);
  // Each given line stays one record even if it holds a line break inside: lines are kept
  // apart by NUL-free offsets rather than re-split.
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(data.size());
  for (const std::string& s : data) {
    std::string_view t = trim_view(s);
    spans.emplace_back(text.size(), t.size());
    text += t;
  }
  std::unique_lock lock(mutex_);
  set_home_pos(pos);
  if (cb) layer_callback_ = std::move(cb);
  reset_program();
  layer_idxs.reserve(spans.size());
  line_idxs.reserve(spans.size());
  arena_->file_text = std::move(text);
  const char* base = arena_->file_text.data();
  size_t k = 0;
  auto next = [&](std::string_view& out, size_t& lineno) {
    while (k < spans.size()) {
      auto [off, len] = spans[k++];
      if (len == 0) continue;
      out = std::string_view(base + off, len);
      lineno = k;
      return true;
    }
    return false;
  };
  load_records(next);
}

void GCode::prepare_text(std::string text, std::optional<Triple> pos, LayerCallback cb) {
  std::unique_lock lock(mutex_);
  set_home_pos(pos);
  if (cb) layer_callback_ = std::move(cb);
  reset_program();
  arena_->file_text = std::move(text);
  load_text(arena_->file_text.data(), arena_->file_text.size());
}

// Splits the text at LF as it goes: the lines are counted in the same pass that analyses them.
constexpr size_t ESTIMATE_AFTER_LINES = 4096;

void GCode::load_text(const char* p, size_t size) {
  const char* begin = p;
  const char* end = p + size;
  size_t lineno = 0;
  auto next = [&](std::string_view& out, size_t& no) {
    while (p < end) {
      // Once a sample of lines is read, the index arrays get room for the whole text at the
      // sample's bytes per line (and a little more) rather than growing by doubling.
      if (lineno == ESTIMATE_AFTER_LINES) {
        size_t expected = size_t(double(size) / double(p - begin) * double(lineno) * 1.05) + 16;
        layer_idxs.reserve(expected);
        line_idxs.reserve(expected);
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      const char* stop = nl ? nl : end;
      std::string_view t = trim_view(std::string_view(p, size_t(stop - p)));
      p = nl ? nl + 1 : end;
      ++lineno;
      if (t.empty()) continue;
      out = t;
      no = lineno;
      return true;
    }
    return false;
  };
  load_records(next);
}

void GCode::load_file(const std::string& path, std::optional<Triple> pos, LayerCallback cb,
                      const StopCheck& interrupted) {
  // The text is read and checked before anything of the program changes: a file refused or
  // unread leaves the program loaded before as it was.
  FileText file = read_regular_file(path, MAX_GCODE_FILE_BYTES, interrupted);
  std::exception_ptr refused;
  std::string why;
  if (!file.ok()) {
    why = file.problem.message;
    refused = std::make_exception_ptr(FileReadError(file.problem));
  } else if (auto bad = invalid_utf8(file.text)) {
    why = fmt::format(fmt::runtime(TR("not UTF-8 text (bad byte at offset {})")), *bad);
    refused = std::make_exception_ptr(GCodeError(why));
  }
  if (refused) {
    std::unique_lock lock(mutex_);
    if (auto v = begin_view())
      v->end(file.problem.fault == FileFault::interrupted ? ViewState::cancelled : ViewState::failed, why);
    std::rethrow_exception(refused);
  }
  std::unique_lock lock(mutex_);
  set_home_pos(pos);
  if (cb) layer_callback_ = std::move(cb);
  reset_program();
  arena_->file_text = std::move(file.text);
  stop_ = interrupted ? &interrupted : nullptr;
  try {
    load_text(arena_->file_text.data(), arena_->file_text.size());
  } catch (...) {
    stop_ = nullptr;
    throw;
  }
  stop_ = nullptr;
}

// How many lines the analysis takes between two looks at the stop check.
constexpr uint32_t STOP_CHECK_LINES = 1u << 16;

template <class Next>
void GCode::load_records(Next& next) {
  std::shared_ptr<ProgramView> view = begin_view();
  std::optional<ViewBuilder> builder;
  if (view) builder.emplace().view = view;
  ViewBuilder* vb = builder ? &*builder : nullptr;

  Loader ld;
  UnparsedLines unparsed;
  Analysis an{*this, &ld};
  std::string_view text;
  Line tmp;
  WordValues wv;
  auto modes = [&](Line& l) { return an.modes(l); };
  // A layer callback that throws stops the load, and so does the caller's stop check: the view
  // records it as cancelled.
  bool stopped = false;
  auto notify = [&](size_t layer) {
    try {
      layer_callback_(*this, layer);
    } catch (...) {
      stopped = true;
      throw;
    }
  };

  auto close_chunk = [&](uint32_t end_id, const std::optional<double>& z, bool extrusion, bool final) {
    uint32_t n = end_id - ld.chunk_start;
    if (n == 0) return;
    bool fresh = all_layers.empty() || (extrusion && !same_z(z, all_layers.back().z));
    std::optional<size_t> completed;
    if (fresh) {
      if (!all_layers.empty()) {
        completed = all_layers.size() - 1;
        const Layer& done = all_layers.back();
        if (vb) vb->publish(done, uint32_t(*completed), done.first_, done.count_);
      }
      Layer& nl = all_layers.emplace_back(Layer(this, z));
      nl.first_ = ld.chunk_start;
      all_zs.insert(z);
    }
    Layer& layer = all_layers.back();
    uint32_t li = uint32_t(all_layers.size() - 1);
    for (uint32_t k = 0; k < n; ++k) {
      layer_idxs.push_back(li);
      line_idxs.push_back(layer.count_ + k);
    }
    layer.count_ += n;
    layer.duration += ld.estimate.layer_seconds();
    ld.chunk_start = end_id;
    if (vb) {
      vb->join(fresh, layer.first_);
      if (final) vb->publish(layer, li, layer.first_, layer.count_);
    }
    if (layer_callback_) {
      if (completed) notify(*completed);
      if (final) notify(li);
    }
  };

  try {
    uint32_t count = 0;
    while (next(text, ld.lineno)) {
      if (stop_ && count % STOP_CHECK_LINES == 0 && (*stop_)()) {
        stopped = true;
        throw GCodeError(TR("the load was interrupted"));
      }
      LineRecord& rec = store_record(text.data(), uint32_t(text.size()));
      Line* l;
      if (light_) {
        tmp = Line();
        tmp.raw_ptr = text.data();
        tmp.raw_len = uint32_t(text.size());
        l = &tmp;
      } else {
        l = static_cast<Line*>(&rec);
      }
      if (!split_line(*l, wv, modes)) coordinate_error(*l, ld.lineno);
      unparsed.note(*l, ld.lineno);
      unsigned nw = compact_words(wv, l->word_mask);
      use_doubles(*l, wv);
      // whether the chunk so far extruded, and whether this line does (an extruding move with X
      // or Y): a move that changes the height while extruding belongs to the new chunk, and its
      // extrusion with it
      bool before = ld.chunk_extrusion;
      ld.chunk_extrusion = false;
      double e_before = current_e;
      if (l->code != CommandCode::none) an.track(*l);
      if (!light_) arena_->store_words(*l, wv, nw);
      bool mine = ld.chunk_extrusion;
      // layer rule: a height change after extrusion closes the chunk before this line
      if (!same_z(ld.layer_z, ld.prev_layer_z) && before) {
        close_chunk(count, ld.prev_layer_z, true, false);
        ld.chunk_extrusion = mine;
      } else {
        ld.chunk_extrusion = before || mine;
      }
      if (vb) vb->add(*l, count, current_e != e_before);
      ld.prev_layer_z = ld.layer_z;
      ++count;
    }
    unparsed.summary();
    close_chunk(count, ld.layer_z, ld.chunk_extrusion, true);
    finish_loading(ld);
  } catch (const std::exception& e) {
    unparsed.summary();
    if (view) view->end(stopped ? ViewState::cancelled : ViewState::failed, e.what());
    throw;
  } catch (...) {
    unparsed.summary();
    if (view) view->end(stopped ? ViewState::cancelled : ViewState::failed, "the load was stopped");
    throw;
  }
  if (view) view->end(ViewState::finished);
}

void GCode::finish_loading(Loader& ld) {
  Layer& al = all_layers.emplace_back(Layer(this, std::nullopt));
  al.first_ = uint32_t(light_ ? light_records_.size() : full_.size());
  append_layer_id = all_layers.size() - 1;

  double lo = 0, hi = 0;
  for (const auto& z : all_zs)
    if (z) lo = std::min(lo, *z), hi = std::max(hi, *z);
  zmin = lo;
  zmax = hi;
  filament_length = max_e;
  filament_length_multi = max_e_multi;
  const Extents& ext = max_e > 0 ? ld.extrusion : ld.travel;
  if (ext.widened) {
    xmin = ext.xmin, xmax = ext.xmax, ymin = ext.ymin, ymax = ext.ymax;
  } else {
    xmin = xmax = ymin = ymax = 0.0;
  }
  width = *xmax - *xmin;
  depth = *ymax - *ymin;
  height = *zmax - *zmin;
  duration = (long long)std::trunc(ld.estimate.total);
}

// ---- ProgramSource ----

size_t GCode::size() const {
  std::shared_lock lock(mutex_);
  return line_idxs.size();
}

bool GCode::has_index(size_t i) const {
  std::shared_lock lock(mutex_);
  return i < line_idxs.size();
}

std::pair<uint32_t, uint32_t> GCode::idxs(size_t i) const {
  std::shared_lock lock(mutex_);
  return {layer_idxs[i], line_idxs[i]};
}

const LineRecord& GCode::record(uint32_t layer, uint32_t line) const {
  std::shared_lock lock(mutex_);
  return all_layers[layer][line];
}

const Line* GCode::append(std::string_view command, bool store) {
  std::string_view t = trim_view(command);
  if (t.empty()) return nullptr;
  std::unique_lock lock(mutex_);
  Analysis an{*this, nullptr};
  auto modes = [&](Line& l) { return an.modes(l); };
  const char* text = store ? arena_->keep_text(t) : t.data();
  Line* l = &scratch_;
  LineRecord* rec = nullptr;
  if (store) {
    rec = &store_record(text, uint32_t(t.size()));
    if (!light_) l = static_cast<Line*>(rec);
  }
  if (l == &scratch_) scratch_ = Line();
  l->raw_ptr = text;
  l->raw_len = uint32_t(t.size());
  WordValues wv;
  if (!split_line(*l, wv, modes)) {
    // nothing is stored for a command that cannot be analysed
    if (l != &scratch_) scratch_ = *l;
    if (store) {
      if (light_)
        light_records_.pop_back();
      else
        full_.pop_back();
    }
    coordinate_error(scratch_, 0);
  }
  if (l->flags & Line::RAW_COMMAND) warn_unparsed(l->raw());
  unsigned nw = compact_words(wv, l->word_mask);
  use_doubles(*l, wv);
  if (l->code != CommandCode::none) an.track(*l);
  if (l == &scratch_) {
    std::copy(wv.vals, wv.vals + nw, scratch_words_.begin());
    l->words = scratch_words_.data();
  } else {
    arena_->store_words(*l, wv, nw);
  }
  if (store) {
    Layer& al = all_layers[append_layer_id];
    uint32_t id = uint32_t((light_ ? light_records_.size() : full_.size()) - 1);
    uint32_t pos = uint32_t(al.size());
    if (al.listed_)
      al.ids_.push_back(id);
    else
      ++al.count_;
    if (lines_listed_) lines_order_.push_back(id);
    layer_idxs.push_back(uint32_t(append_layer_id));
    line_idxs.push_back(pos);
  }
  return l;
}

// ---- editing ----

std::pair<size_t, size_t> GCode::layer_span(size_t layer_idx) const {
  auto b = std::find(layer_idxs.begin(), layer_idxs.end(), uint32_t(layer_idx));
  if (b == layer_idxs.end()) throw GCodeError(fmt::format(fmt::runtime(TR("Layer {} has no lines")), layer_idx));
  auto e = b;
  while (e != layer_idxs.end() && *e == layer_idx) ++e;
  return {size_t(b - layer_idxs.begin()), size_t(e - layer_idxs.begin())};
}

std::vector<std::string> GCode::insert_records(std::span<const std::string> commands, size_t layer_idx, bool rewrite) {
  std::vector<std::string> kept;
  for (const std::string& c : commands) {
    std::string_view t = trim_view(c);
    if (!t.empty()) kept.emplace_back(t);
  }
  // A layer is found in the index by its lines: one rewritten to none would drop out of it, and
  // every later edit of it would fail. It keeps its lines instead.
  if (rewrite && kept.empty())
    throw GCodeError(fmt::format(fmt::runtime(TR("Layer {} would be left without any line")), layer_idx));
  std::unique_lock lock(mutex_);
  if (layer_idx >= all_layers.size())
    throw GCodeError(fmt::format(fmt::runtime(TR("Layer {} has no lines")), layer_idx));
  auto [first, end] = layer_span(layer_idx);
  Layer& layer = all_layers[layer_idx];
  layer.to_list();
  all_layers[append_layer_id].to_list();
  materialize_lines();

  std::vector<uint32_t> ids;
  for (const std::string& c : kept) {
    const char* text = arena_->keep_text(c);
    LineRecord& rec = store_record(text, uint32_t(c.size()));
    if (Line* l = rec.as_line()) {
      WordValues wv;
      split_line(*l, wv, [](Line&) { return false; });
      if (l->flags & Line::RAW_COMMAND) warn_unparsed(l->raw());
      l->word_mask = 0;
      l->words = nullptr;
      l->flags &= uint8_t(~(Line::IS_MOVE | Line::DECIMAL_WORDS));
    }
    ids.push_back(uint32_t((light_ ? light_records_.size() : full_.size()) - 1));
  }
  uint32_t n = uint32_t(ids.size());
  if (rewrite) {
    std::vector<uint32_t> old = layer.ids_;
    std::sort(old.begin(), old.end());
    std::erase_if(lines_order_, [&](uint32_t id) { return std::binary_search(old.begin(), old.end(), id); });
    layer.ids_ = ids;
    layer_idxs.erase(layer_idxs.begin() + first, layer_idxs.begin() + end);
    line_idxs.erase(line_idxs.begin() + first, line_idxs.begin() + end);
    layer_idxs.insert(layer_idxs.begin() + first, n, uint32_t(layer_idx));
    std::vector<uint32_t> pos(n);
    for (uint32_t k = 0; k < n; ++k) pos[k] = k;
    line_idxs.insert(line_idxs.begin() + first, pos.begin(), pos.end());
  } else {
    uint32_t last = line_idxs[end - 1];
    layer.ids_.insert(layer.ids_.begin(), ids.begin(), ids.end());
    layer_idxs.insert(layer_idxs.begin() + end, n, uint32_t(layer_idx));
    std::vector<uint32_t> pos(n);
    for (uint32_t k = 0; k < n; ++k) pos[k] = last + 1 + k;
    line_idxs.insert(line_idxs.begin() + end, pos.begin(), pos.end());
  }
  lines_order_.insert(lines_order_.begin() + std::min(first, lines_order_.size()), ids.begin(), ids.end());
  republish_edited_layer(layer_idx, rewrite, n, first);
  return kept;
}

// After an edit of a layer: its slice gets the new line count (and, prepended to, its moves move
// down by the inserted lines; rewritten, the moves of its new lines), and every later slice moves
// in the flat index by the change and starts where the moves before it now end. All in one
// replacement.
void GCode::republish_edited_layer(size_t layer_idx, bool rewrite, uint32_t inserted, size_t first) {
  std::shared_ptr<ProgramView> v;
  {
    std::lock_guard lock(view_mutex_);
    v = view_;
  }
  if (!v) return;
  ProgramView::Status st = v->status();
  if (st.state != ViewState::finished || layer_idx >= st.count) return;
  auto old = v->slices(layer_idx);
  std::vector<std::shared_ptr<const LayerSlice>> fresh;
  fresh.reserve(old.size());

  auto edited = std::make_shared<LayerSlice>(*old[0]);
  edited->end = edited->first + uint32_t(all_layers[layer_idx].size());
  if (rewrite) {
    edited->path = rewritten_path(all_layers[layer_idx].ids_, first, edited->start);
  } else {
    auto path = std::make_shared<LayerPath>(*old[0]->path);
    for (SliceMove& m : path->moves) m.line += inserted;
    edited->path = std::move(path);
  }
  int64_t delta = int64_t(edited->end) - int64_t(old[0]->end);
  std::array<float, 3> last = edited->start;
  auto advance = [&](const LayerSlice& s) {
    if (!s.path->moves.empty()) last = {s.path->moves.back().x, s.path->moves.back().y, s.path->moves.back().z};
  };
  advance(*edited);
  fresh.push_back(std::move(edited));
  for (size_t k = 1; k < old.size(); ++k) {
    auto moved = std::make_shared<LayerSlice>(*old[k]);
    moved->first = uint32_t(int64_t(moved->first) + delta);
    moved->end = uint32_t(int64_t(moved->end) + delta);
    moved->start = last;
    advance(*moved);
    fresh.push_back(std::move(moved));
  }
  v->replace(layer_idx, std::move(fresh));
}

// The moves of a layer rewritten to the records `ids`, for its slice. The program never analyses
// rewritten lines (they are no moves to it), but viewers draw them: they are analysed here on a
// scratch program set to the state before the layer as far as the lines before it (flat index
// below `first`) tell it: the position `start` where the last move before it ended, the modes and
// tool of that move, the G92 offsets the nearest absolute moves' words imply, and the last E
// value written.
std::shared_ptr<LayerPath> GCode::rewritten_path(const std::vector<uint32_t>& ids, size_t first,
                                                 const std::array<float, 3>& start) const {
  auto path = std::make_shared<LayerPath>();
  if (light_) return path;
  GCode scratch(GCodeOptions{.deferred = true, .cutting_as_extrusion = cutting_as_extrusion});
  scratch.home_x = home_x, scratch.home_y = home_y, scratch.home_z = home_z;
  scratch.current_x = start[0], scratch.current_y = start[1], scratch.current_z = start[2];
  double* offsets[3] = {&scratch.offset_x, &scratch.offset_y, &scratch.offset_z};
  bool have_modes = false, have_offset[3] = {false, false, false}, have_e = false;
  auto done = [&] { return have_modes && have_offset[0] && have_offset[1] && have_offset[2] && have_e; };
  for (size_t k = first; k-- > 0 && !done();) {
    const Line* l = all_layers[layer_idxs[k]][line_idxs[k]].as_line();
    if (!l) return path;
    if (!l->is_move()) {
      if (!have_e && l->code == CommandCode::G92 && l->e()) {
        scratch.current_e = *l->e();
        have_e = true;
      }
      continue;
    }
    if (!have_modes) {
      scratch.relative = l->relative();
      scratch.relative_e = l->relative_e();
      scratch.current_tool = l->current_tool;
      have_modes = true;
    }
    if (!l->relative()) {
      const std::optional<double> words[3] = {l->x(), l->y(), l->z()};
      const double at[3] = {l->current_x, l->current_y, l->current_z};
      for (int a = 0; a < 3; ++a)
        if (!have_offset[a] && words[a]) *offsets[a] = at[a] - *words[a], have_offset[a] = true;
    }
    if (!have_e && l->e()) {
      if (!l->relative_e()) scratch.current_e = *l->e();
      have_e = true;
    }
  }
  for (auto* list : {&scratch.current_e_multi, &scratch.offset_e_multi, &scratch.total_e_multi, &scratch.max_e_multi})
    list->resize(size_t(scratch.current_tool) + 1, 0);
  scratch.current_e_multi[size_t(scratch.current_tool)] = scratch.current_e;

  Analysis an{scratch, nullptr};
  auto modes = [&](Line& l) { return an.modes(l); };
  ViewBuilder moves;
  for (uint32_t k = 0; k < ids.size(); ++k) {
    std::string_view raw = record_by_id(ids[k]).raw();
    Line l;
    l.raw_ptr = raw.data();
    l.raw_len = uint32_t(raw.size());
    WordValues wv;
    if (!split_line(l, wv, modes)) continue;  // a word that cannot be read: drawn as no move
    compact_words(wv, l.word_mask);
    use_doubles(l, wv);
    const double e_before = scratch.current_e;
    if (l.code != CommandCode::none) an.track(l);
    moves.add(l, k, scratch.current_e != e_before);
  }
  path->moves = std::move(moves.chunk_moves);
  path->arcs = std::move(moves.chunk_arcs);
  return path;
}

std::vector<std::string> GCode::prepend_to_layer(std::span<const std::string> commands, size_t layer_idx) {
  return insert_records(commands, layer_idx, false);
}

std::vector<std::string> GCode::rewrite_layer(std::span<const std::string> commands, size_t layer_idx) {
  return insert_records(commands, layer_idx, true);
}

std::pair<size_t, long long> GCode::estimate_duration() const { return {layers_count(), duration.value_or(0)}; }

}  // namespace ambrel
