// Where a fake-IP pool keeps its name <-> address mapping: in memory (two LRU caches)
// or in the persistent cache file, through the file's fake-IP view.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/lru/lru.h"
#include "core/common/netip/netip.h"

namespace core::fakeip {

// The cache file's fake-IP view of one bucket ("fakeip" or "fakeip6"). Both directions
// of the mapping share the bucket: name -> address bytes and address bytes -> name.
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
};

class memoryStore final : public store {
 public:
  explicit memoryStore(int64_t size) : cacheIP(lru::WithSize(size)), cacheHost(lru::WithSize(size)) {}
  void CloneTo(store& other) override;
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override { return cacheHost.Exist(Key(ip)); }
  Error FlushFakeIP() override;
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override;
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override;
  void PutByHost(const std::string& host, const netip::Addr& ip) override { cacheIP.Set(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { cacheHost.Set(Key(ip), host); }

  lru::LruCache<std::string, netip::Addr> cacheIP;   // name -> address
  lru::LruCache<std::string, std::string> cacheHost;  // address bytes -> name

  // The map key of an address: its bytes in network order.
  static std::string Key(const netip::Addr& ip);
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

 private:
  std::shared_ptr<FakeIpStore> cache_;
};

}  // namespace core::fakeip
