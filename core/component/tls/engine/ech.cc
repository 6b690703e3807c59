/*
 * Implements both ends of Encrypted Client Hello: the client hides its real ClientHello, encrypted
 * with HPKE, inside an outer one, and the server recovers it. On the client, a usable
 * configuration is selected, the hello's extension list is prepared, and Outer turns the
 * serialized hello into the outer message plus the exact inner message the server will rebuild.
 * The server locates the payload, zeroes it to recover the additional data, decrypts it, and
 * expands the compressed inner hello from the outer one. The HPKE context outlives the first
 * hello, because a second one after a HelloRetryRequest must continue with it. Acceptance is
 * signalled by a few bytes in the server's reply, derived from the inner random and transcript.
 */
#include "core/component/tls/engine/ech.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <set>

#include "core/component/tls/engine/messages.h"

namespace core::tls::engine {
namespace {

// First byte of the ECH extension body: an outer extension goes on with the cipher, config id, key
// and payload, while the inner one is this single byte.
constexpr uint8_t kOuter = 0;
constexpr uint8_t kInner = 1;
constexpr uint16_t kExtPaddingType = 21;

// A ClientHello body split into its fields; the views point into the body.
struct HelloParts {
  uint16_t version = 0;
  ByteView random, sessionId, suites, compression;
  struct Ext {
    uint16_t type;
    ByteView body;
  };
  std::vector<Ext> exts;
};

// Parses a body without its 4-byte handshake header. A hello that ends after the compression
// methods is valid and has no extensions; stray bytes after the extension block are not.
// Extensions are appended to h.exts, so pass a fresh HelloParts, and keep the buffer behind body
// alive and unchanged while the views are in use.
bool SplitHello(ByteView body, HelloParts& h) {
  Reader r(body);
  ByteView extBlock;
  if (!r.U16(h.version) || !r.Take(32, h.random) || !r.Vec(1, h.sessionId) || !r.Vec(2, h.suites) ||
      !r.Vec(1, h.compression)) {
    return false;
  }
  if (r.Empty()) return true;
  if (!r.Vec(2, extBlock) || !r.Empty()) return false;
  Reader e(extBlock);
  while (!e.Empty()) {
    HelloParts::Ext x{};
    if (!e.U16(x.type) || !e.Vec(2, x.body)) return false;
    h.exts.push_back(x);
  }
  return true;
}

// Writes a ClientHello body from its parts, the extensions given.
void JoinHello(Writer& w, const HelloParts& h, ByteView random, ByteView sessionId) {
  // Stops after the compression methods, leaving the caller to open and fill the extension block.
  // The random and session id are separate arguments because the outer, encoded and expanded inner
  // hellos differ in them.
  w.U16(h.version);
  w.Put(random);
  size_t s = w.Open(1);
  w.Put(sessionId);
  w.Close(s);
  s = w.Open(2);
  w.Put(h.suites);
  w.Close(s);
  s = w.Open(1);
  w.Put(h.compression);
  w.Close(s);
}

// Builds a server_name body holding one host name. An 11-byte name gives 2 + 1 + 2 + 11 = 16
// bytes; with the 4-byte extension header, the overhead is 9 bytes beyond the name, the figure
// used when padding a nameless hello.
Bytes ServerNameBody(const std::string& name) {
  Writer w;
  size_t l = w.Open(2);
  w.U8(0);  // host_name
  size_t n = w.Open(2);
  w.Put(View(name));
  w.Close(n);
  w.Close(l);
  return std::move(w.Data());
}

// The HPKE info string: "tls ech", a zero byte, then the configuration as it was serialized.
// Client and server both build it here, and must get identical bytes or decryption fails.
Bytes Info(const echparser::ECHConfig& c) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  ByteView raw = View(c.raw);
  info.insert(info.end(), raw.begin(), raw.end());
  return info;
}

}  // namespace

ECHRejectedError::ECHRejectedError(std::string retry)
    : ErrorDetail("tls: server rejected ECH", {}), RetryConfigList(std::move(retry)) {}

