/*
 * Recycles byte buffers through one locked idle list. GetBuffer takes the one returned last or
 * makes a new one; PutBuffer empties a buffer, then keeps it if it is small enough and the list
 * has room, else deletes it.
 */
#include "core/common/pool/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace core::pool {
namespace {

constexpr size_t kKeepIdle = 64;
constexpr size_t kKeepCapacity = 64 * 1024;  // larger ones go back to the heap

struct Idle {
  std::mutex mu;
  std::vector<BytesBuffer*> items;
};

Idle& IdleBuffers() {
  // Not deleted, so a buffer returned during process exit still finds the list.
  static Idle* const idle = new Idle();
  return *idle;
}

}  // namespace

size_t BytesBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n > 0) std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

BytesBuffer* GetBuffer() {
  Idle& idle = IdleBuffers();
  {
    std::lock_guard<std::mutex> g(idle.mu);
    if (!idle.items.empty()) {
      BytesBuffer* b = idle.items.back();
      idle.items.pop_back();
      return b;
    }
  }
  return new BytesBuffer();
}

void PutBuffer(BytesBuffer* b) {
  if (b == nullptr) return;
  b->Reset();
  Idle& idle = IdleBuffers();
  if (b->Cap() <= kKeepCapacity) {
    std::lock_guard<std::mutex> g(idle.mu);
    if (idle.items.size() < kKeepIdle) {
      idle.items.push_back(b);
      return;
    }
  }
  delete b;
}

}  // namespace core::pool
