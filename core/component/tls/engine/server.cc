// The server handshake of engine::Conn (TLS 1.3): one HelloRetryRequest when the
// client has no share of an acceptable group, then ServerHello, the encrypted flight
// (EncryptedExtensions, CertificateRequest, Certificate, CertificateVerify,
// Finished) and the client's second flight.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/component/ca/verify.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/engine/compress.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/ech.h"
#include "core/component/tls/engine/handshake.h"
#include "core/component/tls/engine/quic.h"

namespace core::tls::engine {
using namespace handshake;

namespace {

// The set allowed when the options name none. Its order has no effect, as the client's order
// decides among the suites.
const std::vector<uint16_t> kServerSuites = {kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384,
                                             kTLS_CHACHA20_POLY1305_SHA256};
// Here the order counts: ServerHandshake walks this list to choose a group, first among those the
// client sent a share for.
const std::vector<uint16_t> kServerGroups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, kGroupFFDHE2048,
                                             kGroupFFDHE3072};

// A ServerHello or HelloRetryRequest: the random, the echoed id, the suite, and the
// version and key-share extensions (`share` empty: the group alone, as a retry names
// it).
Bytes ServerHelloMessage(ByteView random, ByteView sessionID, uint16_t suite, uint16_t group, ByteView share,
                         bool psk = false) {
  Writer w;
  w.U8(static_cast<uint8_t>(HandshakeType::kServerHello));
  // Open reserves a length field of that many bytes and Close fills it in, so nested fields must
  // be closed from the inside out.
  size_t m = w.Open(3);
  // The legacy field stays at TLS 1.2 as TLS 1.3 requires; the real version is in
  // supported_versions below.
  w.U16(ca::kVersionTLS12);
  w.Put(random);
  size_t sid = w.Open(1);
  w.Put(sessionID);
  w.Close(sid);
  w.U16(suite);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(ca::kVersionTLS13);
  w.U16(kExtKeyShare);
  size_t ks = w.Open(2);
  w.U16(group);
  // With a share the extension body is group, length and share: 2 + 2 + 32 = 36 bytes for X25519.
  // In a retry it is the 2-byte group.
  if (!share.empty()) {
    size_t k = w.Open(2);
    w.Put(share);
    w.Close(k);
  }
  w.Close(ks);
  if (psk) {
    w.U16(kExtPreSharedKey);
    w.U16(2);
    w.U16(0);  // the first identity
  }
  w.Close(exts);
  w.Close(m);
  return std::move(w.Data());
}

// How long a client may resume with a ticket.
constexpr uint32_t kTicketLifetime = 7200;

// What a ticket holds: the suite, when it was made, the age offset and the PSK, and
// for 0-RTT the early data it allows, the protocol and the server's context.
struct TicketState {
  uint16_t Suite = 0;
  uint64_t CreatedMs = 0;  // Unix milliseconds
  // Random per ticket. The client adds it to the age it reports, and ServerHandshake subtracts it
  // again.
  uint32_t AgeAdd = 0;
  Bytes Psk;
  // Zero means the ticket allows no early data.
  uint32_t MaxEarlyData = 0;
  std::string ALPN;
  // Compared with options.TicketContext; a difference costs the client its 0-RTT but not the
  // resumption.
  Bytes Context;
};

// The layout must match DecodeTicketState field by field. A change to it needs a new format
// number, so that older tickets are passed over and not misread.
Bytes EncodeTicketState(const TicketState& t) {
  Writer w;
  w.U8(2);  // format
  w.U16(t.Suite);
  // Writes the 64 bits as four 16-bit parts, high part first (shifts 48, 32, 16, 0).
  for (int shift = 48; shift >= 0; shift -= 16) w.U16(static_cast<uint16_t>(t.CreatedMs >> shift));
  w.U16(static_cast<uint16_t>(t.AgeAdd >> 16));
  w.U16(static_cast<uint16_t>(t.AgeAdd));
  size_t p = w.Open(1);
  w.Put(t.Psk);
  w.Close(p);
  w.U16(static_cast<uint16_t>(t.MaxEarlyData >> 16));
  w.U16(static_cast<uint16_t>(t.MaxEarlyData));
  size_t a = w.Open(1);
  w.Put(View(t.ALPN));
  w.Close(a);
  size_t c = w.Open(2);
  w.Put(t.Context);
  w.Close(c);
  return std::move(w.Data());
}

// Takes nothing but an exact encoding: another format, a missing field, an empty PSK or trailing
// bytes give nullopt, which the caller turns into a full handshake.
std::optional<TicketState> DecodeTicketState(ByteView b) {
  Reader r(b);
  uint8_t format;
  uint16_t c[4], a[2], e[2];
  TicketState t;
  ByteView psk, alpn, context;
  if (!r.U8(format) || format != 2 || !r.U16(t.Suite) || !r.U16(c[0]) || !r.U16(c[1]) || !r.U16(c[2]) ||
      !r.U16(c[3]) || !r.U16(a[0]) || !r.U16(a[1]) || !r.Vec(1, psk) || psk.empty() || !r.U16(e[0]) ||
      !r.U16(e[1]) || !r.Vec(1, alpn) || !r.Vec(2, context) || !r.Empty()) {
    return std::nullopt;
  }
  t.CreatedMs = static_cast<uint64_t>(c[0]) << 48 | static_cast<uint64_t>(c[1]) << 32 |
                static_cast<uint64_t>(c[2]) << 16 | c[3];
  t.AgeAdd = static_cast<uint32_t>(a[0]) << 16 | a[1];
  t.Psk.assign(psk.begin(), psk.end());
  t.MaxEarlyData = static_cast<uint32_t>(e[0]) << 16 | e[1];
  t.ALPN.assign(alpn.begin(), alpn.end());
  t.Context.assign(context.begin(), context.end());
  return t;
}

uint64_t UnixMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now().time_since_epoch()).count());
}


