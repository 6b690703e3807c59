// QUIC version 1 packets (RFC 9000 section 17, RFC 9001 section 5): variable-length
// integers, packet numbers, long and short headers, the Initial secrets, and packet
// and header protection with one prepared libcrypto context per key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::tls::engine {
struct Suite;
}

namespace core::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr size_t kMaxConnectionIDLen = 20;
inline constexpr size_t kMinInitialDatagram = 1200;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Variable-length integers (RFC 9000 section 16).
size_t VarintLen(uint64_t v);
void PutVarint(Bytes& out, uint64_t v);
// Reads one at `off` (advanced); false when the buffer ends first.
bool GetVarint(ByteView b, size_t& off, uint64_t& v);

// The full packet number nearest to the one expected after `largest` whose low
// `bits` bits are `truncated` (RFC 9000 appendix A.3).
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, int bits);
// Bytes (1..4) to send `pn` with when the peer acknowledged up to `largestAcked`
// (-1: nothing yet).
int PacketNumberLength(uint64_t pn, int64_t largestAcked);

enum class PacketType : uint8_t { kInitial = 0, kZeroRTT = 1, kHandshake = 2, kRetry = 3, kOneRTT = 4,
                                  kVersionNegotiation = 5 };

struct ConnectionID {
  std::array<uint8_t, kMaxConnectionIDLen> b{};
  uint8_t len = 0;
  ConnectionID() = default;
  explicit ConnectionID(ByteView v);
  ByteView View() const { return {b.data(), len}; }
  bool operator==(const ConnectionID& o) const;
};

// The fields of a packet that protection leaves readable.
struct Header {
  PacketType Type = PacketType::kOneRTT;
  uint32_t Version = 0;
  ConnectionID DCID, SCID;
  Bytes Token;                // Initial; Retry's token
  size_t PnOffset = 0;        // where the protected packet number starts
  size_t PacketLen = 0;       // the whole packet: coalesced packets follow it
};

// Parses the header of the packet that starts `datagram`; short headers carry a
// destination connection ID of `shortDCIDLen` bytes. The Length of a long header is
// checked against what is left.
Result<Header> ParseHeader(ByteView datagram, size_t shortDCIDLen);

// The keys of one direction of one encryption level: the AEAD and the header
// protection, each a context prepared once. Not safe for concurrent use.
class PacketKey {
 public:
  enum class Cipher { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
  // The key, IV and header key that "quic key", "quic iv" and "quic hp" derive from
  // `secret` under `suite` (a TLS 1.3 suite).
  static Result<std::unique_ptr<PacketKey>> FromSecret(const tls::engine::Suite& suite, ByteView secret);
  static Result<std::unique_ptr<PacketKey>> FromKeys(Cipher cipher, ByteView key, ByteView iv, ByteView hp);
  // The key of the next generation (a key update, RFC 9001 section 6): key and IV from
  // `nextSecret`, the header key kept, since a key update never changes it.
  Result<std::unique_ptr<PacketKey>> Updated(const tls::engine::Suite& suite, ByteView nextSecret) const;
  ~PacketKey();
  PacketKey(const PacketKey&) = delete;
  PacketKey& operator=(const PacketKey&) = delete;

  Cipher Kind() const { return cipher_; }
  // Seals `payload` in place for packet number `pn` under the additional data
  // `header`; the 16-byte tag goes to `tag`.
  Error Seal(uint64_t pn, ByteView header, std::span<uint8_t> payload, uint8_t* tag);
  // The same from `in` to `out` (in.size() bytes; the two may be the same place).
  Error SealTo(uint64_t pn, ByteView header, ByteView in, uint8_t* out, uint8_t* tag);
  // Opens in place; false when the tag does not match.
  bool Open(uint64_t pn, ByteView header, std::span<uint8_t> payload, const uint8_t* tag);
  // The five mask bytes for the 16-byte `sample`.
  std::array<uint8_t, 5> Mask(const uint8_t* sample);

