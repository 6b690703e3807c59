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

class Builder : public std::enable_shared_from_this<Builder> {
 public:
  // Errors: "decode private key: %w", "invalid private key", "invalid short_id[%d]:
  // %s", "decode short_id[%d] '%s': %w".
  static Result<std::shared_ptr<Builder>> Build(const Config& config, Dialer fallback);

  // The REALITY handshake of an accepted connection: the TLS connection of an
  // authenticated client (a RealityConn); null once an unauthenticated client's relay
  // to the fallback has ended; an error when the hello cannot be read or the
  // handshake fails. A handshake that throws logs "reality server panic: %s\n%s" and
  // gives an error; the caller closes the connection.
  runtime::awaitable<Result<network::ConnPtr>> Handshake(network::ConnPtr conn) const;

  // Wraps a TCP listener: each accepted connection is handshaken in a task of its
  // own and only authenticated clients come out of Accept; Close closes the wrapper
  // and the listener.
  network::ListenerPtr NewListener(network::ListenerPtr listener) const;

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
  runtime::awaitable<Result<network::ConnPtr>> Serve(network::ConnPtr conn) const;
  std::string dest_;
  std::array<uint8_t, 32> privateKey_{};
  std::vector<std::array<uint8_t, 8>> shortIds_;
  std::set<std::string> serverNames_;
  int64_t maxTimeDifference_ = 0;  // microseconds; 0: no check
  config::RealityLimitFallback upload_, download_;
  Dialer dial_;
  ca::PkeyRef certKey_;  // the Ed25519 key of the certificates, drawn at Build
};

// The server of a listener's REALITY settings: the fallback destination is reached
// through the tunnel, by the proxy the settings name or, without one, by the rules
// ("tunnel uninitialized" before the tunnel exists). Build's errors.
Result<std::shared_ptr<Builder>> Build(const Config& config);

// An authenticated client's TLS connection as the protocol servers get it: every
// operation is the TLS connection's; CloseWrite closes it all (TLS has no half
// close); a relay may read and write the TLS connection (Upstream) directly.
class RealityConn final : public network::Conn {
 public:
  explicit RealityConn(network::ConnPtr tls) : tls_(std::move(tls)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return tls_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return tls_->Write(p); }
  Error Close() override { return tls_->Close(); }
  Error CloseWrite() override { return tls_->Close(); }
  network::AddrPtr LocalAddr() const override { return tls_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return tls_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return tls_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return tls_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return tls_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return tls_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  network::ConnPtr tls_;
};

}  // namespace core::listener::reality
