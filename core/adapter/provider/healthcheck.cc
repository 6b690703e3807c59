/*
 * Runs delay tests over a set of proxies, for one URL of its own and for further URLs registered
 * by groups. The periodic loop and callers on demand both enter through check, which merges
 * concurrent requests into one run. A run copies the proxies and URLs under the mutex, starts a
 * task for each matching pair within one shared limit, and waits for them to end. Results stay
 * with the proxies. The tests and the loop hang on one context, which close cancels, so a closed
 * object cannot be started again.
 */
#include "core/adapter/provider/healthcheck.h"

#include <limits>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/utils.h"
#include "core/log/log.h"
#include "core/rules/common/regex.h"

namespace core::adapter::provider {

namespace {

// Stands for "never touched". It must be tested before any subtraction, since the time now minus
// the smallest int64 would overflow.
constexpr int64_t kUntouched = std::numeric_limits<int64_t>::min();

// The result points into the argument and lives no longer than it; text made only of blanks gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Goes through clock::Mono, so touch and the loop read the same clock and a test can replace it
// for both.
int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Mono().time_since_epoch()).count();
}

// Adds to the filters already there. For example "a ` b" adds "a" and "b"; blank parts are
// dropped, and a pattern seen before changes nothing because the filters are a set.
void splitAndAddFiltersToExtra(std::string_view filter, extraOption& option) {
  filter = TrimSpace(filter);
  if (filter.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t pos = filter.find('`', start);
    // After the last backtick pos is npos, and a length of npos takes the rest of the text.
    std::string_view part = TrimSpace(filter.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (!part.empty()) option.filters.insert(std::string(part));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
}

}  // namespace

// The bounded task group of one run: tokens limit the tests in flight, the wait
// group tells when all have ended.
struct HealthCheck::Group {
  runtime::Channel<int> tokens{HealthCheck::kMaxInFlight};
  runtime::WaitGroup wg;
};

HealthCheck::HealthCheck(HealthCheckOption option)
    : url_(std::move(option.url)),
      interval_(option.interval),
      lazy_(option.lazy),
      expectedStatus_(std::move(option.expectedStatus)),
      lastTouch_(kUntouched),
      timeout_(option.timeout) {
  // The context exists from construction on, so close also works before process has started.
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, HealthCheckOption option) {
  // Zero and negative timeouts both become 5000 ms; a test with no time would fail at once.
  if (option.timeout <= clock::Duration::zero()) option.timeout = std::chrono::milliseconds(5000);
  if (option.url.empty()) {
    // Without an own URL the interval is dropped, which leaves it at zero for the first
    // registration to fill.
    option.interval = 0;
    option.expectedStatus = constant::ExpectedStatus();
  }
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr because its coroutines call shared_from_this.
  std::shared_ptr<HealthCheck> hc(new HealthCheck(std::move(option)));
  hc->proxies_ = std::move(proxies);
  return hc;
}

HealthCheck::~HealthCheck() { cancel_(); }

// The periodic loop holds a reference to this object, so dropping the outside pointers does not
// end it; the owner has to call close.
void HealthCheck::close() { cancel_(); }

void HealthCheck::touch() { lastTouch_.store(MonoNanos()); }

// A run in progress goes on with the list it copied at its start.
void HealthCheck::setProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

std::map<std::string, extraOption> HealthCheck::extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

void HealthCheck::registerHealthCheckTask(std::string url, constant::ExpectedStatus expectedStatus,
                                          std::string filter, uint32_t intervalSeconds) {
  // The own URL is ignored here because each run tests it anyway, and nothing is adopted from an
  // ignored registration, not even its interval.
  const std::string trimmed(TrimSpace(url));
  if (trimmed.empty() || trimmed == url_) {
    log::Debugln("ignore invalid health check url: %s", trimmed);
    return;
  }
  std::lock_guard lk(mu_);
  uint32_t none = 0;
  // Succeeds only while the interval is zero: after 300, a later 60 leaves 300. process reads the
  // interval once when it starts, so registrations that should set it must come before that.
  interval_.compare_exchange_strong(none, intervalSeconds);
  auto it = extra_.find(trimmed);
  if (it != extra_.end()) {
    // A URL already known gains only the filters; the expected statuses of its first registration
    // stay.
    splitAndAddFiltersToExtra(filter, it->second);
    log::Debugln("health check url: %s exists", trimmed);
    return;
  }
  extraOption option{std::move(expectedStatus), {}};
  splitAndAddFiltersToExtra(filter, option);
  extra_.emplace(trimmed, std::move(option));
}

namespace {

// Holds the pointer in its own frame, so the object lives until the spawned run has ended.
runtime::awaitable<void> CheckOnce(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }

runtime::awaitable<void> TestOne(Context parent, clock::Duration timeout, constant::ProxyPtr proxy, std::string url,
                            std::string id, constant::ExpectedStatus expected,
                            std::shared_ptr<runtime::Channel<int>> release, std::shared_ptr<runtime::WaitGroup> wg);

}  // namespace

runtime::awaitable<void> HealthCheck::process() {
  auto self = shared_from_this();
  const auto interval = std::chrono::seconds(interval_.load());
  if (interval == clock::Duration::zero()) co_return;
  // Spawned, not awaited, so that the length of the first run does not delay the schedule.
  SpawnHere(CheckOnce(self));
  clock::MonoTime next = clock::Mono() + interval;
  for (;;) {
    Error err = co_await runtime::SleepUntil(ctx_, next);
    if (err) co_return;
    // Advances from the planned time, not from the end of the run, so ticks do not drift: with 300
    // s they fall at 300, 600 and 900 after the start.
    next += interval;
    const int64_t touched = lastTouch_.load();
    // With an interval of 300 s, a touch 200 s before the tick lets the run go ahead, and one 300
    // s or more before it does not.
    if (lazy_ && (touched == kUntouched ||
                  MonoNanos() - touched >= std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count())) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

runtime::awaitable<void> HealthCheck::check() {
  auto self = shared_from_this();
  {
    // The lock ends with this block; no mutex may be held across a co_await, since the coroutine
    // can resume on another thread.
    std::lock_guard lk(mu_);
    if (proxies_.empty()) co_return;
  }
  auto job = [self]() -> runtime::awaitable<std::pair<bool, Error>> {
    co_await self->run();
    co_return std::pair<bool, Error>{true, Error()};
  };
  // Joins a run in progress or reuses one that has just ended. The job owns a reference, and its
  // true is only a placeholder, as the results are kept by the proxies.
  auto r = co_await singleDo_.DoAsync(std::move(job));
  (void)r;
}

runtime::awaitable<void> HealthCheck::run() {
  auto self = shared_from_this();
  // Ties together the log lines of one run, whose tests overlap.
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);
  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies;
  std::map<std::string, extraOption> extra;
  {
    std::lock_guard lk(mu_);
    // One immutable copy serves every URL of the run, so setProxies and new registrations may
    // happen meanwhile without a lock here.
    proxies = std::make_shared<const std::vector<constant::ProxyPtr>>(proxies_);
    extra = extra_;
  }
  // One group for the whole run, so the limit covers the own URL and the registered ones together,
  // not each by itself.
  auto group = std::make_shared<Group>();
  // Every argument is a named object: g++ 12 destroys a temporary argument of an
  // awaited coroutine twice (the expected statuses' range list was freed twice).
  std::string url = url_;
  extraOption own{expectedStatus_, {}};
  // Returns when the tests have been started, not when they have ended, so the next URL fills
  // slots as soon as they come free.
  co_await execute(group, url, id, own, proxies);
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    url = it->first;
    own = it->second;
    co_await execute(group, url, id, own, proxies);
  }
  co_await group->wg.Wait();
  log::Debugln("Finish A Health Checking {%s}", id);
}

runtime::awaitable<void> HealthCheck::execute(std::shared_ptr<Group> group, std::string url, std::string id,
                                         extraOption option,
                                         std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies) {
  url = std::string(TrimSpace(url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
    co_return;
  }
  std::shared_ptr<const rules::common::Regexp> re;
  // The filters are alternatives: "a", "b" and "c" become the one pattern "a|b|c". With none, re
  // stays null and each proxy is tested.
  if (!option.filters.empty()) {
    std::string joined;
    for (const auto& f : option.filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto compiled = rules::common::Regexp::Compile(joined, false);
    if (!compiled) {
      // Each filter compiled when its group was built; a join that does not is
      // skipped rather than testing proxies no group asked for.
      log::Debugln("Health Check has been skipped due to filter error: %s, {%s}", compiled.error().Text(), id);
      co_return;
    }
    re = *compiled;
  }
  // The group's channel is shared with the tests, which hand their token back.
  std::shared_ptr<runtime::Channel<int>> tokens(group, &group->tokens);
  std::shared_ptr<runtime::WaitGroup> wg(group, &group->wg);
  for (const auto& proxy : *proxies) {
    if (re && !re->MatchString(proxy->Name())) continue;
    // Waits while ten tokens are in the channel. With 25 proxies the eleventh test starts only
    // when one of the first ten has taken a token out.
    bool placed = co_await tokens->Send(0);
    if (!placed) co_return;
    // Counted before the task is spawned; otherwise Wait could find zero and end the run with this
    // test still to come.
    wg->Add(1);
    SpawnHere(TestOne(ctx_, timeout_, proxy, url, id, option.expectedStatus, tokens, wg));
  }
}

namespace {

runtime::awaitable<void> TestOne(Context parent, clock::Duration timeout, constant::ProxyPtr proxy, std::string url,
                            std::string id, constant::ExpectedStatus expected,
                            std::shared_ptr<runtime::Channel<int>> release, std::shared_ptr<runtime::WaitGroup> wg) {
  // Derived from the health check's own context, so a test ends at its timeout or at close,
  // whichever comes first.
  auto [ctx, cancel] = WithTimeout(std::move(parent), timeout);
  const std::string name = proxy->Name();
  log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", name, url, id);
  auto r = co_await proxy->URLTest(ctx, url, std::move(expected));
  (void)r;  // the proxy keeps the result; a failed test never fails the run
  log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", name, url,
               proxy->AliveForTestUrl(url), static_cast<int64_t>(proxy->LastDelayForTestUrl(url)), id);
  cancel();
  // Tokens are all alike, so taking out any one of them frees a slot. Done comes last, because it
  // may let the run finish.
  release->TryReceive();
  wg->Done();
}

}  // namespace

}  // namespace core::adapter::provider
