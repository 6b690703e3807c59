/*
 * Runs a TLS client handshake in which both sides prove knowledge of a key within ordinary-looking
 * messages. GetRealityConn repeats RealityAttempt, which sets two hooks on the client connection
 * and then starts the handshake. EditHello derives a key from the server's public key and the
 * hello's random and seals a short record into the session id; VerifyPeerChain later uses that key
 * to recognise the server's certificate. The hooks share a Verifier and depend on that order. A
 * peer that only passes normal certificate checks is handed to Fallback, and the caller gets an
 * error.
 */
#include "core/component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "core/common/httpclient/h2.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/verify.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"

namespace core::tls {
namespace {

using engine::Bytes;
using engine::ByteView;

// The session id fills bytes 39 to 70, and its length byte is at 38.
constexpr size_t kSessionIdAt = 39;  // header 4, version 2, random 32, length 1

// AES-256-GCM in both directions. Nonce and additional data come from the hello itself, so nothing
// but the sealed bytes has to be sent. Sealing appends a 16-byte tag, so 16 bytes become the 32 of
// a full session id; opening takes the tag off again and fails if it doesn't match.
Result<Bytes> Gcm(bool seal, ByteView key, ByteView hello, ByteView in) {
  if (key.size() != 32 || hello.size() < kSessionIdAt) return Error::New("REALITY: bad AEAD input");
  // Bytes 26 to 37, the last 12 of the hello's random. RealityAuthKey uses the first 20 as its
  // salt, so the two uses don't overlap.
  const uint8_t* nonce = hello.data() + 6 + 20;
  Bytes aad(hello.begin(), hello.end());
  // The session id counts as zeros in the authenticated data. The sealer works before the id is
  // filled and the opener after, and both must get the same input. std::min keeps the fill inside
  // a hello shorter than 71 bytes.
  std::fill(aad.begin() + kSessionIdAt, aad.begin() + std::min(aad.size(), kSessionIdAt + 32), 0);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Must come before the subtraction below, which would wrap around for fewer than 16 bytes.
  if (!seal && in.size() < 16) return Error::New("REALITY: sealed session id too short");
  size_t body = seal ? in.size() : in.size() - 16;
  Bytes out(body + (seal ? 16 : 0));
  int n = 0;
  // The order is GCM's: key and nonce, then the additional data (a null output marks it), then the
  // text.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) == 1;
  // When opening, the expected tag must be set before the final step, which compares it. When
  // sealing, the tag exists only after that step.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(in.data() + body)) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx.get(), out.data() + body, &n) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
  if (!ok) return Error::New(seal ? "REALITY: seal failed" : "REALITY: session id does not open");
  return out;
}

// Plain X25519 between priv and the raw key peer. A peer key that can't be loaded, as one of the
// wrong length, ends in the same error as a failed derivation. priv is only used here and stays
// with its owner.
Result<Bytes> X25519(EVP_PKEY* priv, ByteView peer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr), EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t n = out.size();
  if (!pub || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) {
    return Error::New("REALITY: X25519 failed");
  }
  out.resize(n);
  return out;
}

// One handshake's verifier state.
struct Verifier {
  std::string serverName;
  // Set by EditHello while the hello is prepared, and read by VerifyPeerChain once the certificate
  // arrives.
  Bytes authKey;
  // True only if the certificate matched authKey; passing the ordinary chain check leaves it
  // false.
  bool verified = false;
  bool retry = false;  // the hello had no usable key share and another attempt may go
};

// The fallback visit: a browser's GET of the website over the connection, then a
// while with the answer unread, then the connection closed. Errors are dropped.
runtime::awaitable<void> Fallback(engine::ConnPtr conn, std::string serverName, std::string client) {
  auto h2 = httpclient::H2Conn::Start(conn, {1 << 20, 64 << 20});
  if (!h2.ok()) {
    conn->Close();
    co_return;
  }
  uint8_t r[2];
  // Two random bytes vary the visit. r[0] sets the cookie's padding to 30 to 61 zeros: 200 gives
  // 30 + 8 = 38. r[1] sets the wait: 27 gives 5 + 7 = 12 seconds.
  RAND_bytes(r, 2);
  httpclient::Request req;
  auto url = httpclient::ParseURL("https://" + serverName);
  if (!url.ok()) {
    (*h2)->Close();
    conn->Close();
    co_return;
  }
  req.url = *url;
  req.header = {{"User-Agent", client}, {"Cookie", "padding=" + std::string(30 + r[0] % 32, '0')}};
  auto [vctx, cancel] = WithCancel(Background());
  // The request goes out; the answer is left unread for 5 to 14 s.
  runtime::Spawn([](std::shared_ptr<httpclient::H2Conn> h2, Context ctx,
                    httpclient::Request req) -> runtime::awaitable<void> {
    // The connection, context and request are parameters and not captures. Parameters are kept in
    // the coroutine's own frame, while captures would sit in the temporary lambda, gone before the
    // reply arrives.
    auto resp = co_await h2->RoundTrip(ctx, req);
    (void)resp;
  }(*h2, vctx, req));
  co_await runtime::Sleep(std::chrono::seconds(5 + r[1] % 10));
  // Cancels the context of the request that may still be waiting, before the connection under it
  // is closed.
  cancel();
  (*h2)->Close();
  conn->Close();
}

}  // namespace

