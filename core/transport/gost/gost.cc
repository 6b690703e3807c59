#include "core/transport/gost/gost.h"

#include "core/common/httpclient/client.h"
#include "core/component/ca/ca.h"
#include "core/transport/vmess/websocket.h"

namespace core::gost {

network::awaitable<Result<network::ConnPtr>> NewGostWebsocket(Context ctx, network::ConnPtr conn, Option option) {
  // The smux session over the carrier needs the stream multiplexer.
  if (option.Mux) co_return Error::New("gost-plugin mux is not available in this build");
  vmess::WebsocketConfig cfg;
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
    if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.front().empty()) {
      (*tlsConfig)->ServerName = it->second.front();
    }
    cfg.TLSConfig = *tlsConfig;
  }
  co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
}

}  // namespace core::gost
