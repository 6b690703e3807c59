#include "core/common/sysnet/sysnet.h"
#include "core/common/sysnet/group.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/common/network/socket.h"
#include "core/log/log.h"
#include "core/common/runtime/spread.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace core::sysnet {
namespace asio = boost::asio;
using boost::system::error_code;

Error ErrnoError(int code) { return Error::New(ErrnoText(code)); }

void AddControl(ControlFunc& slot, ControlFunc next) {
  if (!slot) {
    slot = std::move(next);
    return;
  }
  slot = [prev = std::move(slot), next = std::move(next)](const std::string& network, const std::string& address,
                                                          sockopt::RawConn& c) -> Error {
    if (Error e = prev(network, address, c)) return e;
    return next(network, address, c);
  };
}

namespace {

Error SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return ErrnoError(errno);
  return Error();
}

int Seconds(clock::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 1) s = 1;
  if (s > 32767) s = 32767;  // the kernel's bound for TCP_KEEPIDLE/TCP_KEEPINTVL
  return static_cast<int>(s);
}

// Raw access to a descriptor that the caller keeps open for the call.
class FdRawConn final : public sockopt::RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  Error Control(const std::function<void(int fd)>& fn) override {
    fn(fd_);
    return Error();
  }

 private:
  int fd_;
};

// Closes a descriptor unless it was released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// asio's view of a socket handed to it (assign): it sets FIONBIO when asked
// for non-blocking calls and before the first asynchronous operation, and,
// since the descriptor might be a duplicate, takes it out of its epoll set
// before closing it. A descriptor this layer opened non-blocking itself
// (socket, accept4 with SOCK_NONBLOCK) and never duplicates needs neither:
// one ioctl and one epoll_ctl fewer per socket. The state is asio's own bits,
// reached through a derived class.
template <class Socket>
struct OwnedSocket : Socket {
  static void Mark(Socket& s) {
    auto& impl = (s.*&OwnedSocket::impl_).get_implementation();
    impl.state_ |= asio::detail::socket_ops::user_set_non_blocking | asio::detail::socket_ops::internal_non_blocking;
    impl.state_ &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
  }
};
template <class Socket>
void MarkOwned(Socket& s) {
  OwnedSocket<Socket>::Mark(s);
}

Result<int> OpenSocket(int family, int type, int protocol, bool fallbackToPlain) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0 && fallbackToPlain) {
    int err = errno;
    if (err == EPROTONOSUPPORT || err == EINVAL || err == ENOPROTOOPT || err == EPROTOTYPE) {
      fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    } else {
      errno = err;
    }
  }
  if (fd < 0) return Errorf("socket: %s", ErrnoText(errno));
  return fd;
}

// The scope of a link-local address: a zone that is a number or an interface name.
uint32_t ScopeId(std::string_view zone) {
  if (zone.empty()) return 0;
  uint32_t v = 0;
  bool numeric = true;
  for (char c : zone) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (numeric) return v;
  return ::if_nametoindex(std::string(zone).c_str());
}

