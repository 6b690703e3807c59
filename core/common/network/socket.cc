#include "core/common/network/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>

namespace core::network {

std::string ErrorText(const boost::system::error_code& ec) {
  // System errors read as everywhere else in the core (ErrnoText); asio's own
  // (end of file, host not found, ...) keep their texts.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}
namespace asio = boost::asio;
using boost::system::error_code;

template class SocketCore<asio::ip::tcp::socket>;
template class SocketCore<asio::ip::udp::socket>;

namespace {
AddrPtr SafeTCPAddr(bool local, asio::ip::tcp::socket& s) {
  error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  if (ec) return nullptr;
  return MakeTCPAddr(ep);
}
}  // namespace

TCPConn::TCPConn(Socket s) : TCPConn(std::move(s), nullptr, nullptr) {}

TCPConn::TCPConn(Socket s, AddrPtr local, AddrPtr remote)
    : core_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {
  if (!local_) local_ = SafeTCPAddr(true, core_.RawSocket());
  if (!remote_) remote_ = SafeTCPAddr(false, core_.RawSocket());
  error_code ec;
  core_.RawSocket().set_option(asio::ip::tcp::no_delay(true), ec);
}

TCPConn::TCPConn(Socket s, AddrPtr local, AddrPtr remote, NoDelaySet)
    : core_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {
  if (!local_) local_ = SafeTCPAddr(true, core_.RawSocket());
  if (!remote_) remote_ = SafeTCPAddr(false, core_.RawSocket());
}

Error TCPConn::ErrorOf(const char* op, const error_code& ec) const {
  if (ec == asio::error::eof) return ErrEOF;
  return Errorf("%s tcp %s->%s: %s", op, local_ ? local_->String() : std::string(),
                remote_ ? remote_->String() : std::string(), ErrorText(ec));
}

awaitable<IOResult> TCPConn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return IOResult{};
  // Try at once first. After WaitReadable's peek found the end of the stream,
  // asio expects no further edge and would not try an asynchronous read until
  // one comes, which never happens at the end.
  ssize_t got = -1;
  int err = 0;
  if (Error e = WithReadFd([&](int fd) {
        got = ::recv(fd, p.data(), p.size(), MSG_DONTWAIT);
        err = errno;
      })) {
    co_return IOResult{0, e};
  }
  if (got > 0) co_return IOResult{static_cast<size_t>(got), Error()};
  if (got == 0) co_return IOResult{0, ErrEOF};
  if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
    co_return IOResult{0, ErrorOf("read", error_code(err, boost::system::system_category()))};
  }
  auto r = co_await core_.Op(Core::kRead, [p](Socket& s, auto h) {
    s.async_read_some(asio::buffer(p.data(), p.size()), std::move(h));
  });
  if (r.err) co_return IOResult{0, r.err};
  if (r.ec) co_return IOResult{r.n, r.n > 0 && r.ec == asio::error::eof ? Error() : ErrorOf("read", r.ec)};
  co_return IOResult{r.n, Error()};
}

awaitable<IOResult> TCPConn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  // Sent at once while the socket takes it. The reactor's write would send at
  // once too, but its completion is queued for any thread, which wakes one to
  // resume the writer there. Once the socket's buffer is full, the rest waits
  // in the reactor. Reads already return at once while bytes are there, so a
  // relay whose both sockets keep up would never give its thread back: every
  // kWritesBeforeYield-th write goes through the reactor, whose queued
  // completion lets the thread's other connections run.
  bool direct = ++writesSinceYield_ < kWritesBeforeYield;
  if (!direct) writesSinceYield_ = 0;
  while (direct && done < p.size()) {
    ssize_t sent = -1;
    int err = 0;
    if (Error e = WithWriteFd([&](int fd) {
          sent = ::send(fd, p.data() + done, p.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
          err = errno;
        })) {
      co_return IOResult{done, e};
    }
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && err == EINTR) continue;
    if (sent < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      co_return IOResult{done, ErrorOf("write", error_code(err, boost::system::system_category()))};
    }
    break;
  }
  while (done < p.size()) {
    auto rest = p.subspan(done);
    auto r = co_await core_.Op(Core::kWrite, [rest](Socket& s, auto h) {
      s.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(h));
    });
    done += r.n;
    if (r.err) co_return IOResult{done, r.err};
    if (r.ec) co_return IOResult{done, ErrorOf("write", r.ec)};
  }
  co_return IOResult{done, Error()};
}

