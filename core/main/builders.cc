/*
 * Connects the configuration parse and the DNS settings to the core's own packages. Fill puts
 * closures into the table of config::GetBuilders(), through which the parse gets its proxies,
 * groups, providers and matchers; a constructor's error is returned to the caller unchanged.
 * Groups leave through Expose, which wraps those that can be chosen by name in a SelectableGroup.
 * ApplyDNS works on a finished configuration: it replaces the process-wide hosts, resolvers,
 * enhancer and service, then hands the service to the DNS server. InstallBuilders must run before
 * a parse that needs these constructors.
 */
#include "core/main/builders.h"

#include "core/adapter/adapter.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/parser.h"
#include "core/adapter/protocols.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/parser.h"
#include "core/adapter/provider/provider.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/config/builders.h"
#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/hub/actions.h"
#include "core/rules/bundle/bundle.h"
#include "core/rules/common/geo.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

namespace {

// A group as the pipe's actions see it: every operation goes to the group, and the
// choice by name (changeProxy, the selections restored at set-up) is answered
// synchronously.
class SelectableGroup final : public constant::ProxyAdapter, public hub::SelectAble, public outboundgroup::GroupHolder {
 public:
  // Both pointers must name the same object, as Expose ensures by casting one from the other;
  // otherwise a choice would go to one group and the traffic to another.
  SelectableGroup(outboundgroup::ProxyGroupPtr group, std::shared_ptr<outboundgroup::SelectAble> sel)
      : g_(std::move(group)), sel_(std::move(sel)) {}

  // Callers that need the concrete group get it here, since a cast of this view yields the wrapper
  // and not the group inside.
  outboundgroup::ProxyGroupPtr HeldGroup() const override { return g_; }

