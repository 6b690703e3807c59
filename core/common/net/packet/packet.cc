/*
 * Picks a WaitReadFrom form for a packet connection and implements the generic and the addressed
 * one. Both read into a buffer and hand it out as a span plus a release function that owns the
 * memory. Without data the buffer is given back here and the release function stays null.
 */
#include "core/common/net/packet/packet.h"

namespace core::packet {

EnhancePacketConnPtr NewEnhancePacketConn(network::PacketConnPtr packetConn) {
  if (!packetConn) return nullptr;
  if (auto udp = network::ExactCastShared<network::UDPConn>(packetConn)) {
    return std::make_shared<enhanceUDPConn>(std::move(udp));
  }
  // Asked before the addressed form, so a connection that is both, such as enhanceSingPacketConn,
  // is returned as it is instead of being wrapped again.
  if (auto enhanced = AsEnhancePacketConn(packetConn)) return enhanced;
  if (packetConn->AsAddrPacketConn() != nullptr) {
    return std::make_shared<enhanceSingPacketConn>(std::move(packetConn));
  }
  return std::make_shared<enhancePacketConn>(std::move(packetConn));
}

awaitable<WaitReadFromResult> enhancePacketConn::WaitReadFrom() {
  network::PacketConnPtr pc = pc_;
  buf::Buffer b = buf::NewPacket();
  ReadFromResult r = co_await pc->ReadFrom(b.FreeBytes());
  WaitReadFromResult out;
  out.addr = std::move(r.addr);
  out.err = std::move(r.err);
  if (r.n > 0) {
    // The span is taken before the buffer moves into `put`, which from then on decides how long
    // the bytes live.
    out.data = b.Extend(r.n);
    out.put = PutFunc(std::move(b));
  }
  co_return out;
}

AddrPtr AddrOfSocksaddr(const network::Socksaddr& a) {
  if (a.IsFqdn()) return std::make_shared<network::SocksaddrAddr>(a);
  return a.UDPAddr();
}

// Both members are derived from pc_, not from the parameter, which the base constructor call has
// already moved from.
enhanceSingPacketConn::enhanceSingPacketConn(network::PacketConnPtr pc)
    : packetConnForwarder(std::move(pc)),
      sing_(network::AsAddrPacketConn(pc_)),
      packetReadWaiter_(network::CreatePacketReadWaiter(pc_.get())) {}

awaitable<WaitReadFromResult> enhanceSingPacketConn::WaitReadFrom() {
  std::shared_ptr<network::AddrPacketConn> sing = sing_;
  std::shared_ptr<network::PacketReadWaiter> waiter = packetReadWaiter_;
  buf::Buffer b;
  network::Socksaddr dest;
  Error err;
  if (waiter) {
    waiter->InitializeReadWaiter(network::ReadWaitOptions{});
    network::WaitPacketResult r = co_await waiter->WaitReadPacket();
    b = std::move(r.buffer);
    dest = std::move(r.destination);
    err = std::move(r.err);
  } else {
    b = buf::NewPacket();
    network::ReadPacketResult r = co_await sing->ReadPacket(b);
    dest = std::move(r.destination);
    err = std::move(r.err);
  }
  WaitReadFromResult out;
  // Converted before the error check, so a failed read still reports the address that came with
  // it.
  out.addr = AddrOfSocksaddr(dest);
  if (err) {
    b.Release();
    out.err = std::move(err);
    co_return out;
  }
  if (!b.IsNull() && !b.IsEmpty()) {
    out.data = b.Bytes();
    out.put = PutFunc(std::move(b));
  }
  co_return out;
}

}  // namespace core::packet
