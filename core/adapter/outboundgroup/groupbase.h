// Proxy groups: outbounds that pick, for every connection, one member out of the
// proxies their providers supply. GroupBase is what every kind shares: identity,
// the member list (filtered, cached by provider version, never empty), failure
// counting on dials that starts a health check of the providers, and the delay
// test of all members at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/common/clock/clock.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"
#include "core/rules/common/regex.h"

namespace core::outboundgroup {

using constant::awaitable;
using constant::ProxyPtr;
using provider::ProxyProviderPtr;

// Members as the group hands them out: shared, read-only.
using ProxyList = std::shared_ptr<const std::vector<ProxyPtr>>;
// Member name to delay in milliseconds.
using DelayMap = std::map<std::string, uint16_t>;
using RegexPtr = std::shared_ptr<const rules::common::Regexp>;

// "get delay: all proxies timeout"
extern const Error ErrAllProxiesTimeout;

// What the control layer sees of every group.
class ProxyGroup : public constant::ProxyAdapter {
 public:
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The name of the member the group would use now; "" for load-balance.
  virtual std::string Now() = 0;
  virtual const std::vector<ProxyProviderPtr>& Providers() const = 0;
  virtual ProxyList Proxies() = 0;
  virtual void Touch() = 0;
  // Tests every member at once.
  virtual awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) = 0;
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

// An adapter that stands in for a group (a view that other layers wrap a group
// in) and hands out the group itself.
class GroupHolder {
 public:
  virtual ~GroupHolder() = default;
  virtual ProxyGroupPtr HeldGroup() const = 0;
};

// The group an adapter is or holds; null for any other adapter.
inline ProxyGroupPtr GroupOf(const constant::ProxyAdapterPtr& adapter) {
  if (auto g = std::dynamic_pointer_cast<ProxyGroup>(adapter)) return g;
  if (auto* h = dynamic_cast<const GroupHolder*>(adapter.get())) return h->HeldGroup();
  return nullptr;
}

// The kinds that accept a fixed choice by name (all but load-balance).
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // Fails with "proxy not exist" for a name that is no current member.
  virtual awaitable<Error> Set(std::string name) = 0;
};

struct GroupBaseSettings {
  std::string Name;
  constant::AdapterType Type;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;     // ms; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
};

// The health check a counted dial failure streak starts.
using HealthCheckAction = std::function<runtime::awaitable<void>()>;

using adapter::provider::SpawnHere;

// Splits a pattern text at every backquote and compiles each part (an empty part
// matches every name). The error names the pattern that failed.
Result<std::vector<RegexPtr>> CompileFilters(const std::string& text);

class GroupBase : public std::enable_shared_from_this<GroupBase> {
 public:
  // Fails only when a filter pattern does not compile.
  static Result<std::shared_ptr<GroupBase>> New(GroupBaseSettings settings);

  outbound::Base& Outbound() { return base_; }
  const outbound::Base& Outbound() const { return base_; }
  const std::string& Name() const { return name_; }

  // The current members, never empty. With touch, every provider is touched first.
  ProxyList GetProxies(bool touch);
  void Touch();
  bool Hidden() const { return hidden_; }
  const std::string& Icon() const { return icon_; }
  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }

  // The delay of every member for url, tested all at once.
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, constant::ExpectedStatus expected);

  // Counts a dial failure of a member of the given kind in a task of its own.
  void onDialFailed(constant::AdapterType kind, Error err, HealthCheckAction action);
  // The counting itself (what that task runs).
  runtime::awaitable<void> countDialFailure(constant::AdapterType kind, Error err, HealthCheckAction action);
  void onDialSuccess();
  // Health-checks every provider at once; returns at once while one runs.
  runtime::awaitable<void> healthCheck();
  HealthCheckAction DefaultHealthCheckAction();

  // The dial of the url-test, fallback and load-balance kinds: through member,
  // failures counted, the group appended to the chain.
  awaitable<Result<constant::ConnPtr>> countedDial(Context ctx, constant::MetadataPtr metadata, ProxyPtr member,
                                                   const constant::ProxyAdapter* group, HealthCheckAction action);

  // The JSON form of a group, keys in byte order; a null field is left out.
  struct JSONFields {
    const std::string* expectedStatus = nullptr;
    const std::string* fixed = nullptr;
    const std::string* now = nullptr;
    std::string testUrl;
  };
  std::string MarshalGroup(const JSONFields& fields) const;

  int64_t FailedTimes() const { return failedTimes_.load(); }
  // Failures handed to onDialFailed whose counting has not ended yet.
  int PendingCounts() const { return pendingCounts_.load(); }
  bool FailedTesting() const { return failedTesting_.load(); }

 private:
  explicit GroupBase(GroupBaseSettings& s);
  ProxyList Gather();

  outbound::Base base_;
  std::string name_;
  bool hidden_;
  std::string icon_;
  std::vector<RegexPtr> filterRegs_;
  std::vector<RegexPtr> excludeFilterRegs_;
  bool hasExcludeType_ = false;
  std::vector<std::string> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;

  runtime::Mutex failedTestMux_;
  std::atomic<int64_t> failedTimes_{0};
  clock::MonoTime failedTime_{};
  std::atomic<bool> failedTesting_{false};
  std::atomic<int> pendingCounts_{0};
  int64_t testTimeout_;
  int64_t maxFailedTimes_;
  ProxyPtr emptyFallback_;

  std::mutex getProxiesMutex_;
  // The "all" array of MarshalGroup for one member list (held weakly): members and
  // their names never change within a list, and writing thousands of names per listing
  // was most of a large group's answer.
  mutable std::mutex allMu_;
  mutable std::weak_ptr<const std::vector<ProxyPtr>> allFor_;
  mutable std::string allJSON_;
  std::vector<uint32_t> providerVersions_;
  ProxyList providerProxies_;
};

}  // namespace core::outboundgroup
