/*
 * Chooses one member of a proxy group for a connection and opens the connection through it.
 * NewLoadBalance turns the configured strategy name into a closure holding the test URL and, for
 * round robin and sticky sessions, shared state. Unwrap passes the current members and the
 * metadata to that closure; dialing and packet listening call it with touch true, IsL3Protocol
 * with false. A strategy that finds no alive member returns the first one, so the list must not be
 * empty.
 */
#include <libpsl.h>

#include "core/adapter/outboundgroup/groups.h"
#include "core/common/maphash/maphash.h"

namespace core::outboundgroup {

namespace {

constexpr int kMaxRetry = 5;

const psl_ctx_t* SuffixList() {
  // The newest of the built-in list and the system's copy, loaded once.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return psl;
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Now().time_since_epoch()).count());
}

}  // namespace

uint64_t MapHash(std::string_view key) {
  // The seed is made on first use and kept, so equal keys hash alike for the life of the process;
  // consistent hashing and the sticky cache depend on that.
  static const uint64_t seed = maphash::MakeSeed();
  return maphash::String(seed, key);
}

// Jump consistent hash: b is the last bucket landed on, j the next jump. When a bucket is added at
// the end, a key keeps its bucket or moves to the new one. Key 0 becomes 1, j becomes 2^31, and
// the result is bucket 0 for any count.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string getKey(const constant::Metadata* metadata) {
  if (metadata == nullptr) return std::string();
  if (!metadata->Host.empty()) {
    if (netip::ParseAddr(metadata->Host)) return metadata->Host;
    const psl_ctx_t* psl = SuffixList();
    if (psl != nullptr) {
      const char* domain = psl_registrable_domain(psl, metadata->Host.c_str());
      if (domain != nullptr) return std::string(domain);
    }
  }
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return std::string();
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  if (metadata == nullptr) return getKey(metadata);
  std::string src = metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : std::string("invalid IP");
  return src + getKey(metadata);
}

StrategyFn strategyConsistentHashing(std::string url) {
  return [url](const std::vector<ProxyPtr>& members, const constant::Metadata* metadata, bool) -> ProxyPtr {
    const uint64_t key = MapHash(getKey(metadata));
    const auto buckets = static_cast<int32_t>(members.size());
    // Hashing key + i is repeatable, so a destination keeps its member while the list and the
    // alive states stay the same.
    for (int i = 0; i < kMaxRetry; ++i) {
      const ProxyPtr& m = members[static_cast<size_t>(jumpHash(key + static_cast<uint64_t>(i), buckets))];
      if (m->AliveForTestUrl(url)) return m;
    }
    // The tries can land on the same dead member more than once, so a scan in list order settles
    // whether any is alive.
    for (const auto& m : members) {
      if (m->AliveForTestUrl(url)) return m;
    }
    return members.front();
  };
}

StrategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    int64_t start = 0;
  };
  auto st = std::make_shared<State>();
  return [url, st](const std::vector<ProxyPtr>& members, const constant::Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lk(st->mu);
    const auto n = static_cast<int64_t>(members.size());
    for (int64_t i = 0; i < n; ++i) {
      const ProxyPtr& m = members[static_cast<size_t>((st->start + i) % n)];
      if (m->AliveForTestUrl(url)) {
        // The next turn starts after the chosen member: with 3 members, start 2 and member 2 dead,
        // i is 1, member 0 is returned and start becomes 1.
        if (touch) st->start = (st->start + i + 1) % n;
        return m;
      }
    }
    if (touch) st->start = (st->start + n) % n;
    return members.front();
  };
}

StrategyFn strategyStickySessions(std::string url) {
  using Cache = lru::LruCache<uint64_t, int32_t>;
  auto cache = std::make_shared<Cache>(lru::WithAge(600), lru::WithSize(1000));
  return [url, cache](const std::vector<ProxyPtr>& members, const constant::Metadata* metadata, bool) -> ProxyPtr {
    const uint64_t key = MapHash(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<int32_t>(members.size());
    auto [cached, found] = cache->Get(key);
    // A remembered index counts only while it fits the list, which may have shrunk. Otherwise the
    // clock is mixed into the hash, so picks vary and only the cache makes them stick.
    int32_t idx = found && cached < n ? cached : jumpHash(NowNanos() + key, n);
    const int32_t first = idx;
    for (int i = 1; i < kMaxRetry; ++i) {
      const ProxyPtr& m = members[static_cast<size_t>(idx)];
      if (m->AliveForTestUrl(url)) {
        if (!found || idx != first) cache->Set(key, idx);
        return m;
      }
      idx = jumpHash(NowNanos() + key, n);
    }
    // Four dead picks in a row tie the key to index 0, the member returned here.
    cache->Set(key, 0);
    return members.front();
  };
}

LoadBalance::LoadBalance(std::shared_ptr<GroupBase> base, const GroupCommonOption& option, StrategyFn strategy)
    : GroupCommon(std::move(base)),
      disableUDP_(option.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy) {
  StrategyFn fn;
  // Checked before the base is built. The error wraps ErrUnsupportedStrategy, which
  // ParseProxyGroup tests for.
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing(option.URL);
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(option.URL);
  } else {
    return Errorf("%w: %s", ErrUnsupportedStrategy, strategy);
  }
  auto base =
      GroupBase::New(SettingsOf(option, constant::LoadBalance, std::move(emptyFallback), std::move(providers)));
  if (!base) return base.error();
  return std::make_shared<LoadBalance>(std::move(*base), option, std::move(fn));
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  ProxyList members = base_->GetProxies(touch);
  return strategyFn_(*members, &metadata, touch);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  // Unwrap is not const, hence the cast; touch false keeps a query from using up a round-robin
  // turn.
  return const_cast<LoadBalance*>(this)->Unwrap(metadata, false)->IsL3Protocol(metadata);
}

awaitable<Result<constant::ConnPtr>> LoadBalance::DialContext(Context ctx, constant::MetadataPtr metadata) {
  // Keeps the group alive across the suspension, as countedDial receives a raw this.
  auto self = shared_from_this();
  ProxyPtr member = Unwrap(*metadata, true);
  co_return co_await base_->countedDial(std::move(ctx), std::move(metadata), member, this,
                                        base_->DefaultHealthCheckAction());
}

awaitable<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx,
                                                                            constant::MetadataPtr metadata) {
  auto self = shared_from_this();
  ProxyPtr member = Unwrap(*metadata, true);
  auto r = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

Result<std::string> LoadBalance::MarshalJSON() const {
  GroupBase::JSONFields f;
  f.expectedStatus = &expectedStatus_;
  f.testUrl = testUrl_;
  return base_->MarshalGroup(f);
}

}  // namespace core::outboundgroup
