#include "core/dns/doh.h"

#include <algorithm>

#include "core/common/runtime/channel.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/tls.h"
#include "core/dns/exchange.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr size_t kMaxConnsPerHost = 2;
constexpr size_t kMaxIdleConns = 2;
// An HTTP/2 connection silent this long is sent a PING.
constexpr auto kH2ReadIdle = std::chrono::seconds(30);
// A DNS message is at most 65535 bytes; a reply body beyond that is no DNS message.
constexpr size_t kMaxReply = 65535;

std::string Base64RawURL(const std::vector<uint8_t>& in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool shouldRetry(const Error& err) {
  // The request's own 5 s limit ends as a context deadline of the request context.
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrContextDeadline);
}

dnsOverHTTPS::dnsOverHTTPS(httpclient::URL url, std::vector<std::string> httpVersions, DialerPtr dialer,
                           bool skipCertVerify)
    : url_(std::move(url)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify) {
  // Without user information and without the query: this text goes into logs.
  addr_ = url_.Redacted();
}

bool dnsOverHTTPS::supportsH3() const { return Contains(httpVersions_, "h3"); }
bool dnsOverHTTPS::supportsHTTP() const { return Contains(httpVersions_, "http/1.1") || Contains(httpVersions_, "h2"); }

runtime::awaitable<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context ctx, Msg m) {
  // m is this call's own copy: the caller's message is never changed.
  const uint16_t id = m.id;
  m.id = 0;
  auto got = getClient();
  if (!got.ok()) co_return Errorf("failed to init http client: %w", got.error());
  auto client = got->client;
  auto reply = co_await exchangeHTTPS(ctx, client, m);
  for (int retries = 0; got->cached && !reply.ok() && shouldRetry(reply.error()) && retries < 2; retries++) {
    if (ctx.IsDone()) break;
    auto fresh = resetClient(reply.error());
    if (!fresh.ok()) co_return Errorf("failed to reset http client: %w", fresh.error());
    client = *fresh;
    reply = co_await exchangeHTTPS(ctx, client, m);
  }
  if (!reply.ok()) {
    const Error& e = reply.error();
    if (!Is(e, ErrCanceled) && !(Is(e, ErrContextDeadline) && ctx.IsDone())) {
      auto reset = resetClient(e);
      Error resErr = reset.ok() ? Error{} : reset.error();
      co_return Errorf("%w (resErr:%v)", e, resErr);
    }
    co_return e;
  }
  reply->id = id;
  co_return reply;
}

Result<dnsOverHTTPS::Got> dnsOverHTTPS::getClient() {
  std::lock_guard lk(clientMu_);
  if (client_) return Got{client_, true};
  log::Debugln("creating a new http client");
  auto made = createClient();
  if (!made.ok()) return made.error();
  return Got{*made, false};
}

Result<std::shared_ptr<httpclient::Client>> dnsOverHTTPS::createClient() {
  auto options = createTransport();
  if (!options.ok()) {
    client_ = nullptr;
    return Errorf("[%s] initializing http transport: %w", addr_, options.error());
  }
  client_ = httpclient::Client::New(std::move(*options));
  return client_;
}

Result<std::shared_ptr<httpclient::Client>> dnsOverHTTPS::resetClient(const Error& cause) {
  std::lock_guard lk(clientMu_);
  // Closing drops the idle connections and every HTTP/2 connection, busy ones too.
  if (client_) client_->CloseIdleConnections();
  log::Debugln("re-creating the http client due to %v", cause);
  return createClient();
}

