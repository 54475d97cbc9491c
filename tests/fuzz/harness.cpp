#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/spelling.hpp"

namespace fuzz {

namespace {

// The captured output is read through one shared mapping of the in-memory file, so that reading
// it costs no copy; it is far larger than anything the targets print.
constexpr std::size_t output_window = std::size_t{256} << 20;
const char* output_view = nullptr;

// The expanded dump, built in place; static so that nothing is allocated per input.
char expanded[max_dump];
std::string_view last_dump;

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write %s: %s", dump_name, std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next hexadecimal field of a run line at p (before end), blanks skipped; false when none.
bool field(const char*& p, const char* end, std::uint32_t& value) {
  while (p < end && *p == ' ') ++p;
  if (p == end || hex_value(*p) < 0) return false;
  value = 0;
  for (; p < end && hex_value(*p) >= 0; ++p) value = value << 4 | static_cast<std::uint32_t>(hex_value(*p));
  return true;
}

// Appends the data lines of the run line [p, end) (without its line feed) at out; returns the
// new end, never beyond limit.
char* expand_run(const char* p, const char* end, char* out, char* limit) {
  std::uint32_t word = 0, count = 0, step = 0x4000, style = 0;
  ++p;  // the '!'
  if (!field(p, end, word) || !field(p, end, count)) return out;
  field(p, end, step) && field(p, end, style);
  // Formatted by hand: snprintf for every line would cost more than decoding it.
  const unsigned kind = style & 7;
  std::uint32_t pick = style >> 3;  // the mixed spelling's choices
  for (std::uint32_t i = 0; i < count; ++i, word += step) {
    const int least = emulator::minimal_width(word);
    emulator::Look look;  // padded
    switch (kind) {
      case 0:
        break;
      case 1:
        look = emulator::look_of(emulator::Spelling::minimal, word);
        break;
      case 2:
        look.upper = true;
        break;
      case 3:
        look.crlf = true;
        break;
      case 4:
        look = emulator::look_of(emulator::Spelling::upper, word);
        break;
      case 5:  // mixed, as the emulator's mixed spelling, line by line
        pick = pick * 1103515245u + 12345u;
        look = emulator::mixed_look(word, (pick >> 16) & 0xffu);
        break;
      case 6:
        look.width = 9;  // a leading zero too many for the fast path
        break;
      default:
        look.width = least + static_cast<int>(i % static_cast<unsigned>(9 - least));
        look.upper = (i & 8) != 0;
        break;
    }
    char line[emulator::spelled_room];
    const std::size_t n = emulator::spell(line, word, look);
    if (static_cast<std::size_t>(limit - out) < n) break;
    std::memcpy(out, line, n);
    out += n;
  }
  return out;
}

// Removes the directory and the files that the targets make in it.
void remove_dir(const std::string& dir) {
  for (const char* name : {dump_name, "map.dro", "rms0.dro", "rms1.dro", "rms2.dro", "hot.dro"})
    ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

// Removes the directories under base of fuzz processes that no longer run (a crash or a timeout
// ends a process without its exit handlers).
void remove_orphans(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    char rest[16];
    if (std::sscanf(e->d_name, "pixdaq-fuzz-%d-%15s", &pid, rest) != 2 || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    remove_dir(base + "/" + e->d_name);
  }
  ::closedir(d);
}

}  // namespace

Control control(const std::uint8_t* data, std::size_t size) {
  const unsigned c = size > 0 ? data[0] : 0u;
  return {static_cast<int>(c & 3u), (c & 4u) != 0, (c & 8u) != 0, check_lines[c >> 4]};
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* base = std::getenv("TMPDIR");
  struct stat st {};
  std::string dir;
  if (base != nullptr && *base != '\0') {
    dir = base;
  } else if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    dir = "/dev/shm";
  } else {
    dir = "/tmp";
  }
  remove_orphans(dir);
  static std::string made;  // kept for the removal at exit
  made = dir + "/pixdaq-fuzz-" + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr)
    fail("cannot create a directory in %s: %s", dir.c_str(), std::strerror(errno));
  if (::chdir(made.c_str()) != 0) fail("cannot enter %s: %s", made.c_str(), std::strerror(errno));
  std::atexit([] { remove_dir(made); });

  std::fflush(stdout);
  const int fd = ::memfd_create("stdout", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create: %s", std::strerror(errno));
  void* view = ::mmap(nullptr, output_window, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) fail("mmap: %s", std::strerror(errno));
  output_view = static_cast<const char*>(view);
  if (::dup2(fd, STDOUT_FILENO) < 0) fail("dup2: %s", std::strerror(errno));
  ::close(fd);
}

std::size_t write_dump(const std::uint8_t* data, std::size_t size, bool expand) {
  const char* p = size > 1 ? reinterpret_cast<const char*>(data) + 1 : "";
  const char* const end = size > 1 ? reinterpret_cast<const char*>(data) + size : p;
  if (expand) {
    char* out = expanded;
    char* const limit = expanded + max_dump;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* next = lf != nullptr ? lf + 1 : end;
      if (*p == '!') {
        out = expand_run(p, lf != nullptr ? lf : end, out, limit);
      } else {
        const auto n = static_cast<std::size_t>(next - p);
        if (static_cast<std::size_t>(limit - out) < n) break;
        std::memcpy(out, p, n);
        out += n;
      }
      p = next;
    }
    last_dump = {expanded, static_cast<std::size_t>(out - expanded)};
  } else {
    last_dump = {p, static_cast<std::size_t>(end - p)};
  }
  const int fd = ::open(dump_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create %s: %s", dump_name, std::strerror(errno));
  write_all(fd, last_dump.data(), last_dump.size());
  ::close(fd);
  return last_dump.size();
}

std::string_view dump_bytes() { return last_dump; }

void open_dump(stream::Dump& in) {
  in.close();
  if (!in.open(dump_name)) fail("cannot open %s: %s", dump_name, std::strerror(errno));
}

std::size_t position(const stream::Dump& in) {
  const long long at = in.tell();
  const std::size_t pos = static_cast<std::size_t>(at);
  // The reader's unread bytes must be the dump's bytes from there.
  const std::size_t n = in.available() < 64 ? in.available() : 64;
  if (at < 0 || pos > last_dump.size() || n > last_dump.size() - pos ||
      std::memcmp(in.data(), last_dump.data() + pos, n) != 0)
    fail("cannot tell where the dump reader stands (at %lld, %zu bytes unread)", at, in.available());
  return pos;
}

void Output::reset() {
  std::fflush(stdout);
  if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    fail("cannot empty the captured output: %s", std::strerror(errno));
}

std::size_t Output::mark() {
  std::fflush(stdout);
  const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at < 0) fail("lseek on stdout: %s", std::strerror(errno));
  if (static_cast<std::size_t>(at) > output_window) fail("more output than the capture holds");
  return static_cast<std::size_t>(at);
}

std::string_view Output::since(std::size_t from) {
  const std::size_t to = mark();
  return {output_view + from, to - from};
}

void fail(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("fuzz: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

const char* printable(std::string_view text, std::size_t limit) {
  static char buffers[4][4 * 256 + 8];
  static unsigned turn = 0;
  char* const buffer = buffers[turn++ % 4];
  if (limit > 256) limit = 256;
  char* out = buffer;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      *out++ = static_cast<char>(c);
    } else {
      out += std::snprintf(out, 5, "\\x%02x", c);
    }
  }
  if (text.size() > limit) out += std::snprintf(out, 4, "...");
  *out = '\0';
  return buffer;
}

}  // namespace fuzz