sockaddr_storage ToSockaddr(const netip::AddrPort& ap, int family, socklen_t& len) {
  sockaddr_storage ss{};
  const netip::Addr& a = ap.GetAddr();
  if (family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ap.Port());
    auto b = a.Unmap().As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(ap.Port());
    auto b = a.As16();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    s6->sin6_scope_id = ScopeId(a.Zone());
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// One connect or wait on a socket that ctx may cancel: the operation's start
// and the cancel are serialised by a lock, so the socket object is never used
// from two threads at once.
template <class Socket>
struct Cancellable {
  explicit Cancellable(Socket s) : sock(std::move(s)) {}
  std::mutex mu;
  bool canceled = false;
  bool finished = false;
  Socket sock;
};

template <class Socket>
awaitable<error_code> WaitWritable(Context ctx, std::shared_ptr<Cancellable<Socket>> st) {
  ContextSubscription sub = ctx.OnDone([st] {
    std::lock_guard<std::mutex> g(st->mu);
    st->canceled = true;
    if (!st->finished) {
      error_code ignored;
      st->sock.cancel(ignored);
    }
  });
  // The initiation is a named object: g++ 12 destroys temporaries of a
  // co_await expression twice, which would drop the socket's last owner.
  auto initiate = [st](auto handler) {
    std::unique_lock<std::mutex> g(st->mu);
    if (st->canceled) {
      g.unlock();
      auto ex = asio::get_associated_executor(handler, st->sock.get_executor());
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
      return;
    }
    st->sock.async_wait(Socket::wait_write, std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->finished = true;
  }
  sub.Stop();
  co_return ec;
}

// A connected UDP socket seen as a stream connection: each read is one datagram.
class UDPStreamConn final : public network::Conn {
 public:
  using Socket = asio::ip::udp::socket;
  explicit UDPStreamConn(Socket s) : core_(std::move(s)) {
    error_code ec;
    auto l = core_.RawSocket().local_endpoint(ec);
    if (!ec) local_ = network::MakeUDPAddr(l);
    auto r = core_.RawSocket().remote_endpoint(ec);
    if (!ec) remote_ = network::MakeUDPAddr(r);
  }
  awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await core_.Op(Core::kRead, [p](Socket& s, auto h) {
      s.async_receive(asio::buffer(p.data(), p.size()), std::move(h));
    });
    if (r.err) co_return network::IOResult{0, r.err};
    if (r.ec) co_return network::IOResult{0, Errorf("read udp: %s", r.ec.message())};
    co_return network::IOResult{r.n, Error()};
  }
  awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    auto r = co_await core_.Op(Core::kWrite, [p](Socket& s, auto h) {
      s.async_send(asio::buffer(p.data(), p.size()), std::move(h));
    });
    if (r.err) co_return network::IOResult{0, r.err};
    if (r.ec) co_return network::IOResult{0, Errorf("write udp: %s", r.ec.message())};
    co_return network::IOResult{r.n, Error()};
  }
  Error Close() override { return core_.Close(); }
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time t) override { return core_.SetDeadline(Core::kRead, t); }
  Error SetWriteDeadline(network::Time t) override { return core_.SetDeadline(Core::kWrite, t); }

 private:
  using Core = network::SocketCore<Socket>;
  Core core_;
  network::AddrPtr local_;
  network::AddrPtr remote_;
};

Error RunControl(const ControlFunc& control, const Target& t, const std::string& address, int fd) {
  if (!control) return Error();
  FdRawConn raw(fd);
  return control(t.network, address, raw);
}

}  // namespace

Error ApplyKeepAlive(int fd, clock::Duration period, const KeepAliveConfig& cfg) {
  if (!cfg.Enable && period < clock::Duration::zero()) return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  clock::Duration idle = cfg.Enable ? cfg.Idle : period;
  clock::Duration interval = cfg.Enable ? cfg.Interval : period;
  if (idle <= clock::Duration::zero()) idle = kDefaultKeepAlive;
  if (interval <= clock::Duration::zero()) interval = kDefaultKeepAlive;
  if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
  if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(idle))) return e;
  if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(interval))) return e;
  if (cfg.Enable && cfg.Count > 0) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, cfg.Count)) return e;
  }
  return Error();
}

namespace {

// The kind of a network ("tcp…" or "udp…") and its family digit (0 for none);
// false for a network that is neither.
bool NetworkKind(const std::string& network, bool& stream, char& digit) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    stream = true;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    stream = false;
  } else {
    return false;
  }
  digit = network.size() == 4 ? network[3] : 0;
  return true;
}

// Sets the family and address of t for the IP a; false when a does not fit
// the network's family digit.
bool PlaceAddr(Target& t, char digit, netip::Addr a) {
  bool v4 = a.Is4() || a.Is4In6();
  if (digit == '4' && !v4) return false;
  if (digit == '6' && a.Is4()) return false;
  t.family = (digit == '6' || (!v4 && digit != '4')) ? AF_INET6 : AF_INET;
  if (t.family == AF_INET) a = a.Unmap();
  t.addr = netip::AddrPort(a, t.port);
  return true;
}

void NameNetwork(Target& t) {
  if (t.stream) {
    t.network = t.family == AF_INET ? "tcp4" : "tcp6";
  } else {
    t.network = t.family == AF_INET ? "udp4" : "udp6";
  }
}

}  // namespace

Result<Target> ParseTarget(const std::string& network, const std::string& address) {
  Target t;
  char digit = 0;
  if (!NetworkKind(network, t.stream, digit)) return Errorf("unknown network %s", network);
  auto hp = netip::SplitHostPort(address);
  if (!hp) return hp.error();
  int port = 0;
  if (!hp->port.empty()) {
    for (char c : hp->port) {
      if (c < '0' || c > '9') return Errorf("invalid port %q", hp->port);
      port = port * 10 + (c - '0');
      if (port > 65535) return Errorf("invalid port %q", hp->port);
    }
  }
  t.port = static_cast<uint16_t>(port);
  if (hp->host.empty()) {
    t.family = digit == '4' ? AF_INET : AF_INET6;
  } else {
    auto ip = netip::ParseAddr(hp->host);
    if (!ip) return Errorf("address %s: not an IP address", address);
    if (!PlaceAddr(t, digit, *ip)) {
      return Errorf("address %s: mismatched address family for %s", address, network);
    }
  }
  NameNetwork(t);
  return t;
}

