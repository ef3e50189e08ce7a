#include "ambrel/gui/viz/baseviz.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ambrel/gui/widgets.hpp"

namespace ambrel::gui {

// ---- GuiPoster ----

void GuiPoster::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!target_) return;
  // Queued under the lock: the target cannot be detached (and destroyed) in between.
  target_->CallAfter([work = std::move(work)] { run_handler(work); });
}

void GuiPoster::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

bool GuiPoster::attached() const {
  std::lock_guard lock(mutex_);
  return target_ != nullptr;
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// ---- VizLoader ----

VizLoader::VizLoader(std::shared_ptr<const GCode> gcode) : gcode_(std::move(gcode)) {
  if (gcode_) view_ = gcode_->view();
  if (!view_) ended_ = true;
}

std::optional<size_t> VizLoader::next(std::stop_token stop) {
  if (ended_) return std::nullopt;
  for (;;) {
    if (pending_at_ < pending_.size()) {
      std::shared_ptr<const LayerSlice> slice = std::move(pending_[pending_at_++]);
      if (!take(slice)) {
        ended_ = true;
        pending_.clear();
        return std::nullopt;
      }
      ++have_;
      return slice->layer;
    }
    // The status is read before the slices, so a view seen ended has all its slices in the list.
    ProgramView::Status status = view_->status();
    pending_ = view_->slices(have_);
    pending_at_ = 0;
    if (!pending_.empty()) continue;
    if (status.ended() || stop.stop_requested()) {
      ended_ = true;
      if (!stop.stop_requested()) finish();
      return std::nullopt;
    }
    seen_ = status;
    // While the parser runs, slices are taken in batches (a million-line file has tens of
    // thousands of thin layers): at least BATCH more, or whatever came within BATCH_PERIOD.
    constexpr size_t BATCH = 64;
    constexpr std::chrono::milliseconds BATCH_PERIOD{20};
    view_->wait_for_count(seen_, have_ == 0 ? 1 : have_ + BATCH, stop, have_ == 0 ? std::chrono::milliseconds::max() : BATCH_PERIOD);
  }
}

// ---- BaseViz ----

std::unique_ptr<VizLoader> BaseViz::addfile_perlayer(std::shared_ptr<const GCode> gcode, bool showall) {
  return std::make_unique<VizLoader>(std::move(gcode));
}

void BaseViz::addfile(std::shared_ptr<const GCode> gcode, bool showall) {
  auto loader = addfile_perlayer(std::move(gcode), showall);
  while (loader->next()) {
  }
}

}  // namespace ambrel::gui
