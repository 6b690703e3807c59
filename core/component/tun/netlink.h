// The few rtnetlink requests the TUN device needs: link MTU and state,
// addresses, routes in a table of our own, policy rules, and the main table's
// default route. Each request waits for the kernel's acknowledgement (local and
// quick); errors carry the system's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"

namespace core::tun::netlink {

// A gsoMaxSize of 0 leaves the link's largest offloaded packet as it is.
Error SetLink(int ifindex, uint32_t mtu, bool up, uint32_t gsoMaxSize = 0);
Error AddAddress(int ifindex, const netip::Prefix& prefix);
Error AddRoute(uint32_t table, const netip::Prefix& prefix, int ifindex);
Error DeleteRoute(uint32_t table, const netip::Prefix& prefix, int ifindex);

// One policy rule; unset fields match everything.
struct Rule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;  // 254 is the main table
  std::optional<netip::Prefix> dst;
  std::optional<std::pair<uint32_t, uint32_t>> uidRange;
  std::optional<std::pair<uint16_t, uint16_t>> srcPortRange;
  std::optional<std::pair<uint16_t, uint16_t>> dstPortRange;
  std::string inInterface;
};
Error AddRule(const Rule& rule);
// Deletes every rule of the family with this priority pointing at `table`; returns
// how many went.
int DeleteRules(int family, uint32_t priority, uint32_t table);
// The (priority, table) pairs of the family's rules.
std::vector<std::pair<uint32_t, uint32_t>> ListRules(int family);

// The interface of the main table's best default route of the family (lowest
// metric), skipping `skipIfindex`; 0 when there is none.
int DefaultRouteInterface(int family, int skipIfindex);

}  // namespace core::tun::netlink
