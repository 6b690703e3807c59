/*
 * Decodes TLS handshake message bodies into structs that own their data, and produces or checks
 * handshake signatures through OpenSSL. A parser wraps the body in a Reader, pulls out
 * length-prefixed fields as views, copies what it keeps, and turns truncated or leftover bytes
 * into an error. ParseClientHello hands extension bodies to ParseHelloExtension, while the leaf
 * extension block saved by ParseCertificate has the form FindDelegatedCredential takes. Signing
 * and verifying share SchemeParams, which maps a scheme to a digest, padding and key type, and
 * SignedContent, which builds the TLS 1.3 bytes to be signed. PickScheme chooses a scheme that
 * fits the key for SignHandshake or SignData.
 */
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/compress.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/component/tls/engine/hello.h"

namespace core::tls::engine {

// A HelloRetryRequest shares the ServerHello layout, so ParseServerHello can tell the two apart
// only by comparing the random field with this value.
const uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {

Error Malformed(const char* what) { return Errorf("tls: malformed %s message", what); }

}  // namespace

// Reads the fixed fields first, then walks the extensions. The caller must look at
// IsHelloRetryRequest before using the key share, because a retry fills in only the group.
Result<ServerHello> ParseServerHello(ByteView body) {
  Reader r(body);
  ServerHello sh;
  ByteView random, sid, exts;
  // The conditions run left to right and stop at the first failed read, so a later check never
  // looks at a view that was not filled. A session ID is at most 32 bytes.
  if (!r.U16(sh.LegacyVersion) || !r.Take(32, random) || !r.Vec(1, sid) || sid.size() > 32 ||
      !r.U16(sh.CipherSuite) || !r.U8(sh.Compression)) {
    return Malformed("ServerHello");
  }
  sh.Random.assign(random.begin(), random.end());
  sh.SessionID.assign(sid.begin(), sid.end());
  // Must be settled before the extension loop, since the key share, cookie and pre-shared key
  // cases below depend on it.
  sh.IsHelloRetryRequest = std::memcmp(random.data(), kHelloRetryRandom, 32) == 0;
  if (r.Empty()) return sh;  // no extensions: an older version's answer
  // The extension block has to be the last thing in the body, so any byte after it is an error.
  if (!r.Vec(2, exts) || !r.Empty()) return Malformed("ServerHello");
  Reader e(exts);
  // Holds unrecognised types too, so repeating one of those also fails the message.
  std::set<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("ServerHello");
    if (!seen.insert(type).second) return Error::New("tls: server sent a duplicate extension");
    Reader d(data);
    switch (type) {
      case kExtSupportedVersions:
        if (!d.U16(sh.SupportedVersion) || !d.Empty()) return Malformed("ServerHello");
        break;
      case kExtKeyShare: {
        ByteView key;
        if (!d.U16(sh.KeyShareGroup)) return Malformed("ServerHello");
        // A retry names only the group the client should use, so the extension is exactly two
        // bytes. A real ServerHello continues with a two-byte length and a non-empty public key.
        if (sh.IsHelloRetryRequest) {
          if (!d.Empty()) return Malformed("ServerHello");
          break;
        }
        if (!d.Vec(2, key) || key.empty() || !d.Empty()) return Malformed("ServerHello");
        sh.KeyShare.assign(key.begin(), key.end());
        break;
      }
      case kExtExtendedMasterSecret:
        if (!d.Empty()) return Malformed("ServerHello");
        sh.ExtendedMasterSecret = true;
        break;
      case kExtRenegotiationInfo: {
        // On a first handshake there is no earlier Finished data to echo, so the whole extension
        // must be a single zero length byte.
        uint8_t n;
        if (!d.U8(n) || n != 0 || !d.Empty()) return Error::New("tls: initial handshake had non-empty renegotiation extension");
        sh.SecureRenegotiation = true;
        break;
      }
      case kExtALPN: {
        ByteView list, proto;
        // The server answers with a list holding exactly one protocol. For example, 00 03 02 68 32
        // is a three-byte list whose single entry is "h2"; a second entry would leave bytes in the
        // inner reader and fail.
        if (!d.Vec(2, list) || !d.Empty()) return Malformed("ServerHello");
        Reader l(list);
        if (!l.Vec(1, proto) || proto.empty() || !l.Empty()) return Malformed("ServerHello");
        sh.ALPN.assign(proto.begin(), proto.end());
        break;
      }
      case kExtCookie: {
        ByteView c;
        // A cookie is accepted only in a retry and must not be empty.
        if (!sh.IsHelloRetryRequest || !d.Vec(2, c) || c.empty() || !d.Empty()) return Malformed("ServerHello");
        sh.Cookie.assign(c.begin(), c.end());
        break;
      }
      case kExtPreSharedKey: {
        uint16_t id;
        // The value is an index into the identities the client offered, and a retry cannot select
        // one. This function does not check the index against the offer.
        if (sh.IsHelloRetryRequest || !d.U16(id) || !d.Empty()) return Malformed("ServerHello");
        sh.PskIdentity = id;
        break;
      }
      case kExtRecordSizeLimit:
        if (!d.U16(sh.RecordSizeLimit) || !d.Empty() || sh.RecordSizeLimit == 0) return Malformed("ServerHello");
        break;
      default:
        break;
    }
  }
  return sh;
}

