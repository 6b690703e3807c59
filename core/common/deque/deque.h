// Deque: a double-ended queue on a ring buffer whose capacity is a power of two. Pushes
// and pops at both ends are constant time, indexing is a mask; the buffer doubles when
// full and halves when a quarter full, never below its base capacity. It has no lock:
// its owner serialises every access. Misuse (popping an empty deque, an index out of
// range) is a programming fault and throws std::logic_error with the message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/format/format.h"

namespace core::deque {

// The live elements start at head_ and run for count_ slots, wrapping at the end of buf_; tail_ is
// the slot after the last one. head_ == tail_ holds both when empty and when full, so count_ tells
// the two apart. T must be default-constructible, because free slots hold a T{}.
template <class T>
class Deque {
 public:
  static constexpr ptrdiff_t kMinCapacity = 8;

  ptrdiff_t Len() const { return count_; }
  ptrdiff_t Cap() const { return static_cast<ptrdiff_t>(buf_.size()); }

  void PushBack(T elem) {
    GrowIfFull();
    buf_[tail_] = std::move(elem);
    tail_ = Next(tail_);
    ++count_;
  }
  void PushFront(T elem) {
    GrowIfFull();
    // Once GrowIfFull has run, the slot before head_ is free, so head_ steps back first and the
    // write follows.
    head_ = Prev(head_);
    buf_[head_] = std::move(elem);
    ++count_;
  }
  T PopFront() {
    if (count_ <= 0) Panic("deque: PopFront() called on empty queue");
    // Leaving T{} in the slot releases what the element held. The value must be out before
    // ShrinkIfExcess replaces buf_.
    T ret = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return ret;
  }
  T PopBack() {
    if (count_ <= 0) Panic("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T ret = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return ret;
  }
  const T& Front() const {
    if (count_ <= 0) Panic("deque: Front() called when empty");
    return buf_[head_];
  }
  const T& Back() const {
    if (count_ <= 0) Panic("deque: Back() called when empty");
    return buf_[Prev(tail_)];
  }
  const T& At(ptrdiff_t i) const {
    CheckIndex(i);
    return buf_[Slot(i)];
  }
  void Set(ptrdiff_t i, T elem) {
    CheckIndex(i);
    buf_[Slot(i)] = std::move(elem);
  }

  // Pushes at the nearer end, then swaps the item inwards. Insert(1, x) into [a, b, c, d] has 2 <
  // 4: PushFront gives [x, a, b, c, d] and one swap gives [a, x, b, c, d]. An index outside the
  // range becomes a push at that end instead of throwing.
  void Insert(ptrdiff_t at, T item) {
    if (at <= 0) {
      PushFront(std::move(item));
      return;
    }
    if (at >= count_) {
      PushBack(std::move(item));
      return;
    }
    if (at * 2 < count_) {
      PushFront(std::move(item));
      for (ptrdiff_t i = 0; i < at; ++i) std::swap(buf_[Slot(i)], buf_[Slot(i + 1)]);
    } else {
      const ptrdiff_t swaps = count_ - at;
      PushBack(std::move(item));
      for (ptrdiff_t i = count_ - 1; i > count_ - 1 - swaps; --i) std::swap(buf_[Slot(i)], buf_[Slot(i - 1)]);
    }
  }

  // Swaps the element out to the nearer end and pops it there, which keeps the others in order.
  // Unlike Insert, it throws on an index out of range.
  T Remove(ptrdiff_t at) {
    CheckIndex(at);
    if (at * 2 < count_) {
      for (ptrdiff_t i = at; i > 0; --i) std::swap(buf_[Slot(i)], buf_[Slot(i - 1)]);
      return PopFront();
    }
    for (ptrdiff_t i = at; i < count_ - 1; ++i) std::swap(buf_[Slot(i)], buf_[Slot(i + 1)]);
    return PopBack();
  }

  void Swap(ptrdiff_t i, ptrdiff_t j) {
    CheckIndex(i);
    CheckIndex(j);
    if (i != j) std::swap(buf_[Slot(i)], buf_[Slot(j)]);
  }

  // Positive n moves elements from the front to the back, negative n the other way. The remainder
  // keeps the sign of n: -5 with three elements becomes -2.
  void Rotate(ptrdiff_t n) {
    if (count_ <= 1) return;
    n %= count_;
    if (n == 0) return;
    const size_t mask = buf_.size() - 1;
    if (head_ == tail_) {  // full: move the window, no element moves
      head_ = (head_ + static_cast<size_t>(n)) & mask;
      tail_ = head_;
      return;
    }
    if (n > 0) {
      for (; n > 0; --n) {
        // The full case has returned above, so tail_ is a free slot and the write covers nothing
        // live.
        buf_[tail_] = std::exchange(buf_[head_], T{});
        head_ = Next(head_);
        tail_ = Next(tail_);
      }
    } else {
      for (; n < 0; ++n) {
        head_ = Prev(head_);
        tail_ = Prev(tail_);
        buf_[head_] = std::exchange(buf_[tail_], T{});
      }
    }
  }

  template <class Pred>
  ptrdiff_t Index(Pred&& f) const {
    for (ptrdiff_t i = 0; i < count_; ++i) {
      if (f(buf_[Slot(i)])) return i;
    }
    return -1;
  }
  template <class Pred>
  ptrdiff_t RIndex(Pred&& f) const {
    for (ptrdiff_t i = count_ - 1; i >= 0; --i) {
      if (f(buf_[Slot(i)])) return i;
    }
    return -1;
  }

  void Clear() {
    for (ptrdiff_t i = 0; i < count_; ++i) buf_[Slot(i)] = T{};
    head_ = tail_ = 0;
    count_ = 0;
  }

  // Makes room for n more elements. With capacity 8 and 5 elements, Grow(4) needs 9 slots and goes
  // to 16.
  void Grow(ptrdiff_t n) {
    if (n < 0) Panic("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    ptrdiff_t c = Cap() == 0 ? kMinCapacity : Cap();
    while (c < count_ + n) c <<= 1;
    if (count_ == 0) {
      buf_.assign(static_cast<size_t>(c), T{});
      head_ = tail_ = 0;
    } else {
      Resize(static_cast<size_t>(c));
    }
  }

  // Rounds n up to a power of two, at least 8, so 20 becomes 32. The current buffer is not
  // touched; the value sets the size of a push's first allocation and the floor when shrinking.
  void SetBaseCap(ptrdiff_t n) {
    ptrdiff_t c = kMinCapacity;
    while (c < n) c <<= 1;
    minCap_ = c;
  }

  ptrdiff_t Copy(const Deque& src) {
    Clear();
    Grow(src.Len());
    for (ptrdiff_t i = 0; i < src.Len(); ++i) buf_[static_cast<size_t>(i)] = src.At(i);
    head_ = 0;
    count_ = src.Len();
    tail_ = Cap() == 0 ? 0 : static_cast<size_t>(count_) & (buf_.size() - 1);
    return count_;
  }

  void CopyInSlice(const std::vector<T>& in) {
    const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());
    if (Cap() < n) {
      ptrdiff_t c = Cap();
      if (c == 0) {
        c = kMinCapacity;
        minCap_ = kMinCapacity;
      }
      while (c < n) c <<= 1;
      buf_.assign(static_cast<size_t>(c), T{});
    } else if (Cap() > n) {
      Clear();
    }
    // At equal capacity nothing was cleared above, because this loop then overwrites the whole
    // buffer.
    for (ptrdiff_t i = 0; i < n; ++i) buf_[static_cast<size_t>(i)] = in[static_cast<size_t>(i)];
    head_ = 0;
    count_ = n;
    tail_ = Cap() == 0 ? 0 : static_cast<size_t>(n) & (buf_.size() - 1);
  }

  // Copies from the front into `out` until either runs out; returns the number copied.
  ptrdiff_t CopyOutSlice(std::vector<T>& out) const {
    const ptrdiff_t n = std::min(count_, static_cast<ptrdiff_t>(out.size()));
    for (ptrdiff_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = buf_[Slot(i)];
    return n;
  }
  std::vector<T> AppendToSlice(std::vector<T> out) const {
    for (ptrdiff_t i = 0; i < count_; ++i) out.push_back(buf_[Slot(i)]);
    return out;
  }

  // Sequences: each returns a callable that runs a visitor (element -> keep going).
  auto Iter() {
    return [self = this](auto&& visit) { self->Walk(visit, false); };
  }
  auto RIter() {
    return [self = this](auto&& visit) { self->Walk(visit, true); };
  }
  auto IterPopFront() {
    return [self = this](auto&& visit) { self->PopWalk(visit, false); };
  }
  auto IterPopBack() {
    return [self = this](auto&& visit) { self->PopWalk(visit, true); };
  }

 private:
  [[noreturn]] static void Panic(const std::string& msg) { throw std::logic_error(msg); }
  void CheckIndex(ptrdiff_t i) const {
    if (i < 0 || i >= count_) Panic(Sprintf("deque: index out of range %d with length %d", i, count_));
  }
  size_t Next(size_t i) const { return (i + 1) & (buf_.size() - 1); }
  // At index 0 the unsigned subtraction wraps to the largest size_t, and the mask turns that into
  // the last slot.
  size_t Prev(size_t i) const { return (i - 1) & (buf_.size() - 1); }
  size_t Slot(ptrdiff_t i) const { return (head_ + static_cast<size_t>(i)) & (buf_.size() - 1); }

  void GrowIfFull() {
    if (count_ != Cap()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_.assign(static_cast<size_t>(minCap_), T{});
      return;
    }
    Resize(buf_.size() * 2);
  }
  // Leaves the new buffer half full, so a push right after does not grow it again: 4 elements in
  // 16 slots move to 8.
  void ShrinkIfExcess() {
    if (Cap() > minCap_ && count_ * 4 == Cap()) Resize(static_cast<size_t>(count_) * 2);
  }
  // PopWalk may take out many elements before it shrinks, so this goes straight to the final
  // capacity instead of halving once.
  void ShrinkToFit() {
    if (!(Cap() > minCap_ && count_ * 4 <= Cap())) return;
    if (count_ == 0) {
      if (minCap_ == 0) {
        buf_.clear();
      } else {
        buf_.assign(static_cast<size_t>(minCap_), T{});
      }
      head_ = tail_ = 0;
      return;
    }
    ptrdiff_t c = minCap_ == 0 ? kMinCapacity : minCap_;
    while (c < count_) c <<= 1;
    Resize(static_cast<size_t>(c));
  }
  // c must be a power of two no smaller than count_. Elements are laid out again from slot 0, so
  // earlier references and slot numbers no longer hold.
  void Resize(size_t c) {
    std::vector<T> nb(c);
    for (ptrdiff_t i = 0; i < count_; ++i) nb[static_cast<size_t>(i)] = std::move(buf_[Slot(i)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = static_cast<size_t>(count_) & (c - 1);
  }

  // Compares head_ and tail_ before each step, so one push or pop by the visitor throws at the
  // next element. Set and Swap leave both ends alone and go unnoticed.
  template <class F>
  void Walk(F& visit, bool reverse) {
    const size_t h = head_, t = tail_;
    for (ptrdiff_t i = 0; i < count_; ++i) {
      if (head_ != h || tail_ != t) Panic("deque: modified during iteration");
      if (!visit(buf_[Slot(reverse ? count_ - 1 - i : i)])) return;
    }
  }
  template <class F>
  void PopWalk(F& visit, bool back) {
    if (count_ == 0) return;
    while (count_ > 0) {
      T e;
      if (back) {
        tail_ = Prev(tail_);
        e = std::exchange(buf_[tail_], T{});
      } else {
        e = std::exchange(buf_[head_], T{});
        head_ = Next(head_);
      }
      // count_ drops before the visitor runs, so an element is already gone when its visit stops
      // the walk.
      --count_;
      if (!visit(std::move(e))) break;
    }
    ShrinkToFit();
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  ptrdiff_t count_ = 0;
  // Stays 0 until SetBaseCap, a push into an empty buffer or CopyInSlice chooses a base.
  ptrdiff_t minCap_ = 0;
};

}  // namespace core::deque
