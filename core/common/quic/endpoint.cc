#include "core/common/quic/endpoint.h"

#include <algorithm>
#include <chrono>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/common/clock/clock.h"
#include "core/common/quic/token.h"
#include "core/common/quic/udp_socket.h"
#include "core/common/runtime/runtime.h"

namespace core::quic {

namespace {

constexpr size_t kMaxInbox = 1024;
constexpr size_t kTrain = 64;
constexpr size_t kAckSlice = 16;

MonoTime NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Mono().time_since_epoch()).count();
}

Bytes Key(const ConnectionID& id) { return Bytes(id.View().begin(), id.View().end()); }

}  // namespace

// ---------------------------------------------------------------------------
// QuicConn

QuicConnPtr QuicConn::Start(std::shared_ptr<Connection> c, network::PacketConnPtr pc, network::AddrPtr remote,
                            bool ownsSocket, std::function<void()> onClose) {
  QuicConnPtr q(new QuicConn());
  q->conn_ = std::move(c);
  q->pc_ = std::move(pc);
  q->remote_ = std::move(remote);
  q->owns_ = ownsSocket;
  q->onClose_ = std::move(onClose);
  std::weak_ptr<QuicConn> w = q;
  q->conn_->SetWakeup([w] {
    if (auto c = w.lock()) c->Wake();
  });
  if (q->WriterFor(q->pc_).MarksECN()) q->conn_->EnableECN();
  // Beside whatever reads its datagrams: its own socket's reactor, or a listener's read
  // loop (the calling task), so that they reach the driver without a hand-off to another
  // thread.
  q->ex_ = ownsSocket ? ReaderExecutor(*q->pc_) : runtime::GetExecutor();
  runtime::Spawn(q->ex_, [q]() -> runtime::awaitable<void> { co_await q->Drive(); });
  if (ownsSocket) runtime::Spawn(q->ex_, [q]() -> runtime::awaitable<void> { co_await q->ReadLoop(); });
  return q;
}

QuicConn::~QuicConn() = default;

void QuicConn::Deliver(ByteView d, uint8_t ecn, network::AddrPtr from, network::PacketConnPtr pc) {
  {
    std::lock_guard g(inMu_);
    if (inbox_.size() >= kMaxInbox) {  // the driver is behind: dropped like on the wire
      inboxDrops_++;
      return;
    }
    // Into a buffer of an earlier datagram when there is one: no allocation per
    // datagram once the connection has run for a while.
    Bytes b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.assign(d.begin(), d.end());
    inbox_.push_back({std::move(b), ecn, std::move(from), std::move(pc)});
  }
  wake_.Set();
}

network::AddrPtr QuicConn::LocalAddr() const {
  std::lock_guard g(pathMu_);
  return pc_->LocalAddr();
}

network::AddrPtr QuicConn::RemoteAddr() const {
  std::lock_guard g(pathMu_);
  return remote_;
}

void QuicConn::Wake() { wake_.Set(); }

runtime::awaitable<void> QuicConn::ReadLoop() {
  PacketReader reader(pc_, 2);
  for (;;) {
    if (Error e = co_await reader.Read()) break;
    for (const ReceivedDatagram& d : reader.Batch()) Deliver(d.Data, d.ECN);
  }
  // The socket is gone: the connection cannot go on.
  Wake();
}

