// noise_mask THRESHOLD: the list of pixels whose noise exceeds the threshold (noise/mask.hpp).
#include "noise/mask.hpp"
#include "program/program.hpp"

int main(int argc, char** argv) {
  program::start();
  return noise::mask_main(argc, argv);
}
