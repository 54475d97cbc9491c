// PNG encoding of the toolkit's pictures in memory, for serving them.
#pragma once

#include <string>

#include "tools/picture.hpp"

namespace monitor {

// The 8-bit RGB PNG of image; empty when libpng fails. Tuned for speed over size.
std::string encode_png(const tools::Image& image);

}  // namespace monitor
