// Writes a benchmark dump of FRAMES whole frames (default 50) to standard output.
#include <cstdio>
#include <cstdlib>

#include "bench/dumpgen.hpp"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string dump = bench::make_dump(frames);
  return std::fwrite(dump.data(), 1, dump.size(), stdout) == dump.size() ? 0 : 1;
}
