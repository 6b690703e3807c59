// A TLS 1.3 connection of the core's own engine over any stream connection. As a
// client, the ClientHello comes from a spec, the records are sealed and opened here,
// and the server's chain is checked the same way as on the OpenSSL path
// (ca::VerifyChain, then VerifyConnection), before its CertificateVerify and Finished.
// As a server it answers TLS 1.3 and 1.2 clients with the certificate of a
// ServerTLSConfig.
//
//   auto c = co_await engine::Client(ctx, conn, config);          // the default spec
//   auto c = co_await engine::Client(ctx, conn, config, {spec});  // a chosen spec
//   auto s = co_await engine::Server(ctx, conn, serverConfig);
//
// One task may read while another writes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ca/x509.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/hello.h"
#include "core/component/tls/engine/messages.h"

namespace core::tls::engine {

class QuicTransport;
enum class QuicLevel : uint8_t;

// What a finished handshake agreed on.
struct ConnectionState {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  uint16_t Group = 0;
  std::string NegotiatedProtocol;
  std::string ServerName;                      // a server's: the client's SNI
  std::vector<ca::X509Ref> PeerCertificates;  // leaf first, as sent (a resumed
                                              // client's: those of the first handshake)
  // The chains the peer's certificate was verified with, leaf first and anchor
  // last: empty when no verification ran (InsecureSkipVerify, a raw-chain check, a
  // server that does not verify client certificates).
  std::vector<std::vector<ca::X509Ref>> VerifiedChains;
  bool Resumed = false;
  // ALPS: the server's settings for the negotiated protocol, when it accepted the
  // hello's application_settings extension.
  std::optional<Bytes> PeerApplicationSettings;
  // The server's CertificateVerify was made with a delegated credential (RFC 9345)
  // that its leaf signed.
  bool UsedDelegatedCredential = false;
  // The handshake ran on the inner hello of Encrypted Client Hello (a server's:
  // ServerName is the inner name).
  bool ECHAccepted = false;
  // QUIC: the server took the client's 0-RTT data.
  bool EarlyDataAccepted = false;
};

// What a client keeps of a session ticket to resume with: for TLS 1.3 the PSK, for
// TLS 1.2 the master secret (and whether it is an extended one).
struct ClientSession {
  uint16_t Version = ca::kVersionTLS13;
  Bytes Ticket;
  Bytes Psk;
  uint16_t CipherSuite = 0;
  bool ExtendedMasterSecret = false;
  uint32_t AgeAdd = 0;
  clock::WallTime Received;
  std::chrono::seconds Lifetime{0};
  std::vector<ca::X509Ref> PeerCertificates;
  std::vector<std::vector<ca::X509Ref>> VerifiedChains;
  // TLS 1.3: the early data the ticket allows (0: none; QUIC's 0-RTT: 0xffffffff), the
  // protocol ALPN chose, and over QUIC the server's transport parameters as received:
  // what 0-RTT data must keep to.
  uint32_t MaxEarlyData = 0;
  std::string ALPN;
  Bytes QuicParameters;
};

// The tickets of the servers a client talked to, by server name; the newest ticket
// of a name replaces the one before. Safe for concurrent use.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity) {}
  void Put(const std::string& key, ClientSession session);
  // The session of `key` that is not yet expired at `now`.
  std::optional<ClientSession> Get(const std::string& key, clock::WallTime now);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::map<std::string, ClientSession> sessions_;
};

struct ClientOptions {
  // The ClientHello to send; DefaultClientHelloSpec(config) when unset.
  std::optional<ClientHelloSpec> Spec;
  // Edits the serialised ClientHello (handshake header included) before it is sent;
  // the transcript holds the edited bytes.
  std::function<Error(Bytes& hello, const BuiltHello& built)> EditHello;
  // Tickets to resume with (by the configuration's ServerName) and to keep; none:
  // no resumption.
  std::shared_ptr<ClientSessionCache> Sessions;
  // Checks the server's chain as sent (leaf first) in place of the chain and name
  // verification; VerifyConnection, CertificateVerify and Finished still run.
  std::function<Error(const std::vector<X509*>& chain)> VerifyPeerChain;
  // Rewrites the first protected record of the server (header included) before it
  // is opened; when the result does not open, the record as received is used.
  std::function<Bytes(ByteView record)> TransformFirstServerRecord;
  // Edits the plaintext of each handshake record before it is protected and sent;
  // the transcript keeps the messages as built. A peer whose messages are mutated,
  // for fuzzing the other side.
  std::function<void(Bytes& record)> EditHandshakeRecord;
  // ALPS: the settings sent, in an EncryptedExtensions message before the client's
  // Finished, when the server accepts an application_settings extension (17513 or
  // 17613) the ClientHelloSpec offers. Empty settings when unset.
  Bytes ApplicationSettings;
  // QUIC: offers 0-RTT when the session resumed allows it, its protocol is still
  // offered and the transport takes the parameters kept with it (quic.h).
  bool EarlyData = false;
};

