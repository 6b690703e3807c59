// Address-validation tokens of NEW_TOKEN frames (RFC 9000 section 8.1.3). A server
// seals one under its token key for the client's IP address (not the port: a NAT may
// give the next connection another) with an expiry, and sends it once the handshake
// is complete; a client keeps the tokens of its servers in a TokenStore and its next
// connection's first Initial carries one, sparing it the server's Retry and the
// amplification limit.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/quic/congestion.h"
#include "core/common/quic/packet.h"

namespace core::quic {

// How long a NEW_TOKEN token opens.
inline constexpr int64_t kNewTokenLifetimeSeconds = 24 * 3600;

// 'N' | nonce (12) | AES-256-GCM(expiry (8)) | tag (16), the IP address bound in as
// additional data. `unixNow` is the time it is sealed or opened at.
Bytes SealNewToken(ByteView key, const std::string& ip, int64_t unixNow);
// Whether `token` is a NEW_TOKEN token of `key` for `ip` that has not expired.
bool OpenNewToken(ByteView key, const std::string& ip, ByteView token, int64_t unixNow);
// Whether a token is of the NEW_TOKEN kind (by its first byte): one that does not open
// asks for a Retry, where a Retry token that does not open is dropped.
inline bool IsNewToken(ByteView token) { return !token.empty() && token[0] == 'N'; }

// A client's tokens by server, newest first, each handed out once: at most `servers`
// servers (the least recently used goes) and `perServer` tokens each (the oldest goes).
// Safe for concurrent use.
class TokenStore {
 public:
  TokenStore(size_t servers, size_t perServer);
  void Put(const std::string& server, Bytes token);
  std::optional<Bytes> Pop(const std::string& server);
  size_t Size(const std::string& server);

 private:
  std::mutex mu_;
  size_t servers_, perServer_;
  std::list<std::string> order_;  // most recently used first
  std::map<std::string, std::pair<std::list<std::string>::iterator, std::list<Bytes>>> tokens_;
};
std::shared_ptr<TokenStore> NewTokenStore(size_t servers, size_t perServer);

}  // namespace core::quic