Result<Target> TargetOf(const std::string& network, const netip::AddrPort& address) {
  Target t;
  char digit = 0;
  if (!NetworkKind(network, t.stream, digit)) return Errorf("unknown network %s", network);
  if (!address.GetAddr().IsValid()) return Errorf("address %s: not an IP address", AddressText(address));
  t.port = address.Port();
  if (!PlaceAddr(t, digit, address.GetAddr())) {
    return Errorf("address %s: mismatched address family for %s", AddressText(address), network);
  }
  NameNetwork(t);
  return t;
}

std::string AddressText(const netip::AddrPort& address) {
  if (address.GetAddr().IsValid()) return address.String();
  return netip::JoinHostPort(address.GetAddr().String(), std::to_string(address.Port()));
}

awaitable<Result<network::ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) const {
  return Dial(std::move(ctx), std::move(network), std::move(address), std::nullopt, FastOpen, {});
}

awaitable<Result<network::ConnPtr>> Dialer::DialAddrPort(Context ctx, std::string network,
                                                         netip::AddrPort address) const {
  return Dial(std::move(ctx), std::move(network), std::string(), address, FastOpen, {});
}

awaitable<Result<network::ConnPtr>> Dialer::DialFastOpen(Context ctx, std::string network, std::string address,
                                                         std::vector<uint8_t> first) const {
  return Dial(std::move(ctx), std::move(network), std::move(address), std::nullopt, true, std::move(first));
}

