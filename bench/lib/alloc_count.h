// Counts the heap allocations of a benchmark binary: the global operator new is
// replaced by one that bumps benchlib::gAllocs. It replaces the allocation functions,
// so exactly one source file of a binary includes it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchlib {
inline std::atomic<uint64_t> gAllocs{0};
// The bytes held by live allocations (as the allocator sized them).
inline std::atomic<int64_t> gLiveBytes{0};
}  // namespace benchlib

void* operator new(std::size_t n) {
  benchlib::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    benchlib::gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
inline void CountedFree(void* p) noexcept {
  if (p) benchlib::gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
