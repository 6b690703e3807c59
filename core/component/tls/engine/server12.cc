// The TLS 1.2 half of the engine's server: ECDHE_ECDSA and ECDHE_RSA with an AEAD,
// the extended master secret when the client offers it, secure renegotiation
// signalled and renegotiation refused, client certificates by the ClientAuth mode.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/handshake.h"

namespace core::tls::engine {
using namespace handshake;

namespace {

// Used when options.CipherSuites is empty, and only to test membership: the order here decides
// nothing, because the handshake walks the client's list.
const std::vector<uint16_t> kServerSuites12 = {kECDHE_ECDSA_AES_128_GCM_SHA256, kECDHE_RSA_AES_128_GCM_SHA256,
                                               kECDHE_ECDSA_AES_256_GCM_SHA384, kECDHE_RSA_AES_256_GCM_SHA384,
                                               kECDHE_ECDSA_CHACHA20_POLY1305, kECDHE_RSA_CHACHA20_POLY1305};
// Used when options.Groups is empty. Here the order does count: the first entry that the client
// also names becomes the key exchange group.
const std::vector<uint16_t> kServerGroups12 = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521};

// Filters a configured group list, so an id in options.Groups that is not one of these four curves
// is passed over instead of being chosen for the ServerKeyExchange.
bool IsCurve(uint16_t g) { return g == kGroupX25519 || g == kGroupP256 || g == kGroupP384 || g == kGroupP521; }

// The schemes a TLS 1.2 server accepts in a client's CertificateVerify.
const uint16_t kClientSchemes12[] = {kEcdsaP256Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256, kEd25519,
                                     kEcdsaP384Sha384, kEcdsaP521Sha512,  kRsaPssRsaeSha384, kRsaPssRsaeSha512,
                                     kRsaPkcs1Sha384,  kRsaPkcs1Sha512};

// The last 8 bytes of the random of a TLS 1.3 server that answers with TLS 1.2.
const uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};

// How long a TLS 1.2 ticket resumes, and what it holds: the suite, whether the
// master secret is an extended one, when it was made and the master secret.
constexpr uint32_t kTicketLifetime12 = 7200;

// The state a resumed connection starts from. It holds no client identity, which fits the rule in
// the handshake that tickets are off whenever a client certificate is requested. The protocol and
// server name come from the new hello.
struct Ticket12 {
  uint16_t Suite = 0;
  bool Extended = false;
  uint64_t Created = 0;  // Unix seconds
  Bytes Master;
};

uint64_t TicketClock() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
}

// Writes a fixed order that DecodeTicket12 reads back field by field, so the two must change
// together. With a 48-byte master secret the result is 1 + 2 + 1 + 8 + 1 + 48 = 61 bytes.
Bytes EncodeTicket12(const Ticket12& t) {
  Writer w;
  w.U8(2);  // format: TLS 1.2
  w.U16(t.Suite);
  w.U8(t.Extended ? 1 : 0);
  // Four 16-bit parts, the most significant first, at shifts 48, 32, 16 and 0.
  for (int shift = 48; shift >= 0; shift -= 16) w.U16(static_cast<uint16_t>(t.Created >> shift));
  size_t m = w.Open(1);
  w.Put(t.Master);
  w.Close(m);
  return std::move(w.Data());
}

