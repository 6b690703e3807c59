// Clear-text HTTP/2 with prior knowledge, on nghttp2's server session. The
// session is touched only on the connection's strand: a reader task feeds it,
// one writer task drains it, and each request is served in a task of its own,
// so the streams of one connection are served concurrently.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <map>

#include "core/common/httpserver/connection.h"

namespace core::httpserver {

namespace {
constexpr auto kH2Await = asio::as_tuple(asio::use_awaitable);
}  // namespace

class Http2Session;

// A duplex stream's state; touched on the connection's strand only, the
// public operations hop there first.
class DuplexStream final : public Duplex, public std::enable_shared_from_this<DuplexStream> {
 public:
  DuplexStream(std::shared_ptr<Connection> conn, Http2Session* h2, int32_t id)
      : conn_(std::move(conn)), h2_(h2), id_(id), readWake_(conn_->Executor()), writeWake_(conn_->Executor()) {}

  void Respond(int status, std::vector<Header> headers) override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override;
  asio::awaitable<Error> Write(std::span<const uint8_t> p) override;
  void Reset() override;
  // The handler returned: the answer ends.
  void End();

  // Strand only.
  void SubmitHeadLocked(int status, std::vector<Header> headers);
  void Gone() {
    gone_ = true;
    readWake_.cancel();
    writeWake_.cancel();
  }
  void Received(const uint8_t* data, size_t len) {
    in_.append(reinterpret_cast<const char*>(data), len);
    readWake_.cancel();
  }
  void ReceivedEnd() {
    inEnd_ = true;
    readWake_.cancel();
  }
  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*);
  // What a read takes of the received body (its end: 0; a reset: the error).
  std::pair<size_t, Error> TakeIn(std::span<uint8_t> p);

 private:
  std::shared_ptr<Connection> conn_;
  Http2Session* h2_;  // lives as long as conn_
  int32_t id_;
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  std::string in_;
  size_t inOff_ = 0;
  bool inEnd_ = false;
  std::string out_;
  size_t outOff_ = 0;
  bool outEnd_ = false;
  bool headSent_ = false;
  bool gone_ = false;
  friend class Http2Session;
};

class Http2Session {
 public:
  explicit Http2Session(Connection& conn) : conn_(conn), wake_(conn.socket_.get_executor()) {}
  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run(std::shared_ptr<Connection> self);
  void Shutdown() {
    if (session_ == nullptr || done_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Kick();
  }
  void Kick() { wake_.cancel(); }
  nghttp2_session* Session() const { return done_ ? nullptr : session_; }

 private:
  friend class DuplexStream;
  struct Stream {
    Request req;
    bool dispatched = false;
    std::string out;
    size_t sent = 0;
    size_t headerBytes = 0;
    size_t held = 0;  // what this stream counts against the connection's memory bound
    std::shared_ptr<DuplexStream> duplex;
  };
  // Where the connection stands for its read deadline.
  enum class ReadState { kNone, kIdle, kReading, kServing };
  void UpdateReadDeadline();
  bool Hold(Stream& st, size_t n) {
    if (held_ + n > conn_.options_.http2MaxConnectionMemory) return false;
    held_ += n;
    st.held += n;
    return true;
  }

  asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> self);
  asio::awaitable<void> WriteLoop();
  static asio::awaitable<void> Handle(std::shared_ptr<Connection> self, Http2Session* h2, int32_t id, Request req);
  void Dispatch(int32_t id);
  void DispatchDuplex(int32_t id);
  static asio::awaitable<void> HandleDuplex(std::shared_ptr<DuplexStream> d, DuplexHandler handler, Request head);
  asio::awaitable<void> ServeStreamed(std::shared_ptr<Connection> self, int32_t id, Response resp);
  void Respond(int32_t id, Response resp);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* ud);

  // The write deadline, for writes that start while no tunnel is open.
  void ArmWrite() {
    if (tunnels_ == 0) conn_.Arm(Connection::Deadline::kWrite, conn_.options_.writeTimeout);
  }
  void TunnelEnded() {
    // The last tunnel is gone: a write stalled meanwhile gets its deadline now.
    if (--tunnels_ == 0 && writing_) ArmWrite();
  }

  Connection& conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  bool readClosed_ = false;
  bool failed_ = false;
  bool done_ = false;
  size_t held_ = 0;
  ReadState readState_ = ReadState::kNone;
  // Duplex handlers running. A tunnel's peer may take its time to read (a
  // proxy in front reads from us only as fast as its own client): while one
  // runs, writes have no deadline, as a tunnel has no idle or body deadline
  // either. Its relay ends it; then the write deadline holds again.
  size_t tunnels_ = 0;
  bool writing_ = false;
};

