/*
 * Answers a SOCKS4 or SOCKS4a CONNECT request read from a connection. The handshake reads eight
 * fixed bytes, then the user id and, if the address is a marker, a host name; it then checks the
 * address and the user and writes one eight-byte reply. Failures before that point end without a
 * reply, with the reason in the result's err.
 */
#include "core/transport/socks4/socks4.h"

#include <array>

#include "core/transport/socks5/socks5.h"

namespace core::socks4 {
using network::awaitable;

const Error ErrVersionMismatched = Error::New("version code mismatched");
const Error ErrCommandNotSupported = Error::New("command not supported");
const Error ErrRequestIdentdMismatched =
    Error::New("request rejected because the client program and identd report different user-ids");
const Error ErrInvalidHost = Error::New("request rejected because the SOCKS4a host name is unusable");

namespace {
const netip::Prefix& ReservedPrefix() {
  static const netip::Prefix p = *netip::ParsePrefix("0.0.0.0/24");
  return p;
}
}  // namespace

bool isReservedIP(const netip::Addr& ip) {
  return ReservedPrefix().Contains(ip) && !ip.IsUnspecified();
}

awaitable<Result<std::string>> readUntilNull(network::Conn& r) {
  std::string out;
  for (;;) {
    // Asks for one byte at a time, so nothing past the zero is requested and later data stays for
    // the next reader.
    auto b = co_await socks5::ReadByte(r);
    if (!b) co_return b.error();
    if (*b == 0) co_return out;
    // Tested after the zero, so 256 bytes and their terminator pass while a 257th byte fails.
    if (out.size() >= 256) co_return Error::New("readUntilNull: data too long");
    out.push_back(static_cast<char>(*b));
  }
}

awaitable<ServerResult> ServerHandshake(network::ConnPtr rw, auth::AuthenticatorPtr authenticator) {
  ServerResult res;
  std::array<uint8_t, 8> req{};
  if (auto r = co_await network::ReadFull(*rw, std::span(req)); r.err) {
    res.err = r.err;
    co_return res;
  }
  if (req[0] != 4) {
    res.err = ErrVersionMismatched;
    co_return res;
  }
  if (req[1] != CmdConnect) {
    res.command = req[1];
    res.err = ErrCommandNotSupported;
    co_return res;
  }
  // Set before the user id is read, so a failure there still reports the command.
  res.command = CmdConnect;
  auto user = co_await readUntilNull(*rw);
  if (!user) {
    res.err = user.error();
    co_return res;
  }
  res.user = *user;
  uint16_t port = static_cast<uint16_t>((req[2] << 8) | req[3]);
  netip::Addr dstIP = netip::Addr::From4({req[4], req[5], req[6], req[7]});
  std::string host;
  // The name follows the user id on the wire, so it can only be read now.
  if (isReservedIP(dstIP)) {
    auto name = co_await readUntilNull(*rw);
    if (!name) {
      res.err = name.error();
      co_return res;
    }
    host = *name;
  }
  // Covers plain SOCKS4 and a marker with an empty name; the latter gives an address such as
  // 0.0.0.1.
  if (host.empty()) host = dstIP.String();
  res.addr = netip::JoinHostPort(host, std::to_string(port));
  // A SOCKS4a name that does not form a usable address (longer than 255 bytes, or not
  // a host) is refused here: granting it would tell the client a connection exists.
  const bool usable = !socks5::ParseAddr(res.addr).Empty();
  // The authenticator is not asked when the address is unusable; without one, every usable request
  // is granted.
  bool granted = usable && (authenticator == nullptr || authenticator->Verify(res.user, ""));
  std::array<uint8_t, 8> reply{0, granted ? RequestGranted : RequestIdentdMismatched, req[2], req[3],
                               req[4], req[5], req[6], req[7]};
  auto w = co_await rw->Write(std::span<const uint8_t>(reply));
  if (!usable) {
    res.err = ErrInvalidHost;
  } else {
    // A refusal takes precedence over a failed write of the reply.
    res.err = granted ? w.err : ErrRequestIdentdMismatched;
  }
  co_return res;
}

}  // namespace core::socks4
