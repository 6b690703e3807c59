// The per-provider delay tester: measures the provider's proxies against its own
// test URL and the URLs that groups using the provider registered, on demand and,
// with an interval, periodically. At most ten tests of one run are in flight, all
// of them coroutines on the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/singledo/singledo.h"
#include "core/constant/adapters.h"

namespace core::adapter::provider {

template <class T>
using awaitable = constant::awaitable<T>;

// Starts a task on the pool without waiting for the pool's lock, so that a task
// may start another while the process shuts down (it is dropped then).
template <class T>
void SpawnHere(runtime::awaitable<T> task) {
  if (auto ex = runtime::RunningExecutor()) {
    runtime::Spawn(*ex, std::move(task));
  } else if (!runtime::InRuntimeThread()) {
    runtime::Spawn(std::move(task));
  }
}

// A test URL registered by a group.
struct extraOption {  // NOLINT: the system's name
  constant::ExpectedStatus expectedStatus;
  std::set<std::string> filters;  // patterns on proxy names; empty: every proxy
};

struct HealthCheckOption {
  std::string url;            // empty: no own test URL (then no interval and no expected statuses)
  clock::Duration timeout{};  // bound on one test; zero: 5 s
  uint32_t interval = 0;      // seconds; zero: no periodic checks
  bool lazy = true;           // skip periodic runs while the provider is not used
  constant::ExpectedStatus expectedStatus;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // At most this many tests of one run at a time.
  static constexpr int kMaxInFlight = 10;

  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop: one run at once, then one per interval (skipped while
  // lazy and untouched). Ends with close.
  awaitable<void> process();
  // One run now, or joins the one in progress; a run that ended less than 1 s
  // ago is not repeated.
  awaitable<void> check();
  // Adds a group's test URL (its filter: alternatives separated by "`"). A
  // health check without an interval adopts the first non-zero one given.
  void registerHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus, std::string filter,
                               uint32_t intervalSeconds);
  // Marks the provider used now.
  void touch();
  bool auto_() const { return interval_.load() != 0; }  // NOLINT: the system's name
  // Ends the loop and every test in flight.
  void close();
  // Replaces the proxies the next run tests.
  void setProxies(std::vector<constant::ProxyPtr> proxies);

  const std::string& url() const { return url_; }
  const constant::ExpectedStatus& expectedStatus() const { return expectedStatus_; }
  uint32_t interval() const { return interval_.load(); }
  bool lazy() const { return lazy_; }
  clock::Duration timeout() const { return timeout_; }
  std::map<std::string, extraOption> extra() const;

 private:
  friend std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr>, HealthCheckOption);
  explicit HealthCheck(HealthCheckOption option);
  struct Group;
  awaitable<void> run();
  awaitable<void> execute(std::shared_ptr<Group> group, std::string url, std::string id, extraOption option,
                          std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies);

  Context ctx_;
  CancelFunc cancel_;
  std::string url_;
  mutable std::mutex mu_;  // extra_, proxies_
  std::map<std::string, extraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  std::atomic<uint32_t> interval_;
  bool lazy_;
  constant::ExpectedStatus expectedStatus_;
  std::atomic<int64_t> lastTouch_;
  singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
  clock::Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// Builds a health check over proxies (nothing is started).
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheckOption option);

}  // namespace core::adapter::provider
