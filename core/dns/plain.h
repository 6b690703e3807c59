// The plain nameserver client: one query over UDP (retried over TCP when the reply
// is truncated) or over TCP, on a connection of its own.
#pragma once

#include "core/dns/client.h"
#include "core/dns/dialer.h"
#include "core/dns/exchange.h"

namespace core::dns {

class client final : public dnsClient {
 public:
  client(std::string host, std::string port, DialerPtr dialer, std::string schema)
      : port_(std::move(port)), host_(std::move(host)), dialer_(std::move(dialer)), schema_(std::move(schema)) {}
  // "udp://192.0.2.53:53", "tcp://[2001:db8::1]:53".
  std::string Address() const override { return schema_ + "://" + hostPort(host_, port_); }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

 private:
  std::string port_;
  std::string host_;
  DialerPtr dialer_;
  std::string schema_;
};

// addr "host:port"; net beginning with "tcp" gives TCP, anything else UDP.
std::shared_ptr<client> newClient(std::string_view addr, resolver::ResolverPtr r, std::string_view net,
                                  const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                  std::string proxyName);

}  // namespace core::dns