// The pointer leads into `ch` and must not outlive it or a new assignment to it. Null means the
// client sent no share for the group.
const Bytes* ShareOf(const ClientHelloMsg& ch, uint16_t group) {
  for (auto& [g, k] : ch.KeyShares) {
    if (g == group) return &k;
  }
  return nullptr;
}

}  // namespace

// The key is drawn anew for every object made this way, so tickets sealed by an earlier one no
// longer open.
SessionTicketKey::SessionTicketKey() : key_(32) { RAND_bytes(key_.data(), 32); }

// OPENSSL_cleanse is used because the compiler may drop an ordinary fill of memory that is about
// to be freed.
SessionTicketKey::~SessionTicketKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The ticket is nonce (12 bytes), ciphertext as long as the state, then tag (16): a state of 100
// bytes gives a ticket of 128.
Result<Bytes> SessionTicketKey::Seal(ByteView state) const {
  Bytes out(12 + state.size() + 16);
  // Every ticket gets a fresh nonce. Under one key GCM loses its protection when a nonce repeats.
  if (RAND_bytes(out.data(), 12) != 1) return Error::New("tls: no randomness");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 12, &n, state.data(), static_cast<int>(state.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 12 + state.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + state.size()) == 1;
  // Reached on success and failure alike; freeing a null context is allowed.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("tls: sealing a session ticket failed");
  return out;
}

