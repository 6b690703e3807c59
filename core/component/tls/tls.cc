#include "core/component/tls/tls.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace core::tls {
namespace {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "internal error" : out;
}

constexpr size_t kChunk = 16 * 1024;
// Records gathered before a send (Write).
constexpr size_t kGather = 64 * 1024;
// One read from the connection: a whole record of the largest size with its header.
constexpr size_t kFeedChunk = 16 * 1024 + 512;
// While reads come back full (a bulk transfer), several records at a time.
constexpr size_t kFeedBulk = 4 * kFeedChunk;
// What a record adds to its plaintext at most (header, IV, MAC or tag, padding).
constexpr size_t kRecordOverhead = 64;

// The BIO between OpenSSL and the connection: bytes read from the connection
// wait in Conn::in_ for OpenSSL, records it writes gather in Conn::out_ for
// Flush. Both are plain vectors released once drained, so an idle connection
// holds no record buffer here (a BIO pair keeps two fixed 17 KiB buffers for
// the connection's whole life).
int PipeWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* p = static_cast<Conn::Pipe*>(BIO_get_data(b));
  if (len <= 0) return 0;
  p->out.insert(p->out.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

int PipeRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* p = static_cast<Conn::Pipe*>(BIO_get_data(b));
  const size_t avail = p->in.size() - p->inOff;
  if (avail == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const size_t n = std::min(avail, static_cast<size_t>(std::max(len, 0)));
  std::memcpy(data, p->in.data() + p->inOff, n);
  p->inOff += n;
  if (p->inOff == p->in.size()) {
    Conn::ReadBuffer().swap(p->in);
    p->inOff = 0;
  }
  return static_cast<int>(n);
}

long PipeCtrl(BIO* b, int cmd, long, void*) {
  auto* p = static_cast<Conn::Pipe*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(p->in.size() - p->inOff);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(p->out.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int PipeCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* PipeMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "core tls pipe");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, PipeWrite);
    BIO_meth_set_read(m, PipeRead);
    BIO_meth_set_ctrl(m, PipeCtrl);
    BIO_meth_set_create(m, PipeCreate);
    return m;
  }();
  return m;
}

runtime::awaitable<Result<ConnPtr>> Start(Context ctx, network::ConnPtr conn, Result<ca::SslPtr> ssl) {
  if (!ssl.ok()) co_return ssl.error();
  BIO_METHOD* method = PipeMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) co_return Errorf("tls: %s", OpenSSLErrors());
  // Idle, OpenSSL gives back its own record buffers too.
  SSL_set_mode(ssl->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  auto c = std::make_shared<Conn>(std::move(conn), std::move(*ssl), bio);
  if (Error e = co_await c->Handshake(std::move(ctx))) {
    c->Close();
    co_return e;
  }
  co_return c;
}

}  // namespace

Conn::Conn(network::ConnPtr conn, ca::SslPtr ssl, BIO* bio) : conn_(std::move(conn)), ssl_(std::move(ssl)) {
  BIO_set_data(bio, &pipe_);
  SSL_set_bio(ssl_.get(), bio, bio);
}

Conn::~Conn() {
  // A connection that completed its handshake ends without a close_notify of ours;
  // marking it shut down keeps OpenSSL from discarding its session, which the next
  // connection to the same server resumes.
  if (ssl_ && SSL_is_init_finished(ssl_.get())) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  ssl_.reset();  // frees the BIO, before the buffers it points at
}

std::string Conn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint16_t Conn::Version() const {
  if (!SSL_is_init_finished(ssl_.get())) return 0;
  return static_cast<uint16_t>(SSL_version(ssl_.get()));
}

bool Conn::HandshakeComplete() const { return SSL_is_init_finished(ssl_.get()) == 1; }

Conn::RawReader Conn::TakeRawReader() {
  RawReader r;
  std::lock_guard lk(sslMu_);
  // Only what OpenSSL holds of records it has already read: with read-ahead off it
  // takes no byte of the next record from the BIO before it is asked to.
  while (SSL_pending(ssl_.get()) > 0) {
    const size_t at = r.Plaintext.size();
    r.Plaintext.resize(at + static_cast<size_t>(SSL_pending(ssl_.get())));
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), r.Plaintext.data() + at, r.Plaintext.size() - at, &got) != 1) got = 0;
    r.Plaintext.resize(at + got);
    if (got == 0) break;
  }
  r.Pending.assign(pipe_.in.begin() + static_cast<ptrdiff_t>(pipe_.inOff), pipe_.in.end());
  pipe_.in.clear();
  pipe_.inOff = 0;
  return r;
}

runtime::awaitable<Error> Conn::Flush() {
  auto guard = co_await flushMu_.ScopedLock();
  for (;;) {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(sslMu_);
      out.swap(pipe_.out);
    }
    if (out.empty()) break;
    auto w = co_await conn_->Write(out);
    if (w.err) co_return w.err;
  }
  co_return Error();
}

runtime::awaitable<Error> Conn::Feed() {
  // After a short read the connection below is likely dry, and may stay so
  // for hours: wait for bytes before taking a buffer for them, so that an idle
  // connection parked in a read holds none. While reads come back full the
  // next one is tried at once.
  if (dry_ && network::CanWaitReadable(conn_.get())) {
    ReleaseIdleBuffers();
    if (Error e = co_await conn_->WaitReadable()) co_return e;
  }
  Conn::ReadBuffer in(dry_ ? kFeedChunk : kFeedBulk);
  auto r = co_await conn_->Read(std::span<uint8_t>(in.data(), in.size()));
  dry_ = r.n < in.size();
  if (r.n > 0) {
    in.resize(r.n);
    std::lock_guard lk(sslMu_);
    if (pipe_.in.size() == pipe_.inOff) {
      pipe_.in = std::move(in);
      pipe_.inOff = 0;
    } else {
      pipe_.in.insert(pipe_.in.end(), in.begin(), in.end());
    }
    co_return Error();
  }
  co_return r.err ? r.err : ErrEOF;
}

