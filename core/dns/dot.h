// DNS over TLS (RFC 7858) with a pool of idle connections: a query takes the most
// recently used one, a connection goes back after a good exchange, and the pool
// keeps at most 8 (the oldest is closed). A pooled connection that fails is dropped
// and the query tried again; only a freshly dialled connection reports failure.
#pragma once

#include <mutex>

#include "core/common/deque/deque.h"
#include "core/dns/client.h"
#include "core/dns/dialer.h"
#include "core/dns/exchange.h"

namespace core::dns {

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  static constexpr ptrdiff_t kMaxIdle = 8;

  dnsOverTLS(std::string host, std::string port, DialerPtr dialer, bool skipCertVerify, bool disableReuse)
      : port_(std::move(port)),
        host_(std::move(host)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skipCertVerify),
        disableReuse_(disableReuse) {}
  ~dnsOverTLS() override { Close(); }

  std::string Address() const override { return "tls://" + hostPort(host_, port_); }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;
  Error Close();
  // Idle connections in the pool (diagnostics and tests).
  ptrdiff_t IdleConnections();

 private:
  runtime::awaitable<Result<network::ConnPtr>> dialContext(Context ctx);
  runtime::awaitable<Result<dnsmsg::Msg>> exchange(Context ctx, std::shared_ptr<const dnsmsg::Msg> m);
  void Push(network::ConnPtr conn);

  std::string port_;
  std::string host_;
  DialerPtr dialer_;
  bool skipCertVerify_;
  bool disableReuse_;
  std::mutex access_;  // held only to take from or put into the pool
  deque::Deque<network::ConnPtr> connections_;
};

// addr "host:port"; params "skip-cert-verify" and "disable-reuse" count when exactly "true".
// `dialer` null: the DNS dialer of r, proxyAdapter and proxyName.
std::shared_ptr<dnsOverTLS> newDoTClient(std::string_view addr, resolver::ResolverPtr r, const Params& params,
                                         constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                                         DialerPtr dialer = nullptr);

}  // namespace core::dns