runtime::awaitable<void> QuicConn::Drive() {
  auto self = shared_from_this();
  if (dynamic_cast<const clock::SystemClock*>(&clock::Default()) != nullptr) {
    ticker_ = std::make_unique<boost::asio::steady_timer>(ex_);
  }
  for (;;) {
    wake_.Reset();
    std::deque<Inbound> in;
    {
      std::lock_guard g(inMu_);
      in.swap(inbox_);
    }
    MonoTime now = NowNs();
    // A long inbox is taken a slice at a time, with what the slice asks for (its
    // ACKs above all) sent in between: the peer hears of its packets while they come.
    for (size_t k = 0; k < in.size(); ++k) {
      Inbound& i = in[k];
      network::AddrPtr remote;
      {
        std::lock_guard g(pathMu_);
        remote = remote_;
        // Replies go through the socket the client last sent to.
        if (i.pc && i.pc != pc_ && (!i.from || i.from->String() == remote_->String())) pc_ = i.pc;
      }
      if (!i.from || i.from->String() == remote->String()) {
        conn_->Receive(i.data, now, i.ecn);
      } else {
        auto r = conn_->ReceiveFromNewPath(i.data, now);
        if (r.migrated) {
          std::lock_guard g(pathMu_);
          prevPc_ = pc_;
          prevRemote_ = remote_;
          remote_ = i.from;
          if (i.pc) pc_ = i.pc;
        } else if (!r.reply.empty()) {
          network::PacketConnPtr via = i.pc ? i.pc : pc_;
          (void)co_await via->WriteTo(r.reply, i.from);
        }
      }
      if (k % kAckSlice != kAckSlice - 1 || k + 1 == in.size()) continue;
      co_await Flush(kTrain);
      now = NowNs();
    }
    {
      std::lock_guard g(inMu_);
      for (Inbound& x : in) {
        if (spare_.size() >= kMaxInbox) break;
        spare_.push_back(std::move(x.data));
      }
    }
    MonoTime t = conn_->NextTimeout();
    if (t != 0 && t <= now) conn_->OnTimeout(now);
    if (conn_->TakePathFailed()) {
      std::lock_guard g(pathMu_);
      if (prevRemote_) {
        remote_ = prevRemote_;
        pc_ = prevPc_;
      }
    }
    // A train of datagrams per wake-up; a round more before waiting when it is long.
    bool more = co_await Flush(256);
    if (more) wake_.Set();
    {
      std::lock_guard g(appMu_);
      gen_++;
      if (conn_->Closed()) ended_ = true;
      appCond_.WakeAll();
    }
    if (conn_->Closed()) break;
    t = conn_->NextTimeout();
    clock::Timer timer;
    if (t != 0 && ticker_ && (tickerAt_ == 0 || t < tickerAt_)) {
      // The connection's times are the system clock's steady ones. A wait already set
      // for this time or an earlier one stays (waking early only costs a round that
      // finds nothing due and sets the wait again): re-arming would cancel it (one more
      // completion) and reset the reactor's timer (a system call) on most rounds.
      ticker_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t)));
      tickerAt_ = t;
      std::weak_ptr<QuicConn> w = self;
      ticker_->async_wait([w](const boost::system::error_code& ec) {
        if (ec) return;  // re-armed or cancelled
        if (auto c = w.lock()) {
          c->tickerAt_ = 0;
          c->wake_.Set();
        }
      });
    } else if (t != 0 && !ticker_) {
      auto when = clock::MonoTime(std::chrono::nanoseconds(t));
      timer = clock::Default().Schedule(when, [self] { self->wake_.Set(); });
    }
    co_await wake_.Wait();
    timer.Stop();
  }
  if (ticker_) ticker_->cancel();
  if (owns_) pc_->Close();  // a client's: its one socket
  if (onClose_) onClose_();
}

PacketWriter& QuicConn::WriterFor(const network::PacketConnPtr& pc) {
  std::lock_guard g(pathMu_);
  for (auto& [p, w] : writers_) {
    if (p == pc) return *w;
  }
  writers_.emplace_back(pc, std::make_unique<PacketWriter>(pc));
  return *writers_.back().second;
}

SocketCounters QuicConn::SocketStats() {
  std::lock_guard g(pathMu_);
  SocketCounters out;
  for (auto& [p, w] : writers_) {
    SocketCounters c = w->Counters();
    out.Datagrams += c.Datagrams;
    out.SystemCalls += c.SystemCalls;
    out.SegmentedSends += c.SegmentedSends;
    out.Segments += c.Segments;
    out.ECNMarked += c.ECNMarked;
  }
  return out;
}

