#include "core/main/services.h"

#include <mutex>

#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/provider.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/component/resolver/dialer_front.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/system.h"
#include "core/hub/executor/general/general.h"
#include "core/main/builders.h"
#include "core/tunnel/dns_dialer.h"
#include "core/tunnel/process_finder.h"

namespace core::main {

namespace {

// The providers' view of the cache file's "subscriptioninfo" bucket.
class SubscriptionFigures final : public adapter::provider::SubscriptionStore {
 public:
  explicit SubscriptionFigures(cachefile::CacheFilePtr c) : cache_(std::move(c)) {}
  std::optional<std::string> GetSubscriptionInfo(const std::string& provider) override {
    std::string info = cache_->GetSubscriptionInfo(provider);
    if (info.empty()) return std::nullopt;
    return info;
  }
  void SetSubscriptionInfo(const std::string& provider, const std::string& header) override {
    cache_->SetSubscriptionInfo(provider, header);
  }

 private:
  cachefile::CacheFilePtr cache_;
};

// What the tunnel asks of the resolver layer: the host mapper, the static hosts
// and the core resolver, all read when asked so that a reload takes effect at once.
class TunnelFront final : public constant::ResolverFront {
 public:
  bool MappingEnabled() const override { return resolver::MappingEnabled(); }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override { return resolver::FindHostByIP(ip); }
  bool IsFakeIP(const netip::Addr& ip) const override { return resolver::IsFakeIP(ip); }
  // The address list the name leads to; else the alias the name has.
  std::optional<resolver::HostValue> LookupHosts(const std::string& host) const override {
    auto hosts = resolver::StaticHosts.Load();
    if (!hosts) return std::nullopt;
    auto [addrs, found] = hosts->Search(host, false);
    if (found && addrs && !addrs->IsDomain && !addrs->IPs.empty()) return addrs;
    auto [alias, isAlias] = hosts->Search(host, true);
    if (isAlias && alias && alias->IsDomain) return alias;
    return std::nullopt;
  }
  tunnel::awaitable<Result<netip::Addr>> ResolveIP(Context ctx, std::string host) override {
    return resolver::ResolveIP(std::move(ctx), std::move(host));
  }
};

// The protocol outbounds of this build, installed once.
void RegisterProxyTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    adapter::RegisterProxyType("ss", [](const structure::Value& m, const structure::Decoder& d,
                                        const outbound::BasicOption& b) {
      return adapter::DecodeAndBuild<outbound::ShadowSocksOption>(m, d, b, [](const outbound::ShadowSocksOption& o) {
        auto ss = outbound::NewShadowSocks(o);
        if (!ss) return Result<constant::ProxyAdapterPtr>(ss.error());
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*ss));
      });
    });
    adapter::RegisterProxyType("trojan", [](const structure::Value& m, const structure::Decoder& d,
                                            const outbound::BasicOption& b) {
      return adapter::DecodeAndBuild<outbound::TrojanOption>(m, d, b, [](const outbound::TrojanOption& o) {
        auto t = outbound::NewTrojan(o);
        if (!t) return Result<constant::ProxyAdapterPtr>(t.error());
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*t));
      });
    });
    adapter::RegisterProxyType("vless", [](const structure::Value& m, const structure::Decoder& d,
                                           const outbound::BasicOption& b) {
      return adapter::DecodeAndBuild<outbound::VlessOption>(m, d, b, [](const outbound::VlessOption& o) {
        auto v = outbound::NewVless(o);
        if (!v) return Result<constant::ProxyAdapterPtr>(v.error());
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*v));
      });
    });
    adapter::RegisterProxyType("vmess", [](const structure::Value& m, const structure::Decoder& d,
                                           const outbound::BasicOption& b) {
      return adapter::DecodeAndBuild<outbound::VmessOption>(m, d, b, [](const outbound::VmessOption& o) {
        auto v = outbound::NewVmess(o);
        if (!v) return Result<constant::ProxyAdapterPtr>(v.error());
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*v));
      });
    });
  });
}

}  // namespace

ServicesPtr BuildServices() {
  RegisterProxyTypes();
  auto s = std::make_shared<Services>();
  s->Tunnel = tunnel::Default();
  s->DialerResolver = resolver::DialerFront();
  s->TunnelResolver = std::make_shared<TunnelFront>();
  s->ProcessFinder = tunnel::NewSystemProcessFinder();
  s->DNSDialerRoute = tunnel::NewDNSDialerRoute(s->Tunnel);
  s->Registry = &statistic::GlobalManager();
  // The home folder is known once the application has said it: the path is taken at
  // the file's first use.
  s->Cache = std::make_shared<cachefile::CacheFile>([] { return constant::Path().Resolve("cache.db"); });
  return s;
}

Error CheckServices(const Services& s) {
  const char* missing = nullptr;
  if (!s.Tunnel) {
    missing = "tunnel";
  } else if (!s.DialerResolver) {
    missing = "dialer resolver front";
  } else if (!s.TunnelResolver) {
    missing = "tunnel resolver front";
  } else if (!s.ProcessFinder) {
    missing = "process finder";
  } else if (!s.DNSDialerRoute) {
    missing = "DNS dialer route";
  } else if (s.Registry == nullptr) {
    missing = "connection registry";
  } else if (!s.Cache) {
    missing = "cache file";
  }
  if (missing != nullptr) return Errorf("missing service: %s", missing);
  return {};
}

Error InstallServices(const ServicesPtr& s) {
  if (!s) return Errorf("missing service: %s", "services");
  if (Error e = CheckServices(*s)) return e;
  static std::once_flag once;
  std::call_once(once, [&s] {
    InstallBuilders(s->Tunnel);
    general::Install();
    // Dials by host name (DIRECT, server names) and the tunnel's own lookups go
    // through the resolver layer: the static hosts first, then the installed
    // resolvers, the system's only when none is usable.
    dialer::SetResolverFront(s->DialerResolver);
    tunnel::SetResolverFront(s->TunnelResolver);
    dns::SetDNSDialerRoute(s->DNSDialerRoute);
    tunnel::SetProcessFinder(s->ProcessFinder);
    s->Tunnel->SetManager(s->Registry);
    dns::InitSystemDNS();
    const cachefile::CacheFilePtr cache = s->Cache;
    cachefile::SetCache(cache);
    // A pool on a file that could not be opened would forget every name at once; it
    // keeps its mapping in memory instead (and says so).
    fakeip::SetCacheFileOpener([cache](bool ipv6) -> Result<std::shared_ptr<fakeip::FakeIpStore>> {
      if (!cache->IsOpen()) return Errorf("cache file %s is not open", cache->Path());
      return ipv6 ? cache->FakeIpStore6() : cache->FakeIpStore();
    });
    resource::SetETagStore(cache);
    adapter::provider::SetSubscriptionStore(std::make_shared<SubscriptionFigures>(cache));
  });
  return {};
}

void FlushPersistentState() {
  resolver::StoreFakePoolState();
  cachefile::Cache().Drain();
}

}  // namespace core::main
