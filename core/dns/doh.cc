#include "core/dns/doh.h"

#include <algorithm>

#include "core/common/runtime/channel.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/tls.h"
#include "core/common/format/format.h"
#include "core/common/network/addr.h"
#include "core/common/netip/netip.h"
#include "core/dns/doq.h"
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
// The TLS probe's handshake limit.
constexpr auto kTLSDialTimeout = std::chrono::seconds(10);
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
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrContextDeadline) || As<quic::HandshakeTimeoutError>(err) != nullptr ||
         isQUICRetryError(err);
}

dnsOverHTTPS::dnsOverHTTPS(httpclient::URL url, std::vector<std::string> httpVersions, DialerPtr dialer,
                           bool skipCertVerify)
    : url_(std::move(url)),
      httpVersions_(std::move(httpVersions)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify) {
  // Without user information and without the query: this text goes into logs.
  addr_ = url_.Redacted();
  quicConfig_.KeepAlivePeriod = 20'000 * quic::kMillisecond;
  quicConfig_.Tokens = newQUICTokenStore();
  // The tickets the next connections send their first query under in 0-RTT data.
  quicConfig_.SessionCache = quic::NewSessionCache();
}

bool dnsOverHTTPS::supportsH3() const { return Contains(httpVersions_, "h3"); }
bool dnsOverHTTPS::supportsHTTP() const { return Contains(httpVersions_, "http/1.1") || Contains(httpVersions_, "h2"); }

bool dnsOverHTTPS::UsingHTTP3() {
  std::lock_guard lk(clientMu_);
  return client_ && client_->http3;
}

quic::Config dnsOverHTTPS::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverHTTPS::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_.Tokens = newQUICTokenStore();
}

runtime::awaitable<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context ctx, Msg m) {
  // m is this call's own copy: the caller's message is never changed.
  const uint16_t id = m.id;
  m.id = 0;
  auto got = co_await getClient(ctx);
  if (!got.ok()) co_return Errorf("failed to init http client: %w", got.error());
  auto client = got->client;
  auto reply = co_await exchangeHTTPS(ctx, client, m);
  for (int retries = 0; got->cached && !reply.ok() && shouldRetry(reply.error()) && retries < 2; retries++) {
    if (ctx.IsDone()) break;
    auto fresh = co_await resetClient(ctx, reply.error());
    if (!fresh.ok()) co_return Errorf("failed to reset http client: %w", fresh.error());
    client = *fresh;
    reply = co_await exchangeHTTPS(ctx, client, m);
  }
  if (!reply.ok()) {
    const Error e = reply.error();
    if (!Is(e, ErrCanceled) && !(Is(e, ErrContextDeadline) && ctx.IsDone())) {
      auto reset = co_await resetClient(ctx, e);
      Error resErr = reset.ok() ? Error{} : reset.error();
      co_return Errorf("%w (resErr:%v)", e, resErr);
    }
    co_return e;
  }
  reply->id = id;
  co_return reply;
}

