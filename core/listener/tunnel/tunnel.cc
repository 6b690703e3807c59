/*
 * Opens the local TCP or UDP socket of a forward and hands what arrives to the tunnel's handler
 * with the fixed target attached. For TCP, an accept loop per listening socket spawns a task for
 * each connection; for UDP, one read loop wraps each datagram in a packet that also carries the
 * way back to its client. The loops share only a closed flag with the object that started them,
 * not the object itself, so they can outlive it and still learn that they must stop.
 */
#include "core/listener/tunnel/tunnel.h"

#include <mutex>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/buf/buffer.h"
#include "core/common/runtime/runtime.h"

namespace core::listener::tunnel {
using network::awaitable;

namespace {

// An empty name returns the list unchanged; otherwise the proxy's addition goes in front, so two
// additions become three.
Additions WithProxy(const std::string& proxy, Additions additions) {
  if (proxy.empty()) return additions;
  Additions out;
  out.reserve(additions.size() + 1);
  out.push_back(inbound::WithSpecialProxy(proxy));
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// One datagram of a UDP forward: its payload in the pooled receive buffer.
class packet final : public constant::UDPPacketInAddr {  // NOLINT: the system's name
 public:
  packet(network::PacketConnPtr pc, network::AddrPtr rAddr, buf::Buffer payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  // The span points into the pooled buffer, so it must not be used once Drop has released it.
  std::span<const uint8_t> Data() const override {
    std::lock_guard lock(mu_);
    if (payload_.IsNull()) return {};
    return payload_.Bytes();
  }
  // The reply goes to the client from the forward's own socket, whatever the source.
  awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr) override {
    auto r = co_await pc_->WriteTo(b, rAddr_);
    co_return r;
  }
  // Here the "local" address is the client's, the same one WriteBack sends to; the forward's own
  // socket is given by InAddr.
  network::AddrPtr LocalAddr() const override { return rAddr_; }
  network::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  void Drop() override {
    std::lock_guard lock(mu_);
    payload_.Release();
  }

 private:
  network::PacketConnPtr pc_;
  network::AddrPtr rAddr_;
  mutable std::mutex mu_;
  buf::Buffer payload_;
};

// Parameters are taken by value because the spawned task outlives the loop iteration that made it.
awaitable<void> ServeConn(network::ConnPtr conn, socks5::Addr target, constant::InboundHandlerPtr tunnel,
                          Additions additions) {
  auto [in, metadata] = inbound::NewSocket(target, std::move(conn), constant::TUNNEL, std::move(additions));
  co_await tunnel->HandleTCPConn(std::move(in), std::move(metadata));
}

awaitable<void> AcceptLoop(network::ListenerPtr listener, std::shared_ptr<std::atomic<bool>> closed,
                           socks5::Addr target, constant::InboundHandlerPtr tunnel, Additions additions) {
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) {
      // A failed accept ends the loop only after Close has set the flag; any other failure is
      // retried.
      if (closed->load()) co_return;
      continue;
    }
    // The connection's tasks run on the context its socket was accepted on.
    runtime::Executor ex = inbound::AcceptedExecutor(*c);
    // Spawned rather than awaited, so a long-lived connection does not hold up the next accept.
    runtime::Spawn(ex, ServeConn(*c, target, tunnel, additions));
  }
}

awaitable<void> ReadLoop(network::PacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                         constant::InboundHandlerPtr tunnel, Additions additions) {
  for (;;) {
    // Each datagram needs a fresh buffer, since the packet takes ownership of it and may be kept
    // after this iteration.
    buf::Buffer b = buf::NewSize(kPacketBufferSize);
    network::ReadFromResult r = co_await pc->ReadFrom(b.FreeBytes());
    if (r.err) {
      b.Release();
      if (closed->load()) co_return;
      continue;
    }
    // The read filled free space only; this marks it as content, so a 100-byte datagram yields 100
    // bytes from Data.
    b.Extend(r.n);
    auto p = std::make_shared<packet>(pc, r.addr, std::move(b));
    auto [pkt, metadata] = inbound::NewPacket(target, p, constant::TUNNEL, additions);
    // Awaited, so the next datagram is read only after the handler returns.
    co_await tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const std::string& addr, const std::string& target,
                                                const std::string& proxy, constant::InboundHandlerPtr tunnel,
                                                Additions additions) {
  // One socket per runtime thread: each thread accepts and serves its own clients.
  auto members = inbound::ListenGroupContext(Background(), "tcp", addr);
  if (!members) return members.error();
  std::vector<network::ListenerPtr> sockets;
  for (const auto& m : *members) sockets.push_back(m.listener);
  socks5::Addr t = socks5::ParseAddr(target);
  // The sockets are already open when the target is parsed, so a bad target must close them all
  // before failing.
  if (t.Empty()) {
    for (const auto& s : sockets) s->Close();
    return Errorf("invalid target address %s", target);
  }
  auto out = std::make_shared<Listener>(std::move(sockets), addr, t, proxy);
  Additions adds = WithProxy(proxy, std::move(additions));
  for (const auto& m : *members) runtime::Spawn(m.executor, AcceptLoop(m.listener, out->closed_, t, tunnel, adds));
  return out;
}

std::string Listener::Address() const {
  auto a = listeners_.empty() ? nullptr : listeners_.front()->Addr();
  return a ? a->String() : "";
}

Error Listener::Close() {
  // The flag is set before the sockets close; otherwise a loop woken by the close could read false
  // and carry on.
  closed_->store(true);
  Error first;
  for (const auto& l : listeners_) {
    Error e = l->Close();
    // Later sockets are still closed after a failure, and the first error is the one reported.
    if (e && !first) first = e;
  }
  return first;
}

Result<std::shared_ptr<PacketConn>> PacketConn::NewUDP(const std::string& addr, const std::string& target,
                                                       const std::string& proxy, constant::InboundHandlerPtr tunnel,
                                                       Additions additions) {
  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc) return pc.error();
  socks5::Addr t = socks5::ParseAddr(target);
  if (t.Empty()) {
    (*pc)->Close();
    return Errorf("invalid target address %s", target);
  }
  auto out = std::make_shared<PacketConn>(*pc, addr, t, proxy);
  // The target is moved only now, after the PacketConn above has taken its copy.
  runtime::Spawn(runtime::MakeStrand(),
                 ReadLoop(*pc, out->closed_, std::move(t), std::move(tunnel), WithProxy(proxy, std::move(additions))));
  return out;
}

std::string PacketConn::Address() const {
  auto a = conn_->LocalAddr();
  return a ? a->String() : "";
}

Error PacketConn::Close() {
  closed_->store(true);
  return conn_->Close();
}

}  // namespace core::listener::tunnel
