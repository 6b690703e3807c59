#include "core/component/http/http.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/component/dialer/dialer.h"
#include "core/component/tls/tls.h"
#include "core/listener/inner/inner.h"

namespace core::http {

httpclient::TLSFunc NewTLSFunc(std::shared_ptr<const ca::TLSConfig> base) {
  // One derived configuration per server name and ALPN list, kept for the function's
  // life: the TLS layer keeps one OpenSSL context per configuration record, so a fresh
  // record per connection would build a fresh context every time.
  struct Derived {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const ca::TLSConfig>> byKey;
  };
  auto derived = std::make_shared<Derived>();
  return [base, derived](Context ctx, network::ConnPtr conn, std::string serverName,
                         std::vector<std::string> alpn) -> awaitable<Result<httpclient::TLSResult>> {
    std::string key = serverName;
    for (const auto& p : alpn) key += '\0' + p;
    std::shared_ptr<const ca::TLSConfig> config;
    {
      std::lock_guard lock(derived->mu);
      auto& slot = derived->byKey[key];
      if (!slot) {
        if (derived->byKey.size() > 64) {
          derived->byKey.clear();  // bounded: names seen once do not pile up
          derived->byKey[key] = nullptr;
        }
        auto made = base ? std::make_shared<ca::TLSConfig>(*base) : std::make_shared<ca::TLSConfig>();
        if (made->ServerName.empty()) made->ServerName = serverName;
        made->NextProtos = alpn;
        derived->byKey[key] = made;
      }
      config = derived->byKey[key];
    }
    auto c = co_await tls::Client(ctx, std::move(conn), config);
    if (!c) co_return c.error();
    co_return httpclient::TLSResult{*c, (*c)->NegotiatedProtocol()};
  };
}

namespace {
std::mutex uaMu;
std::string& UAValue() {
  static std::string ua;
  return ua;
}
}  // namespace

void SetUA(std::string ua) {
  std::lock_guard lock(uaMu);
  UAValue() = std::move(ua);
}

std::string UA() {
  std::lock_guard lock(uaMu);
  return UAValue();
}

RequestOption WithSpecialProxy(std::string name) {
  return [name = std::move(name)](RequestOptions& o) { o.specialProxy = name; };
}

RequestOption WithCAOption(ca::Option option) {
  return [option = std::move(option)](RequestOptions& o) { o.caOption = option; };
}

RequestOption WithResponseLimit(size_t bytes) {
  return [bytes](RequestOptions& o) { o.maxResponseBody = bytes; };
}

awaitable<Result<httpclient::Response>> HttpRequest(Context ctx, std::string url, std::string method,
                                                    HeaderMap header, std::string body,
                                                    std::vector<RequestOption> options) {
  RequestOptions opts;
  for (const auto& o : options) o(opts);
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) co_return parsed.error();
  httpclient::Request req;
  req.method = method;
  req.url = *parsed;
  req.body = std::move(body);
  for (const auto& [name, values] : header) {
    for (const auto& v : values) req.header.emplace_back(httpclient::CanonicalHeaderKey(name), v);
  }
  if (!httpclient::HeaderHas(req.header, "User-Agent")) req.header.emplace_back("User-Agent", UA());
  // Basic credentials from the URL's user information are added by the client.

  auto tlsConfig = ca::GetTLSConfig(opts.caOption);
  if (!tlsConfig) co_return tlsConfig.error();

  httpclient::Options co;
  co.maxIdleConns = 100;
  co.idleTimeout = std::chrono::seconds(30);
  co.tls = NewTLSFunc(*tlsConfig);
  if (opts.maxResponseBody > 0) co.maxResponseBody = opts.maxResponseBody;
  const std::string special = opts.specialProxy;
  co.dial = [special](Context dctx, std::string network, std::string address) -> awaitable<Result<network::ConnPtr>> {
    auto conn = inner::HandleTcp(inner::GetTunnel(), address, special);
    if (conn) co_return *conn;
    // Before the first configuration there is no tunnel: go direct, unless the caller
    // asked for a particular outbound, which a direct dial would quietly bypass.
    if (!special.empty()) co_return conn.error();
    co_return co_await dialer::DialContext(std::move(dctx), std::move(network), std::move(address));
  };
  auto client = httpclient::Client::New(std::move(co));
  auto resp = co_await client->Do(ctx, std::move(req));
  client->CloseIdleConnections();
  co_return resp;
}

}  // namespace core::http
