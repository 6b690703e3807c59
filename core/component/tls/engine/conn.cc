/*
 * Runs a TLS connection over a network connection. Handshake wraps the client's or server's
 * handshake in Bound; messages come through NextHandshakeMessage, which reassembles them in hs_
 * from the records ReadRecord cuts out of raw_, and leave through SendRecord. read_ and write_
 * hold the current record protection and are null while records are plaintext, so the moment each
 * is replaced, relative to the sends and reads around it, is part of the protocol. Afterwards Read
 * and Write carry application data, Read passes handshake messages to PostHandshake, and sends are
 * serialised by writeMu_.
 */
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/compress.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/component/ca/cert_pool.h"
#include "core/component/ca/verify.h"
#include "core/component/tls/engine/ech.h"
#include "core/component/tls/engine/handshake.h"
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/quic.h"

namespace core::tls::engine {
using namespace handshake;

namespace {

// The certificates parsed lately, by their DER: OpenSSL 3 builds a decoder for the
// public key of every certificate it parses, which cost a client about a sixth of a
// handshake; a server's chain is the same from one handshake to the next. A parsed
// certificate is never changed, so connections share it.
class ParsedCertificates {
 public:
  // Looks for the same DER bytes under the lock, then parses without it so that other connections
  // aren't held up. Two threads may therefore parse the same certificate and store it twice, which
  // costs a slot but no correctness. Gives null when the bytes aren't exactly one certificate.
  ca::X509Ref Parse(const Bytes& der) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const Entry& e : entries_) {
        // An unused slot has an empty der and would equal an empty input, so the slot must hold a
        // certificate as well.
        if (e.cert && e.der == der) return e.cert;
      }
    }
    const uint8_t* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it read, so p short of the end means trailing bytes. X509_free
    // accepts the null of a failed parse.
    if (x == nullptr || p != der.data() + der.size()) {
      X509_free(x);
      return nullptr;
    }
    ca::X509Ref cert = ca::AdoptX509(x);
    std::lock_guard<std::mutex> g(mu_);
    // The sixteen slots are overwritten in turn; certificates handed out earlier live on through
    // their own references.
    entries_[next_] = Entry{der, cert};
    next_ = (next_ + 1) % entries_.size();
    return cert;
  }

 private:
  struct Entry {
    Bytes der;
    ca::X509Ref cert;
  };
  std::mutex mu_;
  std::array<Entry, 16> entries_;
  size_t next_ = 0;
};

ParsedCertificates& Parsed() {
  static auto* cache = new ParsedCertificates();  // never destroyed: handshakes may run at exit
  return *cache;
}

// RFC 9345: checks the delegated credential `dc` of `leaf` at `now`, `offered`
// being the CertificateVerify schemes the hello's delegated_credentials listed;
// gives the credential's public key, or the alert and error that end the handshake.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
Result<PkeyPtr> VerifyDelegatedCredential(const DelegatedCredential& dc, X509* leaf,
                                          const std::vector<uint16_t>& offered, clock::WallTime now,
                                          uint8_t& alert) {
  // The alert for each return below that doesn't set another; success resets it to 0.
  alert = kAlertIllegalParameter;
  if (std::find(offered.begin(), offered.end(), dc.CertVerifyScheme) == offered.end()) {
    return Error::New("tls: delegated credential with a signature scheme that was not offered");
  }
  ASN1_OBJECT* usage = OBJ_txt2obj("1.3.6.1.4.1.44363.44", 1);
  // A failed OBJ_txt2obj takes the same path as an absent extension, with at being -1.
  // ASN1_OBJECT_free accepts null.
  const int at = usage != nullptr ? X509_get_ext_by_OBJ(leaf, usage, -1) : -1;
  ASN1_OBJECT_free(usage);
  if (at < 0) {
    alert = kAlertUnsupportedCertificate;
    return Error::New("tls: delegated credential from a certificate without the DelegationUsage extension");
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(leaf), &tm) != 1) return Error::New("tls: malformed certificate time");
  // ValidTime counts seconds from the leaf's notBefore, not from the making of the credential. The
  // certificate's time is UTC, hence timegm and not mktime. With a notBefore of T and a ValidTime
  // of 86400 the credential ends at T + 86400, and that second itself already counts as expired.
  const int64_t expiry = static_cast<int64_t>(timegm(&tm)) + dc.ValidTime;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs >= expiry) {
    alert = kAlertBadCertificate;
    return Error::New("tls: delegated credential has expired");
  }
  // The limit is on the time left, not on ValidTime: a leaf 30 days old may carry a ValidTime of
  // 35 days, as 5 remain.
  if (expiry - secs > 7 * 24 * 3600) return Error::New("tls: delegated credential is valid for more than 7 days");
  // The leaf's key signs 64 spaces, the context string and a zero byte, the leaf,
  // the credential and the signature's scheme.
  Bytes data(64, 0x20);
  Append(data, View("TLS, server delegated credentials"));
  data.push_back(0);
  // The first i2d_X509 call, with no buffer, only measures; the second writes into the space made
  // for it. It advances the pointer it is given, so der is a separate variable.
  int derLen = i2d_X509(leaf, nullptr);
  if (derLen <= 0) return Error::New("tls: malformed certificate");
  size_t off = data.size();
  data.resize(off + static_cast<size_t>(derLen));
  uint8_t* der = data.data() + off;
  i2d_X509(leaf, &der);
  Append(data, dc.Signed);
  data.push_back(static_cast<uint8_t>(dc.Scheme >> 8));
  data.push_back(static_cast<uint8_t>(dc.Scheme));
  if (Error err = VerifySignature12(X509_get0_pubkey(leaf), dc.Scheme, dc.Signature, data)) {
    alert = kAlertDecryptError;
    return Error::New("tls: invalid delegated credential signature");
  }
  // As with certificates, p must land on the end of the input, or the key has trailing bytes.
  const uint8_t* p = dc.PublicKey.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(dc.PublicKey.size())));
  if (!key || p != dc.PublicKey.data() + dc.PublicKey.size()) {
    alert = kAlertDecodeError;
    return Error::New("tls: malformed delegated credential key");
  }
  alert = 0;
  return key;
}

// Appends an extension with an empty body to the serialised ClientHello `hello` (before
// a pre_shared_key is attached, which stays last), fixing its lengths.
Error AppendEmptyExtension(Bytes& hello, uint16_t type) {
  // Walks to the two-byte length of the extensions, past the session id, the suites and the
  // compression methods. A 32-byte id, 32 bytes of suites and one compression method give 38 + 33
  // + 34 + 2 = 107. Each length is read only after a size check, and a length that points past the
  // end is caught by the next check.
  size_t off = 38;
  if (hello.size() < off + 1) return Error::New("tls: edited ClientHello is malformed");
  off += 1 + hello[off];
  if (hello.size() < off + 2) return Error::New("tls: edited ClientHello is malformed");
  off += 2 + (static_cast<size_t>(hello[off]) << 8 | hello[off + 1]);
  if (hello.size() < off + 1) return Error::New("tls: edited ClientHello is malformed");
  off += 1 + hello[off];
  if (hello.size() < off + 2) return Error::New("tls: edited ClientHello is malformed");
  // The extensions are the last field of a ClientHello, so adding at the end of the message adds
  // to their list.
  hello.insert(hello.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0});
  // Neither length counts itself: with the field at 107 and 300 bytes in all, the extensions take
  // 191 bytes and the message 296 after its header.
  size_t extLen = hello.size() - off - 2;
  size_t msgLen = hello.size() - 4;
  // The hello is sent as a single record, so the plaintext limit of a record bounds it too.
  if (extLen > 0xffff || hello.size() > kMaxPlaintext) return Error::New("tls: ClientHello too long");
  hello[off] = static_cast<uint8_t>(extLen >> 8);
  hello[off + 1] = static_cast<uint8_t>(extLen);
  hello[1] = static_cast<uint8_t>(msgLen >> 16);
  hello[2] = static_cast<uint8_t>(msgLen >> 8);
  hello[3] = static_cast<uint8_t>(msgLen);
  return {};
}

