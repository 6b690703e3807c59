/*
 * Turns an already connected stream into a WebSocket carrier, with TLS settings when asked for,
 * and can run a smux client session on top. NewGostWebsocket fills the WebSocket config from the
 * option, awaits the carrier, and returns it directly or as a muxConn that holds one opened stream
 * together with its session. If a smux step fails, what was built so far is closed before the
 * error is returned.
 */
#include "core/transport/gost/gost.h"

#include "core/common/httpclient/client.h"
#include "core/component/ca/ca.h"
#include "core/transport/smux/smux.h"
#include "core/transport/vmess/websocket.h"

namespace core::gost {

namespace {

// One smux stream over the carrier; closing it closes the session (and with
// it the carrier) too.
class muxConn final : public network::ConnWrapper {
 public:
  muxConn(network::ConnPtr stream, smux::SessionPtr session) : ConnWrapper(std::move(stream)), session_(std::move(session)) {}
  ~muxConn() override { session_->Close(); }
  Error Close() override {
    Error e = conn_->Close();
    session_->Close();
    return e;
  }

 private:
  smux::SessionPtr session_;
};

}  // namespace

smux::Config MuxConfig() {
  smux::Config c;
  c.Version = 1;
  c.KeepAliveDisabled = true;
  c.KeepAliveInterval = std::chrono::seconds(10);
  c.KeepAliveTimeout = std::chrono::seconds(30);
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 4194304;
  c.MaxStreamBuffer = 65536;
  return c;
}

network::awaitable<Result<network::ConnPtr>> NewGostWebsocket(Context ctx, network::ConnPtr conn, Option option) {
  vmess::WebsocketConfig cfg;
  // Keys are stored in canonical form, which the "Host" lookup below depends on. Spellings that
  // differ only in case share one entry, and the last in map order wins.
  for (const auto& [k, v] : option.Headers) cfg.Headers[httpclient::CanonicalHeaderKey(k)] = {v};
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  cfg.ECHConfig = option.ECHConfig;
  if (option.TLS) {
    cfg.TLS = true;
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = option.Host;
    base->InsecureSkipVerify = option.SkipCertVerify;
    base->NextProtos = {"http/1.1"};
    auto tlsConfig = ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = option.Fingerprint, .Roots = nullptr,
                                       .Certificate = option.Certificate, .PrivateKey = option.PrivateKey});
    if (!tlsConfig) co_return tlsConfig.error();
    // A non-empty Host header takes over as TLS server name from option.Host, while cfg.Host keeps
    // option.Host. The loop above stores exactly one value per key, so front() is valid here.
    if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.front().empty()) {
      (*tlsConfig)->ServerName = it->second.front();
    }
    cfg.TLSConfig = *tlsConfig;
  }
  auto carrier = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  if (!carrier || !option.Mux) co_return carrier;
  // One stream of a smux session over the carrier.
  auto session = smux::Client(*carrier, MuxConfig());
  // No session owns the carrier yet, so it has to be closed directly here; once a session exists,
  // closing that is enough.
  if (!session) {
    (*carrier)->Close();
    co_return session.error();
  }
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (*session)->Close();
    co_return stream.error();
  }
  co_return network::ConnPtr(std::make_shared<muxConn>(*stream, *session));
}

}  // namespace core::gost
