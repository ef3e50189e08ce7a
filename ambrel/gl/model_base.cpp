// The feeding, publication and view state the two G-code models share, and the drawing plans.
#include <algorithm>

#include <fmt/format.h>

#include "ambrel/base/log.hpp"
#include "ambrel/gl/actors.hpp"

namespace ambrel::gl {

// Splits the moves into 1-based inclusive ranges, one shade each. stops[i] is the last move of
// layer i, with stops[0] = 0, and n > l means no layer is selected. With stops {0, 10, 25, 40}, n
// = 2, l = 3 and printed = 15, the result is 1-10 printed, 11-15 current_printed and 16-25
// current. With printed = 4 it is 1-4 printed, 5-10 tools and 11-25 current.
std::vector<MoveRange> plan_paths(std::span<const uint32_t> stops, uint32_t n, uint32_t l, uint32_t printed,
                                  bool only_current) {
  std::vector<MoveRange> out;
  if (l == 0 || stops.size() <= l) return out;
  // Layer 0 counts as layer 1; otherwise stops[n - 1] would index before the start.
  n = std::max<uint32_t>(n, 1);
  bool selected = n <= l;
  uint32_t e0 = selected ? stops[n - 1] : 0;
  uint32_t end = stops[std::min(n, l)];
  uint32_t c = std::min(printed, end);
  // what is printed below the selected layer (or everything printed when none is)
  if (!only_current) {
    if (e0 >= 1 && e0 <= c)
      out.push_back({1, e0, Shade::printed});
    else if (c >= 1)
      out.push_back({1, c, Shade::printed});
  }
  // the unprinted rest below the selected layer
  if (e0 >= c + 1) {
    if (!only_current) out.push_back({c + 1, e0, Shade::tools});
    // Moves c up to the selected layer even when the range was not pushed, so the ranges below
    // start at e0 + 1.
    c = e0;
  }
  if (selected) {
    if (c > e0) out.push_back({e0 + 1, c, Shade::current_printed});
    if (end > c) out.push_back({c + 1, end, Shade::current});
  } else if (end >= c + 1) {
    out.push_back({c + 1, end, Shade::tools});
  }
  return out;
}

std::vector<MoveRange> fade_layers_above(std::vector<MoveRange> plan, std::span<const uint32_t> stops, uint32_t n,
                                         uint32_t l, uint32_t printed) {
  if (l == 0 || stops.size() <= l || std::max<uint32_t>(n, 1) <= l || printed == 0 || printed >= stops[l]) return plan;
  // the last move of the layer being printed: the stop at or after the printed move
  const uint32_t last = *std::lower_bound(stops.begin() + 1, stops.begin() + l + 1, printed);
  std::vector<MoveRange> out;
  out.reserve(plan.size() + 1);
  for (const MoveRange& r : plan) {
    if (r.shade != Shade::tools || r.last <= last) {
      out.push_back(r);
    } else if (r.first > last) {
      out.push_back({r.first, r.last, Shade::ahead});
    } else {
      out.push_back({r.first, last, Shade::tools});
      out.push_back({last + 1, r.last, Shade::ahead});
    }
  }
  return out;
}

std::optional<std::pair<uint32_t, uint32_t>> plan_travels(std::span<const uint32_t> stops, uint32_t n, uint32_t l,
                                                          bool only_current) {
  if (l == 0 || stops.size() <= l) return std::nullopt;
  n = std::max<uint32_t>(n, 1);
  uint32_t end = stops[std::min(n, l)];
  // For the stops {0, 10, 25} and n = 2, only_current gives 11-25 instead of 1-25. A selected
  // layer without moves makes end smaller than first, and nothing is returned.
  uint32_t first = only_current && n <= l ? stops[n - 1] + 1 : 1;
  if (end < first) return std::nullopt;
  return std::pair{first, end};
}

namespace detail {

// Whether move m of a slice moves in XY: an arc about a centre off its start, or a move whose end
// differs from its start in X or Y.
static bool moves_in_xy(const LayerSlice& slice, size_t m) {
  const SliceMove& mv = slice.moves()[m];
  if (mv.arc()) {
    // A full circle ends where it starts, so comparing end points alone would miss it; the centre
    // offset decides first.
    auto arc = slice.arc_of(m);
    if (arc && (arc->i != 0 || arc->j != 0)) return true;
  }
  auto start = slice.start_of(m);
  return mv.x != start[0] || mv.y != start[1];
}

// Tells whether the path goes on after move k of the given pending slice. The scan runs on into
// later slices: an extrusion in XY gives true, a travel gives false. Running out of moves gives
// false once loading has finished, and no value while more slices may still come.
std::optional<bool> Lookahead::continues(size_t slice, size_t k) const {
  size_t m = k + 1;
  for (size_t s = slice; s < pending_.size(); ++s, m = 0) {
    auto moves = pending_[s]->moves();
    for (; m < moves.size(); ++m) {
      if (moves[m].travel()) return false;
      if (moves_in_xy(*pending_[s], m)) return true;
      // an extrusion that does not move in XY draws nothing: look past it
    }
  }
  if (finished_) return false;
  return std::nullopt;
}

const Color& ModelBase::movement_color(const SliceMove& move) const {
  // Travels are sorted out before the tool is looked at; tools 4 and above share one colour.
  if (!move.extruding()) return color_travel;
  switch (move.tool) {
    case 0:
      return color_tool0;
    case 1:
      return color_tool1;
    case 2:
      return color_tool2;
    case 3:
      return color_tool3;
    default:
      return color_tool4;
  }
}

void ModelBase::load_layer(std::shared_ptr<const LayerSlice> slice) {
  if (!load_start_) load_start_ = std::chrono::steady_clock::now();
  // Dropping empty slices here means that every pending slice has moves and that layer numbers
  // count only layers with something in them.
  if (!slice || slice->moves().empty()) return;
  pending_.push_back(std::move(slice));
  build_ready(false);
}

void ModelBase::finish() {
  // With finished set, the end of the queue is a definite answer, so this empties pending_ before
  // the model is marked fully loaded.
  build_ready(true);
  fully_loaded_ = true;
  double seconds =
      load_start_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *load_start_).count() : 0.0;
  log_debug(fmt::format("Initialized 3D visualization in {:.2f} seconds", seconds));
  log_debug(fmt::format("Vertex count: {}", vertex_count()));
}

// Whether the front slice can be built before more slices are known: its last extrusion that
// moves in XY (if no travel follows it in the layer) must know whether the path goes on.
void ModelBase::build_ready(bool finished) {
  while (!pending_.empty()) {
    const LayerSlice& front = *pending_.front();
    Lookahead ahead(pending_, finished);
    if (!finished) {
      auto moves = front.moves();
      bool ready = true;
      // Searches backwards for the last extrusion in XY. If a travel comes first, the path ends
      // inside this slice and no later slice matters. If the answer is still open, the slice stays
      // queued until another load_layer or finish.
      for (size_t m = moves.size(); m-- > 0;) {
        if (moves[m].travel()) break;
        if (moves_in_xy(front, m)) {
          ready = ahead.continues(0, m).has_value();
          break;
        }
      }
      if (!ready) return;
    }
    // The slow build runs without the lock, which is taken only to publish the layer, so readers
    // are not held up. Numbers start at 1: after a first slice of 10 moves, the next one is built
    // with first move 11 and layer 2.
    auto layer = build(pending_.front(), ahead, moves_ + 1, drawn_ + 1);
    ++drawn_;
    moves_ += uint32_t(front.moves().size());
    {
      std::lock_guard lock(mutex_);
      layers_.push_back(std::move(layer));
    }
    loaded_ = true;
    // Popped last, because front refers to this slice up to here.
    pending_.pop_front();
  }
}

size_t ModelBase::load(const ProgramView& view, std::stop_token stop) {
  ProgramView::Status seen = view.status();
  size_t have = 0;
  for (;;) {
    for (auto& slice : view.slices(have)) {
      // Empty slices count in have although load_layer drops them, since have is compared with the
      // view's own slice count.
      load_layer(slice);
      ++have;
    }
    if (seen.ended() && have >= seen.count) break;
    seen = view.wait(seen, stop);
    if (stop.stop_requested()) break;
  }
  // Also reached after a stop request, so slices already taken in are still built and published.
  finish();
  return have;
}

uint32_t ModelBase::max_layers() const {
  std::lock_guard lock(mutex_);
  return uint32_t(layers_.size());
}

std::vector<std::shared_ptr<const LayerBase>> ModelBase::layers() const {
  std::lock_guard lock(mutex_);
  return layers_;
}

size_t ModelBase::cpu_bytes() const {
  std::lock_guard lock(mutex_);
  size_t bytes = layers_.capacity() * sizeof(layers_[0]);
  for (auto& layer : layers_) bytes += layer_bytes(*layer);
  return bytes;
}

uint32_t ModelBase::num_layers_to_draw() const {
  // One past the last layer stands for no selection, which plan_paths reads as n > l. With 3
  // layers, a selection of 2 gives 2; no selection, or one of 7, gives 4.
  uint32_t all = max_layers() + 1;
  return selected_ && *selected_ < all ? *selected_ : all;
}

uint32_t ModelBase::moves_through_line(uint32_t line) const {
  std::lock_guard lock(mutex_);
  auto it = std::upper_bound(layers_.begin(), layers_.end(), line,
                             [](uint32_t l, const auto& layer) { return l < layer->slice->first; });
  if (it == layers_.begin()) return 0;
  const LayerBase& layer = **std::prev(it);
  auto moves = layer.slice->moves();
  uint32_t within = line - layer.slice->first;
  auto m =
      std::upper_bound(moves.begin(), moves.end(), within, [](uint32_t l, const SliceMove& mv) { return l < mv.line; });
  return layer.first_move - 1 + uint32_t(m - moves.begin());
}

// Returns 0 for a program layer that was not built, such as one without moves. The binary search
// relies on layers_ being in program order.
uint32_t ModelBase::drawn_layer_of(uint32_t program_layer) const {
  std::lock_guard lock(mutex_);
  auto it = std::lower_bound(layers_.begin(), layers_.end(), program_layer,
                             [](const auto& layer, uint32_t l) { return layer->slice->layer < l; });
  return it != layers_.end() && (*it)->slice->layer == program_layer ? (*it)->number : 0;
}

ModelBase::ModelBase() = default;

bool ModelBase::initialized() const {
  std::lock_guard lock(mutex_);
  const size_t uploaded = gpu_->layers.size();
  return layers_.size() == uploaded && (gpu_->complete || uploaded == 0 || !fully_loaded_.load());
}

bool ModelBase::uploaded_all() const {
  if (!fully_loaded()) return false;
  std::lock_guard lock(mutex_);
  return layers_.size() == gpu_->layers.size();
}

bool ModelBase::finish_upload(bool added) {
  if (gpu_->complete || added || !fully_loaded()) return false;
  std::lock_guard lock(mutex_);
  gpu_->complete = layers_.size() == gpu_->layers.size();
  return gpu_->complete;
}

void ModelBase::release_gl() {
  // a copy drawing from the same buffers keeps them (they go with the last of the two)
  if (gpu_.use_count() == 1) gpu_->release();
  gpu_ = make_gpu();
}

void ModelBase::release_arrays() {
  if (arrays_->pinned || arrays_->released) return;
  std::lock_guard lock(mutex_);
  for (auto& layer : layers_) drop_arrays(*layer);
  arrays_->released = true;
}

void ModelBase::restore_arrays() {
  if (!arrays_->released || !gpu_->layers.empty()) return;
  // built again from the slices, as a load builds them; the view state stays this model's
  auto fresh = make_empty();
  for (auto& layer : layers()) fresh->load_layer(layer->slice);
  fresh->build_ready(true);
  std::lock_guard lock(mutex_);
  layers_ = std::move(fresh->layers_);
  arrays_ = std::make_shared<Arrays>();
}

std::unique_ptr<ModelBase> ModelBase::copy(bool share_gl) const {
  auto m = make_empty();
  if (!share_gl && arrays_->released) {
    // the arrays are on this model's GPU only: the copy builds its own from the slices
    for (auto& layer : layers()) m->load_layer(layer->slice);
    m->build_ready(true);
    m->loaded_ = loaded_.load();
    m->fully_loaded_ = true;
  } else {
    share_into(*m);
    if (share_gl && fully_loaded()) {
      m->gpu_ = gpu_;
      m->arrays_ = arrays_;
    } else {
      // the copy uploads from these arrays: they stay while either model lives
      arrays_->pinned = true;
      m->arrays_ = arrays_;
    }
  }
  m->selected_ = selected_;
  m->only_current = only_current;
  m->printed_until = printed_until;
  return m;
}

// The layers themselves are shared by pointer, not copied. Only this model's mutex is held, so no
// other thread may be using `to` yet. Its gpu_layers_ stay as they are, so it takes up the shared
// layers through its own take_new_layers.
void ModelBase::share_into(ModelBase& to) const {
  {
    std::lock_guard lock(mutex_);
    to.layers_ = layers_;
    to.moves_ = layers_.empty() ? 0 : layers_.back()->last_move();
    to.drawn_ = uint32_t(layers_.size());
  }
  to.loaded_ = loaded_.load();
  // a copy taken while this model still loads has the layers published so far
  to.fully_loaded_ = true;
  to.selected_ = selected_;
  to.only_current = only_current;
  to.printed_until = printed_until;
}

void ModelBase::set_default_colors(float alpha, float current_alpha) {
  color_tool0 = {1.0f, 0.0f, 0.0f, alpha};
  color_tool1 = {0.67f, 0.05f, 0.9f, alpha};
  color_tool2 = {1.0f, 0.8f, 0.0f, alpha};
  color_tool3 = {1.0f, 0.0f, 0.62f, alpha};
  color_tool4 = {0.0f, 1.0f, 0.58f, alpha};
  color_printed = {0.2f, 0.75f, 0.0f, alpha};
  color_current = {0.0f, 0.9f, 1.0f, current_alpha};
  color_current_printed = {0.1f, 0.4f, 0.0f, current_alpha};
}

size_t ModelBase::take_new_layers() {
  restore_arrays();
  std::lock_guard lock(mutex_);
  auto& uploaded = gpu_->layers;
  const size_t first = uploaded.size();
  size_t bytes = 0;
  for (size_t i = first; i < layers_.size() && (i == first || bytes < UPLOAD_BYTES); ++i) {
    bytes += layer_bytes(*layers_[i]);
    uploaded.push_back(layers_[i]);
  }
  return first;
}

std::vector<uint32_t> ModelBase::gpu_stops() const {
  std::vector<uint32_t> stops{0};
  stops.reserve(gpu_->layers.size() + 1);
  for (auto& layer : gpu_->layers) stops.push_back(layer->last_move());
  return stops;
}

}  // namespace detail
}  // namespace ambrel::gl
