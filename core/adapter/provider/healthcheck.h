// What a proxy provider needs of its health check: the delay tester that owns
// the provider's test URL and period. Providers hold it through this interface
// so that the full checker (bounded concurrency, per-URL registrations) can be
// installed by the groups package with SetHealthCheckFactory; the basic one
// here tests the proxies one after another.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/constant/adapters.h"

namespace core::adapter::provider {

template <class T>
using awaitable = constant::awaitable<T>;

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  // Whether periodic checking runs (an interval is set).
  virtual bool auto_() const = 0;  // NOLINT: the system's name
  // The periodic loop; returns when the check is closed.
  virtual awaitable<void> process() = 0;
  // Tests every proxy now and returns when the run ends.
  virtual awaitable<void> check() = 0;
  // Marks the provider used (lazy checking runs only after a touch).
  virtual void touch() = 0;
  virtual std::string url() const = 0;
  virtual constant::ExpectedStatus expectedStatus() const = 0;
  virtual void registerHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                                       uint32_t interval) = 0;
  virtual void setProxies(std::vector<constant::ProxyPtr> proxies) = 0;
  virtual void close() = 0;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

struct HealthCheckOption {
  std::string url;
  clock::Duration timeout{};  // zero: 5 s
  uint32_t interval = 0;      // seconds; zero: no periodic checks
  bool lazy = true;
  constant::ExpectedStatus expectedStatus;
};

using HealthCheckFactory = std::function<HealthCheckPtr(std::vector<constant::ProxyPtr>, HealthCheckOption)>;
// Replaces the checker that NewHealthCheck builds (nullptr restores the basic one).
void SetHealthCheckFactory(HealthCheckFactory factory);
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheckOption option);

}  // namespace core::adapter::provider
