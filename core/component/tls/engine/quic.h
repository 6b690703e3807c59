// The engine's handshake for QUIC (RFC 9001): no records. The transport hands the
// CRYPTO bytes of each encryption level in and takes them out, learns each traffic
// secret with its suite as soon as the handshake derives it, and carries the transport
// parameters in the quic_transport_parameters extension (0x39). TLS 1.3 only, no
// middlebox-compatible change_cipher_spec, no KeyUpdate message, ALPN required.
//
//   auto c = co_await engine::QuicClient(ctx, config, transport);
//   ... 1-RTT CRYPTO bytes later: co_await (*c)->HandleQuicCrypto(bytes);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/component/tls/engine/conn.h"

namespace core::tls::engine {

enum class QuicLevel : uint8_t { kInitial = 0, kEarlyData = 1, kHandshake = 2, kApplication = 3 };

inline constexpr uint16_t kExtQuicTransportParameters = 0x39;

// What a QUIC connection offers its handshake. The handshake calls it from one task.
class QuicTransport {
 public:
  virtual ~QuicTransport() = default;
  // The next CRYPTO bytes of `level` in order (any amount); an error ends the
  // handshake (the connection closed, or the peer closed it).
  virtual runtime::awaitable<Result<Bytes>> ReadCrypto(QuicLevel level) = 0;
  // Handshake bytes to send at `level`.
  virtual Error WriteCrypto(QuicLevel level, ByteView data) = 0;
  // A traffic secret of `level`, in the order the handshake derives them.
  virtual void SetReadSecret(QuicLevel level, const Suite& suite, ByteView secret) = 0;
  virtual void SetWriteSecret(QuicLevel level, const Suite& suite, ByteView secret) = 0;
  // The alert the handshake fails with; the connection closes with CRYPTO_ERROR
  // 0x100 + alert.
  virtual void SendAlert(uint8_t alert) = 0;
  // This side's encoded transport parameters, and the peer's as received (an error
  // fails the handshake with its text).
  virtual Bytes LocalTransportParameters() = 0;
  virtual Error PeerTransportParameters(ByteView params) = 0;
  // The handshake's context ended: a pending ReadCrypto ends with an error.
  virtual void Abort() = 0;
  // 0-RTT. A client about to offer it learns the server's parameters kept with the
  // ticket (an error: nothing is offered); its early write secret follows at once.
  // Both sides then learn whether the server took it (a client when the
  // EncryptedExtensions arrive, before their parameters; a server before its early
  // read secret).
  virtual Error ResumeEarly(ByteView) { return Error::New("tls: no 0-RTT over this transport"); }
  virtual void EarlyDataResolved(bool) {}
};

// The client hello of `config` for QUIC: the plain client's without its TLS 1.2 parts
// and without a session id, with `transportParameters` in extension 0x39.
ClientHelloSpec QuicClientHelloSpec(const ca::TLSConfig& config, Bytes transportParameters);

// The body of extension `type` in the extension list that follows `prefix` bytes of
// a handshake message body: nullopt when absent, an error when the list is malformed.
// `clientHello`: the body is a ClientHello's, whose fixed fields are skipped.
Result<std::optional<ByteView>> FindExtension(ByteView body, bool clientHello, uint16_t type);

// The handshakes over `transport`. The client's hello is `options.Spec` (with
// 0x39 added and the session id dropped) or QuicClientHelloSpec(config).
runtime::awaitable<Result<ConnPtr>> QuicClient(Context ctx, std::shared_ptr<const ca::TLSConfig> config,
                                               std::shared_ptr<QuicTransport> transport, ClientOptions options = {});
runtime::awaitable<Result<ConnPtr>> QuicServer(Context ctx, std::shared_ptr<const ca::ServerTLSConfig> config,
                                               std::shared_ptr<QuicTransport> transport, ServerOptions options = {});

}  // namespace core::tls::engine
