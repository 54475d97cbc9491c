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
#include "program/files.hpp"
#include "program/program.hpp"

namespace run {

namespace {

using program::UniqueFd;

std::array<bool, 3> closed_at_start{};

// The two ends of a pipe.
struct Pipe {
  UniqueFd read, write;
};

// Makes a pipe with the flags of pipe2; false with errno set.
bool make_pipe(Pipe& p, int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return false;
  p.read = UniqueFd(ends[0]);
  p.write = UniqueFd(ends[1]);
  return true;
}

// Signals and the program's end reach the loop through a pipe: a byte with the signal's
// number, and a byte telling whether the terminal sent it. Its write end, for the handler; -1
// while none is routed.
volatile sig_atomic_t signal_note_fd = -1;

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const unsigned char note[2] = {static_cast<unsigned char>(sig),
                                 static_cast<unsigned char>(info && info->si_code == SI_KERNEL)};
  [[maybe_unused]] const ssize_t n = ::write(signal_note_fd, note, sizeof note);
  errno = saved;
}

// The signals whose disposition daq_run changes while the program runs; the program starts with
// them as daq_run found them.
constexpr int changed[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGWINCH, SIGTSTP, SIGCONT};
struct sigaction before[std::size(changed)]{};

// The disposition daq_run found for sig, one of changed.
const struct sigaction& found(int sig) {
  return before[static_cast<std::size_t>(std::find(std::begin(changed), std::end(changed), sig) -
                                         std::begin(changed))];
}

void restore_dispositions() {
  for (std::size_t i = 0; i < std::size(changed); ++i) sigaction(changed[i], &before[i], nullptr);
}

// How a stream reaches the program.
enum class Way {
  closed,  // it was closed: the program gets it closed
  direct,  // a regular file: the program writes into it itself; read back after the run
  terminal,
  pipe,
  merged,  // standard error only: the same place as standard output, which carries both
};

struct Stream {
  int fd = -1;  // daq_run's own: 1 or 2
  Way way = Way::pipe;
  UniqueFd ours;        // the end daq_run reads (pipe or terminal master)
  UniqueFd theirs;      // the end the program writes (pipe or terminal slave)
  off_t from = 0;       // direct: where the program's output begins in the file
  UniqueFd reader;      // direct: the file open for reading
  bool done = false;    // at its end: no writer is left
  bool broken = false;  // daq_run's descriptor took no more: the program's end is cut off too
  int error = 0;        // why, when broken
  Kept kept{catalogue::kept_bytes};
};

void set_flags(int fd, int fd_flags, int fl_flags) {
  if (fd_flags) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | fd_flags);
  if (fl_flags) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | fl_flags);
}

// Whether daq_run's standard output and error lead to one place: one terminal (the same device,
// whatever name it was opened by), one pipe or socket, one file. What the program writes to
// both must then arrive there in the order written, so it gets one channel for both.
bool one_place() {
  if (closed_at_start[1] || closed_at_start[2]) return false;
  struct stat out {};
  struct stat err {};
  if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0) return false;
  if ((out.st_mode & S_IFMT) != (err.st_mode & S_IFMT)) return false;
  if (S_ISCHR(out.st_mode) && ::isatty(1) && ::isatty(2)) {
    // The terminal behind each (/dev/tty names the controlling one, whichever it is).
    unsigned int a = 0, b = 0;
    if (::ioctl(1, TIOCGDEV, &a) == 0 && ::ioctl(2, TIOCGDEV, &b) == 0) return a == b;
    return out.st_rdev == err.st_rdev;
  }
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// Sets up how stream s reaches the program; false with why when it cannot.
bool prepare(Stream& s, std::string& why) {
  if (closed_at_start[static_cast<std::size_t>(s.fd)]) {
    s.way = Way::closed;
    return true;
  }
  struct stat st {};
  if (::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Read back through a descriptor of its own: daq_run's may be open for writing only.
    const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
    const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
    if (at >= 0) s.reader = UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (s.reader) {
      s.way = Way::direct;
      s.from = at;
      return true;
    }
  }
  if (::isatty(s.fd)) {
    termios mode{};
    winsize size{};
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      s.ours = UniqueFd(master);
      s.theirs = UniqueFd(slave);
      // Bytes pass as the program writes them: the real terminal does the line-end conversion.
      if (::tcgetattr(slave, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        ::tcsetattr(slave, TCSANOW, &mode);
      }
      if (::ioctl(s.fd, TIOCGWINSZ, &size) == 0) ::ioctl(master, TIOCSWINSZ, &size);
      set_flags(master, FD_CLOEXEC, O_NONBLOCK);
      set_flags(slave, FD_CLOEXEC, 0);
      s.way = Way::terminal;
      return true;
    }
    // No pseudo-terminal to be had: a pipe serves, without the terminal's progress line.
  }
  Pipe p;
  if (!make_pipe(p, O_CLOEXEC)) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  s.ours = std::move(p.read);
  s.theirs = std::move(p.write);
  set_flags(s.ours.get(), 0, O_NONBLOCK);
  s.way = Way::pipe;
  return true;
}

