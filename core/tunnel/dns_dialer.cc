/*
 * Adapts a Tunnel to the interface the DNS dialer calls. An outbound comes from a lookup by name
 * or from the tunnel's rule walk, which gives the proxy and the matching rule together. Outcomes
 * go to the tunnel's log, and opened connections are wrapped in trackers that register with the
 * process-wide manager. The adapter's one field is its TunnelPtr, so the tunnel stays alive as
 * long as the route does.
 */
#include "core/tunnel/dns_dialer.h"

#include "core/tunnel/statistic/tracker.h"

namespace core::tunnel {
namespace {

class dnsDialerRoute final : public dns::DNSDialerRoute {
 public:
  explicit dnsDialerRoute(TunnelPtr t) : t_(std::move(t)) {}

  constant::ProxyAdapterPtr FindProxy(const std::string& name) override {
    // The iterator points into this table, so the local must stay in scope until the adapter
    // pointer has been copied out.
    auto proxies = t_->Proxies();
    auto it = proxies->find(name);
    if (it == proxies->end()) return nullptr;
    return it->second;
  }

  runtime::awaitable<Result<std::pair<constant::ProxyAdapterPtr, constant::RulePtr>>> ResolveMetadata(
      constant::MetadataPtr m) override {
    Choice c = co_await t_->ResolveMetadata(std::move(m));
    // A failed walk returns its error alone; proxy and rule are passed on only when err is unset.
    if (c.err) co_return c.err;
    co_return std::pair<constant::ProxyAdapterPtr, constant::RulePtr>(c.proxy, c.rule);
  }

  void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                   const constant::Connection& c) override {
    t_->LogMetadata(m, rule, c);
  }

  void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapter& proxy,
                      const Error& err) override {
    Tunnel::LogMetadataErr(m, rule, proxy.Name(), err);
  }

  // Upstream DNS traffic is listed in the registry but not added to the totals.
  network::ConnPtr TrackTCP(constant::ConnPtr c, constant::MetadataPtr m, constant::RulePtr rule) override {
    return statistic::NewTCPTracker(std::move(c), &statistic::GlobalManager(), std::move(m), std::move(rule), 0, 0,
                                    false);
  }
  constant::PacketConnPtr TrackUDP(constant::PacketConnPtr c, constant::MetadataPtr m,
                                   constant::RulePtr rule) override {
    return statistic::NewUDPTracker(std::move(c), &statistic::GlobalManager(), std::move(m), std::move(rule), 0, 0,
                                    false);
  }

 private:
  TunnelPtr t_;
};

}  // namespace

std::shared_ptr<dns::DNSDialerRoute> NewDNSDialerRoute(TunnelPtr t) {
  return std::make_shared<dnsDialerRoute>(std::move(t));
}

}  // namespace core::tunnel