// No stream: the idle deadline. Only requests still arriving: the body deadline,
// from the moment the first of them began. A request being served: none.
void Http2Session::UpdateReadDeadline() {
  ReadState next = ReadState::kIdle;
  for (const auto& [id, st] : streams_) {
    if (st->dispatched) {
      next = ReadState::kServing;
      break;
    }
    next = ReadState::kReading;
  }
  if (next == readState_) return;
  readState_ = next;
  if (next == ReadState::kIdle) {
    conn_.Arm(Connection::Deadline::kRead, conn_.options_.idleTimeout);
  } else if (next == ReadState::kReading) {
    conn_.Arm(Connection::Deadline::kRead, conn_.options_.bodyTimeout);
  } else {
    conn_.Disarm(Connection::Deadline::kRead);
  }
}

asio::awaitable<void> Http2Session::Run(std::shared_ptr<Connection> self) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  // Received bytes are acknowledged (WINDOW_UPDATE) once consumed: a duplex
  // stream's reader paces its client.
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, conn_.options_.http2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(conn_.options_.maxHeaderSize)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, conn_.options_.http2StreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(conn_.options_.http2ConnectionWindow));
  const std::string& initial = conn_.initial_;
  if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size()) < 0) {
    failed_ = true;
  }
  if (conn_.draining_) Shutdown();
  UpdateReadDeadline();
  asio::co_spawn(conn_.socket_.get_executor(), ReadLoop(self), asio::detached);
  co_await WriteLoop();
}

asio::awaitable<void> Http2Session::ReadLoop(std::shared_ptr<Connection> self) {
  (void)self;  // keeps the connection alive while reading
  std::array<uint8_t, 16384> buf;
  bool more = true;
  while (more && !done_ && !failed_) {
    size_t n = co_await conn_.ReadSome(buf, more);
    if (n == 0 || done_) break;
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) failed_ = true;
    UpdateReadDeadline();
    // The writer wakes for frames to send (an acknowledgement, an answer) or
    // to end; a stream's DATA alone gives it nothing to do.
    if (failed_ || nghttp2_session_want_write(session_) != 0 || nghttp2_session_want_read(session_) == 0) Kick();
  }
  readClosed_ = true;
  Kick();
}

asio::awaitable<void> Http2Session::WriteLoop() {
  std::string out;
  while (!conn_.closed_) {
    out.clear();
    while (out.size() < 65536) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    UpdateReadDeadline();
    if (!out.empty()) {
      ArmWrite();
      writing_ = true;
      const bool written = co_await conn_.WriteAll(out);
      writing_ = false;
      conn_.Disarm(Connection::Deadline::kWrite);
      if (!written) break;
      continue;
    }
    if (failed_ || readClosed_) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kH2Await);
  }
  done_ = true;
  conn_.CloseSocket();
  // The duplex streams' readers and writers end with the connection, and the
  // streams go (a duplex stream holds the connection).
  for (auto& [id, st] : streams_)
    if (st->duplex) st->duplex->Gone();
  streams_.clear();
  held_ = 0;
}

void Http2Session::DispatchDuplex(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->dispatched || !conn_.options_.duplexRoute) return;
  Stream& st = *it->second;
  st.req.path = PathOfTarget(st.req.target);
  st.req.connTag = conn_.tag_;
  DuplexHandler handler = conn_.options_.duplexRoute(st.req);
  if (!handler) return;
  st.dispatched = true;
  st.duplex = std::make_shared<DuplexStream>(conn_.shared_from_this(), this, id);
  Request head = std::move(st.req);
  ++tunnels_;
  asio::co_spawn(conn_.socket_.get_executor(), HandleDuplex(st.duplex, std::move(handler), std::move(head)),
                 asio::detached);
}

asio::awaitable<void> Http2Session::HandleDuplex(std::shared_ptr<DuplexStream> d, DuplexHandler handler, Request head) {
  std::shared_ptr<Duplex> io = d;
  try {
    co_await handler(std::move(head), io);
  } catch (const std::exception&) {
  }
  d->End();
  d->h2_->TunnelEnded();
}

