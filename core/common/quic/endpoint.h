// QUIC endpoints over any network::PacketConn: a client dial that owns its socket
// and closes it with its one connection, a listener that serves one or more
// sockets through one table keyed by connection ID, and streams as network::Conn
// (CloseWrite sends FIN).
//
//   auto c = co_await quic::Dial(ctx, pc, serverAddr, tlsConfig, config);
//   auto s = co_await (*c)->OpenStreamSync(ctx);
//   auto l = quic::Listener::Listen({pc}, serverTLS, config);
//   auto accepted = co_await (*l)->Accept(ctx);
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/common/network/conn.h"
#include "core/common/quic/connection.h"
#include "core/common/quic/early.h"
#include "core/common/quic/udp_socket.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace core::quic {

class QuicConn;
using QuicConnPtr = std::shared_ptr<QuicConn>;

// One stream of a connection. A unidirectional stream reads or writes only.
class QuicStream final : public network::Conn {
 public:
  QuicStream(QuicConnPtr conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  ~QuicStream() override;
  uint64_t StreamID() const { return id_ & ~kEarlyStreamHandle; }
  // The connection's handle of it (Connection::Write and the rest), and whether it was
  // opened for 0-RTT data (it fails with the 0-RTT, should the server refuse that).
  uint64_t Handle() const { return id_; }
  bool Early() const { return (id_ & kEarlyStreamHandle) != 0; }
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // FIN after what was written; reading goes on.
  Error CloseWrite() override;
  // Both sides: FIN and STOP_SENDING with code 0 when not yet done.
  Error Close() override;
  Error CancelWrite(uint64_t code);
  Error CancelRead(uint64_t code);
  network::AddrPtr LocalAddr() const override;
  network::AddrPtr RemoteAddr() const override;
  Error SetReadDeadline(network::Time t) override;
  Error SetWriteDeadline(network::Time t) override;

 private:
  QuicConnPtr conn_;
  uint64_t id_;
  std::mutex mu_;
  network::Time readDeadline_{}, writeDeadline_{};
  bool closed_ = false;
};
using StreamPtr = std::shared_ptr<QuicStream>;

// The asynchronous face of a Connection: its driver task moves datagrams and
// timers; streams wait on it.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  ~QuicConn();
  // Fails at the peer's limit with "too many open streams".
  Result<StreamPtr> OpenStream();
  Result<StreamPtr> OpenUniStream();
  // Waits for credit for a new stream.
  runtime::awaitable<Result<StreamPtr>> OpenStreamSync(Context ctx);
  runtime::awaitable<Result<StreamPtr>> AcceptStream(Context ctx);
  runtime::awaitable<Result<StreamPtr>> AcceptUniStream(Context ctx);
  // Closes with a 62-bit application code and a reason.
  Error CloseWithError(uint64_t code, const std::string& reason);
  // Ends when the handshake completes or fails.
  runtime::awaitable<Error> HandshakeComplete(Context ctx);
  // Ends as HandshakeComplete does, or earlier: a client's once its 0-RTT keys exist,
  // a server's once it took its client's 0-RTT data.
  runtime::awaitable<Error> EarlyReady(Context ctx);
  // What became of the 0-RTT data; Used0RTT once the server took it.
  EarlyData EarlyDataState() { return conn_->EarlyDataState(); }
  bool Used0RTT() { return conn_->EarlyDataState() == EarlyData::kAccepted; }
  // The error the connection ended with (none while it lives).
  Error Err();
  std::string NegotiatedProtocol() { return conn_->NegotiatedProtocol(); }
  Result<Bytes> ExportKeyingMaterial(const std::string& label, ByteView context, size_t length) {
    return conn_->ExportKeyingMaterial(label, context, length);
  }
  void SetCongestionController(CongestionControlPtr cc);
  // Datagrams (see Connection): a send waits while the send queue is full; a
  // too-large payload fails at once with DatagramTooLargeError.
  runtime::awaitable<Error> SendDatagram(Context ctx, ByteView payload);
  runtime::awaitable<Result<Bytes>> ReceiveDatagram(Context ctx);
  int64_t MaxDatagramPayload() { return conn_->MaxDatagramPayload(); }
  // The path in use: a server's follows its client to another address (and replies
  // through the listener's socket the client last sent to).
  network::AddrPtr LocalAddr() const;
  network::AddrPtr RemoteAddr() const;
  Connection& Core() { return *conn_; }
  // What this connection's writer did with its socket (segmented sends and all).
  // Summed over the sockets the path used.
  SocketCounters SocketStats();
  // Datagrams from the socket dropped because the connection's driver was behind.
  uint64_t InboxDrops() {
    std::lock_guard g(inMu_);
    return inboxDrops_;
  }

  // For the endpoints: a datagram from the peer with its ECN codepoint (`from` and the
  // socket it came on: a listener's; none: the current path), and the wake-up of the
  // driver.
  void Deliver(ByteView datagram, uint8_t ecn = 0, network::AddrPtr from = nullptr,
               network::PacketConnPtr pc = nullptr);
  void Wake();
  // The executor the connection's own task runs on. Tasks that read and write its
  // streams do best there: a write then queues for a driver on the same thread, and
  // hand-offs between them need no other thread woken (nor contend for its locks).
  const runtime::Executor& Executor() const { return ex_; }

  static QuicConnPtr Start(std::shared_ptr<Connection> c, network::PacketConnPtr pc, network::AddrPtr remote,
                           bool ownsSocket, std::function<void()> onClose);