// Returns nothing for anything but an exact match of the format, so the caller can treat an odd
// ticket like no ticket at all and run a full handshake.
std::optional<Ticket12> DecodeTicket12(ByteView b) {
  Reader r(b);
  uint8_t format, ems;
  uint16_t c[4];
  ByteView master;
  Ticket12 t;
  // The reads are chained with ||, so the first short or wrong field ends the parse and later ones
  // are not looked at. A flag above 1, a master secret of other than 48 bytes and trailing bytes
  // are all refused.
  if (!r.U8(format) || format != 2 || !r.U16(t.Suite) || !r.U8(ems) || ems > 1 || !r.U16(c[0]) || !r.U16(c[1]) ||
      !r.U16(c[2]) || !r.U16(c[3]) || !r.Vec(1, master) || master.size() != 48 || !r.Empty()) {
    return std::nullopt;
  }
  t.Extended = ems == 1;
  // Each part is widened before its shift, since a 16-bit value shifted by 32 or 48 as an int
  // would be undefined. Parts 0, 0, 0x65A1, 0xB2C3 give 0x65A1B2C3.
  t.Created = static_cast<uint64_t>(c[0]) << 48 | static_cast<uint64_t>(c[1]) << 32 |
              static_cast<uint64_t>(c[2]) << 16 | c[3];
  t.Master.assign(master.begin(), master.end());
  return t;
}

}  // namespace

