#include "core/common/picker/picker.h"

#include <gtest/gtest.h>

namespace core::picker {
namespace {

using runtime::RunSync;
using runtime::awaitable;
using std::chrono::seconds;

class PickerTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
};

TEST_F(PickerTest, NoTasksReturnsZeroAtOnce) {
  auto [p, ctx] = WithTimeout<int>(Context(), seconds(5));
  EXPECT_EQ(RunSync(p->Wait()), 0);
  EXPECT_TRUE(p->Error().IsNil());
  EXPECT_TRUE(ctx.IsDone());  // Wait cancels
}

TEST_F(PickerTest, SuccessWinsAndCancelsTheOthersFailureIsKept) {
  auto [p, ctx] = WithTimeout<int>(Context(), seconds(5));
  const Error failed = Error::New("refused");
  p->Go([failed]() -> awaitable<std::pair<int, Error>> { co_return std::make_pair(0, failed); });
  p->Go([]() -> awaitable<std::pair<int, Error>> { co_return std::make_pair(7, Error()); });
  // A slow attempt that honours the context: it ends when the winner cancels,
  // with a late success that must not replace the winner. (Returning the
  // cancellation error here would race the refusal for "first failure".)
  p->Go([ctx = ctx]() -> awaitable<std::pair<int, Error>> {
    co_await ctx.Done();
    co_return std::make_pair(99, Error());
  });
  EXPECT_EQ(RunSync(p->Wait()), 7);
  EXPECT_EQ(p->Error(), failed);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  p->Close();
}

TEST_F(PickerTest, DeadlineEndsTheAttempts) {
  auto [p, ctx] = WithTimeout<int>(Context(), seconds(5));
  for (int i = 0; i < 2; ++i) {
    p->Go([ctx = ctx]() -> awaitable<std::pair<int, Error>> {
      co_await ctx.Done();
      co_return std::make_pair(1, ctx.Err());
    });
  }
  auto f = runtime::SpawnFuture(p->Wait());
  fake_.WaitForTimers(1);
  fake_.Advance(seconds(5));
  EXPECT_EQ(f.get(), 0);
  EXPECT_TRUE(Is(p->Error(), ErrContextDeadline));
}

}  // namespace
}  // namespace core::picker
