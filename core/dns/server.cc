#include "core/dns/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "core/adapter/inbound/listen.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/spread.h"
#include "core/common/sockopt/sockopt.h"
#include "core/dns/fastpath.h"
#include "core/dns/middleware.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

constexpr size_t kMaxTcpMessage = 65535;
// How long a TCP client may stay silent between queries.
constexpr auto kTcpIdle = std::chrono::seconds(10);

size_t UdpLimit(const Msg& query) {
  size_t size = dnsmsg::MinMsgSize;
  if (const auto* opt = query.IsEdns0()) size = std::max<size_t>(size, dnsmsg::OptUDPSize(*opt));
  return size;
}

// The UDP side is served by a few reader tasks that each answer the datagram they
// read in place and then try the socket again without waiting; a reader that takes
// the last waiting slot starts another one first, so a query that waits for an
// upstream never holds up the others. Replies go out with a direct non-blocking
// send (the waiting write only when the socket buffer is full): handing every
// datagram to a new task and every write to the reactor cost a thread wake-up each.
struct UdpReaders {
  std::atomic<int> idle{0};
  std::atomic<int> total{0};
};
constexpr int kBaseReaders = 16;
constexpr int kMaxReaders = 1024;
constexpr int kYieldEvery = 64;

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

// Answers the datagram in wire form when the service's chain can without waiting.
bool TryFast(Server& s, std::span<const uint8_t> data, FastState& st) {
  const uint64_t gen = s.serviceGeneration();
  if (!st.valid || gen != st.generation) {
    st.held = s.service();
    st.service = dynamic_cast<Service*>(st.held.get());
    st.generation = gen;
    st.valid = true;
  }
  if (st.service == nullptr || !ParseFastQuery(data, st.query)) return false;
  st.reply.len = 0;
  return st.service->ServeFast(st.query, st.reply) && st.reply.len > 0;
}

runtime::Task<void> reply(std::shared_ptr<Server> s, network::PacketConnPtr conn, network::UDPConn* udp,
                          std::span<const uint8_t> data, UdpEndpoint from) {
  auto query = Msg::Unpack(data);
  if (!query.ok()) co_return;  // not a DNS message: nothing to answer
  Msg answer = co_await s->ServeDNS(*query);
  answer.compress = true;
  auto wire = answer.Pack();
  if (!wire.ok()) co_return;
  if (size_t limit = UdpLimit(*query); wire->size() > limit) {
    // Too big for the client: cut to its size and set TC.
    answer.Truncate(limit);
    answer.compress = true;
    wire = answer.Pack();
    if (!wire.ok()) co_return;
  }
  if (SendNow(udp, *wire, from)) co_return;
  auto to = network::MakeUDPAddr(from);
  auto w = co_await conn->WriteTo(*wire, to);
  (void)w;
}