namespace {

// Appends the 16-bit values of a list whose length prefix is lenBytes wide. The list must fill the
// extension and have even length, so the loop below ends with no stray byte. For example, with
// lenBytes 2, 00 04 00 1d 00 17 gives 0x001d and 0x0017. An empty list succeeds and adds nothing.
bool U16List(ByteView data, int lenBytes, std::vector<uint16_t>& out) {
  Reader d(data);
  ByteView list;
  if (!d.Vec(lenBytes, list) || !d.Empty() || list.size() % 2 != 0) return false;
  Reader l(list);
  uint16_t v;
  while (l.U16(v)) out.push_back(v);
  return true;
}

// Decodes one extension into ch and returns false if its encoding is bad. By then ch may be partly
// filled, which does no harm because ParseClientHello drops it and returns an error.
bool ParseHelloExtension(uint16_t type, ByteView data, ClientHelloMsg& ch) {
  Reader d(data);
  ByteView list;
  switch (type) {
    case kExtServerName: {
      if (!d.Vec(2, list) || !d.Empty()) return false;
      Reader l(list);
      while (!l.Empty()) {
        uint8_t kind;
        ByteView name;
        if (!l.U8(kind) || !l.Vec(2, name)) return false;
        // The first entry of kind 0 wins, and later entries or other kinds are stepped over. An
        // empty name is refused here, so an empty ServerName still means that none has been found.
        if (kind == 0 && ch.ServerName.empty()) {
          if (name.empty()) return false;
          ch.ServerName.assign(name.begin(), name.end());
        }
      }
      return true;
    }
    case kExtSupportedGroups: return U16List(data, 2, ch.Groups);
    case kExtSignatureAlgorithms: return U16List(data, 2, ch.SignatureSchemes);
    // This list has a one-byte length prefix, unlike the two-byte one of the groups and signature
    // schemes above.
    case kExtSupportedVersions: return U16List(data, 1, ch.SupportedVersions);
    case kExtALPN: {
      if (!d.Vec(2, list) || !d.Empty() || list.empty()) return false;
      Reader l(list);
      while (!l.Empty()) {
        ByteView proto;
        if (!l.Vec(1, proto) || proto.empty()) return false;
        ch.ALPN.emplace_back(proto.begin(), proto.end());
      }
      return true;
    }
    case kExtKeyShare: {
      if (!d.Vec(2, list) || !d.Empty()) return false;
      Reader l(list);
      while (!l.Empty()) {
        uint16_t group;
        ByteView key;
        if (!l.U16(group) || !l.Vec(2, key) || key.empty()) return false;
        // The duplicate extension check in the caller sees only extension types, so repeated
        // groups inside the one key share list have to be caught here.
        for (auto& [g, k] : ch.KeyShares) {
          if (g == group) return false;  // one share per group
        }
        ch.KeyShares.emplace_back(group, Bytes(key.begin(), key.end()));
      }
      return true;
    }
    case kExtCookie: {
      if (!d.Vec(2, list) || !d.Empty() || list.empty()) return false;
      ch.Cookie.assign(list.begin(), list.end());
      return true;
    }
    case kExtExtendedMasterSecret:
      if (!d.Empty()) return false;
      ch.ExtendedMasterSecret = true;
      return true;
    case kExtRenegotiationInfo:
      if (!d.Vec(1, list) || !d.Empty()) return false;
      ch.SecureRenegotiation = true;
      // Non-empty data is recorded and not rejected, which leaves the decision to the caller.
      ch.RenegotiationNonEmpty = !list.empty();
      return true;
    case kExtCompressCertificate: {
      if (!d.Vec(1, list) || !d.Empty() || list.empty() || list.size() % 2 != 0) return false;
      Reader l(list);
      uint16_t a;
      while (l.U16(a)) ch.CertCompression.push_back(a);
      return true;
    }
    case kExtSessionTicket:
      // The extension body is the ticket itself, with no inner length. A client without a ticket
      // sends it empty to show support, so the flag is needed to tell that from not sending the
      // extension.
      ch.SessionTicketOffered = true;
      ch.SessionTicket.assign(data.begin(), data.end());
      return true;
    case kExtECPointFormats:
      if (!d.Vec(1, list) || !d.Empty() || list.empty()) return false;
      ch.ECPointFormats.assign(list.begin(), list.end());
      return true;
    case kExtPskKeyExchangeModes: {
      if (!d.Vec(1, list) || !d.Empty()) return false;
      ch.PskModes.assign(list.begin(), list.end());
      return true;
    }
    // Identities and binders are two parallel lists matched by position, so both must be present
    // and end up the same length.
    case kExtPreSharedKey: {
      ByteView ids, binders;
      if (!d.Vec(2, ids) || ids.empty() || !d.Vec(2, binders) || binders.empty() || !d.Empty()) return false;
      Reader l(ids);
      while (!l.Empty()) {
        ByteView ticket;
        uint16_t hi, lo;
        // Each identity is a ticket followed by a 32-bit age, read as two 16-bit halves: 0x0001
        // and 0x0002 join to 0x00010002.
        if (!l.Vec(2, ticket) || ticket.empty() || !l.U16(hi) || !l.U16(lo)) return false;
        ch.PskIdentities.emplace_back(Bytes(ticket.begin(), ticket.end()), static_cast<uint32_t>(hi) << 16 | lo);
      }
      Reader b(binders);
      while (!b.Empty()) {
        ByteView binder;
        // A binder is an HMAC output, and 32 bytes is the length for SHA-256, the shortest hash
        // accepted here.
        if (!b.Vec(1, binder) || binder.size() < 32) return false;
        ch.PskBinders.emplace_back(binder.begin(), binder.end());
      }
      if (ch.PskBinders.size() != ch.PskIdentities.size()) return false;
      // Counts the binder list plus its own two-byte length prefix. One 32-byte binder makes a
      // 33-byte list and a value of 35. As this extension must come last, these are the final
      // bytes of the ClientHello, the part left out of the hash that the binders cover.
      ch.BindersLength = 2 + binders.size();
      return true;
    }
  }
  // Unrecognised types count as well formed, so a client may send extensions this code does not
  // know.
  return true;
}

}  // namespace

