#include "monitor/model/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <tuple>

#include "catalogue/catalogue.hpp"
#include "formats/kinds.hpp"
#include "formats/layout.hpp"
#include "formats/names.hpp"
#include "formats/reader.hpp"
#include "formats/survey.hpp"
#include "monitor/model/read_frame.hpp"

namespace monitor::model {

namespace {

using Clock = std::chrono::steady_clock;
using formats::Kind;

constexpr long long map_bytes = static_cast<long long>(formats::map_bytes);

long long bytes_per_frame(Kind kind) { return static_cast<long long>(formats::frame_bytes(kind)); }
long long bytes_per_event(Kind kind) { return static_cast<long long>(formats::event_bytes(kind)); }

// A damaged file holds the whole frames (events) before the damaged one, as frame_info counts.
void clamp_to_damage(FileInfo& f, std::optional<long long> damaged) {
  if (!damaged || !formats::holds_frames(f.kind)) return;
  f.events = std::min(f.events, formats::items_before(f.kind, *damaged));
  f.frames = std::min(f.frames, f.events * formats::frames_per_event(f.kind));
}

// Opens name in dir if it is still a regular file: never through a symbolic link, never
// blocking on a FIFO or device that took the name meanwhile.
program::UniqueFd open_regular(int dir, const char* name, struct stat& st) {
  program::Input in = program::open_input_at(dir, name, program::Links::refuse);
  if (!in) return {};
  st = in.status;
  return std::move(in.fd);
}

// This machine's time, in nanoseconds since the epoch.
std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A hash (FNV-1a) of the first 4 KiB of the file open as fd: a file rewritten from its start
// (a new run under the same name, even in the same inode) shows another.
std::uint64_t head_of(int fd) {
  char bytes[4096];
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  std::uint64_t h = 14695981039346656037ull;
  for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  return h;
}

// True when the directory open as fd lies on a network file system, where inotify does not
// hear of what other machines write.
bool on_network(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00c36400:  // Ceph
    case 0x01021997:  // 9p
    case 0x5346414f:  // AFS
    case 0x47504653:  // GPFS
    case 0x0bd00bd0:  // Lustre
      return true;
    default:
      return false;
  }
}

// A path through which the standard-library readers read the file open as fd.
std::filesystem::path fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Seconds on the steady clock.
// Seconds since the epoch of a catalogue's UTC time ("2026-12-19T01:02:03.000004Z").
std::optional<std::int64_t> utc_seconds(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The frames of a file up to its damage, when it was found damaged.
long long whole_frames(long long frames, std::optional<long long> damage_frame) {
  return damage_frame ? std::min(frames, *damage_frame) : frames;
}

}  // namespace

const char* state_name(State state) {
  switch (state) {
    case State::whole:
      return "whole";
    case State::writing:
      return "writing";
    case State::cut_short:
      return "cut short";
    case State::damaged:
      return "damaged";
  }
  return "?";
}

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// What is kept of a file between updates.
struct Watcher::Track {
  std::string name;
  Kind kind = Kind::dense;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<long long> size;  // when it was last read
  std::optional<std::int64_t> mtime_ns;
  std::uint64_t head = 0;
  Clock::time_point updated{};
  Clock::time_point used{};
  bool fresh = false;
  Status status;
  struct Sample {
    Clock::time_point at;
    long long frames, size;
  };
  std::deque<Sample> samples;
  std::map<long long, Point> chart;
  std::vector<std::int32_t> latest;  // samples of the latest whole frame
  std::optional<long long> latest_frame;
  inspect::Stats latest_stats;
  std::vector<char> bytes;                // frame buffer
  std::vector<std::int32_t> scratch;      // samples of a frame read for the chart or the page
  std::optional<std::string> damage;      // the first damage seen in the frames read
  std::optional<long long> damage_frame;  // where it was seen, when it tells of a frame
  std::unique_ptr<formats::MapFile> map;
  std::unique_ptr<formats::MaskFile> mask;
  std::unique_ptr<FileViews> views;  // frame files: the physics accumulated over their frames
  // What the last answers were made from, and the answers, shared by every page until a frame
  // is added or another view is asked for.
  std::string summary_key, values_key;
  FrameSummary summary;
  std::shared_ptr<const DrawnValues> values;
};

Watcher::Watcher(Limits limits) : limits_(limits) {}

Watcher::~Watcher() = default;

bool Watcher::open(const std::filesystem::path& dir, std::function<void(const std::string&)> tell) {
  program::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  dir_ = std::move(fd);
  // Followed by its absolute path: "." would name the directory left behind when it goes.
  std::error_code ec;
  path_ = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) path_ = dir;
  if (!path_.has_filename() && path_ != path_.root_path()) path_ = path_.parent_path();  // "run/" is "run"
  tell_ = std::move(tell);
  if (!notify_) notify_ = program::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  watch_directory();
  reread_ = true;
  return true;
}

