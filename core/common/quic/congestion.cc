#include "core/common/quic/congestion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace core::quic {

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  Duration srtt = hasSample_ ? smoothed_ : initial_;
  Duration dev = hasSample_ ? meanDev_ : initial_ / 2;
  Duration p = srtt + std::max<Duration>(4 * dev, kMillisecond);
  if (includeMaxAckDelay) p += maxAckDelay_;
  return p;
}

void RTTStats::SetInitialRTT(Duration rtt) {
  if (hasSample_ || rtt <= 0) return;
  initial_ = rtt;
  smoothed_ = rtt;
  meanDev_ = rtt / 2;
}

void RTTStats::UpdateRTT(Duration sendDelta, Duration ackDelay) {
  if (sendDelta <= 0) return;
  latest_ = sendDelta;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = sendDelta;
    smoothed_ = sendDelta;
    meanDev_ = sendDelta / 2;
    return;
  }
  min_ = std::min(min_, sendDelta);
  Duration adjusted = sendDelta;
  if (ackDelay > 0 && sendDelta - ackDelay >= min_) adjusted = sendDelta - std::min(ackDelay, maxAckDelay_);
  meanDev_ = (3 * meanDev_ + std::abs(smoothed_ - adjusted)) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

namespace {

class NewReno final : public CongestionControl {
 public:
  NewReno(ByteCount mds, ByteCount initial, ByteCount max) : mds_(mds), cwnd_(initial), initial_(initial), max_(max) {
    budget_ = 10 * mds_;
  }
  void SetRTTStatsProvider(const RTTStats* s) override { rtt_ = s; }
  MonoTime TimeUntilSend(ByteCount) override {
    if (budget_ >= mds_) return 0;
    double rate = Rate();
    Duration wait = static_cast<Duration>(std::ceil(static_cast<double>(mds_ - budget_) * 1e9 / rate));
    return lastSent_ + std::max<Duration>(wait, kMillisecond);
  }
  bool HasPacingBudget(MonoTime now) override { return Budget(now) >= mds_; }
  void OnPacketSent(MonoTime t, ByteCount, PacketNumber pn, ByteCount bytes, bool retransmittable) override {
    largestSent_ = std::max(largestSent_, pn);
    if (!retransmittable) return;
    budget_ = std::max<ByteCount>(Budget(t) - bytes, 0);
    lastSent_ = t;
  }
  bool CanSend(ByteCount inFlight) override { return inFlight < cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount priorInFlight, MonoTime) override {
    largestAcked_ = std::max(largestAcked_, pn);
    if (pn <= endOfRecovery_) return;  // sent before the last reduction
    // Only a window that was used grows.
    if (priorInFlight < cwnd_ / 2 && !InSlowStart()) return;
    if (InSlowStart()) {
      cwnd_ = std::min(cwnd_ + acked, max_);
      return;
    }
    ackedInAvoidance_ += acked;
    if (ackedInAvoidance_ >= cwnd_) {
      ackedInAvoidance_ -= cwnd_;
      cwnd_ = std::min(cwnd_ + mds_, max_);
    }
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount) override {
    if (lostBytes == 0 && pn == 0) return;
    if (pn <= endOfRecovery_) {
      // One reduction per round trip; a loss among the packets the last one covers
      // joins it (and must prove spurious too before it is undone).
      undo_.CountLoss(pn);
      return;
    }
    // A reduction for a congestion mark (no bytes lost) has no loss that could prove
    // late: it is never undone.
    undo_.Arm(lostBytes > 0, endOfRecovery_);
    undo_.cwnd = cwnd_;
    undo_.ssthresh = ssthresh_;
    undo_.ackedInAvoidance = ackedInAvoidance_;
    endOfRecovery_ = largestSent_;
    ssthresh_ = std::max(cwnd_ / 2, 2 * mds_);
    cwnd_ = ssthresh_;
    ackedInAvoidance_ = 0;
  }
  // Once every loss of the last reduction was acknowledged after all, the state before
  // it comes back (and a window grown since is kept).
  void OnSpuriousLoss(PacketNumber pn) override {
    if (!undo_.Spurious(pn, endOfRecovery_)) return;
    cwnd_ = std::max(cwnd_, undo_.cwnd);
    ssthresh_ = std::max(ssthresh_, undo_.ssthresh);
    endOfRecovery_ = undo_.endOfRecovery;
    ackedInAvoidance_ = undo_.ackedInAvoidance;
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    if (!retransmitted) return;
    undo_.armed = false;
    endOfRecovery_ = -1;
    ssthresh_ = std::max(cwnd_ / 2, 2 * mds_);
    cwnd_ = 2 * mds_;
  }
  void SetMaxDatagramSize(ByteCount s) override {
    if (s <= mds_) return;
    // The initial window is counted in datagrams: it grows with them.
    if (cwnd_ == initial_ && initial_ % mds_ == 0) cwnd_ = initial_ = initial_ / mds_ * s;
    mds_ = s;
  }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  bool InRecovery() override { return largestAcked_ <= endOfRecovery_ && endOfRecovery_ >= 0; }
  ByteCount GetCongestionWindow() override { return cwnd_; }

 private:
  double Rate() const {
    Duration srtt = rtt_ && rtt_->SmoothedRTT() > 0 ? rtt_->SmoothedRTT() : 100 * kMillisecond;
    return std::max(1.0, static_cast<double>(cwnd_) * 1e9 / static_cast<double>(srtt) * 1.25);
  }
  ByteCount MaxBurst() const {
    return std::max<ByteCount>(static_cast<ByteCount>(Rate() * 0.002), 10 * mds_);
  }
  ByteCount Budget(MonoTime now) const {
    if (lastSent_ == 0) return MaxBurst();
    double add = Rate() * static_cast<double>(std::max<Duration>(now - lastSent_, 0)) / 1e9;
    double b = static_cast<double>(budget_) + add;
    return std::min<ByteCount>(MaxBurst(), b > 9e18 ? MaxBurst() : static_cast<ByteCount>(b));
  }

  const RTTStats* rtt_ = nullptr;
  ByteCount mds_, cwnd_, initial_, max_;
  ByteCount ssthresh_ = INT64_MAX;
  ByteCount ackedInAvoidance_ = 0;
  PacketNumber largestSent_ = -1, largestAcked_ = -1, endOfRecovery_ = -1;
  ByteCount budget_ = 0;
  MonoTime lastSent_ = 0;
  // The state before the last reduction, and its losses: declared, and found spurious.
  struct Undo : ReductionUndo {
    ByteCount cwnd = 0, ssthresh = 0;
    ByteCount ackedInAvoidance = 0;
  } undo_;
};

}  // namespace

CongestionControlPtr NewNewReno(ByteCount maxDatagramSize, ByteCount initialWindow, ByteCount maxWindow) {
  return std::make_unique<NewReno>(maxDatagramSize, initialWindow, maxWindow);
}

}  // namespace core::quic
