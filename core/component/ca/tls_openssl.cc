#include "core/component/ca/tls_openssl.h"

#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/component/ca/verify.h"

namespace core::ca {

const Error ErrECHUnsupported = Error::New(
    "tls: the ECH configuration cannot be used by this TLS client; refusing to send the server name in the clear");

namespace {

// Per-connection state kept in the SSL's ex_data.
struct ClientState {
  std::shared_ptr<const TLSConfig> config;
  Error err;
};
struct ServerState {
  std::shared_ptr<const ServerTLSConfig> config;
  Error err;
};

// The ex_data slot of an SSL for its State, which goes with the SSL.
template <class State>
int StateIndex() {
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<State*>(ptr);
      });
  return idx;
}
int ClientIndex() { return StateIndex<ClientState>(); }
int ServerIndex() { return StateIndex<ServerState>(); }

int ServerCtxIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const ServerTLSConfig>*>(ptr);
      });
  return idx;
}

// The sessions a client context can resume, by server name: the newest ticket of each
// server. Owned by the context (freed with it).
struct SessionCache {
  static constexpr size_t kMaxNames = 256;
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> byName;
  ~SessionCache() {
    for (auto& [name, sess] : byName) SSL_SESSION_free(sess);
  }
};

int SessionCacheIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(ptr); });
  return idx;
}

std::string SessionKey(SSL* ssl) {
  auto* st = static_cast<ClientState*>(SSL_get_ex_data(ssl, StateIndex<ClientState>()));
  return st != nullptr && st->config ? st->config->ServerName : std::string();
}

// OpenSSL hands over each new session (a TLS 1.3 ticket after the handshake); keeping
// it lets the next connection to the same server resume instead of a full handshake.
int OnNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SessionCacheIndex()));
  const std::string key = SessionKey(ssl);
  if (cache == nullptr || key.empty()) return 0;
  std::lock_guard lock(cache->mu);
  if (cache->byName.size() >= SessionCache::kMaxNames && !cache->byName.count(key)) return 0;
  SSL_SESSION*& slot = cache->byName[key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = sess;
  return 1;  // the cache keeps the reference
}

// Offers the kept session of the server, if any.
void OfferSession(SSL* ssl, const std::string& serverName) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SessionCacheIndex()));
  if (cache == nullptr || serverName.empty()) return;
  std::lock_guard lock(cache->mu);
  auto it = cache->byName.find(serverName);
  if (it == cache->byName.end()) return;
  if (SSL_SESSION_is_resumable(it->second) != 1) {
    SSL_SESSION_free(it->second);
    cache->byName.erase(it);
    return;
  }
  SSL_set_session(ssl, it->second);
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// The peer's certificates as sent, leaf first.
std::vector<X509*> PeerChain(X509_STORE_CTX* sctx) {
  std::vector<X509*> certs;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  if (leaf != nullptr) certs.push_back(leaf);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* x = sk_X509_value(sent, i);
    if (x != leaf) certs.push_back(x);
  }
  return certs;
}

clock::WallTime TimeOf(const ClockFunc& f) { return f ? f() : clock::Now(); }

