// The print stream's steps: the next program line worked out ahead (layer change, pre-send
// filter, host command, comments stripped) while the line before waits for its "ok", and its
// hand-off to the reader, which writes it the moment that "ok" is read. Owned by `haspen`, whose
// flow lock guards the hand-off state.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ambrel/model/gcoder.hpp"

namespace ambrel {

class haspen;

class PrintStream {
 public:
  explicit PrintStream(haspen& owner) : h_(owner) {}
  PrintStream(const PrintStream&) = delete;
  PrintStream& operator=(const PrintStream&) = delete;

  // The next program step, worked out (layer change, pre-send filter, host command, comment
  // stripping) while the previous line waits for its "ok". Print thread only; kept across a
  // pause so that a resumed stream does not run the callbacks of that step twice.
  struct Prepared {
    const ProgramSource* program = nullptr;
    long index = -1;                    // the queueindex it is for
    const LineRecord* gline = nullptr;  // after the pre-send filter; nullptr: the step is skipped
    bool host_command = false;
    std::string text;  // the command to send; empty: nothing goes out
  };
  std::optional<Prepared> prepared_;
  // A layer change the reader found while working out the next line without calling back: its
  // callback runs right after the line before it is written (by whoever owns the step).
  std::optional<size_t> pending_layer_;
  // Runs the layer-change callbacks of a pending layer change, if any.
  void run_pending_layer_change();
  // Works out step `qi` (once). With `quiet`, nothing when that would run a callback.
  const Prepared* prepare(const std::shared_ptr<ProgramSource>& mq, size_t qi, bool quiet = false);
  // Hand-off of a prepared line to the reader, so that a line leaves the moment its
  // predecessor's "ok" is read, without waking another thread first. States (under
  // flow_mutex_) and who owns the step (`prepared_`, `queueindex`, `lineno`) in each:
  //   idle      the print thread owns the step; nothing is waiting to be written.
  //   armed     the print thread prepared the next plain program line (armed_text_, with its
  //             number) and waits; the reader may take it on the next "ok". The print thread
  //             takes it back whenever it wakes for anything else (a resend, a priority
  //             command, a stop), so an armed line never overtakes them.
  //   in_flight the reader took the line and is writing it; the print thread waits and the
  //             step is the reader's until the state leaves in_flight.
  //   sent      written; the print thread finishes the step (callbacks) and owns it again.
  //   finished  written and the step finished by the reader (nothing to call back); the
  //             reader may have armed the next plain line instead (state armed again).
  //   failed    not written; the print thread tries the same step again.
  // Invariants: a line is armed only while `clear` is false (the previous line is still
  // unacknowledged), and the reader fires it only for a plain "ok" while printing, not paused,
  // with no resend request, no restarted board and no priority command pending. An "ok" that
  // answers a resend request never fires: it clears the way and the print thread resends. So at
  // most one numbered line is ever unacknowledged.
  enum class Fire { idle, armed, in_flight, sent, finished, failed };
  Fire fire_ = Fire::idle;
  std::string armed_text_;
  long armed_lineno_ = 0;
  long armed_qi_ = -1;
  void arm_next();
  // The line to arm for the current step, when it is a plain program line; with `quiet`, only
  // when working it out runs no callback (the reader may do that itself).
  struct Armable {
    std::string text;
    long lineno, qi;
  };
  std::optional<Armable> armable(bool quiet);
  bool try_fire();
  void finish_sent_line();

  // Forgets the worked-out step (a new stream, a rewind, a cancelled print).
  void forget_step() {
    prepared_.reset();
    pending_layer_.reset();
  }

 private:
  haspen& h_;
};

}  // namespace ambrel
