// A packet connection that keeps an owner object alive: the owner stays alive
// at least as long as the wrapper and throughout every operation on it.
#pragma once

#include <memory>

#include "core/common/net/packet/packet.h"

namespace core::packet {

using Ref = std::shared_ptr<const void>;

class refPacketConn : public packetConnForwarder<EnhancePacketConn> {
 public:
  refPacketConn(EnhancePacketConnPtr pc, Ref ref) : packetConnForwarder(std::move(pc)), ref_(std::move(ref)) {}
  awaitable<WaitReadFromResult> WaitReadFrom() override;
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const Ref& Owner() const { return ref_; }

 protected:
  Ref ref_;
};

// Also addressed: ReadPacket and WritePacket go to the given connection itself.
class refSingPacketConn final : public refPacketConn, public network::AddrPacketConn {
 public:
  refSingPacketConn(EnhancePacketConnPtr pc, Ref ref, std::shared_ptr<network::AddrPacketConn> sing)
      : refPacketConn(std::move(pc), std::move(ref)), singPacketConn_(std::move(sing)) {}
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override;
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr dest) override;

 private:
  std::shared_ptr<network::AddrPacketConn> singPacketConn_;
};

EnhancePacketConnPtr NewRefPacketConn(network::PacketConnPtr packetConn, Ref ref);

}  // namespace core::packet
