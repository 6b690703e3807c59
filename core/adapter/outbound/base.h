// The outbound base: identity and default answers shared by every outbound,
// its socket-dialer options, and the wrapper that makes every connection an
// outbound returns carry its chain of outbound and provider names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/structure/structure.h"
#include "core/common/utils/utils.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/adapters.h"
#include "core/constant/dns.h"
#include "core/constant/listener.h"

namespace core::outbound {

using network::awaitable;

// "no support": the dial operations of an outbound that has none.
extern const Error ErrNoSupport;

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer;
};

class Base : public constant::ProxyAdapter {
 public:
  explicit Base(BaseOption opt, bool zeroID = false);

  std::string Name() const override { return opt_.Name; }
  std::string Id() const { return id_.String(); }
  constant::AdapterType Type() const override { return opt_.Type; }
  std::string Addr() const override { return opt_.Addr; }
  bool SupportUDP() const override { return opt_.UDP; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyInfo ProxyInfo() const override;
  // {"type": the kind's text, "id": Id()}
  Result<std::string> MarshalJSON() const override;
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  Error Close() override { return Error(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;

  // Resolves the flow's host into its destination address (by the ip-version
  // policy) when it has none; "can't resolve ip: %w" on failure.
  awaitable<Error> ResolveUDP(Context ctx, constant::MetadataPtr metadata) const;

  // Interface, routing mark, address-family policy, TFO, MPTCP, in that order,
  // each only when set.
  std::vector<dialer::Option> DialOptions() const;
  const BaseOption& Options() const { return opt_; }

 private:
  BaseOption opt_;
  utils::UUID id_;
};

// The keys every outbound's options begin with ("tfo", "mptcp",
// "interface-name", "routing-mark", "ip-version", "dialer-proxy"), and the two
// filled by the builder: the tunnel for "dialer-proxy" and the provider name.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
  constant::InboundHandlerPtr TunnelForAPI;
  std::string ProviderName;

  // How the outbound reaches its server: through the proxy named by
  // "dialer-proxy" (looked up at every dial, connections counted; the options
  // are not used then), else the socket dialer with the options.
  std::shared_ptr<constant::Dialer> NewDialer(std::vector<dialer::Option> options) const;
  constant::InboundHandlerPtr NewTunnel() const { return TunnelForAPI; }

  // The tunnel and the provider name are given by the builder, never read from a map.
  static constexpr std::string_view kTypeName = "outbound.BasicOption";
  static void DescribeFields(structure::FieldList<BasicOption>& f) {
    f.Add("TFO", R"(proxy:"tfo,omitempty")", &BasicOption::TFO);
    f.Add("MPTCP", R"(proxy:"mptcp,omitempty")", &BasicOption::MPTCP);
    f.Add("Interface", R"(proxy:"interface-name,omitempty")", &BasicOption::Interface);
    f.Add("RoutingMark", R"(proxy:"routing-mark,omitempty")", &BasicOption::RoutingMark);
    f.Add("IPVersion", R"(proxy:"ip-version,omitempty")", &BasicOption::IPVersion);
    f.Add("DialerProxy", R"(proxy:"dialer-proxy,omitempty")", &BasicOption::DialerProxy);
  }
};

// The connections of NewConn and newPacketConn take references
// (network::Object::AddRef): they hold the outbound that made them, so that an
// outbound dropped from every table still serves its open connections.

// Wraps a stream an outbound made, with the chain started at that outbound.
constant::ConnPtr NewConn(network::ConnPtr conn, const constant::ProxyAdapter& adapter);

// Wraps a packet flow an outbound made; ResolveUDP goes to the outbound's own.
using ResolveUDPFunc = std::function<awaitable<Error>(Context, constant::MetadataPtr)>;
constant::PacketConnPtr newPacketConn(network::PacketConnPtr pc, const constant::ProxyAdapter& adapter,
                                      ResolveUDPFunc resolveUDP);

// One address of the host by the ip-version policy: IPv4 only, IPv6 only,
// IPv6 first (ipv6-prefer), else IPv4 first.
awaitable<Result<netip::Addr>> resolveIPWithResolver(Context ctx, std::string host, constant::DNSPrefer prefer,
                                                     dialer::ResolverPtr resolver);

// The destination in the SOCKS address form; a host longer than 255 bytes
// cannot be written and fails with "domain too long".
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata);

}  // namespace core::outbound
