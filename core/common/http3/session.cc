/*
 * Runs HTTP/3 over one QUIC connection by driving an nghttp3 connection object. Received bytes
 * pass through Ingest into nghttp3, whose callbacks fill each stream's head, body and end flags;
 * in the other direction Writer pulls frames out of nghttp3 and hands them to QUIC, pulling queued
 * body chunks through ReadData. One mutex, mu_, guards the nghttp3 object, the stream table and
 * the streams' fields, and one condition wakes waiting coroutines, which then look at the state
 * again. Background tasks are counted in tasks_ so that Wait can tell when all have ended. A
 * detached session has no connection and is moved by Feed and Drain instead.
 */
#include "core/common/http3/session.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstring>

#include "core/common/runtime/runtime.h"

namespace core::http3 {

namespace rt = core::runtime;

// Returns the first match, compared with case. An absent field and an empty one both give "", so a
// caller that must tell them apart has to search the list itself.
std::string FieldGet(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return v;
  }
  return "";
}

namespace {

// Bit 1 of a QUIC stream ID marks a unidirectional stream: 0 and 4 are requests, 2 and 6 the
// client's unidirectional streams, 3 and 7 the server's.
bool IsUni(int64_t id) { return (id & 0x2) != 0; }

// A stream reader's buffer (left uninitialised: each read fills what it hands on).
constexpr size_t kReadBuffer = 64 * 1024;
// The most body one DATA frame takes when the QUIC stream has no room for it.
constexpr size_t kMinDataFrame = 16 * 1024;

}  // namespace

// Starts a task from under the session's lock: it must not begin on this thread
// before the lock is released.
void SpawnLater(rt::awaitable<void> task) {
  // A posted handler does not run inside the post call itself, so the task cannot try to take mu_
  // while the caller still holds it.
  boost::asio::post(rt::GetExecutor(), [t = std::move(task)]() mutable { rt::Spawn(std::move(t)); });
}

namespace {

// Copies the bytes out, because the callback takes no reference on the buffer and nghttp3 may
// release it afterwards.
std::string View(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The code a stream's QUIC error carries (a reset by the peer), or H3_REQUEST_CANCELLED.
uint64_t StreamCode(const Error& e) {
  if (auto* se = As<quic::StreamError>(e)) return se->Code;
  return kH3RequestCancelled;
}

}  // namespace

// nghttp3's C callbacks. They run inside nghttp3 calls made with mu_ held, so they touch session
// and stream state directly and must not lock mu_ again. cu is the Session, su the Stream or null.
// Returning 0 lets nghttp3 go on.
struct Session::Callbacks {
  static Session* S(void* u) { return static_cast<Session*>(u); }
  // The stream's object: nghttp3's user data, or (for a peer's stream nghttp3 did not
  // know when it was bound) the session's table.
  static Stream* Find(void* cu, int64_t id, void* su) {
    // The pointer is raw: it holds as long as the table owns the stream, which is until
    // StreamClose erases the entry. After one table lookup the pointer is stored in nghttp3, so
    // later callbacks skip the search.
    if (su) return static_cast<Stream*>(su);
    auto& m = S(cu)->streams_;
    auto it = m.find(id);
    if (it == m.end()) return nullptr;
    (void)nghttp3_conn_set_stream_user_data(S(cu)->h3_, id, it->second.get());
    return it->second.get();
  }

  // Runs from nghttp3_conn_add_ack_offset, which the session calls as soon as QUIC has copied the
  // bytes, so "acked" here means taken by QUIC and not received by the peer. With chunks of 100
  // and 50, all 150 given, n = 120 leaves given and queued at 30 and frontAcked at 120; the loop
  // drops the first chunk and frontAcked ends at 20.
  static int Acked(nghttp3_conn*, int64_t id, uint64_t n, void* cu, void* su) {
    Stream* s = Find(cu, id, su);
    if (!s) return 0;
    s->given -= std::min<size_t>(s->given, n);
    s->queued -= std::min<size_t>(s->queued, n);
    s->frontAcked += n;
    // Only whole chunks are released. A partly taken front chunk must stay in place, since nghttp3
    // still points into it.
    while (!s->out.empty() && s->frontAcked >= s->out.front().size()) {
      s->frontAcked -= s->out.front().size();
      s->out.pop_front();
    }
    // WriteBody may be waiting for queued to fall below the send buffer's limit.
    S(cu)->cond_.WakeAll();
    return 0;
  }
  // Final step of a stream's life, reached through nghttp3_conn_close_stream. It marks the stream
  // for those who still hold it, then takes it out of the table.
  static int StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void* su) {
    Session* self = S(cu);
    Stream* s = Find(cu, id, su);
    if (s) {
      s->closed = true;
      s->headTimer.Stop();
      // A body received to its end keeps its success whatever the close code, and an error
      // recorded earlier wins over this more general one. The rejected code gets its own error
      // type, so callers can tell a request that was not processed.
      if (!s->inFin && !s->err) {
        s->err = code == kH3RequestRejected ? MakeError<RejectedError>("request rejected by the server")
                                            : Errorf("stream %d closed with HTTP/3 error 0x%x", id, code);
      }
    }
    auto it = self->streams_.find(id);
    if (it != self->streams_.end() && !IsUni(id)) {
      // The test keeps the count from going below zero.
      if (self->requestStreams_ > 0) --self->requestStreams_;
    }
    if (it != self->streams_.end()) {
      // Kept until its data is acknowledged, for a graceful close to wait on.
      if (!IsUni(id) && it->second->qs && self->options_.server) {
        auto& f = self->finished_;
        f.push_back(it->second->qs);
        // Pruned when it has doubled since, so that each close costs the same however
        // many answers are still unacknowledged.
        if (f.size() > self->finishedPrune_) {
          std::erase_if(f, [&](const quic::StreamPtr& q) {
            return self->conn_->Core().Unacknowledged(q->StreamID()) == 0;
          });
          // Example: if 100 streams survive a pruning, the next one runs when the list passes 200.
          // The floor of 32 keeps short lists from being scanned at each close.
          self->finishedPrune_ = std::max<size_t>(32, 2 * f.size());
        }
      }
      // Erased last, since this may drop the final reference: neither s nor it may be used past
      // this point.
      self->streams_.erase(it);
    }
    self->cond_.WakeAll();
    return 0;
  }
  static int RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* cu, void* su) {
    Stream* s = Find(cu, id, su);
    if (!s) return 0;
    // Once the reader has taken everything, the buffer starts again from the front, so inOff and
    // the vector do not grow over a long body.
    if (s->inOff > 0 && s->inOff == s->in.size()) {
      s->in.clear();
      s->inOff = 0;
    }
    // Copied, because data points into the read buffer of whoever called Ingest, which is used
    // again for the next read.
    s->in.insert(s->in.end(), data, data + len);
    S(cu)->cond_.WakeAll();
    return 0;
  }
  // Each head starts from an empty list, so fields of an interim answer cannot leak into the final
  // one.
  static int BeginHeaders(nghttp3_conn*, int64_t id, void* cu, void* su) {
    Stream* s = Find(cu, id, su);
    if (s) {
      s->partial.clear();
      s->partial.reserve(12);
      s->interim = false;
    }
    return 0;
  }
  static int RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* cu, void* su) {
    Stream* s = Find(cu, id, su);
    if (!s) return 0;
    s->partial.emplace_back(View(name), View(value));
    // A first digit of 1 is enough to know an interim answer: "103" sets the flag, "200" does not.
    // Requests carry no ":status", so on a server it stays false.
    if (s->partial.back().first == ":status" && !s->partial.back().second.empty() &&
        s->partial.back().second[0] == '1') {
      s->interim = true;
    }
    return 0;
  }
  static int EndHeaders(nghttp3_conn*, int64_t id, int, void* cu, void* su) {
    Session* self = S(cu);
    Stream* s = Find(cu, id, su);
    if (!s) return 0;
    if (s->interim) {  // 1xx: the final head is still to come
      s->partial.clear();
      return 0;
    }
    // The head is published in one move and headDone set after it, so WaitHead's callers see
    // either no head or a whole one.
    s->head = std::move(s->partial);
    s->partial.clear();
    s->headDone = true;
    s->headTimer.Stop();
    // A head that came (in part) in 0-RTT data, which an attacker may have replayed
    // (RFC 8470).
    if (self->options_.server && self->conn_ && s->qs) s->earlyData = self->conn_->Core().ReceivedEarly(s->qs->Handle());
    auto it = self->streams_.find(s->id);
    // The hook runs with mu_ held and inside an nghttp3 call, so it must not call session methods
    // that lock. Work for later goes through StartAfterUnlock. The table lookup is there to get an
    // owning pointer, as nghttp3 only has the raw one.
    if (self->options_.server && self->hooks_.onHead && it != self->streams_.end()) self->hooks_.onHead(self->shared_from_this(), it->second);
    self->cond_.WakeAll();
    return 0;
  }
  static int EndStream(nghttp3_conn*, int64_t id, void* cu, void* su) {
    Session* self = S(cu);
    Stream* s = Find(cu, id, su);
    if (!s) return 0;
    // inFin is what makes ReadBody and TakeBody report the end with 0 bytes once the buffer is
    // empty, and what keeps StreamClose from recording an error.
    s->inFin = true;
    auto it = self->streams_.find(id);
    if (self->options_.server && self->hooks_.onEnd && it != self->streams_.end()) self->hooks_.onEnd(self->shared_from_this(), it->second);
    self->cond_.WakeAll();
    return 0;
  }
  // nghttp3 asks for a STOP_SENDING frame to the peer, so it is our reading side that is cancelled
  // here, not our writing.
  static int StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
    Session* self = S(cu);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end() && it->second->qs) (void)it->second->qs->CancelRead(code);
    return 0;
  }
  // The opposite half: our sending side is reset. writeDone is set because no FIN will follow, and
  // MaybeCloseStream waits for both sides to be done.
  static int ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
    Session* self = S(cu);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end() && it->second->qs) {
      (void)it->second->qs->CancelWrite(code);
      it->second->writeDone = true;
    }
    return 0;
  }
  // The peer's GOAWAY has arrived, and SubmitRequest refuses new requests from here on. On a
  // client, an ID of 8 leaves streams 0 and 4 running, while 8 and 12 fail with RejectedError
  // unless their head is already in.
  static int Shutdown(nghttp3_conn*, int64_t id, void* cu) {
    Session* self = S(cu);
    self->goingAway_ = true;
    if (!self->options_.server) {
      self->goawayId_ = id;
      // Requests at or past the ID were not and will not be processed.
      for (auto& [sid, s] : self->streams_) {
        if (!IsUni(sid) && sid >= id && !s->headDone && !s->err) {
          s->err = MakeError<RejectedError>("request rejected by GOAWAY");
        }
      }
    }
    self->cond_.WakeAll();
    return 0;
  }
  // nghttp3 calls this while building output, to pull body bytes. The vectors point straight into
  // the chunks of out, which therefore must stay put until Acked drops them. Example: chunks of
  // 100 and 50, frontAcked 20, given 30. Skipping 50 leaves the last 50 bytes of the first chunk
  // and all of the second, and given becomes 130.
  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* cu, void* su) {
    Stream* s = Find(cu, id, su);
    if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
    // Skip what nghttp3 already holds (acknowledged or not), then hand out the rest, as
    // much as the QUIC stream takes now: what it does not take is copied aside until it
    // does, so with no room only a small frame goes (its flush waits for the room).
    size_t skip = s->frontAcked + s->given;
    size_t n = 0;
    size_t budget = kMinDataFrame;
    // At least 16 KiB is offered even with less room: 5 KiB of room gives a budget of 16 KiB, 100
    // KiB gives 100 KiB.
    if (s->qs) budget = std::max(budget, S(cu)->conn_->Core().SendRoom(s->qs->Handle()));
    for (const Bytes& chunk : s->out) {
      if (n == veccnt || budget == 0) break;
      if (skip >= chunk.size()) {
        skip -= chunk.size();
        continue;
      }
      vec[n].base = const_cast<uint8_t*>(chunk.data()) + skip;
      vec[n].len = std::min(chunk.size() - skip, budget);
      budget -= vec[n].len;
      s->given += vec[n].len;
      skip = 0;
      ++n;
    }
    // After WOULDBLOCK nghttp3 does not ask for this stream again until it is resumed. The
    // deferred flag tells QueueBody and EndBody that they have to do so.
    if (n == 0 && !s->outFin) {
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    // The end is signalled only when every queued byte has been handed out, counted from the start
    // of the front chunk. With an ended body and nothing left, 0 vectors plus this flag finish the
    // stream.
    if (s->outFin && s->given + s->frontAcked == [&] {
          size_t t = 0;
          for (const Bytes& c : s->out) t += c.size();
          return t;
        }()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

Session::Session(quic::QuicConnPtr conn, SessionOptions options, SessionHooks hooks)
    : conn_(std::move(conn)), options_(std::move(options)), hooks_(std::move(hooks)) {}

// h3_ is null when nghttp3 could not be created, or after a failed restart in CheckEarly.
Session::~Session() {
  if (h3_) nghttp3_conn_del(h3_);
}

// Construction and Init are separate because Init calls shared_from_this, which needs a shared_ptr
// to own the session already. If Init fails, the half-built session is dropped here and the caller
// gets the error.
Result<std::shared_ptr<Session>> Session::Start(quic::QuicConnPtr conn, SessionOptions options, SessionHooks hooks) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), std::move(options), std::move(hooks)));
  if (Error e = s->Init()) return e;
  return s;
}