FileInfo Watcher::describe(const std::string& name, const struct stat& st, Kind kind, std::int64_t changed_ns,
                           int fd) const {
  FileInfo f;
  f.name = name;
  f.kind = kind;
  f.size = static_cast<long long>(st.st_size);
  f.mtime_ns = mtime_of(st);
  f.changed_ns = changed_ns;
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.age = std::max<double>(0.0, static_cast<double>(now_ns() - f.changed_ns) / 1e9);
  f.growing = f.age * 1000.0 < static_cast<double>(limits_.growing_within.count());
  const formats::Survey s = formats::glance(kind, f.size, fd);
  if (kind == Kind::map || kind == Kind::mask) {
    f.values = s.items;
  } else {
    f.events = s.items;
    f.frames = s.frames;
  }
  if (s.damage) {
    f.state = State::damaged;
    f.problem = formats::describe(*s.damage);
  } else if (s.cut_short) {
    f.state = f.growing ? State::writing : State::cut_short;
    if (kind == Kind::map) {
      f.problem = "the map ends at byte " + std::to_string(f.size) + ", after " + std::to_string(f.values) +
                  " of " + std::to_string(formats::frame_samples) + " values (" + std::to_string(map_bytes) +
                  " bytes)";
    } else if (kind == Kind::mask) {
      f.problem = "the last line is incomplete: the file ends at byte " + std::to_string(f.size);
    } else {
      const bool burst = formats::frames_per_event(kind) > 1;
      f.problem = std::string(burst ? "event " : "frame ") + std::to_string(f.events) +
                  " is incomplete: the file ends " + std::to_string(s.tail) + " bytes into it, of " +
                  std::to_string(bytes_per_event(kind));
    }
  }
  return f;
}

void Watcher::age(FileInfo& f) const {
  f.age = std::max<double>(0.0, static_cast<double>(now_ns() - f.changed_ns) / 1e9);
  f.growing = f.age * 1000.0 < static_cast<double>(limits_.growing_within.count());
  if (f.state == State::writing || f.state == State::cut_short)
    f.state = f.growing ? State::writing : State::cut_short;
}

Listing Watcher::listing() {
  std::lock_guard lock(list_mutex_);
  refresh_listing();
  Listing out = shown_;
  for (FileInfo& f : out.files) age(f);
  return out;
}

std::optional<FileInfo> Watcher::find(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  std::lock_guard lock(list_mutex_);
  refresh_listing();
  const auto f = known_.find(name);
  if (f == known_.end()) return std::nullopt;
  FileInfo info = f->second;
  age(info);
  return info;
}

void Watcher::refresh_listing() {
  const Clock::time_point now = Clock::now();
  if (listed_ != Clock::time_point{} && now - listed_ < limits_.refresh) return;
  listed_ = now;
  follow_directory();
  take_events();
  if (gone_) return;
  {
    std::lock_guard tracks(mutex_);
    changed_.insert(changed_.end(), damage_news_.begin(), damage_news_.end());
    damage_news_.clear();
  }
  const bool changed = reread_ || !changed_.empty();
  if (reread_) {
    read_directory();
  } else {
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    for (const std::string& name : changed_) look_at(name);
  }
  changed_.clear();
  if (changed) choose_shown();
}

