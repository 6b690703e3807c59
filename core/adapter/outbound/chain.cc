/*
 * Turns a dialed stream into a finished outbound connection by passing it through a list of
 * stages, where the output of one is the input of the next. DialStream dials, hands the stream to
 * RunStages and wraps what comes back; RunStages is responsible for the stream meanwhile and
 * closes it on failure. Beside them are helpers that build a TLS stage and its configuration, the
 * server address, the base options and the proxy report.
 */
#include "core/adapter/outbound/chain.h"

#include <optional>

#include "core/common/net/context.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/tls.h"

namespace core::outbound {

namespace {

// For server "a.example:443" and cause "EOF", kWrap and kText both read "a.example:443 connect
// error: EOF"; they differ in whether the cause can still be matched.
Error Report(ErrorForm form, const std::string& server, const Error& err) {
  switch (form) {
    case ErrorForm::kWrap:
      return Errorf("%s connect error: %w", server, err);
    case ErrorForm::kText:
      return Errorf("%s connect error: %s", server, err.Text());
    case ErrorForm::kUnchanged:
      break;
  }
  return err;
}

}  // namespace

awaitable<Result<network::ConnPtr>> RunStages(Context ctx, network::ConnPtr conn, const constant::Metadata& m,
                                              std::span<const Stage> stages, const std::string& server) {
  for (const Stage& stage : stages) {
    std::optional<net::ContextDoneFunc> done;
    // Asked of the stream as the previous stage left it, so the same stage can be guarded on one
    // dial and deferred on the next.
    const bool deferred = stage.early && conn->NeedHandshake();
    if (stage.guard == Guard::kContext && !deferred) done = net::SetupContextForConn(ctx, conn);
    Result<network::ConnPtr> next = co_await stage.run(ctx, conn, m);
    if (done) {
      Error err = next ? Error() : next.error();
      co_await (*done)(&err);
      // The context ended meanwhile: its error stands, even over a success.
      if (err && next) (void)(*next)->Close();
      if (err) next = err;
    }
    if (!next) {
      (void)conn->Close();
      co_return Report(stage.form, server, next.error());
    }
    // Reached after success alone, so on failure conn is still the stream the failed stage was
    // given.
    conn = *next;
  }
  co_return conn;
}

awaitable<Result<constant::ConnPtr>> DialStream(Context ctx, constant::Dialer& dialer, const std::string& server,
                                                std::span<const Stage> stages, const constant::Metadata& m,
                                                const constant::ProxyAdapter& adapter) {
  Result<network::ConnPtr> c = co_await dialer.DialContext(ctx, "tcp", server);
  if (!c) co_return Errorf("%s connect error: %w", server, c.error());
  Result<network::ConnPtr> s = co_await RunStages(ctx, *c, m, stages, server);
  // RunStages has already closed the stream, so there is just the error to pass on.
  if (!s) co_return s.error();
  co_return NewConn(*s, adapter);
}

Stage TLSStage(std::shared_ptr<const ca::TLSConfig> config) {
  return Stage{"tls", Guard::kNone, ErrorForm::kWrap,
               [config = std::move(config)](Context ctx, network::ConnPtr conn,
                                            const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
                 // The captured config is copied, not moved, into the handshake, so the stage can
                 // serve further dials. The Stage must outlive the await, since the coroutine
                 // reads the capture from it.
                 Result<tls::ConnPtr> t = co_await tls::Client(std::move(ctx), std::move(conn), config);
                 if (!t) co_return t.error();
                 co_return network::ConnPtr(*t);
               }};
}

Result<std::shared_ptr<const ca::TLSConfig>> NewTLSConfig(const TLSSettings& s) {
  auto config = std::make_shared<ca::TLSConfig>();
  config->ServerName = s.ServerName;
  config->InsecureSkipVerify = s.SkipCertVerify;
  ca::Option opt;
  opt.TLSConfig = config;
  opt.Fingerprint = s.Fingerprint;
  opt.Certificate = s.Certificate;
  opt.PrivateKey = s.PrivateKey;
  Result<std::shared_ptr<ca::TLSConfig>> done = ca::GetTLSConfig(std::move(opt));
  if (!done) return done.error();
  return std::shared_ptr<const ca::TLSConfig>(*done);
}

std::string ServerAddress(const std::string& server, int port) {
  // Server "2001:db8::1" with port 443 gives "[2001:db8::1]:443".
  return netip::JoinHostPort(server, std::to_string(port));
}

BaseOption ProtocolBase(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                        bool udp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = type;
  o.ProviderName = basic.ProviderName;
  o.UDP = udp;
  o.TFO = basic.TFO;
  o.MPTCP = basic.MPTCP;
  o.Interface = basic.Interface;
  o.RoutingMark = basic.RoutingMark;
  (void)o.Prefer.UnmarshalText(basic.IPVersion);
  return o;
}

constant::ProxyInfo ProtocolProxyInfo(const Base& base, const BasicOption& basic) {
  // The qualified call bypasses virtual dispatch, so an outbound's ProxyInfo override can call
  // this function without recursing into itself.
  constant::ProxyInfo info = base.Base::ProxyInfo();
  info.DialerProxy = basic.DialerProxy;
  return info;
}

}  // namespace core::outbound