// Fails the verification step in progress: keeps err for the handshake's result.
int RejectPeer(X509_STORE_CTX* sctx, Error& slot, Error err) {
  slot = std::move(err);
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The SSL whose peer is being verified.
SSL* SslOf(X509_STORE_CTX* sctx) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Checks the chain the peer sent against roots; "tls: failed to verify <what>: ..."
// when it does not hold.
Error VerifyPeerChain(const std::vector<X509*>& certs, const CertPool& roots, std::string_view name,
                      clock::WallTime at, Purpose purpose, std::string_view what) {
  std::vector<X509*> rest(certs.begin() + (certs.empty() ? 0 : 1), certs.end());
  Error err = VerifyChain(certs.empty() ? nullptr : certs[0], rest, roots.Store(), name, at, purpose);
  if (err) return Errorf("tls: failed to verify %s: %w", what, err);
  return {};
}

std::shared_ptr<CertPool> SystemRoots() {
  static const std::shared_ptr<CertPool> pool = [] {
    auto p = CertPool::System();
    return p ? p : CertPool::New();
  }();
  return pool;
}

int ClientVerify(X509_STORE_CTX* sctx, void* /*arg*/) {
  auto* st = static_cast<ClientState*>(SSL_get_ex_data(SslOf(sctx), ClientIndex()));
  if (st == nullptr) return 0;
  const TLSConfig& cfg = *st->config;
  std::vector<X509*> certs = PeerChain(sctx);
  if (!cfg.InsecureSkipVerify) {
    auto roots = cfg.RootCAs ? cfg.RootCAs : SystemRoots();
    if (Error err = VerifyPeerChain(certs, *roots, cfg.ServerName, TimeOf(cfg.Time), Purpose::kServer,
                                    "certificate")) {
      return RejectPeer(sctx, st->err, std::move(err));
    }
  }
  if (cfg.VerifyConnection) {
    ConnectionState state{certs, cfg.ServerName};
    if (Error err = cfg.VerifyConnection(state)) return RejectPeer(sctx, st->err, std::move(err));
  }
  return 1;
}

bool UseCertificate(SSL* ssl, const Certificate& c) {
  if (c.Chain.empty() || !c.PrivateKey) return false;
  if (SSL_use_certificate(ssl, c.Chain[0].get()) != 1) return false;
  if (SSL_use_PrivateKey(ssl, c.PrivateKey.get()) != 1) return false;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < c.Chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, c.Chain[i].get()) != 1) return false;
  }
  return true;
}

// The certificate to present: the getter's answer when there is a getter, else the
// first configured one (none when the list is empty).
Result<CertificateRef> ChooseCertificate(const std::function<Result<CertificateRef>()>& get,
                                         const std::vector<CertificateRef>& configured) {
  if (get) return get();
  if (!configured.empty()) return configured.front();
  return CertificateRef();
}

// Called when the server asks for a client certificate.
int ClientCertCallback(SSL* ssl, void* /*arg*/) {
  auto* st = static_cast<ClientState*>(SSL_get_ex_data(ssl, ClientIndex()));
  if (st == nullptr) return 1;
  auto got = ChooseCertificate(st->config->GetClientCertificate, st->config->Certificates);
  if (!got.ok()) {
    st->err = got.error();
    return 0;
  }
  const CertificateRef& cert = *got;
  if (cert && !UseCertificate(ssl, *cert)) {
    st->err = Error::New("tls: cannot use the client certificate");
    return 0;
  }
  return 1;
}

int ServerCertCallback(SSL* ssl, void* /*arg*/) {
  auto* st = static_cast<ServerState*>(SSL_get_ex_data(ssl, ServerIndex()));
  if (st == nullptr) return 0;
  auto got = ChooseCertificate(st->config->GetCertificate, st->config->Certificates);
  if (!got.ok()) {
    st->err = got.error();
    return 0;
  }
  const CertificateRef& cert = *got;
  if (!cert) {
    st->err = Error::New("tls: no certificates configured");
    return 0;
  }
  if (!UseCertificate(ssl, *cert)) {
    st->err = Error::New("tls: cannot use the server certificate");
    return 0;
  }
  return 1;
}

int ServerVerify(X509_STORE_CTX* sctx, void* /*arg*/) {
  auto* st = static_cast<ServerState*>(SSL_get_ex_data(SslOf(sctx), ServerIndex()));
  if (st == nullptr) return 0;
  const ServerTLSConfig& cfg = *st->config;
  if (cfg.ClientAuth != ClientAuthType::VerifyClientCertIfGiven &&
      cfg.ClientAuth != ClientAuthType::RequireAndVerifyClientCert) {
    return 1;
  }
  auto roots = cfg.ClientCAs ? cfg.ClientCAs : CertPool::New();
  if (Error err = VerifyPeerChain(PeerChain(sctx), *roots, "", TimeOf(cfg.Time), Purpose::kClient,
                                  "client certificate")) {
    return RejectPeer(sctx, st->err, std::move(err));
  }
  return 1;
}

