/*
 * Converts SOCKS addresses between wire bytes, text and IP objects, frames UDP datagrams, and runs
 * both ends of a SOCKS5 handshake as coroutines. The address functions share one layout, a type
 * byte, the host and a two-byte port, and answer malformed input with an empty value, a null or
 * ":". Both handshakes go step by step through method choice, optional login, request and reply,
 * and the first failed step ends them with err set in the result. Each handshake reuses one
 * MaxAddrLen buffer for its reads, so a value needed later is copied out before the next read
 * overwrites it.
 */
#include "core/transport/socks5/socks5.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <cstring>

namespace core::socks5 {
namespace asio = boost::asio;
using network::awaitable;
using network::Conn;
using network::ConnPtr;

Error::Error(uint8_t code) : ErrorDetail("SOCKS error: " + std::to_string(code), {}), code_(code) {}

core::Error NewError(uint8_t code) { return MakeError<Error>(code); }

std::optional<uint8_t> ErrorCode(const core::Error& err) {
  if (const auto* e = core::As<Error>(err)) return e->Code();
  return std::nullopt;
}

const core::Error ErrAuth = core::Error::New("auth failed");

namespace {

// The high byte comes first: 01 BB gives 0x01 << 8 | 0xBB = 443. Nothing is bounds-checked here,
// so callers must already know that b holds off + 2 bytes.
uint16_t PortAt(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

// Skips the type byte and takes 4 or 16 bytes. A type other than AtypIPv4 is read as 16 bytes, so
// callers check type and length first.
netip::Addr IPAt(std::span<const uint8_t> b, uint8_t atyp) {
  return netip::Addr::FromSlice(b.subspan(1, atyp == AtypIPv4 ? 4 : 16));
}

}  // namespace

std::string AddrString(std::span<const uint8_t> b) {
  if (b.empty()) return ":";
  std::string host;
  uint16_t port;
  switch (b[0]) {
    case AtypDomainName: {
      // The 4 extra bytes are type, length and port. The test for 2 bytes must come first because
      // the second test reads b[1]. 03 00 00 50 just fits and prints as ":80".
      if (b.size() < 2 || b.size() < size_t{b[1]} + 4) return ":";
      host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
      port = PortAt(b, 2 + b[1]);
      break;
    }
    case AtypIPv4:
      if (b.size() < 7) return ":";
      host = IPAt(b, AtypIPv4).String();
      port = PortAt(b, 5);
      break;
    case AtypIPv6:
      if (b.size() < 19) return ":";
      host = IPAt(b, AtypIPv6).Unmap().String();
      port = PortAt(b, 17);
      break;
    default:
      return ":";
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

network::AddrPtr AddrUDPAddr(std::span<const uint8_t> b) {
  if (b.empty()) return nullptr;
  if (b[0] == AtypIPv4 && b.size() >= 7) return netip::NewUDPAddr(IPAt(b, AtypIPv4), PortAt(b, 5));
  if (b[0] == AtypIPv6 && b.size() >= 19) return netip::NewUDPAddr(IPAt(b, AtypIPv6), PortAt(b, 17));
  return nullptr;
}

std::string Addr::String() const { return AddrString(b_); }
network::AddrPtr Addr::UDPAddr() const { return AddrUDPAddr(b_); }

// Works out the full length from the type byte, and for names from the length byte too, then
// checks it once against b. For 03 01 61 00 35 it is 1 + 1 + 1 + 2 = 5. Bytes after that are left
// out of the view, which is how DecodeUDPPacket finds its payload.
std::span<const uint8_t> SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  size_t len;
  switch (b[0]) {
    case AtypDomainName:
      if (b.size() < 2) return {};
      len = 1 + 1 + b[1] + 2;
      break;
    case AtypIPv4:
      len = 1 + 4 + 2;
      break;
    case AtypIPv6:
      len = 1 + 16 + 2;
      break;
    default:
      return {};
  }
  if (b.size() < len) return {};
  return b.first(len);
}

namespace {

std::optional<uint16_t> ParsePort(std::string_view p) {
  // Five digits keep v at 99999 or less, so the 32-bit sum cannot wrap before the range check;
  // 65536 passes the loop and is refused after it. A sign fails the digit test, while leading
  // zeros are accepted.
  if (p.empty() || p.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Addr FromIP(const netip::Addr& ip, uint16_t port) {
  std::vector<uint8_t> out;
  if (ip.Is4() || ip.Is4In6()) {
    out.reserve(7);
    out.push_back(AtypIPv4);
    auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.reserve(19);
    out.push_back(AtypIPv6);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, port);
  return Addr(std::move(out));
}

}  // namespace

Addr ParseAddr(std::string_view text) {
  auto hp = netip::SplitHostPort(text);
  if (!hp) return {};
  const std::string& host = hp->host;
  auto port = ParsePort(hp->port);
  if (!port) return {};
  // A zoned IPv6 literal is carried as a name.
  if (auto ip = netip::ParseAddr(host); ip && ip->Zone().empty()) return FromIP(*ip, *port);
  // The length must fit the single byte written below; without this check the cast would cut 256
  // down to 0. An empty host is accepted and gives a name of length 0.
  if (host.size() > 255) return {};
  std::vector<uint8_t> out;
  out.reserve(host.size() + 4);
  out.push_back(AtypDomainName);
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  PutPort(out, *port);
  return Addr(std::move(out));
}

Addr ParseAddrToSocksAddr(const network::Addr* a) {
  if (a == nullptr) return {};
  // A valid IP is encoded directly, without a trip through text. An address object with an unset
  // IP falls through to its text form, which for port 53 ends up as the empty name 03 00 0035.
  if (const auto* ip = dynamic_cast<const network::IPPortAddr*>(a); ip != nullptr && ip->IP().IsValid()) {
    return FromIP(ip->IP(), ip->Port());
  }
  return ParseAddr(a->String());
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
  const netip::Addr& ip = ap.GetAddr();
  uint16_t port = ap.Port();
  std::vector<uint8_t> out;
  if (ip.Is4()) {
    out.push_back(AtypIPv4);
    auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(AtypIPv6);
    std::array<uint8_t, 16> b{};
    // An unset address keeps the zero-filled array, so it is encoded as :: with the given port;
    // As16 is called on valid addresses only.
    if (ip.IsValid()) b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, port);
  return Addr(std::move(out));
}

awaitable<ReadAddrResult> ReadAddr(Conn& r, std::span<uint8_t> b) {
  // The full MaxAddrLen is demanded whatever the type turns out to be, and before a byte is read,
  // so a refusal leaves the stream untouched. It also bounds the longest name read below: 2 + 255
  // + 2 = 259.
  if (b.size() < MaxAddrLen) co_return ReadAddrResult{{}, network::ErrShortBuffer};
  auto first = co_await network::ReadFull(r, b.first(1));
  if (first.err) co_return ReadAddrResult{{}, first.err};
  switch (b[0]) {
    case AtypDomainName: {
      auto len = co_await network::ReadFull(r, b.subspan(1, 1));
      if (len.err) co_return ReadAddrResult{{}, len.err};
      size_t domainLen = b[1];
      auto rest = co_await network::ReadFull(r, b.subspan(2, domainLen + 2));
      // The view has the full length even when rest.err is set, so its tail may hold old buffer
      // contents. Callers must look at err before using the address.
      co_return ReadAddrResult{b.first(1 + 1 + domainLen + 2), rest.err};
    }
    case AtypIPv4: {
      auto rest = co_await network::ReadFull(r, b.subspan(1, 6));
      co_return ReadAddrResult{b.first(7), rest.err};
    }
    case AtypIPv6: {
      auto rest = co_await network::ReadFull(r, b.subspan(1, 18));
      co_return ReadAddrResult{b.first(19), rest.err};
    }
  }
  co_return ReadAddrResult{{}, NewError(ErrAddressNotSupported)};
}

awaitable<Result<uint8_t>> ReadByte(Conn& r) {
  return r.ReadByte();
}

awaitable<Result<Addr>> ReadAddr0(Conn& r) {
  auto atyp = co_await ReadByte(r);
  if (!atyp) co_return atyp.error();
  std::vector<uint8_t> out;
  switch (*atyp) {
    case AtypDomainName: {
      auto len = co_await ReadByte(r);
      if (!len) co_return len.error();
      // The 4 covers type, length and port. The length byte has already left the stream, so it is
      // stored by hand and the read below starts at offset 2; for the other types it starts at
      // offset 1.
      out.resize(size_t{*len} + 4);
      out[1] = *len;
      break;
    }
    case AtypIPv4:
      out.resize(7);
      break;
    case AtypIPv6:
      out.resize(19);
      break;
    default:
      co_return NewError(ErrAddressNotSupported);
  }
  out[0] = *atyp;
  size_t head = *atyp == AtypDomainName ? 2 : 1;
  auto rest = co_await network::ReadFull(r, std::span(out).subspan(head));
  if (rest.err) co_return rest.err;
  co_return Addr(std::move(out));
}

UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet) {
  static const core::Error errShort = core::Error::New("insufficient length of packet");
  static const core::Error errReserved = core::Error::New("reserved fields should be zero");
  static const core::Error errFragmented = core::Error::New("discarding fragmented payload");
  static const core::Error errHeader = core::Error::New("failed to read UDP header");
  // Five bytes are the 3-byte header plus the least SplitAddr needs to look at a name; the exact
  // length is checked there. In 000000 01 7F000001 0035 AABB the address takes 7 bytes, so the
  // payload starts at offset 10.
  if (packet.size() < 5) return {{}, {}, errShort};
  if (packet[0] != 0 || packet[1] != 0) return {{}, {}, errReserved};
  if (packet[2] != 0) return {{}, {}, errFragmented};
  auto addr = SplitAddr(packet.subspan(3));
  // The undecoded remainder is handed back as payload together with the error. As with the
  // successful result, it is a view, so the packet must outlive it.
  if (addr.empty()) return {{}, packet.subspan(3), errHeader};
  return {addr, packet.subspan(3 + addr.size()), core::Error()};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(std::span<const uint8_t> addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return core::Error::New("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  // Two reserved bytes and the fragment number, all zero, which is what DecodeUDPPacket insists
  // on. The address is copied as given; apart from being non-empty, its form is up to the caller.
  out.insert(out.end(), 3, 0);
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

// Writes a short reply and ignores its result (failure replies).
awaitable<void> WriteIgnoring(Conn& c, uint8_t a, uint8_t b) {
  // The array lives in the coroutine frame, so the span passed to Write stays valid while the
  // write is suspended.
  std::array<uint8_t, 2> v{a, b};
  co_await c.Write(std::span<const uint8_t>(v));
}

awaitable<core::Error> WritePair(Conn& c, uint8_t a, uint8_t b) {
  std::array<uint8_t, 2> v{a, b};
  auto r = co_await c.Write(std::span<const uint8_t>(v));
  co_return r.err;
}

awaitable<core::Error> WriteBytes(Conn& c, std::span<const uint8_t> bytes) {
  auto r = co_await c.Write(bytes);
  co_return r.err;
}

}  // namespace

// The connection and authenticator are taken by value, so the coroutine frame shares ownership of
// both until the handshake ends, even if the caller drops its own pointers in the meantime.
awaitable<ServerResult> ServerHandshake(ConnPtr rw, auth::AuthenticatorPtr authenticator, OnGranted granted) {
  ServerResult res;
  std::array<uint8_t, MaxAddrLen> buf{};
  // Version and method count; the version was looked at by the caller.
  if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 2)); r.err) {
    res.err = r.err;
    co_return res;
  }
  // A count of up to 255 fits the 259-byte buffer, as do the user name and password lengths read
  // the same way below.
  size_t nMethods = buf[1];
  if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), nMethods)); r.err) {
    res.err = r.err;
    co_return res;
  }
  // A client that offers only user/password on a port without users is let
  // in, but the name it claims was checked by nobody and is not reported.
  bool reportUser = authenticator != nullptr;
  // This needs exactly one offered method. A client offering both 0 and 2 leaves the pointer null
  // and gets the no-authentication answer 05 00 instead.
  if (nMethods == 1 && buf[0] == 2 && authenticator == nullptr) {
    // The accept-all instance lives for the whole process.
    authenticator = auth::AuthenticatorPtr(auth::AuthenticatorPtr(), &auth::AlwaysValidAuthenticator());
  }
  if (authenticator != nullptr) {
    if (core::Error e = co_await WritePair(*rw, 5, 2)) {
      res.err = e;
      co_return res;
    }
    if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 2)); r.err) {
      res.err = r.err;
      co_return res;
    }
    size_t userLen = buf[1];
    if (userLen == 0) {
      co_await WriteIgnoring(*rw, 1, 1);
      res.err = ErrAuth;
      co_return res;
    }
    if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), userLen)); r.err) {
      res.err = r.err;
      co_return res;
    }
    std::string user(reinterpret_cast<char*>(buf.data()), userLen);
    // Set before the password is read, so a failed login can return the name as well; callers have
    // to check err first.
    if (reportUser) res.user = user;
    auto passLen = co_await ReadByte(*rw);
    if (!passLen) {
      res.err = passLen.error();
      co_return res;
    }
    if (*passLen == 0) {
      co_await WriteIgnoring(*rw, 1, 1);
      res.err = ErrAuth;
      co_return res;
    }
    if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), *passLen)); r.err) {
      res.err = r.err;
      co_return res;
    }
    std::string pass(reinterpret_cast<char*>(buf.data()), *passLen);
    if (!authenticator->Verify(user, pass)) {
      co_await WriteIgnoring(*rw, 1, 1);
      res.err = ErrAuth;
      co_return res;
    }
    if (core::Error e = co_await WritePair(*rw, 1, 0)) {
      res.err = e;
      co_return res;
    }
  } else {
    if (core::Error e = co_await WritePair(*rw, 5, 0)) {
      res.err = e;
      co_return res;
    }
  }
  if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 3)); r.err) {
    res.err = r.err;
    co_return res;
  }
  // Saved now because ReadAddr writes over buf from its first byte.
  res.command = buf[1];
  auto addr = co_await ReadAddr(*rw, std::span(buf));
  // Copied into res because the view points into buf, which goes away with the coroutine. It is
  // filled in before the error check, so target means nothing when err is set.
  res.target = Addr(std::span<const uint8_t>(addr.addr));
  if (addr.err) {
    res.err = addr.err;
    co_return res;
  }
  if (res.command == CmdConnect || res.command == CmdUDPAssociate) {
    network::AddrPtr local = rw->LocalAddr();
    Addr bound = ParseAddrToSocksAddr(local.get());
    // Without a local address that can be encoded there is nothing to put in the reply, so the
    // handshake ends without writing one.
    if (bound.Empty()) {
      res.err = NewError(ErrAddressNotSupported);
      co_return res;
    }
    std::array<uint8_t, 3 + MaxAddrLen> reply{5, 0, 0};
    std::copy(bound.Bytes().begin(), bound.Bytes().end(), reply.begin() + 3);
    // The callback sees res with err still empty. If the write after it fails, the callback has
    // already run although the returned result carries an error.
    if (granted) granted(res);
    res.err = co_await WriteBytes(*rw, std::span<const uint8_t>(reply.data(), 3 + bound.Size()));
    co_return res;
  }
  // Reached by BIND and unknown codes. The address was read first, so target and command are
  // filled in, and no reply is written.
  res.err = NewError(ErrCommandNotSupported);
  co_return res;
}

