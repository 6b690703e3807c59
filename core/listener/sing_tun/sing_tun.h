// The TUN inbound: a TUN device with its network stack, whose streams and
// datagrams go to the tunnel through the listener bridge, except DNS sent to a
// hijacked address, which the core's DNS service answers here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/tun/device.h"
#include "core/component/tun/monitor.h"
#include "core/component/tun/stack.h"
#include "core/config/config.h"
#include "core/constant/listener.h"
#include "core/listener/sing/sing.h"

namespace core::listener::sing_tun {

inline constexpr const char* kDefaultName = "Quorl";

// "a:b" texts as ranges of T (uint16_t ports or uint32_t user ids), appended to
// `ranges`. Bounds read in base 10 or with 0x, 0o, 0 or 0b and "_" between
// digits; a bound that does not fit T is refused.
template <class T>
Result<std::vector<std::pair<T, T>>> parseRange(std::vector<std::pair<T, T>> ranges,
                                                const std::vector<std::string>& texts);

// A name is kept; the empty name becomes the first free "tunN" of the system.
std::string CalculateInterfaceName(const std::string& name);
// The same over a given list of interface names.
std::string CalculateInterfaceName(const std::string& name, const std::vector<std::string>& existing);

// The TUN handler the stack calls.
class ListenerHandler final : public tun::Handler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  ListenerHandler(sing::ListenerHandlerPtr bridge, std::vector<netip::AddrPort> dnsAddrPorts,
                  std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6, bool disableICMPForwarding)
      : bridge_(std::move(bridge)), DnsAddrPorts(std::move(dnsAddrPorts)), Inet4Address(std::move(inet4)),
        Inet6Address(std::move(inet6)), DisableICMPForwarding(disableICMPForwarding) {}

  bool ShouldHijackDns(const netip::AddrPort& destination) const;
  bool skipPingForwardingByAddr(const netip::Addr& addr) const;  // NOLINT: the system's name

  void NewConnection(network::ConnPtr conn, netip::AddrPort source, netip::AddrPort destination) override;
  void NewPacket(netip::AddrPort source, netip::AddrPort destination, std::vector<uint8_t> payload,
                 tun::PacketWriterPtr writer) override;
  tun::ICMPAction PrepareICMP(const netip::Addr& source, const netip::Addr& destination,
                              tun::ICMPControl& control) override;

  const sing::ListenerHandlerPtr& Bridge() const { return bridge_; }
  // The same handler (hijack list, prefixes, ICMP switch) over a copy of the
  // bridge that names another inbound type.
  std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;

 private:
  sing::ListenerHandlerPtr bridge_;

 public:
  const std::vector<netip::AddrPort> DnsAddrPorts;
  const std::vector<netip::Prefix> Inet4Address;
  const std::vector<netip::Prefix> Inet6Address;
  const bool DisableICMPForwarding;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// Answers one hijacked datagram and writes the reply as coming from `from`
// (the queried address); a query that cannot be read gets nothing.
network::awaitable<void> relayDnsPacket(Context ctx, std::vector<uint8_t> query, tun::PacketWriterPtr writer,
                                        netip::AddrPort from);

// The operating-system pieces New uses; tests replace them.
struct Platform {
  std::function<Result<tun::DevicePtr>(const tun::Options&)> OpenDevice = tun::Open;
  std::function<Result<tun::StackPtr>(const std::string&, tun::StackOptions)> NewStack = tun::NewStack;
  std::function<tun::DefaultInterfaceMonitorPtr(std::function<int()>)> NewMonitor = tun::NewDefaultInterfaceMonitor;
};

class Listener;

// The package's interface finder: every answer comes from the shared interface
// table (core/component/iface). A name or index the table lacks but the system
// knows refreshes the table, at most three times, before "interface not found".
class defaultInterfaceFinder {  // NOLINT: the system's name
 public:
  // Whether the system has an interface of that name or index; tests replace them.
  std::function<bool(const std::string&)> SystemHasName;
  std::function<bool(int)> SystemHasIndex;

  defaultInterfaceFinder();
  // Resets the table and builds it at once.
  Error Update();
  // Every interface of the table, in no fixed order; empty when it cannot be built.
  std::vector<iface::Interface> Interfaces();
  Result<iface::Interface> ByName(const std::string& name);
  Result<iface::Interface> ByIndex(int index);
  // The interface that owns the address, else the one whose prefix holds it.
  Result<iface::Interface> ByAddr(const netip::Addr& addr);
};
// The one value the listener hands on.
defaultInterfaceFinder& DefaultInterfaceFinder();

// The dialer's finder while a listener with auto-detect-interface runs: the
// interface to bind the core's own sockets to, never the device itself.
class cDialerInterfaceFinder final : public dialer::InterfaceFinder {  // NOLINT: the system's name
 public:
  cDialerInterfaceFinder(std::string tunName, tun::DefaultInterfaceMonitorPtr monitor)
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const netip::Addr& ip) override;
  std::string DefaultInterfaceName(const netip::Addr& ip);

 private:
  std::string tunName_;
  tun::DefaultInterfaceMonitorPtr monitor_;
};

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(::core::config::Tun options, constant::InboundHandlerPtr tunnel,
                                               sing::Additions additions = {}, const Platform& platform = {});
  ~Listener() { Close(); }
  Error Close();
  ::core::config::Tun Config() const { return options_; }
  std::string Address() const { return addrStr_; }
  void OnReload();

  // The device's rtnetlink index, 0 before it exists.
  int DeviceIndex() const;

 private:
  std::mutex mu_;
  bool closed_ = false;
  ::core::config::Tun options_;
  ListenerHandlerPtr handler_;
  std::string tunName_;
  std::string addrStr_;
  tun::DevicePtr tunIf_;
  tun::StackPtr tunStack_;
  tun::DefaultInterfaceMonitorPtr defaultInterfaceMonitor_;
  std::shared_ptr<cDialerInterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace core::listener::sing_tun
