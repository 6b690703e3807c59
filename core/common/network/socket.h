// Plain sockets as connections: TCP streams, a TCP listener and UDP packet
// sockets. Operations may be started and the socket closed from any thread:
// initiations and Close are serialised by a lock held only for the call (never
// across a wait); Close cancels pending operations before the descriptor is
// closed, so a descriptor is never reused under a pending operation.
// Deadlines are timers of the process clock (a fake clock in tests), checked
// against it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/network/conn.h"

namespace core::network {

// Shared machinery: the lock, the closed flag and one deadline per direction.
template <class Socket>
class SocketCore {
 public:
  enum Dir { kRead = 0, kWrite = 1 };
  struct OpResult {
    boost::system::error_code ec;
    size_t n = 0;
    Error err;  // closed or deadline: the error to report as is
  };

  explicit SocketCore(Socket s);
  ~SocketCore();

  // Runs an asynchronous socket operation `init(socket, handler)` under the
  // direction's deadline; retries when another direction's deadline cancelled it.
  template <class Init>
  awaitable<OpResult> Op(Dir d, Init init) {
    return OpThen(d, std::move(init), [](OpResult r) { return r; });
  }
  // Op whose result `then(OpResult)` turns into the caller's, in the same
  // coroutine frame (an idle connection waits in as few frames as possible).
  template <class Init, class Then>
  auto OpThen(Dir d, Init init, Then then) -> awaitable<decltype(then(OpResult{}))>;
  // OpThen without a coroutine frame of its own: the retries run in the
  // operation's handler, so a long wait holds only the pending operation.
  template <class Init, class Then>
  auto OpThenNoFrame(Dir d, Init init, Then then) -> awaitable<decltype(then(OpResult{}))>;
  // Runs f(socket) under the lock; false (and f not run) once closed.
  template <class F>
  bool Locked(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    f(socket_);
    return true;
  }
  // Runs f(socket) under the lock when an operation in direction d may start
  // now; otherwise returns why not (closed, deadline passed) without running f.
  template <class F>
  Error Admitted(Dir d, F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (Error e = AdmitLocked(d)) return e;
    f(socket_);
    return Error();
  }
  Error SetDeadline(Dir d, Time t);
  Error Close();
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  Socket& RawSocket() { return socket_; }

 private:
  struct Deadline {
    Time at{};
    int pending = 0;
    uint64_t gen = 0;
    clock::Timer timer;
  };
  template <class Init, class Then, class Handler>
  struct Retrying;
  Error AdmitLocked(Dir d);
  void ArmLocked(Dir d);
  void DisarmLocked(Dir d);

  mutable std::mutex mu_;
  Socket socket_;
  bool closed_ = false;
  Deadline dl_[2];
  std::shared_ptr<SocketCore*> self_;  // lets timer handlers outlive us safely (made by ArmLocked)
};

// The text of a socket error: ErrnoText for system errors, asio's otherwise.
std::string ErrorText(const boost::system::error_code& ec);

class TCPConn final : public Conn, public ReadWaiter {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  explicit TCPConn(Socket s);
  // The same with addresses the caller already knows (the peer an accept
  // returned, the address connected to); a null one is asked of the socket.
  TCPConn(Socket s, AddrPtr local, AddrPtr remote);
  static std::shared_ptr<TCPConn> New(Socket s) { return std::make_shared<TCPConn>(std::move(s)); }
  static std::shared_ptr<TCPConn> New(Socket s, AddrPtr local, AddrPtr remote) {
    return std::make_shared<TCPConn>(std::move(s), std::move(local), std::move(remote));
  }
  // A socket that already has TCP_NODELAY (an accepted socket inherits it
  // from its listener): no setsockopt for it.
  struct NoDelaySet {};
  TCPConn(Socket s, AddrPtr local, AddrPtr remote, NoDelaySet);
  static std::shared_ptr<TCPConn> NewNoDelaySet(Socket s, AddrPtr local, AddrPtr remote) {
    return std::make_shared<TCPConn>(std::move(s), std::move(local), std::move(remote), NoDelaySet{});
  }