runtime::awaitable<Result<dnsOverHTTPS::Got>> dnsOverHTTPS::getClient(Context ctx) {
  {
    std::lock_guard lk(clientMu_);
    if (client_) co_return Got{client_, true};
  }
  const auto start = std::chrono::steady_clock::now();
  co_await createMu_.Lock();
  runtime::MutexGuard held(&createMu_);
  {
    // Checked again: a query that waited here finds the client another one made.
    std::lock_guard lk(clientMu_);
    if (client_) co_return Got{client_, true};
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  if (waited > std::chrono::seconds(30)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    co_return Errorf("timeout exceeded: %s", Sprintf("%d.%03ds", ms / 1000, ms % 1000));
  }
  log::Debugln("creating a new http client");
  auto made = co_await createClient(ctx);
  if (!made.ok()) co_return made.error();
  co_return Got{*made, false};
}

runtime::awaitable<Result<std::shared_ptr<dnsOverHTTPS::HTTPClient>>> dnsOverHTTPS::createClient(Context ctx) {
  auto made = co_await createTransport(ctx);
  std::lock_guard lk(clientMu_);
  if (!made.ok()) {
    client_ = nullptr;
    co_return Errorf("[%s] initializing http transport: %w", addr_, made.error());
  }
  client_ = *made;
  co_return client_;
}

runtime::awaitable<Result<std::shared_ptr<dnsOverHTTPS::HTTPClient>>> dnsOverHTTPS::resetClient(Context ctx,
                                                                                                Error cause) {
  co_await createMu_.Lock();
  runtime::MutexGuard held(&createMu_);
  if (As<quic::EarlyDataRejectedError>(cause)) resetQUICConfig();
  std::shared_ptr<HTTPClient> old;
  {
    std::lock_guard lk(clientMu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) {
    if (Error e = closeClient(old)) log::Warnln("warning: failed to close the old http client: %v", e);
  }
  log::Debugln("re-creating the http client due to %v", cause);
  co_return co_await createClient(ctx);
}

Error dnsOverHTTPS::closeClient(const std::shared_ptr<HTTPClient>& client) {
  // Idle connections, and every HTTP/2 connection, busy ones too.
  client->base->CloseIdleConnections();
  if (client->http3) {
    client->closed = true;
    client->base->CloseH3Connections();
  }
  return {};
}

runtime::awaitable<Result<std::shared_ptr<dnsOverHTTPS::HTTPClient>>> dnsOverHTTPS::createTransport(Context ctx) {
  httpclient::Options o;
  auto dialer = dialer_;
  o.dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  o.idleTimeout = kIdleTimeout;
  o.maxIdleConnsPerHost = kMaxConnsPerHost;
  o.maxConnsPerHost = kMaxConnsPerHost;
  o.maxIdleConns = kMaxIdleConns;
  o.maxResponseBody = kMaxReply;
  o.followRedirects = false;
  o.http2 = false;
  auto out = std::make_shared<HTTPClient>();
  if (url_.scheme == "http") {
    out->base = httpclient::Client::New(std::move(o));
    co_return out;
  }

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
  if (!completed.ok()) co_return completed.error();
  std::shared_ptr<const ca::TLSConfig> tlsConfig = *completed;

  Error h3Err;
  if (supportsH3()) {
    auto h3 = co_await createTransportH3(ctx, tlsConfig);
    if (h3.ok()) {
      log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
      co_return *h3;
    }
    h3Err = h3.error();
  }
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3Err);
  if (!supportsHTTP()) co_return Errorf("HTTP1/1 and HTTP2 are not supported by this upstream");

  o.http2 = Contains(tlsConfig->NextProtos, "h2");
  o.h2ReadIdleTimeout = kH2ReadIdle;
  // One configuration record for every connection: the TLS layer keeps one context per record.
  o.tls = [tlsConfig](Context ctx, network::ConnPtr conn, std::string,
                      std::vector<std::string>) -> runtime::awaitable<Result<httpclient::TLSResult>> {
    auto c = co_await tls::Client(ctx, std::move(conn), tlsConfig);
    if (!c.ok()) co_return c.error();
    co_return httpclient::TLSResult{*c, (*c)->NegotiatedProtocol()};
  };
  out->base = httpclient::Client::New(std::move(o));
  co_return out;
}

runtime::awaitable<Result<std::shared_ptr<dnsOverHTTPS::HTTPClient>>> dnsOverHTTPS::createTransportH3(
    Context ctx, std::shared_ptr<const ca::TLSConfig> tls) {
  if (!supportsH3()) co_return Errorf("HTTP3 support is not enabled");
  auto probed = co_await probeH3(ctx, tls);
  if (!probed.ok()) co_return probed.error();
  httpclient::Options o;
  auto dialer = dialer_;
  o.dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  o.maxResponseBody = kMaxReply;
  o.followRedirects = false;
  o.http3 = true;
  // Every QUIC connection goes to the probed address, whatever address the HTTP/3 layer asks for.
  std::weak_ptr<dnsOverHTTPS> weak = weak_from_this();
  const std::string address = *probed;
  o.dialQuic = [weak, address, tls](Context ctx, std::string,
                                    std::string) -> runtime::awaitable<Result<quic::QuicConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error(ErrNetClosing);
    auto qc = self->getQUICConfig();
    co_return co_await self->dialQuic(ctx, address, tls, qc);
  };
  auto out = std::make_shared<HTTPClient>();
  out->base = httpclient::Client::New(std::move(o));
  out->http3 = true;
  co_return out;
}

