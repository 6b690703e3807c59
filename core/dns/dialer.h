// How nameserver clients reach their servers. Every connection goes through a
// dnsDialer made by the function value NewDNSDialer: the tunnel installs its DNS
// dialer there (direct, out of an interface, through an outbound or the rules);
// until then the direct dialer below answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"

namespace core::dns {

class dnsDialer {
 public:
  virtual ~dnsDialer() = default;
  // network "tcp" or "udp" (and their 4/6 forms); address "host:port". A UDP
  // connection is connected: writes go to the server, reads are its datagrams.
  virtual runtime::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                               std::string address) = 0;
};
using DialerPtr = std::shared_ptr<dnsDialer>;

// (resolver for the server's own host name, proxy name) -> dialer.
using DialerFactory = std::function<DialerPtr(resolver::ResolverPtr, std::string proxyName)>;
void SetDNSDialerFactory(DialerFactory f);  // an empty function restores the direct one
DialerPtr NewDNSDialer(resolver::ResolverPtr r, std::string proxyName);

// The direct dialer: resolves a host name with r, then opens a plain socket.
DialerPtr NewDirectDialer(resolver::ResolverPtr r);

}  // namespace core::dns