// The directory is followed by its path: when the path names another directory than the one
// open, or none, the one open is dropped.
void Watcher::follow_directory() {
  struct stat now {};
  struct stat open {};
  const bool there = ::stat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_nlink > 0;
  const bool same = there && dir_ && ::fstat(dir_.get(), &open) == 0 && open.st_dev == now.st_dev &&
                    open.st_ino == now.st_ino && open.st_nlink > 0;
  if (same) return;
  if (dir_) {
    dir_.close();
    if (notify_ && watch_) ::inotify_rm_watch(notify_.get(), *watch_);
    watch_.reset();
  }
  program::UniqueFd fd(there ? ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  const bool was_gone = gone_;
  gone_ = !fd;
  if (gone_) {
    if (!was_gone && tell_) tell_(path_.string() + " is gone; watching for it to come back");
    known_.clear();
    shown_ = Listing{};
    shown_.gone = true;
    {
      std::lock_guard tracks(mutex_);
      damaged_.clear();
    }
    return;
  }
  dir_ = std::move(fd);
  if (tell_)
    tell_(was_gone ? path_.string() + " is back" : path_.string() + " was replaced; watching the new one");
  known_.clear();
  {
    std::lock_guard tracks(mutex_);
    damaged_.clear();
  }
  watch_directory();
  reread_ = true;
}

void Watcher::watch_directory() {
  watch_.reset();
  if (!notify_ || on_network(dir_.get())) return;  // then looked at on each refresh instead
  // The watch is on the path just opened; follow_directory checks that it is still the same.
  const int wd =
      ::inotify_add_watch(notify_.get(), path_.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd >= 0) watch_ = wd;
}

void Watcher::take_events() {
  if (!notify_ || !watch_) {
    // Without inotify, or on a network file system, the directory is read again whenever its
    // modification time moves, and every known file looked at again on each refresh.
    struct stat st {};
    if (dir_ && ::fstat(dir_.get(), &st) == 0 && mtime_of(st) != dir_mtime_) {
      dir_mtime_ = mtime_of(st);
      reread_ = true;
    }
    for (const auto& [name, f] : known_) changed_.push_back(name);
    return;
  }
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(notify_.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    for (char* p = buffer; p < buffer + got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        reread_ = true;
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (e->wd == *watch_) reread_ = true;  // follow_directory sees to it at the next refresh
      } else if (e->wd == *watch_ && e->len > 0) {
        changed_.emplace_back(e->name);
      }
    }
  }
}

