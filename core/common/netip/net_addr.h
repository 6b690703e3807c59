// Network address objects: what a connection reports as its local or remote
// address. An object names its network and has a text form; some also carry an
// address and port, a host-name text, or an inner raw address, which callers
// look for through the optional facets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/common/netip/netip.h"

namespace core::netip {

class NetAddr {
 public:
  virtual ~NetAddr() = default;
  // "tcp", "udp", "unix", ...
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;

  // Optional facets; the defaults say "not offered".
  // The inner address that a wrapping address object stands for.
  virtual std::shared_ptr<const NetAddr> RawAddr() const { return nullptr; }
  // The address and port (the address invalid for a host-name address).
  virtual std::optional<AddrPort> GetAddrPort() const { return std::nullopt; }
  // The host text of a host-name address.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};
using NetAddrPtr = std::shared_ptr<const NetAddr>;

// An IP address with port for a given network ("tcp" or "udp"); the zone lives in
// the address. Text "1.2.3.4:80", "[fe80::1%eth0]:80", ":80" without an address.
class IPPortAddr : public NetAddr {
 public:
  IPPortAddr(std::string network, Addr ip, uint16_t port)
      : network_(std::move(network)), ip_(std::move(ip)), port_(port) {}
  std::string Network() const override { return network_; }
  std::string String() const override {
    return JoinHostPort(ip_.IsValid() ? ip_.String() : std::string(), std::to_string(port_));
  }
  std::optional<AddrPort> GetAddrPort() const override { return AddrPort(ip_, port_); }
  const Addr& IP() const { return ip_; }
  uint16_t Port() const { return port_; }

 private:
  std::string network_;
  Addr ip_;
  uint16_t port_;
};

inline std::shared_ptr<IPPortAddr> NewTCPAddr(Addr ip, uint16_t port) {
  return std::make_shared<IPPortAddr>("tcp", std::move(ip), port);
}
inline std::shared_ptr<IPPortAddr> NewUDPAddr(Addr ip, uint16_t port) {
  return std::make_shared<IPPortAddr>("udp", std::move(ip), port);
}

}  // namespace core::netip