int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  auto* st = static_cast<ServerState*>(SSL_get_ex_data(ssl, ServerIndex()));
  if (st == nullptr || st->config->NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const std::string& want : st->config->NextProtos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  st->err = Error::New("tls: client requested unsupported application protocols");
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Each new server SSL gets its own state pointing at the context's record.
void AttachServerState(SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* cfg = static_cast<std::shared_ptr<const ServerTLSConfig>*>(SSL_CTX_get_ex_data(ctx, ServerCtxIndex()));
  if (cfg != nullptr && SSL_get_ex_data(ssl, ServerIndex()) == nullptr) {
    SSL_set_ex_data(ssl, ServerIndex(), new ServerState{*cfg, {}});
  }
}

int ClientHelloCallback(SSL* ssl, int* /*al*/, void* /*arg*/) {
  AttachServerState(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return ErrEOF;
  return Errorf("tls: %s", ec.message());
}

// A context for method, limited to the record's versions (0: TLS 1.2 up to 1.3).
Result<SslCtxPtr> NewContext(const SSL_METHOD* method, uint16_t minVersion, uint16_t maxVersion) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return Errorf("tls: %s", DrainOpenSSLErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion != 0 ? minVersion : kVersionTLS12);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion != 0 ? maxVersion : kVersionTLS13);
  return ctx;
}

// Runs the handshake; a failure gives the error the record's checks kept, else the
// transport's.
boost::asio::awaitable<Result<std::unique_ptr<TLSStream>>> Handshake(
    std::unique_ptr<TLSStream> stream, boost::asio::ssl::stream_base::handshake_type type) {
  boost::system::error_code ec;
  co_await stream->async_handshake(type, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    Error err = HandshakeError(stream->native_handle());
    co_return err ? err : FromErrorCode(ec);
  }
  co_return std::move(stream);
}

// One client context per configuration record, made at its first connection and
// shared by every later one (each SSL holds its own reference). A record is
// immutable, so its context never changes; the entry goes when its record has gone.
class ClientContextCache {
 public:
  Result<std::shared_ptr<SSL_CTX>> Get(const std::shared_ptr<const TLSConfig>& config) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(config.get());
    if (it != entries_.end()) {
      // The address may have been reused by a later record: the weak owner tells.
      if (auto owner = it->second.record.lock(); owner == config) return it->second.ctx;
      entries_.erase(it);
    }
    auto made = NewClientContext(*config);
    if (!made.ok()) return made.error();
    std::shared_ptr<SSL_CTX> ctx(made->release(), SslCtxDeleter{});
    if (entries_.size() >= sweepAt_) Sweep();
    entries_.emplace(config.get(), Entry{config, ctx});
    return ctx;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    Sweep();
    return entries_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<const TLSConfig> record;
    std::shared_ptr<SSL_CTX> ctx;
  };

  static Result<SslCtxPtr> NewClientContext(const TLSConfig& config) {
    auto made = NewContext(TLS_client_method(), config.MinVersion, config.MaxVersion);
    if (!made.ok()) return made.error();
    SSL_CTX_set_verify(made->get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(made->get(), ClientVerify, nullptr);
    SSL_CTX_set_cert_cb(made->get(), ClientCertCallback, nullptr);
    SSL_CTX_set_session_cache_mode(made->get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(made->get(), SessionCacheIndex(), new SessionCache());
    SSL_CTX_sess_set_new_cb(made->get(), OnNewSession);
    return made;
  }

  // Drops the entries of records that have gone; the bound doubles with what stays.
  void Sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.record.expired() ? entries_.erase(it) : std::next(it);
    }
    sweepAt_ = std::max<size_t>(64, entries_.size() * 2);
  }

  std::mutex mu_;
  std::unordered_map<const TLSConfig*, Entry> entries_;
  size_t sweepAt_ = 64;
};

