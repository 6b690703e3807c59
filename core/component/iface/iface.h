// The machine's network interfaces, cached: which interface has a name, which
// owns or routes an address, and which of an interface's addresses suits a
// destination. The table is rebuilt at most every 20 s (or after FlushCache);
// callers that arrive during a build share its result, an error included.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/net_addr.h"
#include "core/common/netip/netip.h"

namespace core::iface {

inline constexpr uint32_t FlagUp = 1;  // bit 0 of Flags

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<netip::Prefix> Addresses;

  // The prefix containing the destination, else the first one that is not
  // link-local; "addr not found" when the family has none.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};

Result<Interface> ResolveInterface(const std::string& name);
Result<Interface> ResolveInterfaceByAddr(const netip::Addr& addr);
// Whether the address belongs to an interface that is up.
Result<bool> IsLocalIp(const netip::Addr& addr);
Result<std::map<std::string, Interface>> Interfaces();
void FlushCache();

// A TCP or UDP address (by the network's prefix) on the named interface
// that suits the destination (which may be invalid).
Result<netip::NetAddrPtr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                       const netip::Addr& destination, uint16_t port);

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

// What the system reports, before it becomes the table. Addresses are raw
// bytes (4 or 16) with an optional mask (4 or 16 bytes).
struct RawAddress {
  enum Kind { kIP, kOther } kind = kIP;
  std::vector<uint8_t> ip;
  std::optional<std::vector<uint8_t>> mask;
};
struct RawInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  uint32_t flags = 0;
  // An error leaves the interface out of every table.
  Result<std::vector<RawAddress>> addresses = std::vector<RawAddress>{};
};

// The system's interface list (getifaddrs on Linux); tests install a fake.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::vector<RawInterface>> List() = 0;
};
// Installs a source (null: the system's) and flushes the cache.
void SetSource(std::shared_ptr<Source> source);

// The prefix of a raw address, or none when it is dropped.
std::optional<netip::Prefix> PrefixOf(const RawAddress& a);

}  // namespace core::iface
