#include "core/dns/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "core/adapter/inbound/listen.h"
#include "core/common/netip/netip.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/spread.h"
#include "core/common/sockopt/sockopt.h"
#include "core/common/sysnet/sysnet.h"
#include "core/dns/fastpath.h"
#include "core/dns/middleware.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

// How long a TCP client may stay silent between queries.
constexpr auto kTcpIdle = std::chrono::seconds(10);

size_t UdpLimit(const Msg& query) {
  size_t size = dnsmsg::MinMsgSize;
  if (const auto* opt = query.IsEdns0()) size = std::max<size_t>(size, dnsmsg::OptUDPSize(*opt));
  return size;
}

// The UDP side: one socket per runtime thread, all bound to the listen address with
// SO_REUSEPORT, so the kernel spreads the clients over the threads; each socket has
// one reader on its socket's thread. A reader takes the datagrams waiting in batches
// (recvmmsg), answers those the fast path can in place and sends the answers back
// out of the same socket in one sendmmsg. A query that needs the full chain (it may
// wait for an upstream) gets a task of its own on the same thread, so it never holds
// up the others.
constexpr int kBatch = 32;
// Room for one query datagram: far above what any client sends (a datagram cut to it
// is dropped).
constexpr size_t kMaxUdpQuery = 4096;
constexpr int kYieldEvery = 4;  // batches in a row answered without waiting

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Sends a datagram without waiting; false when the socket buffer is full.
bool SendNow(network::UDPConn* udp, std::span<const uint8_t> data, const UdpEndpoint& to) {
  if (udp == nullptr) return false;
  ssize_t n = -1;
  int err = 0;
  udp->WithFd([&](int fd) {
    n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    err = errno;
  });
  return n >= 0 || (err != EAGAIN && err != EWOULDBLOCK);  // write errors are not the server's concern
}

// What a reader keeps for the wire-form answers: its buffers and the service it last
// read from the server (dropped before the reader waits, so a replaced service is
// not held by idle readers).
struct FastState {
  FastQuery query;
  FastReply reply;
  std::shared_ptr<resolver::Service> held;
  Service* service = nullptr;  // held, when it is this package's service
  uint64_t generation = 0;
  bool valid = false;

  void Drop() {
    held.reset();
    service = nullptr;
    valid = false;
  }
};

// Answers the datagram in wire form into out when the service's chain can without
// waiting; tcp: the reply is not bound by the client's UDP size.
bool TryFast(Server& s, std::span<const uint8_t> data, FastState& st, FastReply& out, bool tcp) {
  const uint64_t gen = s.serviceGeneration();
  if (!st.valid || gen != st.generation) {
    st.held = s.service();
    st.service = dynamic_cast<Service*>(st.held.get());
    st.generation = gen;
    st.valid = true;
  }
  if (st.service == nullptr || !ParseFastQuery(data, st.query)) return false;
  if (tcp) st.query.udpLimit = FastReply::kCapacity;
  out.len = 0;
  return st.service->ServeFast(st.query, out) && out.len > 0;
}

// What the server makes of a message before the handler chain sees it.
struct Screened {
  std::optional<Msg> query;   // a query for the chain
  std::vector<uint8_t> reply;  // else the reply to send, when there is one
};

// A header-only reply to the message whose header is wire's: its id, opcode and RD,
// the response bit and rcode.
std::vector<uint8_t> HeaderReply(std::span<const uint8_t> wire, uint8_t rcode) {
  std::vector<uint8_t> out(12, 0);
  out[0] = wire[0];
  out[1] = wire[1];
  out[2] = static_cast<uint8_t>(0x80 | (wire[2] & 0x79));  // QR, opcode, RD
  out[3] = rcode;
  return out;
}

