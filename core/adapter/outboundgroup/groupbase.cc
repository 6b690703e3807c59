/*
 * Gathers a group's members from its providers, counts dial failures and turns repeated ones into
 * a health check. GetProxies caches the filtered list made by Gather and rebuilds it when a
 * provider's version changes. A dial goes through countedDial, whose outcome feeds onDialFailed or
 * onDialSuccess; countDialFailure then decides whether to run the given action, for instance
 * healthCheck over the providers. The object must be owned by a shared_ptr, as its coroutines and
 * callbacks hold it through shared or weak pointers.
 */
#include "core/adapter/outboundgroup/groupbase.h"

#include <array>
#include <strings.h>

#include "core/common/callback/callback.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

namespace core::outboundgroup {

const Error ErrAllProxiesTimeout = Error::New("get delay: all proxies timeout");

namespace {

// Keeps empty parts: "a||b" split at '|' gives "a", "" and "b", and an empty text gives one empty
// part, so callers test for empty text first.
std::vector<std::string> SplitAll(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool Uncounted(constant::AdapterType kind) {
  return kind == constant::Direct || kind == constant::Reject || kind == constant::RejectDrop ||
         kind == constant::Compatible || kind == constant::Pass;
}

outbound::BaseOption BaseOptionOf(const GroupBaseSettings& s) {
  outbound::BaseOption o;
  o.Name = s.Name;
  o.Type = s.Type;
  return o;
}

}  // namespace

// Backquotes separate the patterns, and their order matters, as Gather lists members pattern by
// pattern. "HK`US" gives two expressions; one that doesn't compile fails the whole text.
Result<std::vector<RegexPtr>> CompileFilters(const std::string& text) {
  std::vector<RegexPtr> out;
  if (text.empty()) return out;
  for (const std::string& part : SplitAll(text, '`')) {
    auto re = rules::common::Regexp::Compile(part, false);
    if (!re) return re.error();
    out.push_back(*re);
  }
  return out;
}

// Moves the providers and the fallback out of s. A zero timeout or failure limit selects the
// default, 5000 ms or 5 failures.
GroupBase::GroupBase(GroupBaseSettings& s)
    : base_(BaseOptionOf(s)),
      name_(s.Name),
      hidden_(s.Hidden),
      icon_(s.Icon),
      providers_(std::move(s.Providers)),
      testTimeout_(s.TestTimeout == 0 ? 5000 : s.TestTimeout),
      maxFailedTimes_(s.MaxFailedTimes == 0 ? 5 : s.MaxFailedTimes),
      emptyFallback_(std::move(s.EmptyFallback)) {
  if (!s.ExcludeType.empty()) {
    hasExcludeType_ = true;
    excludeTypeArray_ = SplitAll(s.ExcludeType, '|');
  }
}

Result<std::shared_ptr<GroupBase>> GroupBase::New(GroupBaseSettings settings) {
  auto exclude = CompileFilters(settings.ExcludeFilter);
  if (!exclude) return exclude.error();
  auto filter = CompileFilters(settings.Filter);
  if (!filter) return filter.error();
  std::shared_ptr<GroupBase> g(new GroupBase(settings));
  g->excludeFilterRegs_ = std::move(*exclude);
  g->filterRegs_ = std::move(*filter);
  return g;
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

ProxyList GroupBase::GetProxies(bool touch) {
  // Versions are read before the lock; most groups have few providers, which
  // then need no allocation.
  constexpr size_t kInline = 16;
  std::array<uint32_t, kInline> small{};
  std::vector<uint32_t> large;
  const size_t n = providers_.size();
  uint32_t* versions = small.data();
  if (n > kInline) {
    large.resize(n);
    versions = large.data();
  }
  // Versions are taken before the list is gathered. If a provider changes in between, the newer
  // list is cached under an older version, and the next call merely gathers again; the reverse
  // order could keep a stale list.
  for (size_t i = 0; i < n; ++i) {
    if (touch) providers_[i]->Touch();
    versions[i] = providers_[i]->Version();
  }

  std::lock_guard lk(getProxiesMutex_);
  if (providerProxies_ && providerVersions_.size() == n &&
      std::equal(providerVersions_.begin(), providerVersions_.end(), versions)) {
    return providerProxies_;
  }
  ProxyList gathered = Gather();
  // The fallback list isn't cached, so each call gathers again until a provider yields members.
  if (gathered->empty()) {
    return std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{emptyFallback_});
  }
  providerVersions_.assign(versions, versions + n);
  providerProxies_ = gathered;
  return gathered;
}

ProxyList GroupBase::Gather() {
  std::vector<ProxyPtr> raw;
  if (!filterRegs_.empty()) {
    for (const auto& p : providers_) {
      // Proxies from a Compatible provider skip the filter here and are all kept.
      if (p->VehicleType() == provider::Compatible) {
        auto all = p->Proxies();
        raw.insert(raw.end(), all.begin(), all.end());
        continue;
      }
      // Names are remembered per provider, so a proxy that matches two patterns is listed once, at
      // the earlier pattern.
      std::set<std::string> taken;
      for (const auto& re : filterRegs_) {
        for (const auto& px : p->Proxies()) {
          std::string name = px->Name();
          if (!re->MatchString(name) || taken.contains(name)) continue;
          taken.insert(name);
          raw.push_back(px);
        }
      }
    }
  } else {
    for (const auto& p : providers_) {
      auto all = p->Proxies();
      raw.insert(raw.end(), all.begin(), all.end());
    }
  }

  // So far the order is provider by provider; here it becomes pattern by pattern over all of them.
  // With "HK`US" and providers [US1, HK1] and [HK2, US2], raw is HK1, US1, HK2, US2 and becomes
  // HK1, HK2, US1, US2. Proxies that match no pattern, kept from Compatible providers, follow at
  // the end, and a repeated name is kept once.
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    std::vector<ProxyPtr> regrouped;
    std::set<std::string> taken;
    for (const auto& re : filterRegs_) {
      for (const auto& px : raw) {
        std::string name = px->Name();
        if (!re->MatchString(name) || taken.contains(name)) continue;
        taken.insert(name);
        regrouped.push_back(px);
      }
    }
    for (const auto& px : raw) {
      std::string name = px->Name();
      if (taken.contains(name)) continue;
      taken.insert(name);
      regrouped.push_back(px);
    }
    raw = std::move(regrouped);
  }