// The key a server seals its session tickets with (AES-256-GCM), drawn when made;
// share one between the connections of a listener so that tickets resume there.
class SessionTicketKey {
 public:
  SessionTicketKey();
  ~SessionTicketKey();
  // A ticket holding `state`, and the state of a ticket this key sealed (an error
  // for any other).
  Result<Bytes> Seal(ByteView state) const;
  Result<Bytes> Open(ByteView ticket) const;

 private:
  Bytes key_;
};

struct ServerOptions {
  // Suites and groups in the server's order of preference; empty: AES-128-GCM,
  // AES-256-GCM, ChaCha20-Poly1305 and X25519, P-256, P-384, P-521, ffdhe2048,
  // ffdhe3072. A client without
  // a share of an acceptable group gets a HelloRetryRequest. A TLS 1.2 handshake
  // takes the list's TLS 1.2 suites (ECDHE_ECDSA or ECDHE_RSA after the
  // certificate's key; empty list: every one with AES-GCM or ChaCha20-Poly1305) and
  // its elliptic-curve groups.
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> Groups;
  // Bytes already read from the connection (a ClientHello a caller peeked at); the
  // handshake reads them before the connection.
  Bytes Buffered;
  // Issues a session ticket after each full handshake and resumes from those it
  // sealed (TLS 1.2: to clients that offer session_ticket, RFC 5077); none: no
  // tickets. Servers that ask for client certificates issue none.
  std::shared_ptr<const SessionTicketKey> Tickets;
  // As the client's: edits each handshake record's plaintext before it is sent.
  std::function<void(Bytes& record)> EditHandshakeRecord;
  // The lengths (after the 5-byte header) of the records that carry the protected
  // TLS 1.3 flight (EncryptedExtensions to Finished), in order, so that the flight
  // looks like another server's: it is cut to fit and each record padded up to its
  // length. A length below 18 (a byte of content, the inner type and the tag) or
  // beyond a record's limit fails the handshake; each length keeps at least a byte
  // for every later one, so all are taken while the flight has a byte per length;
  // what the lengths do not hold goes in ordinary records. Not over QUIC.
  std::vector<size_t> ProtectedRecordLengths;
  // Signs with a scheme of the certificate's key even when the client lists none of
  // them (REALITY's Ed25519 certificate under a browser's hello).
  bool AnySignatureScheme = false;
  // Sends the certificate compressed when the client asks (RFC 8879); off for a
  // certificate made per connection (REALITY's), which nothing would gain from it.
  bool CompressCertificate = true;
  // QUIC's 0-RTT: tickets allow early data (RFC 9001 requires 0xffffffff; 0: none) and
  // hold `TicketContext`. A resuming hello's early data is accepted only without a
  // HelloRetryRequest, for a ticket of the same suite, protocol and context, and when
  // AdmitEarlyData (given the first binder and how far the client's view of the
  // ticket's age differs from ours, in milliseconds) agrees: the replay check.
  uint32_t MaxEarlyData = 0;
  Bytes TicketContext;
  std::function<bool(ByteView binder, int64_t ageSkewMs)> AdmitEarlyData;
};

// Text of an alert description as it appears in errors ("bad certificate").
std::string AlertText(uint8_t description);

class Conn final : public network::Conn {
 public:
  Conn(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config);
  Conn(network::ConnPtr conn, std::shared_ptr<const ca::ServerTLSConfig> config);
  ~Conn() override;

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  // An idle reader waits on the connection below without a buffer; plaintext or
  // record bytes already held make it return at once.
  bool CanWaitReadable() const override { return !quic_ && network::CanWaitReadable(conn_.get()); }
  network::awaitable<Error> WaitReadable() override;

  const ConnectionState& State() const { return state_; }

