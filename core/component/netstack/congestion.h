// Congestion control of one TCP sender, behind one interface: NewReno
// (RFC 5681, 6582) and CUBIC (RFC 9438), the default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/clock/clock.h"

namespace core::netstack {

class Congestion {
 public:
  virtual ~Congestion() = default;
  // The congestion window in bytes.
  virtual uint32_t Window() const = 0;
  virtual uint32_t SlowStartThreshold() const = 0;
  // `acked` new bytes were acknowledged outside recovery; rtt is the smoothed one.
  virtual void OnAck(uint32_t acked, clock::MonoTime now, clock::Duration rtt) = 0;
  // Loss found by duplicate acknowledgements (entering fast recovery), with
  // `flight` bytes outstanding.
  virtual void OnFastLoss(uint32_t flight, clock::MonoTime now) = 0;
  // Recovery ended (the whole window acknowledged).
  virtual void OnRecoveryEnd() = 0;
  // The retransmission timer fired.
  virtual void OnTimeout(uint32_t flight, clock::MonoTime now) = 0;
};

std::unique_ptr<Congestion> NewCongestion(const std::string& name, uint32_t mss);

// CUBIC's window at t seconds after the reduction, in segments (RFC 9438 eq. 1
// and 2), exposed for tests: W(t) = C (t - K)^3 + Wmax, K = cbrt(Wmax (1 - beta) / C).
double CubicWindow(double t, double wmax);
inline constexpr double kCubicC = 0.4, kCubicBeta = 0.7;

}  // namespace core::netstack
