// Packet connections as the rest of the core uses them: the enhanced read
// form, owner-holding and write-serialising wrappers, and a packet connection
// bound to one remote address that reads and writes like a stream.
#pragma once

#include <memory>

#include "core/common/net/packet/packet.h"
#include "core/common/net/packet/ref.h"
#include "core/common/net/packet/thread_safe.h"
#include "core/common/network/conn.h"

namespace core::net {

using packet::EnhancePacketConn;
using packet::EnhancePacketConnPtr;
using packet::NewEnhancePacketConn;
using packet::NewRefPacketConn;
using packet::NewThreadSafePacketConn;

struct WaitReadResult {
  std::span<uint8_t> data;
  packet::PutFunc put;
  Error err;
};

// Read takes a datagram from any source; Write sends to the bound address.
class bindPacketConn final : public network::Conn, public packet::EnhancePacketConn {
 public:
  bindPacketConn(packet::EnhancePacketConnPtr pc, network::AddrPtr rAddr) : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<WaitReadResult> WaitRead();
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  network::AddrPtr RemoteAddr() const override { return rAddr_; }
  // The wrapped connection's address, or 0.0.0.0:0 (udp) when it has none.
  network::AddrPtr LocalAddr() const override;

  network::awaitable<packet::WaitReadFromResult> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    return pc_->WriteTo(p, std::move(addr));
  }
  Error Close() override { return pc_->Close(); }
  Error SetDeadline(network::Time t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return pc_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return pc_; }

 private:
  packet::EnhancePacketConnPtr pc_;
  network::AddrPtr rAddr_;
};

std::shared_ptr<bindPacketConn> NewBindPacketConn(network::PacketConnPtr packetConn, network::AddrPtr remote);

}  // namespace core::net
