#include "core/listener/reality/reality.h"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "core/common/net/context.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/hash.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/reality.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"

namespace core::listener::reality {
namespace {

using tls::engine::Bytes;
using tls::engine::ByteView;

constexpr size_t kMaxHelloRecord = 5 + 16384;
constexpr auto kHelloTimeout = std::chrono::seconds(15);

Result<Bytes> X25519(ByteView priv, ByteView peer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!k || !p) return Error::New("reality: bad key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) {
    return Error::New("reality: bad key share");
  }
  return out;
}

// An Ed25519 certificate whose signature field holds HMAC-SHA512(authKey, the public
// key): the proof the client checks. Nothing signs it (the field never holds a
// signature), so it is built directly, with the Ed25519 algorithm named.
Result<ca::CertificateRef> ProofCertificate(const ca::PkeyRef& key, ByteView authKey) {
  uint8_t raw[32];
  size_t n = sizeof(raw);
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &n) != 1) return Error::New("reality: bad certificate key");
  X509* x = X509_new();
  if (x == nullptr) return Error::New("reality: certificate encoding failed");
  auto cert = std::make_shared<ca::Certificate>();
  cert->Chain = {ca::AdoptX509(x)};
  cert->PrivateKey = key;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // The key's 32 bytes go in as they are (no key encoder; the server signs with the
  // private key and never reads the certificate's).
  uint8_t* keyBytes = static_cast<uint8_t*>(OPENSSL_memdup(raw, sizeof(raw)));
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  if (keyBytes == nullptr || pub == nullptr ||
      X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr, keyBytes, sizeof(raw)) != 1) {
    OPENSSL_free(keyBytes);
    return Error::New("reality: certificate encoding failed");
  }
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  if (X509_ALGOR_set0(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x)), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF,
                      nullptr) != 1 ||
      X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr) != 1) {
    return Error::New("reality: certificate encoding failed");
  }
  Bytes mac = tls::engine::Hmac(EVP_sha512(), authKey, ByteView(raw, 32));
  auto* bits = const_cast<ASN1_BIT_STRING*>(sig);
  if (ASN1_BIT_STRING_set(bits, mac.data(), static_cast<int>(mac.size())) != 1) {
    return Error::New("reality: certificate encoding failed");
  }
  // Every bit of the last byte counts, whatever its value (no unused bits).
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return ca::CertificateRef(cert);
}