runtime::awaitable<bool> QuicConn::Flush(size_t max) {
  // Handed to the socket a batch at a time, one codepoint per batch (a failed send is
  // a lost datagram), on the path as it is now.
  network::PacketConnPtr pc;
  network::AddrPtr to;
  {
    std::lock_guard g(pathMu_);
    pc = pc_;
    to = remote_;
  }
  PacketWriter& writer = WriterFor(pc);
  // The datagrams are built into the buffers of the last trains (the first n of
  // train_): a busy connection sends without allocating, and an idle one keeps no more
  // buffers than its last flush used.
  std::vector<Bytes>& train = train_;
  size_t n = 0, used = 0;
  uint8_t trainEcn = 0;
  bool more = true;
  for (size_t i = 0; i < max; ++i) {
    if (n == train.size()) train.emplace_back();
    uint8_t ecn = 0;
    if (!conn_->SendInto(NowNs(), ecn, train[n])) {
      more = false;
      break;
    }
    if (n > 0 && (ecn != trainEcn || n == kTrain)) {
      co_await writer.Write(std::span<const Bytes>(train.data(), n), to, trainEcn);
      std::swap(train[0], train[n]);
      n = 0;
    }
    trainEcn = ecn;
    used = std::max(used, ++n);
  }
  if (n > 0) co_await writer.Write(std::span<const Bytes>(train.data(), n), to, trainEcn);
  if (train.size() > used) train.resize(used);
  co_return more;
}

template <class Ready>
runtime::awaitable<Error> QuicConn::WaitFor(Ready ready, Context ctx, network::Time deadline) {
  auto self = shared_from_this();
  // Flags the timer and the context set, shared: either may fire after the wait.
  struct Flags {
    bool timedOut = false, canceled = false;
  };
  auto flags = std::make_shared<Flags>();
  bool& timedOut = flags->timedOut;
  bool& canceled = flags->canceled;
  clock::Timer timer;
  if (deadline != network::Time{}) {
    if (deadline <= clock::Now()) co_return ErrDeadlineExceeded;
    timer = clock::Default().ScheduleAtWall(deadline, [self, flags] {
      std::lock_guard g(self->appMu_);
      flags->timedOut = true;
      self->appCond_.WakeAll();
    });
  }
  auto sub = ctx.OnDone([self, flags] {
    std::lock_guard g(self->appMu_);
    flags->canceled = true;
    self->appCond_.WakeAll();
  });
  Error out;
  for (;;) {
    if (ready()) break;
    uint64_t seen;
    {
      std::lock_guard g(appMu_);
      if (timedOut) {
        out = ErrDeadlineExceeded;
        break;
      }
      if (canceled) {
        out = ctx.Err();
        break;
      }
      if (ended_) {
        out = Err();
        if (!out) out = ErrNetClosing;
        break;
      }
      seen = gen_;
    }
    if (ready()) break;
    co_await appCond_.Wait([&] { return gen_ != seen || timedOut || canceled || ended_; });
  }
  sub.Stop();
  timer.Stop();
  co_return out;
}

Error QuicConn::Err() {
  auto r = conn_->CloseReason();
  if (!r) return {};
  return r->ToError();
}

Result<StreamPtr> QuicConn::OpenStream() {
  auto id = conn_->OpenStream(true);
  if (!id.ok()) return id.error();
  return std::make_shared<QuicStream>(shared_from_this(), *id);
}

Result<StreamPtr> QuicConn::OpenUniStream() {
  auto id = conn_->OpenStream(false);
  if (!id.ok()) return id.error();
  return std::make_shared<QuicStream>(shared_from_this(), *id);
}

runtime::awaitable<Result<StreamPtr>> QuicConn::OpenStreamSync(Context ctx) {
  Result<StreamPtr> out = Error::New("too many open streams");
  Error err = co_await WaitFor(
      [&] {
        out = OpenStream();
        return out.ok() || out.error().Text() != "too many open streams";
      },
      ctx, {});
  if (err) co_return err;
  co_return out;
}

runtime::awaitable<Result<StreamPtr>> QuicConn::Accept(Context ctx, bool bidi) {
  std::optional<uint64_t> id;
  Error err = co_await WaitFor([&] { return (id = conn_->AcceptStream(bidi)).has_value(); }, ctx, {});
  if (err) co_return err;
  co_return std::make_shared<QuicStream>(shared_from_this(), *id);
}

runtime::awaitable<Result<StreamPtr>> QuicConn::AcceptStream(Context ctx) { return Accept(std::move(ctx), true); }
runtime::awaitable<Result<StreamPtr>> QuicConn::AcceptUniStream(Context ctx) { return Accept(std::move(ctx), false); }

Error QuicConn::CloseWithError(uint64_t code, const std::string& reason) {
  conn_->CloseWithError(code, reason, NowNs());
  Wake();
  return {};
}

