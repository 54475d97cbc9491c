// The tests' working directories: fresh temporary directories laid out on the emulated card (or
// bare, for the programs that need no card), the programs run in them, their files read and
// written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/launch.hpp"

namespace support {

// What a working directory holds when it is made.
enum class Layout {
  card,  // the emulated card's utilities and blocks, as daq_workdir lays them out
  bare,  // nothing
};

// A fresh directory in the temporary folder, of its own name, removed with everything in it at
// the end.
class Workdir {
 public:
  // Laid out by daq_workdir on the emulated card, with settings as its "emulator.conf" (see
  // settings()).
  explicit Workdir(std::string_view settings = {});
  // Laid out as layout says; a card takes the emulator's defaults but sleep_scale = 0.
  explicit Workdir(Layout layout);
  ~Workdir();
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name in the directory.
  std::filesystem::path at(const std::string& name) const { return path_ / name; }

  // Replaces the emulator's settings file "emulator.conf" by text and, unless text sets
  // sleep_scale itself, "sleep_scale = 0": the card's pauses then take no time. (Write the
  // file with write() for other contents.)
  void settings(std::string_view text) const;
  // Forgets the emulated card's state (channel, acquisitions so far): the next run starts anew.
  void reset_card() const;
  // Replaces the links to the card's utilities by copies of them, which a user who cannot
  // reach the build may run.
  void copy_utilities() const;
  // Replaces the card utility name (a link into the build) by a shell script.
  void utility(const std::string& name, const std::string& script) const;
  // Selects the ADC channel as noise_scan does: "./lanepick CHANNEL", which must succeed.
  void pick(int channel) const;
  // One acquisition as a recorder makes it: "./rorc_receive -k kvz.dro", which must succeed
  // and print nothing.
  void acquire() const;
  // The dump "kvz.dro", and its text.
  std::filesystem::path dump() const { return at("kvz.dro"); }
  std::string dump_text() const { return read("kvz.dro"); }

  // Runs the program of the build called program with args in this directory, under the
  // launch's watchdog.
  Result run(const std::string& program, const std::vector<std::string>& args = {},
             const Launch& launch = {}) const;
  // Runs argv as given (argv[0] a path, absolute or relative to this directory, such as
  // "./rorc_receive").
  Result command(const std::vector<std::string>& argv, const Launch& launch = {}) const;
  // Runs the shell command line in this directory; "$0" is the path of the program of the
  // build called program.
  Result shell(const std::string& program, const std::string& line, const Launch& launch = {}) const;
  // Starts the program of the build called program with args in this directory.
  Child start(const std::string& program, const std::vector<std::string>& args = {},
              Launch launch = {}) const;

  std::string read(const std::string& name) const;
  void write(const std::string& name, std::string_view content) const;
  // True when the directory holds an entry called name (a link counts, whether or not it leads
  // anywhere).
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Copies of programs of the build in a fresh directory that every user may enter, read and run:
// for a test that runs a program as another user (nobody, when the tests run as root), who may
// not reach the build itself (a checkout in a home directory of mode 700, or under mktemp -d).
class SharedPrograms {
 public:
  explicit SharedPrograms(const std::vector<std::string>& names);
  // The path of the copy of the program called name.
  std::string path(const std::string& name) const { return dir_.at(name).string(); }

 private:
  Workdir dir_;
};

// A bare working directory as a test fixture: the cases of TEST_F call its members directly.
class InWorkdir : public ::testing::Test, public Workdir {
 protected:
  InWorkdir() : Workdir(Layout::bare) {}
};

// The dump that the emulated card writes for its first acquisition with these settings (the card
// gives the same dump for the same settings and acquisition); made once per settings.
const std::string& first_dump(const std::string& settings);

// The bytes of the file at path; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file at path by content; throws std::runtime_error when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace support
