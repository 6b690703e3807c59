// Cubic with HyStart++ and its pacer, driven round by round on a fake clock: the
// reduction and the curve back to the old maximum, HyStart++'s exit on a rising delay
// (and not without one), the undo of a reduction whose losses were only late, the
// pacer's bursts, and the datagram size growing only.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "core/common/quic/congestion.h"

namespace core::quic {
namespace {

constexpr ByteCount kMds = 1200;

// Sends a full window each round and acknowledges it an RTT later, an ACK frame per
// two packets; rttOf gives the RTT of a round from the window at its start.
using MakeController = CongestionControlPtr (*)(ByteCount, ByteCount, ByteCount);
struct Sim {
  CongestionControlPtr cc;
  RTTStats rtt;
  MonoTime now = kMillisecond;
  PacketNumber pn = 0;
  explicit Sim(MakeController make = NewCubic) : cc(make(kMds, 32 * kMds, 20000 * kMds)) {
    cc->SetRTTStatsProvider(&rtt);
  }
  void Round(Duration roundTrip, bool loseOne = false) {
    ByteCount window = cc->GetCongestionWindow();
    PacketNumber first = pn;
    ByteCount inFlight = 0;
    while (cc->CanSend(inFlight)) {
      inFlight += kMds;
      cc->OnPacketSent(now, inFlight, pn++, kMds, true);
    }
    (void)window;
    now += roundTrip;
    ByteCount prior = inFlight;
    for (PacketNumber p = first; p < pn; p += 2) {
      rtt.UpdateRTT(roundTrip, 0);
      cc->MaybeExitSlowStart();
      if (loseOne && p == first) {
        cc->OnCongestionEvent(p, kMds, prior);
        continue;
      }
      // The sender refills the window as ACKs come: what was in flight before each
      // ACK frame stays the window.
      for (PacketNumber q = p; q < std::min(p + 2, pn); ++q) cc->OnPacketAcked(q, kMds, prior, now);
    }
  }
};

TEST(QuicCubic, ReducesBy30PercentOncePerRoundAndCurvesBackToTheOldMaximum) {
  Sim s;
  // Out of slow start at a known window: a loss at about 100 segments.
  while (s.cc->GetCongestionWindow() < 100 * kMds) s.Round(100 * kMillisecond);
  ByteCount wMax = s.cc->GetCongestionWindow();
  s.Round(100 * kMillisecond, true);
  // The window the round ended with is 0.7 of the one it had when the loss came, and
  // the second loss of the same round did not cut again.
  ByteCount after = s.cc->GetCongestionWindow();
  EXPECT_NEAR(static_cast<double>(after), 0.7 * static_cast<double>(wMax), 2.0 * kMds);
  EXPECT_FALSE(s.cc->InSlowStart());
  // K = cbrt(wMax * 0.3 / 0.4) seconds (wMax in segments): concave below it, near
  // the old maximum at it, and past it after.
  double k = std::cbrt(static_cast<double>(wMax) / kMds * 0.3 / 0.4);
  MonoTime start = s.now;
  std::vector<std::pair<double, ByteCount>> seen;
  while (static_cast<double>(s.now - start) / 1e9 < 2 * k) {
    s.Round(100 * kMillisecond);
    seen.emplace_back(static_cast<double>(s.now - start) / 1e9, s.cc->GetCongestionWindow());
  }
  auto at = [&](double t) {
    for (auto& [x, w] : seen) {
      if (x >= t) return static_cast<double>(w);
    }
    return static_cast<double>(seen.back().second);
  };
  double w = static_cast<double>(wMax);
  EXPECT_GT(at(k / 2), 0.85 * w);  // concave: most of the way back quickly
  EXPECT_LT(at(k / 2), 1.0 * w);
  EXPECT_NEAR(at(k), w, 0.1 * w);
  EXPECT_GT(at(2 * k), 1.2 * w);  // convex: probing past it
}

// A reduction is taken back once every loss it counted was acknowledged after all (a
// late packet, not a lost one), and only then; a late packet of an older reduction
// changes nothing. Both controllers.
TEST(QuicCubic, SpuriousLossesUndoTheirReductionOnlyWhenAllWereLate) {
  struct Case {
    const char* name;
    int lossesInRound;      // declared lost: the round's packets 0, 2, 4 ...
    std::vector<int> late;  // which of those are acknowledged after all
    bool undone;
  } cases[] = {
      {"the one loss was late", 1, {0}, true},
      {"both losses were late", 2, {0, 1}, true},
      {"one of two was late", 2, {1}, false},
      {"none was late", 1, {}, false},
  };
  const std::pair<const char*, MakeController> controllers[] = {{"cubic", NewCubic}, {"newreno", NewNewReno}};
  for (auto [controller, make] : controllers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(controller) + ": " + c.name);
      Sim s(make);
      while (s.cc->GetCongestionWindow() < 100 * kMds) s.Round(100 * kMillisecond);
      s.Round(100 * kMillisecond, true);  // an older reduction, its loss never undone
      PacketNumber older = s.pn - 1;
      for (int i = 0; i < 3; ++i) s.Round(100 * kMillisecond);
      ByteCount before = s.cc->GetCongestionWindow();
      // A round whose first packets are declared lost as its ACKs come.
      PacketNumber first = s.pn;
      ByteCount inFlight = 0;
      while (s.cc->CanSend(inFlight)) {
        inFlight += kMds;
        s.cc->OnPacketSent(s.now, inFlight, s.pn++, kMds, true);
      }
      s.now += 100 * kMillisecond;
      for (int i = 0; i < c.lossesInRound; ++i) s.cc->OnCongestionEvent(first + 2 * i, kMds, inFlight);
      ByteCount cut = s.cc->GetCongestionWindow();
      EXPECT_LT(cut, before);
      s.cc->OnSpuriousLoss(older);  // not one of this reduction's
      EXPECT_EQ(s.cc->GetCongestionWindow(), cut);
      for (int i : c.late) s.cc->OnSpuriousLoss(first + 2 * i);
      if (c.undone) {
        EXPECT_GE(s.cc->GetCongestionWindow(), before);
        // Out of that recovery: the next loss is a reduction of its own.
        s.cc->OnCongestionEvent(first + 1, kMds, inFlight);
        EXPECT_LT(s.cc->GetCongestionWindow(), before);
      } else {
        EXPECT_EQ(s.cc->GetCongestionWindow(), cut);
      }
    }
  }
}

