#include "monitor/model/verdict.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/layout.hpp"
#include "formats/names.hpp"
#include "program/program.hpp"

namespace monitor {

namespace {

// The output name of a continuous or burst recorder, from its name.
formats::names::RunName pattern_of(std::string_view program) {
  if (program == "burst_window_text") return formats::names::raw_text;
  if (program == "burst_fixed_sparse") return formats::names::raw_sparse;
  // grab_{plain,delta}_{tagged,strict}_{text,sparse,dense}
  static constexpr std::string_view grab = "grab_";
  if (program.substr(0, grab.size()) != grab) return nullptr;
  std::string_view rest = program.substr(grab.size());
  bool raw;
  if (rest.substr(0, 6) == "plain_")
    raw = true;
  else if (rest.substr(0, 6) == "delta_")
    raw = false;
  else
    return nullptr;
  rest = rest.substr(6);
  if (rest.substr(0, 7) == "tagged_" || rest.substr(0, 7) == "strict_")
    rest = rest.substr(7);
  else
    return nullptr;
  if (rest == "text") return raw ? formats::names::raw_text : formats::names::cds_text;
  if (rest == "sparse") return raw ? formats::names::raw_sparse : formats::names::cds_sparse;
  if (rest == "dense") return raw ? formats::names::raw_dense : formats::names::cds_dense;
  return nullptr;
}

// The whole contents of a small /proc file, or nothing.
std::optional<std::string> slurp(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // no command line of ours is this long
  }
  ::close(fd);
  return text;
}

std::string seconds_text(double s) {
  char text[32];
  if (s < 120)
    std::snprintf(text, sizeof text, "%.0f s", std::floor(s));
  else if (s < 7200)
    std::snprintf(text, sizeof text, "%.0f min", std::floor(s / 60));
  else
    std::snprintf(text, sizeof text, "%.1f h", s / 3600);
  return text;
}

}  // namespace

std::vector<std::string> outputs_of(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (program == "noise_scan") {
    if (args.empty()) return out;
    for (int c = 0; c < formats::channels; ++c) out.push_back(formats::names::noise_scan(c));
    return out;
  }
  const formats::names::RunName name = pattern_of(program);
  if (!name || args.size() < 2) return out;
  out.push_back(name(args[0], args[1]));
  return out;
}

std::optional<int> count_of(std::string_view program, const std::vector<std::string>& args) {
  if (program == "noise_scan") {
    if (args.empty()) return std::nullopt;
    return program::count_argument(args[0].c_str());
  }
  if (!pattern_of(program) || args.size() < 2) return std::nullopt;
  return program::count_argument(args[1].c_str());
}

std::optional<int> count_in_name(std::string_view name, formats::Kind kind) {
  using formats::Kind;
  if (kind == Kind::noise_scan || kind == Kind::map || kind == Kind::mask) return std::nullopt;
  const bool dense = kind == Kind::dense;
  std::size_t at = std::string_view::npos, length = 0;
  static constexpr std::string_view dense_tags[] = {"_raw_d_", "_cds_d_"}, other_tags[] = {"_raw_", "_cds_"};
  for (std::string_view tag : dense ? dense_tags : other_tags) {
    const std::size_t found = name.rfind(tag);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
      at = found;
      length = tag.size();
    }
  }
  const std::size_t dot = name.rfind('.');
  if (at == std::string_view::npos || dot == std::string_view::npos || dot < at + length) return std::nullopt;
  return program::count_argument(std::string(name.substr(at + length, dot - at - length)).c_str());
}

long long wanted_items(formats::Kind kind, int count) {
  if (formats::frames_per_event(kind) > 1) return std::max(0, count);
  return std::max(1, count);
}

std::vector<Recorder> find_recorders(dev_t dir_device, ino_t dir_inode, const std::filesystem::path& proc) {
  std::vector<Recorder> found;
  const int root = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return found;
  DIR* d = ::fdopendir(::dup(root));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  double uptime = 0;
  if (const std::optional<std::string> up = slurp(root, "uptime")) uptime = std::atof(up->c_str());
  while (d) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    const char* name = e->d_name;
    if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const int pid_dir = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pid_dir < 0) continue;
    struct stat cwd {};
    // The working directory as the directory itself, however its path is spelt.
    if (::fstatat(pid_dir, "cwd", &cwd, 0) == 0 && cwd.st_dev == dir_device && cwd.st_ino == dir_inode) {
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
      if (!argv.empty() && state != 'Z' && state != 'X') {
        Recorder r;
        r.program = std::filesystem::path(argv[0]).filename().string();
        r.args.assign(argv.begin() + 1, argv.end());
        r.outputs = outputs_of(r.program, r.args);
        if (!r.outputs.empty()) {
          r.pid = static_cast<pid_t>(std::atol(name));
          r.count = count_of(r.program, r.args).value_or(0);
          r.stopped = state == 'T' || state == 't';
          r.seconds = std::max(0.0, uptime - started);
          r.parent = static_cast<pid_t>(parent);
          found.push_back(std::move(r));
        }
      }
    }
    ::close(pid_dir);
  }
  if (d) ::closedir(d);
  ::close(root);
  // A recorder starting a card utility forks a copy of itself for a moment, before the copy
  // becomes the shell: that copy is not a run of its own.
  std::vector<Recorder> runs;
  for (Recorder& r : found)
    if (std::none_of(found.begin(), found.end(), [&](const Recorder& p) { return p.pid == r.parent; }))
      runs.push_back(std::move(r));
  std::sort(runs.begin(), runs.end(), [](const Recorder& a, const Recorder& b) { return a.pid < b.pid; });
  return runs;
}

