/*
 * Answers DNS queries from a cache or from upstream clients, and builds the resolvers from a
 * configuration. The coroutines in ResolverOps hold the resolver by shared pointer; address and
 * ECH lookups become messages for exchange, which reads the cache and on a miss joins or starts
 * one run per question in the in-flight group. That run picks clients by policy, then main and
 * fallback, and stores the reply itself, so a caller who leaves early does not stop it.
 * NewResolverWith makes the default resolver first, because the other clients are made with it.
 */
#include "core/dns/resolver.h"

#include <ctime>

#include "core/common/runtime/channel.h"
#include "core/component/trie/trie.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;
using resolver::AddrList;

const Error ErrNoQuestion = Error::New("should have one question at least");
const Error ErrNoECHConfig = Error::New("no ECH config found in DNS records");

namespace {

// Turns "a.example." into "a.example" for the matchers. The root name "." becomes empty, which the
// policy and filter checks below take as no match.
std::string TrimFinalDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string LocalTime(clock::WallTime t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Hits on one entry share its expiry: the last text per thread saves the time-zone
  // conversion, which takes a process-wide lock.
  thread_local std::time_t lastSecs = -1;
  thread_local std::string lastText;
  if (secs == lastSecs) return lastText;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  lastSecs = secs;
  lastText = buf;
  return lastText;
}

// Serves a run of domain entries from one trie. A hit returns a copy of the client list stored at
// the node, so the caller may move from it.
class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> t) : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (const auto* n = trie_->Search(domain)) return n->Data();
    return {};
  }

 private:
  std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> trie_;
};

// Serves one matcher entry: all its clients when the matcher covers the name, else the empty list
// that means no match.
class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, std::vector<ClientPtr> c) : matcher_(std::move(m)), clients_(std::move(c)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return clients_;
    return {};
  }

 private:
  DomainMatcherPtr matcher_;
  std::vector<ClientPtr> clients_;
};

// Separates the end of a context from other failures; exchange uses it to decide whether to go on
// with the query in the background.
bool IsContextEnd(const Error& e) { return Is(e, ErrContextDeadline) || Is(e, ErrCanceled); }

}  // namespace

// The resolver's coroutines, as free functions that keep the resolver alive.
struct ResolverOps {
  using Self = std::shared_ptr<Resolver>;
  using Retry = std::shared_ptr<std::atomic<int>>;

  // The first policy that yields clients wins, so list order matters. An entry that covers the
  // name but has no clients counts as no match and the search goes on. The message must have a
  // question; exchange checks that first.
  static std::vector<ClientPtr> matchPolicy(const Resolver& r, const Msg& m) {
    if (r.p_.policy.empty()) return {};
    std::string domain = TrimFinalDots(m.question.front().name);
    if (domain.empty()) return {};
    for (const auto& p : r.p_.policy) {
      auto clients = p->Match(domain);
      if (!clients.empty()) return clients;
    }
    return {};
  }

  // True when the name is covered by a fallback filter, in which case the main clients are not
  // asked at all. It takes both fallback clients and filters to get there.
  static bool shouldOnlyQueryFallback(const Resolver& r, const Msg& m) {
    if (r.p_.fallback.empty() || r.p_.fallbackDomainFilters.empty()) return false;
    std::string domain = TrimFinalDots(m.question.front().name);
    if (domain.empty()) return false;
    for (const auto& f : r.p_.fallbackDomainFilters) {
      if (f->MatchDomain(domain)) return true;
    }
    return false;
  }

  static bool shouldIPFallback(const Resolver& r, const netip::Addr& ip) {
    for (const auto& f : r.p_.fallbackIPFilters) {
      if (f->MatchIp(ip)) return true;
    }
    return false;
  }

