// DNS over HTTPS (RFC 8484): each query is one GET whose "dns" parameter holds the
// packed query (id 0) in unpadded base64url. One HTTP client per nameserver, made on
// the first query and made again after failures; HTTP/1.1 and HTTP/2 (by ALPN) over
// TLS, HTTP/3 over QUIC when offered (chosen by racing a QUIC handshake against a TLS
// one), or plain HTTP/1.1 for "http://" servers. Every connection comes from the DNS
// dialer. The URL's user information goes into the request alone: Address(), logs
// and error texts show the URL without it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/httpclient/client.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/tls_config.h"
#include "core/dns/client.h"
#include "core/dns/dialer.h"
#include "core/dns/transform.h"

namespace core::dns {

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(httpclient::URL url, std::vector<std::string> httpVersions, DialerPtr dialer, bool skipCertVerify);
  ~dnsOverHTTPS() override { Close(); }

  std::string Address() const override { return addr_; }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;
  Error Close();

  const std::vector<std::string>& HTTPVersions() const { return httpVersions_; }
  bool supportsH3() const;
  bool supportsHTTP() const;
  // Whether the current client speaks HTTP/3 (diagnostics and tests).
  bool UsingHTTP3();
  // The limit on one request, 5 s unless set (tests shorten it).
  void SetRequestTimeout(clock::Duration d) { requestTimeout_ = d; }
  // The QUIC configuration of the next HTTP/3 connection: its token store and the
  // session tickets its 0-RTT data goes under.
  quic::Config getQUICConfig();

  // One client: HTTP/1.1-HTTP/2, or HTTP/3 with its closed flag. Its transport choice
  // and, for HTTP/3, the server address stay fixed for its life.
  struct HTTPClient {
    std::shared_ptr<httpclient::Client> base;
    bool http3 = false;
    std::atomic<bool> closed{false};
  };

 private:
  struct Got {
    std::shared_ptr<HTTPClient> client;
    bool cached = false;
  };
  runtime::awaitable<Result<Got>> getClient(Context ctx);
  runtime::awaitable<Result<std::shared_ptr<HTTPClient>>> createClient(Context ctx);  // createMu_ held
  runtime::awaitable<Result<std::shared_ptr<HTTPClient>>> resetClient(Context ctx, Error cause);
  runtime::awaitable<Result<std::shared_ptr<HTTPClient>>> createTransport(Context ctx);
  runtime::awaitable<Result<std::shared_ptr<HTTPClient>>> createTransportH3(Context ctx,
                                                                           std::shared_ptr<const ca::TLSConfig> tls);
  runtime::awaitable<Result<std::string>> probeH3(Context ctx, std::shared_ptr<const ca::TLSConfig> tls);
  runtime::awaitable<Result<quic::QuicConnPtr>> dialQuic(Context ctx, std::string address,
                                                         std::shared_ptr<const ca::TLSConfig> tls, quic::Config qc);
  runtime::awaitable<Result<network::ConnPtr>> tlsDial(Context ctx, std::string network,
                                                       std::shared_ptr<const ca::TLSConfig> tls);
  runtime::awaitable<Result<dnsmsg::Msg>> exchangeHTTPS(Context ctx, std::shared_ptr<HTTPClient> client,
                                                        const dnsmsg::Msg& query);
  static Error closeClient(const std::shared_ptr<HTTPClient>& client);
  void resetQUICConfig();
  friend struct DoHClientTestPeer;

  std::shared_ptr<HTTPClient> client_;  // guarded by clientMu_
  // Guards client_ alone and is never held across a wait.
  std::mutex clientMu_;
  // Held while a client is made or replaced, the probe race included.
  runtime::Mutex createMu_;
  quic::Config quicConfig_;  // guarded by quicConfigGuard_
  std::mutex quicConfigGuard_;
  httpclient::URL url_;
  std::vector<std::string> httpVersions_;
  DialerPtr dialer_;
  std::string addr_;  // the URL without user information
  bool skipCertVerify_;
  clock::Duration requestTimeout_ = std::chrono::seconds(5);
};

// Whether a failed exchange is worth repeating on a new client: a time-out (the 5 s
// request limit or a connection's) or a QUIC close that says the connection is gone
// (isQUICRetryError).
bool shouldRetry(const Error& err);

// addr: the URL as the configuration rebuilt it ("https://host:port/path").
// params "h3" and "skip-cert-verify" count when exactly "true".
Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(std::string_view addr, resolver::ResolverPtr r, bool preferH3,
                                                   const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                                   std::string proxyName, DialerPtr dialer = nullptr);

// Registers the "https" nameserver kind with transform.
void InitDoHDNS();

}  // namespace core::dns
