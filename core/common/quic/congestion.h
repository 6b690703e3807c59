// The congestion-control interface of the QUIC transport, the round-trip statistics
// it hands every controller, and the transport's own controllers: Cubic (the default)
// and NewReno (RFC 9002 section 7), both paced. Units: bytes and packet numbers are signed 64-bit; times are
// readings of the transport's monotonic clock in nanoseconds (0: unset); durations
// are nanoseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace core::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using MonoTime = int64_t;
using Duration = int64_t;

inline constexpr Duration kMillisecond = 1'000'000;

// RFC 9002 section 5.
class RTTStats {
 public:
  Duration LatestRTT() const { return latest_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }
  Duration MeanDeviation() const { return meanDev_; }
  Duration MinRTT() const { return min_; }
  Duration SmoothedRTT() const { return smoothed_; }
  // The probe timeout: smoothed + max(4 x deviation, 1 ms) + the peer's max ack delay.
  Duration PTO(bool includeMaxAckDelay) const;
  // Until the first sample: smoothed = `rtt`, deviation = rtt / 2.
  void SetInitialRTT(Duration rtt);
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }
  // A sample: the time from sending the largest newly acknowledged packet to now,
  // less the peer's reported delay where that does not go below the minimum.
  void UpdateRTT(Duration sendDelta, Duration ackDelay);
  bool HasSample() const { return hasSample_; }

 private:
  Duration latest_ = 0, min_ = 0, smoothed_ = 0, meanDev_ = 0;
  Duration maxAckDelay_ = 25 * kMillisecond;
  Duration initial_ = 333 * kMillisecond;
  bool hasSample_ = false;
};

struct AckedPacketInfo {
  quic::PacketNumber PacketNumber = 0;
  ByteCount BytesAcked = 0;
  MonoTime ReceivedTime = 0;  // always 0
};
struct LostPacketInfo {
  quic::PacketNumber PacketNumber = 0;
  ByteCount BytesLost = 0;
};

// What every controller implements. The transport calls it from the connection's
// processing only, one call at a time; it may be replaced at any time under the
// connection's lock.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  virtual MonoTime TimeUntilSend(ByteCount bytesInFlight) = 0;
  virtual bool HasPacingBudget(MonoTime now) = 0;
  virtual void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime) = 0;
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual bool InSlowStart() = 0;
  virtual bool InRecovery() = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // A packet declared lost was acknowledged after all (it was late, not lost). A
  // controller may take back the reduction that loss caused.
  virtual void OnSpuriousLoss(PacketNumber pn) { (void)pn; }
  // The extended interface: one call per ACK frame (and after a loss timer) with
  // the packets it acknowledged and declared lost; used when SupportsEx is true.
  virtual bool SupportsEx() const { return false; }
  virtual void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                   const std::vector<AckedPacketInfo>& acked,
                                   const std::vector<LostPacketInfo>& lost) {
    (void)priorInFlight, (void)eventTime, (void)acked, (void)lost;
  }
};
using CongestionControlPtr = std::unique_ptr<CongestionControl>;

// What a controller keeps to take back its last reduction once every loss behind it
// proves late (the packets were delayed, not lost). A controller derives the state it
// restores from it.
struct ReductionUndo {
  bool armed = false;
  int lost = 0, spurious = 0;
  PacketNumber endOfRecovery = -1;  // the end of recovery before the reduction
  // A new reduction for the loss of one packet; one with no loss behind it (a
  // congestion mark) is never undone.
  void Arm(bool undoable, PacketNumber priorEndOfRecovery) {
    armed = undoable;
    lost = 1;
    spurious = 0;
    endOfRecovery = priorEndOfRecovery;
  }
  // A loss among the packets the reduction covers joins it, and must prove late too.
  void CountLoss(PacketNumber pn) {
    if (armed && pn > endOfRecovery) lost++;
  }
  // pn, declared lost, was acknowledged after all; `currentEndOfRecovery` is the
  // reduction's own. True when it was the reduction's last loss: the caller restores.
  bool Spurious(PacketNumber pn, PacketNumber currentEndOfRecovery) {
    if (!armed || pn <= endOfRecovery || pn > currentEndOfRecovery) return false;
    if (++spurious < lost) return false;
    armed = false;
    return true;
  }
};

// NewReno with a pacer that spreads a window over the smoothed RTT (x 1.25). A
// reduction whose every loss proves spurious is undone, as in Cubic.
CongestionControlPtr NewNewReno(ByteCount maxDatagramSize, ByteCount initialWindow, ByteCount maxWindow);
// Cubic (RFC 9438) with HyStart++ (RFC 9406) and the same pacer: the transport's default.
// A reduction whose every loss proves spurious is undone.
CongestionControlPtr NewCubic(ByteCount maxDatagramSize, ByteCount initialWindow, ByteCount maxWindow);

}  // namespace core::quic
