/*
 * Replays a dump through the stream library and keeps what it yields. decode_dump appends the
 * frames of all bursts to one vector and notes each burst's length beside it. burst() locates its
 * frames again from those lengths alone, so the two must stay in step.
 */
#include "support/decode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "acquisition/console.hpp"
#include "stream/decode.hpp"
#include "stream/dump.hpp"

namespace support {

std::vector<int> Decoded::lengths() const {
  std::vector<int> out;
  for (const Burst& b : bursts) out.push_back(b.frames);
  return out;
}

std::span<const stream::Frame> Decoded::burst(std::size_t b) const {
  std::size_t first = 0;
  // With burst lengths 3, 2 and 4, burst(2) skips 3 + 2 = 5 frames and spans the next 4. The span
  // points into frames, so this object must outlive it.
  for (std::size_t i = 0; i < b; ++i) first += static_cast<std::size_t>(bursts.at(i).frames);
  return std::span(frames).subspan(first, static_cast<std::size_t>(bursts.at(b).frames));
}

Decoded decode_dump(const std::filesystem::path& path, Flavour flavour) {
  Decoded d;
  stream::Dump in(nullptr, &acquisition::console());
  if (!in.open(path.c_str())) {
    ADD_FAILURE() << "cannot open " << path;
    return d;
  }
  const auto frame = std::make_unique<stream::Frame>();
  stream::wait(in);
  while (stream::findfirst(in) != 0) {
    d.synchronised = true;
    Burst b;
    for (;;) {
      int trigger = 0;
      const int r = flavour == Flavour::tolerant ? stream::tolerant::eat(*frame, in)
                    : flavour == Flavour::strict ? stream::strict::eat(*frame, in)
                                                 : stream::trigger::eat(*frame, trigger, in);
      if (r != 1) break;
      // Taken before the increment, so the index counts from 0 within the burst.
      if (trigger != 0) b.triggered.push_back(b.frames);
      ++b.frames;
      d.frames.push_back(*frame);
    }
    d.bursts.push_back(std::move(b));
  }
  std::fflush(stdout);  // the console prints what findfirst and eat report
  return d;
}

}  // namespace support
