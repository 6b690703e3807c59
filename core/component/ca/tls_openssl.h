// Maps the TLS configuration records onto OpenSSL, for the handshakes that OpenSSL
// makes, and runs those handshakes over Asio streams.
//
// Client: every check of the record (chain against RootCAs at Time(), host name,
// VerifyConnection such as a fingerprint pin) runs inside OpenSSL's certificate
// verification step, so a peer that fails them never sees an application byte. A
// record with an ECH configuration list is refused before anything is sent, since
// OpenSSL cannot encrypt the ClientHello and the real server name must not leak.
//
// Server: the certificate is asked of GetCertificate at every handshake, so a
// reloaded key pair serves the next connection.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "core/common/errors/errors.h"
#include "core/component/ca/tls_config.h"

namespace core::ca {

struct SslDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client connection object for `config`. The record is held until the SSL goes.
// Connections of one record share one SSL_CTX, made at the first of them.
Result<SslPtr> NewClientSSL(std::shared_ptr<const TLSConfig> config);

// How many client contexts are kept, for records that still exist (tests).
size_t ClientContextCount();

// A server context for `config`; each SSL_new on it serves one connection.
Result<SslCtxPtr> NewServerContext(std::shared_ptr<const ServerTLSConfig> config);

// The error that the record's checks recorded during the handshake of `ssl`, if any.
Error HandshakeError(SSL* ssl);

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Client handshake over a connected socket. On success the stream is ready for
// application data.
boost::asio::awaitable<Result<std::unique_ptr<TLSStream>>> ClientHandshake(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const TLSConfig> config);

// Server handshake of an accepted socket on a context made by NewServerContext.
boost::asio::awaitable<Result<std::unique_ptr<TLSStream>>> ServerHandshake(boost::asio::ip::tcp::socket socket,
                                                                           SSL_CTX* ctx);

}  // namespace core::ca
