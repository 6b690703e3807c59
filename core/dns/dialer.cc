/*
 * Opens connections to nameservers directly, out of an interface, or through an outbound.
 * DialContext and ListenPacket describe the target in a metadata object, let Choose pick the path,
 * and then dial with the outbound or with the plain dialer. Choose may fill in that same object,
 * so later steps see the address it resolved. The installed route is process-wide; it finds
 * outbounds, applies the rules, and logs and tracks what goes through an outbound, while direct
 * connections bypass it.
 */
#include "core/dns/dialer.h"


#include "core/common/atomic/atomic.h"
#include "core/common/net/packet.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/dialer_front.h"

namespace core::dns {
namespace {

// Null until a route is installed and after it is removed, so each use checks its loaded copy.
// That copy also keeps the route alive across a co_await.
atomic::TypedValue<std::shared_ptr<DNSDialerRoute>> tunnelHooks;

constant::MetadataPtr NewMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::INNER;
  return m;
}

// Fills the destination address from the host when it is a name.
runtime::awaitable<Error> ResolveDst(Context ctx, constant::MetadataPtr m, resolver::ResolverPtr r) {
  if (m->DstIP.IsValid()) co_return Error();
  auto ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), m->Host, std::move(r));
  if (!ip.ok()) co_return ip.error();
  m->DstIP = *ip;
  co_return Error();
}

Error NoUDP(const constant::ProxyAdapter& p) { return Errorf("proxy adapter [%s] UDP is not supported", p.Name()); }

// A packet flow through the outbound, logged and tracked by the tunnel.
runtime::awaitable<Result<constant::PacketConnPtr>> ListenThrough(Context ctx, constant::MetadataPtr m,
                                                             constant::ProxyAdapterPtr proxy, constant::RulePtr rule) {
  // Checked before the outbound is asked for anything, so this refusal is returned without a log
  // line.
  if (!proxy->SupportUDP()) co_return NoUDP(*proxy);
  auto hooks = tunnelHooks.Load();
  auto pc = co_await proxy->ListenPacketContext(ctx, m);
  if (!pc.ok()) {
    if (hooks) hooks->LogMetadataErr(*m, rule, *proxy, pc.error());
    co_return pc.error();
  }
  constant::PacketConnPtr conn = *pc;
  if (hooks) {
    // Logged with the outbound's own connection, before the tracker wraps it.
    hooks->LogMetadata(*m, rule, *conn);
    conn = hooks->TrackUDP(conn, m, rule);
  }
  co_return conn;
}

}  // namespace

void SetDNSDialerRoute(std::shared_ptr<DNSDialerRoute> t) { tunnelHooks.Store(std::move(t)); }

// The default for dialers that only make connections; DNSDialer overrides it.
runtime::awaitable<Result<network::PacketConnPtr>> dnsDialer::ListenPacket(Context, std::string, std::string) {
  co_return Error::New(std::string("this dialer has no packet connections"));
}

// Tries in order: the given outbound, no name at all (direct), the word "RULES", an outbound of
// that name, and last an interface of that name. A path with neither proxy nor iface means a plain
// direct dial.
runtime::awaitable<Result<DNSDialer::Path>> DNSDialer::Choose(Context ctx, constant::MetadataPtr m) {
  Path path{proxyAdapter_, nullptr, ""};
  if (path.proxy || proxyName_.empty()) co_return path;
  auto hooks = tunnelHooks.Load();
  if (proxyName_ == "RULES") {
    // Resolved first, so that rules on addresses can match as well as rules on the host name.
    if (Error e = co_await ResolveDst(ctx, m, r_)) co_return e;
    if (!hooks) co_return Error::New("dns: the tunnel is not running");
    auto chosen = co_await hooks->ResolveMetadata(m);
    if (!chosen.ok()) co_return chosen.error();
    path.proxy = chosen->first;
    path.rule = chosen->second;
    co_return path;
  }
  if (hooks) {
    if (auto p = hooks->FindProxy(proxyName_)) {
      path.proxy = p;
      // Records in the metadata that the outbound was picked by name and not by a rule.
      m->SpecialProxy = proxyName_;
      co_return path;
    }
  }
  path.iface = proxyName_;  // not an outbound: an interface to dial out of
  co_return path;
}

