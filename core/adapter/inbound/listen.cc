/*
 * Opens the listening sockets for TCP, UDP and Unix paths and runs the loop that accepts from
 * them. IP addresses pass through preResolve, and the socket is then opened with the shared listen
 * configuration, which setters and the keep-alive notification change under a lock. Unix paths go
 * through ListenNamedPipeFd, whose descriptor is wrapped in a UnixListener that hands out UnixConn
 * objects. AcceptLoop takes connections from a listener and starts the serve function for each on
 * that connection's executor.
 */
#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/common/network/socket.h"
#include "core/common/sysnet/sysnet.h"
#include "core/common/utils/callback.h"
#include "core/component/keepalive/keepalive.h"

namespace core::inbound {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The shared listen configuration.
struct Shared {
  // Guards both fields below: shared for reading, exclusive for changing.
  std::shared_mutex mu;
  sysnet::ListenConfig lc;
  // Fast open stays off until SetTfo(true).
  bool fastOpenDisabled = true;
};

Shared& Config() {
  static auto* s = new Shared();  // lives for the process
  return *s;
}

// Keep-alive changes reach the shared configuration through the
// keep-alive settings' notification.
const std::shared_ptr<utils::Closer> kKeepAliveListener = keepalive::RegisterDisableKeepAliveListener([](bool) {
  // The callback may run at any time after registration; Config() builds its object on first use,
  // so static initialization order does not matter.
  std::unique_lock<std::shared_mutex> g(Config().mu);
  keepalive::SetNetListenConfig(Config().lc);
});

bool IsIPNetwork(const std::string& n) {
  for (const char* k : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"}) {
    if (n == k) return true;
  }
  return false;
}

// A connected Unix stream socket.
class UnixConn final : public network::Conn {
 public:
  using Socket = asio::local::stream_protocol::socket;
  explicit UnixConn(Socket s, network::AddrPtr local) : core_(std::move(s)), local_(std::move(local)) {
    remote_ = std::make_shared<UnixAddr>("@");
  }
  asio::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    // Answered at once, so that a zero count for an empty buffer is not mistaken for the end of
    // the stream.
    if (p.empty()) co_return network::IOResult{};
    // Only the span is captured, so the caller's buffer must stay alive until the read has
    // finished.
    auto r = co_await core_.Op(Core::kRead, [p](Socket& s, auto h) {
      s.async_read_some(asio::buffer(p.data(), p.size()), std::move(h));
    });
    if (r.err) co_return network::IOResult{0, r.err};
    // Bytes that arrive together with the end are returned without an error; ErrEOF is given only
    // with a count of zero.
    if (r.ec == asio::error::eof) co_return network::IOResult{r.n, r.n > 0 ? Error() : ErrEOF};
    if (r.ec) co_return network::IOResult{r.n, Errorf("read unix: %s", r.ec.message())};
    co_return network::IOResult{r.n, Error()};
  }
  asio::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    // One write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // offset 4.
    while (done < p.size()) {
      auto rest = p.subspan(done);
      auto r = co_await core_.Op(Core::kWrite, [rest](Socket& s, auto h) {
        s.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(h));
      });
      // Added before the errors are looked at, so a failed write still reports how many bytes went
      // out.
      done += r.n;
      if (r.err) co_return network::IOResult{done, r.err};
      if (r.ec) co_return network::IOResult{done, Errorf("write unix: %s", r.ec.message())};
    }
    co_return network::IOResult{done, Error()};
  }
  Error Close() override { return core_.Close(); }
  Error CloseWrite() override {
    error_code ec;
    if (!core_.Locked([&](Socket& s) { s.shutdown(asio::socket_base::shutdown_send, ec); })) return ErrNetClosing;
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time t) override { return core_.SetDeadline(Core::kRead, t); }
  Error SetWriteDeadline(network::Time t) override { return core_.SetDeadline(Core::kWrite, t); }

  // Public because UnixListener also builds one, which its accepted connections share as their
  // local address.
  class UnixAddr final : public netip::NetAddr {
   public:
    explicit UnixAddr(std::string path) : path_(std::move(path)) {}
    std::string Network() const override { return "unix"; }
    std::string String() const override { return path_; }

   private:
    std::string path_;
  };

 private:
  using Core = network::SocketCore<Socket>;
  Core core_;
  network::AddrPtr local_;
  network::AddrPtr remote_;
};

