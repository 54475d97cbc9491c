#include "stream/dump.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>
#include <utility>

namespace stream {

namespace {
// 256 KiB reads keep the system calls few and the block in the core's second-level cache, where
// the decoder finds it right after the kernel's copy; page-aligned, which the copy prefers.
constexpr std::size_t block_size = std::size_t{1} << 18;
// Room in front of the window for an unfinished line and loads, and behind it for the
// decoders' loads past the end.
constexpr std::size_t page = 4096;
static_assert(Dump::window_size % page == 0 && Dump::window_size >= block_size);
constexpr std::size_t memory_size = page + Dump::window_size + page;
// The window starts on a 2 MiB boundary, as its file offsets do, so that where the page cache
// holds a 2 MiB folio of the file the kernel maps it whole, with one entry, in one fault.
constexpr std::size_t window_align = std::size_t{2} << 20;
constexpr std::size_t reserved_size = memory_size + window_align;

constexpr std::size_t round_up(std::size_t n) { return (n + page - 1) & ~(page - 1); }

// Zero pages at p, in place of whatever was mapped there; false when the system refused.
bool zero_pages(char* p, std::size_t n, int protection) {
  return ::mmap(p, n, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) !=
         MAP_FAILED;
}

// The windows that hold file pages, for the handler of SIGBUS: a file cut short by another
// program under its mapping faults on the pages past its new end. The handler puts zero pages
// there (the load is repeated and reads zeros, which are no data words) and marks the window
// cut, which its reader finds at its next refill and ends the input with an error.
struct Window {
  std::atomic<char*> begin{nullptr};
  std::atomic<char*> end{nullptr};
  std::atomic<bool> taken{false};
  std::atomic<bool> cut{false};
};
constexpr int window_slots = 16;
Window windows[window_slots];
static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

struct sigaction previous_bus {};

void on_bus(int sig, siginfo_t* info, void* context) {
  if (info->si_code > 0) {  // a fault, not a signal that someone sent
    char* const at = static_cast<char*>(info->si_addr);
    for (Window& w : windows) {
      char* const begin = w.begin.load(std::memory_order_relaxed);
      char* const end = w.end.load(std::memory_order_relaxed);
      if (begin == nullptr || at < begin || at >= end) continue;
      char* const from = begin + (static_cast<std::size_t>(at - begin) & ~(page - 1));
      if (zero_pages(from, static_cast<std::size_t>(end - from), PROT_READ)) {
        w.cut.store(true, std::memory_order_relaxed);
        return;
      }
      break;
    }
  }
  // Not one of ours: what would have happened without this handler.
  if (previous_bus.sa_flags & SA_SIGINFO) {
    previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
    previous_bus.sa_handler(sig);
    return;
  }
  ::sigaction(SIGBUS, &previous_bus, nullptr);
  if (info->si_code <= 0) ::raise(sig);  // a fault repeats by itself when the handler returns
}

// A place among the windows; none when all are taken (that dump then reads every file with read(2)).
std::optional<int> take_slot() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &previous_bus) == 0;
  }();
  if (!installed) return std::nullopt;
  for (int i = 0; i < window_slots; ++i) {
    bool free = false;
    if (windows[i].taken.compare_exchange_strong(free, true)) return i;
  }
  return std::nullopt;
}
}  // namespace