// Zero-initialised, so callbacks not named here stay null and nghttp3 skips them. Trailers have
// callbacks of their own in nghttp3, which are not set, so trailer fields are dropped.
nghttp3_callbacks Session::MakeCallbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::Acked;
  cb.stream_close = Callbacks::StreamClose;
  cb.recv_data = Callbacks::RecvData;
  cb.begin_headers = Callbacks::BeginHeaders;
  cb.recv_header = Callbacks::RecvHeader;
  cb.end_headers = Callbacks::EndHeaders;
  cb.end_stream = Callbacks::EndStream;
  cb.stop_sending = Callbacks::StopSending;
  cb.reset_stream = Callbacks::ResetStream;
  cb.shutdown = Callbacks::Shutdown;
  return cb;
}

// What nghttp3 works with itself. Writer later adds the caller's extra entries, and the datagram
// one, to the SETTINGS frame as it goes out.
nghttp3_settings Session::MakeSettings() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = options_.maxFieldSectionSize;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  settings.enable_connect_protocol = options_.enableConnectProtocol ? 1 : 0;
  return settings;
}

// Creates the nghttp3 connection and this side's three unidirectional streams. It runs from Init
// before any task exists, and again from CheckEarly, with mu_ held, when 0-RTT was refused. A
// failure may leave h3_ set: the destructor or CheckEarly frees it.
Error Session::Bind() {
  nghttp3_callbacks cb = MakeCallbacks();
  nghttp3_settings settings = MakeSettings();
  int rv = options_.server ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                           : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv != 0) {
    h3_ = nullptr;
    return Errorf("http3: %s", nghttp3_strerror(rv));
  }
  if (options_.server) nghttp3_conn_set_max_client_streams_bidi(h3_, options_.maxIncomingStreams);
  // In order: control stream, QPACK encoder, QPACK decoder.
  quic::StreamPtr uni[3];
  for (auto& u : uni) {
    auto r = conn_->OpenUniStream();
    if (!r.ok()) return Errorf("http3: opening a unidirectional stream: %w", r.error());
    u = *r;
  }
  ctrlId_ = static_cast<int64_t>(uni[0]->StreamID());
  // A new nghttp3 connection writes its SETTINGS anew, so Writer has to rewrite them again.
  ctrlRewritten_ = false;
  rv = nghttp3_conn_bind_control_stream(h3_, ctrlId_);
  if (rv == 0) {
    rv = nghttp3_conn_bind_qpack_streams(h3_, static_cast<int64_t>(uni[1]->StreamID()),
                                         static_cast<int64_t>(uni[2]->StreamID()));
  }
  if (rv != 0) return Errorf("http3: %s", nghttp3_strerror(rv));
  // Our own streams go into the table too, because Writer finds the QUIC stream to write to there.
  // readDone is set since nothing can be read from them.
  for (auto& u : uni) {
    auto st = std::make_shared<Stream>();
    st->id = static_cast<int64_t>(u->StreamID());
    st->qs = u;
    st->readDone = true;
    streams_[st->id] = st;
  }
  return {};
}

