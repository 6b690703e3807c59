// The services of the core process, built once by the process entry and handed to
// their users: the parse's constructors and the configuration side get them by
// constructor; the process-wide calls that other packages make (the default
// tunnel, the dialer's and the tunnel's resolver front, the process finder, the
// DNS dialer's route through the tunnel) are thin reads of what is installed here.
#pragma once

#include <memory>

#include "core/common/errors/errors.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/component/dialer/resolver_front.h"
#include "core/dns/dialer.h"
#include "core/tunnel/services.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

struct Services {
  // The dispatcher every inbound, port forward and in-process connection goes to.
  tunnel::TunnelPtr Tunnel;
  // How the socket dialer resolves names: static hosts, the configured resolvers,
  // the system's only when none is usable.
  constant::DialerResolverPtr DialerResolver;
  // What the tunnel asks of the resolver layer: host mapping, fake addresses,
  // static hosts and the core resolver.
  constant::ResolverFrontPtr TunnelResolver;
  // The process lookup of this platform.
  tunnel::ProcessFinderPtr ProcessFinder;
  // The tunnel as nameserver clients that go through an outbound or the rules reach it.
  std::shared_ptr<dns::DNSDialerRoute> DNSDialerRoute;
  // The registry of tracked connections.
  statistic::Manager* Registry = nullptr;
  // "cache.db" in the home folder, opened on its first use: group choices, fake-IP
  // mappings, download validators, subscription figures, dashboard storage.
  cachefile::CacheFilePtr Cache;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The core's own services, each built once.
ServicesPtr BuildServices();

// "missing service: <name>" for the first service that is not there.
Error CheckServices(const Services& s);

// Checks the services, then makes them the process's: the parse's constructors
// and the process-wide slots the other packages read. Once per process; a second
// call changes nothing.
Error InstallServices(const ServicesPtr& s);

// What must reach the disk before the process ends: the fake-IP pools' positions,
// then every queued write of the cache file.
void FlushPersistentState();

}  // namespace core::main
