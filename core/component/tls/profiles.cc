// The ClientHellos of the named profiles. "chrome" and "firefox" (and so "firefox120",
// the same identity) are those of Debian's chromium and firefox-esr as captured by
// `tlsprobe capture`; the others follow their browsers' published hellos.
#include <string>

#include "core/component/tls/profiles.h"

namespace core::tls::profiles {
namespace {
using engine::HelloExtension;
using engine::kGrease;
using K = HelloExtension::Kind;
using Bytes = engine::Bytes;

constexpr uint16_t kX25519 = 0x001d, kP256 = 0x0017, kP384 = 0x0018, kP521 = 0x0019;
// Both are hybrids of X25519 with a post-quantum KEM. Chrome() and Firefox() use the first,
// Chrome115PQ() the draft one.
constexpr uint16_t kMLKEM = 0x11ec, kKyberDraft = 0x6399;

// Encodes a list of 16-bit values, big-endian, behind its length in bytes. {0x0403, 0x0503} gives
// 00 04 04 03 05 03; with lenBytes 1, {2} gives 02 00 02. The one-byte form holds at most 127
// values, as 254 bytes is the largest even length that fits.
Bytes U16List(std::initializer_list<uint16_t> v, int lenBytes = 2) {
  Bytes b;
  size_t n = v.size() * 2;
  if (lenBytes == 2) b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  for (uint16_t x : v) {
    b.push_back(static_cast<uint8_t>(x >> 8));
    b.push_back(static_cast<uint8_t>(x));
  }
  return b;
}

// A fixed extension has its whole body here. A generated one names only its kind, because the body
// depends on the connection or on other parts of the spec, such as the server name or the groups.
HelloExtension Fixed(uint16_t type, Bytes body) { return HelloExtension::Fixed(type, std::move(body)); }
HelloExtension Gen(uint16_t type, K kind) { return HelloExtension::Generated(type, kind); }

HelloExtension Sni() { return Gen(0, K::kServerName); }
// Extended master secret is a bare flag, so the body is empty.
HelloExtension Ems() { return Fixed(23, {}); }
// The zero is the length of the renegotiation data, which is empty in a first handshake.
HelloExtension Reneg() { return Fixed(0xff01, {0}); }
HelloExtension Groups() { return Gen(10, K::kSupportedGroups); }
// One point format, the uncompressed one.
HelloExtension Points() { return Fixed(11, {1, 0}); }
// An empty ticket says that tickets are supported and none is being offered.
HelloExtension Ticket() { return Fixed(35, {}); }
HelloExtension Alpn() { return Gen(16, K::kALPN); }
// Type 1 asks for an OCSP response; the two zero lengths after it are an empty responder list and
// empty request extensions.
HelloExtension Status() { return Fixed(5, {1, 0, 0, 0, 0}); }
HelloExtension Sct() { return Fixed(18, {}); }
HelloExtension Shares() { return Gen(51, K::kKeyShare); }
// One mode, 1: a PSK together with a fresh key exchange.
HelloExtension PskModes() { return Fixed(45, {1, 1}); }
HelloExtension Versions() { return Gen(43, K::kSupportedVersions); }
HelloExtension Sigs(std::initializer_list<uint16_t> v) { return Fixed(13, U16List(v)); }
// compress_certificate: 1 zlib, 2 brotli, 3 zstd.
HelloExtension Compress(std::initializer_list<uint16_t> algs) { return Fixed(27, U16List(algs, 1)); }
// application_settings offering h2 (17513 before Chrome 131, 17613 after).
HelloExtension Alps(uint16_t type) { return Fixed(type, {0, 3, 2, 'h', '2'}); }
// The two GREASE extensions differ in their bodies, none for the first and one zero byte for the
// last. Both have type 0 here, the number of server_name, so code that looks an extension up by
// type must mind the kind as well.
HelloExtension GreaseFirst() { return HelloExtension{0, K::kGrease, {}}; }
HelloExtension GreaseLast() { return HelloExtension{0, K::kGrease, {0}}; }
// Generated, because the length of padding depends on the size of the rest of the hello.
HelloExtension Padding() { return Gen(21, K::kPadding); }
// 0x4001 is 16385, the largest TLS 1.3 record content of 16384 bytes plus the byte for the content
// type.
HelloExtension RecordSizeLimit() { return Fixed(28, {0x40, 0x01}); }
HelloExtension Delegated() { return Fixed(34, U16List({0x0403, 0x0503, 0x0603, 0x0203})); }
// A GREASE ECH extension; its body is drawn per hello (see EchGrease).
HelloExtension Ech() { return Fixed(kExtEncryptedClientHello, {}); }

// The trust-anchor ids Chromium sends (0xca34), as captured.
Bytes TrustAnchors() {
  static const char* kHex =
      "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df13021408839a"
      "648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c0883"
      "9a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d679090604d679090704d679"
      "090804d679090a04d679090b04d679090c04d679090d04d679090f";
  Bytes b;
  std::string h(kHex);
  // Two hex digits make one byte, so "ff" makes 255. The body already includes its own length
  // prefix and goes to Fixed as it is. The bound i + 1 keeps substr from starting a pair on a
  // single last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// ChromeLike() and Chrome() both copy this list, so an edit here moves the fingerprint of every
// profile built on either. These vectors are filled at start-up, so no profile may be built from a
// static initializer in another source file.
const std::vector<uint16_t> kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// An initializer_list only points at its array. This one is a namespace-scope variable, so the
// array lives as long as the program and the list may be passed by value.
const std::initializer_list<uint16_t> kChromeSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::string> kH2 = {"h2", "http/1.1"};

// The Chrome hellos from 100 to 120: GREASE around, brotli, ALPS 17513.
Profile ChromeLike(bool shuffle, bool padding, bool ech, std::vector<uint16_t> pq) {
  // The flags only add to one common base: padding and ech add an extension, pq adds groups, and
  // shuffle sets a mark. The callers below then change the result where their profile differs.
  Profile p;
  auto& s = p.Spec;
  s.CipherSuites = kChromeSuites;
  s.Groups = {kGrease};
  s.KeyShareGroups = {kGrease};
  // Each extra group goes into both lists, after GREASE and before X25519. With {kKyberDraft} the
  // groups become GREASE, 0x6399, X25519, P-256, P-384 and the shares GREASE, 0x6399, X25519.
  for (uint16_t g : pq) {
    s.Groups.push_back(g);
    s.KeyShareGroups.push_back(g);
  }
  s.Groups.insert(s.Groups.end(), {kX25519, kP256, kP384});
  s.KeyShareGroups.push_back(kX25519);
  s.SupportedVersions = {kGrease, 0x0304, 0x0303};
  s.Extensions = {GreaseFirst(), Sni(),   Ems(),    Reneg(),    Groups(),         Points(),     Ticket(),
                  Alpn(),        Status(), Sigs(kChromeSigs), Sct(), Shares(), PskModes(), Versions(),
                  Compress({2}), Alps(17513)};
  // The order of these three steps is the order on the wire when shuffle is off: ECH stays ahead
  // of the closing GREASE, and padding comes after everything.
  if (ech) s.Extensions.push_back(Ech());
  s.Extensions.push_back(GreaseLast());
  if (padding) s.Extensions.push_back(Padding());
  s.ShuffleExtensions = shuffle;
  p.ALPN = kH2;
  return p;
}

}  // namespace

Profile Chrome() {
  // Chromium 156.0.8078.149 (Debian), captured on loopback.
  Profile p;
  auto& s = p.Spec;
  s.CipherSuites = kChromeSuites;
  s.Groups = {kGrease, kMLKEM, kX25519, kP256, kP384};
  // Two real shares, hybrid and plain X25519. When the hybrid is removed for a server without it,
  // the plain one still allows a handshake without a retry.
  s.KeyShareGroups = {kGrease, kMLKEM, kX25519};
  s.SupportedVersions = {kGrease, 0x0304, 0x0303};
  s.Extensions = {GreaseFirst(),
                  Ems(),
                  Groups(),
                  PskModes(),
                  Sni(),
                  Reneg(),
                  Sct(),
                  Points(),
                  Ech(),
                  Versions(),
                  Ticket(),
                  Status(),
                  // A GREASE scheme first, then ML-DSA-44/65/87 and the classic ones.
                  Sigs({kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                        0x0601}),
                  Alpn(),
                  Compress({2}),
                  Shares(),
                  Alps(17613),
                  Fixed(0xca34, TrustAnchors()),
                  GreaseLast()};
  // With this set, the order listed above is not what identifies the profile, so the tests pin it
  // by JA4 and not by JA3.
  s.ShuffleExtensions = true;
  p.ALPN = kH2;
  return p;
}

Profile Firefox() {
  // Firefox 153.9.0esr (Debian), captured on loopback.
  Profile p;
  auto& s = p.Spec;
  // Order matters here, as nothing in this profile is shuffled: 0x1303 stands before 0x1302, and
  // the JA3 text in the test spells out that same sequence.
  s.CipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                    0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // 0x0100 and 0x0101 are finite-field groups. Like P-384 and P-521 they are offered without a
  // share, so a server choosing one has to ask for a second hello.
  s.Groups = {kMLKEM, kX25519, kP256, kP384, kP521, 0x0100, 0x0101};
  s.KeyShareGroups = {kMLKEM, kX25519, kP256};
  s.SupportedVersions = {0x0304, 0x0303};
  s.Extensions = {Sni(),    Ems(),      Reneg(),    Groups(), Points(), Ticket(), Alpn(), Status(), Delegated(),
                  Sct(),    Shares(),   Versions(),
                  Sigs({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                  PskModes(), RecordSizeLimit(), Compress({1, 2, 3}), Ech()};
  p.ALPN = kH2;
  p.EchPayloadLengths = {239};
  // Firefox draws the AEAD of its GREASE ECH: AES-128-GCM and ChaCha20-Poly1305 both
  // came from the same installed browser on the same machine.
  p.EchAeads = {0x0001, 0x0003};
  return p;
}

// The arguments are shuffle, padding, ech and the extra groups: shuffled, unpadded, with ECH, and
// no post-quantum group.
Profile Chrome120() { return ChromeLike(true, false, true, {}); }
Profile Chrome100PSK() {
  Profile p = ChromeLike(false, true, false, {});
  // PSK is a mark on the profile. No pre_shared_key entry is added to the extension list, whose
  // last entry here is still the padding.
  p.PSK = true;
  return p;
}
Profile Chrome106Shuffle() { return ChromeLike(true, true, false, {}); }
Profile Chrome114PaddingPSKShuffle() {
  // The same spec as Chrome106Shuffle(); only the PSK mark sets the two apart.
  Profile p = ChromeLike(true, true, false, {});
  p.PSK = true;
  return p;
}
Profile Chrome115PQ() { return ChromeLike(true, false, false, {kKyberDraft}); }
Profile Chrome115PQPSK() {
  // Built on Chrome115PQ(), so a change to that one carries over.
  Profile p = Chrome115PQ();
  p.PSK = true;
  return p;
}

Profile Edge85() {
  Profile p = ChromeLike(false, true, false, {});
  // Replaces the base list to add TLS 1.1 and 1.0 after 1.3 and 1.2.
  p.Spec.SupportedVersions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  // Removal goes by type number, so 17513 must stay equal to what ChromeLike() passes to Alps();
  // otherwise nothing is erased and the extension goes out.
  std::erase_if(p.Spec.Extensions, [](const HelloExtension& e) { return e.Type == 17513; });
  return p;
}

Profile QQ11() {
  // The base unchanged, and so the spec of Chrome100PSK() without its PSK mark.
  Profile p = ChromeLike(false, true, false, {});
  return p;
}

Profile Browser360() {
  Profile p = ChromeLike(false, true, false, {});
  // The 3DES suite goes to the end, after 0x0035. p has its own copy of the suites, so the shared
  // list stays as it is.
  p.Spec.CipherSuites.push_back(0x000a);
  p.Spec.SupportedVersions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  // Besides application_settings this drops compress_certificate (27), leaving two extensions
  // fewer than the base.
  std::erase_if(p.Spec.Extensions, [](const HelloExtension& e) { return e.Type == 17513 || e.Type == 27; });
  return p;
}

Profile Safari16() {
  Profile p;
  auto& s = p.Spec;
  // GREASE and 20 real suites, ordered by preference, with the three 3DES ones last.
  s.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.Groups = {kGrease, kX25519, kP256, kP384, kP521};
  s.KeyShareGroups = {kGrease, kX25519};
  s.SupportedVersions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  // No session ticket and no application_settings here, and zlib instead of brotli. U16List does
  // not merge duplicates: 0x0805 stands twice and both are sent, so the scheme list has 11 entries
  // and a length of 22.
  s.Extensions = {GreaseFirst(), Sni(), Ems(), Reneg(), Groups(), Points(), Alpn(), Status(),
                  Sigs({0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                  Sct(), Shares(), PskModes(), Versions(), Compress({1}), GreaseLast(), Padding()};
  p.ALPN = kH2;
  return p;
}

Profile IOS14() {
  // Starts from Safari16(), so groups, shares, versions and signature schemes follow any edit made
  // there.
  Profile p = Safari16();
  // Safari16()'s suites plus six CBC ones with SHA-256 or SHA-384, which makes 27 entries instead
  // of 21.
  p.Spec.CipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                         0xc024,  0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c,
                         0x003d,  0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  std::erase_if(p.Spec.Extensions, [](const HelloExtension& e) { return e.Type == 27; });
  return p;
}

Profile Android11() {
  Profile p;
  auto& s = p.Spec;
  // No GREASE in any list of this profile and no shuffling, so its hellos keep one JA3.
  s.CipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                    0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.Groups = {kX25519, kP256, kP384};
  // A single share; a server that wants P-256 or P-384 must ask for another hello.
  s.KeyShareGroups = {kX25519};
  s.SupportedVersions = {0x0304, 0x0303};
  // The schemes are those of kChromeSigs with 0x0201 added at the end. Padding stays last, after
  // all it has to make up for.
  s.Extensions = {Sni(),    Ems(),      Reneg(),    Groups(),  Points(),
                  Ticket(), Alpn(),     Status(),   Sigs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                                                         0x0601, 0x0201}),
                  Shares(), PskModes(), Versions(), Padding()};
  p.ALPN = kH2;
  return p;
}

}  // namespace core::tls::profiles
