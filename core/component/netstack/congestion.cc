/*
 * Decides how many bytes a TCP sender may have in flight: the window grows as acknowledgements
 * arrive and shrinks on loss. Below the slow start threshold both algorithms add up to two
 * segments per OnAck. Above it NewReno adds about one segment per window acknowledged, while CUBIC
 * follows a curve over the time since that growth phase began. A loss sets the threshold and
 * OnRecoveryEnd returns the window to it, so that call must follow a loss: the threshold starts at
 * UINT32_MAX.
 */
#include "core/component/netstack/congestion.h"

#include <algorithm>
#include <cmath>

namespace core::netstack {
namespace {

class NewReno final : public Congestion {
 public:
  explicit NewReno(uint32_t mss) : mss_(mss), cwnd_(10 * mss) {}
  uint32_t Window() const override { return cwnd_; }
  uint32_t SlowStartThreshold() const override { return ssthresh_; }
  void OnAck(uint32_t acked, clock::MonoTime, clock::Duration) override {
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, 2 * mss_);  // appropriate byte counting, L = 2
    } else {
      // Spends one window's worth of acknowledged bytes per added segment: with mss 1000 and a
      // window of 10000, ten acknowledgements of 1000 bytes bring it to 11000.
      acc_ += acked;
      if (acc_ >= cwnd_) {
        acc_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
  }
  void OnFastLoss(uint32_t flight, clock::MonoTime) override {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = ssthresh_;
  }
  void OnRecoveryEnd() override { cwnd_ = ssthresh_; }
  void OnTimeout(uint32_t flight, clock::MonoTime) override {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = mss_;
  }

 private:
  uint32_t mss_, cwnd_, ssthresh_ = UINT32_MAX, acc_ = 0;
};

class Cubic final : public Congestion {
 public:
  explicit Cubic(uint32_t mss) : mss_(mss), cwnd_(10 * mss) {}
  uint32_t Window() const override { return cwnd_; }
  uint32_t SlowStartThreshold() const override { return ssthresh_; }
  void OnAck(uint32_t acked, clock::MonoTime now, clock::Duration rtt) override {
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, 2 * mss_);
      return;
    }
    if (!epoch_) {
      epoch_ = true;
      epochStart_ = now;
      if (wmax_ < Segments()) wmax_ = Segments();  // no reduction seen: grow from here
      wEst_ = Segments();
    }
    double t = std::chrono::duration<double>(now - epochStart_).count();
    double r = std::chrono::duration<double>(rtt).count();
    double target = CubicWindow(t + r, wmax_);
    // The Reno-friendly estimate (eq. 4), alpha = 3 (1 - beta) / (1 + beta).
    double alpha = 3 * (1 - kCubicBeta) / (1 + kCubicBeta);
    wEst_ += alpha * static_cast<double>(acked) / static_cast<double>(cwnd_);
    double cur = Segments();
    if (wEst_ > target) target = wEst_;
    // The floor at cur keeps acc_ from going down; the ceiling limits growth to half the
    // acknowledged bytes.
    target = std::clamp(target, cur, 1.5 * cur);
    // acc_ is in bytes and carries the fraction over: from 100 segments to a target of 110, 1000
    // acknowledged bytes add 100.
    acc_ += (target - cur) / cur * static_cast<double>(acked);
    if (acc_ >= 1) {
      auto add = static_cast<uint32_t>(acc_);
      acc_ -= add;
      cwnd_ += add;
    }
  }
  void OnFastLoss(uint32_t, clock::MonoTime) override { Reduce(); }
  void OnRecoveryEnd() override { cwnd_ = std::max(ssthresh_, 2 * mss_); }
  void OnTimeout(uint32_t, clock::MonoTime) override {
    Reduce();
    cwnd_ = mss_;
  }

 private:
  double Segments() const { return static_cast<double>(cwnd_) / mss_; }
  void Reduce() {
    double w = Segments();
    // Fast convergence (RFC 9438 4.7).
    wmax_ = w < wmax_ ? w * (1 + kCubicBeta) / 2 : w;
    ssthresh_ = std::max<uint32_t>(static_cast<uint32_t>(cwnd_ * kCubicBeta), 2 * mss_);
    cwnd_ = ssthresh_;
    // Makes the next OnAck at or above the threshold start a new curve at its own time.
    epoch_ = false;
    acc_ = 0;
  }
  uint32_t mss_, cwnd_, ssthresh_ = UINT32_MAX;
  double wmax_ = 0, wEst_ = 0, acc_ = 0;
  bool epoch_ = false;
  clock::MonoTime epochStart_{};
};

}  // namespace

double CubicWindow(double t, double wmax) {
  // k is the time the curve takes to climb back to wmax. For wmax 100 it is cbrt(75), about 4.2 s,
  // and the curve starts at 100 - 0.4 * 75 = 70, which is beta times wmax.
  double k = std::cbrt(wmax * (1 - kCubicBeta) / kCubicC);
  return kCubicC * std::pow(t - k, 3) + wmax;
}

std::unique_ptr<Congestion> NewCongestion(const std::string& name, uint32_t mss) {
  if (name == "newreno") return std::make_unique<NewReno>(mss);
  // A name other than "newreno", even a misspelt one, gets CUBIC without an error.
  return std::make_unique<Cubic>(mss);
}

}  // namespace core::netstack
