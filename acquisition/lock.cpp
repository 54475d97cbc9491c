#include "acquisition/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

namespace acquisition {

namespace {

// The holder's text is at most this long; longer arguments are cut.
constexpr std::size_t text_limit = 4096;

// When process pid started, in clock ticks after boot (field 22 of /proc/PID/stat); nothing
// when it cannot be read. With the pid it names one process, whatever pids are used again.
std::optional<unsigned long long> start_time(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const program::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name, in parentheses, may hold blanks and parentheses: the fields after the
  // last ')' start with the third.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  unsigned long long ticks = 0;
  if (std::sscanf(p, " %llu", &ticks) != 1) return std::nullopt;
  return ticks;
}

// Whether the process that wrote pid and started still runs.
bool alive(long pid, unsigned long long started) {
  if (pid <= 0) return false;
  if (started != 0) {
    if (const std::optional<unsigned long long> now = start_time(pid)) return *now == started;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// An argument as a shell would need it typed: as it is when it holds only plain characters,
// else single-quoted; control characters show as '?', so that the text stays one line.
void append_argument(std::string& text, std::string_view arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_./:=@%+,-") == std::string_view::npos;
  if (!plain) text += '\'';
  for (const char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      text += '?';
    else if (c == '\'')
      text += "'\\''";
    else
      text += c;
  }
  if (!plain) text += '\'';
}

// The text a holder writes: one "KEY VALUE" line each.
std::string holder_text(const char* program, int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc && arguments.size() < text_limit / 2; ++i) {
    if (i > 1) arguments += ' ';
    append_argument(arguments, argv[i]);
  }
  if (arguments.size() > text_limit / 2) arguments.resize(text_limit / 2);
  char since[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S UTC", &utc);
  const long pid = static_cast<long>(::getpid());
  std::string text = "program ";
  append_argument(text, program);
  text += "\narguments " + arguments + "\npid " + std::to_string(pid) + "\nstarted " +
          std::to_string(start_time(pid).value_or(0)) + "\nsince " + since + "\n";
  return text;
}

// The holder that the text names, whether or not it still runs; nothing when a line is missing.
struct Written {
  Holder holder;
  unsigned long long started = 0;
};

std::optional<Written> parse(std::string_view text) {
  Written w;
  bool program = false, arguments = false, pid = false, started = false, since = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;  // a line cut short: not (yet) whole
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    const std::size_t blank = line.find(' ');
    const std::string_view key = line.substr(0, blank);
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    if (key == "program" && !program) {
      w.holder.program = value;
      program = true;
    } else if (key == "arguments" && !arguments) {
      w.holder.arguments = value;
      arguments = true;
    } else if (key == "pid" && !pid) {
      pid = std::sscanf(std::string(value).c_str(), "%ld", &w.holder.pid) == 1;
    } else if (key == "started" && !started) {
      started = std::sscanf(std::string(value).c_str(), "%llu", &w.started) == 1;
    } else if (key == "since" && !since) {
      w.holder.since = value;
      since = true;
    }
  }
  if (!program || !arguments || !pid || !started || !since) return std::nullopt;
  return w;
}

// The holder written in the file open as fd, if it still runs.
std::optional<Holder> live_holder(int fd) {
  char text[text_limit + 512];
  std::size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = ::pread(fd, text + got, sizeof text - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::optional<Written> w = parse(std::string_view(text, got));
  if (!w || !alive(w->holder.pid, w->started)) return std::nullopt;
  return w->holder;
}

}  // namespace

std::string describe(const Holder& h) {
  std::string text = h.program;
  if (!h.arguments.empty()) text += " " + h.arguments;
  return text + " (pid " + std::to_string(h.pid) + ", since " + h.since + ")";
}

std::optional<Holder> lock_holder(const std::string& dir) {
  const std::string path = dir + "/" + lock_file;
  const program::Input in = program::open_input_at(AT_FDCWD, path.c_str(), program::Links::refuse);
  if (!in) return std::nullopt;
  return live_holder(in.fd.get());
}

DirectoryLock::Taken DirectoryLock::take(const char* program, int argc, char** argv) {
  // Never through a symbolic link: the holder's text replaces the file's content.
  constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  fd_ = program::UniqueFd(::open(lock_file, O_RDWR | O_CREAT | flags, 0644));
  bool writable = static_cast<bool>(fd_);
  // A lock file that another user made and we may not write is still a lock.
  if (!fd_ && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int error = errno;
    fd_ = program::UniqueFd(::open(lock_file, O_RDONLY | flags));
    if (!fd_) errno = error;
  }
  if (!fd_) {
    error_ = errno;
    return Taken::unavailable;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    error_ = errno;
    fd_.close();
    return Taken::unavailable;
  }
  if (!S_ISREG(st.st_mode)) {
    kind_ = st.st_mode;
    fd_.close();
    return Taken::unavailable;
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Taken::busy;
    error_ = errno;
    fd_.close();
    return Taken::unavailable;
  }
  if (writable) {
    const std::string text = holder_text(program, argc, argv);
    // The whole text at once, then the old tail cut: a reader meanwhile sees the new lines
    // first, and takes a key's first line only.
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      (void)::ftruncate(fd_.get(), static_cast<off_t>(text.size()));
  }
  return Taken::held;
}

std::string DirectoryLock::why() const {
  if (kind_ != 0) return std::string("it is ") + program::file_type(kind_) + ", not a regular file";
  return std::strerror(error_);
}

std::optional<Holder> DirectoryLock::holder() const {
  // A holder writes who it is just after taking the lock; two seconds are ample for that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (std::optional<Holder> h = live_holder(fd_.get())) return h;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace acquisition