// Takes the first configuration, in list order, whose KEM is supported and whose public key has
// that KEM's length, with its first cipher pair for which both KDF and AEAD are supported. A list
// that parses but offers nothing usable is an error too.
Result<ECHChoice> SelectECHConfig(std::string_view list) {
  auto configs = echparser::ParseECHConfigList(list);
  if (!configs.ok()) return configs.error();
  for (const echparser::ECHConfig& c : *configs) {
    if (!hpke::SupportedKem(c.KemID) || c.PublicKey.size() != hpke::EncLength(c.KemID)) continue;
    bool mandatory = false;
    // An extension type with the high bit set is mandatory. None are understood here, so one such
    // extension rules out the whole configuration.
    for (const echparser::ECHExtension& e : c.Extensions) mandatory = mandatory || (e.Type & 0x8000) != 0;
    if (mandatory) continue;
    for (const echparser::ECHCipher& s : c.SymmetricCipherSuite) {
      if (hpke::SupportedKdf(s.KDFID) && hpke::SupportedAead(s.AEADID)) {
        return ECHChoice{c, hpke::Suite{c.KemID, s.KDFID, s.AEADID}};
      }
    }
  }
  return Error::New("tls: no supported ECH configuration");
}

// Puts the one-byte inner marker where the first ECH extension stood, drops further ones, and
// appends the marker if there was none. Outer fails without that marker. The pre-shared key
// extension is removed as well.
ClientHelloSpec ClientECH::InnerSpec(ClientHelloSpec spec) {
  std::vector<HelloExtension> exts;
  bool placed = false;
  for (HelloExtension& e : spec.Extensions) {
    if (e.Type == kExtPreSharedKey) continue;
    if (e.Type == kExtEncryptedClientHello) {
      if (placed) continue;
      exts.push_back(HelloExtension::Fixed(kExtEncryptedClientHello, {kInner}));
      placed = true;
      continue;
    }
    exts.push_back(std::move(e));
  }
  if (!placed) exts.push_back(HelloExtension::Fixed(kExtEncryptedClientHello, {kInner}));
  spec.Extensions = std::move(exts);
  return spec;
}