// Reads what the program wrote into the regular file of a direct stream: from where the stream
// began to where it ends now; with the other stream into the same file (also), from the first
// beginning to the last end, so that the file's part of this run is kept once, as written.
void read_back(Stream& s, const Stream* also, char* buffer, std::size_t size, DumpCounter* dumps) {
  off_t from = s.from, end = ::lseek(s.fd, 0, SEEK_CUR);
  if (also) {
    from = std::min(from, also->from);
    end = std::max(end, ::lseek(also->fd, 0, SEEK_CUR));
  }
  for (off_t at = from; at < end;) {
    const ssize_t n =
        ::pread(s.reader.get(), buffer,
                static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(size))), at);
    if (n <= 0) break;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    s.kept.add(bytes);
    if (dumps) dumps->add(bytes);
    at += n;
  }
  s.reader.close();
}

// Passes on what is there to read on s; false at its end.
bool pass(Stream& s, char* buffer, std::size_t size, DumpCounter* dumps) {
  for (;;) {
    const ssize_t n = ::read(s.ours.get(), buffer, size);
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (!s.broken && !program::write_all(s.fd, buffer, bytes.size())) {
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
    if (own_group) ::kill(-pid, sig);
    return;
  }
  ::kill(pid, sig);
}

// The keeper's program, whose group gets the hang-up of its terminal as a shell's jobs get it.
volatile sig_atomic_t kept_program = 0;

void on_hangup(int) {
  if (kept_program > 0) ::kill(-kept_program, SIGHUP);
}

void read_fully(int fd, void* to, std::size_t n, ssize_t& got) {
  while ((got = ::read(fd, to, n)) < 0 && errno == EINTR) {
  }
}

// In the child: becomes the program, with out and err in place; reports why it could not
// through the exec pipe.
[[noreturn]] void become(const std::string& path, std::vector<char*>& args, Stream& out, Stream& err,
                         bool own_group, int controlling, int exec_report) {
  restore_dispositions();
  if (program::file_size_signal_was_default()) ::signal(SIGXFSZ, SIG_DFL);
  if (own_group) {
    // A group of its own in the terminal's session, the terminal's foreground, as a shell
    // starts a job. Being in the background until then, it may set the foreground only with
    // SIGTTOU out of the way.
    ::setpgid(0, 0);
    struct sigaction ignore {};
    struct sigaction was {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &was);
    ::tcsetpgrp(controlling, ::getpid());
    sigaction(SIGTTOU, &was, nullptr);
  }
  if (out.way == Way::pipe || out.way == Way::terminal) ::dup2(out.theirs.get(), 1);
  if (err.way == Way::pipe || err.way == Way::terminal) ::dup2(err.theirs.get(), 2);
  if (err.way == Way::merged && out.theirs) ::dup2(out.theirs.get(), 2);
  for (int fd = 0; fd < 3; ++fd)
    if (closed_at_start[static_cast<std::size_t>(fd)]) ::close(fd);
  ::execv(path.c_str(), args.data());
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(exec_report, &error, sizeof error);
  ::_exit(127);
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
  if (!prepare(out, why)) return std::nullopt;
  if (out.way != Way::closed && one_place()) {
    err.way = Way::merged;
    if (out.way == Way::direct) err.from = std::max<off_t>(::lseek(2, 0, SEEK_CUR), 0);
  } else if (!prepare(err, why)) {
    return std::nullopt;
  }
  Pipe signals, exec_report;  // the signal notes; the child's errno when its exec failed
  if (!make_pipe(signals, O_CLOEXEC | O_NONBLOCK) || !make_pipe(exec_report, O_CLOEXEC)) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  signal_note_fd = signals.write.get();
  // However launch ends, the handler writes nowhere once the pipe is closed.
  const struct Unroute {
    ~Unroute() { signal_note_fd = -1; }
  } unroute;

  // On a terminal of its own the program is out of reach of the job control of daq_run's
  // terminal: daq_run passes that on (a Ctrl-Z stops both, a fg continues both). The terminal's
  // session is led by a keeper process, whose child the program is: the terminal stays while
  // a process the program leaves behind still writes to it (a session's leader that ends hangs
  // up its terminal's foreground). Elsewhere the program shares daq_run's process group and is
  // stopped with it.
  const bool own_group = out.way == Way::terminal || err.way == Way::terminal;
  Pipe report, hold;  // keeper to daq_run; daq_run to keeper
  if (own_group && (!make_pipe(report, O_CLOEXEC) || !make_pipe(hold, O_CLOEXEC))) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // The program starts with the signal dispositions daq_run was started with.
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
  const int controlling = err.way == Way::terminal ? err.theirs.get() : out.theirs.get();

  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("cannot start a process: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (child == 0) {
    if (!own_group) become(path, args, out, err, own_group, controlling, exec_report.write.get());
    // The keeper: leads the terminal's session, starts the program, tells daq_run its pid and
    // how it ended, and stays until daq_run has passed on all that reached the terminal.
    restore_dispositions();
    ::signal(SIGCHLD, SIG_DFL);
    if (found(SIGHUP).sa_handler != SIG_IGN) ::signal(SIGHUP, on_hangup);
    ::setsid();
    ::ioctl(controlling, TIOCSCTTY, 0);
    const pid_t program = ::fork();
    if (program == 0) become(path, args, out, err, own_group, controlling, exec_report.write.get());
    kept_program = program;
    const int sent[2] = {program, program < 0 ? errno : 0};
    for (UniqueFd* fd : {&exec_report.read, &exec_report.write, &signals.read, &signals.write, &report.read,
                         &hold.write, &out.ours, &out.theirs, &err.ours, &err.theirs})
      fd->close();
    [[maybe_unused]] ssize_t n = ::write(report.write.get(), sent, sizeof sent);
    char c;
    if (program > 0) {
      // The program is reaped once daq_run has taken its end: until then its number, which is
      // its group's, is not given to another process that daq_run could signal in its place.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      const int raw = info.si_code == CLD_EXITED
                          ? W_EXITCODE(info.si_status, 0)
                          : info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
      n = ::write(report.write.get(), &raw, sizeof raw);
      while (::read(hold.read.get(), &c, 1) < 0 && errno == EINTR) {
      }
      kept_program = 0;
      while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // Until daq_run is done: the keeper's end hangs up what is left on the terminal.
    for (ssize_t r; (r = ::read(hold.read.get(), &c, 1)) != 0;)
      if (r < 0 && errno != EINTR) break;
    ::_exit(0);
  }
  pid_t pid = child;
  int start_error = 0;
  if (own_group) {
    report.write.close();
    hold.read.close();
    int sent[2] = {-1, 0};
    ssize_t got;
    read_fully(report.read.get(), sent, sizeof sent, got);
    pid = got == sizeof sent ? sent[0] : -1;
    start_error = got == sizeof sent ? sent[1] : EAGAIN;
  }
  exec_report.write.close();
  for (Stream* s : {&out, &err}) s->theirs.close();
  int error = 0;
  ssize_t got = 0;
  if (pid > 0) read_fully(exec_report.read.get(), &error, sizeof error, got);
  exec_report.read.close();

  Ran ran;
  ran.pid = pid;
  int raw = 0;
  // Whether the program has ended, with raw set then: from waitpid, or from the keeper (whose
  // pipe blocks until the program has started, then not).
  const auto ended = [&](bool wait) {
    if (!own_group) {
      pid_t w;
      while ((w = ::waitpid(pid, &raw, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
      }
      return w == pid || (w < 0 && errno == ECHILD);
    }
    ssize_t n;
    read_fully(report.read.get(), &raw, sizeof raw, n);
    if (n == sizeof raw) {
      // Taken: the keeper may reap it, and daq_run no longer signals its group.
      [[maybe_unused]] const ssize_t w = ::write(hold.write.get(), "", 1);
      return true;
    }
    if (n < 0 && errno == EAGAIN) return false;
    // The keeper is gone without a word: its own end stands for the program's.
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    return true;
  };
  const auto release_keeper = [&] {
    if (!own_group) return;
    hold.write.close();
    report.read.close();
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  if (pid < 0 || got == sizeof error) {
    if (pid > 0) ended(true);
    release_keeper();
    why = pid < 0 ? std::string("cannot start a process: ") + std::strerror(start_error)
                  : std::string("cannot run ") + path + ": " + std::strerror(error);
    return std::nullopt;
  }
  if (own_group) set_flags(report.read.get(), 0, O_NONBLOCK);
  started(pid);

  // The loop: pass on what comes, forward signals, until the program has ended and its
  // streams have reached their end: a process it left running (a card's utility, a child in
  // the background) may still write to them, and does so as it would without daq_run. A stop
  // signal once the program has ended stops the waiting.
  auto buffer = std::make_unique<char[]>(1 << 16);
  DumpCounter dumps;
  bool reaped = false, stopping = false;
  // A stream at its end is no longer watched; a terminal's is closed only at the end, as a
  // closed terminal hangs up what the program left on it.
  const auto open = [](const Stream& s) { return s.ours && !s.done; };
  while (!reaped || open(out) || open(err)) {
    pollfd fds[4] = {{signals.read.get(), POLLIN, 0},
                     {open(out) ? out.ours.get() : -1, POLLIN, 0},
                     {open(err) ? err.ours.get() : -1, POLLIN, 0},
                     {own_group && !reaped ? report.read.get() : -1, POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0 && errno != EINTR) break;
    unsigned char note[2];
    while (::read(signals.read.get(), note, sizeof note) == sizeof note) {
      if (note[0] == SIGWINCH) {
        winsize size{};
        for (Stream* s : {&out, &err})
          if (s->way == Way::terminal && s->ours && ::ioctl(s->fd, TIOCGWINSZ, &size) == 0)
            ::ioctl(s->ours.get(), TIOCSWINSZ, &size);
      } else if (note[0] == SIGTSTP) {
        // The terminal's stop signals do not reach a group of another session: SIGSTOP stops
        // the program's group as Ctrl-Z stops a job.
        if (!reaped) ::kill(-pid, SIGSTOP);
        ::kill(::getpid(), SIGSTOP);
      } else if (note[0] == SIGCONT && !reaped) {
        ::kill(-pid, SIGCONT);
      } else if (program::is_stop_signal(note[0]) && !reaped) {
        forward(pid, own_group, note[0], note[1] != 0);
      } else if (program::is_stop_signal(note[0])) {
        // Once the program has ended, a stop ends the waiting for what it left running: that
        // meets a closed pipe, or a terminal hung up.
        stopping = true;
      }
    }
    for (Stream* s : {&out, &err}) {
      if (!open(*s)) continue;
      if (pass(*s, buffer.get(), 1 << 16, s == &out ? &dumps : nullptr) && !stopping) continue;
      if (s->way == Way::terminal && !s->broken && !stopping) {
        s->done = true;
      } else {
        s->ours.close();
      }
    }
    if (!reaped && ended(false)) {
      reaped = true;
      ran.ended = catalogue::utc_now();
    }
  }
  for (Stream* s : {&out, &err}) s->ours.close();
  release_keeper();
  for (std::size_t i = 0; i < std::size(changed); ++i)
    if (changed[i] != SIGPIPE) sigaction(changed[i], &before[i], nullptr);

  if (WIFEXITED(raw)) {
    ran.exit_status = WEXITSTATUS(raw);
    ran.status = *ran.exit_status;
  } else if (WIFSIGNALED(raw)) {
    ran.signal = WTERMSIG(raw);
    ran.status = 128 + *ran.signal;
  }
  if (out.way == Way::direct)
    read_back(out, err.way == Way::merged ? &err : nullptr, buffer.get(), 1 << 16, &dumps);
  if (err.way == Way::direct) read_back(err, nullptr, buffer.get(), 1 << 16, nullptr);
  ran.dumps = dumps.count();
  ran.out_error = out.error;
  ran.err_error = err.error;
  ran.out = std::move(out.kept);
  ran.err = std::move(err.kept);
  return ran;
}

}  // namespace run
