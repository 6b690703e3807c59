/*
 * Turns the nameserver lines of a resolv.conf file into plain DNS clients and sends each query to
 * them as one batch. Queries and address requests go through clients(), which has getDnsClients()
 * reread the list when it is due and puts the default clients in place of an error or an empty
 * result. The client map and its refresh state are shared between calls and guarded by mu_.
 * InitSystemDNS registers the maker through which transform builds "system" servers and stores the
 * fallback resolver.
 */
#include "core/dns/system.h"

#include "core/dns/doh.h"
#include "core/dns/doq.h"

#include <fstream>
#include <sstream>

#include "core/common/netip/netip.h"
#include "core/dns/dhcp.h"
#include "core/dns/exchange.h"
#include "core/dns/resolver.h"
#include "core/dns/transform.h"
#include "core/log/log.h"

namespace core::dns {

namespace {
constexpr auto kRefresh = std::chrono::seconds(300);
// How many missed refreshes are forgiven. The count is tested before it is raised, so misses 1 to
// 13 take it from 0 to 13, and the 14th in a row finds 13 > 12 and erases the entry.
constexpr uint32_t kGrace = 12;

ClientPtr plainClient(const std::string& ip) {
  auto made = transform({NameServer{"", hostPort(ip, "53"), "", {}, false, nullptr}}, nullptr);
  return made.empty() ? nullptr : made.front();
}
}  // namespace

SystemReader ResolvConfReader(std::string path) {
  return [path]() -> Result<std::vector<std::string>> {
    std::ifstream in(path);
    if (!in) return Errorf("read system dns config %s: cannot open", path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, value;
      // Only the first two words matter, so text after the address is ignored and a bare
      // "nameserver" leaves value empty.
      words >> key >> value;
      if (key != "nameserver" || value.empty()) continue;
      auto ip = netip::ParseAddr(value);
      if (!ip.ok()) continue;  // not an address: resolv.conf allows nothing else here
      // Site-local IPv6 servers (fec0::/10) are skipped, as on other systems.
      auto b = ip->As16();
      if (ip->Is6() && !ip->Is4In6() && b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) continue;
      std::string text = ip->String();
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
  };
}

Result<std::vector<ClientPtr>> systemClient::getDnsClients() const {
  std::lock_guard lk(mu_);
  Error readErr;
  auto now = clock::Now();
  if (!flushed_ || now - lastFlush_ > kRefresh) {
    auto list = reader_();
    if (!list.ok()) {
      // lastFlush_ stays as it was, so the next call tries to read again; clients from earlier
      // reads remain in use meanwhile.
      readErr = list.error();
    } else {
      std::string joined;
      for (const auto& a : *list) joined += (joined.empty() ? "" : " ") + a;
      log::Debugln("[DNS] system dns update to [%s]", joined);
      for (const auto& a : *list) {
        // An address already in the map keeps its client instead of getting a new one at each
        // refresh.
        if (resolver::IsSystemDnsBlacklisted({a}) || dnsClients_.count(a)) continue;
        if (auto c = plainClient(a)) dnsClients_[a] = entry{0, c};
      }
      bool counted = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(list->begin(), list->end(), it->first) != list->end()) {
          it->second.disableTimes = 0;
          counted = true;
        } else if (it->second.disableTimes > kGrace) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          // A nonzero count hides the client from the result below but keeps the object, so a
          // server that comes back is reused.
          it->second.disableTimes++;
        }
        ++it;
      }
      // The five-minute wait starts only if a listed address is in the map. After an empty list
      // the next call reads again at once, and misses then add up per call, not per interval.
      if (counted) {
        lastFlush_ = now;
        flushed_ = true;
      }
    }
  }
  // The map is sorted by address text, so the result does not follow the order of the file.
  std::vector<ClientPtr> out;
  for (const auto& [addr, e] : dnsClients_) {
    if (e.disableTimes == 0) out.push_back(e.client);
  }
  // A read error is reported only when no earlier client can stand in.
  if (out.empty() && readErr) return readErr;
  return out;
}

std::pair<Result<std::vector<ClientPtr>>, bool> systemClient::clients() const {
  auto list = getDnsClients();
  if ((!list.ok() || list->empty()) && !defaultNS_.empty()) return {defaultNS_, true};
  return {std::move(list), false};
}

std::string systemClient::Address() const {
  auto [list, defaults] = clients();
  std::string addrs;
  if (list.ok()) {
    for (const auto& c : *list) addrs += (addrs.empty() ? "" : ",") + c->Address();
  }
  return std::string("system") + (defaults ? "[defaultNS]" : "") + "(" + addrs + ")";
}

runtime::awaitable<Result<dnsmsg::Msg>> systemClient::ExchangeContext(Context ctx, dnsmsg::Msg m) {
  auto [list, defaults] = clients();
  (void)defaults;
  if (!list.ok()) co_return list.error();
  // clients() has released mu_ by now, so waiting for the replies does not block other callers.
  BatchResult b = co_await batchExchange(std::move(ctx), std::move(*list), std::move(m));
  co_return std::move(b.msg);
}

ClientPtr newSystemClient() { return std::make_shared<systemClient>(ResolvConfReader("/etc/resolv.conf")); }

void InitSystemDNS(std::string resolvConf) {
  InitDHCPAndTailscaleDNS();
  InitDoHDNS();
  InitDoQDNS();
  RegisterClientMaker("system", [resolvConf](const NameServer&, resolver::ResolverPtr) -> ClientPtr {
    // These clients get no defaults, so a failed read with nothing kept from before becomes the
    // query's error.
    return std::make_shared<systemClient>(ResolvConfReader(resolvConf));
  });
  // Built-in servers of the fallback resolver, used only when the system lists none.
  std::vector<ClientPtr> defaults;
  for (const char* ip : {"114.114.114.114", "8.8.8.8"}) {
    if (auto c = plainClient(ip)) defaults.push_back(c);
  }
  auto sys = std::make_shared<systemClient>(ResolvConfReader(resolvConf), std::move(defaults));
  auto rs = std::make_shared<Resolvers>(NewResolver(Config{}));
  rs->Main = NewResolverFromClient(sys);
  resolver::SystemFallbackResolver.Store(rs);
}

}  // namespace core::dns