// One direction of the fallback relay under its limit; the end of either side
// closes both.
runtime::awaitable<void> LimitedCopy(network::ConnPtr from, network::ConnPtr to, config::RealityLimitFallback limit) {
  FallbackLimiter limiter(limit, clock::Default());
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await from->Read(buf);
    if (r.n > 0) {
      clock::Duration wait = limiter.Reserve(r.n);
      if (wait > clock::Duration::zero()) co_await runtime::Sleep(wait);
      auto w = co_await to->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  from->Close();
  to->Close();
}

// The fallback of the core's own server: an inner connection through the tunnel,
// whose end the tunnel holds is a FallbackEnd. Until the server has decided, that
// end is the in-memory pipe's (the hello goes out there, the site's answer comes
// back there). When the client is to meet the site, the server joins the client's
// connection to it: a read or write of the tunnel's then waiting on the pipe goes on
// there, and from then on the end is a bare link over the client's connection,
// which the copies of the tunnel's relay step past (to a splice from socket to
// socket where both are sockets). No task of the server's sits in between.
class FallbackEnd final : public network::Conn {
 public:
  explicit FallbackEnd(std::shared_ptr<network::Conn> pipe) : pipe_(std::move(pipe)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    if (network::ConnPtr c = Joined()) co_return co_await c->Read(p);
    network::IOResult r = co_await pipe_->Read(p);
    if (r.err && r.n == 0) {
      // The pipe ended because the server joined the client here (or it really ended).
      if (network::ConnPtr c = Joined()) co_return co_await c->Read(p);
    }
    co_return r;
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    if (network::ConnPtr c = Joined()) co_return co_await c->Write(p);
    network::IOResult r = co_await pipe_->Write(p);
    if (r.err) {
      // What the pipe had not taken goes to the client joined since.
      if (network::ConnPtr c = Joined()) {
        network::IOResult w = co_await c->Write(p.subspan(r.n));
        co_return network::IOResult{r.n + w.n, w.err};
      }
    }
    co_return r;
  }
  Error Close() override {
    network::ConnPtr c;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      c = joined_;
    }
    pipe_->Close();
    if (c) c->Close();
    ended_.Set();
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return pipe_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return pipe_->RemoteAddr(); }
  // Held under the lock, so that a join cannot pass a deadline set meanwhile over.
  Error SetReadDeadline(network::Time t) override {
    std::lock_guard g(mu_);
    readDeadline_ = t;
    if (joined_) return joined_->SetReadDeadline(t);
    return pipe_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(network::Time t) override {
    std::lock_guard g(mu_);
    writeDeadline_ = t;
    if (joined_) return joined_->SetWriteDeadline(t);
    return pipe_->SetWriteDeadline(t);
  }
  network::ObjectPtr Upstream() const override { return Joined(); }
  bool ReaderReplaceable() const override { return Joined() != nullptr; }
  bool WriterReplaceable() const override { return Joined() != nullptr; }
  // Until the server has decided, a copy moves its pieces through this link and
  // asks again; once the pipe is closed without a join, never.
  bool ReaderPossiblyReplaceable() const override { return Undecided(); }
  bool WriterPossiblyReplaceable() const override { return Undecided(); }

  // Joins the client's connection here: false when this end was closed before
  // (nothing joined). The deadlines the tunnel set on this end hold for it now.
  bool Join(const network::ConnPtr& client) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    joined_ = client;
    if (readDeadline_) (void)client->SetReadDeadline(*readDeadline_);
    if (writeDeadline_) (void)client->SetWriteDeadline(*writeDeadline_);
    return true;
  }
  // Until the tunnel has closed this end.
  runtime::awaitable<void> WaitClosed() { return ended_.Wait(); }
  // The pipe stays the way to the client (closed by the server, or its relay).
  void Decided() {
    std::lock_guard g(mu_);
    decided_ = true;
  }

 private:
  network::ConnPtr Joined() const {
    std::lock_guard g(mu_);
    return joined_;
  }
  bool Undecided() const {
    std::lock_guard g(mu_);
    return !joined_ && !decided_ && !closed_;
  }
  const std::shared_ptr<network::Conn> pipe_;
  mutable std::mutex mu_;
  network::ConnPtr joined_;
  bool closed_ = false;
  bool decided_ = false;
  std::optional<network::Time> readDeadline_, writeDeadline_;
  runtime::Event ended_;
};

// The server's end of such a fallback: the pipe's other end, and the tunnel's end
// to join the client to.
class FallbackLink final : public network::Conn {
 public:
  FallbackLink(std::shared_ptr<network::Conn> pipe, std::shared_ptr<FallbackEnd> tunnel)
      : pipe_(std::move(pipe)), tunnel_(std::move(tunnel)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return pipe_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return pipe_->Write(p); }
  Error Close() override {
    tunnel_->Decided();
    return pipe_->Close();
  }
  network::AddrPtr LocalAddr() const override { return pipe_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return pipe_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return pipe_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return pipe_->SetWriteDeadline(t); }

  // The tunnel relays the client to the site from here on; returns once it has
  // ended (false, and nothing done, when the tunnel had already closed its end).
  // Closing the pipe sends what the tunnel waits for there on to the client.
  runtime::awaitable<bool> Join(network::ConnPtr client) {
    if (!tunnel_->Join(client)) co_return false;
    pipe_->Close();
    co_await tunnel_->WaitClosed();
    co_return true;
  }
  // The relay goes on over the pipe (a limited one).
  void KeepPipe() { tunnel_->Decided(); }

 private:
  const std::shared_ptr<network::Conn> pipe_;
  const std::shared_ptr<FallbackEnd> tunnel_;
};

// The frames of the task that caught a failure, one a line, at most 4 KiB.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; i++) {
    out += names[i];
    out += '\n';
  }
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  if (out.size() > 4096) out.resize(4096);
  return out;
}

std::string FailureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

void LogPanic(std::exception_ptr e) {
  log::Errorln("reality server panic: %s\n%s", FailureText(e), StackTrace());
}

