// noise_mask THRESHOLD: the list of pixels whose noise exceeds the threshold (noise/mask.hpp).
#include "noise/mask.hpp"

int main(int argc, char** argv) { return noise::mask_main(argc, argv); }