// Parses the fixed fields, then the extensions in wire order. Suites and extension types keep the
// client's order in the result.
Result<ClientHelloMsg> ParseClientHello(ByteView body) {
  Reader r(body);
  ClientHelloMsg ch;
  ByteView random, sid, suites, comp, exts;
  if (!r.U16(ch.LegacyVersion) || !r.Take(32, random) || !r.Vec(1, sid) || sid.size() > 32 || !r.Vec(2, suites) ||
      suites.empty() || suites.size() % 2 != 0 || !r.Vec(1, comp) || comp.empty()) {
    return Malformed("ClientHello");
  }
  ch.Random.assign(random.begin(), random.end());
  ch.SessionID.assign(sid.begin(), sid.end());
  Reader s(suites);
  uint16_t v;
  while (s.U16(v)) ch.CipherSuites.push_back(v);
  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV
  if (std::find(ch.CipherSuites.begin(), ch.CipherSuites.end(), 0x00ff) != ch.CipherSuites.end()) {
    // This suite value carries the same signal as an empty renegotiation extension, so either one
    // sets the flag.
    ch.SecureRenegotiation = true;
  }
  ch.CompressionMethods.assign(comp.begin(), comp.end());
  if (r.Empty()) return ch;  // no extensions: an old client
  if (!r.Vec(2, exts) || !r.Empty()) return Malformed("ClientHello");
  Reader e(exts);
  std::set<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("ClientHello");
    if (!seen.insert(type).second) return Error::New("tls: client sent a duplicate extension");
    // Binders cover the hello up to the binder list, so nothing may follow this extension. The
    // BindersLength arithmetic also relies on that.
    if (type == kExtPreSharedKey && !e.Empty()) return Error::New("tls: pre_shared_key must be the last extension");
    if (!ParseHelloExtension(type, data, ch)) return Malformed("ClientHello");
    // Recorded after a successful parse and for unrecognised types as well, so the list mirrors
    // what was sent.
    ch.ExtensionTypes.push_back(type);
  }
  return ch;
}