  // Chooses upstreams for address queries in a fixed order: policy clients, then fallback alone
  // for filtered names, then main with fallback behind it. A policy match is final: its failure is
  // returned without trying main or fallback.
  static runtime::awaitable<Result<Msg>> ipExchange(Self r, Context ctx, Msg m) {
    auto clients = matchPolicy(*r, m);
    if (!clients.empty()) {
      BatchResult b = co_await batchExchange(ctx, std::move(clients), std::move(m));
      co_return std::move(b.msg);
    }
    if (shouldOnlyQueryFallback(*r, m)) {
      BatchResult b = co_await batchExchange(ctx, r->p_.fallback, std::move(m));
      co_return std::move(b.msg);
    }
    // m is copied here because the fallback query at the end may still need it. Main is awaited in
    // full before fallback is asked, so the two waits add up within the one time limit.
    BatchResult mainRes = co_await batchExchange(ctx, r->p_.main, m);
    if (r->p_.fallback.empty()) co_return std::move(mainRes.msg);
    if (mainRes.msg.ok()) {
      // The main reply stands only if it has at least one address and none is filtered. With two
      // addresses of which one matches a filter, the whole reply is dropped for the fallback's; an
      // error or an empty answer goes the same way.
      auto ips = msgToIP(*mainRes.msg);
      bool filtered = false;
      for (const auto& ip : ips) {
        if (shouldIPFallback(*r, ip)) {
          filtered = true;
          break;
        }
      }
      if (!ips.empty() && !filtered) co_return std::move(mainRes.msg);
    }
    BatchResult b = co_await batchExchange(ctx, r->p_.fallback, std::move(m));
    co_return std::move(b.msg);
  }

  // Runs in the in-flight table's task, under its own time limit.
  static runtime::awaitable<std::pair<Msg, Error>> exchangeFn(Self r, Msg m, Retry retry) {
    // Built on Background and not on a caller's context, since several callers may wait for this
    // run and one of them leaving must not end it for the rest.
    auto [ctx, cancel] = WithTimeout(Background(), resolver::DNSTimeout);
    // Copied out because m is moved into the exchange, while the question is needed afterwards as
    // the cache key.
    const dnsmsg::Question q = m.question.front();
    Result<Msg> reply = Error();
    bool cacheable = true;
    if (isIPRequest(q)) {
      reply = co_await ipExchange(r, ctx, std::move(m));
    } else {
      auto clients = matchPolicy(*r, m);
      if (clients.empty()) clients = r->p_.main;
      BatchResult b = co_await batchExchange(ctx, std::move(clients), std::move(m));
      reply = std::move(b.msg);
      cacheable = b.cache;
    }
    cancel();
    if (!reply.ok()) {
      Msg failed;
      // The retry number rides in the opcode of the empty reply.
      failed.opcode = static_cast<uint8_t>(retry->fetch_add(1));
      co_return std::pair<Msg, Error>{std::move(failed), reply.error()};
    }
    // Stored here and not by the caller, so the reply reaches the cache even if everyone who asked
    // has stopped waiting.
    if (cacheable) putMsgToCache(*r->p_.cache, q, *reply);
    co_return std::pair<Msg, Error>{std::move(*reply), Error()};
  }

  // The closure owns its resolver and message and copies them into each run, so it can be started
  // again for a rerun after the caller has returned. The copies share one retry counter.
  static singleflight::Group<Msg>::AsyncFn MakeFn(Self r, Msg m, Retry retry) {
    return [r, m, retry]() { return exchangeFn(r, m, retry); };
  }

  // fetch_add gives the count before adding, so the first failure carries 0 and values 0 to 2
  // permit another run. A failure shared by several callers is not rerun.
  static bool ShouldRerun(const singleflight::Result<Msg>& res) {
    return res.Err && !res.Shared && res.Val.opcode < 3;
  }

  // Takes over the channel from a caller whose context ended, so that a failed run can still be
  // started again. It waits without a deadline because the run has its own.
  static runtime::awaitable<void> watch(Self r, std::string key, singleflight::Group<Msg>::AsyncFn fn,
                                   std::shared_ptr<singleflight::Group<Msg>::Queue> ch) {
    auto res = co_await ch->Receive();
    if (res && ShouldRerun(*res)) r->group_.DoChan(key, std::move(fn));
  }