awaitable<ClientResult> ClientHandshake(ConnPtr rw, Addr addr, uint8_t command, std::optional<User> user) {
  ClientResult res;
  if (user) {
    // The length bytes cannot carry more; refuse before anything is sent.
    if (user->username.size() > 255) {
      res.err = core::Errorf("socks5 username too long: %d bytes (at most 255)", user->username.size());
      co_return res;
    }
    if (user->password.size() > 255) {
      res.err = core::Errorf("socks5 password too long: %d bytes (at most 255)", user->password.size());
      co_return res;
    }
  }
  std::array<uint8_t, MaxAddrLen> buf{};
  // Exactly one method is offered: 2 when there are credentials, otherwise 0.
  std::array<uint8_t, 3> greeting{5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  if (core::Error e = co_await WriteBytes(*rw, greeting)) {
    res.err = e;
    co_return res;
  }
  if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 2)); r.err) {
    res.err = r.err;
    co_return res;
  }
  if (buf[0] != 5) {
    res.err = core::Error::New("SOCKS version error");
    co_return res;
  }
  if (buf[1] == 2) {
    if (!user) {
      res.err = ErrAuth;
      co_return res;
    }
    std::vector<uint8_t> req;
    // The 3 counts the leading 1 and the two length bytes. User "u" with password "pw" gives 01 01
    // 75 02 70 77.
    req.reserve(3 + user->username.size() + user->password.size());
    req.push_back(1);
    req.push_back(static_cast<uint8_t>(user->username.size()));
    req.insert(req.end(), user->username.begin(), user->username.end());
    req.push_back(static_cast<uint8_t>(user->password.size()));
    req.insert(req.end(), user->password.begin(), user->password.end());
    if (core::Error e = co_await WriteBytes(*rw, req)) {
      res.err = e;
      co_return res;
    }
    if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 2)); r.err) {
      res.err = r.err;
      co_return res;
    }
    if (buf[1] != 0) {
      res.err = core::Error::New("rejected username/password");
      co_return res;
    }
  } else if (buf[1] != 0) {
    res.err = core::Error::New("SOCKS need auth");
    co_return res;
  }
  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), addr.Bytes().begin(), addr.Bytes().end());
  if (core::Error e = co_await WriteBytes(*rw, req)) {
    res.err = e;
    co_return res;
  }
  // The fixed part is read alone so that a refusal is reported by its code even if the server
  // sends no address after it.
  if (auto r = co_await network::ReadFull(*rw, std::span(buf.data(), 3)); r.err) {
    res.err = r.err;
    co_return res;
  }
  // A refusal is the server's answer, not a success.
  if (buf[1] != 0) {
    res.err = NewError(buf[1]);
    co_return res;
  }
  auto bound = co_await ReadAddr(*rw, std::span(buf));
  res.bound = Addr(std::span<const uint8_t>(bound.addr));
  res.err = bound.err;
  co_return res;
}

}  // namespace core::socks5
