#include "program/whole_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "program/files.hpp"
#include "program/program.hpp"

namespace program {

namespace {

// Follows symbolic links from name to the file that a write would reach. False with errno set
// when a link cannot be read or there are too many of them.
bool resolve_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;  // a new file is made here
    if (!S_ISLNK(st.st_mode)) return true;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    link.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = (!link.empty() && link.front() == '/') || slash == std::string::npos
               ? link
               : path.substr(0, slash + 1) + link;
  }
  errno = ELOOP;
  return false;
}

// Takes over fd (what open gave: -1 with errno set when it failed), moved off the standard
// descriptors, which a closed stdout or stderr left free, so that no message can ever land in
// the file. Empty with errno set when there is no descriptor.
UniqueFd above_standard(int fd) {
  UniqueFd taken(fd);
  if (!taken || fd > 2) return taken;
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  const int error = errno;
  taken.close();
  errno = error;
  return moved;
}

// Holds off the signals that end a program while a file is replaced, so that an interrupt
// leaves the old file or the new one, and never our temporary. SIGXFSZ is ignored meanwhile: a
// file size limit then fails the write (EFBIG), which is reported like a full disk.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &file_size_);
  }
  ~SignalsHeld() {
    sigaction(SIGXFSZ, &file_size_, nullptr);
    sigprocmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
  struct sigaction file_size_ {};
};

// Writes into a device or FIFO that the name leads to; nothing there can be replaced.
bool write_in_place(const char* file_name, const std::string& target, const void* data, std::size_t n) {
  UniqueFd fd = above_standard(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    complain("cannot write %s: %s", file_name, std::strerror(errno));
    return false;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const bool written = write_all(fd.get(), data, n);
  const int write_error = errno;
  const bool closed = fd.close();
  if (!written || !closed) {
    complain("cannot write %s: %s", file_name, std::strerror(!written ? write_error : errno));
    return false;
  }
  return true;
}

// Whether entry is a temporary of prefix (".NAME."): the prefix and the six characters that
// mkostemp put in place of XXXXXX.
bool is_temporary_of(const char* entry, const std::string& prefix) {
  if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = entry + prefix.size();
  for (int i = 0; i < 6; ++i)
    if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return false;
  return rest[6] == '\0';
}

// Removes the temporaries beside target that a write killed before its end left (SIGKILL, a
// power cut): those whose lock no one holds. A live writer holds the lock on its temporary from
// just after making it until it is renamed; one caught between the two finds its temporary gone
// and makes another (see make_temporary).
void remove_left_temporaries(const std::string& directory, const std::string& prefix) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_of(entry->d_name, prefix)) continue;
    const Input in = open_input_at(::dirfd(dir), entry->d_name, Links::refuse);
    if (!in) continue;
    const struct stat& held = in.status;
    struct stat named {};
    // Only our own regular files, and only while the name still is the file we locked.
    if (held.st_uid == me && ::flock(in.fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(::dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Makes the temporary from the pattern ".NAME.XXXXXX" and takes its lock, which tells every
// other writer of the same target that its maker lives. Empty with errno set when it cannot.
UniqueFd make_temporary(std::string& temporary) {
  const std::string pattern = temporary;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = pattern;
    UniqueFd fd = above_standard(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return fd;
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held {};
    struct stat named {};
    // Another writer's clean-up may have taken it for a left one between mkostemp and the lock.
    if (locked == 0 && ::fstat(fd.get(), &held) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    if (locked != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      errno = error;
      return UniqueFd();
    }
  }
  errno = EAGAIN;
  return UniqueFd();
}

// Renames from to to unless to exists: renameat2's RENAME_NOREPLACE, or on a file system without
// it a hard link, which never replaces either, and the removal of from. False with errno set
// (EEXIST when to exists).
bool rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from, to) != 0) return false;
  ::unlink(from);
  return true;
}

// Whether target (file_name as the user gave it), found with status st, may be replaced by a
// new file of the same name; says why not when it may not.
bool may_replace(const char* file_name, const std::string& target, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    complain("cannot create %s: %s", file_name, std::strerror(EISDIR));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    complain("cannot create %s: it exists and is not a regular file", file_name);
    return false;
  }
  // A file that the user may not write is not replaced either, as opening it would refuse.
  if (::access(target.c_str(), W_OK) != 0) {
    complain("cannot write %s: %s", file_name, std::strerror(errno));
    return false;
  }
  return true;
}

