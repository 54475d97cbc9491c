#include "acquisition/dump_rule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace acquisition::dumps {

namespace {

// Every record line has this length, its line feed included, so that each write replaces the
// whole line and the file never needs cutting.
constexpr std::size_t record_bytes = 192;
constexpr const char* record_head = "pixdaq dump received:";

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec);
}

// FNV-1a of the bytes: a record cut short or garbled fails it.
std::uint64_t check_sum(const char* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// Reads the record line of fd: true with id set when it names a dump, false for none (an empty
// file, a record of none, or one that is not whole).
bool read_record(int fd, Identity& id) {
  char line[record_bytes + 1];
  std::size_t got = 0;
  while (got < record_bytes) {
    const ssize_t n = ::pread(fd, line + got, record_bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != record_bytes || line[record_bytes - 1] != '\n') return false;
  line[record_bytes] = '\0';
  const char* sum = std::strstr(line, " sum ");
  if (sum == nullptr) return false;
  unsigned long long written = 0;
  if (std::sscanf(sum, " sum %llx", &written) != 1) return false;
  if (written != check_sum(line, static_cast<std::size_t>(sum - line))) return false;
  Identity r;
  if (std::sscanf(line, "pixdaq dump received: dev %llu ino %llu size %lld mtime %lld ctime %lld", &r.dev,
                  &r.ino, &r.size, &r.mtime_ns, &r.ctime_ns) != 5)
    return false;
  id = r;
  return true;
}

// The place a path names, into out: its folder resolved (realpath), then its last name. False
// when the folder does not exist (nothing can be made there) or the path is too long.
bool place(const char* path, char (&out)[PATH_MAX]) {
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    const std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= sizeof folder) return false;
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  char resolved[PATH_MAX];
  if (::realpath(folder, resolved) == nullptr) return false;
  return std::snprintf(out, PATH_MAX, "%s/%s", resolved, name) < PATH_MAX;
}

}  // namespace

Identity Identity::of(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool Record::open(int dir) {
  // Never through a symbolic link: the record is written in place.
  constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto open_regular = [dir](int how) {
    program::UniqueFd fd(::openat(dir, record_file, how | flags, 0644));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
      fd.close();
      errno = EINVAL;
    }
    return fd;
  };
  fd_ = open_regular(O_RDWR | O_CREAT);
  const bool writable = static_cast<bool>(fd_);
  const int error = errno;
  // A record that may not be written may still tell what an earlier run left.
  if (!writable) fd_ = open_regular(O_RDONLY);
  have_ = fd_ && read_record(fd_.get(), id_);
  if (writable) return true;
  fd_.close();
  errno = error;
  return false;
}

void Record::received(const struct stat& st) {
  const Identity id = Identity::of(st);
  if (have_ && id == id_) return;
  id_ = id;
  have_ = true;
  write();
}

void Record::clear() {
  if (!have_) return;
  have_ = false;
  write();
}

void Record::write() const {
  if (!fd_) return;
  char line[record_bytes + 1];
  int n = have_ ? std::snprintf(line, sizeof line, "%s dev %llu ino %llu size %lld mtime %lld ctime %lld",
                                record_head, id_.dev, id_.ino, id_.size, id_.mtime_ns, id_.ctime_ns)
                : std::snprintf(line, sizeof line, "%s none", record_head);
  n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " sum %016" PRIx64,
                     check_sum(line, static_cast<std::size_t>(n)));
  std::memset(line + n, ' ', record_bytes - 1 - static_cast<std::size_t>(n));
  line[record_bytes - 1] = '\n';
  // One write of the whole line: a failure (a full disk) leaves the old record or none, and the
  // next run then keeps the dump rather than remove it.
  (void)::pwrite(fd_.get(), line, record_bytes, 0);
}

bool follow_links(const char* path, char (&end)[PATH_MAX], int* links) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(end, path, length + 1);
  int followed = 0;
  for (;;) {
    struct stat st {};
    // A name that is missing (or cannot be looked at) ends the chain: it is where a file would be made.
    if (::lstat(end, &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (++followed > 40) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(end, target, sizeof target);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) >= sizeof target) {
      errno = ENAMETOOLONG;
      return false;
    }
    target[n] = '\0';
    const char* slash = std::strrchr(end, '/');
    const std::size_t keep =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - end) + 1;
    if (keep + static_cast<std::size_t>(n) >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(end + keep, target, static_cast<std::size_t>(n) + 1);
  }
  if (links != nullptr) *links = followed;
  return true;
}

Previous clear(const char* path, const Identity* received, char (&end)[PATH_MAX]) {
  std::strncpy(end, path, PATH_MAX - 1);
  end[PATH_MAX - 1] = '\0';
  struct stat st {};
  if (::stat(path, &st) != 0) return errno == ENOENT ? Previous::none : Previous::failed;
  if (S_ISFIFO(st.st_mode)) return Previous::fifo;
  if (!S_ISREG(st.st_mode)) return Previous::other;
  if (!follow_links(path, end)) return Previous::failed;
  if (received == nullptr || !received->same_file(st)) return Previous::foreign;
  if (*received != Identity::of(st)) return Previous::changed;
  // The end of the chain must still be that file, or the link changed under us: kept.
  struct stat at {};
  if (::lstat(end, &at) != 0 || !S_ISREG(at.st_mode) || !received->same_file(at)) return Previous::foreign;
  if (::unlink(end) == 0 || errno == ENOENT) return Previous::removed;
  return Previous::failed;
}

Clash clash(const char* dump, const std::string& output, std::string& leads_to) {
  char d[PATH_MAX];
  char o[PATH_MAX];
  int links = 0;
  // A chain that cannot be followed (a loop) cannot be written through either.
  if (!follow_links(dump, d, &links) || !follow_links(output.c_str(), o)) return Clash::none;
  leads_to = d;
  struct stat ds {};
  struct stat os {};
  const bool dump_there = ::stat(d, &ds) == 0;
  const bool output_there = ::stat(o, &os) == 0;
  bool same = false;
  if (dump_there && output_there)
    same = ds.st_dev == os.st_dev && ds.st_ino == os.st_ino;
  else if (!dump_there && !output_there) {
    char dump_place[PATH_MAX];
    char output_place[PATH_MAX];
    same = place(d, dump_place) && place(o, output_place) && std::strcmp(dump_place, output_place) == 0;
  }
  if (!same) return Clash::none;
  return links > 0 ? Clash::link : Clash::same;
}

}  // namespace acquisition::dumps
