// A continuous recorder written the plain way over the literal library: fopen, system(), one
// frame loop. Built once per benchmarked program with these macros:
//   LITERAL_EAT     tolerant or strict
//   LITERAL_CUT     plain or clamped for a CDS recorder; undefined for a raw one
//   LITERAL_WRITE   push, sparse::pushs or dense::pushs
//   LITERAL_FORMAT  the output file name format, label and count text in place of the two %s
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/literal/literal.hpp"

namespace {
// Fixed for the whole run: nothing is allocated per frame.
stream::Frame current;
#ifdef LITERAL_CUT
stream::Frame previous;
stream::Frame difference;
#endif
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: %s RUN_LABEL COUNT\n", argv[0]);
    return 2;
  }
  const std::size_t size = std::strlen(LITERAL_FORMAT) + std::strlen(argv[1]) + std::strlen(argv[2]) + 1;
  char* name = static_cast<char*>(std::malloc(size));
  std::snprintf(name, size, LITERAL_FORMAT, argv[1], argv[2]);
  const int n = std::atoi(argv[2]);
  std::FILE* out = std::fopen(name, "w");
  if (out == nullptr) {
    std::printf("cannot create %s\n", name);
    return 1;
  }
  int count = 0;
  for (;;) {
    std::fflush(stdout);
    std::system("./rorc_receive -k kvz.dro");
    std::FILE* in = std::fopen("kvz.dro", "r");
    if (in == nullptr) {
      std::printf("cannot open kvz.dro\n");
      return 1;
    }
    literal::wait(in);
    if (literal::findfirst(in) == 0) {
      std::printf("Data received in kvz.dro is wrong!!!!!!!!!! ");
      return 0;
    }
#ifdef LITERAL_CUT
    int have_previous = 0;
#endif
    for (;;) {
      if (literal::LITERAL_EAT::eat(current, in) == 1) {
#ifdef LITERAL_CUT
        if (have_previous == 0) {
          literal::copy(current, previous);
          have_previous = 1;
          continue;
        }
        literal::LITERAL_CUT::cut(previous, current, difference);
        literal::LITERAL_WRITE(difference, out);
        literal::copy(current, previous);
#else
        literal::LITERAL_WRITE(current, out);
#endif
        count = count + 1;
        if (count > n - 1) return 0;
      } else {
#ifdef LITERAL_CUT
        have_previous = 0;
#endif
        if (literal::findfirst(in) == 0) break;
      }
    }
    std::printf("There are %d events\n", count);
    std::fclose(in);
  }
}
