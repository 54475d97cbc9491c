// The frames a program works in, taken from the heap once when it starts.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace acquisition {

template <class T>
struct FreeStore {
  void operator()(T* p) const {
    p->~T();
    std::free(p);
  }
};

template <class T>
using Store = std::unique_ptr<T, FreeStore<T>>;

// A value-initialised T on a 2 MiB boundary, with transparent huge pages asked for: a megabyte
// of frames then costs the kernel one fault and one zeroed page rather than 256 (the kernel may
// refuse the huge page; nothing changes then). Frames are too large for the stack, and a heap
// store rather than a static one makes a tight address-space limit "out of memory" (the
// new-handler) instead of a program the kernel cannot map.
template <class T>
Store<T> make_store() {
  constexpr std::size_t huge = std::size_t{2} << 20;
  constexpr std::size_t bytes = (sizeof(T) + huge - 1) / huge * huge;
  void* memory = std::aligned_alloc(huge, bytes);
  while (memory == nullptr) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    memory = std::aligned_alloc(huge, bytes);
  }
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  return Store<T>(new (memory) T());
}

}  // namespace acquisition
