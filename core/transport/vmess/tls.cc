/*
 * Turns one settings record into a finished client handshake. ToStdConfig runs first for every
 * kind of client, so a bad pin or client certificate fails before a byte is written. The
 * fingerprint lookup and the REALITY settings then choose the client, and ech::ClientHandle fills
 * in the configuration that client will use. Errors return with the stream still open.
 */
#include "core/transport/vmess/tls.h"

#include "core/component/ca/ca.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/tls.h"

namespace core::vmess {

Result<std::shared_ptr<ca::TLSConfig>> TLSConfig::ToStdConfig() const {
  auto c = std::make_shared<ca::TLSConfig>();
  c->ServerName = Host;
  c->InsecureSkipVerify = SkipCertVerify;
  c->NextProtos = NextProtos;
  ca::Option opt;
  opt.TLSConfig = c;
  opt.Fingerprint = FingerPrint;
  opt.ZeroTrust = false;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  return ca::GetTLSConfig(std::move(opt));
}

runtime::awaitable<Result<network::ConnPtr>> StreamTLSConn(Context ctx, network::ConnPtr conn, const TLSConfig& cfg) {
  auto std = cfg.ToStdConfig();
  if (!std.ok()) co_return std.error();
  auto id = tls::GetFingerprint(cfg.ClientFingerprint);
  // This path returns before the ECH step, so cfg.ECH has no effect together with REALITY.
  if (id && cfg.Reality) {
    auto c = co_await tls::GetRealityConn(ctx, conn, (*std)->ServerName, *cfg.Reality, *id);
    if (!c.ok()) co_return c.error();
    co_return network::ConnPtr(*c);
  }
  // Without this refusal, REALITY settings with an empty or unknown profile would fall through to
  // an ordinary TLS hello.
  if (!id && cfg.Reality) co_return Error::New(kRealityNeedsFingerprint);
  if (id) {
    auto u = tls::UConfig(**std);
    if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, u)) co_return err;
    auto c = co_await tls::UClient(conn, u, *id)->Handshake(ctx);
    if (!c.ok()) co_return c.error();
    co_return network::ConnPtr(*c);
  }
  if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, *std)) co_return err;
  // The library cannot encrypt the hello: ECH runs on the engine's client.
  if (!(*std)->EncryptedClientHelloConfigList.empty()) {
    auto e = co_await tls::engine::Client(ctx, conn, *std);
    if (!e.ok()) co_return e.error();
    co_return network::ConnPtr(*e);
  }
  auto c = co_await tls::Client(ctx, conn, *std);
  if (!c.ok()) co_return c.error();
  co_return network::ConnPtr(*c);
}

}  // namespace core::vmess
