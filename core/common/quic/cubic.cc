// Cubic (RFC 9438) with HyStart++ (RFC 9406) in slow start and a pacer that spreads
// the window over the smoothed RTT.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/common/quic/congestion.h"

namespace core::quic {

namespace {

// Spreads sending: a budget that refills at 1.25 windows per smoothed RTT, up to a
// burst of 2 ms at that rate or 2 datagrams; the first flight may be 10. (A burst of
// 10 after every wait sent a small window whole: the receiver answered it with one
// ACK, and each ACK lost cost a probe timeout.)
class Pacer {
 public:
  explicit Pacer(ByteCount mds) : mds_(mds), budget_(10 * mds) {}
  void SetMaxDatagramSize(ByteCount s) { mds_ = s; }
  MonoTime TimeUntilSend(double rate) const {
    if (budget_ >= mds_) return 0;
    auto wait = static_cast<Duration>(std::ceil(static_cast<double>(mds_ - budget_) * 1e9 / rate));
    return lastSent_ + std::max<Duration>(wait, kMillisecond);
  }
  bool HasBudget(MonoTime now, double rate) const { return Budget(now, rate) >= mds_; }
  void OnSent(MonoTime t, ByteCount bytes, double rate) {
    budget_ = std::max<ByteCount>(Budget(t, rate) - bytes, 0);
    lastSent_ = t;
  }

 private:
  ByteCount MaxBurst(double rate) const { return std::max<ByteCount>(static_cast<ByteCount>(rate * 0.002), 2 * mds_); }
  ByteCount Budget(MonoTime now, double rate) const {
    if (lastSent_ == 0) return std::max(budget_, MaxBurst(rate));
    double b = static_cast<double>(budget_) + rate * static_cast<double>(std::max<Duration>(now - lastSent_, 0)) / 1e9;
    // Waiting refills up to the burst; a larger budget left from the first flight is spent.
    ByteCount cap = std::max(budget_, MaxBurst(rate));
    return std::min<ByteCount>(cap, b > 9e18 ? cap : static_cast<ByteCount>(b));
  }
  ByteCount mds_, budget_;
  MonoTime lastSent_ = 0;
};

constexpr double kC = 0.4;
constexpr double kBeta = 0.7;
// HyStart++.
constexpr Duration kMinRttThresh = 4 * kMillisecond, kMaxRttThresh = 16 * kMillisecond;
constexpr int kMinRttDivisor = 8, kNRttSample = 8, kCssGrowthDivisor = 4, kCssRounds = 5;
constexpr Duration kNone = std::numeric_limits<Duration>::max();

class Cubic final : public CongestionControl {
 public:
  Cubic(ByteCount mds, ByteCount initial, ByteCount max)
      : mds_(mds), cwnd_(initial), initial_(initial), max_(max), pacer_(mds) {}
  void SetRTTStatsProvider(const RTTStats* s) override { rtt_ = s; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(Rate()); }
  bool HasPacingBudget(MonoTime now) override { return pacer_.HasBudget(now, Rate()); }
  void OnPacketSent(MonoTime t, ByteCount, PacketNumber pn, ByteCount bytes, bool retransmittable) override {
    largestSent_ = std::max(largestSent_, pn);
    if (retransmittable) pacer_.OnSent(t, bytes, Rate());
  }
  bool CanSend(ByteCount inFlight) override { return inFlight < cwnd_; }

  // Once per ACK that gave an RTT sample: HyStart++'s delay check.
  void MaybeExitSlowStart() override {
    if (!InSlowStart() || !rtt_ || rtt_->LatestRTT() <= 0) return;
    currentRoundMinRtt_ = std::min(currentRoundMinRtt_, rtt_->LatestRTT());
    rttSamples_++;
    if (css_) {
      // The delay rise was a false alarm: back to slow start.
      if (currentRoundMinRtt_ < cssBaselineMinRtt_) {
        css_ = false;
        cssRounds_ = 0;
      }
      return;
    }
    if (rttSamples_ >= kNRttSample && currentRoundMinRtt_ != kNone && lastRoundMinRtt_ != kNone) {
      Duration thresh = std::clamp<Duration>(lastRoundMinRtt_ / kMinRttDivisor, kMinRttThresh, kMaxRttThresh);
      if (currentRoundMinRtt_ >= lastRoundMinRtt_ + thresh) {
        css_ = true;
        cssBaselineMinRtt_ = currentRoundMinRtt_;
        cssRounds_ = 0;
      }
    }
  }

  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, MonoTime now) override {
    largestAcked_ = std::max(largestAcked_, pn);
    if (pn >= roundEnd_) StartRound();
    if (pn <= endOfRecovery_) return;  // sent before the last reduction
    // Only a window that was used grows.
    bool limited = priorInFlight >= cwnd_ / 2;
    if (InSlowStart()) {
      if (!limited) return;
      cwnd_ = std::min(cwnd_ + (css_ ? acked / kCssGrowthDivisor : acked), max_);
      return;
    }
    if (!limited) return;
    CongestionAvoidance(acked, now);
  }

  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) override {
    if (pn <= endOfRecovery_) {
      // One reduction per round trip; a loss among the packets the last one covers
      // joins it (and must prove spurious too before it is undone).
      undo_.CountLoss(pn);
      return;
    }
    undo_.Arm(true, endOfRecovery_);
    undo_.cwnd = cwnd_;
    undo_.ssthresh = ssthresh_;
    undo_.wMax = wMax_;
    undo_.k = k_;
    undo_.originMax = originMax_;
    undo_.wEst = wEst_;
    undo_.epochStart = epochStart_;
    endOfRecovery_ = largestSent_;
    double cwnd = static_cast<double>(cwnd_);
    // Fast convergence: a window that stopped short of the last maximum gives way.
    wMax_ = cwnd < wMax_ ? cwnd * (1 + kBeta) / 2 : cwnd;
    cwnd_ = std::max(static_cast<ByteCount>(cwnd * kBeta), 2 * mds_);
    ssthresh_ = cwnd_;
    wEst_ = static_cast<double>(cwnd_);
    epochStart_ = 0;
    css_ = false;
  }