// The records of the site's first flight after its ServerHello record, read from
// `conn` into `buf` (which holds `got` bytes): the change_cipher_spec and the
// protected records up to the point where the bytes received end on a record
// boundary. Gives the lengths of the protected records (after their headers).
runtime::awaitable<std::vector<size_t>> SiteFlight(network::Conn& conn, Bytes& buf, size_t got, size_t at) {
  std::vector<size_t> lengths;
  if (buf.size() < 2 * (5 + 16384 + 17)) buf.resize(2 * (5 + 16384 + 17));
  for (;;) {
    // Every whole record received so far.
    while (got >= at + 5) {
      size_t len = size_t{buf[at + 3]} << 8 | buf[at + 4];
      if (got < at + 5 + len) break;
      if (buf[at] == 23) lengths.push_back(len);
      else if (buf[at] != 20) co_return lengths;  // an alert, or not TLS 1.3
      at += 5 + len;
    }
    if (!lengths.empty() && at == got) co_return lengths;
    if (got == buf.size()) {
      if (at == 0) co_return lengths;
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(got), buf.begin());
      got -= at;
      at = 0;
    }
    auto r = co_await conn.Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    got += r.n;
    if (r.err) co_return lengths;
  }
}

}  // namespace

FallbackLimiter::FallbackLimiter(const config::RealityLimitFallback& limit, const clock::Clock& clock)
    : limit_(limit), clock_(clock) {}

clock::Duration FallbackLimiter::Reserve(size_t n) {
  if (limit_.BytesPerSec == 0) return clock::Duration::zero();
  uint64_t before = total_;
  total_ += n;
  if (total_ <= limit_.AfterBytes) return clock::Duration::zero();
  uint64_t over = total_ - std::max(before, limit_.AfterBytes);
  const double capacity = static_cast<double>(limit_.BurstBytesPerSec != 0 ? limit_.BurstBytesPerSec : limit_.BytesPerSec);
  const double rate = static_cast<double>(limit_.BytesPerSec);
  clock::MonoTime now = clock_.Mono();
  if (!throttling_) {
    throttling_ = true;
    tokens_ = capacity;
  } else {
    tokens_ = std::min(capacity, tokens_ + std::chrono::duration<double>(now - last_).count() * rate);
  }
  last_ = now;
  tokens_ -= static_cast<double>(over);
  if (tokens_ >= 0) return clock::Duration::zero();
  return std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(-tokens_ / rate));
}

