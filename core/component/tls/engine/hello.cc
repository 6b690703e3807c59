/*
 * Parses and writes the length-prefixed fields of TLS handshake messages and builds a ClientHello
 * from them. Reader consumes a view from the front, while Writer reserves length fields and fills
 * them in once their bodies are written. DefaultClientHelloSpec turns the configured version range
 * into a list of suites, groups and extensions, and BuildClientHello serialises such a spec. The
 * builder settles random values, key shares and extension order first, then writes the message,
 * and finally patches it for padding. It also returns the key shares and the values it drew, some
 * of which a hello answering a retry request takes back through HelloRetry.
 */
#include "core/component/tls/engine/hello.h"

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

namespace core::tls::engine {

// The fixed-width reads leave both the view and `v` untouched when too few bytes remain.
bool Reader::U8(uint8_t& v) {
  if (b_.size() < 1) return false;
  v = b_[0];
  b_ = b_.subspan(1);
  return true;
}

bool Reader::U16(uint16_t& v) {
  if (b_.size() < 2) return false;
  v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
  b_ = b_.subspan(2);
  return true;
}

bool Reader::U24(uint32_t& v) {
  if (b_.size() < 3) return false;
  v = static_cast<uint32_t>(b_[0]) << 16 | static_cast<uint32_t>(b_[1]) << 8 | b_[2];
  b_ = b_.subspan(3);
  return true;
}

// A short input empties the view, so later reads of one byte or more fail too instead of resuming
// at a wrong offset. On success `out` points into the same buffer and copies nothing.
bool Reader::Take(size_t n, ByteView& out) {
  if (b_.size() < n) {
    b_ = {};
    return false;
  }
  out = b_.first(n);
  b_ = b_.subspan(n);
  return true;
}

// Reads a length of one, two or, for any other `lenBytes`, three bytes, then that many bytes of
// body. With two, 00 03 61 62 63 64 gives 61 62 63 and leaves 64.
bool Reader::Vec(int lenBytes, ByteView& out) {
  uint32_t n = 0;
  if (lenBytes == 1) {
    uint8_t v;
    if (!U8(v)) return false;
    n = v;
  } else if (lenBytes == 2) {
    uint16_t v;
    if (!U16(v)) return false;
    n = v;
  } else if (!U24(n)) {
    return false;
  }
  return Take(n, out);
}

void Writer::U16(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

void Writer::U24(uint32_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 16));
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
}

// Reserves a zeroed length field and returns its offset, which stays valid when the buffer
// reallocates. The width goes on a stack, so nested fields must be closed in reverse order of
// opening.
size_t Writer::Open(int lenBytes) {
  size_t mark = b_.size();
  b_.insert(b_.end(), static_cast<size_t>(lenBytes), 0);
  widths_.push_back(lenBytes);
  return mark;
}

// Writes the count of bytes after the length field, high byte first. With mark 10, width 2 and 312
// bytes in the buffer, n is 300 and the field becomes 01 2c. The body must fit the width, as
// higher bits are dropped.
void Writer::Close(size_t mark) {
  int w = widths_.back();
  widths_.pop_back();
  size_t n = b_.size() - mark - static_cast<size_t>(w);
  for (int i = 0; i < w; ++i) b_[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * (w - 1 - i)));
}