// Appends a pre_shared_key extension naming `session`'s ticket to `hello` (which must
// not have one) and fills in its binder: the HMAC, under the binder key of the PSK,
// of the transcript so far (`before`) and the hello up to the binders.
Error AttachPsk(Bytes& hello, const ClientSession& session, const Suite& suite, ByteView before,
                clock::WallTime now) {
  // Header 4, version 2, random 32, then the session id, suites and compression.
  size_t off = 38;
  if (hello.size() < off + 1) return Error::New("tls: edited ClientHello is malformed");
  off += 1 + hello[off];
  if (hello.size() < off + 2) return Error::New("tls: edited ClientHello is malformed");
  off += 2 + (static_cast<size_t>(hello[off]) << 8 | hello[off + 1]);
  if (hello.size() < off + 1) return Error::New("tls: edited ClientHello is malformed");
  off += 1 + hello[off];
  if (hello.size() < off + 2) return Error::New("tls: edited ClientHello is malformed");
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(suite.hash));
  // A clock that went back since the ticket came gives a negative age, which counts as 0.
  auto ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.Received).count();
  uint32_t age = static_cast<uint32_t>(ageMs < 0 ? 0 : ageMs) + session.AgeAdd;
  Writer w;
  w.U16(kExtPreSharedKey);
  size_t body = w.Open(2);
  size_t ids = w.Open(2);
  size_t t = w.Open(2);
  w.Put(session.Ticket);
  w.Close(t);
  w.U16(static_cast<uint16_t>(age >> 16));
  w.U16(static_cast<uint16_t>(age));
  w.Close(ids);
  size_t binders = w.Open(2);
  size_t b = w.Open(1);
  // A placeholder of the binder's final size. The binder's HMAC covers the message and extension
  // lengths, so these must already count the binder before it is computed.
  w.Put(Bytes(hashLen, 0));
  w.Close(b);
  w.Close(binders);
  w.Close(body);
  Append(hello, w.Data());
  size_t extLen = hello.size() - off - 2;
  size_t msgLen = hello.size() - 4;
  if (extLen > 0xffff || hello.size() > kMaxPlaintext) return Error::New("tls: ClientHello too long");
  // The lengths are patched before hashing, because the server hashes the hello as it receives it.
  hello[off] = static_cast<uint8_t>(extLen >> 8);
  hello[off + 1] = static_cast<uint8_t>(extLen);
  hello[1] = static_cast<uint8_t>(msgLen >> 16);
  hello[2] = static_cast<uint8_t>(msgLen >> 8);
  hello[3] = static_cast<uint8_t>(msgLen);
  KeySchedule ks(suite.hash, session.Psk);
  Bytes key = HkdfExpandLabel(suite.hash, ks.BinderKey(), "finished", {}, hashLen);
  // `before` is empty for a first hello. After a HelloRetryRequest it holds the hash of the first
  // hello and the retry message.
  Bytes truncated(before.begin(), before.end());
  // Cuts off the two-byte length of the binder list, the one-byte length of the binder and the
  // binder: 35 bytes with SHA-256.
  truncated.insert(truncated.end(), hello.begin(), hello.end() - static_cast<ptrdiff_t>(2 + 1 + hashLen));
  Bytes binder = Hmac(suite.hash, key, Digest(suite.hash, truncated));
  // The binder is the very end of the hello, which holds only while pre_shared_key is the last
  // extension. Anything appended after this point would make the binder wrong.
  std::copy(binder.begin(), binder.end(), hello.end() - static_cast<ptrdiff_t>(hashLen));
  OPENSSL_cleanse(key.data(), key.size());
  return {};
}

}  // namespace

void ClientSessionCache::Put(const std::string& key, ClientSession session) {
  std::lock_guard lock(mu_);
  // Only a new key makes room, as replacing a session doesn't grow the map. The entry dropped is
  // the one the container puts first.
  if (sessions_.size() >= capacity_ && sessions_.find(key) == sessions_.end()) sessions_.erase(sessions_.begin());
  sessions_[key] = std::move(session);
}

// Gives a copy and leaves the session in the cache, so later connections may be handed the same
// ticket. A session is still served at the exact end of its lifetime; after that it is erased on
// lookup.
std::optional<ClientSession> ClientSessionCache::Get(const std::string& key, clock::WallTime now) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  if (now > it->second.Received + it->second.Lifetime) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::string AlertText(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "ECH required";
  }
  // A number not listed above is shown as it came, such as alert(255).
  return "alert(" + std::to_string(d) + ")";
}

Conn::Conn(network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config)
    : conn_(std::move(conn)), config_(std::move(config)) {}

Conn::Conn(network::ConnPtr conn, std::shared_ptr<const ca::ServerTLSConfig> config)
    : conn_(std::move(conn)), serverConfig_(std::move(config)) {}

Conn::~Conn() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about to
  // be freed.
  OPENSSL_cleanse(resumption_.data(), resumption_.size());
  OPENSSL_cleanse(exporter_.data(), exporter_.size());
  OPENSSL_cleanse(readSecret_.data(), readSecret_.size());
  OPENSSL_cleanse(writeSecret_.data(), writeSecret_.size());
}

// Turns an alert's body, a level and a description, into an error; the level isn't looked at. A
// close_notify becomes ErrEOF, the ordinary end of the stream. The "local error: " prefix matters:
// Read answers errors that start with it with an alert, while a "remote error: " gets no answer.
Error Conn::AlertError(ByteView body) {
  if (body.size() != 2) return Error::New("local error: tls: error decoding message");
  if (body[1] == kAlertCloseNotify) return ErrEOF;
  return Errorf("remote error: tls: %s", AlertText(body[1]));
}

// Gives one record with its body as it came, still protected if protection is on; the caller opens
// it. Bytes read beyond the record stay in raw_ for the next call.
runtime::awaitable<Result<Conn::Record>> Conn::ReadRecord() {
  if (quic_) co_return co_await QuicReadRecord();
  // Reads until raw_ holds at least `want` bytes. A read that fails leaves what has arrived in
  // raw_, so a call after a passed deadline resumes in the middle of the record.
  auto fill = [&](size_t want) -> runtime::awaitable<Error> {
    while (raw_.size() < want) {
      // Between records, with nothing held, the connection may stay idle for hours:
      // wait for bytes before taking a buffer for them, so that an idle connection
      // holds none.
      if (raw_.empty() && network::CanWaitReadable(conn_.get())) {
        ReleaseReadBuffers();
        if (Error e = co_await conn_->WaitReadable()) co_return e;
      }
      // One buffer for the connection's reads, not one per record.
      if (readBuf_.empty()) readBuf_.resize(16 * 1024 + 512);
      auto r = co_await conn_->Read(readBuf_);
      raw_.insert(raw_.end(), readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(r.n));
      // An error that comes together with the last bytes needed doesn't fail this call: the
      // complete record goes out first. An end of stream is ErrEOF between records and
      // ErrUnexpectedEOF inside one.
      if (r.err && raw_.size() < want) {
        if (Is(r.err, ErrEOF)) co_return raw_.empty() ? ErrEOF : ErrUnexpectedEOF;
        co_return r.err;
      }
    }
    co_return Error();
  };
  if (Error e = co_await fill(kRecordHeader)) co_return e;
  size_t len = static_cast<size_t>(raw_[3]) << 8 | raw_[4];
  uint8_t type = raw_[0];
  // Checked on the five header bytes alone, before waiting for a body. A peer that answers in
  // plain HTTP starts with 'H', which is 72 and out of range, and fails here at once instead of
  // having its text taken for a length.
  if (type < 20 || type > 23 || raw_[1] != 3) {
    co_return Error::New("tls: received a record that does not look like TLS");
  }
  // Protected records carry up to 256 bytes of type, padding and tag more than a
  // plaintext one; change_cipher_spec is never protected.
  bool protectedRecord = read_ && type != static_cast<uint8_t>(ContentType::kChangeCipherSpec);
  if (len > (protectedRecord ? kMaxCiphertext : kMaxPlaintext)) {
    co_return Error::New("local error: tls: record overflow");
  }
  // The length has passed its limit by now, so a peer can't make raw_ grow beyond one record and
  // what a single read adds.
  if (Error e = co_await fill(kRecordHeader + len)) co_return e;
  Record rec{static_cast<ContentType>(type), Bytes(raw_.begin(), raw_.begin() + kRecordHeader),
             Bytes(raw_.begin() + kRecordHeader, raw_.begin() + static_cast<ptrdiff_t>(kRecordHeader + len))};
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(kRecordHeader + len));
  co_return rec;
}

