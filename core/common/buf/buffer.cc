/*
 * Makes buffers and returns their storage through one process-wide allocator pointer, with the
 * pool's default standing in while it is null. Get and Put each read the pointer anew, so it must
 * not change while managed buffers are alive.
 */
#include "core/common/buf/buffer.h"

#include <atomic>

namespace core::buf {
namespace {
std::atomic<pool::Allocator*> allocator{nullptr};
}

void SetAllocator(pool::Allocator* a) { allocator.store(a, std::memory_order_release); }

pool::Allocator& CurrentAllocator() {
  pool::Allocator* a = allocator.load(std::memory_order_acquire);
  return a != nullptr ? *a : pool::Default();
}

Buffer Buffer::NewSize(size_t size) {
  Buffer b;
  b.valid_ = true;
  // A zero-size buffer is valid but unmanaged, so Release puts nothing back.
  if (size == 0) return b;
  pool::Slice s = CurrentAllocator().Get(static_cast<int64_t>(size));
  b.data_ = s.data;
  b.capacity_ = size;
  // The slice's own capacity is kept apart from the requested size because Release must hand back
  // the former.
  b.storage_ = s.cap;
  b.managed_ = true;
  return b;
}

Buffer Buffer::With(std::span<uint8_t> data) {
  Buffer b;
  b.valid_ = true;
  b.data_ = data.data();
  b.capacity_ = b.storage_ = data.size();
  return b;
}

Buffer Buffer::As(std::span<uint8_t> data) {
  Buffer b = With(data);
  b.end_ = data.size();
  return b;
}

void Buffer::Release() {
  if (managed_) {
    Must(CurrentAllocator().Put(pool::Slice{data_, 0, storage_}));
  }
  Forget();
}

Buffer NewPacket() { return Buffer::NewSize(kUDPBufferSize); }

}  // namespace core::buf