// Responses are never answered: one that claims to come from the server's own
// address (or from a second server answering back) would start an endless exchange.
// A query with an opcode other than QUERY gets NOTIMP, one that does not parse
// FORMERR; shorter than a header there is nothing to answer.
Screened Screen(std::span<const uint8_t> wire) {
  Screened out;
  if (wire.size() < 12) return out;
  if ((wire[2] & 0x80) != 0) return out;
  const uint8_t opcode = (wire[2] >> 3) & 0x0F;
  if (opcode != dnsmsg::OpcodeQuery) {
    out.reply = HeaderReply(wire, dnsmsg::RcodeNotImplemented);
    return out;
  }
  auto query = Msg::Unpack(wire);
  if (!query.ok()) {
    out.reply = HeaderReply(wire, dnsmsg::RcodeFormatError);
    return out;
  }
  out.query = std::move(*query);
  return out;
}

// How many queries of one socket may wait for the full chain at once; past that the
// reader answers the next one itself before it reads on (the socket's buffer then
// holds the rest, as with a slow server).
constexpr int kMaxPending = 1024;

runtime::awaitable<void> reply(std::shared_ptr<Server> s, network::PacketConnPtr conn, std::vector<uint8_t> data,
                          UdpEndpoint from, std::shared_ptr<std::atomic<int>> pending) {
  struct Done {
    std::shared_ptr<std::atomic<int>> p;
    ~Done() { p->fetch_sub(1, std::memory_order_relaxed); }
  } done{std::move(pending)};
  auto* udp = dynamic_cast<network::UDPConn*>(conn.get());
  Screened screened = Screen(data);
  Result<std::vector<uint8_t>> wire = std::move(screened.reply);
  if (!screened.query) {
    if (wire->empty()) co_return;  // nothing to answer
  } else {
    const Msg& query = *screened.query;
    Msg answer = co_await s->ServeDNS(query);
    answer.compress = true;
    wire = answer.Pack();
    if (!wire.ok()) co_return;
    if (size_t limit = UdpLimit(query); wire->size() > limit) {
      // Too big for the client: cut to its size and set TC.
      answer.Truncate(limit);
      answer.compress = true;
      wire = answer.Pack();
      if (!wire.ok()) co_return;
    }
  }
  if (SendNow(udp, *wire, from)) co_return;
  auto to = network::MakeUDPAddr(from);
  auto w = co_await conn->WriteTo(*wire, to);
  (void)w;
}

// One reader's batch: the datagrams read and the answers to send.
struct UdpBatch {
  std::array<std::array<uint8_t, kMaxUdpQuery>, kBatch> in;
  std::array<sockaddr_storage, kBatch> from;
  std::array<iovec, kBatch> inVec;
  std::array<mmsghdr, kBatch> inMsg;
  std::array<FastReply, kBatch> out;
  std::array<iovec, kBatch> outVec;
  std::array<mmsghdr, kBatch> outMsg;

