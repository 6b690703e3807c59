// The enhancer: fake addresses handed out from the pools, and real answers recorded
// against their names, so that a connection's address can be turned back into the
// name its client looked up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/common/lru/lru.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/resolver/resolver.h"

namespace core::dns {

enum class DNSMode { Normal = 0, FakeIP = 1, RedirHost = 2, Hosts = 3 };

using MappingCache = lru::LruCache<netip::Addr, std::string>;

struct EnhancerConfig {
  bool IPv6 = false;
  DNSMode EnhancedMode = DNSMode::Normal;
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int FakeIPTTL = 0;
  bool UseHosts = false;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(const EnhancerConfig& cfg);

  bool FakeIPEnabled() const override { return mode_ == DNSMode::FakeIP; }
  bool MappingEnabled() const override { return mode_ == DNSMode::FakeIP || mode_ == DNSMode::RedirHost; }
  bool IsExistFakeIP(const netip::Addr& ip) const override;
  bool IsFakeIP(const netip::Addr& ip) const override;
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override;
  void InsertHostByIP(const netip::Addr& ip, const std::string& host) override;
  Error FlushFakeIP() override;
  void StoreFakePoolState() override;

  // Keeps the names and fake addresses of the enhancer this one replaces.
  void PatchFrom(ResolverEnhancer& old);

  bool ipv6() const { return ipv6_; }
  DNSMode mode() const { return mode_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool() const { return fakeIPPool_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool6() const { return fakeIPPool6_; }
  const std::shared_ptr<const fakeip::Skipper>& fakeIPSkipper() const { return fakeIPSkipper_; }
  uint32_t fakeIPTTL() const { return fakeIPTTL_; }
  const std::shared_ptr<MappingCache>& mapping() const { return mapping_; }
  bool useHosts() const { return useHosts_; }

 private:
  bool ipv6_;
  DNSMode mode_;
  std::shared_ptr<fakeip::Pool> fakeIPPool_;
  std::shared_ptr<fakeip::Pool> fakeIPPool6_;
  std::shared_ptr<const fakeip::Skipper> fakeIPSkipper_;
  uint32_t fakeIPTTL_ = 1;
  std::shared_ptr<MappingCache> mapping_;
  bool useHosts_;
};

std::shared_ptr<ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg);

}  // namespace core::dns
