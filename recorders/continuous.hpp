// The one main routine of the twelve continuous recorders.
//
// A recorder runs acquisitions through the card's receive utility, decodes every dump into
// frames and writes each frame (raw recorders) or the difference of each pair of consecutive
// frames of one burst (CDS recorders) until it has written the number asked for. The programs
// differ only in the flavours they are built with, passed here as template arguments.
#pragma once

#include <memory>

#include "acquisition/frames.hpp"
#include "acquisition/session.hpp"

namespace recorders {

// Runs one continuous recorder; returns its exit status.
template <acquisition::EatFn eat, class Frames>
int continuous(const acquisition::AcquiringProgram& recorder, int argc, char** argv) {
  acquisition::Session session(recorder);
  if (const acquisition::Ending end = session.start(argc, argv)) return end->status;
  // Three frames are too large for the stack; taken from the heap once, here, so that a tight
  // address-space limit is "out of memory" rather than a program the kernel cannot map.
  const std::unique_ptr<Frames> frames = std::make_unique<Frames>();
  for (;;) {
    if (const acquisition::Ending end = session.acquire()) return end->status;
    if (const acquisition::Ending end = acquisition::read_dump<eat>(session, *frames)) return end->status;
    if (session.reached()) return session.finish().status;
    if (const acquisition::Ending end = session.dump_done()) return end->status;
  }
}

}  // namespace recorders