  UdpBatch() {
    for (int i = 0; i < kBatch; ++i) {
      inVec[i] = iovec{in[i].data(), in[i].size()};
      inMsg[i] = mmsghdr{};
      inMsg[i].msg_hdr.msg_iov = &inVec[i];
      inMsg[i].msg_hdr.msg_iovlen = 1;
      outMsg[i] = mmsghdr{};
      outMsg[i].msg_hdr.msg_iov = &outVec[i];
      outMsg[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // The datagrams waiting, read without blocking: their count, 0 when none.
  int Read(network::UDPConn* udp) {
    int n = -1;
    udp->WithFd([&](int fd) {
      for (int i = 0; i < kBatch; ++i) {
        inMsg[i].msg_hdr.msg_name = &from[i];
        inMsg[i].msg_hdr.msg_namelen = sizeof from[i];
        inMsg[i].msg_hdr.msg_flags = 0;
      }
      n = ::recvmmsg(fd, inMsg.data(), kBatch, MSG_DONTWAIT, nullptr);
    });
    return n < 0 ? 0 : n;
  }

  UdpEndpoint From(int i) const {
    UdpEndpoint ep;
    const socklen_t len = std::min<socklen_t>(inMsg[i].msg_hdr.msg_namelen, static_cast<socklen_t>(ep.capacity()));
    std::memcpy(ep.data(), &from[i], len);
    ep.resize(len);
    return ep;
  }

  // Sends answers [0, count) without waiting; the index of the first one the socket
  // buffer had no room for (count when all went).
  int Send(network::UDPConn* udp, int count) {
    int sent = 0;
    udp->WithFd([&](int fd) {
      while (sent < count) {
        const int n = ::sendmmsg(fd, outMsg.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n > 0) {
          sent += n;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        ++sent;  // that datagram cannot go (the client is gone, say): the next ones may
      }
    });
    return sent;
  }
};

runtime::awaitable<void> udpReader(std::shared_ptr<Server> s, network::PacketConnPtr conn) {
  auto* udp = dynamic_cast<network::UDPConn*>(conn.get());
  if (udp == nullptr) co_return;
  auto batch = std::make_unique<UdpBatch>();
  auto fast = std::make_unique<FastState>();
  auto pending = std::make_shared<std::atomic<int>>(0);
  int streak = 0;  // batches answered in a row without waiting
  for (;;) {
    const int got = batch->Read(udp);
    if (got == 0) {
      streak = 0;
      fast->Drop();
      auto ready = co_await udp->WaitReadable();
      if (ready) {
        if (Is(ready, ErrNetClosing) || s->service() == nullptr) co_return;
        // Any other error of the socket does not end the server.
      }
      continue;
    }
    int answers = 0;
    for (int i = 0; i < got; ++i) {
      if ((batch->inMsg[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      const std::span<const uint8_t> data(batch->in[i].data(), batch->inMsg[i].msg_len);
      FastReply& out = batch->out[answers];
      if (TryFast(*s, data, *fast, out, false)) {
        mmsghdr& m = batch->outMsg[answers];
        batch->outVec[answers] = iovec{out.buf.data(), out.len};
        m.msg_hdr.msg_name = &batch->from[i];
        m.msg_hdr.msg_namelen = batch->inMsg[i].msg_hdr.msg_namelen;
        ++answers;
        continue;
      }
      std::vector<uint8_t> copy(data.begin(), data.end());
      if (pending->fetch_add(1, std::memory_order_relaxed) < kMaxPending) {
        runtime::Spawn(reply(s, conn, std::move(copy), batch->From(i), pending));
      } else {
        auto job = reply(s, conn, std::move(copy), batch->From(i), pending);
        co_await std::move(job);
      }
    }
    for (int next = batch->Send(udp, answers); next < answers; ++next) {
      // The socket buffer is full: the rest wait their turn.
      const auto& m = batch->outMsg[next];
      UdpEndpoint to;
      std::memcpy(to.data(), m.msg_hdr.msg_name, m.msg_hdr.msg_namelen);
      to.resize(m.msg_hdr.msg_namelen);
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base),
                                           m.msg_hdr.msg_iov->iov_len);
      auto w = co_await udp->WriteToEndpoint(bytes, to);
      (void)w;
    }
    if (++streak >= kYieldEvery) {
      // A flood is answered without ever waiting: let the thread's other tasks run now and then.
      streak = 0;
      co_await runtime::Yield();
    }
  }
}

void udpServe(std::shared_ptr<Server> s, const std::vector<UdpSocket>& sockets) {
  for (const auto& u : sockets) runtime::Spawn(u.ex, udpReader(s, u.conn));
}

runtime::awaitable<bool> readFull(network::ConnPtr c, std::span<uint8_t> p) {
  auto r = co_await network::ReadFull(*c, p);
  co_return !r.err && r.n == p.size();
}

runtime::awaitable<void> tcpConn(std::shared_ptr<Server> s, network::ConnPtr conn) {
  struct CloseOnExit {
    network::ConnPtr c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  std::vector<uint8_t> buf;
  std::vector<uint8_t> out;
  // Cache hits and fake addresses are answered in wire form here too.
  auto fast = std::make_unique<FastState>();
  for (;;) {
    conn->SetReadDeadline(clock::Now() + kTcpIdle);
    uint8_t len[2];
    bool ok = co_await readFull(conn, len);
    if (!ok) co_return;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    buf.resize(n);
    ok = co_await readFull(conn, buf);
    if (!ok) co_return;
    out.clear();
    if (TryFast(*s, buf, *fast, fast->reply, true)) {
      const auto& r = fast->reply;
      out.push_back(static_cast<uint8_t>(r.len >> 8));
      out.push_back(static_cast<uint8_t>(r.len));
      out.insert(out.end(), r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.len));
    } else {
      fast->Drop();
      Screened screened = Screen(buf);
      Result<std::vector<uint8_t>> wire = std::move(screened.reply);
      if (screened.query) {
        Msg reply = co_await s->ServeDNS(*screened.query);
        reply.compress = true;
        wire = reply.Pack();
        if (!wire.ok()) co_return;
      } else if (wire->empty()) {
        if (buf.size() < 12) co_return;  // not even a header: not a DNS client
        continue;                          // a response: dropped
      }
      out.reserve(wire->size() + 2);
      out.push_back(static_cast<uint8_t>(wire->size() >> 8));
      out.push_back(static_cast<uint8_t>(wire->size()));
      out.insert(out.end(), wire->begin(), wire->end());
    }
    auto w = co_await conn->Write(out);
    if (w.err) co_return;
    // A connection waiting for its client's next query holds no replaced service.
    fast->Drop();
  }
}

runtime::awaitable<void> tcpLoop(std::shared_ptr<Server> s, network::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) {
      if (Is(c.error(), ErrNetClosing)) co_return;
      if (s->service() == nullptr) co_return;
      continue;
    }
    runtime::Spawn(runtime::NextExecutor(), tcpConn(s, *c));
  }
}

}  // namespace

Server::~Server() { Shutdown(); }

void Server::SetService(std::shared_ptr<resolver::Service> service) {
  std::shared_ptr<resolver::Service> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(service_, std::move(service));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::shared_ptr<resolver::Service> Server::service() const {
  std::lock_guard lk(mu_);
  return service_;
}

runtime::awaitable<Msg> Server::ServeDNS(Msg query) {
  auto svc = service();
  Result<Msg> reply = Error::New("dns server: no service");
  if (svc) {
    Context ctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
    reply = co_await svc->ServeMsg(ctx, query);
  }
  if (reply.ok()) {
    reply->compress = true;
    co_return std::move(*reply);
  }
  Msg fail;
  fail.SetReply(query);
  fail.rcode = dnsmsg::RcodeServerFailure;
  co_return fail;
}

std::string Server::UDPAddr() const {
  std::lock_guard lk(mu_);
  return !udp_.empty() && udp_.front().conn->LocalAddr() ? udp_.front().conn->LocalAddr()->String() : std::string();
}

size_t Server::UDPThreads() const {
  std::lock_guard lk(mu_);
  std::vector<runtime::Executor> seen;
  for (const auto& u : udp_) {
    if (std::find(seen.begin(), seen.end(), u.ex) == seen.end()) seen.push_back(u.ex);
  }
  return seen.size();
}

std::string Server::TCPAddr() const {
  std::lock_guard lk(mu_);
  return tcp_ && tcp_->Addr() ? tcp_->Addr()->String() : std::string();
}

void Server::ServeUDP(std::vector<UdpSocket> sockets) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      for (auto& u : sockets) u.conn->Close();
      return;
    }
    for (const auto& u : sockets) udp_.push_back(u);
  }
  udpServe(shared_from_this(), sockets);
}

