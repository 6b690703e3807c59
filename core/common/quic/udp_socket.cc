#include "core/common/quic/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <cstring>

#include "core/common/network/socket.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace core::quic {

namespace {

bool On(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (std::strcmp(v, t) == 0) return true;
  }
  return false;
}

}  // namespace

SocketSwitches ReadSocketSwitches() {
  SocketSwitches s;
  s.DisableGSO = On("QUIC_GO_DISABLE_GSO");
  s.DisableECN = On("QUIC_GO_DISABLE_ECN");
  return s;
}

bool PrepareSocket(network::PacketConn& pc) {
  auto* udp = dynamic_cast<network::UDPConn*>(&pc);
  if (udp == nullptr) return false;
  udp->WithFd([](int fd) {
    // Room for the bursts of a fast connection (the kernel caps it at rmem_max/wmem_max).
    int buf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    int v4 = IP_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    int v6 = IPV6_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
  });
  return true;
}

namespace {

// The most segments of one message, and the most bytes (the kernel's limits).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxMessages = 32;

bool KernelSegments(network::UDPConn& udp) {
  bool ok = false;
  udp.WithFd([&](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    ok = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  });
  return ok;
}

}  // namespace

PacketWriter::PacketWriter(network::PacketConnPtr pc) : pc_(std::move(pc)) {
  auto* udp = dynamic_cast<network::UDPConn*>(pc_.get());
  gso_ = udp != nullptr && !ReadSocketSwitches().DisableGSO && KernelSegments(*udp);
}

SocketCounters PacketWriter::Counters() const {
  SocketCounters c;
  c.Datagrams = datagrams_.load();
  c.SystemCalls = calls_.load();
  c.SegmentedSends = segmented_.load();
  c.Segments = segments_.load();
  return c;
}

size_t PacketWriter::TrySegmented(std::span<const Bytes> ds, const network::AddrPtr& to) {
  auto ep = network::UDPEndpointOf(to.get());
  if (!ep) return 0;
  // Runs of equal sizes (the last of a run may be shorter), one message each.
  struct Msg {
    size_t first, count, bytes, segment;
  };
  Msg msgs[kMaxMessages];
  size_t n = 0, i = 0;
  while (i < ds.size() && n < kMaxMessages) {
    Msg m{i, 1, ds[i].size(), ds[i].size()};
    size_t j = i + 1;
    while (j < ds.size() && m.count < kMaxSegments && ds[j].size() <= m.segment &&
           m.bytes + ds[j].size() <= kMaxSegmentedBytes) {
      bool last = ds[j].size() < m.segment;
      m.bytes += ds[j].size();
      m.count++;
      j++;
      if (last) break;
    }
    msgs[n++] = m;
    i = j;
  }
  std::vector<iovec> iov(i);
  for (size_t k = 0; k < i; ++k) iov[k] = {const_cast<uint8_t*>(ds[k].data()), ds[k].size()};
  mmsghdr hdr[kMaxMessages] = {};
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))] = {};
  for (size_t k = 0; k < n; ++k) {
    msghdr& h = hdr[k].msg_hdr;
    h.msg_name = ep->data();
    h.msg_namelen = static_cast<socklen_t>(ep->size());
    h.msg_iov = &iov[msgs[k].first];
    h.msg_iovlen = msgs[k].count;
    if (msgs[k].count > 1) {
      h.msg_control = control[k];
      h.msg_controllen = sizeof control[k];
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      auto seg = static_cast<uint16_t>(msgs[k].segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
  }
  int sent = -1, err = 0;
  static_cast<network::UDPConn*>(pc_.get())->WithFd([&](int fd) {
    sent = ::sendmmsg(fd, hdr, static_cast<unsigned>(n), MSG_DONTWAIT);
    err = errno;
  });
  if (sent <= 0) {
    // The device cannot segment (EIO): plain writes from now on.
    if (sent < 0 && err == EIO) gso_ = false;
    return 0;
  }
  calls_++;
  size_t done = 0;
  for (int k = 0; k < sent; ++k) {
    done += msgs[k].count;
    if (msgs[k].count > 1) {
      segmented_++;
      segments_ += msgs[k].count;
    }
  }
  datagrams_ += done;
  return done;
}

runtime::awaitable<void> PacketWriter::Write(std::span<const Bytes> ds, network::AddrPtr to) {
  size_t i = 0;
  while (i < ds.size() && gso_) {
    size_t done = TrySegmented(ds.subspan(i), to);
    if (done == 0) break;
    i += done;
  }
  // The rest one by one; a full socket buffer waits here.
  for (; i < ds.size(); ++i) {
    auto w = co_await pc_->WriteTo(ds[i], to);
    if (!w.err) {
      calls_++;
      datagrams_++;
    }
  }
}

}  // namespace core::quic
