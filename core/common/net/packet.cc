/*
 * Makes a packet connection usable like a stream tied to one remote address: reads drop the
 * sender, and writes add the bound address.
 */
#include "core/common/net/packet.h"

namespace core::net {

network::awaitable<network::IOResult> bindPacketConn::Read(std::span<uint8_t> p) {
  // The frame's own reference keeps the wrapped connection alive across the suspension, even if
  // this object goes away meanwhile.
  packet::EnhancePacketConnPtr pc = pc_;
  network::ReadFromResult r = co_await pc->ReadFrom(p);
  co_return network::IOResult{r.n, std::move(r.err)};
}

network::awaitable<WaitReadResult> bindPacketConn::WaitRead() {
  packet::EnhancePacketConnPtr pc = pc_;
  packet::WaitReadFromResult r = co_await pc->WaitReadFrom();
  co_return WaitReadResult{r.data, std::move(r.put), std::move(r.err)};
}

network::awaitable<network::IOResult> bindPacketConn::Write(std::span<const uint8_t> p) {
  packet::EnhancePacketConnPtr pc = pc_;
  network::AddrPtr to = rAddr_;
  network::IOResult r = co_await pc->WriteTo(p, std::move(to));
  co_return r;
}

network::AddrPtr bindPacketConn::LocalAddr() const {
  if (auto a = pc_->LocalAddr()) return a;
  return netip::NewUDPAddr(netip::Addr::IPv4Unspecified(), 0);
}

std::shared_ptr<bindPacketConn> NewBindPacketConn(network::PacketConnPtr packetConn, network::AddrPtr remote) {
  // Needs a non-null packetConn: for null the enhancing step gives null, which reads and writes
  // would dereference.
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(packetConn)), std::move(remote));
}

}  // namespace core::net
