// DNS over QUIC (RFC 9250): one QUIC connection per nameserver (ALPN "doq"), shared by
// every query, one bidirectional stream per query carrying a 2-byte length and the
// message (id 0), then FIN. The connection opens on first use and is dropped after a
// failed query; a query that found a connection open is tried again, at most 3 times in
// all, when the connection turned out to be gone. The UDP socket comes from the DNS
// dialer's ListenPacket.
#pragma once

#include "core/common/quic/endpoint.h"
#include "core/common/quic/token.h"
#include "core/common/runtime/sync.h"
#include "core/dns/client.h"
#include "core/dns/dialer.h"

namespace core::dns {

// Whether an error says the QUIC connection is gone for a reason worth a new one: an
// application or transport close with code 0, an idle time-out, a stateless reset, or
// refused 0-RTT data ("0-RTT rejected").
bool isQUICRetryError(const Error& err);
// The address-validation tokens of DNS over HTTP/3 and over QUIC: one server, 10 tokens.
std::shared_ptr<quic::TokenStore> newQUICTokenStore();

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, std::shared_ptr<DNSDialer> dialer, bool skipCertVerify);
  ~dnsOverQUIC() override { Close(); }

  std::string Address() const override { return addr_; }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override { closeConnWithError({}); }
  Error Close();
  // Connections opened so far (diagnostics and tests).
  int Dials() const { return dials_.load(); }

 private:
  runtime::awaitable<Result<dnsmsg::Msg>> exchangeQUIC(Context ctx, const dnsmsg::Msg& m);
  runtime::awaitable<Result<quic::QuicConnPtr>> getConnection(Context ctx, bool useCached);
  runtime::awaitable<Result<quic::StreamPtr>> openStream(Context ctx, quic::QuicConnPtr conn);
  runtime::awaitable<Result<quic::QuicConnPtr>> openConnection(Context ctx);
  void closeConnWithError(const Error& err);
  quic::Config getQUICConfig();
  void resetQUICConfig();

  quic::Config quicConfig_;  // guarded by quicConfigGuard_ (taken inside connMu_, never around it)
  std::mutex quicConfigGuard_;
  std::mutex connMu_;  // guards conn_; never held across a wait
  runtime::Mutex openMu_;  // one connection is opened at a time
  quic::QuicConnPtr conn_;
  std::string addr_;
  std::shared_ptr<DNSDialer> dialer_;
  bool skipCertVerify_;
  std::atomic<int> dials_{0};
};

// addr "host:port"; the parameter "skip-cert-verify" counts when exactly "true".
std::shared_ptr<dnsOverQUIC> newDoQ(std::string_view addr, resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// Registers the "quic" nameserver kind with transform.
void InitDoQDNS();

}  // namespace core::dns