// A datagram already waiting, read without blocking; 0 bytes and no endpoint when none.
std::optional<size_t> TryRead(network::UDPConn* udp, std::span<uint8_t> buf, UdpEndpoint& from) {
  if (udp == nullptr) return std::nullopt;
  ssize_t n = -1;
  udp->WithFd([&](int fd) {
    socklen_t len = static_cast<socklen_t>(from.capacity());
    n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
    if (n >= 0) from.resize(len);
  });
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

runtime::Task<void> udpReader(std::shared_ptr<Server> s, network::PacketConnPtr conn, std::shared_ptr<UdpReaders> rd) {
  auto* udp = dynamic_cast<network::UDPConn*>(conn.get());
  // Not zero-filled: only the bytes a read delivered are looked at.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[kMaxTcpMessage]);
  std::span<uint8_t> buf(storage.get(), kMaxTcpMessage);
  auto fast = std::make_unique<FastState>();
  int streak = 0;  // datagrams answered in a row without waiting
  for (;;) {
    UdpEndpoint from;
    std::optional<size_t> got = TryRead(udp, buf, from);
    if (got && ++streak >= kYieldEvery) {
      // A flood is answered without ever waiting: let the thread's other tasks run now and then.
      streak = 0;
      co_await runtime::Yield();
    }
    if (!got) {
      streak = 0;
      fast->Drop();
      rd->idle++;
      auto r = co_await conn->ReadFrom(buf);
      rd->idle--;
      if (r.err) {
        if (Is(r.err, ErrNetClosing) || s->service() == nullptr) {
          rd->total--;
          co_return;
        }
        continue;  // an error of one datagram does not end the server
      }
      auto ep = network::UDPEndpointOf(r.addr.get());
      if (!ep) continue;
      from = *ep;
      got = r.n;
    }
    const std::span<const uint8_t> data(buf.data(), *got);
    if (TryFast(*s, data, *fast)) {
      const std::span<const uint8_t> out(fast->reply.buf.data(), fast->reply.len);
      if (SendNow(udp, out, from)) continue;
      auto to = network::MakeUDPAddr(from);
      auto w = co_await conn->WriteTo(out, to);
      (void)w;
      continue;
    }
    if (rd->idle.load() == 0) {
      if (rd->total.fetch_add(1) < kMaxReaders) {
        runtime::Spawn(runtime::NextExecutor(), udpReader(s, conn, rd));
      } else {
        rd->total--;
      }
    }
    co_await reply(s, conn, udp, data, from);
    // Extra readers leave once enough others are waiting again.
    int total = rd->total.load();
    if (total > kBaseReaders && rd->idle.load() > kBaseReaders / 2 &&
        rd->total.compare_exchange_strong(total, total - 1)) {
      co_return;
    }
  }
}

void udpServe(std::shared_ptr<Server> s, network::PacketConnPtr conn) {
  auto rd = std::make_shared<UdpReaders>();
  rd->total = kBaseReaders;
  for (int i = 0; i < kBaseReaders; ++i) runtime::Spawn(runtime::NextExecutor(), udpReader(s, conn, rd));
}

runtime::Task<bool> readFull(network::ConnPtr c, std::span<uint8_t> p) {
  auto r = co_await network::ReadFull(*c, p);
  co_return !r.err && r.n == p.size();
}

runtime::Task<void> tcpConn(std::shared_ptr<Server> s, network::ConnPtr conn) {
  struct CloseOnExit {
    network::ConnPtr c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  std::vector<uint8_t> buf;
  for (;;) {
    conn->SetReadDeadline(clock::Now() + kTcpIdle);
    uint8_t len[2];
    bool ok = co_await readFull(conn, len);
    if (!ok) co_return;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    buf.resize(n);
    ok = co_await readFull(conn, buf);
    if (!ok) co_return;
    auto query = Msg::Unpack(buf);
    if (!query.ok()) co_return;
    Msg reply = co_await s->ServeDNS(*query);
    reply.compress = true;
    auto wire = reply.Pack();
    if (!wire.ok()) co_return;
    std::vector<uint8_t> out;
    out.reserve(wire->size() + 2);
    out.push_back(static_cast<uint8_t>(wire->size() >> 8));
    out.push_back(static_cast<uint8_t>(wire->size()));
    out.insert(out.end(), wire->begin(), wire->end());
    auto w = co_await conn->Write(out);
    if (w.err) co_return;
  }
}

runtime::Task<void> tcpLoop(std::shared_ptr<Server> s, network::ListenerPtr l) {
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

runtime::Task<Msg> Server::ServeDNS(Msg query) {
  auto svc = service();
  Result<Msg> reply = Error::New("dns server: no service");
  if (svc) reply = co_await svc->ServeMsg(Background(), query);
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
  return udp_ && udp_->LocalAddr() ? udp_->LocalAddr()->String() : std::string();
}

std::string Server::TCPAddr() const {
  std::lock_guard lk(mu_);
  return tcp_ && tcp_->Addr() ? tcp_->Addr()->String() : std::string();
}

void Server::ServeUDP(network::PacketConnPtr conn) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    udp_ = conn;
  }
  udpServe(shared_from_this(), std::move(conn));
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
  network::PacketConnPtr udp;
  network::ListenerPtr tcp;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    udp = std::move(udp_);
    tcp = std::move(tcp_);
  }
  if (tcp) tcp->Close();
  if (udp) udp->Close();
}

namespace {
std::mutex serverMu;
std::shared_ptr<Server> current;
std::string currentAddr;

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

  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc.ok()) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Text());
  } else {
    if (Error e = sockopt::UDPReuseaddr(pc->get())) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    log::Infoln("DNS server(UDP) listening at: %s", (*pc)->LocalAddr()->String());
    current->ServeUDP(*pc);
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
