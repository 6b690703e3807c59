// The TUN device: a /dev/net/tun interface with its addresses, MTU and, with
// automatic routes, a routing table and policy rules of its own. The device
// reads and writes whole IP packets. `Device` is the seam: the stack works on
// any implementation (tests use an in-memory one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tun/netlink.h"

namespace core::tun {

struct Options {
  std::string Name;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  uint32_t MTU = 9000;
  bool GSO = false;
  uint32_t GSOMaxSize = 65536;
  bool AutoRoute = false;
  uint32_t IPRoute2TableIndex = 2022;
  uint32_t IPRoute2RuleIndex = 9000;
  std::vector<netip::Prefix> Inet4RouteAddress, Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<std::pair<uint32_t, uint32_t>> IncludeUID, ExcludeUID;
  std::vector<std::pair<uint16_t, uint16_t>> ExcludeSrcPort, ExcludeDstPort;
  int FileDescriptor = 0;
  // Queues of the device: above one it is a multi-queue device whose queues
  // each get a descriptor (and a reader) of their own. The kernel keeps each
  // flow on one queue (by its hash, and by the queue its packets were last
  // written to).
  uint32_t Queues = 1;
};

class Device {
 public:
  virtual ~Device() = default;
  // The next packet; fails once the device is closed.
  virtual network::awaitable<Result<size_t>> Read(std::span<uint8_t> p) = 0;
  // Writes one packet into the system.
  virtual Error Write(std::span<const uint8_t> p) = 0;
  // Removes the routes and rules it added and closes the device.
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual int Index() const = 0;
  // With segmentation offload ("gso") every packet read or written starts with a
  // virtio-net header of kVnetHeaderSize bytes: a read may then carry a TCP
  // segment of up to 64 KiB whose checksum is still to be completed.
  virtual bool VnetHeader() const { return false; }
  // A multi-queue device's queues: each reads and writes on its own; Read and
  // Write use the first. A packet written on the queue a flow's packet was read
  // from keeps the flow's packets on that queue.
  virtual size_t QueueCount() const { return 1; }
  virtual network::awaitable<Result<size_t>> ReadQueue(size_t /*queue*/, std::span<uint8_t> p) { return Read(p); }
  virtual Error WriteQueue(size_t /*queue*/, std::span<const uint8_t> p) { return Write(p); }
  // Where a queue's reader is best run (the context its descriptor waits on);
  // empty when it does not matter.
  virtual std::optional<runtime::Executor> QueueExecutor(size_t /*queue*/) const { return std::nullopt; }
};

// The virtio-net header of an offloading device (struct virtio_net_hdr) and its
// flag for a checksum left partial: the field holds the pseudo-header's sum only.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsChecksum = 1;
using DevicePtr = std::shared_ptr<Device>;

// Creates the Linux device from the options. A non-zero file descriptor is
// refused at once ("invalid argument"): this build opens its own device.
Result<DevicePtr> Open(const Options& options);

// The policy rules automatic routes add for a family, in the order they are
// added: the exclusions (to the main table, at the rule index) first, then the
// includes (to the device's table, at the rule index plus one).
std::vector<netlink::Rule> PlanRules(const Options& options, int family);

// Removes the rules a previous run with these indexes left behind (a core that
// was killed); returns how many went.
int RemoveStaleRules(uint32_t tableIndex, uint32_t ruleIndex);

}  // namespace core::tun
