// The TLS 1.2 half of the engine's client: ECDHE_ECDSA and ECDHE_RSA with an AEAD,
// the extended master secret when the server agrees, renegotiation refused, and
// session tickets (RFC 5077): kept after a full handshake, offered in the
// session_ticket extension and resumed in an abbreviated handshake.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/handshake.h"

namespace core::tls::engine {
using namespace handshake;

namespace {
constexpr uint16_t kExtStatusRequest = 5;
constexpr uint8_t kCertificateStatus = 22;  // TLS 1.2's stapled OCSP answer
}  // namespace

// Reads the server's closing messages and checks its Finished against the transcript so far. A
// full handshake calls it after ClientFinish12, a resumed one before it, so the transcript must
// already hold exactly what the server has hashed. On failure alert tells the caller which alert
// to send, and 0 means none.
runtime::awaitable<Error> Conn::ServerFinish12(Bytes& transcript, bool ticketOffered, const Suite12& suite,
                                               ByteView master, ByteView serverKey, ByteView serverIv,
                                               std::optional<SessionTicket12>& ticket, uint8_t& alert) {
  // Preset for the returns below that do not choose a value of their own.
  alert = kAlertUnexpectedMessage;
  // The server's change_cipher_spec switches its direction to the new keys. A server
  // that took up an offered session_ticket extension sends a NewSessionTicket before
  // it (lifetime hint, ticket); the message joins the transcript.
  auto rec = co_await ReadRecord();
  // A ticket message may be split over several records, so hs_ collects the pieces, up to 65536
  // bytes, until one is complete. Leaving the loop with bytes still in hs_ is how a wrong or
  // oversized message is reported: the check after the loop rejects it.
  while (ticketOffered && rec.ok() && rec->type == ContentType::kHandshake && hs_.size() + rec->body.size() <= 65536) {
    Append(hs_, rec->body);
    // The length is the 24-bit number after the type byte: 04 00 00 A6 gives 166, so the message
    // is complete at 170 bytes.
    size_t len = hs_.size() >= 4 ? (size_t{hs_[1]} << 16 | size_t{hs_[2]} << 8 | hs_[3]) : 0;
    if (hs_.size() >= 4 && hs_[0] != static_cast<uint8_t>(HandshakeType::kNewSessionTicket)) break;
    if (hs_.size() >= 4 && hs_.size() >= 4 + len) {
      // The next thing due is change_cipher_spec in a record of its own, so bytes behind the
      // ticket are refused by way of the non-empty hs_.
      if (hs_.size() != 4 + len) break;
      Reader r(ByteView(hs_).subspan(4));
      uint16_t hi = 0, lo = 0;
      ByteView t;
      if (!r.U16(hi) || !r.U16(lo) || !r.Vec(2, t) || !r.Empty()) {
        alert = kAlertDecodeError;
        co_return Error::New("tls: malformed NewSessionTicket");
      }
      // The ticket is copied because t points into hs_, which is cleared just below. The hint is
      // joined from two halves: 0x0001 and 0x5180 give 86400 seconds.
      ticket = SessionTicket12{Bytes(t.begin(), t.end()), uint32_t{hi} << 16 | lo};
      Append(transcript, hs_);
      hs_.clear();
    }
    rec = co_await ReadRecord();
  }
  if (!hs_.empty()) co_return Error::New("tls: unexpected message, want ChangeCipherSpec");
  // A close at this point cuts the handshake short, so it must not reach the caller as an ordinary
  // end of stream.
  if (!rec.ok()) co_return Is(rec.error(), ErrEOF) ? ErrUnexpectedEOF : rec.error();
  if (rec->type == ContentType::kAlert) {
    alert = 0;
    co_return AlertError(rec->body);
  }
  if (rec->type != ContentType::kChangeCipherSpec || rec->body.size() != 1 || rec->body[0] != 1) {
    co_return Error::New("tls: unexpected message, want ChangeCipherSpec");
  }
  // The server's Finished is the first record under the new keys, so the switch has to come before
  // it is read.
  read_ = std::make_unique<RecordProtection>(suite, serverKey, serverIv);
  auto finMsg = co_await ExpectMessage(HandshakeType::kFinished, "Finished");
  if (!finMsg.ok()) co_return finMsg.error();
  // The digest is taken before this Finished joins the transcript, since the message cannot cover
  // itself. It is appended afterwards because, when resuming, the client's Finished must cover it.
  Bytes want = Prf12(suite.hash, master, "server finished", Digest(suite.hash, transcript), 12);
  if (Error err = CheckFinished(*finMsg, want, "server")) {
    alert = kAlertDecryptError;
    co_return err;
  }
  if (!hs_.empty()) co_return Error::New("tls: unexpected message after the server's Finished");
  Append(transcript, *finMsg);
  alert = 0;
  co_return Error();
}

// Sends the client's closing messages between one Batch and Flush. The caller must have added
// flight to the transcript already, as this method appends just the Finished; a resumed handshake
// has nothing to put before change_cipher_spec and passes an empty flight.
runtime::awaitable<Error> Conn::ClientFinish12(Bytes& transcript, ByteView flight, const Suite12& suite,
                                               ByteView master, ByteView clientKey, ByteView clientIv) {
  Batch();
  if (!flight.empty()) {
    if (Error err = co_await SendHandshake(flight)) co_return err;
  }
  const uint8_t ccs[1] = {1};
  if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) co_return err;
  // Installed after change_cipher_spec, which still goes out under the old protection, and before
  // Finished, which must be the first record under the new keys.
  write_ = std::make_unique<RecordProtection>(suite, clientKey, clientIv);
  Bytes fin = Header(HandshakeType::kFinished, 12);
  Append(fin, Prf12(suite.hash, master, "client finished", Digest(suite.hash, transcript), 12));
  if (Error err = co_await SendRecord(ContentType::kHandshake, fin)) co_return err;
  if (Error err = co_await Flush()) co_return err;
  // Appended through the caller's reference: in a full handshake the server's Finished covers this
  // message, and ServerFinish12 would compute a different value without it.
  Append(transcript, fin);
  co_return Error();
}