runtime::awaitable<Error> QuicConn::HandshakeComplete(Context ctx) {
  Error err = co_await WaitFor([&] { return conn_->HandshakeComplete(); }, ctx, {});
  co_return err;
}

runtime::awaitable<Error> QuicConn::EarlyReady(Context ctx) {
  Error err = co_await WaitFor([&] { return conn_->HandshakeComplete() || conn_->EarlyReady(); }, ctx, {});
  co_return err;
}

void QuicConn::SetCongestionController(CongestionControlPtr cc) {
  conn_->SetCongestionController(std::move(cc));
  Wake();
}

runtime::awaitable<Error> QuicConn::SendDatagram(Context ctx, ByteView payload) {
  Error sent;
  Error err = co_await WaitFor(
      [&] {
        sent = conn_->SendDatagram(payload);
        return !sent || !As<DatagramQueueFullError>(sent);
      },
      ctx, {});
  if (err) co_return err;
  if (!sent) Wake();
  co_return sent;
}

runtime::awaitable<Result<Bytes>> QuicConn::ReceiveDatagram(Context ctx) {
  std::optional<Bytes> d;
  Error err = co_await WaitFor([&] { return (d = conn_->ReceiveDatagram()).has_value(); }, ctx, {});
  if (err) co_return err;
  co_return std::move(*d);
}

// ---------------------------------------------------------------------------
// QuicStream

QuicStream::~QuicStream() = default;

network::awaitable<network::IOResult> QuicStream::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  network::Time deadline;
  {
    std::lock_guard g(mu_);
    deadline = readDeadline_;
  }
  Result<Connection::ReadResult> r = Connection::ReadResult{};
  bool expired = false;
  Error err = co_await conn_->WaitFor(
      [&] {
        r = conn_->conn_->Read(id_, p);
        if (!r.ok() || r->n > 0 || r->fin) return true;
        // A deadline moved to the past while the read waits ends it too.
        std::lock_guard g(mu_);
        expired = readDeadline_ != network::Time{} && readDeadline_ <= clock::Now();
        return expired;
      },
      Background(), deadline);
  if (expired) co_return network::IOResult{0, ErrDeadlineExceeded};
  if (!r.ok()) {
    if (r.error().Text().rfind("quic: no such stream", 0) == 0) co_return network::IOResult{0, ErrEOF};
    co_return network::IOResult{0, r.error()};
  }
  if (r->n > 0) {
    conn_->Wake();  // window updates
    co_return network::IOResult{r->n, Error()};
  }
  if (r->fin) co_return network::IOResult{0, ErrEOF};
  co_return network::IOResult{0, err};
}

network::awaitable<network::IOResult> QuicStream::Write(std::span<const uint8_t> p) {
  network::Time deadline;
  {
    std::lock_guard g(mu_);
    deadline = writeDeadline_;
  }
  size_t done = 0;
  while (done < p.size()) {
    Result<size_t> w = size_t{0};
    Error err = co_await conn_->WaitFor(
        [&] {
          w = conn_->conn_->Write(id_, p.subspan(done));
          return !w.ok() || *w > 0;
        },
        Background(), deadline);
    if (!w.ok()) co_return network::IOResult{done, w.error()};
    if (err && *w == 0) co_return network::IOResult{done, err};
    done += *w;
    conn_->Wake();
  }
  co_return network::IOResult{done, Error()};
}

Error QuicStream::CloseWrite() {
  Error e = conn_->conn_->CloseWrite(id_);
  conn_->Wake();
  return e;
}

Error QuicStream::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  (void)conn_->conn_->CloseWrite(id_);
  conn_->Wake();
  return {};
}

Error QuicStream::CancelWrite(uint64_t code) {
  Error e = conn_->conn_->CancelWrite(id_, code);
  conn_->Wake();
  return e;
}

Error QuicStream::CancelRead(uint64_t code) {
  Error e = conn_->conn_->CancelRead(id_, code);
  conn_->Wake();
  return e;
}

network::AddrPtr QuicStream::LocalAddr() const { return conn_->LocalAddr(); }
network::AddrPtr QuicStream::RemoteAddr() const { return conn_->RemoteAddr(); }

