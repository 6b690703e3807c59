// The outbound chain every stream protocol plugs into: a dial to the proxy
// server through the outbound's dialer, then the protocol's stages in order
// (TLS now; camouflage and multiplexing later), then the connection wrapper.
//
// A protocol lists its stages once; its StreamConnContext is RunStages over
// them (so the protocol also runs over a stream something else dialed), and its
// DialContext is DialStream. Each stage says how it runs and how its failure
// reads, so the chain itself knows nothing of any protocol:
//
//   std::vector<Stage> stages;
//   if (tls) stages.push_back(TLSStage(config));                 // "%s connect error: %w"
//   stages.push_back({"socks5", Guard::kContext, ErrorForm::kUnchanged, Handshake});
//   co_return co_await DialStream(ctx, *dialer_, Addr(), stages, metadata, *this);
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/component/ca/tls_config.h"

namespace core::outbound {

// How a stage's failure is reported, with the server address for %s.
enum class ErrorForm {
  kWrap,       // "%s connect error: %w": the cause is kept for Is
  kText,       // "%s connect error: %s": the cause's text only
  kUnchanged,  // the stage's error as it is
};

// kContext: the stage runs under SetupContextForConn (the stream is closed when
// the context ends, and the context's error replaces the stage's). kNone: the
// stage takes the context itself (TLS does).
enum class Guard { kNone, kContext };

// One step of the chain: it gets the stream so far and returns the stream to go
// on with (the same one or a wrapper around it).
using StageFunc =
    std::function<awaitable<Result<network::ConnPtr>>(Context ctx, network::ConnPtr conn, const constant::Metadata& m)>;

struct Stage {
  std::string_view name;  // for the reader of the code and of tests
  Guard guard = Guard::kNone;
  ErrorForm form = ErrorForm::kUnchanged;
  StageFunc run;
  // An early stage defers its work to the first write when the stream so far
  // still has to open itself on that write (NeedHandshake: TCP Fast Open, a
  // carrier with early data): it then only wraps the stream, does no I/O and
  // runs without the guard. Over any other stream it runs as declared.
  bool early = false;
};

// Runs the stages over conn in order. On any failure conn (and whatever a stage
// wrapped around it) is closed and the error returned in the stage's form, with
// server as the address.
awaitable<Result<network::ConnPtr>> RunStages(Context ctx, network::ConnPtr conn, const constant::Metadata& m,
                                              std::span<const Stage> stages, const std::string& server);

// Dials "tcp" to server through dialer ("%s connect error: %w" on failure),
// runs the stages and wraps the result with NewConn for adapter.
awaitable<Result<constant::ConnPtr>> DialStream(Context ctx, constant::Dialer& dialer, const std::string& server,
                                                std::span<const Stage> stages, const constant::Metadata& m,
                                                const constant::ProxyAdapter& adapter);

// A TLS client stage with config, failing as "%s connect error: %w".
Stage TLSStage(std::shared_ptr<const ca::TLSConfig> config);

// The TLS settings a protocol reads from its entry.
struct TLSSettings {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
// The client configuration for them: a malformed pin or an unreadable key pair
// fails here, at construction, with the error unchanged.
Result<std::shared_ptr<const ca::TLSConfig>> NewTLSConfig(const TLSSettings& s);

// "server:port", a server text with ":" in brackets; the port is not checked.
std::string ServerAddress(const std::string& server, int port);

// BaseOption from an entry's name, server address, kind and BasicOption.
BaseOption ProtocolBase(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                        bool udp);

// The common report plus "dialer-proxy".
constant::ProxyInfo ProtocolProxyInfo(const Base& base, const BasicOption& basic);

}  // namespace core::outbound