runtime::awaitable<Result<std::string>> dnsOverHTTPS::probeH3(Context ctx, std::shared_ptr<const ca::TLSConfig> tls) {
  auto udp = co_await dialer_->DialContext(ctx, "udp", url_.HostPort());
  if (!udp.ok()) co_return Errorf("failed to dial: %w", udp.error());
  const std::string address = (*udp)->RemoteAddr()->String();
  (*udp)->Close();
  if (supportsH3() && !supportsHTTP()) co_return address;

  // Each probe reports into a slot of its own; the first report decides and the slower
  // probe runs to its end unheard.
  struct Race {
    std::mutex mu;
    bool decided = false;
    bool quicFirst = false;
    Error err;
    runtime::Event done;
    void Report(bool quic, Error e) {
      {
        std::lock_guard lk(mu);
        if (decided) return;
        decided = true;
        quicFirst = quic;
        err = std::move(e);
      }
      done.Set();
    }
  };
  auto race = std::make_shared<Race>();
  auto probeConfig = std::make_shared<ca::TLSConfig>(*tls);
  std::shared_ptr<const ca::TLSConfig> probeTLSConfig = probeConfig;
  auto self = shared_from_this();
  const quic::Config qc = getQUICConfig();
  runtime::Spawn([self, race, ctx, address, probeTLSConfig, qc]() -> runtime::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await self->dialQuic(ctx, address, probeTLSConfig, qc);
    if (!c.ok()) {
      race->Report(true, Errorf("opening QUIC connection to %s: %w", self->addr_, c.error()));
      co_return;
    }
    (void)(*c)->CloseWithError(0, "");
    race->Report(true, {});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Debugln("elapsed on establishing a QUIC connection: %s", Sprintf("%dms", ms.count()));
  });
  runtime::Spawn([self, race, ctx, probeTLSConfig]() -> runtime::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await self->tlsDial(ctx, "tcp", probeTLSConfig);
    if (!c.ok()) {
      race->Report(false, Errorf("opening TLS connection: %w", c.error()));
      co_return;
    }
    (*c)->Close();
    race->Report(false, {});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Debugln("elapsed on establishing a TLS connection: %s", Sprintf("%dms", ms.count()));
  });
  if (Error e = co_await race->done.Wait(ctx)) co_return e;
  std::lock_guard lk(race->mu);
  if (race->quicFirst) {
    if (race->err) co_return race->err;
    co_return address;
  }
  if (race->err) {
    log::Debugln("probing TLS: %v", race->err);
    co_return address;
  }
  co_return Errorf("TLS was faster than QUIC, prefer it");
}

runtime::awaitable<Result<network::ConnPtr>> dnsOverHTTPS::tlsDial(Context ctx, std::string network,
                                                                  std::shared_ptr<const ca::TLSConfig> tls) {
  auto raw = co_await dialer_->DialContext(ctx, std::move(network), url_.HostPort());
  if (!raw.ok()) co_return raw.error();
  auto config = std::make_shared<ca::TLSConfig>(*tls);
  config->ServerName = url_.host;
  std::shared_ptr<const ca::TLSConfig> cfg = config;
  auto [hctx, cancel] = WithTimeout(ctx, kTLSDialTimeout);
  auto c = co_await tls::Client(hctx, *raw, cfg);
  cancel();
  if (!c.ok()) {
    (*raw)->Close();
    co_return c.error();
  }
  co_return network::ConnPtr(*c);
}

runtime::awaitable<Result<quic::QuicConnPtr>> dnsOverHTTPS::dialQuic(Context ctx, std::string address,
                                                                    std::shared_ptr<const ca::TLSConfig> tls,
                                                                    quic::Config qc) {
  auto ap = netip::ParseAddrPort(address);
  if (!ap.ok()) co_return ap.error();
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", address);
  if (!pc.ok()) co_return pc.error();
  auto config = std::make_shared<ca::TLSConfig>(*tls);
  config->ServerName = url_.host;
  config->NextProtos = {"h3"};
  std::shared_ptr<const ca::TLSConfig> cfg = config;
  auto dest = network::MakeUDPAddr(netip::ToEndpoint<boost::asio::ip::udp>(*ap));
  // 0-RTT allowed: with a ticket of the server, the first query goes in early data.
  auto c = co_await quic::DialEarly(ctx, *pc, dest, cfg, qc);
  if (!c.ok()) {
    (*pc)->Close();
    co_return c.error();
  }
  co_return *c;
}

runtime::awaitable<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context ctx, std::shared_ptr<HTTPClient> client,
                                                            const Msg& query) {
  auto packed = query.Pack();
  if (!packed.ok()) co_return Errorf("packing message: %w", packed.error());
  httpclient::Request req;
  req.method = client->http3 ? std::string(httpclient::kMethodGet0RTT) : std::string("GET");
  req.url = url_;
  req.url.query = "dns=" + Base64RawURL(*packed);
  req.header.emplace_back("Accept", "application/dns-message");
  auto [rctx, cancel] = WithTimeout(ctx, requestTimeout_);
  Result<httpclient::Response> resp = Error(ErrNetClosing);
  if (!client->http3) {
    resp = co_await client->base->Do(rctx, std::move(req));
  } else if (!client->closed) {
    // An open connection first; a new one only when there is none.
    req.onlyOpenConnection = true;
    resp = co_await client->base->Do(rctx, req);
    if (!resp.ok() && Is(resp.error(), httpclient::ErrNoOpenH3Connection) && !client->closed) {
      req.onlyOpenConnection = false;
      resp = co_await client->base->Do(rctx, std::move(req));
    }
  }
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
  std::shared_ptr<HTTPClient> old;
  {
    std::lock_guard lk(clientMu_);
    old = std::exchange(client_, nullptr);
  }
  if (old) (void)closeClient(old);
}

Error dnsOverHTTPS::Close() {
  std::shared_ptr<HTTPClient> c;
  {
    std::lock_guard lk(clientMu_);
    c = client_;
  }
  if (c) return closeClient(c);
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
