// Network addresses as connections report them: an address object with a
// network name and a text form (TCP and UDP addresses carry IP, port and zone),
// and the socket address of addressed packet connections, which holds either
// an IP or a domain name, with a port.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::network {

using IPAddress = boost::asio::ip::address;

class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};
using AddrPtr = std::shared_ptr<const Addr>;

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" / "[host]:port"; false on a malformed text.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

// The text of an IP: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 otherwise.
std::string IPString(const IPAddress& ip);
// The IPv4 form of an IPv4 or IPv4-mapped address, if it has one.
std::optional<boost::asio::ip::address_v4> As4(const IPAddress& ip);

// A TCP or UDP address; the IP may be absent (":53").
class IPPortAddr : public Addr {
 public:
  IPPortAddr(std::optional<IPAddress> ip, uint16_t port, std::string zone = {})
      : ip_(std::move(ip)), port_(port), zone_(std::move(zone)) {}
  const std::optional<IPAddress>& IP() const { return ip_; }
  uint16_t Port() const { return port_; }
  const std::string& Zone() const { return zone_; }
  std::string String() const override;

 private:
  std::optional<IPAddress> ip_;
  uint16_t port_;
  std::string zone_;
};

class TCPAddr final : public IPPortAddr {
 public:
  using IPPortAddr::IPPortAddr;
  std::string Network() const override { return "tcp"; }
};

class UDPAddr final : public IPPortAddr {
 public:
  using IPPortAddr::IPPortAddr;
  std::string Network() const override { return "udp"; }
};

AddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& ep);
AddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& ep);
std::shared_ptr<const UDPAddr> NewUDPAddr(std::optional<IPAddress> ip, uint16_t port, std::string zone = {});

// Address of an addressed packet connection: an IP or a domain name, and a port.
struct Socksaddr {
  std::optional<IPAddress> addr;
  std::string fqdn;
  uint16_t port = 0;

  bool IsIP() const { return addr.has_value(); }
  bool IsFqdn() const { return !addr && !fqdn.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  std::string String() const;
  AddrPtr UDPAddr() const;  // only for IPs; null otherwise
  static Socksaddr FromEndpoint(const boost::asio::ip::udp::endpoint& ep);
  friend bool operator==(const Socksaddr&, const Socksaddr&) = default;
};

// A Socksaddr seen as an address object (network "udp").
class SocksaddrAddr final : public Addr {
 public:
  explicit SocksaddrAddr(Socksaddr a) : a_(std::move(a)) {}
  const Socksaddr& Value() const { return a_; }
  std::string Network() const override { return "udp"; }
  std::string String() const override { return a_.String(); }

 private:
  Socksaddr a_;
};

}  // namespace core::network