// On entry hello is the full inner message with its handshake header; on success it is replaced by
// the inner message as the server will expand it, and the outer message to send is returned. The
// caller needs both, since the transcript runs over the inner hello if ECH is accepted and over
// the outer one if not.
Result<Bytes> ClientECH::Outer(Bytes& hello, const std::string& innerName) {
  HelloParts h;
  if (hello.size() < 4 || !SplitHello(ByteView(hello).subspan(4), h)) return Error::New("tls: malformed inner ClientHello");
  const echparser::ECHConfig& cfg = choice_.config;
  // Only the first call sets up HPKE and draws the outer random. A later call, for the hello after
  // a HelloRetryRequest, reuses both and leaves enc empty, which ServerDecryptECH requires of a
  // second hello.
  bool first = !context_.has_value();
  Bytes enc;
  if (first) {
    auto sender = hpke::SetupBaseS(choice_.suite, hpke::View(cfg.PublicKey), Info(cfg));
    if (!sender.ok()) return sender.error();
    enc = std::move(sender->enc);
    context_.emplace(std::move(sender->context));
    outerRandom_.resize(32);
    if (RAND_bytes(outerRandom_.data(), 32) != 1) return Error::New("tls: no random bytes");
  }

  // The inner hello's parts: TLS 1.3 suites (GREASE kept), its own extensions, and
  // those it shares with the outer hello, in the outer hello's order.
  Bytes suites;
  for (size_t i = 0; i + 1 < h.suites.size(); i += 2) {
    uint16_t id = static_cast<uint16_t>(h.suites[i] << 8 | h.suites[i + 1]);
    if (IsGrease(id) || (id >> 8) == 0x13) suites.insert(suites.end(), {h.suites[i], h.suites[i + 1]});
  }
  // Extensions in own are written out in full inside the encrypted hello; those in shared have the
  // same body in both hellos and can be sent by type alone.
  std::vector<HelloParts::Ext> own, shared;
  bool named = false, inner = false;
  for (const HelloParts::Ext& x : h.exts) {
    switch (x.type) {
      case kExtServerName:
        named = true;
        own.push_back(x);
        break;
      case kExtEncryptedClientHello:
        inner = true;
        own.push_back(x);
        break;
      // These are left out of the inner hello. The outer loop below works from h.exts, so it still
      // sends them, except the pre-shared key.
      case kExtPreSharedKey:
      case kExtPaddingType:
      case kExtECPointFormats:
      case kExtRenegotiationInfo:
      case kExtSessionTicket:
      case kExtExtendedMasterSecret:
        break;
      case kExtSupportedVersions: {
        // The inner hello offers TLS 1.3 alone (GREASE kept); a list with more gets a
        // body of its own.
        Bytes& body = versions13_;
        // The body is a length byte followed by two-byte versions. For example 04 0304 0303
        // becomes 02 0304, which is shorter and so goes into own. If nothing was filtered out the
        // size is unchanged and the extension can be shared. The filtered bytes live in a member
        // because own keeps a view of them after this block ends.
        body.assign(1, 0);
        for (size_t i = 1; i + 1 < x.body.size(); i += 2) {
          uint16_t v = static_cast<uint16_t>(x.body[i] << 8 | x.body[i + 1]);
          if (IsGrease(v) || v == ca::kVersionTLS13) body.insert(body.end(), {x.body[i], x.body[i + 1]});
        }
        body[0] = static_cast<uint8_t>(body.size() - 1);
        if (body.size() == x.body.size()) {
          shared.push_back(x);
        } else {
          own.push_back({x.type, ByteView(body)});
        }
        break;
      }
      default:
        // Extensions with a GREASE type appear in the outer hello only.
        if (!IsGrease(x.type)) shared.push_back(x);
    }
  }
  if (!inner) return Error::New("tls: inner ClientHello has no ECH extension");
  // Only the suites differ from h, which stays whole so that the outer hello still offers the full
  // list. The new view points at the local suites buffer, which must not change from here on.
  HelloParts in = h;
  in.suites = suites;
  // Writes the inner body in either form, own extensions first and then the shared ones. Both
  // forms need this same order: the server puts the shared extensions where the
  // ech_outer_extensions entry stands, and its result must match the expanded copy byte for byte.
  auto writeBody = [&](Writer& w, ByteView sid, bool compressed) {
    JoinHello(w, in, h.random, sid);
    size_t el = w.Open(2);
    for (const HelloParts::Ext& x : own) {
      w.U16(x.type);
      size_t b = w.Open(2);
      w.Put(x.body);
      w.Close(b);
    }
    // With nothing shared the entry is omitted, as ExpandEncodedInner rejects an empty type list.
    if (compressed && !shared.empty()) {
      w.U16(kExtECHOuterExtensions);
      size_t b = w.Open(2);
      size_t l = w.Open(1);
      for (const HelloParts::Ext& x : shared) w.U16(x.type);
      w.Close(l);
      w.Close(b);
    } else {
      for (const HelloParts::Ext& x : shared) {
        w.U16(x.type);
        size_t b = w.Open(2);
        w.Put(x.body);
        w.Close(b);
      }
    }
    w.Close(el);
  };
  // EncodedClientHelloInner: no session id, the shared extensions by type only,
  // padded so that the name's length and then the whole length (to 32) say little.
  Writer ew;
  writeBody(ew, {}, true);
  Bytes encoded = std::move(ew.Data());
  // Pads the name up to the configuration's maximum: with a maximum of 64, an 11-byte name gets 53
  // bytes. A hello without server_name gets the maximum plus the 9 bytes the extension would have
  // cost.
  size_t pad = named ? (cfg.MaxNameLength > innerName.size() ? cfg.MaxNameLength - innerName.size() : 0)
                     : size_t{cfg.MaxNameLength} + 9;
  size_t total = encoded.size() + pad;
  // Rounds the total up to a multiple of 32. For 200 bytes, 199 % 32 is 7, so 24 are added to make
  // 224; a total of 224 gets none.
  pad += 31 - ((total - 1) % 32);
  encoded.resize(encoded.size() + pad, 0);
  // The ciphertext length must be known before sealing, because the additional data already
  // contains the length fields that cover the payload.
  size_t payloadLen = encoded.size() + hpke::TagLength(choice_.suite.aead);

  // The outer hello with a zeroed payload is the additional data.
  Writer w;
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  size_t m = w.Open(3);
  JoinHello(w, h, outerRandom_, h.sessionId);
  size_t ol = w.Open(2);
  size_t payloadAt = 0;
  // Keeps the order of h.exts, from which shared was also filled. The server searches the outer
  // extensions forwards only, so reordering here would break expansion.
  for (const HelloParts::Ext& x : h.exts) {
    if (x.type == kExtPreSharedKey) continue;
    w.U16(x.type);
    size_t b = w.Open(2);
    if (x.type == kExtServerName) {
      // The visible name is the configuration's public name; the real one travels only in the
      // encrypted hello.
      w.Put(ServerNameBody(cfg.PublicName));
    } else if (x.type == kExtEncryptedClientHello) {
      w.U8(kOuter);
      w.U16(choice_.suite.kdf);
      w.U16(choice_.suite.aead);
      w.U8(cfg.ConfigID);
      size_t e = w.Open(2);
      w.Put(enc);
      w.Close(e);
      size_t p = w.Open(2);
      payloadAt = w.Data().size();
      w.Data().resize(payloadAt + payloadLen, 0);
      w.Close(p);
    } else {
      w.Put(x.body);
    }
    w.Close(b);
  }
  w.Close(ol);
  w.Close(m);
  Bytes outer = std::move(w.Data());
  // The additional data omits the 4-byte handshake header and has zeros where the payload goes.
  // The ciphertext then overwrites exactly those zeros, so no length changes.
  auto sealed = context_->Seal(ByteView(outer).subspan(4), encoded);
  if (!sealed.ok()) return sealed.error();
  std::copy(sealed->begin(), sealed->end(), outer.begin() + static_cast<ptrdiff_t>(payloadAt));

  // The inner hello as the server expands it (the outer's session id back in).
  Writer iw;
  iw.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  size_t im = iw.Open(3);
  writeBody(iw, h.sessionId, false);
  iw.Close(im);
  // Must come last: the views in h point into the old contents of hello.
  hello = std::move(iw.Data());
  return outer;
}

