// Frame differencing for correlated double sampling: copy, and the two flavours of cut.
#pragma once

#include "stream/frame.hpp"

namespace stream {

// target = source in every slot; returns 1.
int copy(const Frame& source, Frame& target);

namespace plain {
// difference = previous - current on whole samples, tag and sign bits included; returns 1.
int cut(const Frame& previous, const Frame& current, Frame& difference);
// The same in the slots that the sparse encoding writes (the first two of every ten) only; the
// other slots of difference are left as they were. Returns 1.
int cut_sparse(const Frame& previous, const Frame& current, Frame& difference);
}  // namespace plain

namespace clamped {
// The ADC difference (low 12 bits) of previous minus current, floored at 0, with the current
// sample's tag field (bits 12 and 13) laid over it; never negative. Returns 1.
int cut(const Frame& previous, const Frame& current, Frame& difference);
// The same in the slots that the sparse encoding writes only, as plain::cut_sparse.
int cut_sparse(const Frame& previous, const Frame& current, Frame& difference);
}  // namespace clamped

}  // namespace stream
