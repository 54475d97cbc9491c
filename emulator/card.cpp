/*
 * Keeps the card's state and command log in small text files, so that separate utility runs act as
 * one card. A utility enters through utility_main, which logs its command line and then hands over
 * to the work function. State is parsed strictly on loading and swapped in whole on saving;
 * nothing here locks it between a load and the following save.
 */
#include "emulator/card.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "emulator/files.hpp"
#include "program/files.hpp"
#include "program/program.hpp"

namespace emulator {

// Kept in every utility's program file, so that daq_workdir knows a copy of one from any build.
[[gnu::used]] extern const char utility_mark[] = "pixdaq emulated readout card utility";

bool load_state(const std::string& path, CardState& state, std::string& error) {
  // Parsing fills this local copy, so the caller's state is untouched on failure. A key that is
  // absent keeps its default, and a repeated one takes its last value.
  CardState s;
  std::string text, why;
  switch (read_file(path, text, why)) {
    case Read::missing:
      state = s;
      return true;
    case Read::failed:
      error = path + ": cannot read: " + why;
      return false;
    case Read::ok:
      break;
  }
  std::string_view rest = text;
  int line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    // Without a final line feed, the last line is the whole remainder, which must be dropped to
    // end the loop.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.empty()) continue;
    const auto bad = [&] {
      error = path + ":" + std::to_string(line_no) + ": '" + std::string(line) +
              "' is not 'channel = 0..2' or 'acquisitions = N'";
      return false;
    };
    std::uint64_t value = 0;
    std::string_view key;
    for (const std::string_view k : {"channel = ", "acquisitions = "})
      if (line.substr(0, k.size()) == k) key = k;
    if (key.empty()) return bad();
    const std::string_view digits = line.substr(key.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the rest of the line: "channel = 1x" parses 1 but stops short of the
    // end, so it is refused, as are signs, trailing blanks and values beyond 64 bits.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return bad();
    if (key == "channel = ") {
      if (value > 2) return bad();
      s.channel = static_cast<int>(value);
    } else {
      s.acquisitions = value;
    }
  }
  state = s;
  return true;
}

bool save_state(const std::string& path, const CardState& state, std::string& error) {
  const std::string aside = path + ".new";
  const std::string text = "channel = " + std::to_string(state.channel) +
                           "\nacquisitions = " + std::to_string(state.acquisitions) + "\n";
  if (std::string why; !write_file(aside, text, why)) {
    error = aside + ": cannot write: " + why;
    return false;
  }
  if (std::rename(aside.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which could overwrite errno.
    error = path + ": cannot replace: " + std::strerror(errno);
    ::unlink(aside.c_str());
    return false;
  }
  return true;
}

bool log_command(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  line += '\n';
  // A short write sets no errno; starting from 0 lets the message below fall back to EIO instead
  // of showing a stale error.
  errno = 0;
  program::UniqueFd fd(
      ::open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  // One write with O_APPEND keeps the line whole.
  bool logged = fd && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!fd.close()) logged = false;
  if (!logged)
    std::fprintf(stderr, "%s: cannot append to %s: %s\n", argc > 0 ? argv[0] : "emulator", log_file,
                 std::strerror(errno != 0 ? errno : EIO));
  return logged;
}

int utility_main(int argc, char** argv, int (*work)(int argc, char** argv)) {
  program::start();
  // Logged before work, so that a command that fails is recorded too.
  const bool logged = log_command(argc, argv);
  const int status = work(argc, argv);
  return status == 0 && !logged ? 1 : status;
}

}  // namespace emulator
