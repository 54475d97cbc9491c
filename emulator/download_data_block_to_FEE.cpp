// download_data_block_to_FEE -a ADDRESS -f FILE: sends a configuration block file to the
// emulated front end, which only checks that the file can be read in full.
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/card.hpp"
#include "emulator/files.hpp"

namespace {

int download(int argc, char** argv) {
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
  std::string block, why;
  if (emulator::read_file(file, block, why) != emulator::Read::ok) {
    std::printf("download_data_block_to_FEE: cannot open %s: %s\n", file, why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return emulator::utility_main(argc, argv, download); }
