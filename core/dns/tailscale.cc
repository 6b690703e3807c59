/*
 * Keeps a process-wide table from proxy name to DNS client and forwards queries through it. The
 * table is searched on every query, so a tailscaleDNSClient may be created before its name is
 * registered and follows later replacements.
 */
#include "core/dns/tailscale.h"

#include <atomic>
#include <map>
#include <shared_mutex>

namespace core::dns {

namespace {

struct tailscaleResolverEntry {
  uint64_t id = 0;
  ClientPtr client;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, tailscaleResolverEntry> entries;
  std::atomic<uint64_t> counter{0};
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole process, used from any thread
  return *r;
}

}  // namespace

runtime::awaitable<Result<dnsmsg::Msg>> tailscaleDNSClient::ExchangeContext(Context ctx, dnsmsg::Msg m) {
  // The pointer is copied under the shared lock and used after its release: the client outlives a
  // concurrent removal, and no lock is held across the co_await.
  ClientPtr client;
  {
    auto& r = registry();
    std::shared_lock lk(r.mu);
    auto it = r.entries.find(name_);
    if (it != r.entries.end()) client = it->second.client;
  }
  if (!client) co_return Errorf("proxy %q does not provide Tailscale DNS", name_);
  co_return co_await client->ExchangeContext(std::move(ctx), std::move(m));
}

ClientPtr newTailscaleClient(std::string name) { return std::make_shared<tailscaleDNSClient>(std::move(name)); }

std::function<void()> RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  auto& r = registry();
  // Ids start at 1 and are not reused, so they tell apart registrations of one name.
  uint64_t id = r.counter.fetch_add(1) + 1;
  {
    std::unique_lock lk(r.mu);
    r.entries[name] = tailscaleResolverEntry{id, std::move(client)};
  }
  return [name = std::move(name), id] {
    auto& reg = registry();
    std::unique_lock lk(reg.mu);
    auto it = reg.entries.find(name);
    // If id 1 was replaced by id 2, the first function finds 2 and leaves the entry alone.
    if (it != reg.entries.end() && it->second.id == id) reg.entries.erase(it);
  };
}

}  // namespace core::dns