 private:
  friend class QuicStream;
  QuicConn() = default;
  runtime::awaitable<void> Drive();
  runtime::awaitable<void> ReadLoop();
  // Sends up to `max` datagrams; whether more may be waiting.
  runtime::awaitable<bool> Flush(size_t max);
  std::vector<Bytes> train_;  // Flush's buffers, kept between its calls
  // Waits until `ready` holds, the connection ends, `deadline` (if set) passes, or
  // `ctx` ends; the error for the last three.
  template <class Ready>
  runtime::awaitable<Error> WaitFor(Ready ready, Context ctx, network::Time deadline);
  runtime::awaitable<Result<StreamPtr>> Accept(Context ctx, bool bidi);

  std::shared_ptr<Connection> conn_;
  runtime::Executor ex_;
  // The path: guarded by pathMu_ (the driver changes it, anyone reads it), and the one
  // before the last move, for a validation that fails.
  mutable std::mutex pathMu_;
  network::PacketConnPtr pc_;
  network::AddrPtr remote_;
  network::PacketConnPtr prevPc_;
  network::AddrPtr prevRemote_;
  // A writer per socket the path has used (a server's client may move between the
  // listener's sockets): made by the driver under pathMu_, used by it alone.
  std::vector<std::pair<network::PacketConnPtr, std::unique_ptr<PacketWriter>>> writers_;
  PacketWriter& WriterFor(const network::PacketConnPtr& pc);
  bool owns_ = false;
  std::function<void()> onClose_;
  std::mutex inMu_;
  struct Inbound {
    Bytes data;
    uint8_t ecn;
    network::AddrPtr from;
    network::PacketConnPtr pc;
  };
  std::deque<Inbound> inbox_;
  std::vector<Bytes> spare_;  // buffers of datagrams already handled
  uint64_t inboxDrops_ = 0;
  runtime::Event wake_;
  // The driver's timer on its own executor when the process runs on the system clock:
  // it fires on the driver's thread, where a timer of the clock's thread would wake the
  // driver from there (and share that thread's lock) on every pacing step.
  std::unique_ptr<boost::asio::steady_timer> ticker_;
  // The time ticker_'s pending wait is for (0: none); the driver's thread alone.
  MonoTime tickerAt_ = 0;
  // What the application's waits watch: bumped after every driver round.
  std::mutex appMu_;
  runtime::Condition appCond_{appMu_};
  uint64_t gen_ = 0;
  bool ended_ = false;
};

// A client connection on `pc` (owned: closed when the connection ends) to `remote`.
// `config` is read before the first suspension (GCC 12 destroys a by-value
// coroutine parameter made from a braced temporary twice).
runtime::awaitable<Result<QuicConnPtr>> Dial(Context ctx, network::PacketConnPtr pc, network::AddrPtr remote,
                                             std::shared_ptr<const ca::TLSConfig> tls, const Config& config);
// The same, handed back as soon as 0-RTT keys exist: with a ticket of the server in
// config.SessionCache that allows 0-RTT, before the handshake completes, so that the
// streams opened now carry 0-RTT data; without one, once the handshake completes. Should
// the server refuse the 0-RTT data, exactly those streams fail with
// EarlyDataRejectedError ("0-RTT rejected") and the connection goes on in 1-RTT;
// HandshakeComplete and then EarlyDataState tell which it was.
runtime::awaitable<Result<QuicConnPtr>> DialEarly(Context ctx, network::PacketConnPtr pc, network::AddrPtr remote,
                                                  std::shared_ptr<const ca::TLSConfig> tls, const Config& config);

// A server's Retry for a client's first Initial, with a token sealed under `key` for
// the client's address `addr`; and the client's first destination ID back out of
// such a token, when it opens for `addr`, has not expired, and the Initial carrying it
// goes to `dcid`, the ID the Retry chose.
Bytes RetryPacket(ByteView key, const std::string& addr, const Header& initial);
std::optional<ConnectionID> OpenRetryToken(ByteView key, const std::string& addr, ByteView token,
                                           const ConnectionID& dcid);

// Serves connections on one or more sockets through one table keyed by connection ID.
// With Config::RequireAddressValidation, a client's first Initial gets a Retry. Its
// connections issue session tickets that resume on any of them; with
// Config::Allow0RTT resuming clients' 0-RTT data is taken (replay-checked), and Accept
// hands such a connection back before its handshake completes.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> Listen(std::vector<network::PacketConnPtr> pcs,
                                                  std::shared_ptr<const ca::ServerTLSConfig> tls, Config config);
  // The next connection whose handshake completed; ErrNetClosing once closed.
  runtime::awaitable<Result<QuicConnPtr>> Accept(Context ctx);
  // Ends Accept and the making of new connections; accepted connections run on, and
  // the sockets' reads stop at the first datagram after the last of them ends (the
  // sockets stay the caller's).
  Error Close();
  network::AddrPtr Addr() const { return pcs_.front()->LocalAddr(); }
  // Retry packets sent so far.
  uint64_t RetriesSent() const { return retries_.load(); }

 private:
  runtime::awaitable<void> ReadLoop(network::PacketConnPtr pc);
  void Forget(const QuicConn* q);

  std::vector<network::PacketConnPtr> pcs_;
  std::shared_ptr<const ca::ServerTLSConfig> tls_;
  Config config_;
  Bytes tokenKey_;  // seals Retry tokens
  std::shared_ptr<const ServerResumption> resumption_;
  std::atomic<uint64_t> retries_{0};
  std::mutex mu_;
  runtime::Condition cond_{mu_};
  std::map<Bytes, QuicConnPtr> table_;
  std::deque<QuicConnPtr> ready_;
  bool closed_ = false;
};

}  // namespace core::quic
