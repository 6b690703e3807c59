// The four group kinds: select (a member chosen by name), url-test (the member
// with the lowest delay, within a tolerance), fallback (the first alive member)
// and load-balance (consistent hashing, round robin or sticky sessions).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.h"
#include "core/common/lru/lru.h"
#include "core/common/singledo/singledo.h"
#include "core/common/structure/structure.h"

namespace core::outboundgroup {

// The decoded options of one "proxy-groups" entry (field tag "group").
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  static constexpr std::string_view kTypeName = "outboundgroup.GroupCommonOption";
  static void DescribeFields(structure::FieldList<GroupCommonOption>& f);
};

// A text that dialing tasks read while control tasks replace it.
class SharedName {
 public:
  explicit SharedName(std::string v = {}) : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Clears the text when it still is `expected`.
  void ClearIf(const std::string& expected) {
    std::lock_guard lk(mu_);
    if (v_ == expected) v_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The outbound operations every kind takes from its group base.
class GroupCommon : public ProxyGroup {
 public:
  explicit GroupCommon(std::shared_ptr<GroupBase> base) : base_(std::move(base)) {}
  std::string Addr() const override { return base_->Outbound().Addr(); }
  Error Close() override { return base_->Outbound().Close(); }
  std::string Name() const override { return base_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return base_->Outbound().ProxyInfo(); }
  bool SupportUOT() const override { return base_->Outbound().SupportUOT(); }
  constant::AdapterType Type() const override { return base_->Outbound().Type(); }
  std::string Id() const { return base_->Outbound().Id(); }
  bool Hidden() const override { return base_->Hidden(); }
  std::string Icon() const override { return base_->Icon(); }
  const std::vector<ProxyProviderPtr>& Providers() const override { return base_->Providers(); }
  ProxyList Proxies() override { return base_->GetProxies(false); }
  void Touch() override { base_->Touch(); }
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) override {
    return base_->URLTest(std::move(ctx), std::move(url), std::move(expected));
  }
  const std::shared_ptr<GroupBase>& Base() const { return base_; }

 protected:
  std::shared_ptr<GroupBase> base_;
};

// "proxy not exist"
extern const Error ErrProxyNotExist;
// "unsupported strategy"
extern const Error ErrUnsupportedStrategy;

// A kind with a fixed choice by name, whose member for a connection does not
// depend on the connection: select, url-test and fallback. What follows from
// the current member (its name, UDP support, unwrapping, packet dials) is
// answered here once.
class SelectAbleGroup : public GroupCommon,
                        public SelectAble,
                        public std::enable_shared_from_this<SelectAbleGroup> {
 public:
  SelectAbleGroup(std::shared_ptr<GroupBase> base, bool disableUDP)
      : GroupCommon(std::move(base)), disableUDP_(disableUDP) {}
  std::string Selected() const { return selected_.Load(); }
  std::string Now() override { return current(false)->Name(); }
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return current(touch); }
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;

 protected:
  // The member connections go to now; touch marks the providers used.
  virtual ProxyPtr current(bool touch) = 0;
  // Called when a packet dial through member failed.
  virtual void packetDialFailed(const ProxyPtr& member, const Error& err) {
    (void)member;
    (void)err;
  }
  // The member of that name, or null.
  ProxyPtr memberNamed(const std::string& name) const;
  // The JSON form with the current member, the fixed choice, the test URL and
  // the expected statuses.
  std::string marshalWithChoice(const std::string& testUrl, const std::string& expectedStatus) const;

  SharedName selected_;
  bool disableUDP_;
};

class Selector final : public SelectAbleGroup {
 public:
  Selector(std::shared_ptr<GroupBase> base, const GroupCommonOption& option);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  awaitable<Error> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Store(std::move(name)); }

  ProxyPtr selectedProxy(bool touch) const;

 private:
  ProxyPtr current(bool touch) override { return selectedProxy(touch); }
  std::string testUrl_;
  // The last answer of selectedProxy, for that member list and that name: finding the
  // member by name walks the whole list, which in a group over large providers is
  // thousands of names per dial and per listing. Members and their names never change
  // within one list, so the answer holds until either changes. (The list is held
  // weakly: an old list is not kept after a provider update.)
  struct Pick {
    std::weak_ptr<const std::vector<ProxyPtr>> members;
    std::string name;
    ProxyPtr proxy;
  };
  mutable std::mutex pickMu_;
  mutable Pick pick_;
};

// (The class is URLTestGroup: a C++ class cannot have a member function of its
// own name, and the group's delay test is URLTest.)
class URLTestGroup final : public SelectAbleGroup {
 public:
  URLTestGroup(std::shared_ptr<GroupBase> base, const GroupCommonOption& option, uint16_t tolerance);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  awaitable<Error> Set(std::string name) override;
  void ForceSet(std::string name) override;
  // Tests every member with the group's own test URL, whatever url is.
  awaitable<Result<DelayMap>> URLTest(Context ctx, std::string url, constant::ExpectedStatus expected) override;

  ProxyPtr fast(bool touch);
  // Drops the kept choice, checks the providers, drops it again.
  runtime::awaitable<void> healthCheck();
  uint16_t Tolerance() const { return tolerance_; }
  const std::string& TestUrl() const { return testUrl_; }

 private:
  ProxyPtr current(bool touch) override { return fast(touch); }
  void packetDialFailed(const ProxyPtr& member, const Error& err) override;
  ProxyPtr compute(bool touch);
  HealthCheckAction Action();

  std::string testUrl_;
  std::string expectedStatus_;
  uint16_t tolerance_;
  std::mutex fastMu_;
  ProxyPtr fastNode_;
  singledo::Single<ProxyPtr> fastSingle_;
};

class Fallback final : public SelectAbleGroup {
 public:
  Fallback(std::shared_ptr<GroupBase> base, const GroupCommonOption& option);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  awaitable<Error> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Store(std::move(name)); }

  ProxyPtr findAliveProxy(bool touch);

 private:
  ProxyPtr current(bool touch) override { return findAliveProxy(touch); }
  std::string testUrl_;
  std::string expectedStatus_;
};

// (members, metadata or null, touch) -> member.
using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata*, bool)>;

StrategyFn strategyConsistentHashing(std::string url);
StrategyFn strategyRoundRobin(std::string url);
StrategyFn strategyStickySessions(std::string url);
int32_t jumpHash(uint64_t key, int32_t buckets);
// The destination key: an IP literal host as is, else the host's registrable
// domain, else the destination address; "" without either.
std::string getKey(const constant::Metadata* metadata);
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);
// The process-seeded 64-bit hash of a key text.
uint64_t MapHash(std::string_view key);

class LoadBalance final : public GroupCommon, public std::enable_shared_from_this<LoadBalance> {
 public:
  LoadBalance(std::shared_ptr<GroupBase> base, const GroupCommonOption& option, StrategyFn strategy);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  std::string Now() override { return std::string(); }
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

 private:
  bool disableUDP_;
  StrategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

// The group base settings of an option for a kind.
GroupBaseSettings SettingsOf(const GroupCommonOption& option, constant::AdapterType kind, ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers);

// Constructors; each fails only when a filter pattern does not compile, and
// NewLoadBalance also for an unknown strategy ("unsupported strategy: %s").
Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers);
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            std::vector<ProxyProviderPtr> providers, uint16_t tolerance = 0);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers);
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy);

}  // namespace core::outboundgroup