void Watcher::read_directory() {
  reread_ = false;
  std::map<std::string, FileInfo, std::less<>> found;
  // A directory stream of its own, so that the listing does not disturb dir_.
  program::UniqueFd fd(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::unique_ptr<DIR, int (*)(DIR*)> d(fd ? ::fdopendir(fd.get()) : nullptr, ::closedir);
  if (d) fd.release();  // the stream's now
  while (d) {
    const dirent* e = ::readdir(d.get());
    if (!e) break;
    const std::string name = e->d_name;
    if (!plain_name(name) || !formats::kind_from_name(name)) continue;
    const auto old = known_.find(name);
    if (std::optional<FileInfo> f = examine(name, old == known_.end() ? nullptr : &old->second))
      found.emplace(name, std::move(*f));
  }
  known_.swap(found);
  std::lock_guard tracks(mutex_);
  std::erase_if(damaged_, [&](const auto& entry) { return !known_.count(entry.first); });
}

void Watcher::look_at(const std::string& name) {
  if (!plain_name(name) || !formats::kind_from_name(name)) return;
  const auto old = known_.find(name);
  std::optional<FileInfo> f = examine(name, old == known_.end() ? nullptr : &old->second);
  if (f) {
    known_.insert_or_assign(name, std::move(*f));
  } else if (old != known_.end()) {
    known_.erase(old);
    std::lock_guard tracks(mutex_);
    damaged_.erase(name);
  }
}

std::optional<FileInfo> Watcher::examine(const std::string& name, const FileInfo* before) {
  struct stat st {};
  if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  const bool unchanged = before && before->inode == st.st_ino && before->device == st.st_dev &&
                         before->size == st.st_size && before->mtime_ns == mtime_of(st);
  program::UniqueFd file;
  FileInfo f;
  if (unchanged) {
    f = *before;  // what was found holds
  } else {
    Kind kind = *formats::kind_from_name(name);
    if (kind == Kind::text) {
      // Text needs a look inside: burst files begin with an event line, and the separators at
      // the first and at the last whole frame show whether the frames line up.
      file = open_regular(dir_.get(), name.c_str(), st);
      if (!file) return std::nullopt;
      kind = formats::kind_of(name, file.get()).value_or(kind);
    }
    // A file seen for the first time changed when its modification time says, but not later than
    // now (a clock elsewhere, or a stamp set by hand, may say the future); a change seen later
    // happened now, whatever the stamp says.
    const std::int64_t now = now_ns();
    f = describe(name, st, kind, before ? now : std::min(mtime_of(st), now), file ? file.get() : -1);
    if (file) f.head = head_of(file.get());
  }
  // Damage found in reading the file stays with it while it is provably the same file: the same
  // inode, never shorter, the same first bytes, and still damaged where it was found.
  std::lock_guard tracks(mutex_);
  const auto d = damaged_.find(name);
  if (d == damaged_.end()) return f;
  const Damaged& known = d->second;
  if (!unchanged && !file) {
    file = open_regular(dir_.get(), name.c_str(), st);
    if (!file) return std::nullopt;
    f.head = head_of(file.get());
  }
  // (An unchanged file is the one whose damage was found: its head was perhaps never taken.)
  bool same = known.inode == f.inode && known.device == f.device && f.size >= known.size &&
              (unchanged || known.head == f.head);
  if (same && !unchanged && known.frame && formats::holds_frames(f.kind)) {
    std::vector<char> bytes;
    std::vector<std::int32_t> samples;
    std::string why;
    same = read_frame(file.get(), f.kind, *known.frame, bytes, samples, why) == formats::ReadAt::damaged;
  }
  if (!same) {
    damaged_.erase(d);
    return f;
  }
  if (f.state != State::damaged) {
    f.state = State::damaged;
    f.problem = known.problem;
  }
  clamp_to_damage(f, known.frame);
  return f;
}

// What the listing shows: every known file, or the newest max_files of them in name order.
void Watcher::choose_shown() {
  Listing shown;
  shown.known = known_.size();
  const FileInfo* newest = nullptr;
  std::vector<const FileInfo*> all;
  all.reserve(known_.size());
  for (const auto& [name, f] : known_) {
    all.push_back(&f);
    const bool frames = formats::holds_frames(f.kind);
    if (!newest || (frames && !formats::holds_frames(newest->kind)) ||
        (frames == formats::holds_frames(newest->kind) && f.changed_ns > newest->changed_ns))
      newest = &f;
  }
  if (newest) shown.newest = newest->name;
  if (all.size() > limits_.max_files) {
    const auto cut = all.begin() + static_cast<std::ptrdiff_t>(limits_.max_files);
    std::nth_element(all.begin(), cut, all.end(), [](const FileInfo* a, const FileInfo* b) {
      return std::tie(a->changed_ns, a->name) > std::tie(b->changed_ns, b->name);
    });
    all.erase(cut, all.end());
    // The newest frame file is shown even when a newer file of another kind pushed it out.
    if (newest && std::find(all.begin(), all.end(), newest) == all.end())
      *std::min_element(all.begin(), all.end(), [](const FileInfo* a, const FileInfo* b) {
        return std::tie(a->changed_ns, a->name) < std::tie(b->changed_ns, b->name);
      }) = newest;
    std::sort(all.begin(), all.end(), [](const FileInfo* a, const FileInfo* b) { return a->name < b->name; });
  }
  shown.files.reserve(all.size());
  for (const FileInfo* f : all) shown.files.push_back(*f);
  shown_ = std::move(shown);
}

program::UniqueFd Watcher::open_listed(const FileInfo& file) const {
  struct stat st {};
  program::UniqueFd fd = open_regular(dir_.get(), file.name.c_str(), st);
  if (fd && (st.st_ino != file.inode || st.st_dev != file.device))
    return {};  // another file took the name since the listing
  return fd;
}

Watcher::Track& Watcher::track_of(const FileInfo& file) {
  auto it = tracks_.find(file.name);
  // A track left alone for a while starts over: the file may have been emptied and written anew
  // past its old size meanwhile, which its name, inode and size do not show.
  const Clock::time_point now = Clock::now();
  if (it != tracks_.end() &&
      (it->second->inode != file.inode || it->second->device != file.device ||
       it->second->kind != file.kind || now - it->second->used > limits_.forget_after)) {
    tracks_.erase(it);  // a new file under an old name
    it = tracks_.end();
  }
  if (it == tracks_.end()) {
    if (tracks_.size() >= limits_.tracked_files) {
      const auto oldest = std::min_element(tracks_.begin(), tracks_.end(), [](const auto& a, const auto& b) {
        return a.second->used < b.second->used;
      });
      tracks_.erase(oldest);
    }
    auto t = std::make_unique<Track>();
    t->name = file.name;
    t->kind = file.kind;
    t->inode = file.inode;
    t->device = file.device;
    it = tracks_.emplace(file.name, std::move(t)).first;
  }
  it->second->used = now;
  return *it->second;
}

std::optional<Status> Watcher::status(std::string_view name) {
  const std::optional<FileInfo> file = find(name);
  if (!file) return std::nullopt;
  std::lock_guard lock(mutex_);
  Track& t = track_of(*file);
  if (!t.fresh || Clock::now() - t.updated >= limits_.refresh) update(t, *file);
  return t.status;
}

void Watcher::update(Track& t, const FileInfo& listed) {
  t.updated = Clock::now();
  t.fresh = true;
  const program::UniqueFd fd = open_listed(listed);
  if (!fd) {
    t.status.file = listed;  // gone or replaced: the next listing tells
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const bool as_listed = st.st_ino == listed.inode && st.st_dev == listed.device &&
                         st.st_size == listed.size && mtime_of(st) == listed.mtime_ns;
  const std::int64_t changed = as_listed ? listed.changed_ns : now_ns();
  FileInfo file = describe(listed.name, st, listed.kind, changed);
  file.head = head_of(fd.get());
  if (listed.state == State::damaged && file.size >= listed.size && file.head == listed.head) {
    file.state = State::damaged;
    file.problem = listed.problem;
    file.frames = std::min(file.frames, listed.frames);
    file.events = std::min(file.events, listed.events);
  }
  // What was read of the file holds only while it is provably the same file: never shorter,
  // the same first bytes, and, when it was found damaged, still damaged where it was.
  bool renewed = t.size && (file.size < *t.size || file.head != t.head);
  if (!renewed && t.damage && t.damage_frame && (file.size != t.size || file.mtime_ns != t.mtime_ns)) {
    std::string why;
    renewed =
        read_frame(fd.get(), file.kind, *t.damage_frame, t.bytes, t.scratch, why) != formats::ReadAt::damaged;
  }
  if (renewed) {
    // A new run under the same name: start afresh.
    damaged_.erase(t.name);
    const std::uint64_t head = file.head;
    file = describe(listed.name, st, listed.kind, changed);
    file.head = head;
    Track fresh_track;
    fresh_track.name = t.name;
    fresh_track.kind = t.kind;
    fresh_track.inode = t.inode;
    fresh_track.device = t.device;
    fresh_track.used = t.used;
    fresh_track.updated = t.updated;
    fresh_track.fresh = true;
    t = std::move(fresh_track);
  }
  t.head = file.head;
  t.status.file = file;
  if (formats::holds_frames(file.kind))
    update_frames(t, file, fd.get());
  else
    update_map_or_mask(t, file, fd.get());
  t.size = file.size;
  t.mtime_ns = file.mtime_ns;
  if (t.mask) t.status.file.values = t.mask->pixels;
  if (t.damage) {
    t.status.file.state = State::damaged;
    t.status.file.problem = *t.damage;
    const auto [at, added] = damaged_.insert_or_assign(
        t.name, Damaged{t.device, t.inode, file.size, file.head, t.damage_frame, *t.damage});
    if (added) damage_news_.push_back(t.name);  // the listing shows it from its next refresh
    clamp_to_damage(t.status.file, t.damage_frame);
  }
}

void Watcher::update_rates(Track& t, const FileInfo& file) {
  const Clock::time_point now = Clock::now();
  Status& s = t.status;
  t.samples.push_back({now, file.frames, file.size});
  while (t.samples.size() > 1 && now - t.samples.front().at > limits_.rate_window) t.samples.pop_front();
  const Track::Sample& base = t.samples.front();
  const double span = std::chrono::duration<double>(now - base.at).count();
  s.frames_per_second.reset();
  s.megabytes_per_second.reset();
  if (span >= 0.5) {
    s.frames_per_second = static_cast<double>(file.frames - base.frames) / span;
    s.megabytes_per_second = static_cast<double>(file.size - base.size) / 1e6 / span;
  }
  if (!file.growing) s.frames_per_second = s.megabytes_per_second = 0;  // nothing arrives any more
}

void Watcher::update_frames(Track& t, const FileInfo& file, int fd) {
  update_rates(t, file);
  // A run followed as it grows: the frames added for the views give the chart its points too.
  // A file found long already: the chart's newest frames first, the views from what remains.
  // The views take the frames in order for at most Limits::analysis_time an update, whatever
  // the chart reads, so that they keep up with a recorder at full speed and, when they cannot,
  // fall behind by what they could not read rather than stop. The chart then reads its newest
  // frames within its own budget.
  // A file found long already, whose views lie far behind, is read at the chart's pace: the
  // views from what the chart's budget leaves, so that an update of a file of a million frames
  // costs what one of a few frames does.
  const long long per_frame = bytes_per_frame(file.kind);
  long long budget = std::max(limits_.read_bytes, per_frame);
  const long long behind = whole_frames(file.frames, t.damage_frame) - (t.views ? t.views->added() : 0);
  const bool within_reach = behind <= limits_.analysis_reach;
  if (within_reach) {
    long long analysis_budget = std::max(limits_.analysis_bytes, per_frame);
    accumulate(t, file, fd, analysis_budget);
  }
  const long long first = update_chart(t, file, fd, budget);
  if (!within_reach) {
    long long rest = std::max(budget, per_frame);  // a frame at least: the views are there from the first
    accumulate(t, file, fd, rest);
  }
  Status& s = t.status;
  s.analysed = t.views ? t.views->added() : 0;
  s.latest = t.latest_frame;
  s.latest_stats = t.latest_stats;
  s.common_noise = t.views ? t.views->physics().common_noise() : 0;
  s.chart_first = first;
  s.chart.clear();
  s.chart.reserve(t.chart.size());
  for (const auto& [k, p] : t.chart) s.chart.push_back(p);
}

// The chart covers the newest chart_frames whole frames (those before any damage). Each update
// reads the frames of that span it has not read yet, newest first, within its byte budget, so
// that a file that grows faster than one update reads still shows its latest frames and the rest
// fills in later.
long long Watcher::update_chart(Track& t, const FileInfo& file, int fd, long long& budget) {
  const long long per_frame = bytes_per_frame(file.kind);
  long long first = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const long long end = whole_frames(file.frames, t.damage_frame);
    first = std::max(0LL, end - limits_.chart_frames);
    t.chart.erase(t.chart.begin(), t.chart.lower_bound(first));
    t.chart.erase(t.chart.lower_bound(end), t.chart.end());
    if (t.latest_frame && *t.latest_frame >= end) t.latest_frame.reset();
    bool damaged = false;
    for (long long k = end - 1; k >= first && budget >= per_frame; --k) {
      if (t.chart.count(k) && !(k == end - 1 && t.latest_frame != k)) continue;
      std::string why;
      const formats::ReadAt r = read_frame(fd, file.kind, k, t.bytes, t.scratch, why);
      budget -= per_frame;
      if (r == formats::ReadAt::changed) break;
      if (r == formats::ReadAt::damaged) {
        t.damage = why;
        t.damage_frame = k;
        damaged = true;
        break;
      }
      chart_frame(t, k, end, t.scratch);
    }
    if (!damaged) break;  // else once more over the frames before the damage
  }
  return first;
}

void Watcher::chart_frame(Track& t, long long k, long long end, const std::vector<std::int32_t>& samples) {
  const bool latest = k == end - 1;
  if (k < end - limits_.chart_frames || (t.chart.count(k) && !(latest && t.latest_frame != k))) return;
  const inspect::Stats st = inspect::stats_of(samples);
  t.chart[k] = Point{k, st.mean, st.rms()};
  if (latest) {
    t.latest = samples;
    t.latest_frame = k;
    t.latest_stats = st;
  }
}

void Watcher::update_map_or_mask(Track& t, const FileInfo& file, int fd) {
  Status& s = t.status;
  if (t.size == file.size && t.mtime_ns == file.mtime_ns && (t.map || t.mask)) return;  // unchanged
  s.hot.clear();
  if (file.kind == Kind::map) {
    auto map = std::make_unique<formats::MapFile>();
    std::string why;
    if (!formats::read_map(fd_path(fd), *map, why)) return;
    s.values = inspect::Stats{};
    s.nan = 0;
    std::vector<long long> order;
    for (long long p = 0; p < map->values_read; ++p) {
      const float v = map->values[static_cast<std::size_t>(p)];
      if (std::isnan(v)) {
        ++s.nan;
        continue;
      }
      s.values.add(v);
      order.push_back(p);
    }
    const std::size_t shown = std::min<std::size_t>(20, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](long long a, long long b) {
                        return map->values[static_cast<std::size_t>(a)] >
                               map->values[static_cast<std::size_t>(b)];
                      });
    for (std::size_t i = 0; i < shown; ++i)
      s.hot.push_back({order[i], map->values[static_cast<std::size_t>(order[i])], 0});
    s.channel = formats::names::map_channel(file.name);
    t.map = std::move(map);
  } else {
    auto mask = std::make_unique<formats::MaskFile>();
    std::string why;
    if (!formats::read_mask(fd_path(fd), *mask, why)) return;
    s.channels = mask->channel;
    for (std::size_t p = 0; p < mask->flags.size() && s.hot.size() < max_hot; ++p)
      if (mask->flags[p]) s.hot.push_back({static_cast<long long>(p), 0, mask->flags[p]});
    t.damage.reset();
    if (mask->damage) t.damage = formats::describe(*mask->damage);
    t.mask = std::move(mask);
  }
}

