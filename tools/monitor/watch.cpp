#include "tools/monitor/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <tuple>

#include "formats/layout.hpp"
#include "tools/picture.hpp"
#include "tools/png.hpp"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using formats::Kind;

constexpr long long map_bytes = static_cast<long long>(formats::map_bytes);
constexpr long long mask_line_bytes = static_cast<long long>(formats::hex_line_bytes);

bool is_sparse(Kind kind) { return kind == Kind::sparse || kind == Kind::burst_sparse; }

long long bytes_per_frame(Kind kind) { return static_cast<long long>(formats::frame_bytes(kind)); }
long long bytes_per_event(Kind kind) { return static_cast<long long>(formats::event_bytes(kind)); }

// "event E, frame K, line L (byte B): what", as frame_info tells damage.
std::string tell(const formats::Damage& d) {
  std::string where;
  if (d.event >= 0) where += "event " + std::to_string(d.event) + ", ";
  if (d.frame >= 0) where += "frame " + std::to_string(d.frame) + ", ";
  if (d.line > 0) where += "line " + std::to_string(d.line) + " ";
  where += d.line > 0 ? "(byte " + std::to_string(d.byte) + ")" : "byte " + std::to_string(d.byte);
  return where + ": " + d.what;
}

enum class Read { frame, changed, damaged };

// Frame k of the file open as fd, by formats::read_frame_at; damaged sets why.
Read read_frame(int fd, Kind kind, long long k, std::vector<char>& bytes, std::vector<std::int32_t>& samples,
                std::string& why) {
  formats::Damage damage;
  switch (formats::read_frame_at(fd, kind, k, bytes, samples, damage)) {
    case formats::ReadAt::frame:
      return Read::frame;
    case formats::ReadAt::changed:
      return Read::changed;
    case formats::ReadAt::damaged:
      break;
  }
  why = tell(damage);
  return Read::damaged;
}

// A file opened for reading only, closed at the end of the scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens name in dir if it is still a regular file: never through a symbolic link, never
// blocking on a FIFO or device that took the name meanwhile.
int open_regular(int dir, const char* name, struct stat& st) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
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

// A path through which the standard-library readers read the file open as fd.
std::filesystem::path fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The values of a noise map or a frame, placed by slot, for the pictures.
void place_samples(Kind kind, const std::vector<std::int32_t>& samples, tools::SlotValues& values) {
  const bool sparse = is_sparse(kind);
  std::fill(values.present.begin(), values.present.end(), static_cast<std::uint8_t>(sparse ? 0 : 1));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto slot = static_cast<std::size_t>(formats::slot_of_sample(sparse, static_cast<int>(i)));
    values.value[slot] = samples[i];
    values.present[slot] = 1;
  }
}

std::pair<double, double> range_of(const tools::SlotValues& values, const PictureRequest& request) {
  if (request.range == PictureRequest::Range::set) return {request.lo, request.hi};
  return tools::value_range(values, request.range == PictureRequest::Range::robust);
}

bool same_picture(const PictureRequest& a, const PictureRequest& b) {
  return a.range == b.range && (a.range != PictureRequest::Range::set || (a.lo == b.lo && a.hi == b.hi));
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
  long long size = -1;
  std::int64_t mtime_ns = -1;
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
  long long latest_frame = -1;
  tools::Stats latest_stats;
  std::vector<char> bytes;            // frame buffer
  std::vector<std::int32_t> scratch;  // samples of a frame read for a picture or the chart
  std::optional<std::string> damage;  // the first damage seen in the frames read
  long long damage_frame = -1;
  std::unique_ptr<formats::MapFile> map;
  std::unique_ptr<formats::MaskFile> mask;
  std::shared_ptr<const Picture> picture;
  PictureRequest picture_request;
  long long picture_size = -1;
  std::int64_t picture_mtime = -1;
};

Watcher::Watcher(Limits limits) : limits_(limits) {}

Watcher::~Watcher() {
  if (dir_ >= 0) ::close(dir_);
  if (notify_ >= 0) ::close(notify_);
}

bool Watcher::open(const std::filesystem::path& dir, std::function<void(const std::string&)> tell) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (dir_ >= 0) ::close(dir_);
  dir_ = fd;
  path_ = dir;
  tell_ = std::move(tell);
  if (notify_ < 0) notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch_directory();
  reread_ = true;
  return true;
}

