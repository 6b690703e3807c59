/*
 * Batched kernel I/O for the QUIC UDP sockets, with a plain path of one datagram at a time for
 * other packet connections. PrepareSocket and the PacketReader constructor set the receive
 * options, and the reader relies on the control data these produce. PacketWriter::Write hands the
 * rest of its train to TrySegmented, which packs runs of datagrams into messages for one sendmmsg;
 * whenever that takes nothing, one datagram goes through the connection's own WriteTo.
 * PacketReader::Read fills its kept buffers with recvmmsg, has ParseReceiveControl decode the
 * control data and cuts coalesced messages into batch entries that point into those buffers.
 */
#include "core/common/quic/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <cstring>

#include "core/common/network/socket.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace core::quic {

namespace {

// Exact, case-sensitive match against six spellings: "TRUE" counts, "yes" or "tRUE" does not. An
// unset variable and an unlisted value both give false.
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

namespace {

// Coalescing and the TOS byte of received messages: set before the first datagram
// comes, so that none is read without them.
void ReceiveOptions(network::UDPConn& udp) {
  bool ecn = !ReadSocketSwitches().DisableECN;
  udp.WithFd([&](int fd) {
    int one = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    // Both families are asked, since an IPv6 socket may carry IPv4 traffic too. An option that the
    // socket's family refuses just fails, which is why the results are dropped.
    if (ecn) {
      (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
    }
  });
}

}  // namespace

runtime::Executor ReaderExecutor(network::PacketConn& pc) {
  if (auto* udp = dynamic_cast<network::UDPConn*>(&pc)) return udp->Executor();
  return runtime::GetExecutor();
}

bool PrepareSocket(network::PacketConn& pc) {
  auto* udp = dynamic_cast<network::UDPConn*>(&pc);
  if (udp == nullptr) return false;
  ReceiveOptions(*udp);
  udp->WithFd([](int fd) {
    // Room for the bursts of a fast connection (the kernel caps it at rmem_max/wmem_max).
    int buf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // With the DO mode the kernel sets don't-fragment and refuses a send above the known path MTU
    // with EMSGSIZE, instead of splitting it. Read treats that error as passing.
    int v4 = IP_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    int v6 = IPV6_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
  });
  // True says what kind of connection it is, not that the options above took effect.
  return true;
}

namespace {

// The most segments of one message, and the most bytes (the kernel's limits).
constexpr size_t kMaxSegments = 64;
// This often binds before the segment limit: at 1200 bytes a message holds 54 segments (64800
// bytes), as 64 would need 76800.
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxMessages = 32;

// Reading the option is a probe without side effects: a kernel that does not know UDP_SEGMENT
// fails the call. The answer stays false if the callback does not run.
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
  SocketSwitches sw = ReadSocketSwitches();
  kernel_ = udp != nullptr;
  // The order matters: kernel_ is tested first, so udp is not null when it is dereferenced.
  gso_ = kernel_ && !sw.DisableGSO && KernelSegments(*udp);
  ecn_ = kernel_ && !sw.DisableECN;
}

// The counters are loaded one after another, so a snapshot taken during a write may mix values
// from before and after it.
SocketCounters PacketWriter::Counters() const {
  SocketCounters c;
  c.Datagrams = datagrams_.load();
  c.SystemCalls = calls_.load();
  c.SegmentedSends = segmented_.load();
  c.Segments = segments_.load();
  c.ECNMarked = marked_.load();
  return c;
}

// Works in three steps: group datagrams into messages, build the headers, then send without
// blocking. The result counts datagrams, not messages, so that Write can advance its index by it.
size_t PacketWriter::TrySegmented(std::span<const Bytes> ds, const network::AddrPtr& to, uint8_t ecn) {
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
    // Sizes 1200, 1200, 1200, 700, 1200 give a first message of four segments (4300 bytes) and a
    // second that starts at index 4. With gso_ off, each datagram becomes its own message, but
    // they still share one system call.
    while (gso_ && j < ds.size() && m.count < kMaxSegments && ds[j].size() <= m.segment &&
           m.bytes + ds[j].size() <= kMaxSegmentedBytes) {
      // The kernel cuts at fixed steps of the segment size, so a shorter datagram can only be the
      // tail; adding another after it would shift the boundaries.
      bool last = ds[j].size() < m.segment;
      m.bytes += ds[j].size();
      m.count++;
      j++;
      if (last) break;
    }
    msgs[n++] = m;
    i = j;
  }
  // Sized once for the i datagrams grouped above, because the headers keep pointers into this
  // array and a reallocation would leave them dangling.
  std::vector<iovec> iov(i);
  for (size_t k = 0; k < i; ++k) iov[k] = {const_cast<uint8_t*>(ds[k].data()), ds[k].size()};
  mmsghdr hdr[kMaxMessages] = {};
  // Room for two entries per message, the segment size and the TOS value. It is zeroed because
  // CMSG_NXTHDR may look at the length field of the following entry.
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))] = {};
  bool v4 = ep->protocol() == boost::asio::ip::udp::v4();
  for (size_t k = 0; k < n; ++k) {
    msghdr& h = hdr[k].msg_hdr;
    h.msg_name = ep->data();
    h.msg_namelen = static_cast<socklen_t>(ep->size());
    h.msg_iov = &iov[msgs[k].first];
    h.msg_iovlen = msgs[k].count;
    size_t used = 0;
    h.msg_control = control[k];
    // The full size is set for now so that CMSG_NXTHDR can step to the second entry; it is cut
    // down to the used bytes below.
    h.msg_controllen = sizeof control[k];
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    if (msgs[k].count > 1) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits 16 bits: a message with more than one segment holds at most kMaxSegmentedBytes.
      auto seg = static_cast<uint16_t>(msgs[k].segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      used += CMSG_SPACE(sizeof(uint16_t));
      c = CMSG_NXTHDR(&h, c);
    }
    // When no segment entry was written, c still points at the first slot, so the TOS entry moves
    // up and leaves no gap.
    if (ecn != 0 && ecn_ && c != nullptr) {
      c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
      c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      int tos = ecn & 3;
      std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
      used += CMSG_SPACE(sizeof(int));
    }
    h.msg_controllen = used;
    if (used == 0) h.msg_control = nullptr;
  }
  int sent = -1, err = 0;
  static_cast<network::UDPConn*>(pc_.get())->WithFd([&](int fd) {
    sent = ::sendmmsg(fd, hdr, static_cast<unsigned>(n), MSG_DONTWAIT);
    // Saved inside the callback, before other code can overwrite errno.
    err = errno;
  });
  if (sent <= 0) {
    // The device cannot segment (EIO): plain writes from now on.
    if (sent < 0 && err == EIO) gso_ = false;
    return 0;
  }
  calls_++;
  // The kernel may take just the first messages of the batch. If 2 of 3 went out, with 4 and 1
  // datagrams, done is 5 and the next call starts at the third message.
  size_t done = 0;
  for (int k = 0; k < sent; ++k) {
    done += msgs[k].count;
    if (ecn != 0 && ecn_) marked_ += msgs[k].count;
    if (msgs[k].count > 1) {
      segmented_++;
      segments_ += msgs[k].count;
    }
  }
  datagrams_ += done;
  return done;
}