  // Queries with the same question text join one run, made from the message of whoever came first.
  // The caller's context limits only the waiting, not the run.
  static runtime::awaitable<Result<Msg>> exchangeWithoutCache(Self r, Context ctx, Msg m) {
    std::string key = m.question.front().String();
    auto retry = std::make_shared<std::atomic<int>>(0);
    auto fn = MakeFn(r, std::move(m), retry);
    auto ch = r->group_.DoChan(key, fn);
    Result<singleflight::Result<Msg>> got = co_await ch->Receive(ctx);
    if (!got.ok()) {
      // The context may end just as the result arrives; this look without waiting prefers a result
      // that is already there over the context's error.
      auto ready = ch->TryReceive();
      if (!ready) {
        runtime::Spawn(watch(r, key, fn, ch));
        co_return ctx.Err() ? ctx.Err() : got.error();
      }
      got = std::move(*ready);
    }
    singleflight::Result<Msg>& res = *got;
    // The rerun does not hold up this caller, who gets the failure at once. Its outcome matters
    // only for the cache and for callers who join it.
    if (ShouldRerun(res)) r->group_.DoChan(key, fn);
    if (res.Err) co_return res.Err;
    // A shared reply is the same value for every caller: each takes its own copy.
    if (res.Shared) co_return res.Val.Copy();
    co_return std::move(res.Val);
  }

  // The reply is dropped on purpose: the gain is the cache entry that the run writes.
  static runtime::awaitable<void> refresh(Self r, Msg m) {
    auto [ctx, cancel] = WithTimeout(Background(), resolver::DNSTimeout);
    auto reply = co_await exchangeWithoutCache(r, ctx, std::move(m));
    (void)reply;
    cancel();
  }