FileInfo Watcher::describe(const std::string& name, const struct stat& st, Kind kind) const {
  FileInfo f;
  f.name = name;
  f.kind = kind;
  f.size = static_cast<long long>(st.st_size);
  f.mtime_ns = mtime_of(st);
  f.device = st.st_dev;
  f.inode = st.st_ino;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  f.age = std::max<double>(0.0, static_cast<double>(now_ns - f.mtime_ns) / 1e9);
  f.growing = f.age * 1000.0 < static_cast<double>(limits_.growing_within.count());
  auto incomplete = [&](std::string what) {
    f.state = f.growing ? State::writing : State::cut_short;
    f.problem = std::move(what);
  };

  if (kind == Kind::map) {
    f.values = std::min(f.size, map_bytes) / 4;
    if (f.size < map_bytes)
      incomplete("the map ends at byte " + std::to_string(f.size) + ", after " + std::to_string(f.values) +
                 " of " + std::to_string(formats::frame_samples) + " values (" + std::to_string(map_bytes) +
                 " bytes)");
    return f;
  }
  if (kind == Kind::mask) {
    f.values = f.size / mask_line_bytes;
    if (f.size % mask_line_bytes != 0)
      incomplete("the last line is incomplete: the file ends at byte " + std::to_string(f.size));
    return f;
  }
  const long long per_event = bytes_per_event(kind);
  f.events = f.size / per_event;
  f.frames = f.events * formats::frames_per_event(kind);
  if (const long long rest = f.size % per_event; rest != 0) {
    const bool burst = formats::frames_per_event(kind) > 1;
    incomplete(std::string(burst ? "event " : "frame ") + std::to_string(f.events) +
               " is incomplete: the file ends " + std::to_string(rest) + " bytes into it, of " +
               std::to_string(per_event));
  }
  return f;
}

void Watcher::age(FileInfo& f) const {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  f.age = std::max<double>(0.0, static_cast<double>(now_ns - f.mtime_ns) / 1e9);
  f.growing = f.age * 1000.0 < static_cast<double>(limits_.growing_within.count());
  if (f.state == State::writing || f.state == State::cut_short) f.state = f.growing ? State::writing : State::cut_short;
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
  struct stat now {}, open {};
  const bool there = ::stat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode);
  const bool same = there && dir_ >= 0 && ::fstat(dir_, &open) == 0 && open.st_dev == now.st_dev &&
                    open.st_ino == now.st_ino && open.st_nlink > 0;
  if (same) return;
  if (dir_ >= 0) {
    ::close(dir_);
    dir_ = -1;
    if (notify_ >= 0 && watch_ >= 0) ::inotify_rm_watch(notify_, watch_);
    watch_ = -1;
  }
  const int fd = there ? ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  const bool was_gone = gone_;
  gone_ = fd < 0;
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
  dir_ = fd;
  if (tell_) tell_(was_gone ? path_.string() + " is back" : path_.string() + " was replaced; watching the new one");
  known_.clear();
  {
    std::lock_guard tracks(mutex_);
    damaged_.clear();
  }
  watch_directory();
  reread_ = true;
}

void Watcher::watch_directory() {
  if (notify_ < 0) return;
  // The watch is on the path just opened; follow_directory checks that it is still the same.
  watch_ = ::inotify_add_watch(notify_, path_.c_str(),
                               IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
}

void Watcher::take_events() {
  if (notify_ < 0 || watch_ < 0) {
    // Without inotify the directory is read again whenever its modification time moves, and
    // every known file looked at again on each refresh.
    struct stat st {};
    if (dir_ >= 0 && ::fstat(dir_, &st) == 0 && mtime_of(st) != dir_mtime_) {
      dir_mtime_ = mtime_of(st);
      reread_ = true;
    }
    for (const auto& [name, f] : known_) changed_.push_back(name);
    return;
  }
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(notify_, buffer, sizeof buffer);
    if (got <= 0) break;
    for (char* p = buffer; p < buffer + got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        reread_ = true;
      } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (e->wd == watch_) reread_ = true;  // follow_directory sees to it at the next refresh
      } else if (e->wd == watch_ && e->len > 0) {
        changed_.emplace_back(e->name);
      }
    }
  }
}