// Sets up nghttp3 and starts the session's tasks. Whether 0-RTT is still undecided is noted before
// the first stream is opened, since those streams may already belong to the early data.
Error Session::Init() {
  earlyPending_ = !options_.server && conn_->EarlyDataState() == quic::EarlyData::kPending;
  if (Error e = Bind()) return e;
  auto self = shared_from_this();
  datagrams_ = conn_->Core().GetConfig().EnableDatagrams;
  // The full count is set before any task starts, so a task that ends early cannot bring it to
  // zero while others are still to come. Example: a server with datagrams has Writer, two accept
  // loops and DatagramLoop, which makes 4.
  tasks_ = 2 + (options_.server ? 1 : 0) + (datagrams_ ? 1 : 0) + (earlyPending_ ? 1 : 0);
  // Beside the connection's own task (the streams' readers follow the accept loops):
  // what they write is sent in the driver's next turn on the same thread.
  const rt::Executor& ex = conn_->Executor();
  rt::Spawn(ex, Writer());
  rt::Spawn(ex, AcceptLoop(false));
  if (options_.server) rt::Spawn(ex, AcceptLoop(true));
  if (datagrams_) rt::Spawn(ex, DatagramLoop());
  if (earlyPending_) rt::Spawn(ex, EarlyWatch());
  return {};
}

// Call with mu_ held. Acts once on the server's answer to 0-RTT. If accepted, only the pending
// flag is cleared. If refused, every stream so far is void, so they are failed, nghttp3 is thrown
// away and Bind starts over. Ingest and Writer call this first, so neither works on the old state
// after a refusal.
void Session::CheckEarly() {
  if (!earlyPending_ || dead_) return;
  quic::EarlyData st = conn_->EarlyDataState();
  if (st == quic::EarlyData::kPending) return;
  // Refused: the server's real parameters (and so its stream limits) are in once the
  // handshake is complete.
  if (st == quic::EarlyData::kRejected && !conn_->Core().HandshakeComplete()) return;
  earlyPending_ = false;
  if (st != quic::EarlyData::kRejected) return;
  Error rejected = MakeError<quic::EarlyDataRejectedError>();
  for (auto& [id, s] : streams_) {
    // A Reader or Flush may still hold the old object. stale keeps it from feeding the new nghttp3
    // connection, where the same stream ID may mean another stream.
    s->stale = true;
    s->closed = true;
    // An exchange already complete in both directions is left without an error.
    if (!s->err && !(s->inFin && s->writeDone)) s->err = rejected;
  }
  streams_.clear();
  requestStreams_ = 0;
  finished_.clear();
  finishedPrune_ = 32;
  nghttp3_conn_del(h3_);
  h3_ = nullptr;
  if (Error e = Bind()) {
    if (!err_) err_ = e;
    dead_ = true;
    if (h3_) {
      nghttp3_conn_del(h3_);
      h3_ = nullptr;
    }
    (void)conn_->CloseWithError(kH3InternalError, std::string(e.Text()));
  }
  // Gets the new SETTINGS sent, and wakes those waiting on the failed streams.
  MarkWrite();
}

// Waits until the 0-RTT question is settled; returns at once if it is not open. The lock is given
// up before the wait. The handshake's own result is ignored, as CheckEarly looks at the state
// itself.
rt::awaitable<void> Session::SettleEarly() {
  {
    std::lock_guard g(mu_);
    if (!earlyPending_) co_return;
  }
  (void)co_await conn_->HandshakeComplete(Background());
  std::lock_guard g(mu_);
  CheckEarly();
}

// Makes sure a refusal is acted on even when no stream happens to read or write at that moment.
rt::awaitable<void> Session::EarlyWatch() {
  auto self = shared_from_this();
  co_await SettleEarly();
  std::lock_guard g(mu_);
  --tasks_;
  cond_.WakeAll();
}

// One loop receives for the whole connection and sorts datagrams into the streams' queues. It ends
// when the connection does or when a malformed datagram has closed it.
rt::awaitable<void> Session::DatagramLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto r = co_await conn_->ReceiveDatagram(Background());
    if (!r.ok()) break;
    if (!DeliverDatagram(*r)) break;
  }
  std::lock_guard g(mu_);
  --tasks_;
  cond_.WakeAll();
}

// The datagram starts with a varint holding the stream ID divided by 4, so a value of 2 means
// stream 8; the rest is payload. Returns false only when the receiving loop should stop, so a
// dropped datagram still gives true.
bool Session::DeliverDatagram(ByteView d) {
  std::lock_guard g(mu_);
  if (dead_) return false;
  size_t off = 0;
  uint64_t quarter = 0;
  // Stream IDs end below 2^62: a larger quarter ID, or none at all, is malformed.
  if (!quic::GetVarint(d, off, quarter) || quarter >= (uint64_t{1} << 60)) {
    CloseLocked(kH3DatagramError, "malformed HTTP datagram");
    return false;
  }
  // Only a client's request streams carry datagrams; one not open (not yet, or no
  // longer) drops it, and so does a full queue.
  auto it = streams_.find(static_cast<int64_t>(quarter * 4));
  if (it == streams_.end() || it->second->closed) return true;
  Stream& s = *it->second;
  if (s.datagrams.size() >= options_.streamDatagramQueue) {
    ++s.datagramsDropped;
    return true;
  }
  s.datagrams.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(off), d.end());
  cond_.WakeAll();
  return true;
}

// The stream's varint prefix comes off QUIC's limit. With 1200 bytes available, stream 8 (quarter
// ID 2, one byte) leaves 1199, and stream 400 (quarter ID 100, two bytes) leaves 1198. 0 means no
// datagram can be sent.
int64_t Session::MaxDatagramPayload(const StreamPtr& s) {
  if (!datagrams_ || !conn_ || s->id < 0) return 0;
  int64_t m = conn_->MaxDatagramPayload() - static_cast<int64_t>(quic::VarintLen(static_cast<uint64_t>(s->id) / 4));
  return m > 0 ? m : 0;
}

rt::awaitable<Error> Session::SendDatagram(const StreamPtr& s, ByteView payload, Context ctx) {
  if (!datagrams_ || !conn_) co_return Error::New("http3: HTTP datagrams are off on this connection");
  // Only client-opened bidirectional streams qualify, and their two low bits are 0: stream 4
  // passes, 5 and 6 do not.
  if (s->id < 0 || (s->id & 0x3) != 0) co_return Errorf("http3: stream %d carries no HTTP datagrams", s->id);
  // The peer must have announced datagrams before one may be sent, so the first send can wait here
  // for its SETTINGS. Later ones skip the context watch.
  if (!HavePeerSettings()) {
    auto ps = co_await PeerSettings(ctx);
    if (!ps.ok()) co_return ps.error();
  }
  {
    std::lock_guard g(mu_);
    if (SettingValue(peerSettings_, kSettingsH3Datagram) != 1u) {
      co_return Error::New("http3: the peer does not take HTTP datagrams");
    }
    if (dead_) co_return err_;
    if (s->closed) co_return Errorf("http3: stream %d has ended", s->id);
  }
  int64_t max = MaxDatagramPayload(s);
  if (static_cast<int64_t>(payload.size()) > max) co_return MakeError<quic::DatagramTooLargeError>(max);
  Bytes d;
  // 8 bytes is the longest a varint can be, so the buffer is allocated once.
  d.reserve(payload.size() + 8);
  quic::PutVarint(d, static_cast<uint64_t>(s->id) / 4);
  d.insert(d.end(), payload.begin(), payload.end());
  Error e = co_await conn_->SendDatagram(ctx, d);
  co_return e;
}

// Datagrams already queued are handed out first, even when the stream has closed or the connection
// has died. Only after them come ErrEOF for an ended stream, the connection's error, or the
// context's.
rt::awaitable<Result<Bytes>> Session::ReceiveDatagram(const StreamPtr& s, Context ctx) {
  auto watch = WatchContext(ctx);
  const bool& stop = *watch.flag;
  co_await Until([&] { return stop || dead_ || s->closed || !s->datagrams.empty(); });
  std::lock_guard g(mu_);
  if (!s->datagrams.empty()) {
    Bytes d = std::move(s->datagrams.front());
    s->datagrams.pop_front();
    co_return d;
  }
  if (s->closed) co_return Error(ErrEOF);
  if (dead_) co_return err_;
  co_return ctx.Err();
}

// Detaches the callback from the context, so that short waits on a long-lived context do not pile
// up.
Session::ContextWatch::~ContextWatch() {
  if (stop) stop();
}

// Turns the end of a context into a flag and a wake-up, because the waits here are on the
// session's condition only. The callback holds the session weakly, so a context does not keep it
// alive, and shares the flag, which may outlive the watch.
Session::ContextWatch Session::WatchContext(const Context& ctx) {
  ContextWatch w;
  w.flag = std::make_shared<bool>(false);
  std::weak_ptr<Session> weak = weak_from_this();
  w.stop = AfterFunc(ctx, [weak, flag = w.flag] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->mu_);
    *flag = true;
    self->cond_.WakeAll();
  });
  return w;
}