runtime::awaitable<Result<network::ConnPtr>> DNSDialer::DialContext(Context ctx, std::string network, std::string address) {
  resolver::InstallDialerFront();
  auto m = NewMetadata();
  if (Error e = m->SetRemoteAddress(address)) co_return e;
  // Everything without "tcp" in its name counts as UDP: "tcp4" is TCP, "udp" and "udp6" are not.
  const bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    m->NetWork = constant::UDP;
    // The UDP branches below use the address from the metadata, not the host name, so it must be
    // known before a path is chosen.
    if (Error e = co_await ResolveDst(ctx, m, r_)) co_return e;
  }
  auto path = co_await Choose(ctx, m);
  if (!path.ok()) co_return path.error();
  auto hooks = tunnelHooks.Load();
  std::vector<dialer::Option> opts;
  if (!path->iface.empty()) opts.push_back(dialer::WithInterface(path->iface));
  if (udp) {
    if (path->proxy) {
      auto pc = co_await ListenThrough(ctx, m, path->proxy, path->rule);
      if (!pc.ok()) co_return pc.error();
      // Ties the unconnected packet flow to the one server, which gives the caller the connected
      // behaviour it expects of a dial.
      co_return network::ConnPtr(net::NewBindPacketConn(*pc, m->UDPAddr()));
    }
    co_return co_await dialer::DialContext(ctx, network, m->AddrPort().String(), std::move(opts));
  }
  if (path->proxy) {
    // Such an outbound is given an address only: the name is resolved here and then cleared. Other
    // outbounds get the host name as it is.
    if (path->proxy->IsL3Protocol(*m)) {
      if (Error e = co_await ResolveDst(ctx, m, r_)) co_return e;
      m->Host.clear();
    }
    auto c = co_await path->proxy->DialContext(ctx, m);
    if (!c.ok()) {
      if (hooks) hooks->LogMetadataErr(*m, path->rule, *path->proxy, c.error());
      co_return c.error();
    }
    // Without a route there is nothing to log or track with, so the outbound's connection is
    // returned bare.
    if (!hooks) co_return network::ConnPtr(*c);
    hooks->LogMetadata(*m, path->rule, **c);
    co_return hooks->TrackTCP(*c, m, path->rule);
  }
  // A direct TCP dial passes on the address as given, perhaps with a host name, so the dialer
  // needs the resolver.
  opts.push_back(dialer::WithResolver(r_));
  co_return co_await dialer::DialContext(ctx, network, address, std::move(opts));
}

runtime::awaitable<Result<network::PacketConnPtr>> DNSDialer::ListenPacket(Context ctx, std::string network,
                                                                      std::string address) {
  resolver::InstallDialerFront();
  auto m = NewMetadata();
  m->NetWork = constant::UDP;
  if (Error e = m->SetRemoteAddress(address)) co_return e;
  // Needed on every path: the metadata's address is what the outbound or the plain dialer is
  // given.
  if (Error e = co_await ResolveDst(ctx, m, r_)) co_return e;
  auto path = co_await Choose(ctx, m);
  if (!path.ok()) co_return path.error();
  if (path->proxy) {
    auto pc = co_await ListenThrough(ctx, m, path->proxy, path->rule);
    if (!pc.ok()) co_return pc.error();
    co_return network::PacketConnPtr(*pc);
  }
  std::vector<dialer::Option> opts;
  if (!path->iface.empty()) opts.push_back(dialer::WithInterface(path->iface));
  auto d = dialer::NewDialer(std::move(opts));
  co_return co_await d.ListenPacket(ctx, network, "", m->AddrPort());
}

DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

// With no outbound and an empty name, Choose returns an empty path at once, whatever route is
// installed.
DialerPtr NewDirectDialer(resolver::ResolverPtr r) { return std::make_shared<DNSDialer>(std::move(r), nullptr, ""); }

}  // namespace core::dns