ClientContextCache& ClientContexts() {
  static auto* cache = new ClientContextCache();  // never destroyed: used until the last connection
  return *cache;
}

Result<std::shared_ptr<SSL_CTX>> ClientContextFor(const std::shared_ptr<const TLSConfig>& config) {
  return ClientContexts().Get(config);
}

}  // namespace

size_t ClientContextCount() { return ClientContexts().Size(); }

Result<SslPtr> NewClientSSL(std::shared_ptr<const TLSConfig> config) {
  if (!config) return Error::New("tls: no configuration");
  if (!config->EncryptedClientHelloConfigList.empty()) return ErrECHUnsupported;
  if (config->ServerName.empty() && !config->InsecureSkipVerify) {
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto ctx = ClientContextFor(config);
  if (!ctx.ok()) return ctx.error();
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return Errorf("tls: %s", DrainOpenSSLErrors());
  SSL_set_ex_data(ssl.get(), ClientIndex(), new ClientState{config, {}});
  OfferSession(ssl.get(), config->ServerName);
  if (!config->ServerName.empty() && !IsIPLiteral(config->ServerName)) {
    SSL_set_tlsext_host_name(ssl.get(), config->ServerName.c_str());
  }
  std::string alpn = AlpnWire(config->NextProtos);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

Result<SslCtxPtr> NewServerContext(std::shared_ptr<const ServerTLSConfig> config) {
  if (!config) return Error::New("tls: no configuration");
  if (!config->GetCertificate && config->Certificates.empty()) return Error::New("tls: no certificates configured");
  auto made = NewContext(TLS_server_method(), config->MinVersion, config->MaxVersion);
  if (!made.ok()) return made.error();
  SslCtxPtr ctx = std::move(*made);
  SSL_CTX_set_ex_data(ctx.get(), ServerCtxIndex(), new std::shared_ptr<const ServerTLSConfig>(config));
  SSL_CTX_set_client_hello_cb(ctx.get(), ClientHelloCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx.get(), ServerCertCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), AlpnSelect, nullptr);
  // One TLS 1.3 ticket per handshake (OpenSSL sends two by default): the clients
  // that resume keep only the newest one of a server, and a resumed handshake
  // brings the next. Each ticket costs the server its sealing and the client a
  // session to parse and keep, on every connection.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  int mode = SSL_VERIFY_NONE;
  switch (config->ClientAuth) {
    case ClientAuthType::NoClientCert:
      break;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), ServerVerify, nullptr);
  return ctx;
}

Error HandshakeError(SSL* ssl) {
  if (auto* c = static_cast<ClientState*>(SSL_get_ex_data(ssl, ClientIndex()))) return c->err;
  if (auto* s = static_cast<ServerState*>(SSL_get_ex_data(ssl, ServerIndex()))) return s->err;
  return {};
}

boost::asio::awaitable<Result<std::unique_ptr<TLSStream>>> ClientHandshake(boost::asio::ip::tcp::socket socket,
                                                                           std::shared_ptr<const TLSConfig> config) {
  auto ssl = NewClientSSL(config);
  if (!ssl.ok()) co_return ssl.error();
  auto stream = std::make_unique<TLSStream>(std::move(socket), ssl->release());
  co_return co_await Handshake(std::move(stream), boost::asio::ssl::stream_base::client);
}

boost::asio::awaitable<Result<std::unique_ptr<TLSStream>>> ServerHandshake(boost::asio::ip::tcp::socket socket,
                                                                           SSL_CTX* ctx) {
  SSL* raw = SSL_new(ctx);
  if (raw == nullptr) co_return Errorf("tls: %s", DrainOpenSSLErrors());
  AttachServerState(raw);
  SSL_set_accept_state(raw);
  auto stream = std::make_unique<TLSStream>(std::move(socket), raw);
  co_return co_await Handshake(std::move(stream), boost::asio::ssl::stream_base::server);
}

}  // namespace core::ca
