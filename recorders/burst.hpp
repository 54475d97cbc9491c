// The one main routine of the two triggered burst recorders.
//
// A burst recorder reads every dump as a sequence of bursts: the frames that eat assembles back
// to back after one synchronisation, up to the first eat that fails. Each frame of a burst goes
// into a store of seven frames; when the burst ends, the program's event test decides whether an
// event window of five stored frames goes to the output file. The run ends when the program
// finds one event more than it was asked to write. The two programs differ only in the policy
// passed here as a template argument: the trigger index rule, the event test, the window, the
// encoding and the event messages.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "acquisition/session.hpp"
#include "formats/layout.hpp"
#include "stream/cds.hpp"
#include "stream/decode.hpp"
#include "stream/encode.hpp"

namespace recorders {

// Frames of one event window.
inline constexpr int window_frames = formats::event_frames;
// Entries of the frame store; frame f of a burst lives in entry f mod 7.
inline constexpr int store_frames = 7;

// What the trigger flags of a burst's frames have told so far.
struct Trigger {
  enum class Seen {
    nothing,    // no tagged frame has counted yet
    half_pair,  // fixed windows: the newest frame is tagged and may open a pair
    index,      // the trigger index is known
  };
  Seen seen = Seen::nothing;
  int index = 0;  // the trigger index, when seen is index

  static constexpr Trigger at(int f) { return {Seen::index, f}; }
  constexpr bool known() const { return seen == Seen::index; }
  // The trigger index as the recorders print it: -1 when none is known, -2 while a single
  // tagged frame may open a pair.
  constexpr int printed() const { return known() ? index : seen == Seen::nothing ? -1 : -2; }
};

// burst_window_text: five frames around the first tagged frame of index 1 or more, as text.
struct WindowText {
  // Writes one frame of the window; 1 on success.
  static int write(const stream::Frame& frame, stream::Output& out) { return stream::push(frame, out); }
  // Written ahead of each event.
  static constexpr std::string_view separator = formats::burst_text::separator;

  // The trigger after frame f, given its trigger flag: the index of the frame before the first
  // tagged frame from frame 1 on (a tag on frame 0 counts for nothing).
  static constexpr Trigger trigger(Trigger t, int flag, int f) {
    return flag != 0 && f > 0 && t.seen == Trigger::Seen::nothing ? Trigger::at(f - 1) : t;
  }
  // Whether a burst of length frames with trigger t is an event.
  static constexpr bool event(int length, Trigger t) {
    return length > 4 && t.known() && t.index > 0 && t.index < length - 2;
  }
  // First frame of the window of an event: two before the trigger index, but not before the burst.
  static constexpr int window_start(Trigger t) { return t.index > 2 ? t.index - 2 : 0; }
  // Whether frame f can still belong to the window. Until the trigger index is known any frame
  // can, and the store keeps the last seven; once it is known, frames after the window are not
  // stored, so that a long burst never overwrites its own window.
  static constexpr bool needed(int f, Trigger t) { return !t.known() || f < window_start(t) + window_frames; }

  // The lines printed for an event, window end e.
  static void announce(int length, Trigger t, int e) {
    std::printf("frame and trgger is%d  %d\n", length, t.printed());
    std::printf("end_frame and  frames is%d  %d\n", e, length);
  }
};

// burst_fixed_sparse: frames 0 to 4 of every burst of exactly five frames, sparse encoding.
struct FixedSparse {
  // Writes one frame of the window; 1 on success.
  static int write(const stream::Frame& frame, stream::Output& out) {
    return stream::sparse::pushs(frame, out);
  }
  // Events follow each other with nothing between them.
  static constexpr std::string_view separator = {};