Result<Bytes> SessionTicketKey::Open(ByteView ticket) const {
  // Nonce and tag alone take 28 bytes. The check also keeps the subtraction below from wrapping.
  if (ticket.size() < 12 + 16) return Error::New("tls: not a session ticket of this server");
  size_t len = ticket.size() - 12 - 16;
  Bytes out(len);
  // A copy, because the control call takes a pointer to non-const data.
  Bytes tag(ticket.end() - 16, ticket.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which verifies it. Until then `out` holds
  // unverified plaintext, so it is returned only when the whole chain succeeded.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), ticket.data()) == 1 &&
            (len == 0 || EVP_DecryptUpdate(ctx, out.data(), &n, ticket.data() + 12, static_cast<int>(len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("tls: not a session ticket of this server");
  return out;
}

// Works in two do-while(false) blocks, where `break` leads to a shared failure exit that sends the
// alert. The first runs from the ClientHello to the server's Finished, the second reads the
// client's flight. Between them the write side moves to application keys; the read side follows
// after the client's Finished is verified. `transcript` grows with every message, and since
// secrets, signatures and MACs hash it at fixed points, the order of the Append calls is part of
// the protocol.
runtime::awaitable<Error> Conn::ServerHandshake(ServerOptions options) {
  const ca::ServerTLSConfig& cfg = *serverConfig_;
  const std::vector<uint16_t>& suites = options.CipherSuites.empty() ? kServerSuites : options.CipherSuites;
  const std::vector<uint16_t>& groups = options.Groups.empty() ? kServerGroups : options.Groups;
  // Bytes the caller already took off the stream go in front, so that they are read before
  // anything new.
  raw_.insert(raw_.begin(), options.Buffered.begin(), options.Buffered.end());
  editRecord_ = options.EditHandshakeRecord;

  // An alert of 0 means that none is sent, as when sending itself failed. Whether the handshake
  // failed is told by `err`, not by the alert.
  Failure fail{0, {}};
  auto failWith = [&](uint8_t alert, Error err) { fail = {alert, std::move(err)}; };
  Bytes transcript;
  Bytes clientHs, serverHs;
  std::optional<KeySchedule> ks;
  ClientHelloMsg ch;
  // Also turns off resumption and new tickets: a ticket holds no client certificate, so a resumed
  // client would go unchecked.
  bool certRequested = cfg.ClientAuth != ca::ClientAuthType::NoClientCert;
  // ECH: the keys of this handshake open the outer hello, and the handshake goes on
  // with the inner one; a hello no key opens (GREASE among them) gets the outer
  // handshake, with no retry configurations.
  bool echAccepted = false;
  // Kept across the rounds, because the second hello is opened with the context set up by the
  // first.
  std::optional<hpke::Context> echContext;
  bool retried = false;  // a HelloRetryRequest went out
  do {
    // The ClientHello, and after a HelloRetryRequest the second one.
    uint16_t group = 0;
    // Keeps the change_cipher_spec to a single one: when the retry already sent it, the
    // ServerHello is not followed by another.
    bool ccsSent = false;
    size_t helloStart = 0;  // where the last hello starts in the transcript
    // The hello as it entered the transcript, which is the inner one after ECH. The binder check,
    // the early secret and the QUIC parameters are taken from these bytes.
    Bytes lastHello;
    bool use12 = false;
    // A `break` in here leaves the loop alone, so failures are picked up by the check of fail.err
    // right after it.
    for (int round = 0; round < 2; ++round) {
      auto m = co_await ExpectMessage(HandshakeType::kClientHello, "ClientHello");
      if (!m.ok()) { failWith(kAlertUnexpectedMessage, m.error()); break; }
      // Skips the header, a type byte and a 3-byte length, as the other subspan(4) calls do.
      auto parsed = ParseClientHello(ByteView(*m).subspan(4));
      if (!parsed.ok()) { failWith(kAlertDecodeError, parsed.error()); break; }
      // After a retry the second hello is opened only if the first one was accepted; otherwise the
      // handshake stays with the outer hello.
      if ((round == 0 && cfg.GetEncryptedClientHelloKeys) || (round == 1 && echAccepted)) {
        std::vector<ca::EncryptedClientHelloKey> keys;
        if (round == 0) {
          auto got = cfg.GetEncryptedClientHelloKeys();
          if (!got.ok()) { failWith(kAlertInternalError, got.error()); break; }
          keys = std::move(*got);
        }
        auto opened = ServerDecryptECH(*m, keys, round == 1 ? &echContext : nullptr);
        if (!opened.ok()) { failWith(kAlertIllegalParameter, opened.error()); break; }
        if (round == 1 && !opened->accepted) {
          failWith(kAlertIllegalParameter, Error::New("tls: second ClientHello dropped ECH"));
          break;
        }
        if (opened->accepted) {
          auto inner = ParseClientHello(ByteView(opened->inner).subspan(4));
          if (!inner.ok()) { failWith(kAlertIllegalParameter, inner.error()); break; }
          // True when TLS 1.3 is offered and everything else is GREASE: {0x0304, 0x0303} fails,
          // {GREASE, 0x0304} passes.
          bool only13 = Has(inner->SupportedVersions, ca::kVersionTLS13);
          for (uint16_t v : inner->SupportedVersions) only13 = only13 && (v == ca::kVersionTLS13 || IsGrease(v));
          if (!only13) {
            failWith(kAlertIllegalParameter, Error::New("tls: inner ClientHello offers a version before TLS 1.3"));
            break;
          }
          echAccepted = true;
          echContext = std::move(opened->context);
          *m = std::move(opened->inner);
          // From here on message and parsed hello are both the inner ones, so the name, key shares
          // and transcript come from it.
          parsed = std::move(inner);
        }
      }
      // Key shares and other extensions may differ after a retry. The suites may not, since suite_
      // was chosen from the first list and named in the retry.
      if (round == 1 && (parsed->Random != ch.Random || parsed->SessionID != ch.SessionID ||
                         parsed->CipherSuites != ch.CipherSuites)) {
        failWith(kAlertIllegalParameter, Error::New("tls: client changed its hello after a HelloRetryRequest"));
        break;
      }
      ch = std::move(*parsed);
      // Zero in the first round; after a retry it is the length of the hash message and the
      // HelloRetryRequest before the second hello.
      helloStart = transcript.size();
      lastHello = *m;
      Append(transcript, *m);
      bool tls13 = Has(ch.SupportedVersions, ca::kVersionTLS13) &&
                   (cfg.MaxVersion == 0 || cfg.MaxVersion >= ca::kVersionTLS13);
      // A client (or a configuration) without TLS 1.3 gets TLS 1.2 when both allow
      // it; QUIC has no TLS 1.2.
      bool tls12 = (ch.SupportedVersions.empty() ? ch.LegacyVersion >= ca::kVersionTLS12
                                                 : Has(ch.SupportedVersions, ca::kVersionTLS12)) &&
                   (cfg.MinVersion == 0 || cfg.MinVersion <= ca::kVersionTLS12) &&
                   (cfg.MaxVersion == 0 || cfg.MaxVersion >= ca::kVersionTLS12) && !quic_;
      // Falling back is limited to the first round, as a HelloRetryRequest has already committed
      // both sides to TLS 1.3.
      if (!tls13 && tls12 && round == 0) {
        use12 = true;
        break;
      }
      if (!tls13) {
        failWith(kAlertProtocolVersion, Error::New("tls: client offered only unsupported versions"));
        break;
      }
      // TLS 1.3 allows exactly one method, the null one.
      if (ch.CompressionMethods != Bytes{0}) {
        failWith(kAlertIllegalParameter, Error::New("tls: client offered unsupported compression methods"));
        break;
      }
      // Chosen once. In the second round suite_ is already set and must stay what the retry
      // announced.
      if (suite_ == nullptr) {
        // The client's order among the suites this server allows.
        for (uint16_t c : ch.CipherSuites) {
          if (Has(suites, c) && SuiteByID(c) != nullptr) {
            suite_ = SuiteByID(c);
            break;
          }
        }
        if (suite_ == nullptr) {
          failWith(kAlertHandshakeFailure, Error::New("tls: no cipher suite supported by both client and server"));
          break;
        }
      }
      if (round == 1) {
        // The answer to a retry must hold one share, for the group that was asked for. This also
        // guarantees that ShareOf finds it at the key exchange.
        if (ShareOf(ch, group) == nullptr || ch.KeyShares.size() != 1) {
          failWith(kAlertIllegalParameter, Error::New("tls: client sent invalid key share in second ClientHello"));
        }
        break;
      }
      // The server's preference among the groups the client shared; else among those
      // it supports, asked for in a retry.
      for (uint16_t g : groups) {
        // A share counts only if the client also lists the group as supported.
        if (ShareOf(ch, g) != nullptr && Has(ch.Groups, g)) {
          group = g;
          break;
        }
      }
      // A usable share wins over a preferred group without one. With X25519 before P-256 here and
      // a client that shares P-256 alone, P-256 is taken and a round trip saved.
      if (group != 0) break;
      for (uint16_t g : groups) {
        if (Has(ch.Groups, g)) {
          group = g;
          break;
        }
      }
      if (group == 0) {
        failWith(kAlertHandshakeFailure, Error::New("tls: no ECDHE curve supported by both client and server"));
        break;
      }
      // After a retry the first hello is represented by its hash in a message of type 254: 4 + 32
      // = 36 bytes with SHA-256. The transcript holds just that hello at this point, so it can be
      // replaced as a whole.
      Bytes first = Digest(suite_->hash, transcript);
      transcript = Header(static_cast<HandshakeType>(254), first.size());
      Append(transcript, first);
      Bytes hrr = ServerHelloMessage(ByteView(kHelloRetryRandom, 32), ch.SessionID, suite_->id, group, {});
      if (echAccepted) {
        size_t at = 0;
        const uint8_t zero[kECHConfirmationLen] = {};
        // The confirmation is computed over a retry message whose confirmation field is zero, then
        // copied into that field at `at`. The transcript takes the finished message, as the client
        // sees it.
        hrr = AddServerHelloExtension(hrr, kExtEncryptedClientHello, zero, &at);
        Bytes conf = ECHConfirmation(suite_->hash, ch.Random, "hrr ech accept confirmation", transcript, hrr, at);
        std::copy(conf.begin(), conf.end(), hrr.begin() + static_cast<ptrdiff_t>(at));
      }
      Append(transcript, hrr);
      retried = true;
      if (Error err = co_await SendRecord(ContentType::kHandshake, hrr)) { failWith(0, err); break; }
      // A client that sends a session id expects the compatibility message. Over QUIC
      // QuicSendRecord drops it.
      if (!ch.SessionID.empty()) {
        const uint8_t ccs[1] = {1};
        if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) { failWith(0, err); break; }
        ccsSent = true;
      }
    }
    if (fail.err) break;
    if (use12) co_return co_await ServerHandshake12(std::move(ch), std::move(lastHello), std::move(options));
    if (!SelectALPN(ch.ALPN, cfg.NextProtos, state_.NegotiatedProtocol)) {
      failWith(kAlertNoApplicationProtocol, Error::New("tls: client requested unsupported application protocols"));
      break;
    }
    // QUIC: ALPN is required, and the client's transport parameters come in its hello.
    Bytes quicParams;
    if (quic_) {
      // Over other streams a handshake may go on without a protocol, so SelectALPN succeeding is
      // not enough here.
      if (state_.NegotiatedProtocol.empty()) {
        failWith(kAlertNoApplicationProtocol, Error::New("tls: client requested unsupported application protocols"));
        break;
      }
      if (Error err = QuicPeerParameters(ByteView(lastHello).subspan(4), true)) {
        failWith(kAlertMissingExtension, err);
        break;
      }
      // Asked for after the client's parameters were handed over, and kept until
      // EncryptedExtensions is built.
      quicParams = quic_->LocalTransportParameters();
    }
    // A ticket of this server for a suite of the same hash resumes, when its binder
    // holds; one that does not open is passed over for a full handshake.
    Bytes psk;
    std::optional<TicketState> ticket;
    // Mode 1 is a PSK with a key exchange, so a resumed connection still gets a fresh shared
    // secret. Only the first identity is tried, which is why the ServerHello can name index 0.
    if (options.Tickets && !certRequested && !ch.PskIdentities.empty() &&
        std::find(ch.PskModes.begin(), ch.PskModes.end(), 1) != ch.PskModes.end()) {
      auto opened = options.Tickets->Open(ch.PskIdentities[0].first);
      ticket = opened.ok() ? DecodeTicketState(*opened) : std::nullopt;
      const Suite* ts = ticket ? SuiteByID(ticket->Suite) : nullptr;
      // The hash must match, not the suite: a ticket from AES-128-GCM can resume under
      // ChaCha20-Poly1305, both using SHA-256. The lifetime is 7200 * 1000 = 7,200,000 ms.
      if (ts != nullptr && ts->hash == suite_->hash && UnixMillis() < ticket->CreatedMs + kTicketLifetime * 1000ull &&
          ticket->Psk.size() == static_cast<size_t>(EVP_MD_get_size(ts->hash))) {
        // A binder cannot cover itself, so it is computed over everything up to the binders,
        // including the retry messages if there were any.
        Bytes truncated(transcript.begin(), transcript.begin() + static_cast<ptrdiff_t>(helloStart));
        truncated.insert(truncated.end(), lastHello.begin(),
                         lastHello.end() - static_cast<ptrdiff_t>(ch.BindersLength));
        KeySchedule early(suite_->hash, ticket->Psk);
        Bytes key = HkdfExpandLabel(suite_->hash, early.BinderKey(), "finished", {}, ticket->Psk.size());
        Bytes want = Hmac(suite_->hash, key, Digest(suite_->hash, truncated));
        OPENSSL_cleanse(key.data(), key.size());
        const Bytes& got = ch.PskBinders[0];
        // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both;
        // its running time does not tell where they differ. A wrong binder ends the handshake
        // instead of falling back to a full one.
        if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
          failWith(kAlertDecryptError, Error::New("tls: invalid PSK binder"));
          break;
        }
        // Empties ticket->Psk, while the other fields of `ticket` are still needed for the early
        // data decision.
        psk = std::move(ticket->Psk);
      }
    }
    const bool resumed = !psk.empty();
    // 0-RTT (QUIC only): a first hello resuming a ticket that allows it, of this suite,
    // protocol and context, that the replay check admits.
    const bool earlyOffered = quic_ && Has(ch.ExtensionTypes, kExtEarlyData);
    bool earlyAccepted = false;
    // `resumed` implies that `ticket` is set, so it must be tested before the ticket's fields.
    // AdmitEarlyData comes last and is asked only about hellos that pass all the rest.
    if (earlyOffered && resumed && !retried && options.MaxEarlyData > 0 && ticket->MaxEarlyData > 0 &&
        ticket->Suite == suite_->id && ticket->ALPN == state_.NegotiatedProtocol &&
        ticket->Context == options.TicketContext && options.AdmitEarlyData) {
      // The subtraction relies on wrapping at 32 bits: with AgeAdd 0xFFFFFFF0 and an age of 32 ms
      // the client sends 0x10, and 0x10 - 0xFFFFFFF0 gives 32 again.
      const uint32_t clientAge = ch.PskIdentities[0].second - ticket->AgeAdd;
      const int64_t ourAge = static_cast<int64_t>(UnixMillis() - ticket->CreatedMs);
      // The difference shows how late the hello is: a ticket 1500 ms old by this clock and 1400 ms
      // by the client's gives 100. It is signed, as the client's clock may run ahead.
      earlyAccepted = options.AdmitEarlyData(ch.PskBinders[0], ourAge - static_cast<int64_t>(clientAge));
    }
    ca::CertificateRef cert;
    uint16_t scheme = 0;
    if (!resumed) {
      auto got = ServerCertificate(cfg);
      if (!got.ok()) { failWith(kAlertInternalError, got.error()); break; }
      cert = *got;
      scheme = PickScheme(cert->PrivateKey.get(), ch.SignatureSchemes);
      // Tries the key against a fixed list although the client offered none of its schemes.
      if (scheme == 0 && options.AnySignatureScheme) {
        scheme = PickScheme(cert->PrivateKey.get(), {kEd25519, kEcdsaP256Sha256, kEcdsaP384Sha384, kEcdsaP521Sha512,
                                                     kRsaPssRsaeSha256, kRsaPssRsaeSha384, kRsaPssRsaeSha512});
      }
      if (scheme == 0) {
        failWith(kAlertHandshakeFailure,
                 Error::New("tls: peer doesn't support any of the certificate's signature algorithms"));
        break;
      }
    }
    // ShareOf cannot be null here: the group was either chosen for having a share or checked in
    // the second round.
    auto exchanged = ServerKeyExchange(group, *ShareOf(ch, group));
    if (!exchanged.ok()) { failWith(kAlertIllegalParameter, Error::New("tls: invalid client key share")); break; }
    Bytes* shared = &exchanged->Shared;

    Bytes random(32);
    if (RAND_bytes(random.data(), 32) != 1) { failWith(kAlertInternalError, Error::New("tls: no randomness")); break; }
    Bytes sh = ServerHelloMessage(random, ch.SessionID, suite_->id, group, exchanged->Public, resumed);
    if (echAccepted) {
      // The last 8 bytes of the random confirm acceptance to the client.
      Bytes conf = ECHConfirmation(suite_->hash, ch.Random, "ech accept confirmation", transcript, sh, 30);
      // Offset 30 is the header (4), the version (2) and 24 bytes of the random. It has to happen
      // before the message is sent and hashed, or the two sides' transcripts would differ.
      std::copy(conf.begin(), conf.end(), sh.begin() + 30);
      state_.ECHAccepted = true;
    }
    // Goes out before write_ is set for the handshake keys, so it is unprotected, and at the
    // Initial level over QUIC.
    if (Error err = co_await SendRecord(ContentType::kHandshake, sh)) { failWith(0, err); break; }
    Append(transcript, sh);
    if (!ch.SessionID.empty() && !ccsSent) {
      const uint8_t ccs[1] = {1};
      if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) { failWith(0, err); break; }
    }
    // A resumed handshake starts the key schedule from the ticket's PSK. `resumed` was stored
    // earlier, so wiping `psk` does not disturb the later tests.
    if (resumed) {
      ks.emplace(suite_->hash, psk);
      OPENSSL_cleanse(psk.data(), psk.size());
    } else {
      ks.emplace(suite_->hash);
    }
    state_.Resumed = resumed;
    state_.EarlyDataAccepted = earlyAccepted;
    if (earlyOffered) quic_->EarlyDataResolved(earlyAccepted);
    if (earlyAccepted) {
      // Without a HelloRetryRequest the transcript so far is the hello.
      Bytes early = DeriveSecret(suite_->hash, ks->EarlySecret(), "c e traffic", lastHello);
      // Goes straight to the transport, because QuicSecret would also move quicReadLevel_, and no
      // handshake message is read at the early data level.
      quic_->SetReadSecret(QuicLevel::kEarlyData, *suite_, early);
      OPENSSL_cleanse(early.data(), early.size());
    }
    ks->SetSharedSecret(*shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    // Both handshake secrets cover the transcript up to and including ServerHello, so nothing may
    // be appended before they are derived.
    clientHs = ks->ClientHandshakeSecret(transcript);
    serverHs = ks->ServerHandshakeSecret(transcript);
    write_ = std::make_unique<RecordProtection>(*suite_, serverHs);
    read_ = std::make_unique<RecordProtection>(*suite_, clientHs);
    QuicSecret(true, QuicLevel::kHandshake, serverHs);
    QuicSecret(false, QuicLevel::kHandshake, clientHs);
    state_.Version = ca::kVersionTLS13;
    state_.CipherSuite = suite_->id;
    state_.Group = group;
    state_.ServerName = ch.ServerName;

    // Gathers the encrypted messages so that they are sent together at the end.
    Bytes flight;
    {
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kEncryptedExtensions));
      size_t m = w.Open(3);
      size_t exts = w.Open(2);
      if (!state_.NegotiatedProtocol.empty()) {
        w.U16(kExtALPN);
        // Three nested lengths: for "h3" the name has 2 bytes, the list 3 and the extension body
        // 5.
        size_t body = w.Open(2);
        size_t list = w.Open(2);
        size_t p = w.Open(1);
        w.Put(View(state_.NegotiatedProtocol));
        w.Close(p);
        w.Close(list);
        w.Close(body);
      }
      if (quic_) {
        w.U16(kExtQuicTransportParameters);
        size_t body = w.Open(2);
        w.Put(quicParams);
        w.Close(body);
      }
      // The empty extension is how the client learns that its early data was taken.
      if (earlyAccepted) {
        w.U16(kExtEarlyData);
        w.U16(0);
      }
      w.Close(exts);
      w.Close(m);
      Append(flight, w.Data());
    }
    if (certRequested && !resumed) {
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kCertificateRequest));
      size_t m = w.Open(3);
      w.U8(0);  // empty context
      size_t exts = w.Open(2);
      w.U16(kExtSignatureAlgorithms);
      size_t body = w.Open(2);
      size_t list = w.Open(2);
      for (uint16_t s : {kEcdsaP256Sha256, kRsaPssRsaeSha256, kEd25519, kEcdsaP384Sha384, kEcdsaP521Sha512,
                         kRsaPssRsaeSha384, kRsaPssRsaeSha512, kRsaPssPssSha256, kRsaPssPssSha384, kRsaPssPssSha512}) {
        w.U16(s);
      }
      w.Close(list);
      w.Close(body);
      w.Close(exts);
      w.Close(m);
      Append(flight, w.Data());
    }
    // A resumed handshake sends no certificate or signature; knowledge of the PSK authenticates
    // the server.
    if (resumed) {
      Append(transcript, flight);
    } else {
      // Compressed when the client asks (RFC 8879): the CompressedCertificate takes
      // the Certificate's place in the transcript too.
      Bytes certMsg = CertificateMessage({}, cert.get());
      // When compression fails, certMsg keeps the plain Certificate and the handshake goes on with
      // it.
      if (uint16_t alg = PickCertCompression(ch.CertCompression); alg != 0 && !quic_ && options.CompressCertificate) {
        auto compressed = CompressedCertificateMessage(certMsg, alg);
        if (compressed.ok()) certMsg = std::move(*compressed);
      }
      Append(flight, certMsg);
      // The signature covers everything through the Certificate, so the flight is appended before
      // signing and the CertificateVerify after.
      Append(transcript, flight);
      auto sig = SignHandshake(cert->PrivateKey.get(), scheme, Digest(suite_->hash, transcript), true);
      if (!sig.ok()) { failWith(kAlertInternalError, sig.error()); break; }
      Bytes cv = CertificateVerifyMessage(scheme, *sig);
      Append(flight, cv);
      Append(transcript, cv);
    }
    // The MAC covers the messages before Finished, which is why `fin` joins the transcript
    // afterwards.
    Bytes verify = ks->FinishedMac(serverHs, transcript);
    Bytes fin = Header(HandshakeType::kFinished, verify.size());
    Append(fin, verify);
    Append(flight, fin);
    Append(transcript, fin);
    recordLengths_ = options.ProtectedRecordLengths;
    if (Error err = co_await SendHandshake(flight)) { failWith(0, err); break; }
  } while (false);
  if (fail.err) {
    if (fail.alert != 0) co_await SendAlert(RecordAlert(fail.err, fail.alert));
    co_return fail.err;
  }

  ks->DeriveMaster();
  exporter_ = ks->ExporterMaster(transcript);
  exporterHash_ = suite_->hash;
  // Both application secrets are fixed by the transcript through the server's Finished. They must
  // be derived before the client's flight is appended, even though clientAp is put to use much
  // later.
  Bytes serverAp = ks->ServerApplicationSecret(transcript);
  Bytes clientAp = ks->ClientApplicationSecret(transcript);
  // Once this is non-empty, QuicSendRecord sends handshake messages at the application level.
  writeSecret_ = std::move(serverAp);
  write_ = std::make_unique<RecordProtection>(*suite_, writeSecret_);
  QuicSecret(true, QuicLevel::kApplication, writeSecret_);

  // The client's second flight: its certificate when asked for, then Finished.
  do {
    if (certRequested) {
      auto msg = co_await ExpectMessage(HandshakeType::kCertificate, "Certificate");
      if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
      auto certs = ParseCertificate(ByteView(*msg).subspan(4));
      if (!certs.ok()) { failWith(kAlertDecodeError, certs.error()); break; }
      if (Error err = ParsePeerChain(*certs, "client")) { failWith(kAlertBadCertificate, err); break; }
      Append(transcript, *msg);
      auto mode = cfg.ClientAuth;
      // An empty Certificate is an answer too. When the mode does not require one, the handshake
      // goes on to Finished without expecting a CertificateVerify.
      if (state_.PeerCertificates.empty()) {
        if (mode == ca::ClientAuthType::RequireAnyClientCert ||
            mode == ca::ClientAuthType::RequireAndVerifyClientCert) {
          failWith(kAlertCertificateRequired, Error::New("tls: client didn't provide a certificate"));
          break;
        }
      } else {
        if (Error err = VerifyClient()) { failWith(kAlertBadCertificate, err); break; }
        auto cvMsg = co_await ExpectMessage(HandshakeType::kCertificateVerify, "CertificateVerify");
        if (!cvMsg.ok()) { failWith(kAlertUnexpectedMessage, cvMsg.error()); break; }
        // The client signed the transcript up to its Certificate, so its CertificateVerify is
        // appended only after this check.
        if (Failure f = CheckCertificateVerify(*cvMsg, state_.PeerCertificates[0].get(), suite_->hash, transcript,
                                               false);
            f.err) {
          fail = std::move(f);
          break;
        }
        Append(transcript, *cvMsg);
        // Asked after the signature check, so the callback decides about a client that has proved
        // it holds the certificate's key.
        if (!AdmitClient()) {
          failWith(kAlertAccessDenied, Error::New("tls: client certificate refused"));
          break;
        }
      }
    }
    auto finMsg = co_await ExpectMessage(HandshakeType::kFinished, "Finished");
    if (!finMsg.ok()) { failWith(kAlertUnexpectedMessage, finMsg.error()); break; }
    // Uses the client's handshake secret over everything before this Finished.
    Bytes want = ks->FinishedMac(clientHs, transcript);
    if (Error err = CheckFinished(*finMsg, want, "client")) {
      failWith(kAlertDecryptError, err);
      break;
    }
    // Leftover bytes arrived under the handshake keys, and the read keys change next. Keeping them
    // would mix messages of two protection levels.
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: handshake messages span a key change"));
      break;
    }
    // The resumption master secret below covers the client's Finished, so the message is added
    // although no further MAC needs it.
    Append(transcript, *finMsg);
  } while (false);
  // Done before the failure test, so that both outcomes of the client's flight wipe the handshake
  // secrets.
  OPENSSL_cleanse(clientHs.data(), clientHs.size());
  OPENSSL_cleanse(serverHs.data(), serverHs.size());
  if (fail.err) {
    if (fail.alert != 0) co_await SendAlert(RecordAlert(fail.err, fail.alert));
    co_return fail.err;
  }
  // The read side changes keys only now, since up to its Finished the client writes under the
  // handshake keys.
  readSecret_ = std::move(clientAp);
  read_ = std::make_unique<RecordProtection>(*suite_, readSecret_);
  QuicSecret(false, QuicLevel::kApplication, readSecret_);
  if (options.Tickets && !certRequested) {
    // One ticket; its PSK comes from the resumption master secret and the nonce.
    Bytes master = ks->ResumptionMaster(transcript);
    // One fixed nonce is enough for one ticket per connection; the PSK still differs because the
    // master secret does.
    const Bytes nonce = {0};
    TicketState t;
    t.Suite = suite_->id;
    t.CreatedMs = UnixMillis();
    // Zero without QUIC, which also leaves the early_data extension out of the ticket below.
    t.MaxEarlyData = quic_ ? options.MaxEarlyData : 0;
    t.ALPN = state_.NegotiatedProtocol;
    t.Context = options.TicketContext;
    RAND_bytes(reinterpret_cast<uint8_t*>(&t.AgeAdd), sizeof t.AgeAdd);
    t.Psk = ks->TicketPsk(master, nonce);
    Bytes state = EncodeTicketState(t);
    auto ticket = options.Tickets->Seal(state);
    // Wiped before the result of Seal is looked at, so the error return leaves no copy of these
    // secrets behind either.
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(t.Psk.data(), t.Psk.size());
    OPENSSL_cleanse(state.data(), state.size());
    if (!ticket.ok()) co_return ticket.error();
    Writer w;
    w.U8(static_cast<uint8_t>(HandshakeType::kNewSessionTicket));
    size_t m = w.Open(3);
    // The lifetime goes out as two halves: 7200 is 0x1C20, so 0 and then 0x1C20.
    w.U16(static_cast<uint16_t>(kTicketLifetime >> 16));
    w.U16(static_cast<uint16_t>(kTicketLifetime));
    w.U16(static_cast<uint16_t>(t.AgeAdd >> 16));
    w.U16(static_cast<uint16_t>(t.AgeAdd));
    size_t n = w.Open(1);
    w.Put(nonce);
    w.Close(n);
    size_t tk = w.Open(2);
    w.Put(*ticket);
    w.Close(tk);
    size_t tx = w.Open(2);
    // Without early data the extension list is still written, with length 0.
    if (t.MaxEarlyData > 0) {
      w.U16(kExtEarlyData);
      w.U16(4);
      w.U16(static_cast<uint16_t>(t.MaxEarlyData >> 16));
      w.U16(static_cast<uint16_t>(t.MaxEarlyData));
    }
    w.Close(tx);
    w.Close(m);
    auto guard = co_await writeMu_.ScopedLock();
    if (Error err = co_await SendRecord(ContentType::kHandshake, w.Data())) co_return err;
  }
  co_return Error();
}

