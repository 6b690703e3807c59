// TLS over any stream connection: OpenSSL runs on a memory BIO pair and this type
// moves the records between it and the connection below, so a TLS session works
// the same over a plain socket, a tunnel or a connection of an outbound.
//
//   auto c = co_await tls::Client(ctx, conn, config);   // config from ca::GetTLSConfig
//   auto s = co_await tls::Server(ctx, conn, serverCtx); // from ca::NewServerContext
//
// One task may read while another writes; OpenSSL calls are serialised by a lock
// held only for the call, and records reach the connection below in order.
// The records of one write leave in one write below (64 KiB at most at a time).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ca/tls_openssl.h"

namespace core::tls {

class Conn final : public network::Conn {
 public:
  // Takes bio (a pipe BIO of tls.cc) as the session's only BIO.
  Conn(network::ConnPtr conn, ca::SslPtr ssl, BIO* bio);

  // The bytes between OpenSSL and the connection (under sslMu_): read and not
  // yet taken by OpenSSL (from inOff on), and records not yet sent.
  // Leaves new elements uninitialised: a read buffer is written by the read
  // that fills it, and a cleared one would be cleared again for every record.
  template <typename T>
  struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = UninitAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using ReadBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;
  struct Pipe {
    ReadBuffer in;
    size_t inOff = 0;
    std::vector<uint8_t> out;
  };
  ~Conn() override;

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  // An idle reader waits on the connection below without a buffer; bytes
  // OpenSSL or the pipe already hold make it return at once.
  bool CanWaitReadable() const override { return network::CanWaitReadable(conn_.get()); }
  network::awaitable<Error> WaitReadable() override;

  // The application protocol the peers agreed on ("" for none).
  std::string NegotiatedProtocol() const;
  // The protocol version agreed on (0x0304 for TLS 1.3), 0 before the handshake.
  uint16_t Version() const;
  bool HandshakeComplete() const;
  // The read side handed over to a protocol that goes on without TLS (VLESS
  // Vision): the plaintext OpenSSL has decrypted but not handed out, and the bytes
  // received from the connection below but not yet taken by OpenSSL. Reads must not
  // run afterwards; writes go on through TLS. Call it when no read is running.
  struct RawReader {
    std::vector<uint8_t> Plaintext;
    std::vector<uint8_t> Pending;
  };
  RawReader TakeRawReader();
  // Runs the handshake; the context ending closes the connection below.
  runtime::awaitable<Error> Handshake(Context ctx);

 private:
  enum class Step { kDone, kRead, kWrite, kClosed, kFailed };
  // Sends whatever OpenSSL has written to the BIO, in order.
  runtime::awaitable<Error> Flush();
  // Reads more bytes from the connection into the BIO.
  runtime::awaitable<Error> Feed();
  Error Failure(int ret, int code);
  // Before a wait for bytes: hands OpenSSL's record buffers back. With
  // SSL_MODE_RELEASE_BUFFERS it frees them after each record, but not once a
  // post-handshake message (a TLS 1.3 ticket) has been read: a client would hold
  // a 16 KiB read buffer for its whole idle life.
  void ReleaseIdleBuffers();

  network::ConnPtr conn_;
  ca::SslPtr ssl_;
  Pipe pipe_;
  bool dry_ = true;  // the last read from conn_ came back short (Feed's only)
  std::mutex sslMu_;
  runtime::Mutex flushMu_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Client handshake with a record of ca (its checks run inside the handshake).
runtime::awaitable<Result<ConnPtr>> Client(Context ctx, network::ConnPtr conn, std::shared_ptr<const ca::TLSConfig> config);
// Server handshake on a context made by ca::NewServerContext.
runtime::awaitable<Result<ConnPtr>> Server(Context ctx, network::ConnPtr conn, SSL_CTX* serverCtx);

}  // namespace core::tls
