// Prints the instruction set that the stream library of this build takes on this CPU
// (AVX-512, AVX2, SSE4 or plain), for bench/compare.sh to name beside its tables.
#include <cstdio>

#include "stream/decode.hpp"

int main() {
  std::printf("%s\n", stream::decoder_path());
  return 0;
}
