// daq_workdir [--copy] [--force] DIR: lays out DIR as a working directory on the emulated card.
// It replaces only what an earlier layout made (links to and copies of the emulator's utilities,
// its configuration blocks); anything else, such as the lab's own utilities and blocks, stays
// unless --force is given.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "emulator/card.hpp"
#include "emulator/files.hpp"
#include "emulator/settings.hpp"
#include "program/program.hpp"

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
  std::fprintf(stderr, "usage: daq_workdir [--copy] [--force] DIR\n");
  return 2;
}

int failed(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "daq_workdir: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

// What stands at target when it is neither nothing nor a link or copy that an earlier layout
// made; empty when daq_workdir may replace it.
std::string foreign_utility(const fs::path& target, const char* name) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return "out of reach (" + ec.message() + ")";
  if (st.type() == fs::file_type::symlink) {
    // Ours point at the utility of that name in an emulator directory of some build or install,
    // which may since have gone.
    const fs::path to = fs::read_symlink(target, ec);
    if (!ec && to.filename() == name && to.parent_path().filename() == "emulator") return {};
    return "a link to " + (ec ? "somewhere unreadable" : to.string());
  }
  if (st.type() != fs::file_type::regular)
    return st.type() == fs::file_type::directory ? "a directory" : "not a regular file";
  std::string content, why;
  if (emulator::read_file(target, content, why) != emulator::Read::ok) return "unreadable (" + why + ")";
  // A copy, from this build or another, carries the mark.
  if (content.find(emulator::utility_mark) != std::string::npos) return {};
  return "a program or file that is not the emulator's";
}

// The same for a configuration block: ours hold our text, or begin with our first line.
std::string foreign_block(const fs::path& target, const Block& block) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return "out of reach (" + ec.message() + ")";
  if (st.type() == fs::file_type::symlink) return "a link, which a layout never makes";
  if (st.type() != fs::file_type::regular)
    return st.type() == fs::file_type::directory ? "a directory" : "not a regular file";
  std::string content, why;
  if (emulator::read_file(target, content, why) != emulator::Read::ok) return "unreadable (" + why + ")";
  const std::string_view text = block.text;
  const std::string_view first = text.substr(0, text.find('\n') + 1);
  if (content == text || content.rfind(first, 0) == 0) return {};
  return "a block that is not the emulator's";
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
  program::start();
  bool copy = false, force = false;
  const char* dir_arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--copy") == 0)
      copy = true;
    else if (std::strcmp(argv[i], "--force") == 0)
      force = true;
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
  fs::path sources[std::size(utilities)];
  for (std::size_t i = 0; i < std::size(utilities); ++i) {
    sources[i] = fs::canonical(from / utilities[i], ec);
    if (ec) return failed("cannot find " + (from / utilities[i]).string(), ec.message());
  }

  // Nothing is changed unless all that is there may be replaced: the lab's own utilities and
  // blocks stay unless --force says otherwise.
  int foreign = 0;
  auto judge = [&](const fs::path& target, const std::string& what) {
    if (what.empty()) return;
    ++foreign;
    std::fprintf(stderr, "daq_workdir: %s is %s%s\n", target.c_str(), what.c_str(),
                 force ? "; replaced as --force asks" : "");
  };
  for (const char* name : utilities) judge(dir / name, foreign_utility(dir / name, name));
  for (const Block& b : blocks) judge(dir / b.name, foreign_block(dir / b.name, b));
  if (foreign > 0 && !force) {
    std::fprintf(stderr,
                 "daq_workdir: %s is left as it was; give --force to replace what is not from an "
                 "earlier layout\n",
                 dir.c_str());
    return 1;
  }

  fs::create_directories(dir, ec);
  if (ec) return failed("cannot create " + dir.string(), ec.message());
  for (std::size_t i = 0; i < std::size(utilities); ++i) {
    const fs::path target = dir / utilities[i];
    fs::remove(target, ec);  // a link or copy of an earlier layout, or what --force replaces
    if (ec) return failed("cannot replace " + target.string(), ec.message());
    if (copy)
      fs::copy_file(sources[i], target, ec);
    else
      fs::create_symlink(sources[i], target, ec);
    if (ec) return failed("cannot place " + target.string(), ec.message());
  }
  std::string why;
  for (const Block& b : blocks) {
    const fs::path target = dir / b.name;
    // A link that --force replaces goes, so that what it points at is not written.
    if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
    if (!emulator::write_file(target, b.text, why)) return failed("cannot write " + target.string(), why);
  }
  // A settings file that is there already keeps the user's edits.
  const fs::path conf = dir / emulator::settings_file;
  const fs::file_status conf_status = fs::symlink_status(conf, ec);
  if (conf_status.type() == fs::file_type::not_found) {
    if (!emulator::write_file(conf, emulator::default_settings_text(), why))
      return failed("cannot write " + conf.string(), why);
  } else if (ec) {
    return failed("cannot look at " + conf.string(), ec.message());
  }
  return 0;
}
