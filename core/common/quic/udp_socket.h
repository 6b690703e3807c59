// What the QUIC endpoints do with kernel UDP sockets beyond plain sends and reads: the
// don't-fragment bit that path-MTU probes need, and the switches that turn the
// segmentation offload and ECN off.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::quic {

// The environment's switches, read at every call: "QUIC_GO_DISABLE_GSO" and
// "QUIC_GO_DISABLE_ECN" set to "true" (or "1", "t", "TRUE", "True") turn the feature
// off; anything else, or nothing, leaves it on.
struct SocketSwitches {
  bool DisableGSO = false;
  bool DisableECN = false;
};
SocketSwitches ReadSocketSwitches();

// Sets the don't-fragment bit (IPv4 and IPv6) on a kernel UDP socket, so a datagram
// larger than the path fails or is dropped rather than fragmented; other packet
// connections are left as they are. Whether it was a kernel UDP socket.
bool PrepareSocket(network::PacketConn& pc);

// What a connection's writer did, for tests and metrics.
struct SocketCounters {
  uint64_t Datagrams = 0;        // handed to the socket
  uint64_t SystemCalls = 0;      // sendmsg/sendmmsg/sendto calls that sent something
  uint64_t SegmentedSends = 0;   // messages carrying more than one UDP_SEGMENT segment
  uint64_t Segments = 0;         // the datagrams those messages carried
};

// Sends trains of datagrams to one peer. On a kernel UDP socket with segmentation
// offload (and QUIC_GO_DISABLE_GSO not set), runs of equal-sized datagrams leave as
// one message each (UDP_SEGMENT), and the messages of a train go in one sendmmsg;
// any other packet connection gets one datagram per write.
class PacketWriter {
 public:
  explicit PacketWriter(network::PacketConnPtr pc);
  bool Segmenting() const { return gso_; }
  // Sends every datagram (a failed one counts as lost on the wire).
  runtime::awaitable<void> Write(std::span<const Bytes> datagrams, network::AddrPtr to);
  SocketCounters Counters() const;

 private:
  // The datagrams from `from` on that the kernel took at once; 0 when it took none.
  size_t TrySegmented(std::span<const Bytes> datagrams, const network::AddrPtr& to);
  network::PacketConnPtr pc_;
  bool gso_ = false;
  std::atomic<uint64_t> datagrams_{0}, calls_{0}, segmented_{0}, segments_{0};
};

}  // namespace core::quic
