#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/common/net/packet/packet.h"

namespace core::packet {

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
    if (in6.sin6_scope_id != 0) ip = ip.WithZone(std::to_string(in6.sin6_scope_id));
    return netip::NewUDPAddr(std::move(ip), ntohs(in6.sin6_port));
  }
  return nullptr;
}

awaitable<WaitReadFromResult> enhanceUDPConn::WaitReadFrom() {
  std::shared_ptr<network::UDPConn> udp = pc_;
  for (;;) {
    // Wait first, so an idle reader holds no buffer.
    if (Error e = co_await udp->WaitReadable()) co_return WaitReadFromResult{{}, PutFunc(), nullptr, e};
    for (;;) {
      buf::Buffer b = buf::NewPacket();
      auto free = b.FreeBytes();
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = -1;
      int err = 0;
      bool open = udp->WithFd([&](int fd) {
        n = ::recvfrom(fd, free.data(), free.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        err = n < 0 ? errno : 0;
      });
      if (!open) co_return WaitReadFromResult{{}, PutFunc(), nullptr, ErrNetClosing};
      if (n < 0 && err == EINTR) continue;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;  // not readable after all: wait again
      WaitReadFromResult out;
      if (n < 0) {
        out.err = Errorf("read udp %s: %s", udp->LocalAddr() ? udp->LocalAddr()->String() : std::string(),
                         ErrnoText(err));
        co_return out;
      }
      out.addr = SockaddrToUDPAddr(reinterpret_cast<const sockaddr*>(&from), fromLen);
      if (n > 0) {
        out.data = b.Extend(static_cast<size_t>(n));
        out.put = PutFunc(std::move(b));
      }
      co_return out;
    }
  }
}

}  // namespace core::packet
