// Frame differencing for correlated double sampling: copy, and the two flavours of cut.
#pragma once

#include "stream/frame.hpp"
#include "stream/output.hpp"

namespace stream {

// target = source in every slot; returns 1.
int copy(const Frame& source, Frame& target);

namespace plain {
// difference = previous - current on whole samples, tag and sign bits included; returns 1.
int cut(const Frame& previous, const Frame& current, Frame& difference);
// cut and sparse::pushs in one pass: the differences of the slots that the sparse encoding writes
// (the first two of every ten) go straight into out's frame, with no difference frame in
// between, whose every cache line the pair would touch. 1, or 0 when the write failed (errno
// tells why).
int cut_pushs(const Frame& previous, const Frame& current, Output& out);
}  // namespace plain

namespace clamped {
// The ADC difference (low 12 bits) of previous minus current, floored at 0, with the current
// sample's tag field (bits 12 and 13) laid over it; never negative. Returns 1.
int cut(const Frame& previous, const Frame& current, Frame& difference);
// cut and sparse::pushs in one pass, as plain::cut_pushs.
int cut_pushs(const Frame& previous, const Frame& current, Output& out);
}  // namespace clamped

}  // namespace stream
