/*
 * Resolves host names for the rest of the core. A lookup tries the static hosts table, where
 * allowed the system hosts file, then IP literals, and at last the given resolver or the system
 * fallback; the Resolve functions pick one address from the resulting list. The installed
 * resolvers, enhancer, service and hosts table are process-wide values that may be swapped at run
 * time, so a function loads one into a local pointer and works on that. The rest relays DNS
 * messages to the service, decodes IP4P addresses and keeps the blacklist of system DNS servers.
 */
#include "core/component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>

#include "core/component/resolver/hosts/hosts.h"
#include "core/component/trie/trie.h"
#include "core/log/log.h"

namespace core::resolver {

const Error ErrIPNotFound = Error::New("couldn't find ip");
const Error ErrIPVersion = Error::New("ip version error");
const Error ErrIPv6Disabled = Error::New("ipv6 disabled");

atomic::TypedValue<ResolverPtr> CoreResolver;
atomic::TypedValue<ResolverPtr> ProxyServerResolver;
atomic::TypedValue<ResolverPtr> DirectOutboundResolver;
atomic::TypedValue<ResolverPtr> SystemFallbackResolver;
atomic::TypedValue<std::shared_ptr<Enhancer>> CoreEnhancer;
atomic::TypedValue<std::shared_ptr<Service>> CoreDNSService;
// Starts with an empty table, so lookups work before any configuration is applied.
atomic::TypedValue<std::shared_ptr<const Hosts>> StaticHosts{std::make_shared<const Hosts>()};

namespace {

std::atomic<bool> ipv6Disabled{false};
std::atomic<bool> useSystemHosts{false};
std::atomic<bool> ip4pEnabled{false};

// Longest alias chain followed; a longer one is treated like a loop.
constexpr int kMaxAliasHops = 64;

// n must be at least 1, as n - 1 would wrap at 0; callers check for an empty list first. A
// generator per thread needs no lock.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

AddrList Family(const AddrList& ips, bool v4) {
  AddrList out;
  for (const auto& ip : ips) {
    if (ip.Unmap().Is4() == v4) out.push_back(ip);
  }
  return out;
}

// Follows aliases down to addresses. Nothing is returned for an alias that leads out of the table,
// so the caller goes on with the name it was given.
std::optional<AddrList> StaticAddrs(const std::string& host) {
  auto hosts = StaticHosts.Load();
  if (!hosts) return std::nullopt;
  auto [value, found] = hosts->Search(host, false);
  if (!found || !value) return std::nullopt;
  return value->IPs;
}

std::mutex blacklistMu;
// Use it just while holding blacklistMu.
std::set<std::string>& Blacklist() {
  static std::set<std::string> s;
  return s;
}

// Runs fn(resolver) in a task of its own when the resolver is installed.
template <class F>
void InTask(ResolverPtr r, F fn) {
  if (!r) return;
  // The task holds its own reference, so a resolver replaced meanwhile lives until fn has run. The
  // caller does not wait for it.
  runtime::Spawn([r = std::move(r), fn = std::move(fn)]() -> runtime::awaitable<void> {
    fn(*r);
    co_return;
  });
}

}  // namespace

// ---- static hosts ------------------------------------------------------------------

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Error::New("value type is error");
  return IPs[RandomIndex(IPs.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Error::New("value is empty");
  if (texts.size() == 1) {
    auto ip = netip::ParseAddr(texts[0]);
    if (ip.ok()) return HostValue{false, {ip->Unmap()}, ""};
    return NewHostValueByDomain(texts[0]);
  }
  AddrList ips;
  for (const auto& t : texts) {
    auto ip = netip::ParseAddr(t);
    if (!ip.ok()) return ip.error();
    ips.push_back(ip->Unmap());
  }
  return HostValue{false, std::move(ips), ""};
}

// ".example.com." becomes "example.com"; "localhost" has no dot left after trimming and is
// refused.
Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return trie::ErrInvalidDomain;
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValueByIPs(AddrList ips) {
  if (ips.empty()) return Error::New("ip list is empty");
  return HostValue{false, std::move(ips), ""};
}

std::optional<HostValue> ExactHostsTable::Search(std::string_view name) const {
  // Entries are matched without a final dot, so a name ending in one is never found.
  if (name.empty() || name.back() == '.') return std::nullopt;
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view host, bool alias) const {
  std::optional<HostValue> value = table_ ? table_->Search(host) : std::nullopt;
  if (value) {
    // Holds the starting name too: in a.x -> b.x -> a.x the second hop fails to insert a.x and the
    // search ends.
    std::unordered_set<std::string> seen{std::string(host)};
    for (int hop = 0;; ++hop) {
      if (alias && value->IsDomain) return {value, true};
      // An address entry is no alias, so with alias set it is reported as not found, though the
      // value is filled in.
      if (!value->IsDomain) return {value, !alias};
      // A chain that comes back to a name already seen has no end: nothing answers.
      if (hop >= kMaxAliasHops || !seen.insert(value->Domain).second) return {std::nullopt, false};
      auto next = table_->Search(value->Domain);
      // The chain leads to a name the table does not hold, so a search for addresses has found
      // none.
      if (!next) return {value, alias};
      value = std::move(next);
    }
  }
  // Reached when the table has no entry for host; a looping chain has already returned above. The
  // system file gives addresses, never aliases, so it is left out of alias searches.
  if (!alias && !SystemHostsDisabledByEnv() && UseSystemHosts()) {
    if (auto sys = hosts::LookupStaticHost(host)) {
      auto v = NewHostValue(sys->addrs);
      if (v.ok()) return {std::move(*v), true};
    }
  }
  return {std::nullopt, false};
}

// ---- switches -------------------------------------------------------------------

void SetIPv6Disabled(bool disabled) { ipv6Disabled.store(disabled); }
bool IPv6Disabled() { return ipv6Disabled.load(); }
void SetUseSystemHosts(bool use) { useSystemHosts.store(use); }
bool UseSystemHosts() { return useSystemHosts.load(); }
void SetIP4PEnable(bool enable) { ip4pEnabled.store(enable); }

// The environment is read once, at the first call; later changes have no effect. Spellings outside
// the list, such as "yes", count as false.
bool SystemHostsDisabledByEnv() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (v == nullptr) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }();
  return disabled;
}

