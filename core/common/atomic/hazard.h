// Hazard pointers: safe reclamation of memory that lock-free readers may still hold.
//
// A reader publishes the pointer it is about to use in one of its thread's hazard
// slots, checks that the pointer is still current, uses it, and clears the slot. A
// writer that unlinked a pointer retires it; retired memory is freed only once no
// slot of any thread holds it. Readers write only their own slots and never wait.
#pragma once

#include <atomic>
#include <cstddef>

namespace core::atomic::hazard {

// Slots one thread may hold at once (readers nested through a value's copy).
inline constexpr size_t kSlotsPerThread = 4;

// A hazard slot of the calling thread, held until the guard ends.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Loads `src` and protects the pointer it holds: the result stays valid until the
  // guard ends or Protect is called again.
  template <class T>
  T* Protect(const std::atomic<T*>& src) {
    T* p = src.load(std::memory_order_acquire);
    for (;;) {
      slot_->store(p, std::memory_order_seq_cst);
      T* again = src.load(std::memory_order_seq_cst);
      if (again == p) return p;
      p = again;
    }
  }

 private:
  std::atomic<const void*>* slot_;
  void* late_ = nullptr;  // the record of a guard made after the thread's state ended
};

// Hands `p` over for freeing with `del` once no hazard slot holds it.
void Retire(void* p, void (*del)(void*));

// Frees whatever retired memory no slot holds any more (tests; also done on the way).
void Collect();

// Retired pointers not yet freed (tests).
size_t PendingForTest();

}  // namespace core::atomic::hazard
