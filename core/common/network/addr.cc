/*
 * Converts between Asio endpoints, address objects and Socksaddr, giving nullopt or null where no
 * usable IP is present.
 */
#include "core/common/network/addr.h"

namespace core::network {

AddrPtr MakeTCPAddr(const boost::asio::ip::tcp::endpoint& ep) {
  return netip::NewTCPAddr(netip::FromAsio(ep.address()), ep.port());
}

AddrPtr MakeUDPAddr(const boost::asio::ip::udp::endpoint& ep) {
  return netip::NewUDPAddr(netip::FromAsio(ep.address()), ep.port());
}

std::optional<netip::AddrPort> AddrPortOf(const Addr* a) {
  if (a == nullptr) return std::nullopt;
  auto ap = a->GetAddrPort();
  // A SocksaddrAddr returns a value even for a domain name, so the IP itself has to be checked.
  if (!ap || !ap->GetAddr().IsValid()) return std::nullopt;
  return ap;
}

std::optional<netip::AddrPort> SocketAddrPortOf(const Addr* a) {
  if (a == nullptr || a->RawAddr() != nullptr) return std::nullopt;
  auto ap = AddrPortOf(a);
  if (!ap || ap->Port() == 0) return std::nullopt;
  return ap;
}

std::string Socksaddr::String() const {
  if (addr.IsValid()) return netip::JoinHostPort(addr.Unmap().String(), std::to_string(port));
  return netip::JoinHostPort(fqdn, std::to_string(port));
}

AddrPtr Socksaddr::UDPAddr() const {
  if (!addr.IsValid()) return nullptr;
  return netip::NewUDPAddr(addr, port);
}

}  // namespace core::network
