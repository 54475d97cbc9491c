// Frame file encodings: text (push), and 16-bit little-endian samples, sparse or dense (pushs).
//
// Each writer appends one whole frame to the output in a single write and returns 1, or 0 when
// the write failed (errno tells why). The frame is left unchanged.
#pragma once

#include <cstddef>

#include "formats/layout.hpp"
#include "stream/frame.hpp"
#include "stream/output.hpp"

namespace stream {

// Text: "marker\n", then one "0x%08lx\n" line per slot with the sample's 32-bit pattern.
inline constexpr std::size_t text_frame_bytes = formats::text::frame_bytes;
int push(const Frame& frame, Output& out);

namespace sparse {
// The slots whose index modulo 10 is 0 or 1, as the low 16 bits of each sample, low byte first.
inline constexpr std::size_t frame_bytes = formats::sparse::frame_bytes;
int pushs(const Frame& frame, Output& out);
}  // namespace sparse

namespace dense {
// Every slot, as the low 16 bits of each sample, low byte first.
inline constexpr std::size_t frame_bytes = formats::dense::frame_bytes;
int pushs(const Frame& frame, Output& out);
}  // namespace dense

}  // namespace stream
