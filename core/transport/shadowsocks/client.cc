#include "core/transport/shadowsocks/client.h"

#include <cstring>
#include <vector>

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
  std::vector<uint8_t> plain;
  plain.reserve(dest.Size() + p.size());
  plain.insert(plain.end(), dest.Bytes().begin(), dest.Bytes().end());
  plain.insert(plain.end(), p.begin(), p.end());
  std::vector<uint8_t> pkt(kPacketBuffer);
  auto packed = cipher_.SealPacket(pkt, plain);
  if (!packed) co_return IOResult{0, packed.error()};
  IOResult r = co_await pc_->WriteTo(*packed, server_);
  co_return IOResult{r.err ? 0 : p.size(), r.err};
}

awaitable<ReadFromResult> ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  std::vector<uint8_t> in(kPacketBuffer);
  for (;;) {
    ReadFromResult r = co_await pc_->ReadFrom(in);
    if (r.err) co_return ReadFromResult{0, r.addr, r.err};
    if (!FromServer(r.addr.get())) continue;
    auto opened = cipher_.OpenPacket(std::span(in.data(), r.n));
    if (!opened) continue;
    std::span<const uint8_t> plain = *opened;
    std::span<const uint8_t> addr = socks5::SplitAddr(plain);
    if (addr.empty()) continue;
    network::AddrPtr from = socks5::AddrUDPAddr(addr);
    if (!from) continue;
    const size_t n = std::min(p.size(), plain.size() - addr.size());
    std::memcpy(p.data(), plain.data() + addr.size(), n);
    co_return ReadFromResult{n, from, Error()};
  }
}

}  // namespace core::shadowsocks
