/*
 * Translates between bytes and the Frame and TransportParameters structs, in both directions.
 * Parsing runs through a small cursor, In, whose failure flag sticks, so ParseFrame can read
 * several fields in a row and test once before it trusts them; AppendFrame writes the same layouts
 * back. Parsed frame data is a view into the payload, which must outlive the frame. Transport
 * parameters are a list of id, length and value: the encoder leaves out several values that equal
 * their defaults, and the parser starts from those same defaults, so both sides depend on the
 * initial values in the struct.
 */
#include "core/common/quic/wire.h"

#include <cstring>
#include <string>

namespace core::quic {

std::string TransportErrorName(uint64_t code) {
  static const char* names[] = {"NO_ERROR",
                                "INTERNAL_ERROR",
                                "CONNECTION_REFUSED",
                                "FLOW_CONTROL_ERROR",
                                "STREAM_LIMIT_ERROR",
                                "STREAM_STATE_ERROR",
                                "FINAL_SIZE_ERROR",
                                "FRAME_ENCODING_ERROR",
                                "TRANSPORT_PARAMETER_ERROR",
                                "CONNECTION_ID_LIMIT_ERROR",
                                "PROTOCOL_VIOLATION",
                                "INVALID_TOKEN",
                                "APPLICATION_ERROR",
                                "CRYPTO_BUFFER_EXCEEDED",
                                "KEY_UPDATE_ERROR",
                                "AEAD_LIMIT_REACHED",
                                "NO_VIABLE_PATH"};
  // The table is indexed by the code itself, so its order must follow the numbering, with 0x10 as
  // the last entry.
  if (code <= 0x10) return names[code];
  char buf[40];
  // The low byte is the TLS alert: 0x131 is alert 0x31 and prints as "CRYPTO_ERROR 0x131".
  if (code >= 0x100 && code <= 0x1ff) {
    std::snprintf(buf, sizeof buf, "CRYPTO_ERROR %#x", static_cast<unsigned>(code));
  } else {
    // The longest result is 20 characters of text, "0x" and 16 digits, 39 bytes with the
    // terminator, which fits buf.
    std::snprintf(buf, sizeof buf, "unknown error code: %#llx", static_cast<unsigned long long>(code));
  }
  return buf;
}

// Lists the exceptions, so a type not named here, an unknown one included, counts as
// ack-eliciting.
bool AckEliciting(FrameType t) {
  return t != FrameType::kPadding && t != FrameType::kAck && t != FrameType::kAckECN &&
         t != FrameType::kConnectionClose && t != FrameType::kConnectionCloseApp;
}

namespace {

// A cursor over b that moves the caller's own offset. After the first failure, V gives 0 and Take
// an empty view, and neither moves further.
struct In {
  ByteView b;
  size_t& off;
  bool ok = true;
  uint64_t V() {
    uint64_t v = 0;
    if (ok && !GetVarint(b, off, v)) ok = false;
    return ok ? v : 0;
  }
  ByteView Take(uint64_t n) {
    // Compared with the remaining bytes instead of adding n to off, because a huge length from the
    // wire could wrap the sum. This needs off to be within b on entry.
    if (!ok || n > b.size() - off) {
      ok = false;
      return {};
    }
    ByteView v = b.subspan(off, n);
    off += n;
    return v;
  }
};

}  // namespace

// On an error, off may stand in the middle of the frame and f may be partly filled, so neither is
// fit for going on with the payload.
Error ParseFrame(ByteView b, size_t& off, Frame& f) {
  In in{b, off};
  // A fresh frame that keeps the capacity of the last one's ACK ranges.
  std::vector<AckRange> ranges = std::move(f.Ranges);
  ranges.clear();
  f = Frame{};
  f.Ranges = std::move(ranges);
  uint64_t type = in.V();
  if (!in.ok) return Error::New("quic: truncated frame type");
  f.Type = static_cast<FrameType>(type);
  auto bad = [&](const char* what) { return Error::New(std::string("quic: malformed ") + what + " frame"); };
  // The low bits of a STREAM type are flags, so all eight values are folded into kStream, and the
  // flags are read from the raw type.
  if (type >= 0x08 && type <= 0x0f) {
    f.Type = FrameType::kStream;
    f.StreamID = in.V();
    if (type & 0x04) f.Offset = in.V();
    // Without the length bit the data runs to the end of the payload, so such a frame is the last
    // one in it.
    uint64_t len = (type & 0x02) ? in.V() : (in.ok ? b.size() - off : 0);
    f.Fin = (type & 0x01) != 0;
    f.Data = in.Take(len);
    // The final byte's offset must be expressible as a varint. Both terms are below 2^62, so the
    // 64-bit sum cannot wrap.
    if (!in.ok || f.Offset + len > kMaxVarint) return bad("STREAM");
    return {};
  }
  switch (f.Type) {
    case FrameType::kPadding:
      // A run of padding is one frame.
      while (off < b.size() && b[off] == 0) ++off;
      return {};
    case FrameType::kPing:
    case FrameType::kHandshakeDone: return {};
    case FrameType::kAck:
    case FrameType::kAckECN: {
      uint64_t largest = in.V();
      f.AckDelay = in.V();
      uint64_t count = in.V();
      uint64_t first = in.V();
      // count leaves out the first range, hence >=: 255 further ranges plus the first make 256. It
      // is checked before the loop, so the peer cannot make the vector grow beyond that.
      if (!in.ok || first > largest || count >= kMaxAckRanges) return bad("ACK");
      uint64_t smallest = largest - first;
      f.Ranges.push_back({smallest, largest});
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t gap = in.V();
        uint64_t len = in.V();
        // Largest 100 and first 10 give 90..100. A gap of 3 and length of 5 then give l = 90 - 3 -
        // 2 = 85 and the range 80..85, with 86..89 missing. The two checks keep both subtractions
        // from going below zero, which also makes the ranges disjoint and descending.
        if (!in.ok || gap + 2 > smallest) return bad("ACK");
        uint64_t l = smallest - gap - 2;
        if (len > l) return bad("ACK");
        smallest = l - len;
        f.Ranges.push_back({smallest, l});
      }
      if (f.Type == FrameType::kAckECN) {
        // The wire order is ECT(0), ECT(1), CE, which differs from indexing by codepoint, where
        // ECT(1) is 1 and ECT(0) is 2.
        for (auto& c : f.ECN) c = in.V();
      }
      if (!in.ok) return bad("ACK");
      return {};
    }
    case FrameType::kResetStream:
      f.StreamID = in.V();
      f.Code = in.V();
      f.Value = in.V();
      if (!in.ok) return bad("RESET_STREAM");
      return {};
    case FrameType::kStopSending:
      f.StreamID = in.V();
      f.Code = in.V();
      if (!in.ok) return bad("STOP_SENDING");
      return {};
    case FrameType::kCrypto: {
      f.Offset = in.V();
      uint64_t len = in.V();
      f.Data = in.Take(len);
      if (!in.ok || f.Offset + len > kMaxVarint) return bad("CRYPTO");
      return {};
    }
    case FrameType::kNewToken: {
      uint64_t len = in.V();
      f.Data = in.Take(len);
      // An empty token is refused, unlike the empty data that STREAM and CRYPTO accept.
      if (!in.ok || len == 0) return bad("NEW_TOKEN");
      return {};
    }
    case FrameType::kMaxData:
    case FrameType::kDataBlocked:
    case FrameType::kRetireConnectionID:
      f.Value = in.V();
      if (!in.ok) return bad("flow");
      return {};
    case FrameType::kMaxStreamsBidi:
    case FrameType::kMaxStreamsUni:
    case FrameType::kStreamsBlockedBidi:
    case FrameType::kStreamsBlockedUni:
      f.Value = in.V();
      // A stream ID spends its two low bits on the type, so more than 2^60 streams of one kind
      // would not fit a 62-bit ID.
      if (!in.ok || f.Value > (uint64_t{1} << 60)) return bad("streams");
      return {};
    case FrameType::kMaxStreamData:
    case FrameType::kStreamDataBlocked:
      f.StreamID = in.V();
      f.Value = in.V();
      if (!in.ok) return bad("stream flow");
      return {};
    case FrameType::kNewConnectionID: {
      f.Value = in.V();
      f.RetirePriorTo = in.V();
      ByteView l = in.Take(1);
      // in.ok is tested first because a failed Take returns an empty view, and l[0] would read
      // outside it. The length must be 1 to kMaxConnectionIDLen, and a frame may not retire
      // numbers above its own.
      if (!in.ok || l[0] < 1 || l[0] > kMaxConnectionIDLen || f.RetirePriorTo > f.Value) return bad("NEW_CONNECTION_ID");
      f.CID = ConnectionID(in.Take(l[0]));
      ByteView t = in.Take(16);
      if (!in.ok) return bad("NEW_CONNECTION_ID");
      std::memcpy(f.ResetToken.data(), t.data(), 16);
      return {};
    }
    case FrameType::kPathChallenge:
    case FrameType::kPathResponse: {
      ByteView d = in.Take(8);
      if (!in.ok) return bad("PATH");
      std::memcpy(f.PathData.data(), d.data(), 8);
      return {};
    }
    case FrameType::kConnectionClose:
    case FrameType::kConnectionCloseApp: {
      f.Code = in.V();
      // The application form has no field for the offending frame type; reading one there would
      // take the reason's length for it.
      if (f.Type == FrameType::kConnectionClose) f.FrameTypeField = in.V();
      uint64_t len = in.V();
      f.Data = in.Take(len);
      if (!in.ok) return bad("CONNECTION_CLOSE");
      return {};
    }
    case FrameType::kDatagram:
    case FrameType::kDatagramLen: {
      // The form without a length takes all that is left, so nothing can follow it in the payload.
      uint64_t len = f.Type == FrameType::kDatagramLen ? in.V() : (b.size() - off);
      f.Data = in.Take(len);
      if (!in.ok) return bad("DATAGRAM");
      return {};
    }
    default: break;
  }
  // Frames carry no common length field, so an unknown type cannot be skipped and the rest of the
  // payload is unreadable.
  return Error::New("quic: unknown frame type");
}

