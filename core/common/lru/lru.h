// LruCache: a cache behind one lock that keeps its entries in order of last use, with an
// optional size limit (the least recently used entry leaves first), an optional maximum
// age in whole seconds, stale mode (expired entries are kept and served), renewal of the
// age on reads, and an eviction callback for every entry removed one at a time. Expiry
// happens only inside the cache's operations; time is the process clock's wall time in
// whole seconds.
//
// The constructor of GetOrStore, the function of Compute and the eviction callback run
// under the cache's lock and must not call the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/common/clock/clock.h"

namespace core::lru {

struct Settings {
  int64_t maxAge = 0;   // seconds; <= 0: entries never expire
  int64_t maxSize = 0;  // <= 0: unbounded
  bool updateAgeOnGet = false;
  bool staleReturn = false;
};

// An option changes one setting of a cache being built.
using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t maxAge) {
  return [maxAge](Settings& s) { s.maxAge = maxAge; };
}
inline Option WithSize(int64_t maxSize) {
  return [maxSize](Settings& s) { s.maxSize = maxSize; };
}
inline Option WithStale(bool stale) {
  return [stale](Settings& s) { s.staleReturn = stale; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.updateAgeOnGet = true; };
}

// Installs an eviction callback: a function of (key, value).
template <class F>
struct EvictOption {
  F fn;
};
template <class F>
EvictOption<std::decay_t<F>> WithEvict(F&& fn) {
  return {std::forward<F>(fn)};
}

namespace detail {
inline int64_t UnixSeconds(clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t NowSeconds() { return UnixSeconds(clock::Now()); }
inline clock::WallTime FromUnixSeconds(int64_t s) { return clock::WallTime(std::chrono::seconds(s)); }
}  // namespace detail

template <class K, class V>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    (Apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  // (value, expiry, found); the expiry of an entry stored without one is the Unix epoch.
  std::tuple<V, clock::WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, detail::FromUnixSeconds(e->expires), true};
    return {V{}, clock::WallTime{}, false};
  }

  template <class Ctor>
  std::pair<V, bool> GetOrStore(const K& key, Ctor&& ctor) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V v = ctor();
    SetLocked(key, v);
    return {std::move(v), false};
  }

  // Whether the key holds a value equal to want; a hit becomes the most recently used,
  // as with Get, so that touching an equal entry leaves the cache as a Set of the same
  // value would (without making a value).
  template <class T>
  bool TouchIfEqual(const K& key, const T& want) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    return e != nullptr && e->value == want;
  }

  // Whether the key is held; tests no expiry and changes no recency.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, clock::WallTime expires) {
    std::lock_guard lk(mu_);
    SetWithExpireLocked(key, std::move(value), detail::UnixSeconds(expires));
  }

  // fn(current value, loaded) returns (new value, delete). Returns (value, stored).
  template <class Fn>
  std::pair<V, bool> Compute(const K& key, Fn&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    auto [nv, del] = e != nullptr ? fn(static_cast<const V&>(e->value), true) : fn(V{}, false);
    if (del) {
      if (e != nullptr) DeleteLocked(key);
      return {V{}, false};
    }
    SetLocked(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    DeleteLocked(key);
  }

  // Drops every entry without callbacks; the settings stay.
  void Clear() {
    std::lock_guard lk(mu_);
    list_.clear();
    index_.clear();
  }

  // Replaces the target's entries by copies of this cache's, in this cache's order. The
  // two caches share no records afterwards, so each can be used on its own. No size limit
  // and no sweep are applied to the target.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::scoped_lock lk(mu_, target.mu_);  // deadlock-free in either direction
    target.list_.clear();
    target.index_.clear();
    for (const Entry& e : list_) {
      target.list_.push_back(e);
      target.index_.emplace(e.key, std::prev(target.list_.end()));
    }
  }

  int64_t Len() {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(list_.size());
  }

 private:
  friend struct LruTestAccess;

  struct Entry {
    K key;
    V value;
    int64_t expires;
  };
  using List = std::list<Entry>;

  void Apply(const Option& o) { o(settings_); }
  void Apply(Option&& o) { o(settings_); }
  template <class F>
  void Apply(EvictOption<F> o) {
    onEvict_ = std::move(o.fn);
  }

  bool Expiring() const { return !settings_.staleReturn && settings_.maxAge > 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto el = it->second;
    if (Expiring() && el->expires <= detail::NowSeconds()) {
      DeleteElement(el);
      MaybeDeleteOldest();
      return nullptr;
    }
    list_.splice(list_.end(), list_, el);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet) el->expires = detail::NowSeconds() + settings_.maxAge;
    return &*el;
  }

  void SetLocked(const K& key, V value) {
    const int64_t e = settings_.maxAge > 0 ? detail::NowSeconds() + settings_.maxAge : 0;
    SetWithExpireLocked(key, std::move(value), e);
  }

  void SetWithExpireLocked(const K& key, V value, int64_t expires) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      auto el = it->second;
      list_.splice(list_.end(), list_, el);
      el->value = std::move(value);
      el->expires = expires;
    } else {
      list_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(list_.end()));
      if (settings_.maxSize > 0 && static_cast<int64_t>(list_.size()) > settings_.maxSize) {
        DeleteElement(list_.begin());
      }
    }
    MaybeDeleteOldest();
  }

  void MaybeDeleteOldest() {
    if (!Expiring()) return;
    const int64_t now = detail::NowSeconds();
    while (!list_.empty() && list_.front().expires <= now) DeleteElement(list_.begin());
  }

  // Unlinks and unindexes first, then tells the callback.
  void DeleteElement(typename List::iterator el) {
    Entry e = std::move(*el);
    index_.erase(e.key);
    list_.erase(el);
    if (onEvict_) onEvict_(e.key, e.value);
  }

  void DeleteLocked(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) DeleteElement(it->second);
  }

  Settings settings_;
  std::mutex mu_;
  List list_;  // front: least recently used
  std::unordered_map<K, typename List::iterator> index_;
  EvictCallback onEvict_;
};

// A new cache with the options applied in order.
template <class K, class V, class... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace core::lru