// Gives the next whole message with its four-byte header, which is why callers parse from
// subspan(4). A message may span several records and a record may hold several messages; the
// surplus stays in hs_, and the handshake checks that hs_ is empty wherever keys change.
runtime::awaitable<Result<Bytes>> Conn::NextHandshakeMessage() {
  for (;;) {
    if (hs_.size() >= 4) {
      size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
      // The three-byte length can claim up to 16777215 bytes, so it is checked as soon as the
      // header is in, before the body is collected.
      if (len > kMaxHandshakeMessage) co_return Error::New("tls: handshake message too long");
      if (hs_.size() >= 4 + len) {
        Bytes msg(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        co_return msg;
      }
    }
    auto rec = co_await ReadRecord();
    // A stream that ends between records is still cut short while a handshake message is awaited,
    // so a plain end isn't passed on.
    if (!rec.ok()) co_return Is(rec.error(), ErrEOF) ? ErrUnexpectedEOF : rec.error();
    ContentType type = rec->type;
    if (type == ContentType::kChangeCipherSpec) {
      // The middlebox-compatible change_cipher_spec: one byte 1, never encrypted.
      // TLS 1.2's switches keys and is read where it is due.
      if (tls12_ || rec->body.size() != 1 || rec->body[0] != 1) {
        co_return Error::New("local error: tls: unexpected message");
      }
      continue;
    }
    if (read_ && !quic_) {
      // TLS 1.3 hides the type inside; TLS 1.2 keeps it in the header.
      if (type != ContentType::kApplicationData && !tls12_) {
        co_return Error::New("local error: tls: unexpected message");
      }
      bool opened = false;
      if (transformFirst_) {
        // The caller's rewrite of the first protected record, if it opens.
        Bytes whole = rec->header;
        Append(whole, rec->body);
        // The exchange clears the hook, so it runs once, whether or not its result opens. altBody
        // is a separate copy, so if it doesn't open, the record as received is still there for the
        // ordinary path.
        Bytes alt = std::exchange(transformFirst_, nullptr)(whole);
        if (alt.size() > kRecordHeader && alt.size() - kRecordHeader <= kMaxCiphertext) {
          Bytes altBody(alt.begin() + kRecordHeader, alt.end());
          if (auto t = read_->Open(ByteView(alt).first(kRecordHeader), altBody); t.ok()) {
            rec->body = std::move(altBody);
            type = *t;
            opened = true;
          }
        }
      }
      if (!opened) {
        // Opens the body in place: from here rec->body is the plaintext and the type is the inner
        // one.
        auto inner = read_->Open(rec->header, rec->body);
        if (!inner.ok()) co_return inner.error();
        type = *inner;
      }
    }
    if (type == ContentType::kAlert) co_return AlertError(rec->body);
    // A handshake record with no content is refused too, since it would keep this loop going
    // without any progress.
    if (type != ContentType::kHandshake || rec->body.empty()) {
      co_return Error::New("local error: tls: unexpected message");
    }
    Append(hs_, rec->body);
  }
}

runtime::awaitable<Result<Bytes>> Conn::ExpectMessage(HandshakeType type, const char* name) {
  auto m = co_await NextHandshakeMessage();
  if (!m.ok()) co_return m.error();
  // Byte 0 exists because a message has at least its header. A message of another type is already
  // taken out of hs_ and isn't put back.
  if ((*m)[0] != static_cast<uint8_t>(type)) co_return Errorf("tls: unexpected message, want %s", name);
  co_return m;
}

runtime::awaitable<Error> Conn::SendRecord(ContentType type, ByteView data, size_t padding) {
  // Declared out here because `data` points into it until the record is sealed or copied.
  Bytes edited;
  if (editRecord_ && type == ContentType::kHandshake) {
    edited.assign(data.begin(), data.end());
    editRecord_(edited);
    // The hook may lengthen the data, so it is cut back to what one record may carry.
    if (edited.size() > kMaxPlaintext) edited.resize(kMaxPlaintext);
    data = edited;
  }
  if (quic_) co_return QuicSendRecord(type, data);
  Bytes out;
  if (write_) {
    // Sealing happens in the order of the calls, also while batching, so a batch must go out in
    // the order it was filled.
    auto sealed = write_->Seal(type, data, padding);
    if (!sealed.ok()) co_return sealed.error();
    out = std::move(*sealed);
  } else {
    // The ClientHello record carries version 1.0 for old middleboxes.
    bool hello = type == ContentType::kHandshake && !serverConfig_ && !tls12_;
    out = {static_cast<uint8_t>(type), 3, static_cast<uint8_t>(hello ? 1 : 3),
           static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    Append(out, data);
  }
  // While batching, success means only that the record was queued; a write error shows up in
  // Flush.
  if (batching_) {
    Append(batch_, out);
    co_return Error();
  }
  auto w = co_await conn_->Write(out);
  co_return w.err;
}

runtime::awaitable<Error> Conn::Flush() {
  batching_ = false;
  // The batch is taken out before the write, so a failed write can't lead to its being sent again.
  Bytes out = std::move(batch_);
  batch_.clear();
  if (out.empty()) co_return Error();
  auto w = co_await conn_->Write(out);
  co_return w.err;
}

runtime::awaitable<void> Conn::SendAlert(uint8_t description) {
  // A flight that failed half-way is dropped; the alert goes alone.
  batching_ = false;
  batch_.clear();
  // Level 2 is fatal. The result of the send is dropped, because the callers already have the
  // error they report.
  uint8_t body[2] = {2, description};
  co_await SendRecord(ContentType::kAlert, body);
}

// Fills PeerCertificates in the order received, the leaf first. One certificate that doesn't parse
// fails the whole chain and leaves those before it in place, so the list means something only on
// success.
Error Conn::ParsePeerChain(const std::vector<Bytes>& der, const char* peer) {
  state_.PeerCertificates.clear();
  for (const Bytes& d : der) {
    ca::X509Ref x = Parsed().Parse(d);
    if (!x) return Errorf("tls: failed to parse certificate from %s", peer);
    state_.PeerCertificates.push_back(std::move(x));
  }
  return {};
}

// Checks the chain in one of three ways: the caller's raw-chain check, nothing with
// InsecureSkipVerify, or VerifyChain against the roots. Only the last fills VerifiedChains.
// VerifyConnection then runs in all three cases. config_ is read anew here, because a rejected ECH
// swaps in a configuration for the public name before this is called.
Error Conn::VerifyServer(const std::vector<Bytes>& der) {
  if (Error err = ParsePeerChain(der, "server")) return err;
  if (state_.PeerCertificates.empty()) return Error::New("tls: server sent no certificate");
  // Borrowed pointers: PeerCertificates keeps the certificates alive.
  std::vector<X509*> certs;
  for (auto& c : state_.PeerCertificates) certs.push_back(c.get());
  const ca::TLSConfig& cfg = *config_;
  if (verifyPeerChain_) {
    if (Error err = verifyPeerChain_(certs)) return err;
  } else if (!cfg.InsecureSkipVerify) {
    // The system's roots serve when the configuration has none.
    auto roots = cfg.RootCAs ? cfg.RootCAs : SystemRoots();
    // The list isn't empty here, so begin() + 1 is valid; with the leaf alone `rest` is empty.
    std::vector<X509*> rest(certs.begin() + 1, certs.end());
    clock::WallTime at = cfg.Time ? cfg.Time() : clock::Now();
    std::vector<ca::X509Ref> chain;
    if (Error err =
            ca::VerifyChain(certs[0], rest, roots->Store(), cfg.ServerName, at, ca::Purpose::kServer, &chain)) {
      return Errorf("tls: failed to verify certificate: %w", err);
    }
    state_.VerifiedChains = {std::move(chain)};
  }
  if (cfg.VerifyConnection) {
    ca::ConnectionState st{certs, cfg.ServerName};
    if (Error err = cfg.VerifyConnection(st)) return err;
  }
  return {};
}

runtime::awaitable<Error> Conn::Handshake(Context ctx, ClientOptions options) {
  co_return co_await Bound(std::move(ctx), ClientHandshake(std::move(options)));
}

runtime::awaitable<Error> Conn::Handshake(Context ctx, ServerOptions options) {
  co_return co_await Bound(std::move(ctx), ServerHandshake(std::move(options)));
}

// Runs a handshake under a context. The callback holds its own reference to the connection, so
// closing it stays valid whatever happens to this Conn.
runtime::awaitable<Error> Conn::Bound(Context ctx, runtime::awaitable<Error> handshake) {
  // The context ending closes the connection below, which ends a pending read.
  auto sub = ctx.OnDone([conn = conn_] { conn->Close(); });
  // Ends the subscription however this coroutine ends; otherwise a context that finishes later
  // would close an established connection.
  struct StopOnExit {
    ContextSubscription& s;
    ~StopOnExit() { s.Stop(); }
  } stop{sub};
  Error e = co_await std::move(handshake);
  // Closing the connection makes the handshake fail with some read or write error; the context's
  // own error tells the caller the real cause. A handshake that succeeded isn't turned into a
  // failure.
  if (e && ctx.Err()) co_return ctx.Err();
  co_return e;
}

// Splits a flight into records and sends them in one write. Inside a batch that is already open
// the records are only added to it, and whoever opened the batch flushes it. QUIC isn't batched,
// as SendRecord hands its data on directly.
runtime::awaitable<Error> Conn::SendHandshake(ByteView messages) {
  const bool outer = batching_;
  batching_ = !quic_;
  size_t off = 0;
  // The lengths apply to protected TLS 1.3 records, which alone can hide padding. They are moved
  // out, so they shape one flight and later ones are split as usual.
  if (!recordLengths_.empty() && write_ && !tls12_ && !quic_) {
    // The caller's record lengths: content, the inner type, padding, the 16-byte tag.
    const std::vector<size_t> lengths = std::move(recordLengths_);
    recordLengths_.clear();
    for (size_t i = 0; i < lengths.size(); ++i) {
      const size_t len = lengths[i];
      if (off >= messages.size()) break;
      // The smallest record is 18 bytes: one of content, one of type and 16 of tag.
      if (len < 18 || len > kMaxPlaintext + 1 + 16) {
        batching_ = outer;
        batch_.clear();
        co_return Errorf("tls: a protected record cannot be %d bytes long", static_cast<int>(len));
      }
      // Each later length keeps a byte of the flight while there are bytes enough,
      // so that the flight takes every length it can.
      size_t room = len - 17;
      // With lengths {100, 50} and a flight of 60 bytes, room is 83, but one byte is kept back:
      // the first record takes 59 bytes and 24 of padding, the second 1 byte and 32 of padding.
      // With 120 bytes the records take 83 and 33, and the last 4 go to the loop below.
      size_t left = messages.size() - off, later = lengths.size() - i - 1;
      size_t n = std::min(room, left > later ? left - later : size_t{1});
      if (Error err = co_await SendRecord(ContentType::kHandshake, messages.subspan(off, n), room - n)) co_return err;
      off += n;
    }
  }
  // Goes on from where the chosen lengths stopped, or from the start without them.
  for (; off < messages.size(); off += kMaxPlaintext) {
    size_t n = std::min(kMaxPlaintext, messages.size() - off);
    if (Error err = co_await SendRecord(ContentType::kHandshake, messages.subspan(off, n))) co_return err;
  }
  if (!outer) co_return co_await Flush();
  co_return Error();
}

// Builds and sends the hello, then handles the server's flight in a block that runs once. A
// `break` there with `fail` set leads to the alert below it, a TLS 1.2 server leaves through
// ClientHandshake12, and running off its end goes on to the client's second flight. `transcript`
// must hold the messages in wire order at each point where a secret, signature or Finished is
// computed from it.
runtime::awaitable<Error> Conn::ClientHandshake(ClientOptions options) {
  const ca::TLSConfig& cfg = *config_;
  // A copy, since the ticket and ECH steps below change it.
  ClientHelloSpec spec = options.Spec ? *options.Spec : DefaultClientHelloSpec(cfg);
  // A TLS 1.2 ticket of this server goes in the hello's session_ticket extension
  // (RFC 5077), with a session id that the server echoes when it resumes.
  std::optional<ClientSession> session12;
  if (options.Sessions && !cfg.ServerName.empty() && spec.SessionID) {
    auto ext = std::find_if(spec.Extensions.begin(), spec.Extensions.end(), [](const HelloExtension& e) {
      return e.Type == kExtSessionTicket && e.Source == HelloExtension::Kind::kFixed;
    });
    auto cached = ext != spec.Extensions.end() ? options.Sessions->Get(cfg.ServerName, clock::Now()) : std::nullopt;
    // TLS 1.2 and 1.3 tickets share the cache under the server's name, so the version is checked.
    // The ticket's suite must also be known and offered by this hello, or the server couldn't
    // resume with it.
    if (cached && cached->Version == ca::kVersionTLS12 && Suite12ByID(cached->CipherSuite) != nullptr &&
        std::find(spec.CipherSuites.begin(), spec.CipherSuites.end(), cached->CipherSuite) != spec.CipherSuites.end()) {
      ext->Body = cached->Ticket;
      session12 = std::move(cached);
    }
  }
  // With ECH the hello description builds the inner hello and the outer one is made around it;
  // a configuration list with nothing usable fails here, never in the clear.
  std::optional<ClientECH> ech;
  // Keeps the object behind `cfg` alive: a rejected ECH replaces config_ further down while `cfg`
  // is still in use.
  const std::shared_ptr<const ca::TLSConfig> ownConfig = config_;
  if (!cfg.EncryptedClientHelloConfigList.empty()) {
    auto choice = SelectECHConfig(cfg.EncryptedClientHelloConfigList);
    if (!choice.ok()) co_return choice.error();
    ech.emplace(std::move(*choice));
    spec = ClientECH::InnerSpec(std::move(spec));
  }
  auto built = BuildClientHello(spec, cfg);
  if (!built.ok()) co_return built.error();
  Bytes hello = built->Message;
  if (options.EditHello) {
    if (Error err = options.EditHello(hello, *built)) co_return err;
  }
  Bytes innerTranscript;
  if (ech) {
    auto outer = ech->Outer(hello, cfg.ServerName);
    if (!outer.ok()) co_return outer.error();
    // Two hellos exist from here on: the inner one feeds a transcript of its own, and the outer
    // one is sent. Which transcript counts is known only once the ServerHello shows whether ECH
    // was accepted.
    innerTranscript = std::move(hello);
    hello = std::move(*outer);
  }
  if (hello.size() > kMaxPlaintext) co_return Error::New("tls: ClientHello too long");
  // The server echoes the session id that went out, which an edit may have changed
  // (header 4, version 2, random 32, then the id's length and the id).
  if (hello.size() < 39 || hello.size() < 39 + size_t{hello[38]} || hello[38] > 32) {
    co_return Error::New("tls: edited ClientHello is malformed");
  }
  const Bytes sessionID(hello.begin() + 39, hello.begin() + 39 + hello[38]);
  // A ticket of this server to resume with, when the ClientHelloSpec allows a PSK with (EC)DHE
  // and offers a suite of the ticket's hash.
  sessions_ = options.Sessions;
  verifyPeerChain_ = options.VerifyPeerChain;
  transformFirst_ = options.TransformFirstServerRecord;
  editRecord_ = options.EditHandshakeRecord;
  std::optional<ClientSession> session;
  const Suite* sessionSuite = nullptr;
  bool pskModes = false;
  for (const HelloExtension& e : spec.Extensions) pskModes = pskModes || e.Type == kExtPskKeyExchangeModes;
  // No ticket is offered together with ECH.
  if (sessions_ && pskModes && !cfg.ServerName.empty() && !ech) {
    session = sessions_->Get(cfg.ServerName, clock::Now());
    if (session) sessionSuite = SuiteByID(session->CipherSuite);
    // sessionSuite is null both without a ticket and with a ticket whose suite isn't a TLS 1.3 one
    // known here; the reset is harmless in the first case.
    if (sessionSuite == nullptr ||
        std::find(spec.CipherSuites.begin(), spec.CipherSuites.end(), sessionSuite->id) == spec.CipherSuites.end()) {
      session.reset();
    }
  }
  // QUIC's 0-RTT: a ticket that allows it, for a protocol still offered, whose kept
  // transport parameters the transport takes.
  bool earlyOffered = false;
  // 0xffffffff is the one max_early_data_size that QUIC tickets may carry to allow 0-RTT.
  // ResumeEarly stands last so that the transport is asked only when everything else already
  // allows early data; an empty error means it agreed.
  if (session && quic_ && options.EarlyData && session->MaxEarlyData == 0xffffffff && !session->ALPN.empty() &&
      std::find(cfg.NextProtos.begin(), cfg.NextProtos.end(), session->ALPN) != cfg.NextProtos.end() &&
      !quic_->ResumeEarly(session->QuicParameters)) {
    // Must come before AttachPsk: pre_shared_key has to stay last, and its binder covers this
    // extension.
    if (Error err = AppendEmptyExtension(hello, kExtEarlyData)) co_return err;
    earlyOffered = true;
  }
  if (session) {
    if (Error err = AttachPsk(hello, *session, *sessionSuite, {}, clock::Now())) co_return err;
  }
  if (Error err = co_await SendRecord(ContentType::kHandshake, hello)) co_return err;
  // The early write secret follows the hello (RFC 8446 section 7.1): the transport can
  // send 0-RTT packets from here on.
  const bool earlyStarted = earlyOffered;
  // earlyStarted remembers that the transport was given keys, since a HelloRetryRequest clears
  // earlyOffered and the transport must still be told the outcome.
  if (earlyOffered) {
    // The hello must already have its PSK and binder here, because the secret is derived from the
    // hash of the complete message.
    Bytes early = DeriveSecret(sessionSuite->hash, KeySchedule(sessionSuite->hash, session->Psk).EarlySecret(),
                               "c e traffic", hello);
    quic_->SetWriteSecret(QuicLevel::kEarlyData, *sessionSuite, early);
    OPENSSL_cleanse(early.data(), early.size());
  }
  Bytes transcript = hello;
  bool ccsSent = false;

  // Everything below fails with the alert for the peer and the error for the caller.
  Failure fail{0, {}};
  // Only records the failure; the caller of the lambda has to break. Alert 0 means none is sent,
  // as after a failed write.
  auto failWith = [&](uint8_t alert, Error err) {
    fail = {alert, std::move(err)};
  };
  Bytes clientHs, serverHs;
  std::optional<KeySchedule> ks;
  bool certRequested = false;
  CertificateRequest certRequest;
  uint16_t alpsType = 0;  // the server accepted ALPS on this codepoint
  bool echRetryAccepted = false, echRejected = false;
  std::string echRetryConfigs;
  do {
    // The ServerHello, after at most one HelloRetryRequest answered with a second
    // ClientHello: same random and session id, the chosen group's share, the cookie.
    ServerHello sh;
    Bytes shMsg;
    uint16_t retrySuite = 0;
    for (;;) {
      auto m = co_await ExpectMessage(HandshakeType::kServerHello, "ServerHello");
      if (!m.ok()) { failWith(kAlertUnexpectedMessage, m.error()); break; }
      auto parsed = ParseServerHello(ByteView(*m).subspan(4));
      if (!parsed.ok()) { failWith(kAlertDecodeError, parsed.error()); break; }
      sh = std::move(*parsed);
      shMsg = std::move(*m);
      bool offered12 = std::find(spec.SupportedVersions.begin(), spec.SupportedVersions.end(), ca::kVersionTLS12) !=
                       spec.SupportedVersions.end();
      bool offered13 = std::find(spec.SupportedVersions.begin(), spec.SupportedVersions.end(), ca::kVersionTLS13) !=
                       spec.SupportedVersions.end();
      static const uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
      // Seven bytes are compared, so both endings of the sentinel match: 1 for a server that
      // settled on TLS 1.2 and 0 for older versions. It counts only if TLS 1.3 was offered.
      bool downgraded = offered13 && std::memcmp(sh.Random.data() + 24, kDowngrade, 7) == 0;
      // TLS 1.2 is taken only as the answer to the first hello; once a HelloRetryRequest has been
      // seen the server is bound to TLS 1.3. SupportedVersion 0 stands for a ServerHello without
      // the extension.
      if (sh.SupportedVersion == 0 && sh.LegacyVersion == ca::kVersionTLS12 && offered12 && !downgraded &&
          retrySuite == 0 && !sh.IsHelloRetryRequest) {
        tls12_ = true;
        break;
      }
      if (sh.SupportedVersion != ca::kVersionTLS13 || !offered13) {
        if (downgraded) {
          failWith(kAlertIllegalParameter,
                   Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
        } else {
          failWith(kAlertProtocolVersion,
                   Errorf("tls: server selected unsupported protocol version %x",
                          sh.SupportedVersion != 0 ? sh.SupportedVersion : sh.LegacyVersion));
        }
        break;
      }
      if (sh.LegacyVersion != ca::kVersionTLS12 || sh.Compression != 0) {
        failWith(kAlertIllegalParameter, Error::New("tls: server sent an invalid ServerHello"));
        break;
      }
      if (sh.SessionID != sessionID) {
        failWith(kAlertIllegalParameter, Error::New("tls: server echoed the legacy session ID incorrectly"));
        break;
      }
      // The suite must have been in the hello that was sent and be implemented here. Later lines
      // use SuiteByID's result without a null check and rely on this.
      if (std::find(built->CipherSuites.begin(), built->CipherSuites.end(), sh.CipherSuite) ==
              built->CipherSuites.end() ||
          SuiteByID(sh.CipherSuite) == nullptr) {
        failWith(kAlertIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
        break;
      }
      // retrySuite is 0 until a second hello has gone out, so it serves both as the suite to hold
      // the server to and as the mark that a retry took place.
      if (retrySuite != 0 && sh.CipherSuite != retrySuite) {
        failWith(kAlertIllegalParameter,
                 Error::New("tls: server changed cipher suite after a HelloRetryRequest"));
        break;
      }
      if (!sh.IsHelloRetryRequest) break;
      if (retrySuite != 0) {
        failWith(kAlertUnexpectedMessage, Error::New("tls: server sent two HelloRetryRequest messages"));
        break;
      }
      HelloRetry retry{sessionID, sh.KeyShareGroup, sh.Cookie, built->Grease};
      bool shared = false;
      // A group that already had a share gives the server no reason to ask again.
      for (const KeySharePtr& s : built->Shares) shared = shared || s->Group() == sh.KeyShareGroup;
      // Without a group or a cookie the second hello would have nothing new in it.
      if (sh.KeyShareGroup == 0 && sh.Cookie.empty()) {
        failWith(kAlertIllegalParameter, Error::New("tls: server sent an unnecessary HelloRetryRequest message"));
        break;
      }
      if (sh.KeyShareGroup != 0 && (shared || std::find(spec.Groups.begin(), spec.Groups.end(),
                                                        sh.KeyShareGroup) == spec.Groups.end())) {
        failWith(kAlertIllegalParameter, Error::New(shared ? "tls: server sent an unnecessary HelloRetryRequest key_share"
                                                           : "tls: server selected unsupported group"));
        break;
      }
      // The transcript restarts from the hash of the first ClientHello.
      const EVP_MD* md = SuiteByID(sh.CipherSuite)->hash;
      // The digest is taken before the transcript is overwritten. With SHA-256 the new start is
      // {254, 0, 0, 32} and the 32 bytes of the hash, in the form of a message_hash message.
      Bytes first = Digest(md, transcript);
      transcript = {static_cast<uint8_t>(254), 0, 0, static_cast<uint8_t>(first.size())};
      Append(transcript, first);
      Append(transcript, shMsg);
      if (ech) {
        Bytes firstInner = Digest(md, innerTranscript);
        innerTranscript = {static_cast<uint8_t>(254), 0, 0, static_cast<uint8_t>(firstInner.size())};
        Append(innerTranscript, firstInner);
        // Judged before the retry message joins the inner transcript. The result is kept to
        // compare with the final ServerHello's.
        echRetryAccepted = ech->AcceptedRetry(md, innerTranscript, built->Random, shMsg);
        Append(innerTranscript, shMsg);
      }
      // Reuses the first hello's random; `retry` brings the session id, the group, the cookie and
      // the GREASE values.
      auto again = BuildClientHello(spec, cfg, built->Random, &retry);
      if (!again.ok()) { failWith(kAlertInternalError, again.error()); break; }
      built = std::move(again);
      if (ech) {
        auto outer = ech->Outer(built->Message, cfg.ServerName);
        if (!outer.ok()) { failWith(kAlertInternalError, outer.error()); break; }
        // The inner hello must go into its transcript before the outer one takes its place in
        // built->Message.
        Append(innerTranscript, built->Message);
        built->Message = std::move(*outer);
      }
      // After a HelloRetryRequest no early data is offered (RFC 8446 section 4.2.10).
      earlyOffered = false;
      // The binder is computed with the hash of the suite now fixed, so a ticket from a SHA-256
      // suite can't be offered to a server that chose SHA-384.
      if (session && SuiteByID(sh.CipherSuite)->hash != sessionSuite->hash) session.reset();
      if (session) {
        // The transcript passed ends with the HelloRetryRequest, as the second hello's binder must
        // cover what came before it.
        if (Error err = AttachPsk(built->Message, *session, *sessionSuite, transcript, clock::Now())) {
          failWith(kAlertInternalError, err);
          break;
        }
      }
      if (built->Message.size() > kMaxPlaintext) {
        failWith(kAlertInternalError, Error::New("tls: ClientHello too long"));
        break;
      }
      // The middlebox-compatible change_cipher_spec goes out once, here, before the
      // second hello.
      if (!sessionID.empty()) {
        const uint8_t ccs[1] = {1};
        if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) { failWith(0, err); break; }
        ccsSent = true;
      }
      if (Error err = co_await SendRecord(ContentType::kHandshake, built->Message)) { failWith(0, err); break; }
      Append(transcript, built->Message);
      retrySuite = sh.CipherSuite;
    }
    // The breaks above leave only the inner loop; this one leaves the block.
    if (fail.err) break;
    if (tls12_ && ech) {
      // ECH needs TLS 1.3: the server did not decrypt the inner hello.
      failWith(kAlertProtocolVersion, MakeError<ECHRejectedError>(""));
      break;
    }
    if (tls12_) {
      Append(transcript, shMsg);
      // The TLS 1.2 handshake takes over with everything gathered so far, and nothing below runs
      // for it.
      co_return co_await ClientHandshake12(std::move(transcript), std::move(*built), spec, shMsg, sessionID,
                                           std::move(session12));
    }
    suite_ = SuiteByID(sh.CipherSuite);
    const KeyShare* share = nullptr;
    // After a retry these are the shares of the second hello, so a server that then picks yet
    // another group finds no match.
    for (const KeySharePtr& s : built->Shares) {
      if (s->Group() == sh.KeyShareGroup) share = s.get();
    }
    if (share == nullptr) {
      failWith(kAlertIllegalParameter, Error::New("tls: server selected unsupported group"));
      break;
    }
    auto shared = share->Shared(sh.KeyShare);
    if (!shared.ok()) { failWith(kAlertIllegalParameter, shared.error()); break; }
    // The server's first flight must start in a record of its own.
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: handshake messages span a key change"));
      break;
    }
    if (ech) {
      bool accepted = ech->Accepted(suite_->hash, innerTranscript, built->Random, shMsg);
      if (retrySuite != 0 && accepted != echRetryAccepted) {
        failWith(kAlertIllegalParameter, Error::New("tls: ECH acceptance changed after a HelloRetryRequest"));
        break;
      }
      if (accepted) {
        // Done before the ServerHello is appended and any secret derived: an accepting server
        // computes its keys over the inner hello.
        transcript = std::move(innerTranscript);
        state_.ECHAccepted = true;
      } else {
        // Rejected: the outer handshake goes on to authenticate the public name and
        // ends with ech_required.
        echRejected = true;
        // The configuration is shared and const, so a changed copy takes its place. Dropping the
        // caller's own checks makes VerifyServer run the ordinary chain check on the public name.
        auto outerCfg = std::make_shared<ca::TLSConfig>(cfg);
        outerCfg->ServerName = ech->Config().PublicName;
        outerCfg->InsecureSkipVerify = false;
        outerCfg->VerifyConnection = nullptr;
        config_ = std::move(outerCfg);
        verifyPeerChain_ = nullptr;
      }
    }
    Append(transcript, shMsg);
    bool resumed = sh.PskIdentity >= 0;
    // One identity is offered, so 0 is the only valid index. The session may also be gone because
    // a retry settled on a suite with another hash.
    if (resumed && (!session || sh.PskIdentity != 0 || suite_->hash != sessionSuite->hash)) {
      failWith(kAlertIllegalParameter, Error::New("tls: server selected an invalid PSK"));
      break;
    }
    if (resumed) {
      ks.emplace(suite_->hash, session->Psk);
      state_.Resumed = true;
      // No Certificate message follows in a resumed handshake, so the peer's identity is taken
      // over from the session of the ticket.
      state_.PeerCertificates = session->PeerCertificates;
      state_.VerifiedChains = session->VerifiedChains;
    } else {
      ks.emplace(suite_->hash);
    }
    ks->SetSharedSecret(*shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    // Both secrets cover the transcript up to and including the ServerHello, so nothing more may
    // be appended before this.
    clientHs = ks->ClientHandshakeSecret(transcript);
    serverHs = ks->ServerHandshakeSecret(transcript);
    // Only reading switches now. Writing stays plaintext until the client's change_cipher_spec has
    // gone out.
    read_ = std::make_unique<RecordProtection>(*suite_, serverHs);
    QuicSecret(false, QuicLevel::kHandshake, serverHs);
    state_.Version = ca::kVersionTLS13;
    state_.CipherSuite = suite_->id;
    state_.Group = share->Group();
    state_.ServerName = cfg.ServerName;

    auto eeMsg = co_await ExpectMessage(HandshakeType::kEncryptedExtensions, "EncryptedExtensions");
    if (!eeMsg.ok()) { failWith(kAlertUnexpectedMessage, eeMsg.error()); break; }
    auto ee = ParseEncryptedExtensions(ByteView(*eeMsg).subspan(4));
    if (!ee.ok()) { failWith(kAlertDecodeError, ee.error()); break; }
    // An empty ALPN means the server chose none, which is accepted here; QUIC refuses it further
    // down.
    if (!ee->ALPN.empty() &&
        std::find(cfg.NextProtos.begin(), cfg.NextProtos.end(), ee->ALPN) == cfg.NextProtos.end()) {
      failWith(kAlertUnsupportedExtension, Error::New("tls: server selected unadvertised ALPN protocol"));
      break;
    }
    state_.NegotiatedProtocol = ee->ALPN;
    if (ee->RecordSizeLimit != 0) {
      // RFC 8449: our protected records' plaintext, the inner type included, stays
      // within the server's limit; only when the hello offered the extension.
      const bool offered = std::any_of(spec.Extensions.begin(), spec.Extensions.end(),
                                       [](const HelloExtension& e) { return e.Type == kExtRecordSizeLimit; });
      if (!offered) {
        failWith(kAlertUnsupportedExtension, Error::New("tls: server sent a record_size_limit that was not offered"));
        break;
      }
      if (ee->RecordSizeLimit < 64) {
        failWith(kAlertIllegalParameter, Error::New("tls: server sent a record_size_limit below 64"));
        break;
      }
      // The limit counts the inner type byte and maxWrite_ doesn't: a limit of 16385 allows 16384
      // bytes of data, and 64 allows 63.
      maxWrite_ = std::min<size_t>(kMaxPlaintext, ee->RecordSizeLimit - 1u);
    }
    if (ee->ApplicationSettingsType != 0) {
      // ALPS only on a codepoint the hello offered, for the protocol ALPN chose from
      // its list.
      bool listed = false;
      for (const HelloExtension& e : spec.Extensions) {
        if (e.Type != ee->ApplicationSettingsType || e.Source != HelloExtension::Kind::kFixed) continue;
        // Searches the offered body: a two-byte list length, then names with one-byte lengths, so
        // {0, 3, 2, 'h', '2'} lists h2. Without a chosen ALPN protocol nothing is read and
        // `listed` stays false.
        Reader r(e.Body);
        ByteView list, proto;
        if (!r.Vec(2, list)) break;
        for (Reader l(list); !ee->ALPN.empty() && l.Vec(1, proto);) {
          listed = listed || std::string_view(reinterpret_cast<const char*>(proto.data()), proto.size()) == ee->ALPN;
        }
      }
      if (!listed) {
        failWith(kAlertUnsupportedExtension, Error::New("tls: server sent application settings that were not offered"));
        break;
      }
      alpsType = ee->ApplicationSettingsType;
      state_.PeerApplicationSettings = ee->ApplicationSettings;
    }
    if (echRejected) {
      // Only set aside here. The configurations reach the caller once the server's Finished has
      // been checked.
      auto retry = RetryConfigs(ByteView(*eeMsg).subspan(4));
      if (!retry.ok()) { failWith(kAlertDecodeError, retry.error()); break; }
      echRetryConfigs = std::move(*retry);
    }
    if (quic_ && ee->ALPN.empty()) {
      failWith(kAlertNoApplicationProtocol, Error::New("tls: server did not select an ALPN protocol"));
      break;
    }
    // Early data was encrypted for the ticket's suite and protocol, so the server may accept it
    // only if this handshake settled on both and resumed.
    if (ee->EarlyData && (!earlyOffered || !resumed || suite_->id != sessionSuite->id ||
                          ee->ALPN != session->ALPN)) {
      failWith(earlyOffered ? kAlertIllegalParameter : kAlertUnsupportedExtension,
               Error::New("tls: server accepted early data it was not offered"));
      break;
    }
    state_.EarlyDataAccepted = ee->EarlyData;
    // Also called when the server refused or a retry intervened, so that the transport learns the
    // fate of what it sent.
    if (earlyStarted) quic_->EarlyDataResolved(ee->EarlyData);
    if (quic_) {
      if (Error err = QuicPeerParameters(ByteView(*eeMsg).subspan(4), false)) { failWith(kAlertMissingExtension, err); break; }
    }
    Append(transcript, *eeMsg);

    // A resumed session's server proves itself by the PSK: no certificate.
    if (!resumed) {
      // Read without a fixed type, because an optional CertificateRequest may come before the
      // certificate.
      auto msg = co_await NextHandshakeMessage();
      if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
      if ((*msg)[0] == static_cast<uint8_t>(HandshakeType::kCertificateRequest)) {
        auto req = ParseCertificateRequest(ByteView(*msg).subspan(4));
        if (!req.ok()) { failWith(kAlertDecodeError, req.error()); break; }
        certRequested = true;
        certRequest = std::move(*req);
        Append(transcript, *msg);
        msg = co_await NextHandshakeMessage();
        if (!msg.ok()) { failWith(kAlertUnexpectedMessage, msg.error()); break; }
      }
      // A CompressedCertificate answers an offered compress_certificate.
      Bytes inflated;
      std::vector<uint16_t> compression;
      for (const HelloExtension& e : spec.Extensions) {
        if (e.Type == kExtCompressCertificate) compression = OfferedCertCompression(e.Body);
      }
      // If compression wasn't offered, this message type falls through to the unexpected-message
      // failure.
      if ((*msg)[0] == kCompressedCertificate && !compression.empty()) {
        auto d = DecompressCertificate(ByteView(*msg).subspan(4), compression);
        if (!d.ok()) { failWith(kAlertBadCertificate, d.error()); break; }
        inflated = std::move(*d);
      } else if ((*msg)[0] != static_cast<uint8_t>(HandshakeType::kCertificate)) {
        failWith(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want Certificate"));
        break;
      }
      Bytes leafExts;
      // An empty `inflated` stands for a plain Certificate: DecompressCertificate refuses a length
      // of 0, so a decompressed one isn't empty.
      auto certs = ParseCertificate(inflated.empty() ? ByteView(*msg).subspan(4) : ByteView(inflated), &leafExts);
      if (!certs.ok()) { failWith(kAlertDecodeError, certs.error()); break; }
      if (Error err = VerifyServer(*certs)) { failWith(kAlertBadCertificate, err); break; }
      // The message goes in as it was received, compressed or not, since the peer hashes the bytes
      // on the wire.
      Append(transcript, *msg);

      // A delegated credential answers an offered delegated_credentials: its key,
      // vouched for by the leaf's, signs the CertificateVerify with its scheme.
      std::vector<uint16_t> dcSchemes;
      bool dcOffered = false;
      for (const HelloExtension& e : spec.Extensions) {
        if (e.Type != kExtDelegatedCredential || e.Source != HelloExtension::Kind::kFixed) continue;
        dcOffered = true;
        Reader r(e.Body);
        ByteView list;
        uint16_t x;
        if (r.Vec(2, list)) {
          for (Reader l(list); l.U16(x);) dcSchemes.push_back(x);
        }
      }
      auto dc = FindDelegatedCredential(leafExts);
      if (!dc.ok()) { failWith(kAlertDecodeError, dc.error()); break; }
      if (dc->has_value() && !dcOffered) {
        failWith(kAlertUnsupportedExtension, Error::New("tls: server sent a delegated credential that was not offered"));
        break;
      }
      PkeyPtr dcKey;
      if (dc->has_value()) {
        uint8_t alert = 0;
        // VerifyServer has run, so the leaf exists and its chain has passed the checks configured;
        // the credential's trust rests on it.
        auto key = VerifyDelegatedCredential(**dc, state_.PeerCertificates[0].get(), dcSchemes,
                                             cfg.Time ? cfg.Time() : clock::Now(), alert);
        if (!key.ok()) { failWith(alert, key.error()); break; }
        dcKey = std::move(*key);
      }

      auto cvMsg = co_await ExpectMessage(HandshakeType::kCertificateVerify, "CertificateVerify");
      if (!cvMsg.ok()) { failWith(kAlertUnexpectedMessage, cvMsg.error()); break; }
      // With a credential the signature is checked against its key instead of the leaf's, and the
      // scheme must be the one the credential names, not merely one that was offered.
      if (dcKey) {
        auto cv = ParseCertificateVerify(ByteView(*cvMsg).subspan(4));
        if (!cv.ok()) { failWith(kAlertDecodeError, cv.error()); break; }
        if (cv->Scheme != (*dc)->CertVerifyScheme) {
          failWith(kAlertIllegalParameter,
                   Error::New("tls: CertificateVerify's scheme is not the delegated credential's"));
          break;
        }
        if (Error err = VerifyHandshakeSignature(dcKey.get(), cv->Scheme, cv->Signature,
                                                 Digest(suite_->hash, transcript), true)) {
          failWith(kAlertDecryptError, err);
          break;
        }
        state_.UsedDelegatedCredential = true;
      } else if (Failure f = CheckCertificateVerify(*cvMsg, state_.PeerCertificates[0].get(), suite_->hash,
                                                    transcript, true);
                 f.err) {
        fail = std::move(f);
        break;
      }
      // Appended after the check, as the signature covers the transcript only up to the
      // Certificate.
      Append(transcript, *cvMsg);
    }

    auto finMsg = co_await ExpectMessage(HandshakeType::kFinished, "Finished");
    if (!finMsg.ok()) { failWith(kAlertUnexpectedMessage, finMsg.error()); break; }
    // Computed before the Finished itself is appended, since it covers the messages before it.
    Bytes want = ks->FinishedMac(serverHs, transcript);
    if (Error err = CheckFinished(*finMsg, want, "server")) {
      failWith(kAlertDecryptError, err);
      break;
    }
    // The server's keys change after its Finished, so anything behind it in the same record would
    // belong to the old keys.
    if (!hs_.empty()) {
      failWith(kAlertUnexpectedMessage, Error::New("tls: handshake messages span a key change"));
      break;
    }
    Append(transcript, *finMsg);
    // Only now is the server proved to hold the public name, so its retry configurations may be
    // handed to the caller. The handshake still fails.
    if (echRejected) {
      failWith(kAlertECHRequired, MakeError<ECHRejectedError>(std::move(echRetryConfigs)));
      break;
    }
  } while (false);
  if (fail.err) {
    // Once the server's flight is protected, so is the alert that answers it.
    if (!tls12_ && !quic_ && !write_ && !clientHs.empty() && suite_ != nullptr) {
      write_ = std::make_unique<RecordProtection>(*suite_, clientHs);
    }
    if (fail.alert != 0) co_await SendAlert(RecordAlert(fail.err, fail.alert));
    co_return fail.err;
  }

  ks->DeriveMaster();
  // The exporter and application secrets cover the transcript through the server's Finished, so
  // they are taken before the client's own messages are added.
  exporter_ = ks->ExporterMaster(transcript);
  exporterHash_ = suite_->hash;
  Bytes clientAp = ks->ClientApplicationSecret(transcript);
  // The server may send application data right after its Finished, so reading switches at once,
  // while clientAp is held back until the client's Finished is out.
  readSecret_ = ks->ServerApplicationSecret(transcript);
  read_ = std::make_unique<RecordProtection>(*suite_, readSecret_);
  QuicSecret(false, QuicLevel::kApplication, readSecret_);

  // The client's second flight: change_cipher_spec for middleboxes when the hello
  // carried a session id, the (empty) Certificate when one was asked for, Finished.
  // They go out in one write.
  const bool flightBatched = !quic_ && !batching_;
  if (flightBatched) batching_ = true;
  // A flight that fails before it is sent is dropped.
  struct DropUnsent {
    Conn* c;
    bool on;
    // Does nothing after a successful Flush, which has already turned batching off; it acts on the
    // early returns in between.
    ~DropUnsent() {
      if (on && c->batching_) {
        c->batching_ = false;
        c->batch_.clear();
      }
    }
  } dropUnsent{this, flightBatched};
  // Must come before write_ is set, because change_cipher_spec is sent unprotected. One already
  // sent after a HelloRetryRequest isn't repeated.
  if (!sessionID.empty() && !ccsSent) {
    const uint8_t ccs[1] = {1};
    if (Error err = co_await SendRecord(ContentType::kChangeCipherSpec, ccs)) co_return err;
  }
  write_ = std::make_unique<RecordProtection>(*suite_, clientHs);
  QuicSecret(true, QuicLevel::kHandshake, clientHs);
  // Gathers the messages in their required order. Each joins the transcript before the next is
  // made, because CertificateVerify and Finished cover all that precede them.
  Bytes flight;
  if (alpsType != 0) {
    // ALPS: our settings in an EncryptedExtensions message of our own, first.
    Writer w;
    w.U8(static_cast<uint8_t>(HandshakeType::kEncryptedExtensions));
    size_t m = w.Open(3);
    size_t l = w.Open(2);
    w.U16(alpsType);
    size_t b = w.Open(2);
    w.Put(options.ApplicationSettings);
    w.Close(b);
    w.Close(l);
    w.Close(m);
    Append(flight, w.Data());
    Append(transcript, w.Data());
  }
  if (certRequested) {
    // None gives an empty Certificate and the server decides.
    auto chosen = ClientCertificate(cfg);
    if (!chosen.ok()) co_return chosen.error();
    ca::CertificateRef cert = *chosen;
    // 0 means no certificate, or a key for which the server listed no usable scheme; the next line
    // tells the two apart.
    uint16_t scheme = cert ? PickScheme(cert->PrivateKey.get(), certRequest.Schemes) : 0;
    if (cert && scheme == 0) {
      co_await SendAlert(kAlertHandshakeFailure);
      co_return Error::New("tls: the server accepts no signature scheme of the client certificate's key");
    }
    Bytes certMsg = CertificateMessage(certRequest.Context, cert.get());
    Append(flight, certMsg);
    Append(transcript, certMsg);
    // An empty Certificate has no key to prove, so no CertificateVerify follows it.
    if (cert) {
      auto sig = SignHandshake(cert->PrivateKey.get(), scheme, Digest(suite_->hash, transcript));
      if (!sig.ok()) co_return sig.error();
      Bytes cv = CertificateVerifyMessage(scheme, *sig);
      Append(flight, cv);
      Append(transcript, cv);
    }
  }
  Bytes verify = ks->FinishedMac(clientHs, transcript);
  Bytes fin = Header(HandshakeType::kFinished, verify.size());
  Append(fin, verify);
  Append(flight, fin);
  Append(transcript, fin);
  // Covers the client's Finished, so it can't be computed earlier. Left empty when sessions can't
  // be cached, which makes PostHandshake ignore tickets.
  if (sessions_ && !cfg.ServerName.empty()) resumption_ = ks->ResumptionMaster(transcript);
  if (Error err = co_await SendRecord(ContentType::kHandshake, flight)) co_return err;
  if (flightBatched) {
    if (Error err = co_await Flush()) co_return err;
  }
  writeSecret_ = std::move(clientAp);
  // Set after the Finished was sealed, as that still goes under the handshake keys. From here
  // Write sends under the application keys.
  write_ = std::make_unique<RecordProtection>(*suite_, writeSecret_);
  QuicSecret(true, QuicLevel::kApplication, writeSecret_);
  OPENSSL_cleanse(clientHs.data(), clientHs.size());
  OPENSSL_cleanse(serverHs.data(), serverHs.size());
  co_return Error();
}

// Handles one whole message that arrived after the handshake; the header must be there, as msg[0]
// and subspan(4) are used unchecked. An error returned here becomes Read's lasting error.
runtime::awaitable<Error> Conn::PostHandshake(ByteView msg) {
  auto type = static_cast<HandshakeType>(msg[0]);
  ByteView body = msg.subspan(4);
  if (tls12_) {
    // A HelloRequest asks for a renegotiation, which this client never does; it
    // may be ignored. Nothing else may come after a TLS 1.2 handshake: a server
    // refuses a client's renegotiation.
    if (msg[0] == 0 && body.empty() && !serverConfig_) co_return Error();
    if (msg[0] == static_cast<uint8_t>(HandshakeType::kClientHello) && serverConfig_) {
      // Write may be running in another coroutine, so the alert waits for its turn.
      auto guard = co_await writeMu_.ScopedLock();
      co_await SendAlert(kAlertNoRenegotiation);
      co_return Error::New("tls: client asked for a renegotiation");
    }
    co_return Error::New("local error: tls: unexpected message");
  }
  if (type == HandshakeType::kNewSessionTicket) {
    auto t = ParseNewSessionTicket(body);
    if (!t.ok()) co_return t.error();
    // A ticket that can't be used is ignored without an error. A lifetime of 0 tells the client to
    // discard it at once.
    if (!sessions_ || resumption_.empty() || t->Lifetime == 0 || serverConfig_) co_return Error();
    ClientSession session;
    session.Ticket = std::move(t->Ticket);
    // The nonce gives each ticket its own PSK from the same resumption secret.
    session.Psk = KeySchedule(suite_->hash).TicketPsk(resumption_, t->Nonce);
    session.CipherSuite = suite_->id;
    session.AgeAdd = t->AgeAdd;
    session.Received = clock::Now();
    session.Lifetime = std::chrono::seconds(t->Lifetime);
    // The certificates go along because a resumed handshake gets none from the server and reports
    // these.
    session.PeerCertificates = state_.PeerCertificates;
    session.VerifiedChains = state_.VerifiedChains;
    session.MaxEarlyData = t->MaxEarlyData;
    session.ALPN = state_.NegotiatedProtocol;
    session.QuicParameters = quicPeerParams_;
    // Stored under the server's name, so a later ticket replaces an earlier one.
    sessions_->Put(config_->ServerName, std::move(session));
    co_return Error();
  }
  if (type != HandshakeType::kKeyUpdate) co_return Error::New("local error: tls: unexpected message");
  auto requested = ParseKeyUpdate(body);
  if (!requested.ok()) co_return requested.error();
  // Bytes behind a KeyUpdate in the same record would be protected with the old key, so it must
  // end its record.
  if (!hs_.empty()) co_return Error::New("local error: tls: unexpected message");
  KeySchedule ks(suite_->hash);
  readSecret_ = ks.NextTrafficSecret(readSecret_);
  // The peer already uses its next key for whatever follows, so reading moves on before any answer
  // is sent.
  read_ = std::make_unique<RecordProtection>(*suite_, readSecret_);
  if (*requested) {
    auto guard = co_await writeMu_.ScopedLock();
    // A header with length 1, then 0: no update is asked for in return, or the two sides would
    // answer each other without end.
    const uint8_t update[5] = {static_cast<uint8_t>(HandshakeType::kKeyUpdate), 0, 0, 1, 0};
    // The update goes out under the old key and the new one is set under the same lock, so no
    // Write can slip in between with the wrong key.
    if (Error err = co_await SendRecord(ContentType::kHandshake, update)) co_return err;
    writeSecret_ = ks.NextTrafficSecret(writeSecret_);
    write_ = std::make_unique<RecordProtection>(*suite_, writeSecret_);
  }
  co_return Error();
}

void Conn::ReleaseReadBuffers() {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  // readBuf_ holds nothing between reads, but raw_ and plain_ are dropped only when all their
  // bytes are used.
  Bytes().swap(readBuf_);
  if (raw_.empty()) Bytes().swap(raw_);
  if (plainOff_ >= plain_.size()) {
    Bytes().swap(plain_);
    plainOff_ = 0;
  }
}

network::awaitable<Error> Conn::WaitReadable() {
  // Bytes already held, or a stored error, let Read make progress without the network, so waiting
  // for the socket could hang. A return doesn't promise plaintext: part of a record is enough to
  // end the wait.
  if (plainOff_ < plain_.size() || !raw_.empty() || readErr_ || quic_) co_return Error();
  ReleaseReadBuffers();
  co_return co_await conn_->WaitReadable();
}

// Loops until there is plaintext to hand out or an error is stored. Alerts, tickets and key
// updates are dealt with on the way and give the caller no empty read. An error once stored is
// returned by every later Read that finds no plaintext left.
network::awaitable<network::IOResult> Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  while (plainOff_ >= plain_.size()) {
    if (readErr_) co_return network::IOResult{0, readErr_};
    Error err;
    auto rec = co_await ReadRecord();
    if (!rec.ok()) {
      err = rec.error();
    } else if (rec->type != ContentType::kApplicationData &&
               !(tls12_ && (rec->type == ContentType::kAlert || rec->type == ContentType::kHandshake))) {
      err = Error::New("local error: tls: unexpected message");
    } else if (auto inner = read_->Open(rec->header, rec->body); !inner.ok()) {
      err = inner.error();
    } else if (*inner == ContentType::kApplicationData) {
      // An empty application record leaves plain_ empty, and the outer loop simply reads on.
      plain_ = std::move(rec->body);
      plainOff_ = 0;
    } else if (*inner == ContentType::kAlert) {
      err = AlertError(rec->body);
    } else if (*inner == ContentType::kHandshake) {
      // A message may be split over records, so its first part waits in hs_, possibly across calls
      // of Read.
      Append(hs_, rec->body);
      while (!err && hs_.size() >= 4) {
        size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
        if (len > kMaxHandshakeMessage) {
          err = Error::New("tls: handshake message too long");
          break;
        }
        if (hs_.size() < 4 + len) break;
        Bytes msg(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        err = co_await PostHandshake(msg);
      }
    } else {
      err = Error::New("local error: tls: unexpected message");
    }
    if (err) {
      // A deadline that passed before a whole record was in fails this read
      // alone: the record's bytes stay in raw_ for the next read.
      if (!rec.ok() && Is(err, ErrDeadlineExceeded)) co_return network::IOResult{0, err};
      readErr_ = err;
      // Only faults found on this side are reported to the peer; its own alerts and network
      // failures get no answer. The loop's next round returns the stored error.
      if (!Is(err, ErrEOF) && err.Text().rfind("local error: ", 0) == 0) {
        auto guard = co_await writeMu_.ScopedLock();
        co_await SendAlert(RecordAlert(err, kAlertUnexpectedMessage));
      }
    }
  }
  // Gives at most one record's data; what doesn't fit in p stays for the next call.
  size_t n = std::min(p.size(), plain_.size() - plainOff_);
  std::memcpy(p.data(), plain_.data() + plainOff_, n);
  plainOff_ += n;
  co_return network::IOResult{n, Error()};
}

Result<Bytes> Conn::ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                         size_t length) const {
  // exporter_ is filled at the end of the handshake, so empty means it isn't done.
  if (exporter_.empty()) return Error::New("tls: the handshake is not complete");
  if (length > 0xffff) return Error::New("tls: too much keying material asked for");
  if (tls12_) {
    Bytes seed = randoms12_;
    // In TLS 1.2 an absent and an empty context differ: the empty one still adds two zero length
    // bytes to the seed. In TLS 1.3, below, both hash the empty string and give the same output.
    if (context) {
      if (context->size() > 0xffff) return Error::New("tls: exporter context too long");
      seed.push_back(static_cast<uint8_t>(context->size() >> 8));
      seed.push_back(static_cast<uint8_t>(context->size()));
      seed.insert(seed.end(), context->begin(), context->end());
    }
    return Prf12(exporterHash_, exporter_, label, seed, length);
  }
  Bytes secret = DeriveSecret(exporterHash_, exporter_, label, {});
  Bytes out = HkdfExpandLabel(exporterHash_, secret, "exporter", Digest(exporterHash_, context.value_or(ByteView{})),
                              length);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

// Ends the writing side only: Read goes on working. Whatever the send gives, writeErr_ is set, so
// later writes fail and a second call returns that error without sending another alert.
runtime::awaitable<Error> Conn::CloseNotify() {
  auto guard = co_await writeMu_.ScopedLock();
  if (writeErr_) co_return writeErr_;
  const uint8_t body[2] = {1, kAlertCloseNotify};  // a warning
  Error err = co_await SendRecord(ContentType::kAlert, body);
  writeErr_ = err ? err : Error::New("tls: protocol is shutdown");
  co_return err;
}

// Hands the connection over with the bytes already taken from it: plaintext not yet read, then raw
// bytes not yet cut into records. The new owner must use both before reading from the connection,
// or data is lost. Both directions of this Conn then fail.
Conn::RawStream Conn::TakeRaw() {
  RawStream raw{conn_, Bytes(plain_.begin() + static_cast<ptrdiff_t>(std::min(plainOff_, plain_.size())), plain_.end()),
                std::move(raw_)};
  plain_.clear();
  plainOff_ = 0;
  raw_.clear();
  readErr_ = writeErr_ = Error::New("tls: the connection was handed over as a raw stream");
  return raw;
}

Conn::RawStream Conn::TakeRawReader() {
  RawStream raw{conn_, Bytes(plain_.begin() + static_cast<ptrdiff_t>(std::min(plainOff_, plain_.size())), plain_.end()),
                std::move(raw_)};
  plain_.clear();
  plainOff_ = 0;
  raw_.clear();
  // writeErr_ is left alone, so unlike after TakeRaw this Conn can still write.
  readErr_ = Error::New("tls: the connection was handed over as a raw stream");
  return raw;
}

// The lock is held for the whole of p, so the records of two writers don't mix.
network::awaitable<network::IOResult> Conn::Write(std::span<const uint8_t> p) {
  auto guard = co_await writeMu_.ScopedLock();
  if (writeErr_) co_return network::IOResult{0, writeErr_};
  size_t done = 0;
  while (done < p.size()) {
    // With a maxWrite_ of 16384, 40000 bytes go out as 16384, 16384 and 7232. An empty p sends no
    // record.
    size_t n = std::min(p.size() - done, maxWrite_);
    if (Error err = co_await SendRecord(ContentType::kApplicationData, p.subspan(done, n))) {
      writeErr_ = err;
      // `done` counts the records sent in full. The error is kept, and later writes fail with it.
      co_return network::IOResult{done, err};
    }
    done += n;
  }
  co_return network::IOResult{done, Error()};
}

runtime::awaitable<Result<ConnPtr>> Client(Context ctx, network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config,
                                      ClientOptions options) {
  if (!config) co_return Error::New("tls: no configuration");
  // A client that verifies needs the name it verifies (a raw-chain check replaces
  // the name check).
  if (config->ServerName.empty() && !config->InsecureSkipVerify && !options.VerifyPeerChain) {
    co_return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto c = std::make_shared<Conn>(std::move(conn), std::move(config));
  if (Error e = co_await c->Handshake(std::move(ctx), std::move(options))) {
    // A failed handshake closes the connection, so the caller gets an error and nothing to clean
    // up.
    c->Close();
    co_return e;
  }
  co_return c;
}

}  // namespace core::tls::engine
