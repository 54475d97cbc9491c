/*
 * Shuffles samples by byte and deflates them into zlib streams, either one array on the caller's
 * thread (pack_chunk) or a sequence of frames on workers (Packer). Packer keeps its slots as a
 * ring: the main thread fills frame() and pushes it at head_, and takes results with oldest() and
 * release() at tail_, so frames come out in the order they went in, whichever worker ends first.
 * Slot states change under mutex_, while the packing itself runs unlocked.
 */
#include "export/pack.hpp"

#include <libdeflate.h>
#include <pthread.h>

#include <csignal>
#include <new>

namespace nexus {

bool pack_chunk(const void* data, std::size_t count, std::size_t size, int level,
                std::vector<unsigned char>& out) {
  const std::size_t bytes = count * size;
  std::vector<unsigned char> shuffled(bytes);
  const auto* in = static_cast<const unsigned char*>(data);
  // With 3 values of 2 bytes, byte 1 of value 1 moves from in[3] to shuffled[1 * 3 + 1], place 4.
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t b = 0; b < size; ++b) shuffled[b * count + i] = in[i * size + b];
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (!compressor) return false;
  out.resize(libdeflate_zlib_compress_bound(compressor, bytes));
  const std::size_t n = libdeflate_zlib_compress(compressor, shuffled.data(), bytes, out.data(), out.size());
  libdeflate_free_compressor(compressor);
  // The compressor gives 0 when the stream does not fit, which leaves out empty and the result
  // false.
  out.resize(n);
  return n > 0;
}

Packer::Packer(int threads, int level, std::size_t samples, std::int16_t initial)
    : slots_(2 * static_cast<std::size_t>(threads < 1 ? 1 : threads)) {
  const std::size_t bytes = 2 * samples;
  const std::size_t workers = slots_.size() / 2;
  for (std::size_t i = 0; i < workers; ++i) {
    compressors_.push_back(libdeflate_alloc_compressor(level));
    if (!compressors_.back()) throw std::bad_alloc();
  }
  const std::size_t bound = libdeflate_zlib_compress_bound(compressors_.front(), bytes);
  for (Slot& s : slots_) {
    s.raw.assign(samples, initial);
    s.shuffled.resize(bytes);
    s.packed.resize(bound);
  }
  // The stop signals are for the main thread, which looks for them between frames.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // A new thread inherits its creator's signal mask, so the stops are blocked while the workers
  // start and the caller's own mask is put back after.
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(compressors_[i]); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Packer::~Packer() {
  {
    // Set under the lock, so that a worker between its check and its sleep cannot miss it.
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_workers_.notify_all();
  // A worker ends the frame it is packing before it quits, so the compressors are freed only after
  // the joins.
  for (std::thread& t : workers_) t.join();
  for (libdeflate_compressor* c : compressors_) libdeflate_free_compressor(c);
}

// Needs a free slot (full() false), else head_ would stand on a frame still in flight.
void Packer::push(std::uint64_t tag) {
  {
    const std::lock_guard lock(mutex_);
    Slot& s = slots_[head_];
    s.tag = tag;
    s.state = State::pending;
    head_ = (head_ + 1) % slots_.size();
    ++in_flight_;
  }
  wake_workers_.notify_one();
}

// Needs a frame in flight: the wait ends only when the slot at tail_ is done.
Packer::Packed Packer::oldest() {
  std::unique_lock lock(mutex_);
  Slot& s = slots_[tail_];
  wake_main_.wait(lock, [&] { return s.state == State::done; });
  return {s.packed.data(), s.size, s.tag, s.ok};
}

void Packer::release() {
  const std::lock_guard lock(mutex_);
  slots_[tail_].state = State::free;
  tail_ = (tail_ + 1) % slots_.size();
  --in_flight_;
}

void Packer::work(libdeflate_compressor* compressor) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot* job = nullptr;
    wake_workers_.wait(lock, [&] {
      if (quit_) return true;
      // The oldest pending frame first, so that the main thread waits as little as it can.
      for (std::size_t i = 0, at = tail_; i < in_flight_; ++i, at = (at + 1) % slots_.size())
        if (slots_[at].state == State::pending) {
          job = &slots_[at];
          return true;
        }
      return false;
    });
    if (quit_) return;
    // Marked before the lock is let go, so no other worker picks the same slot.
    job->state = State::working;
    lock.unlock();
    pack(*job, compressor);
    lock.lock();
    job->state = State::done;
    wake_main_.notify_one();
  }
}

void Packer::pack(Slot& s, libdeflate_compressor* compressor) const {
  // The file holds little-endian samples; shuffled, byte 0 of every sample comes first.
  const std::size_t n = s.raw.size();
  unsigned char* low = s.shuffled.data();
  unsigned char* high = low + n;
  for (std::size_t i = 0; i < n; ++i) {
    // The sample -2 is 0xfffe as unsigned: 0xfe goes to low and 0xff to high.
    const auto v = static_cast<std::uint16_t>(s.raw[i]);
    low[i] = static_cast<unsigned char>(v & 0xff);
    high[i] = static_cast<unsigned char>(v >> 8);
  }
  // A zlib stream, as HDF5's deflate filter stores a chunk (and inflates it on reading).
  s.size = libdeflate_zlib_compress(compressor, s.shuffled.data(), s.shuffled.size(), s.packed.data(),
                                    s.packed.size());
  s.ok = s.size > 0;
}

}  // namespace nexus
