// Test fakes for the tunnel's neighbours: a proxy with a scripted dial, a rule
// that matches by host suffix, and a log recorder.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/log/log.h"

namespace core::tunnel::testing {

class FakeProxy final : public constant::Proxy {
 public:
  using DialFn = std::function<network::awaitable<Result<constant::ConnPtr>>(Context, constant::MetadataPtr)>;
  FakeProxy(std::string name, constant::AdapterType type, bool udp = true) : name_(std::move(name)), type_(type), udp_(udp) {}
  using ListenFn =
      std::function<network::awaitable<Result<constant::PacketConnPtr>>(Context, constant::MetadataPtr)>;
  DialFn dial;
  ListenFn listen;
  std::atomic<int> listens{0};
  constant::ProxyPtr unwrapTo;  // a select-style group's current choice
  int dials = 0;

  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  std::string Addr() const override { return ""; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  Error Close() override { return Error(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  network::awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    ++dials;
    if (!dial) co_return Error::New("no dial");
    co_return co_await dial(std::move(ctx), std::move(m));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  network::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    ++listens;
    if (!listen) co_return Error::New("no support");
    co_return co_await listen(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  network::awaitable<Result<uint16_t>> URLTest(Context, std::string, constant::ExpectedStatus) override {
    co_return uint16_t{0};
  }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return unwrapTo; }

 private:
  std::string name_;
  constant::AdapterType type_;
  bool udp_;
};

// Matches hosts ending in the payload (every record for MATCH).
class SuffixRule final : public constant::Rule {
 public:
  SuffixRule(constant::RuleType type, std::string payload, std::string target)
      : type_(type), payload_(std::move(payload)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  boost::asio::awaitable<constant::RuleMatch> Match(constant::MetadataPtr m, const constant::RuleMatchHelper&) override {
    bool hit = type_ == constant::MATCH ||
               (m->Host.size() >= payload_.size() &&
                m->Host.compare(m->Host.size() - payload_.size(), payload_.size(), payload_) == 0);
    co_return constant::RuleMatch{hit, target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_;
  std::string target_;
};

// The log lines published while fn ran, in order.
inline std::vector<log::Event> CaptureLog(const std::function<void()>& fn) {
  auto sub = log::Subscribe();
  fn();
  static std::atomic<int> seq{0};
  std::string mark = "--end of capture " + std::to_string(seq.fetch_add(1)) + "--";
  log::Debugln("%s", mark);
  std::vector<log::Event> out;
  runtime::RunSync([&]() -> network::awaitable<void> {
    for (;;) {
      auto ev = co_await sub->Receive();
      if (!ev || ev->Payload == mark) break;
      out.push_back(*ev);
    }
  });
  log::UnSubscribe(sub);
  return out;
}

inline std::vector<std::string> Lines(const std::vector<log::Event>& evs, log::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (e.LogLevel == level) out.push_back(e.Payload);
  }
  return out;
}

}  // namespace core::tunnel::testing