awaitable<Result<network::ConnPtr>> Dialer::Dial(Context ctx, std::string network, std::string address,
                                                 std::optional<netip::AddrPort> parsed, bool fastOpen,
                                                 std::vector<uint8_t> first) const {
  // A dial given a parsed address makes its text only when something shows
  // it: the control hook and the error messages.
  auto text = [&]() -> const std::string& {
    if (address.empty() && parsed) address = AddressText(*parsed);
    return address;
  };
  auto tr = parsed ? TargetOf(network, *parsed) : ParseTarget(network, address);
  if (!tr) co_return Errorf("dial %s %s: %w", network, text(), tr.error());
  Target& t = *tr;
  if (!t.addr) co_return Errorf("dial %s %s: missing address", network, text());
  if (Error e = ctx.Err()) co_return Errorf("dial %s %s: %w", network, text(), e);
  auto fdr = OpenSocket(t.family, t.stream ? SOCK_STREAM : SOCK_DGRAM, t.stream && MultipathTCP ? IPPROTO_MPTCP : 0,
                        true);
  if (!fdr) co_return Errorf("dial %s %s: %w", network, text(), fdr.error());
  FdGuard fd{*fdr};
  if (t.stream) {
    // A new socket has keep-alive off already: turning it off takes no call.
    const bool keepAliveOff = !KeepAliveCfg.Enable && KeepAlive < clock::Duration::zero();
    if (!keepAliveOff) {
      if (Error e = ApplyKeepAlive(fd.fd, KeepAlive, KeepAliveCfg)) co_return Errorf("dial %s %s: %w", network, text(), e);
    }
    if (fastOpen) {
      if (Error e = SetInt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1)) {
        co_return Errorf("dial %s %s: %w", network, text(), e);
      }
    }
    // A peer on this host: its congestion control is chosen before the connect.
    (void)network::UseHostCongestion(fd.fd, t.addr->GetAddr());
  }
  if (Control) {
    if (Error e = RunControl(Control, t, text(), fd.fd)) co_return e;
  }
  if (LocalAddr) {
    socklen_t len = 0;
    sockaddr_storage ss = ToSockaddr(*LocalAddr, t.family, len);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      co_return Errorf("dial %s %s: bind: %s", network, text(), ErrnoText(errno));
    }
  }
  socklen_t len = 0;
  sockaddr_storage ss = ToSockaddr(*t.addr, t.family, len);
  int rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = rc == 0 ? 0 : errno;
  auto ex = co_await asio::this_coro::executor;
  if (!t.stream) {
    if (err != 0) co_return Errorf("dial %s %s: connect: %s", network, text(), ErrnoText(err));
    asio::ip::udp::socket s(ex);
    error_code ec;
    s.assign(t.family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd.Release(), ec);
    if (ec) co_return Errorf("dial %s %s: %s", network, text(), ec.message());
    MarkOwned(s);
    co_return network::ConnPtr(std::make_shared<UDPStreamConn>(std::move(s)));
  }
  auto st = std::make_shared<Cancellable<asio::ip::tcp::socket>>(asio::ip::tcp::socket(ex));
  error_code ec;
  st->sock.assign(t.family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.Release(), ec);
  if (ec) co_return Errorf("dial %s %s: %s", network, text(), ec.message());
  MarkOwned(st->sock);
  size_t sent = 0;
  if (err == 0 && fastOpen && !first.empty()) {
    // The connect was deferred: this send makes the SYN, with the bytes when
    // the kernel holds a cookie for the server (else it asks for one).
    ssize_t n = ::send(st->sock.native_handle(), first.data(), first.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      err = EINPROGRESS;
    } else if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK) {
      err = EINPROGRESS;
    } else {
      err = errno;
    }
  }
  if (err == EINPROGRESS && !fastOpen) {
    // On loopback and nearby peers the handshake is often done already:
    // a zero-time poll saves the trip through the reactor. Writable with no
    // error or hang-up is a finished connect: no SO_ERROR to read.
    pollfd pfd{st->sock.native_handle(), POLLOUT, 0};
    if (::poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT) {
      err = 0;
    } else if (pfd.revents != 0) {
      int soErr = 0;
      socklen_t soLen = sizeof soErr;
      if (::getsockopt(pfd.fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
      err = soErr;
    }
  }
  if (err == EINPROGRESS) {
    error_code wec = co_await WaitWritable(ctx, st);
    if (wec) {
      if (Error ce = ctx.Err()) co_return Errorf("dial %s %s: %w", network, text(), ce);
      co_return Errorf("dial %s %s: connect: %s", network, text(), wec.message());
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(st->sock.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    err = soErr;
  }
  if (err != 0) co_return Errorf("dial %s %s: connect: %s", network, text(), ErrnoText(err));
  // The peer is the address connected to.
  asio::ip::tcp::endpoint peer;
  std::memcpy(peer.data(), &ss, len);
  peer.resize(len);
  auto conn = network::TCPConn::New(std::move(st->sock), nullptr, network::MakeTCPAddr(peer));
  if (sent < first.size()) {
    auto rest = std::span<const uint8_t>(first).subspan(sent);
    network::IOResult w = co_await conn->Write(rest);
    if (w.err) {
      (void)conn->Close();
      co_return w.err;
    }
  }
  co_return network::ConnPtr(conn);
}

namespace {

class SpreadTCPListener;

// The members of a listener group, as each sees its siblings. A member whose
// accept loop has not come back to its queue for kStallAfter (a quarter of a
// millisecond) while a connection was waiting there has a thread that is not
// getting to it (preempted, or busy with a long run of other work): a sibling
// that finds its own queue empty takes the connection instead, so it waits for
// whichever thread is free, not for the one the kernel's hash picked. An idle
// member is never robbed: its thread wakes for the connection at once, and its
// loop running again clears what the siblings saw.
struct StealGroup {
  static constexpr int64_t kStallAfter = 250'000;  // ns
  // A member's queue is looked at (polled) by one sibling at a time, at most
  // this often: a first sight only counts after another kStallAfter anyway.
  static constexpr int64_t kLookEvery = kStallAfter / 2;
  explicit StealGroup(size_t n) : parkedAt(n), seenFor(n), seenAt(n), lookedAt(n) {}
  std::vector<std::weak_ptr<SpreadTCPListener>> members;
  // When each member's accept loop last began waiting in the reactor (steady
  // clock, ns), 0 while it is running. Set at the group's start too, so a
  // member nobody accepts on counts as waiting since then.
  std::vector<std::atomic<int64_t>> parkedAt;
  // A sibling saw a connection waiting in the member's queue at seenAt, during
  // the wait that began at seenFor (a parkedAt value).
  std::vector<std::atomic<int64_t>> seenFor;
  std::vector<std::atomic<int64_t>> seenAt;
  // When a sibling last polled the member's queue (steady clock, ns).
  std::vector<std::atomic<int64_t>> lookedAt;
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The runtime's TCP listener: each accepted socket opens on the runtime's
// next context (the pool's threads take new connections in turn), or, for a
// member of a listener group, on the acceptor's own context. A connection
// already queued is taken at once, with no trip through the reactor. Every
// kInlineAccepts-th accept waits in the reactor all the same, so a busy port
// lets the other tasks of its thread run. A group member whose own queue is
// empty takes connections from a stalled sibling's queue (StealGroup).
//
// Accepted sockets come from accept4 non-blocking and close-on-exec, and get
// the listen configuration's keep-alive settings and TCP_NODELAY. These are
// set once on the listening socket, which the kernel copies to each accepted
// one; the first accepted socket is checked, and should a kernel not copy
// them, every socket gets them set on its own.
class SpreadTCPListener final : public network::Listener {
 public:
  SpreadTCPListener(asio::ip::tcp::acceptor acceptor, clock::Duration keepAlive, KeepAliveConfig keepAliveCfg,
                    bool spread = true)
      : acceptor_(std::move(acceptor)), spread_(spread), keepAlive_(keepAlive), keepAliveCfg_(keepAliveCfg) {
    error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) {
      addr_ = network::MakeTCPAddr(ep);
      v6_ = ep.address().is_v6();
      // A socket bound to one address gives its connections that address.
      if (!ep.address().is_unspecified()) connLocal_ = addr_;
    }
    acceptor_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    const int fd = acceptor_.native_handle();
    if (ApplyKeepAlive(fd, keepAlive_, keepAliveCfg_) || SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1)) inherit_ = kSetEach;
  }

  void JoinGroup(std::shared_ptr<StealGroup> group, size_t index) {
    group_ = std::move(group);
    index_ = index;
  }

  awaitable<Result<network::ConnPtr>> Accept() override {
    {
      std::lock_guard g(mu_);
      if (closed_) co_return ErrNetClosing;
      if (nonBlocking_ && inline_ < kInlineAccepts) {
        if (network::ConnPtr c = AcceptLocked(AcceptExecutor(), nullptr)) {
          ++inline_;
          co_return c;
        }
        if (group_) {
          if (network::ConnPtr stolen = StealFromSibling()) {
            ++inline_;
            co_return stolen;
          }
        }
      }
      inline_ = 0;
    }
    for (;;) {
      if (group_) group_->parkedAt[index_].store(SteadyNanos(), std::memory_order_relaxed);
      auto initiate = [this](auto handler) {
        std::unique_lock g(mu_);
        if (closed_) {
          g.unlock();
          auto ex = asio::get_associated_executor(handler, acceptor_.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
          return;
        }
        acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, std::move(handler));
      };
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
      if (group_) group_->parkedAt[index_].store(0, std::memory_order_relaxed);
      int err = 0;
      {
        std::lock_guard g(mu_);
        if (closed_) co_return ErrNetClosing;
        if (ec) co_return AcceptError(ec);
        if (network::ConnPtr c = AcceptLocked(AcceptExecutor(), &err)) {
          pause_ = clock::Duration::zero();
          co_return c;
        }
        // Nothing there any more (a sibling took it) or the peer gave up while
        // queued: wait again. Out of descriptors or memory: wait a while (the
        // queued connection stays readable, and accepting again at once would
        // only spin). Anything else is the caller's.
        if (!Exhausted(err) && err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED && err != EPROTO &&
            err != EINTR) {
          co_return AcceptError(error_code(err, boost::system::system_category()));
        }
      }
      if (Exhausted(err) && !co_await Pause(err)) co_return ErrNetClosing;
    }
  }

  Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return ErrNetClosing;
    closed_ = true;
    error_code ignored;
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
    pauseTimer_.cancel();
    return Error();
  }
  network::AddrPtr Addr() const override { return addr_; }

 private:
  // The process (or system) is out of descriptors or memory for a new socket.
  static bool Exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

  // After an accept that found no descriptor or memory: waits a pause that
  // grows with each such accept in a row (kFirstPause doubling up to
  // kLongestPause) and says so in the log at most once per kReportEvery.
  // False once the listener is closed.
  awaitable<bool> Pause(int err) {
    auto token = asio::as_tuple(asio::use_awaitable);
    clock::Duration wait;
    {
      std::lock_guard g(mu_);
      if (closed_) co_return false;
      pause_ = pause_ == clock::Duration::zero() ? kFirstPause : std::min(pause_ * 2, kLongestPause);
      wait = pause_;
      const auto now = std::chrono::steady_clock::now();
      if (lastReport_ == std::chrono::steady_clock::time_point{} || now - lastReport_ >= kReportEvery) {
        lastReport_ = now;
        log::Errorln("[Listener] accept tcp %s: %s; accepting again after pauses of up to 1s",
                     addr_ ? addr_->String() : std::string(), std::strerror(err));
      }
      pauseTimer_.expires_after(wait);
    }
    (void)co_await pauseTimer_.async_wait(token);
    std::lock_guard g(mu_);
    co_return !closed_;
  }

  static constexpr clock::Duration kFirstPause = std::chrono::milliseconds(5);
  static constexpr clock::Duration kLongestPause = std::chrono::seconds(1);
  static constexpr std::chrono::seconds kReportEvery{10};

  // Where an accepted socket opens.
  runtime::Executor AcceptExecutor() { return spread_ ? runtime::NextExecutor() : acceptor_.get_executor(); }

  Error AcceptError(const error_code& ec) const {
    return Errorf("accept tcp %s: %s", addr_ ? addr_->String() : std::string(), network::ErrorText(ec));
  }

  // One connection from this member's queue without waiting, opened on ex;
  // null if there is none (with the errno in *err when asked). Under mu_.
  network::ConnPtr AcceptLocked(const runtime::Executor& ex, int* err) {
    asio::ip::tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor_.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (err) *err = errno;
      return nullptr;
    }
    peer.resize(len);
    if (inherit_ == kUnknown) inherit_ = Inherited(fd) ? kInherited : kSetEach;
    const bool inherited = inherit_ == kInherited;
    if (!inherited) (void)ApplyKeepAlive(fd, keepAlive_, keepAliveCfg_);
    asio::ip::tcp::socket s(ex);
    error_code ec;
    s.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      if (err) *err = EAGAIN;
      return nullptr;
    }
    MarkOwned(s);
    auto remote = network::MakeTCPAddr(peer);
    if (inherited) return network::ConnPtr(network::TCPConn::NewNoDelaySet(std::move(s), connLocal_, std::move(remote)));
    return network::ConnPtr(network::TCPConn::New(std::move(s), connLocal_, std::move(remote)));
  }

  // Whether an accepted socket came with the listener's settings.
  bool Inherited(int fd) const {
    auto get = [fd](int level, int name) {
      int v = -1;
      socklen_t l = sizeof v;
      return ::getsockopt(fd, level, name, &v, &l) == 0 ? v : -1;
    };
    if (get(IPPROTO_TCP, TCP_NODELAY) <= 0) return false;
    const bool on = keepAliveCfg_.Enable || keepAlive_ >= clock::Duration::zero();
    if ((get(SOL_SOCKET, SO_KEEPALIVE) > 0) != on) return false;
    if (!on) return true;
    clock::Duration idle = keepAliveCfg_.Enable ? keepAliveCfg_.Idle : keepAlive_;
    if (idle <= clock::Duration::zero()) idle = kDefaultKeepAlive;
    return get(IPPROTO_TCP, TCP_KEEPIDLE) == Seconds(idle);
  }

  // One connection from the queue of a stalled sibling, opened on this
  // member's context; null if there is none. A sibling is stalled when a
  // connection seen waiting in its queue kStallAfter ago is still there and
  // its loop has not run since. At most kMaxAsks siblings are looked at; the
  // first sights of all of them are one poll, a take is one accept.
  network::ConnPtr StealFromSibling() {
    StealGroup& g = *group_;
    const size_t n = g.parkedAt.size();
    if (n < 2) return nullptr;
    const int64_t now = SteadyNanos();
    const size_t start = index_ + 1 + turn_++;
    int asks = 0;
    // First sights to take: the sibling (locked for the poll), its wait.
    struct Look {
      std::shared_ptr<SpreadTCPListener> sibling;
      std::unique_lock<std::mutex> lock;
      size_t index;
      int64_t parked;
    };
    std::array<Look, kMaxAsks> looks;
    std::array<pollfd, kMaxAsks> fds{};
    size_t nLooks = 0;
    for (size_t k = 0; k < n && asks < kMaxAsks; ++k) {
      size_t i = (start + k) % n;
      if (i == index_) continue;
      const int64_t parked = g.parkedAt[i].load(std::memory_order_relaxed);
      if (parked == 0 || now - parked < StealGroup::kStallAfter) continue;
      const bool seen = g.seenFor[i].load(std::memory_order_relaxed) == parked;
      if (seen && now - g.seenAt[i].load(std::memory_order_relaxed) < StealGroup::kStallAfter) continue;
      if (!seen) {
        // Another sibling looked a moment ago: its sight stands for this one.
        int64_t looked = g.lookedAt[i].load(std::memory_order_relaxed);
        if (now - looked < StealGroup::kLookEvery) continue;
        if (!g.lookedAt[i].compare_exchange_strong(looked, now, std::memory_order_relaxed)) continue;
      }
      std::shared_ptr<SpreadTCPListener> sibling = g.members[i].lock();
      if (!sibling) continue;
      ++asks;
      if (seen) {
        if (network::ConnPtr c = sibling->AcceptFor(acceptor_.get_executor())) return c;
        g.seenFor[i].store(0, std::memory_order_relaxed);
        continue;
      }
      // First sight: note a waiting connection, take it only if it is still
      // there after another kStallAfter with the loop not run. A member that
      // is closed or busy with its queue right now is not looked at.
      std::unique_lock lock(sibling->mu_, std::try_to_lock);
      if (!lock.owns_lock() || sibling->closed_) continue;
      fds[nLooks] = pollfd{sibling->acceptor_.native_handle(), POLLIN, 0};
      looks[nLooks] = Look{std::move(sibling), std::move(lock), i, parked};
      ++nLooks;
    }
    if (nLooks > 0 && ::poll(fds.data(), nLooks, 0) > 0) {
      for (size_t k = 0; k < nLooks; ++k) {
        if ((fds[k].revents & POLLIN) == 0) continue;
        g.seenAt[looks[k].index].store(now, std::memory_order_relaxed);
        g.seenFor[looks[k].index].store(looks[k].parked, std::memory_order_relaxed);
      }
    }
    return nullptr;
  }

  // A connection from this member's queue without waiting, opened on ex (a
  // sibling's context); null if the queue is empty or the member is closed.
  network::ConnPtr AcceptFor(const runtime::Executor& ex) {
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g.owns_lock() || closed_) return nullptr;
    return AcceptLocked(ex, nullptr);
  }

  static constexpr int kInlineAccepts = 16;
  // Siblings asked per empty-handed accept: on an idle port every sibling looks
  // stalled, and the next accepts ask the others (the start turns).
  static constexpr int kMaxAsks = 2;
  enum Inherit { kUnknown, kInherited, kSetEach };
  std::mutex mu_;
  asio::ip::tcp::acceptor acceptor_;
  const bool spread_;
  const clock::Duration keepAlive_;
  const KeepAliveConfig keepAliveCfg_;
  bool closed_ = false;
  bool nonBlocking_ = false;
  bool v6_ = false;
  Inherit inherit_ = kUnknown;  // under mu_
  int inline_ = 0;
  network::AddrPtr addr_;
  network::AddrPtr connLocal_;  // null for a wildcard address: each connection asks
  std::shared_ptr<StealGroup> group_;
  size_t index_ = 0;
  size_t turn_ = 0;  // where the next look at the siblings starts (under mu_)
  clock::Duration pause_{};  // the last pause after an exhausted accept, zero after a success (under mu_)
  std::chrono::steady_clock::time_point lastReport_{};  // under mu_
  asio::steady_timer pauseTimer_{acceptor_.get_executor()};
};

