// The frame loop that the continuous recorders and noise_scan share: what is done with each
// frame that eat assembled (written as it is, or differenced with the one before), and the
// reading of one dump's bursts into frames. The flavours come in as template arguments.
#pragma once

#include "acquisition/session.hpp"
#include "stream/cds.hpp"
#include "stream/decode.hpp"
#include "stream/encode.hpp"

namespace acquisition {

using EatFn = int (*)(stream::Frame&, stream::Dump&);
using WriteFn = int (*)(const stream::Frame&, stream::Output&);
using CutFn = int (*)(const stream::Frame&, const stream::Frame&, stream::Frame&);
using CutWriteFn = int (*)(const stream::Frame&, const stream::Frame&, stream::Output&);

// What became of a frame that eat assembled.
enum class Took {
  written,  // a frame went to the output
  kept,     // nothing was due (the first frame of a CDS pair)
  failed,   // the write failed
};

// What a recorder does with each frame that eat assembled.
// Raw: write it.
template <WriteFn write>
struct RawFrames {
  stream::Frame frame;
  stream::Frame& current() { return frame; }
  void restart() {}
  Took take(stream::Output& out) { return write(frame, out) == 1 ? Took::written : Took::failed; }
};

// CDS: the first frame after a synchronisation is only kept; each later frame of the burst
// gives previous minus current, then becomes the previous frame. The two frames take turns
// (eat fills every slot of the current one before it is used), so that a frame becomes the
// previous one without a copy of its samples.
struct FramePair {
  stream::Frame frames[2];
  int now = 0;  // which of the two is the current frame
  bool have_previous = false;
  stream::Frame& current() { return frames[now]; }
  const stream::Frame& previous() const { return frames[now ^ 1]; }
  void restart() { have_previous = false; }
  // emit() writes the difference of previous() and current(): true when it was written.
  template <class Emit>
  Took take(Emit emit) {
    if (have_previous && !emit()) return Took::failed;
    now ^= 1;
    if (!have_previous) {
      have_previous = true;
      return Took::kept;
    }
    return Took::written;
  }
};

// The difference formed in a frame of its own, then written; cut forms it in the slots that
// write reads at least.
template <CutFn cut, WriteFn write>
struct DifferenceFrames : FramePair {
  stream::Frame difference;
  Took take(stream::Output& out) {
    return FramePair::take([&] {
      cut(previous(), current(), difference);
      return write(difference, out) == 1;
    });
  }
};

// The difference formed straight into the output's frame by cut_write (the sparse encoding's).
template <CutWriteFn cut_write>
struct DirectDifferenceFrames : FramePair {
  Took take(stream::Output& out) {
    return FramePair::take([&] { return cut_write(previous(), current(), out) == 1; });
  }
};

// Reads the bursts of the dump in hand into frames until the dump is used up or the session's
// count reaches the number requested (then the session tells reached()); the run ends here on a
// failed write or a stop.
template <EatFn eat, class Frames>
Ending read_dump(Session& session, Frames& frames) {
  stream::Dump& dump = session.dump();
  frames.restart();
  for (;;) {
    if (eat(frames.current(), dump) == 1) {
      const Took took = frames.take(session.output());
      if (took == Took::failed) return session.write_failed();
      if (took == Took::written && session.item_written()) return go_on;
    } else {
      frames.restart();
      if (session.stopped()) return session.stop();
      if (!stream::findfirst(dump)) return go_on;
    }
  }
}

}  // namespace acquisition