Error TCPConn::CloseWrite() {
  error_code ec;
  if (!core_.Locked([&](Socket& s) { s.shutdown(asio::socket_base::shutdown_send, ec); })) return ErrNetClosing;
  if (ec && ec != asio::error::not_connected) return ErrorOf("shutdown", ec);
  return Error();
}

namespace {
awaitable<Error> Ready(Error e) { co_return e; }
}  // namespace

awaitable<Error> TCPConn::WaitReadable() {
  // Bytes (or the end) already there: answered at once. The reactor's wait
  // would complete at once too, but queued for any thread, which wakes one to
  // resume the caller there.
  ssize_t got = -1;
  if (Error e = WithReadFd([&](int fd) { got = ::recv(fd, peek_, 1, MSG_PEEK | MSG_DONTWAIT); })) return Ready(e);
  if (got >= 0) return Ready(Error());
  // An idle relay waits here for hours: no frame of its own.
  return core_.OpThenNoFrame(
      Core::kRead,
      [this](Socket& s, auto h) {
        s.async_receive(asio::buffer(peek_, 1), asio::socket_base::message_peek, std::move(h));
      },
      [this](Core::OpResult r) {
        if (r.err) return r.err;
        if (r.ec && r.ec != asio::error::eof) return ErrorOf("read", r.ec);
        return Error();
      });
}

namespace {
// A wait's completion (error only) handed to a handler that wants
// (error_code, size_t), keeping the handler's executor, allocator and
// cancellation slot.
template <class Handler>
struct NoBytes {
  Handler h;
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(h); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(h); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(h); }
  void operator()(const error_code& ec) { std::move(h)(ec, size_t{0}); }
};
}  // namespace

awaitable<Error> TCPConn::WaitReadableAfterDry() {
  // The reactor's wait re-arms the descriptor, so readiness that came in
  // after the caller's read is not missed; it reads nothing when it fires.
  return core_.OpThenNoFrame(
      Core::kRead,
      [](Socket& s, auto h) {
        s.async_wait(asio::socket_base::wait_read, NoBytes<std::decay_t<decltype(h)>>{std::move(h)});
      },
      [this](Core::OpResult r) {
        if (r.err) return r.err;
        if (r.ec) return ErrorOf("read", r.ec);
        return Error();
      });
}

awaitable<Error> TCPConn::WaitWritable() {
  auto r = co_await core_.Op(Core::kWrite, [](Socket& s, auto h) {
    // Completes with no bytes: the handler wants (error_code, size_t). The
    // adapter runs where the handler would have (the caller's strand).
    auto ex = asio::get_associated_executor(h, s.get_executor());
    s.async_wait(asio::socket_base::wait_write,
                 asio::bind_executor(ex, [h = std::move(h)](const error_code& ec) mutable {
                   std::move(h)(ec, size_t{0});
                 }));
  });
  if (r.err) co_return r.err;
  if (r.ec) co_return ErrorOf("write", r.ec);
  co_return Error();
}

awaitable<Result<buf::Buffer>> TCPConn::WaitReadBuffer() {
  for (;;) {
    // A read that filled its buffer mostly has more behind it: the next one
    // is tried at once, without the wait's trial read and its trip through
    // the reactor's queue. When it finds nothing, the buffer goes back and
    // the wait follows, so an idle source still holds none.
    if (!filled_) {
      if (Error e = co_await WaitReadable()) co_return e;
    }
    filled_ = false;
    buf::Buffer b = waitOptions_.NewBuffer();
    auto free = b.FreeBytes();
    ssize_t n = -1;
    int err = 0;
    if (Error e = WithReadFd([&](int fd) {
          n = ::recv(fd, free.data(), free.size(), MSG_DONTWAIT);
          err = errno;
        })) {
      co_return e;
    }
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      co_return ErrorOf("read", error_code(err, boost::system::system_category()));
    }
    if (n == 0) co_return ErrEOF;
    b.Extend(static_cast<size_t>(n));
    filled_ = static_cast<size_t>(n) == free.size();
    waitOptions_.PostReturn(b);
    co_return std::move(b);
  }
}

