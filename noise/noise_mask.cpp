// noise_mask THRESHOLD: the list of pixels whose noise exceeds the threshold (noise/mask.hpp).
#include "noise/mask.hpp"
#include "stream/program.hpp"

int main(int argc, char** argv) {
  stream::start_program();
  return noise::mask_main(argc, argv);
}
