#include "core/component/tls/tls.h"

#include <openssl/err.h>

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

runtime::awaitable<Result<ConnPtr>> Start(Context ctx, network::ConnPtr conn, Result<ca::SslPtr> ssl) {
  if (!ssl.ok()) co_return ssl.error();
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  if (BIO_new_bio_pair(&inner, 0, &outer, 0) != 1) co_return Errorf("tls: %s", OpenSSLErrors());
  SSL_set_bio(ssl->get(), inner, inner);
  SSL_set_mode(ssl->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto c = std::make_shared<Conn>(std::move(conn), std::move(*ssl), outer);
  if (Error e = co_await c->Handshake(std::move(ctx))) {
    c->Close();
    co_return e;
  }
  co_return c;
}

}  // namespace

Conn::Conn(network::ConnPtr conn, ca::SslPtr ssl, BIO* network)
    : conn_(std::move(conn)), ssl_(std::move(ssl)), network_(network) {}

Conn::~Conn() {
  // A connection that completed its handshake ends without a close_notify of ours;
  // marking it shut down keeps OpenSSL from discarding its session, which the next
  // connection to the same server resumes.
  if (ssl_ && SSL_is_init_finished(ssl_.get())) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  ssl_.reset();  // frees OpenSSL's end of the pair
  BIO_free(network_);
}

std::string Conn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

runtime::awaitable<Error> Conn::Flush() {
  auto guard = co_await flushMu_.ScopedLock();
  for (;;) {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(sslMu_);
      size_t pending = BIO_ctrl_pending(network_);
      if (pending == 0) break;
      out.resize(pending);
      int n = BIO_read(network_, out.data(), static_cast<int>(pending));
      if (n <= 0) break;
      out.resize(static_cast<size_t>(n));
    }
    auto w = co_await conn_->Write(out);
    if (w.err) co_return w.err;
  }
  co_return Error();
}

runtime::awaitable<Error> Conn::Feed() {
  size_t room = 0;
  {
    std::lock_guard lk(sslMu_);
    room = BIO_ctrl_get_write_guarantee(network_);
  }
  if (room == 0) co_return Error::New("tls: record buffer full");
  std::vector<uint8_t> in(std::min(room, kChunk));
  auto r = co_await conn_->Read(in);
  if (r.n > 0) {
    std::lock_guard lk(sslMu_);
    BIO_write(network_, in.data(), static_cast<int>(r.n));
  }
  if (r.n > 0) co_return Error();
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
  size_t done = 0;
  while (done < p.size()) {
    int ret = 0, code = 0;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      ret = SSL_write(ssl_.get(), p.data() + done, static_cast<int>(std::min<size_t>(p.size() - done, kChunk)));
      code = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    }
    if (ret > 0) done += static_cast<size_t>(ret);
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