void Http2Session::Dispatch(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->dispatched) return;
  it->second->dispatched = true;
  Request req = std::move(it->second->req);
  req.path = PathOfTarget(req.target);
  req.connTag = conn_.tag_;
  asio::co_spawn(conn_.socket_.get_executor(), Handle(conn_.shared_from_this(), this, id, std::move(req)),
                 asio::detached);
}

asio::awaitable<void> Http2Session::Handle(std::shared_ptr<Connection> self, Http2Session* h2, int32_t id,
                                           Request req) {
  Response resp;
  try {
    resp = co_await self->server_->GetHandler()(std::move(req));
  } catch (const std::exception&) {
    resp = Response::Empty(500);
  }
  if (resp.takeover) {
    resp = Response::Text(500, "connection takeover is not supported on HTTP/2");
  } else if (resp.stream) {
    if (!h2->done_) co_await h2->ServeStreamed(self, id, std::move(resp));
    co_return;
  }
  if (!h2->done_) h2->Respond(id, std::move(resp));
}

namespace {

// The pieces of a streamed answer as DATA frames of its stream, each written
// once the peer's windows take it. A piece not taken within the stream write
// limit resets the stream (a stalled client or a window never opened), and the
// stream ends; the connection and its other streams go on.
class H2BodyWriter final : public BodyStream {
 public:
  H2BodyWriter(std::shared_ptr<DuplexStream> d, std::chrono::nanoseconds limit) : d_(std::move(d)), limit_(limit) {}
  asio::awaitable<bool> Write(std::string_view piece) override {
    if (failed_) co_return false;
    if (piece.empty()) co_return true;
    std::weak_ptr<DuplexStream> weak = d_;
    clock::Timer stall = clock::Default().ScheduleAfter(limit_, [weak] {
      if (auto d = weak.lock()) d->Reset();
    });
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    Error err = co_await d_->Write(bytes);
    stall.Stop();
    if (err) failed_ = true;
    co_return !failed_;
  }

 private:
  std::shared_ptr<DuplexStream> d_;
  std::chrono::nanoseconds limit_;
  bool failed_ = false;
};

}  // namespace

// A streamed answer: its head at once, then each piece as it is written. Like a
// tunnel it holds no idle or write deadline of the connection; its own stall
// limit ends it.
asio::awaitable<void> Http2Session::ServeStreamed(std::shared_ptr<Connection> self, int32_t id, Response resp) {
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return;  // reset by the client meanwhile
  auto d = std::make_shared<DuplexStream>(self, this, id);
  it->second->duplex = d;
  ++tunnels_;
  d->SubmitHeadLocked(resp.status, std::move(resp.headers));
  H2BodyWriter w(d, conn_.options_.streamWriteTimeout);
  try {
    co_await resp.stream(w);
  } catch (const std::exception&) {
  }
  d->End();
  TunnelEnded();
}

void Http2Session::Respond(int32_t id, Response resp) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // reset by the client meanwhile
  Stream& st = *it->second;
  if (!Hold(st, resp.body.size())) {
    // Past the connection's bound: the reply is dropped, not queued.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    Kick();
    return;
  }
  st.out = std::move(resp.body);
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.push_back(":status");
  values.push_back(std::to_string(resp.status));
  for (const Header& h : resp.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length" || name == "connection") continue;
    names.push_back(std::move(name));
    values.push_back(h.value);
  }
  names.push_back("content-length");
  values.push_back(std::to_string(st.out.size()));
  std::vector<nghttp2_nv> nva;
  for (size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                   names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = &ReadBody;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), st.out.empty() ? nullptr : &prd);
  Kick();
}

int Http2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<Stream>();
    st->req.version = 20;
    self->streams_[frame->hd.stream_id] = std::move(st);
  }
  return 0;
}

