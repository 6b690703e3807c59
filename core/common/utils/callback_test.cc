#include "core/common/utils/callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

namespace core::utils {
namespace {

// Counts calls by value and lets a test wait for a number of them.
class Recorder {
 public:
  void Add(int v) {
    std::lock_guard l(mu_);
    ++calls_[v];
    ++total_;
    cv_.notify_all();
  }
  // Waits (bounded, as a guard against a hang) until n calls in all arrived.
  bool WaitTotal(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return total_ >= n; });
  }
  int Calls(int v) {
    std::lock_guard l(mu_);
    return calls_[v];
  }
  int Total() {
    std::lock_guard l(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> calls_;
  int total_ = 0;
};

TEST(CallbackTest, EveryRegistrationCalledPerEmit) {
  Callback<int> cb;
  cb.Emit(1);  // nobody registered: nothing happens
  auto rec = std::make_shared<Recorder>();
  auto f = [rec](int v) { rec->Add(v); };
  auto c1 = cb.Register(f);
  auto c2 = cb.Register(f);  // the same function twice: two registrations
  cb.Emit(7);
  ASSERT_TRUE(rec->WaitTotal(2));
  EXPECT_EQ(rec->Calls(7), 2);

  EXPECT_TRUE(c1->Close().IsNil());
  EXPECT_TRUE(c1->Close().IsNil());  // a second close does nothing and gives no error
  cb.Emit(8);
  ASSERT_TRUE(rec->WaitTotal(3));
  EXPECT_TRUE(c2->Close().IsNil());
  cb.Emit(9);
  // A marker registration proves the later Emit ran; the closed ones were not called.
  auto marker = cb.Register([rec](int v) { rec->Add(v + 100); });
  cb.Emit(10);
  ASSERT_TRUE(rec->WaitTotal(4));
  EXPECT_EQ(rec->Calls(8), 1);
  EXPECT_EQ(rec->Calls(9), 0);
  EXPECT_EQ(rec->Calls(10), 0);
  EXPECT_EQ(rec->Calls(110), 1);
  marker->Close();
}

TEST(CallbackTest, BlockingFunctionDelaysNothing) {
  Callback<bool> cb;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedStarted;
  auto rec = std::make_shared<Recorder>();
  auto closer1 = cb.Register([released, &blockedStarted](bool) {
    blockedStarted.set_value();
    released.wait();
  });
  auto closer2 = cb.Register([rec](bool v) { rec->Add(v ? 1 : 0); });
  cb.Emit(true);  // returns although the first function blocks
  ASSERT_TRUE(rec->WaitTotal(1));
  blockedStarted.get_future().wait();
  // Registration and removal still work while a call is running.
  EXPECT_TRUE(closer1->Close().IsNil());
  release.set_value();
  closer2->Close();
}

TEST(CallbackTest, CloserOutlivingTheRegistry) {
  std::shared_ptr<CallbackCloser<int>> closer;
  {
    Callback<int> cb;
    closer = cb.Register([](int) {});
  }
  EXPECT_TRUE(closer->Close().IsNil());
}

}  // namespace
}  // namespace core::utils