  if (!excludeFilterRegs_.empty()) {
    std::erase_if(raw, [&](const ProxyPtr& px) {
      std::string name = px->Name();
      for (const auto& re : excludeFilterRegs_) {
        if (re->MatchString(name)) return true;
      }
      return false;
    });
  }
  if (hasExcludeType_) {
    std::erase_if(raw, [&](const ProxyPtr& px) {
      std::string_view kind = px->Type().String();
      for (const auto& t : excludeTypeArray_) {
        // The sizes are compared first, so a type can't match by a shared prefix, and the
        // comparison stays inside both texts.
        if (t.size() == kind.size() && strncasecmp(t.data(), kind.data(), t.size()) == 0) return true;
      }
      return false;
    });
  }
  return std::make_shared<const std::vector<ProxyPtr>>(std::move(raw));
}

namespace {

struct DelayCollect {
  std::mutex mu;
  DelayMap delays;
  runtime::WaitGroup wg;
};

runtime::awaitable<void> TestMember(ProxyPtr member, Context ctx, std::string url, constant::ExpectedStatus expected,
                               std::shared_ptr<DelayCollect> out) {
  auto r = co_await member->URLTest(std::move(ctx), std::move(url), std::move(expected));
  // A failed test leaves no entry, but Done is still called, or URLTest would wait for ever.
  if (r) {
    std::lock_guard lk(out->mu);
    out->delays[member->Name()] = *r;
  }
  out->wg.Done();
}

// g holds the group, and with it the counter that pending points to, until the decrement is done.
runtime::awaitable<void> CountAndRelease(std::shared_ptr<GroupBase> g, constant::AdapterType kind, Error err,
                                    HealthCheckAction action, std::atomic<int>* pending) {
  co_await g->countDialFailure(kind, std::move(err), std::move(action));
  pending->fetch_sub(1);
}

runtime::awaitable<void> CheckProvider(ProxyProviderPtr p, std::shared_ptr<runtime::WaitGroup> wg) {
  co_await p->HealthCheck();
  wg->Done();
}

}  // namespace

awaitable<Result<DelayMap>> GroupBase::URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) {
  ProxyList members = GetProxies(false);
  auto out = std::make_shared<DelayCollect>();
  out->wg.Add(static_cast<int64_t>(members->size()));
  for (const auto& m : *members) {
    SpawnHere(TestMember(m, ctx, url, expected, out));
  }
  co_await out->wg.Wait();
  std::lock_guard lk(out->mu);
  // Some members failing is still a success with fewer entries; only no result at all is an error.
  if (out->delays.empty()) co_return ErrAllProxiesTimeout;
  co_return out->delays;
}

// The count runs in a coroutine of its own, so a failed dial doesn't wait for a health check it
// may set off.
void GroupBase::onDialFailed(constant::AdapterType kind, Error err, HealthCheckAction action) {
  if (Uncounted(kind) || Is(err, outbound::ErrNoSupport)) return;
  pendingCounts_.fetch_add(1);
  SpawnHere(CountAndRelease(shared_from_this(), kind, std::move(err), std::move(action), &pendingCounts_));
}