// Runs the handshake from the ServerHello on. The transcript must arrive with both hellos in it,
// since serverHello is parsed here but not appended, and serverHello must include its 4-byte
// header. The body is a do block that runs once, so a break from any step reaches the common end
// that wipes the master secret and sends the alert.
runtime::awaitable<Error> Conn::ClientHandshake12(Bytes transcript, BuiltHello built, const ClientHelloSpec& spec,
                                                  ByteView serverHello, Bytes sessionID,
                                                  std::optional<ClientSession> resume) {
  const ca::TLSConfig& cfg = *config_;
  Failure fail{0, {}};
  auto failWith = [&](uint8_t alert, Error err) { fail = {alert, std::move(err)}; };
  const Suite12* suite = nullptr;
  Bytes master;
  do {
    auto sh = ParseServerHello(serverHello.subspan(4));
    if (!sh.ok()) { failWith(kAlertDecodeError, sh.error()); break; }
    // Knowing the suite is not enough: it must also be one the hello listed, or the server could
    // pick something this configuration left out.
    suite = Suite12ByID(sh->CipherSuite);
    if (suite == nullptr || std::find(built.CipherSuites.begin(), built.CipherSuites.end(), sh->CipherSuite) ==
                                built.CipherSuites.end()) {
      failWith(kAlertIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
      break;
    }
    if (sh->Compression != 0) {
      failWith(kAlertIllegalParameter, Error::New("tls: server selected unsupported compression format"));
      break;
    }
    if (!sh->ALPN.empty() &&
        std::find(cfg.NextProtos.begin(), cfg.NextProtos.end(), sh->ALPN) == cfg.NextProtos.end()) {
      failWith(kAlertUnsupportedExtension, Error::New("tls: server selected unadvertised ALPN protocol"));
      break;
    }
    state_.NegotiatedProtocol = sh->ALPN;
    if (sh->RecordSizeLimit != 0) {
      // RFC 8449: our protected records' plaintext stays within the server's limit
      // (over 1.2 there is no inner type to count); only when the hello offered it.
      const bool offered = std::any_of(spec.Extensions.begin(), spec.Extensions.end(),
                                       [](const HelloExtension& e) { return e.Type == kExtRecordSizeLimit; });
      if (!offered) {
        failWith(kAlertUnsupportedExtension, Error::New("tls: server sent a record_size_limit that was not offered"));
        break;
      }
      if (sh->RecordSizeLimit < 64) {
        failWith(kAlertIllegalParameter, Error::New("tls: server sent a record_size_limit below 64"));
        break;
      }
      // A server limit above kMaxPlaintext changes nothing; a smaller one, such as 1024, becomes
      // the size of our records.
      maxWrite_ = std::min<size_t>(kMaxPlaintext, sh->RecordSizeLimit);
    }
    const bool ticketOffered = std::any_of(spec.Extensions.begin(), spec.Extensions.end(),
                                           [](const HelloExtension& e) { return e.Type == kExtSessionTicket; });
    std::optional<SessionTicket12> ticket;

    // Echoing the session ID sent in the hello is how the server signals resumption, so an empty
    // ID cannot signal it. Without a match the code goes on to the full handshake, even if a
    // session was offered.
    if (resume && !sessionID.empty() && sh->SessionID == sessionID) {
      // The server took the ticket: the abbreviated handshake on its master secret
      // (the server finishes first), with the suite and extended master secret of
      // the session.
      if (sh->CipherSuite != resume->CipherSuite) {
        failWith(kAlertIllegalParameter, Error::New("tls: server resumed a session with a different cipher suite"));
        break;
      }
      if (sh->ExtendedMasterSecret != resume->ExtendedMasterSecret) {
        failWith(kAlertHandshakeFailure,
                 Error::New("tls: server resumed a session with a different extended master secret setting"));
        break;
      }
      master = resume->Psk;
      Bytes seed = sh->Random;
      Append(seed, built.Random);
      Bytes block = Prf12(suite->hash, master, "key expansion", seed, 2 * suite->keyLen + 2 * suite->ivLen);
      const auto [clientKey, serverKey, clientIv, serverIv] = SplitKeyBlock12(block, suite->keyLen, suite->ivLen);
      uint8_t alert = 0;
      // The order is the reverse of the full handshake: the server's Finished is checked first,
      // then the client answers with change_cipher_spec and Finished.
      Error got = co_await ServerFinish12(transcript, ticketOffered, *suite, master, serverKey, serverIv, ticket, alert);
      if (got) {
        OPENSSL_cleanse(block.data(), block.size());
        failWith(alert, got);
        break;
      }
      Error err = co_await ClientFinish12(transcript, {}, *suite, master, clientKey, clientIv);
      OPENSSL_cleanse(block.data(), block.size());
      if (err) { failWith(0, err); break; }
      state_.Resumed = true;
      // No Certificate message comes in an abbreviated handshake, so the peer's identity is what
      // was stored with the session.
      state_.PeerCertificates = resume->PeerCertificates;
      state_.VerifiedChains = resume->VerifiedChains;
      // Group 0 records that no key exchange took place. A ticket received just now replaces
      // nothing in this connection but can be stored for the next one.
      Established12(*suite, master, built.Random, sh->Random, 0, sh->ExtendedMasterSecret, ticket);
      break;
    }

    auto certMsg = co_await ExpectMessage(HandshakeType::kCertificate, "Certificate");
    if (!certMsg.ok()) { failWith(kAlertUnexpectedMessage, certMsg.error()); break; }
    auto certs = ParseCertificate12(ByteView(*certMsg).subspan(4));
    if (!certs.ok()) { failWith(kAlertDecodeError, certs.error()); break; }
    // Must come before the key is read below: state_.PeerCertificates is not filled in by this
    // method on the full path, so element 0 is there because VerifyServer succeeded.
    if (Error err = VerifyServer(*certs)) { failWith(kAlertBadCertificate, err); break; }
    Append(transcript, *certMsg);
    EVP_PKEY* key = X509_get0_pubkey(state_.PeerCertificates[0].get());
    int type = key != nullptr ? EVP_PKEY_get_base_id(key) : 0;
    // Ed25519 certificates go with the ECDSA suites, as TLS 1.2 has no suites of their own for
    // them.
    bool fits = suite->ecdsa ? (type == EVP_PKEY_EC || type == EVP_PKEY_ED25519) : type == EVP_PKEY_RSA;
    if (!fits) {
      failWith(kAlertUnsupportedCertificate, Error::New("tls: server's certificate does not fit the cipher suite"));
      break;
    }

    // A server that staples an OCSP answer to an offered status_request sends it in a
    // CertificateStatus; it joins the transcript and is not checked (as over 1.3,
    // where it rides in the certificate entry).
    auto skeMsg = co_await NextHandshakeMessage();
    const bool statusOffered = std::any_of(spec.Extensions.begin(), spec.Extensions.end(),
                                           [](const HelloExtension& e) { return e.Type == kExtStatusRequest; });
    if (skeMsg.ok() && statusOffered && (*skeMsg)[0] == kCertificateStatus) {
      Append(transcript, *skeMsg);
      skeMsg = co_await NextHandshakeMessage();
    }
    if (skeMsg.ok() && (*skeMsg)[0] != static_cast<uint8_t>(HandshakeType::kServerKeyExchange)) {
      skeMsg = Error::New("tls: unexpected message, want ServerKeyExchange");
    }
    if (!skeMsg.ok()) { failWith(kAlertUnexpectedMessage, skeMsg.error()); break; }
    auto ske = ParseServerKeyExchange12(ByteView(*skeMsg).subspan(4));
    if (!ske.ok()) { failWith(kAlertDecodeError, ske.error()); break; }
    if (std::find(spec.Groups.begin(), spec.Groups.end(), ske->Group) == spec.Groups.end()) {
      failWith(kAlertIllegalParameter, Error::New("tls: server selected unsupported curve"));
      break;
    }
    // The signature covers both randoms as well as the key exchange parameters, which ties it to
    // this connection: parameters signed for an earlier one would not verify.
    Bytes signedData = built.Random;
    Append(signedData, sh->Random);
    Append(signedData, ske->Params);
    if (Error err = VerifySignature12(key, ske->Scheme, ske->Signature, signedData)) {
      failWith(kAlertDecryptError, err);
      break;
    }
    Append(transcript, *skeMsg);

    bool certRequested = false;
    std::vector<uint16_t> certSchemes;
    auto msg = co_await NextHandshakeMessage();
    if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
    if ((*msg)[0] == static_cast<uint8_t>(HandshakeType::kCertificateRequest)) {
      auto req = ParseCertificateRequest12(ByteView(*msg).subspan(4));
      if (!req.ok()) { failWith(kAlertDecodeError, req.error()); break; }
      certRequested = true;
      certSchemes = std::move(*req);
      Append(transcript, *msg);
      msg = co_await NextHandshakeMessage();
      if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
    }
    if ((*msg)[0] != static_cast<uint8_t>(HandshakeType::kServerHelloDone) || msg->size() != 4) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ServerHelloDone"));
      break;
    }
    Append(transcript, *msg);
    // The server's next records belong to the closing messages, so leftover bytes would be
    // handshake data running past the point where the keys change.
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: handshake messages span a key change"));
      break;
    }

    // The share made with the hello when its group is the one chosen, else a fresh one.
    KeySharePtr fresh;
    // Borrowed either from built.Shares or from fresh, both of which outlive the later
    // share->Public() call. A fresh share is possible because in TLS 1.2 the client sends its
    // public key after the server has chosen the group.
    const KeyShare* share = nullptr;
    for (const KeySharePtr& s : built.Shares) {
      if (s->Group() == ske->Group) share = s.get();
    }
    if (share == nullptr) {
      auto made = NewKeyShare(ske->Group);
      if (!made.ok()) { failWith(kAlertInternalError, made.error()); break; }
      fresh = std::move(*made);
      share = fresh.get();
    }
    auto pms = share->Shared(ske->Public);
    if (!pms.ok()) { failWith(kAlertIllegalParameter, pms.error()); break; }

    Bytes flight;
    ca::CertificateRef cert;
    uint16_t certScheme = 0;
    if (certRequested) {
      // The chain, leaf first, without the per-certificate extensions of 1.3; none
      // gives an empty list and the server decides.
      auto chosen = ClientCertificate(cfg);
      if (!chosen.ok()) { failWith(kAlertInternalError, chosen.error()); break; }
      cert = *chosen;
      if (cert) {
        certScheme = PickScheme(cert->PrivateKey.get(), certSchemes);
        if (certScheme == 0) {
          failWith(kAlertHandshakeFailure,
                   Error::New("tls: the server accepts no signature scheme of the client certificate's key"));
          break;
        }
      }
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kCertificate));
      // Open reserves a length that the matching Close fills in, so they nest inner first. With no
      // certificate the message is 0b 00 00 03 00 00 00: a body of three bytes holding a list of
      // length 0.
      size_t m = w.Open(3);
      size_t l = w.Open(3);
      for (size_t i = 0; cert && i < cert->Chain.size(); ++i) {
        std::string der = ca::CertificateDER(cert->Chain[i].get());
        size_t e = w.Open(3);
        w.Put(View(der));
        w.Close(e);
      }
      w.Close(l);
      w.Close(m);
      Append(flight, w.Data());
    }
    {
      Writer w;
      w.U8(static_cast<uint8_t>(HandshakeType::kClientKeyExchange));
      size_t m = w.Open(3);
      size_t p = w.Open(1);
      w.Put(share->Public());
      w.Close(p);
      w.Close(m);
      Append(flight, w.Data());
    }
    // Has to happen before the master secret is derived, because the extended form hashes the
    // messages up to and including ClientKeyExchange.
    Append(transcript, flight);
    if (sh->ExtendedMasterSecret) {
      master = Prf12(suite->hash, *pms, "extended master secret", Digest(suite->hash, transcript), 48);
    } else {
      Bytes seed = built.Random;
      Append(seed, sh->Random);
      master = Prf12(suite->hash, *pms, "master secret", seed, 48);
    }
    OPENSSL_cleanse(pms->data(), pms->size());
    if (cert) {
      // CertificateVerify signs every handshake message so far; it is not part of
      // the extended master secret's session hash.
      auto sig = SignData(cert->PrivateKey.get(), certScheme, transcript);
      if (!sig.ok()) { failWith(kAlertInternalError, sig.error()); break; }
      Bytes cv = CertificateVerifyMessage(certScheme, *sig);
      Append(flight, cv);
      Append(transcript, cv);
    }
    // The server's random comes first here, while the plain master secret above takes the client's
    // first; swapping either gives keys the server does not have.
    Bytes seed = sh->Random;
    Append(seed, built.Random);
    // There are no MAC keys to derive, as the suites use an AEAD. A 16-byte key with a 4-byte IV
    // makes a block of 2 * 16 + 2 * 4 = 40 bytes.
    Bytes block = Prf12(suite->hash, master, "key expansion", seed, 2 * suite->keyLen + 2 * suite->ivLen);
    const auto [clientKey, serverKey, clientIv, serverIv] = SplitKeyBlock12(block, suite->keyLen, suite->ivLen);

    Error sent = co_await ClientFinish12(transcript, flight, *suite, master, clientKey, clientIv);
    if (sent) {
      OPENSSL_cleanse(block.data(), block.size());
      // Alert 0 because the write itself failed, so no alert is attempted on the same connection.
      failWith(0, sent);
      break;
    }
    uint8_t alert = 0;
    Error got = co_await ServerFinish12(transcript, ticketOffered, *suite, master, serverKey, serverIv, ticket, alert);
    OPENSSL_cleanse(block.data(), block.size());
    if (got) {
      failWith(alert, got);
      break;
    }
    Established12(*suite, master, built.Random, sh->Random, ske->Group, sh->ExtendedMasterSecret, ticket);
  } while (false);
  OPENSSL_cleanse(master.data(), master.size());
  if (fail.err) {
    // The caller gets the handshake's own error, whatever becomes of sending the alert.
    if (fail.alert != 0) co_await SendAlert(RecordAlert(fail.err, fail.alert));
    co_return fail.err;
  }
  co_return Error();
}

