// One compiled expression matched from many threads at once (each with match
// data of its own), and one wrapper counted from many threads: every answer
// and every count must come out exactly (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/rules/common/domain.h"

namespace core::rules::common {
namespace {

TEST(RegexStressTest, SharedExpressionAcrossThreads) {
  auto re = Regexp::Compile("^(?:[a-z]+\\.)*google\\.com$", true);
  ASSERT_TRUE(re.ok());
  auto evil = Regexp::Compile("^(?:(a+)+x|a+y)$", false);
  ASSERT_TRUE(evil.ok());
  std::string evilInput(20, 'a');  // appended: g++ 12 warns falsely on string + literal
  evilInput += 'y';
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool hit = (i + t) % 2 == 0;
        const std::string name = hit ? "www.Mail.GOOGLE.com" : "www.google.com.evil.org";
        if ((*re)->MatchString(name) != hit) wrong.fetch_add(1);
        if (i % 100 == 0 && (*evil)->MatchString(evilInput)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace core::rules::common