// Call with mu_ held. This is a flag and not a counter: several marks before Writer wakes lead to
// one pass, which drains everything.
void Session::MarkWrite() {
  wantWrite_ = true;
  cond_.WakeAll();
}

// Call with mu_ held. Translates an nghttp3 library error into the HTTP/3 code the peer is to see
// and closes the whole connection with it.
void Session::Fatal(int rv) {
  uint64_t code = nghttp3_err_infer_quic_app_error_code(rv);
  CloseLocked(code, nghttp3_strerror(rv));
}

// Call with mu_ held. The first error is kept, so later failures caused by the close do not hide
// the reason. Streams still in the table get their own error in OnConnEnd, once the accept loop
// has noticed the end. conn_ is null on a detached session.
void Session::CloseLocked(uint64_t code, const std::string& reason) {
  if (!err_) err_ = Errorf("http3: connection closed: %s", reason.empty() ? std::string("closed") : reason);
  dead_ = true;
  if (conn_) (void)conn_->CloseWithError(code, reason);
  cond_.WakeAll();
}

void Session::Close(uint64_t code, const std::string& reason) {
  std::lock_guard g(mu_);
  CloseLocked(code, reason);
}

// On a server both accept loops end here. The second run changes nothing that matters, since
// errors already set are kept.
void Session::OnConnEnd() {
  std::lock_guard g(mu_);
  if (!err_) {
    Error e = conn_->Err();
    err_ = e ? e : Error::New("http3: connection closed");
  }
  dead_ = true;
  for (auto& [id, s] : streams_) {
    if (!s->err && !(s->inFin && s->writeDone)) s->err = err_;
  }
  cond_.WakeAll();
}

// One loop per direction: a client runs only the unidirectional one, a server both. Each stream is
// entered in the table, read as far as its data is already there, and given a Reader task only if
// more is to come.
rt::awaitable<void> Session::AcceptLoop(bool bidi) {
  auto self = shared_from_this();
  std::unique_ptr<uint8_t[]> buf;
  for (;;) {
    // A stream already there is taken without a wait (many arrive in one packet).
    quic::StreamPtr qs;
    if (auto id = conn_->Core().AcceptStream(bidi)) {
      qs = std::make_shared<quic::QuicStream>(conn_, *id);
    } else {
      Result<quic::StreamPtr> r = quic::StreamPtr();
      if (bidi) {
        r = co_await conn_->AcceptStream(Background());
      } else {
        r = co_await conn_->AcceptUniStream(Background());
      }
      if (!r.ok()) break;
      qs = *r;
    }
    // The server's streams come after its answer to our 0-RTT: a refusal first starts
    // the session over, so that they meet the new one.
    bool early;
    {
      std::lock_guard g(mu_);
      early = earlyPending_;
    }
    if (early) co_await SettleEarly();
    auto st = std::make_shared<Stream>();
    st->id = static_cast<int64_t>(qs->StreamID());
    st->qs = std::move(qs);
    // A peer's unidirectional stream starts with a type that Ingest must see first.
    st->peeking = !bidi;
    {
      std::lock_guard g(mu_);
      if (dead_) break;
      if (bidi) {
        // Past a GOAWAY nothing new is processed.
        if (shutdownSent_) {
          (void)st->qs->CancelRead(kH3RequestRejected);
          (void)st->qs->CancelWrite(kH3RequestRejected);
          // Lets the connection send the two cancellations, as nothing else may be due to go out.
          conn_->Wake();
          continue;
        }
        ++requestStreams_;
      }
      // There is no sending side on a peer's unidirectional stream, so it counts as done.
      if (IsUni(st->id)) st->writeDone = true;
      // Entered before the first read, because nghttp3's callbacks find a peer's stream through
      // this table.
      streams_[st->id] = st;
    }
    // What came with the stream is taken here: most requests come whole in one packet,
    // and need no reader task.
    if (!buf) buf.reset(new uint8_t[kReadBuffer]);
    // false means the stream is over, so neither a task nor a header timer is needed. The buffer
    // can serve each stream in turn because ReadReady keeps nothing in it.
    if (!ReadReady(st, !bidi, std::span<uint8_t>(buf.get(), kReadBuffer))) continue;
    {
      std::lock_guard g(mu_);
      if (dead_) break;
      ++tasks_;
      // Armed only if the first read did not bring the whole head. Under the lock the head cannot
      // complete between this test and the storing of the timer, so EndHeaders finds the timer to
      // stop.
      if (bidi && options_.headerTimeout.count() > 0 && !st->headDone && !st->closed) {
        std::weak_ptr<Session> weak = weak_from_this();
        std::weak_ptr<Stream> ws = st;
        st->headTimer = clock::Default().ScheduleAfter(options_.headerTimeout, [weak, ws] {
          auto self = weak.lock();
          auto s = ws.lock();
          if (!self || !s) return;
          {
            std::lock_guard g(self->mu_);
            if (s->headDone || s->closed) return;
          }
          // Called after the lock is released, since ResetStream takes it itself and tests again
          // whether the stream has closed.
          self->ResetStream(s, kH3RequestIncomplete);
        });
      }
    }
    rt::Spawn(Reader(st, !bidi));
  }
  OnConnEnd();
  std::lock_guard g(mu_);
  --tasks_;
  cond_.WakeAll();
}

// Call with mu_ held, which is why the Reader goes through SpawnLater. The task is counted here
// and counted off when Reader ends.
void Session::AddStream(const StreamPtr& s) {
  streams_[s->id] = s;
  ++tasks_;
  SpawnLater(Reader(s, false));
}

// Call with mu_ held. Counts unread bytes only: 80000 buffered with 15000 already read is 65000. A
// dead session or closed stream does not hold back, so that its Reader wakes and ends.
bool Session::HoldsBack(const StreamPtr& s) const {
  return !dead_ && !s->closed && s->in.size() - s->inOff >= options_.streamReceiveBuffer;
}

// For hooks, which run with mu_ held: the task waits in deferred_ until the caller of Ingest has
// released the lock and starts it.
void Session::StartAfterUnlock(rt::awaitable<void> task) { deferred_.push_back(std::move(task)); }

void Session::StartAll(std::vector<rt::awaitable<void>> tasks) {
  for (auto& t : tasks) rt::Spawn(std::move(t));
}

// The version of Reader that does not wait: it takes what QUIC has now and returns true if a
// Reader must carry on, false if the stream is finished. A full body buffer also returns true, as
// waiting for room is Reader's work.
bool Session::ReadReady(const StreamPtr& s, bool uni, std::span<uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (!uni && HoldsBack(s)) return true;
    }
    auto r = conn_->Core().Read(s->qs->Handle(), buf);
    size_t n = 0;
    bool fin = false;
    Error err;
    if (!r.ok()) {
      // As QuicStream::Read has it: a stream no longer in the table was read to its end.
      if (r.error().Text().rfind("quic: no such stream", 0) == 0) {
        fin = true;
      } else {
        err = r.error();
      }
    } else {
      n = r->n;
      fin = r->fin;
      if (n == 0 && !fin) return true;
      if (n > 0) conn_->Wake();  // window updates
    }
    bool more;
    std::vector<rt::awaitable<void>> start;
    {
      std::lock_guard g(mu_);
      more = Ingest(s, ByteView(buf.data(), n), fin, err);
      if (!deferred_.empty()) start = std::move(deferred_);
    }
    // Started outside the lock, since these tasks may begin at once and call back into the
    // session.
    if (!start.empty()) StartAll(std::move(start));
    if (!more) return false;
  }
}

// Reads one stream to its end, waiting for data as needed. It holds both the session and the
// stream, so neither goes away during a wait.
rt::awaitable<void> Session::Reader(StreamPtr s, bool uni) {
  auto self = shared_from_this();
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  std::span<uint8_t> p(buf.get(), kReadBuffer);
  for (;;) {
    if (!uni) {
      // Backpressure: the peer's flow control stops it while the body waits here.
      bool hold;
      {
        std::lock_guard g(mu_);
        hold = HoldsBack(s);
      }
      if (hold) co_await Until([&] { return !HoldsBack(s); });
    }
    auto r = co_await s->qs->Read(p);
    // End of file is a normal finish and is passed as fin. Data that comes in the same read is
    // still delivered.
    bool fin = r.err && Is(r.err, ErrEOF);
    bool more;
    std::vector<rt::awaitable<void>> start;
    {
      std::lock_guard g(mu_);
      more = Ingest(s, ByteView(buf.get(), r.n), fin, fin ? Error() : r.err);
      if (!deferred_.empty()) start = std::move(deferred_);
    }
    if (!start.empty()) StartAll(std::move(start));
    if (!more) break;
  }
  std::lock_guard g(mu_);
  --tasks_;
  cond_.WakeAll();
}

