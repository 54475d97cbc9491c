/*
 * Gives tests private temporary directories, laid out by daq_workdir or left bare, and runs
 * programs with such a directory as their working directory. The constructors create the directory
 * first, because the layout run already works in it, and the destructor deletes it. The ways of
 * running a program differ in the argv they build before handing over to run_in or Child. Failed
 * setup throws, while acquire and pick report through gtest assertions.
 */
#include "support/workdir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets failbit on s here, which does no harm: str() still returns "".
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

fs::path fresh_directory() {
  std::string pattern = (fs::temp_directory_path() / "pixdaq-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be writable and holds the real name
  // afterwards. The directory gets mode 700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// True when a line of the settings text gives key.
bool sets(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // On a blank line the search gives npos, which min cuts down to the line's size.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // The character after key must end the name: "sleep_scale=1" counts, "sleep_scale_x = 1" does
    // not, nor does a line starting with '#'.
    if (line.starts_with(key) && line.size() > key.size() &&
        (line[key.size()] == ' ' || line[key.size()] == '\t' || line[key.size()] == '='))
      return true;
  }
  return false;
}

}  // namespace

Workdir::Workdir(std::string_view settings) : path_(fresh_directory()) {
  const Result r = run("daq_workdir", {path_.string()});
  if (r.status != 0) throw std::runtime_error("daq_workdir failed: " + r.err);
  // The parameter hides the method of the same name, hence this->.
  this->settings(settings);
}

Workdir::Workdir(Layout layout) : path_(fresh_directory()) {
  if (layout == Layout::card) {
    const Result r = run("daq_workdir", {path_.string()});
    if (r.status != 0) throw std::runtime_error("daq_workdir failed: " + r.err);
    settings({});
  }
}

Workdir::~Workdir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void Workdir::settings(std::string_view text) const {
  std::string file(text);
  if (!sets(text, "sleep_scale")) {
    // Without this, "noise.0 = 2.4" would run on into "noise.0 = 2.4sleep_scale = 0".
    if (!file.empty() && file.back() != '\n') file += '\n';
    file += "sleep_scale = 0\n";
  }
  write("emulator.conf", file);
}

void Workdir::reset_card() const { fs::remove(path_ / "emulator.state"); }

void Workdir::copy_utilities() const {
  const Result r = run("daq_workdir", {"--copy", path_.string()});
  if (r.status != 0) throw std::runtime_error("daq_workdir --copy failed: " + r.err);
}

void Workdir::utility(const std::string& name, const std::string& script) const {
  const fs::path file = at(name);
  // Removed first, since writing through a link would overwrite the program it leads to.
  fs::remove(file);
  write(name, script);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void Workdir::acquire() const {
  const Result r = command({"./rorc_receive", "-k", "kvz.dro"});
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // fatal failures.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out, "");
}

void Workdir::pick(int channel) const {
  const Result r = command({"./lanepick", std::to_string(channel)});
  ASSERT_EQ(r.status, 0) << r.err;
}

Result Workdir::run(const std::string& name, const std::vector<std::string>& args,
                    const Launch& launch) const {
  std::vector<std::string> argv{program_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(path_, argv, launch);
}

Result Workdir::command(const std::vector<std::string>& argv, const Launch& launch) const {
  return run_in(path_, argv, launch);
}

Result Workdir::shell(const std::string& name, const std::string& line, const Launch& launch) const {
  return run_in(path_, {"/bin/sh", "-c", line, program_path(name)}, launch);
}

Child Workdir::start(const std::string& name, const std::vector<std::string>& args, Launch launch) const {
  std::vector<std::string> argv{program_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(path_, argv, std::move(launch));
}

std::string Workdir::read(const std::string& name) const { return read_file(at(name)); }

void Workdir::write(const std::string& name, std::string_view content) const {
  write_file(at(name), content);
}

bool Workdir::exists(const std::string& name) const {
  std::error_code ignored;
  // An error while looking up the entry counts as absent.
  return fs::exists(fs::symlink_status(at(name), ignored));
}

SharedPrograms::SharedPrograms(const std::vector<std::string>& names) : dir_(Layout::bare) {
  constexpr fs::perms everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  // mkdtemp left the directory to its owner alone; other users need read and search permission to
  // reach the copies.
  fs::permissions(dir_.path(), everyone);
  for (const std::string& name : names) {
    fs::copy_file(program_path(name), dir_.at(name));
    fs::permissions(dir_.at(name), everyone);
  }
}

const std::string& first_dump(const std::string& settings) {
  static std::map<std::string, std::string> dumps;
  // References to a std::map's values survive later insertions, so a dump returned earlier stays
  // valid as others are added.
  auto [it, fresh] = dumps.try_emplace(settings);
  if (fresh) {
    const Workdir card(settings);
    const Result r = card.command({"./rorc_receive", "-k", "kvz.dro"});
    if (r.status != 0) {
      // Drops the empty placeholder, which a later call with these settings would otherwise return
      // as the dump.
      dumps.erase(it);
      throw std::runtime_error("rorc_receive failed: " + r.err);
    }
    it->second = card.dump_text();
  }
  return it->second;
}

}  // namespace support
