#include "monitor/model/recorders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "formats/programs.hpp"
#include "program/files.hpp"
#include "program/program.hpp"

namespace monitor::model {

namespace {

// The whole contents of a small /proc file, or nothing.
std::optional<std::string> slurp(int dir, const char* name) {
  const program::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // no command line of ours is this long
  }
  return text;
}

// The recorder of ours that process pid is, from its directory pid_dir in /proc; nothing for
// any other program, and for a zombie. uptime: seconds since boot; ticks: clock ticks a second.
std::optional<LiveRecorder> recorder_of(int pid_dir, const char* pid, double uptime, long ticks) {
  const std::optional<std::string> cmdline = slurp(pid_dir, "cmdline");
  const std::optional<std::string> stat = slurp(pid_dir, "stat");
  std::vector<std::string> argv;
  if (cmdline) {
    for (std::size_t from = 0; from < cmdline->size();) {
      const std::size_t end = std::min(cmdline->find('\0', from), cmdline->size());
      argv.push_back(cmdline->substr(from, end - from));
      from = end + 1;
    }
  }
  // The state and start time follow the command name in parentheses, which may hold anything.
  char state = '?';
  double started = 0;
  long parent = 0;
  if (stat) {
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size()) {
      state = (*stat)[close + 2];
      parent = std::atol(stat->c_str() + close + 3);
      // Field 22, the start time in clock ticks since boot, is the 20th after the state.
      const char* p = stat->c_str() + close + 2;
      for (int field = 0; field < 19 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
      }
      if (p) started = std::atof(p) / static_cast<double>(ticks > 0 ? ticks : 100);
    }
  }
  if (argv.empty() || state == 'Z' || state == 'X') return std::nullopt;
  LiveRecorder r;
  r.program = std::filesystem::path(argv[0]).filename().string();
  r.args.assign(argv.begin() + 1, argv.end());
  r.outputs = live_outputs_of(r.program, r.args);
  if (r.outputs.empty()) return std::nullopt;  // no acquiring program of ours, or one that writes nothing
  r.pid = static_cast<pid_t>(std::atol(pid));
  r.count = formats::program_named(r.program)->count(r.args).value_or(0);  // in the table: it has outputs
  r.stopped = state == 'T' || state == 't';
  r.seconds = std::max(0.0, uptime - started);
  r.parent = static_cast<pid_t>(parent);
  return r;
}

}  // namespace

std::vector<std::string> live_outputs_of(std::string_view program, const std::vector<std::string>& args) {
  const formats::Program* p = formats::program_named(program);
  if (!p || !p->acquires || !p->has_operands(args)) return {};
  return p->outputs(args);
}

std::vector<LiveRecorder> find_recorders(dev_t dir_device, ino_t dir_inode,
                                         const std::filesystem::path& proc) {
  std::vector<LiveRecorder> found;
  const program::UniqueFd root(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return found;
  // The listing reads a descriptor of its own, which the stream then owns.
  program::UniqueFd listed(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  const std::unique_ptr<DIR, int (*)(DIR*)> d(listed ? ::fdopendir(listed.get()) : nullptr, ::closedir);
  if (d) listed.release();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  double uptime = 0;
  if (const std::optional<std::string> up = slurp(root.get(), "uptime")) uptime = std::atof(up->c_str());
  while (d) {
    const dirent* e = ::readdir(d.get());
    if (!e) break;
    const char* name = e->d_name;
    if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const program::UniqueFd pid_dir(::openat(root.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid_dir) continue;
    struct stat cwd {};
    // The working directory as the directory itself, however its path is spelt.
    if (::fstatat(pid_dir.get(), "cwd", &cwd, 0) != 0 || cwd.st_dev != dir_device || cwd.st_ino != dir_inode)
      continue;
    if (std::optional<LiveRecorder> r = recorder_of(pid_dir.get(), name, uptime, ticks))
      found.push_back(std::move(*r));
  }
  // A recorder starting a card utility forks a copy of itself for a moment, before the copy
  // becomes the shell: that copy is not a run of its own.
  std::vector<LiveRecorder> runs;
  for (LiveRecorder& r : found)
    if (std::none_of(found.begin(), found.end(), [&](const LiveRecorder& p) { return p.pid == r.parent; }))
      runs.push_back(std::move(r));
  std::sort(runs.begin(), runs.end(),
            [](const LiveRecorder& a, const LiveRecorder& b) { return a.pid < b.pid; });
  return runs;
}

const LiveRecorder* writer_of(const std::vector<LiveRecorder>& recorders, std::string_view name) {
  const LiveRecorder* best = nullptr;
  for (const LiveRecorder& r : recorders)
    if (std::find(r.outputs.begin(), r.outputs.end(), name) != r.outputs.end())
      if (!best || r.seconds < best->seconds) best = &r;  // the newest run holds the file
  return best;
}

RecorderScan::RecorderScan(std::chrono::milliseconds period) : period_(period) {}

std::vector<LiveRecorder> RecorderScan::recorders(int dir_fd) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (scanned_ == std::chrono::steady_clock::time_point{} || now - scanned_ >= period_) {
    struct stat st {};
    recorders_.clear();
    if (dir_fd >= 0 && ::fstat(dir_fd, &st) == 0) recorders_ = find_recorders(st.st_dev, st.st_ino);
    scanned_ = now;
  }
  return recorders_;
}

}  // namespace monitor::model
