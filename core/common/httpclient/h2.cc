#include "core/common/httpclient/h2.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::httpclient {

namespace {

bool HopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

constexpr uint32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;

class H2ConnImpl final : public H2Conn, public std::enable_shared_from_this<H2ConnImpl> {
 public:
  H2ConnImpl(network::ConnPtr conn, Limits limits) : conn_(std::move(conn)), limits_(limits) {}
  ~H2ConnImpl() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Error Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    // Received bytes are acknowledged once consumed, so that a duplex stream's
    // reader paces the server; the windows are large for tunnels.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    lastRead_ = std::chrono::steady_clock::now();
    return {};
  }

  void StartTasks() {
    auto self = shared_from_this();
    runtime::Spawn([self]() -> runtime::awaitable<void> { co_await self->ReadLoop(); });
    runtime::Spawn([self]() -> runtime::awaitable<void> { co_await self->WriteLoop(); });
  }

  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) override {
    auto s = std::make_shared<Stream>();
    s->body = req.body;
    s->sink = req.onBody;
    Fields fields = RequestFields(req);
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      fields.emplace_back("content-length", std::to_string(req.body.size()));
    }
    if (Error e = Submit(s, fields, !s->body.empty())) co_return e;
    Error waited = co_await s->doneEv.Wait(ctx);
    if (waited) {
      {
        std::lock_guard lock(mu_);
        if (!s->done && !closed_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      }
      wake_.Set();
      co_return ctx.Err() ? ctx.Err() : waited;
    }
    if (s->err) co_return s->err;
    co_return std::move(s->resp);
  }

  Result<std::shared_ptr<H2Conn::Stream>> OpenStream(const Request& req) override {
    auto s = std::make_shared<Stream>();
    s->duplex = true;
    if (Error e = Submit(s, RequestFields(req), true)) return e;
    return std::shared_ptr<H2Conn::Stream>(std::make_shared<DuplexHandle>(s, shared_from_this()));
  }

  awaitable<bool> Ping(std::chrono::nanoseconds timeout) override {
    auto ev = std::make_shared<runtime::Event>();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      pings_.push_back(ev);
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    }
    wake_.Set();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    Error e = co_await ev->Wait(ctx);
    cancel();
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    co_return !e && !closed;
  }
  std::chrono::steady_clock::time_point LastRead() const override {
    std::lock_guard lock(mu_);
    return lastRead_;
  }

  bool CanTakeRequest() const override {
    std::lock_guard lock(mu_);
    if (closed_ || goaway_) return false;
    const uint32_t max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < max;
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Close() override {
    conn_->Close();
    wake_.Set();
  }

 private:
  struct Stream {
    // A duplex stream: its body comes from Write, its answer goes to Read.
    bool duplex = false;
    std::string out;
    size_t outOff = 0;
    bool outEnd = false;
    runtime::Event outTaken;
    std::string in;
    size_t inOff = 0;
    bool inEnd = false;
    runtime::Event readable;
    bool head = false;
    runtime::Event headEv;
    int32_t id = 0;
    std::string body;
    size_t sent = 0;
    BodySink sink;
    size_t received = 0;
    Response resp;
    size_t headerBytes = 0;
    Error err;
    bool done = false;
    runtime::Event doneEv;
  };

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // The request's pseudo-header fields and its header, names lowered, less the
  // hop-by-hop fields and "content-length".
  static Fields RequestFields(const Request& req) {
    Fields fields;
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", req.url.scheme);
    fields.emplace_back(":authority", req.url.HostHeader());
    fields.emplace_back(":path", req.url.Target());
    for (const auto& [k, v] : req.header) {
      std::string lower = Lower(k);
      if (HopByHop(lower) || lower == "content-length") continue;
      fields.emplace_back(std::move(lower), v);
    }
    return fields;
  }

  // Opens stream `s` with the fields (its body read by ReadBody when
  // `withBody`), registers it and wakes the writer.
  Error Submit(const std::shared_ptr<Stream>& s, const Fields& fields, bool withBody) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [k, v] : fields) nv.push_back(Nv(k, v));
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error::New(std::string("http2: connection closed"));
      nghttp2_data_provider provider{};
      provider.source.ptr = s.get();
      provider.read_callback = &ReadBody;
      const int32_t id =
          nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), withBody ? &provider : nullptr, s.get());
      if (id < 0) return Errorf("http2: %s", nghttp2_strerror(id));
      s->id = id;
      streams_[id] = s;
    }
    wake_.Set();
    return {};
  }

  Stream* StreamOf(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Both run under mu_ (inside mem_recv or mem_send).
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<H2ConnImpl*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = self->StreamOf(frame->hd.stream_id);
    if (s == nullptr || s->err) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > self->limits_.maxResponseHeader) {
      s->err = MakeError<TooLargeError>(
          Sprintf("http: response header larger than the limit of %d bytes", self->limits_.maxResponseHeader));
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      return 0;
    }
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000000;
      if (s->resp.status >= 100 && s->resp.status < 200) s->resp.header.clear();  // after an interim answer
      s->resp.status = status < 0 ? 0 : status;
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    if (s->received > 0) return 0;  // trailers are not kept
    s->resp.header.emplace_back(CanonicalHeaderKey(n), std::string(v));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<H2ConnImpl*>(ud);
    Stream* s = self->StreamOf(id);
    if (s != nullptr && s->duplex) {
      // Acknowledged when read.
      s->in.append(reinterpret_cast<const char*>(data), len);
      s->readable.Set();
      return 0;
    }
    nghttp2_session_consume(self->session_, id, len);
    if (s == nullptr || s->err) return 0;
    s->received += len;
    if (s->received > self->limits_.maxResponseBody) {
      s->err = MakeError<TooLargeError>(
          Sprintf("http: response body larger than the limit of %d bytes", self->limits_.maxResponseBody));
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    if (s->sink && s->resp.status >= 200) {
      if (Error e = s->sink(std::string_view(reinterpret_cast<const char*>(data), len))) {
        s->err = e;
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    s->resp.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<H2ConnImpl*>(ud);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    std::shared_ptr<Stream> s = it->second;
    self->streams_.erase(it);
    if (!s->err && code != NGHTTP2_NO_ERROR) s->err = Errorf("http2: stream error: %s", nghttp2_http2_strerror(code));
    if (!s->err && s->resp.status < 200) s->err = Error::New("http2: stream closed before the response");
    s->done = true;
    s->doneEv.Set();
    s->readable.Set();
    s->outTaken.Set();
    s->headEv.Set();
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2ConnImpl*>(ud);
    self->lastRead_ = std::chrono::steady_clock::now();
    if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && !self->pings_.empty()) {
      self->pings_.front()->Set();
      self->pings_.erase(self->pings_.begin());
    }
    Stream* s = self->StreamOf(frame->hd.stream_id);
    if (s == nullptr || !s->duplex) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && s->resp.status >= 200 && !s->head) {
      s->head = true;
      s->headEv.Set();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->inEnd = true;
      s->readable.Set();
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->duplex) {
      const size_t n = std::min(length, s->out.size() - s->outOff);
      if (n == 0) {
        if (!s->outEnd) return NGHTTP2_ERR_DEFERRED;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      std::memcpy(buf, s->out.data() + s->outOff, n);
      s->outOff += n;
      if (s->outOff == s->out.size()) {
        s->outTaken.Set();
        if (s->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    }
    const size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void FailAll(const Error& e) {
    std::map<int32_t, std::shared_ptr<Stream>> streams;
    std::vector<std::shared_ptr<runtime::Event>> pings;
    {
      // A stream's error and end are read under the lock by its handle (a
      // read or write checking them, not waiting): they are set under it too.
      std::lock_guard lock(mu_);
      closed_ = true;
      streams.swap(streams_);
      for (auto& [id, s] : streams) {
        if (!s->err) s->err = e;
        s->done = true;
      }
      pings.swap(pings_);
    }
    for (auto& [id, s] : streams) {
      s->doneEv.Set();
      s->readable.Set();
      s->outTaken.Set();
      s->headEv.Set();
    }
    for (auto& p : pings) p->Set();
  }

  // The caller's handle of a duplex stream: operations take the connection's lock.
  class DuplexHandle final : public H2Conn::Stream {
   public:
    DuplexHandle(std::shared_ptr<H2ConnImpl::Stream> s, std::shared_ptr<H2ConnImpl> c) : s_(std::move(s)), c_(std::move(c)) {}
    ~DuplexHandle() override { Close(); }
    awaitable<Result<int>> WaitResponse() override {
      co_await s_->headEv.Wait();
      std::lock_guard lock(c_->mu_);
      if (s_->head) co_return s_->resp.status;
      co_return s_->err ? s_->err : Error::New("http2: stream closed before the response");
    }
    awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
      for (;;) {
        {
          std::lock_guard lock(c_->mu_);
          if (s_->inOff < s_->in.size()) {
            const size_t n = std::min(p.size(), s_->in.size() - s_->inOff);
            std::copy_n(s_->in.data() + s_->inOff, n, p.data());
            s_->inOff += n;
            if (s_->inOff == s_->in.size()) s_->in.clear(), s_->inOff = 0;
            if (!s_->done && !c_->closed_) {
              nghttp2_session_consume(c_->session_, s_->id, n);
              // The writer only when a window update is due.
              if (nghttp2_session_want_write(c_->session_) != 0) c_->wake_.Set();
            }
            co_return network::IOResult{n, {}};
          }
          if (s_->inEnd) co_return network::IOResult{0, ErrEOF};
          if (s_->done) co_return network::IOResult{0, s_->err ? s_->err : ErrEOF};
          s_->readable.Reset();
        }
        co_await s_->readable.Wait();
      }
    }
    awaitable<Error> Write(std::span<const uint8_t> p) override {
      bool sendHere = false;
      {
        std::lock_guard lock(c_->mu_);
        if (s_->done || s_->outEnd) co_return s_->err ? s_->err : ErrClosedPipe;
        s_->out.assign(reinterpret_cast<const char*>(p.data()), p.size());
        s_->outOff = 0;
        s_->outTaken.Reset();
        nghttp2_session_resume_data(c_->session_, s_->id);
        // Nobody writing to the connection: this task writes the frames
        // itself, with no hand-off to the writer task and back.
        sendHere = !c_->sending_ && !c_->closed_;
        if (sendHere) c_->sending_ = true;
      }
      if (sendHere) {
        if (Error e = co_await c_->SendUntilTaken(*s_)) co_return e;
      } else {
        c_->wake_.Set();
      }
      for (;;) {
        {
          std::lock_guard lock(c_->mu_);
          if (s_->outOff == s_->out.size()) {
            s_->out.clear();
            s_->outOff = 0;
            co_return Error();
          }
          if (s_->done) co_return s_->err ? s_->err : ErrClosedPipe;
          s_->outTaken.Reset();
        }
        co_await s_->outTaken.Wait();
      }
    }
    void CloseWrite() override {
      {
        std::lock_guard lock(c_->mu_);
        if (s_->done || s_->outEnd) return;
        s_->outEnd = true;
        nghttp2_session_resume_data(c_->session_, s_->id);
      }
      c_->wake_.Set();
    }
    void Close() override {
      {
        std::lock_guard lock(c_->mu_);
        s_->outEnd = true;
        if (!s_->done && !c_->closed_) nghttp2_submit_rst_stream(c_->session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
      }
      c_->wake_.Set();
    }

   private:
    std::shared_ptr<H2ConnImpl::Stream> s_;
    std::shared_ptr<H2ConnImpl> c_;
  };

  awaitable<void> ReadLoop() {
    std::array<uint8_t, 16 * 1024> buf;
    Error failure;
    for (;;) {
      auto r = co_await conn_->Read(buf);
      bool wantWrite = true;
      if (r.n > 0) {
        std::lock_guard lock(mu_);
        const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), r.n);
        if (rv < 0) failure = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
        // Frames to answer (SETTINGS, PING, window updates) or a stream ended
        // wake the writer; DATA alone gives it nothing to do.
        wantWrite = nghttp2_session_want_write(session_) != 0 || nghttp2_session_want_read(session_) == 0;
      }
      if (wantWrite) wake_.Set();
      if (failure) break;
      if (r.err) {
        failure = Is(r.err, ErrEOF) ? Error::New(std::string("http2: server closed the connection")) : r.err;
        break;
      }
    }
    conn_->Close();
    FailAll(failure);
    wake_.Set();
  }

  // Serialises frames into sendBuf_, up to 64 KiB. Under mu_, by the task
  // that holds sending_.
  void CollectLocked() {
    sendBuf_.clear();
    while (sendBuf_.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      sendBuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  awaitable<network::IOResult> WriteSendBuf() {
    co_return co_await conn_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sendBuf_.data()), sendBuf_.size()));
  }

  // The connection's writer is given back (sending_ cleared) however the
  // write ends; frames queued meanwhile go to the writer task.
  struct SendingGuard {
    H2ConnImpl* c;
    ~SendingGuard() {
      bool more;
      {
        std::lock_guard lock(c->mu_);
        c->sending_ = false;
        more = !c->closed_ &&
               (nghttp2_session_want_write(c->session_) != 0 || nghttp2_session_want_read(c->session_) == 0);
      }
      if (more) c->wake_.Set();
    }
  };

  // A stream's Write that found no writer: writes the connection's frames
  // until the stream's piece has left (or cannot, for its windows). The
  // writer task takes over what is left.
  awaitable<Error> SendUntilTaken(Stream& s) {
    SendingGuard guard{this};
    for (;;) {
      bool taken;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Error();
        CollectLocked();
        if (sendBuf_.empty()) co_return Error();
        taken = s.outOff == s.out.size();
      }
      auto w = co_await WriteSendBuf();
      if (w.err) {
        conn_->Close();
        co_return w.err;
      }
      if (taken) co_return Error();
    }
  }

  awaitable<void> WriteLoop() {
    for (;;) {
      wake_.Reset();
      bool idleForever = false;
      bool busy = false;
      bool mine = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        if (sending_) {
          // A stream's Write is writing; it hands over what it leaves.
          busy = true;
        } else {
          CollectLocked();
          mine = !sendBuf_.empty();
          sending_ = mine;
          idleForever = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
        }
      }
      if (busy) {
        co_await wake_.Wait();
        continue;
      }
      if (mine) {
        auto w = co_await WriteSendBuf();
        {
          std::lock_guard lock(mu_);
          sending_ = false;
        }
        if (w.err) break;
        continue;
      }
      if (idleForever) break;
      co_await wake_.Wait();
    }
    conn_->Close();
  }

  network::ConnPtr conn_;
  Limits limits_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  runtime::Event wake_;
  // Whether a task is writing frames to conn_ (the writer task, or a stream's
  // Write doing it in its place), and the bytes it writes.
  bool sending_ = false;
  std::string sendBuf_;
  bool closed_ = false;
  bool goaway_ = false;
  std::vector<std::shared_ptr<runtime::Event>> pings_;
  std::chrono::steady_clock::time_point lastRead_;
};

}  // namespace

Result<std::shared_ptr<H2Conn>> H2Conn::Start(network::ConnPtr conn, Limits limits) {
  auto h2 = std::make_shared<H2ConnImpl>(std::move(conn), limits);
  if (Error e = h2->Init()) return e;
  h2->StartTasks();
  return std::shared_ptr<H2Conn>(h2);
}

}  // namespace core::httpclient
