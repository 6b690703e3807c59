// Pooled byte buffers with headroom: the unit in which connections read,
// write and hand over data. A buffer has one owner; Release gives its storage
// back to the allocator once. A view over memory it does not own releases
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/pool/alloc.h"

namespace core::buf {

// The size a read waiter uses when its options name no MTU.
inline constexpr size_t kBufferSize = 32768;
// The size of a packet buffer.
inline constexpr size_t kUDPBufferSize = 16384;

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = o.data_;
      start_ = o.start_;
      end_ = o.end_;
      capacity_ = o.capacity_;
      storage_ = o.storage_;
      managed_ = o.managed_;
      valid_ = o.valid_;
      o.Forget();
    }
    return *this;
  }
  ~Buffer() { Release(); }

  // A managed buffer of `size` bytes of capacity from the allocator.
  static Buffer NewSize(size_t size);
  // A view over `data` with nothing in it yet (end 0).
  static Buffer With(std::span<uint8_t> data);
  // A view over `data` holding all of it.
  static Buffer As(std::span<uint8_t> data);

  // Whether this is a buffer at all (a moved-from or default one is not).
  bool IsNull() const { return !valid_; }
  explicit operator bool() const { return valid_; }
  bool Managed() const { return managed_; }

  std::span<uint8_t> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<uint8_t> FreeBytes() const { return {data_ + end_, capacity_ - end_}; }
  uint8_t* Data() const { return data_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Len() const { return end_ - start_; }
  size_t Cap() const { return capacity_; }
  size_t FreeLen() const { return capacity_ - end_; }
  size_t StorageCap() const { return storage_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == capacity_; }

  // Claims n bytes behind the content and returns them.
  std::span<uint8_t> Extend(size_t n) {
    Check(end_ + n <= capacity_);
    std::span<uint8_t> s{data_ + end_, n};
    end_ += n;
    return s;
  }
  // Claims n bytes in front of the content (headroom) and returns them.
  std::span<uint8_t> ExtendHeader(size_t n) {
    Check(n <= start_);
    start_ -= n;
    return {data_ + start_, n};
  }
  // Drops n bytes from the front of the content.
  void Advance(size_t n) {
    Check(start_ + n <= end_);
    start_ += n;
  }
  // Keeps the first n bytes of the content.
  void Truncate(size_t n) {
    Check(start_ + n <= capacity_);
    end_ = start_ + n;
  }
  // Places the content at [start, start+length).
  void Resize(size_t start, size_t length) {
    Check(start + length <= capacity_);
    start_ = start;
    end_ = start + length;
  }
  void Reset() { start_ = end_ = 0; }
  // Keeps n bytes behind the capacity free (rear headroom), and gives them back.
  void Reserve(size_t n) {
    Check(n <= capacity_ - end_);
    capacity_ -= n;
  }
  void OverCap(size_t n) {
    Check(capacity_ + n <= storage_);
    capacity_ += n;
  }
  // Appends as much of p as fits; returns the count.
  size_t Write(std::span<const uint8_t> p) {
    size_t n = std::min(p.size(), FreeLen());
    if (n > 0) std::memcpy(data_ + end_, p.data(), n);
    end_ += n;
    return n;
  }
  // Copies as much of the content as fits into p and consumes it.
  size_t Read(std::span<uint8_t> p) {
    size_t n = std::min(p.size(), Len());
    if (n > 0) std::memcpy(p.data(), data_ + start_, n);
    start_ += n;
    return n;
  }

  // Returns managed storage to the allocator; the buffer becomes null.
  void Release();

 private:
  static void Check(bool ok) {
    if (!ok) {
      std::fputs("buffer: index out of range\n", stderr);
      std::abort();
    }
  }
  void Forget() {
    data_ = nullptr;
    start_ = end_ = capacity_ = storage_ = 0;
    managed_ = valid_ = false;
  }

  uint8_t* data_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
  size_t storage_ = 0;
  bool managed_ = false;
  bool valid_ = false;
};

// The allocator buffers come from (the process-wide one unless replaced at start).
void SetAllocator(pool::Allocator* a);
pool::Allocator& CurrentAllocator();

// A 16 KiB packet buffer from the allocator.
Buffer NewPacket();
inline Buffer NewSize(size_t size) { return Buffer::NewSize(size); }
inline Buffer With(std::span<uint8_t> data) { return Buffer::With(data); }
inline Buffer As(std::span<uint8_t> data) { return Buffer::As(data); }
inline void ReleaseMulti(std::vector<Buffer>& buffers) {
  for (auto& b : buffers) b.Release();
  buffers.clear();
}

// Assertions for results that can only fail by a programming error.
inline void Must(const Error& err) {
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.Text().size()), err.Text().data());
    std::abort();
  }
}
template <class T>
T Must1(Result<T> r) {
  Must(r.error());
  return std::move(r).value();
}

}  // namespace core::buf
