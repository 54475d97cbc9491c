// daq_workdir [--copy] DIR: lays out DIR as a working directory on the emulated card.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "emulator/settings.hpp"
#include "stream/program.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* utilities[] = {"rorc_receive", "rorc_reset", "siu_reset", "download_data_block_to_FEE",
                                     "lanepick",     "sleep"};

struct Block {
  const char* name;
  const char* text;
};

// Register words for the front end: address in the high half, value in the low half.
constexpr Block blocks[] = {
    {"resetsram.dro",
     "# resetsram.dro: clears the pixel memory of the front end before it is configured.\n"
     "# One register word per line, hexadecimal: register address (bits 31..16), value (15..0).\n"
     "0x00010001\n"
     "# clear all 84480 pixel cells\n"
     "0x00020000\n"
     "0x00030001\n"
     "0x00010000\n"},
    {"frame.dro",
     "# frame.dro: frame readout sequence; the front end sends frames of 84480 pixels, each\n"
     "# ending with the first-pixel address 3.\n"
     "# One register word per line, hexadecimal: register address (bits 31..16), value (15..0).\n"
     "# readout mode: continuous rolling shutter\n"
     "0x00100002\n"
     "# rows, columns\n"
     "0x00110108\n"
     "0x00120140\n"
     "# first-pixel address\n"
     "0x00130003\n"
     "# start readout\n"
     "0x001f0001\n"},
    {"adc.dro",
     "# adc.dro: ADC set-up for the channel that lanepick selected.\n"
     "# One register word per line, hexadecimal: register address (bits 31..16), value (15..0).\n"
     "# 12-bit conversion, offset, gain\n"
     "0x0020000c\n"
     "0x00210200\n"
     "0x00220010\n"
     "# enable\n"
     "0x002f0001\n"},
};

int usage() {
  std::fprintf(stderr, "usage: daq_workdir [--copy] DIR\n");
  return 2;
}

int failed(const std::string& what, const std::error_code& ec) {
  std::fprintf(stderr, "daq_workdir: %s: %s\n", what.c_str(), ec.message().c_str());
  return 1;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

// The utilities lie next to this program in emulator/, or, installed, in the libexec directory.
// Empty, with where it looked in searched, when neither holds them.
fs::path find_utilities(std::string& searched) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    searched = "/proc/self/exe: " + ec.message();
    return {};
  }
  const fs::path here = self.parent_path();
  const fs::path built = here / "emulator";
  const fs::path installed = (here / PIXDAQ_INSTALLED_UTILITIES).lexically_normal();
  for (const fs::path& dir : {built, installed})
    if (::access((dir / "rorc_receive").c_str(), X_OK) == 0) return dir;
  searched = "neither " + built.string() + " nor " + installed.string() + " holds them";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  stream::start_program();
  bool copy = false;
  const char* dir_arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--copy") == 0)
      copy = true;
    else if (argv[i][0] == '-' || dir_arg != nullptr)
      return usage();
    else
      dir_arg = argv[i];
  }
  if (dir_arg == nullptr) return usage();
  const fs::path dir = dir_arg;

  std::string searched;
  const fs::path from = find_utilities(searched);
  if (from.empty()) {
    std::fprintf(stderr, "daq_workdir: cannot find the emulator's utilities: %s\n", searched.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed("cannot create " + dir.string(), ec);

  for (const char* name : utilities) {
    const fs::path target = dir / name;
    fs::remove(target, ec);  // a link or copy of an earlier layout
    if (ec) return failed("cannot replace " + target.string(), ec);
    if (copy)
      fs::copy_file(from / name, target, ec);
    else
      fs::create_symlink(fs::canonical(from / name), target, ec);
    if (ec) return failed("cannot place " + target.string(), ec);
  }
  for (const Block& b : blocks)
    if (!write_text(dir / b.name, b.text))
      return failed("cannot write " + (dir / b.name).string(), std::make_error_code(std::errc::io_error));
  // A settings file that is there already keeps the user's edits.
  const fs::path conf = dir / emulator::settings_file;
  if (!fs::exists(conf, ec) && !write_text(conf, emulator::default_settings_text()))
    return failed("cannot write " + conf.string(), std::make_error_code(std::errc::io_error));
  return 0;
}