// Succeeds without looking at the chain in modes that do not verify; VerifiedChains is then left
// as it was. The caller has made sure that there is at least one certificate.
Error Conn::VerifyClient() {
  const ca::ServerTLSConfig& cfg = *serverConfig_;
  if (cfg.ClientAuth != ca::ClientAuthType::VerifyClientCertIfGiven &&
      cfg.ClientAuth != ca::ClientAuthType::RequireAndVerifyClientCert) {
    return {};
  }
  // Borrowed pointers to the certificates after the leaf, offered as intermediates. state_ keeps
  // them alive.
  std::vector<X509*> rest;
  for (size_t i = 1; i < state_.PeerCertificates.size(); ++i) rest.push_back(state_.PeerCertificates[i].get());
  // Without configured client roots an empty pool is used, so verification fails for want of a
  // root.
  auto roots = cfg.ClientCAs ? cfg.ClientCAs : ca::CertPool::New();
  clock::WallTime at = cfg.Time ? cfg.Time() : clock::Now();
  std::vector<ca::X509Ref> chain;
  if (Error err = ca::VerifyChain(state_.PeerCertificates[0].get(), rest, roots->Store(), "", at,
                                  ca::Purpose::kClient, &chain)) {
    return Errorf("tls: failed to verify certificate: %w", err);
  }
  state_.VerifiedChains = {std::move(chain)};
  return {};
}

// Admits the client when no callback is set. The callback sees the peer's certificates and the
// server name, as raw pointers that state_ owns, so it must not keep them past the call.
bool Conn::AdmitClient() const {
  const ca::ServerTLSConfig& cfg = *serverConfig_;
  if (!cfg.AdmitClient) return true;
  ca::ConnectionState st;
  for (const auto& c : state_.PeerCertificates) st.PeerCertificates.push_back(c.get());
  st.ServerName = state_.ServerName;
  return cfg.AdmitClient(st);
}

runtime::awaitable<Result<ConnPtr>> Server(Context ctx, network::ConnPtr conn,
                                           std::shared_ptr<const ca::ServerTLSConfig> config, ServerOptions options) {
  if (!config) co_return Error::New("tls: no configuration");
  auto c = std::make_shared<Conn>(std::move(conn), std::move(config));
  if (Error e = co_await c->Handshake(std::move(ctx), std::move(options))) {
    // The stream was handed over to Conn, so on failure it is closed here and the caller gets just
    // the error.
    c->Close();
    co_return e;
  }
  co_return c;
}

}  // namespace core::tls::engine