int Http2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || it->second->dispatched) return 0;
  Stream& st = *it->second;
  // A head past the bound resets the stream (nghttp2 sends RST_STREAM).
  st.headerBytes += namelen + valuelen + 32;
  if (st.headerBytes > self->conn_.options_.maxHeaderSize || !self->Hold(st, namelen + valuelen)) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Request& req = st.req;
  if (n == ":method") {
    req.method = std::move(v);
  } else if (n == ":path") {
    req.target = std::move(v);
  } else if (n == ":authority") {
    req.authority = std::move(v);
  } else if (!n.empty() && n.front() == ':') {
    // :scheme is not needed
  } else {
    if (n == "host" && req.authority.empty()) req.authority = v;
    req.headers.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int Http2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end() && it->second->duplex) {
    // Acknowledged when its reader takes it.
    it->second->duplex->Received(data, len);
    return 0;
  }
  nghttp2_session_consume(self->session_, id, len);
  if (it == self->streams_.end() || it->second->dispatched) return 0;
  Request& req = it->second->req;
  if (!req.bodyError.IsNil()) return 0;
  if (req.body.size() + len > self->conn_.options_.maxBodySize || !self->Hold(*it->second, len)) {
    req.bodyError = Error::New("body limit exceeded");
    return 0;
  }
  req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->DispatchDuplex(frame->hd.stream_id);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end() && it->second->duplex) {
      it->second->duplex->ReceivedEnd();
    } else {
      self->Dispatch(frame->hd.stream_id);
    }
  }
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  if (it->second->duplex) it->second->duplex->Gone();
  self->held_ -= it->second->held;
  self->streams_.erase(it);
  return 0;
}