// ---- lookups ------------------------------------------------------------------

namespace {

// The resolver's answer when it is usable, else the system fallback resolver's.
template <class T>
runtime::awaitable<Result<T>> Ask(ResolverPtr r, runtime::awaitable<Result<T>> (Resolver::*fn)(Context, std::string), Context ctx,
                             std::string host) {
  // The parameter r keeps the chosen resolver alive until the awaited call ends, even if the
  // installed one is swapped. With neither resolver present the answer is ErrIPNotFound.
  if (!Usable(r)) r = SystemFallbackResolver.Load();
  if (!r) co_return ErrIPNotFound;
  co_return co_await((*r).*fn)(std::move(ctx), std::move(host));
}

}  // namespace

// A static entry without IPv4 addresses does not end the lookup; the name goes on to the resolver.
runtime::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (auto ips = StaticAddrs(host)) {
    AddrList v4 = Family(*ips, true);
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = netip::ParseAddr(host); ip.ok()) {
    netip::Addr u = ip->Unmap();
    if (u.Is4()) co_return AddrList{u};
    // An IPv6 literal is an error here, not a name to send to a DNS server.
    co_return ErrIPVersion;
  }
  co_return co_await Ask(std::move(r), &Resolver::LookupIPv4, std::move(ctx), std::move(host));
}

runtime::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Comes first, so that with IPv6 off even static entries give no IPv6 address.
  if (IPv6Disabled()) co_return ErrIPv6Disabled;
  if (auto ips = StaticAddrs(host)) {
    AddrList v6 = Family(*ips, false);
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = netip::ParseAddr(host); ip.ok()) {
    if (ip->Unmap().Is6()) co_return AddrList{*ip};
    co_return ErrIPVersion;
  }
  co_return co_await Ask(std::move(r), &Resolver::LookupIPv6, std::move(ctx), std::move(host));
}