namespace {

// Accepts IPv4 and IPv6 literals; the error_code overload reports a host name as an error rather
// than throwing.
bool IsIP(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// The result is the whole extension body, with its own two-byte list length in front: 13 schemes
// give 26 bytes of list and 28 in all.
Bytes SignatureAlgorithms() {
  Writer w;
  size_t m = w.Open(2);
  // PKCS #1 v1.5 last: TLS 1.2 servers sign with it, TLS 1.3 ones never do.
  for (uint16_t s : {kEcdsaP256Sha256, kRsaPssRsaeSha256, kEd25519, kEcdsaP384Sha384, kEcdsaP521Sha512,
                     kRsaPssRsaeSha384, kRsaPssRsaeSha512, kRsaPssPssSha256, kRsaPssPssSha384, kRsaPssPssSha512,
                     kRsaPkcs1Sha256, kRsaPkcs1Sha384, kRsaPkcs1Sha512}) {
    w.U16(s);
  }
  w.Close(m);
  return std::move(w.Data());
}

}  // namespace

ClientHelloSpec DefaultClientHelloSpec(const ca::TLSConfig& config) {
  using K = HelloExtension::Kind;
  ClientHelloSpec s;
  // A MaxVersion of 0 sets no upper limit, and a MinVersion of 0 lets TLS 1.2 in, so an unset
  // range offers both versions.
  bool tls13 = config.MaxVersion == 0 || config.MaxVersion >= ca::kVersionTLS13;
  bool tls12 = config.MinVersion <= ca::kVersionTLS12;
  s.SupportedVersions.clear();
  if (tls13) {
    s.CipherSuites = {kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384, kTLS_CHACHA20_POLY1305_SHA256};
    s.SupportedVersions.push_back(ca::kVersionTLS13);
  }
  if (tls12) {
    for (uint16_t c : {kECDHE_ECDSA_AES_128_GCM_SHA256, kECDHE_RSA_AES_128_GCM_SHA256, kECDHE_ECDSA_AES_256_GCM_SHA384,
                       kECDHE_RSA_AES_256_GCM_SHA384, kECDHE_ECDSA_CHACHA20_POLY1305, kECDHE_RSA_CHACHA20_POLY1305}) {
      s.CipherSuites.push_back(c);
    }
    s.SupportedVersions.push_back(ca::kVersionTLS12);
  }
  s.Groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  // Only one share is sent up front; a server that prefers another listed group has to ask for it
  // with a retry.
  s.KeyShareGroups = {kGroupX25519};
  s.Extensions = {
      HelloExtension::Generated(kExtServerName, K::kServerName),
      HelloExtension::Generated(kExtSupportedGroups, K::kSupportedGroups),
      HelloExtension::Fixed(kExtSignatureAlgorithms, SignatureAlgorithms()),
      HelloExtension::Generated(kExtALPN, K::kALPN),
  };
  if (tls12) {
    s.Extensions.push_back(HelloExtension::Fixed(kExtECPointFormats, {1, 0}));  // uncompressed
    s.Extensions.push_back(HelloExtension::Fixed(kExtExtendedMasterSecret, {}));
    // The single zero byte is an empty renegotiated_connection, which is what an initial handshake
    // sends.
    s.Extensions.push_back(HelloExtension::Fixed(kExtRenegotiationInfo, {0}));
    // Empty, or a kept ticket of the server when the client has sessions to resume.
    s.Extensions.push_back(HelloExtension::Fixed(kExtSessionTicket, {}));
  }
  s.Extensions.push_back(HelloExtension::Generated(kExtSupportedVersions, K::kSupportedVersions));
  if (tls13) {
    s.Extensions.push_back(HelloExtension::Fixed(kExtPskKeyExchangeModes, {1, 1}));  // psk_dhe_ke
    s.Extensions.push_back(HelloExtension::Generated(kExtKeyShare, K::kKeyShare));
  }
  return s;
}

// An empty `random` is drawn here, even on a retry, so a caller that must repeat the first hello's
// random has to pass it in.
Result<BuiltHello> BuildClientHello(const ClientHelloSpec& spec, const ca::TLSConfig& config, Bytes random,
                                    const HelloRetry* retry) {
  using K = HelloExtension::Kind;
  BuiltHello out;
  if (random.empty()) {
    random.resize(32);
    if (RAND_bytes(random.data(), 32) != 1) return Error::New("tls: no randomness");
  }
  if (random.size() != 32) return Error::New("tls: ClientHello random must be 32 bytes");
  out.Random = random;
  // TLS 1.3 wants the second hello to repeat the first one's session ID, so a retry copies it
  // instead of drawing a new one.
  if (retry != nullptr) {
    out.SessionID = retry->SessionID;
  } else if (spec.SessionID) {
    out.SessionID.resize(32);
    if (RAND_bytes(out.SessionID.data(), 32) != 1) return Error::New("tls: no randomness");
  }
  if (retry != nullptr) {
    out.Grease = retry->Grease;
  } else {
    // Five values from the sixteen, the two extension ones apart.
    uint8_t r[5];
    if (RAND_bytes(r, sizeof r) != 1) return Error::New("tls: no randomness");
    // Both bytes get the same high nibble and a low nibble of a: a random byte of 0x37 gives
    // 0x3a3a. If the two extension values collide, the XOR below turns 0x3a3a into 0x2a2a, since a
    // hello may not repeat an extension type.
    for (int i = 0; i < 5; ++i) out.Grease[i] = static_cast<uint16_t>(0x0a0a | (r[i] & 0xf0) << 8 | (r[i] & 0xf0));
    if (out.Grease[4] == out.Grease[3]) out.Grease[4] ^= 0x1010;
  }
  // GREASE entries in the spec are placeholders, replaced by the value drawn for their slot.
  // Groups and key shares use the same slot, so the GREASE share names a group that the supported
  // list also carries.
  auto grease = [&](uint16_t v, int kind) { return IsGrease(v) ? out.Grease[kind] : v; };
  enum { kSuiteSlot, kGroupSlot, kVersionSlot, kExt1Slot, kExt2Slot };
  std::vector<uint16_t> shareGroups = spec.KeyShareGroups;
  // A retry that names a group gets a share for that group alone, which also drops the GREASE
  // share.
  if (retry != nullptr && retry->Group != 0) shareGroups = {retry->Group};
  bool greaseShare = false;
  for (uint16_t g : shareGroups) {
    if (IsGrease(g)) {
      greaseShare = retry == nullptr || retry->Group == 0;
      continue;
    }
    auto share = NewKeyShare(g);
    if (!share.ok()) return share.error();
    out.Shares.push_back(std::move(*share));
  }
  for (uint16_t c : spec.CipherSuites) out.CipherSuites.push_back(grease(c, kSuiteSlot));

  // The order the extensions go out in: as listed, or shuffled around the fixed places.
  std::vector<const HelloExtension*> order;
  for (const HelloExtension& e : spec.Extensions) order.push_back(&e);
  // Shuffles only the movable positions, walking down from the last and swapping with a random one
  // at or before it. GREASE and padding entries keep their places, and pre_shared_key does because
  // TLS 1.3 requires it to be last.
  if (spec.ShuffleExtensions) {
    std::vector<size_t> movable;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i]->Source != HelloExtension::Kind::kGrease && order[i]->Source != HelloExtension::Kind::kPadding &&
          order[i]->Type != kExtPreSharedKey) {
        movable.push_back(i);
      }
    }
    for (size_t i = movable.size(); i > 1; --i) {
      uint32_t r;
      if (RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) != 1) return Error::New("tls: no randomness");
      std::swap(order[movable[i - 1]], order[movable[r % i]]);
    }
  }

  Writer w;
  w.U8(1);  // client_hello
  size_t msg = w.Open(3);
  w.U16(spec.LegacyVersion);
  w.Put(random);
  size_t sid = w.Open(1);
  w.Put(out.SessionID);
  w.Close(sid);
  size_t cs = w.Open(2);
  for (uint16_t c : out.CipherSuites) w.U16(c);
  w.Close(cs);
  size_t cm = w.Open(1);
  w.Put(spec.CompressionMethods);
  w.Close(cm);
  size_t exts = w.Open(2);
  auto cookie = [&] {
    w.U16(kExtCookie);
    size_t body = w.Open(2);
    size_t c = w.Open(2);
    w.Put(retry->Cookie);
    w.Close(c);
    w.Close(body);
  };
  // Starts out true when there is no cookie to send. Otherwise the cookie goes just before
  // pre_shared_key, or after the loop if the spec has none.
  bool cookieSent = retry == nullptr || retry->Cookie.empty();
  int greaseExts = 0;
  size_t paddingAt = 0;  // where the padding extension's body starts, 0: none
  for (const HelloExtension* ep : order) {
    const HelloExtension& e = *ep;
    if (!cookieSent && e.Type == kExtPreSharedKey) {
      cookie();
      cookieSent = true;
    }
    // Server name indication carries DNS names only, so an IP literal is left out. Both skips come
    // before the type is written, so no partial extension remains.
    if (e.Source == K::kServerName && (config.ServerName.empty() || IsIP(config.ServerName))) continue;
    if (e.Source == K::kALPN && config.NextProtos.empty()) continue;
    // The first GREASE extension takes one slot and later ones the other, so two of them get
    // different types.
    w.U16(e.Source == K::kGrease ? out.Grease[greaseExts++ == 0 ? kExt1Slot : kExt2Slot] : e.Type);
    size_t body = w.Open(2);
    switch (e.Source) {
      case K::kFixed:
      case K::kGrease:
        w.Put(e.Body);
        break;
      case K::kPadding:
        // The body stays empty for now, because its size depends on the length of the finished
        // message.
        paddingAt = w.Data().size();
        break;
      case K::kServerName: {
        size_t list = w.Open(2);
        w.U8(0);  // host_name
        size_t n = w.Open(2);
        w.Put(View(config.ServerName));
        w.Close(n);
        w.Close(list);
        break;
      }
      case K::kALPN: {
        size_t list = w.Open(2);
        for (const std::string& p : config.NextProtos) {
          // Each name has a one-byte length and may not be empty, so 1 to 255 bytes are accepted.
          if (p.empty() || p.size() > 255) return Errorf("tls: invalid ALPN protocol %q", p);
          size_t n = w.Open(1);
          w.Put(View(p));
          w.Close(n);
        }
        w.Close(list);
        break;
      }
      case K::kKeyShare: {
        size_t list = w.Open(2);
        if (greaseShare) {
          // A GREASE share of one zero byte, first, as browsers send it.
          w.U16(out.Grease[kGroupSlot]);
          w.U16(1);
          w.U8(0);
        }
        for (const KeySharePtr& s : out.Shares) {
          w.U16(s->Group());
          size_t n = w.Open(2);
          w.Put(s->Public());
          w.Close(n);
        }
        w.Close(list);
        break;
      }
      case K::kSupportedVersions: {
        size_t list = w.Open(1);
        for (uint16_t v : spec.SupportedVersions) w.U16(grease(v, kVersionSlot));
        w.Close(list);
        break;
      }
      case K::kSupportedGroups: {
        size_t list = w.Open(2);
        for (uint16_t g : spec.Groups) w.U16(grease(g, kGroupSlot));
        w.Close(list);
        break;
      }
    }
    w.Close(body);
  }
  if (!cookieSent) cookie();
  w.Close(exts);
  w.Close(msg);
  out.Message = std::move(w.Data());
  if (paddingAt != 0) {
    // A hello of 256 to 511 bytes (header included) grows to 512; at least one byte
    // of padding is sent once the extension is there.
    // Outside that range the extension is left out.
    size_t len = out.Message.size();
    auto put16 = [&](size_t at, size_t v) {
      out.Message[at] = static_cast<uint8_t>(v >> 8);
      out.Message[at + 1] = static_cast<uint8_t>(v);
    };
    // The writer has already closed its lengths, so the changes below must correct them by hand.
    // `exts` lies before the padding and does not move.
    size_t extLen = static_cast<size_t>(out.Message[exts]) << 8 | out.Message[exts + 1];
    if (len > 0xff && len < 0x200) {
      // `len` already counts the extension's four header bytes: a hello of 300 bytes gets 212 of
      // padding, one of 511 gets 1.
      size_t pad = 0x200 - len;
      out.Message.insert(out.Message.begin() + static_cast<ptrdiff_t>(paddingAt), pad, 0);
      put16(paddingAt - 2, pad);
      put16(exts, extLen + pad);
    } else {
      // Removes the type and length too, the four bytes before the body, so a 600-byte hello
      // shrinks to 596.
      out.Message.erase(out.Message.begin() + static_cast<ptrdiff_t>(paddingAt - 4),
                        out.Message.begin() + static_cast<ptrdiff_t>(paddingAt));
      put16(exts, extLen - 4);
    }
    // The three-byte message length excludes the four-byte handshake header.
    size_t m = out.Message.size() - 4;
    out.Message[1] = static_cast<uint8_t>(m >> 16);
    put16(2, m & 0xffff);
  }
  if (out.Message.size() > 0xffff) return Error::New("tls: ClientHello too long");
  return out;
}

}  // namespace core::tls::engine