  static runtime::awaitable<Result<Msg>> exchange(Self r, Context ctx, Msg m) {
    if (m.question.empty()) co_return ErrNoQuestion;
    const dnsmsg::Question q = m.question.front();
    CacheHit hit = getMsgFromCache(*r->p_.cache, q);
    bool stale = false;
    Result<Msg> reply = Error();
    if (hit.found && hit.msg) {
      Msg msg = std::move(*hit.msg);
      if (log::Enabled(log::LogLevel::Debug)) {
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s", TrimFinalDots(q.name), msgToLogString(msg),
                     LocalTime(hit.expire));
      }
      auto now = clock::Now();
      // An expired entry is still served, with a TTL of one second so that clients soon ask again,
      // while the refresh below fetches a new answer.
      if (hit.expire < now) {
        setMsgTTL(msg, 1);
        stale = true;
      } else {
        // The cast cuts off fractions: with 59.9 seconds left the records go out with 59, so none
        // outlives the cache entry.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(hit.expire - now).count();
        updateMsgTTL(msg, static_cast<uint32_t>(left));
      }
      reply = std::move(msg);
    } else {
      // Passes a copy, since the refresh below may need the message again.
      reply = co_await exchangeWithoutCache(r, ctx, m);
    }
    // Refreshes after a stale hit, and also when the wait ended with the context, so that a later
    // query can find the answer cached. A refresh for a question already in flight joins that run.
    if (stale || (!reply.ok() && IsContextEnd(reply.error()))) runtime::Spawn(refresh(r, std::move(m)));
    co_return reply;
  }

  static runtime::awaitable<Result<AddrList>> lookupIP(Self r, Context ctx, std::string host, uint16_t type) {
    if (auto ip = netip::ParseAddr(host); ip.ok()) {
      netip::Addr a = ip->Unmap();
      if ((type == dnsmsg::TypeA && a.Is4()) || (type == dnsmsg::TypeAAAA && a.Is6())) co_return AddrList{a};
      co_return resolver::ErrIPVersion;
    }
    Msg q;
    q.SetQuestion(dnsmsg::Fqdn(host), type);
    auto reply = co_await exchange(r, ctx, std::move(q));
    if (!reply.ok()) co_return reply.error();
    auto ips = msgToIP(*reply);
    if (ips.empty()) co_return resolver::ErrIPNotFound;
    co_return ips;
  }

  using AddrQueue = runtime::Channel<AddrList>;

  // Reports by the queue alone: a value and then the close on success, only the close on failure.
  // The close must happen on both paths, as lookupPrimary4 waits for it without a limit.
  static runtime::awaitable<void> aaaaTask(Self r, Context ctx, std::string host, std::shared_ptr<AddrQueue> q) {
    auto ips = co_await lookupIP(r, ctx, std::move(host), dnsmsg::TypeAAAA);
    if (ips.ok()) q->TrySend(std::move(*ips));
    q->Close();
  }

  // Runs A and AAAA side by side, but waits for A in full and only then gives AAAA its extra time.
  // If A takes 40 ms and the wait is the default 100 ms, AAAA has about 140 ms from the start.
  // With A failed and AAAA still pending the result is an empty list, not an error.
  static runtime::awaitable<Result<AddrList>> lookupAll(Self r, Context ctx, std::string host) {
    auto q = std::make_shared<AddrQueue>(1);
    runtime::Spawn(aaaaTask(r, ctx, host, q));
    auto v4 = co_await lookupIP(r, ctx, host, dnsmsg::TypeA);
    clock::Duration wait = r->p_.ipv6Timeout > clock::Duration::zero() ? r->p_.ipv6Timeout
                                                                        : std::chrono::milliseconds(100);
    auto [tctx, cancel] = WithTimeout(Background(), wait);
    auto v6 = co_await q->Receive(tctx);
    cancel();
    if (v6.ok()) {
      // A addresses come first and AAAA ones after them; a failed A lookup leaves the AAAA list
      // alone.
      AddrList out = v4.ok() ? std::move(*v4) : AddrList{};
      out.insert(out.end(), v6->begin(), v6->end());
      co_return out;
    }
    // Closed without a value means that AAAA failed, so the A result decides, and ErrIPNotFound is
    // left when both failed.
    if (Is(v6.error(), runtime::ErrChannelClosed)) {
      if (!v4.ok()) co_return resolver::ErrIPNotFound;
      co_return std::move(*v4);
    }
    // The AAAA wait ran out: the A answer as it stands.
    if (!v4.ok()) co_return AddrList{};
    co_return std::move(*v4);
  }

  // AAAA is started alongside A, so when A fails its answer is already under way and no second
  // full wait begins.
  static runtime::awaitable<Result<AddrList>> lookupPrimary4(Self r, Context ctx, std::string host) {
    auto q = std::make_shared<AddrQueue>(1);
    runtime::Spawn(aaaaTask(r, ctx, host, q));
    auto v4 = co_await lookupIP(r, ctx, host, dnsmsg::TypeA);
    if (v4.ok()) co_return v4;
    auto v6 = co_await q->Receive();
    if (v6) co_return std::move(*v6);
    co_return resolver::ErrIPNotFound;
  }

  // Returns the first ECH parameter found, going through the HTTPS records in answer order.
  // Records whose data is not held as RdataSVCB are passed over.
  static runtime::awaitable<Result<std::vector<uint8_t>>> ech(Self r, Context ctx, std::string host) {
    Msg q;
    q.SetQuestion(dnsmsg::Fqdn(host), dnsmsg::TypeHTTPS);
    auto reply = co_await exchange(r, ctx, std::move(q));
    if (!reply.ok()) co_return reply.error();
    for (const auto& rr : reply->answer) {
      if (rr.type != dnsmsg::TypeHTTPS) continue;
      const auto* svcb = std::get_if<dnsmsg::RdataSVCB>(&rr.data);
      if (svcb == nullptr) continue;
      for (const auto& p : svcb->params) {
        if (p.key == dnsmsg::SVCBECHConfig) co_return p.value;
      }
    }
    co_return ErrNoECHConfig;
  }
};

