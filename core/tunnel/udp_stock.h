// Memory of freed per-datagram objects, kept for the next datagrams. Such an
// object is usually made on an inbound's thread and freed on whichever thread
// ends its flow step, so a stock is shared by all threads (a short lock per
// block) rather than cached per thread. A stock holds blocks of one size (the
// first one given back) and at most `Blocks` of them; other sizes and the
// blocks beyond that go to the heap as usual. Never destroyed: blocks may still
// be given back while the process exits.
//
//   struct PacketStockTag {};
//   auto p = std::allocate_shared<Packet>(StockAllocator<Packet, PacketStockTag>(), ...);
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace core::tunnel {

template <class Tag, size_t Blocks = 256>
class BlockStock {
 public:
  static BlockStock& Get() {
    static auto* stock = new BlockStock();
    return *stock;
  }
  void* Take(size_t n) {
    {
      std::lock_guard lock(mu_);
      if (n == size_ && count_ > 0) return blocks_[--count_];
    }
    return ::operator new(n);
  }
  void Give(void* p, size_t n) {
    {
      std::lock_guard lock(mu_);
      if (size_ == 0) size_ = n;
      if (n == size_ && count_ < Blocks) {
        blocks_[count_++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  BlockStock() = default;
  std::mutex mu_;
  size_t size_ = 0;
  size_t count_ = 0;
  void* blocks_[Blocks];
};

// An allocator drawing from BlockStock<Tag> (for std::allocate_shared).
template <class T, class Tag>
struct StockAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  StockAllocator() = default;
  template <class U>
  StockAllocator(const StockAllocator<U, Tag>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(BlockStock<Tag>::Get().Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { BlockStock<Tag>::Get().Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const StockAllocator<U, Tag>&) const {
    return true;
  }
};

}  // namespace core::tunnel