// Runs the whole handshake as one coroutine, either abbreviated from a ticket or full. The
// arguments are taken by value so that they live in the coroutine's frame across each suspension.
// Every failure records an alert and an error in fail and breaks to the common exit, which wipes
// the secrets and reports; a new step must leave the same way and not by its own co_return.
runtime::awaitable<Error> Conn::ServerHandshake12(ClientHelloMsg ch, Bytes hello, ServerOptions options) {
  const ca::ServerTLSConfig& cfg = *serverConfig_;
  tls12_ = true;
  // Alert 0 means the error is returned without sending an alert. It is used when a write failed
  // or when the peer itself sent the alert.
  Failure fail{0, {}};
  auto failWith = [&](uint8_t alert, Error err) { fail = {alert, std::move(err)}; };
  // Kept as raw messages and not as a running hash: the hash depends on the suite, which is not
  // chosen yet, and the check of CertificateVerify needs the messages themselves. Each message
  // must be appended exactly once, in wire order.
  Bytes transcript = std::move(hello);
  Bytes master, block;
  const Suite12* suite = nullptr;
  const bool certRequested = cfg.ClientAuth != ca::ClientAuthType::NoClientCert;
  do {
    if (!Has(ch.CompressionMethods, uint8_t{0})) {
      failWith(kAlertIllegalParameter, Error::New("tls: client does not support uncompressed connections"));
      break;
    }
    // A first handshake has no earlier Finished values to quote, so this extension must come
    // empty.
    if (ch.RenegotiationNonEmpty) {
      failWith(kAlertHandshakeFailure, Error::New("tls: initial handshake had non-empty renegotiation extension"));
      break;
    }
    // Leaving the extension out is accepted; only a list that lacks format 0 is refused.
    if (!ch.ECPointFormats.empty() && !Has(ch.ECPointFormats, uint8_t{0})) {
      failWith(kAlertIllegalParameter, Error::New("tls: client does not support uncompressed points"));
      break;
    }
    auto got = ServerCertificate(cfg);
    if (!got.ok()) { failWith(kAlertInternalError, got.error()); break; }
    ca::CertificateRef cert = *got;
    // Borrowed from cert, which has to stay in scope until the ServerKeyExchange is signed.
    EVP_PKEY* key = cert->PrivateKey.get();
    int keyType = EVP_PKEY_get_base_id(key);
    // Ed25519 keys are used under the ECDSA suites in TLS 1.2, so they count as ECDSA here; the
    // signature scheme picked below tells them apart.
    bool ecdsaKey = keyType == EVP_PKEY_EC || keyType == EVP_PKEY_ED25519;
    if (!ecdsaKey && keyType != EVP_PKEY_RSA) {
      failWith(kAlertHandshakeFailure, Error::New("tls: the certificate's key has no TLS 1.2 cipher suite"));
      break;
    }

    // The client's order among the suites this server allows for its key.
    const std::vector<uint16_t>& allowed = options.CipherSuites.empty() ? kServerSuites12 : options.CipherSuites;
    // With an EC key and a client list of ECDHE_RSA_AES_128, ECDHE_ECDSA_CHACHA20,
    // ECDHE_ECDSA_AES_128, the first fails the key test and CHACHA20 is taken, although the
    // server's default list names AES_128 earlier.
    for (uint16_t c : ch.CipherSuites) {
      const Suite12* s = Suite12ByID(c);
      if (s != nullptr && s->ecdsa == ecdsaKey && Has(allowed, c)) {
        suite = s;
        break;
      }
    }
    if (suite == nullptr) {
      failWith(kAlertHandshakeFailure, Error::New("tls: no cipher suite supported by both client and server"));
      break;
    }
    // The server's preference among the client's curves; a client that names none
    // takes any (P-256 then).
    uint16_t group = 0;
    const std::vector<uint16_t>& groups = options.Groups.empty() ? kServerGroups12 : options.Groups;
    for (uint16_t g : groups) {
      // For a client without a group list only P-256 matches, so the default list skips X25519 and
      // stops at P-256. A configured list without P-256 leaves group at 0 and the handshake fails.
      if (IsCurve(g) && (Has(ch.Groups, g) || (ch.Groups.empty() && g == kGroupP256))) {
        group = g;
        break;
      }
    }
    if (group == 0) {
      failWith(kAlertHandshakeFailure, Error::New("tls: no ECDHE curve supported by both client and server"));
      break;
    }
    uint16_t scheme = PickScheme(key, ch.SignatureSchemes);
    if (scheme == 0) {
      failWith(kAlertHandshakeFailure,
               Error::New("tls: peer doesn't support any of the certificate's signature algorithms"));
      break;
    }
    // Stores the choice in state_.NegotiatedProtocol, which the ServerHello below reads; an empty
    // value there means no ALPN answer.
    if (!SelectALPN(ch.ALPN, cfg.NextProtos, state_.NegotiatedProtocol)) {
      failWith(kAlertNoApplicationProtocol, Error::New("tls: client requested unsupported application protocols"));
      break;
    }
    // Session tickets: a full handshake issues one when the client asks, a ticket
    // of this server for a suite the client offers resumes.
    const bool tickets = options.Tickets && ch.SessionTicketOffered && !certRequested;
    std::optional<Ticket12> resumed;
    // A ticket that does not open, decode or fit is no error: resumed stays empty, the full
    // handshake goes on and a new ticket is issued.
    if (tickets && !ch.SessionTicket.empty()) {
      auto opened = options.Tickets->Open(ch.SessionTicket);
      auto t = opened.ok() ? DecodeTicket12(*opened) : std::nullopt;
      // The suite must still be offered by the client and allowed here, and the extended master
      // secret setting must equal that of the first handshake. A ticket made at second 1000
      // resumes through 8199 and no longer at 8200.
      if (t && Has(ch.CipherSuites, t->Suite) && Has(allowed, t->Suite) && Suite12ByID(t->Suite) != nullptr &&
          t->Extended == ch.ExtendedMasterSecret && TicketClock() < t->Created + kTicketLifetime12) {
        // Replaces the suite picked above, because the stored master secret belongs to the
        // ticket's suite and must be used with that suite's hash.
        resumed = std::move(t);
        suite = Suite12ByID(resumed->Suite);
      }
    }

    Bytes random(32);
    if (RAND_bytes(random.data(), 32) != 1) { failWith(kAlertInternalError, Error::New("tls: no randomness")); break; }
    // A server that speaks TLS 1.3 says so to a client whose offer of 1.3 may have
    // been taken out on the way.
    if (cfg.MaxVersion == 0 || cfg.MaxVersion >= ca::kVersionTLS13) std::memcpy(random.data() + 24, kDowngrade12, 8);

    // Collects the server's messages back to back, so that the same bytes are both sent and added
    // to the transcript.
    Bytes flight;
    {
      // ServerHello: the client's session id echoed when its ticket resumes, else
      // none (no session cache); the answers to the hello's extensions.
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kServerHello));
      size_t m = w.Open(3);
      w.U16(ca::kVersionTLS12);
      w.Put(random);
      size_t sid = w.Open(1);
      // The echoed id is how the client learns that its ticket was accepted and that the server's
      // change_cipher_spec comes next.
      if (resumed) w.Put(ch.SessionID);
      w.Close(sid);
      w.U16(suite->id);
      w.U8(0);
      size_t exts = w.Open(2);
      // An empty extension promises a NewSessionTicket, which the full handshake sends under the
      // same tickets flag. A resumed connection gets no new ticket, so the lifetime keeps counting
      // from the full handshake.
      if (tickets && !resumed) {
        w.U16(kExtSessionTicket);
        w.U16(0);
      }
      if (ch.SecureRenegotiation) {
        w.U16(kExtRenegotiationInfo);
        // The body is one byte, a zero length: there is no earlier Finished to quote.
        w.U16(1);
        w.U8(0);
      }
      // This answer binds the full handshake to the extended derivation of the master secret
      // below; both test the same flag and must stay in step.
      if (ch.ExtendedMasterSecret) {
        w.U16(kExtExtendedMasterSecret);
        w.U16(0);
      }
      if (!ch.ECPointFormats.empty()) {
        w.U16(kExtECPointFormats);
        w.U16(2);
        w.U8(1);
        w.U8(0);  // uncompressed
      }
      // Three nested lengths. For "h2" the name length is 2, the list length 3 and the extension
      // length 5.
      if (!state_.NegotiatedProtocol.empty()) {
        w.U16(kExtALPN);
        size_t body = w.Open(2);
        size_t list = w.Open(2);
        size_t p = w.Open(1);
        w.Put(View(state_.NegotiatedProtocol));
        w.Close(p);
        w.Close(list);
        w.Close(body);
      }
      w.Close(exts);
      w.Close(m);
      Append(flight, w.Data());
    }
    if (resumed) {
      // The abbreviated handshake: the server's change_cipher_spec and Finished come
      // first, then the client's.
      master = std::move(resumed->Master);
      Append(transcript, flight);
      // The key expansion takes the server's random first, the reverse of the order used for the
      // master secret.
      Bytes seed = random;
      Append(seed, ch.Random);
      // AEAD suites need no MAC keys, so the block is two keys and two IVs. With keyLen 16 and
      // ivLen 4 that is 40 bytes.
      block = Prf12(suite->hash, master, "key expansion", seed, 2 * suite->keyLen + 2 * suite->ivLen);
      const auto [clientKey, serverKey, clientIv, serverIv] = SplitKeyBlock12(block, suite->keyLen, suite->ivLen);
      Batch();
      if (Error err = co_await SendRecord(ContentType::kHandshake, flight)) { failWith(0, err); break; }
      const uint8_t ccs[1] = {1};
      if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) { failWith(0, err); break; }
      // Installed after the change_cipher_spec and before Finished: that record still goes out
      // under the old state, and Finished must be the first one under the new keys.
      write_ = std::make_unique<RecordProtection>(*suite, serverKey, serverIv);
      Bytes fin = Header(HandshakeType::kFinished, 12);
      Append(fin, Prf12(suite->hash, master, "server finished", Digest(suite->hash, transcript), 12));
      if (Error err = co_await SendRecord(ContentType::kHandshake, fin)) { failWith(0, err); break; }
      if (Error err = co_await Flush()) { failWith(0, err); break; }
      // Added only after its own digest was taken; the client's Finished, checked below, covers
      // the server's.
      Append(transcript, fin);
      auto rec = co_await ReadRecord();
      if (!rec.ok()) { failWith(kAlertUnexpectedMessage, Is(rec.error(), ErrEOF) ? ErrUnexpectedEOF : rec.error()); break; }
      // An alert from the peer ends the handshake without one being sent back.
      if (rec->type == ContentType::kAlert) { failWith(0, AlertError(rec->body)); break; }
      if (rec->type != ContentType::kChangeCipherSpec || rec->body.size() != 1 || rec->body[0] != 1) {
        failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ChangeCipherSpec"));
        break;
      }
      read_ = std::make_unique<RecordProtection>(*suite, clientKey, clientIv);
      auto finMsg = co_await ExpectMessage(HandshakeType::kFinished, "Finished");
      if (!finMsg.ok()) { failWith(kAlertUnexpectedMessage, finMsg.error()); break; }
      Bytes want = Prf12(suite->hash, master, "client finished", Digest(suite->hash, transcript), 12);
      if (Error err = CheckFinished(*finMsg, want, "client")) { failWith(kAlertDecryptError, err); break; }
      if (!hs_.empty()) {
        failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message after the client's Finished"));
        break;
      }
      // A copy, since master is wiped at the common exit. The randoms follow it with the client's
      // first.
      exporter_ = master;
      exporterHash_ = suite->hash;
      randoms12_ = ch.Random;
      Append(randoms12_, random);
      state_.Version = ca::kVersionTLS12;
      state_.CipherSuite = suite->id;
      state_.ServerName = ch.ServerName;
      state_.Resumed = true;
      break;
    }
    // A new key share for each full handshake; the abbreviated one has left the block before this
    // point.
    auto made = NewKeyShare(group);
    if (!made.ok()) { failWith(kAlertInternalError, made.error()); break; }
    KeySharePtr share = std::move(*made);
    {
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kCertificate));
      size_t m = w.Open(3);
      size_t l = w.Open(3);
      for (const ca::X509Ref& c : cert->Chain) {
        std::string der = ca::CertificateDER(c.get());
        size_t e = w.Open(3);
        w.Put(View(der));
        w.Close(e);
      }
      w.Close(l);
      w.Close(m);
      Append(flight, w.Data());
    }
    {
      // ServerKeyExchange: the named curve and the point, signed with both randoms.
      Writer p;
      // Built in a writer of its own because the signature must cover exactly the parameter bytes
      // that are sent.
      p.U8(3);  // named_curve
      p.U16(group);
      size_t pt = p.Open(1);
      p.Put(share->Public());
      p.Close(pt);
      // The randoms tie the signature to this connection, so signed parameters cannot be reused in
      // another one.
      Bytes signedData = ch.Random;
      Append(signedData, random);
      Append(signedData, p.Data());
      auto sig = SignData(key, scheme, signedData);
      if (!sig.ok()) { failWith(kAlertInternalError, sig.error()); break; }
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kServerKeyExchange));
      size_t m = w.Open(3);
      w.Put(p.Data());
      w.U16(scheme);
      size_t s = w.Open(2);
      w.Put(*sig);
      w.Close(s);
      w.Close(m);
      Append(flight, w.Data());
    }
    if (certRequested) {
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kCertificateRequest));
      size_t m = w.Open(3);
      size_t types = w.Open(1);
      w.U8(1);   // rsa_sign
      w.U8(64);  // ecdsa_sign
      w.Close(types);
      size_t schemes = w.Open(2);
      for (uint16_t s : kClientSchemes12) w.U16(s);
      w.Close(schemes);
      w.U16(0);  // any authority
      w.Close(m);
      Append(flight, w.Data());
    }
    Append(flight, Header(HandshakeType::kServerHelloDone, 0));
    Append(transcript, flight);
    if (Error err = co_await SendHandshake(flight)) { failWith(0, err); break; }

    // The client's flight: its certificate when asked for, the key exchange, the
    // signature of its certificate's key, change_cipher_spec and Finished.
    if (certRequested) {
      // A client that was asked must send this message even when it has no certificate; an empty
      // list shows up below as empty PeerCertificates.
      auto msg = co_await ExpectMessage(HandshakeType::kCertificate, "Certificate");
      if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
      // Skips the 4-byte header, one byte of type and three of length. The whole message, header
      // included, goes into the transcript.
      auto certs = ParseCertificate12(ByteView(*msg).subspan(4));
      if (!certs.ok()) { failWith(kAlertDecodeError, certs.error()); break; }
      if (Error err = ParsePeerChain(*certs, "client")) { failWith(kAlertBadCertificate, err); break; }
      Append(transcript, *msg);
      if (state_.PeerCertificates.empty()) {
        if (cfg.ClientAuth == ca::ClientAuthType::RequireAnyClientCert ||
            cfg.ClientAuth == ca::ClientAuthType::RequireAndVerifyClientCert) {
          // TLS 1.2 has no certificate_required alert.
          failWith(kAlertHandshakeFailure, Error::New("tls: client didn't provide a certificate"));
          break;
        }
      } else if (Error err = VerifyClient()) {
        failWith(kAlertBadCertificate, err);
        break;
      }
    }
    auto ckeMsg = co_await ExpectMessage(HandshakeType::kClientKeyExchange, "ClientKeyExchange");
    if (!ckeMsg.ok()) { failWith(kAlertUnexpectedMessage, ckeMsg.error()); break; }
    Reader cke(ByteView(*ckeMsg).subspan(4));
    ByteView point;
    if (!cke.Vec(1, point) || point.empty() || !cke.Empty()) {
      failWith(kAlertDecodeError, Error::New("tls: malformed ClientKeyExchange message"));
      break;
    }
    auto pms = share->Shared(point);
    if (!pms.ok()) { failWith(kAlertIllegalParameter, Error::New("tls: invalid client key share")); break; }
    // Must come before the derivation: the extended master secret hashes the messages up to and
    // including ClientKeyExchange, and nothing later.
    Append(transcript, *ckeMsg);
    if (ch.ExtendedMasterSecret) {
      master = Prf12(suite->hash, *pms, "extended master secret", Digest(suite->hash, transcript), 48);
    } else {
      Bytes seed = ch.Random;
      Append(seed, random);
      master = Prf12(suite->hash, *pms, "master secret", seed, 48);
    }
    // The shared secret has done its work once master exists, so it is wiped here and not at the
    // exit.
    OPENSSL_cleanse(pms->data(), pms->size());
    // Only a client that sent a certificate owes a signature. An optional certificate that was
    // left out skips this block.
    if (!state_.PeerCertificates.empty()) {
      auto cvMsg = co_await ExpectMessage(HandshakeType::kCertificateVerify, "CertificateVerify");
      if (!cvMsg.ok()) { failWith(kAlertUnexpectedMessage, cvMsg.error()); break; }
      auto cv = ParseCertificateVerify(ByteView(*cvMsg).subspan(4));
      if (!cv.ok()) { failWith(kAlertDecodeError, cv.error()); break; }
      // The scheme is checked against the list sent in the CertificateRequest before the signature
      // is tried. The transcript must not yet hold the CertificateVerify itself, which is why it
      // is appended afterwards.
      if (std::find(std::begin(kClientSchemes12), std::end(kClientSchemes12), cv->Scheme) ==
              std::end(kClientSchemes12) ||
          VerifySignature12(X509_get0_pubkey(state_.PeerCertificates[0].get()), cv->Scheme, cv->Signature,
                            transcript)) {
        failWith(kAlertDecryptError, Error::New("tls: invalid signature by the client certificate"));
        break;
      }
      Append(transcript, *cvMsg);
      // Asked only now, when the client has shown that it holds the certificate's private key.
      if (!AdmitClient()) {
        failWith(kAlertAccessDenied, Error::New("tls: client certificate refused"));
        break;
      }
    }
    // Bytes left over here arrived before the change of keys; kept, they would be read as part of
    // the protected Finished.
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: handshake messages span a key change"));
      break;
    }
    auto rec = co_await ReadRecord();
    if (!rec.ok()) { failWith(kAlertUnexpectedMessage, Is(rec.error(), ErrEOF) ? ErrUnexpectedEOF : rec.error()); break; }
    if (rec->type == ContentType::kAlert) { failWith(0, AlertError(rec->body)); break; }
    if (rec->type != ContentType::kChangeCipherSpec || rec->body.size() != 1 || rec->body[0] != 1) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ChangeCipherSpec"));
      break;
    }
    Bytes seed = random;
    Append(seed, ch.Random);
    block = Prf12(suite->hash, master, "key expansion", seed, 2 * suite->keyLen + 2 * suite->ivLen);
    const auto [clientKey, serverKey, clientIv, serverIv] = SplitKeyBlock12(block, suite->keyLen, suite->ivLen);
    // Only the reading side changes here. The server goes on writing under the old state until its
    // own change_cipher_spec is out.
    read_ = std::make_unique<RecordProtection>(*suite, clientKey, clientIv);
    auto finMsg = co_await ExpectMessage(HandshakeType::kFinished, "Finished");
    if (!finMsg.ok()) { failWith(kAlertUnexpectedMessage, finMsg.error()); break; }
    // Computed before the client's Finished is appended, as a Finished never covers itself. The
    // server's, computed later, does cover it.
    Bytes want = Prf12(suite->hash, master, "client finished", Digest(suite->hash, transcript), 12);
    if (Error err = CheckFinished(*finMsg, want, "client")) {
      failWith(kAlertDecryptError, err);
      break;
    }
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message after the client's Finished"));
      break;
    }
    Append(transcript, *finMsg);

    Batch();
    if (tickets) {
      // Holds a copy of the master secret, so it can be wiped after sealing while master stays
      // usable for the server's Finished and the exporter.
      Ticket12 t{suite->id, ch.ExtendedMasterSecret, TicketClock(), master};
      Bytes state = EncodeTicket12(t);
      auto ticket = options.Tickets->Seal(state);
      OPENSSL_cleanse(state.data(), state.size());
      OPENSSL_cleanse(t.Master.data(), t.Master.size());
      if (!ticket.ok()) { failWith(kAlertInternalError, ticket.error()); break; }
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kNewSessionTicket));
      size_t m = w.Open(3);
      // The 32-bit lifetime in two halves: 7200 gives 0 and then 0x1C20.
      w.U16(static_cast<uint16_t>(kTicketLifetime12 >> 16));
      w.U16(static_cast<uint16_t>(kTicketLifetime12));
      size_t tk = w.Open(2);
      w.Put(*ticket);
      w.Close(tk);
      w.Close(m);
      // The ticket message is part of what the server's Finished covers, so it has to be appended
      // before that digest and sent before the change_cipher_spec.
      Append(transcript, w.Data());
      if (Error err = co_await SendRecord(ContentType::kHandshake, w.Data())) { failWith(0, err); break; }
    }
    const uint8_t ccs[1] = {1};
    if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) { failWith(0, err); break; }
    write_ = std::make_unique<RecordProtection>(*suite, serverKey, serverIv);
    Bytes fin = Header(HandshakeType::kFinished, 12);
    Append(fin, Prf12(suite->hash, master, "server finished", Digest(suite->hash, transcript), 12));
    if (Error err = co_await SendRecord(ContentType::kHandshake, fin)) { failWith(0, err); break; }
    if (Error err = co_await Flush()) { failWith(0, err); break; }

    exporter_ = master;
    exporterHash_ = suite->hash;
    randoms12_ = ch.Random;
    Append(randoms12_, random);
    state_.Version = ca::kVersionTLS12;
    state_.CipherSuite = suite->id;
    state_.Group = group;
    state_.ServerName = ch.ServerName;
  } while (false);
  // Reached on success and failure alike, which is why master and block are declared outside the
  // loop. Both may still be empty here.
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(block.data(), block.size());
  if (fail.err) {
    if (fail.alert != 0) co_await SendAlert(RecordAlert(fail.err, fail.alert));
    co_return fail.err;
  }
  co_return Error();
}

}  // namespace core::tls::engine
