// The REALITY server of a listener: a client that proves it knows the server's key,
// an accepted short id and server name, within the allowed clock difference, gets a
// TLS 1.3 session on the engine whose Ed25519 certificate carries the proof; any
// other client is relayed to the fallback destination, a real TLS site.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/x509.h"
#include "core/listener/config/auth_server.h"

namespace core::listener::reality {

using Config = config::RealityConfig;

// The rate limit of one direction of a fallback relay: AfterBytes pass at once, then
// BytesPerSec with a bucket of BurstBytesPerSec (0: BytesPerSec); BytesPerSec 0 is no
// limit.
class FallbackLimiter {
 public:
  FallbackLimiter(const config::RealityLimitFallback& limit, const clock::Clock& clock);
  // How long to wait before `n` more bytes go (zero: at once); the bytes count as sent.
  clock::Duration Reserve(size_t n);
  bool Unlimited() const { return limit_.BytesPerSec == 0; }

 private:
  config::RealityLimitFallback limit_;
  const clock::Clock& clock_;
  uint64_t total_ = 0;
  double tokens_ = 0;
  bool throttling_ = false;
  clock::MonoTime last_{};
};
// Opens the fallback stream to an address ("host:port").
using Dialer = std::function<runtime::awaitable<Result<network::ConnPtr>>(std::string address)>;

class Builder {
 public:
  // Errors: "decode private key: %w", "invalid private key", "invalid short_id[%d]:
  // %s", "decode short_id[%d] '%s': %w".
  static Result<std::shared_ptr<Builder>> Build(const Config& config, Dialer fallback);

  // The REALITY handshake of an accepted connection: the TLS connection of an
  // authenticated client; null once an unauthenticated client's relay to the
  // fallback has ended; an error when the hello cannot be read or the handshake fails.
  runtime::awaitable<Result<network::ConnPtr>> Handshake(network::ConnPtr conn) const;

  // The authentication of a ClientHello record: whether it names an accepted server,
  // carries a token sealed under this server's key with an accepted short id and a
  // time in range; the key agreed and whether the hybrid group was offered.
  struct Auth {
    bool ok = false;
    std::vector<uint8_t> authKey;
    bool offeredHybrid = false;
  };
  Auth Authenticate(std::span<const uint8_t> record) const;

  // The decoded settings (for tests).
  const std::vector<std::array<uint8_t, 8>>& ShortIDs() const { return shortIds_; }

 private:
  Builder() = default;
  std::string dest_;
  std::array<uint8_t, 32> privateKey_{};
  std::vector<std::array<uint8_t, 8>> shortIds_;
  std::set<std::string> serverNames_;
  int64_t maxTimeDifference_ = 0;  // microseconds; 0: no check
  config::RealityLimitFallback upload_, download_;
  Dialer dial_;
  ca::PkeyRef certKey_;  // the Ed25519 key of the certificates, drawn at Build
};

}  // namespace core::listener::reality
