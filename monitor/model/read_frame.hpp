// Reading one frame of a watched file at its place, as the watcher and the views read frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/kinds.hpp"
#include "formats/reader.hpp"

namespace monitor::model {

// Frame k of the file open as fd (formats::read_frame_at), with bytes as the frame buffer, into
// samples as stored. When it is damaged, why tells where and what in frame_info's words.
formats::ReadAt read_frame(int fd, formats::Kind kind, long long k, std::vector<char>& bytes,
                           std::vector<std::int32_t>& samples, std::string& why);

}  // namespace monitor::model