void Conn::Established12(const Suite12& suite, ByteView master, ByteView clientRandom, ByteView serverRandom,
                         uint16_t group, bool extendedMasterSecret, const std::optional<SessionTicket12>& ticket) {
  const ca::TLSConfig& cfg = *config_;
  // A copy, since the caller wipes its master secret on the way out. The randoms are kept client
  // first, the order TLS 1.2 keying material export uses for its seed.
  exporter_.assign(master.begin(), master.end());
  exporterHash_ = suite.hash;
  randoms12_.assign(clientRandom.begin(), clientRandom.end());
  Append(randoms12_, serverRandom);
  state_.Version = ca::kVersionTLS12;
  state_.CipherSuite = suite.id;
  state_.Group = group;
  state_.ServerName = cfg.ServerName;
  // A ticket is kept under the server's name for the next connection; a lifetime
  // hint of 0 leaves it to us (OpenSSL's servers default to two hours).
  if (ticket && !ticket->ticket.empty() && sessions_ && !cfg.ServerName.empty()) {
    ClientSession s;
    s.Version = ca::kVersionTLS12;
    s.Ticket = ticket->ticket;
    // For TLS 1.2 this field holds the master secret itself, which ClientHandshake12 reads back as
    // master when the server accepts the ticket.
    s.Psk.assign(master.begin(), master.end());
    s.CipherSuite = suite.id;
    s.ExtendedMasterSecret = extendedMasterSecret;
    s.Received = clock::Now();
    // Capped at 604800 seconds, seven days: a hint of 1000000 is stored as 604800, one of 3600 as
    // it is.
    s.Lifetime = std::chrono::seconds(ticket->lifetimeHint != 0 ? std::min<uint32_t>(ticket->lifetimeHint, 604800) : 7200);
    s.PeerCertificates = state_.PeerCertificates;
    s.VerifiedChains = state_.VerifiedChains;
    sessions_->Put(cfg.ServerName, std::move(s));
  }
}

}  // namespace core::tls::engine