// Static addresses are returned whole, in both families. The order after that differs from the
// single-family lookups: a usable resolver receives the host as it is, and literals are parsed
// here just when there is none.
runtime::awaitable<Result<AddrList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (auto ips = StaticAddrs(host)) co_return *ips;
  if (Usable(r)) {
    if (IPv6Disabled()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // r is not usable at this point, so the IPv4 lookup ends at the system fallback unless host is a
  // static entry or a literal.
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  if (auto ip = netip::ParseAddr(host); ip.ok()) co_return AddrList{ip->Unmap()};
  co_return co_await Ask(nullptr, &Resolver::LookupIP, std::move(ctx), std::move(host));
}

namespace {

// k4 and k6 demand a family; the other two take both and fall back to the other family when the
// preferred one is empty.
enum class Pick { k4, k6, kPrefer4, kPrefer6 };

runtime::awaitable<Result<netip::Addr>> Resolve(Context ctx, std::string host, ResolverPtr r, Pick pick) {
  Result<AddrList> ips = ErrIPNotFound;
  if (pick == Pick::k4) {
    ips = co_await LookupIPv4WithResolver(ctx, host, r);
  } else if (pick == Pick::k6) {
    ips = co_await LookupIPv6WithResolver(ctx, host, r);
  } else {
    ips = co_await LookupIPWithResolver(ctx, host, r);
  }
  if (!ips.ok()) co_return ips.error();
  if (ips->empty()) co_return Errorf("%w: %s", ErrIPNotFound, host);
  auto [v4, v6] = SortationAddr(*ips);
  // k6 needs no case of its own: its list has no IPv4 address, so first is empty and second is
  // used.
  const AddrList& first = pick == Pick::kPrefer6 ? v6 : v4;
  const AddrList& second = pick == Pick::kPrefer6 ? v4 : v6;
  // Every address falls into exactly one family, so a list that is not empty leaves from with at
  // least one entry, as RandomIndex requires.
  const AddrList& from = first.empty() ? second : first;
  co_return from[RandomIndex(from.size())];
}

}  // namespace

runtime::awaitable<Result<netip::Addr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return Resolve(std::move(ctx), std::move(host), std::move(r), Pick::k4);
}
runtime::awaitable<Result<netip::Addr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return Resolve(std::move(ctx), std::move(host), std::move(r), Pick::k6);
}
runtime::awaitable<Result<netip::Addr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  return Resolve(std::move(ctx), std::move(host), std::move(r), Pick::kPrefer4);
}
runtime::awaitable<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return Resolve(std::move(ctx), std::move(host), std::move(r), Pick::kPrefer6);
}
runtime::awaitable<Result<netip::Addr>> ResolveIP(Context ctx, std::string host) {
  // The core resolver is loaded at the call, so a swap during the lookup does not affect it.
  return Resolve(std::move(ctx), std::move(host), CoreResolver.Load(), Pick::kPrefer4);
}

// Goes straight to a resolver; static hosts and IP literals play no part.
runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r) {
  co_return co_await Ask(std::move(r), &Resolver::ResolveECH, std::move(ctx), std::move(host));
}

std::pair<AddrList, AddrList> SortationAddr(const AddrList& ips) {
  return {Family(ips, true), Family(ips, false)};
}

// ---- enhancer front ---------------------------------------------------------------

std::optional<std::string> FindHostByIP(const netip::Addr& ip) {
  // One load serves both the test and the call, so an enhancer removed in between cannot turn into
  // a null pointer here. The functions below do the same and give a neutral answer when none is
  // installed.
  auto e = CoreEnhancer.Load();
  return e ? e->FindHostByIP(ip) : std::nullopt;
}
bool IsFakeIP(const netip::Addr& ip) {
  auto e = CoreEnhancer.Load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const netip::Addr& ip) {
  auto e = CoreEnhancer.Load();
  return e && e->IsFakeBroadcastIP(ip);
}
bool MappingEnabled() {
  auto e = CoreEnhancer.Load();
  return e && e->MappingEnabled();
}
Error FlushFakeIP() {
  auto e = CoreEnhancer.Load();
  // With no enhancer there is nothing to flush, which counts as success.
  return e ? e->FlushFakeIP() : Error();
}
void StoreFakePoolState() {
  if (auto e = CoreEnhancer.Load()) e->StoreFakePoolState();
}

// Returns before the caches are cleared, as each resolver is handled in its own task.
void ClearCache() {
  InTask(CoreResolver.Load(), [](Resolver& r) { r.ClearCache(); });
  InTask(SystemFallbackResolver.Load(), [](Resolver& r) { r.ClearCache(); });
}

void ResetConnection() {
  InTask(CoreResolver.Load(), [](Resolver& r) { r.ResetConnection(); });
  InTask(SystemFallbackResolver.Load(), [](Resolver& r) { r.ResetConnection(); });
}

// ---- the DNS service front -------------------------------------------------------------

