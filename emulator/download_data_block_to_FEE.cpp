// download_data_block_to_FEE -a ADDRESS -f FILE: sends a configuration block file to the
// emulated front end, which only checks that the file can be read.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "emulator/card.hpp"
#include "stream/program.hpp"

int main(int argc, char** argv) {
  stream::start_program();
  emulator::log_command(argc, argv);
  const char* file = nullptr;
  bool address = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-a") == 0)
      address = true;
    else if (std::strcmp(argv[i], "-f") == 0)
      file = argv[i + 1];
  }
  if (file == nullptr || !address || argc != 5) {
    std::printf("usage: download_data_block_to_FEE -a ADDRESS -f FILE\n");
    return 2;
  }
  std::ifstream in(file);
  if (!in) {
    std::printf("download_data_block_to_FEE: cannot open %s\n", file);
    return 1;
  }
  return 0;
}