// Picks out the few extensions used here and ignores the rest, though a repeat of any type is
// still an error.
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  Reader r(body);
  ByteView exts;
  if (!r.Vec(2, exts) || !r.Empty()) return Malformed("EncryptedExtensions");
  EncryptedExtensions ee;
  Reader e(exts);
  std::set<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("EncryptedExtensions");
    if (!seen.insert(type).second) return Error::New("tls: server sent a duplicate extension");
    if (type == kExtALPN) {
      Reader d(data);
      ByteView list, proto;
      if (!d.Vec(2, list) || !d.Empty()) return Malformed("EncryptedExtensions");
      Reader l(list);
      // As in a ServerHello, the server must select exactly one protocol.
      if (!l.Vec(1, proto) || proto.empty() || !l.Empty()) return Malformed("EncryptedExtensions");
      ee.ALPN.assign(proto.begin(), proto.end());
    } else if (type == kExtRecordSizeLimit) {
      Reader d(data);
      if (!d.U16(ee.RecordSizeLimit) || !d.Empty() || ee.RecordSizeLimit == 0) return Malformed("EncryptedExtensions");
    } else if (type == kExtApplicationSettings || type == kExtApplicationSettingsNew) {
      // The set above catches the same type sent twice. This catches one of each of the two
      // application settings types, using a non-zero stored type as the mark that settings were
      // already received.
      if (ee.ApplicationSettingsType != 0) return Error::New("tls: server sent a duplicate extension");
      ee.ApplicationSettingsType = type;
      ee.ApplicationSettings.assign(data.begin(), data.end());
    } else if (type == kExtEarlyData) {
      // Here early data is a bare yes from the server, so it carries no body.
      if (!data.empty()) return Malformed("EncryptedExtensions");
      ee.EarlyData = true;
    }
  }
  return ee;
}

// Parses the TLS 1.3 form, where each certificate is followed by its own extension block. The
// result starts with the leaf. leafExtensions may be null; it is also left untouched when the list
// is empty, which is returned as an empty vector and not as an error.
Result<std::vector<Bytes>> ParseCertificate(ByteView body, Bytes* leafExtensions) {
  Reader r(body);
  ByteView context, list;
  if (!r.Vec(1, context) || !r.Vec(3, list) || !r.Empty()) return Malformed("Certificate");
  std::vector<Bytes> certs;
  Reader l(list);
  while (!l.Empty()) {
    ByteView der, exts;
    if (!l.Vec(3, der) || der.empty() || !l.Vec(2, exts)) return Malformed("Certificate");
    // Has to run before the certificate is appended, because an empty vector is what identifies
    // the first entry.
    if (certs.empty() && leafExtensions != nullptr) leafExtensions->assign(exts.begin(), exts.end());
    certs.emplace_back(der.begin(), der.end());
  }
  return certs;
}

