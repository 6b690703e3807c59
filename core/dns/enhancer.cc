/*
 * Turns addresses back into host names, using up to two fake-address pools and a cache of real
 * answers. The constructor decides from the mode which of these exist, and the methods test each
 * pointer, so an absent pool or cache is passed over. InsertHostByIP fills the cache, FindHostByIP
 * searches the pools and then the cache, and PatchFrom carries the contents over from an older
 * instance.
 */
#include "core/dns/enhancer.h"

namespace core::dns {

ResolverEnhancer::ResolverEnhancer(const EnhancerConfig& cfg)
    : ipv6_(cfg.IPv6), mode_(cfg.EnhancedMode), useHosts_(cfg.UseHosts) {
  // Normal mode keeps no pools, skipper or cache, and the TTL stays at its default of 1.
  if (mode_ == DNSMode::Normal) return;
  fakeIPPool_ = cfg.FakeIPPool;
  if (cfg.IPv6) fakeIPPool6_ = cfg.FakeIPPool6;
  fakeIPSkipper_ = cfg.FakeIPSkipper;
  // Zero and negative settings become 1, while 7 stays 7.
  fakeIPTTL_ = cfg.FakeIPTTL > 0 ? static_cast<uint32_t>(cfg.FakeIPTTL) : 1;
  mapping_ = std::make_shared<MappingCache>(lru::WithSize(4096));
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg) {
  return std::make_shared<ResolverEnhancer>(cfg);
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  if (fakeIPPool_ && fakeIPPool_->Exist(ip)) return true;
  return fakeIPPool6_ && fakeIPPool6_->Exist(ip);
}

namespace {
bool InPool(const fakeip::Pool& p, const netip::Addr& ip) {
  return p.IPNet().Contains(ip) && ip != p.Gateway() && ip != p.Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  if (fakeIPPool_ && InPool(*fakeIPPool_, ip)) return true;
  return fakeIPPool6_ && InPool(*fakeIPPool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  if (fakeIPPool_ && fakeIPPool_->Broadcast() == ip) return true;
  return fakeIPPool6_ && fakeIPPool6_->Broadcast() == ip;
}

// The mode is not checked, so a pool configured in another mode than FakeIP is searched too.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (fakeIPPool_) {
    auto [host, ok] = fakeIPPool_->LookBack(ip);
    if (ok) return host;
  }
  if (fakeIPPool6_) {
    auto [host, ok] = fakeIPPool6_->LookBack(ip);
    if (ok) return host;
  }
  if (mapping_) {
    auto [host, ok] = mapping_->Get(ip);
    if (ok) return host;
  }
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

// A failure in the first pool does not stop the flush of the second; both errors are then joined.
Error ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool_) {
    if (Error e = fakeIPPool_->FlushFakeIP()) errs.push_back(e);
  }
  if (fakeIPPool6_) {
    if (Error e = fakeIPPool6_->FlushFakeIP()) errs.push_back(e);
  }
  if (errs.empty()) return Error();
  return Join(std::move(errs));
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(ResolverEnhancer& old) {
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  // Copies only where both sides have a pool. When both configurations share one pool object it
  // already holds the entries, so it is not cloned onto itself.
  if (fakeIPPool_ && old.fakeIPPool_ && fakeIPPool_ != old.fakeIPPool_) fakeIPPool_->CloneFrom(*old.fakeIPPool_);
  if (fakeIPPool6_ && old.fakeIPPool6_ && fakeIPPool6_ != old.fakeIPPool6_) {
    fakeIPPool6_->CloneFrom(*old.fakeIPPool6_);
  }
}

}  // namespace core::dns
