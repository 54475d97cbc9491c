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
  stream::Frame current;
  void restart() {}
  Took take(stream::Output& out) { return write(current, out) == 1 ? Took::written : Took::failed; }
};

// CDS: the first frame after a synchronisation is only kept; each later frame of the burst
// gives previous minus current, then becomes the previous frame.
template <CutFn cut, WriteFn write>
struct DifferenceFrames {
  stream::Frame current, previous, difference;
  bool have_previous = false;
  void restart() { have_previous = false; }
  Took take(stream::Output& out) {
    if (!have_previous) {
      stream::copy(current, previous);
      have_previous = true;
      return Took::kept;
    }
    cut(previous, current, difference);
    if (write(difference, out) != 1) return Took::failed;
    stream::copy(current, previous);
    return Took::written;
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
    if (eat(frames.current, dump) == 1) {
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
