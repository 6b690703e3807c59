// Test helper: an allocator that counts the blocks it has handed out and not
// yet taken back, installed as the buffers' allocator for its life.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/buf/buffer.h"
#include "core/common/pool/alloc.h"

namespace core::buf::testing {

class CountingAllocator final : public pool::Allocator {
 public:
  CountingAllocator() { SetAllocator(this); }
  ~CountingAllocator() override { SetAllocator(nullptr); }
  pool::Slice Get(int64_t size) override {
    out_++;
    return pool::Default().Get(size);
  }
  Error Put(pool::Slice b) override {
    out_--;
    return pool::Default().Put(b);
  }
  int64_t Out() const { return out_.load(); }

 private:
  std::atomic<int64_t> out_{0};
};

}  // namespace core::buf::testing
