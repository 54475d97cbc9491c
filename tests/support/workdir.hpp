// Test helpers: temporary working directories laid out on the emulated card, and running the
// toolkit's programs in them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Where the build put the programs.
std::filesystem::path bin_dir();

struct Result {
  int status;       // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh temporary directory laid out by daq_workdir, removed at the end.
class Workdir {
 public:
  // settings, when given, replace the emulator's settings file "emulator.conf".
  explicit Workdir(std::string_view settings = {});
  ~Workdir();
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void settings(std::string_view text) const;
  // Forgets the emulated card's state (channel, acquisitions so far): the next run starts anew.
  void reset_card() const;
  // Runs bin_dir()/program with args in this directory; stdin is /dev/null.
  Result run(const std::string& program, const std::vector<std::string>& args = {}) const;
  std::string read(const std::string& name) const;
  void write(const std::string& name, std::string_view content) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Runs argv[0] (a path) with the rest as arguments in dir; output captured through files.
Result run_in(const std::filesystem::path& dir, const std::vector<std::string>& argv);

// The counts of the "There are %d events" lines in a program's standard output.
std::vector<int> event_lines(const std::string& out);
// True when the output ends with the message of a dump without a first pixel.
bool ends_on_bad_dump(const std::string& out);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace support
