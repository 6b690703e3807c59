/*
 * Checks that the disable switch overrides idle and interval in both configurations, and that
 * clearing it brings the stored values back.
 */
#include "core/component/keepalive/keepalive.h"

#include <gtest/gtest.h>

namespace core::keepalive {
namespace {

using std::chrono::seconds;

TEST(KeepAlive, DisabledTurnsDialerAndListenerOff) {
  SetKeepAliveIdle(seconds(30));
  SetKeepAliveInterval(seconds(10));
  SetDisableKeepAlive(true);
  sysnet::Dialer d;
  SetNetDialer(d);
  EXPECT_LT(d.KeepAlive.count(), 0);
  EXPECT_FALSE(d.KeepAliveCfg.Enable);
  sysnet::ListenConfig lc;
  SetNetListenConfig(lc);
  EXPECT_LT(lc.KeepAlive.count(), 0);
  EXPECT_FALSE(lc.KeepAliveCfg.Enable);

  SetDisableKeepAlive(false);
  SetNetDialer(d);
  EXPECT_TRUE(d.KeepAliveCfg.Enable);
  EXPECT_EQ(d.KeepAliveCfg.Idle, seconds(30));
  EXPECT_EQ(d.KeepAliveCfg.Interval, seconds(10));
  EXPECT_EQ(d.KeepAliveCfg.Count, SupportTCPKeepAliveCount() ? 0 : -1);
  // The settings outlive the test, so they go back to 0, their initial value, for whatever runs
  // next in the process.
  SetKeepAliveIdle(seconds(0));
  SetKeepAliveInterval(seconds(0));
}

}  // namespace
}  // namespace core::keepalive
