// DNS over HTTPS (RFC 8484): each query is one GET whose "dns" parameter holds the
// packed query (id 0) in unpadded base64url. One HTTP client per nameserver, made on
// the first query and made again after failures; HTTP/1.1 and HTTP/2 (by ALPN) over
// TLS, or plain HTTP/1.1 for "http://" servers. Every connection comes from the DNS
// dialer. The URL's user information goes into the request alone: Address(), logs
// and error texts show the URL without it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/common/httpclient/client.h"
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

 private:
  struct Got {
    std::shared_ptr<httpclient::Client> client;
    bool cached = false;
  };
  Result<Got> getClient();
  Result<std::shared_ptr<httpclient::Client>> createClient();  // clientMu_ held
  Result<std::shared_ptr<httpclient::Client>> resetClient(const Error& cause);
  Result<httpclient::Options> createTransport();
  runtime::awaitable<Result<dnsmsg::Msg>> exchangeHTTPS(Context ctx, std::shared_ptr<httpclient::Client> client,
                                                        const dnsmsg::Msg& query);

  std::shared_ptr<httpclient::Client> client_;
  // Held while the client is read, made or replaced. Making one takes no wait (the
  // transport dials lazily), so a plain mutex serves.
  std::mutex clientMu_;
  httpclient::URL url_;
  std::vector<std::string> httpVersions_;
  DialerPtr dialer_;
  std::string addr_;  // the URL without user information
  bool skipCertVerify_;
};

// Whether a failed exchange is worth repeating on a new client: a time-out (the 5 s
// request limit or a connection's) or a QUIC close that says the connection is gone.
bool shouldRetry(const Error& err);

// addr: the URL as the configuration rebuilt it ("https://host:port/path").
// params "h3" and "skip-cert-verify" count when exactly "true".
Result<std::shared_ptr<dnsOverHTTPS>> newDoHClient(std::string_view addr, resolver::ResolverPtr r, bool preferH3,
                                                   const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                                   std::string proxyName, DialerPtr dialer = nullptr);

// Registers the "https" nameserver kind with transform.
void InitDoHDNS();

}  // namespace core::dns
