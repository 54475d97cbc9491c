#include "run/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "catalogue/catalogue.hpp"
#include "program/program.hpp"

namespace run {

namespace {

std::array<bool, 3> closed_at_start{};

// Signals and the program's end reach the loop through this pipe: a byte with the signal's
// number, and a byte telling whether the terminal sent it.
int signal_pipe[2] = {-1, -1};

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const unsigned char note[2] = {static_cast<unsigned char>(sig),
                                 static_cast<unsigned char>(info && info->si_code == SI_KERNEL)};
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], note, sizeof note);
  errno = saved;
}

// How long the streams may stay silent once the program has ended before they are closed.
constexpr int drain_ms = 50;
// The signals whose disposition daq_run changes while the program runs; the program starts with
// them as daq_run found them.
constexpr int changed[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGWINCH, SIGTSTP, SIGCONT};

// How a stream reaches the program.
enum class Way {
  closed,  // it was closed: the program gets it closed
  direct,  // a regular file: the program writes into it itself; read back after the run
  terminal,
  pipe,
};

struct Stream {
  int fd = -1;  // daq_run's own: 1 or 2
  Way way = Way::pipe;
  int ours = -1;    // the end daq_run reads (pipe or terminal master)
  int theirs = -1;  // the end the program writes (pipe or terminal slave)
  off_t from = 0;   // direct: where the program's output begins in the file
  int reader = -1;  // direct: the file open for reading
  bool shared = false;  // direct: the same file as standard output (2>&1); read back there
  bool broken = false;  // daq_run's descriptor took no more: the program's end is cut off too
  int error = 0;        // why, when broken
  Kept kept{catalogue::kept_bytes};
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, -1);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void set_flags(int fd, int fd_flags, int fl_flags) {
  if (fd_flags) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | fd_flags);
  if (fl_flags) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | fl_flags);
}

// Sets up how stream s reaches the program; false with why when it cannot.
bool prepare(Stream& s, const Stream* out, std::string& why) {
  if (closed_at_start[static_cast<std::size_t>(s.fd)]) {
    s.way = Way::closed;
    return true;
  }
  struct stat st {};
  if (::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Read back through a descriptor of its own: daq_run's may be open for writing only.
    const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
    const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
    if (at >= 0 && (s.reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) >= 0) {
      s.way = Way::direct;
      s.from = at;
      struct stat other {};
      s.shared = out && out->way == Way::direct && ::fstat(out->fd, &other) == 0 && other.st_dev == st.st_dev &&
                 other.st_ino == st.st_ino;
      if (s.shared) {
        ::close(s.reader);
        s.reader = -1;
      }
      return true;
    }
  }
  if (::isatty(s.fd)) {
    termios mode{};
    winsize size{};
    if (::openpty(&s.ours, &s.theirs, nullptr, nullptr, nullptr) == 0) {
      // Bytes pass as the program writes them: the real terminal does the line-end conversion.
      if (::tcgetattr(s.theirs, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        ::tcsetattr(s.theirs, TCSANOW, &mode);
      }
      if (::ioctl(s.fd, TIOCGWINSZ, &size) == 0) ::ioctl(s.ours, TIOCSWINSZ, &size);
      set_flags(s.ours, FD_CLOEXEC, O_NONBLOCK);
      set_flags(s.theirs, FD_CLOEXEC, 0);
      s.way = Way::terminal;
      return true;
    }
    // No pseudo-terminal to be had: a pipe serves, without the terminal's progress line.
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  s.ours = p[0];
  s.theirs = p[1];
  set_flags(s.ours, 0, O_NONBLOCK);
  s.way = Way::pipe;
  return true;
}

// Reads what the program wrote into the regular file of a direct stream.
void read_back(Stream& s, char* buffer, std::size_t size, DumpCounter* dumps) {
  const off_t end = ::lseek(s.fd, 0, SEEK_CUR);
  for (off_t at = s.from; at < end;) {
    const ssize_t n = ::pread(s.reader, buffer, static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(size))), at);
    if (n <= 0) break;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    s.kept.add(bytes);
    if (dumps) dumps->add(bytes);
    at += n;
  }
  ::close(s.reader);
}

// Passes on what is there to read on s; false at its end.
bool pass(Stream& s, char* buffer, std::size_t size, DumpCounter* dumps) {
  for (;;) {
    const ssize_t n = ::read(s.ours, buffer, size);
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (!s.broken && !write_all(s.fd, buffer, bytes.size())) {
        // Where daq_run's output goes takes no more: neither does the program's. It sees its
        // end of the pipe (or terminal) closed, as it would have seen its own output fail.
        s.broken = true;
        s.error = errno;
      }
      s.kept.add(bytes);
      if (dumps) dumps->add(bytes);
      if (s.broken) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // the end, or EIO once the terminal's last writer has closed it
  }
}

void forward(pid_t pid, bool own_group, int sig, bool from_terminal) {
  if (from_terminal) {
    // A terminal signals its whole foreground job: the program, and the card's utilities it
    // runs, got it themselves when they share daq_run's group; else they get it now.
    if (!own_group) ::kill(-pid, sig);
    return;
  }
  ::kill(pid, sig);
}

}  // namespace

void note_closed_descriptors() {
  for (int fd = 0; fd < 3; ++fd) closed_at_start[static_cast<std::size_t>(fd)] = ::fcntl(fd, F_GETFD) == -1;
}

