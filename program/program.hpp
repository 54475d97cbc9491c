// What every program of the toolkit shares around its main routine: the start-up, its name in
// diagnostics, exit statuses, reading the count argument, and a clean stop on SIGINT, SIGTERM
// and SIGHUP.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

namespace program {

enum exit_status : int {
  exit_ok = 0,
  exit_failure = 1,  // a dump without a first pixel, a file that cannot be opened, read or written
  exit_usage = 2,
};

// The first call of every program's main. Opens each of the standard descriptors 0, 1 and 2
// that is closed on /dev/null, so that no file the program opens takes its number and receives
// the messages meant for standard output or error (exit status 1 when /dev/null cannot be
// opened). It is opened in the other direction (0 for writing, 1 and 2 for reading), so that
// using it still fails as on a closed descriptor: a report that cannot be written is noticed. Ignores
// SIGXFSZ, so that a file size limit fails a write with EFBIG, which the program reports, instead of killing
// it.
void start();
// Out of memory, wherever it strikes: "NAME: out of memory" on standard error (standard output
// flushed first) and exit status 1, at once. Every allocation of operator new that fails ends
// here (a new-handler installed before main, so also during the start-up of static objects),
// as does a std::bad_alloc thrown otherwise and not caught; C libraries that report a failed
// malloc call it themselves. It allocates nothing.
[[noreturn]] void out_of_memory() noexcept;

// Whether SIGXFSZ was at its default action before start(); the card's utilities are
// started with it so (see acquisition/commands.hpp).
bool file_size_signal_was_default();

// Set once at start by each program; prefixes every diagnostic on standard error.
void set_name(const char* name);
const char* name();
// The toolkit's version, "0.1.0".
const char* version();

// Prints "NAME: MESSAGE\n" on standard error (printf-style).
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// At a successful end: flushes standard output and turns status into exit_failure, after a
// diagnostic, when the program's messages could not all be written there.
int flush_output_messages(int status);

// The count argument as atoi reads it: leading blanks, a sign, decimal digits up to the first
// other character; 0 without digits. Values beyond the int range saturate.
int count_argument(const char* text);

// Installs the handlers of the stop signals SIGINT, SIGTERM and SIGHUP (SIGHUP only when it is
// not ignored, as under nohup). A signal only records the stop; the program notices it at its
// next frame boundary (the dump reader ends its input on it).
void install_stop_handlers();
// True for SIGINT, SIGTERM and SIGHUP.
bool is_stop_signal(int sig);
// The signal that asked for a stop, or 0.
int stop_requested();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGSEGV", ...; "signal N" for a number without a name.
const char* signal_name(int sig);

}  // namespace program
