// Test doubles for providers and their users: a member whose health and test
// results are set by hand.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/constant/adapters.h"

namespace core::adapter::provider::testing {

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

inline std::shared_ptr<FakeMember> Member(std::string name, constant::AdapterType type = constant::Shadowsocks) {
  return std::make_shared<FakeMember>(std::move(name), type);
}

inline std::vector<constant::ProxyPtr> Members(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) out.push_back(Member(n));
  return out;
}

}  // namespace core::adapter::provider::testing
