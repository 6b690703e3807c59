// The pieces of HTTP/3 framing the own code handles around nghttp3 0.8: the SETTINGS
// frame at the head of a control stream (read before nghttp3 sees it, and rewritten
// with extra entries after nghttp3 wrote it), and capsules (RFC 9297) over the DATA
// of a request stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/quic/packet.h"

namespace core::http3 {

using quic::Bytes;
using quic::ByteView;

// SETTINGS identifiers the glue knows by name.
inline constexpr uint64_t kSettingsQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingsMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingsQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingsEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingsH3Datagram = 0x33;

// HTTP/3 error codes (RFC 9114 section 8.1).
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr uint64_t kH3IdError = 0x108;
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3RequestIncomplete = 0x10d;
inline constexpr uint64_t kH3MessageError = 0x10e;
inline constexpr uint64_t kH3ConnectError = 0x10f;
inline constexpr uint64_t kH3VersionFallback = 0x110;
inline constexpr uint64_t kH3DatagramError = 0x33;

// A SETTINGS frame payload larger than this is refused (H3_EXCESSIVE_LOAD): the
// peek buffers the frame whole.
inline constexpr size_t kMaxSettingsPayload = 16 * 1024;

using SettingsList = std::vector<std::pair<uint64_t, uint64_t>>;

// The value of an identifier in a list, when present.
std::optional<uint64_t> SettingValue(const SettingsList& s, uint64_t id);

// Reads the head of a peer's control stream: the stream type (0x00) and its first
// frame, which must be SETTINGS. Nothing (and no error) while `head` holds less than
// that; the settings and the bytes they took once whole. Errors carry the HTTP/3
// code to close the connection with (H3_MISSING_SETTINGS when the first frame is
// another, H3_SETTINGS_ERROR for a malformed or repeated entry or a reserved HTTP/2
// identifier, H3_EXCESSIVE_LOAD past kMaxSettingsPayload).
struct PeekedSettings {
  SettingsList entries;
  size_t consumed = 0;
};
struct SettingsError {
  uint64_t code;
  std::string text;
};
std::optional<PeekedSettings> PeekControlSettings(ByteView head, SettingsError* err);

// Rewrites the first bytes nghttp3 writes on its own control stream (the stream type
// and its SETTINGS frame, possibly followed by more frames) with `extra` entries:
// each replaces an entry of the same identifier or is appended. `out` gets the new
// bytes; the return is how many bytes of `written` the rewritten part stands for
// (the whole, when `written` holds the complete frame), or nothing when `written`
// does not start with a whole SETTINGS frame on a control stream.
std::optional<size_t> RewriteControlSettings(ByteView written, const SettingsList& extra, Bytes& out);

// Capsules (RFC 9297): type, length, value, over a request stream's DATA.
inline constexpr uint64_t kCapsuleDatagram = 0x00;
// The largest capsule value a reader takes; a longer one is refused before anything
// is allocated for it.
inline constexpr uint64_t kMaxCapsuleValue = 65535;

struct Capsule {
  uint64_t type = 0;
  Bytes value;
};

void AppendCapsule(Bytes& out, uint64_t type, ByteView value);

// Splits a byte stream into capsules as it arrives.
class CapsuleReader {
 public:
  explicit CapsuleReader(uint64_t maxValue = kMaxCapsuleValue) : max_(maxValue) {}
  // Adds stream bytes; a capsule over the cap fails at once ("capsule of N bytes
  // exceeds the limit of M"), and every call after it fails the same way.
  Error Feed(ByteView data);
  // The next whole capsule, when there is one.
  std::optional<Capsule> Next();
  // Bytes of a capsule begun but not yet whole (a stream that ends with some is
  // truncated).
  size_t Pending() const { return buf_.size() - off_; }

 private:
  Error Check();
  uint64_t max_;
  Bytes buf_;
  size_t off_ = 0;
  Error err_;
};

}  // namespace core::http3