// A wildcard on "tcp"/"udp" takes both families; "tcp6"/"udp6" only IPv6.
void SetV6Only(int fd, const Target& t, const std::string& network) {
  if (t.family != AF_INET6) return;
  if (!t.addr && network.size() == 3) (void)SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (network.size() == 4 && network[3] == '6') (void)SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
}

Error BindListening(int fd, const Target& t, const std::string& network, const std::string& address) {
  netip::AddrPort bindAddr =
      t.addr ? *t.addr
             : netip::AddrPort(t.family == AF_INET ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified(),
                               t.port);
  socklen_t len = 0;
  sockaddr_storage ss = ToSockaddr(bindAddr, t.family, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errorf("listen %s %s: bind: %s", network, address, ErrnoText(errno));
  }
  return Error();
}

}  // namespace

Result<network::ListenerPtr> ListenConfig::Listen(Context ctx, std::string network, std::string address) const {
  (void)ctx;
  auto tr = ParseTarget(network, address);
  if (!tr || !tr->stream) return Errorf("listen %s %s: %w", network, address, tr ? Errorf("not a stream network") : tr.error());
  Target t = *tr;
  auto fdr = OpenSocket(t.family, SOCK_STREAM, MultipathTCP.value_or(false) ? IPPROTO_MPTCP : 0, true);
  if (!fdr) return Errorf("listen %s %s: %w", network, address, fdr.error());
  FdGuard fd{*fdr};
  if (Error e = SetInt(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1)) return Errorf("listen %s %s: %w", network, address, e);
  SetV6Only(fd.fd, t, network);
  if (FastOpenQueue > 0) {
    if (Error e = SetInt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN, FastOpenQueue)) {
      return Errorf("listen %s %s: set fast open: %w", network, address, e);
    }
  }
  // An optimisation only: a kernel without it accepts on the handshake.
  if (DeferAcceptSeconds > 0) (void)SetInt(fd.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, DeferAcceptSeconds);
  if (Error e = RunControl(Control, t, address, fd.fd)) return e;
  if (Error e = BindListening(fd.fd, t, network, address)) return e;
  if (::listen(fd.fd, SOMAXCONN) != 0) return Errorf("listen %s %s: %s", network, address, ErrnoText(errno));
  asio::ip::tcp::acceptor acceptor(runtime::GetExecutor());
  error_code ec;
  acceptor.assign(t.family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.Release(), ec);
  if (ec) return Errorf("listen %s %s: %s", network, address, ec.message());
  return network::ListenerPtr(std::make_shared<SpreadTCPListener>(std::move(acceptor), KeepAlive, KeepAliveCfg));
}

