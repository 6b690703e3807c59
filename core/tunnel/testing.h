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
#include "core/constant/testing.h"
#include "core/constant/rule.h"
#include "core/log/log.h"

namespace core::tunnel::testing {

// A proxy with a scripted dial: the shared fake outbound.
using FakeProxy = constant::testing::FakeProxy;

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
