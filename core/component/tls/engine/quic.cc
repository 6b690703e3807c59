/*
 * Runs Conn's TLS 1.3 handshake with a QuicTransport in place of the record layer. QuicClient and
 * QuicServer put a Conn over a placeholder stream and attach the transport before the handshake
 * starts, because the hooks for reading, sending and secrets work through quic_. Outgoing messages
 * get their level from the write state, and incoming bytes are requested at the level of the last
 * read secret installed by QuicSecret. Once the handshake is over, CRYPTO bytes are pushed in
 * through HandleQuicCrypto, which gathers them in hs_, the buffer the handshake must leave empty.
 */
#include "core/component/tls/engine/quic.h"

#include <algorithm>

#include "core/component/tls/engine/handshake.h"

namespace core::tls::engine {
using namespace handshake;

namespace {

// The stream a QUIC handshake's Conn stands on: nothing is read or written through
// it; closing it (the handshake's context ended) aborts the transport's reads.
class QuicPlaceholder final : public network::Conn {
 public:
  // The pointer is weak because Conn already keeps the transport alive through quic_. Closing
  // after the transport is gone does nothing.
  explicit QuicPlaceholder(std::weak_ptr<QuicTransport> t) : t_(std::move(t)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t>) override {
    co_return network::IOResult{0, ErrNetClosing};
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t>) override {
    co_return network::IOResult{0, ErrNetClosing};
  }
  Error Close() override {
    if (auto t = t_.lock()) t->Abort();
    return {};
  }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  network::AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time) override { return {}; }
  Error SetWriteDeadline(network::Time) override { return {}; }

 private:
  std::weak_ptr<QuicTransport> t_;
};

bool IsTls13Suite(uint16_t id) { return id >= 0x1301 && id <= 0x1303; }

// Edits the spec in place, for the default hello and for a caller's own. GREASE entries survive:
// versions {GREASE, 0x0304, 0x0303} become {GREASE, 0x0304}.
void MakeQuicSpec(ClientHelloSpec& s, Bytes params) {
  s.SessionID = false;
  s.SupportedVersions.erase(std::remove_if(s.SupportedVersions.begin(), s.SupportedVersions.end(),
                                           [](uint16_t v) { return v != ca::kVersionTLS13 && !IsGrease(v); }),
                            s.SupportedVersions.end());
  s.CipherSuites.erase(std::remove_if(s.CipherSuites.begin(), s.CipherSuites.end(),
                                      [](uint16_t c) { return !IsTls13Suite(c) && !IsGrease(c); }),
                       s.CipherSuites.end());
  // An 0x39 extension already in the spec is dropped too, so that the insert below leaves exactly
  // one; FindExtension on the other side refuses two.
  std::erase_if(s.Extensions, [](const HelloExtension& e) {
    return e.Type == kExtECPointFormats || e.Type == kExtExtendedMasterSecret || e.Type == kExtRenegotiationInfo ||
           e.Type == kExtQuicTransportParameters;
  });
  // Before pre_shared_key, which stays last.
  auto at = std::find_if(s.Extensions.begin(), s.Extensions.end(),
                         [](const HelloExtension& e) { return e.Type == kExtPreSharedKey; });
  // Without a pre_shared_key find_if gives end() and the parameters are appended.
  s.Extensions.insert(at, HelloExtension::Fixed(kExtQuicTransportParameters, std::move(params)));
}

}  // namespace

ClientHelloSpec QuicClientHelloSpec(const ca::TLSConfig& config, Bytes transportParameters) {
  // The caller's config stays untouched. A MaxVersion of 0 means no upper limit, so the range
  // becomes TLS 1.3 and up.
  ca::TLSConfig c13 = config;
  c13.MinVersion = ca::kVersionTLS13;
  c13.MaxVersion = 0;
  ClientHelloSpec s = DefaultClientHelloSpec(c13);
  MakeQuicSpec(s, std::move(transportParameters));
  return s;
}

// The result points into `body` and is valid as long as that is. The scan goes on after a match,
// so a second extension of this type or a broken entry behind it still fails the call.
Result<std::optional<ByteView>> FindExtension(ByteView body, bool clientHello, uint16_t type) {
  Reader r(body);
  ByteView skip;
  if (clientHello) {
    uint16_t version = 0;
    // Skips version (2 bytes) and random (32), then the session id, cipher suites and compression
    // methods by their length prefixes.
    if (!r.U16(version) || !r.Take(32, skip) || !r.Vec(1, skip) || !r.Vec(2, skip) || !r.Vec(1, skip)) {
      return Error::New("tls: malformed ClientHello");
    }
  }
  ByteView list;
  if (!r.Vec(2, list)) return Error::New("tls: malformed extensions");
  Reader e(list);
  std::optional<ByteView> found;
  while (!e.Empty()) {
    uint16_t t = 0;
    ByteView b;
    if (!e.U16(t) || !e.Vec(2, b)) return Error::New("tls: malformed extensions");
    if (t == type) {
      if (found) return Error::New("tls: duplicate extension");
      found = b;
    }
  }
  return found;
}

void Conn::AttachQuic(std::shared_ptr<QuicTransport> transport) { quic_ = std::move(transport); }