ssize_t Http2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, st->out.size() - st->sent);
  std::memcpy(buf, st->out.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---- duplex streams ----

void DuplexStream::SubmitHeadLocked(int status, std::vector<Header> headers) {
  nghttp2_session* s = h2_->Session();
  if (headSent_ || gone_ || s == nullptr) return;
  headSent_ = true;
  std::vector<std::string> names{":status"};
  std::vector<std::string> values{std::to_string(status)};
  for (Header& h : headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length" || name == "connection") continue;
    names.push_back(std::move(name));
    values.push_back(std::move(h.value));
  }
  std::vector<nghttp2_nv> nva;
  for (size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                   names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = this;
  prd.read_callback = &ReadOut;
  if (nghttp2_submit_response(s, id_, nva.data(), nva.size(), &prd) != 0) Gone();
  h2_->Kick();
}

ssize_t DuplexStream::ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
  auto* d = static_cast<DuplexStream*>(source->ptr);
  const size_t n = std::min(length, d->out_.size() - d->outOff_);
  if (n == 0) {
    if (!d->outEnd_) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  std::memcpy(buf, d->out_.data() + d->outOff_, n);
  d->outOff_ += n;
  if (d->outOff_ == d->out_.size()) {
    if (d->outEnd_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    d->writeWake_.cancel();
  }
  return static_cast<ssize_t>(n);
}

void DuplexStream::Respond(int status, std::vector<Header> headers) {
  asio::dispatch(conn_->Executor(), [self = shared_from_this(), status, headers = std::move(headers)]() mutable {
    self->SubmitHeadLocked(status, std::move(headers));
  });
}

std::pair<size_t, Error> DuplexStream::TakeIn(std::span<uint8_t> p) {
  if (inOff_ == in_.size()) {
    if (inEnd_) return {0, Error()};
    return {0, Error::New("stream reset")};
  }
  const size_t n = std::min(p.size(), in_.size() - inOff_);
  std::memcpy(p.data(), in_.data() + inOff_, n);
  inOff_ += n;
  if (inOff_ == in_.size()) in_.clear(), inOff_ = 0;
  if (nghttp2_session* s = h2_->Session(); s != nullptr && !gone_) {
    // The window update, once one is due (half the window consumed).
    nghttp2_session_consume(s, id_, n);
    if (nghttp2_session_want_write(s) != 0) h2_->Kick();
  }
  return {n, Error()};
}

asio::awaitable<Result<size_t>> DuplexStream::Read(std::span<uint8_t> p) {
  // On the strand already with something to return (the usual case for the
  // handler, which runs there): no hop.
  if (conn_->OnStrand() && (inOff_ < in_.size() || inEnd_ || gone_)) {
    auto [n, err] = TakeIn(p);
    if (err) co_return err;
    co_return n;
  }
  // The work runs on the strand. The lambda holds a raw pointer only (the
  // caller's frame holds the stream): g++ 12 may destroy a temporary with an
  // owning capture inside a co_await expression twice.
  auto hold = shared_from_this();
  auto* self = this;
  auto [n, err] = co_await asio::co_spawn(
      conn_->Executor(),
      [self, p]() -> asio::awaitable<std::pair<size_t, Error>> {
        while (self->inOff_ == self->in_.size() && !self->inEnd_ && !self->gone_) {
          self->readWake_.expires_at(asio::steady_timer::time_point::max());
          co_await self->readWake_.async_wait(kH2Await);
        }
        co_return self->TakeIn(p);
      },
      asio::use_awaitable);
  if (err) co_return err;
  co_return n;
}

asio::awaitable<Error> DuplexStream::Write(std::span<const uint8_t> p) {
  auto hold = shared_from_this();  // see Read
  auto* self = this;
  co_return co_await asio::co_spawn(
      conn_->Executor(),
      [self, p]() -> asio::awaitable<Error> {
        self->SubmitHeadLocked(200, {});
        if (self->gone_ || self->outEnd_) co_return Error::New("stream closed");
        self->out_.assign(reinterpret_cast<const char*>(p.data()), p.size());
        self->outOff_ = 0;
        if (nghttp2_session* s = self->h2_->Session()) nghttp2_session_resume_data(s, self->id_);
        self->h2_->Kick();
        while (self->outOff_ < self->out_.size() && !self->gone_) {
          self->writeWake_.expires_at(asio::steady_timer::time_point::max());
          co_await self->writeWake_.async_wait(kH2Await);
        }
        const bool taken = self->outOff_ == self->out_.size();
        self->out_.clear();
        self->outOff_ = 0;
        co_return taken ? Error() : Error::New("stream closed");
      },
      asio::use_awaitable);
}

void DuplexStream::Reset() {
  asio::dispatch(conn_->Executor(), [self = shared_from_this()] {
    if (nghttp2_session* s = self->h2_->Session(); s != nullptr && !self->gone_) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, self->id_, NGHTTP2_CANCEL);
      self->h2_->Kick();
    }
    self->Gone();
  });
}

void DuplexStream::End() {
  SubmitHeadLocked(200, {});
  outEnd_ = true;
  if (nghttp2_session* s = h2_->Session(); s != nullptr && !gone_) {
    nghttp2_session_resume_data(s, id_);
    h2_->Kick();
  }
}

// ---- the parts of Connection that need the session ----

bool Connection::OnStrand() const {
  const auto* strand = ex_.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

Connection::Connection(Socket socket, std::shared_ptr<Server> server)
    : socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      server_(std::move(server)),
      options_(server_->GetOptions()) {}

Connection::Connection(network::ConnPtr stream, std::string preface, asio::any_io_executor ex,
                       std::shared_ptr<Server> server)
    : socket_(ex),
      stream_(std::move(stream)),
      ex_(std::move(ex)),
      server_(std::move(server)),
      options_(server_->GetOptions()),
      initial_(std::move(preface)) {}

asio::awaitable<size_t> Connection::ReadSome(std::span<uint8_t> p, bool& more) {
  if (stream_) {
    network::IOResult r = co_await stream_->Read(p);
    more = !r.err;
    co_return r.n;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(p.data(), p.size()), kH2Await);
  more = !ec;
  co_return ec ? 0 : n;
}

asio::awaitable<bool> Connection::WriteAll(std::string_view p) {
  if (stream_) {
    network::IOResult r = co_await stream_->Write(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    co_return !r.err;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(p.data(), p.size()), kH2Await);
  co_return !ec;
}

Connection::~Connection() = default;

asio::awaitable<void> Connection::ServeHttp2() {
  phase_ = Phase::kHttp2;
  h2_ = std::make_unique<Http2Session>(*this);
  co_await h2_->Run(shared_from_this());
}

void Connection::DoShutdown() {
  draining_ = true;
  switch (phase_) {
    case Phase::kSniffing: {
      // Idle means no byte of a request has arrived, neither read nor waiting in the socket.
      boost::system::error_code ec;
      bool pending = !initial_.empty() || socket_.available(ec) > 0;
      if (!pending) CloseSocket();
      break;
    }
    case Phase::kIdle: {
      // Between HTTP/1 requests the wait is a read, which may already have taken the
      // next request's first bytes out of the socket without its handler having run:
      // the read is cancelled rather than the socket closed. A read still waiting ends
      // aborted and the connection closes; one that has bytes serves them, then closes.
      boost::system::error_code ec;
      if (initial_.empty() && socket_.available(ec) == 0) socket_.cancel(ec);
      break;
    }
    case Phase::kBusy:
      break;  // the request in progress is answered, then the connection closes
    case Phase::kHttp2:
      if (h2_) h2_->Shutdown();
      break;
  }
}

void Connection::OnClosed() {
  if (h2_) h2_->Kick();
}

}  // namespace core::httpserver