Result<std::vector<GroupMember>> ListenGroup(const ListenConfig& lc, Context ctx, const std::string& network,
                                             const std::string& address) {
  (void)ctx;
  auto tr = ParseTarget(network, address);
  if (!tr || !tr->stream) return Errorf("listen %s %s: %w", network, address, tr ? Errorf("not a stream network") : tr.error());
  Target t = *tr;
  {
    // The plain probe: SO_REUSEPORT alone would let this port be shared with
    // any other reuse-port socket of this user instead of failing.
    auto fdr = OpenSocket(t.family, SOCK_STREAM, 0, true);
    if (!fdr) return Errorf("listen %s %s: %w", network, address, fdr.error());
    FdGuard probe{*fdr};
    if (Error e = SetInt(probe.fd, SOL_SOCKET, SO_REUSEADDR, 1)) return Errorf("listen %s %s: %w", network, address, e);
    SetV6Only(probe.fd, t, network);
    if (Error e = BindListening(probe.fd, t, network, address)) return e;
    if (t.port == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return Errorf("listen %s %s: %s", network, address, ErrnoText(errno));
      }
      t.port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      if (t.addr) t.addr = netip::AddrPort(t.addr->GetAddr(), t.port);
    }
  }
  std::vector<GroupMember> members;
  const std::vector<runtime::Executor> executors = runtime::EachExecutor();
  auto group = std::make_shared<StealGroup>(executors.size());
  for (const runtime::Executor& ex : executors) {
    auto fdr = OpenSocket(t.family, SOCK_STREAM, lc.MultipathTCP.value_or(false) ? IPPROTO_MPTCP : 0, true);
    if (!fdr) return Errorf("listen %s %s: %w", network, address, fdr.error());
    FdGuard fd{*fdr};
    if (Error e = SetInt(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1)) return Errorf("listen %s %s: %w", network, address, e);
    if (Error e = SetInt(fd.fd, SOL_SOCKET, SO_REUSEPORT, 1)) return Errorf("listen %s %s: %w", network, address, e);
    SetV6Only(fd.fd, t, network);
    if (lc.FastOpenQueue > 0) {
      if (Error e = SetInt(fd.fd, IPPROTO_TCP, TCP_FASTOPEN, lc.FastOpenQueue)) {
        return Errorf("listen %s %s: set fast open: %w", network, address, e);
      }
    }
    if (lc.DeferAcceptSeconds > 0) (void)SetInt(fd.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, lc.DeferAcceptSeconds);
    if (Error e = RunControl(lc.Control, t, address, fd.fd)) return e;
    if (Error e = BindListening(fd.fd, t, network, address)) return e;
    if (::listen(fd.fd, SOMAXCONN) != 0) return Errorf("listen %s %s: %s", network, address, ErrnoText(errno));
    asio::ip::tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.assign(t.family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.Release(), ec);
    if (ec) return Errorf("listen %s %s: %s", network, address, ec.message());
    auto l = std::make_shared<SpreadTCPListener>(std::move(acceptor), lc.KeepAlive, lc.KeepAliveCfg, false);
    l->JoinGroup(group, group->members.size());
    group->members.push_back(l);
    members.push_back(GroupMember{std::move(l), ex});
  }
  // Until its loop first waits, a member counts as parked since now.
  const int64_t start = SteadyNanos();
  for (auto& p : group->parkedAt) p.store(start, std::memory_order_relaxed);
  return members;
}

Result<network::PacketConnPtr> ListenConfig::ListenPacket(Context ctx, std::string network, std::string address) const {
  (void)ctx;
  auto tr = ParseTarget(network, address);
  if (!tr || tr->stream) {
    return Errorf("listen %s %s: %w", network, address, tr ? Errorf("not a packet network") : tr.error());
  }
  Target t = *tr;
  auto fdr = OpenSocket(t.family, SOCK_DGRAM, 0, false);
  if (!fdr) return Errorf("listen %s %s: %w", network, address, fdr.error());
  FdGuard fd{*fdr};
  SetV6Only(fd.fd, t, network);
  if (Error e = RunControl(Control, t, address, fd.fd)) return e;
  if (Error e = BindListening(fd.fd, t, network, address)) return e;
  asio::ip::udp::socket s(runtime::GetExecutor());
  error_code ec;
  s.assign(t.family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd.Release(), ec);
  if (ec) return Errorf("listen %s %s: %s", network, address, ec.message());
  return network::PacketConnPtr(std::make_shared<network::UDPConn>(std::move(s)));
}

}  // namespace core::sysnet
