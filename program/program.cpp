#include "program/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "program/files.hpp"
#include "program/version.hpp"

namespace program {

namespace {
// Set by set_name(); until then the name the program was started by (the out-of-memory message
// may come before, even before main).
const char* own_name = nullptr;
volatile std::sig_atomic_t stop_signal = 0;
bool xfsz_default = true;

extern "C" void on_stop(int sig) {
  if (stop_signal == 0) stop_signal = sig;
}

void on_new_failure() { out_of_memory(); }

// An exception that nothing caught: a std::bad_alloc is out of memory like any other; the rest
// end as by default. With no exception at all, after a failed allocation, the runtime had no
// memory for the exception being thrown (it calls terminate then), which is out of memory too.
[[noreturn]] void on_terminate() noexcept {
  const int error = errno;
  const std::exception_ptr e = std::current_exception();
  if (!e && error == ENOMEM) out_of_memory();
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (...) {
    }
  }
  std::abort();
}

// Before any static object of the program is made, which may allocate.
__attribute__((constructor(101))) void catch_out_of_memory() {
  std::set_new_handler(on_new_failure);
  std::set_terminate(on_terminate);
}
}  // namespace

void out_of_memory() noexcept {
  std::fflush(stdout);
  // Plain writes of fixed text: nothing here may allocate.
  const char* parts[] = {name(), ": out of memory\n"};
  for (const char* part : parts) write_all(STDERR_FILENO, part, std::strlen(part));
  ::_exit(exit_failure);
}

void start() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() gives fd itself.
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null != fd) ::_exit(exit_failure);  // nowhere to say it
  }
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, &before) == 0) xfsz_default = before.sa_handler == SIG_DFL;
}

bool file_size_signal_was_default() { return xfsz_default; }

void set_name(const char* n) { own_name = n; }
const char* name() { return own_name != nullptr ? own_name : program_invocation_short_name; }
const char* version() { return PIXDAQ_VERSION_TEXT; }

void complain(const char* format, ...) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", name());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

int flush_output_messages(int status) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const int error = errno;
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", name(), std::strerror(error));
  return status == exit_ok ? exit_failure : status;
}

int count_argument(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns so that the stop is seen
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A program started under nohup (SIGHUP ignored) is meant to outlive the hang-up.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &action, nullptr);
}

bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

int stop_requested() { return stop_signal; }

const char* signal_name(int sig) {
  static char name[24];
  if (const char* abbreviation = sigabbrev_np(sig)) {
    std::snprintf(name, sizeof name, "SIG%s", abbreviation);
  } else {
    std::snprintf(name, sizeof name, "signal %d", sig);
  }
  return name;
}

}  // namespace program