class UnixListener final : public network::Listener {
 public:
  UnixListener(asio::local::stream_protocol::acceptor a, std::string path)
      : acceptor_(std::move(a)), addr_(std::make_shared<UnixConn::UnixAddr>(std::move(path))) {}
  asio::awaitable<Result<network::ConnPtr>> Accept() override {
    auto initiate = [this](auto handler) {
      // Checking closed_ and starting the accept form one step under the lock; otherwise Close
      // could shut the acceptor between the two.
      std::unique_lock<std::mutex> g(mu_);
      if (closed_) {
        g.unlock();
        auto ex = asio::get_associated_executor(handler, acceptor_.get_executor());
        // The handler is posted, not called here, because an asio operation must not complete
        // inside its own initiating call. The lock is released first.
        asio::post(ex, [h = std::move(handler), ex2 = acceptor_.get_executor()]() mutable {
          std::move(h)(asio::error::operation_aborted, UnixConn::Socket(ex2));
        });
        return;
      }
      acceptor_.async_accept(std::move(handler));
    };
    // Errors arrive as a value beside the socket instead of being thrown into the coroutine.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, sock] =
        co_await asio::async_initiate<decltype(token), void(error_code, UnixConn::Socket)>(initiate, token);
    if (ec) {
      std::lock_guard<std::mutex> g(mu_);
      // Close cancels a waiting accept, which ends with an error too; closed_ tells that case from
      // a real failure.
      if (closed_) co_return ErrNetClosing;
      co_return Errorf("accept unix %s: %s", addr_->String(), ec.message());
    }
    int size = kNamedPipeBufferSize;
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    co_return network::ConnPtr(std::make_shared<UnixConn>(std::move(sock), addr_));
  }
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return ErrNetClosing;
    // Set before the cancel, so the accept woken by it finds the flag when it takes the lock.
    closed_ = true;
    error_code ignored;
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
    return Error();
  }
  network::AddrPtr Addr() const override { return addr_; }

 private:
  std::mutex mu_;
  asio::local::stream_protocol::acceptor acceptor_;
  bool closed_ = false;
  network::AddrPtr addr_;
};

}  // namespace

void SetTfo(bool open) {
  std::unique_lock<std::shared_mutex> g(Config().mu);
  Config().fastOpenDisabled = !open;
}
bool Tfo() {
  std::shared_lock<std::shared_mutex> g(Config().mu);
  return !Config().fastOpenDisabled;
}
void SetMPTCP(bool open) {
  std::unique_lock<std::shared_mutex> g(Config().mu);
  Config().lc.MultipathTCP = open;
}
bool MPTCP() {
  std::shared_lock<std::shared_mutex> g(Config().mu);
  // An option that was never set reads as off.
  return Config().lc.MultipathTCP.value_or(false);
}

