// Writes a benchmark dump of FRAMES whole frames (default 50) to standard output, its words
// spelled SPELLING: minimal, padded (the default), upper or mixed.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench/dumpgen.hpp"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::optional<bench::Spelling> spelling =
      argc > 2 ? bench::spelling_named(argv[2]) : std::optional{bench::Spelling::padded};
  if (!spelling) {
    std::fprintf(stderr, "usage: bench_make_dump [FRAMES [minimal|padded|upper|mixed]]\n");
    return 2;
  }
  const std::string dump = bench::make_dump(frames, *spelling);
  return std::fwrite(dump.data(), 1, dump.size(), stdout) == dump.size() ? 0 : 1;
}
