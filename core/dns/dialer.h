// How nameserver clients reach their servers: every connection goes through a
// DNSDialer, which dials directly, out of a named interface, through a named
// outbound or through the rules of the tunnel, and resolves the server's host name
// with the resolver it was given. The tunnel's part (its proxy table, its rule
// walk, log lines and the connection registry) comes in through DNSDialerRoute;
// without it a proxy name can only name an interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"

namespace core::dns {

class dnsDialer {
 public:
  virtual ~dnsDialer() = default;
  // network "tcp" or "udp" (and their 4/6 forms); address "host:port". A UDP
  // connection is bound to the server: writes go to it, reads are its datagrams.
  virtual runtime::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                               std::string address) = 0;
  // An unconnected UDP socket for talking to the server at address (QUIC). Dialers
  // without one fail.
  virtual runtime::awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                          std::string address);
};
using DialerPtr = std::shared_ptr<dnsDialer>;

// The route through the tunnel that the DNS dialer takes for nameservers behind an
// outbound or the rules; the composition root installs the tunnel's.
class DNSDialerRoute {
 public:
  virtual ~DNSDialerRoute() = default;
  // The outbound of the proxy table with this name, or null.
  virtual constant::ProxyAdapterPtr FindProxy(const std::string& name) = 0;
  // The special proxy, mode and rules for the metadata: the outbound and the rule.
  virtual runtime::awaitable<Result<std::pair<constant::ProxyAdapterPtr, constant::RulePtr>>> ResolveMetadata(
      constant::MetadataPtr m) = 0;
  virtual void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                           const constant::Connection& c) = 0;
  virtual void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                              const constant::ProxyAdapter& proxy, const Error& err) = 0;
  // Registry trackers that do not add to the traffic totals.
  virtual network::ConnPtr TrackTCP(constant::ConnPtr c, constant::MetadataPtr m, constant::RulePtr rule) = 0;
  virtual constant::PacketConnPtr TrackUDP(constant::PacketConnPtr c, constant::MetadataPtr m,
                                           constant::RulePtr rule) = 0;
};
void SetDNSDialerRoute(std::shared_ptr<DNSDialerRoute> t);

class DNSDialer final : public dnsDialer {
 public:
  DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName)
      : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)) {}
  runtime::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // An unconnected UDP socket for talking to the server at address.
  runtime::awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                  std::string address) override;

 private:
  struct Path {
    constant::ProxyAdapterPtr proxy;
    constant::RulePtr rule;
    std::string iface;
  };
  runtime::awaitable<Result<Path>> Choose(Context ctx, constant::MetadataPtr m);

  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
};

// (resolver for the server's own host name, outbound, proxy name) -> dialer.
DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// A DNSDialer that always dials directly.
DialerPtr NewDirectDialer(resolver::ResolverPtr r);

}  // namespace core::dns