Result<std::string> preResolve(const std::string& network, const std::string& address) {
  if (!IsIPNetwork(network)) return address;
  auto hp = netip::SplitHostPort(address);
  if (!hp || hp->host.empty()) return address;
  if (hp->host == "localhost") {
    bool v6 = network == "tcp6" || network == "udp6" || network == "ip6";
    return netip::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  if (!netip::ParseAddr(hp->host)) return Errorf("invalid network address: %s", address);
  return address;
}

namespace {

// A listener bound to a loopback address only has peers on this host: its
// accepted sockets inherit the host congestion control from the listening
// socket, so a download written to one never starts under a pacing one (which
// would keep pacing it after any later switch).
Error hostCongestionControl(const std::string&, const std::string& address, sockopt::RawConn& c) {
  auto hp = netip::SplitHostPort(address);
  // A listen address that does not split or has no literal IP, such as ":7890", is left alone.
  // That is no error, so the listen goes on.
  if (!hp) return Error();
  auto ip = netip::ParseAddr(hp->host);
  if (!ip) return Error();
  const netip::Addr host = *ip;
  (void)c.Control([&host](int fd) { (void)network::UseHostCongestion(fd, host); });
  return Error();
}

// The listen settings of the moment for a listener on `network`: a copy, so the
// socket is opened without holding the settings lock.
sysnet::ListenConfig listenConfigFor(const std::string& network) {
  std::shared_lock<std::shared_mutex> g(Config().mu);
  sysnet::ListenConfig lc = Config().lc;
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  // The queue is set on the copy for TCP networks only, so the shared configuration never holds
  // it.
  if (!Config().fastOpenDisabled && tcp) {
    lc.FastOpenQueue = kFastOpenQueue;
  }
  if (tcp) sysnet::AddControl(lc.Control, hostCongestionControl);
  return lc;
}

}  // namespace

Result<network::ListenerPtr> ListenContext(Context ctx, std::string network, std::string address) {
  auto addr = preResolve(network, address);
  if (!addr) return addr.error();
  return listenConfigFor(network).Listen(std::move(ctx), network, *addr);
}

Result<std::vector<sysnet::GroupMember>> ListenGroupContext(Context ctx, std::string network, std::string address,
                                                            FirstWord first) {
  auto addr = preResolve(network, address);
  if (!addr) return addr.error();
  sysnet::ListenConfig lc = listenConfigFor(network);
  // Deferring suits only protocols where the client sends first. If the client waited for the
  // server's greeting, the accept would be held back for data that is not coming.
  if (first == FirstWord::kClient) lc.DeferAcceptSeconds = kDeferAcceptSeconds;
  return sysnet::ListenGroup(lc, std::move(ctx), network, *addr);
}

// A TCP connection already has an executor and is served there. Any other kind gets a new strand,
// so the handlers run on it do not overlap.
runtime::Executor AcceptedExecutor(const network::ConnPtr& conn) {
  auto tcp = network::FindTCPConn(conn);
  return tcp ? tcp->Executor() : runtime::Executor(runtime::MakeStrand());
}

// The owner lives in the coroutine's frame as long as the loop runs.
network::awaitable<void> AcceptLoop([[maybe_unused]] std::shared_ptr<const void> owner, network::ListenerPtr socket,
                                    const std::atomic<bool>* closed, ServeConnFunc serve) {
  // closed is a plain pointer, so what it points to must outlive the loop; owner is the argument
  // that can keep it alive.
  int failures = 0;
  for (;;) {
    auto c = co_await socket->Accept();
    if (!c) {
      // The flag is read only after a failed accept. To end the loop, it must be set and the
      // socket closed; if the close comes first, the loop sleeps and retries until it sees the
      // flag.
      if (closed->load()) co_return;
      // The pause grows by 5 ms with each failure in a row, from 5 ms up to 50 ms, so a lasting
      // error such as running out of descriptors does not spin the loop. A success resets it.
      failures = std::min(failures + 1, 10);
      co_await runtime::Sleep(std::chrono::milliseconds(5 * failures));
      continue;
    }
    failures = 0;
    network::ConnPtr conn = *c;
    // Taken before conn is moved into the serve call.
    auto ex = AcceptedExecutor(conn);
    runtime::Spawn(ex, serve(std::move(conn)));
  }
}

// Splits at commas and keeps empty parts: "a,b" gives two entries, "a," gives "a" and an empty
// one, and empty text gives a single empty entry. Spaces are not trimmed.
std::vector<std::string> SplitListen(const std::string& listen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = listen.find(',', start);
    out.push_back(listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> ListenerAddrs(const std::vector<network::ListenerPtr>& listeners) {
  std::vector<std::string> out;
  for (const auto& s : listeners) out.push_back(s->Addr() ? s->Addr()->String() : "");
  return out;
}

Error CloseListeners(const std::vector<network::ListenerPtr>& listeners) {
  Error last;
  for (const auto& s : listeners) {
    // A failure does not stop the loop, so the remaining listeners are closed too; the last error
    // is the one returned.
    if (Error e = s->Close()) last = e;
  }
  return last;
}

Result<network::ListenerPtr> Listen(std::string network, std::string address) {
  return ListenContext(Background(), std::move(network), std::move(address));
}

Result<network::PacketConnPtr> ListenPacketContext(Context ctx, std::string network, std::string address) {
  auto addr = preResolve(network, address);
  if (!addr) return addr.error();
  // Unlike listenConfigFor, this holds the lock while the socket is opened, so the setters wait
  // until it is done.
  std::shared_lock<std::shared_mutex> g(Config().mu);
  return Config().lc.ListenPacket(std::move(ctx), network, *addr);
}

Result<network::PacketConnPtr> ListenPacket(std::string network, std::string address) {
  return ListenPacketContext(Background(), std::move(network), std::move(address));
}

Result<int> ListenNamedPipeFd(const std::string& path) {
  sockaddr_un sa{};
  // The path must leave room for a terminating zero in sun_path; sa starts zeroed, so the copy
  // below needs none added.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Errorf("listen unix %s: invalid path", path);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  // A socket node left by an earlier listener would make bind fail, so it is removed. Any other
  // kind of file is kept and refused; lstat does not follow links, so a symbolic link is refused
  // too, even one to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("listen unix %s: address already in use", path);
    // ENOENT means the node vanished after lstat, which is the wanted result anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("listen unix %s: remove: %s", path, ErrnoText(errno));
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen unix %s: %s", path, ErrnoText(errno));
  // The node takes the socket's own mode (less the umask), so it is never
  // wider than 0600, not even between bind and chmod.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno before the message is made.
    int e = errno;
    ::close(fd);
    return Errorf("listen unix %s: %s", path, ErrnoText(e));
  }
  int size = kNamedPipeBufferSize;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen unix %s: bind: %s", path, ErrnoText(e));
  }
  // From here the node exists and was made by this call, so failure removes it as well as closing
  // the socket; a failed bind above leaves the path alone.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errorf("listen unix %s: %s", path, ErrnoText(e));
  }
  // The caller now owns the descriptor, which is already listening and non-blocking.
  return fd;
}

Result<network::ListenerPtr> ListenNamedPipe(std::string path) {
  auto opened = ListenNamedPipeFd(path);
  if (!opened) return opened.error();
  int fd = *opened;
  asio::local::stream_protocol::acceptor acceptor(runtime::GetExecutor());
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign does not take the descriptor over, so it is closed here. After success the
  // acceptor owns it and closes it.
  if (ec) {
    ::close(fd);
    return Errorf("listen unix %s: %s", path, ec.message());
  }
  return network::ListenerPtr(std::make_shared<UnixListener>(std::move(acceptor), path));
}

}  // namespace core::inbound