void Server::ServeTCP(network::ListenerPtr listener) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      listener->Close();
      return;
    }
    tcp_ = listener;
  }
  runtime::Spawn(tcpLoop(shared_from_this(), std::move(listener)));
}

void Server::Shutdown() {
  std::vector<UdpSocket> udp;
  network::ListenerPtr tcp;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    udp = std::move(udp_);
    udp_.clear();
    tcp = std::move(tcp_);
  }
  if (tcp) tcp->Close();
  for (auto& u : udp) u.conn->Close();
}

namespace {
std::mutex serverMu;
std::shared_ptr<Server> current;
std::string currentAddr;

// A UDP socket bound to addr with SO_REUSEPORT, moved to the executor ex: the socket
// is opened where the caller runs and then handed to ex's reactor, so that its reads
// complete on the thread that serves it.
Result<network::PacketConnPtr> ListenReusePort(const std::string& addr, const runtime::Executor& ex) {
  auto resolved = inbound::preResolve("udp", addr);
  if (!resolved) return resolved.error();
  sysnet::ListenConfig lc;
  lc.Control = [](const std::string&, const std::string&, sockopt::RawConn& c) -> Error {
    Error set;
    Error e = c.Control([&](int fd) {
      const int one = 1;
      if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) set = sysnet::ErrnoError(errno);
    });
    return e ? e : set;
  };
  auto pc = lc.ListenPacket(Background(), "udp", *resolved);
  if (!pc.ok()) return pc.error();
  auto* udp = dynamic_cast<network::UDPConn*>(pc->get());
  if (udp == nullptr) return *pc;
  int fd = -1;
  bool v4 = false;
  int dupErr = 0;
  udp->WithFd([&](int f) {
    fd = ::fcntl(f, F_DUPFD_CLOEXEC, 0);
    dupErr = errno;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    v4 = ::getsockname(f, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET;
  });
  (*pc)->Close();
  if (fd < 0) return Errorf("listen udp %s: %s", addr, sysnet::ErrnoError(dupErr).Text());
  boost::asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v4 ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("listen udp %s: %s", addr, ec.message());
  }
  return network::PacketConnPtr(std::make_shared<network::UDPConn>(std::move(sock)));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = netip::ParseAddr(host);
  return ip.ok() && ip->Unmap().IsLoopback();
}
}  // namespace

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lk(serverMu);
  return current;
}