// Searches one certificate entry's extension block. Finding no credential is a success with an
// empty optional, while a malformed or repeated one is an error. The signature is only extracted
// here, not verified.
Result<std::optional<DelegatedCredential>> FindDelegatedCredential(ByteView entryExtensions) {
  Reader e(entryExtensions);
  std::optional<DelegatedCredential> out;
  while (!e.Empty()) {
    uint16_t type;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("Certificate");
    if (type != kExtDelegatedCredential) continue;
    if (out) return Error::New("tls: server sent a duplicate extension");
    Reader d(data);
    DelegatedCredential dc;
    uint16_t hi = 0, lo = 0;
    ByteView key, sig;
    // The credential opens with a 32-bit validity time in two halves, the scheme its key will sign
    // with, and the public key behind a three-byte length.
    if (!d.U16(hi) || !d.U16(lo) || !d.U16(dc.CertVerifyScheme) || !d.Vec(3, key) || key.empty()) {
      return Malformed("delegated credential");
    }
    dc.ValidTime = uint32_t{hi} << 16 | lo;
    dc.PublicKey.assign(key.begin(), key.end());
    // Measures how much has been read so far, so it must come before the signature fields are
    // consumed. With a 44-byte key that is 4 + 2 + 3 + 44 = 53 bytes. The raw bytes are kept
    // because the signature covers the exact encoding.
    const size_t signedLen = data.size() - d.Left();
    dc.Signed.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(signedLen));
    if (!d.U16(dc.Scheme) || !d.Vec(2, sig) || sig.empty() || !d.Empty()) return Malformed("delegated credential");
    dc.Signature.assign(sig.begin(), sig.end());
    out = std::move(dc);
  }
  return out;
}

Result<CertificateVerify> ParseCertificateVerify(ByteView body) {
  Reader r(body);
  CertificateVerify cv;
  ByteView sig;
  if (!r.U16(cv.Scheme) || !r.Vec(2, sig) || sig.empty() || !r.Empty()) return Malformed("CertificateVerify");
  cv.Signature.assign(sig.begin(), sig.end());
  return cv;
}

// Keeps the context and the accepted signature schemes; other extensions are checked for framing
// and skipped.
Result<CertificateRequest> ParseCertificateRequest(ByteView body) {
  Reader r(body);
  ByteView context, exts;
  if (!r.Vec(1, context) || !r.Vec(2, exts) || !r.Empty()) return Malformed("CertificateRequest");
  CertificateRequest cr;
  cr.Context.assign(context.begin(), context.end());
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("CertificateRequest");
    if (type != kExtSignatureAlgorithms) continue;
    Reader d(data);
    ByteView list;
    if (!d.Vec(2, list) || !d.Empty() || list.size() % 2 != 0) return Malformed("CertificateRequest");
    Reader l(list);
    uint16_t scheme;
    while (l.U16(scheme)) cr.Schemes.push_back(scheme);
  }
  return cr;
}

// The TLS 1.2 form is a plain list of certificates, with no request context and no extensions per
// entry. An empty list gives an empty vector.
Result<std::vector<Bytes>> ParseCertificate12(ByteView body) {
  Reader r(body);
  ByteView list;
  if (!r.Vec(3, list) || !r.Empty()) return Malformed("Certificate");
  std::vector<Bytes> certs;
  Reader l(list);
  while (!l.Empty()) {
    ByteView der;
    if (!l.Vec(3, der) || der.empty()) return Malformed("Certificate");
    certs.emplace_back(der.begin(), der.end());
  }
  return certs;
}