  std::string Addr() const override { return g_->Addr(); }
  // Closes the shared group itself, not just this view of it.
  Error Close() override { return g_->Close(); }
  network::awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override {
    return g_->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return g_->IsL3Protocol(metadata); }
  network::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                                 constant::MetadataPtr metadata) override {
    return g_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override { return g_->MarshalJSON(); }
  std::string Name() const override { return g_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return g_->ProxyInfo(); }
  bool SupportUDP() const override { return g_->SupportUDP(); }
  bool SupportUOT() const override { return g_->SupportUOT(); }
  constant::AdapterType Type() const override { return g_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return g_->Unwrap(metadata, touch);
  }

  // Runs the group's asynchronous Set to its end and returns its error. The local copy is what
  // gets moved away, so sel_ stays set for later calls.
  Error Set(const std::string& name) override {
    auto sel = sel_;
    return runtime::RunSync(SetOn(std::move(sel), name));
  }
  // Goes straight to the group without the runtime and, unlike Set, has no error to report.
  void ForceSet(const std::string& name) override { sel_->ForceSet(name); }

 private:
  // Static and with its parameters by value: the coroutine's frame owns the group pointer and the
  // name, so neither this view nor the caller's string has to outlive a suspension.
  static runtime::awaitable<Error> SetOn(std::shared_ptr<outboundgroup::SelectAble> sel, std::string name) {
    Error e = co_await sel->Set(std::move(name));
    co_return e;
  }

  outboundgroup::ProxyGroupPtr g_;
  std::shared_ptr<outboundgroup::SelectAble> sel_;
};

// The group itself, or its selectable view for the kinds chosen by name.
constant::ProxyAdapterPtr Expose(const std::shared_ptr<outboundgroup::ProxyGroup>& group) {
  // The cast shares ownership with group and gives null for a kind that does not implement
  // SelectAble; such a group is returned unwrapped.
  auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(group);
  if (!sel) return group;
  return std::make_shared<SelectableGroup>(group, std::move(sel));
}

// Assigns its entries one by one into the shared table, so the ParseListener entry set by
// InstallInboundParser survives. The table must be taken by reference, as a copy would leave the
// parse's own one unfilled. Protocols are registered first, before ParseProxy can be called.
void Fill(const tunnel::TunnelPtr& t) {
  adapter::RegisterProtocols();
  auto& b = config::GetBuilders();
  // The closure keeps its own copy of t, because it is called long after Fill and its reference
  // parameter are gone. Only the inner adapter of the parsed proxy is returned.
  b.ParseProxy = [t](const structure::Value& map) -> Result<constant::ProxyAdapterPtr> {
    auto p = adapter::ParseProxy(map, {adapter::WithTunnelForAPI(t)});
    if (!p) return p.error();
    return (*p)->Adapter();
  };
  b.ParseProxyProvider = [t](const std::string& name,
                             const structure::Value& map) -> Result<provider::ProxyProviderPtr> {
    auto p = adapter::provider::ParseProxyProvider(name, map, t);
    if (!p) return p.error();
    return provider::ProxyProviderPtr(*p);
  };
  b.ParseRuleProvider = [](const std::string& name,
                            const structure::Value& map) -> Result<provider::RuleProviderPtr> {
    return rules::provider::ParseRuleProvider(name, map, rules::Parser(), rules::bundle::MakeBundleFile);
  };
  // Nothing happens at installation: the rule providers get the tunnel when this entry is called.
  b.SetRuleProviderTunnel = [t] { provider::SetTunnel(t); };
  b.GeoSiteMatcher = [](const std::string& code, const std::string& adapterName) -> Result<config::DomainMatcherPtr> {
    auto g = rules::common::NewGEOSITE(code, adapterName);
    if (!g) return g.error();
    return config::DomainMatcherPtr(std::move(*g));
  };
  b.GeoIPMatcher = [](const std::string& code, const std::string& adapterName, bool isSource,
                      bool noResolve) -> Result<config::IpMatcherPtr> {
    auto g = rules::common::NewGEOIP(code, adapterName, isSource, noResolve);
    if (!g) return g.error();
    return config::IpMatcherPtr(std::move(*g));
  };
  // Uses the same constructor as GeoIPMatcher with isSource false and noResolve true, but returns
  // the matcher's DnsFallbackFilter() in place of the matcher itself. The fixed text stands where
  // the adapter name goes.
  b.GeoIPFallbackFilter = [](const std::string& code) -> Result<config::IpMatcherPtr> {
    auto g = rules::common::NewGEOIP(code, "dns.fallback-filter.geoip", false, true);
    if (!g) return g.error();
    return config::IpMatcherPtr((*g)->DnsFallbackFilter());
  };
  b.ParseProxyGroup = [](const structure::Value& map, const config::ProxyTable& proxies,
                         config::ProviderTable& providers, const std::vector<std::string>& allProxies,
                         const std::vector<std::string>& allProviders) -> Result<constant::ProxyAdapterPtr> {
    auto g = outboundgroup::ParseProxyGroup(map, proxies, providers, allProxies, allProviders);
    if (!g) return g.error();
    return Expose(*g);
  };
  b.NewCompatibleProvider = [](const std::string& name,
                               std::vector<constant::ProxyPtr> proxies) -> Result<provider::ProxyProviderPtr> {
    adapter::provider::HealthCheckOption option;
    option.timeout = std::chrono::milliseconds(5000);
    option.interval = 0;
    option.lazy = true;
    // The health check must be built before the next line moves proxies into the provider; in the
    // other order it would be given a moved-from list.
    auto hc = adapter::provider::NewHealthCheck(proxies, option);
    auto p = adapter::provider::NewCompatibleProvider(name, std::move(proxies), std::move(hc));
    if (!p) return p.error();
    return provider::ProxyProviderPtr(*p);
  };
  // Builds the "GLOBAL" group in code, with defaultProvider as its single provider. It passes
  // through Expose like the configured groups, so it can be switched by name in the same way.
  b.NewGlobalSelector = [](provider::ProxyProviderPtr defaultProvider,
                           constant::ProxyPtr compatible) -> Result<constant::ProxyAdapterPtr> {
    outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    option.Type = "select";
    auto s = outboundgroup::NewSelector(option, std::move(compatible), {std::move(defaultProvider)});
    if (!s) return s.error();
    return Expose(*s);
  };
}

// The configured hosts as the resolver's table.
class TrieHosts final : public resolver::HostsTable {
 public:
  explicit TrieHosts(std::shared_ptr<config::HostsTrie> t) : t_(std::move(t)) {}
  std::optional<resolver::HostValue> Search(std::string_view name) const override {
    // A configuration without a hosts trie is valid and finds nothing, the same answer as for an
    // unknown name.
    if (!t_) return std::nullopt;
    const auto* n = t_->Search(name);
    if (n == nullptr) return std::nullopt;
    return n->Data();
  }