void ReCreateServer(const std::string& addr, std::shared_ptr<resolver::Service> service) {
  std::lock_guard lk(serverMu);
  if (addr == currentAddr && service != nullptr && current != nullptr) {
    current->SetService(std::move(service));
    return;
  }
  if (current) {
    current->SetService(nullptr);
    current->Shutdown();
    current.reset();
  }
  currentAddr.clear();
  if (addr.empty() || service == nullptr) return;

  auto colon = addr.rfind(':');
  if (colon == std::string::npos || (addr.find(':') != colon && (addr.front() != '[' || addr[colon - 1] != ']'))) {
    log::Errorln("Start DNS server error: %s", Sprintf("address %s: missing port in address", addr));
    return;
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port == "0") return;

  currentAddr = addr;
  current = std::make_shared<Server>(std::move(service));
  if (!IsLoopbackHost(host)) {
    log::Warnln("[DNS Server] listening at %s answers every client that can reach it, not only this machine", addr);
  }

  // One socket per runtime thread; the first one decides the port (port 0 included)
  // and the others join it. Each thread by name: taking them in turn would skip some,
  // as opening a socket takes its turn too (with an even thread count only every
  // other thread would serve, two sockets each).
  const std::vector<runtime::Executor> executors = runtime::EachExecutor();  // starts the runtime when it is not yet
  std::vector<UdpSocket> sockets;
  auto pc = ListenReusePort(addr, executors.front());
  if (!pc.ok()) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Text());
  } else {
    if (Error e = sockopt::UDPReuseaddr(pc->get())) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    const std::string bound = (*pc)->LocalAddr()->String();
    log::Infoln("DNS server(UDP) listening at: %s", bound);
    std::string same = addr;
    if (auto ap = netip::ParseAddrPort(bound); ap.ok()) same = addr.substr(0, colon + 1) + std::to_string(ap->Port());
    sockets.push_back(UdpSocket{*pc, executors.front()});
    for (size_t i = 1; i < executors.size(); ++i) {
      const runtime::Executor& ex = executors[i];
      auto more = ListenReusePort(same, ex);
      if (!more.ok()) {
        log::Debugln("[DNS Server] extra UDP socket at %s: %s", same, more.error().Text());
        break;
      }
      (void)sockopt::UDPReuseaddr(more->get());
      sockets.push_back(UdpSocket{*more, ex});
    }
    current->ServeUDP(std::move(sockets));
  }
  auto l = inbound::ListenContext(Background(), "tcp", addr);
  if (!l.ok()) {
    log::Errorln("Start DNS server(TCP) error: %s", l.error().Text());
  } else {
    log::Infoln("DNS server(TCP) listening at: %s", (*l)->Addr()->String());
    current->ServeTCP(*l);
  }
}

}  // namespace core::dns
