/*
 * Forwards packet reads and writes to a wrapped connection while holding a reference to an owner
 * object. NewRefPacketConn chooses the wrapper: a connection that is also addressed gets one
 * offering ReadPacket and WritePacket, and one that is not gets the plain form.
 */
#include "core/common/net/packet/ref.h"

namespace core::packet {

// Each operation keeps its own references, so neither the connection nor the
// owner can go away while it waits.
awaitable<WaitReadFromResult> refPacketConn::WaitReadFrom() {
  // Once both copies are in the coroutine frame the body no longer touches its own object, so the
  // wrapper may be destroyed during the wait.
  EnhancePacketConnPtr pc = pc_;
  Ref hold = ref_;
  WaitReadFromResult r = co_await pc->WaitReadFrom();
  co_return r;
}

// The references held here do not cover p: the caller must keep its storage alive until the read
// ends.
awaitable<ReadFromResult> refPacketConn::ReadFrom(std::span<uint8_t> p) {
  EnhancePacketConnPtr pc = pc_;
  Ref hold = ref_;
  ReadFromResult r = co_await pc->ReadFrom(p);
  co_return r;
}

awaitable<IOResult> refPacketConn::WriteTo(std::span<const uint8_t> p, AddrPtr addr) {
  EnhancePacketConnPtr pc = pc_;
  Ref hold = ref_;
  IOResult r = co_await pc->WriteTo(p, std::move(addr));
  co_return r;
}

awaitable<network::ReadPacketResult> refSingPacketConn::ReadPacket(buf::Buffer& b) {
  std::shared_ptr<network::AddrPacketConn> sing = singPacketConn_;
  Ref hold = ref_;
  network::ReadPacketResult r = co_await sing->ReadPacket(b);
  co_return r;
}

awaitable<Error> refSingPacketConn::WritePacket(buf::Buffer b, network::Socksaddr dest) {
  std::shared_ptr<network::AddrPacketConn> sing = singPacketConn_;
  Ref hold = ref_;
  Error e = co_await sing->WritePacket(std::move(b), std::move(dest));
  co_return e;
}

EnhancePacketConnPtr NewRefPacketConn(network::PacketConnPtr packetConn, Ref ref) {
  if (!packetConn) return nullptr;
  std::shared_ptr<network::AddrPacketConn> sing = network::AsAddrPacketConn(packetConn);
  EnhancePacketConnPtr enhanced = NewEnhancePacketConn(packetConn);
  if (sing) {
    return std::make_shared<refSingPacketConn>(std::move(enhanced), std::move(ref),
                                               std::move(sing));
  }
  return std::make_shared<refPacketConn>(std::move(enhanced), std::move(ref));
}

}  // namespace core::packet