// Starts from a new Frame each time, so ACK storage is not reused here; the overload above does
// that.
Result<Frame> ParseFrame(ByteView b, size_t& off) {
  Frame f;
  if (Error e = ParseFrame(b, off, f)) return e;
  return f;
}

size_t StreamFrameOverhead(uint64_t id, uint64_t offset, size_t len) {
  // The one is the type byte. For id 4, offset 0 and length 1000 this is 1 + 1 + 0 + 2 = 4 bytes;
  // with offset 70000 it is 8. Must agree with the STREAM case of AppendFrame, which leaves out a
  // zero offset as well.
  return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
}

void AppendFrame(Bytes& out, const Frame& f) {
  auto put = [&](ByteView d) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (d.empty()) return;
    size_t at = out.size();
    out.resize(at + d.size());
    std::memcpy(out.data() + at, d.data(), d.size());
  };
  switch (f.Type) {
    case FrameType::kStream: {
      // The length bit is set in each case, so more frames can follow. Offset 0 with Fin gives
      // 0x0b, a nonzero offset without Fin 0x0e.
      uint8_t t = 0x08 | 0x02 | (f.Offset ? 0x04 : 0) | (f.Fin ? 0x01 : 0);
      out.push_back(t);
      PutVarint(out, f.StreamID);
      if (f.Offset) PutVarint(out, f.Offset);
      PutVarint(out, f.Data.size());
      put(f.Data);
      return;
    }
    case FrameType::kAck:
    case FrameType::kAckECN: {
      PutVarint(out, static_cast<uint64_t>(f.Type));
      const auto& r = f.Ranges;
      // Ranges must hold at least one entry, as r[0] is read unchecked.
      PutVarint(out, r[0].Largest);
      PutVarint(out, f.AckDelay);
      PutVarint(out, r.size() - 1);
      PutVarint(out, r[0].Largest - r[0].Smallest);
      for (size_t i = 1; i < r.size(); ++i) {
        // The reverse of the parser: 90..100 followed by 80..85 writes 90 - 85 - 2 = 3. Neighbours
        // need at least one missing number between them; adjacent or overlapping ranges would make
        // the subtraction wrap.
        PutVarint(out, r[i - 1].Smallest - r[i].Largest - 2);
        PutVarint(out, r[i].Largest - r[i].Smallest);
      }
      if (f.Type == FrameType::kAckECN) {
        for (uint64_t c : f.ECN) PutVarint(out, c);
      }
      return;
    }
    default: break;
  }
  // STREAM and ACK have returned by now. PADDING, PING and HANDSHAKE_DONE consist of this type
  // alone and fall to the default below.
  PutVarint(out, static_cast<uint64_t>(f.Type));
  switch (f.Type) {
    case FrameType::kResetStream:
      PutVarint(out, f.StreamID);
      PutVarint(out, f.Code);
      PutVarint(out, f.Value);
      break;
    case FrameType::kStopSending:
      PutVarint(out, f.StreamID);
      PutVarint(out, f.Code);
      break;
    case FrameType::kCrypto:
      PutVarint(out, f.Offset);
      PutVarint(out, f.Data.size());
      put(f.Data);
      break;
    case FrameType::kNewToken:
      PutVarint(out, f.Data.size());
      put(f.Data);
      break;
    case FrameType::kMaxData:
    case FrameType::kDataBlocked:
    case FrameType::kRetireConnectionID:
    case FrameType::kMaxStreamsBidi:
    case FrameType::kMaxStreamsUni:
    case FrameType::kStreamsBlockedBidi:
    case FrameType::kStreamsBlockedUni: PutVarint(out, f.Value); break;
    case FrameType::kMaxStreamData:
    case FrameType::kStreamDataBlocked:
      PutVarint(out, f.StreamID);
      PutVarint(out, f.Value);
      break;
    case FrameType::kNewConnectionID:
      PutVarint(out, f.Value);
      PutVarint(out, f.RetirePriorTo);
      // The length goes out as a single byte, which is how the parser takes it, not as a varint.
      out.push_back(f.CID.len);
      put(f.CID.View());
      put(f.ResetToken);
      break;
    case FrameType::kPathChallenge:
    case FrameType::kPathResponse: put(f.PathData); break;
    case FrameType::kConnectionClose:
    case FrameType::kConnectionCloseApp:
      PutVarint(out, f.Code);
      if (f.Type == FrameType::kConnectionClose) PutVarint(out, f.FrameTypeField);
      PutVarint(out, f.Data.size());
      put(f.Data);
      break;
    case FrameType::kDatagramLen:
      PutVarint(out, f.Data.size());
      put(f.Data);
      break;
    // No length is written, so the caller must put this frame last in its payload.
    case FrameType::kDatagram: put(f.Data); break;
    default: break;
  }
}