// Call with mu_ held. Feeds one read's result to nghttp3, whose callbacks run inside this call,
// and returns whether reading should go on. err means the stream broke, fin that it ended
// properly. CheckEarly comes first because it may replace h3_ and make this very stream stale.
bool Session::Ingest(const StreamPtr& s, ByteView data, bool fin, const Error& err) {
  if (conn_) CheckEarly();
  if (dead_ || s->stale) return false;
  // Reading was stopped here (StopReading): the rest is not wanted.
  if (s->readDone) return false;
  // A peer's unidirectional stream is held back until its type is known, and a
  // control stream until its SETTINGS frame is whole (read here first).
  if (s->peeking) {
    // Bytes are gathered over several reads, since even the type can arrive in pieces. Type 0 is
    // the control stream; other types are passed on as soon as they are known.
    s->peek.insert(s->peek.end(), data.begin(), data.end());
    size_t off = 0;
    uint64_t type = 0;
    if (quic::GetVarint(s->peek, off, type)) {
      if (type != 0x00) {
        s->peeking = false;
      } else {
        SettingsError serr;
        auto p = PeekControlSettings(s->peek, &serr);
        if (p) {
          s->peeking = false;
          // The first SETTINGS are the ones that stay.
          if (!havePeerSettings_) {
            peerSettings_ = p->entries;
            havePeerSettings_ = true;
          }
          // Wakes those waiting in PeerSettings.
          cond_.WakeAll();
        } else if (serr.code != 0) {
          CloseLocked(serr.code, serr.text);
          return false;
        }
      }
    }
    // If the stream ends while still held back, what was gathered goes to nghttp3 as it is, and
    // nghttp3 judges it.
    if (s->peeking && !fin && !err) return true;
    // data now points into peek, so peek may only be cleared after nghttp3 has read it.
    data = s->peek;
  }
  if (!data.empty() || fin) {
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, s->id, data.data(), data.size(), fin ? 1 : 0);
    if (rv < 0) {
      Fatal(static_cast<int>(rv));
      return false;
    }
  }
  s->peek.clear();
  if (err) {
    // Reset by the peer (or the connection ended).
    if (!s->err) s->err = err;
    int rv = nghttp3_conn_close_stream(h3_, s->id, StreamCode(err));
    if (rv != 0 && nghttp3_err_is_fatal(rv)) Fatal(rv);
    s->readDone = true;
    MarkWrite();
    return false;
  }
  if (fin) {
    s->readDone = true;
    MaybeCloseStream(s);
    MarkWrite();
    return false;
  }
  // Reading can make nghttp3 want to write, for example QPACK decoder instructions, so Writer is
  // asked to look after each read.
  MarkWrite();
  return true;
}

// A session without a QUIC connection or tasks: input comes through Feed, output is consumed by
// Drain. Its own streams get the IDs they would have on a real connection, 3, 7 and 11 on a server
// and 2, 6 and 10 on a client, but are not in the table. Returns null if nghttp3 cannot be
// created.
std::shared_ptr<Session> Session::Detached(SessionOptions options, SessionHooks hooks) {
  auto s = std::shared_ptr<Session>(new Session(nullptr, std::move(options), std::move(hooks)));
  s->datagrams_ = true;  // DeliverDatagram takes them
  nghttp3_callbacks cb = s->MakeCallbacks();
  nghttp3_settings settings = s->MakeSettings();
  int rv = s->options_.server ? nghttp3_conn_server_new(&s->h3_, &cb, &settings, nullptr, s.get())
                              : nghttp3_conn_client_new(&s->h3_, &cb, &settings, nullptr, s.get());
  if (rv != 0) return nullptr;
  if (s->options_.server) nghttp3_conn_set_max_client_streams_bidi(s->h3_, s->options_.maxIncomingStreams);
  // This side's unidirectional streams: the server's first three (or the client's).
  int64_t base = s->options_.server ? 3 : 2;
  s->ctrlId_ = base;
  (void)nghttp3_conn_bind_control_stream(s->h3_, base);
  (void)nghttp3_conn_bind_qpack_streams(s->h3_, base + 4, base + 8);
  return s;
}

// Does for one piece of input what AcceptLoop and Reader do on a live connection, creating the
// stream on its first appearance. A non-zero resetCode takes the place of fin. Returns false once
// the session is dead.
bool Session::Feed(int64_t id, ByteView data, bool fin, uint64_t resetCode) {
  std::lock_guard g(mu_);
  auto it = streams_.find(id);
  StreamPtr st;
  if (it == streams_.end()) {
    if (dead_) return false;
    st = std::make_shared<Stream>();
    st->id = id;
    st->peeking = IsUni(id);
    if (IsUni(id)) st->writeDone = true;
    if (!IsUni(id)) ++requestStreams_;
    streams_[id] = st;
  } else {
    st = it->second;
  }
  Error err = resetCode ? Error::New("reset") : Error();
  (void)Ingest(st, data, fin && !resetCode, err);
  // Nothing runs a detached session's tasks here: they go to the executor's queue.
  for (auto& t : deferred_) SpawnLater(std::move(t));
  deferred_.clear();
  return !dead_;
}

// Plays a QUIC connection that takes everything at once: the output is counted as written and
// acknowledged and then discarded, which frees queued body chunks as on a live session. The loop
// is bounded to 1000 rounds.
void Session::Drain() {
  std::lock_guard g(mu_);
  for (int i = 0; i < 1000 && !dead_; ++i) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
    if (n < 0) {
      Fatal(static_cast<int>(n));
      return;
    }
    if (sid < 0) return;
    size_t len = static_cast<size_t>(nghttp3_vec_len(vec, static_cast<size_t>(n)));
    if (nghttp3_conn_add_write_offset(h3_, sid, len) != 0) return;
    if (len > 0 && nghttp3_conn_add_ack_offset(h3_, sid, len) != 0) return;
    if (fin) {
      auto it = streams_.find(sid);
      if (it != streams_.end()) {
        it->second->writeDone = true;
        MaybeCloseStream(it->second);
      }
    }
  }
}

// Call with mu_ held. Tells nghttp3 to forget a request once both directions are done, which leads
// to StreamClose. It is called as either side finishes, and the first of the two calls finds the
// other side still open. Unidirectional streams are left alone, as they last as long as the
// connection.
void Session::MaybeCloseStream(const StreamPtr& s) {
  if (IsUni(s->id) || s->closed || !s->readDone || !s->writeDone) return;
  int rv = nghttp3_conn_close_stream(h3_, s->id, kH3NoError);
  if (rv != 0 && nghttp3_err_is_fatal(rv)) Fatal(rv);
}

