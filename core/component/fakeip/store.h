// Where a fake-IP pool keeps its name <-> address mapping: in memory (two LRU caches)
// or in the persistent cache file, through the file's fake-IP view.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"

namespace core::fakeip {

// The cache file's fake-IP view of one bucket ("fakeip" or "fakeip6"). Both directions
// of the mapping share the bucket: name -> address bytes and address bytes -> name.
// Every operation is safe to call from several threads at once.
class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;
  virtual std::pair<netip::Addr, bool> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
  virtual std::pair<std::string, bool> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
  // Reads the name under the address, deletes the address and then that name.
  virtual void DelByIP(const netip::Addr& ip) = 0;
  // Deletes the whole bucket.
  virtual Error FlushFakeIP() = 0;
};

class store {
 public:
  virtual ~store() = default;
  virtual void CloneTo(store& other) = 0;
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual std::pair<netip::Addr, bool> GetByHost(const std::string& host) = 0;
  virtual std::pair<std::string, bool> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
  // GetByHost for a name in a caller's buffer.
  virtual std::pair<netip::Addr, bool> GetByHostView(std::string_view host) { return GetByHost(std::string(host)); }
  // The name's address for a reader that holds the pool's lock shared; none sends it
  // to the exclusive path. A store that answers must record what the read changes
  // (its recency) so that the next exclusive operation sees it as done already.
  virtual std::optional<netip::Addr> ReadShared(std::string_view) { return std::nullopt; }
};

// A map from text keys in order of last use, with an optional size limit (the least
// recently used entry leaves first). Looked up by string_view, so a key held in a
// caller's buffer costs no allocation. Not locked: the pool's lock guards it.
template <class V>
class NameLru {
 public:
  explicit NameLru(int64_t maxSize) : maxSize_(maxSize) {}

  // The value, now the most recently used; null when absent.
  V* Get(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    list_.splice(list_.end(), list_, it->second);
    return &it->second->value;
  }
  // The value without touching its place; null when absent.
  const V* Peek(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  // Whether key is the most recently used entry (a Get of it would change nothing).
  bool Newest(std::string_view key) const { return !list_.empty() && list_.back().key == key; }

  struct Entry {
    std::string key;
    V value;
  };
  // The entry of key, without touching it; null when absent. Valid until the entry
  // is removed.
  const Entry* Find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
  }
  const Entry* NewestEntry() const { return list_.empty() ? nullptr : &list_.back(); }
  bool Exist(std::string_view key) const { return index_.find(key) != index_.end(); }

  void Set(std::string_view key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      list_.splice(list_.end(), list_, it->second);
      it->second->value = std::move(value);
      return;
    }
    list_.push_back(Entry{std::string(key), std::move(value)});
    index_.emplace(list_.back().key, std::prev(list_.end()));
    if (maxSize_ > 0 && static_cast<int64_t>(list_.size()) > maxSize_) Erase(list_.begin());
  }
  void Delete(std::string_view key) {
    auto it = index_.find(key);
    if (it != index_.end()) Erase(it->second);
  }
  void Clear() {
    index_.clear();
    list_.clear();
  }
  // Replaces the target's entries by copies of these, in this order, with no size
  // limit applied to the target.
  void CloneTo(NameLru& target) const {
    if (&target == this) return;
    target.Clear();
    for (const Entry& e : list_) {
      target.list_.push_back(e);
      target.index_.emplace(target.list_.back().key, std::prev(target.list_.end()));
    }
  }
  int64_t Len() const { return static_cast<int64_t>(list_.size()); }

 private:
  using List = std::list<Entry>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void Erase(typename List::iterator el) {
    index_.erase(std::string_view(el->key));
    list_.erase(el);
  }

  int64_t maxSize_;
  List list_;  // front: least recently used
  // Keyed by views of the list entries' own keys.
  std::unordered_map<std::string_view, typename List::iterator, Hash, std::equal_to<>> index_;
};

// The memory store: name -> address and address bytes -> name, each bounded by size
// and in order of last use; a read of one direction counts as use of both.
//
// Readers under the pool's shared lock (ReadShared) change nothing in the maps: a read
// of the name that is the most recently used already is a no-op, and any other read
// leaves its touch in a small queue. Every other operation runs under the exclusive
// lock and first applies the queued touches in order, so the maps are exactly as if
// those reads had taken the exclusive lock one after the other.
class memoryStore final : public store {
 public:
  explicit memoryStore(int64_t size) : cacheIP(size), cacheHost(size) {}
  void CloneTo(store& other) override;
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override;
  Error FlushFakeIP() override;
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override { return GetByHostView(host); }
  std::pair<netip::Addr, bool> GetByHostView(std::string_view host) override;
  std::optional<netip::Addr> ReadShared(std::string_view host) override;
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override;
  void PutByHost(const std::string& host, const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, const std::string& host) override;

  // The map key of an address: its bytes in network order.
  struct AddrKey {
    std::array<uint8_t, 16> bytes{};
    size_t len = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), len}; }
  };
  static AddrKey Key(const netip::Addr& ip);

 private:
  using NameEntry = NameLru<netip::Addr>::Entry;
  static constexpr uint32_t kQueued = 64;

  // Applies the touches readers queued; under the exclusive lock.
  void Settle();
  void Touch(std::string_view host);

  NameLru<netip::Addr> cacheIP;   // name -> address
  NameLru<std::string> cacheHost;  // address bytes -> name
  // Touches of shared readers, in the order they claimed their slot.
  std::array<std::atomic<const NameEntry*>, kQueued> queued_{};
  std::atomic<uint32_t> queuedCount_{0};
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(std::shared_ptr<FakeIpStore> cache) : cache_(std::move(cache)) {}
  void CloneTo(store&) override {}
  void DelByIP(const netip::Addr& ip) override { cache_->DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return cache_->GetByIP(ip).second; }
  Error FlushFakeIP() override { return cache_->FlushFakeIP(); }
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override { return cache_->GetByHost(host); }
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override { return cache_->GetByIP(ip); }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { cache_->PutByHost(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { cache_->PutByIP(ip, host); }
  // The file's view is safe for readers side by side and keeps no recency.
  std::optional<netip::Addr> ReadShared(std::string_view host) override {
    auto [ip, ok] = cache_->GetByHost(std::string(host));
    if (!ok) return std::nullopt;
    return ip;
  }

 private:
  std::shared_ptr<FakeIpStore> cache_;
};

}  // namespace core::fakeip