// ---- Transport parameters ----

namespace {
enum : uint64_t {
  kOriginalDCID = 0x00,
  kMaxIdle = 0x01,
  kResetToken = 0x02,
  kMaxUDP = 0x03,
  kMaxData = 0x04,
  kBidiLocal = 0x05,
  kBidiRemote = 0x06,
  kUni = 0x07,
  kStreamsBidi = 0x08,
  kStreamsUni = 0x09,
  kAckExp = 0x0a,
  kMaxAckDelay = 0x0b,
  kNoMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kCIDLimit = 0x0e,
  kInitialSCID = 0x0f,
  kRetrySCID = 0x10,
  kMaxDatagram = 0x20,
};

// The length field counts the bytes of the encoded value: 1000000 takes 4, so id 0x04 with it is 1
// + 1 + 4 = 6 bytes.
void PutParam(Bytes& out, uint64_t id, uint64_t v) {
  PutVarint(out, id);
  PutVarint(out, VarintLen(v));
  PutVarint(out, v);
}
void PutParamBytes(Bytes& out, uint64_t id, ByteView v) {
  PutVarint(out, id);
  PutVarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}
}  // namespace

Bytes EncodeTransportParameters(const TransportParameters& p) {
  Bytes out;
  if (p.OriginalDestinationConnectionID) PutParamBytes(out, kOriginalDCID, p.OriginalDestinationConnectionID->View());
  if (p.MaxIdleTimeoutMs) PutParam(out, kMaxIdle, p.MaxIdleTimeoutMs);
  if (p.StatelessResetToken) PutParamBytes(out, kResetToken, *p.StatelessResetToken);
  // Left out when equal to the default that the parser assumes. Changing a default in the struct
  // without the number here would make the two sides disagree silently; the same goes for 3, 25
  // and 2 below.
  if (p.MaxUDPPayloadSize != 65527) PutParam(out, kMaxUDP, p.MaxUDPPayloadSize);
  // The flow-control limits are written even when zero, which spells out that the peer may send
  // nothing yet.
  PutParam(out, kMaxData, p.InitialMaxData);
  PutParam(out, kBidiLocal, p.InitialMaxStreamDataBidiLocal);
  PutParam(out, kBidiRemote, p.InitialMaxStreamDataBidiRemote);
  PutParam(out, kUni, p.InitialMaxStreamDataUni);
  PutParam(out, kStreamsBidi, p.InitialMaxStreamsBidi);
  PutParam(out, kStreamsUni, p.InitialMaxStreamsUni);
  if (p.AckDelayExponent != 3) PutParam(out, kAckExp, p.AckDelayExponent);
  if (p.MaxAckDelayMs != 25) PutParam(out, kMaxAckDelay, p.MaxAckDelayMs);
  // A flag: its presence is the message, and its value has length zero.
  if (p.DisableActiveMigration) PutParamBytes(out, kNoMigration, {});
  if (p.ActiveConnectionIDLimit != 2) PutParam(out, kCIDLimit, p.ActiveConnectionIDLimit);
  if (p.InitialSourceConnectionID) PutParamBytes(out, kInitialSCID, p.InitialSourceConnectionID->View());
  if (p.RetrySourceConnectionID) PutParamBytes(out, kRetrySCID, p.RetrySourceConnectionID->View());
  if (p.MaxDatagramFrameSize) PutParam(out, kMaxDatagram, p.MaxDatagramFrameSize);
  return out;
}

