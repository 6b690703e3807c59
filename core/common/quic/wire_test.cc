// Frames and transport parameters: round trips of every kind, and the malformed
// inputs each parser refuses.
#include "core/common/quic/wire.h"

#include <gtest/gtest.h>

#include "core/common/quic/congestion.h"

namespace core::quic {
namespace {

// Turns a braced list into a Bytes value, used below where a ConnectionID is built from literal
// bytes.
Bytes B(std::initializer_list<uint8_t> v) { return Bytes(v); }

TEST(QuicFrames, EveryKindRoundTrips) {
  const Bytes data = {1, 2, 3, 4, 5};
  std::vector<Frame> frames;
  // Each edit starts from a fresh Frame, so fields it doesn't touch keep their defaults. The
  // comparison below covers those fields too, so a parser that fills in a field foreign to the
  // frame's kind fails the test.
  auto add = [&](FrameType t, auto edit) {
    Frame f;
    f.Type = t;
    edit(f);
    frames.push_back(f);
  };
  add(FrameType::kPing, [](Frame&) {});
  add(FrameType::kAck, [](Frame& f) {
    f.AckDelay = 77;
    // Ranges run from the highest packet numbers down, as {Smallest, Largest}. On the wire each
    // later range is a gap from the one before: 90 - 60 - 2 = 28, then 50 - 0 - 2 = 48. The last
    // range ends exactly at packet 0, the lowest legal number.
    f.Ranges = {{90, 100}, {50, 60}, {0, 0}};
  });
  add(FrameType::kAckECN, [](Frame& f) {
    f.Ranges = {{5, 5}};
    f.ECN = {1, 2, 3};
  });
  add(FrameType::kResetStream, [](Frame& f) { f.StreamID = 4, f.Code = 9, f.Value = 1000; });
  add(FrameType::kStopSending, [](Frame& f) { f.StreamID = 8, f.Code = kMaxVarint; });
  // An offset of 70000 is above 16383, so it needs a four-byte varint.
  add(FrameType::kCrypto, [&](Frame& f) { f.Offset = 70000, f.Data = data; });
  add(FrameType::kNewToken, [&](Frame& f) { f.Data = data; });
  add(FrameType::kStream, [&](Frame& f) { f.StreamID = 3, f.Offset = 0, f.Data = data, f.Fin = true; });
  // An empty STREAM frame without Fin must survive as well. Its offset of 2^31 no longer fits a
  // four-byte varint, which ends at 2^30 - 1, so the eight-byte form is exercised.
  add(FrameType::kStream, [&](Frame& f) { f.StreamID = 1u << 20, f.Offset = 1u << 31, f.Data = {}; });
  add(FrameType::kMaxData, [](Frame& f) { f.Value = 1u << 30; });
  add(FrameType::kMaxStreamData, [](Frame& f) { f.StreamID = 2, f.Value = 12; });
  add(FrameType::kMaxStreamsBidi, [](Frame& f) { f.Value = 100; });
  add(FrameType::kStreamsBlockedUni, [](Frame& f) { f.Value = 3; });
  add(FrameType::kDataBlocked, [](Frame& f) { f.Value = 3; });
  add(FrameType::kStreamDataBlocked, [](Frame& f) { f.StreamID = 6, f.Value = 3; });
  add(FrameType::kNewConnectionID, [](Frame& f) {
    // RetirePriorTo may not exceed the sequence number held in Value; 2 against 4 is legal, and
    // the malformed cases try 2 against 1.
    f.Value = 4, f.RetirePriorTo = 2, f.CID = ConnectionID(B({9, 8, 7, 6}));
    // Setting only the last token byte shows whether all 16 bytes are carried.
    f.ResetToken[15] = 1;
  });
  add(FrameType::kRetireConnectionID, [](Frame& f) { f.Value = 3; });
  add(FrameType::kPathChallenge, [](Frame& f) { f.PathData = {1, 2, 3, 4, 5, 6, 7, 8}; });
  // Only this close kind carries the type of the offending frame; the application close below
  // leaves FrameTypeField at its default.
  add(FrameType::kConnectionClose, [&](Frame& f) { f.Code = 0x10a, f.FrameTypeField = 6, f.Data = data; });
  add(FrameType::kConnectionCloseApp, [&](Frame& f) { f.Code = 0x42, f.Data = data; });
  add(FrameType::kHandshakeDone, [](Frame&) {});
  add(FrameType::kDatagramLen, [&](Frame& f) { f.Data = data; });
  Bytes wire;
  // All frames share one buffer, so a parser that reads a byte too few or too many derails the
  // next frame. It also means STREAM frames must be written with a length, or the first would
  // swallow the rest.
  for (const Frame& f : frames) AppendFrame(wire, f);
  auto check = [](const Frame& got, const Frame& want) {
    EXPECT_EQ(got.Type, want.Type);
    EXPECT_EQ(got.StreamID, want.StreamID);
    EXPECT_EQ(got.Offset, want.Offset);
    EXPECT_EQ(got.Code, want.Code);
    EXPECT_EQ(got.Value, want.Value);
    EXPECT_EQ(got.Fin, want.Fin);
    EXPECT_EQ(Bytes(got.Data.begin(), got.Data.end()), Bytes(want.Data.begin(), want.Data.end()));
    EXPECT_EQ(got.Ranges.size(), want.Ranges.size());
    // EXPECT_EQ on the sizes doesn't stop the test, so the loop is bounded by both lists.
    for (size_t i = 0; i < want.Ranges.size() && i < got.Ranges.size(); ++i) {
      EXPECT_EQ(got.Ranges[i].Smallest, want.Ranges[i].Smallest);
      EXPECT_EQ(got.Ranges[i].Largest, want.Ranges[i].Largest);
    }
    EXPECT_EQ(got.ECN, want.ECN);
    EXPECT_EQ(got.CID, want.CID);
    EXPECT_EQ(got.ResetToken, want.ResetToken);
    EXPECT_EQ(got.PathData, want.PathData);
    EXPECT_EQ(got.FrameTypeField, want.FrameTypeField);
  };
  size_t off = 0;
  for (const Frame& want : frames) {
    auto got = ParseFrame(wire, off);
    ASSERT_TRUE(got.ok()) << static_cast<int>(want.Type) << " " << got.error().Text();
    check(*got, want);
  }
  EXPECT_EQ(off, wire.size());
  // The same through one frame parsed into again and again: nothing of the frame
  // before (its ACK ranges above all) is left over.
  off = 0;
  Frame reused;
  for (const Frame& want : frames) {
    Error e = ParseFrame(wire, off, reused);
    ASSERT_FALSE(e) << static_cast<int>(want.Type) << " " << e.Text();
    check(reused, want);
  }
  EXPECT_EQ(off, wire.size());
  // A run of padding is one frame; a STREAM frame without length runs to the end.
  Bytes pad = {0, 0, 0, 1};
  off = 0;
  // The three zero bytes are consumed together and parsing stops before the 1, which starts a
  // PING.
  ASSERT_TRUE(ParseFrame(pad, off).ok());
  EXPECT_EQ(off, 3u);
  // 0x0c is the STREAM type with the offset bit (0x04) set and the length (0x02) and Fin (0x01)
  // bits clear. Then come stream 1, offset 5 and the data "ab".
  Bytes open = {0x0c, 0x01, 0x05, 'a', 'b'};
  off = 0;
  auto s = ParseFrame(open, off);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Offset, 5u);
  EXPECT_EQ(s->Data.size(), 2u);
}

TEST(QuicFrames, MalformedFramesAreRefused) {
  struct C {
    const char* name;
    Bytes b;
  };
  // 0x44 0x00 is 1024, the largest acknowledged packet, and 0x42 0x00 is the count. Since 1024 - 2
  // * 512 = 0, that many ranges would still fit above packet 0.
  Bytes manyRanges = {0x02, 0x44, 0x00, 0x00, 0x42, 0x00, 0x00};  // 512 ranges claimed
  // Each row breaks one rule. The first ACK row reaches 5 - 6, below zero; the gap row reaches 5 -
  // 5 - 2 = -2. The crypto offset is 2^62 - 1, so two more bytes pass the limit. The stream count
  // is 2^60 + 1. The type 0x40 announces a two-byte varint and then ends.
  const C cases[] = {
      {"unknown type", {0x21}},
      {"truncated type", {0x40}},
      {"ack first range above largest", {0x02, 0x05, 0x00, 0x00, 0x06}},
      {"ack gap below zero", {0x02, 0x05, 0x00, 0x01, 0x00, 0x05, 0x00}},
      {"ack too many ranges", manyRanges},
      {"ack truncated ecn", {0x03, 0x05, 0x00, 0x00, 0x00, 0x01}},
      {"crypto past end", {0x06, 0x00, 0x05, 1, 2}},
      {"crypto beyond 2^62", {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 1, 2}},
      {"stream length past end", {0x0a, 0x00, 0x09, 1}},
      {"empty new token", {0x07, 0x00}},
      {"new cid of 21 bytes", {0x18, 0x01, 0x00, 21}},
      {"new cid retire above sequence", {0x18, 0x01, 0x02, 1, 1}},
      {"max streams over 2^60", {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1}},
      {"path challenge short", {0x1a, 1, 2, 3}},
      {"close reason past end", {0x1d, 0x00, 0x04, 'a'}},
  };
  for (const C& c : cases) {
    size_t off = 0;
    EXPECT_FALSE(ParseFrame(c.b, off).ok()) << c.name;
  }
}

TEST(QuicTransportParameters, RoundTripAndRules) {
  TransportParameters p;
  p.OriginalDestinationConnectionID = ConnectionID(B({1, 2, 3, 4, 5, 6, 7, 8}));
  p.InitialSourceConnectionID = ConnectionID(B({9, 9}));
  p.MaxIdleTimeoutMs = 30000;
  p.InitialMaxData = 786432;
  p.InitialMaxStreamDataBidiLocal = 524288;
  p.InitialMaxStreamDataBidiRemote = 524288;
  p.InitialMaxStreamDataUni = 524288;
  p.InitialMaxStreamsBidi = 100;
  p.InitialMaxStreamsUni = 100;
  p.MaxAckDelayMs = 26;
  p.ActiveConnectionIDLimit = 4;
  p.StatelessResetToken = std::array<uint8_t, 16>{1};
  p.MaxDatagramFrameSize = 1200;
  p.DisableActiveMigration = true;
  // The second argument says that the parameters come from a server, which alone may send the
  // original destination ID and the reset token set above. The same bytes are refused further down
  // when it is false.
  auto got = ParseTransportParameters(EncodeTransportParameters(p), true);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->OriginalDestinationConnectionID, p.OriginalDestinationConnectionID);
  EXPECT_EQ(got->InitialSourceConnectionID, p.InitialSourceConnectionID);
  EXPECT_EQ(got->MaxIdleTimeoutMs, 30000u);
  EXPECT_EQ(got->InitialMaxData, 786432u);
  EXPECT_EQ(got->InitialMaxStreamsUni, 100u);
  EXPECT_EQ(got->MaxAckDelayMs, 26u);
  EXPECT_EQ(got->ActiveConnectionIDLimit, 4u);
  EXPECT_EQ(got->StatelessResetToken, p.StatelessResetToken);
  EXPECT_EQ(got->MaxDatagramFrameSize, 1200u);
  EXPECT_TRUE(got->DisableActiveMigration);
  // A client may not send the server's parameters.
  EXPECT_FALSE(ParseTransportParameters(EncodeTransportParameters(p), false).ok());

