// The core resolver: main, fallback and per-domain clients, the answer cache with
// stale answers, and one upstream exchange per question in flight.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/common/singleflight/singleflight.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/rule.h"
#include "core/dns/client.h"
#include "core/dns/transform.h"
#include "core/dns/util.h"

namespace core::dns {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

// One "nameserver-policy" entry: a domain pattern (used when Matcher is none) or a
// matcher, and the nameservers that answer the names it covers.
struct Policy {
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

// What NewResolver is built from; filled from the "dns" section.
struct Config {
  std::vector<NameServer> Main;          // "nameserver"
  std::vector<NameServer> Fallback;      // "fallback"
  std::vector<NameServer> Default;       // "default-nameserver"
  std::vector<NameServer> ProxyServer;   // "proxy-server-nameserver"
  std::vector<NameServer> DirectServer;  // "direct-nameserver"
  bool DirectFollowPolicy = false;       // "direct-nameserver-follow-policy"
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // ms; 0 = 100 ms
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;             // "nameserver-policy", in order
  std::vector<dns::Policy> ProxyServerPolicy;  // "proxy-server-nameserver-policy"
  std::string CacheAlgorithm;             // "arc", else LRU with stale answers
  int64_t CacheMaxSize = 0;               // 0 = 4096
};

// Which clients answer a name; an empty list is no match.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;

// A resolver whose fresh cache entries the DNS server may send as they are stored.
class CachedAnswers {
 public:
  virtual ~CachedAnswers() = default;
  // The reply for a fresh cache hit of q, written as the ordinary exchange would give
  // it; false for a miss, a stale entry (its refresh is the ordinary path's), or while
  // debug lines are wanted (the hit is logged there).
  virtual bool ServeCachedFast(FastQuery& q, FastReply& out) = 0;
};

class Resolver final : public resolver::Resolver,
                       public CachedAnswers,
                       public std::enable_shared_from_this<Resolver> {
 public:
  struct Parts {
    clock::Duration ipv6Timeout{};
    std::vector<ClientPtr> main;
    std::vector<ClientPtr> fallback;
    std::vector<DomainMatcherPtr> fallbackDomainFilters;
    std::vector<IpMatcherPtr> fallbackIPFilters;
    std::shared_ptr<dnsCache> cache;
    std::vector<PolicyPtr> policy;
    std::shared_ptr<Resolver> defaultResolver;
  };
  explicit Resolver(Parts p);

  void ClearCache() override;
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  bool Invalid() const override { return !p_.main.empty(); }
  runtime::awaitable<Result<resolver::AddrList>> LookupIP(Context ctx, std::string host) override;
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv4(Context ctx, std::string host) override;
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;
  // The A answer when it succeeds (even empty), else the AAAA answer however long it takes.
  runtime::awaitable<Result<resolver::AddrList>> LookupIPPrimaryIPv4(Context ctx, std::string host);

  const Parts& parts() const { return p_; }
  bool ServeCachedFast(FastQuery& q, FastReply& out) override;

 private:
  friend struct ResolverOps;
  Parts p_;
  singleflight::Group<dnsmsg::Msg> group_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The three resolvers of one configuration; every operation but the two below is
// the main resolver's.
class Resolvers final : public resolver::Resolver, public CachedAnswers {
 public:
  ResolverPtr Main;
  ResolverPtr ProxyResolver;   // none without "proxy-server-nameserver"
  ResolverPtr DirectResolver;  // none without "direct-nameserver"

  void ClearCache() override;
  void ResetConnection() override;
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override {
    return Main->ExchangeContext(std::move(ctx), std::move(m));
  }
  bool Invalid() const override { return Main != nullptr && Main->Invalid(); }
  bool ServeCachedFast(FastQuery& q, FastReply& out) override {
    return Main != nullptr && Main->ServeCachedFast(q, out);
  }
  runtime::awaitable<Result<resolver::AddrList>> LookupIP(Context ctx, std::string host) override {
    return Main->LookupIP(std::move(ctx), std::move(host));
  }
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv4(Context ctx, std::string host) override {
    return Main->LookupIPv4(std::move(ctx), std::move(host));
  }
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv6(Context ctx, std::string host) override {
    return Main->LookupIPv6(std::move(ctx), std::move(host));
  }
  runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override {
    return Main->ResolveECH(std::move(ctx), std::move(host));
  }
};

// Client makers, replaceable so tests can count what is asked.
using TransformFunc = std::function<std::vector<ClientPtr>(const std::vector<NameServer>&, resolver::ResolverPtr)>;

Resolvers NewResolver(const Config& config);
Resolvers NewResolverWith(const Config& config, const TransformFunc& make);
// One main client and an all-default cache.
ResolverPtr NewResolverFromClient(ClientPtr client);
// Only for building test resolvers from ready clients.
ResolverPtr NewResolverFromParts(Resolver::Parts parts);

extern const Error ErrNoQuestion;      // "should have one question at least"
extern const Error ErrNoECHConfig;     // "no ECH config found in DNS records"

}  // namespace core::dns