  // RFC 9438 section 4.9: once every loss of the last reduction was acknowledged after
  // all, the state before it comes back (and a window grown since is kept).
  void OnSpuriousLoss(PacketNumber pn) override {
    if (!undo_.Spurious(pn, endOfRecovery_)) return;
    cwnd_ = std::max(cwnd_, undo_.cwnd);
    ssthresh_ = std::max(ssthresh_, undo_.ssthresh);
    endOfRecovery_ = undo_.endOfRecovery;
    wMax_ = undo_.wMax;
    k_ = undo_.k;
    originMax_ = undo_.originMax;
    wEst_ = undo_.wEst;
    epochStart_ = undo_.epochStart;
  }

  void OnRetransmissionTimeout(bool retransmitted) override {
    if (!retransmitted) return;
    undo_.armed = false;
    endOfRecovery_ = -1;
    ssthresh_ = std::max(static_cast<ByteCount>(static_cast<double>(cwnd_) * kBeta), 2 * mds_);
    cwnd_ = 2 * mds_;
    wMax_ = 0;
    epochStart_ = 0;
  }

  void SetMaxDatagramSize(ByteCount s) override {
    if (s <= mds_) return;
    if (cwnd_ == initial_ && initial_ % mds_ == 0) cwnd_ = initial_ = initial_ / mds_ * s;
    mds_ = s;
    pacer_.SetMaxDatagramSize(s);
  }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  bool InRecovery() override { return endOfRecovery_ >= 0 && largestAcked_ <= endOfRecovery_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }

 private:
  void StartRound() {
    roundEnd_ = largestSent_ + 1;
    lastRoundMinRtt_ = currentRoundMinRtt_;
    currentRoundMinRtt_ = kNone;
    rttSamples_ = 0;
    if (css_ && ++cssRounds_ >= kCssRounds) {
      // Conservative slow start ran its rounds: the window found the path.
      css_ = false;
      ssthresh_ = cwnd_;
    }
  }

  // RFC 9438 section 4: the cubic curve towards and past wMax, never slower than the
  // Reno-friendly estimate.
  void CongestionAvoidance(ByteCount acked, MonoTime now) {
    double seg = static_cast<double>(mds_);
    double cwnd = static_cast<double>(cwnd_) / seg;
    if (epochStart_ == 0) {
      epochStart_ = now;
      double wMax = std::max(wMax_ / seg, cwnd);
      k_ = std::cbrt((wMax - cwnd) / kC);
      originMax_ = wMax;
      wEst_ = static_cast<double>(cwnd_);
    }
    Duration rtt = rtt_ && rtt_->SmoothedRTT() > 0 ? rtt_->SmoothedRTT() : 100 * kMillisecond;
    double t = static_cast<double>(now - epochStart_ + rtt) / 1e9;
    double target = kC * std::pow(t - k_, 3) + originMax_;
    target = std::clamp(target, cwnd, 1.5 * cwnd);
    // The Reno-friendly window grows by alpha segments per window acknowledged.
    constexpr double kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
    wEst_ += kAlpha * static_cast<double>(acked) / cwnd;
    double grown;
    if (target * seg < wEst_) {
      grown = wEst_;
    } else {
      grown = static_cast<double>(cwnd_) + (target - cwnd) / cwnd * static_cast<double>(acked);
    }
    cwnd_ = std::min(std::max(cwnd_, static_cast<ByteCount>(grown)), max_);
  }

  double Rate() const {
    Duration srtt = rtt_ && rtt_->SmoothedRTT() > 0 ? rtt_->SmoothedRTT() : 100 * kMillisecond;
    return std::max(1.0, static_cast<double>(cwnd_) * 1e9 / static_cast<double>(srtt) * 1.25);
  }

  const RTTStats* rtt_ = nullptr;
  ByteCount mds_, cwnd_, initial_, max_;
  ByteCount ssthresh_ = std::numeric_limits<ByteCount>::max();
  PacketNumber largestSent_ = -1, largestAcked_ = -1, endOfRecovery_ = -1;
  // Cubic: the window before the last reduction (bytes), the start of this epoch, the
  // time to reach the plateau (seconds), the plateau (segments), the Reno estimate.
  double wMax_ = 0, k_ = 0, originMax_ = 0, wEst_ = 0;
  MonoTime epochStart_ = 0;
  // HyStart++: the round's end, minimum RTTs of this round and the last, samples of this
  // round, and conservative slow start.
  PacketNumber roundEnd_ = 0;
  Duration currentRoundMinRtt_ = kNone, lastRoundMinRtt_ = kNone, cssBaselineMinRtt_ = kNone;
  int rttSamples_ = 0, cssRounds_ = 0;
  bool css_ = false;
  // The state before the last reduction, and its losses: declared, and found spurious.
  struct Undo : ReductionUndo {
    ByteCount cwnd = 0, ssthresh = 0;
    double wMax = 0, k = 0, originMax = 0, wEst = 0;
    MonoTime epochStart = 0;
  } undo_;
  Pacer pacer_;
};

}  // namespace

CongestionControlPtr NewCubic(ByteCount maxDatagramSize, ByteCount initialWindow, ByteCount maxWindow) {
  return std::make_unique<Cubic>(maxDatagramSize, initialWindow, maxWindow);
}

}  // namespace core::quic
