/*
 * Carries many independent streams over one connection by wrapping their bytes in frames with an
 * eight-byte header. The reader coroutine that Client and Server start decodes incoming frames and
 * queues their data on the target stream, where Read picks it up; writers build whole frames and
 * take turns on the connection. Streams keep their state under the session's mutex and wait on its
 * condition, so the methods ending in Locked need that mutex held. bucket_ falls as data is queued
 * and rises as it is read or dropped by a close. A connection or protocol error marks the session
 * dead and ends its streams.
 */
#include "core/transport/smux/smux.h"

#include <algorithm>
#include <cstring>

#include "core/common/runtime/runtime.h"

namespace core::smux {

using network::awaitable;
using network::IOResult;

Config DefaultConfig() { return Config{}; }

// The first failing check decides the error; an empty Error means the config passed. The upper
// frame limit is the largest value the 16-bit length field can hold. A receive budget of zero
// would stall RecvLoop before its first frame, as it waits for a positive bucket_.
Error VerifyConfig(const Config& c) {
  if (c.Version != 1) return Error::New("smux: unsupported protocol version");
  if (c.MaxFrameSize <= 0 || c.MaxFrameSize > 65535) {
    return Error::New("smux: max frame size must be positive and at most 65535");
  }
  if (c.MaxReceiveBuffer <= 0) return Error::New("smux: max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return Error::New("smux: max stream buffer must be positive");
  return Error();
}

void EncodeHeader(const Header& h, uint8_t out[headerSize]) {
  out[0] = h.version;
  out[1] = h.cmd;
  out[2] = static_cast<uint8_t>(h.length);
  out[3] = static_cast<uint8_t>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.sid >> (8 * i));
}

Header DecodeHeader(const uint8_t in[headerSize]) {
  Header h;
  h.version = in[0];
  h.cmd = in[1];
  h.length = static_cast<uint16_t>(in[2] | (in[3] << 8));
  // Each byte is widened before its shift; in[7] promoted to a plain int and shifted by 24 could
  // reach the sign bit.
  h.sid = static_cast<uint32_t>(in[4]) | (static_cast<uint32_t>(in[5]) << 8) | (static_cast<uint32_t>(in[6]) << 16) |
          (static_cast<uint32_t>(in[7]) << 24);
  return h;
}

namespace {

// Waits until ready() holds, checked under mu: a wake-up only says that
// something changed.
template <class Ready>
awaitable<void> WaitUntil(std::mutex& mu, runtime::Condition& cond, Ready ready) {
  // The caller must not hold mu, which is locked here. It is released again on return, so the
  // caller locks it anew before using the state that ready() saw.
  for (;;) {
    co_await cond.Wait(ready);
    std::lock_guard lk(mu);
    if (ready()) co_return;
  }
}

}  // namespace

// ---- stream ----

Stream::Stream(uint32_t id, std::weak_ptr<Session> session, network::AddrPtr local, network::AddrPtr remote)
    : id_(id), session_(std::move(session)), local_(std::move(local)), remote_(std::move(remote)) {}

Stream::~Stream() = default;

void Stream::PushLocked(std::vector<uint8_t> data) {
  if (!closed_) chunks_.push_back(std::move(data));
}
void Stream::FinLocked() { fin_ = true; }
// chunks_ stays in place, so Read can still hand out what was queued before the session died.
void Stream::DieLocked() { closed_ = true; }

awaitable<IOResult> Stream::Read(std::span<uint8_t> p) {
  // Holding s keeps the mutex and condition alive across the wait. The member is weak because the
  // session's map owns the streams, and a shared pointer back would form a cycle.
  auto s = session_.lock();
  if (!s) co_return IOResult{0, ErrEOF};
  if (p.empty()) co_return IOResult{0, Error()};
  co_await WaitUntil(s->mu_, s->cond_, [&] { return !chunks_.empty() || fin_ || closed_; });
  size_t n = 0;
  {
    std::lock_guard lk(s->mu_);
    // One call may drain several chunks. With room for 10 bytes and chunks of 4 and 20, it takes
    // 4, pops the first chunk, takes 6 of the second and leaves offset_ at 6.
    while (n < p.size() && !chunks_.empty()) {
      std::vector<uint8_t>& front = chunks_.front();
      const size_t take = std::min(p.size() - n, front.size() - offset_);
      std::memcpy(p.data() + n, front.data() + offset_, take);
      n += take;
      offset_ += take;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    if (n == 0) {
      // Nothing buffered: the peer's FIN is the end, a local close the pipe's.
      co_return IOResult{0, closed_ && !fin_ ? ErrClosedPipe : ErrEOF};
    }
  }
  // Called after the lock is released, since ReturnTokens locks mu_ itself; the returned bytes may
  // let RecvLoop continue.
  s->ReturnTokens(n);
  co_return IOResult{n, Error()};
}

awaitable<IOResult> Stream::Write(std::span<const uint8_t> p) {
  auto s = session_.lock();
  if (!s) co_return IOResult{0, ErrClosedPipe};
  size_t sent = 0;
  const size_t frame = static_cast<size_t>(s->config_.MaxFrameSize);
  // With a MaxFrameSize of 32768, 70000 bytes leave as 32768, 32768 and 4464. An empty p still
  // passes once and sends a PSH of length 0, which RecvLoop skips.
  do {
    {
      std::lock_guard lk(s->mu_);
      // Checked again for each piece, because the stream may be closed while the previous one is
      // being written; sent tells the caller how much went out before that.
      if (closed_ || finSent_) co_return IOResult{sent, ErrClosedPipe};
    }
    const size_t piece = std::min(p.size() - sent, frame);
    IOResult r = co_await s->WriteFrame(cmdPSH, id_, p.subspan(sent, piece));
    if (r.err) co_return IOResult{sent, r.err};
    sent += piece;
  } while (sent < p.size());
  co_return IOResult{sent, Error()};
}

bool Stream::SendFin() {
  auto s = session_.lock();
  if (!s) return false;
  {
    std::lock_guard lk(s->mu_);
    // Test and set happen under one lock, so CloseWrite followed by Close sends a single FIN.
    if (finSent_ || s->dead_) return false;
    finSent_ = true;
  }
  // The callers are not coroutines and cannot await the write. The new coroutine holds the session
  // and a copy of the id, so it does not depend on the stream staying alive.
  runtime::Spawn([s, id = id_]() -> runtime::awaitable<> { co_await s->WriteFrame(cmdFIN, id, {}); });
  return true;
}

Error Stream::CloseWrite() {
  SendFin();
  return Error();
}

Error Stream::Close() {
  auto s = session_.lock();
  if (!s) return Error();
  SendFin();
  size_t unread = 0;
  {
    std::lock_guard lk(s->mu_);
    // Set by an earlier Close or by Die. Returning here keeps the unread bytes from being given
    // back twice.
    if (closed_) return Error();
    closed_ = true;
    for (const auto& c : chunks_) unread += c.size();
    // Read has already returned the first offset_ bytes of the front chunk. Chunks of 4000 and
    // 3000 with offset_ at 1000 leave 6000 to return. Without chunks offset_ is 0, so this cannot
    // underflow.
    unread -= offset_;
    chunks_.clear();
    offset_ = 0;
    s->cond_.WakeAll();
  }
  s->StreamClosed(id_);
  if (unread > 0) s->ReturnTokens(unread);
  return Error();
}

// ---- session ----

Session::Session(network::ConnPtr conn, Config config, bool client)
    : conn_(std::move(conn)), config_(config), bucket_(config.MaxReceiveBuffer), nextId_(client ? 1 : 0) {}

Session::~Session() = default;

void Session::Start() {
  // Needs an owning shared_ptr, so it cannot run in the constructor. The loop's copy keeps the
  // session alive until the loop ends, even if the caller drops its own.
  auto self = shared_from_this();
  runtime::Spawn([self]() -> runtime::awaitable<> { co_await self->RecvLoop(); });
}

awaitable<IOResult> Session::WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  // Header and data leave in one write, so frames of concurrent writers never
  // interleave on the connection.
  std::vector<uint8_t> frame(headerSize + data.size());
  // The size fits 16 bits: Write cuts pieces to MaxFrameSize, and SYN and FIN carry no data.
  EncodeHeader(Header{static_cast<uint8_t>(config_.Version), cmd, static_cast<uint16_t>(data.size()), sid}, frame.data());
  if (!data.empty()) std::memcpy(frame.data() + headerSize, data.data(), data.size());
  auto guard = co_await writeMu_.ScopedLock();
  {
    std::lock_guard lk(mu_);
    // Checked once the write lock is held, since the session may have died while this frame waited
    // its turn.
    if (dead_) co_return IOResult{0, ErrClosedPipe};
  }
  IOResult r = co_await conn_->Write(frame);
  if (r.err) {
    // A failed write may leave part of a frame on the connection, after which the peer could not
    // find the next header. Die does not take writeMu_, so it can be called while the guard is
    // held.
    Die(r.err);
    co_return IOResult{0, r.err};
  }
  co_return IOResult{data.size(), Error()};
}

awaitable<Result<StreamPtr>> Session::OpenStream() {
  StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (dead_) co_return ErrClosedPipe;
    if (goAway_) co_return Error::New("smux: too many streams");
    // The step comes before the use, so a client's first id is 3 and a server's is 2. On wrapping,
    // 0xFFFFFFFF + 2 gives 1 and 0xFFFFFFFE + 2 gives 0, both caught below.
    nextId_ += 2;
    // The ids wrapped: no new stream may take an id the peer may still know.
    if (nextId_ < 2) {
      goAway_ = true;
      co_return Error::New("smux: too many streams");
    }
    st = std::make_shared<Stream>(nextId_, weak_from_this(), conn_->LocalAddr(), conn_->RemoteAddr());
    // Registered before the SYN goes out, so that the peer's first frames for this id find the
    // stream.
    streams_[nextId_] = st;
  }
  IOResult r = co_await WriteFrame(cmdSYN, st->ID(), {});
  if (r.err) {
    StreamClosed(st->ID());
    co_return r.err;
  }
  co_return st;
}

