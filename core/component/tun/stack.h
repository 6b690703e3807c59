// The network stacks over a TUN device. The "system" stack lets the kernel do
// TCP: a stream's packets are rewritten (NAT by the original address pair) to a
// kernel listener on the device's own address and back, and each accepted
// socket goes to the handler with its original destination. UDP datagrams and
// ICMP echo requests are parsed here; replies are built from the original
// destination. The user-space stacks ("gvisor", "mixed") are in user_stack.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/component/tun/device.h"

namespace core::tun {

// Writes UDP replies of one flow into the device, each as coming from `from`.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error WritePacket(std::span<const uint8_t> payload, const netip::AddrPort& from) = 0;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

enum class ICMPAction { kLocal, kDirect, kDrop };

// Opens and binds the socket of a direct ICMP route (the fd of a fresh ping or
// raw socket, and the destination); an error fails the route.
using ICMPControl = std::function<Error(int fd, const netip::Addr& destination)>;

// What the stack calls, from its own tasks.
class Handler {
 public:
  virtual ~Handler() = default;
  // One TCP stream; the handler owns it from here.
  virtual void NewConnection(network::ConnPtr conn, netip::AddrPort source, netip::AddrPort destination) = 0;
  // One UDP datagram; replies go through the writer.
  virtual void NewPacket(netip::AddrPort source, netip::AddrPort destination, std::vector<uint8_t> payload,
                         PacketWriterPtr writer) = 0;
  // Whether an echo request is answered here, routed directly or dropped; for
  // kDirect, `control` may be set to bind the route's socket.
  virtual ICMPAction PrepareICMP(const netip::Addr& source, const netip::Addr& destination, ICMPControl& control) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct StackOptions {
  DevicePtr Device;
  std::vector<netip::Prefix> Inet4Address, Inet6Address;
  uint32_t MTU = 9000;
  // With an offloading device, the largest packet the own stack writes whole.
  uint32_t GSOMaxSize = 65536;
  clock::Duration UDPTimeout = std::chrono::seconds(300);
  bool EndpointIndependentNat = false;
  HandlerPtr Handler;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // Handles one packet as the read loop does with what the device gave (the
  // bytes may be changed in place); for tests and the fuzzer.
  virtual void HandlePacket(std::span<uint8_t> packet) = 0;
  // The same for a packet read from the device's queue `queue`: what answers it
  // is written on that queue.
  virtual void HandlePacketOn(size_t queue, std::span<uint8_t> packet) {
    (void)queue;
    HandlePacket(packet);
  }
};
using StackPtr = std::shared_ptr<Stack>;

// "system", "gvisor" or "mixed"; any other name fails with a clear error.
Result<StackPtr> NewStack(const std::string& name, StackOptions options);

// The most NAT entries (TCP streams) and direct ICMP flows kept at once.
inline constexpr size_t kMaxNatEntries = 16384;
inline constexpr size_t kMaxICMPFlows = 1024;

}  // namespace core::tun