void Watcher::read_directory() {
  reread_ = false;
  std::map<std::string, FileInfo, std::less<>> found;
  // A directory stream of its own, so that the listing does not disturb dir_.
  const int fd = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d && fd >= 0) ::close(fd);
  while (d) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (!plain_name(name) || !formats::kind_from_name(name)) continue;
    const auto old = known_.find(name);
    if (std::optional<FileInfo> f = examine(name, old == known_.end() ? nullptr : &old->second))
      found.emplace(name, std::move(*f));
  }
  if (d) ::closedir(d);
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
  if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const bool unchanged = before && before->inode == st.st_ino && before->device == st.st_dev &&
                         before->size == st.st_size && before->mtime_ns == mtime_of(st);
  Fd file;
  FileInfo f;
  if (unchanged) {
    f = *before;  // what was found holds
  } else {
    Kind kind = *formats::kind_from_name(name);
    file.fd = open_regular(dir_, name.c_str(), st);
    if (file.fd < 0) return std::nullopt;
    // Text needs a look inside: burst files begin with an event line, and the separators at
    // the first and at the last whole frame show whether the frames line up.
    if (kind == Kind::text && name.find("_raw_") != std::string::npos && formats::begins_with_event(file.fd))
      kind = Kind::burst_text;
    f = describe(name, st, kind);
    f.head = head_of(file.fd);
    formats::Damage damage;
    if (kind == Kind::text || kind == Kind::burst_text) {
      if (f.frames > 0 && (!formats::check_separators(file.fd, f.kind, 0, damage) ||
                           (f.frames > 1 && !formats::check_separators(file.fd, f.kind, f.frames - 1, damage)))) {
        f.state = State::damaged;
        f.problem = tell(damage);
      }
    }
  }
  // Damage found in reading the file stays with it while it is provably the same file: the same
  // inode, never shorter, the same first bytes, and still damaged where it was found.
  std::lock_guard tracks(mutex_);
  const auto d = damaged_.find(name);
  if (d == damaged_.end()) return f;
  const Damaged& known = d->second;
  bool same = known.inode == f.inode && known.device == f.device && f.size >= known.size && known.head == f.head;
  if (same && !unchanged && known.frame >= 0 && formats::holds_frames(f.kind)) {
    std::vector<char> bytes;
    std::vector<std::int32_t> samples;
    std::string why;
    same = read_frame(file.fd, f.kind, known.frame, bytes, samples, why) == Read::damaged;
  }
  if (!same) {
    damaged_.erase(d);
    return f;
  }
  if (f.state != State::damaged) {
    f.state = State::damaged;
    f.problem = known.problem;
  }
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
        (frames == formats::holds_frames(newest->kind) && f.mtime_ns > newest->mtime_ns))
      newest = &f;
  }
  if (newest) shown.newest = newest->name;
  if (all.size() > limits_.max_files) {
    const auto cut = all.begin() + static_cast<std::ptrdiff_t>(limits_.max_files);
    std::nth_element(all.begin(), cut, all.end(), [](const FileInfo* a, const FileInfo* b) {
      return std::tie(a->mtime_ns, a->name) > std::tie(b->mtime_ns, b->name);
    });
    all.erase(cut, all.end());
    // The newest frame file is shown even when a newer file of another kind pushed it out.
    if (newest && std::find(all.begin(), all.end(), newest) == all.end()) all.back() = newest;
    std::sort(all.begin(), all.end(), [](const FileInfo* a, const FileInfo* b) { return a->name < b->name; });
  }
  shown.files.reserve(all.size());
  for (const FileInfo* f : all) shown.files.push_back(*f);
  shown_ = std::move(shown);
}