// Computes the acceptance signal, keyed by the inner random, over the transcript followed by msg
// with the signal's own bytes zeroed. zeroAt counts from the start of msg, header included, and
// the whole signal must fit within msg from there. Zeroing happens in a copy, so msg may already
// carry the signal.
Bytes ECHConfirmation(const EVP_MD* md, ByteView innerRandom, std::string_view label, ByteView transcript, ByteView msg,
                      size_t zeroAt) {
  Bytes t(transcript.begin(), transcript.end());
  size_t base = t.size();
  t.insert(t.end(), msg.begin(), msg.end());
  std::fill(t.begin() + static_cast<ptrdiff_t>(base + zeroAt),
            t.begin() + static_cast<ptrdiff_t>(base + zeroAt + kECHConfirmationLen), 0);
  Bytes secret = HkdfExtract(md, {}, innerRandom);
  return HkdfExpandLabel(md, secret, label, Digest(md, t), kECHConfirmationLen);
}

// Returns where the ECH extension's body starts, counted from the start of the message, or 0 if
// the message is malformed, has no such extension, or its body is not the length of a
// confirmation. With a 32-byte session id the first extension is at 76, so its body is at 80.
size_t ECHExtensionOffset(ByteView msg) {
  // header 4, version 2, random 32, session id, suite 2, compression 1, extensions.
  Reader r(msg.size() > 4 ? msg.subspan(4) : ByteView{});
  uint16_t v, suite;
  uint8_t comp;
  ByteView random, sid, exts;
  if (!r.U16(v) || !r.Take(32, random) || !r.Vec(1, sid) || !r.U16(suite) || !r.U8(comp) || !r.Vec(2, exts)) return 0;
  size_t at = 4 + 2 + 32 + 1 + sid.size() + 2 + 1 + 2;  // the first extension
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return 0;
    if (type == kExtEncryptedClientHello) return body.size() == kECHConfirmationLen ? at + 4 : 0;
    at += 4 + body.size();
  }
  return 0;
}