// Moves nghttp3's output to QUIC until nghttp3 has no more. Because QUIC copies what it takes,
// each write is followed by both the write and the ack offset, so body memory is freed at once and
// QUIC does the retransmitting.
rt::awaitable<void> Session::Writer() {
  auto self = shared_from_this();
  for (;;) {
    co_await Until([&] { return wantWrite_ || dead_; });
    std::unique_lock g(mu_);
    CheckEarly();
    if (dead_) break;
    // Cleared before the drain, so a mark made by callbacks during it leads to another pass.
    wantWrite_ = false;
    bool wrote = false;
    for (;;) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
      if (n < 0) {
        Fatal(static_cast<int>(n));
        break;
      }
      // No stream has anything to send. A valid ID with no bytes is different: that is a bare FIN
      // and must be handled below.
      if (sid < 0) break;
      const size_t nv = static_cast<size_t>(n);
      const size_t h3len = static_cast<size_t>(nghttp3_vec_len(vec, nv));
      // The rewritten SETTINGS go from a copy of their own, and nghttp3's offset moves
      // only once all of it is taken; everything else goes from nghttp3's vectors
      // straight to QUIC, which copies what it takes.
      Bytes rewritten;
      bool whole = false;
      // The first output on the control stream holds the SETTINGS frame. The flag is set before
      // the attempt, so there is one try per nghttp3 connection; if rewriting gives no result,
      // nghttp3's own bytes go out unchanged.
      if (sid == ctrlId_ && !ctrlRewritten_) {
        ctrlRewritten_ = true;
        SettingsList extra = options_.extraSettings;
        if (datagrams_ && !SettingValue(extra, kSettingsH3Datagram)) extra.emplace_back(kSettingsH3Datagram, 1);
        if (options_.server && options_.enableConnectProtocol) extra.emplace_back(kSettingsEnableConnectProtocol, 1);
        Bytes data;
        for (size_t i = 0; i < nv; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
        whole = RewriteControlSettings(data, extra, rewritten).has_value();
      }
      // Two lengths are needed. If nghttp3 made 20 bytes and the rewritten form has 24, QUIC must
      // take 24 while nghttp3's offset moves by 20.
      const size_t total = whole ? rewritten.size() : h3len;
      auto it = streams_.find(sid);
      // With nowhere to send it, the output is marked as written and dropped. Otherwise nghttp3
      // would offer the same bytes again and the loop would not end.
      if (it == streams_.end() || !it->second->qs) {
        (void)nghttp3_conn_add_write_offset(h3_, sid, h3len);
        (void)nghttp3_conn_add_ack_offset(h3_, sid, h3len);
        continue;
      }
      // An owning copy, since MaybeCloseStream below can take the stream out of the table.
      StreamPtr s = it->second;
      Result<size_t> taken = size_t{0};
      if (whole) {
        taken = conn_->Core().Write(s->qs->Handle(), rewritten);
      } else {
        size_t sum = 0;
        for (size_t i = 0; i < nv && taken.ok(); ++i) {
          if (vec[i].len == 0) continue;
          auto t = conn_->Core().Write(s->qs->Handle(), ByteView(vec[i].base, vec[i].len));
          if (!t.ok()) {
            taken = t;
            break;
          }
          sum += *t;
          // A short write ends the round: sending the next vector would leave a gap in the stream.
          if (*t < vec[i].len) break;
        }
        if (taken.ok()) taken = sum;
      }
      wrote = true;
      if (!taken.ok()) {
        // The stream was reset: what nghttp3 had for it is dropped.
        (void)nghttp3_conn_add_write_offset(h3_, sid, h3len);
        (void)nghttp3_conn_add_ack_offset(h3_, sid, h3len);
        continue;
      }
      if (*taken == total) {
        if (fin) {
          (void)s->qs->CloseWrite();
          s->writeDone = true;
        }
        // The write offset must move first, as an ack offset may not pass it. The ack call runs
        // Acked, which frees the chunks behind these vectors.
        int rv = nghttp3_conn_add_write_offset(h3_, sid, h3len);
        if (rv == 0 && h3len > 0) rv = nghttp3_conn_add_ack_offset(h3_, sid, h3len);
        if (rv != 0) {
          Fatal(rv);
          break;
        }
        if (fin) MaybeCloseStream(s);
        continue;
      }
      // Out of credit: the rest waits in a flusher of its own, the stream blocked.
      size_t partH3 = whole ? 0 : *taken;
      // Example: 30000 bytes offered and 12000 taken moves the offsets by 12000 here and leaves
      // 18000 to Flush. Acked drops only chunks taken to their end, so vectors with unsent body
      // can still be read for the copy below.
      if (partH3 > 0) {
        (void)nghttp3_conn_add_write_offset(h3_, sid, partH3);
        (void)nghttp3_conn_add_ack_offset(h3_, sid, partH3);
      }
      // Keeps nghttp3 from offering more of this stream, whose later bytes would overtake the
      // rest. Flush lifts the block.
      nghttp3_conn_block_stream(h3_, sid);
      Bytes rest;
      if (whole) {
        rest.assign(rewritten.begin() + static_cast<ptrdiff_t>(*taken), rewritten.end());
      } else {
        // Skips what QUIC took: with vectors of 10 and 20000 bytes and 12000 taken, the first is
        // passed over and the copy starts at byte 11990 of the second.
        size_t skip = *taken;
        rest.reserve(h3len - *taken);
        for (size_t i = 0; i < nv; ++i) {
          if (skip >= vec[i].len) {
            skip -= vec[i].len;
            continue;
          }
          rest.insert(rest.end(), vec[i].base + skip, vec[i].base + vec[i].len);
          skip = 0;
        }
      }
      // Counted while the lock is held, so Wait cannot finish between here and the start of the
      // task. SpawnLater is needed for the same lock.
      ++tasks_;
      SpawnLater(Flush(s, std::move(rest), h3len - partH3, fin != 0));
    }
    g.unlock();
    // One wake-up after the drain and outside the lock covers all that was written in this pass.
    if (wrote) conn_->Wake();
  }
  std::lock_guard g(mu_);
  --tasks_;
  cond_.WakeAll();
}

// Waits for QUIC to take the rest, then does the bookkeeping Writer put off: FIN, offsets and
// unblocking. h3len is nghttp3's count, which differs from rest.size() for rewritten SETTINGS. The
// offsets move even when the write failed, so nghttp3 lets go of the bytes.
rt::awaitable<void> Session::Flush(StreamPtr s, Bytes rest, size_t h3len, bool fin) {
  auto self = shared_from_this();
  auto r = co_await s->qs->Write(rest);
  std::lock_guard g(mu_);
  --tasks_;
  // After a restart h3_ is a new connection that knows nothing of these offsets.
  if (!dead_ && !s->stale) {
    if (!r.err && fin) {
      (void)s->qs->CloseWrite();
      s->writeDone = true;
    }
    (void)nghttp3_conn_add_write_offset(h3_, s->id, h3len);
    (void)nghttp3_conn_add_ack_offset(h3_, s->id, h3len);
    (void)nghttp3_conn_unblock_stream(h3_, s->id);
    if (fin && !r.err) MaybeCloseStream(s);
  }
  MarkWrite();
}

// Opens a stream, waiting for the peer's stream limit if needed, and queues the request head. It
// returns before anything is answered; WaitHead is the next step. The state is tested again after
// the waits, because the lock is not held across them. With body false, nghttp3 ends the stream
// after the head.
rt::awaitable<Result<StreamPtr>> Session::SubmitRequest(Context ctx, Fields head, bool body) {
  {
    std::lock_guard g(mu_);
    if (dead_) co_return err_;
    if (goingAway_) co_return MakeError<RejectedError>("http3: connection is going away");
  }
  auto qs = co_await conn_->OpenStreamSync(ctx);
  if (!qs.ok()) co_return qs.error();
  // A stream in 1-RTT on a session that began in 0-RTT: should the server have refused
  // that, the session first starts over.
  if (!(*qs)->Early()) co_await SettleEarly();
  auto s = std::make_shared<Stream>();
  s->id = static_cast<int64_t>((*qs)->StreamID());
  s->qs = *qs;
  s->hasBody = body;
  std::vector<nghttp3_nv> nva;
  nva.reserve(head.size());
  for (auto& [k, v] : head) {
    // The entries point into head, which lives until the function ends. Without flags nghttp3
    // makes its own copies of names and values.
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_data_reader dr{Callbacks::ReadData};
  std::lock_guard g(mu_);
  if (dead_) {
    (void)s->qs->CancelWrite(kH3RequestCancelled);
    co_return err_;
  }
  // Opened for 0-RTT data the server has refused meanwhile: the stream went with it.
  if (s->qs->Early() && conn_->EarlyDataState() == quic::EarlyData::kRejected) {
    co_return MakeError<quic::EarlyDataRejectedError>();
  }
  // Passing s.get() lets callbacks find the stream without a table lookup. The table takes
  // ownership in AddStream, still under the same lock.
  int rv = nghttp3_conn_submit_request(h3_, s->id, nva.data(), nva.size(), body ? &dr : nullptr, s.get());
  if (rv != 0) {
    (void)s->qs->CancelWrite(kH3RequestCancelled);
    (void)s->qs->CancelRead(kH3RequestCancelled);
    conn_->Wake();
    co_return Errorf("http3: request refused: %s", nghttp3_strerror(rv));
  }
  ++requestStreams_;
  AddStream(s);
  MarkWrite();
  co_return s;
}

// Queues the answer's head. With body true the stream stays open for WriteBody until EndBody;
// otherwise it ends after the head.
Error Session::SubmitResponse(const StreamPtr& s, Fields head, bool body) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(head.size());
  for (auto& [k, v] : head) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_data_reader dr{Callbacks::ReadData};
  std::lock_guard g(mu_);
  if (dead_) return err_;
  if (s->closed) return s->err ? s->err : Error::New("http3: stream closed");
  s->hasBody = body;
  int rv = nghttp3_conn_submit_response(h3_, s->id, nva.data(), nva.size(), body ? &dr : nullptr);
  if (rv != 0) return Errorf("http3: response refused: %s", nghttp3_strerror(rv));
  MarkWrite();
  return {};
}

