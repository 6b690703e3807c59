// A packet connection whose writes run one at a time (for protocol
// connections whose writes are not safe from several tasks). Reads, Close,
// addresses and deadlines are not serialised. It cannot be bypassed for
// writing.
#pragma once

#include <memory>

#include "core/common/net/packet/packet.h"
#include "core/common/runtime/sync.h"

namespace core::packet {

class threadSafePacketConn : public packetConnForwarder<EnhancePacketConn> {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr pc)
      : packetConnForwarder(std::move(pc)), access_(std::make_shared<runtime::Mutex>()) {}
  awaitable<WaitReadFromResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override;
  bool ReaderReplaceable() const override { return true; }

 protected:
  std::shared_ptr<runtime::Mutex> access_;  // the write lock
};

// Also addressed: WritePacket shares the write lock with WriteTo; ReadPacket
// goes to the given connection itself.
class threadSafeSingPacketConn final : public threadSafePacketConn, public network::AddrPacketConn {
 public:
  threadSafeSingPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<network::AddrPacketConn> sing)
      : threadSafePacketConn(std::move(pc)), singPacketConn_(std::move(sing)) {}
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override { return singPacketConn_->ReadPacket(b); }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr dest) override;

 private:
  std::shared_ptr<network::AddrPacketConn> singPacketConn_;
};

EnhancePacketConnPtr NewThreadSafePacketConn(network::PacketConnPtr packetConn);

}  // namespace core::packet