// Splits the message into the signed parameters and the signature over them. Params keeps the
// original bytes so that a verifier can hash exactly what was sent.
Result<ServerKeyExchange12> ParseServerKeyExchange12(ByteView body) {
  Reader r(body);
  ServerKeyExchange12 ske;
  uint8_t curveType;
  ByteView pub, sig;
  if (!r.U8(curveType) || !r.U16(ske.Group) || !r.Vec(1, pub) || pub.empty()) return Malformed("ServerKeyExchange");
  // Only curve type 3 is followed by the two-byte group read above.
  if (curveType != 3) return Error::New("tls: server selected unsupported curve type");
  // The 4 counts the curve type byte, the two group bytes and the key's length byte. With a
  // 32-byte key, Params is the first 36 bytes of the body.
  ske.Params.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(4 + pub.size()));
  if (!r.U16(ske.Scheme) || !r.Vec(2, sig) || sig.empty() || !r.Empty()) return Malformed("ServerKeyExchange");
  ske.Public.assign(pub.begin(), pub.end());
  ske.Signature.assign(sig.begin(), sig.end());
  return ske;
}

// Returns only the signature schemes. The certificate types and authority names are read to check
// the framing and then dropped.
Result<std::vector<uint16_t>> ParseCertificateRequest12(ByteView body) {
  Reader r(body);
  ByteView types, schemes, cas;
  if (!r.Vec(1, types) || types.empty() || !r.Vec(2, schemes) || schemes.size() % 2 != 0 || !r.Vec(2, cas) ||
      !r.Empty()) {
    return Malformed("CertificateRequest");
  }
  std::vector<uint16_t> out;
  Reader l(schemes);
  uint16_t v;
  while (l.U16(v)) out.push_back(v);
  return out;
}

// Lifetime and age offset are 32-bit values read as pairs of 16-bit halves. The nonce may be
// empty, but the ticket may not.
Result<NewSessionTicket> ParseNewSessionTicket(ByteView body) {
  Reader r(body);
  NewSessionTicket t;
  uint16_t hi, lo, ahi, alo;
  ByteView nonce, ticket, exts;
  if (!r.U16(hi) || !r.U16(lo) || !r.U16(ahi) || !r.U16(alo) || !r.Vec(1, nonce) || !r.Vec(2, ticket) ||
      ticket.empty() || !r.Vec(2, exts) || !r.Empty()) {
    return Malformed("NewSessionTicket");
  }
  t.Lifetime = static_cast<uint32_t>(hi) << 16 | lo;
  t.AgeAdd = static_cast<uint32_t>(ahi) << 16 | alo;
  // The limit is seven days, or 604800 seconds; exactly that value still passes.
  if (t.Lifetime > 7 * 24 * 3600) return Error::New("tls: received a session ticket with invalid lifetime");
  t.Nonce.assign(nonce.begin(), nonce.end());
  t.Ticket.assign(ticket.begin(), ticket.end());
  Reader e(exts);
  std::set<uint16_t> seen;
  while (!e.Empty()) {
    uint16_t type, hi2, lo2;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("NewSessionTicket");
    if (!seen.insert(type).second) return Error::New("tls: server sent a duplicate extension");
    if (type != kExtEarlyData) continue;
    Reader d(data);
    // In a ticket, early data carries a 32-bit byte limit, unlike the empty form in
    // EncryptedExtensions.
    if (!d.U16(hi2) || !d.U16(lo2) || !d.Empty()) return Malformed("NewSessionTicket");
    t.MaxEarlyData = static_cast<uint32_t>(hi2) << 16 | lo2;
  }
  return t;
}

// The result says whether the peer asks for a key update in return. Values other than 0 and 1 are
// errors.
Result<bool> ParseKeyUpdate(ByteView body) {
  Reader r(body);
  uint8_t v;
  if (!r.U8(v) || !r.Empty() || v > 1) return Malformed("KeyUpdate");
  return v == 1;
}