// Call with mu_ held. Copies at most one piece of data into the stream's queue and moves done
// forward. full set without an error means the caller must wait for room. ended is passed only
// when the context is already over, and its error is then returned.
Error Session::QueueBody(const StreamPtr& s, ByteView data, size_t& done, bool& full, const Context* ended) {
  full = false;
  if (dead_) return err_;
  if (s->err) return s->err;
  if (s->closed || s->outFin) return ErrClosedPipe;
  if (s->writeExpired) return ErrDeadlineExceeded;
  if (ended) return ended->Err();
  if (s->queued >= options_.streamSendBuffer) {
    full = true;
    return {};
  }
  // A piece may be up to 16384 bytes even when less room is left, to avoid tiny chunks. With a
  // limit of 65536 and 60000 queued, 16384 bytes are taken, so the queue can go past the limit by
  // less than that.
  size_t n = std::min(data.size() - done, std::max<size_t>(options_.streamSendBuffer - s->queued, 16384));
  s->out.emplace_back(data.begin() + static_cast<ptrdiff_t>(done), data.begin() + static_cast<ptrdiff_t>(done + n));
  s->queued += n;
  done += n;
  if (s->deferred) {
    s->deferred = false;
    (void)nghttp3_conn_resume_stream(h3_, s->id);
  }
  MarkWrite();
  return {};
}

// Returns once all data is queued, not once it is sent; the bytes are copied, so the caller may
// reuse its buffer. On an error, part of the data may already be queued.
rt::awaitable<Error> Session::WriteBody(const StreamPtr& s, ByteView data, Context ctx) {
  size_t done = 0;
  // The context is watched only once the send buffer is full.
  std::optional<ContextWatch> watch;
  while (done < data.size()) {
    bool full;
    {
      std::lock_guard g(mu_);
      Error e = QueueBody(s, data, done, full, watch && *watch->flag ? &ctx : nullptr);
      if (e) co_return e;
      if (!full) continue;
    }
    if (Error e = ctx.Err()) co_return e;
    if (!watch) watch.emplace(WatchContext(ctx));
    const bool& stop = *watch->flag;
    co_await Until([&] {
      return stop || dead_ || s->closed || s->err || s->writeExpired || s->queued < options_.streamSendBuffer;
    });
  }
  co_return Error();
}

// Tries to queue everything without a timer or context first. Only what does not fit goes to
// WriteBody, under a deadline counted from the start of this call.
rt::awaitable<Error> Session::WriteBodyWithin(const StreamPtr& s, ByteView data, clock::Duration timeout) {
  const clock::MonoTime deadline = clock::Mono() + timeout;
  size_t done = 0;
  bool full = false;
  {
    std::lock_guard g(mu_);
    while (done < data.size()) {
      Error e = QueueBody(s, data, done, full, nullptr);
      if (e) co_return e;
      if (full) break;
    }
  }
  if (done == data.size()) co_return Error();
  auto [ctx, cancel] = WithDeadline(Background(), deadline);
  Error e = co_await WriteBody(s, data.subspan(done), ctx);
  cancel();
  co_return e;
}

// Marks the end of the body; a second call does nothing. If nghttp3 had stopped asking for data it
// is resumed, so that ReadData can report the end.
void Session::EndBody(const StreamPtr& s) {
  std::lock_guard g(mu_);
  if (s->outFin) return;
  s->outFin = true;
  if (dead_ || s->closed) return;
  if (s->deferred) {
    s->deferred = false;
    (void)nghttp3_conn_resume_stream(h3_, s->id);
  }
  MarkWrite();
}

rt::awaitable<Error> Session::WaitHead(const StreamPtr& s, Context ctx) {
  auto watch = WatchContext(ctx);
  const bool& stop = *watch.flag;
  co_await Until([&] { return stop || s->headDone || s->err || s->closed || dead_; });
  std::lock_guard g(mu_);
  // A head that arrived counts as success even if the stream failed afterwards; the body reads
  // will report that failure.
  if (s->headDone) co_return Error();
  if (s->err) co_return s->err;
  if (dead_) co_return err_;
  if (stop) co_return ctx.Err();
  co_return Error::New("http3: stream closed before its head");
}

// Call with mu_ held. True when a read would not have to wait, be it for data, the end or an
// error.
bool Session::BodyReady(const StreamPtr& s) const {
  return s->in.size() > s->inOff || s->inFin || s->err || s->closed || dead_ || s->readExpired;
}

// Does not wait: nullopt means nothing yet, 0 the end of the body. Buffered bytes are handed out
// before any error is reported. With max 0 and bytes waiting the result is also 0, so pass more
// than 0 to tell the cases apart.
std::optional<Result<size_t>> Session::TakeBody(const StreamPtr& s, std::string& out, size_t max) {
  std::lock_guard g(mu_);
  if (!BodyReady(s)) return std::nullopt;
  if (s->in.size() > s->inOff) {
    size_t n = std::min(max, s->in.size() - s->inOff);
    out.append(reinterpret_cast<const char*>(s->in.data()) + s->inOff, n);
    s->inOff += n;
    if (s->inOff == s->in.size()) {
      s->in.clear();
      s->inOff = 0;
    }
    cond_.WakeAll();  // the reader may go on
    return Result<size_t>(n);
  }
  if (s->inFin) return Result<size_t>(size_t{0});
  if (s->err) return Result<size_t>(s->err);
  if (dead_) return Result<size_t>(err_);
  if (s->readExpired) return Result<size_t>(ErrDeadlineExceeded);
  return Result<size_t>(Error::New("http3: stream closed"));
}

// The waiting partner of TakeBody: success means that TakeBody has something to report, which may
// be an error.
rt::awaitable<Error> Session::WaitBody(const StreamPtr& s, Context ctx) {
  auto watch = WatchContext(ctx);
  const bool& stop = *watch.flag;
  co_await Until([&] { return stop || BodyReady(s); });
  std::lock_guard g(mu_);
  if (BodyReady(s)) co_return Error();
  co_return ctx.Err();
}

// Returns the bytes read, or 0 at the end of the body. Data already received comes before errors,
// deadlines and cancellation. An empty p would give a 0 that looks like the end.
rt::awaitable<Result<size_t>> Session::ReadBody(const StreamPtr& s, std::span<uint8_t> p, Context ctx) {
  std::optional<ContextWatch> watch;
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (s->in.size() > s->inOff) {
        size_t n = std::min(p.size(), s->in.size() - s->inOff);
        std::memcpy(p.data(), s->in.data() + s->inOff, n);
        s->inOff += n;
        if (s->inOff == s->in.size()) {
          s->in.clear();
          s->inOff = 0;
        }
        cond_.WakeAll();  // the reader may go on
        co_return n;
      }
      if (s->inFin) co_return size_t{0};
      if (s->err) co_return s->err;
      if (dead_) co_return err_;
      if (s->readExpired) co_return ErrDeadlineExceeded;
      if (watch && *watch->flag) co_return ctx.Err();
      if (s->closed) co_return Error::New("http3: stream closed");
    }
    // The context is watched only once the read must wait.
    if (Error e = ctx.Err()) co_return e;
    if (!watch) watch.emplace(WatchContext(ctx));
    const bool& stop = *watch->flag;
    co_await Until([&] { return stop || BodyReady(s); });
  }
}

// Gives up the rest of the incoming body while our own sending goes on. readDone makes Ingest
// refuse what still arrives, and buffered bytes are discarded.
void Session::StopReading(const StreamPtr& s) {
  std::lock_guard g(mu_);
  if (s->inFin || s->closed || dead_ || s->readDone) return;
  (void)nghttp3_conn_shutdown_stream_read(h3_, s->id);
  if (s->qs) (void)s->qs->CancelRead(kH3NoError);
  s->readDone = true;
  s->in.clear();
  s->inOff = 0;
  MaybeCloseStream(s);
  conn_->Wake();
  cond_.WakeAll();
}

