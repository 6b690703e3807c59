// Counts the heap allocations of a benchmark binary: the global operator new is
// replaced by one that bumps benchlib::gAllocs. It replaces the allocation functions,
// so exactly one source file of a binary includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchlib {
inline std::atomic<uint64_t> gAllocs{0};
}  // namespace benchlib

void* operator new(std::size_t n) {
  benchlib::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
