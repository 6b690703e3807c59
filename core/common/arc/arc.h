// ARC: a fixed-capacity cache with adaptive replacement. Its capacity is split between
// entries requested once since they entered (t1) and entries requested at least twice
// (t2); keys recently demoted from either side are remembered without a value (ghosts,
// on b1 and b2), and a request of a ghost moves the target size p of t1 towards the side
// it came from. Every entry carries an expiry (whole Unix seconds) that the cache stores
// and returns but never acts on. One lock serialises all operations, lookups included.
//
// A capacity below 1 (no WithSize, or WithSize(0) or less) makes a cache that keeps
// nothing: stores are dropped and lookups miss, so it neither fails nor grows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/common/clock/clock.h"

namespace core::arc {

struct Settings {
  int64_t maxSize = 0;
};
using Option = std::function<void(Settings&)>;

inline Option WithSize(int64_t maxSize) {
  return [maxSize](Settings& s) { s.maxSize = maxSize; };
}

template <class K, class V>
class ARC {
 public:
  template <class... Opts>
  explicit ARC(Opts&&... opts) {
    Settings s;
    (opts(s), ...);
    c_ = s.maxSize;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    if (e != nullptr && !e->ghost) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, clock::WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    if (e != nullptr && !e->ghost) return {e->value, clock::WallTime(std::chrono::seconds(e->expires)), true};
    return {V{}, clock::WallTime{}, false};
  }

  // Stores with the Unix epoch as expiry.
  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value), 0);
  }

  void SetWithExpire(const K& key, V value, clock::WallTime expires) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value),
              std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  int64_t Len() {
    std::lock_guard lk(mu_);
    return len_;
  }

  // Forgets every entry and ghost; the capacity stays.
  void Clear() {
    std::lock_guard lk(mu_);
    ClearLocked();
  }

 private:
  friend struct ARCTestAccess;

  struct Entry;
  using List = std::list<Entry*>;  // front: most recent
  struct Entry {
    K key;
    V value{};
    List* ll = nullptr;
    typename List::iterator el{};
    bool ghost = false;
    int64_t expires = 0;

    void Detach() {
      if (ll != nullptr) ll->erase(el);
      ll = nullptr;
    }
    void SetMRU(List& to) {
      Detach();
      to.push_front(this);
      ll = &to;
      el = to.begin();
    }
  };

  int64_t Size(const List& l) const { return static_cast<int64_t>(l.size()); }

  void ClearLocked() {
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = &it->second;
    Req(e);
    return e;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    if (c_ < 1) return;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = &it->second;
      if (e->ghost) len_++;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      Req(e);
      return;
    }
    // A new entry is on no list while Req runs, so no drop of a list's back can hit it.
    len_++;
    auto [ins, ok] = cache_.try_emplace(key);
    Entry* e = &ins->second;
    e->key = key;
    e->value = std::move(value);
    e->expires = expires;
    Req(e);
  }

  void DelLRU(List& l) {
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) len_--;
    cache_.erase(e->key);
  }

  void Replace(Entry* x) {
    Entry* victim;
    List* to;
    if (!t1_.empty() && (Size(t1_) > p_ || (x->ll == &b2_ && Size(t1_) == p_))) {
      victim = t1_.back();
      to = &b1_;
    } else {
      if (t2_.empty()) return;  // cannot happen while |t1| + |t2| = c >= 1
      victim = t2_.back();
      to = &b2_;
    }
    victim->value = V{};
    if (!victim->ghost) len_--;
    victim->ghost = true;
    victim->SetMRU(*to);
  }

  void Req(Entry* x) {
    if (x->ll == &t1_ || x->ll == &t2_) {
      x->SetMRU(t2_);
      return;
    }
    if (x->ll == &b1_) {
      const int64_t d = Size(b1_) < Size(b2_) ? Size(b2_) / Size(b1_) : 1;
      p_ = std::min(p_ + d, c_);
      Replace(x);
      x->SetMRU(t2_);
      return;
    }
    if (x->ll == &b2_) {
      const int64_t d = Size(b2_) < Size(b1_) ? Size(b1_) / Size(b2_) : 1;
      p_ = std::max(p_ - d, int64_t{0});
      Replace(x);
      x->SetMRU(t2_);
      return;
    }
    // A key on no list.
    if (Size(t1_) + Size(b1_) == c_) {
      if (Size(t1_) < c_) {
        DelLRU(b1_);
        Replace(x);
      } else {
        DelLRU(t1_);
      }
    } else if (Size(t1_) + Size(b1_) < c_) {
      const int64_t n = Size(t1_) + Size(b1_) + Size(t2_) + Size(b2_);
      if (n >= c_) {
        if (n == 2 * c_) DelLRU(b2_);
        Replace(x);
      }
    }
    x->SetMRU(t1_);
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mu_;
  int64_t len_ = 0;
  std::unordered_map<K, Entry> cache_;
};

template <class K, class V, class... Opts>
std::unique_ptr<ARC<K, V>> New(Opts&&... opts) {
  return std::make_unique<ARC<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace core::arc
