#include "helper/src/service/windows.h"

#include <gtest/gtest.h>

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

TEST(StatusTest, ReportsAndTheirNotifyMessages) {
  ServiceStatus running = RunningStatus();
  EXPECT_EQ(running.serviceType, 0x10u);
  EXPECT_EQ(running.currentState, 4u);
  EXPECT_EQ(running.controlsAccepted, 1u);
  EXPECT_EQ(NotifyMessage(running), "READY=1\nSTATUS=running");
  ServiceStatus pending = StopPendingStatus();
  EXPECT_EQ(pending.currentState, 3u);
  EXPECT_EQ(pending.controlsAccepted, 0u);
  EXPECT_EQ(pending.checkPoint, 1u);
  EXPECT_EQ(pending.waitHint, 10000u);
  EXPECT_EQ(NotifyMessage(pending), "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ(NotifyMessage(StoppedStatus(1)), "STATUS=stopped\nEXIT_STATUS=1");
  EXPECT_EQ(StoppedStatus(0).currentState, 1u);
}

}  // namespace
}  // namespace helper::service
