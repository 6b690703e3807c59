// The system socket layer under the dialer and the listeners: the settings of
// one outgoing socket (Dialer) and of a listening one (ListenConfig), each
// with a control hook that runs on the raw socket after it is created and
// before it connects or binds.
//
//   sysnet::Dialer d;
//   sysnet::AddControl(d.Control, [](const std::string& network, const std::string& address,
//                                    sockopt::RawConn& c) -> Error { ... });
//   Result<network::ConnPtr> c = co_await d.DialContext(ctx, "tcp", "127.0.0.1:80");
//
// Networks are "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; addresses are
// "ip:port" (names are resolved above this layer). The hook sees the network
// with its family digit ("tcp4" for an IPv4 socket).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/sockopt/sockopt.h"

namespace core::sysnet {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A hook on the raw socket: (network with family digit, address, raw access).
using ControlFunc = std::function<Error(const std::string& network, const std::string& address, sockopt::RawConn& c)>;

// Installs `next` after the hook already in `slot`: the earlier hook runs
// first and its failure stops the chain.
void AddControl(ControlFunc& slot, ControlFunc next);

// TCP keep-alive as the socket layer applies it. A zero Idle or Interval
// stands for 15 s; Count 0 keeps the system's count, -1 leaves the option unset.
struct KeepAliveConfig {
  bool Enable = false;
  clock::Duration Idle{};
  clock::Duration Interval{};
  int Count = 0;
};

inline constexpr clock::Duration kDefaultKeepAlive = std::chrono::seconds(15);

// Applies keep-alive to a TCP socket: period < 0 or a config not enabled turns
// it off; otherwise SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT.
Error ApplyKeepAlive(int fd, clock::Duration period, const KeepAliveConfig& cfg);

// Settings of one outgoing socket.
struct Dialer {
  // Local address to bind before connecting (a zero port: any).
  std::optional<netip::AddrPort> LocalAddr;
  ControlFunc Control;
  // Keep-alive period: 0 the default (15 s), < 0 off. KeepAliveConfig wins when enabled.
  clock::Duration KeepAlive{};
  KeepAliveConfig KeepAliveCfg;
  // Multipath TCP: IPPROTO_MPTCP, plain TCP where the kernel refuses it.
  bool MultipathTCP = false;
  // TCP_FASTOPEN_CONNECT: connect returns at once and the SYN carries the
  // first bytes written.
  bool FastOpen = false;

  // Opens a TCP stream or a connected UDP socket (a stream-shaped Conn whose
  // reads and writes are single datagrams). Ends with ctx.
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) const;
  // DialContext for an address already parsed; its text ("ip:port", as
  // AddressText writes it) is made only for the control hook and for errors.
  awaitable<Result<network::ConnPtr>> DialAddrPort(Context ctx, std::string network, netip::AddrPort address) const;
  // A TCP Fast Open connect (TCP_FASTOPEN_CONNECT): `first` travels in the
  // SYN when the server's cookie is known; returns once connected and `first`
  // is written.
  awaitable<Result<network::ConnPtr>> DialFastOpen(Context ctx, std::string network, std::string address,
                                                   std::vector<uint8_t> first) const;

 private:
  // `parsed`, when given, is the address to dial and `address` may be empty.
  awaitable<Result<network::ConnPtr>> Dial(Context ctx, std::string network, std::string address,
                                           std::optional<netip::AddrPort> parsed, bool fastOpen,
                                           std::vector<uint8_t> first) const;
};

// Settings of listening sockets.
struct ListenConfig {
  ControlFunc Control;
  clock::Duration KeepAlive{};
  KeepAliveConfig KeepAliveCfg;
  // Multipath TCP: unset leaves the system's choice (plain TCP here).
  std::optional<bool> MultipathTCP;
  // TCP_FASTOPEN queue length on TCP listeners; 0 leaves it off.
  int FastOpenQueue = 0;
  // For protocols whose client speaks first: the kernel holds a new
  // connection back from accept until its first bytes arrive (or, from a
  // client that sends nothing, about this many seconds), so an accepted
  // socket has its request to read at once. 0 accepts on the handshake.
  int DeferAcceptSeconds = 0;

  // A TCP listener; accepted sockets get the keep-alive settings.
  Result<network::ListenerPtr> Listen(Context ctx, std::string network, std::string address) const;
  // An unconnected UDP socket bound to the address.
  Result<network::PacketConnPtr> ListenPacket(Context ctx, std::string network, std::string address) const;
};

// The address family of a network for an address: AF_INET or AF_INET6, or an
// error naming the mismatch ("tcp4" with an IPv6 address). An empty address
// host (a wildcard bind) gives AF_INET6 for "tcp"/"udp".
struct Target {
  int family = 0;
  bool stream = true;
  std::string network;  // with the family digit
  std::optional<netip::AddrPort> addr;  // none for a wildcard host
  uint16_t port = 0;
};
Result<Target> ParseTarget(const std::string& network, const std::string& address);
// ParseTarget for an address already parsed (its IP must be valid).
Result<Target> TargetOf(const std::string& network, const netip::AddrPort& address);
// "ip:port" of an address, as the dialer hands it down ("[v6%zone]:port").
std::string AddressText(const netip::AddrPort& address);

// The text of an errno value as an error.
Error ErrnoError(int code);

}  // namespace core::sysnet