bool UseHostCongestion(int fd, const netip::Addr& peer) {
  if (!peer.Unmap().IsLoopback()) return false;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kHostCongestion, sizeof kHostCongestion - 1) == 0;
}

std::shared_ptr<TCPConn> FindTCPConn(ConnPtr c) {
  while (c) {
    if (TCPConn* t = AsTCPConn(c.get())) return std::shared_ptr<TCPConn>(c, t);
    c = UpstreamConn(*c);
  }
  return nullptr;
}

awaitable<Result<std::shared_ptr<TCPConn>>> DialTCP(asio::any_io_executor ex, asio::ip::tcp::endpoint ep) {
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Errorf("dial tcp %s: %s", MakeTCPAddr(ep)->String(), ErrorText(ec));
  co_return TCPConn::New(std::move(s));
}

TCPListener::TCPListener(asio::any_io_executor ex, asio::ip::tcp::endpoint ep) : acceptor_(ex) {
  (void)ep;
}

Result<std::shared_ptr<TCPListener>> TCPListener::Listen(asio::any_io_executor ex, asio::ip::tcp::endpoint ep) {
  auto l = std::make_shared<TCPListener>(ex, ep);
  error_code ec;
  l->acceptor_.open(ep.protocol(), ec);
  if (!ec) l->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp %s: %s", MakeTCPAddr(ep)->String(), ErrorText(ec));
  l->addr_ = MakeTCPAddr(l->acceptor_.local_endpoint(ec));
  return l;
}

std::shared_ptr<TCPListener> TCPListener::Adopt(asio::ip::tcp::acceptor acceptor) {
  auto l = std::make_shared<TCPListener>(acceptor.get_executor(), asio::ip::tcp::endpoint());
  l->acceptor_ = std::move(acceptor);
  error_code ec;
  auto ep = l->acceptor_.local_endpoint(ec);
  if (!ec) l->addr_ = MakeTCPAddr(ep);
  return l;
}

uint16_t TCPListener::Port() const {
  auto* a = dynamic_cast<const IPPortAddr*>(addr_.get());
  return a != nullptr ? a->Port() : 0;
}

awaitable<Result<ConnPtr>> TCPListener::Accept() { return AcceptOn(acceptor_.get_executor()); }

awaitable<Result<ConnPtr>> TCPListener::AcceptOn(asio::any_io_executor peerEx) {
  AsTupleToken tupleToken = asio::as_tuple(asio::use_awaitable);
  auto [ec, sock] = co_await asio::async_initiate<AsTupleToken,
                                                  void(error_code, asio::ip::tcp::socket)>(
      [this, peerEx](auto handler) {
        std::unique_lock<std::mutex> g(mu_);
        if (closed_) {
          g.unlock();
          auto ex = asio::get_associated_executor(handler, acceptor_.get_executor());
          asio::post(ex, [h = std::move(handler), ex2 = acceptor_.get_executor()]() mutable {
            std::move(h)(asio::error::operation_aborted, asio::ip::tcp::socket(ex2));
          });
          return;
        }
        acceptor_.async_accept(peerEx, std::move(handler));
      },
      tupleToken);
  if (ec) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) co_return ErrNetClosing;
    co_return Errorf("accept tcp %s: %s", addr_ ? addr_->String() : std::string(), ErrorText(ec));
  }
  co_return ConnPtr(TCPConn::New(std::move(sock)));
}

Error TCPListener::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return ErrNetClosing;
  closed_ = true;
  error_code ignored;
  acceptor_.cancel(ignored);
  acceptor_.close(ignored);
  return Error();
}

UDPConn::UDPConn(Socket s) : core_(std::move(s)) {
  error_code ec;
  auto ep = core_.RawSocket().local_endpoint(ec);
  if (!ec) local_ = MakeUDPAddr(ep);
}

Result<std::shared_ptr<UDPConn>> UDPConn::Listen(asio::any_io_executor ex, asio::ip::udp::endpoint ep) {
  Socket s(ex);
  error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return Errorf("listen udp %s: %s", MakeUDPAddr(ep)->String(), ErrorText(ec));
  return std::make_shared<UDPConn>(std::move(s));
}