  TransportParameters c;
  c.InitialSourceConnectionID = ConnectionID(B({1}));
  // The smallest valid client set. The final acceptance in this test builds on the same bytes, so
  // the refusals in the table come from what is appended.
  Bytes base = EncodeTransportParameters(c);
  struct Case {
    const char* name;
    Bytes extra;
  };
  // Each row is id, length, value. 0x44 0xaf decodes to 1199, one below the minimum, and 0x80 0x00
  // 0x40 0x00 to 16384, which is 2^14. In the row with the overlong value, the length says 2 but
  // the varint 0x05 fills one byte.
  const Case bad[] = {
      {"duplicate", {0x04, 0x01, 0x00}},
      {"max udp payload under 1200", {0x03, 0x02, 0x44, 0xaf}},
      {"ack delay exponent over 20", {0x0a, 0x01, 21}},
      {"max ack delay 2^14", {0x0b, 0x04, 0x80, 0x00, 0x40, 0x00}},
      {"cid limit 1", {0x0e, 0x01, 0x01}},
      {"value longer than its varint", {0x01, 0x02, 0x05, 0x00}},
      {"truncated", {0x01, 0x05, 0x00}},
      {"reset token from a client", {0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : bad) {
    Bytes b = base;
    b.insert(b.end(), k.extra.begin(), k.extra.end());
    EXPECT_FALSE(ParseTransportParameters(b, false).ok()) << k.name;
  }
  // Unknown and reserved (31 * N + 27) ones are skipped.
  Bytes b = base;
  // The bytes 0x40 0x3a are the two-byte form of id 58 = 31 * 1 + 27, followed by length 2 and two
  // bytes to skip.
  for (uint8_t x : {0x40, 0x1b + 31, 0x02, 0xaa, 0xbb}) b.push_back(x);
  EXPECT_TRUE(ParseTransportParameters(b, false).ok());
  // Each side's initial_source_connection_id is required.
  EXPECT_FALSE(ParseTransportParameters({}, false).ok());
}

TEST(QuicCongestion, NewRenoHalvesOncePerRoundAndGrows) {
  RTTStats rtt;
  auto cc = NewNewReno(1200, 10 * 1200, 20000 * 1200);
  // The controller is given the address of rtt, which is declared first and so is destroyed after
  // it.
  cc->SetRTTStatsProvider(&rtt);
  EXPECT_TRUE(cc->InSlowStart());
  // The second argument is the running total in flight, this packet included: packet 9 brings it
  // to 12000, the whole initial window.
  for (int pn = 0; pn < 10; ++pn) cc->OnPacketSent(kMillisecond * (pn + 1), 1200 * (pn + 1), pn, 1200, true);
  EXPECT_FALSE(cc->CanSend(12000));
  rtt.UpdateRTT(50 * kMillisecond, 0);
  // In slow start each acknowledged packet adds its own size, so five of them take the window from
  // 10 to 15 packets.
  for (int pn = 0; pn < 5; ++pn) cc->OnPacketAcked(pn, 1200, 12000, 60 * kMillisecond);
  EXPECT_EQ(cc->GetCongestionWindow(), 15 * 1200);
  // Two losses of the same round cut once.
  cc->OnCongestionEvent(6, 1200, 6000);
  // Packet 7 was sent before the cut made for packet 6, so the window stays at 18000 / 2 = 9000; a
  // second cut would leave 4500.
  cc->OnCongestionEvent(7, 1200, 4800);
  EXPECT_EQ(cc->GetCongestionWindow(), 15 * 1200 / 2);
  EXPECT_FALSE(cc->InSlowStart());
  EXPECT_TRUE(cc->InRecovery());
  // Packets of that round acknowledged later do not grow the window.
  cc->OnPacketAcked(8, 1200, 3600, 70 * kMillisecond);
  EXPECT_EQ(cc->GetCongestionWindow(), 15 * 1200 / 2);
}

TEST(QuicRTT, SmoothingAndAckDelay) {
  RTTStats r;
  // Before any sample the smoothed value is 333 ms and the deviation half of it: 333 + 4 * 166.5 =
  // 999 ms.
  EXPECT_EQ(r.PTO(false), 333 * kMillisecond + 4 * (333 * kMillisecond / 2));
  // The first sample is taken whole as the smoothed value, and half of it as the deviation.
  r.UpdateRTT(100 * kMillisecond, 0);
  EXPECT_EQ(r.SmoothedRTT(), 100 * kMillisecond);
  EXPECT_EQ(r.MeanDeviation(), 50 * kMillisecond);
  // A sample of 120 ms with 20 ms of reported delay counts as 100 ms.
  r.UpdateRTT(120 * kMillisecond, 20 * kMillisecond);
  EXPECT_EQ(r.LatestRTT(), 120 * kMillisecond);
  EXPECT_EQ(r.SmoothedRTT(), 100 * kMillisecond);
  EXPECT_EQ(r.MinRTT(), 100 * kMillisecond);
  // The delay never takes a sample below the minimum.
  r.UpdateRTT(105 * kMillisecond, 20 * kMillisecond);
  EXPECT_EQ(r.SmoothedRTT(), (7 * 100 * kMillisecond + 105 * kMillisecond) / 8);
}

}  // namespace
}  // namespace core::quic
