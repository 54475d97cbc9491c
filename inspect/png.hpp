// PNG encoding of the toolkit's pictures in memory (libpng).
#pragma once

#include <string>

#include "inspect/picture.hpp"

namespace inspect {

// Encodes image as an 8-bit RGB PNG into bytes. False, with why set to libpng's complaint, when
// it fails. fast trades size for speed (pictures served live).
bool encode_png(const Image& image, std::string& bytes, std::string& why, bool fast = false);

// The largest width and height of a picture that libpng writes.
long long png_max_width();
long long png_max_height();

}  // namespace inspect