// The coroutine keeps a view of the datagrams, not a copy, so their storage must outlive the whole
// write, waits included.
runtime::awaitable<void> PacketWriter::Write(std::span<const Bytes> ds, network::AddrPtr to, uint8_t ecn) {
  size_t i = 0;
  while (i < ds.size()) {
    if (kernel_) {
      size_t done = TrySegmented(ds.subspan(i), to, ecn);
      if (done > 0) {
        i += done;
        continue;
      }
    }
    // One by itself: a full socket buffer waits here for room, and the rest of the
    // train goes in batches again (not one write each, as it did).
    auto w = co_await pc_->WriteTo(ds[i], to);
    if (!w.err) {
      calls_++;
      datagrams_++;
    }
    // Advances on failure too: the datagram is given up, not retried, and the loop cannot stick on
    // it.
    ++i;
  }
}

namespace {

constexpr size_t kReadMessages = 16;
constexpr size_t kReadBuffer = 65536;
// Holds both entries asked for by ReceiveOptions: on 64-bit Linux each int entry takes 24 bytes
// with its header and padding, 48 in all.
constexpr size_t kControl = 64;
// The IPv6 address is the larger of the two families, so a slot fits either.
constexpr size_t kName = sizeof(sockaddr_in6);

}  // namespace

ReceiveControl ParseReceiveControl(std::span<const uint8_t> control) {
  ReceiveControl out;
  size_t off = 0;
  // Walked by hand, every length checked against what is there (the same layout as
  // CMSG_FIRSTHDR / CMSG_NXTHDR).
  while (control.size() - off >= sizeof(cmsghdr)) {
    cmsghdr h;
    // Copied out rather than cast, so the input needs no particular alignment.
    std::memcpy(&h, control.data() + off, sizeof h);
    // A length shorter than its own header or beyond the remaining bytes ends the walk, as the
    // next entry can no longer be located; what was found before is kept.
    if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > control.size() - off) break;
    size_t dataOff = off + CMSG_LEN(0);
    size_t dataLen = h.cmsg_len - CMSG_LEN(0);
    const uint8_t* d = control.data() + dataOff;
    if (h.cmsg_level == SOL_UDP && h.cmsg_type == UDP_GRO && dataLen >= sizeof(int)) {
      int v;
      std::memcpy(&v, d, sizeof v);
      out.SegmentSize = v > 0 ? static_cast<size_t>(v) : 0;
    } else if ((h.cmsg_level == IPPROTO_IP && (h.cmsg_type == IP_TOS || h.cmsg_type == IP_RECVTOS)) ||
               (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_TCLASS)) {
      // IP_TOS comes as one byte, IPV6_TCLASS as an int.
      if (dataLen >= sizeof(int) && h.cmsg_level == IPPROTO_IPV6) {
        int v;
        std::memcpy(&v, d, sizeof v);
        out.TOS = static_cast<uint8_t>(v);
        out.HasTOS = true;
      } else if (dataLen >= 1) {
        out.TOS = d[0];
        out.HasTOS = true;
      }
    }
    // On 64-bit Linux an int entry has length 20 and the next starts 24 bytes on. Since next may
    // not exceed the size, the subtraction in the loop condition cannot wrap.
    size_t next = off + CMSG_ALIGN(h.cmsg_len);
    if (next <= off || next > control.size()) break;
    off = next;
  }
  return out;
}