 private:
  std::shared_ptr<config::HostsTrie> t_;
};

// ipv6: the DNS switch and the general switch together.
dns::Config ResolverConfig(const config::DNS& c, bool ipv6) {
  dns::Config out;
  out.Main = c.NameServer;
  out.Fallback = c.Fallback;
  out.Default = c.DefaultNameserver;
  out.ProxyServer = c.ProxyServerNameserver;
  out.DirectServer = c.DirectNameServer;
  out.DirectFollowPolicy = c.DirectFollowPolicy;
  out.IPv6 = ipv6;
  out.IPv6Timeout = c.IPv6Timeout;
  out.FallbackIPFilter = c.FallbackIPFilter;
  out.FallbackDomainFilter = c.FallbackDomainFilter;
  // Policies are appended in the configuration's order, and the general list and the proxy server
  // list stay separate.
  for (const auto& p : c.NameServerPolicy) out.Policy.push_back({p.Domain, p.Matcher, p.NameServers});
  for (const auto& p : c.ProxyServerPolicy) out.ProxyServerPolicy.push_back({p.Domain, p.Matcher, p.NameServers});
  out.CacheAlgorithm = c.CacheAlgorithm;
  out.CacheMaxSize = c.CacheMaxSize;
  return out;
}

}  // namespace

// The hosts are stored before the DNS section is looked at, so they are replaced even when DNS is
// off. With the section absent or disabled, every resolver, the enhancer and the service are reset
// to null, so nothing from an earlier apply stays in use.
void ApplyDNS(const config::Config& cfg) {
  resolver::StaticHosts.Store(std::make_shared<const resolver::Hosts>(std::make_shared<TrieHosts>(cfg.Hosts)));
  const config::DNS* c = cfg.DNS.get();
  if (c == nullptr || !c->Enable) {
    resolver::CoreResolver.Store(nullptr);
    resolver::ProxyServerResolver.Store(nullptr);
    resolver::DirectOutboundResolver.Store(nullptr);
    resolver::CoreEnhancer.Store(nullptr);
    resolver::CoreDNSService.Store(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  // IPv6 answers only when both the DNS and the general switch allow them.
  const bool ipv6 = c->IPv6 && cfg.General.IPv6;
  // One ipv6 value feeds both the resolvers and the enhancer, so they cannot disagree: with the
  // DNS switch on and the general one off, both get false.
  auto rs = std::make_shared<dns::Resolvers>(dns::NewResolver(ResolverConfig(*c, ipv6)));
  dns::EnhancerConfig e;
  e.IPv6 = ipv6;
  // The mode crosses by its number, so the enumerators of the two types must keep equal values;
  // the same holds for the skipper's Mode below.
  e.EnhancedMode = static_cast<dns::DNSMode>(c->EnhancedMode.Value());
  e.FakeIPPool = c->FakeIPPool;
  e.FakeIPPool6 = c->FakeIPPool6;
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Rules = c->FakeIPSkipper.Rules;
  skipper->Host = c->FakeIPSkipper.Host;
  skipper->Mode = static_cast<fakeip::FilterMode>(c->FakeIPSkipper.Mode.Value());
  e.FakeIPSkipper = skipper;
  e.FakeIPTTL = c->FakeIPTTL;
  e.UseHosts = c->UseHosts;
  auto enhancer = dns::NewEnhancer(e);
  // Must come before the new enhancer is stored, since the old one is still read from CoreEnhancer
  // here. On the first apply, or after one with DNS disabled, the load gives null and there is
  // nothing to carry over.
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::CoreEnhancer.Load())) enhancer->PatchFrom(*old);
  resolver::SetUseSystemHosts(c->UseSystemHosts);
  resolver::CoreResolver.Store(rs);
  // Server names and DIRECT's names go to their own nameservers when those are set,
  // else to the main resolver with its policies: never past the configured DNS to
  // the system's.
  const resolver::ResolverPtr mainResolver = rs;
  resolver::ProxyServerResolver.Store(resolver::Usable(rs->ProxyResolver) ? rs->ProxyResolver : mainResolver);
  resolver::DirectOutboundResolver.Store(resolver::Usable(rs->DirectResolver) ? rs->DirectResolver : mainResolver);
  resolver::CoreEnhancer.Store(enhancer);
  auto service = dns::NewService(dns::newHandler(rs, *enhancer));
  resolver::CoreDNSService.Store(service);
  // Comes last, so the resolvers, enhancer and service of this configuration are already published
  // when the server is given the service.
  dns::ReCreateServer(c->Listen, service);
}

void InstallBuilders(const tunnel::TunnelPtr& t) { Fill(t); }

}  // namespace core::main