  // The trigger after frame f, given its trigger flag: the index of the first frame of the first
  // pair of consecutive tagged frames; a half pair while the newest frame is tagged and no pair
  // has been seen yet.
  static constexpr Trigger trigger(Trigger t, int flag, int f) {
    using enum Trigger::Seen;
    if (flag != 0)
      return t.seen == nothing ? Trigger{half_pair} : t.seen == half_pair ? Trigger::at(f - 1) : t;
    return t.seen == half_pair ? Trigger{} : t;
  }
  // Only a burst of exactly five frames is an event; the trigger index is only reported.
  static constexpr bool event(int length, Trigger) { return length == window_frames; }
  // The window is always frames 0 to 4.
  static constexpr int window_start(Trigger) { return 0; }
  // A sixth frame already rules the burst out, so frames from index 5 on are never stored.
  static constexpr bool needed(int f, Trigger) { return f < window_frames; }

  static void announce(int length, Trigger, int e) {
    std::printf("end_frame and  frames is%d  %d\n", e, length);
  }
};

// The frame that eat fills, and the store that a burst is copied into.
struct BurstFrames {
  stream::Frame current;
  stream::Frame store[store_frames];
};

// Applies the event test to a burst of length frames with trigger t, and writes the window
// of an event unless it is the one that ends the run, which then ends here.
template <class Policy>
acquisition::Ending evaluate(acquisition::Session& session, const BurstFrames& frames, int length,
                             Trigger t) {
  std::printf("frames are %d\n", length);
  std::printf("trigger--------- is %d\n", t.printed());
  if (!Policy::event(length, t)) return acquisition::go_on;
  const int start = Policy::window_start(t);
  const int end = start + window_frames;
  Policy::announce(length, t, end);
  // The event count is compared before the event is written: event N + 1 ends the run unwritten.
  if (session.reached()) return session.finish();
  stream::Output& out = session.output();
  if (!Policy::separator.empty() && !out.write(Policy::separator.data(), Policy::separator.size())) {
    return session.write_failed();
  }
  for (int f = start; f < end; ++f) {
    if (Policy::write(frames.store[f % store_frames], out) != 1) return session.write_failed();
  }
  session.item_written();
  return acquisition::go_on;
}

// Reads the dump in hand burst by burst, evaluating each, until it is used up; the run ends here
// when an event ends it, on a failed write or a stop.
template <class Policy>
acquisition::Ending read_bursts(acquisition::Session& session, BurstFrames& frames) {
  stream::Dump& dump = session.dump();
  for (;;) {
    int length = 0;
    Trigger t;
    int flag = 0;
    while (stream::trigger::eat(frames.current, flag, dump) == 1) {
      t = Policy::trigger(t, flag, length);
      if (Policy::needed(length, t)) stream::copy(frames.current, frames.store[length % store_frames]);
      ++length;
    }
    // A burst cut short by a stop or a read error is not a burst of the dump: not evaluated.
    if (dump.stopped()) return session.stop();
    if (dump.error() != 0) return acquisition::go_on;
    if (const acquisition::Ending end = evaluate<Policy>(session, frames, length, t)) return end;
    if (session.stopped()) return session.stop();
    if (!stream::findfirst(dump)) return acquisition::go_on;
  }
}

// Runs one burst recorder; returns its exit status.
template <class Policy>
int burst(const acquisition::AcquiringProgram& recorder, int argc, char** argv) {
  acquisition::Session session(recorder);
  if (const acquisition::Ending end = session.start(argc, argv)) return end->status;
  // Eight frames are too large for the stack. Taken from the heap once, here, rather than as a
  // static array: a program too large for its address-space limit then says it is out of memory
  // (the new-handler) instead of dying by SIGSEGV before main when the kernel cannot map it.
  const std::unique_ptr<BurstFrames> frames = std::make_unique<BurstFrames>();
  for (;;) {
    if (const acquisition::Ending end = session.acquire()) return end->status;
    if (const acquisition::Ending end = read_bursts<Policy>(session, *frames)) return end->status;
    if (const acquisition::Ending end = session.dump_done()) return end->status;
  }
}

}  // namespace recorders
