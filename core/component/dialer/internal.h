// The dialer's internal steps, shared by its files and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/component/dialer/dialer.h"

namespace core::dialer {

// The head start of the preferred family, and the period of the race's tick.
inline constexpr clock::Duration kDualStackHeadStart = std::chrono::milliseconds(300);

// Results the racing dials have handed over (for tests that must order them).
extern std::atomic<uint64_t> raceDeliveries;

struct ParsedAddr {
  AddrList ips;
  std::string port;
};

awaitable<Result<ParsedAddr>> parseAddr(Context ctx, std::string network, std::string address, ResolverPtr r);
Result<uint16_t> ParsePort(const std::string& port);
// The interface of a dial: the option's, else the default, else the finder's answer.
std::string outgoingInterface(const option& opt, const netip::Addr& destination);

awaitable<Result<network::ConnPtr>> dialContext(Context ctx, std::string network, netip::Addr ip, uint16_t port,
                                                option opt);
awaitable<Result<network::ConnPtr>> serialDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                      option opt);
awaitable<Result<network::ConnPtr>> parallelDialContext(Context ctx, std::string network, AddrList ips, uint16_t port,
                                                        option opt);

// Routing marks are not supported here: the first non-zero mark logs a warning, once.
void printMarkWarn();
void bindMarkToDialer(int32_t mark, sysnet::Dialer& d, const std::string& network, const netip::Addr& destination);

// Interface binding (bind.cc). The hook binds by index unless the address
// being connected or bound is an IP that is not global unicast.
sysnet::ControlFunc bindControl(int ifaceIndex, netip::AddrPort destination);
Error bindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                        const netip::Addr& destination);
Error fallbackBindIfaceToDialer(const std::string& ifaceName, sysnet::Dialer& d, const std::string& network,
                                const netip::Addr& destination);
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const netip::AddrPort& rAddrPort);
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sysnet::ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const netip::AddrPort& rAddrPort);

// TCP Fast Open (tfo.cc).
bool TfoAvailable();
// Tests: forces the availability decision (nullopt: back to the system's).
void SetTfoAvailableForTest(std::optional<bool> available);
network::ConnPtr dialTFO(Context ctx, std::string network, std::string address, sysnet::Dialer d);

}  // namespace core::dialer
