#include "emulator/card.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace emulator {

bool load_state(const std::string& path, State& state, std::string& error) {
  State s;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      state = s;
      return true;
    }
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string_view rest = text;
  int line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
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

bool save_state(const std::string& path, const State& state, std::string& error) {
  const std::string aside = path + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << "channel = " << state.channel << "\nacquisitions = " << state.acquisitions << "\n";
    out.close();
    if (!out) {
      error = aside + ": cannot write: " + std::strerror(errno);
      return false;
    }
  }
  if (std::rename(aside.c_str(), path.c_str()) != 0) {
    error = path + ": cannot replace: " + std::strerror(errno);
    return false;
  }
  return true;
}

void log_command(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  line += '\n';
  const int fd = ::open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // One write with O_APPEND keeps the line whole.
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "%s: cannot append to %s: %s\n", argc > 0 ? argv[0] : "emulator", log_file,
                 std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

}  // namespace emulator