// Returns a copy of msg with one extension appended and both the extension block length and the
// handshake length updated. msg must be a well-formed ServerHello with its header, as byte 38 is
// read as the session id length. If bodyAt is given it receives the new body's offset, so that the
// body can be filled in later.
Bytes AddServerHelloExtension(ByteView msg, uint16_t type, ByteView body, size_t* bodyAt) {
  Bytes out(msg.begin(), msg.end());
  size_t extLenAt = 4 + 2 + 32 + 1 + size_t{out[38]} + 2 + 1;
  if (out.size() == extLenAt) out.insert(out.end(), {0, 0});  // no extensions yet
  size_t add = 4 + body.size();
  size_t extLen = (size_t{out[extLenAt]} << 8 | out[extLenAt + 1]) + add;
  out[extLenAt] = static_cast<uint8_t>(extLen >> 8);
  out[extLenAt + 1] = static_cast<uint8_t>(extLen);
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  if (bodyAt) *bodyAt = out.size();
  out.insert(out.end(), body.begin(), body.end());
  size_t len = out.size() - 4;
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  return out;
}

bool ClientECH::Accepted(const EVP_MD* md, ByteView innerTranscript, ByteView innerRandom, ByteView sh) const {
  // The signal sits in the end of the server random: 4 header bytes, 2 of version and 24 of random
  // come before offset 30, and the random ends at 38.
  if (sh.size() < 38) return false;
  Bytes want = ECHConfirmation(md, innerRandom, "ech accept confirmation", innerTranscript, sh, 30);
  return CRYPTO_memcmp(want.data(), sh.data() + 30, kECHConfirmationLen) == 0;
}

// A HelloRetryRequest carries the signal in an ECH extension instead of the random, under a
// different label. A missing or wrongly sized extension counts as not accepted.
bool ClientECH::AcceptedRetry(const EVP_MD* md, ByteView innerTranscript, ByteView innerRandom, ByteView hrr) const {
  size_t at = ECHExtensionOffset(hrr);
  if (at == 0) return false;
  Bytes want = ECHConfirmation(md, innerRandom, "hrr ech accept confirmation", innerTranscript, hrr, at);
  return CRYPTO_memcmp(want.data(), hrr.data() + at, kECHConfirmationLen) == 0;
}

// Returns the list from the first ECH extension as received, after checking that it parses. An
// empty string means the server sent none, which is not an error.
Result<std::string> RetryConfigs(ByteView body) {
  Reader r(body);
  ByteView exts;
  if (!r.Vec(2, exts)) return Error::New("tls: malformed EncryptedExtensions");
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    ByteView b;
    if (!e.U16(type) || !e.Vec(2, b)) return Error::New("tls: malformed EncryptedExtensions");
    if (type != kExtEncryptedClientHello) continue;
    std::string list(b.begin(), b.end());
    if (!echparser::ParseECHConfigList(list).ok()) return Error::New("tls: malformed ECH retry configurations");
    return list;
  }
  return std::string();
}