TEST(QuicCubic, HyStartLeavesSlowStartWhenTheDelayRises) {
  struct Case {
    const char* name;
    std::function<Duration(ByteCount)> rtt;
    bool leaves;
  } cases[] = {
      {"flat delay", [](ByteCount) { return 40 * kMillisecond; }, false},
      // A queue builds once the window passes 200 segments: 40 ms, then more.
      {"queue above 200 segments",
       [](ByteCount w) { return 40 * kMillisecond + std::max<ByteCount>(w - 200 * kMds, 0) / kMds * kMillisecond / 4; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    int rounds = 0;
    while (s.cc->InSlowStart() && s.cc->GetCongestionWindow() < 4000 * kMds && rounds < 40) {
      s.Round(c.rtt(s.cc->GetCongestionWindow()));
      rounds++;
    }
    if (!c.leaves) {
      EXPECT_GE(s.cc->GetCongestionWindow(), 4000 * kMds);
      EXPECT_TRUE(s.cc->InSlowStart());
      continue;
    }
    // Out without a loss, well before the window doubled many times past the queue.
    EXPECT_FALSE(s.cc->InSlowStart());
    EXPECT_LT(s.cc->GetCongestionWindow(), 1600 * kMds);
    EXPECT_GT(s.cc->GetCongestionWindow(), 200 * kMds);
  }
}

TEST(QuicCubic, PacerSpreadsTheWindowOverTheRoundTrip) {
  RTTStats rtt;
  rtt.UpdateRTT(100 * kMillisecond, 0);
  auto cc = NewCubic(kMds, 100 * kMds, 20000 * kMds);
  cc->SetRTTStatsProvider(&rtt);
  MonoTime now = 1'000 * kMillisecond;
  // A burst of 10 datagrams, then one datagram per 1/125 of the RTT (1.25 windows
  // per RTT, 100 datagrams a window), each at least 1 ms apart from the last send.
  int burst = 0;
  while (cc->HasPacingBudget(now)) {
    cc->OnPacketSent(now, (burst + 1) * kMds, burst, kMds, true);
    burst++;
  }
  EXPECT_EQ(burst, 10);
  MonoTime next = cc->TimeUntilSend(10 * kMds);
  EXPECT_GE(next, now + kMillisecond);
  EXPECT_LE(next, now + 2 * kMillisecond);
  EXPECT_TRUE(cc->HasPacingBudget(now + 100 * kMillisecond / 125 + kMillisecond));
  // After an idle while, a window this small goes out 2 ms at a time (here 2.5
  // datagrams), not as one burst: the receiver acknowledges it as it comes.
  now += 1'000 * kMillisecond;
  int again = 0;
  while (cc->HasPacingBudget(now) && again < 100) {
    cc->OnPacketSent(now, (again + 1) * kMds, burst + again, kMds, true);
    again++;
  }
  EXPECT_EQ(again, 2);
}

TEST(QuicCubic, DatagramSizeGrowsTheInitialWindowAndNeverShrinks) {
  for (auto make : {NewCubic, NewNewReno}) {
    auto cc = make(1280, 32 * 1280, 20000 * 1280);
    cc->SetMaxDatagramSize(1400);
    EXPECT_EQ(cc->GetCongestionWindow(), 32 * 1400);
    cc->SetMaxDatagramSize(1300);  // ignored
    EXPECT_EQ(cc->GetCongestionWindow(), 32 * 1400);
  }
}

}  // namespace
}  // namespace core::quic
