// The per-provider delay tester: measures the provider's proxies against its own
// test URL and the URLs that groups using it registered, on demand and, with an
// interval, periodically. At most ten tests of one run are in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/singledo/singledo.h"
#include "core/constant/adapters.h"

namespace core::outboundgroup {

struct ExtraOption {
  constant::ExpectedStatus expectedStatus;
  std::set<std::string> filters;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // At most this many tests of one run at a time.
  static constexpr int kMaxInFlight = 10;

  // timeoutMs 0 means 5000; without a url the interval is 0 and the expected
  // statuses are empty whatever was passed.
  static std::shared_ptr<HealthCheck> New(std::vector<constant::ProxyPtr> proxies, std::string url,
                                          uint32_t timeoutMs, uint32_t intervalSeconds, bool lazy,
                                          constant::ExpectedStatus expectedStatus);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop: one run at once, then one per interval (skipped while
  // lazy and untouched). Ends with Close.
  runtime::Task<void> Process();
  // One run now, or joins the one in progress; a run that ended less than 1 s
  // ago is not repeated.
  runtime::Task<void> Check();
  // Adds a group's test URL (its filter: alternatives separated by "`").
  void RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                               uint32_t intervalSeconds);
  void Touch();
  bool Auto() const { return interval_.load() != 0; }
  // Ends the loop and every test in flight.
  void Close();
  void SetProxies(std::vector<constant::ProxyPtr> proxies);

  const std::string& Url() const { return url_; }
  uint32_t IntervalSeconds() const { return interval_.load(); }
  bool Lazy() const { return lazy_; }
  clock::Duration Timeout() const { return timeout_; }
  const constant::ExpectedStatus& ExpectedStatus() const { return expectedStatus_; }
  std::map<std::string, ExtraOption> Extra() const;

 private:
  HealthCheck(std::string url, clock::Duration timeout, uint32_t interval, bool lazy,
              constant::ExpectedStatus expectedStatus);
  struct Group;
  runtime::Task<void> Run();
  runtime::Task<void> execute(std::shared_ptr<Group> group, std::string url, std::string id, ExtraOption option,
                              std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies);

  Context ctx_;
  CancelFunc cancel_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, ExtraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  std::atomic<uint32_t> interval_;
  bool lazy_;
  constant::ExpectedStatus expectedStatus_;
  std::atomic<int64_t> lastTouch_;
  singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
  clock::Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

inline HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeoutMs,
                                     uint32_t intervalSeconds, bool lazy, constant::ExpectedStatus expectedStatus) {
  return HealthCheck::New(std::move(proxies), std::move(url), timeoutMs, intervalSeconds, lazy,
                          std::move(expectedStatus));
}

}  // namespace core::outboundgroup
