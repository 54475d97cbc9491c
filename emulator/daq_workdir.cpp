// daq_workdir [--copy] [--force] DIR: lays out DIR as a working directory on the emulated card.
// It replaces only what an earlier layout made (links to and copies of the emulator's utilities,
// its configuration blocks); anything else, such as the lab's own utilities and blocks, stays
// unless --force is given.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "emulator/card.hpp"
#include "emulator/files.hpp"
#include "emulator/settings.hpp"
#include "program/options.hpp"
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

constexpr const char* usage_text = R"(Usage: daq_workdir [--copy] [--force] DIR
Lays out DIR as a working directory on the emulated readout card: creates DIR (parents
included), links the card's utilities into it (rorc_receive, rorc_reset, siu_reset,
download_data_block_to_FEE, lanepick, sleep), writes the configuration blocks resetsram.dro,
frame.dro and adc.dro, and writes emulator.conf with every setting at its default when DIR
has none.

Arguments:
  DIR             the working directory
Options:
  --copy          copy the utilities instead of linking them
  --force         replace as well what an earlier layout did not make

It replaces only what an earlier layout made: links to the utilities in a directory named
emulator, copies of them, blocks that hold its text or begin with its first line. Anything
else at those names, such as the lab's own utilities and blocks, is named on standard error
and nothing in DIR is changed, unless --force is given. It finds the utilities next to
itself in emulator/ (the build tree) or, installed, in )" PIXDAQ_INSTALLED_UTILITIES R"( from
its own directory.

Exit status: 0 when DIR is laid out; 1 when something that an earlier layout did not make
stands in the way (without --force), the utilities cannot be found or a file cannot be
made; 2 for a usage error.
)";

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
  program::set_name("daq_workdir");
  bool copy = false, force = false;
  std::vector<fs::path> dirs;
  program::Options options(usage_text);
  options.add_flag("--copy", copy);
  options.add_flag("--force", force);
  options.add_option("DIR", dirs);
  if (const std::optional<int> answered = options.read(argc, argv)) return *answered;
  if (dirs.size() != 1) return program::usage_error(dirs.empty() ? "no DIR given" : "give exactly one DIR");
  const fs::path dir = dirs.front();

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