runtime::awaitable<void> GroupBase::countDialFailure(constant::AdapterType kind, Error err, HealthCheckAction action) {
  auto self = shared_from_this();
  if (Uncounted(kind) || Is(err, outbound::ErrNoSupport)) co_return;
  // A refusal runs the action at once, outside the count and its lock.
  if (err.Text().find("connection refused") != std::string_view::npos) {
    co_await action();
    co_return;
  }
  // Held across the action too, so failures that arrive during it wait for its end before being
  // counted.
  runtime::MutexGuard guard = co_await failedTestMux_.ScopedLock();
  const int64_t before = failedTimes_.fetch_add(1);
  if (before == 0) {
    log::Debugln("ProxyGroup: %s first failed", name_);
    failedTime_ = clock::Mono();
    co_return;
  }
  // With the defaults, failures at 0, 1, 2, 3 and 4 s bring the count to 5 and run the action. If
  // the second came at 6 s, 6000 ms exceeds 5000, the count returns to 0 and that failure isn't
  // counted; the next one opens a new window.
  if (clock::Mono() - failedTime_ > std::chrono::milliseconds(testTimeout_)) {
    failedTimes_.store(0);
    co_return;
  }
  const int64_t count = failedTimes_.load();
  log::Debugln("ProxyGroup: %s failed count: %d", name_, count);
  if (count >= maxFailedTimes_) {
    log::Warnln("because %s failed multiple times, activate health check", name_);
    co_await action();
  }
}

void GroupBase::onDialSuccess() {
  // While a check runs the count is left to healthCheck, which clears it at the end.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

runtime::awaitable<void> GroupBase::healthCheck() {
  auto self = shared_from_this();
  // One check at a time: a second caller returns at once and doesn't wait for the first.
  if (failedTesting_.exchange(true)) co_return;
  auto wg = std::make_shared<runtime::WaitGroup>();
  wg->Add(static_cast<int64_t>(providers_.size()));
  for (const auto& p : providers_) SpawnHere(CheckProvider(p, wg));
  co_await wg->Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

HealthCheckAction GroupBase::DefaultHealthCheckAction() {
  // A weak pointer, as the action may be stored in a connection that outlives the group.
  std::weak_ptr<GroupBase> weak = weak_from_this();
  return [weak]() -> runtime::awaitable<void> {
    if (auto g = weak.lock()) co_await g->healthCheck();
  };
}

awaitable<Result<constant::ConnPtr>> GroupBase::countedDial(Context ctx, constant::MetadataPtr metadata, ProxyPtr member,
                                                            const constant::ProxyAdapter* group,
                                                            HealthCheckAction action) {
  auto r = co_await member->DialContext(std::move(ctx), std::move(metadata));
  const constant::AdapterType kind = member->Type();
  if (!r) {
    onDialFailed(kind, r.error(), std::move(action));
    co_return r.error();
  }
  constant::ConnPtr conn = std::move(*r);
  conn->AppendToChains(*group);
  // While a handshake is still to come, a good dial proves little, so the verdict is left to
  // onWrite. A connection that needs none reports no success here.
  if (net::NeedHandshake(conn)) {
    std::weak_ptr<GroupBase> weak = weak_from_this();
    auto onWrite = [weak, kind, action](Error err) {
      auto g = weak.lock();
      if (!g) return;
      if (err) {
        g->onDialFailed(kind, std::move(err), action);
      } else {
        g->onDialSuccess();
      }
    };
    conn = callback::NewFirstWriteCallBackConn(std::move(conn), std::move(onWrite));
  }
  co_return conn;
}

std::string GroupBase::MarshalGroup(const JSONFields& f) const {
  // Taken without touching the providers.
  ProxyList members = const_cast<GroupBase*>(this)->GetProxies(false);
  std::string all;
  {
    std::lock_guard lock(allMu_);
    // The same control block: an expired one is never reused while this holds it.
    if (!allFor_.owner_before(members) && !members.owner_before(allFor_) && !allFor_.expired()) all = allJSON_;
  }
  // Empty text means a cache miss; a list without members would still give "[]".
  if (all.empty()) {
    json::Writer names;
    names.BeginArray();
    for (const auto& m : *members) names.String(m->Name());
    names.EndArray();
    all = names.Take();
    std::lock_guard lock(allMu_);
    allFor_ = members;
    allJSON_ = all;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("all").Raw(all);
  w.Key("emptyFallback").String(emptyFallback_ ? emptyFallback_->Name() : std::string());
  if (f.expectedStatus) w.Key("expectedStatus").String(*f.expectedStatus);
  if (f.fixed) w.Key("fixed").String(*f.fixed);
  w.Key("hidden").Bool(hidden_);
  w.Key("icon").String(icon_);
  if (f.now) w.Key("now").String(*f.now);
  w.Key("testUrl").String(f.testUrl);
  w.Key("type").String(base_.Type().String());
  w.EndObject();
  return w.Take();
}

}  // namespace core::outboundgroup
