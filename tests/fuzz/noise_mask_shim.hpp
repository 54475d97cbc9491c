// noise_mask's map reader and main, reachable from a fuzz target: the program keeps both in its
// own source, which noise_mask_shim.cpp compiles with main renamed.
#pragma once

#include <cstdio>

#include "stream/frame.hpp"

namespace fuzz {

// noise_mask's pop: 84480 little-endian floats from stream into target.
int noise_mask_pop(stream::FloatFrame& target, std::FILE* stream);

}  // namespace fuzz

// noise_mask's main.
int noise_mask_main(int argc, char** argv);