AddrPtr UDPConn::SourceAddr(const asio::ip::udp::endpoint& from) {
  // Replies of one peer come from the same address: its object is made once.
  std::lock_guard<std::mutex> g(fromMu_);
  if (!lastFromAddr_ || from != lastFrom_) {
    lastFromAddr_ = MakeUDPAddr(from);
    lastFrom_ = from;
  }
  return lastFromAddr_;
}

awaitable<ReadFromResult> UDPConn::ReadFrom(std::span<uint8_t> p) {
  asio::ip::udp::endpoint from;
  // A datagram already waiting is taken at once; the reactor is asked only
  // when the socket is empty.
  ssize_t got = -1;
  int err = 0;
  if (Error e = core_.Admitted(Core::kRead, [&](Socket& s) {
        socklen_t len = static_cast<socklen_t>(from.capacity());
        got = ::recvfrom(s.native_handle(), p.data(), p.size(), MSG_DONTWAIT, from.data(), &len);
        err = errno;
        if (got >= 0) from.resize(len);
      })) {
    co_return ReadFromResult{0, nullptr, e};
  }
  if (got >= 0) co_return ReadFromResult{static_cast<size_t>(got), SourceAddr(from), Error()};
  if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
    co_return ReadFromResult{0, nullptr, Errorf("read udp: %s", ErrnoText(err))};
  }
  auto r = co_await core_.Op(Core::kRead, [p, &from](Socket& s, auto h) {
    s.async_receive_from(asio::buffer(p.data(), p.size()), from, std::move(h));
  });
  if (r.err) co_return ReadFromResult{0, nullptr, r.err};
  if (r.ec) co_return ReadFromResult{0, nullptr, Errorf("read udp: %s", ErrorText(r.ec))};
  co_return ReadFromResult{r.n, SourceAddr(from), Error()};
}

awaitable<Error> UDPConn::WaitReadable() {
  // Readable already (a datagram or a pending error): no wait. poll leaves
  // both where they are for the read that follows.
  bool ready = false;
  if (Error e = core_.Admitted(Core::kRead, [&](Socket& s) {
        pollfd p{s.native_handle(), POLLIN, 0};
        ready = ::poll(&p, 1, 0) == 1 && p.revents != 0;
      })) {
    co_return e;
  }
  if (ready) co_return Error();
  auto r = co_await core_.Op(Core::kRead, [](Socket& s, auto h) {
    s.async_wait(Socket::wait_read, asio::append(std::move(h), size_t{0}));
  });
  if (r.err) co_return r.err;
  if (r.ec) co_return Errorf("read udp: %s", ErrorText(r.ec));
  co_return Error();
}

std::optional<asio::ip::udp::endpoint> UDPEndpointOf(const Addr* a) {
  auto ap = AddrPortOf(a);
  if (!ap) return std::nullopt;
  return netip::ToEndpoint<asio::ip::udp>(*ap);
}

awaitable<IOResult> UDPConn::WriteTo(std::span<const uint8_t> p, AddrPtr addr) {
  auto ep = UDPEndpointOf(addr.get());
  if (!ep) co_return IOResult{0, Errorf("write udp: address %s is not an IP address", addr ? addr->String() : "")};
  co_return co_await WriteToEndpoint(p, *ep);
}

awaitable<IOResult> UDPConn::WriteToEndpoint(std::span<const uint8_t> p, asio::ip::udp::endpoint ep) {
  // Sent at once while the socket buffer has room; only a full one waits.
  ssize_t sent = -1;
  int err = 0;
  if (Error e = core_.Admitted(Core::kWrite, [&](Socket& s) {
        sent = ::sendto(s.native_handle(), p.data(), p.size(), MSG_DONTWAIT, ep.data(),
                        static_cast<socklen_t>(ep.size()));
        err = errno;
      })) {
    co_return IOResult{0, e};
  }
  if (sent >= 0) co_return IOResult{static_cast<size_t>(sent), Error()};
  if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
    co_return IOResult{0, Errorf("write udp: %s", ErrnoText(err))};
  }
  auto r = co_await core_.Op(Core::kWrite, [p, ep](Socket& s, auto h) {
    s.async_send_to(asio::buffer(p.data(), p.size()), ep, std::move(h));
  });
  if (r.err) co_return IOResult{0, r.err};
  if (r.ec) co_return IOResult{0, Errorf("write udp: %s", ErrorText(r.ec))};
  co_return IOResult{r.n, Error()};
}

}  // namespace core::network
