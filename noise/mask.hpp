// The noise mask builder: three noise maps in, the list of noisy pixels out.
#pragma once

#include <cstdio>

#include "formats/frame.hpp"

namespace noise {

// noise_mask THRESHOLD, with the arguments as main receives them: reads the noise maps
// "rms0.dro" to "rms2.dro" and writes "hot.dro", one "0x%08lx\n" line for every pixel whose
// noise exceeds the threshold in at least one channel; the mask word is the pixel index times
// 256 plus the channel flags in bits 2 (channel 0), 1 (channel 1) and 0 (channel 2). Returns the
// exit status.
int mask_main(int argc, char** argv);

}  // namespace noise
