// The TLS client wrapper that the outbounds secure their streams with: one settings
// record, three kinds of client. A REALITY handshake, a browser's ClientHello on the
// engine (a client-fingerprint profile), or plain TLS on OpenSSL.
//
//   vmess::TLSConfig t{.Host = "example.com", .ClientFingerprint = "chrome", .NextProtos = {"h2"}};
//   auto conn = co_await vmess::StreamTLSConn(ctx, raw, t);
//
// The given stream stays the caller's until success; on failure the wrapper does not
// close it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/reality.h"

namespace core::ech {
struct Config;
}

namespace core::vmess {

// A REALITY server to authenticate against (the REALITY client's own settings).
using RealityConfig = tls::RealityConfig;

struct TLSConfig {
  std::string Host;  // SNI, the name verified, and REALITY's server name
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin of a certificate of the chain, hex (colons allowed)
  std::string Certificate;  // client certificate, inline PEM or a path
  std::string PrivateKey;
  std::string ClientFingerprint;  // a browser profile; "" or "none": plain TLS
  std::vector<std::string> NextProtos;
  std::shared_ptr<const ech::Config> ECH;
  std::shared_ptr<const RealityConfig> Reality;

  // A fresh client configuration of these settings, completed by the trust store
  // (clock, roots, pin, client certificate); the store's error unchanged.
  Result<std::shared_ptr<ca::TLSConfig>> ToStdConfig() const;
};

inline constexpr const char* kRealityNeedsFingerprint =
    "REALITY is built on the browser-fingerprint TLS client, please set a client-fingerprint";

// The whole handshake over `conn`; the returned connection carries application data
// (an engine connection for a profile, an OpenSSL one otherwise).
runtime::awaitable<Result<network::ConnPtr>> StreamTLSConn(Context ctx, network::ConnPtr conn, const TLSConfig& cfg);

}  // namespace core::vmess