Resolver::Resolver(Parts p) : p_(std::move(p)) {}

void Resolver::ClearCache() {
  if (p_.cache) p_.cache->Clear();
}

// The default resolver is included because the clients made by NewResolverWith were given it as
// their resolver.
void Resolver::ResetConnection() {
  for (const auto& c : p_.main) c->ResetConnection();
  for (const auto& c : p_.fallback) c->ResetConnection();
  if (p_.defaultResolver) p_.defaultResolver->ResetConnection();
}

// Builds the key in the caller's buffer instead of going through a Msg. For a.example., class IN
// and type A it is ";a.example.", a tab, "IN", a tab, a space and "A"; it has to stay the same
// text the cache stores under, or each lookup misses.
bool Resolver::ServeCachedFast(FastQuery& q, FastReply& out) {
  if (!p_.cache || log::Enabled(log::LogLevel::Debug)) return false;
  q.key.clear();
  q.key.append(";").append(q.name).append("\t").append(dnsmsg::ClassToString(q.qclass)).append("\t ");
  q.key.append(dnsmsg::TypeToString(q.qtype));
  CacheEntryHit hit = getEntryFromCache(*p_.cache, q.key);
  if (!hit.entry) return false;
  const auto now = clock::Now();
  if (hit.expire < now) return false;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(hit.expire - now).count();
  return WriteCachedReply(q, hit.entry->wire, static_cast<uint32_t>(left), out);
}

// shared_from_this keeps the resolver alive while the coroutine is suspended. It requires that a
// shared_ptr owns the resolver; otherwise it throws std::bad_weak_ptr. The lookups below rely on
// the same.
runtime::awaitable<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg m) {
  return ResolverOps::exchange(shared_from_this(), std::move(ctx), std::move(m));
}

runtime::awaitable<Result<AddrList>> Resolver::LookupIP(Context ctx, std::string host) {
  return ResolverOps::lookupAll(shared_from_this(), std::move(ctx), std::move(host));
}

runtime::awaitable<Result<AddrList>> Resolver::LookupIPv4(Context ctx, std::string host) {
  return ResolverOps::lookupIP(shared_from_this(), std::move(ctx), std::move(host), dnsmsg::TypeA);
}

runtime::awaitable<Result<AddrList>> Resolver::LookupIPv6(Context ctx, std::string host) {
  return ResolverOps::lookupIP(shared_from_this(), std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

runtime::awaitable<Result<AddrList>> Resolver::LookupIPPrimaryIPv4(Context ctx, std::string host) {
  return ResolverOps::lookupPrimary4(shared_from_this(), std::move(ctx), std::move(host));
}

runtime::awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  return ResolverOps::ech(shared_from_this(), std::move(ctx), std::move(host));
}

// The braced list holds copies of the pointers, so each resolver stays alive during the loop. The
// proxy and direct ones may be null.
void Resolvers::ClearCache() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ResetConnection();
  }
}

// Fills in a cache when none is given, because exchange dereferences it without a check.
ResolverPtr NewResolverFromParts(Resolver::Parts parts) {
  if (!parts.cache) parts.cache = newCache(0, "");
  return std::make_shared<Resolver>(std::move(parts));
}

ResolverPtr NewResolverFromClient(ClientPtr client) {
  Resolver::Parts p;
  p.main.push_back(std::move(client));
  return NewResolverFromParts(std::move(p));
}

Resolvers NewResolver(const Config& config) {
  return NewResolverWith(config, [](const std::vector<NameServer>& s, resolver::ResolverPtr r) {
    return transform(s, std::move(r));
  });
}