// Hands the transport's bytes on as a handshake record. They need not end on a message boundary,
// since messages are cut out by their own length.
runtime::awaitable<Result<Conn::Record>> Conn::QuicReadRecord() {
  auto data = co_await quic_->ReadCrypto(static_cast<QuicLevel>(quicReadLevel_));
  if (!data.ok()) co_return data.error();
  if (data->empty()) co_return Error::New("local error: tls: unexpected message");
  co_return Record{ContentType::kHandshake, {}, std::move(*data)};
}

Error Conn::QuicSendRecord(ContentType type, ByteView data) {
  switch (type) {
    case ContentType::kChangeCipherSpec: return {};  // never in QUIC
    case ContentType::kAlert:
      // An alert is two bytes, level and description; QUIC carries the description alone.
      if (data.size() == 2) quic_->SendAlert(data[1]);
      return {};
    case ContentType::kHandshake: {
      QuicLevel level = QuicLevel::kInitial;
      // write_ is set with the handshake secret and writeSecret_ later with the application one.
      // So ServerHello leaves at Initial, the server's Finished at Handshake and a session ticket
      // at Application.
      if (writeSecret_.empty() && write_) level = QuicLevel::kHandshake;
      if (!writeSecret_.empty()) level = QuicLevel::kApplication;
      return quic_->WriteCrypto(level, data);
    }
    default: return Error::New("tls: no application data over a QUIC handshake");
  }
}

void Conn::QuicSecret(bool write, QuicLevel level, ByteView secret) {
  if (!quic_) return;
  if (write) {
    quic_->SetWriteSecret(level, *suite_, secret);
  } else {
    // Moves the next ReadCrypto to this level, so a read secret must be installed before messages
    // of its level are expected.
    quicReadLevel_ = static_cast<uint8_t>(level);
    quic_->SetReadSecret(level, *suite_, secret);
  }
}

Error Conn::QuicPeerParameters(ByteView body, bool clientHello) {
  auto ext = FindExtension(body, clientHello, kExtQuicTransportParameters);
  if (!ext.ok()) return ext.error();
  if (!*ext) return Error::New("tls: the peer sent no QUIC transport parameters");
  if (!clientHello) quicPeerParams_.assign((*ext)->begin(), (*ext)->end());
  return quic_->PeerTransportParameters(**ext);
}

// For use after the handshake. An incomplete message stays in hs_ and is finished by the bytes of
// a later call.
runtime::awaitable<Error> Conn::HandleQuicCrypto(ByteView data) {
  if (!quic_) co_return Error::New("tls: not a QUIC handshake");
  Append(hs_, data);
  while (hs_.size() >= 4) {
    size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
    // Checked before the body has arrived, so that an oversized length fails at once instead of
    // filling hs_.
    if (len > kMaxHandshakeMessage) co_return Error::New("tls: handshake message too long");
    if (hs_.size() < 4 + len) break;
    // The message is copied out and removed before the co_await, so hs_ already starts at the next
    // message while PostHandshake runs.
    Bytes msg(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
    hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
    if (msg[0] == static_cast<uint8_t>(HandshakeType::kKeyUpdate)) {
      co_return Error::New("local error: tls: unexpected message");
    }
    if (Error err = co_await PostHandshake(msg)) co_return err;
  }
  co_return Error();
}

runtime::awaitable<Result<ConnPtr>> QuicClient(Context ctx, std::shared_ptr<const ca::TLSConfig> config,
                                               std::shared_ptr<QuicTransport> transport, ClientOptions options) {
  if (!config) co_return Error::New("tls: no configuration");
  if (config->MaxVersion != 0 && config->MaxVersion < ca::kVersionTLS13) {
    co_return Error::New("tls: QUIC requires TLS 1.3");
  }
  if (config->NextProtos.empty()) co_return Error::New("tls: QUIC requires an application protocol (NextProtos)");
  Bytes params = transport->LocalTransportParameters();
  // A caller's spec is adjusted as well, so it cannot bring back TLS 1.2 suites or versions.
  if (options.Spec) {
    MakeQuicSpec(*options.Spec, std::move(params));
  } else {
    options.Spec = QuicClientHelloSpec(*config, std::move(params));
  }
  auto c = std::make_shared<Conn>(std::make_shared<QuicPlaceholder>(transport), std::move(config));
  c->AttachQuic(transport);
  if (Error e = co_await c->Handshake(std::move(ctx), std::move(options))) co_return e;
  co_return c;
}

// Has no version or ALPN checks of its own: ServerHandshake refuses TLS 1.2, a missing protocol
// and missing transport parameters once it sees quic_.
runtime::awaitable<Result<ConnPtr>> QuicServer(Context ctx, std::shared_ptr<const ca::ServerTLSConfig> config,
                                               std::shared_ptr<QuicTransport> transport, ServerOptions options) {
  if (!config) co_return Error::New("tls: no configuration");
  auto c = std::make_shared<Conn>(std::make_shared<QuicPlaceholder>(transport), std::move(config));
  c->AttachQuic(transport);
  if (Error e = co_await c->Handshake(std::move(ctx), std::move(options))) co_return e;
  co_return c;
}

}  // namespace core::tls::engine