  awaitable<IOResult> Read(std::span<uint8_t> p) override;
  awaitable<IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override { return core_.Close(); }
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Time t) override { return core_.SetDeadline(Core::kRead, t); }
  Error SetWriteDeadline(Time t) override { return core_.SetDeadline(Core::kWrite, t); }
  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    waitOptions_ = options;
    return false;
  }
  awaitable<Result<buf::Buffer>> WaitReadBuffer() override;
  ReadWaiter* AsReadWaiter() override { return this; }

  // Waits until bytes or the end of stream can be read, consuming nothing.
  bool CanWaitReadable() const override { return true; }
  awaitable<Error> WaitReadable() override;
  // The same for a caller whose own non-blocking read just found nothing:
  // no trial read first, and none once the socket is ready (a read or an
  // error is then the caller's next call). Ends at the end of stream too.
  awaitable<Error> WaitReadableAfterDry();
  // Waits until the send buffer has room (or the socket failed), writing nothing.
  awaitable<Error> WaitWritable();
  // Runs f(fd) while the descriptor cannot be closed; false once closed.
  template <class F>
  bool WithFd(F&& f) {
    return core_.Locked([&](Socket& s) { f(s.native_handle()); });
  }
  // Runs f(fd) for a non-blocking call of our own in one direction: not once
  // closed (ErrNetClosing) or past that direction's deadline (ErrDeadlineExceeded).
  template <class F>
  Error WithReadFd(F&& f) {
    return core_.Admitted(Core::kRead, [&](Socket& s) { f(s.native_handle()); });
  }
  template <class F>
  Error WithWriteFd(F&& f) {
    return core_.Admitted(Core::kWrite, [&](Socket& s) { f(s.native_handle()); });
  }
  boost::asio::any_io_executor Executor() { return core_.RawSocket().get_executor(); }
  Error ErrorOf(const char* op, const boost::system::error_code& ec) const;

 private:
  using Core = SocketCore<Socket>;
  Core core_;
  AddrPtr local_;
  AddrPtr remote_;
  ReadWaitOptions waitOptions_;
  // The last WaitReadBuffer filled its buffer: the next reads without waiting first.
  bool filled_ = false;
  uint8_t peek_[1];
  // Writes sent at once since the last one that went through the reactor.
  static constexpr uint8_t kWritesBeforeYield = 16;
  uint8_t writesSinceYield_ = 0;
};

// The connection as the system TCP connection, when that is exactly what it
// is (TCPConn is final); null for any other connection, a wrapper included.
inline TCPConn* AsTCPConn(Conn* c) { return ExactCast<TCPConn>(c); }
// The first link of the chain from c that is the system TCP connection.
std::shared_ptr<TCPConn> FindTCPConn(ConnPtr c);

awaitable<Result<std::shared_ptr<TCPConn>>> DialTCP(boost::asio::any_io_executor ex,
                                                   boost::asio::ip::tcp::endpoint ep);

class TCPListener final : public Listener {
 public:
  TCPListener(boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint ep);
  static Result<std::shared_ptr<TCPListener>> Listen(boost::asio::any_io_executor ex,
                                                     boost::asio::ip::tcp::endpoint ep);
  // A listener over an acceptor that already listens (opened with the
  // caller's own socket options).
  static std::shared_ptr<TCPListener> Adopt(boost::asio::ip::tcp::acceptor acceptor);
  // The next connection; ErrNetClosing after Close.
  awaitable<Result<ConnPtr>> Accept() override;
  // The same, with the connection's socket on `ex` (another thread's context,
  // say, so that a busy listener spreads its connections).
  awaitable<Result<ConnPtr>> AcceptOn(boost::asio::any_io_executor ex);
  Error Close() override;
  AddrPtr Addr() const override { return addr_; }
  uint16_t Port() const;

 private:
  std::mutex mu_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool closed_ = false;
  AddrPtr addr_;
};

class UDPConn final : public PacketConn {
 public:
  using Socket = boost::asio::ip::udp::socket;
  explicit UDPConn(Socket s);
  static Result<std::shared_ptr<UDPConn>> Listen(boost::asio::any_io_executor ex,
                                                 boost::asio::ip::udp::endpoint ep);
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override;
  awaitable<IOResult> WriteToEndpoint(std::span<const uint8_t> p, boost::asio::ip::udp::endpoint ep);
  Error Close() override { return core_.Close(); }
  AddrPtr LocalAddr() const override { return local_; }
  Error SetReadDeadline(Time t) override { return core_.SetDeadline(Core::kRead, t); }
  Error SetWriteDeadline(Time t) override { return core_.SetDeadline(Core::kWrite, t); }

  // Waits until a datagram can be received, consuming nothing; honours the
  // read deadline and Close.
  awaitable<Error> WaitReadable();
  // The executor whose reactor serves the socket.
  boost::asio::any_io_executor Executor() { return core_.RawSocket().get_executor(); }
  // Runs f(fd) while the descriptor cannot be closed; false once closed.
  template <class F>
  bool WithFd(F&& f) {
    return core_.Locked([&](Socket& s) { f(s.native_handle()); });
  }

 private:
  using Core = SocketCore<Socket>;
  // The address object of the last datagram's source.
  AddrPtr SourceAddr(const boost::asio::ip::udp::endpoint& from);

  Core core_;
  AddrPtr local_;
  std::mutex fromMu_;
  boost::asio::ip::udp::endpoint lastFrom_;
  AddrPtr lastFromAddr_;
};

// The endpoint of a TCP/UDP address object with an IP; none otherwise.
std::optional<boost::asio::ip::udp::endpoint> UDPEndpointOf(const Addr* a);

// The congestion control of TCP streams between two ends on this host.
inline constexpr char kHostCongestion[] = "reno";

// Chooses kHostCongestion for a TCP socket that is about to connect to peer,
// when peer is on this host (127.0.0.0/8, ::1, v4-mapped loopback); other
// peers keep the system's choice. It has to be chosen before the connection
// is made: a socket set up under a pacing congestion control (BBR) keeps
// pacing itself after a later switch, a timer for every burst, and a relayed
// stream moves at half the rate. True when it was set; a refusal (Reno not
// allowed) leaves the socket as it was.
bool UseHostCongestion(int fd, const netip::Addr& peer);

}  // namespace core::network

#include "core/common/network/socket_impl.h"