  // Sends close_notify: the peer reads the end of the stream; writes fail from then
  // on ("tls: protocol is shutdown") and reads go on. A close_notify received ends
  // reads with ErrEOF; the end of the stream below between records does the same,
  // within a record it is ErrUnexpectedEOF.
  runtime::awaitable<Error> CloseNotify();

  // The stream below after the handshake, for protocols that go on without TLS
  // (ShadowTLS, Restls, VLESS Vision): the plaintext read but not yet handed out and
  // the bytes received but not yet decrypted come with it. This connection is
  // unusable afterwards; call it when no read or write is running.
  struct RawStream {
    network::ConnPtr Conn;
    Bytes Plaintext;
    Bytes Pending;
  };
  RawStream TakeRaw();
  // The same for the read side alone: reads fail from then on, writes go on
  // through TLS (a peer that switched its sending direction first). Call it when
  // no read is running.
  RawStream TakeRawReader();

  // Keying material of the finished handshake for `label` and `context` (TLS 1.3's
  // exporter; TLS 1.2's PRF over the randoms, the context's length and the context
  // when `context` is given).
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context, size_t length) const;
  std::string NegotiatedProtocol() const { return state_.NegotiatedProtocol; }

  // Runs the client or the server handshake; the context ending closes the
  // connection below.
  runtime::awaitable<Error> Handshake(Context ctx, ClientOptions options);
  runtime::awaitable<Error> Handshake(Context ctx, ServerOptions options);

  // QUIC (quic.h): the handshake goes through `transport` instead of records; set
  // before Handshake.
  void AttachQuic(std::shared_ptr<QuicTransport> transport);
  // CRYPTO bytes of the 1-RTT level after the handshake (session tickets); a
  // KeyUpdate message is an error.
  runtime::awaitable<Error> HandleQuicCrypto(ByteView data);

 private:
  struct Record {
    ContentType type;
    Bytes header;
    Bytes body;
  };
  // The next record from the connection, its length checked before it is buffered.
  runtime::awaitable<Result<Record>> ReadRecord();
  // Hands back the read side's buffers that hold nothing (before a wait for bytes).
  void ReleaseReadBuffers();
  // The next whole handshake message (header included) of the handshake, and the
  // same when it must be of `type` (named `name` in the error).
  runtime::awaitable<Result<Bytes>> NextHandshakeMessage();
  runtime::awaitable<Result<Bytes>> ExpectMessage(HandshakeType type, const char* name);
  runtime::awaitable<Error> ClientHandshake(ClientOptions options);
  runtime::awaitable<Error> ServerHandshake(ServerOptions options);
  // The rest of a TLS 1.2 client handshake after the server's ServerHello;
  // `transcript` holds the hello and the ServerHello.
  // `sessionID` is the id the hello carried and `resume` the session whose ticket it
  // offered: a server that echoes the id resumes it.
  runtime::awaitable<Error> ClientHandshake12(Bytes transcript, BuiltHello built, const ClientHelloSpec& spec,
                                              ByteView serverHello, Bytes sessionID,
                                              std::optional<ClientSession> resume);
  // A TLS 1.2 NewSessionTicket's content.
  struct SessionTicket12 {
    Bytes ticket;
    uint32_t lifetimeHint = 0;
  };
  // The end of a TLS 1.2 client handshake, in both orders (full: ours first;
  // abbreviated: the server's first). The server's: an optional NewSessionTicket,
  // change_cipher_spec and its Finished, checked and added to the transcript.
  // A failure gives the alert to send in `alert` (0: none).
  runtime::awaitable<Error> ServerFinish12(Bytes& transcript, bool ticketOffered, const Suite12& suite, ByteView master,
                                           ByteView serverKey, ByteView serverIv,
                                           std::optional<SessionTicket12>& ticket, uint8_t& alert);
  // Ours: `flight` (may be empty), change_cipher_spec and our Finished in one write.
  runtime::awaitable<Error> ClientFinish12(Bytes& transcript, ByteView flight, const Suite12& suite, ByteView master,
                                           ByteView clientKey, ByteView clientIv);
  // Records an established TLS 1.2 client connection and keeps its ticket.
  void Established12(const Suite12& suite, ByteView master, ByteView clientRandom, ByteView serverRandom,
                     uint16_t group, bool extendedMasterSecret, const std::optional<SessionTicket12>& ticket);
  // The TLS 1.2 server handshake after the client's hello `hello` (parsed: `ch`).
  runtime::awaitable<Error> ServerHandshake12(ClientHelloMsg ch, Bytes hello, ServerOptions options);
  // Checks the client's chain against ClientCAs when the ClientAuth mode asks for it.
  Error VerifyClient();
  // The server's AdmitClient hook on the client's proved certificate (true without one).
  bool AdmitClient() const;
  runtime::awaitable<Error> Bound(Context ctx, runtime::awaitable<Error> handshake);
  // Sends handshake messages in records of at most 16 KiB each, in one write.
  runtime::awaitable<Error> SendHandshake(ByteView messages);
  // The peer's chain, parsed into PeerCertificates.
  Error ParsePeerChain(const std::vector<Bytes>& der, const char* peer);
  // `padding` zero bytes follow a TLS 1.3 protected record's inner type.
  runtime::awaitable<Error> SendRecord(ContentType type, ByteView data, size_t padding = 0);
  // While batching, records are kept and go out together with Flush: a TLS 1.2
  // flight and its change_cipher_spec and Finished reach the peer as one write.
  void Batch() { batching_ = true; }
  runtime::awaitable<Error> Flush();
  // Sends an alert under the current keys, on a best-effort basis.
  runtime::awaitable<void> SendAlert(uint8_t description);
  Error VerifyServer(const std::vector<Bytes>& der);
  // Handles a post-handshake message of the read side.
  runtime::awaitable<Error> PostHandshake(ByteView msg);
  static Error AlertError(ByteView body);
  // The QUIC forms of the record layer, the key changes and the transport
  // parameters of the peer's ClientHello or EncryptedExtensions body.
  runtime::awaitable<Result<Record>> QuicReadRecord();
  Error QuicSendRecord(ContentType type, ByteView data);
  void QuicSecret(bool write, QuicLevel level, ByteView secret);
  Error QuicPeerParameters(ByteView body, bool clientHello);

  network::ConnPtr conn_;
  std::shared_ptr<const ca::TLSConfig> config_;
  std::shared_ptr<const ca::ServerTLSConfig> serverConfig_;
  ConnectionState state_;
  const Suite* suite_ = nullptr;
  bool tls12_ = false;
  // A client's ticket store and the resumption master secret its tickets derive from.
  std::shared_ptr<ClientSessionCache> sessions_;
  Bytes resumption_;
  std::function<Error(const std::vector<X509*>&)> verifyPeerChain_;
  std::function<Bytes(ByteView)> transformFirst_;
  std::function<void(Bytes&)> editRecord_;
  // What the exporter derives from: TLS 1.3's exporter master secret, or TLS 1.2's
  // master secret with its hash and the client and server randoms.
  Bytes exporter_;
  const EVP_MD* exporterHash_ = nullptr;
  Bytes randoms12_;

  // Read side: raw bytes not yet framed, handshake bytes not yet a whole message,
  // plaintext not yet handed out.
  Bytes raw_;
  Bytes readBuf_;
  Bytes hs_;
  Bytes plain_;
  size_t plainOff_ = 0;
  Error readErr_;
  std::unique_ptr<RecordProtection> read_;
  Bytes readSecret_;

  // Write side, guarded by writeMu_ once the handshake is done.
  runtime::Mutex writeMu_;
  std::unique_ptr<RecordProtection> write_;
  Bytes writeSecret_;
  Error writeErr_;

  bool batching_ = false;
  // The most plaintext one record of ours carries (a server's record_size_limit).
  size_t maxWrite_ = kMaxPlaintext;
  // ServerOptions::ProtectedRecordLengths, for the next protected flight.
  std::vector<size_t> recordLengths_;
  Bytes batch_;

  std::shared_ptr<QuicTransport> quic_;
  uint8_t quicReadLevel_ = 0;
  // A QUIC client's: the server's transport parameters as received, kept with tickets.
  Bytes quicPeerParams_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Client handshake over `conn` with the settings of `config`.
runtime::awaitable<Result<ConnPtr>> Client(Context ctx, network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config,
                                      ClientOptions options = {});

// Server handshake (TLS 1.3 or 1.2) over `conn` with the settings of `config`.
runtime::awaitable<Result<ConnPtr>> Server(Context ctx, network::ConnPtr conn,
                                           std::shared_ptr<const ca::ServerTLSConfig> config, ServerOptions options = {});

}  // namespace core::tls::engine
