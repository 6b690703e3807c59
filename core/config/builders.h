// The constructors the parse calls for the objects other packages build: outbounds,
// groups, providers, inbounds and geo-data matchers. The core fills them once at start
// (before the first parse); tests fill them with doubles. A constructor left empty
// makes the section that needs it fail with "<what> is not available in this build".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace core::config {

struct Builders {
  // One outbound from its "proxies" map (the core's tunnel given to it).
  std::function<Result<constant::ProxyAdapterPtr>(const structure::Value& map)> ParseProxy;
  // One provider from its "proxy-providers" map.
  std::function<Result<provider::ProxyProviderPtr>(const std::string& name, const structure::Value& map)>
      ParseProxyProvider;
  // One group; it may add a provider of its own to `providers`.
  std::function<Result<constant::ProxyAdapterPtr>(const structure::Value& map, const ProxyTable& proxies,
                                                  ProviderTable& providers, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders)>
      ParseProxyGroup;
  // The compatible provider "default" over the proxies, with a lazy health check of its
  // own (no test address, timeout 5000 ms, interval 0).
  std::function<Result<provider::ProxyProviderPtr>(const std::string& name, std::vector<constant::ProxyPtr> proxies)>
      NewCompatibleProvider;
  // The implicit select group "GLOBAL" over the provider, with COMPATIBLE for an empty one.
  std::function<Result<constant::ProxyAdapterPtr>(provider::ProxyProviderPtr defaultProvider,
                                                  constant::ProxyPtr compatible)>
      NewGlobalSelector;
  // One rule provider from its "rule-providers" map.
  std::function<Result<provider::RuleProviderPtr>(const std::string& name, const structure::Value& map)>
      ParseRuleProvider;
  // Called before the rule providers are built (they learn the core's tunnel).
  std::function<void()> SetRuleProviderTunnel;
  // One named inbound from its "listeners" map (not started).
  std::function<Result<constant::InboundListenerPtr>(const structure::Value& map)> ParseListener;
  // Geo-data matchers.
  std::function<Result<DomainMatcherPtr>(const std::string& code, const std::string& adapterName)> GeoSiteMatcher;
  std::function<Result<IpMatcherPtr>(const std::string& code, const std::string& adapterName, bool isSource,
                                     bool noResolve)>
      GeoIPMatcher;
  // The DNS fallback filter of a GeoIP code: true for an answer outside the country
  // (LAN addresses never). Empty: the plain GeoIPMatcher is used.
  std::function<Result<IpMatcherPtr>(const std::string& code)> GeoIPFallbackFilter;
  // The machine's interface addresses (IPv6 check, "lan" hosts). Default: the system's.
  std::function<Result<std::vector<netip::Prefix>>()> InterfaceAddrs;
  // Swaps the live general settings for the parse; returns the restore function.
  std::function<std::function<void()>(const General&)> TemporaryUpdateGeneral;
};

// The process's constructors; fill before the first parse.
Builders& GetBuilders();

}  // namespace core::config
