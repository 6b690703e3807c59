// The user-space TCP/IP stack: IP packets in (Deliver) and out (the link),
// TCP connections, UDP datagrams and ICMP echo in between. It accepts TCP for
// every address and port (a TUN device captures all destinations) and dials
// out. One mutex guards a stack's state; packets are written to the link and
// callbacks run after it is released, so a link may feed packets straight back.
//
// Timers run on Tick: Start runs it on the runtime every few milliseconds;
// tests on a fake clock call it themselves and use the non-blocking
// Endpoint, while the runtime's tasks use connections (`network::Conn`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/sync.h"
#include "core/component/netstack/ip.h"
#include "core/component/netstack/link.h"

namespace core::netstack {

enum class TCPState {
  kClosed, kSynSent, kSynReceived, kEstablished, kFinWait1, kFinWait2, kCloseWait, kClosing, kLastAck, kTimeWait
};
const char* StateName(TCPState s);

struct TCB;
class StackImpl;
class Endpoint;

// What a task waiting on an endpoint uses: its condition and the stack's
// mutex that guards it.
struct WaitView {
  static runtime::Condition& Cond(const Endpoint& ep);
  static std::mutex& Mutex(const Endpoint& ep);
};

// One TCP connection, non-blocking.
class Endpoint {
 public:
  Endpoint(std::shared_ptr<StackImpl> s, std::shared_ptr<TCB> t) : s_(std::move(s)), t_(std::move(t)) {}
  // Bytes read (0: none yet, or the end: see Eof and Err).
  size_t Read(std::span<uint8_t> p);
  // Bytes taken into the send buffer (0: full).
  size_t Write(std::span<const uint8_t> p);
  bool Eof() const;
  Error Err() const;
  TCPState State() const;
  bool Readable() const;  // bytes, the end or an error
  bool Writable() const;  // room, or an error
  // The same with the stack's mutex held (the condition of a waiting task).
  bool ReadableLocked() const;
  bool WritableLocked() const;
  TCPState StateLocked() const;
  // Whether the writing side was shut (CloseWrite or Close).
  bool WriteShut() const;
  void CloseWrite();
  // Ends the connection: a FIN after what is buffered, or a RST when bytes
  // came that nobody will read.
  void Close();
  void Abort();
  netip::AddrPort Local() const;
  netip::AddrPort Remote() const;
  // Window and option state for tests.
  uint32_t SendWindow() const;
  // The receive window's current size (auto-tuned) and the last one advertised.
  size_t ReceiveWindow() const;
  uint32_t AdvertisedWindow() const;
  uint32_t CongestionWindow() const;
  clock::Duration RTO() const;
  bool SackEnabled() const;
  int SendScale() const;

  const std::shared_ptr<TCB>& Tcb() const { return t_; }
  const std::shared_ptr<StackImpl>& Impl() const { return s_; }

 private:
  friend struct WaitView;
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<TCB> t_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

struct StackOptions {
  LinkPtr Link;
  // A TCP connection a peer opened (any destination); the callee owns it.
  std::function<void(EndpointPtr ep)> OnAccept;
  // One UDP datagram.
  std::function<void(netip::AddrPort src, netip::AddrPort dst, std::vector<uint8_t> payload)> OnUDP;
  // A whole datagram (fragments joined) of another protocol, ICMP among them.
  // Unset, the stack answers echo requests itself.
  std::function<void(std::vector<uint8_t> datagram)> OnOther;
  std::string Congestion = "cubic";
  size_t ReceiveBuffer = 4 << 20;  // the receive window's cap
  // The window a connection starts with. It doubles, up to ReceiveBuffer, after
  // each window's worth of bytes that came within about two round trips while
  // the reader kept up (the window, not the sender or the reader, was the limit).
  size_t InitialReceiveWindow = 128 << 10;
  // Keep-alive on an established connection with nothing in flight: after
  // KeepAliveIdle without a segment from the peer, a probe every
  // KeepAliveInterval; KeepAliveProbes unanswered end it ("connection timed
  // out"). A zero KeepAliveIdle sends none.
  clock::Duration KeepAliveIdle{};
  clock::Duration KeepAliveInterval = std::chrono::seconds(75);
  int KeepAliveProbes = 9;
  size_t SendBuffer = 4 << 20;
  size_t MaxHalfOpen = 1024;       // connections in SYN-RECEIVED
  size_t MaxConnections = 65536;
  size_t MaxTimeWait = 4096;
  clock::Duration TimeWait = std::chrono::seconds(15);
};

struct StackStats {
  size_t connections = 0, halfOpen = 0, timeWait = 0;
  size_t reassemblyBytes = 0;
  size_t bufferBlocks = 0;  // allocator blocks the connections' byte queues hold
  uint64_t retransmits = 0, challengeAcks = 0, droppedSyns = 0, badPackets = 0;
};

class Stack {
 public:
  static std::shared_ptr<Stack> New(StackOptions o);
  ~Stack();
  // Runs the timers on the runtime until Close.
  void Start();
  void Close();
  // One IP packet from the link. `checksumUnchecked`: its transport checksum is
  // taken as good unchecked (the local kernel handed the packet over with the
  // sum left for the link to complete, as an offloading device does).
  void Deliver(std::span<const uint8_t> packet, bool checksumUnchecked = false);
  // Runs the timers due on the process clock.
  void Tick();
  // Opens a connection (active open); the endpoint's state tells when it is
  // established. Fails at once when the pair is taken.
  Result<EndpointPtr> Connect(const netip::AddrPort& local, const netip::AddrPort& remote);
  // The same as a connection, once established (or failed).
  network::awaitable<Result<network::ConnPtr>> Dial(netip::AddrPort local, netip::AddrPort remote);
  // A UDP datagram, fragmented over the link's MTU.
  Error SendUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload);
  // A whole IP datagram, fragmented over the MTU.
  Error SendIP(std::span<const uint8_t> datagram);
  StackStats Stats();

 private:
  explicit Stack(std::shared_ptr<StackImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<StackImpl> impl_;
};
using StackPtr = std::shared_ptr<Stack>;

// An endpoint as a stream connection for the runtime's tasks.
network::ConnPtr NewConn(EndpointPtr ep);

}  // namespace core::netstack