// Rebuilds the full inner message, header included, from the decrypted bytes. outerBody has no
// handshake header; it supplies the session id and the extensions that were sent by type only.
Result<Bytes> ExpandEncodedInner(ByteView encoded, ByteView outerBody) {
  HelloParts in, out;
  if (!SplitHello(outerBody, out)) return Error::New("tls: malformed outer ClientHello");
  // The encoded hello is followed by zero padding: parse the fields, then check the rest.
  Reader r(encoded);
  ByteView extBlock;
  if (!r.U16(in.version) || !r.Take(32, in.random) || !r.Vec(1, in.sessionId) || !r.Vec(2, in.suites) ||
      !r.Vec(1, in.compression) || !r.Vec(2, extBlock)) {
    return Error::New("tls: malformed EncodedClientHelloInner");
  }
  while (!r.Empty()) {
    uint8_t z;
    r.U8(z);
    if (z != 0) return Error::New("tls: EncodedClientHelloInner padding is not zero");
  }
  if (!in.sessionId.empty()) return Error::New("tls: EncodedClientHelloInner has a session id");
  Writer w;
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  size_t m = w.Open(3);
  JoinHello(w, in, in.random, out.sessionId);
  size_t el = w.Open(2);
  Reader e(extBlock);
  size_t next = 0;  // the outer extensions are taken in order
  bool expanded = false, inner = false;
  // Holds the types written directly as well as those copied from the outer hello, so a duplicate
  // across the two groups is caught too.
  std::set<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type;
    ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) return Error::New("tls: malformed EncodedClientHelloInner");
    if (!seen.insert(type).second) return Error::New("tls: EncodedClientHelloInner repeats an extension");
    if (type != kExtECHOuterExtensions) {
      inner = inner || (type == kExtEncryptedClientHello && body.size() == 1 && body[0] == kInner);
      w.U16(type);
      size_t b = w.Open(2);
      w.Put(body);
      w.Close(b);
      continue;
    }
    if (expanded) return Error::New("tls: EncodedClientHelloInner repeats ech_outer_extensions");
    expanded = true;
    Reader t(body);
    ByteView types;
    if (!t.Vec(1, types) || !t.Empty() || types.empty() || types.size() % 2 != 0) {
      return Error::New("tls: malformed ech_outer_extensions");
    }
    for (size_t i = 0; i < types.size(); i += 2) {
      // next only moves forward, so the list must follow the outer order. With outer extensions A,
      // B, C, the list A, C works, while C, A fails because the search for A starts after C.
      uint16_t want = static_cast<uint16_t>(types[i] << 8 | types[i + 1]);
      if (want == kExtEncryptedClientHello) return Error::New("tls: ech_outer_extensions names the ECH extension");
      while (next < out.exts.size() && out.exts[next].type != want) ++next;
      if (next == out.exts.size()) return Error::New("tls: ech_outer_extensions names a missing extension");
      if (!seen.insert(want).second) return Error::New("tls: EncodedClientHelloInner repeats an extension");
      w.U16(want);
      size_t b = w.Open(2);
      w.Put(out.exts[next].body);
      w.Close(b);
      ++next;
    }
  }
  if (!inner) return Error::New("tls: inner ClientHello lacks the inner ECH extension");
  w.Close(el);
  w.Close(m);
  return std::move(w.Data());
}