Error Conn::Failure(int ret, int code) {
  if (Error e = ca::HandshakeError(ssl_.get())) return e;
  if (code == SSL_ERROR_SYSCALL && ret == 0) return ErrUnexpectedEOF;
  return Errorf("tls: %s", OpenSSLErrors());
}

runtime::awaitable<Error> Conn::Handshake(Context ctx) {
  // The context ending closes the connection below, which ends a pending read.
  auto sub = ctx.OnDone([conn = conn_] { conn->Close(); });
  struct StopOnExit {
    ContextSubscription& s;
    ~StopOnExit() { s.Stop(); }
  } stop{sub};
  for (;;) {
    int ret = 0, code = 0;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_.get());
      code = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    }
    if (Error e = co_await Flush()) co_return ctx.Err() ? ctx.Err() : e;
    if (ret == 1) co_return Error();
    if (code == SSL_ERROR_WANT_READ) {
      if (Error e = co_await Feed()) {
        if (ctx.Err()) co_return ctx.Err();
        if (Error h = ca::HandshakeError(ssl_.get())) co_return h;
        co_return Is(e, ErrEOF) ? ErrUnexpectedEOF : e;
      }
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) continue;
    co_return Failure(ret, code);
  }
}

void Conn::ReleaseIdleBuffers() {
  std::lock_guard lk(sslMu_);
  // OpenSSL frees nothing while a record is partly read or written, nor before
  // the handshake is over (its flights come and go in one go).
  if (SSL_is_init_finished(ssl_.get()) && !SSL_has_pending(ssl_.get()) && pipe_.in.size() == pipe_.inOff) {
    SSL_free_buffers(ssl_.get());
  }
}

network::awaitable<Error> Conn::WaitReadable() {
  {
    std::lock_guard lk(sslMu_);
    if (SSL_has_pending(ssl_.get()) || pipe_.in.size() > pipe_.inOff) co_return Error();
  }
  ReleaseIdleBuffers();
  co_return co_await conn_->WaitReadable();
}

network::awaitable<network::IOResult> Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  for (;;) {
    int ret = 0, code = 0;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      ret = SSL_read(ssl_.get(), p.data(), static_cast<int>(std::min<size_t>(p.size(), INT32_MAX)));
      code = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    }
    if (ret > 0) co_return network::IOResult{static_cast<size_t>(ret), Error()};
    // Reading may have produced records to send (a key update, a ticket reply).
    if (Error e = co_await Flush()) co_return network::IOResult{0, e};
    switch (code) {
      case SSL_ERROR_ZERO_RETURN:
        co_return network::IOResult{0, ErrEOF};
      case SSL_ERROR_WANT_READ:
        if (Error e = co_await Feed()) co_return network::IOResult{0, e};
        continue;
      case SSL_ERROR_WANT_WRITE:
        continue;
      default:
        co_return network::IOResult{0, Failure(ret, code)};
    }
  }
}

network::awaitable<network::IOResult> Conn::Write(std::span<const uint8_t> p) {
  // The records of one write leave together, up to kGather bytes at a time: a
  // write a little over one record (a carrier's frame around a 16 KiB piece)
  // is one send below, not a full record and a short one sent apart.
  size_t done = 0;
  while (done < p.size()) {
    int ret = 0, code = 0;
    size_t pending = 0;
    {
      std::lock_guard lk(sslMu_);
      // The records gathered for one send are sealed into one buffer, not
      // one that grows (and is copied) record by record.
      if (pipe_.out.empty() && p.size() - done > kChunk) {
        const size_t rest = std::min(p.size() - done, kGather + kChunk);
        pipe_.out.reserve(rest + (rest / kChunk + 1) * kRecordOverhead);
      }
      ERR_clear_error();
      ret = SSL_write(ssl_.get(), p.data() + done, static_cast<int>(std::min<size_t>(p.size() - done, kChunk)));
      code = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      pending = pipe_.out.size();
    }
    if (ret > 0) done += static_cast<size_t>(ret);
    if (ret > 0 && done < p.size() && pending < kGather) continue;
    if (Error e = co_await Flush()) co_return network::IOResult{done, e};
    if (ret > 0 || code == SSL_ERROR_WANT_WRITE) continue;
    co_return network::IOResult{done, Failure(ret, code)};
  }
  co_return network::IOResult{done, Error()};
}

runtime::awaitable<Result<ConnPtr>> Client(Context ctx, network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config) {
  return Start(std::move(ctx), std::move(conn), ca::NewClientSSL(std::move(config)));
}

runtime::awaitable<Result<ConnPtr>> Server(Context ctx, network::ConnPtr conn, SSL_CTX* serverCtx) {
  SSL* raw = SSL_new(serverCtx);
  if (raw == nullptr) return Start(std::move(ctx), std::move(conn), Errorf("tls: %s", OpenSSLErrors()));
  SSL_set_accept_state(raw);
  return Start(std::move(ctx), std::move(conn), ca::SslPtr(raw));
}

}  // namespace core::tls