awaitable<Result<StreamPtr>> Session::AcceptStream() {
  co_await WaitUntil(mu_, cond_, [&] { return !accepted_.empty() || dead_; });
  std::lock_guard lk(mu_);
  if (accepted_.empty()) co_return ErrClosedPipe;
  StreamPtr st = std::move(accepted_.front());
  accepted_.pop_front();
  co_return st;
}

Error Session::Close() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return ErrClosedPipe;
  }
  Die(ErrClosedPipe);
  return Error();
}

bool Session::IsClosed() {
  std::lock_guard lk(mu_);
  return dead_;
}

int Session::NumStreams() {
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

void Session::Die(Error) {
  // Outlives the locked block, so the map's references to the streams are released after mu_ is
  // free.
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    dead_ = true;
    for (auto& [id, st] : streams_) st->DieLocked();
    streams.swap(streams_);
    accepted_.clear();
    cond_.WakeAll();
  }
  (void)conn_->Close();
}

void Session::ReturnTokens(size_t n) {
  std::lock_guard lk(mu_);
  bucket_ += static_cast<int64_t>(n);
  cond_.WakeAll();
}

void Session::StreamClosed(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

awaitable<void> Session::RecvLoop() {
  uint8_t hdr[headerSize];
  for (;;) {
    // Unread data of all streams is bounded by the receive buffer.
    co_await WaitUntil(mu_, cond_, [&] { return bucket_ > 0 || dead_; });
    if (IsClosed()) co_return;
    IOResult r = co_await network::ReadFull(*conn_, std::span<uint8_t>(hdr, headerSize));
    if (r.err) {
      Die(r.err);
      co_return;
    }
    const Header h = DecodeHeader(hdr);
    if (h.version != config_.Version) {
      Die(Error::New("smux: invalid protocol"));
      co_return;
    }
    switch (h.cmd) {
      case cmdNOP:
        // No body; anything after the header is the next frame.
        break;
      case cmdSYN: {
        std::lock_guard lk(mu_);
        // A SYN for a known id is ignored and the existing stream kept. dead_ is checked under the
        // same lock, because a stream added after Die would never be marked closed.
        if (!dead_ && streams_.find(h.sid) == streams_.end()) {
          auto st = std::make_shared<Stream>(h.sid, weak_from_this(), conn_->LocalAddr(), conn_->RemoteAddr());
          streams_[h.sid] = st;
          accepted_.push_back(st);
          cond_.WakeAll();
        }
        break;
      }
      case cmdFIN: {
        std::lock_guard lk(mu_);
        auto it = streams_.find(h.sid);
        if (it != streams_.end()) {
          // The stream stays in the map, as this side may still write to it; Close removes it.
          it->second->FinLocked();
          cond_.WakeAll();
        }
        break;
      }
      case cmdPSH: {
        if (h.length == 0) break;
        // The length is 16 bits: at most 65535 bytes are read for one frame.
        std::vector<uint8_t> data(h.length);
        // The body is read before the stream is looked up, so data for an unknown or closed stream
        // is consumed too and the next read starts at a header.
        IOResult d = co_await network::ReadFull(*conn_, data);
        if (d.err) {
          Die(d.err);
          co_return;
        }
        std::lock_guard lk(mu_);
        auto it = streams_.find(h.sid);
        if (it != streams_.end() && !it->second->closed_) {
          // Only queued bytes are charged. The budget may go negative by part of a frame: with 1
          // left, a frame of 32768 gives -32767, and reading resumes once 32768 bytes are
          // returned.
          bucket_ -= static_cast<int64_t>(data.size());
          it->second->PushLocked(std::move(data));
          cond_.WakeAll();
        }
        break;
      }
      default:
        Die(Error::New("smux: invalid protocol"));
        co_return;
    }
  }
}

Result<SessionPtr> Client(network::ConnPtr conn, Config config) {
  if (Error e = VerifyConfig(config)) return e;
  // The last argument sets the parity of the ids, so both ends can open streams without their
  // numbers colliding.
  auto s = std::make_shared<Session>(std::move(conn), config, true);
  s->Start();
  return s;
}

Result<SessionPtr> Server(network::ConnPtr conn, Config config) {
  if (Error e = VerifyConfig(config)) return e;
  auto s = std::make_shared<Session>(std::move(conn), config, false);
  s->Start();
  return s;
}

}  // namespace core::smux
