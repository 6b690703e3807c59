// The process-wide byte allocator: eleven size classes from 64 bytes to 64 KiB
// in powers of two. Hot paths take a block for a read or a packet and give it
// back, so that steady traffic allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/errors/errors.h"

namespace core::pool {

// A byte buffer as the allocator hands it out: `len` usable bytes at `data`,
// backed by a block of `cap` bytes that starts at `data`. It does not own the
// block; whoever took it gives it back with Put exactly once.
struct Slice {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  std::span<uint8_t> Span() const { return {data, len}; }
  bool Empty() const { return cap == 0; }
};

inline constexpr int kClasses = 11;
inline constexpr size_t kMinSize = 64;
inline constexpr size_t kMaxSize = 65536;

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A buffer of `size` bytes. Negative sizes are a programming error and abort.
  virtual Slice Get(int64_t size) = 0;
  // Returns a block. Capacities that are not a power of two are refused with
  // "allocator Put() incorrect buffer size"; blocks above 64 KiB are freed,
  // below 64 bytes (and empty ones) ignored.
  virtual Error Put(Slice b) = 0;
};

// A new allocator with its own empty class pools.
Allocator* NewAllocator();

// The process-wide allocator.
Allocator& Default();
inline Slice Get(int64_t size) { return Default().Get(size); }
inline Error Put(Slice b) { return Default().Put(b); }

// The class index for a size in (0, 64 KiB]: 0 for up to 64 bytes, else the
// smallest k with 64 << k >= size.
int ClassOf(size_t size);

// Counters of the default allocator for tests and benchmarks: blocks that
// came from the system heap, over the process's life.
uint64_t FreshBlocks();

}  // namespace core::pool
