/*
 * Tunnels a stream through an HTTP/1.1 proxy with CONNECT. NewHttp prepares the optional TLS
 * settings and the dialer, and the constructor fixes the stage order: TLS first, then the CONNECT
 * exchange. DialContext dials the proxy itself and StreamConnContext starts from a given stream,
 * but both run the same stages_. The exchange sends the request, reads until the reply header
 * ends, and lets the status decide between an error and the open stream.
 */
#include "core/adapter/outbound/http.h"

#include <utility>

#include "core/common/format/format.h"
#include "core/common/httpclient/client.h"
#include "core/common/httpclient/response_reader.h"
#include "core/common/net/bufio.h"
#include "core/common/utils/base64.h"

namespace core::outbound {

namespace {

// The reply header is read 4096 bytes at a time; a longer one than this is refused.
constexpr size_t kMaxReplyHeader = 64 << 10;

// Header entries keyed by exact name: a configured "host" goes beside "Host".
void SetExact(std::vector<std::pair<std::string, std::string>>& h, const std::string& name, std::string value) {
  for (auto& [k, v] : h) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  h.emplace_back(name, std::move(value));
}

awaitable<Result<network::ConnPtr>> Connect(const HttpOption& option, network::ConnPtr conn,
                                            const constant::Metadata& m) {
  // The write gets a span that owns nothing, so the request stays in a local of the coroutine
  // until the write ends.
  const std::string req = HttpConnectRequest(option, m.RemoteAddress());
  if (network::IOResult w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      w.err) {
    co_return w.err;
  }
  // The reply is parsed like one to a HEAD request: it is done where the header ends, and later
  // bytes stay in buffer as tunnel data.
  httpclient::ResponseReader reader(/*headRequest=*/true, kMaxReplyHeader, 0);
  std::string buffer;
  std::vector<uint8_t> chunk(4096);
  for (int empty = 0;;) {
    network::IOResult r = co_await conn->Read(chunk);
    // A stream that neither gives bytes nor fails would spin here.
    if (r.n == 0 && !r.err && ++empty >= 100) co_return Error::New("multiple Read calls return no data or error");
    // Bytes are handled before the error of the same read, so a header completed together with an
    // end of stream still succeeds.
    if (r.n > 0) {
      buffer.append(reinterpret_cast<const char*>(chunk.data()), r.n);
      httpclient::ResponseReader::State s = reader.Feed(buffer);
      if (s == httpclient::ResponseReader::State::kError) co_return reader.error();
      if (s == httpclient::ResponseReader::State::kDone) break;
    }
    if (r.err) co_return r.err;
  }
  httpclient::Response resp = reader.Take();
  if (Error e = HttpConnectStatus(resp.status, resp.reason)) co_return e;
  // What the proxy sent behind its header in the same read is the target's
  // first bytes (a server-first protocol's banner): the caller reads it first.
  if (!buffer.empty()) co_return network::ConnPtr(std::make_shared<net::CachedConn>(
      std::move(conn), std::vector<uint8_t>(buffer.begin(), buffer.end())));
  co_return conn;
}

}  // namespace

std::string HttpConnectRequest(const HttpOption& option, const std::string& target) {
  std::vector<std::pair<std::string, std::string>> h = {
      {"User-Agent", std::string(httpclient::kUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  // Configured headers follow the defaults and may replace them, User-Agent for example; the
  // credentials come last and replace a configured Proxy-Authorization.
  for (const auto& [k, v] : option.Headers) SetExact(h, k, v);
  // Both parts are needed: a name without a password sends no credentials. The pair user and pass
  // becomes "Basic dXNlcjpwYXNz".
  if (!option.UserName.empty() && !option.Password.empty()) {
    SetExact(h, "Proxy-Authorization", "Basic " + utils::EncodeBase64(option.UserName + ":" + option.Password));
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

Error HttpConnectStatus(int status, std::string_view reason) {
  if (status == 200) return Error();
  if (status == 407) return Error::New("HTTP need auth");
  if (status == 405) return Error::New("CONNECT method not allowed by proxy");
  // Any other status below 500 is refused by number, even a 204. From 500 up the proxy's own
  // reason is passed on, as in "502 Bad Gateway", or the bare number when it gave none.
  if (status < 500) return Errorf("can not connect remote err code: %d", status);
  return Error::New(reason.empty() ? std::to_string(status) : Sprintf("%d %s", status, reason));
}

Http::Http(BaseOption base, HttpOption option, std::shared_ptr<const ca::TLSConfig> tls,
           std::shared_ptr<constant::Dialer> dialer)
    : Base(std::move(base)), option_(std::move(option)), dialer_(std::move(dialer)) {
  if (tls) stages_.push_back(TLSStage(std::move(tls)));
  // The stage holds this, so the object must stay at one address while stages_ is in use; the
  // stage in a copy would still point at the original.
  stages_.push_back(Stage{"connect", Guard::kContext, ErrorForm::kUnchanged,
                          [this](Context, network::ConnPtr conn, const constant::Metadata& m) {
                            return Connect(option_, std::move(conn), m);
                          }});
}

awaitable<Result<constant::ConnPtr>> Http::DialContext(Context ctx, constant::MetadataPtr metadata) {
  co_return co_await DialStream(std::move(ctx), *dialer_, Addr(), stages_, *metadata, *this);
}

awaitable<Result<network::ConnPtr>> Http::StreamConnContext(Context ctx, network::ConnPtr conn,
                                                            const constant::Metadata& metadata) {
  co_return co_await RunStages(std::move(ctx), std::move(conn), metadata, stages_, Addr());
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  std::shared_ptr<const ca::TLSConfig> tls;
  if (option.TLS) {
    TLSSettings s{option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify, option.Fingerprint,
                  option.Certificate, option.PrivateKey};
    Result<std::shared_ptr<const ca::TLSConfig>> c = NewTLSConfig(s);
    if (!c) return c.error();
    tls = *c;
  }
  BaseOption base =
      ProtocolBase(option.Basic, option.Name, ServerAddress(option.Server, option.Port), constant::Http, false);
  // The temporary Base takes a copy, because base itself is moved into the new object afterwards.
  std::shared_ptr<constant::Dialer> dialer = option.Basic.NewDialer(Base(base).DialOptions());
  return std::make_shared<Http>(std::move(base), option, std::move(tls), std::move(dialer));
}

}  // namespace core::outbound