Error QuicStream::SetReadDeadline(network::Time t) {
  {
    std::lock_guard g(mu_);
    readDeadline_ = t;
  }
  conn_->Wake();  // a waiting read looks at the new deadline
  return {};
}

Error QuicStream::SetWriteDeadline(network::Time t) {
  std::lock_guard g(mu_);
  writeDeadline_ = t;
  return {};
}

// ---------------------------------------------------------------------------
// Dial and listen

runtime::awaitable<Result<QuicConnPtr>> Dial(Context ctx, network::PacketConnPtr pc, network::AddrPtr remote,
                                             std::shared_ptr<const ca::TLSConfig> tls, const Config& config) {
  // Read before the first suspension: callers may pass a temporary.
  auto c = Connection::Client(config, std::move(tls), NowNs());
  PrepareSocket(*pc);
  QuicConnPtr q = QuicConn::Start(c, std::move(pc), std::move(remote), true, nullptr);
  if (Error err = co_await q->HandshakeComplete(ctx)) {
    q->CloseWithError(0, "");
    co_return err;
  }
  co_return q;
}

runtime::awaitable<Result<QuicConnPtr>> DialEarly(Context ctx, network::PacketConnPtr pc, network::AddrPtr remote,
                                                  std::shared_ptr<const ca::TLSConfig> tls, const Config& config) {
  auto c = Connection::Client(config, std::move(tls), NowNs(), true);
  QuicConnPtr q = QuicConn::Start(c, std::move(pc), std::move(remote), true, nullptr);
  if (Error err = co_await q->EarlyReady(ctx)) {
    q->CloseWithError(0, "");
    co_return err;
  }
  co_return q;
}

Result<std::shared_ptr<Listener>> Listener::Listen(std::vector<network::PacketConnPtr> pcs,
                                                   std::shared_ptr<const ca::ServerTLSConfig> tls, Config config) {
  if (pcs.empty()) return Error::New("quic: no socket to listen on");
  if (!tls) return Error::New("quic: no TLS configuration");
  auto l = std::make_shared<Listener>();
  l->pcs_ = std::move(pcs);
  l->tls_ = std::move(tls);
  l->config_ = config;
  if (l->config_.StatelessResetKey.empty()) {
    l->config_.StatelessResetKey.resize(32);
    RAND_bytes(l->config_.StatelessResetKey.data(), 32);
  }
  l->tokenKey_.resize(32);
  RAND_bytes(l->tokenKey_.data(), 32);
  l->resumption_ = NewServerResumption(l->config_.Allow0RTT);
  for (auto& pc : l->pcs_) {
    PrepareSocket(*pc);
    std::weak_ptr<Listener> w = l;
    runtime::Spawn(ReaderExecutor(*pc), [l, pc]() -> runtime::awaitable<void> { co_await l->ReadLoop(pc); });
  }
  return l;
}

namespace {

constexpr int64_t kRetryTokenLifetimeSeconds = 10;

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Retry tokens: 'R' | nonce (12) | AES-256-GCM(expiry (8) | the client's first ID |
// the Retry's ID) | tag (16), the client's address as additional data, so a token
// opens only for the address it was given to and the ID the Retry chose.
Bytes SealRetryToken(ByteView key, const std::string& addr, const ConnectionID& odcid, const ConnectionID& rscid) {
  Bytes plain(8);
  int64_t expiry = UnixSeconds() + kRetryTokenLifetimeSeconds;
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(static_cast<uint64_t>(expiry) >> (56 - 8 * i));
  plain.push_back(odcid.len);
  plain.insert(plain.end(), odcid.b.begin(), odcid.b.begin() + odcid.len);
  plain.insert(plain.end(), rscid.b.begin(), rscid.b.begin() + rscid.len);
  Bytes out(1 + 12 + plain.size() + 16);
  out[0] = 'R';
  RAND_bytes(out.data() + 1, 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), out.data() + 1) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(addr.data()), static_cast<int>(addr.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data() + 13, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + 13 + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + out.size() - 16) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : Bytes{};
}

}  // namespace

