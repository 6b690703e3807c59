// The "tailscale" nameserver: forwards each query to the DNS transport that a
// tailnet outbound registered under its proxy name.
#pragma once

#include <functional>
#include <string>

#include "core/dns/client.h"

namespace core::dns {

class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  // Fails with "proxy %q does not provide Tailscale DNS" while nothing is registered.
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

ClientPtr newTailscaleClient(std::string name);

// Registers the outbound's DNS transport under its proxy name, replacing an
// earlier one of that name. The returned function removes this registration
// only: a later registration of the same name stays.
std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client);

}  // namespace core::dns