Result<TransportParameters> ParseTransportParameters(ByteView b, bool fromServer) {
  TransportParameters p;
  std::vector<uint64_t> seen;
  size_t off = 0;
  auto err = [](const char* what) { return Error::New(std::string("quic: invalid transport parameter: ") + what); };
  while (off < b.size()) {
    uint64_t id = 0, len = 0;
    // The length is checked against what remains before the view is made, so a parameter cannot
    // reach past the input.
    if (!GetVarint(b, off, id) || !GetVarint(b, off, len) || len > b.size() - off) return err("truncated");
    ByteView v = b.subspan(off, len);
    off += len;
    // Reserved and unknown ones are skipped; each known one may come once.
    if (id <= kMaxDatagram) {
      for (uint64_t s : seen) {
        if (s == id) return err("duplicate");
      }
      seen.push_back(id);
    }
    auto num = [&](uint64_t& to) -> bool {
      size_t o = 0;
      // The varint must fill the value exactly: a declared length of 4 around a 2-byte number is
      // an error, not a number with padding.
      return GetVarint(v, o, to) && o == v.size();
    };
    auto cid = [&](std::optional<ConnectionID>& to) -> bool {
      if (v.size() > kMaxConnectionIDLen) return false;
      to = ConnectionID(v);
      return true;
    };
    bool ok = true;
    switch (id) {
      // The fromServer test comes first, so a server-only parameter sent by a client fails the
      // whole parse, whatever its value.
      case kOriginalDCID: ok = fromServer && cid(p.OriginalDestinationConnectionID); break;
      case kMaxIdle: ok = num(p.MaxIdleTimeoutMs); break;
      case kResetToken:
        ok = fromServer && v.size() == 16;
        if (ok) {
          p.StatelessResetToken.emplace();
          std::memcpy(p.StatelessResetToken->data(), v.data(), 16);
        }
        break;
      // num runs first and stores the value; the range is then tested on what was stored. A
      // refused value does not get out, since the error returns without p.
      case kMaxUDP: ok = num(p.MaxUDPPayloadSize) && p.MaxUDPPayloadSize >= 1200; break;
      case kMaxData: ok = num(p.InitialMaxData); break;
      case kBidiLocal: ok = num(p.InitialMaxStreamDataBidiLocal); break;
      case kBidiRemote: ok = num(p.InitialMaxStreamDataBidiRemote); break;
      case kUni: ok = num(p.InitialMaxStreamDataUni); break;
      case kStreamsBidi: ok = num(p.InitialMaxStreamsBidi) && p.InitialMaxStreamsBidi <= (uint64_t{1} << 60); break;
      case kStreamsUni: ok = num(p.InitialMaxStreamsUni) && p.InitialMaxStreamsUni <= (uint64_t{1} << 60); break;
      case kAckExp: ok = num(p.AckDelayExponent) && p.AckDelayExponent <= 20; break;
      case kMaxAckDelay: ok = num(p.MaxAckDelayMs) && p.MaxAckDelayMs < (1u << 14); break;
      case kNoMigration:
        ok = v.empty();
        p.DisableActiveMigration = true;
        break;
      case kPreferredAddress: ok = fromServer; break;  // not used: this endpoint does not migrate
      case kCIDLimit: ok = num(p.ActiveConnectionIDLimit) && p.ActiveConnectionIDLimit >= 2; break;
      case kInitialSCID: ok = cid(p.InitialSourceConnectionID); break;
      case kRetrySCID: ok = fromServer && cid(p.RetrySourceConnectionID); break;
      case kMaxDatagram: ok = num(p.MaxDatagramFrameSize); break;
      // ok stays true, so an unknown parameter is passed over; off has already moved beyond its
      // value.
      default: break;
    }
    if (!ok) return err(std::to_string(id).c_str());
  }
  // Checked after the loop because parameters may come in any order. The presence of these IDs is
  // all that is tested here; comparing them with the connection's own is left to the caller.
  if (!p.InitialSourceConnectionID) return err("missing initial_source_connection_id");
  if (fromServer && !p.OriginalDestinationConnectionID) return err("missing original_destination_connection_id");
  return p;
}

}  // namespace core::quic
