// Tying a socket to an interface. By index, the control hook sets
// SO_BINDTOIFINDEX (IP_UNICAST_IF does not steer TCP on Linux); destinations
// that are not global unicast (loopback, link-local, multicast, ...) stay
// unbound. The fallback binds the socket to one of the interface's addresses.
#include <sys/socket.h>

#include "core/component/dialer/internal.h"
#include "core/component/iface/iface.h"

#ifndef SO_BINDTOIFINDEX
// Used when the system headers lack the constant; the number has to be the one the kernel knows.
#define SO_BINDTOIFINDEX 62
#endif

namespace core::dialer {

namespace {

// Carries the errno of setsockopt out of the callback, which has no return value of its own. The
// callback's error is returned ahead of Control's.
Error SetIfIndex(sockopt::RawConn& c, int index) {
  Error err;
  Error ctl = c.Control([&](int fd) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) err = sysnet::ErrnoError(errno);
  });
  if (err) return err;
  return ctl;
}

// A failed split and an unreadable port give the same nullopt, which the caller turns into port 0.
std::optional<uint16_t> PortOf(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return std::nullopt;
  auto p = ParsePort(hp->port);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

sysnet::ControlFunc bindControl(int ifaceIndex, netip::AddrPort destination) {
  // Both values are captured by copy because the hook runs after bindControl has returned.
  return [ifaceIndex, destination](const std::string& network, const std::string& address,
                                   sockopt::RawConn& c) -> Error {
    auto ap = netip::ParseAddrPort(address);
    if (ap && !ap->GetAddr().IsGlobalUnicast()) return Error();  // stays unbound
    // One option binds both families here; its failure is reported under the
    // family the socket serves.
    Error err = SetIfIndex(c, ifaceIndex);
    if (!err) return Error();
    if (network == "ip4" || network == "tcp4" || network == "udp4") return Errorf("bind4: %w", err);
    if (network == "ip6" || network == "tcp6") return Errorf("bind6: %w", err);
    if (network == "udp6") {
      bool dualStack = !ap || ap->GetAddr().IsUnspecified();
      netip::Addr dst = destination.GetAddr().Unmap();
      // The text reads "bind6: X (bind4: X)", with the same cause X twice, since a single
      // setsockopt call stood for both families.
      if (dualStack && dst.Is4()) return Errorf("%w (%s)", Errorf("bind6: %w", err), Errorf("bind4: %w", err).Text());
      return Errorf("bind6: %w", err);
    }
    return Error();
  };
}

Error bindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                        const netip::Addr& destination) {
  (void)network;
  auto it = iface::ResolveInterface(ifaceName);
  if (!it) return it.error();
  // Port 0 is a filler: bindControl looks only at the address of its destination.
  sysnet::AddControl(d.Control, bindControl(it->Index, netip::AddrPort(destination, 0)));
  return Error();
}

Error fallbackBindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                                const netip::Addr& destination) {
  if (!destination.IsGlobalUnicast()) return Error();
  // Only the address is chosen here; a local port already set on the dialer is carried over.
  uint16_t port = d.LocalAddr ? d.LocalAddr->Port() : 0;
  auto local = iface::LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return local.error();
  d.LocalAddr = (*local)->GetAddrPort();
  return Error();
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const netip::AddrPort& rAddrPort) {
  (void)network;
  // The name is resolved now rather than in the hook, so an unknown interface fails before a
  // socket exists.
  auto it = iface::ResolveInterface(ifaceName);
  if (!it) return it.error();
  sysnet::AddControl(lc.Control, bindControl(it->Index, rAddrPort));
  // The address is returned unchanged because the hook does the binding.
  return address;
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const netip::AddrPort& rAddrPort) {
  (void)lc;
  (void)rAddrPort;  // the lookup is given no destination
  // An address such as ":5353" keeps its port and gets the interface's address as host; without a
  // readable port the lookup receives 0.
  uint16_t port = PortOf(address).value_or(0);
  auto local = iface::LookupLocalAddrFromIfaceName(ifaceName, network, netip::Addr(), port);
  if (!local) return local.error();
  // Here the binding lies in the returned string, so the caller must listen on it instead of the
  // address it passed in.
  return (*local)->String();
}

}  // namespace core::dialer
