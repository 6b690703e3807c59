#include "core/transport/shadowsocks/client.h"

#include <cstring>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/socks5/socks5.h"

namespace core::shadowsocks {

using network::awaitable;
using network::IOResult;
using network::ReadFromResult;

namespace {
constexpr size_t kPacketBuffer = 65536;
}  // namespace

bool ClientPacketConn::FromServer(const network::Addr* from) const {
  auto want = network::AddrPortOf(server_.get());
  if (!want) return true;  // a server named by host: the socket talks to it alone
  auto got = network::AddrPortOf(from);
  return got && got->Port() == want->Port() && got->GetAddr().Unmap() == want->GetAddr().Unmap();
}

awaitable<IOResult> ClientPacketConn::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  socks5::Addr dest = socks5::ParseAddrToSocksAddr(addr.get());
  if (dest.Empty()) co_return IOResult{0, Errorf("ss: destination %s cannot be written", addr ? addr->String() : "<nil>")};
  // The destination and the payload laid out where the seal leaves them, in
  // a pooled buffer of the datagram's size.
  const size_t front = cipher_.PacketFront();
  const size_t plain = dest.Size() + p.size();
  if (plain > kPacketBuffer - front - cipher_.PacketRear()) co_return IOResult{0, network::ErrShortBuffer};
  buf::Buffer b = buf::NewSize(front + plain + cipher_.PacketRear());
  std::span<uint8_t> pkt = b.Extend(front + plain + cipher_.PacketRear());
  std::memcpy(pkt.data() + front, dest.Bytes().data(), dest.Size());
  if (!p.empty()) std::memcpy(pkt.data() + front + dest.Size(), p.data(), p.size());
  auto packed = cipher_.SealPacket(pkt, pkt.subspan(front, plain));
  if (!packed) co_return IOResult{0, packed.error()};
  IOResult r = co_await pc_->WriteTo(*packed, server_);
  co_return IOResult{r.err ? 0 : p.size(), r.err};
}

awaitable<ReadFromResult> ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  // A caller's buffer that holds any datagram takes it directly; otherwise
  // a pooled one, for as long as this read lasts.
  buf::Buffer pooled;
  std::span<uint8_t> in = p;
  if (p.size() < kPacketBuffer) {
    pooled = buf::NewSize(kPacketBuffer);
    in = pooled.Extend(kPacketBuffer);
  }
  for (;;) {
    ReadFromResult r = co_await pc_->ReadFrom(in);
    if (r.err) co_return ReadFromResult{0, r.addr, r.err};
    if (!FromServer(r.addr.get())) continue;
    auto opened = cipher_.OpenPacket(in.first(r.n));
    if (!opened) continue;
    std::span<const uint8_t> plain = *opened;
    std::span<const uint8_t> addr = socks5::SplitAddr(plain);
    if (addr.empty()) continue;
    network::AddrPtr from = socks5::AddrUDPAddr(addr);
    if (!from) continue;
    const size_t n = std::min(p.size(), plain.size() - addr.size());
    std::memmove(p.data(), plain.data() + addr.size(), n);
    co_return ReadFromResult{n, from, Error()};
  }
}

}  // namespace core::shadowsocks
