/*
 * Encodes and decodes datagrams carried in a stream, with an optional request in front. AppendAddr
 * and ReadAddr serve both forms, and socksForm changes only the numbering of the type byte. The
 * encoders append to a vector without touching the stream, so WriteTo can join request and frame
 * in one write. The readers pull exact lengths and keep a clean end between frames apart from one
 * inside a frame. writeMu_ orders the writers; ReadFrom takes no lock, so its calls must not
 * overlap.
 */
#include "core/transport/uot/uot.h"

#include <cstring>

#include "core/common/netip/netip.h"

namespace core::uot {

using network::awaitable;
using network::IOResult;

namespace {

void PutBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// first marks the opening byte of a frame or request. An EOF there is a normal end and passes
// through; at a later read it means the unit was cut short and becomes ErrUnexpectedEOF.
awaitable<Error> ReadExactly(network::Conn& c, std::span<uint8_t> p, bool first) {
  IOResult r = co_await network::ReadFull(c, p);
  if (r.err && !first && Is(r.err, ErrEOF)) co_return ErrUnexpectedEOF;
  co_return r.err;
}

// The address in the family form (the frames) or the SOCKS form (the request).
awaitable<Result<network::Socksaddr>> ReadAddr(network::Conn& c, bool socksForm, bool first) {
  uint8_t kind = 0;
  if (Error e = co_await ReadExactly(c, std::span(&kind, 1), first)) co_return e;
  network::Socksaddr a;
  // The two numberings overlap: 1 is IPv4 in the SOCKS form but IPv6 in the family form.
  // Converting first lets the code below deal with family numbers alone.
  if (socksForm) {
    switch (kind) {
      case 1: kind = kFamilyIPv4; break;
      case 4: kind = kFamilyIPv6; break;
      case 3: kind = kFamilyFqdn; break;
      default: co_return Errorf("uot: unknown address type %d", kind);
    }
  }
  if (kind == kFamilyIPv4 || kind == kFamilyIPv6) {
    uint8_t ip[16];
    const size_t n = kind == kFamilyIPv4 ? 4 : 16;
    if (Error e = co_await ReadExactly(c, std::span(ip, n), false)) co_return e;
    a.addr = netip::Addr::FromSlice(std::span<const uint8_t>(ip, n));
  } else if (kind == kFamilyFqdn) {
    uint8_t len = 0;
    if (Error e = co_await ReadExactly(c, std::span(&len, 1), false)) co_return e;
    if (len == 0) co_return Error::New("uot: empty domain name");
    std::string name(len, '\0');
    if (Error e = co_await ReadExactly(c, std::span(reinterpret_cast<uint8_t*>(name.data()), len), false)) co_return e;
    a.fqdn = std::move(name);
  } else {
    co_return Errorf("uot: unknown address family %d", kind);
  }
  uint8_t port[2];
  if (Error e = co_await ReadExactly(c, port, false)) co_return e;
  a.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return a;
}

Error AppendAddr(std::vector<uint8_t>& out, const network::Socksaddr& a, bool socksForm) {
  if (a.IsIP()) {
    const netip::Addr ip = a.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(socksForm ? 1 : kFamilyIPv4);
      auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(socksForm ? 4 : kFamilyIPv6);
      auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (!a.fqdn.empty() && a.fqdn.size() <= 255) {
    out.push_back(socksForm ? 3 : kFamilyFqdn);
    // The branch admits 1 to 255 bytes, so the size fits its single byte.
    out.push_back(static_cast<uint8_t>(a.fqdn.size()));
    out.insert(out.end(), a.fqdn.begin(), a.fqdn.end());
  } else {
    // Nothing has been appended on this path, so out is unchanged after the failure.
    return Error::New("uot: address cannot be written");
  }
  PutBE16(out, a.port);
  return {};
}

}  // namespace

network::Socksaddr SocksaddrOf(const network::Addr* a) {
  if (a == nullptr) return {};
  // Tried first because this type can carry a name, while AddrPortOf yields an IP and port.
  if (const auto* s = dynamic_cast<const network::SocksaddrAddr*>(a)) return s->Value();
  if (auto ap = network::AddrPortOf(a)) return network::Socksaddr::FromAddrPort(*ap);
  return {};
}

Error AppendFrame(std::vector<uint8_t>& out, const network::Socksaddr& addr, std::span<const uint8_t> payload) {
  // Checked before anything is appended. The length field has two bytes, in which 65536 would wrap
  // to 0.
  if (payload.size() > kMaxPayload) return Errorf("uot: datagram of %d bytes is too long", payload.size());
  if (Error e = AppendAddr(out, addr, false)) return e;
  PutBE16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

awaitable<Result<Frame>> ReadFrame(network::Conn& c, std::span<uint8_t> p) {
  auto addr = co_await ReadAddr(c, false, true);
  if (!addr) co_return addr.error();
  uint8_t len[2];
  if (Error e = co_await ReadExactly(c, len, false)) co_return e;
  const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
  // For a 65535-byte datagram and a 100-byte p, 100 bytes are kept and 65435 are drained below,
  // which leaves the stream at the next frame.
  const size_t keep = std::min(n, p.size());
  if (Error e = co_await ReadExactly(c, p.first(keep), false)) co_return e;
  // The rest of a datagram longer than the buffer is read and dropped.
  for (size_t left = n - keep; left > 0;) {
    uint8_t sink[512];
    const size_t step = std::min(left, sizeof sink);
    if (Error e = co_await ReadExactly(c, std::span(sink, step), false)) co_return e;
    left -= step;
  }
  co_return Frame{std::move(*addr), keep};
}

std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.isConnect ? 1 : 0)};
  (void)AppendAddr(out, r.destination, true);
  return out;
}

awaitable<Result<Request>> ReadRequest(network::Conn& c) {
  uint8_t flag = 0;
  if (Error e = co_await ReadExactly(c, std::span(&flag, 1), true)) co_return e;
  if (flag > 1) co_return Errorf("uot: bad connect flag %d", flag);
  // The flag has already been read, so an end of stream here is unexpected.
  auto dest = co_await ReadAddr(c, true, false);
  if (!dest) co_return dest.error();
  co_return Request{flag == 1, std::move(*dest)};
}

awaitable<network::IOResult> ClientPacketConn::WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) {
  const network::Socksaddr to = SocksaddrOf(addr.get());
  std::vector<uint8_t> out;
  // Taken before requestSent_ is looked at, so two early writers cannot both send the request.
  auto guard = co_await writeMu_.ScopedLock();
  // The request fills out first and the frame is appended behind it, so both leave in the same
  // write.
  if (v2_ && !requestSent_) out = EncodeRequest({false, *v2_});
  if (Error e = AppendFrame(out, to, p)) co_return IOResult{0, e};
  IOResult r = co_await c_->Write(out);
  if (r.err) co_return IOResult{0, r.err};
  // Set only after the write succeeds; until then the next datagram carries the request again.
  requestSent_ = true;
  co_return IOResult{p.size(), Error()};
}

awaitable<network::ReadFromResult> ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  auto f = co_await ReadFrame(*c_, p);
  if (!f) co_return network::ReadFromResult{0, nullptr, f.error()};
  network::AddrPtr from = f->addr.UDPAddr();
  // A source given as a name has no UDP address, so it is returned as a SocksaddrAddr that keeps
  // the name.
  if (!from) from = std::make_shared<network::SocksaddrAddr>(f->addr);
  co_return network::ReadFromResult{f->n, from, Error()};
}

}  // namespace core::uot