std::optional<Ran> launch(const std::string& path, const std::vector<std::string>& argv,
                          const std::function<void(pid_t)>& started, std::string& why) {
  Stream out, err;
  out.fd = 1;
  err.fd = 2;
  if (!prepare(out, nullptr, why) || !prepare(err, &out, why)) return std::nullopt;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }

  // On a terminal of its own the program is in a session of its own, out of reach of the job
  // control of daq_run's terminal: daq_run passes that on (a Ctrl-Z stops both, a fg continues
  // both). Elsewhere the program shares daq_run's process group and is stopped with it.
  const bool own_group = out.way == Way::terminal || err.way == Way::terminal;
  // The program starts with the signal dispositions daq_run was started with.
  struct sigaction before[std::size(changed)] {};
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(changed); ++i) {
    const int sig = changed[i];
    sigaction(sig, nullptr, &before[i]);
    if (sig == SIGPIPE) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(sig, &ignore, nullptr);
    } else if ((sig == SIGTSTP || sig == SIGCONT) && !own_group) {
      continue;
    } else if (before[i].sa_handler != SIG_IGN || sig == SIGCHLD) {
      // A stop signal that is ignored (SIGHUP under nohup) stays so for both.
      sigaction(sig, &action, nullptr);
    }
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int controlling = err.way == Way::terminal ? err.theirs : out.theirs;

  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("cannot start a process: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    for (std::size_t i = 0; i < std::size(changed); ++i) sigaction(changed[i], &before[i], nullptr);
    if (program::file_size_signal_was_default()) ::signal(SIGXFSZ, SIG_DFL);
    if (own_group) {
      ::setsid();
      ::ioctl(controlling, TIOCSCTTY, 0);
    }
    for (Stream* s : {&out, &err}) {
      if (s->way == Way::pipe || s->way == Way::terminal) ::dup2(s->theirs, s->fd);
    }
    for (int fd = 0; fd < 3; ++fd)
      if (closed_at_start[static_cast<std::size_t>(fd)]) ::close(fd);
    ::execv(path.c_str(), args.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(exec_pipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  for (Stream* s : {&out, &err})
    if (s->theirs >= 0) ::close(s->theirs);
  int error = 0;
  ssize_t got;
  while ((got = ::read(exec_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);

  Ran ran;
  ran.pid = pid;
  int raw = 0;
  if (got == sizeof error) {
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    why = std::string("cannot run ") + path + ": " + std::strerror(error);
    return std::nullopt;
  }
  started(pid);

  // The loop: pass on what comes, forward signals, until the program has ended and its
  // streams are drained.
  auto buffer = std::make_unique<char[]>(1 << 16);
  DumpCounter dumps;
  bool reaped = false;
  while (!reaped || out.ours >= 0 || err.ours >= 0) {
    pollfd fds[3] = {{signal_pipe[0], POLLIN, 0}, {out.ours, POLLIN, 0}, {err.ours, POLLIN, 0}};
    // Once the program has ended, what it wrote is still on its way through a terminal (the
    // kernel hands it on a moment later); a stream ends at its end, or when nothing more comes
    // for a while (a utility that outlives the program may hold it open).
    const int ready = ::poll(fds, 3, reaped ? drain_ms : -1);
    if (ready < 0 && errno != EINTR) break;
    unsigned char note[2];
    while (::read(signal_pipe[0], note, sizeof note) == sizeof note) {
      if (note[0] == SIGWINCH) {
        winsize size{};
        for (Stream* s : {&out, &err})
          if (s->way == Way::terminal && s->ours >= 0 && ::ioctl(s->fd, TIOCGWINSZ, &size) == 0)
            ::ioctl(s->ours, TIOCSWINSZ, &size);
      } else if (note[0] == SIGTSTP && !reaped) {
        // Its group is orphaned (its session's leader has no parent there), where the
        // terminal's stop signals are ignored: SIGSTOP stops it as Ctrl-Z stops a job.
        ::kill(-pid, SIGSTOP);
        ::kill(::getpid(), SIGSTOP);
      } else if (note[0] == SIGCONT && !reaped) {
        ::kill(-pid, SIGCONT);
      } else if (note[0] != SIGCHLD && !reaped) {
        forward(pid, own_group, note[0], note[1] != 0);
      }
    }
    for (Stream* s : {&out, &err}) {
      if (s->ours < 0) continue;
      if (!pass(*s, buffer.get(), 1 << 16, s == &out ? &dumps : nullptr) || (reaped && ready == 0)) {
        ::close(s->ours);
        s->ours = -1;
      }
    }
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &raw, WNOHANG);
      reaped = w == pid || (w < 0 && errno == ECHILD);
    }
  }
  for (std::size_t i = 0; i < std::size(changed); ++i)
    if (changed[i] != SIGPIPE) sigaction(changed[i], &before[i], nullptr);

  if (WIFEXITED(raw)) {
    ran.exit_status = WEXITSTATUS(raw);
    ran.status = *ran.exit_status;
  } else if (WIFSIGNALED(raw)) {
    ran.signal = WTERMSIG(raw);
    ran.status = 128 + *ran.signal;
  }
  for (Stream* s : {&out, &err})
    if (s->way == Way::direct && !s->shared) read_back(*s, buffer.get(), 1 << 16, s == &out ? &dumps : nullptr);
  ran.dumps = dumps.count();
  ran.out_error = out.error;
  ran.err_error = err.error;
  ran.out = std::move(out.kept);
  ran.err = std::move(err.kept);
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
  return ran;
}

}  // namespace run
