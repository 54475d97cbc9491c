// The reference encodings of the files the toolkit writes, made by a plain transcription of the
// formats (never by the toolkit's own writers): frames in text, sparse and dense form, burst
// events, noise maps and masks; the sizes of those files, from the format module, and their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/layout.hpp"
#include "stream/frame.hpp"

namespace support {

// The sizes and names as the toolkit's users know them: a change in the format module shows
// here first.
static_assert(formats::text::frame_bytes == 929287);
static_assert(formats::sparse::frame_bytes == 33792);
static_assert(formats::dense::frame_bytes == 168960);
static_assert(formats::burst_text::event_bytes == 4646446);
static_assert(formats::burst_sparse::event_bytes == 168960);
static_assert(formats::map_bytes == 337920);

// The names of the files as the toolkit's users know them: the run label and the count text as
// typed in place of the two %s, the ADC channel in place of %d.
namespace names {
inline constexpr const char* raw_text = "%s_raw_%s.txt";
inline constexpr const char* raw_sparse = "%s_raw_%s.bin";
inline constexpr const char* raw_dense = "%s_raw_d_%s.bin";
inline constexpr const char* cds_text = "%s_cds_%s.txt";
inline constexpr const char* cds_sparse = "%s_cds_%s.bin";
inline constexpr const char* cds_dense = "%s_cds_d_%s.bin";
inline constexpr const char* noise_scan = "hotpixel%d.dro";
}  // namespace names

// The encodings of frames.
enum class Encoding { text, sparse, dense };

// Bytes of one frame in encoding e.
constexpr std::size_t frame_bytes(Encoding e) {
  return e == Encoding::text     ? formats::text::frame_bytes
         : e == Encoding::sparse ? formats::sparse::frame_bytes
                                 : formats::dense::frame_bytes;
}

// A frame in text: "marker", then "0x%08lx" of each slot's 32-bit pattern, one a line.
std::string text_frame(const stream::Frame& frame);
// A frame in sparse form: slots 10k and 10k + 1 as 16-bit samples, low byte first.
std::string sparse_frame(const stream::Frame& frame);
// A frame in dense form (also a noise scan's): every slot as a 16-bit sample, low byte first.
std::string dense_frame(const stream::Frame& frame);
// Frames back to back in encoding e.
std::string encode(std::span<const stream::Frame> frames, Encoding e);
// An event of burst_window_text: "cccccccccc", then its five frames in text.
std::string text_event(std::span<const stream::Frame> five);
// An event of burst_fixed_sparse: its five frames in sparse form.
std::string sparse_event(std::span<const stream::Frame> five);

// Dense or sparse bytes (a whole number of samples) read back as 16-bit samples.
std::vector<std::int16_t> samples_of(std::string_view bytes);

// A noise map: each value as a float32, low byte first.
std::string map_bytes(std::span<const float> values);
// A whole noise map whose pixel p holds value(p).
std::string map_of(const std::function<float(int)>& value);
// A noise map's bytes (a whole number of values) read back.
std::vector<float> map_values(std::string_view bytes);

// A noise mask: for each (pixel, flags) the line of its mask word pixel * 256 + flags, "0x%08lx".
std::string mask_bytes(const std::vector<std::pair<int, int>>& pixels);

// A frame whose slot s holds sample(s).
std::unique_ptr<stream::Frame> frame_of(const std::function<std::int32_t(int)>& sample);
// Even slots 1, odd slots 3 (mean 2, rms 1); negated when negative is set.
std::unique_ptr<stream::Frame> odd_even(bool negative = false);

// The name a recorder gives its output: pattern (one of formats::names) with the run label and
// the count text as typed in place of its two "%s".
std::string output_name(std::string_view pattern, std::string_view label, std::string_view count);

}  // namespace support
