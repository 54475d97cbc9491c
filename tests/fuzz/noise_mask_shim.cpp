#include "noise_mask_shim.hpp"

// The program's own headers first, so that renaming main touches nothing but its main.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stream/program.hpp"

#define main noise_mask_main
#include "noise/noise_mask.cpp"
#undef main

int fuzz::noise_mask_pop(stream::FloatFrame& target, std::FILE* stream) { return pop(target, stream); }