Result<httpclient::Options> dnsOverHTTPS::createTransport() {
  httpclient::Options o;
  auto dialer = dialer_;
  o.dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  o.idleTimeout = kIdleTimeout;
  o.maxIdleConnsPerHost = kMaxConnsPerHost;
  o.maxIdleConns = kMaxIdleConns;
  o.maxResponseBody = kMaxReply;
  o.followRedirects = false;
  o.http2 = false;
  if (url_.scheme == "http") return o;

  auto config = std::make_shared<ca::TLSConfig>();
  config->InsecureSkipVerify = skipCertVerify_;
  config->MinVersion = 0x0303;
  config->ServerName = url_.host;
  // The list in order; h3 is no TCP protocol and stays out of the TLS offer.
  for (const auto& v : httpVersions_) {
    if (v != "h3") config->NextProtos.push_back(v);
  }
  ca::Option opt;
  opt.TLSConfig = config;
  auto completed = ca::GetTLSConfig(opt);
  if (!completed.ok()) return completed.error();
  std::shared_ptr<const ca::TLSConfig> tlsConfig = *completed;

  Error h3Err;
  if (supportsH3()) {
    // The HTTP/3 layer is not in this build yet: the race is not run and HTTP/2 or
    // HTTP/1.1 serves where the list allows them.
    h3Err = Errorf("HTTP3 support is not enabled");
  }
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3Err);
  if (!supportsHTTP()) return Errorf("HTTP1/1 and HTTP2 are not supported by this upstream");

  o.http2 = Contains(tlsConfig->NextProtos, "h2");
  o.h2ReadIdleTimeout = kH2ReadIdle;
  // One configuration record for every connection: the TLS layer keeps one context per record.
  o.tls = [tlsConfig](Context ctx, network::ConnPtr conn, std::string,
                      std::vector<std::string>) -> runtime::awaitable<Result<httpclient::TLSResult>> {
    auto c = co_await tls::Client(ctx, std::move(conn), tlsConfig);
    if (!c.ok()) co_return c.error();
    co_return httpclient::TLSResult{*c, (*c)->NegotiatedProtocol()};
  };
  return o;
}

runtime::awaitable<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context ctx, std::shared_ptr<httpclient::Client> client,
                                                            const Msg& query) {
  auto packed = query.Pack();
  if (!packed.ok()) co_return Errorf("packing message: %w", packed.error());
  httpclient::Request req;
  req.method = "GET";
  req.url = url_;
  req.url.query = "dns=" + Base64RawURL(*packed);
  req.header.emplace_back("Accept", "application/dns-message");
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  auto resp = co_await client->Do(rctx, std::move(req));
  cancel();
  if (!resp.ok()) co_return Errorf("requesting %s: %w", addr_, resp.error());
  if (resp->status != 200) co_return Errorf("expected status %d, got %d from %s", 200, resp->status, addr_);
  const auto* bytes = reinterpret_cast<const uint8_t*>(resp->body.data());
  auto reply = Msg::Unpack(std::span<const uint8_t>(bytes, resp->body.size()));
  if (!reply.ok()) {
    co_return Errorf("unpacking response from %s: body is %s: %w", addr_, resp->body, reply.error());
  }
  if (reply->id != query.id) co_return dnsmsg::ErrIdMismatch;
  co_return std::move(*reply);
}

void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lk(clientMu_);
  if (!client_) return;
  client_->CloseIdleConnections();
  client_ = nullptr;
}

Error dnsOverHTTPS::Close() {
  std::lock_guard lk(clientMu_);
  if (client_) client_->CloseIdleConnections();
  return {};
}

Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(std::string_view addr, resolver::ResolverPtr r, bool preferH3,
                                                   const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                                   std::string proxyName, DialerPtr dialer) {
  auto url = httpclient::ParseURL(addr);
  if (!url.ok()) return url.error();
  url->query.clear();
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (preferH3) versions.emplace_back("h3");
  if (flag("h3")) versions = {"h3"};
  if (!dialer) dialer = NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  return std::make_shared<dnsOverHTTPS>(std::move(*url), std::move(versions), std::move(dialer),
                                        flag("skip-cert-verify"));
}

void InitDoHDNS() {
  RegisterClientMaker("https", [](const NameServer& ns, resolver::ResolverPtr r) -> ClientPtr {
    auto c = newDoHClient(ns.Addr, std::move(r), ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
    if (c.ok()) return *c;
    return newFailingClient("https://", c.error());
  });
}

}  // namespace core::dns
