// The UDP side of the tunnel: datagrams are grouped into flows by the client
// address they came from. The first datagram of a flow creates its packet
// sender in the NAT table, chooses an outbound once and opens a packet
// connection through it; later datagrams queue to the same sender. Replies are
// written back to the client from the address the client sent to.
//
// Nothing here ever waits on the receiving listener's behalf: the worker queues
// (64 each) and a flow's sender queue (128) drop datagrams when full.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/common/netip/netip.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"

namespace core::tunnel {

using network::awaitable;

// A flow ends when its outbound stays silent this long.
inline constexpr std::chrono::seconds UDPTimeout{60};
// Entries per worker queue and per flow sender.
inline constexpr size_t UDPWorkerQueueSize = 64;
inline constexpr size_t UDPSenderQueueSize = 128;
// All dial attempts of one flow's set-up share this time.
inline constexpr std::chrono::seconds UDPDialTimeout{5};

// The number of worker queues for a machine with this many logical processors
// (at least 4).
size_t UDPQueueCount(size_t processors);

// The sending side of one flow: a bounded queue drained by Process, and the
// mapping between the destinations the client addressed and the addresses the
// datagrams were actually sent to (so replies can be given back their
// requested source).
class packetSender final : public constant::PacketSender {  // NOLINT: the system's name
 public:
  packetSender();
  ~packetSender() override;

  void AddMapping(const constant::Metadata& originMetadata, const constant::Metadata& metadata) override;
  void Close() override;
  awaitable<Error> DoSniff(constant::MetadataPtr metadata) override;
  awaitable<void> Process(constant::PacketConnPtr packetConn, constant::WriteBackProxyPtr writeBack) override;
  netip::Addr RestoreReadFrom(const netip::Addr& addr) const override;
  awaitable<void> Send(constant::PacketAdapterPtr packet) override;

  // Queues without waiting: false (and the datagram dropped) when the queue is
  // full or the flow has stopped.
  bool TrySend(constant::PacketAdapterPtr packet);
  // The flow's context; it ends when the sender is closed.
  const Context& Ctx() const { return ctx_; }
  // When a datagram last went out (nanoseconds of the process clock's
  // monotonic time). Each send moves the flow's end to UDPTimeout after it.
  using SendTime = std::atomic<int64_t>;
  const std::shared_ptr<SendTime>& LastSend() const { return lastSend_; }

 private:
  awaitable<void> processPacket(constant::PacketConnPtr conn, constant::PacketAdapterPtr packet);
  awaitable<Error> handleUDPToRemote(constant::PacketConnPtr conn, constant::PacketAdapterPtr packet,
                                     netip::AddrPort target);
  void dropAll();

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<runtime::Channel<constant::PacketAdapterPtr>> ch_;
  std::shared_ptr<SendTime> lastSend_ = std::make_shared<SendTime>(0);
  mutable std::shared_mutex mappingMutex_;
  std::map<std::string, netip::Addr> originToTarget_;
  std::map<netip::Addr, netip::Addr> targetToOrigin_;
  // The address object of the last target, reused while the target stays the
  // same (only the Process task touches it).
  netip::AddrPort lastTarget_;
  network::AddrPtr lastTargetAddr_;
};

std::shared_ptr<packetSender> newPacketSender();

}  // namespace core::tunnel
