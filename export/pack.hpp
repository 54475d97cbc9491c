// Frames packed for HDF5's shuffle and deflate filters on worker threads: each 16-bit frame is
// shuffled (its low bytes, then its high bytes) and deflated into a zlib stream at a level, as
// the library's own filters store a chunk, so that the export's main thread only hands the
// packed chunks to the library (H5Dwrite_chunk) and any reader unpacks them with the standard
// filters. Deflate is the slow part of an export: libdeflate does it in about 40% of zlib's time
// for a stream of the same format and size, and several cores keep up with the card.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

struct libdeflate_compressor;

namespace nexus {

// count values of size bytes each at data, shuffled (byte 0 of every value first, then byte 1,
// ...) and deflated at level into a zlib stream in out: a chunk as HDF5's shuffle and deflate
// filters store it. False when it cannot be made.
bool pack_chunk(const void* data, std::size_t count, std::size_t size, int level,
                std::vector<unsigned char>& out);

class Packer {
 public:
  // A packed frame: its bytes and the tag it was pushed with.
  struct Packed {
    const unsigned char* data;
    std::size_t size;
    std::uint64_t tag;
    bool ok;  // false when deflate failed (it never should, its buffer being of the bound's size)
  };

  // threads workers (at least 1) deflating at level (0 to 9), frames of samples int16 values;
  // 2 * threads frames in flight at most. All buffers are made here, none later (std::bad_alloc
  // when they cannot be).
  Packer(int threads, int level, std::size_t samples, std::int16_t initial);
  // Stops and joins the workers; frames in flight are dropped.
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // True when every buffer is in flight: take the oldest (oldest(), release()) first.
  bool full() const { return in_flight_ == slots_.size(); }
  bool empty() const { return in_flight_ == 0; }
  // The buffer to fill with the next frame. It keeps what the frame before it in this buffer
  // left (at first: initial in every sample), so that samples a frame does not set keep a fill.
  std::span<std::int16_t> frame() { return slots_[head_].raw; }
  // Hands the filled buffer to the workers, with tag (the caller's mark of the frame).
  void push(std::uint64_t tag);
  // Waits for the oldest frame in flight and gives it, packed; valid until release().
  Packed oldest();
  // Frees the buffer of the frame that oldest() gave.
  void release();

 private:
  enum class State { free, pending, working, done };
  struct Slot {
    std::vector<std::int16_t> raw;
    std::vector<unsigned char> shuffled, packed;
    std::size_t size = 0;
    std::uint64_t tag = 0;
    bool ok = true;
    State state = State::free;
  };
  void work(libdeflate_compressor* compressor);
  void pack(Slot& slot, libdeflate_compressor* compressor) const;

  std::vector<libdeflate_compressor*> compressors_;  // one per worker
  std::vector<Slot> slots_;
  std::size_t head_ = 0, tail_ = 0, in_flight_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_workers_, wake_main_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace nexus
