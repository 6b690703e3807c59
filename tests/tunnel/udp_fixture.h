// A small UDP inbound for tests and benchmarks: a socket on 127.0.0.1 that
// hands every datagram to the tunnel as addressed to one fixed destination
// (like a port forward) and writes replies back to the client from its own
// socket. The source the tunnel gives each reply is recorded, so a test can
// check that replies come from the address the client asked for.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/common/buf/buffer.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"
#include "core/common/runtime/sync.h"
#include "core/tunnel/tunnel.h"
#include "core/tunnel/udp_stock.h"

namespace core::tunnel::testing {

class UDPFixture {
 public:
  // Datagrams go to the tunnel addressed to target.
  UDPFixture(std::shared_ptr<Tunnel> t, netip::AddrPort target) : shared_(std::make_shared<Shared>()) {
    shared_->tunnel = std::move(t);
    shared_->target = target;
    runtime::Executor ex = runtime::NextExecutor();
    auto c = network::UDPConn::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    shared_->conn = *c;
    // Replies leave through a second descriptor of the same socket, so a
    // write-back never waits for the reader's hold on the first one.
    shared_->conn->WithFd([&](int fd) { shared_->writeFd = ::dup(fd); });
    port_ = shared_->conn->LocalAddr()->GetAddrPort()->Port();
    shared_->local = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port_);
    // Served beside the socket: its completions need no hop to another thread.
    runtime::Spawn(runtime::MakeStrandBeside(ex), Serve(shared_));
  }
  ~UDPFixture() {
    shared_->closed.store(true);
    shared_->conn->Close();
    runtime::RunSync(shared_->done.Wait());
  }
  UDPFixture(const UDPFixture&) = delete;
  UDPFixture& operator=(const UDPFixture&) = delete;

  uint16_t Port() const { return port_; }
  // Every distinct source the tunnel gave a reply.
  std::set<std::string> ReplySources() const {
    std::lock_guard lock(shared_->mu);
    return shared_->sources;
  }
  uint64_t Received() const { return shared_->received.load(); }

 private:
  struct Shared {
    ~Shared() {
      if (writeFd >= 0) ::close(writeFd);
    }
    int writeFd = -1;
    std::atomic<bool> closed{false};
    std::shared_ptr<Tunnel> tunnel;
    netip::AddrPort target;
    netip::AddrPort local;
    std::shared_ptr<network::UDPConn> conn;
    runtime::Event done;
    std::atomic<uint64_t> received{0};
    mutable std::mutex mu;
    std::set<std::string> sources;
    network::AddrPtr lastSource;  // under mu: the last reply source recorded
  };

  // One received datagram; its buffer goes back to the pool on Drop, and its
  // own memory to a stock of packet blocks once the tunnel lets it go.
  struct PacketStockTag {};
  class Packet final : public constant::UDPPacket {
   public:
    Packet(std::shared_ptr<Shared> s, buf::Buffer b, network::AddrPtr client, sockaddr_in to)
        : s_(std::move(s)), b_(std::move(b)), client_(std::move(client)), to_(to) {}
    // The datagram's record lives in the same allocation as the datagram.
    constant::Metadata metadata;
    std::span<const uint8_t> Data() const override { return b_.Bytes(); }
    void Drop() override { b_ = buf::Buffer(); }
    network::AddrPtr LocalAddr() const override { return client_; }
    network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
      {
        std::lock_guard lock(s_->mu);
        if (addr != s_->lastSource) {
          s_->lastSource = addr;
          s_->sources.insert(addr ? addr->String() : "<nil>");
        }
      }
      // Sent at once when the socket has room; only a full socket waits.
      ssize_t n = -1;
      int err = 0;
      if (s_->closed.load() || s_->writeFd < 0) co_return network::IOResult{0, ErrNetClosing};
      n = ::sendto(s_->writeFd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      err = n < 0 ? errno : 0;
      if (n >= 0) co_return network::IOResult{static_cast<size_t>(n), Error()};
      if (err != EAGAIN && err != EWOULDBLOCK) co_return network::IOResult{0, Errorf("write udp: %s", std::strerror(err))};
      network::IOResult r = co_await s_->conn->WriteTo(b, client_);
      co_return r;
    }

   private:
    std::shared_ptr<Shared> s_;
    buf::Buffer b_;
    network::AddrPtr client_;
    sockaddr_in to_;
  };

  // Datagrams taken from the socket per receive call.
  static constexpr unsigned kBatch = 16;

  static network::awaitable<void> Serve(std::shared_ptr<Shared> s) {
    // The address object of the last client, reused while it stays the same.
    sockaddr_in lastFrom{};
    network::AddrPtr client;
    // Receive slots, each with a pooled buffer; a slot whose datagram went to
    // the tunnel gets a new buffer before the next receive.
    std::array<buf::Buffer, kBatch> bufs;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    for (;;) {
      Error e = co_await s->conn->WaitReadable();
      if (e) break;
      for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
          if (bufs[i].IsNull()) bufs[i] = buf::NewPacket();
          auto room = bufs[i].FreeBytes();
          iov[i] = {room.data(), room.size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = -1;
        bool open = s->conn->WithFd([&](int fd) { n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr); });
        if (!open || n <= 0) break;
        for (int i = 0; i < n; ++i) {
          buf::Buffer b = std::move(bufs[i]);
          bufs[i] = buf::Buffer();
          b.Extend(msgs[i].msg_len);
          if (!client || std::memcmp(&from[i], &lastFrom, sizeof lastFrom) != 0) {
            lastFrom = from[i];
            client = netip::NewUDPAddr(
                netip::Addr::From4(std::bit_cast<std::array<uint8_t, 4>>(lastFrom.sin_addr.s_addr)),
                ntohs(lastFrom.sin_port));
          }
          auto p = std::allocate_shared<Packet>(StockAllocator<Packet, PacketStockTag>(), s, std::move(b), client,
                                                lastFrom);
          std::shared_ptr<constant::Metadata> m(p, &p->metadata);
          m->NetWork = constant::UDP;
          m->Type = constant::TUNNEL;
          auto src = client->GetAddrPort();
          m->SrcIP = src->GetAddr();
          m->SrcPort = src->Port();
          m->DstIP = s->target.GetAddr();
          m->DstPort = s->target.Port();
          m->InIP = s->local.GetAddr();
          m->InPort = s->local.Port();
          s->received.fetch_add(1);
          co_await s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
        }
        if (static_cast<unsigned>(n) < kBatch) break;  // the socket is empty: wait again
      }
    }
    for (auto& b : bufs) b.Release();
    s->done.Set();
  }

  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

}  // namespace core::tunnel::testing
