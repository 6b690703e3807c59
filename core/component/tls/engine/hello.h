// ClientHello messages built from a ClientHelloSpec: the versions, suites, compression
// methods and extensions in the order it lists, each extension a fixed body or one the
// builder generates from the connection's settings (server name, ALPN, key shares,
// supported versions). The message built is exactly the one sent and hashed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/crypto.h"

namespace core::tls::engine {

// Extension types (IANA values).
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtECPointFormats = 11;
inline constexpr uint16_t kExtALPN = 16;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtSessionTicket = 35;
inline constexpr uint16_t kExtRecordSizeLimit = 28;
// ALPS, application_settings: the codepoint before Chrome 131 and the one after.
inline constexpr uint16_t kExtApplicationSettings = 17513;
inline constexpr uint16_t kExtApplicationSettingsNew = 17613;
inline constexpr uint16_t kExtRenegotiationInfo = 0xff01;
inline constexpr uint16_t kExtPreSharedKey = 41;
inline constexpr uint16_t kExtEarlyData = 42;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtPskKeyExchangeModes = 45;
inline constexpr uint16_t kExtKeyShare = 51;

// Signature schemes (IANA values).
inline constexpr uint16_t kEcdsaP256Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaP384Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaP521Sha512 = 0x0603;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;

// One extension of a spec. A generated one takes its body from the settings at
// build time; a fixed one is sent as written.
struct HelloExtension {
  // kGrease: an extension of a GREASE type (the first such extension of a hello and
  // the second get different values) with the fixed body. kPadding: the padding
  // extension, sized so that a hello of 256 to 511 bytes grows to 512.
  enum class Kind { kFixed, kServerName, kALPN, kKeyShare, kSupportedVersions, kSupportedGroups, kGrease, kPadding };
  uint16_t Type = 0;
  Kind Source = Kind::kFixed;
  Bytes Body;  // for kFixed

  static HelloExtension Fixed(uint16_t type, Bytes body) { return {type, Kind::kFixed, std::move(body)}; }
  static HelloExtension Generated(uint16_t type, Kind kind) { return {type, kind, {}}; }
};

// GREASE values (0x0a0a, 0x1a1a, ... 0xfafa). In a spec's suites, groups, key-share
// groups and versions a GREASE value marks a slot that gets the hello's value of its
// kind, drawn per hello: one for the suites, one for the groups (key_share uses the
// same), one for the versions, two different ones for extensions.
inline constexpr uint16_t kGrease = 0x0a0a;
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// What a ClientHello holds, in the order it goes on the wire.
struct ClientHelloSpec {
  uint16_t LegacyVersion = ca::kVersionTLS12;
  std::vector<uint16_t> CipherSuites;
  Bytes CompressionMethods = {0};
  std::vector<HelloExtension> Extensions;
  // The groups to offer (supported_groups) and those that get a key share, in order.
  std::vector<uint16_t> Groups;
  std::vector<uint16_t> KeyShareGroups;
  std::vector<uint16_t> SupportedVersions = {ca::kVersionTLS13};
  // The 32-byte legacy session id (empty: none). A non-empty one turns on the
  // middlebox-compatible change_cipher_spec before the client's second flight.
  bool SessionID = true;
  // Sends the extensions in a fresh random order each time; GREASE, padding and
  // pre_shared_key extensions keep their places.
  bool ShuffleExtensions = false;
};

// The plain client of a TLS configuration: the TLS 1.3 and 1.2 suites its versions
// allow (ECDHE with an AEAD for 1.2), an X25519 share, and the extensions the two
// handshakes need (extended master secret and an empty renegotiation_info for 1.2).
ClientHelloSpec DefaultClientHelloSpec(const ca::TLSConfig& config);

// A ClientHello as built: the whole handshake message (header included), the key
// shares whose public halves it carries, and what the server's answer is checked
// against.
struct BuiltHello {
  // The GREASE values drawn: suite, group, version, first and second extension.
  std::array<uint16_t, 5> Grease{};
  Bytes Message;
  Bytes Random;
  Bytes SessionID;
  std::vector<KeySharePtr> Shares;
  std::vector<uint16_t> CipherSuites;
};

// What a second ClientHello, the answer to a HelloRetryRequest, carries over from the
// first and adds: the same random and session id, a key share of the group the server
// chose only (0: the ClientHelloSpec's shares again), and the server's cookie (sent before
// pre_shared_key, which stays last).
struct HelloRetry {
  Bytes SessionID;
  uint16_t Group = 0;
  Bytes Cookie;
  std::array<uint16_t, 5> Grease{};  // the first hello's, kept
};

// Builds the message of `spec` for `config`. The server name is sent unless it is
// empty or an IP address. `random` (32 bytes) is drawn when empty.
Result<BuiltHello> BuildClientHello(const ClientHelloSpec& spec, const ca::TLSConfig& config, Bytes random = {},
                                    const HelloRetry* retry = nullptr);

// Reads big-endian fields of a message and length-prefixed vectors; every read
// checks what is left, and a failed read leaves the reader failed.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U24(uint32_t& v);
  bool Take(size_t n, ByteView& out);
  // A vector with an n-byte length prefix (n = 1, 2 or 3).
  bool Vec(int lenBytes, ByteView& out);
  bool Empty() const { return b_.empty(); }
  size_t Left() const { return b_.size(); }

 private:
  ByteView b_;
};

// Writes the same fields; Open/Close frame a length-prefixed vector.
class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void Put(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  // Starts a vector with an n-byte length; Close fills it in.
  size_t Open(int lenBytes);
  void Close(size_t mark);
  Bytes& Data() { return b_; }

 private:
  Bytes b_;
  std::vector<int> widths_;
};

}  // namespace core::tls::engine
