// What the tunnel needs of its neighbours, each behind a small interface: the
// resolver front (host mapping, fake addresses, static hosts, the core resolver),
// the process lookup and the sniffing dispatcher. The composition root (core/main)
// installs the core's own once at start; each is read atomically.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/net/bufio.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/roles.h"
#include "core/constant/sniffer/sniffer.h"

namespace core::tunnel {

using network::awaitable;

// The resolver layer's front and its static hosts entry (core/constant/roles.h).
using constant::ResolverFront;
using constant::ResolverFrontPtr;
using resolver::HostValue;
void SetResolverFront(ResolverFrontPtr front);
ResolverFrontPtr GetResolverFront();

struct ProcessInfo {
  uint32_t Uid = 0;
  std::string Path;
};
class ProcessFinder {
 public:
  virtual ~ProcessFinder() = default;
  // network: "tcp", "udp", "all" or "invalid".
  virtual awaitable<Result<ProcessInfo>> FindProcessName(std::string network, netip::Addr srcIP, uint16_t srcPort) = 0;
  // The same for a connection known to go to `to` (the inbound's local end),
  // which lets a finder ask for the one socket.
  virtual awaitable<Result<ProcessInfo>> FindProcessNameTo(std::string network, netip::Addr srcIP, uint16_t srcPort,
                                                           netip::AddrPort to) {
    (void)to;
    co_return co_await FindProcessName(std::move(network), srcIP, srcPort);
  }
  // The package name of the process when the platform has one.
  virtual Result<std::string> FindPackageName(const constant::Metadata& metadata) = 0;
};
using ProcessFinderPtr = std::shared_ptr<ProcessFinder>;
void SetProcessFinder(ProcessFinderPtr finder);
ProcessFinderPtr GetProcessFinder();

// "process lookup is not available": the error while no finder is installed.
extern const Error ErrNoProcessFinder;

// The sniffing dispatcher is the sniffer component's (core/component/sniffer
// implements it); the tunnel only calls it.
using SniffResult = sniffer::SniffResult;
using SniffDispatcher = sniffer::SniffDispatcher;
using SniffDispatcherPtr = sniffer::SniffDispatcherPtr;

}  // namespace core::tunnel