runtime::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context ctx, dnsmsg::Msg m) {
  auto s = CoreDNSService.Load();
  // RelayDnsPacket turns this error into a server failure reply.
  if (!s) co_return ErrIPNotFound;
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

// Bytes that cannot be unpacked, or a message that is no query, give an error and no reply. A
// failing service still yields a packed reply with the server failure code, so the client gets an
// answer.
runtime::awaitable<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::vector<uint8_t> payload,
                                                           size_t maxSize) {
  auto query = dnsmsg::Msg::Unpack(payload);
  if (!query.ok()) co_return query.error();
  // Only queries are answered: answering a response would let two relays (or a
  // forged source) keep bouncing messages between each other.
  if (query->response) co_return Error::New("dns message is a response, not a query");
  // The query is passed as a copy because the reply header is built from it afterwards.
  auto reply = co_await ServeMsg(std::move(ctx), *query);
  if (!reply.ok()) {
    dnsmsg::Msg fail;
    fail.SetReply(*query);
    fail.rcode = dnsmsg::RcodeServerFailure;
    co_return fail.Pack();
  }
  dnsmsg::Msg out = std::move(*reply);
  // Saved before SetReply and put back after it, so the service's own result code reaches the
  // client whatever SetReply writes there.
  uint8_t rcode = out.rcode;
  out.SetReply(*query);
  out.rcode = rcode;
  // A maxSize of 0 means no limit, as RelayDnsConn uses it.
  if (maxSize > 0) out.Truncate(maxSize);
  out.compress = true;
  co_return out.Pack();
}

// Serves queries one after another in DNS stream framing, where a two-byte length precedes each
// message. A failed or timed-out read, or a query over the size limit, ends the loop without an
// error; a failed relay or write returns its error.
runtime::awaitable<Error> RelayDnsConn(Context ctx, network::ConnPtr conn, clock::Duration readTimeout) {
  constexpr size_t kMaxQuery = 16384;
  // Closes the connection on every way out of the coroutine, so the caller need not.
  struct CloseOnExit {
    network::ConnPtr c;
    ~CloseOnExit() { c->Close(); }
  } closer{conn};
  std::vector<uint8_t> buf(kMaxQuery);
  // A read may deliver less than asked, so it repeats until p is full. Bytes that arrive together
  // with an error still count: if they complete p, the result is true.
  auto readFull = [](network::ConnPtr c, std::span<uint8_t> p) -> runtime::awaitable<bool> {
    size_t got = 0;
    while (got < p.size()) {
      auto r = co_await c->Read(p.subspan(got));
      got += r.n;
      if (got < p.size() && (r.err || r.n == 0)) co_return false;
    }
    co_return true;
  };
  for (;;) {
    // Set anew for each message and shared by its length and body. A timeout of zero or less
    // leaves the deadline untouched.
    if (readTimeout > clock::Duration::zero()) conn->SetReadDeadline(clock::Now() + readTimeout);
    uint8_t len[2];
    if (!co_await readFull(conn, len)) co_return Error();
    // High byte first: 0x01 0x2C is 300.
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    // The prefix can announce up to 65535 bytes; the check keeps the span below inside buf.
    if (n > kMaxQuery) co_return Error();
    if (!co_await readFull(conn, std::span(buf.data(), n))) co_return Error();
    // Each query has 5 s of its own, so a slow one does not use up the time of the next.
    auto [qctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto reply = co_await RelayDnsPacket(qctx, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), 0);
    cancel();
    // Reached for input that is no valid query; a service failure has already become a packed
    // reply and keeps the connection open.
    if (!reply.ok()) co_return reply.error();
    std::vector<uint8_t> out;
    out.reserve(reply->size() + 2);
    // Length and message go out in a single write, with the high byte first as in the query.
    out.push_back(static_cast<uint8_t>(reply->size() >> 8));
    out.push_back(static_cast<uint8_t>(reply->size()));
    out.insert(out.end(), reply->begin(), reply->end());
    auto w = co_await conn->Write(out);
    if (w.err) co_return w.err;
  }
}

// ---- IP4P and the blacklist ------------------------------------------------------------

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port) {
  // An address in 2001:0::/32 carries the port in bytes 10 and 11 and the IPv4 address in bytes 12
  // to 15. 2001::1bb:c000:201 gives port 0x01bb = 443 and 192.0.2.1. Other addresses, or all while
  // the switch is off, pass through with their port.
  if (ip4pEnabled.load() && addr.Is6()) {
    auto b = addr.As16();
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
      netip::Addr v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
      std::string p = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
      log::Debugln("Convert IP4P address %s to %s", addr.String(), v4.String() + ":" + p);
      return {v4, p};
    }
  }
  return {addr, std::move(port)};
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklistMu);
  for (const auto& a : addrs) Blacklist().insert(a);
}

// The blacklist is a set without counts: an address added twice is gone after one removal.
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklistMu);
  for (const auto& a : addrs) Blacklist().erase(a);
}

// One listed address is enough for true; an empty list gives false.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklistMu);
  for (const auto& a : addrs) {
    if (Blacklist().count(a) != 0) return true;
  }
  return false;
}

}  // namespace core::resolver
