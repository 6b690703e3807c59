/*
 * Checks on a fake clock that the corrected time follows both changes of the offset and an advance
 * of the clock.
 */
#include "core/ntp/ntp.h"

#include <gtest/gtest.h>

namespace core::ntp {
namespace {

using namespace std::chrono_literals;

TEST(NtpTest, NowFollowsTheOffset) {
  clock::FakeClock fake(clock::WallTime(1741000000s + 123456789ns));
  clock::ScopedClock use(&fake);
  const clock::WallTime sys = fake.Now();

  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_EQ(Now(), sys);
  SetOffset(2s);
  EXPECT_EQ(GetOffset(), 2s);
  EXPECT_EQ(Now(), sys + 2s);
  SetOffset(-2s);
  EXPECT_EQ(Now(), sys - 2s);
  fake.Advance(1500ms);
  // An offset of -2 s plus 1.5 s of advance leaves -0.5 s.
  EXPECT_EQ(Now(), sys - 500ms);
  SetOffset(0s);
  EXPECT_EQ(Now(), fake.Now());
}

}  // namespace
}  // namespace core::ntp