const Recorder* writer_of(const std::vector<Recorder>& recorders, std::string_view name) {
  const Recorder* best = nullptr;
  for (const Recorder& r : recorders)
    if (std::find(r.outputs.begin(), r.outputs.end(), name) != r.outputs.end())
      if (!best || r.seconds < best->seconds) best = &r;  // the newest run holds the file
  return best;
}

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::running:
      return "running";
    case Verdict::complete:
      return "complete";
    case Verdict::stalled:
      return "stalled";
    case Verdict::ended_early:
      return "ended early";
    case Verdict::damaged:
      return "damaged";
    case Verdict::ended:
      return "ended";
    case Verdict::none:
      return "";
  }
  return "";
}

double stall_after(double longest_gap, double floor_seconds) { return std::max(floor_seconds, 3 * longest_gap); }

Judgement judge(const Facts& f, double stall_seconds) {
  Judgement j;
  j.done = f.items;
  if (!formats::holds_frames(f.kind)) return j;
  const bool burst = formats::frames_per_event(f.kind) > 1;
  j.unit = burst ? "events" : "frames";
  std::optional<int> count;
  if (f.recorder) count = f.recorder->count;
  if (!count) count = count_in_name(f.name, f.kind);
  if (!count && f.run) count = count_of(f.run->program, f.run->args);
  if (count) j.wanted = wanted_items(f.kind, *count);
  const std::string of = j.wanted >= 0 ? std::to_string(j.wanted) : std::string("?");

  // What the catalogue adds: how the run ended.
  if (f.run && f.run->state != "running") {
    if (f.run->signal)
      j.detail = "ended by signal " + std::to_string(*f.run->signal);
    else if (f.run->exit_status)
      j.detail = "exit status " + std::to_string(*f.run->exit_status);
    else if (f.run->state == "lost")
      j.detail = "the recorder was lost (the catalogue has no end)";
    if (!f.run->ended.empty()) j.detail += (j.detail.empty() ? "" : ", ") + std::string("ended ") + f.run->ended;
  }
  if (f.recorder) {
    j.detail = "pid " + std::to_string(f.recorder->pid) + " " + f.recorder->program +
               (f.recorder->stopped ? " (stopped: it does not run)" : "");
  }

  if (f.damaged) {
    j.verdict = Verdict::damaged;
    j.text = std::string("damaged at ") + (burst ? "event " : "frame ") + std::to_string(f.items);
    return j;
  }
  if (f.recorder && !(j.wanted >= 0 && f.items >= j.wanted)) {
    if (f.idle > stall_seconds || f.recorder->stopped) {
      j.verdict = Verdict::stalled;
      j.stalled_for = f.idle;
      j.text = "stalled for " + seconds_text(f.idle) + " at " + std::to_string(f.items) + " of " + of;
    } else {
      j.verdict = Verdict::running;
      j.text = "running " + std::to_string(f.items) + "/" + of;
    }
    return j;
  }
  if (j.wanted < 0) {
    j.verdict = Verdict::ended;
    j.text = "ended at " + std::to_string(f.items) + " " + j.unit;
    return j;
  }
  // burst_fixed_sparse writes raw sparse names: its events of five frames are what a file of
  // exactly five times the count holds, which no continuous recorder writes.
  if (f.kind == formats::Kind::sparse && j.wanted > 0 && f.items == 5 * j.wanted) {
    j.verdict = Verdict::complete;
    j.done = j.wanted;
    j.unit = "events";
    j.text = "complete " + of + "/" + of + " events";
    return j;
  }
  if (f.items >= j.wanted) {
    j.verdict = Verdict::complete;
    j.text = "complete " + std::to_string(f.items) + "/" + of;
    return j;
  }
  j.verdict = Verdict::ended_early;
  j.text = "ended early at " + std::to_string(f.items) + " of " + of;
  return j;
}

}  // namespace monitor