// The mode of the new file: the old one's, or for a new name what the umask leaves of 0666.
mode_t new_mode(bool exists, const struct stat& st) {
  if (exists) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The temporary beside target: ".NAME.XXXXXX" (a long NAME shortened so that the temporary's
// name fits), and the directory and prefix that remove_left_temporaries sweeps for it.
struct Beside {
  std::string directory;
  std::string prefix;
  std::string name;  // a mkostemp pattern, which make_temporary turns into the name
};
Beside temporary_beside(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  Beside b;
  b.directory = target.substr(0, base);
  b.prefix.push_back('.');
  b.prefix.append(target, base, 200).push_back('.');
  b.name = b.directory + b.prefix + "XXXXXX";
  return b;
}

}  // namespace

bool write_whole_file(const char* file_name, const void* data, std::size_t n) {
  std::string target = file_name;
  if (!resolve_links(target)) {
    complain("cannot create %s: %s", file_name, std::strerror(errno));
    return false;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
    return write_in_place(file_name, target, data, n);
  if (exists && !may_replace(file_name, target, st)) return false;
  const mode_t mode = new_mode(exists, st);

  Beside beside = temporary_beside(target);
  std::string& temporary = beside.name;
  const SignalsHeld held;
  remove_left_temporaries(beside.directory, beside.prefix);
  UniqueFd fd = make_temporary(temporary);
  if (!fd) {
    complain("cannot create %s: %s", file_name, std::strerror(errno));
    return false;
  }
  const char* failed = nullptr;
  int error = 0;
  // The new file keeps the old one's mode, and its owner where we may give it (root may);
  // where we may not, the new file stays ours.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
    errno = 0;
  // A file system that cannot sync (EINVAL) has nothing to wait for.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data, n) ||
      (::fsync(fd.get()) != 0 && errno != EINVAL)) {
    failed = "write";
    error = errno;
  }
  if (!fd.close() && failed == nullptr) {
    failed = "write";
    error = errno;
  }
  if (failed == nullptr && ::rename(temporary.c_str(), target.c_str()) != 0) {
    failed = "replace";
    error = errno;
  }
  if (failed != nullptr) {
    ::unlink(temporary.c_str());  // only our own temporary: the old file stays as it was
    complain("cannot %s %s: %s", failed, file_name, std::strerror(error));
    return false;
  }
  return true;
}

bool write_new_file(const char* file_name, const void* data, std::size_t n) {
  // No check of the name first: the rename at the end is the check, and the only one that holds.
  const std::string target = file_name;
  Beside beside = temporary_beside(target);
  std::string& temporary = beside.name;
  const SignalsHeld held;
  remove_left_temporaries(beside.directory, beside.prefix);
  UniqueFd fd = make_temporary(temporary);
  if (!fd) return false;
  int error = 0;
  if (::fchmod(fd.get(), new_mode(false, {})) != 0 || !write_all(fd.get(), data, n) ||
      (::fsync(fd.get()) != 0 && errno != EINVAL))
    error = errno;
  if (!fd.close() && error == 0) error = errno;
  if (error == 0 && !rename_no_replace(temporary.c_str(), target.c_str())) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());  // only our own temporary: whatever took the name stays
    errno = error;
    return false;
  }
  return true;
}

}  // namespace program

namespace program {

FileByName::~FileByName() { discard(); }

bool FileByName::create(const char* file_name, bool replace) {
  discard();
  name_ = file_name;
  replace_ = replace;
  target_ = file_name;
  if (!resolve_links(target_)) {
    complain("cannot create %s: %s", file_name, std::strerror(errno));
    return false;
  }
  struct stat st {};
  existed_ = ::stat(target_.c_str(), &st) == 0;
  if (existed_ && !replace) {
    complain("%s exists; give --force to replace it", file_name);
    return false;
  }
  if (existed_ && !may_replace(file_name, target_, st)) return false;
  mode_ = new_mode(existed_, st);
  // The temporary beside it, locked while it lives, as write_whole_file makes its temporary.
  Beside beside = temporary_beside(target_);
  std::string& temporary = beside.name;
  const SignalsHeld held;  // no stop between making the temporary and knowing its name
  remove_left_temporaries(beside.directory, beside.prefix);
  lock_ = make_temporary(temporary);
  if (!lock_) {
    complain("cannot create %s: %s", file_name, std::strerror(errno));
    return false;
  }
  struct stat made {};
  ::fstat(lock_.get(), &made);
  device_ = made.st_dev;
  inode_ = made.st_ino;
  temporary_ = std::move(temporary);
  return true;
}

bool FileByName::is_temporary(int fd) const {
  struct stat st {};
  return !temporary_.empty() && ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

void FileByName::discard() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  temporary_.clear();
  lock_.close();
}

bool FileByName::commit() {
  if (temporary_.empty()) return false;
  const SignalsHeld held;
  const char* failed = "write";
  int error = 0;
  struct stat named {};
  // The name must still be the file made for it (the lock's descriptor is that file).
  if (::lstat(temporary_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_) {
    error = errno != 0 ? errno : EEXIST;
  } else {
    if (existed_) {
      struct stat st {};
      if (::stat(target_.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
          ::fchown(lock_.get(), st.st_uid, st.st_gid) != 0)
        errno = 0;  // the new file stays ours where we may not give it away
    }
    // A file system that cannot sync (EINVAL) has nothing to wait for.
    if (::fchmod(lock_.get(), mode_) != 0 || (::fsync(lock_.get()) != 0 && errno != EINVAL)) error = errno;
  }
  if (error == 0) {
    failed = "replace";
    // Without replacing, a file that took the name meanwhile is kept: the rename may not overwrite.
    const bool renamed = replace_ ? ::rename(temporary_.c_str(), target_.c_str()) == 0
                                  : rename_no_replace(temporary_.c_str(), target_.c_str());
    if (!renamed) {
      error = errno;
      if (error == EEXIST) {
        discard();
        complain("%s exists; give --force to replace it", name_.c_str());
        return false;
      }
    }
  }
  if (error != 0) {
    discard();
    complain("cannot %s %s: %s", failed, name_.c_str(), std::strerror(error));
    return false;
  }
  temporary_.clear();
  lock_.close();
  // The rename lasts only once the directory is on disk too.
  const std::size_t slash = target_.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : target_.substr(0, slash);
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace program
