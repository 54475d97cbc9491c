#include "support/workdir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

fs::path bin_dir() { return PIXDAQ_BIN_DIR; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Result run_in(const fs::path& dir, const std::vector<std::string>& argv) {
  const fs::path out_file = dir / ".test-stdout";
  const fs::path err_file = dir / ".test-stderr";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_file),
           read_file(err_file)};
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

Workdir::Workdir(std::string_view settings) {
  std::string pattern = (fs::temp_directory_path() / "pixdaq-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  const Result r = run_in(path_, {(bin_dir() / "daq_workdir").string(), path_.string()});
  if (r.status != 0) throw std::runtime_error("daq_workdir failed: " + r.err);
  if (!settings.empty()) this->settings(settings);
}

Workdir::~Workdir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void Workdir::reset_card() const { fs::remove(path_ / "emulator.state"); }

std::vector<int> event_lines(const std::string& out) {
  std::vector<int> counts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int n = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "There are %d events%c", &n, &rest) == 1) counts.push_back(n);
  }
  return counts;
}

bool ends_on_bad_dump(const std::string& out) {
  const std::string message = "Data received in kvz.dro is wrong!!!!!!!!!! ";
  return out.size() >= message.size() &&
         out.compare(out.size() - message.size(), message.size(), message) == 0;
}

void Workdir::settings(std::string_view text) const { write_file(path_ / "emulator.conf", text); }

Result Workdir::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{(bin_dir() / program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(path_, argv);
}

std::string Workdir::read(const std::string& name) const { return read_file(path_ / name); }

void Workdir::write(const std::string& name, std::string_view content) const {
  write_file(path_ / name, content);
}

bool Workdir::exists(const std::string& name) const { return fs::exists(path_ / name); }

}  // namespace support
