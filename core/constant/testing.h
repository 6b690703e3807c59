// The one test double of an outbound: a Proxy whose dials, packet dials and
// delay tests are functions a test sets, whose health is set by hand, and that
// can stand over a real outbound (every operation not set here goes to it).
//
//   auto p = std::make_shared<constant::testing::FakeProxy>("A", constant::Shadowsocks);
//   p->dial = [](Context, constant::MetadataPtr) -> awaitable<Result<constant::ConnPtr>> { ... };
//   p->SetDelay(url, 120);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/constant/adapters.h"

namespace core::constant::testing {

class FakeProxy final : public Proxy {
 public:
  using DialFn = std::function<awaitable<Result<ConnPtr>>(Context, MetadataPtr)>;
  using ListenFn = std::function<awaitable<Result<PacketConnPtr>>(Context, MetadataPtr)>;
  using TestFn = std::function<awaitable<Result<uint16_t>>(Context, std::string)>;

  explicit FakeProxy(std::string name = "fake", AdapterType type = Direct, bool udp = true)
      : name_(std::move(name)), type_(type), udp_(udp) {}
  // Over an outbound: its name, kind, dials and reports, unless set here.
  explicit FakeProxy(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {
    name_ = adapter_->Name();
    type_ = adapter_->Type();
    udp_ = adapter_->SupportUDP();
  }

  // What the operations do; set before the fake is used. Without a function
  // a dial fails with its error (or goes to the outbound below).
  DialFn dial;
  ListenFn listen;
  TestFn test;
  Error dialErr = Error::New("no dial");
  Error listenErr = Error::New("no support");
  Error testErr = Error::New("no test");
  ProxyPtr unwrapTo;  // a select-style group's current choice
  bool l3 = false;
  std::string addr;
  std::string json = "{}";
  // The kind reported, when it differs from the outbound's below.
  void SetType(AdapterType t) { type_ = t; }
  void SetUDP(bool udp) { udp_ = udp; }

  // What happened.
  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  std::atomic<int> tests{0};
  // The record of the last dial or packet dial.
  MetadataPtr Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Health: alive for every URL and without delay until set.
  void SetAlive(const std::string& url, bool alive) {
    std::lock_guard lk(mu_);
    alive_[url] = alive;
  }
  void SetDelay(const std::string& url, uint16_t delay) {
    std::lock_guard lk(mu_);
    delay_[url] = delay;
    alive_.try_emplace(url, true);
  }

  ProxyAdapterPtr Adapter() const override { return adapter_; }
  std::string Addr() const override { return adapter_ && addr.empty() ? adapter_->Addr() : addr; }
  bool AliveForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto it = alive_.find(url);
    return it == alive_.end() || it->second;
  }
  Error Close() override { return adapter_ ? adapter_->Close() : Error(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  awaitable<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr m) override {
    dials.fetch_add(1);
    See(m);
    if (dial) co_return co_await dial(std::move(ctx), std::move(m));
    if (adapter_) co_return co_await adapter_->DialContext(std::move(ctx), std::move(m));
    co_return dialErr;
  }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  bool IsL3Protocol(const Metadata& m) const override { return l3 || (adapter_ && adapter_->IsL3Protocol(m)); }
  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    std::lock_guard lk(mu_);
    auto a = alive_.find(url);
    auto d = delay_.find(url);
    if (d == delay_.end() || d->second == 0 || (a != alive_.end() && !a->second)) return 65535;
    return d->second;
  }
  awaitable<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr m) override {
    listens.fetch_add(1);
    See(m);
    if (listen) co_return co_await listen(std::move(ctx), std::move(m));
    if (adapter_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), std::move(m));
    co_return listenErr;
  }
  Result<std::string> MarshalJSON() const override {
    if (adapter_ && json == "{}") return adapter_->MarshalJSON();
    return json;
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return adapter_ ? adapter_->ProxyInfo() : constant::ProxyInfo{}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return adapter_ && adapter_->SupportUOT(); }
  AdapterType Type() const override { return type_; }
  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url, ExpectedStatus) override {
    tests.fetch_add(1);
    if (!test) co_return testErr;
    co_return co_await test(std::move(ctx), std::move(url));
  }
  ProxyPtr Unwrap(const Metadata& m, bool touch) override {
    if (unwrapTo || !adapter_) return unwrapTo;
    return adapter_->Unwrap(m, touch);
  }

 private:
  void See(const MetadataPtr& m) {
    std::lock_guard lk(mu_);
    seen_ = m;
  }
  ProxyAdapterPtr adapter_;
  std::string name_;
  AdapterType type_ = Direct;
  bool udp_ = true;
  mutable std::mutex mu_;
  MetadataPtr seen_;
  std::map<std::string, bool> alive_;
  std::map<std::string, uint16_t> delay_;
};

}  // namespace core::constant::testing
