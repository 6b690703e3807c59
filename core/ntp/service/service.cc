/*
 * Measures the clock's offset from an NTP server at a fixed interval and publishes it through
 * SetOffset, writing the system time too if asked. ReCreateNTPService is the entry: it stops the
 * running service, checks the new settings and starts another. A service is one coroutine loop
 * that calls Update, sleeps, and ends once its context is cancelled. At most one runs at a time,
 * because Stop waits for the loop and a mutex covers the whole replacement.
 */
#include "core/ntp/service/service.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "core/common/netip/netip.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"
#include "core/ntp/service/sntp.h"

namespace core::ntp {
namespace {

class RealClockWriter final : public SystemClockWriter {
 public:
  Error Set(clock::WallTime t) override {
    const int64_t ns = t.time_since_epoch().count();
    // Millisecond precision, as the time is given.
    const int64_t ms = ns / 1000000;
    // For 1741000000123456789 ns, ms is 1741000000123, which gives 1741000000 s and 123000000 ns.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::New(std::strerror(errno));
    return {};
  }
};

std::mutex gWriterMu;
std::shared_ptr<SystemClockWriter> gWriter;
std::atomic<int64_t> gUnit{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};
// How long one exchange waits for the server's answer.
std::atomic<int64_t> gExchangeTimeout{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// Returns its own reference, so the caller can use the writer outside the lock even while another
// is being installed.
std::shared_ptr<SystemClockWriter> Writer() {
  std::lock_guard l(gWriterMu);
  if (!gWriter) gWriter = NewSystemClockWriter();
  return gWriter;
}

std::string LocalTimeText(clock::WallTime t) {
  const time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string host, uint16_t port, std::shared_ptr<constant::Dialer> dialer, clock::Duration interval,
          bool sync)
      : host_(std::move(host)), port_(port), dialer_(std::move(dialer)), interval_(interval), syncSystemTime_(sync) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void Start() {
    log::Infoln("NTP service start, sync system time is %t", syncSystemTime_);
    // shared_from_this needs an owning shared_ptr, so this cannot move into the constructor. The
    // loop's parameter then keeps the service alive until the loop ends.
    runtime::Spawn(Loop(shared_from_this()));
  }

  // Cancels the loop and waits for its end.
  void Stop() {
    log::Infoln("NTP service stop");
    cancel_();
    // Blocks the calling thread, and would never return without an earlier Start, since only the
    // loop fulfils the promise.
    ended_.wait();
  }

 private:
  static runtime::awaitable<void> Loop(std::shared_ptr<Service> s) {
    for (;;) {
      if (Error e = co_await s->Update()) log::Warnln("Sync time failed: %s", e);
      // An error from Sleep, as on cancellation, is the only way out of the loop; a failed Update
      // is just tried again after the interval.
      if (co_await runtime::Sleep(s->ctx_, s->interval_)) break;
    }
    // Cleared before the promise is set: once Stop returns, this loop can no longer overwrite a
    // successor's offset.
    SetOffset(clock::Duration(0));
    s->done_.set_value();
  }

  // Makes up to three exchanges without a pause; the first answer ends the round, and only the
  // last error is returned. A cancelled round reports no error, so stopping logs no failure.
  runtime::awaitable<Error> Update() {
    Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ctx_.Err()) co_return Error{};
      auto resp = co_await Exchange(ctx_, dialer_, host_, port_, clock::Duration(gExchangeTimeout.load()));
      if (!resp) {
        last = resp.error();
        continue;
      }
      if (resp->offset > clock::Duration(0)) {
        log::Infoln("System clock is behind NTP time by %s", DurationText(resp->offset));
      } else if (resp->offset < clock::Duration(0)) {
        log::Infoln("System clock is ahead of NTP time by %s", DurationText(-resp->offset));
      }
      SetOffset(resp->offset);
      if (syncSystemTime_) {
        if (Error e = Writer()->Set(resp->time)) {
          log::Errorln("Write time to system: %s", e);
          // Later rounds still publish the offset but no longer try to set the system clock.
          syncSystemTime_ = false;
        } else {
          log::Infoln("Sync system time success: %s", LocalTimeText(resp->time));
        }
      }
      co_return Error{};
    }
    if (ctx_.Err()) co_return Error{};
    co_return last;
  }

  std::string host_;
  uint16_t port_;
  std::shared_ptr<constant::Dialer> dialer_;
  clock::Duration interval_;
  bool syncSystemTime_;  // touched by the loop only, after Start
  Context ctx_ = Background();
  CancelFunc cancel_;
  std::promise<void> done_;
  // Must be declared after done_, as members are initialised in declaration order.
  std::shared_future<void> ended_ = done_.get_future().share();
};

std::mutex gRecreateMu;
std::shared_ptr<Service> gService;

}  // namespace

std::shared_ptr<SystemClockWriter> NewSystemClockWriter() { return std::make_shared<RealClockWriter>(); }

std::shared_ptr<SystemClockWriter> SetSystemClockWriter(std::shared_ptr<SystemClockWriter> w) {
  std::lock_guard l(gWriterMu);
  auto old = gWriter;
  gWriter = w ? std::move(w) : NewSystemClockWriter();
  return old;
}

void SetIntervalUnitForTest(clock::Duration unit) { gUnit.store(unit.count()); }
void SetExchangeTimeoutForTest(clock::Duration timeout) { gExchangeTimeout.store(timeout.count()); }

void ReCreateNTPService(const std::string& address, int intervalMinutes, const std::string& dialerProxy,
                        constant::InboundHandlerPtr tunnel, bool writeToSystem) {
  std::lock_guard lock(gRecreateMu);
  // The old service goes first, so empty or invalid settings leave none running.
  if (gService) {
    gService->Stop();
    gService.reset();
  }
  if (address.empty() || intervalMinutes <= 0) return;
  auto hp = netip::SplitHostPort(address);
  if (!hp) {
    log::Errorln("NTP service: %s", hp.error());
    return;
  }
  int port = 0;
  for (char c : hp->port) {
    // Checking the size before taking the next digit keeps the int from overflowing: "655360"
    // reaches 65536 after five digits and is rejected at the sixth. An empty port stays 0 and is
    // refused below.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) {
    log::Errorln("NTP service: invalid port %q", hp->port);
    return;
  }
  std::shared_ptr<constant::Dialer> d;
  if (!dialerProxy.empty()) {
    d = proxydialer::NewByName(dialerProxy, std::move(tunnel));
  } else {
    d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  }
  gService = std::make_shared<Service>(hp->host, static_cast<uint16_t>(port), std::move(d),
                                       clock::Duration(gUnit.load()) * intervalMinutes, writeToSystem);
  gService->Start();
}

}  // namespace core::ntp
