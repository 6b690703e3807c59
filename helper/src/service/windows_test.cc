/*
 * Checks the stop path from the control handler up to a whole service run inside the test process.
 * The first two tests drive the handler and the shutdown signal directly, without threads. The
 * others start ServiceEntry on a thread and swap the notify socket for a notifier that records
 * each report under a mutex. The dispatcher is one object for the whole process, so a service has
 * to be joined and the notifier removed before the next test begins.
 */
#include "helper/src/service/windows.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace helper::service {
namespace {

TEST(ControlHandlerTest, OnlyStopActs) {
  auto [sender, receiver] = ShutdownSignal::Create();
  ControlContext context(std::move(sender));
  struct Case {
    uint32_t control;
    uint32_t answer;
  } cases[] = {
      {kServiceControlInterrogate, kNoError},
      {2 /* pause */, kErrorCallNotImplemented},
      {3 /* continue */, kErrorCallNotImplemented},
      {kServiceControlShutdown, kErrorCallNotImplemented},
      {kServiceControlPreshutdown, kErrorCallNotImplemented},
      {128, kErrorCallNotImplemented},
      {255, kErrorCallNotImplemented},
      {70000, kErrorCallNotImplemented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlHandler(c.control, 0, nullptr, &context), c.answer) << c.control;
    // The signal must stay untouched after each of these, including interrogate, which is answered
    // with success.
    EXPECT_FALSE(receiver.Ready()) << c.control;
  }
  EXPECT_EQ(ControlHandler(kServiceControlStop, 0, nullptr, &context), kNoError);
  EXPECT_TRUE(receiver.Ready());
}

TEST(ShutdownSignalTest, WakesOnTheValueAndOnTheSendersRelease) {
  int wakes = 0;
  {
    auto [sender, receiver] = ShutdownSignal::Create();
    receiver.OnChange([&] { ++wakes; });
    {
      // Takes over the state and is destroyed at the end of this block without sending, so
      // readiness here comes from the release alone.
      ShutdownSignal::Sender gone = std::move(sender);
    }
    EXPECT_TRUE(receiver.Ready());
    EXPECT_EQ(wakes, 1);
  }
  // Without a receiver a stop request is a no-op.
  auto [sender, receiver] = ShutdownSignal::Create();
  { ShutdownSignal::Receiver gone = std::move(receiver); }
  sender.Send();
}

// Runs the service entry in this process with its reports going to a fake
// notifier, and hands out what the service really reported.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher::Instance().SetNotifier([this](const ServiceStatus& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
      // A refused running report would end the run before its server starts.
      return true;
    });
  }
  void TearDown() override {
    // Still joinable only if the test stopped early, for instance on a failed assertion. The
    // service must be gone before the notifier is cleared, because the notifier points into this
    // fixture.
    if (service_.joinable()) {
      Dispatcher::Instance().Control(kServiceControlStop);
      service_.join();
    }
    Dispatcher::Instance().SetNotifier(nullptr);
  }
  void StartService(uint16_t port) {
    ServiceConfig config;
    config.hub.allowedCoreSha256 = std::string(64, '0');
    config.endpoint = {boost::asio::ip::make_address_v4("127.0.0.1"), port};
    config.workerThreads = 2;
    service_ = std::thread([config] { ServiceEntry(config, {std::string(kServiceName)}); });
  }
  bool WaitReports(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers reports that arrived before the wait began; the ten seconds only
    // bound a failing test.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  std::vector<ServiceStatus> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  static void ExpectReport(const ServiceStatus& s, uint32_t state, uint32_t accepted, uint32_t exit,
                           uint32_t checkPoint, uint32_t waitHint, const std::string& message) {
    EXPECT_EQ(s.serviceType, 0x10u);
    EXPECT_EQ(s.currentState, state);
    EXPECT_EQ(s.controlsAccepted, accepted);
    EXPECT_EQ(s.win32ExitCode, exit);
    EXPECT_EQ(s.serviceSpecificExitCode, 0u);
    EXPECT_EQ(s.checkPoint, checkPoint);
    EXPECT_EQ(s.waitHint, waitHint);
    EXPECT_EQ(NotifyMessage(s), message);
  }

  // Guards seen_, which the service's threads fill while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> seen_;
  std::thread service_;
};

TEST_F(StatusTest, RunningThenStopPendingThenStoppedOnAStopRequest) {
  StartService(0);
  // The handler is registered before running is reported, so after this wait the controls below
  // are sure to reach it.
  ASSERT_TRUE(WaitReports(1));
  // While running, only stop acts.
  EXPECT_EQ(Dispatcher::Instance().Control(2 /* pause */), kErrorCallNotImplemented);
  EXPECT_EQ(Dispatcher::Instance().Control(kServiceControlInterrogate), kNoError);
  // Neither control may cause a report of its own.
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Dispatcher::Instance().Control(kServiceControlStop), kNoError);
  // ServiceEntry returns only after the stopped report, so the list is complete after the join.
  service_.join();
  std::vector<ServiceStatus> seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  ExpectReport(seen[0], 4, 1, 0, 0, 0, "READY=1\nSTATUS=running");
  ExpectReport(seen[1], 3, 0, 0, 1, 10000, "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=10000000");
  ExpectReport(seen[2], 1, 0, 0, 0, 0, "STATUS=stopped\nEXIT_STATUS=0");
  EXPECT_EQ(Dispatcher::Instance().StoppedExitCode(), std::optional<uint32_t>(0));
}

TEST_F(StatusTest, APortInUseReportsRunningThenStoppedWithExitCode1) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the open acceptor keeps it occupied while the
  // service tries to listen on it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  StartService(taken.local_endpoint().port());
  // No stop is sent: the failed listen ends the run by itself, which is why stop pending is absent
  // below.
  service_.join();
  std::vector<ServiceStatus> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  ExpectReport(seen[0], 4, 1, 0, 0, 0, "READY=1\nSTATUS=running");
  ExpectReport(seen[1], 1, 0, 1, 0, 0, "STATUS=stopped\nEXIT_STATUS=1");
}

}  // namespace
}  // namespace helper::service