Result<std::shared_ptr<Builder>> Builder::Build(const Config& config, Dialer fallback) {
  std::shared_ptr<Builder> b(new Builder());
  b->dest_ = config.Dest;
  b->serverNames_ = std::set<std::string>(config.ServerNames.begin(), config.ServerNames.end());
  auto key = utils::DecodeRawURLBase64(config.PrivateKey);
  if (!key.ok()) return Errorf("decode private key: %w", key.error());
  if (key->size() != 32) return Error::New("invalid private key");
  std::copy(key->begin(), key->end(), b->privateKey_.begin());
  OPENSSL_cleanse(key->data(), key->size());
  b->maxTimeDifference_ = config.MaxTimeDifference;
  b->upload_ = config.LimitFallbackUpload;
  b->download_ = config.LimitFallbackDownload;
  for (size_t i = 0; i < config.ShortID.size(); ++i) {
    const std::string& text = config.ShortID[i];
    if (text.size() / 2 > 8) return Errorf("invalid short_id[%d]: %s", static_cast<int>(i), text);
    std::array<uint8_t, 8> id{};
    auto n = utils::HexDecode(std::span<uint8_t>(id.data(), id.size()), text);
    if (!n.ok()) return Errorf("decode short_id[%d] '%s': %w", static_cast<int>(i), text, n.error());
    if (std::find(b->shortIds_.begin(), b->shortIds_.end(), id) == b->shortIds_.end()) b->shortIds_.push_back(id);
  }
  b->dial_ = std::move(fallback);
  EVP_PKEY* k = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kc(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
  if (!kc || EVP_PKEY_keygen_init(kc.get()) != 1 || EVP_PKEY_keygen(kc.get(), &k) != 1) {
    return Error::New("reality: no certificate key");
  }
  b->certKey_ = ca::PkeyRef(k, EVP_PKEY_free);
  return b;
}

Builder::Auth Builder::Authenticate(std::span<const uint8_t> rec) const {
  // Name, session id, key share, the sealed token, time, short id.
  Auth out;
  if (rec.size() < 5) return out;
  ByteView hello = rec.subspan(5);
  size_t msgLen = hello.size() >= 4 ? 4 + ((size_t{hello[1]} << 16) | (size_t{hello[2]} << 8) | hello[3]) : 0;
  auto ch = hello.size() > 4 && hello[0] == 1 && msgLen == hello.size()
                ? tls::engine::ParseClientHello(hello.subspan(4))
                : Result<tls::engine::ClientHelloMsg>(Error::New("not a hello"));
  if (ch.ok() && serverNames_.count(ch->ServerName) && ch->SessionID.size() == 32) {
    ByteView share;
    for (auto& [g, s] : ch->KeyShares) {
      if (g == tls::engine::kGroupX25519 && s.size() == 32) share = s;
    }
    for (auto& [g, s] : ch->KeyShares) {
      if (g == tls::engine::kGroupX25519MLKEM768) {
        out.offeredHybrid = true;
        if (share.empty() && s.size() >= 32) share = ByteView(s).subspan(s.size() - 32);
      }
    }
    auto shared = share.empty() ? Result<Bytes>(Error::New("no share")) : X25519(privateKey_, share);
    if (shared.ok()) {
      auto key = tls::RealityAuthKey(*shared, ch->Random);
      OPENSSL_cleanse(shared->data(), shared->size());
      Bytes msg(hello.begin(), hello.end());
      auto plain = key.ok() ? tls::RealityOpen(*key, msg, ch->SessionID) : Result<Bytes>(key.error());
      if (plain.ok() && plain->size() == 16) {
        int64_t t = static_cast<int64_t>(uint64_t{(*plain)[3]} << 32 | uint64_t{(*plain)[4]} << 24 |
                                         uint64_t{(*plain)[5]} << 16 | uint64_t{(*plain)[6]} << 8 | (*plain)[7]);
        int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(ntp::Now().time_since_epoch()).count();
        bool inTime = maxTimeDifference_ == 0 || std::llabs(nowUs - t * 1000000) <= maxTimeDifference_;
        uint8_t match = 0;
        for (const auto& id : shortIds_) match |= CRYPTO_memcmp(id.data(), plain->data() + 8, 8) == 0 ? 1 : 0;
        out.ok = inTime && match != 0;
        if (out.ok) out.authKey = std::move(*key);
      }
    }
  }
  return out;
}

runtime::awaitable<Result<network::ConnPtr>> Builder::Handshake(network::ConnPtr conn) const {
  std::exception_ptr failure;
  try {
    auto r = co_await Serve(std::move(conn));
    if (r.ok() && *r) co_return network::ConnPtr(std::make_shared<RealityConn>(*r));
    co_return r;
  } catch (...) {
    failure = std::current_exception();
  }
  LogPanic(failure);
  co_return Error::New("reality server panic");
}

network::ListenerPtr Builder::NewListener(network::ListenerPtr listener) const {
  auto self = shared_from_this();
  return net::NewHandleContextListener(
      Background(), std::move(listener),
      [self](Context, network::ConnPtr raw) -> runtime::awaitable<Result<network::ConnPtr>> {
        auto c = co_await self->Handshake(std::move(raw));
        if (c.ok() && !*c) co_return Error::New("reality: relayed to the fallback");
        co_return c;
      },
      LogPanic);
}

Result<std::shared_ptr<Builder>> Build(const Config& config) {
  return Builder::Build(config, [proxy = config.Proxy](std::string address) -> runtime::awaitable<Result<network::ConnPtr>> {
    auto [ours, theirs] = deadline::Pipe();
    auto end = std::make_shared<FallbackEnd>(theirs);
    if (Error e = inner::HandleTcpConn(inner::GetTunnel(), address, proxy, end)) co_return e;
    co_return network::ConnPtr(std::make_shared<FallbackLink>(ours, end));
  });
}

runtime::awaitable<Result<network::ConnPtr>> Builder::Serve(network::ConnPtr conn) const {
  // The record of the ClientHello, bounded in size and time.
  (void)conn->SetReadDeadline(clock::Now() + kHelloTimeout);
  Bytes rec(kMaxHelloRecord);
  size_t have = 0;
  while (have < 5 || have < 5 + (size_t{rec[3]} << 8 | rec[4])) {
    if (have >= 5 && (rec[0] != 22 || (size_t{rec[3]} << 8 | rec[4]) > 16384)) {
      co_return Error::New("reality: not a TLS handshake record");
    }
    auto r = co_await conn->Read(std::span<uint8_t>(rec.data() + have, rec.size() - have));
    have += r.n;
    if (r.err) co_return r.err;
  }
  (void)conn->SetReadDeadline(network::kNoDeadline);
  rec.resize(have);

  // The fallback opens at once and gets the hello, whatever comes of it.
  if (!dial_) co_return Error::New("tunnel uninitialized");
  std::string dest = dest_;
  auto fallback = co_await dial_(dest);
  if (!fallback.ok()) co_return fallback.error();
  auto wrote = co_await (*fallback)->Write(std::span<const uint8_t>(rec.data(), rec.size()));
  if (wrote.err) {
    (*fallback)->Close();
    co_return wrote.err;
  }

  Auth auth = Authenticate(rec);
  const bool authenticated = auth.ok;
  Bytes authKey = std::move(auth.authKey);
  const bool offeredHybrid = auth.offeredHybrid;
  log::Debugln("REALITY remote: %s authenticated: %v", conn->RemoteAddr() ? conn->RemoteAddr()->String() : "",
               authenticated);

  if (!authenticated) {
    // The website answers: both directions relayed, the hello already sent.
    if (upload_.BytesPerSec == 0 && download_.BytesPerSec == 0) {
      // The core's fallback: the tunnel's relay takes the client's connection itself.
      bool joined = false;
      if (auto* link = dynamic_cast<FallbackLink*>(fallback->get())) joined = co_await link->Join(conn);
      if (!joined) co_await net::Relay(conn, *fallback);
    } else {
      if (auto* link = dynamic_cast<FallbackLink*>(fallback->get())) link->KeepPipe();
      runtime::Spawn(LimitedCopy(conn, *fallback, upload_));
      co_await LimitedCopy(*fallback, conn, download_);
    }
    co_return network::ConnPtr();
  }
  // The site's answer names the cipher suite the session takes, and its first
  // flight's record lengths are the ones the session's flight takes, as the site's.
  uint16_t siteSuite = 0;
  std::vector<size_t> siteLengths;
  {
    (void)(*fallback)->SetReadDeadline(clock::Now() + kHelloTimeout);
    Bytes sh(kMaxHelloRecord);
    size_t got = 0;
    while (got < 5 || got < 5 + (size_t{sh[3]} << 8 | sh[4])) {
      auto r = co_await (*fallback)->Read(std::span<uint8_t>(sh.data() + got, sh.size() - got));
      got += r.n;
      if (r.err || got == sh.size()) break;
    }
    size_t len = got >= 5 ? (size_t{sh[3]} << 8 | sh[4]) : 0;
    if (got >= 5 + len && sh[0] == 22 && len > 4 && sh[5] == 2) {
      auto parsed = tls::engine::ParseServerHello(ByteView(sh).subspan(9, len - 4));
      if (parsed.ok() && tls::engine::SuiteByID(parsed->CipherSuite) != nullptr) {
        siteSuite = parsed->CipherSuite;
        siteLengths = co_await SiteFlight(**fallback, sh, got, 5 + len);
      }
    }
  }
  (*fallback)->Close();
  auto cert = ProofCertificate(certKey_, authKey);
  OPENSSL_cleanse(authKey.data(), authKey.size());
  if (!cert.ok()) co_return cert.error();
  auto cfg = std::make_shared<ca::ServerTLSConfig>();
  cfg->Certificates = {*cert};
  cfg->MinVersion = ca::kVersionTLS13;
  cfg->Time = [] { return ntp::Now(); };
  tls::engine::ServerOptions opts;
  opts.Buffered = std::move(rec);
  opts.AnySignatureScheme = true;
  opts.CompressCertificate = false;
  if (siteSuite != 0) opts.CipherSuites = {siteSuite};
  // Lengths the flight cannot take (below a byte of content, beyond a record) are
  // not the site's to copy.
  bool lengthsFit = !siteLengths.empty();
  for (size_t n : siteLengths) lengthsFit = lengthsFit && n >= 18 && n <= 16384 + 17;
  if (lengthsFit) opts.ProtectedRecordLengths = std::move(siteLengths);
  if (offeredHybrid) {
    opts.Groups = {tls::engine::kGroupX25519MLKEM768, tls::engine::kGroupX25519, tls::engine::kGroupP256};
  }
  Context ctx = Background();
  auto s = co_await tls::engine::Server(ctx, conn, cfg, std::move(opts));
  if (!s.ok()) co_return s.error();
  co_return network::ConnPtr(*s);
}

}  // namespace core::listener::reality
