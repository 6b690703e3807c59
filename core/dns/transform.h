// Configured nameservers into upstream clients.
#pragma once

#include <functional>
#include <vector>

#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/dns/client.h"

namespace core::dns {

// One configured upstream.
struct NameServer {
  std::string Net;   // "", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;  // "host:port", a URL, an interface, a code name, an outbound name
  std::string ProxyName;
  dns::Params Params;
  bool PreferH3 = false;
  constant::ProxyAdapterPtr ProxyAdapter;  // an outbound to reach the server through, or none
  // The outbound counts as equal when it is the same one.
  bool Equal(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && Params == o.Params &&
           PreferH3 == o.PreferH3 && ProxyAdapter == o.ProxyAdapter;
  }
};

// The client kinds other packages build ("https", "quic", "dhcp", "system",
// "tailscale") register their maker here.
using ClientMaker = std::function<ClientPtr(const NameServer&, resolver::ResolverPtr)>;
void RegisterClientMaker(std::string net, ClientMaker maker);
// A client whose every query fails with err (a nameserver that could not be made).
ClientPtr newFailingClient(std::string addr, Error err);

// One client per nameserver, in order, each wrapped for client subnet and then for
// disabled types (outermost). A kind with no maker gives a client that fails every
// query with "dns: nameserver kind %q is not available"; an unknown rcode name, one
// that fails with "unsupported RCode type: %s".
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

}  // namespace core::dns
