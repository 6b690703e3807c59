// The SOCKS address form (ATYP, address, big-endian port), the SOCKS5 server
// and client handshakes with user/password authentication, and the SOCKS5
// UDP datagram header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/component/auth/auth.h"

namespace core::socks5 {

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

// The longest address: ATYP, length, 255 name bytes, port.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS reply code used as an error; its text is "SOCKS error: <code>".
class Error final : public core::ErrorDetail {
 public:
  explicit Error(uint8_t code);
  uint8_t Code() const { return code_; }

 private:
  uint8_t code_;
};
core::Error NewError(uint8_t code);
// The reply code carried by err, if it is (or wraps) a SOCKS error.
std::optional<uint8_t> ErrorCode(const core::Error& err);

inline constexpr uint8_t ErrGeneralFailure = 1;
inline constexpr uint8_t ErrCommandNotSupported = 7;
inline constexpr uint8_t ErrAddressNotSupported = 8;

// "auth failed", returned by both handshakes.
extern const core::Error ErrAuth;

// One SOCKS address as bytes. Empty means none.
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::vector<uint8_t> b) : b_(std::move(b)) {}
  explicit Addr(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  std::span<const uint8_t> Bytes() const { return b_; }
  bool Empty() const { return b_.empty(); }
  size_t Size() const { return b_.size(); }
  std::string String() const;
  network::AddrPtr UDPAddr() const;
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<uint8_t> b_;
};

// "host:port" of the address at the start of b ("" host for an empty name).
std::string AddrString(std::span<const uint8_t> b);
// A UDP address for IPv4 and IPv6 addresses; null for names and anything else.
network::AddrPtr AddrUDPAddr(std::span<const uint8_t> b);

// The address at the start of b, as a view into it; empty when there is none.
std::span<const uint8_t> SplitAddr(std::span<const uint8_t> b);
// The address for a "host:port" text; empty when it does not parse.
Addr ParseAddr(std::string_view text);
Addr ParseAddrToSocksAddr(const network::Addr* a);
Addr AddrFromStdAddrPort(const netip::AddrPort& ap);

struct ReadAddrResult {
  std::span<uint8_t> addr;  // a view into the given buffer
  core::Error err;
};
// Reads one address into b (at least MaxAddrLen bytes).
network::awaitable<ReadAddrResult> ReadAddr(network::Conn& r, std::span<uint8_t> b);
// Reads one address into storage of exactly its size.
network::awaitable<Result<Addr>> ReadAddr0(network::Conn& r);
// One byte, through the reader's own single-byte read when it has one.
network::awaitable<Result<uint8_t>> ReadByte(network::Conn& r);

struct UDPPacket {
  std::span<const uint8_t> addr;     // a view; empty when none
  std::span<const uint8_t> payload;  // a view
  core::Error err;
};
UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(std::span<const uint8_t> addr, std::span<const uint8_t> payload);

struct ServerResult {
  Addr target;
  uint8_t command = 0;
  std::string user;  // only a user an authenticator checked
  core::Error err;
};
// Runs once a CONNECT or UDP ASSOCIATE is granted, before the reply is written:
// the client may act on the reply at once (send its first datagram), so what it
// relies on is set up here.
using OnGranted = std::function<void(const ServerResult&)>;
// Runs the server side of the handshake. `authenticator` and `granted` may be null.
network::awaitable<ServerResult> ServerHandshake(network::ConnPtr rw, auth::AuthenticatorPtr authenticator,
                                                 OnGranted granted = nullptr);

struct User {
  std::string username;
  std::string password;
};
struct ClientResult {
  Addr bound;
  core::Error err;
};
// Runs the client side; `user` may be null (no authentication offered).
network::awaitable<ClientResult> ClientHandshake(network::ConnPtr rw, Addr addr, uint8_t command,
                                                 std::optional<User> user);

}  // namespace core::socks5