Resolvers NewResolverWith(const Config& config, const TransformFunc& make) {
  const clock::Duration v6wait = std::chrono::milliseconds(config.IPv6Timeout);
  Resolver::Parts dp;
  dp.ipv6Timeout = v6wait;
  // Made with no resolver, which breaks the circle: the other clients get this resolver, so it
  // cannot depend on them.
  dp.main = make(config.Default, nullptr);
  dp.cache = newCache(config.CacheMaxSize, config.CacheAlgorithm);
  ResolverPtr defaultResolver = std::make_shared<Resolver>(std::move(dp));

  // Equal nameservers of one configuration share one client.
  std::vector<std::pair<NameServer, ClientPtr>> reuse;
  // Keeps the order of the list and looks up each server in reuse, which main, fallback, policies,
  // proxy and direct all share. A server for which make returns nothing is left out.
  auto clients = [&](const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr c;
      for (const auto& [known, client] : reuse) {
        if (known.Equal(ns)) {
          c = client;
          break;
        }
      }
      if (!c) {
        auto made = make(std::vector<NameServer>{ns}, defaultResolver);
        if (made.empty()) continue;
        c = made.front();
        reuse.emplace_back(ns, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  };
  // Gathers neighbouring domain entries into one trie and gives each matcher its own policy.
  // Domains a and b, matcher m, then domain c become three policies: a trie of a and b, m, and a
  // trie of c.
  auto policies = [&](const std::vector<Policy>& list) {
    std::vector<PolicyPtr> out;
    std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> open;
    // Finishes the open trie, if there is one. Optimize runs once the last insert is done, before
    // the policy takes the trie.
    auto close = [&] {
      if (!open) return;
      open->Optimize();
      out.push_back(std::make_shared<domainTriePolicy>(std::move(open)));
      open.reset();
    };
    for (const auto& p : list) {
      if (p.Matcher) {
        // The domains gathered so far must go out before the matcher, or entries written ahead of
        // it would be tried after it.
        close();
        out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, clients(p.NameServers)));
        continue;
      }
      if (!open) open = std::make_shared<trie::DomainTrie<std::vector<ClientPtr>>>();
      (void)open->Insert(p.Domain, clients(p.NameServers));
    }
    // Domain entries at the end of the list have no matcher after them to close their trie.
    close();
    return out;
  };

  Resolvers rs;
  Resolver::Parts mp;
  mp.ipv6Timeout = v6wait;
  mp.main = clients(config.Main);
  mp.cache = newCache(config.CacheMaxSize, config.CacheAlgorithm);
  mp.policy = policies(config.Policy);
  mp.defaultResolver = defaultResolver;
  // The filters are taken over only together with fallback servers, as they merely decide when to
  // use those.
  if (!config.Fallback.empty()) {
    mp.fallback = clients(config.Fallback);
    mp.fallbackIPFilters = config.FallbackIPFilter;
    mp.fallbackDomainFilters = config.FallbackDomainFilter;
  }
  // Copied before mp is moved away; the direct resolver may use the same policy objects further
  // down.
  std::vector<PolicyPtr> mainPolicy = mp.policy;
  rs.Main = std::make_shared<Resolver>(std::move(mp));

  // The proxy resolver has its own cache and policies and no fallback. Its defaultResolver stays
  // unset, so Resolvers::ResetConnection reaches the default resolver just once, through Main.
  if (!config.ProxyServer.empty()) {
    Resolver::Parts pp;
    pp.ipv6Timeout = v6wait;
    pp.main = clients(config.ProxyServer);
    pp.cache = newCache(config.CacheMaxSize, config.CacheAlgorithm);
    pp.policy = policies(config.ProxyServerPolicy);
    rs.ProxyResolver = std::make_shared<Resolver>(std::move(pp));
  }
  if (!config.DirectServer.empty()) {
    Resolver::Parts pd;
    pd.ipv6Timeout = v6wait;
    pd.main = clients(config.DirectServer);
    pd.cache = newCache(config.CacheMaxSize, config.CacheAlgorithm);
    // Without this option the direct resolver has no policy and sends each uncached query to its
    // own servers.
    if (config.DirectFollowPolicy) pd.policy = mainPolicy;
    rs.DirectResolver = std::make_shared<Resolver>(std::move(pd));
  }
  return rs;
}

}  // namespace core::dns
