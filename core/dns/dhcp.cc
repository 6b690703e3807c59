/*
 * Answers a query from the servers DHCP last gave for an interface. ExchangeContext gets the
 * clients from resolve, which runs invalidate under lock_, starts a background discovery if one is
 * due, and then waits on done_ until err_ or clients_ can answer. The discovery task replaces both
 * under the same lock, so a query never sees half an outcome. While err_ is empty, clients learned
 * earlier keep answering during a new discovery.
 */
#include "core/dns/dhcp.h"

#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"
#include "core/dns/exchange.h"
#include "core/dns/tailscale.h"
#include "core/dns/transform.h"
#include "core/dns/util.h"

namespace core::dns {

namespace {
constexpr auto kIfaceExamination = std::chrono::seconds(20);
constexpr auto kRelearn = std::chrono::hours(1);
// A discovery runs on a background context, so this is its only deadline. Without it a silent
// server could leave done_ set, and no later discovery would begin.
constexpr auto kDiscoveryLimit = std::chrono::seconds(60);
}  // namespace

dhcpClient::dhcpClient(std::string ifaceName, DHCPDiscover discover)
    : ifaceName_(std::move(ifaceName)), discover_(std::move(discover)) {
  if (!discover_) discover_ = [](Context ctx, std::string name) { return dhcp::ResolveDNSFromDHCP(ctx, name); };
}

std::string dhcpClient::Address() const {
  std::lock_guard lk(lock_);
  std::string out;
  if (clients_) {
    for (const auto& c : *clients_) out += (out.empty() ? "" : ",") + c->Address();
  }
  return out;
}

void dhcpClient::ResetConnection() {
  std::vector<ClientPtr> snapshot;
  {
    std::lock_guard lk(lock_);
    if (clients_) snapshot = *clients_;
  }
  // Works on a copy outside lock_, so queries that need the lock are not held up by the resets.
  for (const auto& c : snapshot) c->ResetConnection();
}

Result<bool> dhcpClient::invalidate(bool& examined) {
  auto now = clock::Mono();
  examined = false;
  if (now < ifaceInvalidate_) return false;
  examined = true;
  // Moved on before the look-up, so a failed examination counts too: after one at second 0 the
  // interface is left alone until second 20, and err_ stands meanwhile.
  ifaceInvalidate_ = now + kIfaceExamination;
  auto it = iface::ResolveInterface(ifaceName_);
  if (!it) return it.error();
  auto prefix = it->PickIPv4Addr(netip::Addr());
  if (!prefix) return prefix.error();
  if (now < dnsInvalidate_ && *prefix == ifaceAddr_) return false;
  dnsInvalidate_ = now + kRelearn;
  ifaceAddr_ = *prefix;
  return done_ == nullptr;
}

void dhcpClient::startDiscovery() {
  // Called without lock_ (after done_ was made under it): the task may start
  // running on this very thread.
  auto self = shared_from_this();
  runtime::Spawn([self]() -> runtime::awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Background(), kDiscoveryLimit);
    auto found = co_await self->discover_(ctx, self->ifaceName_);
    cancel();
    std::optional<std::vector<ClientPtr>> clients;
    Error err;
    if (found) {
      std::vector<NameServer> servers;
      for (const auto& ip : *found) {
        servers.push_back(NameServer{"", hostPort(ip.String(), "53"), self->ifaceName_, {}, false, nullptr});
      }
      clients = transform(servers, nullptr);
    } else {
      err = found.error();
    }
    std::lock_guard lk(self->lock_);
    // Waiters may wake here, before the results are stored, but they read them under lock_ and so
    // see them complete.
    self->done_->Set();
    self->done_ = nullptr;
    self->clients_ = std::move(clients);
    self->err_ = err;
    self->errFromExamination_ = false;
  });
}

runtime::awaitable<Result<std::vector<ClientPtr>>> dhcpClient::resolve(Context ctx) {
  bool start = false;
  {
    std::lock_guard lk(lock_);
    bool examined = false;
    auto refresh = invalidate(examined);
    if (!refresh) {
      // Only err_ changes. clients_ is kept, so the learned servers can answer again once the
      // interface is back.
      err_ = refresh.error();
      errFromExamination_ = true;
    } else if (*refresh) {
      done_ = std::make_shared<runtime::Event>();
      start = true;
    } else if (examined && errFromExamination_) {
      // The interface is back as it was: the servers learned on it are good again.
      err_ = Error();
      errFromExamination_ = false;
    }
  }
  if (start) startDiscovery();
  for (;;) {
    std::shared_ptr<runtime::Event> done;
    {
      std::lock_guard lk(lock_);
      if (err_) co_return err_;
      if (clients_) co_return *clients_;
      done = done_;
    }
    // Reached when a failed discovery left no clients, a failed examination then replaced its
    // error, and the interface came back unchanged, which cleared err_.
    if (!done) co_return Errorf("dhcp: no DNS servers learned on %s", ifaceName_);
    if (Error e = co_await done->Wait(ctx)) co_return e;
  }
}

runtime::awaitable<Result<dnsmsg::Msg>> dhcpClient::ExchangeContext(Context ctx, dnsmsg::Msg m) {
  auto clients = co_await resolve(ctx);
  if (!clients) co_return clients.error();
  BatchResult b = co_await batchExchange(std::move(ctx), std::move(*clients), std::move(m));
  co_return std::move(b.msg);
}

ClientPtr newDHCPClient(std::string ifaceName) { return std::make_shared<dhcpClient>(std::move(ifaceName)); }

void InitDHCPAndTailscaleDNS() {
  RegisterClientMaker("dhcp", [](const NameServer& ns, resolver::ResolverPtr) { return newDHCPClient(ns.Addr); });
  RegisterClientMaker("tailscale", [](const NameServer& ns, resolver::ResolverPtr) { return newTailscaleClient(ns.Addr); });
}

}  // namespace core::dns