namespace {

// What a scheme means: the digest (null for Ed25519), PSS padding, the key type.
bool SchemeParams(uint16_t scheme, const EVP_MD*& md, bool& pss, int& want) {
  // Set before the switch because callers may pass uninitialised variables and the Ed25519 case
  // fills in only the key type. On a false return, want is left unset and must not be read.
  md = nullptr;
  pss = false;
  switch (scheme) {
    case kEcdsaP256Sha256: md = EVP_sha256(); want = EVP_PKEY_EC; break;
    case kEcdsaP384Sha384: md = EVP_sha384(); want = EVP_PKEY_EC; break;
    case kEcdsaP521Sha512: md = EVP_sha512(); want = EVP_PKEY_EC; break;
    case kRsaPssRsaeSha256: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA; break;
    case kRsaPssRsaeSha384: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA; break;
    case kRsaPssRsaeSha512: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA; break;
    case kRsaPssPssSha256: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case kRsaPssPssSha384: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case kRsaPssPssSha512: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case kEd25519: want = EVP_PKEY_ED25519; break;
    default:
      return false;
  }
  return true;
}

// Builds the bytes a TLS 1.3 CertificateVerify signs: 64 spaces, a label for the signing side, a
// zero byte and the transcript hash. With a 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. The
// label keeps a server signature from passing as a client one.
std::string SignedContent(ByteView hash, bool server) {
  std::string content(64, ' ');
  content += server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  // Appending a string literal stops before its terminator, so the separator has to be added
  // explicitly.
  content.push_back('\0');
  content.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  return content;
}

// TLS fixes the PSS settings: the salt is as long as the digest, and MGF1 uses the same hash as
// the message. Must be called after the sign or verify init that creates pctx.
bool SetPss(EVP_PKEY_CTX* pctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
}

}  // namespace

// Gives the default scheme for a key, with SHA-256 for RSA and the curve's matching hash for EC.
// Zero means the key is null or of a type or curve not handled here.
uint16_t SchemeForKey(EVP_PKEY* key) {
  if (key == nullptr) return 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return kRsaPssRsaeSha256;
    case EVP_PKEY_RSA_PSS: return kRsaPssPssSha256;
    case EVP_PKEY_ED25519: return kEd25519;
    case EVP_PKEY_EC: {
      char curve[64] = {};
      size_t n = 0;
      if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &n) != 1) return 0;
      std::string_view c(curve);
      return c == "prime256v1" ? kEcdsaP256Sha256 : c == "secp384r1" ? kEcdsaP384Sha384
                                                  : c == "secp521r1" ? kEcdsaP521Sha512 : 0;
    }
  }
  return 0;
}

// Returns the first scheme that fits the key and that the peer accepts, or 0 if there is none. The
// order of preference is ours: for an RSA key and a peer listing SHA-512 before SHA-384, the
// SHA-384 scheme is chosen.
uint16_t PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& accepted) {
  uint16_t first = SchemeForKey(key);
  std::vector<uint16_t> candidates = {first};
  // An RSA key works with three hash sizes, so the single default widens to a list. EC and Ed25519
  // keys keep their one candidate.
  if (first == kRsaPssRsaeSha256) candidates = {kRsaPssRsaeSha256, kRsaPssRsaeSha384, kRsaPssRsaeSha512};
  if (first == kRsaPssPssSha256) candidates = {kRsaPssPssSha256, kRsaPssPssSha384, kRsaPssPssSha512};
  for (uint16_t c : candidates) {
    // The zero test keeps an unsupported key from matching a zero value in the peer's list.
    if (c != 0 && std::find(accepted.begin(), accepted.end(), c) != accepted.end()) return c;
  }
  return 0;
}

