/*
 * Builds one DNS client for each configured nameserver, choosing the constructor by the Net field.
 * Some kinds come from makers that other code registers at run time, kept in a map guarded by
 * makersMu. A server that cannot be set up as an rcode or registered kind becomes a client that
 * fails each query, so the rest of the list stays usable.
 */
#include "core/dns/transform.h"

#include <map>
#include <mutex>

#include "core/dns/dot.h"
#include "core/dns/plain.h"
#include "core/dns/util.h"

namespace core::dns {
namespace {

std::mutex makersMu;
std::map<std::string, ClientMaker>& Makers() {
  static std::map<std::string, ClientMaker> m;
  return m;
}

// A nameserver that cannot be asked: every query fails with the reason.
class failingClient final : public dnsClient {
 public:
  failingClient(std::string addr, Error err) : addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Address() const override { return addr_; }
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg) override { co_return err_; }
  void ResetConnection() override {}

 private:
  std::string addr_;
  Error err_;
};

ClientPtr Make(const NameServer& ns, const resolver::ResolverPtr& r) {
  if (ns.Net == "tls") return newDoTClient(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  if (ns.Net == "rcode") {
    auto c = newRCodeClient(ns.Addr);
    if (c.ok()) return *c;
    return std::make_shared<failingClient>("rcode://" + ns.Addr, c.error());
  }
  // Only these kinds look in the map. A maker registered under another name is not reached unless
  // that name is added here.
  if (ns.Net == "https" || ns.Net == "quic" || ns.Net == "dhcp" || ns.Net == "system" || ns.Net == "tailscale") {
    ClientMaker maker;
    {
      std::lock_guard lk(makersMu);
      auto it = Makers().find(ns.Net);
      // The maker is copied so that it runs without the lock; one that itself registers or looks
      // up a maker would otherwise deadlock.
      if (it != Makers().end()) maker = it->second;
    }
    if (maker) return maker(ns, r);
    return std::make_shared<failingClient>(ns.Net + "://",
                                           Errorf("dns: nameserver kind %q is not available", ns.Net));
  }
  return newClient(ns.Addr, r, ns.Net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

}  // namespace

ClientPtr newFailingClient(std::string addr, Error err) {
  return std::make_shared<failingClient>(std::move(addr), std::move(err));
}

void RegisterClientMaker(std::string net, ClientMaker maker) {
  std::lock_guard lk(makersMu);
  // A second registration of the same kind replaces the first for clients made from then on.
  Makers()[std::move(net)] = std::move(maker);
}

// The result has one entry per server in the same order, so a one-server list can be read with
// front().
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& ns : servers) {
    ClientPtr c = Make(ns, r);
    c = warpClientWithEdns0Subnet(std::move(c), ns.Params);
    // Takes the result of the subnet step, so whatever this adds sits outermost and sees a query
    // first.
    c = warpClientWithDisableTypes(std::move(c), ns.Params);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace core::dns