// An error means the handshake should fail. A result with accepted false means there is no outer
// ECH extension or no key opened it, and the outer hello stands. configId and suite are filled in
// once the extension has parsed, even without acceptance.
Result<ServerECHResult> ServerDecryptECH(ByteView outer, const std::vector<ca::EncryptedClientHelloKey>& keys,
                                         std::optional<hpke::Context>* context) {
  ServerECHResult res;
  HelloParts h;
  if (outer.size() < 4 || !SplitHello(outer.subspan(4), h)) return res;
  // The ECH extension and where its payload sits in the message.
  ByteView ech;
  // Offset of the first extension in the whole message. With a 32-byte session id, 6 bytes of
  // suites and one compression method it is 83, so an ECH extension in first place has its body at
  // 87.
  size_t at = 4 + 2 + 32 + 1 + h.sessionId.size() + 2 + h.suites.size() + 1 + h.compression.size() + 2;
  size_t echAt = 0;
  for (const HelloParts::Ext& x : h.exts) {
    if (x.type == kExtEncryptedClientHello) {
      ech = x.body;
      echAt = at + 4;
      break;
    }
    at += 4 + x.body.size();
  }
  Reader r(ech);
  uint8_t type = 0, configId = 0;
  uint16_t kdf = 0, aead = 0;
  ByteView enc, payload;
  if (ech.empty() || !r.U8(type) || type != kOuter) return res;
  if (!r.U16(kdf) || !r.U16(aead) || !r.U8(configId) || !r.Vec(2, enc) || !r.Vec(2, payload) || !r.Empty()) {
    return Error::New("tls: malformed ECH extension");
  }
  // The payload is the extension's last field, so it starts its own length before the end. Offsets
  // into aad are 4 lower because the handshake header is dropped; zeroing restores the additional
  // data the client sealed against.
  size_t payloadAt = echAt + (ech.size() - payload.size());
  Bytes aad(outer.begin() + 4, outer.end());
  std::fill(aad.begin() + static_cast<ptrdiff_t>(payloadAt - 4),
            aad.begin() + static_cast<ptrdiff_t>(payloadAt - 4 + payload.size()), 0);
  hpke::Suite suite{hpke::kKemX25519HkdfSha256, kdf, aead};
  res.configId = configId;
  res.suite = suite;

  // A payload that decrypts but does not expand into a valid inner hello is an error, not a
  // rejection. On success the HPKE context moves into the result, for use with a possible second
  // hello.
  auto finish = [&](hpke::Context ctx, ByteView plain) -> Result<ServerECHResult> {
    auto innerMsg = ExpandEncodedInner(plain, outer.subspan(4));
    if (!innerMsg.ok()) return innerMsg.error();
    res.accepted = true;
    res.inner = std::move(*innerMsg);
    res.context.emplace(std::move(ctx));
    return std::move(res);
  };

  // Having accepted the first hello, the server cannot fall back to the outer one, so failures in
  // this branch are errors rather than a result with accepted false.
  if (context != nullptr && context->has_value()) {
    // A second hello: no new key, the first hello's context and suite.
    if (!enc.empty()) return Error::New("tls: ECH in the second ClientHello carries a key");
    if ((*context)->suite().kdf != kdf || (*context)->suite().aead != aead) {
      return Error::New("tls: ECH suite changed after a HelloRetryRequest");
    }
    auto plain = (*context)->Open(aad, payload);
    if (!plain.ok()) return Error::New("tls: ECH second ClientHello does not decrypt");
    hpke::Context ctx = std::move(**context);
    context->reset();
    return finish(std::move(ctx), *plain);
  }
  if (!hpke::SupportedKdf(kdf) || !hpke::SupportedAead(aead)) return res;
  for (const ca::EncryptedClientHelloKey& k : keys) {
    auto parsed = echparser::ParseECHConfig(std::string_view(k.Config));
    // The config id is a single byte and may be shared by several keys, so a match only makes the
    // key a candidate; decryption decides.
    if (!parsed.ok() || parsed->skip || parsed->config.ConfigID != configId) continue;
    const echparser::ECHConfig& c = parsed->config;
    if (!hpke::SupportedKem(c.KemID)) continue;
    bool offered = false;
    for (const echparser::ECHCipher& s : c.SymmetricCipherSuite) offered = offered || (s.KDFID == kdf && s.AEADID == aead);
    if (!offered) continue;
    auto ctx = hpke::SetupBaseR(suite, enc, hpke::View(k.PrivateKey), Info(c));
    if (!ctx.ok()) continue;
    auto plain = ctx->Open(aad, payload);
    if (!plain.ok()) continue;  // trial decryption: the next key of this id
    return finish(std::move(*ctx), *plain);
  }
  return res;
}

}  // namespace core::tls::engine