Dump::Dump(StopCheck stopping, Report* report) : stopping_(stopping), report_(report) {
  void* const memory = ::mmap(nullptr, reserved_size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  memory_ = static_cast<char*>(memory);
  const auto front = reinterpret_cast<std::uintptr_t>(memory_ + page);
  block_ = memory_ + page + ((window_align - front % window_align) % window_align);
  cur_ = end_ = block_;
  slot_ = take_slot();
}

Dump::~Dump() {
  close();
  if (slot_) windows[*slot_].taken.store(false);
  ::munmap(memory_, reserved_size);
}

bool Dump::open(const char* path) {
  close();
  // Opening a FIFO waits for its writer; a stop ends the wait (EINTR), any other signal not.
  program::UniqueFd fd(open_unless_stopped(path, O_RDONLY | O_CLOEXEC, 0, stopping_));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // A regular file with a size is mapped; an empty one may be a file of the kernel's that only
  // read(2) fills.
  mapping_ = slot_ && S_ISREG(st.st_mode) && st.st_size > 0;
  if (!mapping_) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = std::move(fd);
  cur_ = end_ = block_;
  offset_ = 0;
  eof_ = stopped_ = cut_ = false;
  error_ = 0;
  return true;
}

void Dump::close() {
  fd_.close();
  unmap();
  mapping_ = false;
  cur_ = end_ = block_;
  eof_ = true;
}

const char* Dump::why() const {
  return cut_ ? "the file was cut short while it was read" : std::strerror(error_);
}

void Dump::unmap() {
  if (mapped_ == 0) return;
  Window& w = windows[*slot_];
  w.begin.store(nullptr);
  w.end.store(nullptr);
  w.cut.store(false);
  // Only a system out of mappings refuses; the file's pages then stay, readable as before.
  if (zero_pages(block_, mapped_, PROT_READ | PROT_WRITE)) mapped_ = 0;
}

Dump::Next Dump::map_next(std::size_t& n) {
  n = 0;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    error_ = errno;
    return Next::end;
  }
  if (st.st_size <= offset_) return Next::end;  // the end, or the file was cut below where it is read
  if (offset_ % static_cast<long long>(page) == 0) {
    const std::size_t bytes = std::min(static_cast<std::size_t>(st.st_size - offset_), window_size);
    Window& w = windows[*slot_];
    w.begin.store(nullptr);
    w.end.store(nullptr);
    if (::mmap(block_, bytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd_.get(), offset_) != MAP_FAILED) {
      const std::size_t pages = round_up(bytes);
      // The pages behind a shorter window are zero pages again, so that loads past its end
      // never touch the pages of a file.
      if (mapped_ > pages && zero_pages(block_ + pages, mapped_ - pages, PROT_READ | PROT_WRITE))
        mapped_ = pages;
      mapped_ = std::max(mapped_, pages);
      w.end.store(block_ + mapped_);
      w.begin.store(block_);
      n = bytes;
      offset_ += static_cast<long long>(bytes);
      return Next::mapped;
    }
    // A refused mapping may have taken the old window's pages with it: all of it becomes zero
    // pages again below.
    mapped_ = std::max(mapped_, round_up(bytes));
  }
  // A file that cannot be mapped, or that grew behind a last window which ended inside a page:
  // the rest goes through read(2).
  unmap();
  mapping_ = false;
  if (mapped_ != 0) {
    error_ = ENOMEM;
    return Next::end;
  }
  if (::lseek(fd_.get(), offset_, SEEK_SET) < 0) {
    error_ = errno;
    return Next::end;
  }
  return Next::to_read;
}

bool Dump::refill() {
  if (!fd_) return false;
  if (stop_due(stopping_)) {
    stopped_ = true;
    return false;
  }
  const std::size_t rest = static_cast<std::size_t>(end_ - cur_);  // fewer than 99 bytes
  if (mapping_) {
    if (windows[*slot_].cut.load(std::memory_order_relaxed)) {
      cut_ = true;
      error_ = EIO;
      return false;
    }
    char kept[max_read];
    std::memcpy(kept, cur_, rest);
    std::size_t n = 0;
    const Next next = map_next(n);
    if (next == Next::end) return false;  // cur_ is where it was, for the last read
    char* const start = block_ - rest;
    std::memcpy(start, kept, rest);
    cur_ = start;
    end_ = block_ + n;
    if (next == Next::mapped) return true;
  } else {
    char* const start = block_ - rest;
    std::memmove(start, cur_, rest);
    cur_ = start;
    end_ = block_;
  }
  for (;;) {
    const ssize_t n = ::read(fd_.get(), block_, block_size);
    if (n > 0) {
      end_ = block_ + n;
      offset_ += n;
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) {
      if (stop_due(stopping_)) {
        stopped_ = true;
        return false;
      }
      continue;
    }
    error_ = errno;
    return false;
  }
}

}  // namespace stream
