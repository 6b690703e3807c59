// The server side of the SOCKS4 and SOCKS4a request (CONNECT only).
#pragma once

#include <cstdint>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/component/auth/auth.h"

namespace core::socks4 {

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t RequestGranted = 90;
inline constexpr uint8_t RequestIdentdMismatched = 93;

extern const Error ErrVersionMismatched;   // "version code mismatched"
extern const Error ErrCommandNotSupported;  // "command not supported"
extern const Error ErrRequestIdentdMismatched;
// A SOCKS4a host name that forms no address; the client gets code 93.
extern const Error ErrInvalidHost;

struct ServerResult {
  std::string addr;  // "host:port"
  uint8_t command = 0;
  std::string user;
  Error err;
};
// `authenticator` may be null; it is asked with the user id and an empty password.
network::awaitable<ServerResult> ServerHandshake(network::ConnPtr rw, auth::AuthenticatorPtr authenticator);

// The bytes before the next zero byte (at most 256).
network::awaitable<Result<std::string>> readUntilNull(network::Conn& r);
// In 0.0.0.0/24 and not unspecified: the SOCKS4a marker.
bool isReservedIP(const netip::Addr& ip);

}  // namespace core::socks4