std::optional<ConnectionID> OpenRetryToken(ByteView key, const std::string& addr, ByteView token,
                                           const ConnectionID& dcid) {
  if (token.size() < 1 + 12 + 9 + 16 || token.size() > 1 + 12 + 9 + 2 * kMaxConnectionIDLen + 16 || token[0] != 'R') {
    return std::nullopt;
  }
  token = token.subspan(1);
  Bytes plain(token.size() - 28);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes tag(token.end() - 16, token.end());
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), token.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(addr.data()), static_cast<int>(addr.size())) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, token.data() + 12, static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  uint64_t expiry = 0;
  for (int i = 0; i < 8; ++i) expiry = expiry << 8 | plain[i];
  if (static_cast<int64_t>(expiry) < UnixSeconds()) return std::nullopt;
  size_t ol = plain[8];
  if (ol > kMaxConnectionIDLen || 9 + ol > plain.size()) return std::nullopt;
  ConnectionID odcid(ByteView(plain.data() + 9, ol));
  // The Initial must go to the ID the Retry chose.
  if (!(ConnectionID(ByteView(plain.data() + 9 + ol, plain.size() - 9 - ol)) == dcid)) return std::nullopt;
  return odcid;
}

Bytes RetryPacket(ByteView key, const std::string& addr, const Header& initial) {
  uint8_t id[8];
  RAND_bytes(id, sizeof id);
  ConnectionID rscid(ByteView(id, sizeof id));
  Bytes token = SealRetryToken(key, addr, initial.DCID, rscid);
  uint8_t first = 0;
  RAND_bytes(&first, 1);
  Bytes out = {static_cast<uint8_t>(0xf0 | (first & 0x0f)), 0, 0, 0, 1};
  out.push_back(initial.SCID.len);
  out.insert(out.end(), initial.SCID.b.begin(), initial.SCID.b.begin() + initial.SCID.len);
  out.push_back(rscid.len);
  out.insert(out.end(), rscid.b.begin(), rscid.b.begin() + rscid.len);
  out.insert(out.end(), token.begin(), token.end());
  auto tag = RetryIntegrityTag(initial.DCID.View(), out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

namespace {
// The IP address of "ip:port" or "[ip]:port": what a NEW_TOKEN token is bound to.
std::string HostOf(const network::AddrPtr& a) {
  std::string s = a->String();
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) s.resize(colon);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}
}  // namespace

runtime::awaitable<void> Listener::ReadLoop(network::PacketConnPtr pc) {
  PacketReader reader(pc);
  std::span<const ReceivedDatagram> batch;
  size_t next = 0;
  for (;;) {
    if (next == batch.size()) {
      if (Error e = co_await reader.Read()) break;
      batch = reader.Batch();
      next = 0;
    }
    const ReceivedDatagram& rd = batch[next++];
    const network::AddrPtr& from = rd.From;
    ByteView d = rd.Data;
    auto h = ParseHeader(d, 8);
    if (!h.ok()) {
      // Another version in a datagram big enough to start a connection: say which one
      // this server speaks (RFC 9000 section 6.1). Smaller ones are dropped, so the
      // answer never outgrows what came.
      auto u = d.size() >= kMinInitialDatagram ? ParseUnsupportedVersion(d) : Result<Header>(h.error());
      if (u.ok()) {
        Bytes vn = VersionNegotiation(u->DCID, u->SCID);
        (void)co_await pc->WriteTo(vn, from);
      }
      continue;
    }
    QuicConnPtr q;
    bool fresh = false;
    bool closed = false;
    {
      std::lock_guard g(mu_);
      closed = closed_;
      auto it = table_.find(Key(h->DCID));
      if (it != table_.end()) q = it->second;
      // Closed and nothing left to serve: the reads end.
      if (closed && table_.empty()) break;
    }
    if (!q && closed) continue;  // accepted connections run on; no new ones
    if (!q) {
      if (h->Type == PacketType::kVersionNegotiation) continue;
      if (h->Type == PacketType::kOneRTT) {
        // A connection this listener does not know (it restarted, or another one with
        // the same key had it): a stateless reset, always shorter than what came.
        Bytes reset = StatelessReset(config_.StatelessResetKey, h->DCID.View(), d.size());
        if (!reset.empty()) (void)co_await pc->WriteTo(reset, from);
        continue;
      }
      if (h->Type != PacketType::kInitial || d.size() < kMinInitialDatagram) continue;
      ConnectionID retried;
      // A NEW_TOKEN token of ours for this address validates it; one that does not
      // open counts as none (RFC 9000 section 8.1.3).
      const bool validated = IsNewToken(h->Token) && OpenNewToken(tokenKey_, HostOf(from), h->Token, UnixSeconds());
      if (config_.RequireAddressValidation && !validated) {
        // No Retry token (or one that does not open for this address, or expired): a
        // Retry with a fresh ID, whose token carries the client's first ID back.
        if (h->Token.empty() || IsNewToken(h->Token)) {
          Bytes retry = RetryPacket(tokenKey_, from->String(), *h);
          retries_++;
          (void)co_await pc->WriteTo(retry, from);
          continue;
        }
        auto odcid = OpenRetryToken(tokenKey_, from->String(), h->Token, h->DCID);
        if (!odcid) continue;  // a bad Retry token: dropped
        retried = *odcid;
      }
      auto c = Connection::ServerAfterRetry(config_, tls_, d, retried, NowNs(), resumption_);
      if (!c.ok()) continue;  // not an Initial
      if (validated) (*c)->MarkAddressValidated();
      std::vector<Bytes> keys = {Key((*c)->LocalConnectionID()), Key((*c)->OriginalDestinationID())};
      std::weak_ptr<Listener> self = weak_from_this();
      auto qp = std::make_shared<const QuicConn*>(nullptr);
      q = QuicConn::Start(*c, pc, from, false, [self, qp] {
        if (auto l = self.lock()) l->Forget(*qp);
      });
      *qp = q.get();
      fresh = true;
      std::lock_guard g(mu_);
      for (const Bytes& k : keys) table_[k] = q;
    }
    q->Deliver(d, rd.ECN, from, pc);
    if (fresh) {
      std::weak_ptr<Listener> self = weak_from_this();
      const bool early = config_.Allow0RTT;
      // Once the handshake is complete, a token for the client's next connection.
      runtime::Spawn([self, q, host = HostOf(from)]() -> runtime::awaitable<void> {
        if (co_await q->HandshakeComplete(Background())) co_return;
        auto l = self.lock();
        if (!l) co_return;
        q->Core().SendNewToken(SealNewToken(l->tokenKey_, host, UnixSeconds()));
        // The connection IDs it issued reach it too.
        {
          std::lock_guard g(l->mu_);
          if (!q->Core().Closed()) {
            for (const ConnectionID& id : q->Core().LocalConnectionIDs()) l->table_[Key(id)] = q;
          }
        }
        q->Wake();
      });
      runtime::Spawn([self, q, early]() -> runtime::awaitable<void> {
        // With 0-RTT, ready once its 0-RTT data was taken.
        Error err;
        if (early) {
          err = co_await q->EarlyReady(Background());
        } else {
          err = co_await q->HandshakeComplete(Background());
        }
        auto l = self.lock();
        if (!l || err) co_return;
        std::lock_guard g(l->mu_);
        if (l->closed_) co_return;
        l->ready_.push_back(q);
        l->cond_.WakeAll();
      });
    }
  }
}

void Listener::Forget(const QuicConn* q) {
  std::lock_guard g(mu_);
  std::erase_if(table_, [q](const auto& e) { return e.second.get() == q; });
}

runtime::awaitable<Result<QuicConnPtr>> Listener::Accept(Context ctx) {
  auto self = shared_from_this();
  auto flag = std::make_shared<bool>(false);
  bool& canceled = *flag;
  auto sub = ctx.OnDone([self, flag] {
    std::lock_guard g(self->mu_);
    *flag = true;
    self->cond_.WakeAll();
  });
  struct StopOnExit {
    ContextSubscription& s;
    ~StopOnExit() { s.Stop(); }
  } stop{sub};
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (closed_) co_return ErrNetClosing;
      if (canceled) co_return ctx.Err();
      if (!ready_.empty()) {
        QuicConnPtr q = ready_.front();
        ready_.pop_front();
        co_return q;
      }
    }
    co_await cond_.Wait([&] { return closed_ || canceled || !ready_.empty(); });
  }
}

Error Listener::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    ready_.clear();
    cond_.WakeAll();
  }
  // Accepted connections run on: the sockets stay open while the table has any.
  return {};
}

}  // namespace core::quic
