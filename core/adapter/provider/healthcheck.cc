#include "core/adapter/provider/healthcheck.h"

#include <atomic>
#include <mutex>

#include "core/common/runtime/runtime.h"

namespace core::adapter::provider {
namespace {

namespace rt = core::runtime;

class basicHealthCheck final : public HealthCheck,  // NOLINT: the system's name
                               public std::enable_shared_from_this<basicHealthCheck> {
 public:
  basicHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheckOption option)
      : proxies_(std::move(proxies)), option_(std::move(option)) {
    if (option_.timeout <= clock::Duration::zero()) option_.timeout = std::chrono::seconds(5);
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }
  ~basicHealthCheck() override { cancel_(); }

  bool auto_() const override { return Interval() != 0; }
  awaitable<void> process() override { return Loop(shared_from_this()); }
  awaitable<void> check() override { return Run(shared_from_this()); }
  void touch() override { touched_.store(true); }
  std::string url() const override {
    std::lock_guard lock(mu_);
    return option_.url;
  }
  constant::ExpectedStatus expectedStatus() const override {
    std::lock_guard lock(mu_);
    return option_.expectedStatus;
  }
  void registerHealthCheckTask(std::string url, constant::ExpectedStatus expected, std::string,
                               uint32_t interval) override {
    std::lock_guard lock(mu_);
    if (option_.url.empty()) {
      option_.url = std::move(url);
      option_.expectedStatus = std::move(expected);
    }
    if (option_.interval == 0 || (interval != 0 && interval < option_.interval)) option_.interval = interval;
  }
  void setProxies(std::vector<constant::ProxyPtr> proxies) override {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
  }
  void close() override { cancel_(); }

 private:
  uint32_t Interval() const {
    std::lock_guard lock(mu_);
    return option_.interval;
  }
  static awaitable<void> Run(std::shared_ptr<basicHealthCheck> self) {
    std::vector<constant::ProxyPtr> proxies;
    HealthCheckOption option;
    {
      std::lock_guard lock(self->mu_);
      proxies = self->proxies_;
      option = self->option_;
    }
    if (option.url.empty()) co_return;
    for (const auto& p : proxies) {
      if (self->ctx_.IsDone()) co_return;
      auto [ctx, cancel] = WithTimeout(self->ctx_, option.timeout);
      Result<uint16_t> delay = co_await p->URLTest(ctx, option.url, option.expectedStatus);
      (void)delay;  // the result is recorded in the proxy's history
      cancel();
    }
  }
  static awaitable<void> Loop(std::shared_ptr<basicHealthCheck> self) {
    for (;;) {
      const uint32_t interval = self->Interval();
      if (interval == 0) co_return;
      Error slept = co_await rt::Sleep(self->ctx_, std::chrono::seconds(interval));
      if (slept) co_return;
      if (!self->option_.lazy || self->touched_.exchange(false)) co_await Run(self);
    }
  }

  mutable std::mutex mu_;  // proxies_, option_
  std::vector<constant::ProxyPtr> proxies_;
  HealthCheckOption option_;
  std::atomic<bool> touched_{false};
  Context ctx_;
  CancelFunc cancel_;
};

std::mutex factoryMu;
HealthCheckFactory& Factory() {
  static HealthCheckFactory f;
  return f;
}

}  // namespace

void SetHealthCheckFactory(HealthCheckFactory factory) {
  std::lock_guard lock(factoryMu);
  Factory() = std::move(factory);
}

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheckOption option) {
  HealthCheckFactory f;
  {
    std::lock_guard lock(factoryMu);
    f = Factory();
  }
  if (f) return f(std::move(proxies), std::move(option));
  return std::make_shared<basicHealthCheck>(std::move(proxies), std::move(option));
}

}  // namespace core::adapter::provider
