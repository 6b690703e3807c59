// Addresses as connections report them. Address objects are those of netip
// (a network name and a text; TCP and UDP addresses carry IP and port). The
// socket address of addressed packet connections holds an IP or a domain
// name, with a port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/netip/net_addr.h"
#include "core/common/netip/netip.h"

namespace core::network {

using Addr = netip::NetAddr;
using AddrPtr = netip::NetAddrPtr;
using IPPortAddr = netip::IPPortAddr;

AddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& ep);
AddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& ep);

// The IP and port of a TCP/UDP address object with an IP.
std::optional<netip::AddrPort> AddrPortOf(const Addr* a);
// The IP and port of a plain socket address (one with nothing underneath, a
// port and an IP): read as it is, where anything else needs parsing.
std::optional<netip::AddrPort> SocketAddrPortOf(const Addr* a);

// Address of an addressed packet connection: an IP or a domain name, and a port.
struct Socksaddr {
  netip::Addr addr;  // invalid for a name
  std::string fqdn;
  uint16_t port = 0;

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !addr.IsValid() && !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  std::string String() const;
  // A UDP address object for an IP; null for a name.
  AddrPtr UDPAddr() const;
  static Socksaddr FromAddrPort(const netip::AddrPort& ap) { return {ap.GetAddr(), {}, ap.Port()}; }
  friend bool operator==(const Socksaddr&, const Socksaddr&) = default;
};

// A Socksaddr seen as an address object (network "udp").
class SocksaddrAddr final : public Addr {
 public:
  explicit SocksaddrAddr(Socksaddr a) : a_(std::move(a)) {}
  const Socksaddr& Value() const { return a_; }
  std::string Network() const override { return "udp"; }
  std::string String() const override { return a_.String(); }
  std::optional<netip::AddrPort> GetAddrPort() const override { return netip::AddrPort(a_.addr, a_.port); }
  std::optional<std::string> AddrString() const override {
    if (a_.IsFqdn()) return a_.fqdn;
    return std::nullopt;
  }

 private:
  Socksaddr a_;
};

}  // namespace core::network