// Ends both directions at once with the given code. The error is set first so that StreamClose,
// run by the close call, keeps it. Nothing happens on a stream already closed.
void Session::ResetStream(const StreamPtr& s, uint64_t code) {
  std::lock_guard g(mu_);
  if (s->closed || dead_) return;
  if (!s->err) s->err = Errorf("http3: stream reset with code 0x%x", code);
  (void)nghttp3_conn_shutdown_stream_read(h3_, s->id);
  nghttp3_conn_shutdown_stream_write(h3_, s->id);
  if (s->qs) {
    (void)s->qs->CancelRead(code);
    (void)s->qs->CancelWrite(code);
  }
  (void)nghttp3_conn_close_stream(h3_, s->id, code);
  conn_->Wake();
  cond_.WakeAll();
}

// Starts a graceful end; open requests go on. A client sends its GOAWAY at once, a server in two
// steps.
void Session::Shutdown() {
  std::lock_guard g(mu_);
  if (dead_ || shutdownSent_) return;
  goingAway_ = true;
  if (options_.server) {
    // The notice first; the final GOAWAY after a round trip names the last stream
    // actually taken, so that nothing in flight is lost.
    (void)nghttp3_conn_submit_shutdown_notice(h3_);
    MarkWrite();
    auto self = shared_from_this();
    auto rtt = std::chrono::nanoseconds(conn_->Core().RTT().SmoothedRTT());
    // The session and time are parameters and not captures: a coroutine keeps its parameters,
    // while captures would go with the lambda object.
    SpawnLater([](std::shared_ptr<Session> self, std::chrono::nanoseconds rtt) -> rt::awaitable<void> {
      // Two round trips, but at least 20 ms: an RTT of 50 ms waits 100 ms, one of 5 ms waits 20
      // ms.
      clock::Duration wait = std::max<clock::Duration>(rtt * 2, std::chrono::milliseconds(20));
      co_await rt::Sleep(wait);
      std::lock_guard g(self->mu_);
      if (self->dead_) co_return;
      // From here AcceptLoop rejects new request streams. Set under the same lock as the GOAWAY,
      // so no stream slips in between.
      self->shutdownSent_ = true;
      (void)nghttp3_conn_shutdown(self->h3_);
      self->MarkWrite();
    }(self, rtt));
  } else {
    shutdownSent_ = true;
    (void)nghttp3_conn_shutdown(h3_);
    MarkWrite();
  }
}

// Drops finished answers that the peer has acknowledged in full and tells whether none is left.
// This is about the peer's real acknowledgements, unlike Acked.
bool Session::AllAcknowledged() {
  std::lock_guard g(mu_);
  std::erase_if(finished_, [&](const quic::StreamPtr& q) { return conn_->Core().Unacknowledged(q->StreamID()) == 0; });
  return finished_.empty();
}

rt::awaitable<void> Session::WaitDrained() {
  // An idle server still waits for its final GOAWAY, since requests may arrive until then.
  co_await Until([&] { return dead_ || (shutdownSent_ && requestStreams_ == 0); });
}

rt::awaitable<void> Session::Wait() {
  // Both parts matter: tasks may still be finishing after the session has died.
  co_await Until([&] { return dead_ && tasks_ == 0; });
}

rt::awaitable<Result<SettingsList>> Session::PeerSettings(Context ctx) {
  auto watch = WatchContext(ctx);
  const bool& stop = *watch.flag;
  co_await Until([&] { return stop || havePeerSettings_ || dead_; });
  std::lock_guard g(mu_);
  // Settings that were received are returned even if the connection has ended since.
  if (havePeerSettings_) co_return peerSettings_;
  if (dead_) co_return err_;
  co_return ctx.Err();
}

StreamPtr Session::FindStream(int64_t id) {
  std::lock_guard g(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool Session::HavePeerSettings() {
  std::lock_guard g(mu_);
  return havePeerSettings_;
}

size_t Session::OpenStreams() {
  std::lock_guard g(mu_);
  return requestStreams_;
}

bool Session::GoingAway() {
  std::lock_guard g(mu_);
  return goingAway_ || dead_;
}

bool Session::Closed() {
  std::lock_guard g(mu_);
  return dead_;
}

Error Session::Err() {
  std::lock_guard g(mu_);
  return err_;
}

// Replaces any earlier deadline and clears its expiry, so reading can go on after a timeout. A
// zero time means none, and a past one expires at once. Received bytes can still be read after
// expiry.
void Session::SetReadDeadline(const StreamPtr& s, network::Time t) {
  std::lock_guard g(mu_);
  s->readTimer.Stop();
  s->readExpired = false;
  if (network::IsZero(t)) return;
  if (t <= clock::Default().Now()) {
    s->readExpired = true;
    cond_.WakeAll();
    return;
  }
  // Weak pointers, because the stream owns the timer: a strong one in the callback would keep the
  // stream alive through its own timer.
  std::weak_ptr<Session> weak = weak_from_this();
  std::weak_ptr<Stream> ws = s;
  s->readTimer = clock::Default().ScheduleAtWall(t, [weak, ws] {
    auto self = weak.lock();
    auto st = ws.lock();
    if (!self || !st) return;
    std::lock_guard g(self->mu_);
    st->readExpired = true;
    self->cond_.WakeAll();
  });
}

// Works like the read deadline. Expiry stops further queuing in QueueBody, while bytes already
// queued are still sent.
void Session::SetWriteDeadline(const StreamPtr& s, network::Time t) {
  std::lock_guard g(mu_);
  s->writeTimer.Stop();
  s->writeExpired = false;
  if (network::IsZero(t)) return;
  if (t <= clock::Default().Now()) {
    s->writeExpired = true;
    cond_.WakeAll();
    return;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  std::weak_ptr<Stream> ws = s;
  s->writeTimer = clock::Default().ScheduleAtWall(t, [weak, ws] {
    auto self = weak.lock();
    auto st = ws.lock();
    if (!self || !st) return;
    std::lock_guard g(self->mu_);
    st->writeExpired = true;
    self->cond_.WakeAll();
  });
}

// A request stream's DATA as a connection: reads take the received body, writes
// queue body bytes, CloseWrite ends the body (FIN), Close resets what is still open.
class StreamConnImpl final : public DatagramConn {
 public:
  StreamConnImpl(std::shared_ptr<Session> s, StreamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  // Dropping the last reference to the connection object closes the stream.
  ~StreamConnImpl() override { (void)Close(); }
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    // An empty read returns early, because a 0 from ReadBody is turned into ErrEOF below.
    if (p.empty()) co_return network::IOResult{};
    auto r = co_await s_->ReadBody(st_, p);
    if (!r.ok()) co_return network::IOResult{0, r.error()};
    if (*r == 0) co_return network::IOResult{0, ErrEOF};
    co_return network::IOResult{*r, Error()};
  }
  // Success means queued in full. On an error 0 is reported, although part of p may have been
  // queued.
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    Error e = co_await s_->WriteBody(st_, p);
    if (e) co_return network::IOResult{0, e};
    co_return network::IOResult{p.size(), Error()};
  }
  Error CloseWrite() override {
    s_->EndBody(st_);
    return {};
  }
  Error Close() override {
    // Only the first call acts, so an explicit Close followed by the destructor is harmless.
    if (closed_.exchange(true)) return {};
    bool done;
    {
      // The lock covers only this test, as EndBody and StopReading take it themselves.
      std::lock_guard g(s_->mu_);
      done = st_->closed || (st_->inFin && st_->outFin);
    }
    if (!done) {
      // Our side ends cleanly; a peer still sending is told to stop.
      s_->EndBody(st_);
      s_->StopReading(st_);
    }
    return {};
  }
  network::AddrPtr LocalAddr() const override { return s_->conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return s_->conn_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override {
    s_->SetReadDeadline(st_, t);
    return {};
  }
  Error SetWriteDeadline(network::Time t) override {
    s_->SetWriteDeadline(st_, t);
    return {};
  }
  runtime::awaitable<Error> SendDatagram(Context ctx, ByteView payload) override {
    Error e = co_await s_->SendDatagram(st_, payload, ctx);
    co_return e;
  }
  runtime::awaitable<Result<Bytes>> ReceiveDatagram(Context ctx) override {
    auto r = co_await s_->ReceiveDatagram(st_, ctx);
    co_return r;
  }
  int64_t MaxDatagramPayload() override { return s_->MaxDatagramPayload(st_); }

 private:
  std::shared_ptr<Session> s_;
  StreamPtr st_;
  std::atomic<bool> closed_{false};
};

// Each call makes a new object over the same stream, and destroying one closes the stream, so a
// caller should keep the one it got.
std::shared_ptr<DatagramConn> Session::StreamConn(const StreamPtr& s) {
  return std::make_shared<StreamConnImpl>(shared_from_this(), s);
}

}  // namespace core::http3