 private:
  PacketKey() = default;
  void Nonce(uint64_t pn, uint8_t* out) const;
  Cipher cipher_ = Cipher::kAes128Gcm;
  std::array<uint8_t, 12> iv_{};
  Bytes hpKey_;
  struct Ctx;
  Ctx* seal_ = nullptr;
  Ctx* open_ = nullptr;
  Ctx* hp_ = nullptr;
};

// The Initial secrets of version 1 for the client's first destination connection ID.
struct InitialSecrets {
  Bytes Client, Server;
};
InitialSecrets DeriveInitialSecrets(ByteView dcid);
// The suite of Initial packets (TLS_AES_128_GCM_SHA256).
const tls::engine::Suite& InitialSuite();
// The next generation of a 1-RTT secret ("quic ku").
Bytes NextSecret(const tls::engine::Suite& suite, ByteView secret);

// Protects one packet: `header` is its unprotected header up to and including the
// `pnLen`-byte packet number (a long header's Length already counting the number, the
// payload and the tag), `payload` the frames. Appends the packet to `out`. The payload
// must give a sample: the number and the payload together are at least 4 bytes.
Error Protect(Bytes& out, ByteView header, int pnLen, uint64_t pn, ByteView payload, PacketKey& key);

// Removes the header protection and opens the packet `pkt` (exactly Header.PacketLen
// bytes, modified in place) whose parsed header is `h`; `largest` is the largest
// packet number received at that level. Fails (drop the packet) when it does not
// authenticate or its reserved bits are set.
struct Opened {
  uint64_t PacketNumber = 0;
  uint8_t FirstByte = 0;         // unprotected
  std::span<uint8_t> Payload;    // the frames, within pkt
};
Result<Opened> Unprotect(std::span<uint8_t> pkt, const Header& h, uint64_t largest, PacketKey& key);
// Header protection alone (for the 1-RTT key phase check before choosing a key):
// unmasks the first byte and the packet number of `pkt` in place, giving them.
struct Unmasked {
  uint8_t FirstByte = 0;
  uint64_t Truncated = 0;
  int PnLen = 0;
};
Result<Unmasked> RemoveHeaderProtection(std::span<uint8_t> pkt, const Header& h, PacketKey& key);
Result<Opened> OpenUnmasked(std::span<uint8_t> pkt, const Header& h, const Unmasked& u, uint64_t largest,
                            PacketKey& key);

// Writes the header of a long packet of `type` (Initial, 0-RTT or Handshake) with a
// `pnLen`-byte number `pn` and room for `payloadLen` bytes of frames and the tag.
void LongHeader(Bytes& out, PacketType type, const ConnectionID& dcid, const ConnectionID& scid, ByteView token,
                int pnLen, uint64_t pn, size_t payloadLen);
void ShortHeader(Bytes& out, const ConnectionID& dcid, bool keyPhase, int pnLen, uint64_t pn);

// A Version Negotiation packet answering a client's `dcid` and `scid`, offering version 1.
Bytes VersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid);
// The stateless reset token of connection ID `cid` under a static `key`: the first 16
// bytes of HMAC-SHA256(key, cid). Servers that share the key can reset each other's
// connections (RFC 9000 section 10.3).
std::array<uint8_t, 16> StatelessResetToken(ByteView key, ByteView cid);
// A stateless reset answering a short-header datagram of `received` bytes for `cid`:
// shorter than what came (so two endpoints cannot reset each other for ever), at
// least 21 bytes, random but for the fixed bit and the trailing token. Empty when
// `received` is too small to answer.
Bytes StatelessReset(ByteView key, ByteView cid, size_t received);

// The integrity tag of a Retry packet (RFC 9001 section 5.8) whose bytes before the
// tag are `retryWithoutTag`, answering a client whose first destination ID was `odcid`.
std::array<uint8_t, 16> RetryIntegrityTag(ByteView odcid, ByteView retryWithoutTag);

// A long header of a version other than 1 (and not a Version Negotiation packet), read
// by the version-independent layout: its version and both connection IDs. Fails on
// anything else, and on IDs over 20 bytes (which no answer can echo).
Result<Header> ParseUnsupportedVersion(ByteView datagram);
// The versions a Version Negotiation packet offers (`h` its parsed header); fails when
// the list is empty or not whole.
Result<std::vector<uint32_t>> OfferedVersions(ByteView packet, const Header& h);

}  // namespace core::quic
