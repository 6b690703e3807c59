/*
 * Receives UDP datagrams with recvmsg and hands each on with its sender's address. ReadDatagram
 * waits for the socket to be readable, then receives into a fresh packet buffer backed by a
 * per-thread overflow area, and returns the datagram in one contiguous buffer. WaitReadFrom turns
 * that into a byte view and a put function that owns the buffer. Datagrams cut short are dropped
 * and counted, not returned.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/net/packet/packet.h"

namespace core::packet {

// Gives null for a null pointer, a family other than IPv4 or IPv6, or a length too short for the
// family's struct, so callers must cope with a missing address. Copying into a typed local avoids
// alignment and aliasing trouble.
AddrPtr SockaddrToUDPAddr(const struct sockaddr* sa, size_t len) {
  if (sa == nullptr) return nullptr;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return netip::NewUDPAddr(netip::Addr::From4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    netip::Addr ip = netip::Addr::From16(b);
    // A link-local address is ambiguous without its interface, so a nonzero scope id is kept as a
    // decimal zone: 3 becomes "3".
    if (in6.sin6_scope_id != 0) ip = ip.WithZone(std::to_string(in6.sin6_scope_id));
    return netip::NewUDPAddr(std::move(ip), ntohs(in6.sin6_port));
  }
  return nullptr;
}

namespace {

std::atomic<uint64_t> truncatedDatagrams{0};

// Room for the part of a datagram beyond the packet buffer, per thread: it is
// only written and copied out within one receive, with no wait between.
std::span<uint8_t> Overflow() {
  static thread_local std::unique_ptr<uint8_t[]> room;
  if (!room) room = std::make_unique<uint8_t[]>(kMaxDatagramSize);
  return {room.get(), kMaxDatagramSize};
}

}  // namespace

uint64_t TruncatedDatagrams() { return truncatedDatagrams.load(std::memory_order_relaxed); }

awaitable<ReceivedDatagram> ReadDatagram(std::shared_ptr<network::UDPConn> udp) {
  for (;;) {
    // Wait first, so an idle reader holds no buffer.
    if (Error e = co_await udp->WaitReadable()) co_return ReceivedDatagram{{}, nullptr, e};
    for (;;) {
      buf::Buffer b = buf::NewPacket();
      auto free = b.FreeBytes();
      std::span<uint8_t> over = Overflow();
      sockaddr_storage from{};
      iovec iov[2] = {{free.data(), free.size()}, {over.data(), over.size()}};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = -1;
      int err = 0;
      bool open = udp->WithFd([&](int fd) {
        // As an input flag, MSG_TRUNC makes the kernel return the datagram's full length even when
        // it exceeds both areas, so n can be larger than what was stored.
        n = ::recvmsg(fd, &msg, MSG_TRUNC);
        err = n < 0 ? errno : 0;
      });
      if (!open) co_return ReceivedDatagram{{}, nullptr, ErrNetClosing};
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;  // not readable after all: wait again
      if (n < 0) {
        co_return ReceivedDatagram{{}, nullptr,
                           Errorf("read udp %s: %s", udp->LocalAddr() ? udp->LocalAddr()->String() : std::string(),
                                  ErrnoText(err))};
      }
      const size_t size = static_cast<size_t>(n);
      if ((msg.msg_flags & MSG_TRUNC) != 0 || size > free.size() + over.size()) {
        // Cut short by the kernel: what is left is not the datagram that was sent.
        truncatedDatagrams.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ReceivedDatagram out;
      out.addr = SockaddrToUDPAddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
      if (size <= free.size()) {
        b.Extend(size);
        out.data = std::move(b);
      } else {
        buf::Buffer big = buf::Buffer::NewSize(size);
        // The kernel fills the packet buffer before the overflow area, so joining them in that
        // order restores the datagram: with 2000 free bytes and 2500 received, 2000 come from free
        // and 500 from over.
        big.Write(free);
        big.Write(over.first(size - free.size()));
        out.data = std::move(big);
      }
      co_return out;
    }
  }
}

awaitable<WaitReadFromResult> enhanceUDPConn::WaitReadFrom() {
  ReceivedDatagram d = co_await ReadDatagram(pc_);
  WaitReadFromResult out;
  out.addr = std::move(d.addr);
  out.err = std::move(d.err);
  if (d.data && !d.data.IsEmpty()) {
    // The view is taken before the buffer moves into put, which then owns the bytes; out.data must
    // not outlive it.
    out.data = d.data.Bytes();
    out.put = PutFunc(std::move(d.data));
  }
  co_return out;
}

}  // namespace core::packet