// Signs data exactly as given, with no TLS 1.3 prefix added. The scheme must be one SchemeParams
// knows and must match the key's type.
Result<Bytes> SignData(EVP_PKEY* key, uint16_t scheme, ByteView data) {
  const EVP_MD* md;
  bool pss;
  int want;
  // The order matters: want has no value until SchemeParams succeeds.
  if (key == nullptr || !SchemeParams(scheme, md, pss, want) || EVP_PKEY_get_base_id(key) != want) {
    return Error::New("tls: certificate key does not fit the signature scheme");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  Bytes sig;
  // With a null output, EVP_DigestSign only reports the largest size the signature can take, which
  // sizes the buffer. Padding has to be set before that.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1 && (!pss || SetPss(pctx, md)) &&
            EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    // The real signature can be shorter than the reported maximum, as DER-encoded ECDSA signatures
    // vary in length, so the buffer is trimmed.
    sig.resize(n);
  }
  // This also releases pctx, which belongs to ctx and must not be freed separately.
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: signing the handshake failed");
  return sig;
}

Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, ByteView hash, bool server) {
  // The temporary string lives until the end of this full expression, so the view stays valid
  // throughout SignData.
  return SignData(key, scheme, View(SignedContent(hash, server)));
}

// Checks a signature over data as passed in, without the TLS 1.3 prefix. An empty Error means
// success.
Error VerifySignature12(EVP_PKEY* key, uint16_t scheme, ByteView signature, ByteView data) {
  const EVP_MD* md = nullptr;
  int want = 0;
  bool pss = false;
  switch (scheme) {
    // The PKCS #1 schemes are handled only here. SchemeParams does not know them, so the TLS 1.3
    // check and SignData refuse them.
    case kRsaPkcs1Sha256: md = EVP_sha256(); want = EVP_PKEY_RSA; break;
    case kRsaPkcs1Sha384: md = EVP_sha384(); want = EVP_PKEY_RSA; break;
    case kRsaPkcs1Sha512: md = EVP_sha512(); want = EVP_PKEY_RSA; break;
    case kEcdsaP256Sha256: md = EVP_sha256(); want = EVP_PKEY_EC; break;  // any curve in TLS 1.2
    case kEcdsaP384Sha384: md = EVP_sha384(); want = EVP_PKEY_EC; break;
    case kEcdsaP521Sha512: md = EVP_sha512(); want = EVP_PKEY_EC; break;
    default:
      // The PSS schemes and Ed25519 mean the same in both versions, so they share the common
      // table.
      if (!SchemeParams(scheme, md, pss, want)) return Error::New("tls: certificate used with invalid signature algorithm");
  }
  if (key == nullptr || EVP_PKEY_get_base_id(key) != want) {
    return Error::New("tls: certificate used with invalid signature algorithm");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 && (!pss || SetPss(pctx, md));
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

// Rebuilds the content the peer should have signed from the transcript hash and its role, then
// verifies it. Passing the wrong value for server changes the label and makes a valid signature
// fail.
Error VerifyHandshakeSignature(EVP_PKEY* key, uint16_t scheme, ByteView signature, ByteView hash, bool server) {
  const EVP_MD* md;
  bool pss;
  int want;  // the key type the scheme needs
  if (!SchemeParams(scheme, md, pss, want)) return Error::New("tls: certificate used with invalid signature algorithm");
  if (key == nullptr || EVP_PKEY_get_base_id(key) != want) {
    return Error::New("tls: certificate used with invalid signature algorithm");
  }
  if (want == EVP_PKEY_EC) {
    // In TLS 1.3 an ECDSA scheme names the curve as well as the hash.
    char curve[64] = {};
    size_t n = 0;
    // The EC schemes use just three digests, so whatever is neither SHA-256 nor SHA-384 here is
    // SHA-512. A P-384 key presented with the P-256 scheme is therefore refused before any
    // signature check.
    const char* need = md == EVP_sha256() ? "prime256v1" : md == EVP_sha384() ? "secp384r1" : "secp521r1";
    if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &n) != 1 || std::string_view(curve) != need) {
      return Error::New("tls: certificate used with invalid signature algorithm");
    }
  }
  std::string content = SignedContent(hash, server);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 && (!pss || SetPss(pctx, md));
  // The one-shot call is required for Ed25519, which OpenSSL does not support through incremental
  // updates.
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(),
                              reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Errorf("tls: invalid signature by the %s certificate", server ? "server" : "client");
  return {};
}

}  // namespace core::tls::engine
