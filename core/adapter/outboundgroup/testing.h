// Test doubles for groups: a member whose health is set by hand and a provider
// whose list and version are set by hand.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outboundgroup/groupbase.h"

namespace core::outboundgroup::testing {

class FakeMember final : public constant::Proxy {
 public:
  using TestFn = std::function<runtime::Task<Result<uint16_t>>(Context, std::string)>;
  using DialFn = std::function<runtime::Task<Result<constant::ConnPtr>>(Context, constant::MetadataPtr)>;
  FakeMember(std::string name, constant::AdapterType type = constant::Shadowsocks, bool udp = true)
      : name_(std::move(name)), type_(type), udp_(udp) {}

  void SetAlive(const std::string& url, bool alive) {
    std::lock_guard lk(mu_);
    alive_[url] = alive;
  }
  void SetDelay(const std::string& url, uint16_t delay) {
    std::lock_guard lk(mu_);
    delay_[url] = delay;
    alive_.try_emplace(url, true);
  }
  TestFn test;
  DialFn dial;
  std::atomic<int> tests{0};
  std::atomic<int> dials{0};
  std::atomic<int> packetDials{0};
  Error packetErr = Error::New("packet refused");

  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  std::string Addr() const override { return ""; }
  bool AliveForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto it = alive_.find(url);
    return it == alive_.end() ? true : it->second;
  }
  Error Close() override { return Error(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  runtime::Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    dials.fetch_add(1);
    if (!dial) co_return Error::New("dial failed");
    co_return co_await dial(std::move(ctx), std::move(m));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto a = alive_.find(url);
    auto d = delay_.find(url);
    if (d == delay_.end() || d->second == 0 || (a != alive_.end() && !a->second)) return 65535;
    return d->second;
  }
  runtime::Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    packetDials.fetch_add(1);
    co_return packetErr;
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  runtime::Task<Result<uint16_t>> URLTest(Context ctx, std::string url, constant::ExpectedStatus) override {
    tests.fetch_add(1);
    if (!test) co_return Error::New("no test");
    co_return co_await test(std::move(ctx), std::move(url));
  }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  constant::AdapterType type_;
  bool udp_;
  mutable std::mutex mu_;
  std::map<std::string, bool> alive_;
  std::map<std::string, uint16_t> delay_;
};

class FakeProvider final : public provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies, provider::VehicleType vt = provider::File)
      : name_(std::move(name)), vt_(vt), proxies_(std::move(proxies)) {}
  void Replace(std::vector<constant::ProxyPtr> proxies) {
    std::lock_guard lk(mu_);
    proxies_ = std::move(proxies);
    version_.fetch_add(1);
  }
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  mutable std::atomic<int> reads{0};
  std::function<runtime::Task<void>()> onCheck;
  std::string testUrl;
  struct Registration {
    std::string url;
    constant::ExpectedStatus expected;
    std::string filter;
    uint32_t interval;
  };
  std::vector<Registration> registrations;

  int64_t Count() const override {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(proxies_.size());
  }
  runtime::Task<void> HealthCheck() override {
    checks.fetch_add(1);
    if (onCheck) co_await onCheck();
  }
  std::string HealthCheckURL() const override { return testUrl; }
  runtime::Task<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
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
  runtime::Task<Error> Update() override { co_return Error(); }
  provider::VehicleType VehicleType() const override { return vt_; }
  uint32_t Version() const override { return version_.load(); }

 private:
  std::string name_;
  provider::VehicleType vt_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  std::atomic<uint32_t> version_{0};
};

inline std::shared_ptr<FakeMember> Member(std::string name, constant::AdapterType type = constant::Shadowsocks) {
  return std::make_shared<FakeMember>(std::move(name), type);
}

inline std::vector<constant::ProxyPtr> Members(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(Member(n));
  return out;
}

inline std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : *list) out.push_back(p->Name());
  return out;
}

}  // namespace core::outboundgroup::testing
