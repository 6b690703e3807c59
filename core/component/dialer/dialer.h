// The socket dialer: every outgoing socket of the core. DialContext resolves
// the host, applies the per-call options and the process-wide settings, races
// the address families (the preferred one gets a 300 ms head start) and the
// addresses within a family, and reports a failure as the joined errors of
// all attempts, one per line.
//
//   auto d = dialer::NewDialer({dialer::WithInterface("eth0"), dialer::WithPreferIPv6()});
//   Result<network::ConnPtr> c = co_await d.DialContext(ctx, "tcp", "example.org:443");
//   Result<network::ConnPtr> c2 = co_await dialer::DialContext(ctx, "tcp", "127.0.0.1:80", {});
//
// Name resolution goes through the resolver front (resolver_front.h), which the
// DNS layer installs; until then IP literals and the system's lookup answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/sysnet/sysnet.h"
#include "core/component/dialer/resolver_front.h"
#include "core/constant/adapters.h"

namespace core::dialer {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Performs the connect step of a single-address dial.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A plain function used as a NetDialer.
class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<awaitable<Result<network::ConnPtr>>(Context, std::string, std::string)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn fn_;
};

// The system socket dialer as a NetDialer. Given as the net dialer option, its
// settings are the starting point of the dial (the dialer's own steps still apply).
class SystemNetDialer final : public NetDialer {
 public:
  SystemNetDialer() = default;
  explicit SystemNetDialer(sysnet::Dialer settings) : Settings(std::move(settings)) {}
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return Settings.DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  sysnet::Dialer Settings;
};

// Names the outgoing interface for a destination ("" = no answer).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::Addr& ip) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The dial settings of one call.
struct option {  // NOLINT: the system's name
  std::string interfaceName;  // "" = the process-wide default interface
  bool fallbackBind = false;  // bind to the interface's address, not by index
  bool addrReuse = false;     // address reuse on ListenPacket sockets
  int32_t routingMark = 0;    // 0 = the process-wide default mark
  int network = 0;            // 0 both families, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;             // 0 none, 4 prefer IPv4, 6 prefer IPv6
  bool tfo = false;
  bool mpTcp = false;
  ResolverPtr resolver;  // none = the process-wide proxy-server resolver
  NetDialerPtr netDialer;
};

// Changes an option record in place; applied in the order given.
using Option = std::function<void(option&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool fallback);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int mark);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
Option WithResolver(ResolverPtr resolver);
Option WithNetDialer(NetDialerPtr netDialer);
// Replaces the whole record with a copy of `opt`.
Option WithOption(option opt);
Option WithOptions(std::vector<Option> options);

// Connects to "host:port" over "tcp", "udp", "tcp4", "tcp6", "udp4" or "udp6".
awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                std::vector<Option> options = {});
// Opens an unconnected UDP socket on `address` ("" = any) that will talk to
// rAddrPort (which may be invalid).
awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                       netip::AddrPort rAddrPort, std::vector<Option> options = {});

// A dialer with stored options; implements the core's Dialer interface.
class Dialer final : public constant::Dialer {
 public:
  option Opt;
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort) override;
};

Dialer NewDialer(std::vector<Option> options = {});

// Process-wide settings, each read and replaced atomically; a change takes
// effect from the next dial.
void SetDefaultInterface(std::string name);
std::string GetDefaultInterface();
void SetDefaultInterfaceFinder(InterfaceFinderPtr finder);
InterfaceFinderPtr GetDefaultInterfaceFinder();
// Installs `finder` only while the slot still holds `expected` (the same
// object, or empty for null), so that one owner never replaces or removes
// another's; true when it did.
bool CompareAndSwapDefaultInterfaceFinder(const InterfaceFinderPtr& expected, InterfaceFinderPtr finder);
void SetDefaultRoutingMark(int32_t mark);
int32_t GetDefaultRoutingMark();
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();

// The hook for the TUN inbound's ICMP sockets towards `destination`: binds the
// default (or found) interface.
sysnet::ControlFunc ICMPControl(netip::Addr destination);

// "no ip address", "invalided network stack".
extern const Error ErrNoIPAddress;
extern const Error ErrInvalidNetworkStack;

}  // namespace core::dialer
