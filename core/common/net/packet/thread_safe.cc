/*
 * Makes writes to a packet connection take turns: WriteTo and WritePacket both hold one shared
 * mutex until the inner write completes.
 */
#include "core/common/net/packet/thread_safe.h"

namespace core::packet {

awaitable<IOResult> threadSafePacketConn::WriteTo(std::span<const uint8_t> p, AddrPtr addr) {
  EnhancePacketConnPtr pc = pc_;
  std::shared_ptr<runtime::Mutex> access = access_;
  // Declared after access, so the guard unlocks before the mutex reference is dropped, even if the
  // wrapper is already gone.
  runtime::MutexGuard guard = co_await access->ScopedLock();
  IOResult r = co_await pc->WriteTo(p, std::move(addr));
  co_return r;
}

awaitable<Error> threadSafeSingPacketConn::WritePacket(buf::Buffer b, network::Socksaddr dest) {
  std::shared_ptr<network::AddrPacketConn> sing = singPacketConn_;
  std::shared_ptr<runtime::Mutex> access = access_;
  runtime::MutexGuard guard = co_await access->ScopedLock();
  Error e = co_await sing->WritePacket(std::move(b), std::move(dest));
  co_return e;
}

// Each call creates a new lock, so two wrappers over the same connection do not serialise against
// each other; all writers must share one wrapper.
EnhancePacketConnPtr NewThreadSafePacketConn(network::PacketConnPtr packetConn) {
  if (!packetConn) return nullptr;
  std::shared_ptr<network::AddrPacketConn> sing = network::AsAddrPacketConn(packetConn);
  EnhancePacketConnPtr enhanced = NewEnhancePacketConn(packetConn);
  if (sing) {
    return std::make_shared<threadSafeSingPacketConn>(std::move(enhanced),
                                                      std::move(sing));
  }
  return std::make_shared<threadSafePacketConn>(std::move(enhanced));
}

}  // namespace core::packet