int Watcher::open_listed(const FileInfo& file) const {
  struct stat st {};
  const int fd = open_regular(dir_, file.name.c_str(), st);
  if (fd >= 0 && (st.st_ino != file.inode || st.st_dev != file.device)) {
    ::close(fd);  // another file took the name since the listing
    return -1;
  }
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
  Fd fd(open_listed(listed));
  if (fd.fd < 0) {
    t.status.file = listed;  // gone or replaced: the next listing tells
    return;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return;
  FileInfo file = describe(listed.name, st, listed.kind);
  file.head = head_of(fd.fd);
  if (listed.state == State::damaged && file.size >= listed.size && file.head == listed.head) {
    file.state = State::damaged;
    file.problem = listed.problem;
  }
  // What was read of the file holds only while it is provably the same file: never shorter,
  // the same first bytes, and, when it was found damaged, still damaged where it was.
  bool renewed = t.size >= 0 && (file.size < t.size || file.head != t.head);
  if (!renewed && t.damage && t.damage_frame >= 0 && (file.size != t.size || file.mtime_ns != t.mtime_ns)) {
    std::string why;
    renewed = read_frame(fd.fd, file.kind, t.damage_frame, t.bytes, t.scratch, why) != Read::damaged;
  }
  if (renewed) {
    // A new run under the same name: start afresh.
    damaged_.erase(t.name);
    const std::uint64_t head = file.head;
    file = describe(listed.name, st, listed.kind);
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
    update_frames(t, file, fd.fd);
  else
    update_map_or_mask(t, file, fd.fd);
  t.size = file.size;
  t.mtime_ns = file.mtime_ns;
  if (t.mask) t.status.file.values = t.mask->pixels;
  if (t.damage) {
    t.status.file.state = State::damaged;
    t.status.file.problem = *t.damage;
    const auto [at, added] =
        damaged_.insert_or_assign(t.name, Damaged{t.device, t.inode, file.size, file.head, t.damage_frame, *t.damage});
    if (added) damage_news_.push_back(t.name);  // the listing shows it from its next refresh
  }
}

void Watcher::update_frames(Track& t, const FileInfo& file, int fd) {
  const Clock::time_point now = Clock::now();
  const long long frames = file.frames;
  Status& s = t.status;

  // Frames per second and megabytes per second over the rate window.
  t.samples.push_back({now, frames, file.size});
  while (t.samples.size() > 1 && now - t.samples.front().at > limits_.rate_window) t.samples.pop_front();
  const Track::Sample& base = t.samples.front();
  const double span = std::chrono::duration<double>(now - base.at).count();
  s.frames_per_second = span >= 0.5 ? static_cast<double>(frames - base.frames) / span : -1;
  s.megabytes_per_second = span >= 0.5 ? static_cast<double>(file.size - base.size) / 1e6 / span : -1;

  // The chart covers the newest chart_frames whole frames (those before any damage). Each
  // update reads the frames of that span it has not read yet, newest first, within its byte
  // budget, so that a file that grows faster than one update reads still shows its latest frames
  // and the rest fills in later.
  const long long per_frame = bytes_per_frame(file.kind);
  long long budget = std::max(limits_.read_bytes, per_frame);
  long long first = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const long long end = t.damage_frame >= 0 ? std::min(frames, t.damage_frame) : frames;
    first = std::max(0LL, end - limits_.chart_frames);
    t.chart.erase(t.chart.begin(), t.chart.lower_bound(first));
    t.chart.erase(t.chart.lower_bound(end), t.chart.end());
    if (t.latest_frame >= end) t.latest_frame = -1;
    bool damaged = false;
    for (long long k = end - 1; k >= first && budget >= per_frame && !damaged; --k) {
      const bool latest = k == end - 1;
      if (t.chart.count(k) && !(latest && t.latest_frame != k)) continue;
      std::string why;
      const Read r = read_frame(fd, file.kind, k, t.bytes, t.scratch, why);
      budget -= per_frame;
      if (r == Read::changed) break;
      if (r == Read::damaged) {
        t.damage = why;
        t.damage_frame = k;
        damaged = true;
        break;
      }
      const tools::Stats st = tools::stats_of(t.scratch);
      t.chart[k] = Point{k, st.mean, st.rms()};
      if (latest) {
        t.latest.swap(t.scratch);
        t.latest_frame = k;
        t.latest_stats = st;
      }
    }
    if (!damaged) break;  // else once more over the frames before the damage
  }
  s.latest = t.latest_frame;
  s.latest_stats = t.latest_stats;
  s.chart_first = first;
  s.chart.clear();
  s.chart.reserve(t.chart.size());
  for (const auto& [k, p] : t.chart) s.chart.push_back(p);
}

void Watcher::update_map_or_mask(Track& t, const FileInfo& file, int fd) {
  Status& s = t.status;
  if (t.size == file.size && t.mtime_ns == file.mtime_ns && (t.map || t.mask)) return;  // unchanged
  s.hot.clear();
  if (file.kind == Kind::map) {
    auto map = std::make_unique<formats::MapFile>();
    std::string why;
    if (!formats::read_map(fd_path(fd), *map, why)) return;
    s.values = tools::Stats{};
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
    const std::string digits = file.name.substr(3, file.name.size() - 7);  // rmsN.dro
    s.channel = digits.size() < 6 ? std::stoi(digits) : -1;
    t.map = std::move(map);
  } else {
    auto mask = std::make_unique<formats::MaskFile>();
    std::string why;
    if (!formats::read_mask(fd_path(fd), *mask, why)) return;
    s.channels = mask->channel;
    for (std::size_t p = 0; p < mask->flags.size() && s.hot.size() < max_hot; ++p)
      if (mask->flags[p]) s.hot.push_back({static_cast<long long>(p), 0, mask->flags[p]});
    t.damage.reset();
    if (mask->damage) t.damage = tell(*mask->damage);
    t.mask = std::move(mask);
  }
}

std::shared_ptr<const Picture> Watcher::picture(std::string_view name, const PictureRequest& request,
                                                std::string& why) {
  const std::optional<FileInfo> file = find(name);
  if (!file) {
    why = "no such file";
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  Track& t = track_of(*file);
  if (!t.fresh || Clock::now() - t.updated >= limits_.refresh) update(t, *file);
  const Status& s = t.status;
  const long long frame =
      formats::holds_frames(file->kind) ? (request.frame < 0 ? s.latest : request.frame) : -1;
  if (t.picture && same_picture(t.picture_request, request) && t.picture->frame == frame &&
      t.picture_size == t.size && t.picture_mtime == t.mtime_ns)
    return t.picture;

  tools::Layout layout;
  auto values = std::make_unique<tools::SlotValues>();
  std::optional<tools::Image> image;
  double lo = 0, hi = 0;
  if (formats::holds_frames(file->kind)) {
    if (frame < 0 || frame >= s.file.frames || (t.damage_frame >= 0 && frame >= t.damage_frame)) {
      why = s.file.frames == 0 ? "the file holds no whole frame yet" : "no such whole frame";
      return nullptr;
    }
    if (frame != t.latest_frame) {
      Fd fd(open_listed(*file));
      std::string damage;
      if (fd.fd < 0 || read_frame(fd.fd, file->kind, frame, t.bytes, t.scratch, damage) != Read::frame) {
        why = damage.empty() ? "the file changed" : damage;
        return nullptr;
      }
      place_samples(file->kind, t.scratch, *values);
    } else {
      place_samples(file->kind, t.latest, *values);
    }
    std::tie(lo, hi) = range_of(*values, request);
    image.emplace(tools::render_values(*values, lo, hi, layout));
  } else if (file->kind == Kind::map) {
    if (!t.map || t.map->values_read == 0) {
      why = "the map cannot be read";
      return nullptr;
    }
    *values = tools::map_values(*t.map);
    std::tie(lo, hi) = range_of(*values, request);
    image.emplace(tools::render_values(*values, lo, hi, layout));
  } else {
    if (!t.mask) {
      why = "the mask cannot be read";
      return nullptr;
    }
    image.emplace(tools::render_mask(t.mask->flags, layout));
  }
  auto picture = std::make_shared<Picture>();
  std::string failed;
  if (!tools::encode_png(*image, picture->png, failed, true)) picture->png.clear();
  picture->frame = frame;
  picture->lo = lo;
  picture->hi = hi;
  if (picture->png.empty()) {
    why = "the picture could not be encoded";
    return nullptr;
  }
  t.picture = picture;
  t.picture_request = request;
  t.picture_size = t.size;
  t.picture_mtime = t.mtime_ns;
  return picture;
}

bool Watcher::has_log() const {
  struct stat st {};
  return dir_ >= 0 && ::fstatat(dir_, log_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> Watcher::log_tail() {
  struct stat st {};
  Fd fd(open_regular(dir_, log_name, st));
  if (fd.fd < 0) return std::nullopt;
  const long long size = static_cast<long long>(st.st_size);
  const long long from = std::max(0LL, size - static_cast<long long>(limits_.log_bytes));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  const ssize_t got = ::pread(fd.fd, text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (from > 0) {
    const std::size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  return text;
}

}  // namespace monitor