bool Watcher::has_log() const {
  struct stat st {};
  return dir_ && ::fstatat(dir_.get(), log_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> Watcher::log_tail() {
  struct stat st {};
  const program::UniqueFd fd = open_regular(dir_.get(), log_name, st);
  if (!fd) return std::nullopt;
  const long long size = static_cast<long long>(st.st_size);
  const long long from = std::max(0LL, size - static_cast<long long>(limits_.log_bytes));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (from > 0) {
    const std::size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  return text;
}

// ---- the views: physics, values, verdicts

void Watcher::accumulate(Track& t, const FileInfo& file, int fd, long long& budget) {
  if (!t.views)
    t.views = std::make_unique<FileViews>(
        file.kind, analysis::split_rule_of(file.kind, file.name).value_or(analysis::SampleRule::raw));
  FileViews& v = *t.views;
  v.growth().observe(file.size, steady_seconds(), file.age);
  const long long end = whole_frames(file.frames, t.damage_frame);
  std::string why;
  budget -= v.accumulate(
      fd, end, budget, Clock::now() + limits_.analysis_time,
      [&](long long k, const std::vector<std::int32_t>& samples) { chart_frame(t, k, end, samples); }, why);
  if (!why.empty() && !t.damage) {
    t.damage = why;
    t.damage_frame = v.damaged_at();
  }
  v.physics().progress().add(std::chrono::duration<double>(Clock::now() - started_).count(),
                             static_cast<double>(file.frames));
}

Watcher::Track& Watcher::fresh_track(const FileInfo& file) {
  Track& t = track_of(file);
  if (!t.fresh || Clock::now() - t.updated >= limits_.refresh) update(t, file);
  return t;
}

std::optional<Watcher::Views> Watcher::views(std::string_view name, double k, std::string& why) {
  const std::optional<FileInfo> file = find(name);
  if (!file) {
    why = "no such file";
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  Track& t = fresh_track(*file);
  if (formats::holds_frames(file->kind)) {
    if (!t.views || t.views->added() == 0) {
      why = "no whole frame read yet";
      return std::nullopt;
    }
    // Shared by every page until a frame is added or another k is asked for.
    const long long present = whole_frames(t.status.file.frames, t.damage_frame);
    const std::string key =
        std::to_string(t.views->added()) + "/" + std::to_string(k) + "/" + std::to_string(present);
    if (t.summary_key != key) {
      t.summary = summarise(*t.views, k);
      t.summary.present = std::max(present, t.summary.added);
      t.summary_key = key;
    }
    return t.summary;
  }
  if (file->kind == Kind::map && t.map) return summarise(*t.map);
  why = "no views of this kind of file";
  return std::nullopt;
}

bool Watcher::with_physics(std::string_view name,
                           const std::function<void(const FileInfo&, const Physics&)>& look,
                           std::string& why) {
  const std::optional<FileInfo> file = find(name);
  if (!file || !formats::holds_frames(file->kind)) {
    why = file ? "no physics of this kind of file" : "no such file";
    return false;
  }
  std::lock_guard lock(mutex_);
  Track& t = fresh_track(*file);
  if (!t.views || t.views->added() == 0) {
    why = "no whole frame read yet";
    return false;
  }
  look(*file, t.views->physics());
  return true;
}

std::shared_ptr<const DrawnValues> Watcher::samples(std::string_view name, View view,
                                                    std::optional<long long> k, double factor,
                                                    std::string& why) {
  const std::optional<FileInfo> file = find(name);
  if (!file) {
    why = "no such file";
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  Track& t = fresh_track(*file);
  if (formats::holds_frames(file->kind)) {
    if (!t.views) {
      why = "the file holds no whole frame yet";
      return nullptr;
    }
    return frame_samples(t, *file, view, k, factor, why);
  }
  auto out = std::make_shared<DrawnValues>();
  if (file->kind == Kind::map) {
    if (!t.map || t.map->values_read == 0) {
      why = "the map cannot be read";
      return nullptr;
    }
    *out = map_values(*t.map);
  } else {
    if (!t.mask) {
      why = "the mask cannot be read";
      return nullptr;
    }
    *out = mask_values(*t.mask);
  }
  out->name = file->name;
  return out;
}

std::shared_ptr<const DrawnValues> Watcher::frame_samples(Track& t, const FileInfo& file, View view,
                                                          std::optional<long long> k, double factor,
                                                          std::string& why) {
  const Status& s = t.status;
  const bool per_frame = view == View::frame || view == View::subtracted;
  if (per_frame) {
    if (!k) k = s.latest;
    if (!k || *k >= s.file.frames || (t.damage_frame && *k >= *t.damage_frame)) {
      why = s.file.frames == 0 ? "the file holds no whole frame yet" : "no such whole frame";
      return nullptr;
    }
  } else {
    k.reset();
  }
  const std::string key = std::string(view_name(view)) + "/" + (k ? std::to_string(*k) : "-") + "/" +
                          std::to_string(t.views->added()) + "/" + std::to_string(factor) + "/" +
                          std::to_string(s.file.frames);
  if (key != t.values_key || !t.values) {
    const std::vector<std::int32_t>* frame = &t.scratch;
    if (per_frame && k == t.latest_frame && !t.latest.empty()) {
      frame = &t.latest;
    } else if (per_frame) {
      const program::UniqueFd fd = open_listed(file);
      if (!fd || !t.views->read(fd.get(), *k, t.scratch, why)) {
        if (why.empty()) why = "the file changed";
        return nullptr;
      }
    }
    static const std::vector<std::int32_t> none;
    auto values =
        std::make_shared<DrawnValues>(frame_values(*t.views, view, k, per_frame ? *frame : none, factor));
    values->name = file.name;
    values->frames = s.file.frames;
    values->latest = s.latest;
    t.values = std::move(values);
    t.values_key = key;
  }
  return t.values;
}

std::vector<LiveRecorder> Watcher::recorders() {
  std::lock_guard lock(list_mutex_);
  return scan_.recorders(dir_.get());
}

std::optional<catalogue::Run> Watcher::catalogue_run(const FileInfo& file) {
  std::lock_guard lock(runs_mutex_);
  const Clock::time_point now = Clock::now();
  if (const auto it = runs_.find(file.name);
      it != runs_.end() && now - it->second.first < std::chrono::seconds(2))
    return it->second.second;
  std::optional<catalogue::Run> out;
  // The catalogue only as the regular file of its name in the directory, never through a link.
  struct stat st {};
  std::error_code ec;
  std::filesystem::path dir;
  bool there = false;
  {
    std::lock_guard listing(list_mutex_);
    dir = std::filesystem::weakly_canonical(std::filesystem::absolute(path_, ec), ec);
    there = dir_ && ::fstatat(dir_.get(), catalogue::default_file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode);
  }
  if (there && !ec) {
    if (std::optional<catalogue::Run> run =
            catalogue::run_of_file(dir / catalogue::default_file, dir, file.name)) {
      // Only a run that is going on, or one whose record of the file is what the file holds now
      // (a later run under the same name made without the catalogue empties it).
      bool current = run->state == catalogue::running;
      for (const catalogue::FileRecord& f : run->files) {
        if (f.name == file.name && f.size && *f.size == file.size) current = true;
        // A run lost with daq_run before its files were recorded: its file, when it was last
        // written after the run began.
        if (f.name == file.name && !f.size && run->state == catalogue::lost) {
          const std::optional<std::int64_t> began = utc_seconds(run->started);
          if (began && file.mtime_ns / 1000000000 >= *began) current = true;
        }
      }
      if (current) {
        // The heads of its output are never shown: they are not kept for every file.
        run->stdout_head.clear();
        run->stderr_head.clear();
        out = std::move(run);
      }
    }
  }
  if (runs_.size() >= limits_.max_files) runs_.clear();
  runs_[file.name] = {now, out};
  return out;
}

FileVerdict Watcher::verdict(const FileInfo& f, const std::vector<LiveRecorder>& recorders, bool catalogue) {
  Evidence evidence;
  evidence.name = f.name;
  evidence.kind = f.kind;
  evidence.items = formats::frames_per_event(f.kind) > 1 ? f.events : f.frames;
  evidence.damaged = f.state == State::damaged;
  evidence.idle = f.age;
  evidence.recorder = writer_of(recorders, f.name);
  {
    std::lock_guard lock(mutex_);
    const auto it = tracks_.find(f.name);
    if (it != tracks_.end() && it->second->views && it->second->inode == f.inode &&
        it->second->device == f.device)
      evidence.longest_gap = it->second->views->growth().longest_gap;
  }
  FileVerdict out;
  if (catalogue && formats::holds_frames(f.kind)) out.run = catalogue_run(f);
  evidence.run = out.run ? &*out.run : nullptr;
  out.judgement = judge(evidence, stall_after(evidence.longest_gap, stall_floor_.load()));
  if (evidence.recorder) {
    out.pid = evidence.recorder->pid;
    out.stopped = evidence.recorder->stopped;
  }
  return out;
}

}  // namespace monitor::model