// HKDF with SHA-256: the salt is the first 20 bytes of the hello's random, the info is "REALITY",
// and the result is as long as the shared secret, 32 bytes for X25519. A new random gives a new
// key even with the same secret.
Result<Bytes> RealityAuthKey(ByteView shared, ByteView random) {
  if (shared.empty()) return Error::New("nil auth_key");
  if (random.size() != 32) return Error::New("REALITY: bad random");
  Bytes prk = engine::HkdfExtract(EVP_sha256(), random.subspan(0, 20), shared);
  Bytes key = engine::HkdfExpand(EVP_sha256(), prk, engine::View("REALITY"), shared.size());
  // The intermediate key could recreate the result, so it is wiped before return.
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

Result<Bytes> RealitySeal(ByteView authKey, ByteView hello, ByteView plaintext) {
  return Gcm(true, authKey, hello, plaintext);
}
// Undoes RealitySeal when given the same key and hello. A change to any byte of the hello outside
// the session id makes it fail.
Result<Bytes> RealityOpen(ByteView authKey, ByteView hello, ByteView sealed) { return Gcm(false, authKey, hello, sealed); }

namespace {

struct Attempt {
  Result<engine::ConnPtr> result;
  // Tells GetRealityConn that another attempt may follow; it matters only when result is an error.
  bool retry = false;
  bool ok() const { return result.ok(); }
};

// One handshake attempt; `last`: a missing key share fails it for good.
runtime::awaitable<Attempt> RealityAttempt(Context ctx, network::ConnPtr conn, const std::string& serverName,
                                           const RealityConfig& config, const ClientHelloID& id, bool last) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = serverName;
  // The handshake takes its time from the same clock as the sealed timestamp and the chain check
  // below.
  cfg->Time = [] { return ntp::Now(); };
  auto u = UClient(conn, cfg, id);
  if (Error err = u->BuildHandshakeState()) co_return Attempt{err};
  if (!config.SupportX25519MLKEM768) {
    if (Error err = BuildRemovedX25519MLKEM768HandshakeState(*u)) co_return Attempt{err};
  }
  u->NoSessionTickets = true;
  // Shared ownership, because both hooks keep it and this coroutine reads it after the handshake.
  auto v = std::make_shared<Verifier>();
  v->serverName = serverName;
  // Runs on the finished hello before it is sent. config is captured by value, so the hook has its
  // own copy. An error returned here stops the handshake.
  u->EditHello = [v, config, last](Bytes& hello, const engine::BuiltHello& built) -> Error {
    // The shares the hello carries (none without a key_share extension: a TLS 1.2
    // hello).
    auto sent = hello.size() > 4 ? engine::ParseClientHello(ByteView(hello).subspan(4))
                                 : Result<engine::ClientHelloMsg>(Error::New("short hello"));
    if (built.Shares.empty() || !sent.ok() || sent->KeyShares.empty()) {
      // On the last attempt retry stays false, so the error becomes final.
      v->retry = !last;
      return Error::New("nil keyShareKeys");
    }
    EVP_PKEY* key = nullptr;
    // Two passes, so that a plain X25519 share wins wherever it stands. With the hybrid first and
    // X25519 second, the plain key is taken; the hybrid's key serves only if there is no other.
    // The pointer belongs to the share.
    for (const auto& s : built.Shares) {
      if (s->Group() == engine::kGroupX25519) key = s->PrivateKey();
    }
    for (const auto& s : built.Shares) {
      if (key == nullptr && s->Group() == engine::kGroupX25519MLKEM768) key = s->PrivateKey();
    }
    if (key == nullptr) {
      v->retry = !last;
      return Error::New("nil ecdheKey");
    }
    // Byte 38 must say 32, so that the sealed record exactly replaces the session id and no length
    // field in the hello has to change.
    if (hello.size() < kSessionIdAt + 32 || hello[38] != 32) return Error::New("REALITY: the hello has no 32-byte session id");
    std::fill(hello.begin() + kSessionIdAt, hello.begin() + kSessionIdAt + 32, 0);
    uint8_t plain[16];
    uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
    // Writes the seconds big-endian. Bytes 0 to 2 are then overwritten with 1, 8, 2, which leaves
    // the low 32 bits of the time in bytes 4 to 7. ShortID has to supply all of bytes 8 to 15, as
    // plain starts uninitialized.
    for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
    std::copy(config.ShortID.begin(), config.ShortID.end(), plain + 8);
    plain[0] = 1;
    plain[1] = 8;
    plain[2] = 2;
    // This secret joins the hello's own ephemeral key with the server's configured one, so only
    // the holder of the matching private key can derive it too.
    auto shared = X25519(key, config.PublicKey);
    if (!shared.ok()) return shared.error();
    auto authKey = RealityAuthKey(*shared, ByteView(hello).subspan(6, 32));
    // Wiped before the result is checked, so the secret is cleared on failure as well.
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!authKey.ok()) return authKey.error();
    v->authKey = std::move(*authKey);
    auto sealed = RealitySeal(v->authKey, hello, ByteView(plain, 16));
    if (!sealed.ok()) return sealed.error();
    // 16 bytes of record and 16 of tag. The hello must not change after this, since all of it
    // outside the session id is authenticated.
    std::copy(sealed->begin(), sealed->end(), hello.begin() + kSessionIdAt);
    return {};
  };
  // Accepts the certificate in one of two ways: by its tie to authKey, which sets verified, or by
  // the usual chain check, which doesn't. Neither failing here means that the handshake goes on in
  // both cases.
  u->VerifyPeerChain = [v](const std::vector<X509*>& chain) -> Error {
    if (chain.empty()) return Error::New("tls: server sent no certificate");
    EVP_PKEY* pub = X509_get0_pubkey(chain[0]);
    if (pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519) {
      uint8_t raw[32];
      size_t n = sizeof(raw);
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, chain[0]);
      if (EVP_PKEY_get_raw_public_key(pub, raw, &n) == 1 && n == 32 && sig != nullptr) {
        // The leaf's signature field is expected to hold an HMAC-SHA512 of its Ed25519 public key
        // under authKey. Both are 64 bytes long, and lengths are compared first because
        // CRYPTO_memcmp reads mac.size() bytes from each.
        Bytes mac = engine::Hmac(EVP_sha512(), v->authKey, ByteView(raw, 32));
        if (static_cast<size_t>(ASN1_STRING_length(sig)) == mac.size() &&
            CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) == 0) {
          v->verified = true;
          return {};
        }
      }
    }
    auto roots = ca::CertPool::System();
    // Without system roots an empty pool is used, so the check below still has a store to work
    // with.
    if (!roots) roots = ca::CertPool::New();
    std::vector<X509*> rest(chain.begin() + 1, chain.end());
    std::vector<ca::X509Ref> verified;
    if (Error err = ca::VerifyChain(chain[0], rest, roots->Store(), v->serverName, ntp::Now(), ca::Purpose::kServer,
                                    &verified)) {
      return Errorf("tls: failed to verify certificate: %w", err);
    }
    return {};
  };
  auto c = co_await u->Handshake(ctx);
  // retry is read only now, because EditHello sets it during Handshake.
  if (!c.ok()) co_return Attempt{c.error(), v->retry};
  log::Debugln("REALITY Authentication: %v, AEAD: %s", v->verified, "*cipher.gcmAsm");
  if (v->verified) co_return Attempt{*c};
  // The handshake succeeded with an ordinary certificate. Fallback runs on its own and closes the
  // connection; the caller gets the error at once, and retry stays false.
  runtime::Spawn(Fallback(*c, serverName, id.Client));
  co_return Attempt{Error::New(kRealityAuthFailed)};
}

}  // namespace

runtime::awaitable<Result<engine::ConnPtr>> GetRealityConn(Context ctx, network::ConnPtr conn, std::string serverName,
                                                           const RealityConfig& config, ClientHelloID id) {
  // Up to four attempts; only a hello without a usable key share takes another (no
  // byte has gone out then).
  constexpr int kAttempts = 4;
  // The fourth attempt passes last as true, so its retry is false and the loop returns there at
  // the latest. Each attempt uses the same conn with a newly built hello.
  for (int attempt = 1;; ++attempt) {
    auto c = co_await RealityAttempt(ctx, conn, serverName, config, id, attempt == kAttempts);
    if (c.ok() || !c.retry) co_return std::move(c.result);
  }
}

}  // namespace core::tls
