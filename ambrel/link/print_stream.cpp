#include "ambrel/link/print_stream.hpp"

#include "ambrel/base/text.hpp"
#include "ambrel/link/haspen.hpp"

namespace ambrel {

// Works out program step `qi` once: layer change, the pre-send filter, host command, the text.
// With `quiet`, gives nothing instead of running a callback.
const PrintStream::Prepared* PrintStream::prepare(const std::shared_ptr<ProgramSource>& mq, size_t qi, bool quiet) {
  if (!quiet) run_pending_layer_change();
  if (prepared_ && prepared_->program == mq.get() && prepared_->index == static_cast<long>(qi)) return &*prepared_;
  const auto [layer, line] = mq->idxs(qi);
  const uint32_t layer_index = layer;  // a plain name: clang does not capture structured bindings
  bool layer_change = qi > 0 && mq->idxs(qi - 1).first != layer;
  // read once: the filter may be replaced meanwhile, and this step sees one of them throughout
  const auto filter = h_.preprintsendcb.get();
  if (quiet && (!h_.event_handler.empty() || filter)) return nullptr;
  Prepared step;
  step.program = mq.get();
  step.index = static_cast<long>(qi);
  const LineRecord* gline = &mq->record(layer, line);
  if (layer_change) {
    if (quiet) {
      // Called once the line before is out (run_pending_layer_change), so a print where every
      // line is a layer of its own (a spiral vase) stays on the reader's fast path.
      pending_layer_ = layer_index;
    } else {
      h_.each_handler("on_layerchange", [&](PrinterEventHandler& h) { h.on_layerchange(layer_index); });
      if (h_.layerchangecb) h_.call_guarded("layerchangecb", [&] { h_.layerchangecb(layer_index); });
    }
  }
  h_.each_handler("on_preprintsend", [&](PrinterEventHandler& h) { h.on_preprintsend(gline, qi, mq.get()); });
  if (filter) {
    const LineRecord* next = nullptr;
    if (mq->has_index(qi + 1)) {
      auto [nl, nk] = mq->idxs(qi + 1);
      next = &mq->record(nl, nk);
    }
    gline = (*filter)(gline, next);
  }
  step.gline = gline;
  if (gline) {
    std::string_view raw = gline->raw();
    step.host_command = ltrim_view(raw).starts_with(";@");
    if (!step.host_command) step.text = std::string(trim_view(strip_comments(raw)));
  }
  prepared_ = std::move(step);
  return &*prepared_;
}

void PrintStream::run_pending_layer_change() {
  if (!pending_layer_) return;
  size_t layer = *pending_layer_;
  pending_layer_.reset();
  h_.each_handler("on_layerchange", [&](PrinterEventHandler& h) { h.on_layerchange(layer); });
  if (h_.layerchangecb) h_.call_guarded("layerchangecb", [&] { h_.layerchangecb(layer); });
}

std::optional<PrintStream::Armable> PrintStream::armable(bool quiet) {
  if (!h_.printing || h_.resendfrom != -1 || h_.printer_reset_ || !h_.reader_running_ || !h_.online ||
      !h_.priqueue.empty())
    return std::nullopt;
  auto dev = h_.printer();
  if (!dev || (dev->has_flow_control() && h_.tcp_streaming_mode)) return std::nullopt;
  auto mq = h_.mainqueue();
  while (h_.printing) {
    size_t qi = static_cast<size_t>(h_.queueindex.load());
    if (!mq || !mq->has_index(qi)) return std::nullopt;
    const Prepared* step = prepare(mq, qi, quiet);
    if (!step || step->host_command) return std::nullopt;
    if (!step->gline || step->text.empty()) {
      // A step that sends nothing (a comment, a line the filter dropped): the caller owns the
      // step, so it moves on to the next line instead of handing the way back.
      prepared_.reset();
      ++h_.queueindex;
      continue;
    }
    if (!wire_safe(step->text)) return std::nullopt;
    return Armable{step->text, h_.lineno.load(), static_cast<long>(qi)};
  }
  return std::nullopt;
}

// While the previous line waits for its "ok": when the next step is a plain program line and
// nothing else must go first, hands it to the reader to write on that "ok".
void PrintStream::arm_next() {
  auto line = armable(false);
  if (!line) return;
  std::lock_guard lock(h_.flow_mutex_);
  if (h_.clear || !h_.printing) return;  // the "ok" came meanwhile: the print thread sends it itself
  armed_text_ = std::move(line->text);
  armed_lineno_ = line->lineno;
  armed_qi_ = line->qi;
  fire_ = Fire::armed;
}

// Reader thread, on an "ok": writes the armed line at once. False when there is none, or when
// something else must go first (a resend, a priority command, a stop); the "ok" then clears the
// way for the print thread as usual. While the line is in flight the print thread waits, so the
// step is the reader's: when nothing needs calling back, it finishes the step itself and arms
// the next plain line, and the print thread sleeps through runs of such lines.
bool PrintStream::try_fire() {
  std::string text;
  long number, index;
  {
    std::lock_guard lock(h_.flow_mutex_);
    if (fire_ != Fire::armed || !h_.printing || h_.paused || h_.resendfrom != -1 || h_.printer_reset_ ||
        !h_.priqueue.empty() || h_.probe_pending_)
      return false;
    fire_ = Fire::in_flight;
    text = std::move(armed_text_);
    number = armed_lineno_;
    index = armed_qi_;
  }
  // With nothing to call back, the step's bookkeeping and the next line are done before the
  // write, so that the reader is back in its read the moment the line is out: work between a
  // write and the read that waits for its answer delays the answer's wake-up far more than the
  // work itself costs. A line that was not written puts the step back as it was.
  bool quiet = !h_.printsendcb && h_.event_handler.empty();
  std::optional<Armable> next;
  std::optional<Prepared> kept;
  long kept_index = 0, kept_lineno = 0;
  if (quiet) {
    kept = std::move(prepared_);  // the step as it stands, put back if the write fails
    kept_index = h_.queueindex;
    kept_lineno = h_.lineno;
    finish_sent_line();  // nothing to call back: the same bookkeeping the print thread does
    next = armable(true);
  }
  bool written = h_.write_line_(text, number, true, nullptr, index);
  if (written) {
    h_.stats.lines_handed.fetch_add(1, std::memory_order_relaxed);
    if (quiet) run_pending_layer_change();  // the next line's layer begins: the line before is out
  } else if (quiet) {
    prepared_ = std::move(kept);
    h_.queueindex = kept_index;
    h_.lineno = kept_lineno;
    next.reset();
    pending_layer_.reset();  // the next step is worked out again, callback included
    quiet = false;
  }
  bool wake;
  {
    std::lock_guard lock(h_.flow_mutex_);
    if (!written)
      fire_ = Fire::failed;
    else if (!quiet)
      fire_ = Fire::sent;
    else if (next) {
      fire_ = Fire::armed;
      armed_text_ = std::move(next->text);
      armed_lineno_ = next->lineno;
      armed_qi_ = next->qi;
    } else {
      fire_ = Fire::finished;  // the print thread works out the next step (with its callbacks)
    }
    wake = !quiet || !next || !h_.printing || !h_.printer() || h_.clear;
  }
  if (wake) h_.flow_cv_.notify_all();
  return true;
}

// The rest of a step whose prepared line the reader wrote: on the print thread, or on the reader
// while the print thread waits when there is nothing to call back.
void PrintStream::finish_sent_line() {
  const LineRecord* gline = prepared_ ? prepared_->gline : nullptr;
  prepared_.reset();
  ++h_.lineno;
  h_.each_handler("on_printsend", [&](PrinterEventHandler& h) { h.on_printsend(gline); });
  if (h_.printsendcb) h_.call_guarded("printsendcb", [&] { h_.printsendcb(gline); });
  ++h_.queueindex;
}

}  // namespace ambrel
