/*
 * Accepts connections and runs each one as HTTP/1 or HTTP/2 until it ends or the server stops. The
 * server's set of connections and its stop flags belong to strand_, so calls from outside post to
 * it, while each connection works on an executor of its own. A started connection goes into
 * conns_, runs, and is taken out through Forget. Stopping closes the acceptor and tells the
 * connections to finish, and Serve returns only when none is left. The timer wake_ serves both as
 * the pause after a failed accept and as the signal that a connection has gone.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/common/httpserver/connection.h"

namespace core::httpserver {

namespace {

// Errors come back as values in a tuple instead of being thrown, so each wait can inspect its own.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Error SocketError(std::string_view what, const boost::system::error_code& ec) {
  return Errorf("%s: %s", what, ec.message());
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

std::shared_ptr<Server> Server::Create(asio::any_io_executor ex, Handler handler, Options options) {
  return std::shared_ptr<Server>(new Server(std::move(ex), std::move(handler), std::move(options)));
}

Server::Server(asio::any_io_executor ex, Handler handler, Options options)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      acceptor_(strand_),
      wake_(strand_) {}

Server::~Server() = default;

// Takes over a descriptor that is already bound and listening. A failure up to assign closes it
// here; after that the acceptor owns it.
Error Server::Adopt(int listeningFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listeningFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(listeningFd);
    return Errorf("local address: %s", std::strerror(e));
  }
  SetCloseOnExec(listeningFd);
  boost::system::error_code ec;
  acceptor_.assign(asio::generic::stream_protocol(ss.ss_family, 0), listeningFd, ec);
  if (ec) {
    ::close(listeningFd);
    return SocketError("assign", ec);
  }
  tcp_ = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
  if (tcp_) {
    asio::ip::tcp::endpoint ep;
    // len limits the copy to what getsockname filled in, and the IPv6 size to what the endpoint
    // can hold.
    std::memcpy(ep.data(), &ss, std::min<size_t>(len, sizeof(sockaddr_in6)));
    local_ = ep;
  }
  // Without this, accept4 in Serve could block the thread when a reported connection is gone
  // before it is taken.
  acceptor_.native_non_blocking(true, ec);
  if (ec) return SocketError("set non-blocking", ec);
  return {};
}

Error Server::Listen(const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(asio::generic::stream_protocol(endpoint.protocol().family(), IPPROTO_TCP), ec);
  if (ec) return SocketError("open", ec);
  // Descriptors of the server never reach a child process.
  SetCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(asio::generic::stream_protocol::endpoint(endpoint), ec);
  if (ec) return SocketError("bind", ec);
  acceptor_.listen(options_.backlog, ec);
  if (ec) return SocketError("listen", ec);
  acceptor_.native_non_blocking(true, ec);
  if (ec) return SocketError("set non-blocking", ec);
  // Read back from the socket, because binding to port 0 lets the system choose the port.
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return SocketError("local address", ec);
  std::memcpy(local_.data(), local.data(), std::min<size_t>(local.size(), sizeof(sockaddr_in6)));
  return {};
}

asio::awaitable<void> Server::Serve() {
  auto self = shared_from_this();
  while (!stopping_ && acceptor_.is_open()) {
    auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read, kAwait);
    if (stopping_) break;
    // The wait was cancelled without a stop; the loop condition then checks whether the acceptor
    // is still open.
    if (ec == asio::error::operation_aborted) continue;
    int fd = -1;
    int err = 0;
    if (!ec) {
      // accept4 makes the socket close-on-exec atomically, so a process started
      // meanwhile by another thread never inherits it.
      fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) err = errno;
    } else {
      err = ec.value();
    }
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      // The peer gave up before we took the connection: nothing to do.
      if (err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EPROTO) continue;
      // Anything else (out of descriptors, memory): pause, then try again.
      wake_.expires_after(options_.acceptRetryDelay);
      // Forget and DoShutdown cancel wake_, so the pause ends early when a connection goes away or
      // the server stops. The result is dropped because the loop condition decides what follows.
      co_await wake_.async_wait(kAwait);
      continue;
    }
    if (conns_.size() >= options_.maxConnections) {
      // Full: this one is closed at once rather than left queued unserved.
      ::close(fd);
      continue;
    }
    if (tcp_) {
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The hook takes over the descriptor. Such a connection is not in conns_, so it neither counts
    // towards the limit nor holds up the drain below.
    if (acceptHook_) {
      acceptHook_(fd);
      continue;
    }
    // A strand per connection keeps its own steps in order while different connections may run in
    // parallel.
    Socket sock(asio::make_strand(ex_));
    boost::system::error_code aec;
    sock.assign(acceptor_.local_endpoint(aec).protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    Start(std::move(sock), nullptr);
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // The timer never expires by itself; the cancel in Forget ends the wait, and conns_ is then
  // checked again.
  while (!conns_.empty()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kAwait);
  }
}

// Strand only.
void Server::Start(Socket sock, std::shared_ptr<void> tag) {
  Start(std::make_shared<Connection>(std::move(sock), shared_from_this()), std::move(tag));
}

void Server::Start(std::shared_ptr<Connection> conn, std::shared_ptr<void> tag) {
  auto self = shared_from_this();
  conn->tag_ = std::move(tag);
  // Inserted before the coroutine starts, so that DoShutdown can reach the connection from the
  // beginning.
  conns_.insert(conn);
  auto connEx = conn->Executor();
  // The completion handler runs whether Run returns or throws; the exception is dropped, and the
  // connection leaves conns_ either way.
  asio::co_spawn(connEx, conn->Run(), [self, conn](std::exception_ptr) { self->Forget(conn); });
}

void Server::ServeConnection(Socket sock, std::shared_ptr<void> tag) {
  auto holder = std::make_shared<Socket>(std::move(sock));
  asio::post(strand_, [self = shared_from_this(), holder, tag = std::move(tag)]() mutable {
    // Checked on the strand, not in the caller, since the server may fill up or stop before this
    // runs. A refused socket is closed without any response.
    if (self->stopping_ || self->conns_.size() >= self->options_.maxConnections) {
      boost::system::error_code ignored;
      holder->close(ignored);
      return;
    }
    self->Start(std::move(*holder), std::move(tag));
  });
}

// For a stream whose HTTP/2 preface has already been read. Sniff sees stream_ and goes straight to
// HTTP/2.
void Server::ServeStream(network::ConnPtr stream, std::string preface, std::shared_ptr<void> tag) {
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), preface = std::move(preface),
                       tag = std::move(tag)]() mutable {
    if (self->stopping_ || self->conns_.size() >= self->options_.maxConnections) {
      stream->Close();
      return;
    }
    auto conn = std::make_shared<Connection>(std::move(stream), std::move(preface), asio::make_strand(self->ex_), self);
    self->Start(std::move(conn), std::move(tag));
  });
}

// Called on the connection's executor, hence the post before conns_ is touched.
void Server::Forget(const std::shared_ptr<Connection>& conn) {
  asio::post(strand_, [self = shared_from_this(), conn] {
    self->conns_.erase(conn);
    self->wake_.cancel();
  });
}

void Server::Shutdown() {
  asio::post(strand_, [self = shared_from_this()] { self->DoShutdown(false); });
}

void Server::Abort() {
  asio::post(strand_, [self = shared_from_this()] { self->DoShutdown(true); });
}

asio::awaitable<void> Server::AbortNow() {
  auto self = shared_from_this();
  // Resumes on strand_, so DoShutdown may run directly. Unlike after Abort, the awaiting caller
  // knows that the stop flags are set, though connections may still be closing.
  co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
  DoShutdown(true);
}

// May be called again: an abort after a shutdown cuts off connections that were still finishing,
// and a shutdown after an abort still aborts. stopping_ is set before the acceptor closes, because
// the cancelled wait makes Serve test it.
void Server::DoShutdown(bool abort) {
  stopping_ = true;
  if (abort) aborting_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  wake_.cancel();
  for (const auto& conn : conns_) {
    if (aborting_) {
      conn->Abort();
    } else {
      conn->Shutdown();
    }
  }
}

// ---- Connection ----

std::string PathOfTarget(std::string_view target) {
  // Absolute form (scheme://authority/path) carries the path after the authority.
  size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    size_t q = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) return "/";
    target.remove_prefix(slash);
  }
  size_t q = target.find('?');
  return std::string(q == std::string_view::npos ? target : target.substr(0, q));
}

asio::awaitable<void> Connection::Run() {
  auto self = shared_from_this();
  bool h2 = co_await Sniff();
  // Sniff also returns false after a failed read, and a closed connection must not go on as
  // HTTP/1.
  if (!closed_) {
    if (h2) {
      co_await ServeHttp2();
    } else {
      co_await ServeHttp1();
    }
  }
  CloseSocket();
}

// Starts the deadline or replaces one still running. The timer holds only a weak reference, so it
// does not keep the connection alive, and it posts to ex_ because the state belongs there.
void Connection::Arm(Deadline which, std::chrono::nanoseconds after) {
  DeadlineSlot& slot = deadlines_[static_cast<int>(which)];
  if (slot.armed) slot.timer.Stop();
  slot.armed = true;
  uint64_t generation = ++slot.generation;
  std::weak_ptr<Connection> weak = weak_from_this();
  auto ex = ex_;
  slot.timer = clock::Default().ScheduleAfter(after, [weak, ex, which, generation] {
    asio::post(ex, [weak, which, generation] {
      auto self = weak.lock();
      // A timer may have fired and posted just before it was stopped. If it was armed as
      // generation 1 and Disarm has since made that 2, the numbers differ and the late call does
      // nothing.
      if (!self || self->deadlines_[static_cast<int>(which)].generation != generation) return;
      self->CloseSocket();
    });
  });
}

void Connection::Disarm(Deadline which) {
  DeadlineSlot& slot = deadlines_[static_cast<int>(which)];
  if (!slot.armed) return;
  slot.armed = false;
  slot.timer.Stop();
  slot.timer = {};
  ++slot.generation;
}

// Tells HTTP/2 from HTTP/1 by the opening bytes, which stay in initial_ because they are part of
// the client's data. The read deadline is still armed on return, so time spent here counts against
// the header timeout.
asio::awaitable<bool> Connection::Sniff() {
  // A stream comes with its preface read.
  if (stream_) co_return true;
  Arm(Deadline::kRead, options_.headerTimeout);
  char buf[256];
  while (initial_.size() < kPreface.size()) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kAwait);
    if (ec || closed_) {
      CloseSocket();
      co_return false;
    }
    initial_.append(buf, n);
    size_t m = std::min(initial_.size(), kPreface.size());
    // Compares only what has arrived. "P" fits so far and reading goes on, while "GET " differs at
    // once and means HTTP/1.
    if (initial_.compare(0, m, kPreface.substr(0, m)) != 0) co_return false;
  }
  co_return true;
}

void Connection::Shutdown() {
  asio::post(ex_, [self = shared_from_this()] { self->DoShutdown(); });
}

void Connection::Abort() {
  asio::post(ex_, [self = shared_from_this()] {
    self->draining_ = true;
    self->CloseSocket();
  });
}

// Reached from deadlines, Abort, failed reads and the end of Run. Setting closed_ first makes
// later or nested calls return at once, so OnClosed runs once.
void Connection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  Disarm(Deadline::kRead);
  Disarm(Deadline::kWrite);
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  if (stream_) stream_->Close();
  OnClosed();
}

}  // namespace core::httpserver
