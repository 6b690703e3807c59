// What the QUIC endpoints do with kernel UDP sockets beyond plain sends and reads: the
// don't-fragment bit that path-MTU probes need, and the switches that turn the
// segmentation offload and ECN off.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/network/socket.h"
#include "core/common/quic/packet.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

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
// Where a task that reads pc does best: a kernel UDP socket's own executor (its
// readiness then resumes the reader on the same thread), else the calling context's.
runtime::Executor ReaderExecutor(network::PacketConn& pc);

// What a connection's writer did, for tests and metrics.
struct SocketCounters {
  uint64_t Datagrams = 0;        // handed to the socket
  uint64_t SystemCalls = 0;      // sendmsg/sendmmsg/sendto calls that sent something
  uint64_t SegmentedSends = 0;   // messages carrying more than one UDP_SEGMENT segment
  uint64_t Segments = 0;         // the datagrams those messages carried
  uint64_t ECNMarked = 0;        // sent with an ECN codepoint
};

// Sends trains of datagrams to one peer. On a kernel UDP socket with segmentation
// offload (and QUIC_GO_DISABLE_GSO not set), runs of equal-sized datagrams leave as
// one message each (UDP_SEGMENT), and the messages of a train go in one sendmmsg;
// any other packet connection gets one datagram per write. Kernel sockets also carry
// the ECN codepoint of each train (unless QUIC_GO_DISABLE_ECN is set).
class PacketWriter {
 public:
  explicit PacketWriter(network::PacketConnPtr pc);
  bool Segmenting() const { return gso_; }
  bool MarksECN() const { return ecn_; }
  // Sends every datagram with the codepoint `ecn` (a failed one counts as lost on the
  // wire; a codepoint the socket cannot carry is left off).
  runtime::awaitable<void> Write(std::span<const Bytes> datagrams, network::AddrPtr to, uint8_t ecn = 0);
  SocketCounters Counters() const;

 private:
  // The datagrams from `from` on that the kernel took at once; 0 when it took none.
  size_t TrySegmented(std::span<const Bytes> datagrams, const network::AddrPtr& to, uint8_t ecn);
  network::PacketConnPtr pc_;
  bool gso_ = false, ecn_ = false, kernel_ = false;
  std::atomic<uint64_t> datagrams_{0}, calls_{0}, segmented_{0}, segments_{0}, marked_{0};
};

// What the kernel said about a received message: the segment size of a coalesced
// (UDP_GRO) message, 0 for one datagram, and the IP TOS / traffic class byte, whose
// low two bits are the ECN codepoint. Parsed from the message's control data;
// unknown and malformed entries are skipped.
struct ReceiveControl {
  size_t SegmentSize = 0;
  bool HasTOS = false;
  uint8_t TOS = 0;
};
ReceiveControl ParseReceiveControl(std::span<const uint8_t> control);

// One received datagram: its bytes (valid until the next read), source and ECN
// codepoint (0: Not-ECT).
struct ReceivedDatagram {
  ByteView Data;
  network::AddrPtr From;
  uint8_t ECN = 0;
};

struct ReadCounters {
  uint64_t Datagrams = 0;
  uint64_t SystemCalls = 0;   // recvmmsg calls that returned something
  uint64_t Coalesced = 0;     // messages the kernel coalesced (UDP_GRO)
  uint64_t ECN[4] = {0, 0, 0, 0};  // by codepoint: Not-ECT, ECT(1), ECT(0), CE
};

// Reads batches of datagrams. On a kernel UDP socket: recvmmsg into buffers kept from
// one read to the next, with UDP_GRO (coalesced messages are cut back into their
// datagrams) and, unless QUIC_GO_DISABLE_ECN is set, the TOS byte of each; other
// packet connections are read one datagram at a time.
class PacketReader {
 public:
  // Up to `messages` messages of up to 64 KiB each per read.
  explicit PacketReader(network::PacketConnPtr pc, size_t messages = 16);
  // Waits for at least one datagram; the batch stays valid until the next Read.
  runtime::awaitable<Error> Read();
  std::span<const ReceivedDatagram> Batch() const { return {batch_.data(), batch_.size()}; }
  ReadCounters Counters() const { return counters_; }

 private:
  network::AddrPtr Source(const void* sa, size_t len);
  network::PacketConnPtr pc_;
  network::UDPConn* udp_ = nullptr;
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<std::vector<uint8_t>> controls_;
  std::vector<uint8_t> names_;
  std::vector<ReceivedDatagram> batch_;
  // The last source, made into an address once.
  std::vector<uint8_t> lastName_;
  network::AddrPtr lastFrom_;
  ReadCounters counters_;
};

}  // namespace core::quic
