// Test doubles for groups: a provider whose list and version are set by hand
// (members whose health is set by hand come from the provider package).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.h"
#include "core/adapter/provider/testing.h"

namespace core::outboundgroup::testing {

using adapter::provider::testing::FakeMember;
using adapter::provider::testing::Member;
using adapter::provider::testing::Members;

// The list is guarded by the mutex and the counters are atomic, so those may be used from several
// threads. The callback, the test URL and the registrations have no guard: set or read them while
// no other thread uses the provider.
class FakeProvider final : public provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies, provider::VehicleType vt = provider::File)
      : name_(std::move(name)), vt_(vt), proxies_(std::move(proxies)) {}
  void Replace(std::vector<constant::ProxyPtr> proxies) {
    std::lock_guard lk(mu_);
    proxies_ = std::move(proxies);
    // Raised after the list is stored and inside the lock, so whoever sees the new version also
    // reads the new list. It rises by one even when the new list equals the old.
    version_.fetch_add(1);
  }
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  // Mutable because Proxies is const and still counts its calls. Count leaves it alone.
  mutable std::atomic<int> reads{0};
  // Awaited inside HealthCheck when set, so a test can hold a check open or change members during
  // it. The check has already been counted by then.
  std::function<runtime::awaitable<void>()> onCheck;
  std::string testUrl;
  struct Registration {
    std::string url;
    constant::ExpectedStatus expected;
    std::string filter;
    uint32_t interval;
  };
  // Kept in call order and never acted on: registering a task starts no check here.
  std::vector<Registration> registrations;

  int64_t Count() const override {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(proxies_.size());
  }
  runtime::awaitable<void> HealthCheck() override {
    checks.fetch_add(1);
    if (onCheck) co_await onCheck();
  }
  std::string HealthCheckURL() const override { return testUrl; }
  runtime::awaitable<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  // Returns a copy, so a later Replace does not change a list that the caller already holds.
  std::vector<constant::ProxyPtr> Proxies() const override {
    reads.fetch_add(1);
    std::lock_guard lk(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus e, std::string filter,
                               uint32_t interval) override {
    registrations.push_back({std::move(url), std::move(e), std::move(filter), interval});
  }
  void Touch() override { touches.fetch_add(1); }
  provider::ProviderType Type() const override { return provider::Proxy; }
  runtime::awaitable<Error> Update() override { co_return Error(); }
  provider::VehicleType VehicleType() const override { return vt_; }
  uint32_t Version() const override { return version_.load(); }

 private:
  std::string name_;
  provider::VehicleType vt_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  std::atomic<uint32_t> version_{0};
};

// Keeps order and duplicates, so tests can compare exact member lists.
inline std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->Name());
  return out;
}

}  // namespace core::outboundgroup::testing
