// QUIC frames (RFC 9000 section 19, RFC 9221 datagrams) and transport parameters
// (section 18): parsed with every length bounded, written back exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/common/quic/packet.h"

namespace core::quic {

// Transport error codes (RFC 9000 section 20.1).
enum class TransportErrorCode : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIDLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // + the TLS alert
};
// "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x131", ...
std::string TransportErrorName(uint64_t code);

enum class FrameType : uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckECN = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStream = 0x08,  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionID = 0x18,
  kRetireConnectionID = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kConnectionClose = 0x1c,
  kConnectionCloseApp = 0x1d,
  kHandshakeDone = 0x1e,
  kDatagram = 0x30,
  kDatagramLen = 0x31,
};

// The most ACK ranges kept of one frame; more is a FRAME_ENCODING_ERROR.
inline constexpr size_t kMaxAckRanges = 256;

struct AckRange {
  uint64_t Smallest = 0, Largest = 0;
};

// One frame; which fields count depends on Type. Data views point into the payload it
// was parsed from.
struct Frame {
  FrameType Type = FrameType::kPadding;
  uint64_t StreamID = 0;
  uint64_t Offset = 0;      // STREAM, CRYPTO
  uint64_t Code = 0;        // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE
  uint64_t Value = 0;       // MAX_*, *_BLOCKED; RESET_STREAM's final size; sequence numbers
  uint64_t RetirePriorTo = 0;
  uint64_t FrameTypeField = 0;  // CONNECTION_CLOSE (transport)
  uint64_t AckDelay = 0;
  std::array<uint64_t, 3> ECN{};  // ECT0, ECT1, CE
  bool Fin = false;
  ByteView Data;  // STREAM, CRYPTO, NEW_TOKEN, reason, DATAGRAM
  std::vector<AckRange> Ranges;  // ACK: largest first, disjoint, descending
  ConnectionID CID;
  std::array<uint8_t, 16> ResetToken{};
  std::array<uint8_t, 8> PathData{};
};

// Parses the frame at `off` (advanced past it). The error text names the problem;
// every failure is a FRAME_ENCODING_ERROR unless the caller knows better.
Result<Frame> ParseFrame(ByteView payload, size_t& off);
// The same into `f`, whose ACK ranges' storage is reused: no allocation per ACK frame
// once it has grown.
Error ParseFrame(ByteView payload, size_t& off, Frame& f);
// Appends `f` in its shortest form (STREAM and DATAGRAM with their length).
void AppendFrame(Bytes& out, const Frame& f);
// The bytes a STREAM frame header takes for these fields (with length).
size_t StreamFrameOverhead(uint64_t id, uint64_t offset, size_t len);
// Whether frames of this type make a packet ack-eliciting.
bool AckEliciting(FrameType t);

// Transport parameters of one side.
struct TransportParameters {
  std::optional<ConnectionID> OriginalDestinationConnectionID;  // server only
  uint64_t MaxIdleTimeoutMs = 0;
  std::optional<std::array<uint8_t, 16>> StatelessResetToken;  // server only
  uint64_t MaxUDPPayloadSize = 65527;
  uint64_t InitialMaxData = 0;
  uint64_t InitialMaxStreamDataBidiLocal = 0;
  uint64_t InitialMaxStreamDataBidiRemote = 0;
  uint64_t InitialMaxStreamDataUni = 0;
  uint64_t InitialMaxStreamsBidi = 0;
  uint64_t InitialMaxStreamsUni = 0;
  uint64_t AckDelayExponent = 3;
  uint64_t MaxAckDelayMs = 25;
  bool DisableActiveMigration = false;
  uint64_t ActiveConnectionIDLimit = 2;
  std::optional<ConnectionID> InitialSourceConnectionID;
  std::optional<ConnectionID> RetrySourceConnectionID;  // server only
  uint64_t MaxDatagramFrameSize = 0;                     // 0: no datagrams
};
Bytes EncodeTransportParameters(const TransportParameters& p);
// Parses the parameters the peer sent; `fromServer` allows the server-only ones.
// Errors are TRANSPORT_PARAMETER_ERROR.
Result<TransportParameters> ParseTransportParameters(ByteView b, bool fromServer);

}  // namespace core::quic