PacketReader::PacketReader(network::PacketConnPtr pc, size_t messages) : pc_(std::move(pc)) {
  udp_ = dynamic_cast<network::UDPConn*>(pc_.get());
  // The upper bound matters for memory: Read has stack arrays of kReadMessages headers and uses
  // one per buffer.
  size_t n = udp_ ? std::clamp<size_t>(messages, 1, kReadMessages) : 1;
  bufs_.assign(n, std::vector<uint8_t>(kReadBuffer));
  controls_.assign(n, std::vector<uint8_t>(kControl));
  names_.assign(n * kName, 0);
  batch_.reserve(n * 64);
  if (udp_) ReceiveOptions(*udp_);
}

network::AddrPtr PacketReader::Source(const void* sa, size_t len) {
  // Compares the raw socket address, so a run of datagrams from one peer shares one address
  // object. Just one source is remembered; alternating peers build a new address at each change.
  if (lastFrom_ && lastName_.size() == len && std::memcmp(lastName_.data(), sa, len) == 0) return lastFrom_;
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), sa, std::min(len, static_cast<size_t>(ep.capacity())));
  ep.resize(len);
  lastName_.assign(static_cast<const uint8_t*>(sa), static_cast<const uint8_t*>(sa) + len);
  lastFrom_ = network::MakeUDPAddr(ep);
  return lastFrom_;
}

runtime::awaitable<Error> PacketReader::Read() {
  // Views handed out by the last Batch end here, as the buffers behind them are about to be
  // overwritten.
  batch_.clear();
  if (!udp_) {
    auto r = co_await pc_->ReadFrom(bufs_[0]);
    if (r.err) co_return r.err;
    batch_.push_back({ByteView(bufs_[0].data(), r.n), r.addr, 0});
    counters_.Datagrams++;
    counters_.SystemCalls++;
    co_return Error();
  }
  for (;;) {
    // Rebuilt on every pass, because the kernel writes the actual name and control lengths back
    // into the headers.
    mmsghdr hdr[kReadMessages] = {};
    iovec iov[kReadMessages];
    size_t n = bufs_.size();
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs_[i].data(), bufs_[i].size()};
      msghdr& h = hdr[i].msg_hdr;
      h.msg_name = names_.data() + i * kName;
      h.msg_namelen = kName;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = controls_[i].data();
      h.msg_controllen = controls_[i].size();
    }
    int got = -1, err = 0;
    bool open = udp_->WithFd([&](int fd) {
      got = ::recvmmsg(fd, hdr, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      err = errno;
    });
    if (!open) co_return ErrNetClosing;
    if (got > 0) {
      counters_.SystemCalls++;
      for (int i = 0; i < got; ++i) {
        const msghdr& h = hdr[i].msg_hdr;
        size_t len = hdr[i].msg_len;
        ReceiveControl rc = ParseReceiveControl({controls_[i].data(), std::min<size_t>(h.msg_controllen, kControl)});
        uint8_t ecn = rc.HasTOS ? rc.TOS & 3 : 0;
        network::AddrPtr from = Source(h.msg_name, h.msg_namelen);
        // A message of 3100 bytes with segment size 1200 gives datagrams of 1200, 1200 and 700
        // bytes, all with the same source and codepoint. Without a smaller segment size the whole
        // message is one datagram.
        size_t seg = rc.SegmentSize > 0 && rc.SegmentSize < len ? rc.SegmentSize : len;
        if (seg < len) counters_.Coalesced++;
        for (size_t off = 0; off < len; off += seg) {
          batch_.push_back({ByteView(bufs_[i].data() + off, std::min(seg, len - off)), from, ecn});
          counters_.Datagrams++;
          counters_.ECN[ecn]++;
        }
      }
      co_return Error();
    }
    if (got < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      // ICMP errors and the like end nothing: the next datagram is read as usual.
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EMSGSIZE) continue;
      co_return Error::New(std::string("read udp: ") + std::strerror(err));
    }
    // Reached when nothing was queued or a signal interrupted the call. Reading comes first and
    // waiting second, so a busy socket is drained without a trip through the executor.
    if (Error e = co_await udp_->WaitReadable()) co_return e;
  }
}

}  // namespace core::quic
